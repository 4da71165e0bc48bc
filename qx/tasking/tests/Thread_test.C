// Threads and pools as the daemon runs them: jobs on daemon threads with
// stacks of the fixed area, pool limits, idle-thread reuse, suspension,
// delays and polls (with the clock and the sleeps at a seam), the reports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <vector>

#include "qx/classes/qxcomm/ServiceRegister.h"
#include "qx/tasking/HungThreadInfo.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/ThreadStats.h"
#include "qx/tasking/linux/lowMemory.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/linux/kxWindow.h"
#include "tests/support/ThreadState.h"

namespace {

// A pool no other test uses.
const ThreadPoolName TestPool = ThPoolSGException;

int poolCurrent(ThreadPoolName p)
{
  return TH.currentPoolSizeP[p];
}

bool inIdleList(const Thread *thP)
{
  for (Thread *t = TH.idleThreads; t != nullptr; t = t->nextIdle)
    if (t == thP)
      return true;
  return false;
}

// The daemon's heap keeps what a free returns at its top: a request's
// large buffer does not shrink and regrow it every time.
TEST(HeapTest, ALargeBlockFreedAtTheTopStaysWithTheHeap)
{
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's allocator keeps its own heap";
#endif
  const size_t big = 1 << 20;
  char *p = static_cast<char *>(malloc(big));
  ASSERT_NE(p, nullptr);
  p[0] = p[big - 1] = 1;
  char *end = static_cast<char *>(sbrk(0));
  free(p);
  EXPECT_EQ(static_cast<char *>(sbrk(0)), end);
}

TEST(ThreadTest, ThreadsRunOnAlignedStacksOfTheArea)
{
  std::atomic<uintptr_t> local{0};
  std::atomic<Thread *> self{nullptr};
  Job job([&] {
    char c;
    local = reinterpret_cast<uintptr_t>(&c);
    self = Thread::currentThP();
  });
  ASSERT_NE(job.start(), nullptr);
  job.done.wait();
  EXPECT_GE(local.load(), StackAreaStart);
  EXPECT_LT(local.load(), StackAreaEnd);
  EXPECT_EQ(self.load(), job.thP);
  // The registered top lies in the same 256 KB piece as every local.
  uintptr_t top = reinterpret_cast<uintptr_t>(job.thP->highStackP);
  EXPECT_EQ(top & ~(DaemonStackSize - 1), local.load() & ~(DaemonStackSize - 1));
  int distance = 0;
  EXPECT_EQ(Thread::stack2ThP(reinterpret_cast<char *>(local.load()), &distance), job.thP);
  EXPECT_GT(distance, 0);
  EXPECT_EQ(Thread::ptr2ThP(job.thP->highStackP + 1), job.thP);
  // The initial thread runs on the area's last piece.
  char c;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&c) & ~(DaemonStackSize - 1), StackAreaEnd - DaemonStackSize);
  EXPECT_EQ(Thread::currentThP(), TH.mainP);
}

TEST(ThreadTest, PoolAtItsLimitRefusesAndAReturnedThreadIsReused)
{
  Thread::changeThreadPoolSize(TestPool, 1);
  Latch release;
  std::atomic<uint32_t> handleInJob{0};
  Job first([&] {
    handleInJob = Thread::currentThP()->handle;
    release.wait();
  });
  ASSERT_NE(first.start(TestThreadName, TestPool), nullptr);
  ASSERT_TRUE(eventually([&] { return handleInJob.load() != 0; }));

  int nThreads = TH.nThreads, highest = TH.highestPoolSize[TestPool];
  Job refused([] {});
  EXPECT_EQ(refused.start(TestThreadName, TestPool), nullptr);
  EXPECT_EQ(poolCurrent(TestPool), 1);
  EXPECT_EQ(TH.nThreads, nThreads);
  EXPECT_EQ(TH.highestPoolSize[TestPool], highest);

  release.open();
  first.done.wait();
  Thread *thP = first.thP;
  ASSERT_TRUE(eventually([&] { return thP->status == Thread::statIdle && poolCurrent(TestPool) == 0; }));
  // Idled threads are reused last in, first out: this one is at the head.
  ASSERT_EQ(TH.idleThreads, thP);
  uint32_t oldHandle = thP->handle;
  uint64_t reused = ThreadStats::get(TS_THREADS_REUSED);
  Job second([] {});
  ASSERT_EQ(second.start(TestThreadName, TestPool), thP);
  second.done.wait();
  EXPECT_EQ(ThreadStats::get(TS_THREADS_REUSED), reused + 1);
  EXPECT_EQ(second.thP->handle & 511, oldHandle & 511);
  EXPECT_NE(second.thP->handle, oldHandle);
  EXPECT_EQ(TH.nThreads, nThreads);
  ASSERT_TRUE(eventually([&] { return poolCurrent(TestPool) == 0; }));
  Thread::changeThreadPoolSize(TestPool, 0);
}

