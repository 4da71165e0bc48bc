// Test hooks of the module's mounts (see kxTestHooks.C): a stripe group
// laid in the segment as the daemon lays its own, a catalog record that
// carries it as the daemon's mount information leaves one, kernel
// operations on the mount, and the mount's statfs, sync and unmount
// entries, each on a kernel thread of the host.  A test build only.
#include <errno.h>

#include "qx/kernext/catalog.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxMount.h"
#include "qx/kernext/kxSGHold.h"
#include "qx/kernext/kxTestHooks.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/kernext/linux/swapd.h"
#include "qx/kernext/mbKernel.h"

namespace {

// The layer's OS file system of a test mount: only its address is used.
int testOsFileSys;

void *segAlloc(int bytes)
{
  SharedSeg *segP = kSharedSeg();
  if (segP == nullptr)
    return nullptr;
  Errno err = 0;
  return segP->unpinnedMallocPool.shAlloc(bytes, mdPermanent, muGeneral, &err, "kxMountTestHooks");
}

// A stripe group in the segment with a small geometry: 4096 blocks of
// 256 KB in 8 KB subblocks, 5000 inodes.  It stays for the segment's life.
int sgMake(const char *name, char *out, int outLen)
{
  auto *sgP = static_cast<StripeGroup *>(segAlloc(sizeof(StripeGroup)));
  int len = static_cast<int>(__builtin_strlen(name));
  auto *nameP = static_cast<char *>(segAlloc(len + 1));
  if (sgP == nullptr || nameP == nullptr || stripeGroupInSegment(kAddr(sgP)) != sgP)
    return ENOMEM;
  __builtin_memset(static_cast<void *>(sgP), 0, sizeof(*sgP));
  __builtin_memcpy(nameP, name, static_cast<unsigned long>(len) + 1);
  sgP->fullNameP = nameP;
  sgP->vfsUserMutex.construct(125);
  sgP->vfsUserCond.construct(&sgP->vfsUserMutex, 69);
  sgP->localSGId = 7;
  sgP->sgDesc.fullBlockSize = 262144;
  sgP->sgDesc.subblockSize = 8192;
  sgP->sgDesc.subblocksPerFullBlock = 32;
  sgP->sgDesc.nFullBlocks = 4096;
  sgP->sgDesc.maxInodes = 5000;
  sgP->sgDesc.nInodes = 1200;
  kxHookPut(out, outLen, "sg ", kAddr(sgP), true);
  return 0;
}

// An address of the segment as the daemon links it (its window address).
template <class T>
T *daemonForm(T *kernelP)
{
  return kernelP == nullptr ? nullptr : kPtr<T>(kAddr(kernelP) + SharedSegmentOffset);
}

char *segName(const char *text)
{
  const int len = static_cast<int>(__builtin_strlen(text));
  auto *p = static_cast<char *>(segAlloc(len + 1));
  if (p != nullptr)
    __builtin_memcpy(p, text, static_cast<unsigned long>(len) + 1);
  return p;
}

// Gives a stripe group made here snapshot and pool tables linked as the
// daemon links them, then prints what the module's lookups find in them:
// snapshots 5 ("s5", valid, mount id 33, base 77) and 6 ("s6", being
// deleted), pool slot 0 "system", slot 1 a name outside the segment,
// slot 2 none.  With "outside" the snapshot table itself lies outside.
int sgTables(StripeGroup *sgP, bool outside, char *out, int outLen)
{
  auto *snaps = static_cast<SGSnapData *>(segAlloc(2 * sizeof(SGSnapData)));
  auto *pools = static_cast<SGPoolData *>(segAlloc(3 * sizeof(SGPoolData)));
  char *s5 = segName("s5"), *s6 = segName("s6"), *sys = segName("system");
  if (snaps == nullptr || pools == nullptr || s5 == nullptr || s6 == nullptr || sys == nullptr)
    return ENOMEM;
  __builtin_memset(static_cast<void *>(snaps), 0, 2 * sizeof(SGSnapData));
  __builtin_memset(static_cast<void *>(pools), 0, 3 * sizeof(SGPoolData));
  snaps[0].snapId = 5;
  snaps[0].snapStatus = SnapValid;
  snaps[0].snapMountId = 33;
  StoreBe64(snaps[0].resIdSnapId, 77);
  snaps[0].snapDirNameP = daemonForm(s5);
  snaps[1].snapId = 6;
  snaps[1].snapStatus = SnapBeingDeleted;
  snaps[1].snapDirNameP = daemonForm(s6);
  pools[0].poolNameP = daemonForm(sys);
  pools[1].poolNameP = kPtr<char>(0x1000);
  sgP->descMutex.construct(56);
  StripeGroupDesc &d = sgP->sgDesc;
  d.curFmtVersion = 903;
  d.nSGSnapItems = 2;
  d.maxSGSnapItems = 2;
  d.snapDataP = outside ? kPtr<SGSnapData>(0x1000) : daemonForm(snaps);
  d.maxSGPoolItems = 3;
  d.poolDataP = daemonForm(pools);
  kxHookPutSigned(out, outLen, "byname5 ", sgP->getSnapIdViaName("s5"));
  kxHookPutSigned(out, outLen, " byname6 ", sgP->getSnapIdViaName("s6"));
  kxHookPutSigned(out, outLen, " bynone ", sgP->getSnapIdViaName("none"));
  kxHookPutSigned(out, outLen, " valid5 ", sgP->isSnapshotValid(5));
  kxHookPutSigned(out, outLen, " valid6 ", sgP->isSnapshotValid(6));
  kxHookPutSigned(out, outLen, " mount5 ", sgP->getMountSnapId(5));
  uint64_t base = 0, when = 0;
  DiskUID stripe{};
  kxHookPutSigned(out, outLen, " baseerr ", sgP->getSnapBaseId(5, &base, &stripe, &when));
  kxHookPutSigned(out, outLen, " base5 ", static_cast<long>(base));
  char name[16] = "-";
  kxHookPutSigned(out, outLen, " pool0 ", sgP->copyStoragePoolName(0, sizeof name, name));
  kxHookPutSigned(out, outLen, " short ", sgP->copyStoragePoolName(0, 3, name));
  kxHookPutSigned(out, outLen, " pool1 ", sgP->copyStoragePoolName(1, sizeof name, name));
  kxHookPutSigned(out, outLen, " pool2 ", sgP->copyStoragePoolName(2, sizeof name, name));
  (void)sgP->copyStoragePoolName(0, sizeof name, name);
  const int len = static_cast<int>(__builtin_strlen(out));
  if (len + static_cast<int>(__builtin_strlen(name)) + 7 < outLen)
  {
    __builtin_memcpy(out + len, " name ", 6);
    __builtin_memcpy(out + len + 6, name, __builtin_strlen(name) + 1);
  }
  return 0;
}

int sgShow(StripeGroup *sgP, char *out, int outLen)
{
  BlockingLock l(&SegmentLock);
  kxHookPutSigned(out, outLen, "users ", sgP->nVfsUsers);
  kxHookPutSigned(out, outLen, " new ", sgP->newVfsUserCount);
  kxHookPutSigned(out, outLen, " transition ", sgP->vfsUserTransition);
  kxHookPutSigned(out, outLen, " quiesced ", sgP->quiesceAllOps);
  kxHookPutSigned(out, outLen, " parked ", sgP->nQuiesceUsers);
  return 0;
}

// The free figures the daemon publishes for statfs, as its allocation set
// and inode allocation would: the set's free data subblocks, the manager's
// figures of pools 0 and 1, the inode maps' free inodes, this node's inode
// activity, whether the file system has its inode allocation and whether
// the set exists (its word is never followed).  The asked-for-statfs word
// is cleared.
int sgFigures(StripeGroup *sgP, const char *const *argv)
{
  __atomic_store_n(&sgP->statFreeDataSubblocks, kxHookNum(argv[0]), __ATOMIC_RELAXED);
  __atomic_store_n(&sgP->statPoolFree[0][0], kxHookNum(argv[1]), __ATOMIC_RELAXED);
  __atomic_store_n(&sgP->statPoolFree[1][0], kxHookNum(argv[2]), __ATOMIC_RELAXED);
  __atomic_store_n(&sgP->statFreeInodes, kxHookNum(argv[3]), __ATOMIC_RELAXED);
  __atomic_store_n(&sgP->statLocalInodeActivity, static_cast<int32_t>(kxHookNum(argv[4])), __ATOMIC_RELAXED);
  __atomic_store_n(&sgP->statInodeMgr, static_cast<int32_t>(kxHookNum(argv[5])), __ATOMIC_RELAXED);
  sgP->allocSetP.setStored(kxHookNum(argv[6]) != 0 ? kAddr(sgP) : 0);
  sgP->statfsCalled(0);
  return 0;
}

// The record the daemon's mount and mount information leave: active, its
// own stripe-group id, the stripe group attached.
int mntFake(const char *mountPoint, StripeGroup *sgP, char *out, int outLen)
{
  auto *v = static_cast<kovaVfsData_t *>(cxiMallocPinned(sizeof(kovaVfsData_t)));
  int len = static_cast<int>(__builtin_strlen(mountPoint));
  char *mp = static_cast<char *>(cxiMallocPinned(static_cast<unsigned long>(len) + 1));
  char *opts = static_cast<char *>(cxiMallocPinned(1));
  if (v == nullptr || mp == nullptr || opts == nullptr)
    return ENOMEM;
  __builtin_memset(static_cast<void *>(v), 0, sizeof(*v));
  __builtin_memcpy(mp, mountPoint, static_cast<unsigned long>(len) + 1);
  opts[0] = '\0';
  v->mountPointP = mp;
  v->optionsP = opts;
  v->osFileSysP = &testOsFileSys;
  v->flags = VFS_OWN_SGID | VFS_ACTIVE;
  v->mountId = takeCounter(&MountIdCounter);
  v->sgLocalId = sgP->localSGId;
  v->devId = {1, 0};
  v->sgP = sgP;
  v->mountWord = 3;
  sgP->mountId = static_cast<int32_t>(v->mountId);
  brix_mounts_lock();
  v->next = brix_mount_list;
  brix_mount_list = v;
  brix_mounts_unlock();
  kxHookPut(out, outLen, "mount ", v->mountId);
  return 0;
}

// The catalog record of a mount id, whatever its state.
kovaVfsData_t *findMount(long mountId)
{
  BlockingLock l(&pelix_mounts_lock);
  for (kovaVfsData_t *v = brix_mount_list; v != nullptr; v = v->next)
    if (v->mountId == static_cast<uint32_t>(mountId))
      return v;
  return nullptr;
}

void putText(char *out, int outLen, const char *label, const char *text, int max)
{
  kxHookPut(out, outLen, label, 0);
  int n = 0;
  while (n < outLen - 1 && out[n] != '\0')
    n++;
  n--;  // over the 0 just written
  for (int i = 0; i < max && text[i] != '\0' && n < outLen - 1; i++)
    out[n++] = text[i];
  out[n] = '\0';
}

int mntStatfs(kovaVfsData_t *v, char *out, int outLen)
{
  cxiStatfs_t sf;
  __builtin_memset(&sf, 0x5a, sizeof(sf));
  int rc = kovaStatfs(v, &sf);
  kxHookPutSigned(out, outLen, "rc ", rc);
  if (rc != 0)
    return 0;
  kxHookPut(out, outLen, " blocks ", sf.f_blocks);
  kxHookPut(out, outLen, " free ", sf.f_bfree);
  kxHookPut(out, outLen, " avail ", sf.f_bavail);
  kxHookPut(out, outLen, " bsize ", sf.f_bsize);
  kxHookPut(out, outLen, " files ", sf.f_files);
  kxHookPut(out, outLen, " ffree ", sf.f_ffree);
  kxHookPut(out, outLen, " fsid ", sf.f_fsid[0]);
  kxHookPut(out, outLen, ":", sf.f_fsid[1]);
  kxHookPut(out, outLen, " frsize ", sf.f_frsize);
  kxHookPut(out, outLen, " namelen ", sf.f_namelen);
  putText(out, outLen, " mnt ", sf.f_mntonname, 32);
  putText(out, outLen, " name ", sf.f_fname, 32);
  return 0;
}

}  // namespace

