// disktool: the daemon's start-up up to its mailboxes and page pool, inside
// a node, then disk operations through Disk::doIO on the real host, for the
// whole-system tests and the benchmark.  It runs as the daemon does.
//
//   disktool POOLMB OP...
//
// Operations, run in order on one disk (each prints one line):
//   open NAME DRIVER SECTORSIZE FLAGS DASIZE
//                          "open rc=R devType=C devSubT=C total=N maxreq=N track=N"
//                          DASIZE 6 or 12 opens for a stripe group with that
//                          disk address size, 0 outside one
//   size N                 sets diskSize ("size ok")
//   write SECTOR N BYTE    fills N sectors with BYTE and writes them ("write rc=R")
//   read SECTOR N          "read rc=R first=0xBB same=0|1" (all bytes equal the first)
//   readfail SECTOR N      reads from the error-path pools ("read rc=R")
//   invalidate BYTE        "invalidate rc=R"
//   calcsize               "calcsize rc=R size=N"
//   arm POINT COUNT        arms a trigger point; POINT "diskError" etc. names this disk's
//   display                Disk::display and the history
//   close                  "close rc=R"
//   bench MB               sequential 1 MB writes then reads of MB megabytes from byte 8192:
//                          "bench write MB/s=F read MB/s=F"
//   raw                    the module's commands 27, 26, 25, 8 and 12 on records built
//                          here for the open disk, one line each (see rawCommands)
//   rawbench PATH MB       the same on the device itself with O_DIRECT (an
//                          aligned buffer, no scheduler): "rawbench write MB/s=F read MB/s=F"
//   randbench N            N reads of 4 KiB at random 4 KiB-aligned places of the disk's
//                          first 256 MiB (places no earlier pass read, see randomPlaces):
//                          "randbench reads/s=F us=F"
//   rawrand PATH N         as randbench, on the device itself with O_DIRECT:
//                          "rawrand reads/s=F us=F"
//   prand N T              randbench's N reads shared among T threads at once (1..64):
//                          "prand reads/s=F us=F"
//   prawrand PATH N T      the same on the device itself with O_DIRECT:
//                          "prawrand reads/s=F us=F"
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qx/classes/basic/MonotonicClock.h"
#include "qx/disk/Disk.h"
#include "qx/disk/DiskIOHistory.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/disk/diskdescr.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Mailbox.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/daemonGlobals.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tasking/linux/lowMemory.h"
#include "qx/tasking/tests/toolDaemon.h"
#include "qx/tasking/mbTables.h"
#include "qx/tasking/tests/daemonTestSupport.h"

namespace {

// A kernel call whose success the following lines rely on: a failure is
// printed, so that the test sees it.
void must(int rc, const char *what)
{
  if (rc != 0)
    printf("%s failed rc=%d\n", what, rc);
}

int gArgc = 0;
char **gArgv = nullptr;
char *ppStart = nullptr;
char *ppEnd = nullptr;

[[noreturn]] void finish(int rc)
{
  fflush(stdout);
  DaemonShuttingDown = 1;
  _exit(rc);
}

int diskNum(const Disk *d)
{
  return d->diskIndex == -1 ? -1 : d->diskIndex + 1;
}

// The byte offsets of the next n random reads inside `bytes`: every pass
// (disk or raw device) goes on through one fixed shuffle of the 4 KiB
// places, so that no pass reads a place an earlier one read until the
// shuffle is used up (a device that keeps what it read lately would
// otherwise favour whichever pass comes second).
std::vector<int64_t> randomPlaces(int n, int64_t bytes)
{
  static std::vector<int64_t> shuffle;
  static size_t next = 0;
  // Past the first 4 KiB: sector 0 is refused by the disk layer.
  int64_t slots = bytes / 4096 - 2;
  if (slots <= 0)
    return {};
  if (shuffle.size() != static_cast<size_t>(slots))
  {
    shuffle.resize(static_cast<size_t>(slots));
    for (int64_t k = 0; k < slots; k++)
      shuffle[static_cast<size_t>(k)] = (1 + k) * 4096;
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t k = shuffle.size() - 1; k > 0; k--)
    {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::swap(shuffle[k], shuffle[x % (k + 1)]);
    }
    next = 0;
  }
  std::vector<int64_t> at;
  for (int k = 0; k < n; k++)
  {
    at.push_back(shuffle[next]);
    next = (next + 1) % shuffle.size();
  }
  return at;
}

