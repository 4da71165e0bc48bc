// The SAN requests' operations (sanRequests.h).
#include "qx/fluxar/sanRequests.h"

#include <errno.h>
#include <string.h>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/disk/Disk.h"
#include "qx/fluxar/sanLockedMap.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/SanMapInfo.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/sanFrame.h"

namespace {

int32_t serviceState = 0;

// A use of the file system with the given id, ended when it goes.
class SGUse
{
 public:
  SGUse() = default;
  explicit SGUse(const DiskUID &fsId) { take(fsId); }
  void take(const DiskUID &fsId)
  {
    DiskUID id = fsId;
    StripeGroup *foundP = nullptr;
    if (sgP == nullptr && StripeGroupCfg::useStripeGroup(&foundP, nullptr, &id, 0, 0, -1) == E_OK)
      sgP = foundP;
  }
  ~SGUse()
  {
    if (sgP != nullptr)
      sgP->EndUse();
  }
  SGUse(const SGUse &) = delete;
  SGUse &operator=(const SGUse &) = delete;

  StripeGroup *sgP = nullptr;
};

bool sameId(const DiskUID &a, const DiskUID &b)
{
  return a.word[0] == b.word[0] && a.word[1] == b.word[1];
}

// A file system whose files can be read here: open, with its file system
// object.
bool usable(StripeGroup *sgP)
{
  return sgP != nullptr && sgP->sgOpen != 0 && sgP->fsP.get() != nullptr;
}

// The checks of a handle pair in their order: the same file system (22),
// found and open here (9), of this cluster (711), the volume cookie
// current (22).  The use is taken in `use`.
Errno checkHandles(const sanSGHandle &sgh, const sanFileHandle &fh, SGUse &use)
{
  if (!sameId(sgh.fsId, fh.fsId))
    return E_INVAL;
  use.take(sgh.fsId);
  StripeGroup *sgP = use.sgP;
  if (!usable(sgP))
    return E_BADF;
  if (sgP->homeClusterP.get() != myClusterCfg())
    return E_SAN_REMOTE_CLUSTER;
  if (sgh.volCookie != static_cast<uint32_t>(sgP->sgDesc.diskConfigVersion))
    return E_INVAL;
  return E_OK;
}

}  // namespace

bool sanServiceInitialised()
{
  return __atomic_load_n(&serviceState, __ATOMIC_ACQUIRE) != 0;
}

Errno PVXSanGetCookies(const DiskUID &fsId, const sanFileHandle &fh, uint32_t *cookieP)
{
  SGUse use(fsId);
  if (!usable(use.sgP))
    return E_BADF;
  StripeGroup *sgP = use.sgP;
  // Given back with a refusal too: the module builds the file system
  // handle from it either way.
  *cookieP = static_cast<uint32_t>(sgP->sgDesc.diskConfigVersion);
  const int32_t ino = static_cast<int32_t>(fh.inodeNum);
  if (ino <= 0 || ino >= sgP->sgDesc.maxInodes || fh.genNum == AnyGeneration)
    return E_BADF;
  FSOperation op;
  FileUID id;
  id.inodeNum = ino;
  id.gen = Be32(fh.genNum);
  id.snapId = 0;
  id.filesetId = -1;
  OpenFile *ofP = nullptr;
  // A file system that panicked here serves no file.
  Errno err = op.CheckSGUse(sgP) == E_OK ? E_OK : E_BADF;
  if (err == E_OK)
    err = op.createLockedFile(sgP, id, 0, lm_ro, &ofP, nullptr, 0);
  if (err == E_OK && ofP == nullptr)
    err = E_BADF;
  if (err == E_OK)
    err = ofP->metadata.getInode(GenNum(fh.genNum), 0, nullptr);
  if (err == E_OK && sanFileRefused(sgP, ofP, ino))
    err = E_BADF;
  op.relAllLocks();
  return err;
}

Errno PVXSanGetMaxLeases(int32_t *firstP, int32_t *secondP)
{
  // The long lease is the daemon's own: clients are told the short one.
  *firstP = FluxarLease;
  *secondP = FluxarLease;
  return E_OK;
}

Errno PVXSanGetVersion(int32_t *versionP)
{
  if (versionP == nullptr)
    return E_NOMEM;
  *versionP = curFluxarVersion;
  return E_OK;
}

Errno PVXSanGetVolCookie(const DiskUID &fsId, uint32_t *cookieP)
{
  SGUse use(fsId);
  if (!usable(use.sgP))
    return E_BADF;
  *cookieP = static_cast<uint32_t>(use.sgP->sgDesc.diskConfigVersion);
  return E_OK;
}

