// Test hooks of the module's write entries (see kxTestHooks.C): the write
// statistics and the VFS statistics items of the write path.  A test build
// only.
#include <errno.h>

#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/fetch-vfs/PrefetchState.h"
#include "qx/kernext/BRV.h"
#include "qx/kernext/brix.h"
#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxGetattr.h"
#include "qx/kernext/kxOpen.h"
#include "qx/kernext/kxTestHooks.h"
#include "qx/kernext/kxWrite.h"
#include "qx/kernext/linux/kx-plat.h"

namespace {

const long kMaxHookWrite = 8L << 20;

// wr data INO OFFSET COUNT: COUNT bytes 0x77 written at OFFSET through a
// fresh open for writing in one call of slot 29: "open R write R resid N
// fast F full F pre OFFSET LEN read B queue Q front F close C", with the
// instance's latest access as the write left it (B: it was a read) and
// where the buffer of the last block written stands (kxHookBufferPlace).
int openWriteHook(long ino, long offset, long count, char *out, int outLen)
{
  kovaVfsData_t *v = kxHookFirstMount();
  if (v == nullptr || ino <= 0 || offset < 0 || count <= 0 || count > kMaxHookWrite)
    return v == nullptr ? ENOENT : EINVAL;
  kovaNode_t *nodeP = nullptr;
  void *osNodeP = nullptr;
  const int nerr = kxHookNodeOfInode(v, ino, &nodeP, &osNodeP);
  if (nerr != 0)
  {
    kxHookPutSigned(out, outLen, "node ", nerr);
    return 0;
  }
  auto *data = static_cast<unsigned char *>(cxiMallocPinned(static_cast<unsigned long>(count)));
  if (data == nullptr)
  {
    if (osNodeP != nullptr)
      (void)kovaRele(v, nodeP, osNodeP, nullptr);
    return ENOMEM;
  }
  __builtin_memset(data, 0x77, static_cast<unsigned long>(count));
  ext_cred_t cred = {};
  BRIXVInfo *vinfoP = nullptr;
  int rc = kovaOpen(v, nodeP, KOPEN_WRITE, 0, 0, &vinfoP, &cred);
  kxHookPutSigned(out, outLen, "open ", rc);
  if (rc == 0 && vinfoP != nullptr)
  {
    const KWriteStats before = kWriteStats;
    cxiIovec_t iov{data, static_cast<unsigned long>(count)};
    cxiUio_t uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = static_cast<int32_t>(count);
    uio.uio_offset = offset;
    rc = kovaWrite(v, nullptr, nodeP, KOPEN_WRITE, &uio, vinfoP, nullptr, nullptr, &cred, 0, 0);
    kxHookPutSigned(out, outLen, " write ", rc);
    kxHookPutSigned(out, outLen, " resid ", uio.uio_resid);
    kxHookPut(out, outLen, " fast ", kWriteStats.fastWrites - before.fastWrites);
    kxHookPut(out, outLen, " full ", kWriteStats.fullWrites - before.fullWrites);
    const PrefetchState &pre = kPtr<OpenInstance>(vinfoP->oiP)->pre;
    kxHookPutSigned(out, outLen, " pre ", pre.prev1Offset);
    kxHookPutSigned(out, outLen, " ", pre.prev1Len);
    kxHookPut(out, outLen, " read ", pre.prev1IsRead() ? 1 : 0);
    const int32_t bs = kPtr<OpenInstance>(vinfoP->oiP)->ofP.get()->metadata.dataBytesPerFileBlock;
    if (bs > 0)
      kxHookBufferPlace(v, vinfoP, (offset + count - 1) / bs, out, outLen);
    kxHookPutSigned(out, outLen, " close ", kovaClose(v, nodeP, KOPEN_WRITE, vinfoP, 1));
  }
  cxiFreePinned(data);
  if (osNodeP != nullptr)
    (void)kovaRele(v, nodeP, osNodeP, nullptr);
  return 0;
}

}  // namespace

// wr stats: "wc W fast F full F commits C fsyncs S wb B pairmet M
// pairmissed X vfs51 N ... vfs63 N" (the VFS items count only while the
// statistics are enabled).  wr pair N: the next N commits of a lone
// synchronous writer hold until a second one is active (KSyncPairHold).
// wr args OFFSET COUNT none|gone|version|index: slot 29 with what the
// layer never passes (see kxRdWrArgsHook).  wr data INO OFFSET COUNT: see
// openWriteHook.
int kxWriteTestHook(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc == 5 && __builtin_strcmp(argv[1], "data") == 0)
    return openWriteHook(kxHookNum(argv[2]), kxHookNum(argv[3]), kxHookNum(argv[4]), out, outLen);
  if (argc == 5 && __builtin_strcmp(argv[1], "args") == 0)
    return kxRdWrArgsHook(true, argv[2], argv[3], argv[4], out, outLen);
  if (argc == 3 && __builtin_strcmp(argv[1], "pair") == 0)
  {
    const long n = kxHookNum(argv[2]);
    if (n < 0 || n > 1000)
      return EINVAL;
    __atomic_store_n(&kSyncPairHold.armed, static_cast<int32_t>(n), __ATOMIC_SEQ_CST);
    kxHookPut(out, outLen, "pair armed ", static_cast<unsigned long>(n));
    return 0;
  }
  if (argc != 2 || __builtin_strcmp(argv[1], "stats") != 0)
    return kxHookNoMatch;
  kxHookPut(out, outLen, "wc ", kWriteStats.wc);
  kxHookPut(out, outLen, " fast ", kWriteStats.fastWrites);
  kxHookPut(out, outLen, " full ", kWriteStats.fullWrites);
  kxHookPut(out, outLen, " commits ", kWriteStats.commitFlushes);
  kxHookPut(out, outLen, " fsyncs ", kWriteStats.fsyncCalls);
  kxHookPut(out, outLen, " wb ", kWriteStats.writebehind);
  kxHookPut(out, outLen, " pairmet ", kSyncPairHold.met);
  kxHookPut(out, outLen, " pairmissed ", kSyncPairHold.missed);
  static const char *const labels[] = {" vfs51 ", " vfs52 ", " vfs53 ", " vfs54 ", " vfs55 ", " vfs56 ", " vfs57 ",
                                       " vfs58 ", " vfs59 ", " vfs60 ", " vfs61 ", " vfs62 ", " vfs63 "};
  for (int i = 0; i < 13; i++)
    kxHookPut(out, outLen, labels[i], vfsStats.items[VFS_STAT_FAST_WRITE + i].count);
  return 0;
}
