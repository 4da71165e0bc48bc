// The checker threads of one inode-based scan: the range of inode numbers
// cut into steps of one inode-file block each, every step checked by the
// range check of its phase on one of the "Check inode worker" threads.
//
// Online the file system stays in use: the inodes of a window of steps
// (as many as there are threads) are locked on every mounting node while
// they are checked, so that no node changes them meanwhile, and the
// window moves on at a rendezvous, when every step before it has ended.
// Only the window is locked, and only until the next rendezvous.
#ifndef QX_PFSCK_CHECKINODESWORK_H
#define QX_PFSCK_CHECKINODESWORK_H

#include "qx/pfsck/Fsck.h"
#include "qx/tasking/MultiThreadWork.h"

class CheckInodesWork : public MultiThreadWork
{
 public:
  CheckInodesWork(StripeGroup *sgP, int outputHandle) : MultiThreadWork(sgP, outputHandle) {}
  ~CheckInodesWork() override;

  // inodesPerStep: the inodes of one inode-file block (at least 1).
  void init(Fsck *fsckP, int nThreads, int firstInode, int lastInode, int snapId, CheckPhase phase,
            int inodesPerStep);
  // 0, or the first error of a step or of a window's lock.
  [[nodiscard]] Errno start(int nThreads);

  // The window locked now (-1, -1 none), and the rendezvous interval in
  // steps (-1 offline).
  int getFirstInodeLocked() const { return firstInodeLocked; }
  int getLastInodeLocked() const { return lastInodeLocked; }
  int getInterval() const { return interval; }

 protected:
  [[nodiscard]] Errno doOneStep(int step) override;
  int doIsRendezvous(int step) override;
  [[nodiscard]] Errno doRendezvous(int step) override;

 private:
  // Locks the inodes of steps [fromStep, toStep) (nothing when empty);
  // nothing is locked on failure.
  [[nodiscard]] Errno lockSteps(int fromStep, int toStep);
  [[nodiscard]] Errno unlockWindow();

  Fsck *fsckP = nullptr;
  CheckPhase phase = PhaseNone;
  int nThreads = 1;
  int nSteps = 0;
  int snapId = -1;
  int firstInode = 0;
  int lastInode = -1;
  int stepSize = 1;
  int interval = -1;
  int nextRendezvous = -1;
  int firstInodeLocked = -1;
  int lastInodeLocked = -1;
};

#endif
