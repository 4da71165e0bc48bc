// The debug command's lock timing words (DebugTestCommand.h): what a file
// lock costs through the open-file cache, through the lock object alone,
// a bare mutex and an empty loop ("lockperf"), and an exclusive lock of a
// cached file ("xlockperf").  They run on the command thread and print on
// the command's output.
#include <stdint.h>
#include <stdio.h>

#include "qx/brixd/DebugCommand.h"
#include "qx/brixd/DebugTestCommand.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenFile.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tm/Conflict.h"

namespace {

const int kOpsPerIteration = 5;
// The command thread is held for the whole run: a bound keeps a typing
// error from holding it for hours.
const int kMaxIterations = 1000000;
// The lock object's answer when it gave up the object's mutex.
const Errno kMutexDropped = 307;
// A file system not mounted here.
const Errno kNotMounted = 19;

struct PerfArgs
{
  char name[129] = "";
  int inode = 0;
  int iterations = 0;
};

// " FS INODE ITERATIONS"; false, said, when they are not all there or out
// of range.
bool scanPerfArgs(const char *after, PerfArgs *a)
{
  if (sscanf(after, " %128s %d %d", a->name, &a->inode, &a->iterations) != 3 || a->inode < 0)
  {
    dprintf("missing or invalid parameters.\n");
    return false;
  }
  if (a->iterations < 1 || a->iterations > kMaxIterations)
  {
    dprintf("nIters must be 1 to %d.\n", kMaxIterations);
    return false;
  }
  return true;
}

double nsPerOp(HiResTime start, long ops)
{
  const double seconds = static_cast<double>(HiResTime::now() - start);
  return ops > 0 ? seconds * 1e9 / static_cast<double>(ops) : 0.0;
}

// One operation of test `test` on the file; E_OK or the failing step's
// error.
Errno oneLockOp(int test, OpenFile *ofP, StripeGroup *sgP, int inode)
{
  int got = lm_nl;
  switch (test)
  {
    case 0:
    {
      OpenFile *fP = nullptr;
      const Errno err = LockFile(&fP, sgP, FileUID::anyGeneration(inode), 0, lm_ro, &got, nullptr, 0);
      if (err != E_OK)
        return err;
      fP->inodeLk.unlock_pelix(fP, got);
      return E_OK;
    }
    case 1:
    {
      ofP->mutex.acquire();
      const Errno err = ofP->inodeLk.lock_pelix_m(ofP, lm_ro, &got, 0, 0);
      if (err != kMutexDropped)
        ofP->mutex.release();
      if (err != E_OK)
        return err;
      ofP->inodeLk.unlock_pelix(ofP, got);
      return E_OK;
    }
    case 2:
      ofP->mutex.acquire();
      ofP->mutex.release();
      return E_OK;
    default:
      // The bare loop; the fence keeps it from being optimised away.
      __atomic_thread_fence(__ATOMIC_SEQ_CST);
      return E_OK;
  }
}

void lockPerfBody(int inode, OpenFile *ofP, StripeGroup *sgP, int iterations)
{
  static const char *const kLabels[] = {"LockFile using hash table:      ", "lock_pelix/unlock_pelix:        ",
                                        "mutex acquire/release:          ", "EXPORT_FENCE:                   "};
  dprintf("Number of iterations per test is %d, %d operations per iteration\n", iterations, kOpsPerIteration);
  for (int test = 0; test < 4; test++)
  {
    dprintf("%s", kLabels[test]);
    Errno err = E_OK;
    const HiResTime start = HiResTime::now();
    for (int i = 0; i < iterations && err == E_OK; i++)
      for (int k = 0; k < kOpsPerIteration && err == E_OK; k++)
        err = oneLockOp(test, ofP, sgP, inode);
    if (err != E_OK)
      dprintf("error %d from test %d\n", err, test);
    else
      dprintf("%11.1f nanoseconds per operation\n", nsPerOp(start, static_cast<long>(iterations) * kOpsPerIteration));
  }
}

// Passes of five exclusive locks of the held file; fewer iterations than
// one pass time nothing and print 0.
void xlockPerfBody(OpenFile *ofP, int iterations)
{
  dprintf("Number of iterations is %d\n", iterations);
  const int passes = iterations / kOpsPerIteration;
  Errno err = E_OK;
  const HiResTime start = HiResTime::now();
  for (int i = 0; i < passes && err == E_OK; i++)
    for (int k = 0; k < kOpsPerIteration && err == E_OK; k++)
    {
      int got = lm_nl;
      ofP->mutex.acquire();
      err = ofP->inodeLk.lock_pelix_m(ofP, lm_xw, &got, 0, 0);
      if (err != kMutexDropped)
        ofP->mutex.release();
      if (err == E_OK)
        ofP->inodeLk.unlock_pelix(ofP, got);
    }
  if (err != E_OK)
    dprintf("error %d from test\n", err);
  else
    dprintf("%11.1f nanoseconds per operation\n", nsPerOp(start, static_cast<long>(passes) * kOpsPerIteration));
}

}  // namespace

// "lockperf FS INODE ITERATIONS": the file stays locked in ro for the
// whole run.
int debugLockperfCommand(const char *, const char *after)
{
  PerfArgs a;
  if (!scanPerfArgs(after, &a))
    return debugCmdNotHandled;
  StripeGroup *sgP = debugUseOrSayNotFound(a.name);
  if (sgP == nullptr)
    return debugCmdNotHandled;
  OpenFile *ofP = nullptr;
  int got = lm_nl;
  const Errno err = sgP->fsP.get() == nullptr ? kNotMounted
                                              : LockFile(&ofP, sgP, FileUID::anyGeneration(a.inode), 0, lm_ro, &got,
                                                         nullptr, 0);
  if (err != E_OK || ofP == nullptr)
  {
    dprintf("error %d attempting to lock inode %d\n", err != E_OK ? err : E_NOENT, a.inode);
    sgP->EndUse();
    return debugCmdNotHandled;
  }
  lockPerfBody(a.inode, ofP, sgP, a.iterations);
  ofP->inodeLk.unlock_pelix(ofP, got);
  sgP->EndUse();
  return 0;
}

// "xlockperf FS INODE ITERATIONS": the file must be in the open-file
// cache; it is held, not locked, around the run.
int debugXlockperfCommand(const char *, const char *after)
{
  PerfArgs a;
  if (!scanPerfArgs(after, &a))
    return debugCmdNotHandled;
  StripeGroup *sgP = debugUseOrSayNotFound(a.name);
  if (sgP == nullptr)
    return debugCmdNotHandled;
  const GlobalFS *g = gblFS();
  SharedHashTab *htP = g != nullptr ? g->OpenFileHTP.get() : nullptr;
  CacheObj *cP = nullptr;
  const ObjKey key{{sgP->sgUid.word[0], sgP->sgUid.word[1], static_cast<uint32_t>(a.inode), 0}};
  const Errno err = htP == nullptr ? E_NOENT : htP->lookupAndHold(&cP, key, sgP, 0);
  if (err != E_OK || cP == nullptr)
  {
    dprintf("error %d attempting to lock inode %d\n", err != E_OK ? err : E_NOENT, a.inode);
    sgP->EndUse();
    return debugCmdNotHandled;
  }
  auto *ofP = static_cast<OpenFile *>(cP);
  ofP->mutex.release();
  xlockPerfBody(ofP, a.iterations);
  ofP->mutex.acquire();
  ofP->cacheObjReleM();
  sgP->EndUse();
  return 0;
}