namespace {

// One disk's entry: what the descriptor keeps of it, and where this node
// finds its unique id on the device (byte 16 of sector 1 of the disk's
// area).  A disk this node has no disk object for keeps zero addresses.
void fillVolEntry(StripeGroup *sgP, int index, const SGDiskData *dP, sanVolEntry *eP)
{
  eP->uid = dP->uid;
  eP->uidLen = sizeof(DiskUID);
  Disk *diskP = sgP->getDisk(index);
  if (diskP == nullptr)
  {
    eP->unknown = 2;
    return;
  }
  const int64_t sectorSize = diskP->sectorSize > 0 ? diskP->sectorSize : sgP->sgDesc.sectorSize;
  eP->uidByteAddr.set((diskP->startPhysicalSector + 1) * sectorSize + 16);
  eP->firstSector.set(diskP->startPhysicalSector);
  eP->nSectors.set(diskP->totalSectors);
}

}  // namespace

void sanWriteVolList(StripeGroup *sgP, const sanSGHandle &sgh, int nDisks, char *bufP)
{
  sanVolListHeader h;
  memset(&h, 0, sizeof h);
  h.totalLen = static_cast<uint32_t>(SAN_VOLLIST_HEADER_BYTES + SAN_VOLLIST_ENTRY_BYTES * nDisks);
  h.five = 5;
  h.nDisks = static_cast<uint32_t>(nDisks);
  h.sectorSize = static_cast<uint32_t>(sgP->sgDesc.sectorSize);
  memcpy(h.sgHandle, &sgh, sizeof sgh);
  h.one64 = 1;
  h.one65 = 1;
  h.fortySeven = 47;
  h.eight68 = 8;
  h.eight69 = 8;
  memcpy(bufP, &h, sizeof h);
  char *p = bufP + SAN_VOLLIST_HEADER_BYTES;
  for (int i = 0, n = 0; i < sgP->sgDesc.nDiskDataItems && n < nDisks; i++)
  {
    const SGDiskData *dP = sgP->sgDesc.diskDataPP[i];
    if (dP == nullptr)
      continue;
    sanVolEntry e;
    memset(&e, 0, sizeof e);
    fillVolEntry(sgP, i, dP, &e);
    memcpy(p, &e, sizeof e);
    p += SAN_VOLLIST_ENTRY_BYTES;
    n++;
  }
}

int sanCountVolumes(StripeGroup *sgP)
{
  int n = 0;
  for (int i = 0; i < sgP->sgDesc.nDiskDataItems && i < MAX_DISKS_PER_SG; i++)
    if (sgP->sgDesc.diskDataPP[i] != nullptr)
      n++;
  return n;
}

Errno PVXSanGetVolByCookie(const DiskUID &fsId, uint32_t cookie, const sanSGHandle &sgh, int32_t bufLen, char *bufP,
                           int32_t *neededP)
{
  *neededP = 0;
  SGUse use(fsId);
  StripeGroup *sgP = use.sgP;
  if (!usable(sgP))
    return E_BADF;
  if (cookie != static_cast<uint32_t>(sgP->sgDesc.diskConfigVersion))
    return E_INVAL;
  if (sgP->sgDesc.nSGSnapItems > 0 || sgP->dmapiIsEnabled())
    return E_BADF;
  // The disk table is read as one: a disk command changes it under this
  // mutex.
  if (sgP->descMutex.kAcquire() != E_OK)
    return E_BADF;
  const int nDisks = sanCountVolumes(sgP);
  Errno err = E_OK;
  if (nDisks < 1)
    err = E_BADF;
  else
  {
    *neededP = SAN_VOLLIST_HEADER_BYTES + SAN_VOLLIST_ENTRY_BYTES * nDisks;
    if (bufP == nullptr || bufLen < *neededP)
      err = E_NOMEM;
    else
    {
      memset(bufP, 0, static_cast<size_t>(bufLen));
      sanWriteVolList(sgP, sgh, nDisks, bufP);
    }
  }
  sgP->descMutex.release();
  return err;
}

Errno PVXSanInit(int32_t *stateP)
{
  __atomic_store_n(&serviceState, 1, __ATOMIC_RELEASE);
  *stateP = SAN_SERVICE_STATE_INIT;
  return E_OK;
}

Errno PVXSanGetLockedMap(const sanSGHandle &sgh, const sanFileHandle &fh, int64_t offset, int64_t length,
                         uint32_t flags, char *bufP, int32_t bufLen, int32_t *neededP)
{
  if (!sameId(sgh.fsId, fh.fsId))
    return E_INVAL;
  *neededP = 0;
  SGUse use;
  Errno err = checkHandles(sgh, fh, use);
  if (err == E_OK && (bufP == nullptr || bufLen < SAN_MAP_MIN_BYTES))
  {
    if (bufP != nullptr && bufLen > 0)
      memset(bufP, 0, static_cast<size_t>(bufLen));
    *neededP = SAN_MAP_MIN_BYTES;
    err = E_NOMEM;
  }
  if (err == E_OK)
  {
    StripeGroup *sgP = use.sgP;
    if (sgP->sgDesc.nSGSnapItems > 0 || sgP->dmapiIsEnabled() || sgP->sgDesc.EnableFluxar == 0)
      err = E_BADF;
  }
  if (err == E_OK)
  {
    memset(bufP, 0, static_cast<size_t>(bufLen));
    long mapLen = 0;
    err = CollectFSMapInfo(use.sgP, static_cast<int32_t>(fh.inodeNum), GenNum(fh.genNum), offset, length, flags,
                           bufP, bufLen, &mapLen);
    *neededP = static_cast<int32_t>(mapLen);
    FSMAPINFO_HEADER h;
    memcpy(&h, bufP, sizeof h);
    h.result = err;
    memcpy(bufP, &h, sizeof h);
  }
  return err;
}

