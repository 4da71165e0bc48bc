// Test hooks: module code that tests run on kernel threads of the host
// through its admin socket (`hook NAME ARG...`), one entry per hook in the
// table at the end.  They drive the same functions the kernel paths use;
// nothing in the module calls them.  Built only into a test build (CMake
// option KOVA_TEST_HOOKS): `poke` writes any address.
#include "qx/kernext/kxTestHooks.h"

#include <errno.h>

#include "qx/classes/basic/InodeTimeValue.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/tests/DirBlockProperty.h"
#include "qx/kernext/BRV.h"
#include "qx/kernext/MemPool.h"
#include "qx/kernext/nfs.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/ShHashV.h"
#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/base/kLogger.h"
#include "qx/kernext/catalog.h"
#include "qx/pagemgr/pools/MemorySubpool.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kovaops.h"
#include "qx/kernext/kx.h"
#include "qx/kernext/kxMmapService.h"
#include "qx/kernext/kxPager.h"
#include "qx/kernext/kxRecLock.h"
#include "qx/kernext/kxRemap.h"
#include "qx/kernext/kxRequestTestHooks.h"
#include "qx/kernext/linuxIO.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/kernext/linux/swapd.h"
#include "qx/kernext/kxDmUnmountEvent.h"
#include "qx/tasking/SynchWaitState.h"
#include "qx/tasking/synch.h"
#include "qx/kernext/mbKernel.h"

namespace {

int admissionOrder = 0;

// Gates for hooks that keep what they took: given "gN" instead of a number
// of milliseconds, a hook keeps it until the test opens gate N, however
// slowly the machine runs.
const int kHookGates = 16;
int hookGates[kHookGates];

long parseNum(const char *s)
{
  long v = 0;
  bool neg = *s == '-';
  if (neg)
    s++;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
  {
    for (s += 2; *s; s++)
      v = v * 16 + (*s <= '9' ? *s - '0' : (*s | 0x20) - 'a' + 10);
  }
  else
    for (; *s >= '0' && *s <= '9'; s++)
      v = v * 10 + (*s - '0');
  return neg ? -v : v;
}

// A holding time: milliseconds, or "gN" for until gate N opens.
bool validHold(const char *arg)
{
  if (arg[0] != 'g')
    return true;
  long g = parseNum(arg + 1);
  return arg[1] >= '0' && arg[1] <= '9' && g >= 0 && g < kHookGates;
}

void holdFor(const char *arg);
const char *transferHoldArg = nullptr;
void holdTransfer()
{
  if (transferHoldArg != nullptr)
    holdFor(transferHoldArg);
}

void holdFor(const char *arg)
{
  if (arg[0] == 'g')
  {
    int *gate = &hookGates[parseNum(arg + 1)];
    while (__atomic_load_n(gate, __ATOMIC_ACQUIRE) == 0)
      cxiSleep(2);
    return;
  }
  long ms = parseNum(arg);
  if (ms > 0)
    cxiSleep(static_cast<int>(ms));
}

// Appends a decimal or hex number to out.
void put(char *out, int outLen, const char *label, unsigned long v, bool hex = false)
{
  int n = 0;
  while (n < outLen - 1 && out[n] != '\0')
    n++;
  for (const char *l = label; *l && n < outLen - 1; l++)
    out[n++] = *l;
  char digits[24];
  int d = 0;
  unsigned base = hex ? 16 : 10;
  do
  {
    digits[d++] = "0123456789abcdef"[v % base];
    v /= base;
  } while (v != 0);
  if (hex && n < outLen - 3)
  {
    out[n++] = '0';
    out[n++] = 'x';
  }
  while (d > 0 && n < outLen - 1)
    out[n++] = digits[--d];
  out[n] = '\0';
}

// Appends a signed decimal number to out.
void putSigned(char *out, int outLen, const char *label, long v)
{
  if (v >= 0)
  {
    put(out, outLen, label, static_cast<unsigned long>(v));
    return;
  }
  put(out, outLen, label, 0);
  // Replace the "0" just written by the sign and the magnitude.
  int n = 0;
  while (out[n] != '\0')
    n++;
  out[n - 1] = '\0';
  put(out, outLen, "-", static_cast<unsigned long>(-v));
}

// The segment's heap pools that the module allocates from: 1 ephemeral,
// 2 unpinned; null for any other or without a segment.
MemoryPool *segPool(long id)
{
  SharedSeg *segP = kSharedSeg();
  if (segP == nullptr)
    return nullptr;
  if (id == 1)
    return &segP->ephemeralMallocPool;
  if (id == 2)
    return &segP->unpinnedMallocPool;
  return nullptr;
}

MemorySubpool *segSubpool(long idx)
{
  SharedSeg *segP = kSharedSeg();
  if (segP == nullptr || idx < 0 || idx >= SHSEG_SUBPOOLS)
    return nullptr;
  return &segP->subpools[idx];
}

const int kHookMaxObjects = 64;
// "-" stands for no text.
const char *textArg(const char *a)
{
  return kxHookIs(a, "-") ? nullptr : a;
}

// Arguments of an error-log format given as words: %d a number, %s a text,
// %h hex digits for the bytes.
struct SpecArg
{
  bool isInt;
  int32_t i;
  const void *p;
};
const int kMaxSpecArgs = 4;
unsigned char specBytes[kMaxSpecArgs][1024];

int hexDigit(char c)
{
  return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// The arguments in the order the format takes them; -1 when they do not
// match it.
int parseSpecArgs(const char *format, const char *const *words, int nWords, SpecArg *args)
{
  int n = 0;
  for (const char *f = format; *f != '\0'; f++)
  {
    if (*f != '%')
      continue;
    while (f[1] >= '0' && f[1] <= '9')
      f++;
    char conv = *++f;
    if (conv != 'd' && conv != 's' && conv != 'h')
    {
      if (conv == '\0')
        break;
      continue;
    }
    if (n == nWords || n == kMaxSpecArgs)
      return -1;
    const char *w = words[n];
    if (conv == 'd')
      args[n] = {true, static_cast<int32_t>(parseNum(w)), nullptr};
    else if (conv == 's')
      args[n] = {false, 0, textArg(w)};
    else
    {
      __builtin_memset(specBytes[n], 0, sizeof specBytes[n]);
      for (int k = 0; w[2 * k] != '\0' && w[2 * k + 1] != '\0' && k < 1024; k++)
        specBytes[n][k] = static_cast<unsigned char>(hexDigit(w[2 * k]) * 16 + hexDigit(w[2 * k + 1]));
      args[n] = {false, 0, specBytes[n]};
    }
    n++;
  }
  return n == nWords ? n : -1;
}

// LOGSPECIFIC with the parsed arguments, each passed with its own type.
template <class... A>
[[nodiscard]] Errno callLogSpecific(unsigned id, const char *format, const SpecArg *args, int n, A... a)
{
  if constexpr (sizeof...(A) < kMaxSpecArgs)
    if (n > 0)
      return args->isInt ? callLogSpecific(id, format, args + 1, n - 1, a..., args->i)
                         : callLogSpecific(id, format, args + 1, n - 1, a..., args->p);
  return LOGSPECIFIC(nullptr, id, 0, format, a...);
}

// Round-trip times of mbbench, one buffer per concurrent run.
const long kBenchMax = 50000;
const int kBenchRuns = 8;
uint32_t benchBuf[kBenchRuns][kBenchMax];
int benchInUse[kBenchRuns];

void sortWords(uint32_t *a, long n)
{
  // Shell sort: no library in the module.
  for (long gap = n / 2; gap > 0; gap /= 2)
    for (long i = gap; i < n; i++)
    {
      uint32_t v = a[i];
      long j = i;
      for (; j >= gap && a[j - gap] > v; j -= gap)
        a[j] = a[j - gap];
      a[j] = v;
    }
}

// A hook's arguments do not fit it: the next entry of the same name is
// tried, and when none fits the caller gets EINVAL and the usage.
const int kNoMatch = -1;

// Appends a text to out.
void appendText(char *out, int outLen, const char *text)
{
  int n = 0;
  while (n < outLen - 1 && out[n] != '\0')
    n++;
  for (; *text != '\0' && n < outLen - 1; text++)
    out[n++] = *text;
  if (n < outLen)
    out[n] = '\0';
}

int hookGate(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc != 3)
    return kNoMatch;
  // gate N open|close
  long g = parseNum(argv[1]);
  if (argv[1][0] < '0' || argv[1][0] > '9' || g >= kHookGates ||
      (!kxHookIs(argv[2], "open") && !kxHookIs(argv[2], "close")))
    return EINVAL;
  __atomic_store_n(&hookGates[g], kxHookIs(argv[2], "open") ? 1 : 0, __ATOMIC_RELEASE);
  put(out, outLen, "gate ", static_cast<unsigned long>(g));
  return 0;
}

int hookPud(int argc, const char *const *argv, char *out, int outLen)
{
  if (!(argc == 3 && validHold(argv[2])))
    return kNoMatch;
  // Hold the segment, declare pages, keep them for a while.
  KernelOperation kop;
  Errno err = kop.holdDaemonSeg(nullptr, 1);
  if (err != E_OK)
  {
    put(out, outLen, "hold ", err);
    return 0;
  }
  err = kop.reDeclarePageUsage(static_cast<int32_t>(parseNum(argv[1])));
  if (err != E_OK)
  {
    put(out, outLen, "declare ", err);
    return 0;
  }
  int order = __atomic_add_fetch(&admissionOrder, 1, __ATOMIC_SEQ_CST);
  put(out, outLen, "admitted ", order);
  holdFor(argv[2]);
  return 0;
}

int hookMbsend(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc != 3 && argc != 4)
    return kNoMatch;
  // Sends N requests of class 4 (type 12 unless TYPE is given), each
  // carrying the value; the test daemon answers a no-op (12) with
  // value + 1.  Reports the last answer, how many no-op answers were not
  // value + 1 (an answer read before it was written, or another sender's)
  // and the time.
  long n = parseNum(argv[1]);
  uint32_t value = static_cast<uint32_t>(parseNum(argv[2]));
  uint32_t type = argc == 4 ? static_cast<uint32_t>(parseNum(argv[3])) : 12;
  cxiTimeStruc_t t0, t1;
  cxiGetTOD(&t0);
  Errno err = E_OK;
  uint32_t reply = 0;
  unsigned long wrong = 0;
  for (long i = 0; i < n && err == E_OK; i++)
  {
    KernelMailbox *mbP;
    err = KernelMailbox::getFree(nullptr, MBKernelWorker, true, &mbP, type);
    if (err != E_OK)
      break;
    auto *words = reinterpret_cast<uint32_t *>(mbP->parms());
    words[0] = value;
    words[1] = 0xFFFFFFFFu;  // unwritten reply reads as an error
    err = mbP->sendToDaemonWithReply();
    reply = words[1];
    if (err == E_OK && type == 12 && reply != value + 1)
      wrong++;
    mbP->kFree();
  }
  cxiGetTOD(&t1);
  unsigned long us = (t1.tv_sec - t0.tv_sec) * 1000000ul + t1.tv_nsec / 1000 - t0.tv_nsec / 1000;
  put(out, outLen, "rc ", static_cast<unsigned long>(err));
  put(out, outLen, " reply ", reply, true);
  put(out, outLen, " wrong ", wrong);
  put(out, outLen, " us ", us);
  return 0;
}

