// The online check's walks over a mounted file system's cached files: the
// fake sync that waits out every flush in progress, and the report of the
// files' in-memory allocations; both end with this node's queued frees
// flushed.
#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/SyncCalls.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

namespace {

// The frees flushed for the online check.
const int CheckDeallocFlushOptions = 274;
// A try of the inode lock under the token the node holds.
const int IncoreLockFlags = LK_NO_TOKEN_CHANGE | LK_NO_LX;

void dropHold(OpenFile *ofP)
{
  ofP->mutex.acquire();
  ofP->cacheObjReleM();
}

// This node's queued frees of every pool flushed; without an allocation
// set, nothing.  With panic, a pool list that can't be made panics the
// file system.
Errno flushAllDeallocs(StripeGroup *sgP, bool panic)
{
  SGAllocSet *setP = sgP->allocSetP.get();
  if (setP == nullptr)
    return E_OK;
  SGPoolIdList pools;
  Errno err = pools.addToList(AllPoolsId);
  if (err != E_OK)
  {
    if (panic)
      sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
    return err;
  }
  return setP->flushDeallocQueue(pools, CheckDeallocFlushOptions);
}

}  // namespace

Errno FileSystem::FakeSync()
{
  FileListIterator it(this);
  while (OpenFile *ofP = it.getNextAndHold())
  {
    (void)ofP->WaitFlushFlag(0);
    dropHold(ofP);
  }
  Errno err = flushAllDeallocs(sgP.get(), true);
  TRACE_X(TRACE_fs, 3, 0x32101101, "FakeSync %s: %d\n", sgP->getName(), err);
  return err;
}

Errno FileSystem::recordIncoreAllocations()
{
  FileListIterator it(this);
  while (OpenFile *ofP = it.getNextAndHold())
  {
    Errno err = E_OK;
    ofP->mutex.acquire();
    int got = lm_nl;
    Errno lockErr = ofP->inodeLk.lock_pelix_m(ofP, lm_xw, &got, IncoreLockFlags | LK_NOWAIT, 0);
    // At daemon death the lock call comes back without the mutex.
    if (lockErr == E_DAEMON_DEATH)
      ofP->mutex.acquire();
    if (lockErr == E_OK)
    {
      if (ofP->inodeLk.get_obj_status() == LkObj::valid)
      {
        LOGASSERT_TEXT(ofP->metadata.isInodeValid(), "ofIsInodeValid()");
        if (ofP->metadata.getInodeStatus() != 0)
        {
          ofP->mutex.release();
          err = syncCalls.recordIncoreAllocations(ofP);
          ofP->mutex.acquire();
        }
      }
      ofP->inodeLk.unlock_pelix_m(ofP, got);
    }
    ofP->mutex.release();
    dropHold(ofP);
    if (err != E_OK)
      return err;
  }
  return flushAllDeallocs(sgP.get(), false);
}