Errno PVXSanSetFileSizes(const sanSGHandle &sgh, const sanFileHandle &fh, uint32_t, const int64_t sizes[3])
{
  for (int i = 0; i < 3; i++)
    if (sizes[i] < -1)
      return E_SAN_BAD_SIZE;
  SGUse use;
  Errno err = checkHandles(sgh, fh, use);
  if (err == E_OK && use.sgP->FluxarExport == 0)
    err = E_SAN_NOT_EXPORTED;
  if (err == E_OK)
    err = SetSanFileSizes(use.sgP, static_cast<int32_t>(fh.inodeNum), GenNum(fh.genNum), sizes[0], sizes[1],
                          sizes[2]);
  return err;
}

Errno PVXSanUnlockMap(const sanSGHandle &sgh, const sanFileHandle &fh)
{
  SGUse use;
  Errno err = checkHandles(sgh, fh, use);
  if (err == E_OK && use.sgP->FluxarExport == 0)
    err = E_SAN_NOT_EXPORTED;
  if (err == E_OK)
    err = UnlockSanFileMap(use.sgP, static_cast<int32_t>(fh.inodeNum), GenNum(fh.genNum));
  return err;
}

namespace {

Errno opGetCookies(MailboxHeader *mbP, const SanFrameArgs &)
{
  auto *p = reinterpret_cast<MBSanGetCookiesParm *>(mbP);
  uint32_t cookie = 0;
  Errno err = PVXSanGetCookies(p->fsId, p->fileHandle, &cookie);
  p->volCookie = cookie;
  return err;
}

Errno opGetLockedMap(MailboxHeader *mbP, const SanFrameArgs &args)
{
  auto *p = reinterpret_cast<MBSanGetLockedMapParm *>(mbP);
  int32_t needed = 0;
  Errno err = PVXSanGetLockedMap(p->sgHandle, p->fileHandle, p->offset.get(), p->length.get(), p->flags, args.bufP,
                                 p->bufLen, &needed);
  p->neededLen = needed;
  return err;
}

Errno opGetMaxLeases(MailboxHeader *mbP, const SanFrameArgs &)
{
  auto *p = reinterpret_cast<MBSanGetMaxLeasesParm *>(mbP);
  return PVXSanGetMaxLeases(&p->lease1, &p->lease2);
}

Errno opGetVersion(MailboxHeader *mbP, const SanFrameArgs &)
{
  return PVXSanGetVersion(&reinterpret_cast<MBSanGetVersionParm *>(mbP)->version);
}

Errno opGetVolByCookie(MailboxHeader *mbP, const SanFrameArgs &args)
{
  auto *p = reinterpret_cast<MBSanGetVolByCookieParm *>(mbP);
  int32_t needed = 0;
  Errno err = PVXSanGetVolByCookie(p->fsId, p->volCookie, p->sgHandle, p->bufLen, args.bufP, &needed);
  p->neededLen = needed;
  return err;
}

Errno opGetVolCookie(MailboxHeader *mbP, const SanFrameArgs &)
{
  auto *p = reinterpret_cast<MBSanGetVolCookieParm *>(mbP);
  uint32_t cookie = 0;
  Errno err = PVXSanGetVolCookie(p->fsId, &cookie);
  if (err == E_OK)
    p->volCookie = cookie;
  return err;
}

Errno opInit(MailboxHeader *mbP, const SanFrameArgs &)
{
  return PVXSanInit(&reinterpret_cast<MBSanInitParm *>(mbP)->state);
}

Errno opSetFileSizes(MailboxHeader *mbP, const SanFrameArgs &)
{
  auto *p = reinterpret_cast<MBSanSetFileSizesParm *>(mbP);
  const int64_t sizes[3] = {p->size[0].get(), p->size[1].get(), p->size[2].get()};
  return PVXSanSetFileSizes(p->sgHandle, p->fileHandle, p->flags, sizes);
}

Errno opUnlockMap(MailboxHeader *mbP, const SanFrameArgs &)
{
  auto *p = reinterpret_cast<MBSanUnlockMapParm *>(mbP);
  return PVXSanUnlockMap(p->sgHandle, p->fileHandle);
}

}  // namespace

void sanRegisterRequestOps()
{
  const SanRequestOp ops[MB_SAN_NTYPES] = {opGetCookies,     opGetLockedMap, opGetMaxLeases,
                                           opGetVersion,     opGetVolByCookie, opGetVolCookie,
                                           opInit,           opSetFileSizes, opUnlockMap};
  for (int i = 0; i < MB_SAN_NTYPES; i++)
    sanRequestOps[i] = ops[i];
}
