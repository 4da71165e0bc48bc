// The allocation of new space taken in memory only (AllocSegment.h)
// logged in the compound record of the change that gives the space its
// owner.  Logged in a record of its own ahead of that change, the
// allocation reached the disk with any other thread's force in between,
// and a death before the change followed left the space owned by no file:
// a new directory's first block, whose owner comes into being only with
// the directory's create record, was such a block.  Inside the compound
// the log replays the allocation and the change together or neither.
//
// The caller prepares with nothing of the change locked (it may wait),
// holds right before the compound's first record (never a wait: a busy
// segment is tried a few times), appends the allocation as the compound's
// end.  A segment still busy is waited for with the change's updates
// given up (waitForBusy), and the hold tried again: logged ahead instead,
// the allocation reached the disk with a force and a death before the
// change left the space owned by no file.  Only what stays busy through
// every try, or cannot be held at all, is logged ahead of the compound
// (commitRest), so that no address is stored with its allocation unlogged
// for longer than the change takes.
#ifndef QX_FS_ALLOC_ALLOCWITHCHANGE_H
#define QX_FS_ALLOC_ALLOCWITHCHANGE_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/metadata/NewSpaceTail.h"

class AllocRegion;
class AllocSegment;
class SGAllocMap;
class SGAllocSet;
class StripeGroup;

class AllocWithChange final : public NewSpaceTail
{
 public:
  AllocWithChange() = default;
  ~AllocWithChange() { finish(); }
  AllocWithChange(const AllocWithChange &) = delete;
  AllocWithChange &operator=(const AllocWithChange &) = delete;

  // The segments that hold a's replicas in uncommitted runs, their
  // regions pinned and the log space of one record each reserved.
  void prepare(StripeGroup *sgP, const fsDiskAddr &a) override;
  // Those segments held without waiting, all of them or none: whether
  // any record is to follow.
  bool hold() override;
  // Whether prepare found space to log: none, and there is nothing to
  // hold or to log ahead.
  bool pending() const override { return incomplete || nParts > 0; }
  // The held runs' allocations appended, the last record ending the
  // compound at *lastLsnP.
  [[nodiscard]] Errno append(int64_t *lastLsnP) override;
  // The same with the compound going on: another tail ends it.
  [[nodiscard]] Errno appendContinued(int64_t *lastLsnP) override;
  // Gives up the segments hold took and append did not use.
  void release() override;
  // Whether the last hold failed on a segment another thread had.
  bool missedBusy() const override { return busyMissed; }
  // Waits for those segments (nothing held).
  void waitForBusy() override;
  // The allocation of whatever of a the compound did not log (none held,
  // no compound written, an error before it) logged now, in records of
  // their own: the first error.
  [[nodiscard]] Errno commitRest() override;
  // Unpins the regions and gives back the reserved log space.
  void finish();

 private:
  // One replica's run.
  struct Run
  {
    int disk = -1;
    int first = 0;
    int count = 0;
    int reserveType = -1;  // the record type whose log space is reserved
    bool logged = false;   // appended with the compound
  };
  // One segment: the replicas of a block on two disks of one region lie
  // in the same segment, held once.
  struct Part
  {
    SGAllocMap *mapP = nullptr;
    AllocRegion *regP = nullptr;
    AllocSegment *segP = nullptr;
    Run runs[RepDiskAddr::MAX_REPLICAS];
    int nRuns = 0;
    bool held = false;
    int64_t lsn = 0;  // the last record appended
  };
  // Tries of a busy segment in hold.
  static const int HoldRounds = 64;
  void addReplica(int i);
  [[nodiscard]] Errno appendRuns(int lastKind, int64_t *lastLsnP);
  // Whether every run of the held part p is still uncommitted; else it
  // is given up (logged meanwhile, as a dropped image logs it).
  bool stillUncommitted(Part &p);
  StripeGroup *sgP = nullptr;
  fsDiskAddr addr;
  // A replica that may be new space has no part: nothing is held, the
  // caller logs the allocation ahead.
  bool incomplete = false;
  bool busyMissed = false;
  int holds = 0;  // tries of hold since prepare
  Part parts[RepDiskAddr::MAX_REPLICAS];
  int nParts = 0;
};

#endif
