#include "qx/classes/basic/Console.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/classes/basic/consoleTraceStandIn.h"
#include "qx/classes/basic/tests/UtcZone.h"

namespace {

std::vector<std::string> traced;

void traceSink(const char *text)
{
  traced.push_back(text);
}

time_t fixedClock()
{
  return 1797372703;  // 2026-12-15 22:11:43 UTC
}

// Console output into memory, at a fixed time in UTC, tracing on.
class ConsoleTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    consoleClockP = fixedClock;
    consoleTraceSinkP = traceSink;
    traced.clear();
    stream = open_memstream(&data, &size);
    ASSERT_NE(stream, nullptr);
  }
  void TearDown() override
  {
    fclose(stream);
    free(data);
    consoleTraceSinkP = nullptr;
    consoleClockP = savedClock;
  }
  std::string output()
  {
    fflush(stream);
    return std::string(data, size);
  }
  UtcZone utc;
  time_t (*savedClock)() = consoleClockP;
  FILE *stream = nullptr;
  char *data = nullptr;
  size_t size = 0;
};

TEST_F(ConsoleTest, ConsoleTimeIsCtimeWithoutNewline)
{
  char buf[CONSOLE_TIME_LEN];
  EXPECT_EQ(consoleTime(buf), buf);
  EXPECT_STREQ(buf, "Tue Dec 15 22:11:43 2026");
}

TEST_F(ConsoleTest, LineCarriesTheTimePrefixAndIsTraced)
{
  int rc = consprintf(stream, "Disk %s failed with %d\n", "nsd1", 5);
  EXPECT_EQ(output(), "Tue Dec 15 22:11:43 2026: Disk nsd1 failed with 5\n");
  EXPECT_EQ(rc, static_cast<int>(strlen("Disk nsd1 failed with 5\n")));
  ASSERT_EQ(traced.size(), 1u);
  EXPECT_EQ(traced[0], "Disk nsd1 failed with 5");
}

TEST_F(ConsoleTest, OnlyOneTrailingNewlineIsDroppedFromTheTrace)
{
  consprintf(stream, "two\n\n");
  consprintf(stream, "none");
  ASSERT_EQ(traced.size(), 2u);
  EXPECT_EQ(traced[0], "two\n");
  EXPECT_EQ(traced[1], "none");
}

TEST_F(ConsoleTest, LongMessageIsPrintedWholeAndTracedCut)
{
  std::string msg(3000, 'x');
  msg += "\n";
  int rc = consprintf(stream, "%s", msg.c_str());
  EXPECT_EQ(rc, 3001);
  EXPECT_EQ(output(), "Tue Dec 15 22:11:43 2026: " + msg);
  ASSERT_EQ(traced.size(), 1u);
  EXPECT_EQ(traced[0], std::string(2047, 'x'));
}

TEST_F(ConsoleTest, NoTraceRecordWhenTracingIsOffOrNotWanted)
{
  consprintf_notrace(stream, "ready %d\n", 1);
  consoleTraceSinkP = nullptr;
  consprintf(stream, "quiet\n");
  EXPECT_TRUE(traced.empty());
  EXPECT_EQ(output(), "Tue Dec 15 22:11:43 2026: ready 1\n"
                      "Tue Dec 15 22:11:43 2026: quiet\n");
}

}  // namespace
