// Test hooks of the pager pool and of page I/O (a test build only):
//   pager ctl OP VALUE        a pager command (62) as the daemon gives it
//   pager info                "kprocs N started S desired D readers R lim L
//                             bufs B mapped M requests Q buffers U reads Rd
//                             direct W errors E cancelled C overlap O busy Y
//                             maxkprocs K dpass P dcached A": P page-outs
//                             went through the daemon, A of them sent back
//                             to the cache (697)
//   pager mapped DELTA        the count of mapped files moved, the pool
//                             sized again; "mapped M"
//   pager io INO read|write OFFSET COUNT sync|async [FILL] [oS]
//                             a chain of page buffers (4096 bytes each, the
//                             last one shorter) of the first mount's node
//                             of INO, served through the node's mapping
//                             (mapslot INO map ...), else through the open
//                             of slot S (pager open), else not;
//                             a write's bytes are FILL (a character, 'w');
//                             "rc R done N errors E err X" and for a read
//                             " head H zeros Z": its first bytes and the
//                             zeros the last buffer ends with
//   pager hold INO BITS HOLD  the node's memory-mapping lock bits held
//   pager bits INO            the node's memory-mapping lock bits now:
//                             "bits 0xB" (a test waits for a hold taken)
//   pager flush INO OPTION    mmFlushseg over the whole file; "rc R"
//   pager ismapped INO        mmIsFileMapped of the first mount's file INO;
//                             "mapped M"
//   pager open INO            the first mount's file INO opened for reading
//                             and writing as the superuser, the open kept
//                             in a slot: "slot S" ("open R" when it fails)
//   pager close S             the open of slot S closed: "rc R"
//   pager flushrec INO own|other|none OPTION
//                             the daemon's flush request (68) for the first
//                             mount's file INO, naming its node, another
//                             address, or none: "rc R"
//   pager stall G|off         an asynchronous clump's pager waits, its
//                             buffers done, for gate G before it gives the
//                             file up
//   pager pastcache 0|1       page-outs written directly even over a block
//                             this node caches, with no toss: "pastcache V"
#include <string.h>

#include "qx/cxi/cxi.h"
#include "qx/fs/FileUID.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/catalog.h"
#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kxDirectIO.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxMount.h"
#include "qx/kernext/kxMmapFlush.h"
#include "qx/kernext/kxMmapService.h"
#include "qx/kernext/kxOpen.h"
#include "qx/kernext/kxPageIO.h"
#include "qx/kernext/kxPager.h"
#include "qx/kernext/kxTestHooks.h"
#include "qx/kernext/linux/swapd.h"

