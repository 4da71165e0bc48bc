#include "qx/tasking/TriggerPoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "qx/tasking/daemonGlobals.h"

namespace {

// The debug output (standard output for now) captured.  The points that
// the libraries define stay out of the list while a test runs: the test
// sees its own points only.
class TriggerPointTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    linked = *TriggerPoint::getTrigHeadPP();
    *TriggerPoint::getTrigHeadPP() = nullptr;
    ::testing::internal::CaptureStdout();
  }
  void TearDown() override
  {
    output(false);
    *TriggerPoint::getTrigHeadPP() = linked;
  }
  TriggerPoint *linked = nullptr;
  // The debug output since the last call.
  std::string output(bool again = true)
  {
    fflush(stdout);
    std::string text = ::testing::internal::GetCapturedStdout();
    if (again)
      ::testing::internal::CaptureStdout();
    return text;
  }
};

enum Form
{
  ONE_SHOT,
  STANDING,
  PERIODIC
};

// Which of `passes` passes make the point go off, as a string of 0 and 1.
std::string run(TriggerPoint &p, Form form, int passes)
{
  std::string fired;
  for (int i = 0; i < passes; i++)
  {
    bool off = form == ONE_SHOT ? p.goesOff() : form == STANDING ? p.goesOffStanding()
                                                                 : p.goesOffPeriodic();
    fired += off ? '1' : '0';
  }
  return fired;
}

TEST_F(TriggerPointTest, PassesUntilThePointGoesOff)
{
  struct Case
  {
    Form form;
    int count;
    const char *fired;
  } cases[] = {
    {ONE_SHOT, 3, "00100000"}, {ONE_SHOT, 1, "10000000"}, {ONE_SHOT, 0, "10000000"},
    {ONE_SHOT, -1, "00000000"},
    {STANDING, 3, "00111111"}, {STANDING, 1, "11111111"}, {STANDING, 0, "11111111"},
    {STANDING, -5, "00000000"},
    {PERIODIC, 3, "00100100"}, {PERIODIC, 1, "11111111"}, {PERIODIC, 0, "00000000"},
    {PERIODIC, -1, "00000000"},
  };
  TriggerPoint p("testPoint", "checked by the test");
  for (const Case &c : cases)
  {
    TriggerPoint::arm("testPoint", c.count);
    EXPECT_EQ(run(p, c.form, 8), c.fired) << "form " << c.form << " count " << c.count;
  }
}

// Threads that pass a point at the same time (the workers of one
// multi-threaded step) lose no pass: a one-shot point goes off exactly
// once, on the pass that was due, a standing one on every pass from there,
// a periodic one on every count-th pass.
TEST_F(TriggerPointTest, PassesOfThreadsAtTheSameTimeAreAllCounted)
{
  const int kThreads = 4, kPasses = 20000, total = kThreads * kPasses;
  struct Case
  {
    Form form;
    int count, fired;
  } cases[] = {{ONE_SHOT, 3 * kPasses, 1}, {STANDING, 3 * kPasses, total - 3 * kPasses + 1},
               {PERIODIC, 7, total / 7}};
  TriggerPoint p("testPoint", "checked by the test");
  for (const Case &c : cases)
  {
    TriggerPoint::arm("testPoint", c.count);
    std::atomic<int> ready{0}, fired{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
      threads.emplace_back([&] {
        ready++;
        while (ready.load() < kThreads)
        {
        }
        std::string passes = run(p, c.form, kPasses);
        fired += static_cast<int>(std::count(passes.begin(), passes.end(), '1'));
      });
    for (std::thread &t : threads)
      t.join();
    EXPECT_EQ(fired.load(), c.fired) << "form " << c.form;
  }
}

TEST_F(TriggerPointTest, ArmingAndTheDump)
{
  TriggerPoint a("pointA", "first point");
  TriggerPoint b("pointB", "second point");
  TriggerPoint::dump();
  EXPECT_EQ(output(), "Trigger points:\n"
                      "  pointB (second point): disabled\n"
                      "  pointA (first point): disabled\n");

  TriggerPoint::arm("pointA", 3);
  TriggerPoint::dump();
  EXPECT_EQ(output(), "Enabling trigger point pointA to go off in 3 passes\n"
                      "Trigger points:\n"
                      "  pointB (second point): disabled\n"
                      "  pointA (first point): enabled, remaining count 3\n");

  EXPECT_EQ(run(a, ONE_SHOT, 2), "00");
  TriggerPoint::dump();
  EXPECT_EQ(output(), "Trigger points:\n"
                      "  pointB (second point): disabled\n"
                      "  pointA (first point): enabled, remaining count 1\n");
  EXPECT_EQ(run(a, ONE_SHOT, 1), "1");
  TriggerPoint::dump();
  EXPECT_EQ(output(), "Trigger points:\n"
                      "  pointB (second point): disabled\n"
                      "  pointA (first point): disabled\n");

  TriggerPoint::arm("pointB", 0);
  TriggerPoint::arm("pointB", -1);
  TriggerPoint::arm("pointC", 2);
  EXPECT_EQ(output(), "Enabling trigger point pointB to go off in 0 passes\n"
                      "Disabling trigger point pointB\n"
                      "No trigger point named 'pointC' was found\n");
  EXPECT_FALSE(b.isEnabled());
}

TEST_F(TriggerPointTest, DuplicateNameStaysOutOfTheList)
{
  TriggerPoint first("dupPoint", "the first");
  ::testing::internal::CaptureStderr();
  TriggerPoint second("dupPoint", "the second");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Duplicate trigger name: dupPoint\n");
  TriggerPoint::arm("dupPoint", 2);
  EXPECT_TRUE(first.isEnabled());
  EXPECT_FALSE(second.isEnabled());
  TriggerPoint::dump();
  EXPECT_EQ(output(), "Enabling trigger point dupPoint to go off in 2 passes\n"
                      "Trigger points:\n"
                      "  dupPoint (the first): enabled, remaining count 2\n");
}

TEST_F(TriggerPointTest, DestroyedPointsLeaveTheList)
{
  TriggerPoint outer("outerPoint", "stays");
  {
    TriggerPoint inner("innerPoint", "goes");
    TriggerPoint::arm("innerPoint", 1);
  }
  TriggerPoint::arm("innerPoint", 1);
  TriggerPoint::dump();
  EXPECT_EQ(output(), "Enabling trigger point innerPoint to go off in 1 passes\n"
                      "No trigger point named 'innerPoint' was found\n"
                      "Trigger points:\n"
                      "  outerPoint (stays): disabled\n");
}

TEST_F(TriggerPointTest, ShutdownLeavesTheListAlone)
{
  alignas(TriggerPoint) unsigned char storage[sizeof(TriggerPoint)];
  TriggerPoint *p = new (storage) TriggerPoint("lastPoint", "destroyed at shut-down");
  DaemonShuttingDown = 1;
  p->~TriggerPoint();
  DaemonShuttingDown = 0;
  EXPECT_EQ(*TriggerPoint::getTrigHeadPP(), p);
  *TriggerPoint::getTrigHeadPP() = nullptr;
}

TEST_F(TriggerPointTest, AbortStopsTheProcessWithCode114)
{
  TriggerPoint p("abortPoint", "stops the daemon");
  EXPECT_EXIT(p.abort("qx/fs/Recovery.C", 1234), ::testing::ExitedWithCode(114),
              "^Trigger point abortPoint reached at line 1234 of file qx/fs/Recovery.C; "
              "stopping Kova\n$");
}

}  // namespace
