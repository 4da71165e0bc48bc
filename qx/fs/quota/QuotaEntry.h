// The in-memory account of one quota id of one quota type of one file
// system.  The same class serves the quota manager, which keeps per id
// its limits, usage, grace times and the share it handed out, and the
// quota clients, which keep per id the share they hold and the usage they
// have not yet reported (the manager's limit fields then hold the local
// share).  Entries live in a QuotaHashTab, which counts their holds.
// Daemon heap objects.
#ifndef QX_FS_QUOTA_QUOTAENTRY_H
#define QX_FS_QUOTA_QUOTAENTRY_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/quota/QuotaRecord.h"
#include "qx/tasking/synch.h"

struct QuotaShare;
class QuotaMgr;

class QuotaEntry
{
 public:
  // An entry of explicit values.  The root entry (id 0) starts with entry
  // type 0 whatever `type` says.
  QuotaEntry(uint32_t id, int32_t position, int64_t blockHard, int64_t blockSoft, int64_t blockUse,
             int64_t blockDoubt, int32_t inodeHard, int32_t inodeSoft, int32_t inodeUse, int32_t inodeDoubt,
             int32_t blockGrace, int32_t inodeGrace, uint32_t type);
  // The manager's entry of record `position` of a quota file: the inode
  // amounts are the low 32 bits of the record's; flags start at 0.
  QuotaEntry(uint32_t position, const DiskQuotaInfo &rec);
  ~QuotaEntry() = default;
  QuotaEntry(const QuotaEntry &) = delete;
  // Copies the position, holds, flags and every amount; the id, the
  // deletion mark, the entry type, the client's send state, the chain
  // link and the synchronisation objects of the target stay.
  QuotaEntry &operator=(const QuotaEntry &o);

  // Drops one hold; *wasDeletedP is 1 when that was the last hold of an
  // entry marked for deletion, which is then freed.  Table mutex held.
  void relHold(int *wasDeletedP);

  void acquireMutex() { mutex.acquire(); }
  void releaseMutex() { mutex.release(); }
  // Entry mutex held.
  void waitOnShareCond();
  void bcastShareCond() { shareCond.broadcast(E_OK); }

  // Starts a grace period when usage first passes a soft limit, ends it
  // when usage is back at or below it (never for the root entry).  Entry
  // mutex held; periods in seconds.
  void CheckGraceTime(int32_t blockGracePeriod, int32_t inodeGracePeriod);
  // The manager applies a client's usage change: usage up by it, in-doubt
  // down by it, modified.  Entry mutex held.
  void Update(const QuotaShare &rec);

  // The manager's share computation for this entry (QuotaMgrShare.C):
  // the reply's shares and *grantedP; a revoke's error.  Entry mutex held.
  [[nodiscard]] Errno ComputeShare(const QuotaShare *requestP, QuotaShare *replyP, unsigned *grantedP,
                                   QuotaMgr *mgrP, unsigned prefetch);
  // Share a client gave back: in-doubt down by it, never below 0 (a
  // negative amount adds to it).  Entry mutex held.
  void takeBack(int64_t blocks, int32_t inodes);

  // ---- The client's reporting (QuotaEntry.C); entry mutex held unless
  // mutexHeld says otherwise.
  // The record of the pending usage change (U - LU), the counters reset;
  // withShare: all unreserved share goes back as well (S becomes NA).
  void FetchUpdate(QuotaShare *recP, int type, unsigned withShare);
  // With force: marked for sending; else whether usage changed since the
  // last report (in the entry or the shadow entry given).
  bool NeedsToBeSent(QuotaEntry *shadowP, unsigned mutexHeld, unsigned force);
  // One idle sync counted: true in the sync that reaches 0 while share is
  // held.
  bool decrSyncdCounter(unsigned mutexHeld);
  void updateSyncdCounter(unsigned mutexHeld);

  // The entry as its quota file record on a file system of
  // `formatVersion` (128 bytes at `out`): the inode amounts sign-extended,
  // the entry's own flags stored.
  void writeToBuf(char *out, int formatVersion) const;

  void dump_mgr() const;
  void dump_client() const;
  void print_entry() const;

  uint32_t quotaId;
  int32_t refCount = 0;
  int32_t markedToDelete = 0;
  int64_t positionInFile;
  int64_t blockHardLimit;
  int64_t blockSoftLimit;
  int64_t blockUsage;
  int64_t blockNotApplied = 0;
  int64_t blockInDoubt;
  int32_t inodeHardLimit;
  int32_t inodeSoftLimit;
  int32_t inodeUsage;
  int32_t inodeNotApplied = 0;
  int32_t inodeInDoubt;
  int32_t blockGraceTime;
  int32_t inodeGraceTime;
  int64_t blockUsageSent = 0;
  int32_t inodeUsageSent = 0;
  uint16_t flags = 0;
  uint32_t entryType;
  int32_t needsSend = 0;
  int32_t syncdCounter = 0;
  QuotaEntry *next = nullptr;
  ThMutex mutex;
  ThCond shareCond;
  int32_t getShareIsActive = 0;
  // The client's: a prefetch was asked for and its share has not come
  // yet, so the charges meanwhile ask for no more (cleared by the share's
  // arrival, a failed prefetch or the next share request's answer).
  int32_t prefetchPending = 0;
};

#endif