int hookMbbench(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc != 2)
    return kNoMatch;
  // mbbench N: N round trips of a class-4 no-op request (send, the
  // daemon's handler, reply); the median and 99th percentile in ns.
  long n = parseNum(argv[1]);
  if (n < 1 || n > kBenchMax)
    return EINVAL;
  int run = 0;
  while (run < kBenchRuns && __atomic_exchange_n(&benchInUse[run], 1, __ATOMIC_ACQUIRE) != 0)
    run++;
  if (run == kBenchRuns)
    return EBUSY;
  uint32_t *benchNs = benchBuf[run];
  Errno err = E_OK;
  long done = 0;
  cxiTimeStruc_t tStart;
  cxiGetTOD(&tStart);
  for (; done < n && err == E_OK; done++)
  {
    cxiTimeStruc_t t0, t1;
    cxiGetTOD(&t0);
    KernelMailbox *mbP;
    err = KernelMailbox::getFree(nullptr, MBKernelWorker, true, &mbP, 12);
    if (err != E_OK)
      break;
    auto *words = reinterpret_cast<uint32_t *>(mbP->parms());
    words[0] = static_cast<uint32_t>(done);
    words[1] = 0xFFFFFFFFu;
    err = mbP->sendToDaemonWithReply();
    mbP->kFree();
    cxiGetTOD(&t1);
    benchNs[done] = static_cast<uint32_t>((t1.tv_sec - t0.tv_sec) * 1000000000l + t1.tv_nsec - t0.tv_nsec);
  }
  cxiTimeStruc_t tEnd;
  cxiGetTOD(&tEnd);
  if (err != E_OK)
    put(out, outLen, "rc ", static_cast<unsigned long>(err));
  else
  {
    // The whole run, for the throughput of concurrent runs.
    put(out, outLen, "rc 0 elapsed_us ", (tEnd.tv_sec - tStart.tv_sec) * 1000000ul + tEnd.tv_nsec / 1000 -
                                        tStart.tv_nsec / 1000);
    sortWords(benchNs, n);
    put(out, outLen, " n ", static_cast<unsigned long>(n));
    put(out, outLen, " median_ns ", benchNs[(n - 1) / 2]);
    put(out, outLen, " p99_ns ", benchNs[(n * 99 + 99) / 100 - 1]);
    put(out, outLen, " max_ns ", benchNs[n - 1]);
  }
  __atomic_store_n(&benchInUse[run], 0, __ATOMIC_RELEASE);
  return 0;
}

int hookMxloop(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc != 2)
    return kNoMatch;
  // mxloop N: N acquires and releases by this kernel thread of the
  // free-list mutex of class 5, which nothing else takes while the
  // benchmark runs (unless its daemon side loops on it too); the time in
  // ns.
  long n = parseNum(argv[1]);
  MailboxState *st = mailboxState();
  if (n < 1 || st == nullptr)
    return EINVAL;
  ThMutex *m = &st->freeListMutex[MBKernelDaemonToDie];
  cxiTimeStruc_t t0, t1;
  cxiGetTOD(&t0);
  Errno err = E_OK;
  for (long i = 0; i < n && err == E_OK; i++)
  {
    err = m->kAcquire();
    if (err == E_OK)
      m->release();
  }
  cxiGetTOD(&t1);
  put(out, outLen, "rc ", static_cast<unsigned long>(err));
  put(out, outLen, " ns ", (t1.tv_sec - t0.tv_sec) * 1000000000ul + t1.tv_nsec - t0.tv_nsec);
  return 0;
}