TEST(ThreadTest, NonCriticalLimitIsWhatTheOtherPoolsLeave)
{
  int others = 0;
  for (int p = 0; p < NumThreadPools; p++)
    if (p != ThPoolNonCritical)
      others += TH.maxPoolSizeP[p];
  EXPECT_EQ(TH.maxPoolSizeP[ThPoolNonCritical], MAX_KOVA_THREADS - others);
  // Thread::classInit sized the start-up pool from the name table.
  EXPECT_EQ(TH.maxPoolSizeP[ThPoolDaemonStartup], 23);
  EXPECT_EQ(TH.maxPoolSizeP[ThPoolNonCritical], 489);
  Thread::changeThreadPoolSize(ThPoolRangeRevokeWorkers, 20);
  EXPECT_EQ(TH.maxPoolSizeP[ThPoolNonCritical], 469);
  Thread::changeThreadPoolSize(ThPoolRangeRevokeWorkers, 0);
  EXPECT_EQ(TH.maxPoolSizeP[ThPoolNonCritical], 489);
}

TEST(ThreadDeathTest, PoolLimitBelowItsUseIsFatal)
{
  EXPECT_DEATH(
    {
      Thread::changeThreadPoolSize(TestPool, 1);
      Latch never;
      Job j([&] { never.wait(); });
      j.start(TestThreadName, TestPool);
      eventually([] { return poolCurrent(TestPool) == 1; });
      Thread::changeThreadPoolSize(TestPool, 0);
    },
    "TH.currentPoolSizeP\\[i\\] <= TH.maxPoolSizeP\\[i\\]");
}

TEST(ThreadDeathTest, MisusedNamesAreFatal)
{
  EXPECT_DEATH(newThread(FirstMsgHandlerThread, Job::body, nullptr), "\\(int\\)name < FirstMsgHandlerThread");
  // "Open handler" has no default pool.
  EXPECT_DEATH(newThread(6, Job::body, nullptr), "pool != ThPoolNone");
}

TEST(ThreadTest, JobStartResetsThePerThreadWordsAndItsEndRunsTheAtexitRoutine)
{
  std::atomic<int> atexitRuns{0};
  std::atomic<uintptr_t> w0{99}, w1{0}, w3{0}, w4{0};
  Job first([&] {
    Thread *me = Thread::currentThP();
    me->setThGbl(0, 7);
    me->setThGbl(1, 0x1234);
    me->setThGbl(6, 8);
    Thread::atexit([](void *p) { static_cast<std::atomic<int> *>(p)->fetch_add(1); }, &atexitRuns);
  });
  ASSERT_NE(first.start(), nullptr);
  first.done.wait();
  ASSERT_TRUE(eventually([&] { return first.thP->status == Thread::statIdle && inIdleList(first.thP); }));
  EXPECT_EQ(atexitRuns.load(), 1);
  EXPECT_EQ(first.thP->name, 1);  // "Idle"

  Job second([&] {
    Thread *me = Thread::currentThP();
    w0 = me->getThGbl(0);
    w1 = me->getThGbl(1);
    w3 = me->getThGbl(3);
    w4 = me->getThGbl(4);
  });
  ASSERT_EQ(second.start(), first.thP);
  second.done.wait();
  EXPECT_EQ(w0.load(), 0u);
  EXPECT_EQ(w1.load(), 0x1234u);  // kept across jobs
  EXPECT_EQ(w3.load(), 3u);
  EXPECT_EQ(w4.load(), static_cast<uintptr_t>(-1));
  ASSERT_TRUE(eventually([&] { return second.thP->status == Thread::statIdle; }));
  EXPECT_EQ(atexitRuns.load(), 1);  // one routine per job
  second.thP->setThGbl(1, 0);
}

