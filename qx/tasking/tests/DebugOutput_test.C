#include "qx/tasking/DebugOutput.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <utility>
#include <vector>

#include "qx/tasking/cmdClientStandIn.h"

namespace {

std::vector<std::pair<int, std::string>> sent;

class DebugOutputTest : public testing::Test
{
 protected:
  void SetUp() override
  {
    sent.clear();
    cmdClientSinkP = [](int client, const char *text) { sent.emplace_back(client, text); };
    oldDefault = dprintfSetDefaultFile(nullptr);  // as in the daemon
  }
  void TearDown() override
  {
    cmdClientSinkP = nullptr;
    dprintfSetDefaultFile(oldDefault);
  }
  FILE *oldDefault = nullptr;
};

}  // namespace

TEST_F(DebugOutputTest, WithoutChannelOrFileNothingIsPrinted)
{
  errno = 0;
  EXPECT_EQ(dprintf("lost %d\n", 1), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(dprintfFlush(), 0);
  dprintfTerm();  // no channel: nothing
  EXPECT_TRUE(sent.empty());
}

TEST_F(DebugOutputTest, ChannelCollectsAndSendsBeforeTheLimit)
{
  ASSERT_NE(dprintfInit(5), nullptr);
  std::string piece(39, 'x');
  for (int i = 0; i < 100; i++)
    EXPECT_EQ(dprintf("%s\n", piece.c_str()), 40);
  // 99 pieces make 3960 bytes; the 100th would reach 3991: sent first.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, 5);
  EXPECT_EQ(sent[0].second.size(), 3960u);
  // Another client's text goes at once; the channel's client is buffered.
  EXPECT_EQ(dcprintf(7, "other %d\n", 7), 8);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], std::make_pair(7, std::string("other 7\n")));
  EXPECT_EQ(dcprintf(5, "mine\n"), 5);
  EXPECT_EQ(sent.size(), 2u);
  // A nested channel ends first and the outer one is current again.
  ASSERT_NE(dprintfInit(6), nullptr);
  dprintf("inner\n");
  dprintfTerm();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2], std::make_pair(6, std::string("inner\n")));
  dprintfTerm();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3], std::make_pair(5, piece + "\nmine\n"));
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
  EXPECT_TRUE(sent.empty());
}

TEST_F(DebugOutputTest, DumpFileTakesEverythingAndLongTextsAreCut)
{
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_NE(dprintfInit(5), nullptr);
  EXPECT_EQ(dprintfSetDumpFile(f), nullptr);
  dprintf("to file %d\n", 1);
  dcprintf(9, "also\n");
  EXPECT_EQ(dprintfSetDumpFile(nullptr), f);
  std::string big(3000, 'z');
  EXPECT_EQ(dprintf("%s", big.c_str()), 2047);
  dprintfTerm();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second, big.substr(0, 2047));
  rewind(f);
  char buf[64] = {};
  EXPECT_EQ(fread(buf, 1, sizeof buf - 1, f), 15u);
  EXPECT_STREQ(buf, "to file 1\nalso\n");
  fclose(f);
}