int kxMountTestHook(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc < 2)
    return kxHookNoMatch;
  if (kxHookIs(argv[0], "sg"))
  {
    if (kxHookIs(argv[1], "make") && argc == 3)
      return sgMake(argv[2], out, outLen);
    if (kxHookIs(argv[1], "show") && argc == 3)
    {
      StripeGroup *sgP = stripeGroupInSegment(static_cast<unsigned long>(kxHookNum(argv[2])));
      return sgP == nullptr ? EINVAL : sgShow(sgP, out, outLen);
    }
    if (kxHookIs(argv[1], "figures") && argc == 10)
    {
      StripeGroup *sgP = stripeGroupInSegment(static_cast<unsigned long>(kxHookNum(argv[2])));
      return sgP == nullptr ? EINVAL : sgFigures(sgP, argv + 3);
    }
    if (kxHookIs(argv[1], "asked") && argc == 3)
    {
      StripeGroup *sgP = stripeGroupInSegment(static_cast<unsigned long>(kxHookNum(argv[2])));
      if (sgP == nullptr)
        return EINVAL;
      kxHookPutSigned(out, outLen, "asked ", __atomic_load_n(&sgP->statfsAsked, __ATOMIC_RELAXED));
      return 0;
    }
    if (kxHookIs(argv[1], "tables") && (argc == 3 || (argc == 4 && kxHookIs(argv[3], "outside"))))
    {
      StripeGroup *sgP = stripeGroupInSegment(static_cast<unsigned long>(kxHookNum(argv[2])));
      return sgP == nullptr ? EINVAL : sgTables(sgP, argc == 4, out, outLen);
    }
    return kxHookNoMatch;
  }
  if (kxHookIs(argv[1], "fake") && argc == 4)
  {
    StripeGroup *sgP = stripeGroupInSegment(static_cast<unsigned long>(kxHookNum(argv[3])));
    return sgP == nullptr ? EINVAL : mntFake(argv[2], sgP, out, outLen);
  }
  if (kxHookIs(argv[1], "sync") && argc >= 3)
  {
    // One call per mount id, in order; each call's result, then how many
    // sync-class records the calls took (one per message 23 sent) and
    // failed to take.
    MailboxState *st = mailboxState();
    int32_t taken = st != nullptr ? st->allocSuccesses[MBKernelSync] : 0;
    int32_t refused = st != nullptr ? st->allocFailures[MBKernelSync] : 0;
    kxHookPut(out, outLen, "sync", 0);
    out[__builtin_strlen(out) - 1] = '\0';
    for (int i = 2; i < argc; i++)
    {
      kovaVfsData_t *v = findMount(kxHookNum(argv[i]));
      kxHookPutSigned(out, outLen, " ", v == nullptr ? -1 : kovaSyncfs(v));
    }
    if (st != nullptr)
    {
      kxHookPutSigned(out, outLen, " taken ", st->allocSuccesses[MBKernelSync] - taken);
      kxHookPutSigned(out, outLen, " refused ", st->allocFailures[MBKernelSync] - refused);
    }
    return 0;
  }
  if (kxHookIs(argv[1], "mount") && argc == 6)
  {
    // The layer's mount: device, mount point, mount id (-1 a new one) and
    // the mount whose identity it shares (0 none).
    kovaVfsData_t *shareP = kxHookNum(argv[5]) != 0 ? findMount(kxHookNum(argv[5])) : nullptr;
    kovaVfsData_t *newP = nullptr;
    kovaNode_t *rootP = nullptr;
    int rootIno = 0;
    int rc = kovaMount(&testOsFileSys, 4096, argv[2], argv[3], "rw", &newP, &rootP, &rootIno, shareP, -1,
                       static_cast<int>(kxHookNum(argv[4])), 0, 1);
    kxHookPutSigned(out, outLen, "rc ", rc);
    kxHookPutSigned(out, outLen, " root ", rootIno);
    if (newP != nullptr)
      kxHookPut(out, outLen, " mount ", newP->mountId);
    return 0;
  }
  if (argc < 3)
    return kxHookNoMatch;
  kovaVfsData_t *v = findMount(kxHookNum(argv[2]));
  if (v == nullptr)
    return ENOENT;
  if (kxHookIs(argv[1], "op") && argc == 4 && kxHookValidHold(argv[3]))
  {
    // A kernel operation inside the mount's file system, held for a while.
    KernelOperation kop;
    Errno err = kop.kBegin(v, KOP_CHECK_ACTIVE, PudDeclMount, 1);
    kxHookPut(out, outLen, "op rc ", err);
    if (err == E_OK)
      kxHookHoldFor(argv[3]);
    return 0;
  }
  if (kxHookIs(argv[1], "show") && argc == 3)
  {
    kxHookPut(out, outLen, "flags ", v->flags, true);
    kxHookPutSigned(out, outLen, " sgid ", v->sgLocalId);
    kxHookPut(out, outLen, " sg ", kAddr(v->sgP), true);
    kxHookPut(out, outLen, " dev ", v->devId.low, true);
    kxHookPut(out, outLen, ":", v->devId.high, true);
    kxHookPut(out, outLen, " version ", v->mountVersion[0]);
    kxHookPut(out, outLen, ",", v->mountVersion[MOUNT_VERSIONS - 1]);
    kxHookPutSigned(out, outLen, " pages ", v->pagesPerOp);
    return 0;
  }
  if (kxHookIs(argv[1], "statfs") && argc == 3)
    return mntStatfs(v, out, outLen);
  if (kxHookIs(argv[1], "unmount") && argc == 4)
  {
    kxHookPutSigned(out, outLen, "rc ", kovaUnmount(v, static_cast<int>(kxHookNum(argv[3]))));
    kxHookPut(out, outLen, " flags ", v->flags, true);
    return 0;
  }
  if (kxHookIs(argv[1], "finish") && argc == 3)
  {
    kovaFinishUnmount(v);
    kxHookPut(out, outLen, "finished ", 1);
    return 0;
  }
  return kxHookNoMatch;
}
