#include "qx/kernext/kxMmap.h"

#include <string.h>

#include "qx/fs/OpenFile.h"
#include "qx/kernext/BRV.h"
#include "qx/kernext/brix.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxMmapService.h"
#include "qx/kernext/kxOpen.h"
#include "qx/kernext/kxRemap.h"

namespace {

// What a mapping answers while the memory-mapping service does not run.
const Errno kNoMappingService = 109;
// The flag of kovaUnmap for a mapping without write access.
const int kUnmapReadOnly = 0x1000;
// The node's mmap lock bits: the counts' (and the pager's page-in), and a
// mapping's end (with the pager's page-out).
const uint8_t kMmapCountsBit = 0x1;
const uint8_t kMmapEndBit = 0x2;
const uint8_t kMmapFlushBit = 0x4;
// The flush options of mmFlushseg: everything written back and removed;
// under the node's flush lock.
const int kFlushAll = 2;
const int kFlushLocked = 3;

// The open file of the node's mapping, marked (or no longer) mapped for
// writing.
void markMappedRW(kovaNode_t *nodeP, bool on)
{
  OpenFile *ofP = fileOfRecord(nodeP->mmapVinfoP);
  if (ofP == nullptr || ofP->mutex.kAcquire() != E_OK)
    return;
  ofP->mappedRW = on ? 1 : 0;
  ofP->mutex.release();
}

// The first set-up of a node: its mapping's open, with a pinned copy of
// the caller's credentials (kept from an earlier try when there is one).
Errno openNodeMapping(KernelOperation *kopP, kovaVfsData_t *vfsP, kovaNode_t *nodeP, const ext_cred_t *credP)
{
  bool copied = false;
  if (nodeP->mmapCredP == nullptr)
  {
    auto *copyP = static_cast<ext_cred_t *>(cxiMallocPinned(sizeof(ext_cred_t)));
    if (copyP == nullptr)
      return E_NOMEM;
    memcpy(copyP, credP, sizeof(ext_cred_t));
    nodeP->mmapCredP = copyP;
    copied = true;
  }
  BRIXVInfo *vinfoP = nullptr;
  const Errno err = openForMapping(kopP, vfsP, nodeP, nodeP->mmapCredP, &vinfoP);
  if (err != E_OK)
  {
    if (copied)
    {
      cxiFreePinned(nodeP->mmapCredP);
      nodeP->mmapCredP = nullptr;
    }
    return err;
  }
  nodeP->mmapVinfoP = vinfoP;
  nodeP->mmapVfsP = vfsP;
  mmIncMappers();
  return E_OK;
}

// The set-up of a mapping in the call's own operation: the mapping's open
// when the node has none; the mmap lock's bit 0x1 held (the caller's).
Errno setUpMapping(KernelOperation *kopP, kovaVfsData_t *vfsP, kovaNode_t *nodeP, const ext_cred_t *credP)
{
  if (nodeP->mmapVinfoP != nullptr)
    return E_OK;
  if (credP == nullptr)
    return E_INVAL;
  return openNodeMapping(kopP, vfsP, nodeP, credP);
}

// Closes the mapping's open (the record is the node's no longer).
Errno closeNodeMapping(kovaVfsData_t *vfsP, kovaNode_t *nodeP, BRIXVInfo *vinfoP)
{
  if (vinfoP->disconnected || isStaleMountVersion(vfsP, vinfoP))
  {
    VinfoDiscard(vinfoP);
    return E_STALE;
  }
  KernelOperation kop;
  kop.setDmEvents(0);
  Errno err = kop.kBegin(vfsP, KOP_CHECK_ACTIVE, PudDeclNone, 1);
  if (err != E_OK)
  {
    VinfoDiscard(vinfoP);
    return err;
  }
  if (vinfoP->disconnected)
  {
    VinfoDiscard(vinfoP);
    return E_STALE;
  }
  return closeFile(&kop, vfsP, nodeP, 0, vinfoP);
}

}  // namespace

