// brixadm's command table, help and argument parsing, without a daemon.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "qx/cfgmgr/DaemonAttach.h"
#include "qx/tasking/Trace.h"
#include "qx/util/brixadm/BrixAdm.h"

namespace {

std::string helpOf(bool root)
{
  AdmContext ctx;
  ctx.root = root;
  testing::internal::CaptureStdout();
  printAdmHelp(ctx);
  return testing::internal::GetCapturedStdout();
}

// What runAdmLine prints on standard error for the line.
std::string errorsOf(const std::string &line, bool root = false)
{
  AdmContext ctx;
  ctx.root = root;
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  runAdmLine(ctx, line.c_str());
  (void)testing::internal::GetCapturedStdout();
  return testing::internal::GetCapturedStderr();
}

bool has(const std::string &s, const std::string &what)
{
  return s.find(what) != std::string::npos;
}

}  // namespace

TEST(BrixAdm, HelpShowsTheSuperusersCommandsAndTraceClassesOnlyToTheSuperuser)
{
  const std::string user = helpOf(false);
  EXPECT_TRUE(has(user, "dump what           Dump data structures")) << user;
  EXPECT_TRUE(has(user, "vfsstats [keyword]  Display vfs statistics.  Keywords are enable, disable,\n"
                        "                      reset, show\n"));
  EXPECT_TRUE(has(user, "\nexit, quit -or- q   Terminate this program\n"));
  EXPECT_FALSE(has(user, "trace class n"));
  EXPECT_FALSE(has(user, "shutdown -or- sd"));
  const std::string listStart = std::string(22, ' ') + TraceNamesP[0].name + ", " + TraceNamesP[1].name;
  EXPECT_FALSE(has(user, listStart));

  const std::string root = helpOf(true);
  EXPECT_TRUE(has(root, "\ntrace class n       Set level for given trace class to n, where \"class\" can be:\n"));
  EXPECT_TRUE(has(root, listStart));
  EXPECT_TRUE(has(root, "shutdown -or- sd    Shutdown the system\n"));
  EXPECT_TRUE(has(root, "\nquorum reset or n   Set quorum to value n or reset\n"));
  EXPECT_TRUE(has(root, "dumpmem addr [len] [width]\n                    Dump memory at address addr (hex)"));
  EXPECT_TRUE(has(root, "sleep n.m           Sleep for requested number of seconds (floating point\n"));
  EXPECT_EQ(root.rfind("\nexit, quit -or- q   Terminate this program\n"),
            root.size() - strlen("\nexit, quit -or- q   Terminate this program\n"));
}

TEST(BrixAdm, TheTraceClassListNamesEveryClassOnIndentedLinesShorterThan80)
{
  testing::internal::CaptureStdout();
  printTraceClassList();
  const std::string list = testing::internal::GetCapturedStdout();
  std::istringstream in(list);
  std::string line, joined;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "");
  int lines = 0;
  while (std::getline(in, line))
  {
    lines++;
    EXPECT_LT(line.size(), 80u) << line;
    EXPECT_EQ(line.compare(0, 22, std::string(22, ' ')), 0) << line;
    EXPECT_NE(line[22], ' ') << line;
    joined += line.substr(22) + " ";
  }
  EXPECT_GT(lines, 1);
  std::string want;
  for (int i = 0; i < TRACE_CLASS_COUNT; i++)
    want += std::string(TraceNamesP[i].name) + ", ";
  want += "or all ";
  EXPECT_EQ(joined, want);
}

