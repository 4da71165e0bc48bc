#include "qx/kernext/catalog.h"

#include <errno.h>

#include "qx/cfgmgr/NodeFailureCounts.h"
#include "qx/cxi/cxi.h"
#include "qx/kernext/records/catalogRecords.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kx.h"
#include "qx/kernext/kxHandlers.h"
#include "qx/kernext/kxQuiesce.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/kernext/linux/swapd.h"
#include "qx/kernext/kxDmMountEvent.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/kxSGHold.h"

kovaVfsData_t *brix_mount_list = nullptr;
uint32_t MountIdCounter = 100;
uint32_t LocalSGIdCounter = 1;

namespace {

const cxiDevId_t kNoDevice = {0xFFFFFFFFu, 0};

bool usable(const kovaVfsData_t *v)
{
  return v->osFileSysP != nullptr;
}

// Copies a string into a fixed field, cut to the field with its terminator.
void copyField(char *dst, int size, const char *src)
{
  int i = 0;
  for (; src != nullptr && src[i] != '\0' && i < size - 1; i++)
    dst[i] = src[i];
  for (; i < size; i++)
    dst[i] = '\0';
}

}  // namespace

uint32_t takeCounter(uint32_t *counterP)
{
  uint32_t old = __atomic_load_n(counterP, __ATOMIC_SEQ_CST);
  while (!__atomic_compare_exchange_n(counterP, &old, old + 1, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_SEQ_CST))
  {
  }
  return old;
}

[[nodiscard]] Errno getVfsByMountid(uint32_t mountId, kovaVfsData_t **vfsPP, int *)
{
  *vfsPP = nullptr;
  Errno err = 2;
  brix_mounts_lock();
  for (kovaVfsData_t *v = brix_mount_list; v != nullptr; v = v->next)
  {
    if (v->mountId != mountId)
      continue;
    if (usable(v) && !(v->flags & (VFS_FORCED_UNMOUNT | VFS_UNMOUNTING)))
    {
      *vfsPP = v;
      err = E_OK;
    }
    else
      err = 116;
    break;
  }
  brix_mounts_unlock();
  return err;
}

[[nodiscard]] Errno getVfsBySgUid(uint64_t sgUid, kovaVfsData_t **vfsPP, int *)
{
  *vfsPP = nullptr;
  Errno err = 2;
  brix_mounts_lock();
  for (kovaVfsData_t *v = brix_mount_list; v != nullptr; v = v->next)
  {
    if (v->sgUid != sgUid)
      continue;
    *vfsPP = v;
    err = usable(v) && (v->flags & (VFS_FORCED_UNMOUNT | VFS_ACTIVE)) == VFS_ACTIVE ? E_OK : 116;
    break;
  }
  brix_mounts_unlock();
  return err;
}

void incrAllMountVersions(kovaVfsData_t *vfsP)
{
  for (auto &v : vfsP->mountVersion)
    v++;
}

namespace {

bool isNoDevice(cxiDevId_t d)
{
  return d.low == kNoDevice.low && d.high == kNoDevice.high;
}

// Steps of setMountInfo after the identity is stored, with the segment and
// the stripe group held by kopP.
Errno attachRoot(KernelOperation *kopP, kovaVfsData_t *vfsP, int32_t mountWord, int32_t flags)
{
  StripeGroup *sgP = kopP->getSGP();
  // The home cluster's id, from its configuration in the segment; a stripe
  // group without one (or one outside the segment) leaves the mount's.
  if (sgP != nullptr)
  {
    const uint32_t ccW = sgP->homeClusterP.stored();
    if (ccW != 0 && (ccW & 7) == 0 && kInSegment(ccW, sizeof(NodeFailureCounts)))
    {
      const uint64_t id = __atomic_load_n(&kPtr<const NodeFailureCounts>(ccW)->clusterId, __ATOMIC_RELAXED);
      // The catalog's readers (65, the local-id lookup) read it under its
      // lock.
      brix_mounts_lock();
      vfsP->clusterId = id;
      brix_mounts_unlock();
    }
  }
  const FileUID rootId = {3, Be32(1), 0, 0};
  void *osNodeP = nullptr;
  kovaNode_t *rootP = nullptr;
  Errno err = kovaNode_t::findOrCreateWithAttrs(kopP, vfsP, rootId, &osNodeP, &rootP, nullptr);
  if (err != E_OK)
    return err;
  int dropRef = 0;
  int rc = cxiSetMountInfo(vfsP->osFileSysP, vfsP->devId.low, vfsP->devId.high, mountWord, osNodeP, rootP,
                           vfsP->gnRootP, &dropRef);
  // Under FUSE the root's OS node is the node: the reference the layer was
  // not given back goes with the node's release.
  if (rc != 0)
  {
    (void)kovaNode_t::rele(kopP, vfsP, osNodeP, 1);
    return KovaErrno(rc);
  }
  vfsP->gnRootP = rootP;
  if (flags & SETMOUNT_MOUNT_EVENT)
  {
    if (sgP == nullptr)
      err = E_INVAL;
    else if (kopP->getDmEvents() && sgP->dmapiIsEnabled())
      err = dmGenerateMountEvent(kopP, 0, vfsP, rootP);
    if (err != E_OK)
    {
      (void)kovaNode_t::rele(kopP, vfsP, osNodeP, 1);
      return err;
    }
  }
  if (!(vfsP->flags & VFS_MOUNTING))
    vfsP->flags |= VFS_ACTIVE;
  if (dropRef)
    (void)kovaNode_t::rele(kopP, vfsP, osNodeP, 0);
  return E_OK;
}

}  // namespace