double seconds() { return monotonicNs() / 1e9; }

// Runs read(k) for every k in at on T threads at once, thread t taking
// every T-th; the seconds it took, or -1 when a read failed.
double readsOnThreads(const std::vector<int64_t> &at, int T, const std::function<bool(int, int64_t)> &read)
{
  std::atomic<bool> ok{true};
  std::vector<std::unique_ptr<Job>> jobs;
  for (int t = 0; t < T; t++)
    jobs.emplace_back(new Job([&, t] {
      for (size_t k = static_cast<size_t>(t); k < at.size() && ok; k += static_cast<size_t>(T))
        if (!read(t, at[k]))
          ok = false;
    }));
  double t0 = seconds();
  for (auto &j : jobs)
    j->start();
  for (auto &j : jobs)
    j->done.wait();
  double t = seconds() - t0;
  return ok ? t : -1;
}

struct RawRecords
{
  DaemonMailbox *parentMb = nullptr;
  DaemonMailbox *doioMb[2] = {};
  MBIOParms *parent() { return reinterpret_cast<MBIOParms *>(parentMb); }
  MBDoDiskIOParms *doio(int i) { return reinterpret_cast<MBDoDiskIOParms *>(doioMb[i]); }
};

// A parent with two request blocks for the disk's device: one sector each.
void rawFill(RawRecords &r, Disk *d, Buffer *bufP, DiskOperation op, int devLow)
{
  MBIOParms *p = r.parent();
  p->nSectors = 1;
  p->nBytes = d->getSectorSize();
  p->dataP = bufP->getDataAddr();
  p->bufP = 0;
  p->completionWaiting = 0;
  p->completedHeadP = p->completedTailP = 0;
  p->nCompleted = 0;
  for (int i = 0; i < 2; i++)
  {
    MBDoDiskIOParms *q = r.doio(i);
    q->parentP = ioWord(p);
    q->op = op;
    q->devId[0] = static_cast<uint32_t>(devLow);
    q->devId[1] = d->devId[1];
    q->sectorSize = d->getSectorSize();
    q->ioBufOffset = 0;
    q->dmsIndex = DMS_COMMON_INDEX;
    q->err = -1;
    q->resid = 0;
    q->endTime = HiResTime();
  }
}

uint32_t waited = 0;
std::atomic<int> waitRc{-1};
Latch *waiterStarted = nullptr;
void waiterBody(void *arg)
{
  auto *r = static_cast<RawRecords *>(arg);
  waiterStarted->open();
  waitRc = kxAwaitIOCompletion(ioWord(r->parent()), &waited);
}