int kovaMmap(kovaVfsData_t *vfsP, kovaNode_t *nodeP, void *osNodeP, const ext_cred_t *credP, void *kopMMapP,
             uint32_t writable, uint32_t setUp, int64_t, int64_t)
{
  if (vfsP == nullptr || nodeP == nullptr || osNodeP == nullptr)
    return PelixToVorixErrno(E_INVAL);
  // The caller's operation, from the layer's page-fault path, is not
  // offered under FUSE.
  if (kopMMapP != nullptr)
    return PelixToVorixErrno(E_INVAL);
  KernelOperation kop;
  // The mapping's pages are fetched for the caller as the cluster that
  // owns the file system knows it.
  ext_cred_t mapped;
  if (setUp != 0)
  {
    Errno err = kop.kBegin(vfsP, KOP_CHECK_ACTIVE, PudDeclNone, 1);
    if (err == E_OK)
      err = kCheckCredRemap(&kop, credP, &mapped, &credP);
    if (err != E_OK)
      return PelixToVorixErrno(err);
  }
  // The pages of a mapping are served through the service: without it a
  // mapping is refused before anything of the node or its file changes.
  // The file system's data-management events are not raised: a file
  // system with DMAPI is never mounted yet.
  if (!mmIsRunning())
    return PelixToVorixErrno(kNoMappingService);
  (void)kop.resetPageUsage();
  (void)nodeP->mmapLock(kMmapCountsBit, kMmapCountsBit, nullptr);
  // A further reference names a mapping set up before.
  Errno err = setUp == 0 && nodeP->mmapVinfoP == nullptr ? E_INVAL : E_OK;
  if (err == E_OK && cxiRefOSNode(osNodeP) == 0)
    err = E_INVAL;
  else if (err == E_OK && setUp != 0)
  {
    err = setUpMapping(&kop, vfsP, nodeP, credP);
    if (err != E_OK)
      cxiPutOSNode(osNodeP);
  }
  if (err == E_OK)
  {
    if (nodeP->mapRdCount == 0 && nodeP->mapWrCount == 0)
      __atomic_add_fetch(&nodeP->openCount, 1, __ATOMIC_SEQ_CST);
    if (writable != 0)
    {
      OpenFile *ofP = fileOfRecord(nodeP->mmapVinfoP);
      if (setUp != 0 && nodeP->mapped == 0 && ofP != nullptr && ofP->invalidateCachedPages != 0)
        (void)mmFlushseg(nodeP, nullptr, 0, ~0ull, kFlushLocked);
      markMappedRW(nodeP, true);
      nodeP->mapWrCount++;
      nodeP->mapped = 1;
    }
    else
      nodeP->mapRdCount++;
  }
  nodeP->mmapUnlock(kMmapCountsBit);
  return PelixToVorixErrno(err);
}

int kovaUnmap(kovaVfsData_t *vfsP, kovaNode_t *nodeP, int flags)
{
  if (vfsP == nullptr || nodeP == nullptr)
    return PelixToVorixErrno(E_INVAL);
  if (!mmIsRunning())
    return PelixToVorixErrno(kNoMappingService);
  (void)nodeP->mmapLock(kMmapCountsBit, kMmapCountsBit, nullptr);
  int32_t *countP = (flags & kUnmapReadOnly) != 0 ? &nodeP->mapRdCount : &nodeP->mapWrCount;
  Errno err = E_OK;
  // An end of a mapping the node does not have is refused, counts kept.
  if (*countP <= 0)
    err = E_INVAL;
  else
  {
    (*countP)--;
    if (nodeP->mapRdCount == 0 && nodeP->mapWrCount == 0)
    {
      const int32_t old = __atomic_fetch_sub(&nodeP->openCount, 1, __ATOMIC_SEQ_CST);
      if (old <= 0)
        kAssertFailed("kxMmap.C", __LINE__, "oldcnt > 0");
      if (old == 1)
        err = terminateMmap(nodeP);
    }
  }
  nodeP->mmapUnlock(kMmapCountsBit);
  return PelixToVorixErrno(err);
}

Errno terminateMmap(kovaNode_t *nodeP)
{
  BRIXVInfo *vinfoP = nodeP->mmapVinfoP;
  if (vinfoP == nullptr)
    return E_OK;
  const Errno flushErr = mmFlushseg(nodeP, nullptr, 0, ~0ull, kFlushAll);
  vinfoP->rwPageDone = 0;
  markMappedRW(nodeP, false);
  kovaVfsData_t *vfsP = nodeP->mmapVfsP;
  (void)nodeP->mmapLock(kMmapEndBit, kMmapEndBit, nullptr);
  nodeP->mmapVinfoP = nullptr;
  nodeP->mmapVfsP = nullptr;
  nodeP->mapped = 0;
  nodeP->mmapUnlock(kMmapEndBit);
  const Errno closeErr = closeNodeMapping(vfsP, nodeP, vinfoP);
  cxiFreePinned(nodeP->mmapCredP);
  nodeP->mmapCredP = nullptr;
  mmDecMappers();
  return closeErr != E_OK ? closeErr : flushErr;
}

int kovaMmapFlushLock(kovaNode_t *nodeP)
{
  (void)nodeP->mmapLock(kMmapFlushBit, kMmapFlushBit, nullptr);
  return 0;
}

int kovaMmapFlushUnlock(kovaNode_t *nodeP)
{
  nodeP->mmapUnlock(kMmapFlushBit);
  return 0;
}