[[nodiscard]] Errno setMountInfo(kovaVfsData_t *vfsP, cxiDevId_t devId, uint64_t sgUid, int32_t sgLocalId,
                                 StripeGroup *sgP, int32_t mountWord, const int32_t *bsInfoP, int32_t flags)
{
  cxiBlockingMutexAcquire(&SegmentLock);
  vfsP->sgUid = sgUid;
  vfsP->sgLocalId = sgLocalId;
  vfsP->devId = devId;
  vfsP->sgP = isNoDevice(devId) ? nullptr : sgP;
  if (bsInfoP != nullptr)
  {
    // Page counts from the daemon: negative ones declare nothing.
    int64_t n = static_cast<int64_t>(bsInfoP[0] > 0 ? bsInfoP[0] : 0) + (bsInfoP[1] > 0 ? bsInfoP[1] : 0);
    vfsP->pagesPerOp = n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(n);
  }
  cxiBlockingMutexRelease(&SegmentLock);
  Errno err;
  {
    KernelOperation kop;
    err = kop.holdDaemonSeg(vfsP, 0);
    if (err == E_OK)
      err = attachRoot(&kop, vfsP, mountWord, flags);
  }
  incrAllMountVersions(vfsP);
  return err;
}

void markAllDaemonUnmounted()
{
  brix_mounts_lock();
  for (kovaVfsData_t *v = brix_mount_list; v != nullptr; v = v->next)
  {
    v->flags &= ~VFS_ACTIVE;
    incrAllMountVersions(v);
    v->sgP = nullptr;
  }
  brix_mounts_unlock();
}

int kxSetMountInfoByID(kxWord mountId, kxWord devIdP, kxWord sgUidP, kxWord infoP, kxWord bsInfoP)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  cxiDevId_t dev = kNoDevice;
  uint64_t sgUid = 0;
  int rc;
  if (devIdP != 0 && (rc = cxiCopyIn(reinterpret_cast<const void *>(devIdP), &dev, sizeof(dev))) != 0)
    return KovaErrno(rc);
  if (sgUidP != 0 && (rc = cxiCopyIn(reinterpret_cast<const void *>(sgUidP), &sgUid, sizeof(sgUid))) != 0)
    return KovaErrno(rc);
  if (isNoDevice(dev) || mountId == 0 || infoP == 0)
    return 22;
  kovaVfsData_t *v;
  int reason = 0;
  Errno err = getVfsByMountid(static_cast<uint32_t>(mountId), &v, &reason);
  if (err != E_OK)
    return err;
  SetMountInfoRecord info;
  if ((rc = cxiCopyIn(reinterpret_cast<const void *>(infoP), &info, sizeof(info))) != 0)
    return KovaErrno(rc);
  MountBlockSizes bs;
  if (bsInfoP != 0 && (rc = cxiCopyIn(reinterpret_cast<const void *>(bsInfoP), &bs, sizeof(bs))) != 0)
    return KovaErrno(rc);
  // The stripe group must be a whole object of the segment: the kernel
  // counts its users in place.
  StripeGroup *sgP = stripeGroupInSegment(info.sgAddr);
  if (sgP == nullptr)
    return 22;
  err = setMountInfo(v, dev, sgUid, info.sgLocalId, sgP, info.mountWord, bsInfoP != 0 ? bs.pages : nullptr,
                     info.flags);
  (void)kovaNode_t::invalidateAllOSNode(v->sgLocalId, 0x30003);
  return err;
}

int kxClearMountInfo(kxWord sgUidP, kxWord)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  if (sgUidP == 0)
    return 22;
  uint64_t sgUid;
  int rc = cxiCopyIn(reinterpret_cast<const void *>(sgUidP), &sgUid, sizeof(sgUid));
  if (rc != 0)
    return rc;
  // Records of one sgUid normally share one stripe group; each stripe group
  // met is detached from every record naming it, then its quiesce ends
  // outside the mount list's lock.  The daemon still has the stripe group:
  // it clears the mount information before it lets one go.
  for (bool first = true;; first = false)
  {
    StripeGroup *sgP = nullptr;
    brix_mounts_lock();
    for (kovaVfsData_t *v = brix_mount_list; v != nullptr; v = v->next)
      if (v->sgUid == sgUid && (v->sgP == nullptr ? first : sgP == nullptr || v->sgP == sgP))
      {
        v->flags &= ~VFS_ACTIVE;
        incrAllMountVersions(v);
        if (v->sgP != nullptr)
          sgP = v->sgP;
        v->sgP = nullptr;
      }
    brix_mounts_unlock();
    if (sgP == nullptr)
      break;
    kxQuiesceEndAtUnmount(sgP);
  }
  return 0;
}

