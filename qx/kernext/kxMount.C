#include "qx/kernext/kxMount.h"

#include "qx/kernext/brix.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/catalog.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxRequests.h"
#include "qx/kernext/kxSGHold.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/kernext/linux/swapd.h"
#include "qx/kernext/nfs.h"

namespace {

const int kRootInode = 3;
const int kStatfsNameMax = 255;
// The largest block size the segment may claim (larger is damage).
const int32_t kMaxBlockSizeLimit = 16 * 1024 * 1024;
// Bytes of the stripe group's name the kernel reads at most.
const int kSgNameScanMax = 4096;
// The invalidation of every OS node of a mount being dropped.
const uint32_t kUncacheWhat = 0x170003;

int hostErr(Errno err)
{
  return PelixToVorixErrno(err);
}

// The mount's flag word, changed under the catalog lock: the daemon's
// commands change it there too.
void changeFlags(kovaVfsData_t *vfsP, uint32_t set, uint32_t clear)
{
  brix_mounts_lock();
  vfsP->flags = (vfsP->flags & ~clear) | set;
  brix_mounts_unlock();
}

// The length of a string the layer passed, or -1 when it has no NUL
// within kMountTextMax bytes.
int boundedLength(const char *s)
{
  for (int n = 0; n < kMountTextMax; n++)
    if (s[n] == '\0')
      return n;
  return -1;
}

char *pinnedCopy(const char *s, int len)
{
  auto *p = static_cast<char *>(cxiMallocPinned(static_cast<unsigned long>(len) + 1));
  if (p != nullptr)
    __builtin_memcpy(p, s, static_cast<unsigned long>(len) + 1);
  return p;
}

void freeRecord(kovaVfsData_t *vfsP)
{
  if (vfsP->mountPointP != nullptr)
    cxiFreePinned(vfsP->mountPointP);
  if (vfsP->optionsP != nullptr)
    cxiFreePinned(vfsP->optionsP);
  cxiFreePinned(vfsP);
}

void unlinkRecord(kovaVfsData_t *vfsP)
{
  brix_mounts_lock();
  for (kovaVfsData_t **pp = &brix_mount_list; *pp != nullptr; pp = &(*pp)->next)
    if (*pp == vfsP)
    {
      *pp = vfsP->next;
      break;
    }
  vfsP->next = nullptr;
  brix_mounts_unlock();
}

// Whether a catalog entry already holds the mount point: one that is active
// or has its own stripe-group id, and is neither a copy, forcibly unmounted
// nor unmounting.  Catalog lock held.
bool mountPointBusy(const char *mountPoint)
{
  for (kovaVfsData_t *v = brix_mount_list; v != nullptr; v = v->next)
    if ((v->flags & (VFS_ACTIVE | VFS_OWN_SGID)) &&
        !(v->flags & (VFS_COPIED_SGID | VFS_FORCED_UNMOUNT | VFS_UNMOUNTING)) && v->mountPointP != nullptr &&
        __builtin_strcmp(v->mountPointP, mountPoint) == 0)
      return true;
  return false;
}

// Catalog lock held.
bool mountIdInUse(uint32_t mountId)
{
  for (kovaVfsData_t *v = brix_mount_list; v != nullptr; v = v->next)
    if (v->mountId == mountId)
      return true;
  return false;
}

int32_t pagesFor(int64_t bytes, int pageSize)
{
  return static_cast<int32_t>((bytes + pageSize - 1) / pageSize);
}

// The daemon's unmount results that mean the file system is gone here.
bool unmountDone(Errno err)
{
  return err == E_OK || err == E_NOTREADY || err == E_DAEMON_DEATH || err == E_PANIC;
}

// The part of the stripe group's name after its last "/", at most its last
// 31 characters, terminated.  The name lies in the segment: the kernel
// reads it only there and never past kSgNameScanMax bytes.
void shortName(const StripeGroup *sgP, char *out, int outLen)
{
  out[0] = '\0';
  uint32_t a = sgP->fullNameP.stored();
  if (a == 0)
    return;
  const char *name = kPtr<const char>(a);
  const int len = kSegmentStrlen(a, kSgNameScanMax);
  if (len < 0)
    return;
  int start = 0;
  for (int i = 0; i < len; i++)
    if (name[i] == '/')
      start = i + 1;
  if (len - start > outLen - 1)
    start = len - (outLen - 1);
  int n = 0;
  for (int i = start; i < len; i++)
    out[n++] = name[i];
  out[n] = '\0';
}

}  // namespace