int hookMb(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc != 1)
    return kNoMatch;
  // The module's view of the daemon's mailboxes.
  MailboxState *st = mailboxState();
  put(out, outLen, "state ", kSharedSeg() != nullptr ? kSharedSeg()->mailboxState.kernelForm() : 0,
      true);
  if (st == nullptr)
    return 0;
  put(out, outLen, " active ", static_cast<unsigned long>(st->kernelMailboxesActive));
  // "taken": the records each class handed out so far.
  const char *labels[4] = {" sizes ", " counts ", " free ", " taken "};
  for (int k = 0; k < 4; k++)
    for (int c = 0; c < MB_NCLASSES; c++)
    {
      const int32_t v = k == 0   ? st->mailboxMaxSize[c]
                        : k == 1 ? st->nMailboxes[c]
                        : k == 2 ? st->freeList[c].count
                                 : st->allocSuccesses[c];
      put(out, outLen, c == 0 ? labels[k] : ",", static_cast<unsigned long>(v));
    }
  put(out, outLen, " eventwords ", static_cast<unsigned long>(Mailbox::eventWordCount));
  return 0;
}

int hookMbget(int argc, const char *const *argv, char *out, int outLen)
{
  if (!(argc == 3 && validHold(argv[2])))
    return kNoMatch;
  // Takes a class-4 record (waiting or not), keeps it a while, frees it.
  KernelMailbox *mbP;
  Errno err = KernelMailbox::getFree(nullptr, MBKernelWorker, parseNum(argv[1]) != 0, &mbP, 0);
  put(out, outLen, "rc ", static_cast<unsigned long>(err));
  if (err == E_OK)
  {
    holdFor(argv[2]);
    mbP->kFree();
  }
  return 0;
}

int hookElogGen(int argc, const char *const *argv, char *out, int outLen)
{
  if (!((argc == 9 || argc == 10) && kxHookIs(argv[1], "gen")))
    return kNoMatch;
  // elog gen FILE LINE RC REASON TAG DATA EXPR [COUNT]: message 10, COUNT
  // times (once by default); the first error ends the run.
  long count = argc == 10 ? parseNum(argv[9]) : 1;
  Errno err = E_OK;
  long sent = 0;
  for (; sent < count && err == E_OK; sent++)
    err = logGenIF(0, argv[2], static_cast<unsigned>(parseNum(argv[3])),
                   static_cast<int>(parseNum(argv[4])), static_cast<int>(parseNum(argv[5])),
                   textArg(argv[7]), textArg(argv[8]), static_cast<unsigned>(parseNum(argv[6])));
  put(out, outLen, "rc ", static_cast<unsigned long>(err));
  if (argc == 10)
    put(out, outLen, " sent ", static_cast<unsigned long>(err == E_OK ? sent : sent - 1));
  return 0;
}

int hookElogSpec(int argc, const char *const *argv, char *out, int outLen)
{
  if (!(argc >= 4 && kxHookIs(argv[1], "spec")))
    return kNoMatch;
  // elog spec ID FORMAT ARG...: message 19.
  SpecArg args[kMaxSpecArgs];
  int n = parseSpecArgs(argv[3], argv + 4, argc - 4, args);
  if (n < 0)
    return EINVAL;
  Errno err = callLogSpecific(static_cast<unsigned>(parseNum(argv[2])), argv[3], args, n);
  put(out, outLen, "rc ", static_cast<unsigned long>(err));
  return 0;
}

int hookElogTag(int argc, const char *const *argv, char *out, int outLen)
{
  if (!(argc == 2 && kxHookIs(argv[1], "tag")))
    return kNoMatch;
  put(out, outLen, "", logGetTag(), true);
  return 0;
}

int hookKassert(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc < 4)
    return kNoMatch;
  // kassert FILE LINE EXPR [DATA]: stops the node.
  logAssertFailed(2, argv[1], static_cast<unsigned>(parseNum(argv[2])), 0, 0, 0,
                  argc > 4 ? argv[4] : nullptr, argv[3]);
  return 0;
}

int hookVfsuse(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc != 2)
    return kNoMatch;
  // The use transition of a mount id.
  putSigned(out, outLen, "rc ", kxVfsUseTransition(static_cast<uint32_t>(parseNum(argv[1]))));
  return 0;
}

int hookSockdeque(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc != 2)
    return kNoMatch;
  // sockdeque COUNT: what was taken and the first word stored.
  int32_t words[32];
  for (int32_t &w : words)
    w = 0x5A5A5A5A;
  putSigned(out, outLen, "taken ", kxSockDequeMultiple(static_cast<int>(parseNum(argv[1])), words));
  putSigned(out, outLen, " first ", words[0]);
  put(out, outLen, " second ", static_cast<uint32_t>(words[1]), true);
  return 0;
}

int hookInodetime(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc != 1)
    return kNoMatch;
  // The on-disk time of now, as stored.
  InodeTimeValue t;
  t.now();
  const auto *raw = reinterpret_cast<const unsigned char *>(&t);
  for (int i = 0; i < 8; i++)
    put(out, outLen, i == 0 ? "" : " ", raw[i]);
  return 0;
}

int hookUitrunc(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc != 1)
    return kNoMatch;
  put(out, outLen, "", __uitrunc(1.5));
  return 0;
}

int hookPoke(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc != 3)
    return kNoMatch;
  *reinterpret_cast<uint32_t *>(parseNum(argv[1])) = static_cast<uint32_t>(parseNum(argv[2]));
  return 0;
}

int hookPeek(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc != 2)
    return kNoMatch;
  put(out, outLen, "", *reinterpret_cast<const uint32_t *>(parseNum(argv[1])), true);
  return 0;
}

int hookPages(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc != 1)
    return kNoMatch;
  put(out, outLen, "available ", nPagesAvailable);
  put(out, outLen, " declared ", nPagesDeclared);
  put(out, outLen, " holds ", SegmentHoldCount);
  return 0;
}

int hookSeg(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc != 1)
    return kNoMatch;
  put(out, outLen, "mappings ", static_cast<unsigned long>(kxMappingCount));
  put(out, outLen, " kbase ", SharedSegmentKernelBase, true);
  put(out, outLen, " window ", SharedSegmentSwizzledSize, true);
  put(out, outLen, " ubase ", SharedSegmentSwizzledBase, true);
  put(out, outLen, " base ", SharedSegmentBase, true);
  if (const SharedSeg *segP = kSharedSeg())
  {
    put(out, outLen, " magic ", segP->magic, true);
    put(out, outLen, " version ", segP->version);
  }
  put(out, outLen, " canmap ", static_cast<unsigned long>(CanMapSharedSeg));
  put(out, outLen, " needunmap ", static_cast<unsigned long>(NeedToUnmapSharedSeg));
  put(out, outLen, " holds ", static_cast<unsigned long>(SegmentHoldCount));
  return 0;
}

