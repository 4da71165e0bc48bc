// STAND-IN (see sgServicesStandIn.h).
#include "qx/stripe/sgServicesStandIn.h"

#include "qx/classes/basic/basicStandIns.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/ConfigSettings.h"

namespace {
const MutexName StripeGroupTableMutexName = 68;  // "StripeGroupTable"
}

SGServices sgServices = {sgDiskFailedDefault, sgPanicDefault, advanceLogTailDefault, startFluxarMdcDefault};

void resetSGServices()
{
  sgServices = {sgDiskFailedDefault, sgPanicDefault, advanceLogTailDefault, startFluxarMdcDefault};
}

Errno sgDiskFailedDefault(StripeGroup *sgP, int count, const int *diskIndices, const Errno *)
{
  for (int i = 0; i < count; i++)
  {
    int k = diskIndices[i];
    if (k >= 0 && k < sgP->sgDesc.nDiskDataItems && sgP->sgDesc.diskDataPP[k] != nullptr)
      sgP->sgDesc.diskDataPP[k]->availability = DiskUnavailable;
  }
  return E_OK;
}

void sgPanicDefault(StripeGroup *sgP, const char *, int, Errno err, int reason, int)
{
  if (sgP->panicked)
    return;
  sgP->panicReason = reason != 0 ? reason : err;
  sgP->panicked = 1;
}

Errno advanceLogTailDefault(StripeGroup *, int64_t)
{
  return E_OK;
}

Errno startFluxarMdcDefault(StripeGroup *sgP)
{
  if (sgP->sanMdcConfigP.get() != nullptr)
    return 56;
  // An empty controller state: a word of the shared heap.
  void *p = standInHeapAlloc(sizeof(int32_t));
  if (p == nullptr)
    return E_NOMEM;
  sgP->sanMdcConfigP = static_cast<sanMdcConfig *>(p);
  return E_OK;
}

ThMutex &SGTableMutex()
{
  static ThMutex m(StripeGroupTableMutexName);
  return m;
}

bool StripeGroupTableMutexHeld()
{
  return SGTableMutex().isLockedByCaller();
}

int GlobalFSFileCacheLimit()
{
  return maxFilesToCache;
}

int GlobalFSOpenFileCharge()
{
  return 0;
}