int kovaMount(void *osFileSysP, int pageSize, const char *devName, const char *mountPoint, const char *options,
              kovaVfsData_t **vfsPP, kovaNode_t **rootPP, int *rootInoP, kovaVfsData_t *shareVfsP,
              int mountHelperPid, int mountId, int readOnly, int lastFlag)
{
  *vfsPP = nullptr;
  *rootPP = nullptr;
  *rootInoP = -1;
  int mpLen = mountPoint != nullptr ? boundedLength(mountPoint) : -1;
  int optLen = options != nullptr ? boundedLength(options) : 0;
  if (devName == nullptr || boundedLength(devName) < 0 || mpLen < 0 || optLen < 0 || pageSize <= 0 ||
      mountId < -1 || mountId == 0)
    return hostErr(E_INVAL);

  auto *v = static_cast<kovaVfsData_t *>(cxiMallocPinned(sizeof(kovaVfsData_t)));
  if (v == nullptr)
    return hostErr(E_NOMEM);
  __builtin_memset(static_cast<void *>(v), 0, sizeof(*v));
  v->mountPointP = pinnedCopy(mountPoint, mpLen);
  v->optionsP = pinnedCopy(options != nullptr ? options : "", optLen);
  if (v->mountPointP == nullptr || v->optionsP == nullptr)
  {
    freeRecord(v);
    return hostErr(E_NOMEM);
  }
  v->flags = (readOnly ? static_cast<uint32_t>(VFS_READONLY) : 0u) | VFS_MOUNTING;
  v->options = static_cast<uint8_t>(lastFlag & 1);

  KernelOperation kop;
  Errno err = kop.holdDaemonSeg(shareVfsP, 1);
  if (err != E_OK)
  {
    freeRecord(v);
    return hostErr(err);
  }
  v->osFileSysP = osFileSysP;
  if (shareVfsP != nullptr)
  {
    v->devId = shareVfsP->devId;
    v->sgUid = shareVfsP->sgUid;
    v->sgLocalId = shareVfsP->sgLocalId;
    v->sgP = kop.getSGP();
    v->flags |= VFS_COPIED_SGID;
  }
  else
  {
    v->devId = {0, 0};
    v->sgLocalId = static_cast<int32_t>(takeCounter(&LocalSGIdCounter));
    v->flags |= VFS_OWN_SGID;
  }

  int32_t maxBlock = kSharedSeg() != nullptr ? kSharedSeg()->maxblocksize : 0;
  if (maxBlock < 0 || maxBlock > kMaxBlockSizeLimit)
    maxBlock = kMaxBlockSizeLimit;
  v->pagesPerOp = pagesFor(maxBlock, pageSize) + pagesFor(32768, pageSize);
  v->mountWord = 3;
  v->syncPending = 0;

  brix_mounts_lock();
  if (mountPointBusy(v->mountPointP))
  {
    brix_mounts_unlock();
    freeRecord(v);
    return hostErr(E_BUSY);
  }
  // A chosen id only while no mount took one from the counter (a remount
  // after the daemon restarted), and never one in use: two mounts of one
  // id would be one to the daemon.  The counter passes over chosen ids.
  if (mountId == -1)
    do
      v->mountId = takeCounter(&MountIdCounter);
    while (mountIdInUse(v->mountId));
  else if (__atomic_load_n(&MountIdCounter, __ATOMIC_SEQ_CST) != 100 ||
           mountIdInUse(static_cast<uint32_t>(mountId)))
  {
    brix_mounts_unlock();
    freeRecord(v);
    return hostErr(E_INVAL);
  }
  else
    v->mountId = static_cast<uint32_t>(mountId);
  incrAllMountVersions(v);
  v->next = brix_mount_list;
  brix_mount_list = v;
  brix_mounts_unlock();

  if (shareVfsP != nullptr)
    changeFlags(v, VFS_ACTIVE, VFS_MOUNTING);
  else
  {
    err = kPVXMount(MBMountBegin, devName, options, mountHelperPid, v->mountId, readOnly ? 1 : 0, E_OK);
    // The daemon's mount sets the root through its mount information; a
    // mount without one cannot be served.
    if (err == E_OK && v->gnRootP == nullptr)
    {
      err = E_STALE;
      (void)kPVXUnmount(&kop, v->mountId, 1);
    }
    if (err == E_OK)
      changeFlags(v, VFS_ACTIVE, VFS_MOUNTING);
    else
    {
      kovaNode_t::unCache(&kop, v);
      unlinkRecord(v);
      v->gnRootP = nullptr;
    }
  }
  if (err != E_OK)
  {
    freeRecord(v);
    return hostErr(err);
  }
  *vfsPP = v;
  *rootPP = v->gnRootP;
  *rootInoP = kRootInode;
  cxiIncModuleCounter(1);
  return 0;
}