TEST(ThreadTest, RenameKeepsTheSlotAndDrawsANewHandle)
{
  Thread *me = Thread::currentThP();
  uint32_t before = me->handle;
  uint64_t renames = ThreadStats::get(TS_RENAMES);
  Thread::changeName(TestThreadName);
  EXPECT_EQ(me->name, TestThreadName);
  EXPECT_EQ(me->handle & 511, before & 511);
  EXPECT_GT(me->handle >> 9, before >> 9);
  EXPECT_EQ(ThreadStats::get(TS_RENAMES), renames + 1);
  Thread::changeName(2);
}

TEST(ThreadTest, SuspendAndResume)
{
  // A resume that comes first makes the next suspend return at once.
  Thread *me = Thread::currentThP();
  Thread::resume(me);
  EXPECT_EQ(me->suspendCount, -1);
  Thread::suspend(0, "test suspend");
  EXPECT_EQ(me->suspendCount, 0);
  EXPECT_STREQ(me->reason, "");

  std::atomic<bool> back{false};
  Job job([&] {
    Thread::suspend(13313, "hungThread test");
    back = true;
  });
  ASSERT_NE(job.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return job.thP->suspendCount == 1 && job.thP->waitCond != nullptr; }));
  std::string dump = capturedOutput([] { Thread::dumpState(0, nullptr); });
  EXPECT_NE(dump.find("      suspended, reason 'hungThread test'\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("(Thread suspend/resume), reason 'hungThread test'\n"), std::string::npos) << dump;
  EXPECT_FALSE(back.load());
  Thread::resume(job.thP);
  job.done.wait();
  EXPECT_TRUE(back.load());
}

TEST(ThreadDeathTest, SuspendCountOutsideItsRangeIsFatal)
{
  EXPECT_DEATH(
    {
      Thread::resume(TH.mainP);
      Thread::resume(TH.mainP);
    },
    "thP->suspendCount >= -1");
  EXPECT_DEATH(
    {
      TH.mainP->suspendCount = 1;
      Thread::suspend(0, "second suspend");
    },
    "thP->suspendCount <= 1");
}

// The clock and the sleeps of a test: sleeps move the clock.
struct FakeTime
{
  static HiResTime now;
  static std::vector<double> slices;  // seconds slept per call
  static std::vector<int> pollTimeouts;
  static short pollRevents;
  static int pollResult;
  static int pollErrno;
  static int pollsUntilResult;

  static void clock(HiResTime *t) { *t = now; }
  static unsigned sleepSec(unsigned s)
  {
    slices.push_back(s);
    now += HiResTime(s, 0);
    return 0;
  }
  static int sleepUsec(uint64_t us)
  {
    slices.push_back(us / 1e6);
    now += HiResTime(static_cast<uint32_t>(us / 1000000), static_cast<uint32_t>(us % 1000000) * 1000);
    return 0;
  }
  static int poll(int, short, short *revents, int ms)
  {
    pollTimeouts.push_back(ms);
    if (ms > 0)
      now += HiResTime(static_cast<uint32_t>(ms / 1000), static_cast<uint32_t>(ms % 1000) * 1000000);
    if (pollsUntilResult > 0 && --pollsUntilResult > 0)
    {
      errno = EINTR;
      return -1;
    }
    *revents = pollRevents;
    errno = pollErrno;
    return pollResult;
  }
};
HiResTime FakeTime::now;
std::vector<double> FakeTime::slices;
std::vector<int> FakeTime::pollTimeouts;
short FakeTime::pollRevents = 0;
int FakeTime::pollResult = 0;
int FakeTime::pollErrno = 0;
int FakeTime::pollsUntilResult = 0;

class ThreadWaitTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    savedClock = HiResTime::clockP;
    saved = Thread::platform;
    FakeTime::now = HiResTime(1700000000, 500000000);
    FakeTime::slices.clear();
    FakeTime::pollTimeouts.clear();
    FakeTime::pollRevents = 0;
    FakeTime::pollResult = 0;
    FakeTime::pollErrno = 0;
    FakeTime::pollsUntilResult = 0;
    HiResTime::clockP = FakeTime::clock;
    Thread::platform = {FakeTime::sleepSec, FakeTime::sleepUsec, FakeTime::poll};
  }
  void TearDown() override
  {
    HiResTime::clockP = savedClock;
    Thread::platform = saved;
  }
  void (*savedClock)(HiResTime *);
  Thread::Platform saved;
};

