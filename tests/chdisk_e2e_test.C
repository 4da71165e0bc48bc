// The change-disk and restripe commands end to end on one node: fs1 on
// three file disks in distinct failure groups with two replicas, mounted;
// the real qxchdisk and qxrestripefs tools; the disks' states as the
// daemon's dump of the descriptor shows them.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/support/ProgressLines.h"
#include "tests/support/FuseFsTest.h"

namespace {

class ChangeDiskTest : public FuseMountedTest
{
 protected:
  ChangeDiskTest() : FuseMountedTest("chdisk")
  {
    diskFiles = {"d1", "d2", "d3"};
    diskDescs = "d1:file::1;d2:file::2;d3:file::3";
    createOptions = " -m 2 -M 2 -r 2 -R 2";
  }
  RunResult tool(const std::string &name, const std::string &args)
  {
    return run("timeout 120 " + TestNode::bin(name) + " " + args + " 2>&1");
  }
  RunResult chdisk(const std::string &args) { return tool("qxchdisk", "fs1 " + args); }
  // "status/availability" of a disk in the daemon's descriptor.
  std::string state(const std::string &disk)
  {
    RunResult dump = run("timeout 60 " + TestNode::bin("debugcmdtool") + " dump stripe");
    std::smatch m;
    std::regex line(": " + disk + ": uid [^\n]*, status (\\w+), availability (\\w+)");
    if (!std::regex_search(dump.out, m, line))
      return "no line for " + disk + " in:\n" + dump.out;
    return m[1].str() + "/" + m[2].str();
  }
  // A file written and read back through the mount: "same", or what went
  // wrong.  The copy kept for the compare is in the node's own directory:
  // the host's /tmp is shared with every other test running meanwhile.
  std::string fileSurvives(const std::string &name)
  {
    const std::string f = "/brix/fs1/" + name, copy = "/var/brix/tmp/" + name;
    return run("dd if=/dev/urandom of=" + copy + " bs=64k count=8 status=none 2>&1 && cp " + copy + " " + f +
               " 2>&1 && sync && cmp " + copy + " " + f + " 2>&1 && echo same")
        .out;
  }
};

TEST_F(ChangeDiskTest, SuspendAndResume)
{
  RunResult r = chdisk("suspend -d d1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(state("d1"), "Suspended/OK");
  EXPECT_EQ(state("d2"), "InUse/OK");
  EXPECT_EQ(fileSurvives("a"), "same\n") << console();
  r = chdisk("resume -d d1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(state("d1"), "InUse/OK");
  // Resuming a disk in use again changes nothing and succeeds.
  r = chdisk("resume -a");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(state("d1"), "InUse/OK");
}

TEST_F(ChangeDiskTest, StopThenStartRepairs)
{
  RunResult r = chdisk("stop -d d2");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(state("d2"), "InUse/Unavailable");
  EXPECT_EQ(fileSurvives("b"), "same\n") << console();
  // A repair that fails leaves the disk recovering, and the tool says why.
  ASSERT_EQ(debugTest("repairfs 5", "repairfs: answer 5\n").rc, 0) << console();
  r = chdisk("start -d d2");
  EXPECT_NE(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "Input/output error")) << r.out;
  EXPECT_EQ(state("d2"), "InUse/Recovering") << node->readVar("brixd.err");
  ASSERT_EQ(debugTest("repairfs -1", "repairfs: answer -1\n").rc, 0) << console();
  // The real repair brings it back: the missed updates of the files
  // written meanwhile go to it.
  r = chdisk("start -a");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "Scanning file system metadata, phase 1 ... \n")) << r.out;
  EXPECT_TRUE(has(withoutProgressLines(r.out), "Scanning user file metadata ...\nScan completed successfully.\n")) << r.out;
  EXPECT_EQ(state("d2"), "InUse/OK");
  EXPECT_EQ(fileSurvives("c"), "same\n") << console();
}

