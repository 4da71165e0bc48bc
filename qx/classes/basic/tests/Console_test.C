#include "qx/classes/basic/Console.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qx/classes/basic/tests/UtcZone.h"
#include "qx/tasking/Trace.h"

namespace {

time_t fixedClock()
{
  return 1797372703;  // 2026-12-15 22:11:43 UTC
}

// Console output into memory, at a fixed time in UTC, the trace class
// "basic" at level 1 and the trace records into a pipe.
class ConsoleTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    consoleClockP = fixedClock;
    ASSERT_EQ(pipe2(tracePipe, O_NONBLOCK), 0);
    TraceDevHandle = tracePipe[1];
    TraceFlagsP[TRACE_basic] = 1;
    stream = open_memstream(&data, &size);
    ASSERT_NE(stream, nullptr);
  }
  void TearDown() override
  {
    fclose(stream);
    free(data);
    TraceFlagsP[TRACE_basic] = 0;
    TraceDevHandle = -1;
    close(tracePipe[0]);
    close(tracePipe[1]);
    consoleClockP = savedClock;
  }
  // The texts of the console's trace records written so far: each a
  // record of no words with its string.
  std::vector<std::string> traced()
  {
    std::vector<unsigned char> b;
    unsigned char buf[4096];
    for (ssize_t n; (n = read(tracePipe[0], buf, sizeof buf)) > 0;)
      b.insert(b.end(), buf, buf + n);
    std::vector<std::string> texts;
    for (size_t at = 0; at + 8 <= b.size();)
    {
      uint32_t hook;
      uint16_t area;
      memcpy(&hook, &b[at], 4);
      memcpy(&area, &b[at + 6], 2);
      EXPECT_EQ(hook, 0x30700001u);
      EXPECT_EQ(b[at + 4], 0);  // no words
      EXPECT_EQ(b[at + 5], 0);  // the string first
      texts.emplace_back(reinterpret_cast<const char *>(&b[at + 8]));
      at += 8 + area;
    }
    return texts;
  }
  std::string output()
  {
    fflush(stream);
    return std::string(data, size);
  }
  UtcZone utc;
  int tracePipe[2] = {-1, -1};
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
  EXPECT_EQ(traced(), std::vector<std::string>{"Disk nsd1 failed with 5"});
}

TEST_F(ConsoleTest, OnlyOneTrailingNewlineIsDroppedFromTheTrace)
{
  consprintf(stream, "two\n\n");
  consprintf(stream, "none");
  EXPECT_EQ(traced(), (std::vector<std::string>{"two\n", "none"}));
}

TEST_F(ConsoleTest, LongMessageIsPrintedWholeAndTracedCut)
{
  std::string msg(3000, 'x');
  msg += "\n";
  int rc = consprintf(stream, "%s", msg.c_str());
  EXPECT_EQ(rc, 3001);
  EXPECT_EQ(output(), "Tue Dec 15 22:11:43 2026: " + msg);
  // The record holds the start of the text, as much as fits in a record.
  std::vector<std::string> t = traced();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0], std::string(t[0].size(), 'x'));
  EXPECT_GE(t[0].size(), 400u);
}

TEST_F(ConsoleTest, NoTraceRecordWhenTracingIsOffOrNotWanted)
{
  consprintf_notrace(stream, "ready %d\n", 1);
  TraceFlagsP[TRACE_basic] = 0;
  consprintf(stream, "quiet\n");
  EXPECT_TRUE(traced().empty());
  EXPECT_EQ(output(), "Tue Dec 15 22:11:43 2026: ready 1\n"
                      "Tue Dec 15 22:11:43 2026: quiet\n");
}

}  // namespace
