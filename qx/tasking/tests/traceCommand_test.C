// The trace command: class and level pairs, aliases, clamping and the
// messages for bad text.
#include "qx/tasking/traceCommand.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "qx/tasking/Trace.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tasking/tests/fakeTransport.h"

namespace {

class TraceCommand : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    memset(PrivateTraceFlagsArray, 0, sizeof(PrivateTraceFlagsArray));
    fakeTransport.reset();
    ASSERT_GE(kxOpenKova(), 0);
  }
  void TearDown() override
  {
    kxCloseKova();
    memset(PrivateTraceFlagsArray, 0, sizeof(PrivateTraceFlagsArray));
  }
  // The (class, level) pairs sent to the module, in order.
  std::vector<std::pair<int, int>> sentLevels()
  {
    std::vector<std::pair<int, int>> v;
    for (const FakeCall &c : fakeTransport.calls)
      if (c.cmd == 21)
        v.emplace_back(static_cast<int>(c.w[0]), static_cast<int>(c.w[1]));
    return v;
  }
  // Runs the command; returns its result and what it printed on stderr
  // after the console time prefix.
  std::pair<int, std::string> run(const char *text)
  {
    testing::internal::CaptureStderr();
    int rc = traceCommand(text);
    std::string err = testing::internal::GetCapturedStderr();
    size_t colon = err.find(": ");
    return {rc, colon == std::string::npos ? err : err.substr(colon + 2)};
  }
};

TEST_F(TraceCommand, PairsSetClassesAndTellTheModule)
{
  auto [rc, err] = run("  fs 4\tdisk 2 ");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(err, "");
  EXPECT_EQ(TraceFlagsP[TRACE_fs], 4);
  EXPECT_EQ(TraceFlagsP[TRACE_disk], 2);
  EXPECT_EQ(sentLevels(), (std::vector<std::pair<int, int>>{{12, 4}, {8, 2}}));

  fakeTransport.calls.clear();
  EXPECT_EQ(run("io 300 cetm 2 rtperf 0009 eventsExporter 5").first, 0);
  EXPECT_EQ(TraceFlagsP[TRACE_io], 9);
  EXPECT_EQ(TraceFlagsP[TRACE_tm], 2);
  EXPECT_EQ(TraceFlagsP[TRACE_eventsExporter], 5);
  EXPECT_EQ(sentLevels(), (std::vector<std::pair<int, int>>{{15, 127}, {34, 2}, {15, 9}, {49, 5}}));

  EXPECT_EQ(run("basic 99999999999999999999").first, 0);
  EXPECT_EQ(TraceFlagsP[TRACE_basic], 127);
}

TEST_F(TraceCommand, AllLeavesTheUserClasses)
{
  TraceFlagsP[TRACE_user1] = 1;
  EXPECT_EQ(run("all 3").first, 0);
  int set = 0;
  for (int c = 0; c < TRACE_CLASS_COUNT; c++)
    set += TraceFlagsP[c] == 3;
  EXPECT_EQ(set, 52);
  EXPECT_EQ(TraceFlagsP[TRACE_user1], 1);
  EXPECT_EQ(TraceFlagsP[TRACE_user2], 0);
  EXPECT_EQ(sentLevels().size(), 52u);
}

TEST_F(TraceCommand, NfsSwitchesTheModuleAndEndsTheCommand)
{
  for (auto [text, word] : {std::pair{"nfs 0 fs 4", 1}, std::pair{"nfs 3", 0}})
  {
    fakeTransport.calls.clear();
    EXPECT_EQ(run(text).first, 0);
    ASSERT_EQ(fakeTransport.calls.size(), 1u);
    EXPECT_EQ(fakeTransport.calls[0].cmd, 11u);
    EXPECT_EQ(fakeTransport.calls[0].w[0], static_cast<uint64_t>(word));
  }
  EXPECT_EQ(TraceFlagsP[TRACE_fs], 0);
}

TEST_F(TraceCommand, BadTextPrintsItsMessage)
{
  const struct
  {
    const char *text;
    const char *message;
  } cases[] = {
    {"FS 4", "Unknown trace class 'FS'.\n"},
    {"fs 4 nosuch 1", "Unknown trace class 'nosuch'.\n"},
    {"fs x", "Non-numeric trace value 'x' after class 'fs'.\n"},
    {"fs -1", "Non-numeric trace value '-' after class 'fs'.\n"},
    {"", "Unknown trace class ''.\n"},
    {" \t ", "Unknown trace class ''.\n"},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.text);
    auto [rc, err] = run(c.text);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, c.message);
  }
  // The pair before the bad one stays set.
  EXPECT_EQ(TraceFlagsP[TRACE_fs], 4);

  // A class word at the end of the text: the NUL character is printed.
  auto [rc, err] = run("fs");
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, std::string("Non-numeric trace value '\0' after class 'fs'.\n", 46));
}

TEST_F(TraceCommand, OverlongClassWordIsUnknown)
{
  std::string word(1000, 'w');
  auto [rc, err] = run((word + " 1").c_str());
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, "Unknown trace class '" + std::string(256, 'w') + "'.\n");
  EXPECT_EQ(run(nullptr).first, -1);
}

}  // namespace