namespace {

const long kPage = 4096;
const int kMaxBufs = 64;

// The opens of `pager open`, claimed through their in-use word.
struct HookOpen
{
  int32_t inUse;
  kovaVfsData_t *v;
  kovaNode_t *nodeP;
  void *osNodeP;
  BRIXVInfo *vinfoP;
};
const int kHookOpens = 4;
HookOpen hookOpens[kHookOpens];
const ext_cred_t kHookRoot = {};
// The gate of `pager stall` (-1: none).
int32_t stallGate = -1;

// "gNN" of gate g (0 to 99).
const char *gateName(long g, char (&buf)[4])
{
  buf[0] = 'g';
  buf[1] = static_cast<char>('0' + g / 10 % 10);
  buf[2] = static_cast<char>('0' + g % 10);
  buf[3] = '\0';
  return buf;
}

HookOpen *hookOpenOf(const char *arg)
{
  const long s = kxHookNum(arg);
  if (s < 0 || s >= kHookOpens || __atomic_load_n(&hookOpens[s].inUse, __ATOMIC_ACQUIRE) != 2)
    return nullptr;
  return &hookOpens[s];
}

int openHook(const char *inoArg, char *out, int outLen)
{
  int s = 0;
  int32_t expected = 0;
  while (s < kHookOpens && !__atomic_compare_exchange_n(&hookOpens[s].inUse, &expected, 1, false, __ATOMIC_SEQ_CST,
                                                        __ATOMIC_SEQ_CST))
  {
    expected = 0;
    s++;
  }
  if (s == kHookOpens)
  {
    kxHookAppend(out, outLen, "no slot");
    return 0;
  }
  HookOpen &h = hookOpens[s];
  int rc = kxHookFirstMountNode(inoArg, &h.v, &h.osNodeP, &h.nodeP, out, outLen);
  if (rc == 0)
  {
    ext_cred_t cred = {};
    rc = kovaOpen(h.v, h.nodeP, KOPEN_READ | KOPEN_WRITE, 0, 0, &h.vinfoP, &cred);
    if (rc != 0)
    {
      kxHookPutSigned(out, outLen, "open ", rc);
      cxiPutOSNode(h.osNodeP);
    }
  }
  else if (rc > 0)
    kxHookPutSigned(out, outLen, "no node ", rc);
  if (rc != 0)
  {
    __atomic_store_n(&h.inUse, 0, __ATOMIC_RELEASE);
    return 0;
  }
  __atomic_store_n(&h.inUse, 2, __ATOMIC_RELEASE);
  kxHookPutSigned(out, outLen, "slot ", s);
  return 0;
}

int closeHook(const char *slotArg, char *out, int outLen)
{
  HookOpen *hP = hookOpenOf(slotArg);
  if (hP == nullptr)
    return kxHookNoMatch;
  kxHookPutSigned(out, outLen, "rc ", kovaClose(hP->v, hP->nodeP, KOPEN_READ | KOPEN_WRITE, hP->vinfoP, 0));
  cxiPutOSNode(hP->osNodeP);
  hP->vinfoP = nullptr;
  __atomic_store_n(&hP->inUse, 0, __ATOMIC_RELEASE);
  return 0;
}

// The completions of one chain: counted, the waiter woken.
struct ChainDone
{
  cxiBlockingMutex_t lock;
  cxiWaitEvent_t event;
  int done;
};

void chainDone(cxibuf_t *bP)
{
  auto *dP = static_cast<ChainDone *>(bP->b_layerP);
  cxiBlockingMutexAcquire(&dP->lock);
  dP->done++;
  cxiWaitEventBroadcast(&dP->event);
  cxiBlockingMutexRelease(&dP->lock);
}

void putInfo(char *out, int outLen)
{
  MmapInfoRecord r = {};
  pagerFillInfo(&r);
  PagerPoolState st = {};
  pagerPoolState(&st);
  kxHookPutSigned(out, outLen, "kprocs ", r.numKprocs);
  kxHookPutSigned(out, outLen, " started ", st.started);
  kxHookPutSigned(out, outLen, " desired ", st.desired);
  kxHookPutSigned(out, outLen, " readers ", r.numReaders);
  kxHookPutSigned(out, outLen, " lim ", r.limReaders);
  kxHookPutSigned(out, outLen, " bufs ", r.bufCount);
  kxHookPutSigned(out, outLen, " mapped ", r.mappedFileCount);
  kxHookPut(out, outLen, " requests ", r.counts.requests);
  kxHookPut(out, outLen, " buffers ", r.counts.buffers);
  kxHookPut(out, outLen, " reads ", r.counts.reads);
  kxHookPut(out, outLen, " direct ", r.counts.directWrites);
  kxHookPut(out, outLen, " errors ", r.counts.errors);
  kxHookPut(out, outLen, " cancelled ", r.counts.cancelled);
  kxHookPut(out, outLen, " overlap ", r.counts.overlapErrors);
  kxHookPut(out, outLen, " busy ", r.counts.readersBusy);
  kxHookPut(out, outLen, " maxkprocs ", r.counts.maxKprocs);
  kxHookPutSigned(out, outLen, " purges ", st.purges);
  const DioPageOutCounts d = dioPageOutCounts();
  kxHookPut(out, outLen, " dpass ", d.daemonPasses);
  kxHookPut(out, outLen, " dcached ", d.cachedAnswers);
}

// The chain of `pager io`, served and waited for.
int pageIo(int argc, const char *const *argv, char *out, int outLen)
{
  const bool read = kxHookIs(argv[3], "read");
  const bool async = kxHookIs(argv[6], "async");
  const long offset = kxHookNum(argv[4]), count = kxHookNum(argv[5]);
  char fill = 'w';
  const HookOpen *openP = nullptr;
  for (int i = 7; i < argc; i++)
    if (argv[i][0] == 'o' && argv[i][1] >= '0' && argv[i][1] <= '9')
    {
      if ((openP = hookOpenOf(argv[i] + 1)) == nullptr)
        return kxHookNoMatch;
    }
    else
      fill = argv[i][0];
  if ((!read && !kxHookIs(argv[3], "write")) || (!async && !kxHookIs(argv[6], "sync")) || offset < 0 ||
      count <= 0 || count > kMaxBufs * kPage)
    return kxHookNoMatch;
  kovaVfsData_t *v = nullptr;
  void *osNodeP = nullptr;
  kovaNode_t *nodeP = nullptr;
  int rc = kxHookFirstMountNode(argv[2], &v, &osNodeP, &nodeP, out, outLen);
  if (rc != 0)
  {
    if (rc > 0)
      kxHookPutSigned(out, outLen, "no node ", rc);
    return 0;
  }
  const int n = static_cast<int>((count + kPage - 1) / kPage);
  auto *bufs = static_cast<cxibuf_t *>(cxiMallocPinned(sizeof(cxibuf_t) * n));
  auto *data = static_cast<char *>(cxiMallocPinned(static_cast<unsigned long>(n * kPage + kPage)));
  auto *dP = static_cast<ChainDone *>(cxiMallocPinned(sizeof(ChainDone)));
  if (bufs == nullptr || data == nullptr || dP == nullptr)
  {
    kxHookAppend(out, outLen, "no memory");
    cxiFreePinned(bufs);
    cxiFreePinned(data);
    cxiFreePinned(dP);
    cxiPutOSNode(osNodeP);
    return 0;
  }
  char *pages = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(data) + kPage - 1) & ~uintptr_t(kPage - 1));
  memset(pages, read ? 0x5a : fill, static_cast<size_t>(n * kPage));
  cxiBlockingMutexInit(&dP->lock, kLockMMAPFlush);
  cxiWaitEventInit(&dP->event);
  dP->done = 0;
  memset(static_cast<void *>(bufs), 0, sizeof(cxibuf_t) * n);
  for (int i = 0; i < n; i++)
  {
    cxibuf_t &b = bufs[i];
    b.av_forw = i + 1 < n ? &bufs[i + 1] : nullptr;
    b.b_vp = nodeP;
    b.b_vfsP = v;
    if (openP != nullptr)
    {
      b.b_vinfoP = openP->vinfoP;
      b.b_credP = &kHookRoot;
    }
    b.b_baddr = pages + i * kPage;
    b.b_flags = (read ? CXIBUF_READ : CXIBUF_STORE) | (async ? CXIBUF_ASYNC : 0);
    b.b_filePos = offset + i * kPage;
    b.b_bcount = static_cast<int32_t>(i + 1 < n ? kPage : count - i * kPage);
    b.b_iodone = chainDone;
    b.b_layerP = dP;
  }
  rc = kovaQueueBufs(&bufs[0]);
  cxiBlockingMutexAcquire(&dP->lock);
  while (dP->done < n)
    (void)cxiWaitEventWait(&dP->event, &dP->lock, 0);
  cxiBlockingMutexRelease(&dP->lock);
  int errors = 0, firstErr = 0;
  for (int i = 0; i < n; i++)
    if ((bufs[i].b_flags & CXIBUF_ERROR) != 0 && errors++ == 0)
      firstErr = bufs[i].b_error;
  kxHookPutSigned(out, outLen, "rc ", rc);
  kxHookPutSigned(out, outLen, " done ", dP->done);
  kxHookPutSigned(out, outLen, " errors ", errors);
  kxHookPutSigned(out, outLen, " err ", firstErr);
  if (read)
  {
    char head[9] = {};
    for (int i = 0; i < 8 && i < count; i++)
      head[i] = pages[i] >= 0x20 && pages[i] < 0x7f ? pages[i] : '.';
    kxHookAppend(out, outLen, " head ");
    kxHookAppend(out, outLen, head);
    long zeros = 0;
    for (long at = count - 1; at >= (n - 1) * kPage && pages[at] == 0; at--)
      zeros++;
    kxHookPutSigned(out, outLen, " zeros ", zeros);
  }
  cxiBlockingMutexTerm(&dP->lock);
  cxiFreePinned(dP);
  cxiFreePinned(data);
  cxiFreePinned(bufs);
  cxiPutOSNode(osNodeP);
  return 0;
}

