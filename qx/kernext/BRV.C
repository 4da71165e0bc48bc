// Per-open information records: allocation and pairing (control command
// 72), the end of an open, and the daemon's clean-up (command 73).
#include "qx/kernext/BRV.h"

#include "qx/fs/OpenInstance.h"
#include "qx/kernext/base/kLogger.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/kernext/linux/swapd.h"

BRIXVInfo *vinfoListHeadP = nullptr;

namespace {

const char kBRVSrc[] = "qx/kernext/BRV";

// The open file of a record's instance, or null when the instance or its
// file pointer does not lead into the segment.
OpenFile *openFileOf(const BRIXVInfo *vinfoP)
{
  if (vinfoP->oiP == 0 || vinfoP->oiP == VINFO_OI_DISCONNECTED ||
      !kInSegment(vinfoP->oiP, sizeof(OpenInstance)))
    return nullptr;
  const OpenInstance *oiP = kPtr<OpenInstance>(vinfoP->oiP);
  uint32_t ofK = oiP->ofP.stored();
  if (ofK == 0 || !kInSegment(ofK, sizeof(OpenFile)))
    return nullptr;
  return kPtr<OpenFile>(ofK);
}

// Cuts a record loose from its instance; it is off the list already and
// its close frees it.
void disconnect(BRIXVInfo *vinfoP, bool clearInstance)
{
  if (clearInstance && vinfoP->oiP != VINFO_OI_DISCONNECTED && kInSegment(vinfoP->oiP, sizeof(OpenInstance)))
    kPtr<OpenInstance>(vinfoP->oiP)->vinfoP = 0;
  vinfoP->disconnected = 1;
  vinfoP->oiP = VINFO_OI_DISCONNECTED;
  vinfoP->vinfoNextP = nullptr;
}

}  // namespace

void VinfoInit(BRIXVInfo *vinfoP)
{
  vinfoP->viInUse = 0;
  vinfoP->disconnected = 0;
  vinfoP->viIsNFS = 0;
  vinfoP->rwPageDone = 0;
  vinfoP->openMountVersion = 0xFFFFFFFFu;
  vinfoP->openMountIndex = -1;
  vinfoP->oiP = 0;
  cxiBlockingMutexInit(&vinfoP->vinfoLockWord, kLockVinfoAccess);
  vinfoP->vinfoNextP = nullptr;
  vinfoP->syncStart = 0x7FFFFFFFFFFFFFFFll;
  vinfoP->syncEnd = 0;
  vinfoP->syncFlags = 512;
  vinfoP->nActiveSyncWriters = 0;
  vinfoP->nWaitingSyncWriters = 0;
  cxiWaitEventInit(&vinfoP->syncWaitEvent);
  cxiWaitEventInit(&vinfoP->secondEvent);
}

void VinfoTerm(BRIXVInfo *vinfoP)
{
  cxiBlockingMutexTerm(&vinfoP->vinfoLockWord);
  if (vinfoP->nActiveSyncWriters != 0)
    kAssertFailed(kBRVSrc, __LINE__, "vinfoP->nActiveSyncWriters == 0");
  if (vinfoP->nWaitingSyncWriters != 0)
    kAssertFailed(kBRVSrc, __LINE__, "vinfoP->nWaitingSyncWriters == 0");
}

Errno allocVinfo(OpenInstance *oiP)
{
  auto *vinfoP = static_cast<BRIXVInfo *>(cxiMallocPinned(sizeof(BRIXVInfo)));
  if (vinfoP == nullptr)
    return E_NOMEM;
  VinfoInit(vinfoP);
  vinfoP->viInUse = 0;
  vinfoP->viIsNFS = 0;
  vinfoP->oiP = kAddr(oiP);
  oiP->vinfoP = kAddr(vinfoP);
  BlockingLock lock(&VinfoListLock);
  vinfoP->vinfoNextP = vinfoListHeadP;
  vinfoListHeadP = vinfoP;
  return E_OK;
}

