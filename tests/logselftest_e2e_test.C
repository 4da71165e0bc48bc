// The log's self-test on a mounted file system through the daemon's debug
// command: two log files made by its "create", one on each disk, written
// by its three writer threads as the replicas of one log and replayed with
// its checks; the file system goes on working and mounts again after it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>
#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

class LogSelfTest : public FuseMountedTest
{
 protected:
  LogSelfTest() : FuseMountedTest("logself") {}
  std::string tool(const std::string &args)
  {
    return run("timeout 300 " + TestNode::bin("debugcmdtool") + " " + args + " 2>&1").out;
  }
  // "disk sector" of the first block of a log file that "create" made on
  // the disk of that index, or "" (the output is in *outP).
  std::string create(int diskIndex, std::string *outP)
  {
    *outP = tool("test log create fs1 " + std::to_string(diskIndex) + " 262144");
    std::smatch m;
    std::regex line("Create return: err 0 genNum 0x[0-9A-F]+ da ([0-9]+):([0-9]+) inodeNum [0-9]+ nSectors ([0-9]+)");
    if (!std::regex_search(*outP, m, line) || atol(m[3].str().c_str()) <= 0)
      return "";
    return m[1].str() + " " + m[2].str();
  }
};

TEST_F(LogSelfTest, TwoLogFilesOfItsOwnAreWrittenAsOneLogAndReplayed)
{
  std::string out;
  const std::string first = create(0, &out);
  ASSERT_NE(first, "") << out << console();
  const std::string second = create(1, &out);
  ASSERT_NE(second, "") << out << console();
  EXPECT_NE(first.substr(0, first.find(' ')), second.substr(0, second.find(' '))) << "one on each disk";
  const std::string addr = first + " " + second;

  out = tool("test log write fs1 " + addr + " 100");
  EXPECT_NE(out.find("RC from openForAppend = 0\n"), std::string::npos) << out << console();
  EXPECT_NE(out.find("Log write test done\n"), std::string::npos) << out;
  out = tool("test log recover fs1 " + addr);
  EXPECT_NE(out.find("RC from recovery = 0\n"), std::string::npos) << out << console();
  EXPECT_NE(out.find("Log recovery test done\n"), std::string::npos) << out;
  // A disk the file system does not have, a name it does not know.
  EXPECT_NE(tool("test log create fs1 9 262144").find("Create return: err 22 "), std::string::npos);
  EXPECT_NE(tool("test log write nofs " + addr + " 5").find("Unknown stripe group nofs\n"), std::string::npos);

  // The file system itself is untouched.
  ASSERT_EQ(run("echo kept > /brix/fs1/f && sync && echo ok").out, "ok\n");
  ASSERT_EQ(remount(), "");
  EXPECT_EQ(run("cat /brix/fs1/f").out, "kept\n");
  // The log files the test made and never recorded leave the file system
  // clean for the offline check.
  ASSERT_EQ(unmount(), "");
  const std::string check = run("timeout 300 " + TestNode::bin("qxfsck") + " fs1 -n 2>&1").out;
  EXPECT_TRUE(has(check, "File system is clean.\n")) << check;
  EXPECT_FALSE(has(node->readVar("brixd.err"), "Assert")) << node->readVar("brixd.err");
}

}  // namespace
