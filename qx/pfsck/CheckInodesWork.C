// The checker threads of one scan (CheckInodesWork.h).
#include "qx/pfsck/CheckInodesWork.h"

#include <algorithm>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/AllocMsgQueues.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/tasking/Trace.h"

namespace {

const ThreadName CheckInodeWorkerThread = 262;  // "Check inode worker"

}  // namespace

CheckInodesWork::~CheckInodesWork()
{
  LOGASSERT_TEXT(firstInodeLocked == -1 && lastInodeLocked == -1, "no inode range locked");
}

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
  const bool online = (fsckP->fsckFlags & FsckOnline) != 0;
  interval = online ? std::min(nSteps, nThreads) : -1;
  nextRendezvous = interval;
  firstInodeLocked = lastInodeLocked = -1;
  MultiThreadWork::init(0, nSteps, online ? 1 : 0);
}

Errno CheckInodesWork::lockSteps(int fromStep, int toStep)
{
  const int64_t from = static_cast<int64_t>(firstInode) + static_cast<int64_t>(fromStep) * stepSize;
  const int64_t to = std::min<int64_t>(lastInode, static_cast<int64_t>(firstInode) + static_cast<int64_t>(toStep) * stepSize - 1);
  if (from > to)
    return E_OK;
  LLOpenFile *fileP = fsckP->inode0.find(0);
  if (fileP == nullptr)
    return E_INVAL;
  const uint32_t range[2] = {static_cast<uint32_t>(from), static_cast<uint32_t>(to + 1)};
  Errno err = fileP->LockSet(-1, range, false);
  TRACE_X(TRACE_fs, 4, 0x33207001, "CheckInodesWork: lock inodes %lld-%lld: %d\n", static_cast<long long>(from),
          static_cast<long long>(to), err);
  if (err != E_OK)
    return err;
  firstInodeLocked = static_cast<int>(from);
  lastInodeLocked = static_cast<int>(to);
  return E_OK;
}

Errno CheckInodesWork::unlockWindow()
{
  if (firstInodeLocked == -1)
    return E_OK;
  LLOpenFile *fileP = fsckP->inode0.find(0);
  const uint32_t range[2] = {static_cast<uint32_t>(firstInodeLocked), static_cast<uint32_t>(lastInodeLocked) + 1};
  firstInodeLocked = lastInodeLocked = -1;
  return fileP != nullptr ? fileP->UnlockSet(-1, range, false) : E_INVAL;
}

Errno CheckInodesWork::start(int n)
{
  if (nSteps == 0)
    return E_OK;
  if (interval > 0)
  {
    Errno err = lockSteps(0, interval);
    if (err != E_OK)
      return err;
  }
  Errno err = doit(n > 0 ? n : 1, CheckInodeWorkerThread);
  const Errno unlockErr = unlockWindow();
  return err != E_OK ? err : unlockErr;
}

int CheckInodesWork::doIsRendezvous(int step)
{
  return interval > 0 && step == nextRendezvous ? 1 : 0;
}

// Every step before this one has ended: the window moves on to the next
// interval's steps.
Errno CheckInodesWork::doRendezvous(int step)
{
  LOGASSERT_TEXT(step == nextRendezvous, "step == nextRendezvous");
  Errno err = unlockWindow();
  nextRendezvous = std::min(nextRendezvous + interval, nSteps);
  // What the mounting nodes changed since the last window is written
  // before the next one is locked: an inode of it on disk names no
  // indirect block that only a log holds.
  if (err == E_OK)
    err = AllocMsgQueues::FakeSyncAllNodes(fsckP->sgP);
  if (err == E_OK)
    err = lockSteps(step, nextRendezvous);
  return err;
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