int hookKmutex(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc < 3)
    return kNoMatch;
  auto *m = reinterpret_cast<ThMutex *>(parseNum(argv[2]));
  if (kxHookIs(argv[1], "init") && argc == 4)
    m->construct(static_cast<MutexName>(parseNum(argv[3])));
  else if (kxHookIs(argv[1], "lock") && argc == 4 && validHold(argv[3]))
  {
    Errno err = m->kAcquire();
    put(out, outLen, "acquire ", err);
    if (err == E_OK)
    {
      holdFor(argv[3]);
      m->release();
    }
  }
  else if (kxHookIs(argv[1], "word"))
  {
    put(out, outLen, "word ", m->lockWord, true);
    put(out, outLen, " event ", m->mutexEventWordP, true);
  }
  else
    return EINVAL;
  return 0;
}

int hookEventwords(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc != 2 || (!kxHookIs(argv[1], "fail") && !kxHookIs(argv[1], "ok")))
    return kNoMatch;
  // eventwords fail|ok: the module's sleep state hands out no event words
  // (every kernel sleeper shares the overflow word), or does again.
  kSynchFailEventAllocs(kxHookIs(argv[1], "fail"));
  put(out, outLen, "eventwords ", kxHookIs(argv[1], "fail") ? 0ul : 1ul);
  return 0;
}

int hookKcond(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc < 4)
    return kNoMatch;
  auto *c = reinterpret_cast<ThCond *>(parseNum(argv[2]));
  auto *m = reinterpret_cast<ThMutex *>(parseNum(argv[3]));
  if (kxHookIs(argv[1], "init"))
    c->construct(m, 1);
  else if (kxHookIs(argv[1], "wait"))
  {
    Errno err = m->kAcquire();
    if (err == E_OK)
    {
      err = c->kWait(0, "test");
      // A wait that failed for the daemon's death no longer holds the mutex.
      if (err != E_DAEMON_DEATH)
        m->release();
    }
    put(out, outLen, "wait ", err);
  }
  else if (kxHookIs(argv[1], "signal") || kxHookIs(argv[1], "broadcast"))
  {
    Errno err = m->kAcquire();
    if (err == E_OK)
    {
      if (kxHookIs(argv[1], "signal"))
        c->signal();
      else
        c->broadcast(argc > 4 ? static_cast<Errno>(parseNum(argv[4])) : E_OK);
      m->release();
    }
    put(out, outLen, "signal ", err);
  }
  else if (kxHookIs(argv[1], "count"))
    put(out, outLen, "waitCount ", static_cast<unsigned long>(c->waitCount));
  else
    return EINVAL;
  return 0;
}

int hookRemapids(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc != 5)
    return kNoMatch;
  // remapids NUIDS UID NGIDS GID: the owner and group of stat results.
  uint32_t uid = static_cast<uint32_t>(parseNum(argv[2]));
  uint32_t gid = static_cast<uint32_t>(parseNum(argv[4]));
  Errno err = kPVXRemapStatIDs(nullptr, nullptr, static_cast<int>(parseNum(argv[1])), &uid,
                               static_cast<int>(parseNum(argv[3])), &gid);
  put(out, outLen, "rc ", static_cast<unsigned long>(err));
  put(out, outLen, " uid ", uid);
  put(out, outLen, " gid ", gid);
  return 0;
}

int hookRemapcred(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc != 4)
    return kNoMatch;
  // remapcred UID GID NGROUPS: groups 100, 101, ...; a count beyond what
  // the record holds is passed on as a process could claim it.
  ext_cred_t cred = {};
  cred.uid = static_cast<uint32_t>(parseNum(argv[1]));
  cred.gid = static_cast<uint32_t>(parseNum(argv[2]));
  long n = parseNum(argv[3]);
  if (n < 0 || n > UINT16_MAX)
    return EINVAL;
  cred.ngroups = static_cast<uint16_t>(n);
  for (long g = 0; g < n && g < EXT_CRED_MAX_GROUPS; g++)
    cred.groups[g] = static_cast<uint32_t>(100 + g);
  Errno err = kPVXRemapCredentials(nullptr, nullptr, &cred);
  put(out, outLen, "rc ", static_cast<unsigned long>(err));
  put(out, outLen, " uid ", cred.uid);
  put(out, outLen, " gid ", cred.gid);
  put(out, outLen, " ngroups ", cred.ngroups);
  const int shown = cred.ngroups < EXT_CRED_MAX_GROUPS ? cred.ngroups : EXT_CRED_MAX_GROUPS;
  put(out, outLen, " first ", shown > 0 ? cred.groups[0] : 0);
  put(out, outLen, " last ", shown > 0 ? cred.groups[shown - 1] : 0);
  return 0;
}

int hookDiskio(int argc, const char *const *argv, char *out, int outLen)
{
  if (!(argc == 2 && (kxHookIs(argv[1], "run") || validHold(argv[1]))))
    return kNoMatch;
  // diskio gN: the next kernel transfers wait for gate N while counted
  // in flight; diskio run: they run at once again.
  if (kxHookIs(argv[1], "run"))
    DiskSched::transferHoldP = nullptr;
  else
  {
    static char hold[8];
    int n = 0;
    for (const char *c = argv[1]; *c != '\0' && n < 7; c++)
      hold[n++] = *c;
    hold[n] = '\0';
    transferHoldArg = hold;
    DiskSched::transferHoldP = holdTransfer;
  }
  put(out, outLen, "diskio ", 0);
  return 0;
}

int hookInflight(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc != 2)
    return kNoMatch;
  // The in-flight transfer counter of a slot.
  long slot = parseNum(argv[1]);
  MailboxState *st = mailboxState();
  if (st == nullptr || slot < 0 || slot > 32)
    return EINVAL;
  putSigned(out, outLen, "inflight ", __atomic_load_n(&st->nIOsInProgress[slot], __ATOMIC_SEQ_CST));
  return 0;
}

int hookDaemon(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc != 1)
    return kNoMatch;
  // The module's view of the daemon: registration, session, the file
  // operations' ready question, the I/O switch, user-id remapping, the
  // segment's daemon process id word and the segment holds.
  putSigned(out, outLen, "pid ", DaemonPID);
  putSigned(out, outLen, " session ", BRIXSessionId);
  putSigned(out, outLen, " ready ", kovaReady());
  putSigned(out, outLen, " io ", DiskSched::isIOEnabled());
  putSigned(out, outLen, " remap ", UIDremapOn());
  if (const SharedSeg *segP = kSharedSeg())
    putSigned(out, outLen, " segpid ", segP->daemonPid);
  putSigned(out, outLen, " holds ", SegmentHoldCount);
  return 0;
}

int hookHold(int argc, const char *const *argv, char *out, int outLen)
{
  if (!(argc == 2 && validHold(argv[1])))
    return kNoMatch;
  KernelOperation kop;
  Errno err = kop.holdDaemonSeg(nullptr, 1);
  put(out, outLen, "hold ", err);
  if (err == E_OK)
    holdFor(argv[1]);
  return 0;
}

int hookMempool(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc < 2)
    return kNoMatch;
  if (kxHookIs(argv[1], "alloc") && argc == 3)
    put(out, outLen, "", reinterpret_cast<unsigned long>(pool.BlockAlloc(static_cast<uint32_t>(parseNum(argv[2])))), true);
  else if (kxHookIs(argv[1], "free") && argc == 3)
    put(out, outLen, "", static_cast<unsigned long>(pool.BlockFree(reinterpret_cast<void *>(parseNum(argv[2])))));
  else if (kxHookIs(argv[1], "check"))
    put(out, outLen, "", static_cast<unsigned long>(pool.CheckConsistency() == 0 ? 0 : 1));
  else if (kxHookIs(argv[1], "buckets"))
    put(out, outLen, "", static_cast<unsigned long>(pool.tableLength()));
  else
    return EINVAL;
  return 0;
}