TEST_F(ThreadWaitTest, LongDelaySleepsInSlicesOf2000Seconds)
{
  uint64_t delays = ThreadStats::get(TS_DELAYS);
  Thread::delayFor(HiResTime(5000, 0), 13317, "delayFor - test");
  ASSERT_EQ(FakeTime::slices.size(), 3u);
  EXPECT_EQ(FakeTime::slices[0], 2000);
  EXPECT_EQ(FakeTime::slices[1], 2000);
  EXPECT_DOUBLE_EQ(FakeTime::slices[2], 1000);
  EXPECT_EQ(ThreadStats::get(TS_DELAYS), delays + 1);
  Thread *me = Thread::currentThP();
  EXPECT_STREQ(me->reason, "");
  EXPECT_EQ(me->delayEnd, *HiResTime::neverP);

  // A slice cut short by a signal only adds another slice.
  FakeTime::slices.clear();
  Thread::platform.sleepUsec = [](uint64_t us) {
    Thread::platform.sleepUsec = FakeTime::sleepUsec;
    FakeTime::slices.push_back(us / 1e6);
    FakeTime::now += HiResTime(static_cast<uint32_t>(us / 4000000), 0);
    return -1;
  };
  Thread::delayFor(HiResTime(4, 0), 13317, "delayFor - test");
  EXPECT_EQ(FakeTime::slices, (std::vector<double>{4, 3}));
}

