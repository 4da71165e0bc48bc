// The lock performance test (see kxLockPerf.h).  The caller holds the
// file in ro, so the extra holds and locks of the test are always granted
// from the local token and the daemon is asked only by the no-op kind.
#include "qx/kernext/kxLockPerf.h"

#include "qx/fs/OpenFile.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxFileLock.h"
#include "qx/kernext/kxRequests.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/tm/Conflict.h"

namespace {

const uint32_t kNsPerSecond = 1000000000u;

// One operation of the kind.
Errno runOnce(KernelOperation *opP, OpenFile *ofP, const FileUID &fileId, int kind)
{
  switch (kind)
  {
    case lockPerfFileLock:
    {
      OpenFile *lockedP = nullptr;
      WhatLocked wl;
      wl.reset();
      Errno err = lockFile(opP, opLockInternal, fileId, lm_ro, &lockedP, &wl, 0);
      unlockFile(lockedP, wl);
      return err;
    }
    case lockPerfExtraHold:
    {
      Errno err = ofP->mutex.kAcquire();
      if (err != E_OK)
        return err;
      err = lockFileHeldNoFetch(opP, ofP, lm_ro);
      if (err == E_OK)
        unlockFileHeld(ofP, lm_ro);
      ofP->mutex.release();
      return err;
    }
    case lockPerfMutex:
    {
      Errno err = ofP->mutex.kAcquire();
      if (err == E_OK)
        ofP->mutex.release();
      return err;
    }
    case lockPerfLoop:
      return E_OK;
    case lockPerfClock: case lockPerfClock2:
    {
      cxiTimeStruc_t t;
      cxiGetTOD(&t);
      return E_OK;
    }
    case lockPerfNoOp:
      return kPVXNoOp(opP, fileId);
    default:
      return E_INVAL;
  }
}

}  // namespace

const char *LockPerfKindName(int kind)
{
  switch (kind)
  {
    case lockPerfFileLock: return "lockPerfFileLock";
    case lockPerfExtraHold: return "lockPerfExtraHold";
    case lockPerfMutex: return "lockPerfMutex";
    case lockPerfLoop: return "lockPerfLoop";
    case lockPerfClock: return "lockPerfClock";
    case lockPerfClock2: return "lockPerfClock2";
    case lockPerfNoOp: return "lockPerfNoOp";
    default: return "unknown";
  }
}

void testLockPerf(KernelOperation *opP, OpenFile *ofP, const FileUID &fileId, qxLockPerf *recP)
{
  const int kind = recP->kind;
  const bool known = kind >= lockPerfFileLock && kind <= lockPerfNoOp;
  cxiTimeStruc_t start, end;
  cxiGetTOD(&start);
  Errno err = known ? E_OK : E_INVAL;
  for (int32_t i = 0; known && err == E_OK && i < recP->iterations; i++)
    for (int k = 0; k < kLockPerfOpsPerIteration && err == E_OK; k++)
      err = runOnce(opP, ofP, fileId, kind);
  cxiGetTOD(&end);
  const uint64_t from = static_cast<uint64_t>(start.tv_sec) * kNsPerSecond + start.tv_nsec;
  const uint64_t to = static_cast<uint64_t>(end.tv_sec) * kNsPerSecond + end.tv_nsec;
  // The time of day may be set back during the run.
  const uint64_t ns = to > from ? to - from : 0;
  recP->seconds = static_cast<int32_t>(ns / kNsPerSecond);
  recP->nanoseconds = static_cast<int32_t>(ns % kNsPerSecond);
  recP->result = err;
  recP->opsPerIteration = kLockPerfOpsPerIteration;
}
