// synchtool: runs inside a node as the daemon does (daemon threads on the
// fixed stack area, a shared segment made through the window, the thread
// statistics in it) and drives mutexes and condition variables of that
// segment against kernel threads of the host, which the host's test hooks
// run on its admin socket.  For the whole-system tests and the timings.
//
//   synchtool hammer THREADS ROUNDS KTHREADS  daemon threads count under a segment
//                                             mutex while kernel threads take it and
//                                             hold it a millisecond; the daemon
//                                             threads go on past ROUNDS until every
//                                             kernel thread had it a few times
//   synchtool condkernel N                    kernel waits (kWait), daemon signals (4)
//   synchtool conddaemon N                    daemon waits (2), kernel signals
//   synchtool broadcast                       3 daemon and 3 kernel waiters, a kernel
//                                             broadcast of 5, a signal with no waiter
//   synchtool sigacquire                      SIGUSR1 to a daemon thread asleep in 16,
//                                             behind a kernel holder that keeps the
//                                             mutex until the thread sleeps again
//   synchtool sigwait                         SIGUSR1 to a daemon thread asleep in 2
//   synchtool timed                           a timed wait on a segment condition
//   synchtool private THREADS ROUNDS          a daemon-private mutex, between the lines
//                                             "BEGIN" and "END" on standard output; the
//                                             threads start while it is held, so that
//                                             they contend
//   synchtool bench N                         timings
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "qx/classes/basic/MonotonicClock.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/ThreadStats.h"
#include "qx/tasking/TimeoutWatcher.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tasking/daemonGlobals.h"
#include "qx/tasking/synch.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "qx/tasking/tests/testSegment.h"
#include "tests/support/ThreadState.h"

namespace {

const char *const adminPath = "/dev/cxiadm";
// Where the objects lie in the segment's first piece.
const int MutexOffset = 0x8000;
const int CondOffset = 0x8040;
const int CounterOffset = 0x8080;
const MutexName SegMutexName = 20;  // "Repair SG": no helper takes one
const CondvarName SegCondName = 64;  // "test condvar"

int toolArgc;
char **toolArgv;
char *root;
ThMutex *M;
ThCond *C;
char mHex[16], cHex[16];

uint64_t nowNs() { return uint64_t(monotonicNs()); }

uint32_t word(const uint32_t *w)
{
  return __atomic_load_n(w, __ATOMIC_ACQUIRE);
}

// One request on the host's admin socket.
std::string admin(const std::string &req)
{
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", adminPath);
  if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0)
  {
    if (fd >= 0)
      close(fd);
    return "error no host";
  }
  std::string r;
  if (send(fd, req.data(), req.size(), 0) >= 0)
  {
    std::vector<char> buf(1 << 16);
    ssize_t n = recv(fd, buf.data(), buf.size() - 1, 0);
    if (n > 0)
      r.assign(buf.data(), n);
  }
  close(fd);
  return r;
}

std::string hook(const std::string &args)
{
  return admin("hook " + args);
}

int hookBg(const std::string &args)
{
  std::string r = admin("hookbg " + args);
  return r.rfind("ok ", 0) == 0 ? atoi(r.c_str() + 3) : -1;
}

// The hook's answer once it is done ("" when it is not within eventually's
// limit).
std::string waitHook(int id)
{
  std::string r;
  if (!eventually([&] {
        r = admin("hookresult " + std::to_string(id));
        return r.rfind("ok done ", 0) == 0;
      }))
    return "";
  return r.substr(8, r.find('\n') - 8);
}

// Whether thread `tid` sleeps in a kernel call on a segment object whose
// event word is at `eventA`: on that word in the wait area, or in the call
// to the host when the daemon side cannot sleep there itself.
bool asleepInKernelCall(pid_t tid, uint32_t eventA)
{
  if (eventA != 0 && asleepOnWord(tid, reinterpret_cast<const void *>(static_cast<uintptr_t>(eventA))))
    return true;
  return asleepIn(tid, {SYS_poll, SYS_ppoll, SYS_recvfrom, SYS_recvmsg});
}

