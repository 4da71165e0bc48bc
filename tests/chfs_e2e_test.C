// qxchfs end to end on one node: fs1 on two disks of one failure group,
// made with one metadata and data replica and at most two of each.  What
// the command refuses changes nothing and writes no descriptor; what it
// takes qxlsfs shows at once and after a remount; a command that repeats
// the current values writes nothing.
#include <errno.h>
#include <gtest/gtest.h>
#include <stddef.h>

#include <regex>
#include <string>

#include "qx/stripe/SGDescHeader.h"
#include "tests/support/FsDamage.h"
#include "tests/support/FuseFsTest.h"

namespace {

class ChangeFSTest : public FuseMountedTest
{
 protected:
  explicit ChangeFSTest(const std::string &tagArg = "chfs", long long diskBytesArg = kDiskBytes)
      : FuseMountedTest(tagArg, diskBytesArg)
  {
    diskDescs = "d1:file::1;d2:file::1";
    createOptions = " -m 1 -M 2 -r 1 -R 2";
  }
  RunResult qxchfs(const std::string &args)
  {
    return run("timeout 60 " + TestNode::bin("qxchfs") + " fs1 " + args + " 2>&1");
  }
  // The value qxlsfs shows for one of its flags.
  std::string shown(char flag)
  {
    const std::string opt = std::string("-") + flag;
    RunResult r = run("timeout 60 " + TestNode::bin("qxlsfs") + " fs1 " + opt);
    std::smatch m;
    if (!std::regex_search(r.out, m, std::regex(" " + opt + "  (\\S+) ")))
      return "? " + r.out;
    return m[1].str();
  }
  // A number of the daemon's dump of fs1's descriptor ("qxchfsVersion",
  // "sgnameChgInProgress"), -1 when it shows none.
  long descField(const std::string &name)
  {
    RunResult r = run("timeout 60 " + TestNode::bin("debugcmdtool") + " dump stripe");
    std::smatch m;
    if (!std::regex_search(r.out, m, std::regex("    " + name + " (-?[0-9]+)\n")))
      return -1;
    return atol(m[1].str().c_str());
  }
  // The daemon's dump of fs1's descriptor: the first group of `pattern`,
  // "" when it does not match.
  std::string dumped(const std::string &pattern)
  {
    RunResult r = run("timeout 60 " + TestNode::bin("debugcmdtool") + " dump stripe");
    std::smatch m;
    return std::regex_search(r.out, m, std::regex(pattern)) ? m[1].str() : "";
  }
  // The four version words: format, manager, helper and metanode.
  std::string versions()
  {
    return dumped("cur version (\\d+ \\(sgmgr \\d+, helper \\d+, mnode \\d+)\\)");
  }
};

// Values the file system cannot take, each refused with its message and
// code before anything changes.
TEST_F(ChangeFSTest, RefusedValuesChangeNothing)
{
  const long version = descField("qxchfsVersion");
  ASSERT_GE(version, 0);
  const std::string prefetch = shown('p');
  struct Case
  {
    std::string args, message;
    int rc;
  } cases[] = {
    {"-p 300", "Value '300' for option '-b' is out of range.  Valid values are 0 through 256.\n", 34},
    {"-M 1 -m 2", "Value '2' for option '-m' is out of range.  Valid values are 1 through 1.\n", 22},
    {"-m 2", "Value for option '-m' cannot exceed the number of metadata failure groups.\n", 22},
    {"-r 2", "Value for option '-r' cannot exceed the number of data failure groups.\n", 22},
    {"-R 3", "Value '3' for option '-R' is out of range.  Valid values are 1 through 2.\n", 34},
    {"-x 5", "Value '5' for option '-x' is out of range.  Valid values are 0 through 4.\n", 34},
    {"-Q yes", "Option '-Q' is incorrect.\n", 22},
    {"-s sideways", "-s", 22},
    {"-k posix -k nfs4", "Option '-k' specified more than once.\n", 22},
    {"-z maybe", "-z", 22},
    {"-W", "-W", 22},
    {"-c", "-c", 22},
  };
  for (const Case &c : cases)
  {
    RunResult r = qxchfs(c.args);
    EXPECT_EQ(r.rc, c.rc) << c.args << "\n" << r.out;
    EXPECT_TRUE(r.contains(c.message)) << c.args << "\n" << r.out;
  }
  EXPECT_TRUE(qxchfs("-Q yes").contains("Usage: qxchfs Device\n"));
  EXPECT_EQ(descField("qxchfsVersion"), version) << "a refused command writes no descriptor";
  EXPECT_EQ(shown('m'), "1");
  EXPECT_EQ(shown('M'), "2");
  EXPECT_EQ(shown('p'), prefetch);
}

// Every option changed at once is applied together, shown by qxlsfs and
// kept through a remount; the same values again, and -V on a file system
// of the newest format, write nothing and ask nothing.
TEST_F(ChangeFSTest, ChangedValuesAreAppliedTogetherAndKept)
{
  const long version = descField("qxchfsVersion");
  RunResult r = qxchfs("-s roundRobin -p 32 -x 2 -w 5000 -c 2 -D nfs4 -k all -M 1 -R 1 -F 20000");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(descField("qxchfsVersion"), version + 1) << "one descriptor write for every value";
  auto expectValues = [&] {
    EXPECT_EQ(shown('s'), "roundRobin");
    EXPECT_EQ(shown('p'), "32");
    EXPECT_EQ(shown('x'), "2");
    EXPECT_EQ(shown('w'), "5000");
    EXPECT_EQ(shown('c'), "2");
    EXPECT_EQ(shown('D'), "nfs4");
    EXPECT_EQ(shown('k'), "all");
    EXPECT_EQ(shown('M'), "1");
    EXPECT_EQ(shown('R'), "1");
  };
  expectValues();
  ASSERT_EQ(remount(), "") << console();
  expectValues();

  r = qxchfs("-s roundRobin -p 32 -x 2 -w 5000 -c 2 -D nfs4 -k all -M 1 -R 1");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(descField("qxchfsVersion"), version + 1) << "the same values write no descriptor";
  r = qxchfs("-V");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_FALSE(r.contains("Do you want to continue")) << r.out;
  EXPECT_EQ(descField("qxchfsVersion"), version + 1);
  EXPECT_TRUE(run("echo x > /brix/fs1/f && cat /brix/fs1/f").contains("x"));
}

// A new device name goes into the descriptor and marks the rename as in
// progress; the current name changes nothing.
TEST_F(ChangeFSTest, ANewNameIsRecordedAsARenameInProgress)
{
  const long version = descField("qxchfsVersion");
  RunResult r = qxchfs("-W fs1");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(descField("qxchfsVersion"), version);
  EXPECT_EQ(descField("sgnameChgInProgress"), 0);
  r = qxchfs("-W fs2");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(descField("sgnameChgInProgress"), 1);
  EXPECT_TRUE(has(run("timeout 60 " + TestNode::bin("debugcmdtool") + " dump stripe").out, "name \"fs2\""));
}

// DMAPI is switched only on a file system nobody uses, and never on while
// it has snapshots, mounted or not.
TEST_F(ChangeFSTest, DmapiChangesOnlyWhenUnusedAndWithoutSnapshots)
{
  RunResult r = qxchfs("-z yes");
  EXPECT_EQ(r.rc, EBUSY) << r.out;
  EXPECT_TRUE(r.contains("The option '-z' could not be changed. ")) << r.out;
  EXPECT_TRUE(r.contains(" is still in use.\n")) << r.out;
  EXPECT_EQ(shown('z'), "no");
  ASSERT_EQ(unmount(), "") << console();
  r = qxchfs("-z yes");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(shown('z'), "yes");
  ASSERT_EQ(qxchfs("-z no").rc, 0);
  EXPECT_EQ(shown('z'), "no");

  ASSERT_EQ(mount("fs1").rc, 0) << console();
  r = run("timeout 120 " + TestNode::bin("qxcrsnapshot") + " fs1 s1 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  ASSERT_EQ(unmount(), "") << console();
  r = qxchfs("-z yes");
  // The daemon's 109 reaches the tool as the host's number for it.
  EXPECT_EQ(r.rc, ENOSYS) << r.out;
  EXPECT_TRUE(r.contains("Cannot enable DMAPI in a file system with existing snapshots.\n")) << r.out;
  EXPECT_EQ(shown('z'), "no");
}

// fs1 on an older format: the four version words of the descriptor set
// to 902 on the disks of the unmounted file system (each replica resealed),
// the daemon started again to read it as it now is, fs1 mounted.
TEST_F(ChangeFSTest, AnOlderFormatIsUpgradedOnlyWhenTheUserAgrees)
{
  ASSERT_EQ(run("echo kept > /brix/fs1/f").rc, 0);
  ASSERT_EQ(unmount(), "") << console();
  FsDamage dmg({dir + "/d1", dir + "/d2"});
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  const std::string v902("\x00\x00\x03\x86", 4);
  for (size_t field : {offsetof(SGDescHeader, curFmtVersion), offsetof(SGDescHeader, curSGMgrVersion),
                       offsetof(SGDescHeader, curHelperVersion), offsetof(SGDescHeader, curMNodeVersion)})
    ASSERT_TRUE(dmg.setDescriptorField(field, v902, &why)) << why;
  node->signalProcess(daemon, SIGKILL);
  ASSERT_TRUE(daemonCleanedUp()) << node->hostLog();
  ASSERT_TRUE(startDaemon()) << console();
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(versions(), "902 (sgmgr 902, helper 902, mnode 902") << "the daemon did not read the older descriptor";
  const long version = descField("qxchfsVersion");
  const std::string prompt = "You have requested that the file system be upgraded to version 9.03.\n"
                             "This will enable new functionality but will prevent you from using\n"
                             "the file system with earlier releases of Kova. Do you want to continue?";

  // "no": nothing changes and nothing is written.
  RunResult r = run("echo no | timeout 60 " + TestNode::bin("qxchfs") + " fs1 -V 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(r.contains(prompt)) << r.out;
  EXPECT_EQ(versions(), "902 (sgmgr 902, helper 902, mnode 902");
  EXPECT_EQ(descField("qxchfsVersion"), version) << "a refused upgrade writes no descriptor";

  // A failure after the upgrade's steps leaves the format as it was.
  RunResult t = node->armTrigger("afterFilesetUpgrade 0");
  if (!has(t.out, "Unrecognized command"))
  {
    ASSERT_EQ(t.rc, 0) << t.out;
    r = run("echo yes | timeout 60 " + TestNode::bin("qxchfs") + " fs1 -V 2>&1");
    EXPECT_EQ(r.rc, EEXIST) << r.out;
    EXPECT_EQ(versions(), "902 (sgmgr 902, helper 902, mnode 902");
    EXPECT_EQ(descField("qxchfsVersion"), version);
  }

  // "yes": all four words become 903 in one descriptor write, kept on the
  // disks.
  r = run("echo yes | timeout 60 " + TestNode::bin("qxchfs") + " fs1 -V 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(r.contains(prompt)) << r.out;
  EXPECT_EQ(versions(), "903 (sgmgr 903, helper 903, mnode 903");
  EXPECT_EQ(descField("qxchfsVersion"), version + 1);
  EXPECT_TRUE(run("timeout 60 " + TestNode::bin("qxlsfs") + " fs1 -V").contains(
    "9.03           File system version. Highest supported version: 9.03"));
  ASSERT_EQ(remount(), "") << console();
  EXPECT_EQ(versions(), "903 (sgmgr 903, helper 903, mnode 903");
  EXPECT_EQ(run("cat /brix/fs1/f").out, "kept\n");
  r = run("echo yes | timeout 60 " + TestNode::bin("qxchfs") + " fs1 -V 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_FALSE(r.contains("Do you want to continue")) << r.out;
}

// fs1 on two disks large enough for more than a million inodes (sparse
// files): the inode maximum within what the system pool can hold is
// taken, rounded down to whole inode blocks; outside it is refused.
class ChangeFSLargeDisksTest : public ChangeFSTest
{
 protected:
  ChangeFSLargeDisksTest() : ChangeFSTest("chfsbig", 5LL << 30) {}
};

TEST_F(ChangeFSLargeDisksTest, TheInodeMaximumIsTakenWithinWhatThePoolHolds)
{
  const long nInodes = atol(dumped("total no of inodes (\\d+)").c_str());
  ASSERT_GT(nInodes, 0);
  RunResult r = qxchfs("-F 1M");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(shown('F'), "1048576");
  EXPECT_EQ(dumped("maxInodes (\\d+),"), "1048576");
  ASSERT_EQ(remount(), "") << console();
  EXPECT_EQ(shown('F'), "1048576");

  // Rounded down to whole inode blocks.
  const long perBlock = atol(dumped("inodes per block (\\d+),").c_str());
  ASSERT_GT(perBlock, 1);
  r = qxchfs("-F " + std::to_string(1048576 - 1));
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(shown('F'), std::to_string(1048576 - perBlock));

  struct Case
  {
    std::string value;
  } refused[] = {{"1G"}, {std::to_string(nInodes - 1)}, {"1"}};
  for (const Case &c : refused)
  {
    r = qxchfs("-F " + c.value);
    EXPECT_EQ(r.rc, 34) << c.value << "\n" << r.out;
    EXPECT_TRUE(r.contains("for option '-F' is out of range.  Valid values are " + std::to_string(nInodes) +
                           " through "))
      << c.value << "\n" << r.out;
  }
  EXPECT_EQ(shown('F'), std::to_string(1048576 - perBlock));
}

}  // namespace