TEST(BrixAdm, LinesAreRefusedBeforeAnythingRuns)
{
  struct Case
  {
    std::string line;
    bool root;
    std::string message;  // empty: nothing on standard error
  } cases[] = {
      {"nosuch args", false, "Invalid command \"nosuch\".\nType \"help\" or \"?\" for help.\n"},
      {"trace all 5", false, "Not authorized to do \"trace\".\n"},
      {"cleanup", false, "Not authorized to do \"cleanup\".\n"},
      {"sd", false, "Not authorized to do \"sd\".\n"},
      {"debughook 1", false, "Not authorized to do \"debughook\".\n"},
      {"   ", false, ""},
      {"", false, ""},
      {std::string(268, 'x'), true, "brixadm: a command word may have 267 characters at most; nothing was run.\n"},
      {std::string(267, 'x'), true, "Invalid command \"" + std::string(267, 'x') + "\".\nType \"help\" or \"?\" for help.\n"},
      {"dump " + std::string(1019, 'y'), true,
       "brixadm: a command line may have 1023 characters at most; nothing was run.\n"},
      // Commands are named exactly.
      {"Dump all", true, "Invalid command \"Dump\".\nType \"help\" or \"?\" for help.\n"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(errorsOf(c.line, c.root), c.message) << c.line.substr(0, 40);
}

TEST(BrixAdm, AnAttachCommandWithoutADaemonSaysSoAndRunsNothing)
{
  const DaemonAttachPlatform saved = daemonAttachPlatform;
  static int detaches = 0;
  daemonAttachPlatform.attach = [] { return E_NOENT; };
  daemonAttachPlatform.detach = [] { detaches++; };
  EXPECT_EQ(errorsOf("showCfgValue"), "brixadm: brix daemon not running\n");
  EXPECT_EQ(errorsOf("dump all"), "brixadm: brix daemon not running\n");
  daemonAttachPlatform.attach = [] { return Errno(EPERM); };
  EXPECT_EQ(errorsOf("showtrace"), std::string("brixadm: ") + strerror(EPERM) + "\n");
  EXPECT_EQ(detaches, 0);
  daemonAttachPlatform = saved;
}

TEST(BrixAdm, DumpMemArgumentsAreAddressLengthAndWidth)
{
  struct Case
  {
    const char *args;
    bool ok;
    unsigned long addr;
    int len, width;
  } cases[] = {
      {"90000000", true, 0x90000000ul, 256, 1},
      {"0x90000010 32", true, 0x90000010ul, 32, 1},
      {"abc 16 4", true, 0xabc, 16, 4},
      {"abc 16 8", true, 0xabc, 16, 8},
      {"abc 16 3", true, 0xabc, 16, 15},
      {"", false, 0, 0, 0},
      {"zz", false, 0, 0, 0},
      {"12g", false, 0, 0, 0},
      {"abc 0", false, 0, 0, 0},
      {"abc -5", false, 0, 0, 0},
      {"abc 16x", false, 0, 0, 0},
      {"abc 16 2 7", false, 0, 0, 0},
  };
  for (const Case &c : cases)
  {
    unsigned long addr = 0;
    int len = 0, width = 0;
    ASSERT_EQ(parseDumpMemArgs(c.args, &addr, &len, &width), c.ok) << c.args;
    if (c.ok)
    {
      EXPECT_EQ(addr, c.addr) << c.args;
      EXPECT_EQ(len, c.len) << c.args;
      EXPECT_EQ(width, c.width) << c.args;
    }
  }
}

TEST(BrixAdm, VfsStatsKeywordsAreTheModulesFlags)
{
  struct Case
  {
    const char *args;
    bool ok;
    int flags;
    bool all;
    const char *bad;
  } cases[] = {
      {"", true, 8, false, ""},
      {"enable show", true, 9, false, ""},
      {"disable\treset", true, 6, false, ""},
      {"all", true, 8, true, ""},
      {"enable\nall", true, 9, true, ""},
      {"enable bogus show", false, 0, false, "bogus"},
      {"Show", false, 0, false, "Show"},
  };
  for (const Case &c : cases)
  {
    int flags = 0;
    bool all = false;
    const char *bad = nullptr;
    size_t badLen = 0;
    ASSERT_EQ(parseVfsStatsArgs(c.args, &flags, &all, &bad, &badLen), c.ok) << c.args;
    if (c.ok)
    {
      EXPECT_EQ(flags, c.flags) << c.args;
      EXPECT_EQ(all, c.all) << c.args;
    }
    else
      EXPECT_EQ(std::string(bad, badLen), c.bad) << c.args;
  }
}