// The module's disk commands straight, for what Disk::doIO never shows.
void rawCommands(Disk *d, Buffer *bufP)
{
  RawRecords r;
  if (DaemonMailbox::getFree(MBDaemonIO, &r.parentMb) != E_OK ||
      DaemonMailbox::getFree(MBDaemonDiskIO, &r.doioMb[0]) != E_OK ||
      DaemonMailbox::getFree(MBDaemonDiskIO, &r.doioMb[1]) != E_OK)
  {
    printf("raw no records\n");
    finish(1);
  }
  MBIOParms *p = r.parent();
  uint32_t pK = ioWord(p), q0 = ioWord(r.doio(0)), q1 = ioWord(r.doio(1)), got = 0;
  int devLow = static_cast<int>(d->devId[0]);

  rawFill(r, d, bufP, DiskRead, devLow);
  int rc = kxStartIO(q0, 0, 0);
  int rc2 = kxAwaitIOCompletion(pK, &got);
  printf("raw 27 read0 rc=%d err=%d resid=%d time=%d await=%d same=%d\n", rc, r.doio(0)->err,
         r.doio(0)->resid, r.doio(0)->endTime.tv_sec != 0, rc2, got == q0);
  rawFill(r, d, bufP, DiskWrite, devLow);
  printf("raw 27 write0 rc=%d queued=%d\n", kxStartIO(q0, 0, 0), p->nCompleted);
  // Two transfers, collected in queue order.
  rawFill(r, d, bufP, DiskRead, devLow);
  must(kxStartIO(q1, 9, 0), "StartIO");
  must(kxStartIO(q0, 8, 0), "StartIO");
  uint32_t a = 0, b = 0;
  must(kxAwaitIOCompletion(pK, &a), "AwaitIOCompletion");
  must(kxAwaitIOCompletion(pK, &b), "AwaitIOCompletion");
  printf("raw 26 order=%s\n", a == q1 && b == q0 ? "q1,q0" : "wrong");
  // A request queued with 25 is returned next.
  must(kxQueueCompletedIO(q0, pK), "QueueCompletedIO");
  got = 0;
  must(kxAwaitIOCompletion(pK, &got), "AwaitIOCompletion");
  printf("raw 25 next=%d\n", got == q0);
  // A missing device and a transfer past the end: the error in the request.
  rawFill(r, d, bufP, DiskRead, 0x7FFF);
  rc = kxStartIO(q0, 8, 0);
  must(kxAwaitIOCompletion(pK, &got), "AwaitIOCompletion");
  printf("raw missing rc=%d err=%d resid=%d\n", rc, r.doio(0)->err, r.doio(0)->resid);
  rawFill(r, d, bufP, DiskRead, devLow);
  uint64_t past = static_cast<uint64_t>(d->totalSectors) + 10;
  rc = kxStartIO(q0, static_cast<uint32_t>(past), static_cast<uint32_t>(past >> 32));
  must(kxAwaitIOCompletion(pK, &got), "AwaitIOCompletion");
  printf("raw past rc=%d err=%d resid=%d\n", rc, r.doio(0)->err, r.doio(0)->resid);
  // 12: the geometry.
  uint64_t dev = d->getDevId();
  DiskInfoReply info = {};
  rc = kxGetDiskInfo(&dev, &info);
  printf("raw 12 rc=%d bytes=%llu sectorsize=%u\n", rc,
         (static_cast<unsigned long long>(info.bytesHigh) << 32) | info.bytesLow, info.sectorSize);
  // I/O off: a new wait ends at once with 307; a waiter already asleep
  // stays asleep until a completion, then answers 307.
  Latch started;
  waiterStarted = &started;
  rawFill(r, d, bufP, DiskRead, devLow);
  newThread(113, waiterBody, &r, ThPoolNone);
  started.wait();
  // Asleep in the module: it marks the queue under the I/O lock and
  // sleeps before giving that lock up, and switching I/O off takes the
  // same lock, so once the mark is seen the switch cannot come first.
  auto asleep = [p] { return waitRc == -1 && __atomic_load_n(&p->completionWaiting, __ATOMIC_SEQ_CST) == 1; };
  eventually(asleep);
  must(kxEnableIO(0), "EnableIO");
  printf("raw 8 off wait=%d\n", kxAwaitIOCompletion(pK, &got));
  printf("raw asleep=%d\n", eventually(asleep) ? 1 : 0);
  must(kxQueueCompletedIO(q0, pK), "QueueCompletedIO");
  eventually([] { return waitRc != -1; });
  printf("raw woken=%d\n", waitRc.load());
  printf("raw 27 off=%d\n", kxStartIO(q0, 8, 0));
  must(kxEnableIO(1), "EnableIO");
  p->completedHeadP = p->completedTailP = 0;
  p->nCompleted = 0;
  r.doioMb[1]->dFree();
  r.doioMb[0]->dFree();
  r.parentMb->dFree();
}