TEST_F(ThreadWaitTest, SelectPollsWithWholeSecondsOfWhatIsLeft)
{
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  HiResTime half(0, 500000000);
  EXPECT_EQ(Thread::select(fds[0], 1, &half), E_TIMEDOUT);
  EXPECT_EQ(FakeTime::pollTimeouts, std::vector<int>{0});

  FakeTime::pollTimeouts.clear();
  HiResTime longer(2, 500000000);
  EXPECT_EQ(Thread::select(fds[0], 1, &longer), E_TIMEDOUT);
  EXPECT_EQ(FakeTime::pollTimeouts, std::vector<int>{2000});

  // Interruptions are retried; readiness is 0, error events 233.
  FakeTime::pollTimeouts.clear();
  FakeTime::pollsUntilResult = 3;
  FakeTime::pollResult = 1;
  FakeTime::pollRevents = POLLIN;
  EXPECT_EQ(Thread::select(fds[0], 1, nullptr), E_OK);
  EXPECT_EQ(FakeTime::pollTimeouts, (std::vector<int>{-1, -1, -1}));
  FakeTime::pollRevents = POLLIN | POLLHUP;
  EXPECT_EQ(Thread::select(fds[0], 1, nullptr), 233);
  FakeTime::pollResult = -1;
  FakeTime::pollErrno = EBADF;
  EXPECT_EQ(Thread::select(fds[0], 2, nullptr), E_BADF);
  EXPECT_EQ(Thread::currentThP()->selectFd, -1);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(ThreadWaitTest, PollRecordsWhatItWaitsFor)
{
  static std::string seen;
  Thread::platform.pollFd = [](int, short, short *revents, int) {
    seen = Thread::currentThP()->waitingFor;
    *revents = POLLOUT;
    return 1;
  };
  Thread *me = Thread::currentThP();
  me->waitKind = Thread::waitKindNode;
  EXPECT_EQ(Thread::poll(17, POLLOUT, nullptr), E_OK);
  EXPECT_EQ(seen, "poll on fd 17");
  EXPECT_EQ(me->waitingFor, nullptr);
  EXPECT_EQ(me->waitKind, Thread::waitKindNone);
  EXPECT_EQ(me->prevWaitKind, Thread::waitKindNode);
  // A failure other than an interruption is the result.
  Thread::platform.pollFd = [](int, short, short *, int) {
    errno = ENOMEM;
    return -1;
  };
  EXPECT_EQ(Thread::poll(17, POLLIN, nullptr), E_NOMEM);
}

TEST(ThreadTest, SelectOnARealDescriptor)
{
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  HiResTime half(0, 500000000);
  EXPECT_EQ(Thread::select(fds[0], 1, &half), E_TIMEDOUT);
  EXPECT_EQ(Thread::select(fds[1], 2, &half), E_OK);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_EQ(Thread::select(fds[0], 1, &half), E_OK);
  close(fds[1]);
  char buf[2];
  ASSERT_EQ(read(fds[0], buf, 1), 1);
  EXPECT_EQ(Thread::select(fds[0], 1, &half), 233);  // hung up
  close(fds[0]);
}

TEST(ThreadDeathTest, BadSelectArgumentsAreFatal)
{
  EXPECT_DEATH((void)Thread::select(30000, 1, nullptr), "fd >= 0 && fd < 30000");
  EXPECT_DEATH((void)Thread::select(0, 4, nullptr), "false");
  EXPECT_DEATH((void)Thread::poll(0, POLLPRI, nullptr), "events == POLLIN \\|\\| events == POLLOUT");
}

TEST(ThreadTest, MessageHandlerNames)
{
  char buf[ThreadNameBufLen];
  // Handler names come from the message registry, by (type << 8) | service,
  // which puts its names in before main; no service is registered here.
  ASSERT_EQ(threadMsgNameP, &qxcMsgName);
  EXPECT_STREQ(ThreadName2String(FirstMsgHandlerThread + (5 << 8 | 2), buf), "Msg handler unknown service");
  EXPECT_STREQ(ThreadName2String(FirstMsgHandlerThread + (5 << 8 | 2), nullptr), "unknown service");
  // The generic types are named alike for all services.
  EXPECT_STREQ(ThreadName2String(FirstMsgHandlerThread + (255 << 8 | 7), nullptr), "reply");
  // Without the registry every handler's message is unknown.
  threadMsgNameP = nullptr;
  EXPECT_STREQ(ThreadName2String(FirstMsgHandlerThread + (255 << 8 | 7), buf), "Msg handler unknown service");
  threadMsgNameP = qxcMsgName;
  // The name table's own texts and default pools.
  EXPECT_STREQ(ThreadName2String(90, nullptr), "Buffer pool helper");
  EXPECT_EQ(ThreadDataTablePP[90].pool, ThPoolDaemonStartup);
  EXPECT_STREQ(ThreadDataTablePP[233].name, "ThCond::waitWithTimeout thread");
  EXPECT_EQ(ThreadDataTablePP[192].pool, ThPoolNsdWorkers);
  EXPECT_EQ(ThreadDataTablePP[95].pool, ThPoolReceivers);
  ThreadName n = 0x01020304;
  cnvThreadName(&n);
  EXPECT_EQ(n, 0x04030201);
}

TEST(ThreadTest, DumpListsPoolsAndThreads)
{
  Thread *watcherP = nullptr;
  for (Thread *t = TH.allThreads; t != nullptr; t = t->next)
    if (t->name == 233)
      watcherP = t;
  ASSERT_NE(watcherP, nullptr);
  ASSERT_TRUE(eventually([&] { return watcherP->status == Thread::statIdle; }));
  std::string out = capturedOutput([] { Thread::dumpState(1, nullptr); });
  std::ostringstream head;
  head << "Dump of thread system: TH at 0x" << std::hex << std::uppercase << reinterpret_cast<uintptr_t>(&TH) << "\n";
  EXPECT_EQ(out.rfind(head.str(), 0), 0u) << out;
  EXPECT_NE(out.find("  Running thread 0x"), std::string::npos);
  EXPECT_NE(out.find(" (Main)\n"), std::string::npos);
  std::vector<std::string> pools;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("    ThPool", 0) == 0)
      pools.push_back(line.substr(4, line.find(':') - 4));
  EXPECT_EQ(pools, (std::vector<std::string>{"ThPoolNonCritical", "ThPoolDaemonStartup", "ThPoolMBHandler",
                                             "ThPoolRcvWorkers", "ThPoolRevokeWorkers", "ThPoolRangeRevokeWorkers",
                                             "ThPoolRecLockRevokeWorkers", "ThPoolPrefetchWorkers",
                                             "ThPoolSGException", "ThPoolReceivers"}));
  EXPECT_NE(out.find("    ThPoolDaemonStartup: 1/1/23\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  All non-idle threads:\n"), std::string::npos);
  EXPECT_NE(out.find("  All idle threads:\n"), std::string::npos);
  EXPECT_NE(out.find("(slot -1) pool 2\n"), std::string::npos);
  EXPECT_NE(out.find("      per-thread gbls:\n        0:0x0 1:0x0 2:0x0 3:0x3 4:0xFFFFFFFFFFFFFFFF 5:0x0 6:0x0 "
                     "7:0x0\n        8:0x0\n"),
            std::string::npos)
    << out;
  // The timeout watcher marks itself idle while it waits for work.
  size_t idle = out.find("  All idle threads:\n");
  size_t watcher = out.find("    ThCond::waitWithTimeout thread: desc");
  EXPECT_NE(watcher, std::string::npos);
  EXPECT_GT(watcher, idle);
  std::string brief = capturedOutput([] { Thread::dumpState(-1, nullptr); });
  EXPECT_EQ(brief.find("All non-idle"), std::string::npos);
}

