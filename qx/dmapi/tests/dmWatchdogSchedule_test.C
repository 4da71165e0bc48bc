// The timeout watchdog's schedule against an injected clock: which kinds
// are due at each wake, which passes over the boxes it asks for, and how
// a late wake is handled.
#include "qx/dmapi/dmWatchdogSchedule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The world the schedule sees: a clock moved only by the test, counters
// it sets, and a record of every pass and clean-up tick with its time.
struct World
{
  HiResTime t;
  int32_t timeoutEvents = 0, timeoutWaiters = 0, recovery = 0, orphan = 0;
  int counterReads = 0;
  std::vector<std::string> passes;
  std::vector<uint32_t> cleanups;

  dmWatchdogOps ops()
  {
    dmWatchdogOps o;
    o.ctxP = this;
    o.nowP = [](void *c) { return static_cast<World *>(c)->t; };
    o.countsP = [](void *c, int32_t *te, int32_t *tw, int32_t *r, int32_t *o) {
      auto *w = static_cast<World *>(c);
      w->counterReads++;
      *te = w->timeoutEvents;
      *tw = w->timeoutWaiters;
      *r = w->recovery;
      *o = w->orphan;
    };
    o.eventPassP = [](void *c, bool t, bool r, bool o) {
      auto *w = static_cast<World *>(c);
      w->passes.push_back(std::to_string(w->t.tv_sec) + "." + std::to_string(w->t.tv_nsec / 1000000) + ":" +
                          (t ? "T" : "") + (r ? "R" : "") + (o ? "O" : ""));
    };
    o.cleanupTickP = [](void *c) {
      auto *w = static_cast<World *>(c);
      w->cleanups.push_back(w->t.tv_sec);
    };
    return o;
  }
};

// The defaults with DMAPI on: orphans every 5 s, clean-up every hour,
// the response and session-failure kinds off.
dmWatchdogSchedule defaults()
{
  dmWatchdogSchedule s;
  s.setPeriod(dmWatchdogSchedule::OrphanTicks, HiResTime(5, 0));
  s.setPeriod(dmWatchdogSchedule::CleanupTicks, HiResTime(3600, 0));
  return s;
}

// Runs passes until the next wake falls in a second after `until`, each
// sleep ending exactly at the wake time asked for; the wake times slept
// until.
std::vector<uint32_t> runUntil(dmWatchdogSchedule &s, World &w, uint32_t until)
{
  std::vector<uint32_t> wakes;
  const dmWatchdogOps ops = w.ops();
  for (;;)
  {
    const HiResTime next = s.runOnce(ops);
    if (next.tv_sec > until)
      return wakes;
    w.t = next;
    wakes.push_back(next.tv_sec);
  }
}

TEST(DmWatchdogSchedule, WithTheDefaultsItWakesEveryFiveSecondsAndTakesNoLockWhileNothingCounts)
{
  dmWatchdogSchedule s = defaults();
  ASSERT_TRUE(s.anyOn());
  EXPECT_FALSE(s.isOn(dmWatchdogSchedule::TimeoutTicks));
  EXPECT_FALSE(s.isOn(dmWatchdogSchedule::RecoveryTicks));
  World w;
  w.t = HiResTime(1000, 0);
  s.start(w.t);
  const std::vector<uint32_t> wakes = runUntil(s, w, 1000 + 7200);
  ASSERT_EQ(wakes.size(), 7200u / 5);
  for (size_t i = 0; i < wakes.size(); i++)
    ASSERT_EQ(wakes[i], 1000 + 5 * (i + 1)) << i;
  EXPECT_EQ(w.cleanups, (std::vector<uint32_t>{1000, 4600, 8200}));
  // Every orphan tick (the first at the start) read the counters; none
  // walked the boxes.
  EXPECT_EQ(w.counterReads, static_cast<int>(wakes.size()) + 1);
  EXPECT_TRUE(w.passes.empty());
}

TEST(DmWatchdogSchedule, ADueKindWalksTheBoxesOnlyWhileItsCountersSayOneNeedsIt)
{
  const struct
  {
    int32_t timeoutEvents, timeoutWaiters, recovery, orphan;
    size_t nTimeoutPasses;
    std::vector<std::string> otherPasses;
  } cases[] = {
    // A box sent with a response time-out, or only a thread with one
    // waiting for a free box: every 200 ms, 100.0 to 115.8.
    {1, 0, 0, 0, 80, {}},
    {0, 1, 0, 0, 80, {}},
    // A running session-failure countdown: every 15 s.
    {0, 0, 1, 0, 0, {"100.0:R", "115.0:R"}},
    // An orphan counting down: every 5 s; with a countdown too, the kinds
    // due together share one pass.
    {0, 0, 0, 1, 0, {"100.0:O", "105.0:O", "110.0:O", "115.0:O"}},
    {0, 0, 1, 1, 0, {"100.0:RO", "105.0:O", "110.0:O", "115.0:RO"}},
    // Nothing counts: no pass at all.
    {0, 0, 0, 0, 0, {}},
  };
  for (const auto &c : cases)
  {
    dmWatchdogSchedule s = defaults();
    s.setPeriod(dmWatchdogSchedule::TimeoutTicks, HiResTime(0, 200000000));
    s.setPeriod(dmWatchdogSchedule::RecoveryTicks, HiResTime(15, 0));
    World w;
    w.timeoutEvents = c.timeoutEvents;
    w.timeoutWaiters = c.timeoutWaiters;
    w.recovery = c.recovery;
    w.orphan = c.orphan;
    w.t = HiResTime(100, 0);
    s.start(w.t);
    (void)runUntil(s, w, 115);
    size_t nTimeout = 0;
    std::vector<std::string> others;
    for (const std::string &p : w.passes)
    {
      if (p.back() == 'T')
        nTimeout++;
      else
        others.push_back(p);
    }
    const std::string what = std::to_string(c.timeoutEvents) + std::to_string(c.timeoutWaiters) +
                             std::to_string(c.recovery) + std::to_string(c.orphan);
    EXPECT_EQ(nTimeout, c.nTimeoutPasses) << what;
    EXPECT_EQ(others, c.otherPasses) << what;
    EXPECT_EQ(w.cleanups, std::vector<uint32_t>{100}) << what;
  }
}

TEST(DmWatchdogSchedule, ALateWakeFiresAtOnceAndTicksAreNotMadeUp)
{
  dmWatchdogSchedule s = defaults();
  World w;
  w.orphan = 1;
  w.t = HiResTime(0, 0);
  s.start(w.t);
  const dmWatchdogOps ops = w.ops();
  EXPECT_EQ(s.runOnce(ops), HiResTime(5, 0));
  // The sleep until 5 ends only at 28: the tick due at 5 runs then, and
  // the one that was due at 10 fires at once; 15 to 25 are not made up.
  w.t = HiResTime(28, 0);
  EXPECT_EQ(s.runOnce(ops), HiResTime(28, 0));
  EXPECT_EQ(s.runOnce(ops), HiResTime(33, 0));
  w.t = HiResTime(33, 0);
  EXPECT_EQ(s.runOnce(ops), HiResTime(38, 0));
  EXPECT_EQ(w.passes, (std::vector<std::string>{"0.0:O", "28.0:O", "28.0:O", "33.0:O"}));
  EXPECT_EQ(w.cleanups, std::vector<uint32_t>{0});
}

}  // namespace
