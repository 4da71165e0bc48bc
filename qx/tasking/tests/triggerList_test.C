// The trigger list under its mutex, as the daemon's start-up (and the main
// of these tests) sets it up: the daemon's threads change and arm it.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>

#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "tests/support/ThreadState.h"

namespace {

TEST(TriggerList, WorksUnderItsMutexAfterTriggerInit)
{
  std::string fired;
  Job job([&] {
    TriggerPoint p("lockedPoint", "after init");
    TriggerPoint::arm("lockedPoint", 2);
    for (int i = 0; i < 3; i++)
      fired += p.goesOff() ? '1' : '0';
  });
  std::string out = capturedOutput([&] {
    ASSERT_NE(job.start(TestThreadName, ThPoolNonCritical), nullptr);
    job.done.wait();
  });
  EXPECT_EQ(fired, "010");
  EXPECT_EQ(out, "Enabling trigger point lockedPoint to go off in 2 passes\n");
}

// The second point's thread, started while the first point's constructor
// is held between reading the list head and linking itself in.
struct SecondMaker
{
  std::optional<TriggerPoint> point;
  std::atomic<pid_t> tid{0};
  std::atomic<bool> made{false};
  Job job{[this] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    point.emplace("secondPoint", "made while the first links");
    made = true;
  }};
};
SecondMaker *secondP = nullptr;

// Run inside the first point's constructor: the second point is made on
// another thread meanwhile, which either links it at once (the list
// unlocked: the first point's link then drops it) or sleeps on the list's
// mutex until the first is in.
void holdFirstLink(TriggerPoint *)
{
  TriggerPoint::linkHook = nullptr;
  ASSERT_NE(secondP->job.start(TestThreadName, ThPoolNonCritical), nullptr);
  ASSERT_TRUE(eventually([] {
    pid_t t = secondP->tid.load();
    return secondP->made.load() || (t != 0 && asleepIn(t, {SYS_futex}));
  }));
}

TEST(TriggerList, PointsMadeOnTwoThreadsAtOnceAreBothListed)
{
  SecondMaker second;
  secondP = &second;
  TriggerPoint::linkHook = holdFirstLink;
  std::string out;
  {
    TriggerPoint first("firstPoint", "held while it links");
    second.job.done.wait();
    out = capturedOutput([] {
      TriggerPoint::arm("firstPoint", 1);
      TriggerPoint::arm("secondPoint", 1);
    });
  }
  TriggerPoint::linkHook = nullptr;
  EXPECT_EQ(out, "Enabling trigger point firstPoint to go off in 1 passes\n"
                 "Enabling trigger point secondPoint to go off in 1 passes\n");
}

}  // namespace
