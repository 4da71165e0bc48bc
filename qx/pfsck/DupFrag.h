// The check's list of multiply referenced fragments: runs of subblocks
// that more than one disk address points at, with the references counted
// for each.  The inode scan adds to it, the merge of another node's
// observed subblock map adds what both maps hold, the inode repair asks
// whether an address falls into a run and frees a run's subblocks only
// when its last reference goes.
//
// Entry (12 bytes, the sender's byte order in the export form, which is
// the sorted, merged entry array without a header):
//   0 i16 disk   2 i16 region   4 i32 first subblock   8 i16 length
//  10 i16 reference count
// Order: region, then disk, then first subblock.  After a sort no two
// entries of one disk and region overlap (touching ones stay apart).
#ifndef QX_PFSCK_DUPFRAG_H
#define QX_PFSCK_DUPFRAG_H

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/synch.h"

class StripeGroup;
struct NodeChar;

struct DupFrag
{
  int16_t disk;
  int16_t region;
  int32_t subblock;
  int16_t length;
  int16_t refCount;

  static int compare(const DupFrag &a, const DupFrag &b);
  // Every field in the other byte order.
  void swap();
  bool holds(int d, int r, int s) const
  {
    return disk == d && region == r && subblock <= s && static_cast<int64_t>(s) < static_cast<int64_t>(subblock) + length;
  }
};
static_assert(sizeof(DupFrag) == 12);
static_assert(offsetof(DupFrag, subblock) == 4);
static_assert(offsetof(DupFrag, length) == 8);
static_assert(offsetof(DupFrag, refCount) == 10);

// The message converter of one entry.
void cnvDupFrag(DupFrag *fP);

class DupFragList
{
 public:
  // Room for one full block of entries; *errP 12 without memory.
  DupFragList(StripeGroup *sgP, Errno *errP);
  ~DupFragList();
  DupFragList(const DupFragList &) = delete;
  DupFragList &operator=(const DupFragList &) = delete;

  void reinit();
  // One run with count 1.  Ignored while suppressed unless forced; a full
  // list (after a merge) sets the overflow flag and drops it.
  void newDupFrag(int disk, int region, int subblock, int length, int force);
  void clearRefs();
  // 1 when *subblockP lies in a run; the run's start and length then.
  int intersects(int disk, int region, int *subblockP, int *lengthP);
  // The count of the run holding subblock, less one.
  int decrementRef(int disk, int region, int subblock, int length);
  // With the mutex held: the run holding subblock, or null.
  DupFrag *findDupFrag(int disk, int region, int subblock, int length);
  // With the mutex held.
  void sortDupFrags();
  // The whole list: 28 when bufLen is short of *outLenP (nothing copied).
  [[nodiscard]] Errno Export(int bufLen, int *outLenP, char *bufP);
  // A peer's export appended and merged: 22 (nothing taken) for a length
  // that is not whole entries or an entry naming no run; 28 when only the
  // leading entries fit (overflow set).
  [[nodiscard]] Errno import(const NodeChar *peerP, int length, const char *dataP);
  void dump(int client);

  void setSuppress(int on) { __atomic_store_n(&suppress, on, __ATOMIC_RELAXED); }
  int getCapacity() const { return capacity; }
  int getUsed() const { return used; }
  bool overflowed() const { return overflow != 0; }
  const DupFrag &entry(int i) const { return entriesP[i]; }
  ThMutex &getMutex() { return mutex; }

 private:
  int32_t overflow = 0;
  int32_t capacity = 0;
  int32_t sorted = 0;
  int32_t used = 0;
  int32_t hint = 0;
  std::unique_ptr<DupFrag[]> entriesP;
  int32_t suppress = 0;
  ThMutex mutex{139};  // "Fsck dup frag list mutex"
};

#endif