// `pager flushrec`: the request of command 68 (48 bytes: the stripe
// group's unique id, the FileUID, the node, the first and last byte, the
// option) handed to its handler.
int flushRecordHook(const char *const *argv, char *out, int outLen)
{
  const bool own = kxHookIs(argv[3], "own"), other = kxHookIs(argv[3], "other");
  if (!own && !other && !kxHookIs(argv[3], "none"))
    return kxHookNoMatch;
  kovaVfsData_t *v = nullptr;
  void *osNodeP = nullptr;
  kovaNode_t *nodeP = nullptr;
  int rc = kxHookFirstMountNode(argv[2], &v, &osNodeP, &nodeP, out, outLen);
  if (rc != 0)
  {
    if (rc > 0)
      kxHookPutSigned(out, outLen, "no node ", rc);
    return 0;
  }
  unsigned char rec[48] = {};
  const uint32_t nodeW = own ? kAddr(nodeP) : other ? kAddr(nodeP) + 8 : 0;
  const uint64_t first = 0, last = ~0ull;
  const uint32_t option = static_cast<uint32_t>(kxHookNum(argv[4]));
  memcpy(rec, &v->sgUid, 8);
  memcpy(rec + 8, &nodeP->fileId, 16);
  memcpy(rec + 24, &nodeW, 4);
  memcpy(rec + 28, &first, 8);
  memcpy(rec + 36, &last, 8);
  memcpy(rec + 44, &option, 4);
  kxHookPutSigned(out, outLen, "rc ", kovaNode_t::mmapFlush(rec));
  cxiPutOSNode(osNodeP);
  return 0;
}