// The directory blocks' property run with the module's own build of the
// directory code: STEPS SEED BLOCKSIZE ALIGNSHIFT SECTORSIZE WIDE.
int hookDirblock(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc != 7)
    return kNoMatch;
  DirPropertyResult r;
  dirPropertyRun(static_cast<uint64_t>(parseNum(argv[2])), parseNum(argv[1]), static_cast<int>(parseNum(argv[3])),
                 static_cast<int>(parseNum(argv[4])), static_cast<int>(parseNum(argv[5])),
                 static_cast<int>(parseNum(argv[6])), &r);
  put(out, outLen, "steps ", static_cast<unsigned long>(r.steps));
  putSigned(out, outLen, " fail ", static_cast<long>(r.failStep));
  put(out, outLen, " code ", static_cast<unsigned long>(r.failCode));
  putSigned(out, outLen, " check ", r.checkRc);
  put(out, outLen, " splits ", static_cast<unsigned long>(r.splits));
  put(out, outLen, " deletes ", static_cast<unsigned long>(r.deletes));
  put(out, outLen, " updates ", static_cast<unsigned long>(r.updates));
  return 0;
}

int hookShalloc(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc != 4)
    return kNoMatch;
  // A block of the module's own from pool 1 or 2; it stays allocated.
  MemoryPool *p = segPool(parseNum(argv[1]));
  long dur = parseNum(argv[3]);
  if (p == nullptr || dur < mdTemp || dur > mdPermanent || (p->poolId == 1) != (dur == mdTemp))
    return EINVAL;
  Errno err = -1;
  void *b = p->shAlloc(static_cast<int>(parseNum(argv[2])), static_cast<MallocDuration>(dur), muGeneral,
                       &err, "kxTestHooks");
  put(out, outLen, "rc ", static_cast<unsigned long>(err));
  put(out, outLen, " addr ", reinterpret_cast<unsigned long>(b), true);
  return 0;
}

int hookShfree(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc != 3)
    return kNoMatch;
  MemoryPool *p = segPool(parseNum(argv[1]));
  if (p == nullptr)
    return EINVAL;
  p->shFree(reinterpret_cast<void *>(parseNum(argv[2])), muGeneral);
  put(out, outLen, "freed ", static_cast<unsigned long>(p->nFrees));
  return 0;
}

int hookPool(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc != 2)
    return kNoMatch;
  MemoryPool *p = segPool(parseNum(argv[1]));
  if (p == nullptr)
    return EINVAL;
  put(out, outLen, "allocs ", static_cast<unsigned long>(p->nAllocs));
  put(out, outLen, " frees ", static_cast<unsigned long>(p->nFrees));
  put(out, outLen, " requests ", static_cast<unsigned long>(p->nKernelAddRegionRequests));
  put(out, outLen, " committed ", static_cast<unsigned long>(p->bytesCommitted));
  put(out, outLen, " inuse ", static_cast<unsigned long>(p->bytesInUse));
  return 0;
}

int hookSubpool(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc < 3)
    return kNoMatch;
  // The module's entry points of a subpool of the root record.
  MemorySubpool *sp = segSubpool(parseNum(argv[2]));
  if (sp == nullptr)
    return EINVAL;
  voidSXPtr pa[kHookMaxObjects];
  for (voidSXPtr &e : pa)
    e = nullptr;
  if (kxHookIs(argv[1], "alloc") && argc == 4)
  {
    long n = parseNum(argv[3]);
    if (n < 0 || n > kHookMaxObjects)
      return EINVAL;
    Errno err = sp->spAllocM(static_cast<int>(n), pa);
    put(out, outLen, "rc ", static_cast<unsigned long>(err));
    put(out, outLen, " first ", pa[0].stored(), true);
    put(out, outLen, " last ", n > 0 ? pa[n - 1].stored() : 0, true);
  }
  else if (kxHookIs(argv[1], "one") && argc == 3)
  {
    Errno err = sp->spAllocE(pa);
    put(out, outLen, "rc ", static_cast<unsigned long>(err));
    put(out, outLen, " first ", pa[0].stored(), true);
  }
  else if (kxHookIs(argv[1], "free") && argc >= 4 && argc - 3 <= kHookMaxObjects)
  {
    // "0" entries stand for null ones.
    for (int i = 3; i < argc; i++)
      pa[i - 3].setStored(static_cast<uint32_t>(parseNum(argv[i])));
    sp->spFreeM(argc - 3, pa);
    int cleared = 0;
    for (int i = 3; i < argc; i++)
      cleared += pa[i - 3].isNull() ? 1 : 0;
    put(out, outLen, "cleared ", static_cast<unsigned long>(cleared));
  }
  else if (!kxHookIs(argv[1], "show") || argc != 3)
    return EINVAL;
  put(out, outLen, out[0] != '\0' ? " inuse " : "inuse ", static_cast<unsigned long>(sp->inUse));
  put(out, outLen, " total ", static_cast<unsigned long>(sp->total));
  put(out, outLen, " allocs ", static_cast<unsigned long>(sp->nAllocs));
  put(out, outLen, " frees ", static_cast<unsigned long>(sp->nFrees));
  put(out, outLen, " faillimit ", static_cast<unsigned long>(sp->nFailLimit));
  return 0;
}

int hookObjtypes(int argc, const char *const *, char *out, int outLen)
{
  if (argc != 1)
    return kNoMatch;
  // The registered types as TYPE:CLASS:BR:OFFSET, then each class's lists
  // of lock-object and byte-range offsets in registration order, then the
  // revoke mutex.
  appendText(out, outLen, "types");
  for (int t = 1; t < objTypeMax; t++)
  {
    if (ObjTypeClassTab[t] == 0)
      continue;
    put(out, outLen, " ", static_cast<unsigned long>(t));
    put(out, outLen, ":", ObjTypeClassTab[t]);
    put(out, outLen, ":", ObjTypeIsBRTab[t]);
    putSigned(out, outLen, ":", ObjTypeOffsetTab[t]);
  }
  appendText(out, outLen, " lists");
  for (int c = 1; c < OBJ_CLASSES; c++)
  {
    if (LkObjCountTab[c] == 0 && BrObjCountTab[c] == 0)
      continue;
    put(out, outLen, " ", static_cast<unsigned long>(c));
    for (int i = 0; i < LkObjCountTab[c]; i++)
      putSigned(out, outLen, i == 0 ? ":" : ",", LkObjOffsetsTab[c][i]);
    appendText(out, outLen, "/");
    for (int i = 0; i < BrObjCountTab[c]; i++)
      putSigned(out, outLen, i == 0 ? "" : ",", BrObjOffsetsTab[c][i]);
  }
  put(out, outLen, " revoke ", RevokeTab::revokeMutexP, true);
  return 0;
}

int hookFailcount(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc != 2)
    return kNoMatch;
  // What kernel code reads of a node's failures.
  put(out, outLen, "count ", kGetNodeFailureCount(NodeAddr(static_cast<int32_t>(parseNum(argv[1])))));
  return 0;
}

