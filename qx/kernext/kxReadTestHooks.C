// Test hooks of the module's read entry (see kxTestHooks.C): slot 28
// called with what the layer never passes (negative offsets, records cut
// loose or of an old mount), on the first mount with a root, and the
// read and listing statistics.  A test build only.
#include <errno.h>

#include "qx/fs/BufferDesc.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/kernext/BRV.h"
#include "qx/kernext/brix.h"
#include "qx/kernext/catalog.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxBRL.h"
#include "qx/kernext/kxDataRequests.h"
#include "qx/kernext/kxGetattr.h"
#include "qx/kernext/kxOpen.h"
#include "qx/kernext/kxFileLock.h"
#include "qx/kernext/kxRead.h"
#include "qx/kernext/kxReaddir.h"
#include "qx/kernext/kxWrite.h"
#include "qx/kernext/kxShHash.h"
#include "qx/kernext/kxTestHooks.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/SharedSeg.h"

namespace {

}  // namespace

kovaVfsData_t *kxHookFirstMount()
{
  for (kovaVfsData_t *v = brix_mount_list; v != nullptr; v = v->next)
    if (v->gnRootP != nullptr)
      return v;
  return nullptr;
}

// rd args OFFSET COUNT RECORD (wr args for slot 29): slot 28 on the root
// with a request of COUNT bytes at OFFSET and a record that is "none"
// (null), "gone" (cut loose from its instance), "version" (of an older
// mount) or "index" (a mount index out of range): "rc R resid N attr A"
// (A the post-operation attributes-not-valid word).
int kxRdWrArgsHook(bool write, const char *offsetArg, const char *countArg, const char *record, char *out,
                   int outLen)
{
  kovaVfsData_t *v = kxHookFirstMount();
  if (v == nullptr)
    return ENOENT;
  static char data[64];
  const long count = kxHookNum(countArg);
  if (count < -1 || count > static_cast<long>(sizeof data))
    return EINVAL;
  BRIXVInfo rec = {};
  rec.openMountIndex = 0;
  rec.openMountVersion = v->mountVersion[0];
  if (kxHookIs(record, "gone"))
  {
    rec.disconnected = 1;
    rec.oiP = VINFO_OI_DISCONNECTED;
  }
  else if (kxHookIs(record, "version"))
    rec.openMountVersion = v->mountVersion[0] - 1;
  else if (kxHookIs(record, "index"))
    rec.openMountIndex = 32;
  else if (!kxHookIs(record, "none"))
    return kxHookNoMatch;
  cxiIovec_t iov{data, sizeof data};
  cxiUio_t uio = {};
  uio.uio_iov = &iov;
  uio.uio_iovcnt = 1;
  uio.uio_resid = static_cast<int32_t>(count);
  uio.uio_offset = kxHookNum(offsetArg);
  cxiVattr_t post = {};
  auto *entry = write ? kovaWrite : kovaRead;
  const int rc = entry(v, nullptr, v->gnRootP, write ? 2 : 1, &uio, kxHookIs(record, "none") ? nullptr : &rec, nullptr,
                       &post, nullptr, 0, 0);
  kxHookPutSigned(out, outLen, "rc ", rc);
  kxHookPutSigned(out, outLen, " resid ", uio.uio_resid);
  kxHookPutSigned(out, outLen, " attr ", post.va_pad30);
  return 0;
}

Errno kxHookNodeOfInode(kovaVfsData_t *v, long ino, kovaNode_t **nodePP, void **osNodePP)
{
  *nodePP = v->gnRootP;
  *osNodePP = nullptr;
  if (ino == static_cast<long>(v->gnRootP->fileId.inodeNum))
    return E_OK;
  KernelOperation kop;
  Errno err = kop.kBegin(v, KOP_CHECK_ACTIVE, PudDeclNone, 1);
  const FileUID id = FileUID::anyGeneration(static_cast<int32_t>(ino), 0, v->gnRootP->fileId.filesetId);
  if (err == E_OK)
    err = kovaNode_t::findOrCreateWithAttrs(&kop, v, id, osNodePP, nodePP, nullptr);
  return err;
}

