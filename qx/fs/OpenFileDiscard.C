// Throwing away the cached data blocks of an open file (OpenFile.h).
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/metadata/AddrUpdateRoad.h"
#include "qx/fs/metadata/FileLifeCalls.h"
#include "qx/log/LogFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/TriggerPoint.h"

// Forces the log after the cached blocks of a file with new space are
// dropped and holds the caller there (a destroy before its records) until
// the point is disarmed, so that a test can kill the daemon in between.
TriggerPoint holdDestroyAfterDiscard("holdDestroyAfterDiscard",
                                     "Force the log after a file's new space is dropped and hold its destroy");

void OpenFile::DiscardData(unsigned ignoreDirtyData, unsigned logIt)
{
  StripeGroup *sg = sgP.get();
  [[maybe_unused]] bool hadNewSpace = false;
  for (;;)
  {
    mutex.acquire();
    BufferDesc *bdP = firstBufferP.get();
    if (bdP == nullptr)
    {
      mutex.release();
      if (hadNewSpace && logIt)
        forceAndHold(sg->logFileP.get(), &holdDestroyAfterDiscard, "holdDestroyAfterDiscard trigger");
      return;
    }
    bdP->mutex.acquire();
    bdP->cacheObjHoldM();
    bdP->mutex.release();
    mutex.release();
    int got = lm_nl;
    Errno err = bdP->bufLk.change_lock_pelix(bdP, lm_nl, lm_lx, &got, 0, 0);
    LOGASSERT_RC(err == E_OK, err, 0);
    if (bdP->cached)
    {
      LOGASSERT_TEXT((!bdP->isPrefetch() && !bdP->isWritebehind()) || sg->isPanicked(),
                     "(!bP->isPrefetch() && !bP->isWritebehind()) || sgP->isPanicked()");
      if (!bdP->dataDirty && !bdP->addrDirty && !bdP->synchedStale)
        bdP->cleanBuffer(1);
      else
      {
        LOGASSERT_TEXT(ignoreDirtyData, "ignoreDirtyData");
        hadNewSpace = hadNewSpace || bdP->addrDirty;
        const bool givenBack = bdP->giveBackUnwrittenSpace();
        // The dropped write is logged as done, so that replay does not
        // wait for it.
        if (logIt && !givenBack && !sg->isPanicked())
        {
          LOGASSERT_TEXT(metadata.isInodeValid(), "ofIsInodeValid()");
          err = bdP->dataUpdate.beginWrite(sg->logFileP.get(), FileDataBlock, static_cast<int>(getInodeNum()), 0, 0,
                                           &metadata.inodeDAm, &bdP->assigned,
                                           bdP->assigned.nSubblocks * sg->getSGDescP()->getSectorsPerSubblock());
          if (err == E_OK)
            err = bdP->dataUpdate.endWrite(E_OK, 1);
          if (err != E_OK)
            sg->SGPanic(__FILE__, __LINE__, err, static_cast<int>(getInodeNum()), 0);
        }
        if ((bdP->addrDirty || bdP->synchedStale) && !sg->isPanicked())
          (void)bdP->commitAssigned(0);
        if (bdP->takeDataDirty() != 0)
        {
          __atomic_sub_fetch(&metadata.dirtyDataBufs, 1, __ATOMIC_SEQ_CST);
          (void)bdP->becomesClean();
        }
        if (bdP->synchedStale)
        {
          bdP->synchedStale = 0;
          __atomic_sub_fetch(&metadata.staleDataBufs, 1, __ATOMIC_SEQ_CST);
        }
        bdP->deallocSurplus();
        bdP->cleanBuffer(1);
      }
    }
    bdP->bufLk.unlock_pelix(bdP, got);
    bdP->mutex.acquire();
    bdP->cacheObjReleM();
  }
}

void installDiscardData()
{
  fileLifeCalls.DiscardData = [](OpenFile *ofP, int options) { ofP->DiscardData(options & 1, options & 2); };
}