TEST(ThreadTest, LongWaitersAndTheFreezeScript)
{
  Latch release;
  Job waiter([&] { release.wait(); });
  ASSERT_NE(waiter.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return waiter.thP->waitCond != nullptr; }));
  std::ostringstream desc;
  desc << "0x" << std::hex << std::uppercase << reinterpret_cast<uintptr_t>(waiter.thP) << " waiting ";
  // Reported once it has waited longer than the threshold.
  std::string out;
  ASSERT_TRUE(eventually([&] {
    out = capturedOutput([] { Thread::LongWaiters(HiResTime(0, 10000000), 1); });
    return out.find(desc.str()) != std::string::npos;
  })) << out;
  EXPECT_NE(out.find("seconds, Test thread: on ThCond 0x"), std::string::npos) << out;
  EXPECT_NE(out.find("(test condvar), reason 'test latch'\n"), std::string::npos) << out;
  // A long threshold finds nobody.
  EXPECT_EQ(capturedOutput([] { Thread::LongWaiters(HiResTime(3600, 0), 0); }), "");

  char dir[] = "/tmp/kova-syncwait-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string script = std::string(dir) + "/syncwait.scr";
  std::ofstream(script) << "#!/bin/sh\necho \"$1 $2\" > " << dir << "/args\n";
  chmod(script.c_str(), 0755);
  // Without a segment, or with one that names no directory, no script runs.
  EXPECT_EQ(Thread::freezeIfLongWait(HiResTime(0, 10000000)), E_NOENT);
  // The script directory is the one the segment's root record names; its
  // stored pointer reaches the name through a window over this space.
  struct SegSpace
  {
    SharedSeg seg;
    char dirName[sizeof dir];
  };
  alignas(SharedSeg) static unsigned char space[sizeof(SegSpace)];
  memset(space, 0, sizeof space);
  auto *segSpace = reinterpret_cast<SegSpace *>(space);
  SharedSegmentSwizzledBase = addr32(space);
  SharedSegmentSwizzledMax = SharedSegmentSwizzledBase + sizeof space - 1;
  SharedSegmentOffset = SharedSegmentSwizzledBase - kxSegmentKernelOrigin;
  SharedSegmentBase = reinterpret_cast<char *>(&segSpace->seg);
  EXPECT_EQ(Thread::freezeIfLongWait(HiResTime(0, 10000000)), E_NOENT);
  memcpy(segSpace->dirName, dir, sizeof dir);
  segSpace->seg.configDirP = segSpace->dirName;
  EXPECT_EQ(Thread::freezeIfLongWait(HiResTime(0, 10000000)), E_OK);
  std::string args;
  std::getline(std::ifstream(std::string(dir) + "/args"), args);
  char handle[16];
  snprintf(handle, sizeof(handle), "%08X", waiter.thP->handle);
  EXPECT_EQ(args, std::string("0.010000000 ") + handle);
  // A script that fails, is killed or is missing gives its caller an
  // error, not a failed assertion of the daemon.
  struct Case
  {
    const char *body;  // null: no script
    Errno result;
  } cases[] = {
    {"exit 0\n", E_OK},
    {"exit 3\n", E_CHILD},
    {"kill -KILL $$\n", E_CHILD},
    {nullptr, E_CHILD},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.body != nullptr ? c.body : "(no script)");
    unlink(script.c_str());
    if (c.body != nullptr)
    {
      std::ofstream(script) << "#!/bin/sh\n" << c.body;
      chmod(script.c_str(), 0755);
    }
    EXPECT_EQ(Thread::freezeIfLongWait(HiResTime(0, 10000000)), c.result);
  }
  // Nobody waits that long: no script runs.
  EXPECT_EQ(Thread::freezeIfLongWait(HiResTime(3600, 0)), E_OK);
  SharedSegmentBase = nullptr;
  SharedSegmentSwizzledBase = SharedSegmentSwizzledMax = SharedSegmentOffset = 0;
  release.open();
  waiter.done.wait();
  system((std::string("rm -rf ") + dir).c_str());
}