int kovaStatfs(kovaVfsData_t *vfsP, cxiStatfs_t *sfP)
{
  if (vfsP == nullptr || sfP == nullptr)
    return hostErr(E_INVAL);
  KernelOperation kop;
  Errno err = kop.kBegin(vfsP, KOP_CHECK_ACTIVE, PudDeclNone, 0);
  if (err != E_OK)
    return hostErr(err);
  StripeGroup *sgP = kop.getSGP();
  // Once marked, statfs calls from many threads leave the word's line
  // unwritten.
  if (__atomic_load_n(&sgP->statfsAsked, __ATOMIC_RELAXED) != 1)
    sgP->statfsCalled(1);
  const StripeGroupDesc &d = sgP->sgDesc;
  // The daemon's geometry: a negative value reads as none.
  uint32_t blockSize = d.fullBlockSize > 0 ? static_cast<uint32_t>(d.fullBlockSize) : 0;
  uint64_t blocks = d.nFullBlocks > 0 ? static_cast<uint64_t>(d.nFullBlocks) : 0;
  // The free counts are the allocation set's, which the daemon publishes
  // in the stripe group as it sums them; without a set, none.  Never more
  // than there are, never negative.
  const bool haveSet = !sgP->allocSetP.isNull();
  uint64_t freeBlocks = 0;
  const int64_t spfb = d.subblocksPerFullBlock;
  if (haveSet && spfb > 0)
  {
    const int64_t freeSub = __atomic_load_n(&sgP->statFreeDataSubblocks, __ATOMIC_RELAXED);
    freeBlocks = freeSub > 0 ? static_cast<uint64_t>(freeSub / spfb) : 0;
    // More free than there are: the manager's last figures alone then,
    // without this node's changes since (the pools' figures, as the set
    // publishes them, sum to its own).
    if (freeBlocks > blocks)
    {
      int64_t dataSub = 0;
      for (int i = 0; i < StripeGroup::kStatPools; i++)
      {
        const int64_t v = __atomic_load_n(&sgP->statPoolFree[i][0], __ATOMIC_RELAXED);
        if (v > 0 && dataSub <= INT64_MAX - v)
          dataSub += v;
      }
      freeBlocks = static_cast<uint64_t>(dataSub / spfb);
    }
    if (freeBlocks > blocks)
      freeBlocks = blocks;
  }
  // Free inodes: the inodes the inode file has not grown to yet, those its
  // maps count free and this node's allocations and frees since, only
  // while the file system has its inode allocation.  A sum of 32-bit
  // figures in 64 bits: no overflow.
  const int64_t maxInodes = d.maxInodes > 0 ? d.maxInodes : 0;
  int64_t freeInodes = 0;
  if (haveSet && __atomic_load_n(&sgP->statInodeMgr, __ATOMIC_RELAXED) != 0)
  {
    int64_t mapFree = __atomic_load_n(&sgP->statFreeInodes, __ATOMIC_RELAXED);
    mapFree = mapFree < 0 ? 0 : mapFree > INT32_MAX ? INT32_MAX : mapFree;
    const int64_t inUse = d.nInodes > 0 ? d.nInodes : 0;
    freeInodes = maxInodes - inUse + mapFree +
                 __atomic_load_n(&sgP->statLocalInodeActivity, __ATOMIC_RELAXED);
    freeInodes = freeInodes < 0 ? 0 : freeInodes > maxInodes ? maxInodes : freeInodes;
  }
  sfP->f_blocks = blocks;
  sfP->f_bfree = freeBlocks;
  sfP->f_bavail = freeBlocks;
  sfP->f_bsize = blockSize;
  sfP->f_files = static_cast<uint32_t>(maxInodes);
  sfP->f_ffree = static_cast<uint32_t>(freeInodes);
  sfP->f_fsid[0] = vfsP->devId.low;
  sfP->f_fsid[1] = static_cast<uint32_t>(vfsP->sgLocalId);
  sfP->f_frsize = d.subblockSize > 0 ? static_cast<uint32_t>(d.subblockSize) : 0;
  // At most 32 bytes, not terminated when the mount point fills them.
  int i = 0;
  for (; i < 32 && vfsP->mountPointP[i] != '\0'; i++)
    sfP->f_mntonname[i] = vfsP->mountPointP[i];
  for (; i < 32; i++)
    sfP->f_mntonname[i] = '\0';
  shortName(sgP, sfP->f_fname, sizeof(sfP->f_fname));
  sfP->f_namelen = kStatfsNameMax;
  return 0;
}