int kxCatalogGetMounts(kxWord resultP)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  if (resultP == 0)
    return 22;
  CatalogMounts m = {};
  brix_mounts_lock();
  for (kovaVfsData_t *v = brix_mount_list; v != nullptr; v = v->next)
    if ((v->flags & 0x6a) == VFS_OWN_SGID && m.count < 32)
      m.mountIds[m.count++] = v->mountId;
  brix_mounts_unlock();
  return cxiCopyOut(&m, reinterpret_cast<void *>(resultP), sizeof(m));
}

int kxGetMountInfoByID(kxWord mountId, kxWord resultP)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  if (mountId == 0)
    return 22;
  kovaVfsData_t *v;
  int reason = 0;
  Errno err = getVfsByMountid(static_cast<uint32_t>(mountId), &v, &reason);
  if (err != E_OK || resultP == 0)
    return err;
  // The record is too large for the kernel stack: it goes on the
  // operation's auxiliary stack.
  KernelOperation kop;
  const int32_t recBytes = (sizeof(MountInfoRecord) + 7) & ~7;
  auto *rec = static_cast<MountInfoRecord *>(kop.auxStackAlloc(recBytes));
  rec->readOnly = (v->flags & VFS_READONLY) ? 1 : 0;
  rec->sgLocalId = v->sgLocalId;
  rec->clusterIdLow = static_cast<uint32_t>(v->clusterId);
  rec->clusterIdHigh = static_cast<uint32_t>(v->clusterId >> 32);
  copyField(rec->mountPoint, sizeof(rec->mountPoint), v->mountPointP);
  copyField(rec->options, sizeof(rec->options), v->optionsP);
  int rc = cxiCopyOut(rec, reinterpret_cast<void *>(resultP), sizeof(*rec));
  kop.auxStackFree(recBytes);
  return rc;
}

int kxUnmount(kxWord mountId, kxWord word, kxWord force)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  kovaVfsData_t *v;
  int reason = 0;
  Errno err = getVfsByMountid(static_cast<uint32_t>(mountId), &v, &reason);
  if (err != E_OK)
    return err;
  return cxiUnmount(v->osFileSysP, static_cast<int>(word), force == 1);
}

int kxInvalidateSnapshot(kxWord sgP, kxWord slot)
{
  if (!kxDaemonOrSuperUser())
    return 1;
  DaemonSegHold hold;
  if (hold.err != E_OK)
    return hold.err;
  if (sgP == 0 || slot >= static_cast<kxWord>(MOUNT_VERSIONS))
    return 22;
  kovaVfsData_t *v;
  int reason = 0;
  Errno err = getVfsByMountid(stripeGroupMountId(sgP), &v, &reason);
  if (err != E_OK)
    return err;
  v->mountVersion[slot]++;
  return 0;
}

int kxGetLocalSGIdCounter(kxWord nameP, kxWord clusterIdLow, kxWord clusterIdHigh)
{
  if (!kxDaemonOrSuperUser())
  {
    cxiSetErrno(EPERM);
    return -1;
  }
  // At most 266 characters, so that "/dev/" and the name fit the path.
  const unsigned long kMaxName = 266;
  char path[272];
  const int kDevLen = 5;
  unsigned long len = 0;
  int rc = cxiCopyInstr(reinterpret_cast<const void *>(nameP), path + kDevLen, kMaxName + 1, &len);
  if (rc != 0)
  {
    cxiSetErrno(rc);
    return -1;
  }
  const char *pathP = path + kDevLen;
  if (path[kDevLen] != '/')
  {
    __builtin_memcpy(path, "/dev/", kDevLen);
    pathP = path;
  }
  uint64_t clusterId = (static_cast<uint64_t>(static_cast<uint32_t>(clusterIdHigh)) << 32) |
                       static_cast<uint32_t>(clusterIdLow);
  bool found = false;
  int32_t id = 0;
  brix_mounts_lock();
  for (kovaVfsData_t *v = brix_mount_list; v != nullptr && !found; v = v->next)
    if (v->clusterId == clusterId && v->mountPointP != nullptr &&
        __builtin_strcmp(v->mountPointP, pathP) == 0)
    {
      found = true;
      id = v->sgLocalId;
    }
  brix_mounts_unlock();
  cxiSetErrno(0);
  if (found)
    return id;
  return static_cast<int>(takeCounter(&LocalSGIdCounter));
}
