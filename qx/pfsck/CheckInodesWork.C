// The checker threads of one scan (CheckInodesWork.h).  Only the offline
// scan is built: no inode range is locked between steps.
#include "qx/pfsck/CheckInodesWork.h"

#include <algorithm>

namespace {

const ThreadName CheckInodeWorkerThread = 262;  // "Check inode worker"

}  // namespace

void CheckInodesWork::init(Fsck *fsckP_, int nThreads_, int first, int last, int snapId_, CheckPhase phase_,
                           int inodesPerStep)
{
  fsckP = fsckP_;
  nThreads = nThreads_ > 0 ? nThreads_ : 1;
  snapId = snapId_;
  phase = phase_;
  firstInode = first;
  lastInode = last;
  stepSize = inodesPerStep > 0 ? inodesPerStep : 1;
  nSteps = 0;
  if (last >= first)
  {
    const int64_t alignedFirst = first - first % stepSize;
    const int64_t lastEnd = static_cast<int64_t>(last) + stepSize - last % stepSize - 1;
    nSteps = static_cast<int>((lastEnd - alignedFirst + 1) / stepSize);
  }
  MultiThreadWork::init(0, nSteps, 0);
}

Errno CheckInodesWork::start(int n)
{
  if (nSteps == 0)
    return E_OK;
  return doit(n > 0 ? n : 1, CheckInodeWorkerThread);
}

Errno CheckInodesWork::doOneStep(int step)
{
  const int64_t start = static_cast<int64_t>(firstInode) + static_cast<int64_t>(step) * stepSize;
  if (start > lastInode)
    return E_OK;
  const int end = static_cast<int>(std::min<int64_t>(start + stepSize - 1, lastInode));
  if (phase == PhaseDirScan1 || phase == PhaseDirScan2)
    return fsckP->checkDirRange(static_cast<int>(start), end, snapId, phase);
  return fsckP->checkInodeRange(static_cast<int>(start), end, phase);
}