// `pager hold` and `pager flush` on the first mount's node of INO.
int nodeHook(int argc, const char *const *argv, char *out, int outLen)
{
  const bool hold = argc == 5 && kxHookIs(argv[1], "hold") && kxHookValidHold(argv[4]);
  const bool bits = argc == 3 && kxHookIs(argv[1], "bits");
  if (!hold && !bits && !(argc == 4 && kxHookIs(argv[1], "flush")))
    return kxHookNoMatch;
  kovaVfsData_t *v = nullptr;
  void *osNodeP = nullptr;
  kovaNode_t *nodeP = nullptr;
  int rc = kxHookFirstMountNode(argv[2], &v, &osNodeP, &nodeP, out, outLen);
  if (rc != 0)
  {
    if (rc > 0)
      kxHookPutSigned(out, outLen, "no node ", rc);
    return 0;
  }
  if (bits)
    kxHookPut(out, outLen, "bits ", __atomic_load_n(&nodeP->mmapLockBits, __ATOMIC_ACQUIRE), true);
  else if (hold)
  {
    const auto held = static_cast<uint8_t>(kxHookNum(argv[3]));
    rc = nodeP->mmapLock(held, held, nullptr);
    kxHookPutSigned(out, outLen, "rc ", rc);
    kxHookPut(out, outLen, " bits ", nodeP->mmapLockBits, true);
    kxHookHoldFor(argv[4]);
    nodeP->mmapUnlock(held);
  }
  else
    kxHookPutSigned(out, outLen, "rc ",
                    mmFlushseg(nodeP, nullptr, 0, ~0ull, static_cast<int>(kxHookNum(argv[3]))));
  cxiPutOSNode(osNodeP);
  return 0;
}

}  // namespace