// Polls f until it holds; busy, so that the timings see short states.
bool spinUntil(const std::function<bool()> &f, int ms = 10000)
{
  uint64_t end = nowNs() + uint64_t(ms) * 1000000;
  while (!f())
    if (nowNs() > end)
      return false;
  return true;
}

// When the last wait command (2) of a daemon thread returned.
std::atomic<uint64_t> waitReturnedAt{0};
SynchKernelCalls realCalls;
int timedWaitCondvar(uint32_t condA)
{
  int rc = realCalls.waitCondvar(condA);
  if (condA == synchForm(C))
    waitReturnedAt = nowNs();
  return rc;
}

uint64_t stat(int offset)
{
  return ThreadStats::get(offset);
}

uint64_t nameStat(int which)
{
  return stat(TS_MUTEX_BY_NAME + 24 * SegMutexName + 8 * which);
}

int hammer(int threads, int rounds, int kthreads)
{
  auto *counter = reinterpret_cast<long *>(root + CounterOffset);
  *counter = 0;
  const int offsets[] = {TS_ACQ_KERNEL_FAST, TS_ACQ_KERNEL_GENERAL, TS_REL_KERNEL_FAST, TS_REL_KERNEL_GENERAL,
                         TS_ACQ_DAEMON_GENERAL, TS_REL_DAEMON_GENERAL};
  uint64_t before[6], names[3];
  for (int i = 0; i < 6; i++)
    before[i] = stat(offsets[i]);
  for (int k = 0; k < 3; k++)
    names[k] = nameStat(k);

  std::atomic<bool> done{false};
  std::atomic<int> kernelAcq{0}, kernelBad{0};
  std::atomic<long> increments{0};
  const int minKernelAcq = 4 * kthreads;
  std::vector<std::thread> kernel;
  for (int k = 0; k < kthreads; k++)
    kernel.emplace_back([&] {
      while (!done)
      {
        int id = hookBg(std::string("kmutex lock ") + mHex + " 1");
        std::string r = id >= 0 ? waitHook(id) : "";
        if (r.find("acquire 0") != std::string::npos)
          kernelAcq++;
        else
          kernelBad++;
      }
    });
  std::vector<std::unique_ptr<Job>> jobs;
  for (int t = 0; t < threads; t++)
  {
    jobs.push_back(std::make_unique<Job>([&] {
      long r = 0;
      for (; r < rounds || (kernelAcq < minKernelAcq && kernelBad == 0); r++)
      {
        M->acquire();
        long v = *counter;
        *counter = v + 1;
        M->release();
      }
      increments += r;
    }));
    if (jobs.back()->start() == nullptr)
      return 1;
  }
  for (auto &j : jobs)
    j->done.wait();
  done = true;
  for (auto &k : kernel)
    k.join();
  printf("hammer count=%ld expected=%ld kernelacq=%d kernelbad=%d word=0x%x event=0x%x\n", *counter,
         increments.load(), kernelAcq.load(), kernelBad.load(), word(&M->lockWord), M->mutexEventWordP);
  printf("hammer acqKernelFast=%llu acqKernelGeneral=%llu relKernelFast=%llu relKernelGeneral=%llu "
         "acqDaemonGeneral=%llu relDaemonGeneral=%llu acq=%llu miss=%llu sleep=%llu\n",
         (unsigned long long)(stat(offsets[0]) - before[0]), (unsigned long long)(stat(offsets[1]) - before[1]),
         (unsigned long long)(stat(offsets[2]) - before[2]), (unsigned long long)(stat(offsets[3]) - before[3]),
         (unsigned long long)(stat(offsets[4]) - before[4]), (unsigned long long)(stat(offsets[5]) - before[5]),
         (unsigned long long)(nameStat(0) - names[0]), (unsigned long long)(nameStat(1) - names[1]),
         (unsigned long long)(nameStat(2) - names[2]));
  return 0;
}