void mainThreadBody(int)
{
  initPagePool(ppStart, ppEnd);
  if (Disk::classInit() != E_OK)
  {
    printf("classInit failed\n");
    finish(1);
  }
  DiskDescReadersInit();
  Disk *d = nullptr;
  StripeGroup *sg = nullptr;
  const int maxBytes = 1 << 20;
  Buffer *bufP = newBuffer(maxBytes, btData, FIRST_STEALABLE_FUNCTION, nullptr, 0, 0);
  if (bufP == nullptr)
  {
    printf("no buffer\n");
    finish(1);
  }
  char *data = dataOf(bufP);
  for (int i = 2; i < gArgc;)
  {
    std::string op = gArgv[i++];
    auto arg = [&](int k) { return i + k < gArgc ? gArgv[i + k] : "0"; };
    if (op == "open")
    {
      Errno err = E_OK;
      int flags = atoi(arg(3));
      int daSize = atoi(arg(4));
      if (daSize != 0)
      {
        sg = new StripeGroup("fs1", nullptr, &err);
        sg->useNsdServer = NsdAccessAsNeeded;
        sg->sgDesc.diskAddrSize = daSize;
      }
      d = new Disk(arg(0), arg(1), atoi(arg(2)), sg, sg != nullptr ? 0 : -1, &err, 0, ftUnknown);
      if (err == E_OK)
        err = d->devOpen(sg, flags, nullptr, nullptr, nullptr);
      printf("open rc=%d devType=%c devSubT=%c total=%lld maxreq=%d track=%d\n", err,
             d->devType ? d->devType : '-', d->devSubT ? d->devSubT : '-',
             static_cast<long long>(d->totalSectors), d->maxRequestSectors, d->trackBoundarySectors);
      i += 5;
    }
    else if (op == "size")
    {
      d->diskSize = atoll(arg(0));
      printf("size ok\n");
      i += 1;
    }
    else if (op == "write")
    {
      long long sector = atoll(arg(0));
      int n = atoi(arg(1));
      memset(data, static_cast<int>(strtol(arg(2), nullptr, 0)), static_cast<size_t>(n * d->getSectorSize()));
      Errno err = d->doIO(DiskWrite, diskNum(d), sector, n, bufP, btData, nullptr, nullptr, 0, IOF_HISTORY,
                          0, 0, -1, 0);
      printf("write rc=%d\n", err);
      i += 3;
    }
    else if (op == "read" || op == "readfail")
    {
      long long sector = atoll(arg(0));
      int n = atoi(arg(1));
      int len = n * d->getSectorSize();
      memset(data, 0xEE, static_cast<size_t>(len));
      Errno err = d->doIO(DiskRead, diskNum(d), sector, n, bufP, btData, nullptr, nullptr, 0,
                          op == "read" ? IOF_HISTORY : IOF_ERROR_PATH, 0, 1, -1, 0);
      bool same = true;
      for (int k = 1; k < len; k++)
        same = same && data[k] == data[0];
      if (op == "read")
        printf("read rc=%d first=0x%02x same=%d\n", err, static_cast<unsigned char>(data[0]), same ? 1 : 0);
      else
        printf("read rc=%d\n", err);
      i += 2;
    }
    else if (op == "invalidate")
    {
      Buffer *one = newBuffer(d->getSectorSize(), btDiskDesc, 0, nullptr, 0, 0);
      memset(dataOf(one),
             static_cast<int>(strtol(arg(0), nullptr, 0)), static_cast<size_t>(d->getSectorSize()));
      printf("invalidate rc=%d\n", d->invalidate(one));
      delete one;
      i += 1;
    }
    else if (op == "calcsize")
    {
      int64_t size = 0;
      Errno err = d->calcDiskSize(&size);
      printf("calcsize rc=%d size=%lld\n", err, static_cast<long long>(size));
    }
    else if (op == "arm")
    {
      std::string name = arg(0);
      const char *full = name == "diskError"       ? d->diskErrorName
                         : name == "diskSpecError" ? d->diskSpecErrorName
                         : name == "diskSlowdown"  ? d->diskSlowdownName
                                                   : arg(0);
      TriggerPoint::arm(full, atoi(arg(1)));
      printf("armed %s\n", full);
      i += 2;
    }
    else if (op == "display")
    {
      d->display();
      DiskIOHistory::theHistoryP->printQueue();
    }
    else if (op == "close")
    {
      Errno err = d->devClose(0, E_OK);
      printf("close rc=%d online=%d\n", err, d->online);
    }
    else if (op == "bench")
    {
      int mb = atoi(arg(0));
      int n = maxBytes / d->getSectorSize();
      // At 8 KiB, where rawbench writes: both move whole pages of the
      // device at the same places.
      int64_t base = 8192 / d->getSectorSize();
      memset(data, 0x3C, maxBytes);
      double t0 = seconds();
      for (int k = 0; k < mb; k++)
        if (Errno e = d->doIO(DiskWrite, diskNum(d), base + static_cast<int64_t>(k) * n, n, bufP, btData,
                              nullptr, nullptr, 0, 0, 0, 0, -1, 0))
        {
          printf("bench write rc=%d\n", e);
          finish(1);
        }
      double t1 = seconds();
      for (int k = 0; k < mb; k++)
        if (Errno e = d->doIO(DiskRead, diskNum(d), base + static_cast<int64_t>(k) * n, n, bufP, btData,
                              nullptr, nullptr, 0, 0, 0, 1, -1, 0))
        {
          printf("bench read rc=%d\n", e);
          finish(1);
        }
      double t2 = seconds();
      printf("bench write MB/s=%.1f read MB/s=%.1f\n", mb / (t1 - t0), mb / (t2 - t1));
      i += 1;
    }
    else if (op == "randbench")
    {
      int n = atoi(arg(0));
      int64_t bytes = std::min<int64_t>(256LL << 20, static_cast<int64_t>(d->totalSectors) * d->getSectorSize());
      std::vector<int64_t> at = randomPlaces(n, bytes);
      int per = 4096 / d->getSectorSize();
      double t0 = seconds();
      for (int64_t off : at)
        if (Errno e = d->doIO(DiskRead, diskNum(d), off / d->getSectorSize(), per, bufP, btData, nullptr,
                              nullptr, 0, 0, 0, 1, -1, 0))
        {
          printf("randbench read rc=%d\n", e);
          finish(1);
        }
      double t = seconds() - t0;
      if (at.empty())
        finish(1);
      printf("randbench reads/s=%.0f us=%.1f\n", at.size() / t, t * 1e6 / at.size());
      i += 1;
    }
    else if (op == "rawrand")
    {
      int n = atoi(arg(1));
      int fd = open(arg(0), O_RDONLY | O_DIRECT);
      void *raw = nullptr;
      if (fd < 0 || posix_memalign(&raw, 4096, 4096) != 0)
      {
        printf("rawrand open failed\n");
        finish(1);
      }
      off_t size = lseek(fd, 0, SEEK_END);
      std::vector<int64_t> at = randomPlaces(n, std::min<int64_t>(256LL << 20, size));
      double t0 = seconds();
      for (int64_t off : at)
        if (pread(fd, raw, 4096, off) != 4096)
          finish(1);
      double t = seconds() - t0;
      if (at.empty())
        finish(1);
      printf("rawrand reads/s=%.0f us=%.1f\n", at.size() / t, t * 1e6 / at.size());
      free(raw);
      close(fd);
      i += 2;
    }
    else if (op == "prand" || op == "prawrand")
    {
      const bool raw = op == "prawrand";
      int n = atoi(arg(raw ? 1 : 0));
      int T = atoi(arg(raw ? 2 : 1));
      int fd = raw ? open(arg(0), O_RDONLY | O_DIRECT) : -1;
      void *rawBuf = nullptr;
      if (T < 1 || T > 64 || (raw && (fd < 0 || posix_memalign(&rawBuf, 4096, 64 * 4096) != 0)))
      {
        printf("%s: bad arguments or open failed\n", op.c_str());
        finish(1);
      }
      int64_t bytes = raw ? std::min<int64_t>(256LL << 20, lseek(fd, 0, SEEK_END))
                          : std::min<int64_t>(256LL << 20, static_cast<int64_t>(d->totalSectors) * d->getSectorSize());
      std::vector<int64_t> at = randomPlaces(n, bytes);
      const int ss = raw ? 512 : d->getSectorSize();
      double t = readsOnThreads(at, T, [&](int th, int64_t off) {
        if (raw)
          return pread(fd, static_cast<char *>(rawBuf) + th * 4096, 4096, off) == 4096;
        return d->doIO(DiskRead, diskNum(d), off / ss, 4096 / ss, bufP, btData, nullptr, nullptr, th * 4096, 0, 0,
                       1, -1, 0) == E_OK;
      });
      if (at.empty() || t <= 0)
      {
        printf("%s read failed\n", op.c_str());
        finish(1);
      }
      printf("%s reads/s=%.0f us=%.1f\n", op.c_str(), at.size() / t, t * 1e6 / at.size());
      free(rawBuf);
      if (fd >= 0)
        close(fd);
      i += raw ? 3 : 2;
    }
    else if (op == "raw")
      rawCommands(d, bufP);
    else if (op == "rawbench" || op == "rawbenchpool")
    {
      int mb = atoi(arg(1));
      int fd = open(arg(0), O_RDWR | O_DIRECT);
      if (fd < 0)
        fd = open(arg(0), O_RDWR | O_DSYNC);
      void *raw = nullptr;
      if (op == "rawbenchpool")
        raw = data;
      else if (posix_memalign(&raw, 4096, maxBytes) != 0)
        raw = nullptr;
      if (fd < 0 || raw == nullptr)
      {
        printf("rawbench open failed\n");
        finish(1);
      }
      memset(raw, 0x3C, maxBytes);
      const off_t base = 8192;
      double t0 = seconds();
      for (int k = 0; k < mb; k++)
        if (pwrite(fd, raw, maxBytes, base + static_cast<off_t>(k) * maxBytes) != maxBytes)
          finish(1);
      double t1 = seconds();
      for (int k = 0; k < mb; k++)
        if (pread(fd, raw, maxBytes, base + static_cast<off_t>(k) * maxBytes) != maxBytes)
          finish(1);
      double t2 = seconds();
      printf("%s write MB/s=%.1f read MB/s=%.1f\n", op.c_str(), mb / (t1 - t0), mb / (t2 - t1));
      if (raw != data)
        free(raw);
      close(fd);
      i += 2;
    }
    else
    {
      printf("unknown op %s\n", op.c_str());
      finish(2);
    }
  }
  printf("done\n");
  finish(0);
}

int mainBody(int argc, char **argv)
{
  if (argc < 2)
    return 2;
  gArgc = argc;
  gArgv = argv;
  PagePoolSize = static_cast<int64_t>(atoi(argv[1])) << 20;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (startToolAsDaemon("disktool", &ppStart, &ppEnd) != 0)
    return 1;
  Errno err = Mailbox::initializePhase1();
  if (err == E_OK)
  {
    registerStartupMailboxHandlers();
    err = Mailbox::initializePhase2();
  }
  if (err != E_OK)
  {
    printf("mailboxes failed %d\n", err);
    return 1;
  }
  must(kxEnableIO(1), "EnableIO");
  Thread::classInit(mainThreadBody, 0);
}

}  // namespace

int main(int argc, char **argv)
{
  // The token memory lies at 0x30000000: the heap must not start there.
  keepHeapStartFixed(argv);
  return Thread::runInitialThread(mainBody, argc, argv);
}