void putVinfo(char *out, int outLen, const BRIXVInfo *v)
{
  put(out, outLen, out[0] == '\0' ? "" : " ", reinterpret_cast<unsigned long>(v), true);
  put(out, outLen, ":", v->oiP, true);
  put(out, outLen, ":", v->viInUse);
  put(out, outLen, ":", v->disconnected);
}

int hookVinfo(int argc, const char *const *argv, char *out, int outLen)
{
  // The list of per-open records as ADDR:OI:INUSE:DISCONNECTED, newest
  // first; "use" takes a record as an OS open does, "discard" ends that
  // open; "show" one record, on the list or not.
  if (argc == 2 && kxHookIs(argv[1], "list"))
  {
    appendText(out, outLen, "list");
    BlockingLock lock(&VinfoListLock);
    for (const BRIXVInfo *v = vinfoListHeadP; v != nullptr; v = v->vinfoNextP)
      putVinfo(out, outLen, v);
    return 0;
  }
  if (argc != 3)
    return kNoMatch;
  auto *v = reinterpret_cast<BRIXVInfo *>(parseNum(argv[2]));
  if (v == nullptr)
    return EINVAL;
  if (kxHookIs(argv[1], "use"))
  {
    BlockingLock lock(&VinfoListLock);
    v->viInUse = 1;
  }
  else if (kxHookIs(argv[1], "discard"))
    VinfoDiscard(v);
  else if (!kxHookIs(argv[1], "show"))
    return kNoMatch;
  if (!kxHookIs(argv[1], "discard"))
    putVinfo(out, outLen, v);
  else
    appendText(out, outLen, "discarded");
  return 0;
}

int hookNodetable(int argc, const char *const *, char *out, int outLen)
{
  if (argc != 1)
    return kNoMatch;
  put(out, outLen, "buckets ", static_cast<unsigned long>(HashTabSize));
  put(out, outLen, " lookups ", kovaNodeStats[0]);
  return 0;
}

// The first mount's node of the file numbered inoArg, when the kernel
// holds one: the find's result with a reference on the node (0), -1 with
// "no mount" said when there is no mount.
int firstMountNode(const char *inoArg, kovaVfsData_t **vP, void **osNodePP, kovaNode_t **nodePP, char *out,
                   int outLen)
{
  *osNodePP = nullptr;
  *nodePP = nullptr;
  *vP = kxHookFirstMount();
  if (*vP == nullptr)
  {
    appendText(out, outLen, "no mount");
    return -1;
  }
  const FileUID id = FileUID::anyGeneration(static_cast<int32_t>(parseNum(inoArg)), 0, (*vP)->gnRootP->fileId.filesetId);
  return kovaNode_t::findButDontCreate((*vP)->sgLocalId, id, osNodePP, nodePP, false);
}

// invalnode INO WHAT: the daemon's invalidation of a node (command 69)
// on the first mount's node of file INO, when the node exists: "rc R"
// (2 when there is none).
int hookInvalnode(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc != 3)
    return kNoMatch;
  kovaVfsData_t *v = nullptr;
  void *osNodeP = nullptr;
  kovaNode_t *nodeP = nullptr;
  int rc = firstMountNode(argv[1], &v, &osNodeP, &nodeP, out, outLen);
  if (rc < 0)
    return 0;
  if (rc == 0)
  {
    rc = nodeP->invalidateOSNode(static_cast<int>(parseNum(argv[2])));
    cxiPutOSNode(osNodeP);
  }
  putSigned(out, outLen, "rc ", rc);
  return 0;
}

// nodeflags INO SNAP: the state flags of the first mount's node of file
// INO in snapshot SNAP (-2: a snapshot link directory), when the kernel
// holds one: "flags F", else "rc R".
int hookNodeflags(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc != 3)
    return kNoMatch;
  kovaVfsData_t *v = kxHookFirstMount();
  if (v == nullptr)
  {
    appendText(out, outLen, "no mount");
    return 0;
  }
  const FileUID id = FileUID::anyGeneration(static_cast<int32_t>(parseNum(argv[1])),
                                            static_cast<int32_t>(parseNum(argv[2])), v->gnRootP->fileId.filesetId);
  void *osNodeP = nullptr;
  kovaNode_t *nodeP = nullptr;
  int rc = kovaNode_t::findButDontCreate(v->sgLocalId, id, &osNodeP, &nodeP, false);
  if (rc != 0)
  {
    putSigned(out, outLen, "rc ", rc);
    return 0;
  }
  put(out, outLen, "flags ", static_cast<unsigned long>(nodeP->stateFlags));
  cxiPutOSNode(osNodeP);
  return 0;
}

int hookFindactor(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc != 5)
    return kNoMatch;
  // findactor INODE SNAP ARGINODE ARGSNAP: the layer's question whether a
  // node of the file (INODE, SNAP) is the one the creation arguments name;
  // then the node's snapshot pair.
  kovaNode_t n;
  n.fileId = FileUID{static_cast<int32_t>(parseNum(argv[1])), Be32(), static_cast<int32_t>(parseNum(argv[2])), 0};
  kovaNodeCreateArgs a = {0, static_cast<uint32_t>(parseNum(argv[3])), static_cast<int32_t>(parseNum(argv[4])), 0,
                          nullptr, 0};
  put(out, outLen, "match ", static_cast<unsigned long>(kovaInodeFindActor(&n, 0, &a)));
  int32_t snap = 7, parent = 7;
  int rc = kovaGetSnapIdPair(&n, &snap, &parent);
  putSigned(out, outLen, " rc ", rc);
  putSigned(out, outLen, " snap ", snap);
  putSigned(out, outLen, " parent ", parent);
  return 0;
}

// The node of the mmap-lock hooks and its cancel word.
kovaNode_t mmapTestNode;
int mmapTestCancel = 0;
int mmapTestNodeReady = 0;

int hookMmap(int argc, const char *const *argv, char *out, int outLen)
{
  // mmap lock WAITMASK BITS MS|gN: takes the bits on the test node (the
  // cancel word given), keeps them, gives them back; mmap cancel V; mmap
  // show: the bits held and the threads asleep waiting for bits.
  if (__atomic_exchange_n(&mmapTestNodeReady, 1, __ATOMIC_ACQ_REL) == 0)
    cxiWaitEventInit(&mmapTestNode.mmapEvent);
  if (argc == 5 && kxHookIs(argv[1], "lock") && validHold(argv[4]))
  {
    auto bits = static_cast<uint8_t>(parseNum(argv[3]));
    int rc = mmapTestNode.mmapLock(static_cast<uint8_t>(parseNum(argv[2])), bits, &mmapTestCancel);
    put(out, outLen, "rc ", static_cast<unsigned long>(rc));
    put(out, outLen, " bits ", mmapTestNode.mmapLockBits, true);
    if (rc == 0)
    {
      holdFor(argv[4]);
      mmapTestNode.mmapUnlock(bits);
    }
    return 0;
  }
  if (argc == 3 && kxHookIs(argv[1], "cancel"))
  {
    __atomic_store_n(&mmapTestCancel, static_cast<int>(parseNum(argv[2])), __ATOMIC_RELEASE);
    return 0;
  }
  if (argc == 2 && kxHookIs(argv[1], "show"))
  {
    put(out, outLen, "bits ", mmapTestNode.mmapLockBits, true);
    putSigned(out, outLen, " waiters ", __atomic_load_n(&mmapTestNode.mmapEvent.waiters, __ATOMIC_ACQUIRE));
    return 0;
  }
  return kNoMatch;
}

