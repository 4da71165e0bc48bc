// A chained hash table of quota entries keyed by id, one per file system
// and quota type, with holds: an entry marked for deletion leaves the
// table and is freed by the release of its last hold.  The table mutex
// guards the chains, the counts, the marks and every hold count; no table
// operation takes an entry mutex.
#ifndef QX_FS_QUOTA_QUOTAHASHTAB_H
#define QX_FS_QUOTA_QUOTAHASHTAB_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/synch.h"

class QuotaEntry;

// Every table of the quota client and the quota manager.
const int QuotaHashBuckets = 32;

class QuotaHashTab
{
 public:
  explicit QuotaHashTab(int nBuckets);
  // Frees every entry left.
  ~QuotaHashTab();
  QuotaHashTab(const QuotaHashTab &) = delete;
  QuotaHashTab &operator=(const QuotaHashTab &) = delete;

  int hash_func(uint32_t id) const { return static_cast<uint16_t>(id % static_cast<uint32_t>(nBuckets)); }

  // Links `entryP` at the head of its chain (no hold taken): 22 for null,
  // 17 when its id is linked and `replace` is 0; with `replace` the linked
  // entry takes its values (operator=) and `entryP` stays the caller's.
  [[nodiscard]] Errno insert(QuotaEntry *entryP, int mutexHeld, int replace);
  // Unlinks the entry of `id`: 0, or 2 when none.  Table mutex held.
  [[nodiscard]] Errno removeM(uint32_t id);
  // The entry of `id` with one more hold, or null.
  QuotaEntry *findAndHold(uint32_t id, int mutexHeld);
  // The held entry of `id`, made empty (position -1) when missing, with
  // *createdP 1 then; null and 12 when it cannot be allocated.
  QuotaEntry *findInsertAndHold(uint32_t id, Errno *errP, int *createdP);
  // The held entry of record `position`, or null.
  QuotaEntry *findPosAndHold(int64_t position);
  // The walk over every entry, each returned held: the first, then the
  // one after `prevId` in its chain or in the next non-empty bucket (also
  // when `prevId` has left the table meanwhile).
  QuotaEntry *get_first_entry_and_hold();
  QuotaEntry *get_next_entry_and_hold(uint32_t prevId);
  void relHold(QuotaEntry *entryP);
  // The entry (held by the caller) leaves at the release of its last hold.
  void markToDelete(QuotaEntry *entryP);
  void waitUntilMarkedEntsGone();
  // Frees every entry whatever its holds: for a table nobody uses any more.
  void DeleteAllEntries();
  void acquireMutex() { mutex.acquire(); }
  void releaseMutex() { mutex.release(); }
  // Every non-empty bucket with its entries in the manager's or the
  // client's form; without the table mutex.
  void dump(int mgrForm, int cede) const;

  int32_t entries() const { return nEntries; }
  int32_t marked() const { return nMarked; }

 private:
  QuotaEntry *firstFrom(int bucket);

  ThMutex mutex;
  ThCond cond;
  int32_t nBuckets;
  QuotaEntry **buckets;
  int32_t nEntries = 0;
  // Entries marked and not yet removed.  The final sync of the quota
  // manager may take it below 0: never asserted.
  int32_t nMarked = 0;
};

#endif