TEST_F(ChangeDiskTest, BadArgumentsPrintTheirMessageAndTheUsage)
{
  std::string many = "d1";
  for (int i = 0; i < 2048; i++)
    many += ";d1";
  std::string nodes = "n0";
  for (int i = 1; i <= 4096; i++)
    nodes += ",n" + std::to_string(i);
  struct Case
  {
    std::string args, message;
    bool usage;
  } cases[] = {
    {"stop -a", "Option '-a' is incorrect.\n", true},
    {"suspend -a", "Option '-a' is incorrect.\n", true},
    {"start -a -d d1", "Option '-a' is incorrect.\n", true},
    {"suspend -d \"d1;d1\"", "Disk d1 is specified more than once.\n", false},
    {"suspend -d d9", "Disk 'd9' is incorrect.\n", false},
    {"suspend", "Required option '-d' was not specified.\n", true},
    {"pause -d d1", "Keyword 'pause' is incorrect.", true},
    {"suspend -d d1 -d d2", "Option '-d' specified more than once.\n", true},
    {"suspend -d d1 -x", "Option '-x' is incorrect.\n", true},
    {"suspend -d \"" + many + "\"", "Too many values specified for option '-d'.\n", true},
    {"change -d \"\"", "Value '' for option '-d' is incorrect.\n", true},
    {"start -a -N \"" + nodes + "\"", "Too many values specified for option '-N'.\n", true},
    {"start -a -N 99", "Node name or number '99' is not valid.\n", false},
    {"resume -d d1 -N \"1,10.9.9.9\"", "Node name or number '10.9.9.9' is not valid.\n", false},
    {"change -d d1:file:4096", "Specified sector size 4096 does not match disk 'd1' sector size 512.\n", false},
  };
  for (const Case &c : cases)
  {
    RunResult r = chdisk(c.args);
    EXPECT_NE(r.rc, 0) << c.args << "\n" << r.out;
    EXPECT_TRUE(has(r.out, c.message)) << c.args << "\n" << r.out;
    EXPECT_EQ(has(r.out, "Usage: qxchdisk Device {resume | start} -a"), c.usage) << c.args << "\n" << r.out;
  }
  // A name given three times is reported for each earlier one.
  RunResult r = chdisk("suspend -d \"d1;d2;d1;d1\"");
  EXPECT_EQ(countOf(r.out, "Disk d1 is specified more than once.\n"), 3u) << r.out;
  for (const char *d : {"d1", "d2", "d3"})
    EXPECT_EQ(state(d), "InUse/OK") << "a refused command changes nothing";
}

TEST_F(ChangeDiskTest, RestripeOptions)
{
  struct Case
  {
    std::string args, message;
  } cases[] = {
    {"-r -b", "Too many arguments specified.\n"},
    {"-m -p", "Too many arguments specified.\n"},
    {"-b -b", "Option '-b' specified more than once.\n"},
    {"", "Too few arguments specified.\n"},
    {"-q", "Option '-q' is incorrect.\n"},
  };
  for (const Case &c : cases)
  {
    RunResult r = tool("qxrestripefs", "fs1 " + c.args);
    EXPECT_NE(r.rc, 0) << c.args << "\n" << r.out;
    EXPECT_TRUE(has(r.out, c.message)) << c.args << "\n" << r.out;
    EXPECT_TRUE(has(r.out, "Usage: qxrestripefs Device {-m | -r | -b | -p}")) << c.args << "\n" << r.out;
  }
  // The repair's nodes: a name that is no node, too many, or the choices
  // the cluster and the mounting nodes.
  std::string nodes = "n0";
  for (int i = 1; i <= 4096; i++)
    nodes += ",n" + std::to_string(i);
  RunResult bad = tool("qxrestripefs", "fs1 -b -N 99");
  EXPECT_NE(bad.rc, 0) << bad.out;
  EXPECT_TRUE(has(bad.out, "Node name or number '99' is not valid.\n")) << bad.out;
  bad = tool("qxrestripefs", "fs1 -b -N \"" + nodes + "\"");
  EXPECT_NE(bad.rc, 0) << bad.out;
  EXPECT_TRUE(has(bad.out, "Too many values specified for option '-N'.\n")) << bad.out;
  for (const char *choice : {"all", "mount"})
  {
    RunResult good = tool("qxrestripefs", std::string("fs1 -b -N ") + choice);
    EXPECT_EQ(good.rc, 0) << choice << "\n" << good.out << console();
  }
  RunResult r = tool("qxrestripefs", "fs1 -b");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "Scan completed successfully.\n")) << r.out;
}

}  // namespace