int kovaSyncfs(kovaVfsData_t *vfsP)
{
  if (vfsP == nullptr)
    return hostErr(E_INVAL);
  KernelOperation kop;
  Errno err = kop.kBegin(vfsP, KOP_CHECK_ACTIVE, PudDeclNone, 0);
  if (err != E_OK)
    return hostErr(err);
  // The first pass over the mounts only marks them; the first call of
  // every later pass finds its mount marked and makes the one sync.
  brix_mounts_lock();
  bool marked = vfsP->syncPending != 0;
  if (marked)
    for (kovaVfsData_t *v = brix_mount_list; v != nullptr; v = v->next)
      v->syncPending = 0;
  vfsP->syncPending = 1;
  brix_mounts_unlock();
  if (!marked)
    return 0;
  return hostErr(kPVXSyncFS(&kop, cxiIsKupdateThread() ? 0 : 1, -1));
}

int kovaUncache(kovaVfsData_t *vfsP)
{
  if (vfsP == nullptr)
    return hostErr(E_INVAL);
  // Everything the OS caches of the mount's files goes: attributes,
  // permissions, names, names kept missing, and the OS inodes no name
  // holds any more.
  (void)kovaNode_t::invalidateAllOSNode(vfsP->sgLocalId, kUncacheWhat);
  finishDCachePruning(vfsP->sgLocalId);
  return 0;
}

int kovaUnmount(kovaVfsData_t *vfsP, int force)
{
  if (vfsP == nullptr)
    return hostErr(E_INVAL);
  changeFlags(vfsP, VFS_UNMOUNTING, VFS_MOUNTING);
  Errno err = E_OK;
  // A shared or inactive mount has nothing to tell the daemon.
  if ((vfsP->flags & (VFS_ACTIVE | VFS_OWN_SGID)) == (VFS_ACTIVE | VFS_OWN_SGID))
  {
    Errno holdErr;
    {
      KernelOperation kop;
      holdErr = kop.holdDaemonSeg(vfsP, 0);
      StripeGroup *sgP = kop.getSGP();
      if (holdErr == E_OK && !force && sgP->dmapiIsEnabled() &&
          __atomic_load_n(&sgP->nDmAccessRights, __ATOMIC_SEQ_CST) > 0)
        err = E_BUSY;
    }
    // The stripe-group hold is given back before the request: the
    // daemon's unmount waits until the kernel's uses of it have ended.  A
    // failed hold means the daemon or its mount is gone: unmounted.
    if (holdErr == E_OK && err == E_OK)
    {
      KernelOperation kop;
      err = kop.holdDaemonSeg(nullptr, 1);
      if (err == E_OK)
        err = kPVXUnmount(&kop, vfsP->mountId, force ? 1 : 0);
      if (unmountDone(err))
        err = E_OK;
    }
    if (err == E_OK)
    {
      changeFlags(vfsP, 0, VFS_ACTIVE);
      incrAllMountVersions(vfsP);
    }
  }
  // Opens the NFS cache keeps of the mount's files go with the mount.
  if (err == E_OK)
    closeMountNFS(vfsP);
  if (err != E_OK)
    changeFlags(vfsP, 0, VFS_UNMOUNTING);
  else if (force)
    changeFlags(vfsP, VFS_FORCED_UNMOUNT, 0);
  else
    changeFlags(vfsP, 0, VFS_FORCED_UNMOUNT);
  return hostErr(err);
}

void kovaFinishUnmount(kovaVfsData_t *vfsP)
{
  if (vfsP != nullptr)
  {
    if ((vfsP->flags & (VFS_ACTIVE | VFS_OWN_SGID)) == (VFS_ACTIVE | VFS_OWN_SGID))
    {
      KernelOperation kop;
      if (kop.holdDaemonSeg(nullptr, 1) == E_OK)
        (void)kPVXUnmount(&kop, vfsP->mountId, 1);
    }
    changeFlags(vfsP, 0, VFS_ACTIVE);
    // Entries made, or given back, since the unmount: none may outlive
    // the record.
    closeMountNFS(vfsP);
    unlinkRecord(vfsP);
    freeRecord(vfsP);
  }
  cxiIncModuleCounter(0);
}