// The hold the swapper passes with each node it prunes.
char swapdHoldArg[8];
void swapdHold()
{
  holdFor(swapdHoldArg);
}

// swapd queue INO HOLD: the swapper's pruning of the first mount's node
// of INO, held (milliseconds or gN) once it is under way; swapd show:
// "pruning S waits W", the file system it prunes now (-1 none) and the
// uncaches that waited for it; uncache: the first mount's (slot 40).
int hookSwapd(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc == 1 && kxHookIs(argv[0], "uncache"))
  {
    kovaVfsData_t *v = kxHookFirstMount();
    if (v == nullptr)
      appendText(out, outLen, "no mount");
    else
      putSigned(out, outLen, "rc ", kovaUncache(v));
    return 0;
  }
  if (argc == 2 && kxHookIs(argv[1], "show"))
  {
    const SwapdStats st = swapdStats();
    putSigned(out, outLen, "pruning ", st.pruning);
    put(out, outLen, " waits ", st.uncacheWaits);
    return 0;
  }
  if (argc != 4 || !kxHookIs(argv[1], "queue") || !validHold(argv[3]) ||
      __builtin_strlen(argv[3]) >= sizeof swapdHoldArg)
    return kNoMatch;
  kovaVfsData_t *v = nullptr;
  void *osNodeP = nullptr;
  kovaNode_t *nodeP = nullptr;
  int rc = firstMountNode(argv[2], &v, &osNodeP, &nodeP, out, outLen);
  if (rc < 0)
    return 0;
  if (rc == 0)
  {
    __builtin_strcpy(swapdHoldArg, argv[3]);
    __atomic_store_n(&swapdPruneHoldP, &swapdHold, __ATOMIC_RELEASE);
    rc = kovaSwapdEnqueue(nodeP);
    cxiPutOSNode(osNodeP);
  }
  putSigned(out, outLen, "rc ", rc);
  return 0;
}

// mapslot INO map WRITABLE SETUP | unmap FLAGS | syncnfs: the layer's
// mapping entries (slots 48, 23) or the NFS commit (slot 8) on the first
// mount's node of INO: "rc R opens A B maps R W", the node's open count
// before and after and its mapping counts after.  A mapping is made with
// the superuser's credentials and holds its OS inode reference until its
// unmap, as the layer's mapping would.  mapslot INO flushlock: "bits B rc
// R bits B R", the node's lock bits with the layer's flush lock (slot 5)
// held and after its release (slot 6).  mapslot service 0|1: the
// memory-mapping service stopped (pager command 1) or started (0).
int hookMapslot(int argc, const char *const *argv, char *out, int outLen)
{
  if (argc == 3 && kxHookIs(argv[1], "service"))
  {
    putSigned(out, outLen, "rc ", pagerControl(parseNum(argv[2]) == 0 ? 0 : 1, 60));
    return 0;
  }
  const bool map = argc == 5 && kxHookIs(argv[2], "map");
  const bool flushLock = argc == 3 && kxHookIs(argv[2], "flushlock");
  if (!map && !flushLock && !(argc == 4 && kxHookIs(argv[2], "unmap")) &&
      !(argc == 3 && kxHookIs(argv[2], "syncnfs")))
    return kNoMatch;
  kovaVfsData_t *v = nullptr;
  void *osNodeP = nullptr;
  kovaNode_t *nodeP = nullptr;
  int rc = firstMountNode(argv[1], &v, &osNodeP, &nodeP, out, outLen);
  if (rc != 0)
  {
    if (rc > 0)
      putSigned(out, outLen, "no node ", rc);
    return 0;
  }
  const int32_t before = __atomic_load_n(&nodeP->openCount, __ATOMIC_ACQUIRE);
  if (flushLock)
  {
    // The layer's flush lock (slots 5, 6): the lock bits while held.
    rc = kovaMmapFlushLock(nodeP);
    putSigned(out, outLen, "bits ", nodeP->mmapLockBits);
    putSigned(out, outLen, " rc ", kovaMmapFlushUnlock(nodeP));
    putSigned(out, outLen, " bits ", nodeP->mmapLockBits);
    putSigned(out, outLen, " ", rc);
    cxiPutOSNode(osNodeP);
    return 0;
  }
  if (kxHookIs(argv[2], "syncnfs"))
    rc = kovaSyncNFS(v, nodeP, 0, nullptr);
  else if (map)
  {
    const ext_cred_t root = {};
    rc = kovaMmap(v, nodeP, osNodeP, &root, nullptr, static_cast<uint32_t>(parseNum(argv[3])),
                  static_cast<uint32_t>(parseNum(argv[4])), 0, 4096);
  }
  else
  {
    rc = kovaUnmap(v, nodeP, static_cast<int>(parseNum(argv[3])));
    // The mapping's reference goes with it.
    if (rc == 0)
      cxiPutOSNode(osNodeP);
  }
  putSigned(out, outLen, "rc ", rc);
  putSigned(out, outLen, " opens ", before);
  putSigned(out, outLen, " ", __atomic_load_n(&nodeP->openCount, __ATOMIC_ACQUIRE));
  putSigned(out, outLen, " maps ", nodeP->mapRdCount);
  putSigned(out, outLen, " ", nodeP->mapWrCount);
  cxiPutOSNode(osNodeP);
  return 0;
}

struct TestHook
{
  const char *name;
  int (*run)(int argc, const char *const *argv, char *out, int outLen);
  const char *usage;
};

