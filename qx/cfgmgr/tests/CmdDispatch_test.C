// The dispatcher's table of command codes: one row per code in order, the
// thread names known to the thread table, and the flags a run takes,
// including the rule of codes 40 and 41.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/tasking/Thread.h"

namespace {

const unsigned L = CMD_FLAG_LOG, R = CMD_FLAG_REFUSE, A = CMD_FLAG_ALWAYS;

TEST(CmdDispatchTable, EveryCodeHasItsRowAndEveryThreadNameIsKnown)
{
  for (int c = 0; c < CMD_N_CODES; c++)
  {
    SCOPED_TRACE(c);
    EXPECT_EQ(cmdCodeTable[c].code, c);
    const char *want = cmdCodeTable[c].threadName;
    int name = cmdThreadName(c);
    if (want == nullptr)
    {
      EXPECT_EQ(name, -1);
      continue;
    }
    ASSERT_GE(name, 0) << want;
    char buf[ThreadNameBufLen];
    EXPECT_STREQ(ThreadName2String(name, buf), want);
  }
  EXPECT_EQ(cmdThreadName(CMD_N_CODES), -1);
  EXPECT_EQ(cmdThreadName(-1), -1);
}

TEST(CmdDispatchTable, RunFlagsByCode)
{
  struct Case
  {
    int code;
    std::vector<const char *> argv;
    unsigned flags;
  } cases[] = {
    {0, {"x"}, L | A},
    {1, {"qxcrfs", "fs1"}, L | R},
    {3, {"qxdelfs", "fs1"}, L | R},
    {4, {"qxlsfs", "fs1"}, 0},
    {7, {"qxdeldisk", "fs1", "d1"}, L | R | A},
    {11, {"qxfsck", "fs1"}, L | R | A},
    {14, {"brixadm", "dump"}, 0},
    {16, {"brixmount", "fs1"}, L | R | A},
    {25, {"x"}, R},
    {26, {"qxctl", "x"}, R},
    {40, {"qxsnaplatest", "fs1"}, 0},
    {40, {"qxsnaplatest", "fs1", "-q", "-q"}, 0},
    {40, {"qxsnaplatest", "fs1", "-q", "-n"}, L | R},
    {41, {"qxsnapdircmd", "fs1", "name"}, L | R},
    {58, {"x", "fs1"}, L | R},
    {59, {"qxunmount", "fs1"}, R},
    {60, {"x"}, L | A},
    {255, {"x"}, L | A},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.code);
    std::vector<char *> argv;
    for (const char *a : c.argv)
      argv.push_back(const_cast<char *>(a));
    argv.push_back(nullptr);
    EXPECT_EQ(cmdRunFlags(c.code, static_cast<int>(c.argv.size()), argv.data()), c.flags);
  }
}

// Routing classes and the codes without a handler.
TEST(CmdDispatchTable, RoutingAndUnansweredCodes)
{
  for (int c : {0, 2, 12, 25})
  {
    EXPECT_EQ(cmdCodeTable[c].route, CMD_ROUTE_NONE) << c;
    EXPECT_EQ(cmdCodeTable[c].handlerName, nullptr) << c;
    EXPECT_EQ(getCmdHandler(c), nullptr) << c;
  }
  for (int c : {30, 31, 46, 47})
    EXPECT_EQ(cmdCodeTable[c].route, CMD_ROUTE_CLUSTER) << c;
  for (int c : {48, 49})
    EXPECT_EQ(cmdCodeTable[c].route, CMD_ROUTE_NODE) << c;
  for (int c : {18, 19, 20, 21, 22, 23, 37, 38, 39})
    EXPECT_EQ(cmdCodeTable[c].route, CMD_ROUTE_QUOTA) << c;
  EXPECT_EQ(cmdCodeTable[CMD_CREATE_FS].route, CMD_ROUTE_CREATE);
  EXPECT_EQ(cmdCodeTable[CMD_STATUS_CODE].route, CMD_ROUTE_STATUS);
  // The control command is the configuration library's own.
  EXPECT_NE(getCmdHandler(CMD_CONTROL), nullptr);
  EXPECT_EQ(getCmdHandler(CMD_N_CODES), nullptr);
}

}  // namespace
