// The quota client of a file system on a node that mounts it with quotas:
// it charges blocks and inodes against the share of each id that the
// quota manager handed this node, asks the manager for more when the
// share runs short, and reports its usage changes at every sync, with
// every return of share and at the end.  Only when the manager has no
// room left is a charge refused (88, EDQUOT).
//
// In the client's entries `blockHardLimit` and `inodeHardLimit` are the
// local share S (it may go negative), `blockNotApplied`/`inodeNotApplied`
// the reservations NA, `blockUsage`/`inodeUsage` the usage changes U since
// the counters were last reset and `blockUsageSent`/`inodeUsageSent` the
// part of U already reported (LU).  Blocks are subblocks.
//
// Lock order: the report flag, the online-check client mutex, an entry's
// mutex, the table mutex.  No quota lock but the report flag is held while
// a message is in flight.  Daemon heap object, reached from the stripe
// group's quota client pointer from the open of the file system with
// quotas to its close.
#ifndef QX_FS_QUOTA_QUOTACLT_H
#define QX_FS_QUOTA_QUOTACLT_H

#include <stdint.h>

#include <vector>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/alloc/QuotaClient.h"
#include "qx/fs/quota/QuotaRecord.h"
#include "qx/tasking/synch.h"

class QuotaEntry;
class QuotaHashTab;
class StripeGroup;
struct QuotaShare;
struct QuRevokeRequest;
struct StartQuotaCltReply;

// The answer of a message to the manager: the reply's data, at most the
// room given, or all of it in *wholeP when that is given (a report's).
// len is the reply's length; 0 when its records did not hold what their
// counts announce.
struct QuotaMgrAnswer
{
  void *bufP = nullptr;
  int room = 0;
  int len = 0;
  std::vector<char> *wholeP = nullptr;
};

class QuotaClt final : public QuotaClient
{
 public:
  // *errP 12 when a table cannot be allocated.
  QuotaClt(StripeGroup *sgArgP, Errno *errP);
  ~QuotaClt() override;

  // ---- Charging (QuotaCltCharge.C)
  [[nodiscard]] Errno GetLocalQuota(uint32_t id, int type, int64_t nBlocks, int32_t nInodes, int32_t inodeNum,
                                    int32_t snapId) override;
  [[nodiscard]] Errno FixLocalQuota(uint32_t id, int type, int64_t nBlocks, int32_t nInodes,
                                    uint32_t commit) override;
  [[nodiscard]] Errno FreeLocalQuota(uint32_t id, int type, int64_t nBlocks, int32_t nInodes, int32_t inodeNum,
                                     int32_t snapId) override;
  // While an online check runs (onlineCheckMutex held, given up while
  // the manager is asked): the change of an inode the walk has passed, at
  // its place in the inode allocation map, into the shadow tables.
  void FixShadowTable(uint32_t uid, uint32_t gid, uint32_t filesetId, int64_t nBlocks, int32_t nInodes,
                      int32_t region, int32_t segment, int32_t pos) override;
  void FixShadowTableBlockCount(OpenFile *ofP, int64_t nBlocks) override;
  bool NeedToCount(int32_t inodeNum, int32_t snapId) const;
  bool isQuotaFile(int32_t inodeNum, int32_t snapId) const;
  bool isQuotaFile(int32_t inodeNum, int32_t snapId, int type) const;
  // Entered and left with the entry's mutex held (released while the
  // request is out): *grantedP 1 when the manager granted.
  [[nodiscard]] Errno sendQuotaShareRequest(QuotaEntry *e, QuotaShare *requestP, unsigned *grantedP);
  [[nodiscard]] Errno UpdateUsage(uint32_t id, int type, QuotaEntry *e);
  // Entry mutex held (released while the request is out).
  void PrefetchLocalShare(QuotaEntry *e, int type);
  [[nodiscard]] Errno ReplyPrefetch(const QuotaShare *shareP, unsigned granted);