TEST(ThreadTest, OutsideWaitsNameTheirNode)
{
  Latch release;
  std::atomic<bool> set{false};
  Job job([&] {
    Thread *me = Thread::currentThP();
    me->waitNode = NodeAddr(5);
    me->waitKind = Thread::waitKindNode;
    me->waitingFor = "reply";
    set = true;
    release.wait();
    me->waitingFor = nullptr;
    me->waitKind = Thread::waitKindNone;
  });
  ASSERT_NE(job.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return set.load() && job.thP->waitCond != nullptr; }));
  // The condition wait and the outside wait share one line, once it has
  // waited longer than the threshold.
  std::string report;
  EXPECT_TRUE(eventually([&] {
    report = capturedOutput([] { Thread::LongWaiters(HiResTime(0, 1000000), 1); });
    return report.find("(test condvar), reason 'test latch' for reply on node <0:5>\n") != std::string::npos;
  })) << report;
  std::string dump = capturedOutput([] { Thread::dumpState(0, nullptr); });
  EXPECT_NE(dump.find("      waiting for reply on node <0:5>\n"), std::string::npos) << dump;
  release.open();
  job.done.wait();
}

// A wait marked as expected never counts, however long; of the others the
// one that began first is the longest waiter.
TEST(ThreadTest, HungThreadScanPassesOverExpectedWaits)
{
  Latch release;
  std::atomic<int> waiting{0};
  Job idle([&] {
    ExpectedWait expected;
    waiting++;
    release.wait();
  });
  ASSERT_NE(idle.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return waiting.load() == 1 && idle.thP->waitCond != nullptr; }));
  Job hung([&] {
    waiting++;
    release.wait();
  });
  ASSERT_NE(hung.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return waiting.load() == 2 && hung.thP->waitCond != nullptr; }));
  EXPECT_EQ(idle.thP->waitMark, 2);
  HungThreadInfo h;
  ASSERT_TRUE(eventually([&] {
    Thread::lookForHungThreads(HiResTime(0, 1000000), NodeAddr(7), &h);
    return h.hungCount >= 1 && h.handle == hung.thP->handle;
  })) << h.hungCount << " " << h.handle;
  EXPECT_EQ(h.node, NodeAddr(7));
  EXPECT_EQ(h.hangType, waitCond);
  EXPECT_EQ(h.detail, reinterpret_cast<uintptr_t>(hung.thP->waitCond));
  EXPECT_EQ(h.waitStart, hung.thP->waitStart);
  EXPECT_EQ(h.msg[0], '\0');
  // Within the cut-off nothing counts: the empty report.
  Thread::lookForHungThreads(HiResTime(3600, 0), NodeAddr(7), &h);
  EXPECT_EQ(h.hungCount, 0);
  EXPECT_EQ(h.hangType, hangTypeUndefined);
  EXPECT_TRUE(h.sameWait(HungThreadInfo::empty(NodeAddr(9))));
  release.open();
  idle.done.wait();
  hung.done.wait();
}

