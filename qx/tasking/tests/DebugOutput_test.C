#include "qx/tasking/DebugOutput.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <utility>
#include <vector>

#include "qx/cfgmgr/tests/CmdToolPeer.h"

namespace {

class DebugOutputTest : public testing::Test
{
 protected:
  void SetUp() override
  {
    oldDefault = dprintfSetDefaultFile(nullptr);  // as in the daemon
  }
  void TearDown() override
  {
    dprintfSetDefaultFile(oldDefault);
  }
  FILE *oldDefault = nullptr;
  // Command tools' ends: what each was sent.
  CmdToolPeer tool5, tool6, tool7;
};

}  // namespace

TEST_F(DebugOutputTest, WithoutChannelOrFileNothingIsPrinted)
{
  errno = 0;
  EXPECT_EQ(dprintf("lost %d\n", 1), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(dprintfFlush(), 0);
  dprintfTerm();  // no channel: nothing
  EXPECT_TRUE(tool5.lines().empty());
}

TEST_F(DebugOutputTest, ChannelCollectsAndSendsBeforeTheLimit)
{
  ASSERT_NE(dprintfInit(tool5.fd()), nullptr);
  std::string piece(39, 'x');
  for (int i = 0; i < 100; i++)
    EXPECT_EQ(dprintf("%s\n", piece.c_str()), 40);
  // 99 pieces make 3960 bytes; the 100th would reach 3991: sent first.
  std::vector<std::string> sent = tool5.lines();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), 3960u);
  // Another client's text goes at once; the channel's client is buffered.
  EXPECT_EQ(dcprintf(tool7.fd(), "other %d\n", 7), 8);
  EXPECT_EQ(tool7.lines(), std::vector<std::string>{"other 7\n"});
  EXPECT_EQ(dcprintf(tool5.fd(), "mine\n"), 5);
  EXPECT_TRUE(tool5.lines().empty());
  // A nested channel ends first and the outer one is current again.
  ASSERT_NE(dprintfInit(tool6.fd()), nullptr);
  dprintf("inner\n");
  dprintfTerm();
  EXPECT_EQ(tool6.lines(), std::vector<std::string>{"inner\n"});
  EXPECT_TRUE(tool5.lines().empty());
  dprintfTerm();
  EXPECT_EQ(tool5.lines(), std::vector<std::string>{piece + "\nmine\n"});
  EXPECT_EQ(dprintf("after\n"), -1);
}

TEST_F(DebugOutputTest, ChannelWithoutClientNeverOverruns)
{
  ASSERT_NE(dprintfInit(-1), nullptr);
  std::string piece(99, 'y');
  int kept = 0, dropped = 0;
  for (int i = 0; i < 100; i++)
    (dprintf("%s\n", piece.c_str()) == 100 ? kept : dropped)++;
  EXPECT_EQ(kept, 39);  // 3900 bytes; the next 100 would not fit
  EXPECT_EQ(dropped, 61);
  dprintfTerm();
  EXPECT_TRUE(tool5.lines().empty());
}

TEST_F(DebugOutputTest, DumpFileTakesEverythingAndLongTextsAreCut)
{
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_NE(dprintfInit(tool5.fd()), nullptr);
  EXPECT_EQ(dprintfSetDumpFile(f), nullptr);
  dprintf("to file %d\n", 1);
  dcprintf(9, "also\n");
  EXPECT_EQ(dprintfSetDumpFile(nullptr), f);
  std::string big(3000, 'z');
  EXPECT_EQ(dprintf("%s", big.c_str()), 2047);
  dprintfTerm();
  EXPECT_EQ(tool5.lines(), std::vector<std::string>{big.substr(0, 2047)});
  rewind(f);
  char buf[64] = {};
  EXPECT_EQ(fread(buf, 1, sizeof buf - 1, f), 15u);
  EXPECT_STREQ(buf, "to file 1\nalso\n");
  fclose(f);
}
