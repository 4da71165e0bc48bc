// Two disk transfers of a file's repair at once: the write of one block's
// new replicas beside the read of the next block's old ones, on the
// repairing thread and one worker thread.  The repair holds both blocks
// meanwhile, so each block still goes read, write, map change under its
// own lock; only the blocks' transfers overlap.
#ifndef QX_FS_REPAIRCOPYOVERLAP_H
#define QX_FS_REPAIRCOPYOVERLAP_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/tasking/MultiThreadWork.h"

class Buffer;
class StripeGroup;

// The worker's thread name.
const ThreadName ParallelRestripeWorkerThread = 112;

// One block's copy made ahead: read from `from` into *scratchPP, later
// written from there to `to`.
struct RepairBlockCopy
{
  fsDiskAddr from, to;
  Buffer **scratchPP = nullptr;
  int inodeNum = 0;
  int64_t blockNum = -1;
  Errno readErr = E_OK;  // the read's own error
  Errno result = E_OK;   // the read call's, then the write's result
};

class RepairCopyOverlap : public MultiThreadWork
{
 public:
  explicit RepairCopyOverlap(StripeGroup *sgArgP) : MultiThreadWork(sgArgP, -1), sgP(sgArgP) {}

  // The write of writeP (unless null, or its read failed) and the read of
  // readP (unless null) at once; returns once both are done, their
  // results in their records.
  void run(RepairBlockCopy *writeP, RepairBlockCopy *readP);
  // The same one after the other on this thread.
  static void runInTurn(StripeGroup *sgP, RepairBlockCopy *writeP, RepairBlockCopy *readP);

 protected:
  [[nodiscard]] Errno doOneStep(int step) override;

 private:
  static void read(StripeGroup *sgP, RepairBlockCopy *cP);
  static void write(StripeGroup *sgP, RepairBlockCopy *cP);

  StripeGroup *sgP;
  RepairBlockCopy *stepWriteP = nullptr;
  RepairBlockCopy *stepReadP = nullptr;
};

#endif