namespace {

// FNV-1a of the bytes read, as the test computes it of the source.
uint64_t fnv1a(const unsigned char *p, long n)
{
  uint64_t h = 0xcbf29ce484222325ull;
  for (long i = 0; i < n; i++)
    h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

const long kMaxHookRead = 8L << 20;

// One call of the read entry on an open record within an operation of
// caller context `context`: "read R resid N fnv H fast F full F" after
// `label` (the hash of the bytes read, the calls of each path).
void readOnce(kovaVfsData_t *v, kovaNode_t *nodeP, BRIXVInfo *vinfoP, long context, long offset, long count,
              unsigned char *data, const char *label, char *out, int outLen)
{
  ext_cred_t cred = {};
  const KReadStats before = kReadStats;
  cxiIovec_t iov{data, static_cast<unsigned long>(count)};
  cxiUio_t uio = {};
  uio.uio_iov = &iov;
  uio.uio_iovcnt = 1;
  uio.uio_resid = static_cast<int32_t>(count);
  uio.uio_offset = offset;
  int rc;
  {
    KernelOperation kop;
    Errno err = kop.kBegin(v, KOP_CHECK_ACTIVE, PudDeclMount, 1);
    kop.setOpContext(static_cast<cxiContext_t>(context));
    rc = err != E_OK ? PelixToVorixErrno(err)
                     : kovaRead(v, &kop, nodeP, KOPEN_READ, &uio, vinfoP, nullptr, nullptr, &cred, 0, 0);
  }
  kxHookPutSigned(out, outLen, label, rc);
  kxHookPutSigned(out, outLen, " resid ", uio.uio_resid);
  kxHookPut(out, outLen, " fnv ", fnv1a(data, count - uio.uio_resid), true);
  kxHookPut(out, outLen, " fast ", kReadStats.fastReads - before.fastReads);
  kxHookPut(out, outLen, " full ", kReadStats.fullReads - before.fullReads);
}

// The node of inode ino for a read hook: false, the failure written to
// out, when there is none.
bool hookNodeOfInode(kovaVfsData_t *v, long ino, kovaNode_t **nodePP, void **osNodePP, char *out, int outLen)
{
  Errno nerr = kxHookNodeOfInode(v, ino, nodePP, osNodePP);
  if (nerr != E_OK)
  {
    kxHookPutSigned(out, outLen, "node ", nerr);
    return false;
  }
  return true;
}

// rd ctx INO CONTEXT: the file of inode INO opened for reading, 64 bytes
// at 0 read within an operation of caller context CONTEXT, the file
// closed.  rd data INO OFFSET COUNT [OFFSET2 COUNT2]: COUNT bytes at
// OFFSET read through a fresh open in one call (then COUNT2 at OFFSET2
// through the same open).  "open R read ... [then ...] close C".  rd
// place INO OFFSET COUNT BLOCK: as rd data, then where block BLOCK's
// buffer stands (kxHookBufferPlace) before the close.
int openReadHook(long ino, long context, long offset, long count, long offset2, long count2, char *out, int outLen,
                 long placeBlock = -1)
{
  kovaVfsData_t *v = kxHookFirstMount();
  if (v == nullptr || ino <= 0 || context < 0 || context > 8 || count < 0 || count > kMaxHookRead || count2 < -1 ||
      count2 > count)
    return v == nullptr ? ENOENT : EINVAL;
  kovaNode_t *nodeP = nullptr;
  void *osNodeP = nullptr;
  if (!hookNodeOfInode(v, ino, &nodeP, &osNodeP, out, outLen))
    return 0;
  auto *data = static_cast<unsigned char *>(cxiMallocPinned(static_cast<unsigned long>(count > 0 ? count : 1)));
  if (data == nullptr)
  {
    if (osNodeP != nullptr)
      (void)kovaRele(v, nodeP, osNodeP, nullptr);
    return ENOMEM;
  }
  ext_cred_t cred = {};
  BRIXVInfo *vinfoP = nullptr;
  int rc = kovaOpen(v, nodeP, KOPEN_READ, 0, 0, &vinfoP, &cred);
  kxHookPutSigned(out, outLen, "open ", rc);
  if (rc == 0 && vinfoP != nullptr)
  {
    readOnce(v, nodeP, vinfoP, context, offset, count, data, " read ", out, outLen);
    if (count2 >= 0)
      readOnce(v, nodeP, vinfoP, context, offset2, count2, data, " then ", out, outLen);
    if (placeBlock >= 0)
      kxHookBufferPlace(v, vinfoP, placeBlock, out, outLen);
    kxHookPutSigned(out, outLen, " close ", kovaClose(v, nodeP, KOPEN_READ, vinfoP, 1));
  }
  cxiFreePinned(data);
  if (osNodeP != nullptr)
    (void)kovaRele(v, nodeP, osNodeP, nullptr);
  return 0;
}

// rd dio INO OFFSET COUNT NVEC SKEW: the file of inode INO opened for
// direct reading, COUNT bytes at OFFSET read in one call into NVEC vectors
// of COUNT / NVEC bytes each, side by side from a page boundary moved by
// SKEW bytes: "open R read R resid N fnv H close C".  The read path's
// direct transfer sees the vectors as an application's direct read would
// hand them to it.
int dioReadHook(long ino, long offset, long count, long nvec, long skew, char *out, int outLen)
{
  kovaVfsData_t *v = kxHookFirstMount();
  if (v == nullptr || ino <= 0 || count < 0 || count > kMaxHookRead || nvec <= 0 || nvec > 2048 || skew < 0 ||
      skew >= 4096)
    return v == nullptr ? ENOENT : EINVAL;
  kovaNode_t *nodeP = nullptr;
  void *osNodeP = nullptr;
  if (!hookNodeOfInode(v, ino, &nodeP, &osNodeP, out, outLen))
    return 0;
  auto *raw = static_cast<unsigned char *>(cxiMallocPinned(static_cast<unsigned long>(count + 8192)));
  auto *iovs = static_cast<cxiIovec_t *>(cxiMallocPinned(static_cast<unsigned long>(nvec) * sizeof(cxiIovec_t)));
  if (raw == nullptr || iovs == nullptr)
  {
    if (raw != nullptr)
      cxiFreePinned(raw);
    if (iovs != nullptr)
      cxiFreePinned(iovs);
    if (osNodeP != nullptr)
      (void)kovaRele(v, nodeP, osNodeP, nullptr);
    return ENOMEM;
  }
  unsigned char *data =
      reinterpret_cast<unsigned char *>((reinterpret_cast<uintptr_t>(raw) + 4095) & ~uintptr_t{4095}) + skew;
  const long each = count / nvec;
  for (long i = 0; i < nvec; i++)
    iovs[i] = cxiIovec_t{data + i * each, static_cast<unsigned long>(i == nvec - 1 ? count - i * each : each)};
  ext_cred_t cred = {};
  BRIXVInfo *vinfoP = nullptr;
  int rc = kovaOpen(v, nodeP, KOPEN_READ | KOPEN_DIRECT, 0, 0, &vinfoP, &cred);
  kxHookPutSigned(out, outLen, "open ", rc);
  if (rc == 0 && vinfoP != nullptr)
  {
    cxiUio_t uio = {};
    uio.uio_iov = iovs;
    uio.uio_iovcnt = static_cast<int>(nvec);
    uio.uio_resid = static_cast<int32_t>(count);
    uio.uio_offset = offset;
    {
      KernelOperation kop;
      Errno err = kop.kBegin(v, KOP_CHECK_ACTIVE, PudDeclMount, 1);
      rc = err != E_OK ? PelixToVorixErrno(err)
                       : kovaRead(v, &kop, nodeP, KOPEN_READ | KOPEN_DIRECT, &uio, vinfoP, nullptr, nullptr, &cred,
                                  0, 0);
    }
    kxHookPutSigned(out, outLen, " read ", rc);
    kxHookPutSigned(out, outLen, " resid ", uio.uio_resid);
    kxHookPut(out, outLen, " fnv ", fnv1a(data, count - uio.uio_resid), true);
    kxHookPutSigned(out, outLen, " close ", kovaClose(v, nodeP, KOPEN_READ | KOPEN_DIRECT, vinfoP, 1));
  }
  cxiFreePinned(iovs);
  cxiFreePinned(raw);
  if (osNodeP != nullptr)
    (void)kovaRele(v, nodeP, osNodeP, nullptr);
  return 0;
}

// Runs body on the open file of inode INO, locked ro in a kernel
// operation of its own; the first error of the steps or of body.
template <class Body>
Errno withLockedFileOfInode(kovaVfsData_t *v, long ino, Body body)
{
  kovaNode_t *nodeP = nullptr;
  void *osNodeP = nullptr;
  Errno err = kxHookNodeOfInode(v, ino, &nodeP, &osNodeP);
  if (err == E_OK)
  {
    KernelOperation kop;
    err = kop.kBegin(v, KOP_CHECK_ACTIVE, PudDeclNone, 1);
    WhatLocked wl = {};
    OpenFile *ofP = nullptr;
    if (err == E_OK)
      err = lockFile(&kop, opLockInternal, nodeP->fileId, lm_ro, &ofP, &wl, 0);
    if (err == E_OK)
    {
      err = body(ofP);
      unlockFile(ofP, wl);
    }
  }
  if (osNodeP != nullptr)
    (void)kovaRele(v, nodeP, osNodeP, nullptr);
  return err;
}

// rd dirstats [INO]: "dir N fsdir N" (directory read calls of the node
// and of the first mount), with INO then " last S.N atime S.N" (the
// directory's last readdir time and access time in its cached inode).
int dirStatsHook(long ino, char *out, int outLen)
{
  kovaVfsData_t *v = kxHookFirstMount();
  if (v == nullptr)
    return ENOENT;
  kxHookPut(out, outLen, "dir ", __atomic_load_n(&kReaddirCalls, __ATOMIC_RELAXED));
  kxHookPut(out, outLen, " fsdir ", __atomic_load_n(&v->readdirCalls, __ATOMIC_RELAXED));
  if (ino <= 0)
    return 0;
  const Errno err = withLockedFileOfInode(v, ino, [&](OpenFile *ofP) {
    const InodeFetchStats &f = ofP->metadata.fetchStats;
    kxHookPut(out, outLen, " last ", f.lastReaddirSecs);
    kxHookPut(out, outLen, ".", f.lastReaddirNsecs);
    kxHookPut(out, outLen, " atime ", ofP->metadata.inode.atimeSecs);
    kxHookPut(out, outLen, ".", ofP->metadata.inode.atimeNsecs);
    return E_OK;
  });
  if (err != E_OK)
    kxHookPutSigned(out, outLen, " err ", err);
  return 0;
}

// The held locks of one mode of a file's lock state (mutex held); the
// walk stops at a list longer than any file can hold.
long brlHeldOf(const BRL &brl, int mode)
{
  long n = 0;
  for (const BRLock *p = brl.heldListHeadPP[mode].get(); p != nullptr && n <= BR_LOCAL_SLOTS + BR_GLOBAL_SLOTS;
       p = p->next.get())
    n++;
  return n;
}

// rd brl INO: the byte-range locks granted by mode since the daemon set
// up their class state, "ro R xw X sx S" (-1 each without it), then of
// the file of inode INO " held H free F fetch T" (locks held in any mode,
// free local slots, 1 while a thread fetches its token or holds a
// release lock).
int brlHook(long ino, char *out, int outLen)
{
  kovaVfsData_t *v = kxHookFirstMount();
  if (v == nullptr || ino <= 0)
    return v == nullptr ? ENOENT : EINVAL;
  const BRLockClass *cP = brLockClass();
  kxHookPutSigned(out, outLen, "ro ", cP != nullptr ? static_cast<long>(cP->stats.nLocks[BRLock::ro]) : -1);
  kxHookPutSigned(out, outLen, " xw ", cP != nullptr ? static_cast<long>(cP->stats.nLocks[BRLock::xw]) : -1);
  kxHookPutSigned(out, outLen, " sx ", cP != nullptr ? static_cast<long>(cP->stats.nLocks[BRLock::sx]) : -1);
  const Errno err = withLockedFileOfInode(v, ino, [&](OpenFile *ofP) {
    const Errno merr = ofP->mutex.kAcquire();
    if (merr != E_OK)
      return merr;
    const BRL &brl = ofP->brl;
    kxHookPut(out, outLen, " held ",
              brlHeldOf(brl, BRLock::ro) + brlHeldOf(brl, BRLock::xw) + brlHeldOf(brl, BRLock::sx));
    kxHookPut(out, outLen, " free ", brlHeldOf(brl, BRLock::nl));
    kxHookPut(out, outLen, " fetch ", brl.fetchingThread != 0 ? 1 : 0);
    ofP->mutex.release();
    return E_OK;
  });
  if (err != E_OK)
    kxHookPutSigned(out, outLen, " err ", err);
  return 0;
}

// rd acquirebrt INO RSTART REND DSTART DEND MODE: the daemon asked to
// acquire the byte-range token of the file of inode INO over the required
// range within the desired one (an end of -1: to the end of the file) in
// BRLock mode MODE, as a lock's token fetch asks: "acquire R".
int acquireBrtHook(const char *const *argv, char *out, int outLen)
{
  kovaVfsData_t *v = kxHookFirstMount();
  const long ino = kxHookNum(argv[2]);
  if (v == nullptr || ino <= 0)
    return v == nullptr ? ENOENT : EINVAL;
  const MBByteRange required{kxHookNum(argv[3]), kxHookNum(argv[4])};
  const MBByteRange desired{kxHookNum(argv[5]), kxHookNum(argv[6])};
  const long mode = kxHookNum(argv[7]);
  if (mode < 0 || mode > 255)
    return EINVAL;
  const Errno err = withLockedFileOfInode(v, ino, [&](OpenFile *ofP) {
    kxHookPutSigned(out, outLen, "acquire ", kPVXAcquireBRT(ofP, required, desired, static_cast<uint32_t>(mode)));
    return E_OK;
  });
  if (err != E_OK)
    kxHookPutSigned(out, outLen, "err ", err);
  return 0;
}

}  // namespace

// F 1: the most recently used of its size on the cold or hot queue;
// " block -1" when the block has no buffer.
void kxHookBufferPlace(kovaVfsData_t *v, BRIXVInfo *vinfoP, long block, char *out, int outLen)
{
  const OpenFile *ofP = kPtr<OpenInstance>(vinfoP->oiP)->ofP.get();
  SharedHashTab *htP = kSharedHashTable(objClassData);
  SharedSeg *segP = kSharedSeg();
  PageAllocator *poolP = segP != nullptr ? segP->pagePoolP.get() : nullptr;
  KernelOperation kop;
  CacheObj *cP = nullptr;
  if (ofP == nullptr || htP == nullptr || poolP == nullptr || kop.kBegin(v, KOP_CHECK_ACTIVE, PudDeclNone, 1) != E_OK ||
      htP->lookupAndHold(&cP, bufferDescKey(ofP->key, static_cast<uint16_t>(kop.getSGP()->localSGId), block),
                         kop.getSGP(), LBR_NO_FETCH) != E_OK)
  {
    kxHookPutSigned(out, outLen, " block ", -1);
    return;
  }
  // The pool's mutex comes before a buffer's: only the hold is kept.
  cP->mutex.release();
  const Buffer *bufP = static_cast<BufferDesc *>(cP)->dataBufP.get();
  if (bufP == nullptr || poolP->mutex.kAcquire() != E_OK)
    kxHookPutSigned(out, outLen, " block ", -1);
  else
  {
    const Buffer::BufferQueue_t q = bufP->getOnQueue();
    const int i = bufP->getAllocIndex();
    const DLink_t *headP = i < 0 || i >= NUM_ALLOC_SIZES ? nullptr
                           : q == Buffer::onColdQueue     ? &poolP->coldSizeQueue[i]
                           : q == Buffer::onHotQueue      ? &poolP->hotSizeQueue[i]
                                                          : nullptr;
    kxHookPut(out, outLen, " queue ", static_cast<unsigned long>(q));
    kxHookPut(out, outLen, " front ", headP != nullptr && bufP->LRUSizeQueue.getPrev() == headP ? 1 : 0);
    poolP->mutex.release();
  }
  if (cP->mutex.kAcquire() == E_OK)
    cP->cacheObjReleM();
}

// rd args OFFSET COUNT none|gone|version|index; rd ctx INO CONTEXT; rd
// data INO OFFSET COUNT [OFFSET2 COUNT2]; rd place INO OFFSET COUNT BLOCK;
// rd dirstats [INO]; rd brl INO (brlHook); rd acquirebrt INO RSTART REND
// DSTART DEND MODE (acquireBrtHook); rd copyfault N: the next N
// copies of a read or a write fail (kCopyFaults), "copyfault armed N";
// rd stats: the read statistics "rdc R r R br B c C bc B fast F full F
// vfs50 N".
int kxReadTestHook(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc == 4 && kxHookIs(argv[1], "ctx"))
    return openReadHook(kxHookNum(argv[2]), kxHookNum(argv[3]), 0, 64, 0, -1, out, outLen);
  if ((argc == 5 || argc == 7) && kxHookIs(argv[1], "data"))
    return openReadHook(kxHookNum(argv[2]), 1, kxHookNum(argv[3]), kxHookNum(argv[4]),
                        argc == 7 ? kxHookNum(argv[5]) : 0, argc == 7 ? kxHookNum(argv[6]) : -1, out, outLen);
  if (argc == 6 && kxHookIs(argv[1], "place"))
    return openReadHook(kxHookNum(argv[2]), 1, kxHookNum(argv[3]), kxHookNum(argv[4]), 0, -1, out, outLen,
                        kxHookNum(argv[5]));
  if (argc == 7 && kxHookIs(argv[1], "dio"))
    return dioReadHook(kxHookNum(argv[2]), kxHookNum(argv[3]), kxHookNum(argv[4]), kxHookNum(argv[5]),
                       kxHookNum(argv[6]), out, outLen);
  if (argc == 5 && kxHookIs(argv[1], "args"))
    return kxRdWrArgsHook(false, argv[2], argv[3], argv[4], out, outLen);
  if (argc == 3 && kxHookIs(argv[1], "brl"))
    return brlHook(kxHookNum(argv[2]), out, outLen);
  if (argc == 8 && kxHookIs(argv[1], "acquirebrt"))
    return acquireBrtHook(argv, out, outLen);
  if (argc == 3 && kxHookIs(argv[1], "copyfault"))
  {
    const long n = kxHookNum(argv[2]);
    if (n < 0 || n > 1000)
      return EINVAL;
    __atomic_store_n(&kCopyFaults, static_cast<int32_t>(n), __ATOMIC_SEQ_CST);
    kxHookPut(out, outLen, "copyfault armed ", static_cast<unsigned long>(n));
    return 0;
  }
  if ((argc == 2 || argc == 3) && kxHookIs(argv[1], "dirstats"))
    return dirStatsHook(argc == 3 ? kxHookNum(argv[2]) : 0, out, outLen);
  if (argc == 2 && kxHookIs(argv[1], "stats"))
  {
    kxHookPut(out, outLen, "rdc ", kReadStats.rdc);
    kxHookPut(out, outLen, " r ", kReadStats.r);
    kxHookPut(out, outLen, " br ", kReadStats.br);
    kxHookPut(out, outLen, " c ", kReadStats.c);
    kxHookPut(out, outLen, " bc ", kReadStats.bc);
    kxHookPut(out, outLen, " fast ", kReadStats.fastReads);
    kxHookPut(out, outLen, " full ", kReadStats.fullReads);
    // The VFS statistics' count of fast-path reads (only while enabled).
    kxHookPut(out, outLen, " vfs50 ", vfsStats.items[50].count);
    return 0;
  }
  return kxHookNoMatch;
}