int condKernel(int n)
{
  int ok = 0, lost = 0;
  for (int i = 0; i < n; i++)
  {
    int id = hookBg(std::string("kcond wait ") + cHex + " " + mHex);
    if (!eventually([] { return C->waitCount == 1; }))
    {
      lost++;
      continue;
    }
    M->acquire();
    C->signal();
    M->release();
    std::string r = waitHook(id);
    if (r.find("wait 0") != std::string::npos)
      ok++;
    else
      lost++;
  }
  printf("condkernel rounds=%d ok=%d lost=%d waitCount=%d event=0x%x\n", n, ok, lost, C->waitCount,
         C->condvarEventWordP);
  return 0;
}

int condDaemon(int n)
{
  std::atomic<int> woke{0}, bad{0};
  Job waiter([&] {
    for (int i = 0; i < n; i++)
    {
      M->acquire();
      Errno err = C->wait(0, "conddaemon");
      if (err != E_OK || !M->isLockedByCaller())
        bad++;
      M->release();
      woke++;
    }
  });
  if (waiter.start() == nullptr)
    return 1;
  int lost = 0;
  for (int i = 0; i < n; i++)
  {
    if (!eventually([&] { return C->waitCount == 1 && woke == i; }))
    {
      lost++;
      break;
    }
    hook(std::string("kcond signal ") + cHex + " " + mHex);
    if (!eventually([&] { return woke == i + 1; }))
    {
      lost++;
      break;
    }
  }
  waiter.done.wait();
  printf("conddaemon rounds=%d woke=%d bad=%d lost=%d\n", n, woke.load(), bad.load(), lost);
  return 0;
}

int broadcast()
{
  std::atomic<int> results[3] = {-1, -1, -1};
  std::vector<std::unique_ptr<Job>> jobs;
  for (int i = 0; i < 3; i++)
  {
    jobs.push_back(std::make_unique<Job>([&, i] {
      M->acquire();
      results[i] = C->wait(0, "broadcast");
      M->release();
    }));
    if (jobs.back()->start() == nullptr)
      return 1;
  }
  int ids[3];
  for (int &id : ids)
    id = hookBg(std::string("kcond wait ") + cHex + " " + mHex);
  eventually([] { return C->waitCount == 6; });
  ThCond::dumpState();
  hook(std::string("kcond broadcast ") + cHex + " " + mHex + " 5");
  for (auto &j : jobs)
    j->done.wait();
  printf("broadcast daemon=%d,%d,%d kernel=", results[0].load(), results[1].load(), results[2].load());
  for (int id : ids)
    printf("[%s]", waitHook(id).c_str());
  printf("\n");
  // Nobody waits: nothing happens.
  std::string r = hook(std::string("kcond signal ") + cHex + " " + mHex);
  printf("nowaiters reply=[%s] waitCount=%d event=0x%x word=0x%x\n", r.substr(0, r.find('\n')).c_str(),
         C->waitCount, C->condvarEventWordP, word(&M->lockWord));
  return 0;
}