// The hooks by name, `hook NAME ARG...` on the host's admin socket; a name
// may have several entries that take different arguments.
const TestHook testHooks[] = {
    {"gate", hookGate, "gate N open|close"},
    {"pud", hookPud, "pud PAGES MS|gN"},
    {"mbsend", hookMbsend, "mbsend COUNT VALUE [TYPE]"},
    {"mbbench", hookMbbench, "mbbench COUNT"},
    {"mxloop", hookMxloop, "mxloop COUNT"},
    {"mb", hookMb, "mb"},
    {"mbget", hookMbget, "mbget WAIT MS|gN"},
    {"elog", hookElogGen, "elog gen FILE LINE RC REASON TAG DATA EXPR [COUNT]"},
    {"elog", hookElogSpec, "elog spec ID FORMAT ARG..."},
    {"elog", hookElogTag, "elog tag"},
    {"kassert", hookKassert, "kassert FILE LINE EXPR [DATA]"},
    {"vfsuse", hookVfsuse, "vfsuse MOUNTID"},
    {"sockdeque", hookSockdeque, "sockdeque COUNT"},
    {"inodetime", hookInodetime, "inodetime"},
    {"uitrunc", hookUitrunc, "uitrunc"},
    {"poke", hookPoke, "poke ADDR VALUE"},
    {"peek", hookPeek, "peek ADDR"},
    {"pages", hookPages, "pages"},
    {"seg", hookSeg, "seg"},
    {"kmutex", hookKmutex, "kmutex init|lock|word MUTEX [NAME|MS|gN]"},
    {"eventwords", hookEventwords, "eventwords fail|ok"},
    {"kcond", hookKcond, "kcond init|wait|signal|broadcast|count COND MUTEX [ERR]"},
    {"remapids", hookRemapids, "remapids NUIDS UID NGIDS GID"},
    {"remapcred", hookRemapcred, "remapcred UID GID NGROUPS"},
    {"diskio", hookDiskio, "diskio run|MS|gN"},
    {"inflight", hookInflight, "inflight SLOT"},
    {"daemon", hookDaemon, "daemon"},
    {"hold", hookHold, "hold MS|gN"},
    {"mempool", hookMempool, "mempool alloc SIZE|free ADDR|check|buckets"},
    {"shalloc", hookShalloc, "shalloc POOL SIZE DURATION"},
    {"shfree", hookShfree, "shfree POOL ADDR"},
    {"pool", hookPool, "pool POOL"},
    {"subpool", hookSubpool, "subpool alloc|one|free|show INDEX [COUNT|ADDR...]"},
    {"objtypes", hookObjtypes, "objtypes"},
    {"failcount", hookFailcount, "failcount NODEADDR"},
    {"nodetable", hookNodetable, "nodetable"},
    {"nfscache", kxNfsTestHook, "nfscache"},
    {"nfs", kxNfsTestHook, "nfs get|release|show N [FLAGS]|fill FROM COUNT FLAGS|drop FROM COUNT|rights|oi|age FROM COUNT V|pass|pause 1|0|opens|bump SLOT|getino INO FLAGS|releaseino INO|openino INO FLAGS [MS|gN]"},
    {"findactor", hookFindactor, "findactor INODE SNAP ARGINODE ARGSNAP"},
    {"invalnode", hookInvalnode, "invalnode INO WHAT"},
    {"nodeflags", hookNodeflags, "nodeflags INO SNAP"},
    {"nfsiget", kxNfsTestHook, "nfsiget INO GEN"},
    {"grace", kxNfsTestHook, "grace [V]"},
    {"swapd", hookSwapd, "swapd queue INO MS|gN|show"},
    {"uncache", hookSwapd, "uncache"},
    {"mapslot", hookMapslot, "mapslot INO map WRITABLE SETUP|unmap FLAGS|syncnfs|flushlock, mapslot service 0|1"},
    {"mmap", hookMmap, "mmap lock WAITMASK BITS MS|gN|cancel V|show"},
    {"pager", kxPagerTestHook,
     "pager ctl OP VALUE|info|mapped DELTA|io INO read|write OFFSET COUNT sync|async [FILL] [oS]|hold INO BITS MS|gN|"
     "flush INO OPTION|flushrec INO own|other|none OPTION|ismapped INO|open INO|close S|stall G|off|pastcache 0|1"},
    {"vinfo", hookVinfo, "vinfo list|use|discard|show [ADDR]"},
    {"kreq", kxRequestTestHook,
     "kreq mount NAME OPTS|- PID ID RO [LEN]|unmount ID FORCE|sync WAIT FSID|syncfull|mtime|ireadx|diskaddr|cred NGROUPS"},
    {"lk", kxLockTestHook,
     "lk sg ADDR|lookup KEY FLAGS|flookup KEY FLAGS|fkeep KEY FLAGS|frele KEY|lock KEY MODE FLAGS N MS|gN|churn KEY MODE COUNT|"
     "change KEY HAVE WANT FLAGS MS|gN|vlock KEY MODE FLAGS MS|gN|downgrade KEY HAVE WANT MS|gN MS|gN|"
     "token KEY MODE|status KEY S|fetch KEY MODE LEN|show KEY|lastunlock KEY MODE|stats"},
    {"dirblock", hookDirblock, "dirblock STEPS SEED BLOCKSIZE ALIGNSHIFT SECTORSIZE WIDE"},
    {"sg", kxMountTestHook, "sg make NAME|show SG|tables SG [outside]"},
    {"mnt", kxMountTestHook,
     "mnt fake MOUNTPOINT SG|mount DEV MOUNTPOINT ID SHAREID|show MOUNTID|op MOUNTID MS|gN|statfs MOUNTID|"
     "sync MOUNTID...|unmount MOUNTID FORCE|finish MOUNTID"},
    {"rd", kxReadTestHook, "rd args OFFSET COUNT none|gone|version|index|ctx INO CONTEXT|data INO OFFSET COUNT [OFFSET2 COUNT2]|dio INO OFFSET COUNT NVEC SKEW|stats|dirstats [INO]"},
    {"wr", kxWriteTestHook, "wr args OFFSET COUNT none|gone|version|index|data INO OFFSET COUNT|pair N|stats"},
    {"sa", kxAttrTestHook, "sa type INO TYPE|clear INO OFLAGS OFFSET LENGTH|prealloc INO OFLAGS OFFSET LENGTH|trunc INO OFLAGS SIZE"},
    {"dmunmount", kxDmUnmountTestHook, "dmunmount nomem N"},
    {"ns", kxNsTestHook, "ns mkdir|mknod NAME MODE NGROUPS|symlink NAME TARGETLEN NGROUPS|rmdir|remove|link NAME INO NGROUPS|rename|renamesame FROM/TO INO NGROUPS"},
    {"open", kxOpenTestHook, "open stats|ino INO FLAGS IFLAGS WRITTEN"},
    {"smb", kxSmbTestHook, "smb open INO FLAGS|ctl SLOT CMD BITS|state SLOT|oplock SLOT ACCESS WANT|close SLOT"},
    {"flock", kxFileLockTestHook, "flock lock INO MODE GEN FLAGS HOLD|upgrade INO HAVE WANT|waiters INO|place INO|own"},
    {"dm", kxDmTestHook, "dm seq COUNT [MS|gN]|seqahead|seqlast|addsession SID INFO|sessions"},
};

}  // namespace

long kxHookNum(const char *s)
{
  return parseNum(s);
}

void kxHookPut(char *out, int outLen, const char *label, unsigned long v, bool hex)
{
  put(out, outLen, label, v, hex);
}

void kxHookPutSigned(char *out, int outLen, const char *label, long v)
{
  putSigned(out, outLen, label, v);
}

bool kxHookValidHold(const char *arg)
{
  return validHold(arg);
}

void kxHookHoldFor(const char *arg)
{
  holdFor(arg);
}

void kxHookAppend(char *out, int outLen, const char *text)
{
  appendText(out, outLen, text);
}

int kxHookFirstMountNode(const char *inoArg, kovaVfsData_t **vP, void **osNodePP, kovaNode_t **nodePP, char *out,
                         int outLen)
{
  return firstMountNode(inoArg, vP, osNodePP, nodePP, out, outLen);
}

int kxTestHook(int argc, const char *const *argv, char *out, int outLen)
{
  if (outLen > 0)
    out[0] = '\0';
  if (argc < 1)
    return EINVAL;
  bool known = false;
  for (const TestHook &h : testHooks)
  {
    if (!kxHookIs(h.name, argv[0]))
      continue;
    known = true;
    int rc = h.run(argc, argv, out, outLen);
    if (rc != kNoMatch)
      return rc;
  }
  // Unknown, or no entry takes these arguments: the usage of the name's
  // entries, or of all.
  if (outLen > 0)
    out[0] = '\0';
  for (const TestHook &h : testHooks)
    if (!known || kxHookIs(h.name, argv[0]))
    {
      appendText(out, outLen, out[0] == '\0' ? "usage: " : "; ");
      appendText(out, outLen, h.usage);
    }
  return EINVAL;
}
