// The checker threads of one inode-based scan: the range of inode numbers
// cut into steps of one inode-file block each, every step checked by the
// range check of its phase on one of the "Check inode worker" threads.
#ifndef QX_PFSCK_CHECKINODESWORK_H
#define QX_PFSCK_CHECKINODESWORK_H

#include "qx/pfsck/Fsck.h"
#include "qx/tasking/MultiThreadWork.h"

class CheckInodesWork : public MultiThreadWork
{
 public:
  CheckInodesWork(StripeGroup *sgP, int outputHandle) : MultiThreadWork(sgP, outputHandle) {}

  // inodesPerStep: the inodes of one inode-file block (at least 1).
  void init(Fsck *fsckP, int nThreads, int firstInode, int lastInode, int snapId, CheckPhase phase,
            int inodesPerStep);
  // 0, or the first error of a step.
  [[nodiscard]] Errno start(int nThreads);

 protected:
  [[nodiscard]] Errno doOneStep(int step) override;

 private:
  Fsck *fsckP = nullptr;
  CheckPhase phase = PhaseNone;
  int nThreads = 1;
  int nSteps = 0;
  int snapId = -1;
  int firstInode = 0;
  int lastInode = -1;
  int stepSize = 1;
};

#endif