int sigAcquire()
{
  installWakeupHandler();
  // A kernel thread holds the mutex until gate 2 opens.
  hook("gate 2 close");
  int id = hookBg(std::string("kmutex lock ") + mHex + " g2");
  if (!eventually([] { return (word(&M->lockWord) & LOCK_KERNEL_OWNER) != 0; }))
    return 1;
  uint64_t misses = nameStat(1), acq = nameStat(0), sleeps = nameStat(2);
  std::atomic<pid_t> tid{0};
  Job j([&] {
    tid = gettid();
    M->acquire();
    M->release();
  });
  if (j.start() == nullptr)
    return 1;
  auto asleep = [&](uint64_t times) {
    return eventually([&] {
      return j.thP->waitMutex == M && nameStat(2) - sleeps >= times && asleepInKernelCall(tid, M->mutexEventWordP);
    });
  };
  bool first = asleep(1);
  int signals = wakeupSignals;
  Errno err = j.thP->wakeup();
  // Taken, and asleep in the kernel call again.
  bool again = eventually([&] { return wakeupSignals > signals; }) && asleep(2);
  hook("gate 2 open");
  j.done.wait();
  printf("sigacquire asleep=%d again=%d\n", first ? 1 : 0, again ? 1 : 0);
  std::string r = waitHook(id);
  printf("sigacquire wakeup=%d misses=%llu acq=%llu sleeps=%llu kernel=[%s] word=0x%x event=0x%x\n", err,
         (unsigned long long)(nameStat(1) - misses), (unsigned long long)(nameStat(0) - acq),
         (unsigned long long)(nameStat(2) - sleeps), r.c_str(), word(&M->lockWord), M->mutexEventWordP);
  return 0;
}

int sigWait()
{
  installWakeupHandler();
  std::atomic<int> result{-1};
  std::atomic<bool> held{false};
  std::atomic<pid_t> tid{0};
  Job j([&] {
    tid = gettid();
    M->acquire();
    result = C->wait(0, "sigwait");
    held = M->isLockedByCaller();
    M->release();
  });
  if (j.start() == nullptr)
    return 1;
  bool asleep = eventually([&] { return C->waitCount == 1 && asleepInKernelCall(tid, C->condvarEventWordP); });
  printf("sigwait asleep=%d\n", asleep ? 1 : 0);
  Errno err = j.thP->wakeup();
  j.done.wait();
  printf("sigwait wakeup=%d result=%d held=%d waitCount=%d event=0x%x\n", err, result.load(), held ? 1 : 0,
         C->waitCount, C->condvarEventWordP);
  return 0;
}

int timed()
{
  M->acquire();
  HiResTime t(0, 500000000);
  uint64_t start = nowNs();
  Errno err = C->waitTimed(0, "timed", &t);
  double took = (nowNs() - start) / 1e9;
  bool held = M->isLockedByCaller();
  M->release();
  printf("timed result=%d left=%u.%09u held=%d took=%.3f\n", err, t.tv_sec, t.tv_nsec, held ? 1 : 0, took);
  return 0;
}

int privateContention(int threads, int rounds)
{
  ThMutex pm(SegMutexName);
  Latch go;
  std::atomic<int> ready{0};
  long counter = 0;
  std::vector<std::unique_ptr<Job>> jobs;
  for (int t = 0; t < threads; t++)
  {
    jobs.push_back(std::make_unique<Job>([&] {
      ready++;
      go.wait();
      for (int r = 0; r < rounds; r++)
      {
        pm.acquire();
        counter++;
        pm.release();
      }
    }));
    if (jobs.back()->start() == nullptr)
      return 1;
  }
  eventually([&] { return ready == threads; });
  // Every other thread (the timeout watcher too, which a busy machine may
  // start late) has made its start-up calls to the host.
  eventually([] {
    for (Thread *t = TH.allThreads; t != nullptr; t = t->next)
      if (t != Thread::currentThP() && __atomic_load_n(&t->kThread, __ATOMIC_ACQUIRE) < 0)
        return false;
    return true;
  });
  write(1, "BEGIN\n", 6);
  uint64_t sleeps = stat(TS_MUTEX_BY_NAME + 24 * SegMutexName + 16);
  // Held while they start: they meet at the mutex, however the machine
  // schedules them.
  pm.acquire();
  go.open();
  eventually([&] { return stat(TS_MUTEX_BY_NAME + 24 * SegMutexName + 16) > sleeps; });
  pm.release();
  for (auto &j : jobs)
    j->done.wait();
  write(1, "END\n", 4);
  printf("private count=%ld expected=%ld sleeps=%llu word=0x%x event=0x%x\n", counter, long(threads) * rounds,
         (unsigned long long)(stat(TS_MUTEX_BY_NAME + 24 * SegMutexName + 16) - sleeps), pm.lockWord,
         pm.mutexEventWordP);
  return 0;
}

