// Test hooks: module code that tests run on kernel threads of the host
// through its admin socket.  They drive the same functions the kernel paths
// use; nothing in the module calls them.
#include "qx/kernext/kxTestHooks.h"

#include <errno.h>

#include "qx/kernext/MemPool.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxPending.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/tasking/synch.h"
#include "qx/kernext/mbKernel.h"

namespace {

int admissionOrder = 0;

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

bool is(const char *a, const char *b)
{
  return __builtin_strcmp(a, b) == 0;
}

}  // namespace

int kxTestHook(int argc, const char *const *argv, char *out, int outLen)
{
  if (outLen > 0)
    out[0] = '\0';
  if (argc < 1)
    return EINVAL;
  const char *op = argv[0];
  if (is(op, "pud") && argc == 3)
  {
    // Hold the segment, declare pages, keep them for a while.
    KernelOperation kop;
    Errno err = kop.holdDaemonSeg(nullptr, 1);
    if (err != E_OK)
    {
      put(out, outLen, "hold ", err);
      return 0;
    }
    kop.reDeclarePageUsage(static_cast<int32_t>(parseNum(argv[1])));
    int order = __atomic_add_fetch(&admissionOrder, 1, __ATOMIC_SEQ_CST);
    put(out, outLen, "admitted ", order);
    long ms = parseNum(argv[2]);
    if (ms > 0)
      cxiSleep(static_cast<int>(ms));
    return 0;
  }
  if (is(op, "mbsend") && argc == 3)
  {
    // Sends N no-op requests of class 4, each carrying a value the test
    // daemon answers with value + 1; reports the last answer and the time.
    long n = parseNum(argv[1]);
    uint32_t value = static_cast<uint32_t>(parseNum(argv[2]));
    cxiTimeStruc_t t0, t1;
    cxiGetTOD(&t0);
    Errno err = E_OK;
    uint32_t reply = 0;
    for (long i = 0; i < n && err == E_OK; i++)
    {
      KernelMailbox *mbP;
      err = KernelMailbox::getFree(nullptr, MBKernelWorker, true, &mbP, 12);
      if (err != E_OK)
        break;
      auto *words = reinterpret_cast<uint32_t *>(mbP->parms());
      words[0] = value;
      words[1] = 0xFFFFFFFFu;  // unwritten reply reads as an error
      err = mbP->sendToDaemonWithReply();
      reply = words[1];
      mbP->kFree();
    }
    cxiGetTOD(&t1);
    unsigned long us = (t1.tv_sec - t0.tv_sec) * 1000000ul + t1.tv_nsec / 1000 - t0.tv_nsec / 1000;
    put(out, outLen, "rc ", static_cast<unsigned long>(err));
    put(out, outLen, " reply ", reply, true);
    put(out, outLen, " us ", us);
    return 0;
  }
  if (is(op, "mbget") && argc == 3)
  {
    // Takes a class-4 record (waiting or not), keeps it a while, frees it.
    KernelMailbox *mbP;
    Errno err = KernelMailbox::getFree(nullptr, MBKernelWorker, parseNum(argv[1]) != 0, &mbP, 0);
    put(out, outLen, "rc ", static_cast<unsigned long>(err));
    if (err == E_OK)
    {
      long ms = parseNum(argv[2]);
      if (ms > 0)
        cxiSleep(static_cast<int>(ms));
      mbP->kFree();
    }
    return 0;
  }
  if (is(op, "poke") && argc == 3)
  {
    *reinterpret_cast<uint32_t *>(parseNum(argv[1])) = static_cast<uint32_t>(parseNum(argv[2]));
    return 0;
  }
  if (is(op, "peek") && argc == 2)
  {
    put(out, outLen, "", *reinterpret_cast<const uint32_t *>(parseNum(argv[1])), true);
    return 0;
  }
  if (is(op, "pages") && argc == 1)
  {
    put(out, outLen, "available ", nPagesAvailable);
    put(out, outLen, " declared ", nPagesDeclared);
    put(out, outLen, " holds ", SegmentHoldCount);
    return 0;
  }
  if (is(op, "seg") && argc == 1)
  {
    put(out, outLen, "mappings ", static_cast<unsigned long>(kxMappingCount));
    put(out, outLen, " kbase ", SharedSegmentKernelBase, true);
    put(out, outLen, " window ", SharedSegmentSwizzledSize, true);
    put(out, outLen, " ubase ", SharedSegmentSwizzledBase, true);
    put(out, outLen, " base ", SharedSegmentBase, true);
    if (SharedSegmentBase != 0)
    {
      const uint32_t *hdr = reinterpret_cast<const uint32_t *>(static_cast<uintptr_t>(SharedSegmentBase));
      put(out, outLen, " magic ", hdr[0], true);
      put(out, outLen, " version ", hdr[1]);
    }
    put(out, outLen, " canmap ", static_cast<unsigned long>(CanMapSharedSeg));
    put(out, outLen, " needunmap ", static_cast<unsigned long>(NeedToUnmapSharedSeg));
    put(out, outLen, " holds ", static_cast<unsigned long>(SegmentHoldCount));
    return 0;
  }
  if (is(op, "kmutex") && argc >= 3)
  {
    auto *m = reinterpret_cast<ThMutex *>(parseNum(argv[2]));
    if (is(argv[1], "init") && argc == 4)
      m->construct(static_cast<MutexName>(parseNum(argv[3])));
    else if (is(argv[1], "lock") && argc == 4)
    {
      Errno err = m->kAcquire();
      put(out, outLen, "acquire ", err);
      if (err == E_OK)
      {
        long ms = parseNum(argv[3]);
        if (ms > 0)
          cxiSleep(static_cast<int>(ms));
        m->release();
      }
    }
    else if (is(argv[1], "word"))
    {
      put(out, outLen, "word ", m->lockWord, true);
      put(out, outLen, " event ", m->mutexEventWordP, true);
    }
    else
      return EINVAL;
    return 0;
  }
  if (is(op, "kcond") && argc >= 4)
  {
    auto *c = reinterpret_cast<ThCond *>(parseNum(argv[2]));
    auto *m = reinterpret_cast<ThMutex *>(parseNum(argv[3]));
    if (is(argv[1], "init"))
      c->construct(m, 1);
    else if (is(argv[1], "wait"))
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
    else if (is(argv[1], "signal") || is(argv[1], "broadcast"))
    {
      Errno err = m->kAcquire();
      if (err == E_OK)
      {
        if (is(argv[1], "signal"))
          c->signal();
        else
          c->broadcast(argc > 4 ? static_cast<Errno>(parseNum(argv[4])) : E_OK);
        m->release();
      }
      put(out, outLen, "signal ", err);
    }
    else if (is(argv[1], "count"))
      put(out, outLen, "waitCount ", static_cast<unsigned long>(c->waitCount));
    else
      return EINVAL;
    return 0;
  }
  if (is(op, "hold") && argc == 2)
  {
    KernelOperation kop;
    Errno err = kop.holdDaemonSeg(nullptr, 1);
    put(out, outLen, "hold ", err);
    long ms = parseNum(argv[1]);
    if (err == E_OK && ms > 0)
      cxiSleep(static_cast<int>(ms));
    return 0;
  }
  if (is(op, "mempool") && argc >= 2)
  {
    if (is(argv[1], "alloc") && argc == 3)
      put(out, outLen, "", reinterpret_cast<unsigned long>(pool.BlockAlloc(static_cast<uint32_t>(parseNum(argv[2])))), true);
    else if (is(argv[1], "free") && argc == 3)
      put(out, outLen, "", static_cast<unsigned long>(pool.BlockFree(reinterpret_cast<void *>(parseNum(argv[2])))));
    else if (is(argv[1], "check"))
      put(out, outLen, "", static_cast<unsigned long>(pool.CheckConsistency() == 0 ? 0 : 1));
    else if (is(argv[1], "buckets"))
      put(out, outLen, "", static_cast<unsigned long>(pool.tableLength()));
    else
      return EINVAL;
    return 0;
  }
  return EINVAL;
}
