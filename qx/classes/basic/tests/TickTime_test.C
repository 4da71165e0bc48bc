#include "qx/classes/basic/TickTime.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <vector>

namespace {

// The tick counter as the tests script it.
std::vector<uint32_t> script;
size_t scriptPos;

uint32_t scriptedTicks()
{
  return script.at(scriptPos++);
}

class TickTimeTest : public ::testing::Test
{
protected:
  void start(std::vector<uint32_t> ticks)
  {
    script = std::move(ticks);
    scriptPos = 0;
    TickTime::readTicksP = scriptedTicks;
    TickTime::classInit();
  }
  void TearDown() override { TickTime::readTicksP = cxiGetTicks; }
};

TEST_F(TickTimeTest, ClassInit)
{
  start({0x1234});
  EXPECT_EQ(TickTime::lastClockTicks, 0x1234u);
  EXPECT_EQ(TickTime::nClockTickWraps, 0u);
  EXPECT_EQ(TickTime::ticksPerSecond, static_cast<uint32_t>(sysconf(_SC_CLK_TCK)));
}

TEST_F(TickTimeTest, CountsEveryWrapOnce)
{
  start({0xFFFFFF00, 0xFFFFFFF0, 0x10, 0x10, 0x20, 0xF0000000, 0x5});
  struct
  {
    uint32_t ticks, wraps;
  } expected[] = {
    {0xFFFFFFF0, 0}, {0x10, 1}, {0x10, 1}, {0x20, 1}, {0xF0000000, 1}, {0x5, 2},
  };
  TickTime prev;
  for (const auto &e : expected)
  {
    TickTime t;
    t.now();
    EXPECT_EQ(t.ticks, e.ticks);
    EXPECT_EQ(t.wraps, e.wraps);
    EXPECT_GE(t, prev);
    prev = t;
  }
}

TEST_F(TickTimeTest, BackwardStepThatIsNoWrapIsAnAssertion)
{
  start({0x100, 0x50});
  TickTime t;
  EXPECT_DEATH(t.now(), "lastClockTicks >= 0xF0000000");
}

TEST_F(TickTimeTest, OrderByWrapsThenTicks)
{
  TickTime a, b;
  a.ticks = 0xFFFFFFF0;
  a.wraps = 0;
  b.ticks = 0x10;
  b.wraps = 1;
  EXPECT_LT(a, b);
  b.wraps = 0;
  EXPECT_GT(a, b);
  b.ticks = a.ticks;
  EXPECT_EQ(a, b);
}

TEST_F(TickTimeTest, HostCounterDoesNotStepBack)
{
  TickTime::classInit();
  TickTime a, b;
  a.now();
  b.now();
  EXPECT_LE(a, b);
}

}  // namespace
