// The token hints of the directive buffer: a range's byte-range token
// fetched ahead of use, or given back, and the cancel of the instance's
// application prefetches (see kxFattrStandIn.h for the hints not built).
#include "qx/kernext/kxHints.h"

#include <stdint.h>

#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/fetch-vfs/PrefetchState.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxBRL.h"
#include "qx/kernext/kxDataRequests.h"
#include "qx/kernext/kxDirectiveRecords.h"
#include "qx/kernext/kxFileLock.h"
#include "qx/lockmgr/BR/BRLock.h"

namespace {

const int64_t kLastOffset = INT64_MAX;

// The last byte of [start, start + length): to the largest offset for a
// length of 0; false for a negative start or length.  A range past the
// largest offset ends there.
bool hintRange(int64_t start, int64_t length, int64_t *endP)
{
  if (start < 0 || length < 0)
    return false;
  *endP = length == 0 || length > kLastOffset - start ? kLastOffset : start + length - 1;
  return true;
}

}  // namespace

Errno accessRangeHint(KernelOperation *opP, kovaNode_t *nodeP, const kovaAccessRange_t *rP)
{
  int64_t end = 0;
  if (!hintRange(rP->start, rP->length, &end))
    return E_INVAL;
  const bool write = rP->isWrite != 0;
  OpenFile *ofP = nullptr;
  WhatLocked wl;
  wl.reset();
  // A write hint takes the file's write lock when the token has it
  // already, else reads it, as a write itself does.
  Errno err = write ? lockFile2(opP, opLockRead, nodeP->fileId, lm_wf, lm_ro, &ofP, &wl, 0)
                    : lockFile(opP, opLockRead, nodeP->fileId, lm_ro, &ofP, &wl, 0);
  if (err != E_OK)
    return err;
  // The token stays cached on this node when the lock goes.
  KBRLHold hold;
  err = kBrLock(ofP, rP->start, end, write ? BRLock::xw : BRLock::ro, 0, &hold);
  kBrUnlock(&hold);
  unlockFile(ofP, wl);
  return err;
}

Errno freeRangeHint(KernelOperation *opP, kovaNode_t *nodeP, const kovaFreeRange_t *rP)
{
  MBByteRange range = {0, -1};
  if (rP != nullptr && !hintRange(rP->start, rP->length, &range.end))
    return E_INVAL;
  if (rP != nullptr)
    range.start = rP->start;
  if (range.end == kLastOffset)
    range.end = -1;
  OpenFile *ofP = nullptr;
  WhatLocked wl;
  wl.reset();
  Errno err = lockFile(opP, opLockRead, nodeP->fileId, lm_ro, &ofP, &wl, 0);
  if (err != E_OK)
    return err;
  err = kPVXReleaseBRT(opP, ofP, range);
  unlockFile(ofP, wl);
  return err;
}

Errno cancelHintsDirective(OpenInstance *oiP)
{
  GlobalFS *gP = gblFS();
  Errno err = gP->prefetchListMutex.kAcquire();
  if (err != E_OK)
    return err;
  oiP->pendingPrefetchList.preRemoveAllM();
  oiP->pendingReleaseList.preRemoveAllM();
  if (oiP->pre.getAccessPattern() == accUserDefined)
    oiP->pre.resetAccToRandomM(oiP);
  gP->prefetchListMutex.release();
  return E_OK;
}