  // ---- Life, reports and the manager's requests (QuotaCltLife.C)
  // The query of the manager at the start: installed types and their
  // switches.
  [[nodiscard]] Errno startQuotaClient();
  [[nodiscard]] Errno Revoke(const QuRevokeRequest *reqP, QuotaShare *replyP);
  [[nodiscard]] Errno WantUpdate(int type, uint32_t id, QuotaShare *replyP);
  // Enforcement of the type on again: every account of it gives back its
  // unreserved share and reports its usage, one record each in *recordsP
  // (new[]; *allocatedP 1 when there is an array to free).  12 without
  // memory, 22 for a type out of range.
  [[nodiscard]] Errno QuotaOn(int type, QuotaShare **recordsP, int32_t *countP, uint32_t *allocatedP);
  [[nodiscard]] Errno QuotaOff(int type);
  [[nodiscard]] Errno DefQuotaOnOff(int type, unsigned on);
  // The batched usage changes of every account, and the idle share back;
  // a batch the manager does not take stays on the entries.
  bool isClean() const override { return clean != 0; }
  [[nodiscard]] Errno SyncQuotaClt() override;
  bool kindSwitches(int kind, bool *enforcedP, bool *defaultsP) const override;
  // The final report of every account at the close.
  [[nodiscard]] Errno endQuotaClient();
  // ---- The online check (QuotaCltCheck.C).  The steps the manager
  // sends: 0 start (the unreserved share given back, the shadow tables
  // made; 12 without them, and then no check runs here), 1 the region and
  // segment being walked, 2 the end of the walk (every account's pending
  // usage and shadow usage sent), 3 the clean up.
  [[nodiscard]] Errno StartOnlineQuotacheck();
  [[nodiscard]] Errno LockInodeRegion(int32_t region, int32_t segment);
  [[nodiscard]] Errno EndOnlineQuotacheck();
  void CleanCheckStructures();
  // *beforeP 1 when the walk has not yet passed the slot (asking the
  // manager when the slot lies in the region being walked at or after
  // the known slot); with mutexHeld the caller holds onlineCheckMutex,
  // which is given up while the manager is asked.
  [[nodiscard]] Errno beforeCurrentQuotacheckPos(int32_t region, int32_t segment, int32_t pos, uint32_t *beforeP,
                                                 uint32_t mutexHeld);
  // onlineCheckMutex held: 12 when the entry or the table is missing.
  [[nodiscard]] Errno AddToShadowTable(uint32_t id, int type, int64_t nBlocks, int32_t nInodes);
  [[nodiscard]] Errno InitiateShadowTables();
  // A running check taken up at (region, segment, pos), onlineCheckMutex
  // held; the running mark is cleared again when the tables cannot be
  // made (12).
  [[nodiscard]] Errno beginCheckLocked(int32_t region, int32_t segment, int32_t pos);
  // The shadow record of an id (the change since its last report, then
  // counted as reported) when a check runs: E_NOENT when none runs (or,
  // with mustExist, the id has no shadow entry).
  [[nodiscard]] Errno shadowRecordFor(int type, uint32_t id, QuotaShare *recP, bool mustExist);

  void acquireUpdQuoMgrFlag();
  void releaseUpdQuoMgrFlag();
  void cleanupAfterSGMgrFailure();
  void dump(int cede) const;

  // One request to the quota manager in the manager call loop: the file
  // system's name, then up to three records; the reply into *ansP (or
  // none).  With giveUp231 the loop ends on 231 while the file system's
  // cleanup runs.
  [[nodiscard]] Errno callMgr(int msgType, const void *r1, int l1, const void *r2, int l2, const void *r3, int l3,
                              QuotaMgrAnswer *ansP, bool giveUp231);

  uint32_t quotaInstalled[MAXQUOTAS] = {};
  uint32_t quotaOn[MAXQUOTAS] = {1, 1, 1};
  uint32_t defaultQuotaOn[MAXQUOTAS] = {};
  int32_t clean = 1;
  StripeGroup *sgP;
  QuotaHashTab *entryTab[MAXQUOTAS] = {};
  int32_t currCheckRegion = -1;
  int32_t currCheckSegment = -1;
  int32_t currCheckPos = -1;
  ThMutex updQuoMgrMutex;
  ThCond updQuoMgrCond;
  int32_t updQuoMgrFlag = 0;
  QuotaHashTab *shadowTab[MAXQUOTAS] = {};
  // The walk is over (from the end step to the clean up): every inode lies
  // behind it.
  int32_t walkOver = 0;
  uint32_t inodePrefetchThreshold = 10;
  uint32_t blockPrefetchThreshold = 320;

 private:
  bool cleanupRunning() const;
  // onlineCheckMutex held: the id's shadow change since its last report.
  bool takeShadowRecord(int type, uint32_t id, QuotaShare *recP);
  // One request to the manager, no retry: the reply's first `room` bytes
  // converted into ansP (*lenP room, or 0 when shorter); a failed manager
  // drops the check here (233).
  [[nodiscard]] Errno oneMgrCall(int msgType, const void *r1, int l1, const void *r2, int l2, void *ansP, int room,
                                 int *lenP);
  // One pass of endQuotaClient over a type's table.
  [[nodiscard]] Errno endType(int type);
  // A sync's batch the manager did not take: each record's usage change
  // and returned share go back on its entry for the next sync to send.
  void putBackUnsent(const QuotaShare *recs, int32_t n);
};

// One request to the file system's quota manager, found again after it
// failed or moved: the name, then up to three records (length 0: none);
// the reply, converted from the manager's byte order, into *ansP (or
// none).  With giveUp231 the loop ends on 231 while the file system's
// clean-up runs; the client given drops its online-check state when the
// manager's node failed.
[[nodiscard]] Errno quotaMgrCall(StripeGroup *sgP, int msgType, const void *r1, int l1, const void *r2, int l2,
                                 const void *r3, int l3, QuotaMgrAnswer *ansP, bool giveUp231, QuotaClt *cltP);

// The quota flag of a thread that charges without refusal: 0x1 the user
// quota, 0x2 the group and fileset quotas.
bool quotaExempt(int type);

// ---- What the file system calls (QuotaCltLife.C): put behind the tables
// of the open, the close and the sync at daemon start.
void installQuotaClient();

#endif