int kxPagerTestHook(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc == 4 && kxHookIs(argv[1], "ctl"))
  {
    kxHookPutSigned(out, outLen, "rc ", pagerControl(kxHookNum(argv[2]), kxHookNum(argv[3])));
    return 0;
  }
  if (argc == 2 && kxHookIs(argv[1], "info"))
  {
    putInfo(out, outLen);
    return 0;
  }
  if (argc == 3 && kxHookIs(argv[1], "mapped"))
  {
    const long delta = kxHookNum(argv[2]);
    for (long i = 0; i < delta; i++)
      mmIncMappers();
    for (long i = 0; i > delta && mmMappedFileCount() > 0; i--)
      mmDecMappers();
    pagerResize();
    kxHookPutSigned(out, outLen, "mapped ", mmMappedFileCount());
    return 0;
  }
  if (argc == 3 && kxHookIs(argv[1], "ismapped"))
  {
    kovaVfsData_t *v = kxHookFirstMount();
    KernelOperation kop;
    if (v == nullptr || kop.kBegin(v, KOP_CHECK_ACTIVE, PudDeclNone, 1) != E_OK)
    {
      kxHookAppend(out, outLen, "no mount");
      return 0;
    }
    const FileUID id = FileUID::anyGeneration(static_cast<int32_t>(kxHookNum(argv[2])), 0, v->gnRootP->fileId.filesetId);
    kxHookPutSigned(out, outLen, "mapped ", mmIsFileMapped(&kop, id));
    return 0;
  }
  if (argc >= 7 && argc <= 9 && kxHookIs(argv[1], "io"))
    return pageIo(argc, argv, out, outLen);
  if (argc == 5 && kxHookIs(argv[1], "flushrec"))
    return flushRecordHook(argv, out, outLen);
  if (argc == 3 && kxHookIs(argv[1], "open"))
    return openHook(argv[2], out, outLen);
  if (argc == 3 && kxHookIs(argv[1], "close"))
    return closeHook(argv[2], out, outLen);
  if (argc == 3 && kxHookIs(argv[1], "pastcache") && (kxHookIs(argv[2], "0") || kxHookIs(argv[2], "1")))
  {
    __atomic_store_n(&dioTestPageOutPastCache, kxHookIs(argv[2], "1") ? 1 : 0, __ATOMIC_SEQ_CST);
    kxHookPutSigned(out, outLen, "pastcache ", dioTestPageOutPastCache);
    return 0;
  }
  if (argc == 3 && kxHookIs(argv[1], "stall"))
  {
    const long g = kxHookIs(argv[2], "off") ? -1 : kxHookNum(argv[2]);
    char gate[4];
    if (g >= 0 && (g > 99 || !kxHookValidHold(gateName(g, gate))))
      return kxHookNoMatch;
    __atomic_store_n(&stallGate, static_cast<int32_t>(g), __ATOMIC_RELEASE);
    kxHookPutSigned(out, outLen, "stall ", g);
    return 0;
  }
  return nodeHook(argc, argv, out, outLen);
}

void kxPagerStallPoint()
{
  const int32_t g = __atomic_load_n(&stallGate, __ATOMIC_ACQUIRE);
  if (g < 0)
    return;
  char gate[4];
  kxHookHoldFor(gateName(g, gate));
}