void report(const char *what, std::vector<double> &us)
{
  if (us.empty())
  {
    printf("bench %-44s no samples\n", what);
    return;
  }
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us)
    sum += v;
  printf("bench %-44s n=%zu median=%.2fus mean=%.2fus p90=%.2fus\n", what, us.size(), us[us.size() / 2],
         sum / us.size(), us[us.size() * 9 / 10]);
}

int bench(int n)
{
  // Uncontended acquire and release: one compare-and-swap each.
  const int loops = 10000000;
  ThMutex pm(SegMutexName);
  for (BaseMutexClass *m : {static_cast<BaseMutexClass *>(M), static_cast<BaseMutexClass *>(&pm)})
  {
    auto *nm = static_cast<NotGlobalMutexClass *>(m);
    uint64_t t0 = nowNs();
    for (int i = 0; i < loops; i++)
    {
      nm->acquire();
      nm->release();
    }
    printf("bench uncontended acquire+release (%s)%*s %.2fns\n", m == M ? "segment" : "private",
           m == M ? 10 : 10, "", double(nowNs() - t0) / loops);
  }

  // The control-device round trip, for scale.
  std::vector<double> rt;
  for (int i = 0; i < n; i++)
  {
    uint64_t t0 = nowNs();
    if (kxNoOp(0, 0) != 0)
    {
      printf("bench kxNoOp failed\n");
      return 1;
    }
    rt.push_back((nowNs() - t0) / 1e3);
  }
  report("control-device round trip (kxNoOp)", rt);

  // Hand-off daemon -> kernel: a kernel thread sleeps on the mutex; from
  // the daemon's release (17) until the kernel thread has taken it and let
  // it go.
  std::vector<double> d2k;
  for (int i = 0; i < n; i++)
  {
    M->acquire();
    int id = hookBg(std::string("kmutex lock ") + mHex + " 0");
    if (!spinUntil([] { return (word(&M->lockWord) & LOCK_WAITERS) != 0; }, 5000))
    {
      M->release();
      waitHook(id);
      continue;
    }
    uint64_t t0 = nowNs();
    M->release();
    spinUntil([] { return word(&M->lockWord) == 0 && M->mutexEventWordP == 0; });
    d2k.push_back((nowNs() - t0) / 1e3);
    waitHook(id);
  }
  report("contended hand-off daemon -> kernel thread", d2k);

  // Hand-off kernel -> daemon: the kernel thread holds the mutex a moment;
  // from its release until the sleeping daemon thread returns with it.
  std::vector<double> k2d;
  std::atomic<uint64_t> acquiredAt{0};
  for (int i = 0; i < n; i++)
  {
    int id = hookBg(std::string("kmutex lock ") + mHex + " 5");
    spinUntil([] { return (word(&M->lockWord) & LOCK_KERNEL_OWNER) != 0; });
    acquiredAt = 0;
    Job j([&] {
      M->acquire();
      acquiredAt = nowNs();
      M->release();
    });
    j.start();
    uint64_t t0 = 0;
    spinUntil([&] {
      uint32_t w = word(&M->lockWord);
      if (t0 == 0 && (w & LOCK_KERNEL_OWNER) == 0)
        t0 = nowNs();
      return acquiredAt != 0;
    });
    j.done.wait();
    waitHook(id);
    if (t0 != 0 && acquiredAt > t0)
      k2d.push_back((acquiredAt - t0) / 1e3);
  }
  report("contended hand-off kernel thread -> daemon", k2d);

  // Condition-variable ping: the daemon signals (4), the kernel waiter
  // wakes and takes the mutex back.
  std::vector<double> pingK;
  for (int i = 0; i < n; i++)
  {
    int id = hookBg(std::string("kcond wait ") + cHex + " " + mHex);
    if (!spinUntil([] { return C->waitCount == 1; }, 5000))
      continue;
    uint64_t t0 = nowNs();
    M->acquire();
    C->signal();
    M->release();
    spinUntil([] { return C->waitCount == 0; });
    pingK.push_back((nowNs() - t0) / 1e3);
    waitHook(id);
  }
  report("condition signal daemon -> kernel waiter", pingK);

  // And back: a kernel thread takes the mutex and signals; from the first
  // sight of the kernel holding the mutex until the daemon waiter's wait
  // command (2) returns.
  std::vector<double> pingD;
  realCalls = synchKernelCalls;
  synchKernelCalls.waitCondvar = timedWaitCondvar;
  for (int i = 0; i < n; i++)
  {
    waitReturnedAt = 0;
    Job j([&] {
      M->acquire();
      C->wait(0, "bench");
      M->release();
    });
    j.start();
    spinUntil([] { return C->waitCount == 1; });
    int id = hookBg(std::string("kcond signal ") + cHex + " " + mHex);
    uint64_t t0 = 0;
    spinUntil([&] {
      if (t0 == 0 && (word(&M->lockWord) & LOCK_KERNEL_OWNER) != 0)
        t0 = nowNs();
      return waitReturnedAt != 0;
    });
    j.done.wait();
    waitHook(id);
    if (t0 != 0 && waitReturnedAt > t0)
      pingD.push_back((waitReturnedAt - t0) / 1e3);
  }
  synchKernelCalls = realCalls;
  report("condition signal kernel -> daemon waiter", pingD);
  return 0;
}