// A report from a node of the other byte order: every word but the
// padding and the message swapped.
TEST(ThreadTest, HungThreadReportsConvert)
{
  HungThreadInfo h = HungThreadInfo::empty(NodeAddr(0x01000002));
  h.hungCount = 2;
  h.handle = 0x11223344;
  h.name = 181;
  h.waitStart = HiResTime(5, 6);
  h.hangType = waitMutex;
  h.detail = 0x0102030405060708ull;
  strcpy(h.msg, "open on d1");
  HungThreadInfo c = h;
  cnvHungThreadInfo(&c);
  EXPECT_EQ(c.node.value(), 0x02000001u);
  EXPECT_EQ(c.hungCount, 0x02000000);
  EXPECT_EQ(c.handle, 0x44332211u);
  EXPECT_EQ(c.waitStart.tv_sec, 0x05000000u);
  EXPECT_EQ(c.hangType, 0x01000000);
  EXPECT_EQ(c.detail, 0x0807060504030201ull);
  EXPECT_STREQ(c.msg, "open on d1");
  cnvHungThreadInfo(&c);
  EXPECT_EQ(memcmp(&c, &h, sizeof h), 0);
  EXPECT_FALSE(c.sameWait(HungThreadInfo::empty(c.node)));
}

TEST(ThreadTest, StackUsageScansFromTheTopPage)
{
  std::string out = capturedOutput([] { Thread::dumpStackUsage(); });
  EXPECT_EQ(out.rfind("  Thread stack usage:\n", 0), 0u);
  EXPECT_NE(out.find(": Main\n    nPagesLeftToScan "), std::string::npos) << out;
  EXPECT_NE(out.find("stack usage "), std::string::npos);
}

TEST(ThreadTest, WakeupInterruptsABlockingCall)
{
  installWakeupHandler();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::atomic<int> result{-1};
  std::atomic<pid_t> tid{0};
  HiResTime limit(30, 0);
  Job job([&] {
    tid = gettid();
    result = Thread::select(fds[0], 1, &limit);
  });
  ASSERT_NE(job.start(), nullptr);
  auto inPoll = [&] { return asleepIn(tid, {SYS_poll, SYS_ppoll}); };
  ASSERT_TRUE(eventually([&] { return job.thP->selectFd == fds[0] && inPoll(); }));
  // The interrupted poll is retried: once the signal was taken, the select
  // sleeps in a poll again, still waiting for data.
  int signals = wakeupSignals;
  EXPECT_EQ(job.thP->wakeup(), E_OK);
  ASSERT_TRUE(eventually([&] { return wakeupSignals > signals && inPoll(); }));
  EXPECT_EQ(result.load(), -1);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  job.done.wait();
  EXPECT_EQ(result.load(), E_OK);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