int kxAllocVinfo(kxWord oiW)
{
  if (!cxiIsSuperUser())
    return 1;
  DaemonSegHold hold;
  if (hold.err != E_OK)
    return hold.err;
  // The instance's address comes from the daemon: the record is paired
  // only with an instance inside the segment.
  if (oiW > 0xFFFFFFFFul || (oiW & 3) != 0 || !kInSegment(static_cast<uint32_t>(oiW), sizeof(OpenInstance)))
    return 22;
  return allocVinfo(kPtr<OpenInstance>(static_cast<uint32_t>(oiW)));
}

void VinfoDiscard(BRIXVInfo *vinfoP)
{
  BlockingLock lock(&VinfoListLock);
  if (!vinfoP->viInUse)
    kAssertFailed(kBRVSrc, __LINE__, "vinfoP->viInUse");
  if (vinfoP->disconnected)
  {
    VinfoTerm(vinfoP);
    cxiFreePinned(vinfoP);
    return;
  }
  vinfoP->viInUse = 0;
  vinfoP->rwPageDone = 0;
}

void vinfoLock(BRIXVInfo *vinfoP)
{
  cxiBlockingMutexAcquire(&vinfoP->vinfoLockWord);
}

void vinfoUnlock(BRIXVInfo *vinfoP)
{
  if (vinfoP != nullptr)
    cxiBlockingMutexRelease(&vinfoP->vinfoLockWord);
}

uint32_t vinfoInUseDisconnects;

void cleanupVinfo(uint32_t sgK, int32_t snapId, int32_t filesetId)
{
  BlockingLock lock(&VinfoListLock);
  if (sgK == 0)
  {
    // The daemon shuts down: the list empties; records still open wait
    // for their close.
    BRIXVInfo *nextP;
    for (BRIXVInfo *vinfoP = vinfoListHeadP; vinfoP != nullptr; vinfoP = nextP)
    {
      nextP = vinfoP->vinfoNextP;
      if (vinfoP->viInUse)
        disconnect(vinfoP, false);
      else
      {
        VinfoTerm(vinfoP);
        cxiFreePinned(vinfoP);
      }
    }
    vinfoListHeadP = nullptr;
    return;
  }
  BRIXVInfo **linkP = &vinfoListHeadP;
  while (*linkP != nullptr)
  {
    BRIXVInfo *vinfoP = *linkP;
    const OpenFile *ofP = vinfoP->viInUse ? openFileOf(vinfoP) : nullptr;
    bool match = ofP != nullptr && ofP->sgP.stored() == sgK &&
                 ((snapId == -1 && filesetId == -1) || (filesetId != -1 && filesetId == ofP->getFilesetId()) ||
                  (snapId != -1 && snapId == ofP->getSnapId()));
    if (!match)
    {
      linkP = &vinfoP->vinfoNextP;
      continue;
    }
    *linkP = vinfoP->vinfoNextP;
    disconnect(vinfoP, true);
    __atomic_add_fetch(&vinfoInUseDisconnects, 1u, __ATOMIC_RELAXED);
  }
}

int kxCleanupVinfo(kxWord sgW, kxWord snapW, kxWord filesetW)
{
  if (!cxiIsSuperUser())
    return 1;
  // A kernel address and two ids as the daemon sends them (sign-extended);
  // anything wider would name another stripe group or id once cut.
  auto isInt32 = [](kxWord w) { return static_cast<long>(w) == static_cast<int32_t>(w); };
  if (sgW > 0xFFFFFFFFul || !isInt32(snapW) || !isInt32(filesetW))
    return 22;
  int32_t snapId = static_cast<int32_t>(snapW);
  int32_t filesetId = static_cast<int32_t>(filesetW);
  uint32_t sgK = static_cast<uint32_t>(sgW);
  if (sgK == 0)
  {
    cleanupVinfo(0, snapId, filesetId);
    return 0;
  }
  // A file system's clean-up reads its instances in the segment.
  DaemonSegHold hold;
  if (hold.err != E_OK)
    return 0;
  cleanupVinfo(sgK, snapId, filesetId);
  return 0;
}