void runOp(int)
{
  StartTimeoutWatcherThread();
  std::string op = toolArgc > 1 ? toolArgv[1] : "";
  auto arg = [](int i, int dflt) { return toolArgc > i ? atoi(toolArgv[i]) : dflt; };
  int rc = 2;
  if (op == "hammer")
    rc = hammer(arg(2, 8), arg(3, 100000), arg(4, 8));
  else if (op == "condkernel")
    rc = condKernel(arg(2, 1000));
  else if (op == "conddaemon")
    rc = condDaemon(arg(2, 1000));
  else if (op == "broadcast")
    rc = broadcast();
  else if (op == "sigacquire")
    rc = sigAcquire();
  else if (op == "sigwait")
    rc = sigWait();
  else if (op == "timed")
    rc = timed();
  else if (op == "private")
    rc = privateContention(arg(2, 8), arg(3, 100000));
  else if (op == "bench")
    rc = bench(arg(2, 200));
  else
    fprintf(stderr, "synchtool: bad operation %s\n", op.c_str());
  fflush(stdout);
  DaemonShuttingDown = 1;
  exit(rc);
}

int toolMain(int argc, char **argv)
{
  toolArgc = argc;
  toolArgv = argv;
  if (kxOpenKova() < 0)
  {
    perror("synchtool: open");
    return 1;
  }
  uint32_t vaddr = makeTestSegment(42);
  if (vaddr == 0)
    return 1;
  root = reinterpret_cast<char *>(static_cast<uintptr_t>(vaddr));
  // This process is the segment's daemon: its mutexes join the lists there.
  SharedSegmentBase = root;
  SharedSegmentValid = 1;
  shSeg()->daemonPid = getpid();
  BaseMutexClass::initMutexLists();
  M = new (root + MutexOffset) ThMutex(SegMutexName);
  C = new (root + CondOffset) ThCond(M, SegCondName);
  snprintf(mHex, sizeof(mHex), "0x%x", synchForm(M));
  snprintf(cHex, sizeof(cHex), "0x%x", synchForm(C));
  printf("objects mutex=%s cond=%s\n", mHex, cHex);
  fflush(stdout);
  Thread::classInit(runOp, 0);
}

}  // namespace

int main(int argc, char **argv)
{
  // A line at a time: a run killed by its time limit still shows how far it got.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  return Thread::runInitialThread(toolMain, argc, argv);
}
