// The disk commands end to end on one node: six file disks attached, fs1
// made on d1 and d2 and mounted; disks added (into a new pool) and deleted
// with their data moved off while a writer goes on; files
// written with dd keep their sha256 through every step; the states as the
// daemon's dump of the descriptor shows them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <string>

#include "tests/support/ProgressLines.h"
#include "tests/support/FuseFsTest.h"

namespace {

class DiskCmdsTest : public FuseMountedTest
{
 protected:
  DiskCmdsTest() : FuseMountedTest("diskcmds", 64LL << 20)
  {
    diskFiles = {"d1", "d2", "d3", "d4", "d5", "d6"};
    diskDescs = "d1:file::1;d2:file::2";
  }
  // The administration side's "disks=" of fs1 from now on: the disks the
  // mount looks for the descriptor on, which cannot be deleted.
  void setStanzaDisks(const std::string &disks)
  {
    const std::string opt = "rw,disks=" + disks;
    node->writeVar("bxcommon.tmp", "#!/bin/sh\n[ \"$1\" = getEFOptions ] || exit 0\n[ \"$2\" = fs1 ] && "
                                   "printf '" + opt + "\\n/brix/fs1\\n' && exit 0\nexit 19\n");
    node->exec("sh -c 'mv /var/brix/bxcommon.tmp /opt/brix/bin/bxcommon && chmod +x /opt/brix/bin/bxcommon'");
  }
  RunResult tool(const std::string &line) { return run("timeout 300 " + TestNode::bin(line) + " 2>&1"); }
  // "status/availability" of a disk in the daemon's descriptor, "none"
  // when the descriptor has no such disk in use.
  std::string state(const std::string &disk)
  {
    RunResult dump = run("timeout 60 " + TestNode::bin("debugcmdtool") + " dump stripe");
    std::smatch m;
    std::regex line(": " + disk + ": uid [^\n]*, status ([\\w-]+), availability (\\w+)");
    if (!std::regex_search(dump.out, m, line))
      return "none";
    return m[1].str() + "/" + m[2].str();
  }
  // A file of n KiB of random data written with dd and synced; its sha256
  // is kept.
  void writeFile(const std::string &name, int kib)
  {
    RunResult r = run("dd if=/dev/urandom of=/brix/fs1/" + name + " bs=1k count=" + std::to_string(kib) +
                      " conv=fsync status=none 2>&1");
    ASSERT_EQ(r.rc, 0) << r.out << node->readVar("brixd.err");
    sums[name] = sha(name);
    ASSERT_EQ(sums[name].size(), 64u) << sums[name];
  }
  std::string sha(const std::string &name)
  {
    RunResult r = run("sha256sum /brix/fs1/" + name + " 2>&1");
    return r.rc == 0 ? r.out.substr(0, r.out.find(' ')) : r.out;
  }
  // Every kept file reads with its sha256, also once nothing is cached.
  void expectSums()
  {
    for (const auto &[name, sum] : sums)
      EXPECT_EQ(sha(name), sum) << name;
    ASSERT_EQ(remount(), "") << console();
    for (const auto &[name, sum] : sums)
      EXPECT_EQ(sha(name), sum) << name << " after a remount";
  }
  // The free KB in full blocks of a disk (or of "(pool total)") in the
  // output of qxdf; -1 when it has no such line.
  static long long freeKB(const std::string &df, const std::string &name)
  {
    std::smatch m;
    std::string quoted = std::regex_replace(name, std::regex("[()]"), "\\$&");
    if (!std::regex_search(df, m, std::regex("\n" + quoted + " +([0-9]+) +(?:[0-9-]+ +\\w+ +\\w+ +)?([0-9]+) \\(")))
      return -1;
    return atoll(m[2].str().c_str());
  }
  std::map<std::string, std::string> sums;
};

// A disk into a new pool: the pool's map is created, the disk ends in use
// and the free-space report shows the pool with it.
TEST_F(DiskCmdsTest, AddDiskIntoANewPool)
{
  writeFile("a", 2048);
  RunResult r = tool("qxadddisk fs1 -d \"d3:file::3:0:1:p1\"");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "Creating Allocation Map for storage pool 'p1'")) << r.out;
  EXPECT_TRUE(has(r.out, "Extending Allocation Map\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Completed adding disks to file system fs1.\n")) << r.out;
  EXPECT_EQ(state("d3"), "InUse/OK");
  RunResult df = tool("qxdf fs1");
  ASSERT_EQ(df.rc, 0) << df.out;
  const size_t pool = df.out.find("Disks in storage pool: p1");
  ASSERT_NE(pool, std::string::npos) << df.out;
  EXPECT_NE(df.out.find("d3", pool), std::string::npos) << df.out;
  RunResult ls = tool("qxlsdisk fs1");
  EXPECT_TRUE(std::regex_search(ls.out, std::regex("\nd3 +file +512 +3 +no +yes +ready +up +p1"))) << ls.out;
  writeFile("b", 1024);
  expectSums();
}


// Each after point ends the command with 4 at its step, and the command's
// exit takes the half-added disk out again: the next addition of the same
// disk (its pool made anew when the failed one had made it) succeeds.
TEST_F(DiskCmdsTest, AddDiskAfterPointsLeaveNoHalfAddedDisk)
{
  writeFile("a", 1024);
  for (const char *point : {"afterAddDiskBeingFormatted", "afterAddDiskAddSegment", "afterAddDiskAddedToAllocMap",
                            "afterAddDiskInitAllocMap"})
  {
    SCOPED_TRACE(point);
    RunResult t = node->armTrigger(std::string(point) + " 0");
    if (has(t.out, "Unrecognized command"))
      GTEST_SKIP() << "the daemon has no test commands";
    ASSERT_EQ(t.rc, 0) << t.out;
    RunResult r = tool("qxadddisk fs1 -d \"d3:file::3:0:1:p1\"");
    (void)node->armTrigger(std::string(point) + " -1");
    EXPECT_EQ(r.rc, 4) << r.out << console() << node->readVar("brixd.err");
    EXPECT_NE(state("d3"), "InUse/OK") << r.out;
    EXPECT_FALSE(has(tool("qxlsdisk fs1").out, "\nd3 ")) << r.out;
  }
  RunResult r = tool("qxadddisk fs1 -d \"d3:file::3:0:1:p1\"");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(state("d3"), "InUse/OK");
  writeFile("b", 1024);
  expectSums();
}

// A daemon stopped at each stop point: after the restart the half-added
// disk is gone (the manager's recovery or the next command removed it),
// the next addition of it succeeds, and no file changed.
TEST_F(DiskCmdsTest, AddDiskStopPointsAndARestartLeaveNoHalfAddedDisk)
{
  writeFile("a", 1024);
  const char *points[] = {"stopAfterAddDiskBeingFormatted", "stopAfterAddDiskAddSegment",
                          "stopAfterAddDiskAddedToAllocMap", "stopAfterAddDiskInitAllocMap"};
  const char *disks[] = {"d3", "d4", "d5", "d6"};
  for (int i = 0; i < 4; i++)
  {
    SCOPED_TRACE(points[i]);
    RunResult t = node->armTrigger(std::string(points[i]) + " 0");
    if (has(t.out, "Unrecognized command"))
      GTEST_SKIP() << "the daemon has no test commands";
    ASSERT_EQ(t.rc, 0) << t.out;
    const std::string desc = std::string(disks[i]) + ":file::" + std::to_string(3 + i) + ":0:1:p1";
    RunResult r = tool("qxadddisk fs1 -d \"" + desc + "\"");
    EXPECT_NE(r.rc, 0) << r.out;
    killAndRemount();
    if (HasFatalFailure())
      return;
    EXPECT_NE(state(disks[i]), "InUse/OK") << console();
    // A stop before the descriptor named the disk leaves only the disk's
    // own descriptor, which the check of a new disk refuses: -v no.
    r = tool("qxadddisk fs1 -d \"" + desc + "\" -v no");
    ASSERT_EQ(r.rc, 0) << r.out << console();
    EXPECT_EQ(state(disks[i]), "InUse/OK");
  }
  writeFile("b", 1024);
  expectSums();
}

// What the command line may not say is refused before anything changes.
TEST_F(DiskCmdsTest, AddDiskBadCommandLines)
{
  struct Case
  {
    std::string args, message;
    int rc;
  } cases[] = {
    {"-d \"\"", "Value '' for option '-d' is incorrect.\n", 22},
    {"-a -d d3:file", "Option '-a' is incorrect.\n", 22},
    {"-r", "Option '-r' is incorrect.\n", 22},
    {"-v yes", "Required option '-d|-F' was not specified.\n", 22},
    {"-d d3:file -d d4:file", "Option '-d' specified more than once.\n", 22},
    {"-d \"d3:file;d3:file\"", "d3", 22},
    {"-d d1:file", "d1", 22},
    {"-d \"d3:file::3:1:1:p1\"", "Disks in storage pool 'p1' must have disk usage type 'dataOnly'.\n", 22},
  };
  for (const Case &c : cases)
  {
    RunResult r = tool("qxadddisk fs1 " + c.args);
    EXPECT_EQ(r.rc, c.rc) << c.args << "\n" << r.out;
    EXPECT_TRUE(has(r.out, c.message)) << c.args << "\n" << r.out;
  }
  EXPECT_TRUE(has(tool("qxadddisk fs1 -r").out, "Usage: qxadddisk Device {\"DiskDesc[;DiskDesc...]\" | -F DescFile} [-a] [-r]"));
  EXPECT_EQ(state("d3"), "none");
  // A disk without a pool on a file system with pools lands in "system"
  // and holds no metadata unless it says so.
  RunResult r = tool("qxadddisk fs1 -d d3:file::3");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(std::regex_search(tool("qxlsdisk fs1").out, std::regex("\nd3 +file +512 +3 +no +yes +ready +up +system")))
    << tool("qxlsdisk fs1").out;
}


// A disk deleted while a dd writes into the file system: every block of
// it moves to the other disk, the disk leaves the file system, and every
// file written before and during the deletion reads as it was written.
TEST_F(DiskCmdsTest, DeleteDiskMovesItsDataWhileAWriterGoesOn)
{
  writeFile("a", 4096);
  writeFile("b", 1024);
  // A disk the stanza still names is refused, once per such disk.
  setStanzaDisks("d1:file;/dev/d2:file");
  RunResult r = tool("qxdeldisk fs1 -d d2");
  EXPECT_EQ(r.rc, 22) << r.out;
  EXPECT_EQ(countOf(r.out, "Disk d2 must be removed from the /etc/filesystems stanza before it can be deleted.\n"), 1u)
    << r.out;
  EXPECT_TRUE(has(r.out, "qxdeldisk completed.\n")) << r.out;
  EXPECT_EQ(state("d2"), "InUse/OK");
  setStanzaDisks("d1:file");

  ASSERT_EQ(run("dd if=/dev/urandom of=/var/brix/tmp/src bs=64k count=160 status=none").rc, 0);
  ASSERT_EQ(run("sh -c \"(dd if=/var/brix/tmp/src of=/brix/fs1/w bs=64k oflag=dsync status=none; "
                "echo done > /var/brix/tmp/w.done) >/dev/null 2>&1 &\"")
              .rc,
            0);
  r = tool("qxdeldisk fs1 -d d2");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "qxdeldisk completed.\n")) << r.out;
  ASSERT_TRUE(eventually([&] { return run("cat /var/brix/tmp/w.done 2>/dev/null").out == "done\n"; }));
  sums["w"] = run("sha256sum /var/brix/tmp/src").out.substr(0, 64);
  EXPECT_EQ(state("d2"), "none") << console();
  RunResult ls = tool("qxlsdisk fs1");
  EXPECT_FALSE(has(ls.out, "\nd2 ")) << ls.out;
  EXPECT_TRUE(has(ls.out, "\nd1 ")) << ls.out;
  writeFile("c", 1024);
  expectSums();
}

// A disk replaced while a dd writes: the new disk takes the old one's
// failure group and usage, every block of the old disk moves to it, the
// old disk leaves the file system, and every file reads as it was
// written, also after a remount that finds the descriptor on the new disk.
TEST_F(DiskCmdsTest, ReplaceDiskMovesItsDataWhileAWriterGoesOn)
{
  writeFile("a", 4096);
  writeFile("b", 1024);
  setStanzaDisks("d2:file");
  RunResult r = tool("qxrpldisk fs1 -d d1 -n d1:file");
  EXPECT_EQ(r.rc, 22) << r.out;
  EXPECT_TRUE(has(r.out, "Cannot replace a disk that is in use.\n")) << r.out;
  r = tool("qxrpldisk fs1 -d d1 -n d4:file::2");
  EXPECT_EQ(r.rc, 22) << r.out;
  EXPECT_TRUE(has(r.out, "Replacement disk must be in the same failure group as the disk being replaced.\n"))
    << r.out;
  EXPECT_EQ(state("d1"), "InUse/OK");
  EXPECT_EQ(state("d4"), "none");

  ASSERT_EQ(run("dd if=/dev/urandom of=/var/brix/tmp/src bs=64k count=160 status=none").rc, 0);
  ASSERT_EQ(run("sh -c \"(dd if=/var/brix/tmp/src of=/brix/fs1/w bs=64k oflag=dsync status=none; "
                "echo done > /var/brix/tmp/w.done) >/dev/null 2>&1 &\"")
              .rc,
            0);
  r = tool("qxrpldisk fs1 -d d1 -n d4:file");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->readVar("brixd.err");
  ASSERT_TRUE(eventually([&] { return run("cat /var/brix/tmp/w.done 2>/dev/null").out == "done\n"; }));
  sums["w"] = run("sha256sum /var/brix/tmp/src").out.substr(0, 64);
  EXPECT_EQ(state("d1"), "none") << console();
  EXPECT_EQ(state("d4"), "InUse/OK") << console();
  RunResult ls = tool("qxlsdisk fs1");
  EXPECT_FALSE(has(ls.out, "\nd1 ")) << ls.out;
  EXPECT_TRUE(std::regex_search(ls.out, std::regex("\nd4 +file +512 +1 +yes +yes +ready +up +system"))) << ls.out;
  setStanzaDisks("d2:file;d4:file");
  writeFile("c", 1024);
  expectSums();
}

// A daemon stopped in the middle of a replacement's migration: the pair
// stays BeingReplaced / Replacement through the restart, no other
// replacement may start, and the same command run again resumes it
// without adding a disk.
TEST_F(DiskCmdsTest, ReplaceDiskStoppedInItsMigrationIsResumedByARerun)
{
  writeFile("a", 2048);
  setStanzaDisks("d2:file");
  RunResult t = node->armTrigger("repairFiledatablockAfterforce 0");
  if (has(t.out, "Unrecognized command"))
    GTEST_SKIP() << "the daemon has no test commands";
  ASSERT_EQ(t.rc, 0) << t.out;
  RunResult r = tool("qxrpldisk fs1 -d d1 -n d4:file");
  EXPECT_NE(r.rc, 0) << r.out;
  killAndRemount();
  if (HasFatalFailure())
    return;
  EXPECT_EQ(state("d1"), "BeingReplaced/OK") << console();
  EXPECT_EQ(state("d4"), "Replacement/OK") << console();
  r = tool("qxrpldisk fs1 -d d2 -n d5:file");
  EXPECT_EQ(r.rc, 22) << r.out;
  EXPECT_TRUE(has(r.out, "Previous replace command must be completed before starting a new one.\n")) << r.out;
  r = tool("qxrpldisk fs1 -d d1 -n d5:file");
  EXPECT_EQ(r.rc, 22) << r.out;
  EXPECT_TRUE(has(r.out, "Disk d1 is being replaced, so status of disk d5 must be replacement.\n")) << r.out;
  EXPECT_EQ(state("d5"), "none");

  r = tool("qxrpldisk fs1 -d d1 -n d4:file");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->readVar("brixd.err");
  EXPECT_FALSE(has(r.out, "will be formatted")) << r.out;
  EXPECT_EQ(state("d1"), "none") << console();
  EXPECT_EQ(state("d4"), "InUse/OK") << console();
  setStanzaDisks("d2:file;d4:file");
  writeFile("b", 1024);
  expectSums();
}

// What a replacement may not ask for is refused before anything changes.
TEST_F(DiskCmdsTest, ReplaceDiskBadCommandLines)
{
  setStanzaDisks("d2:file");
  ASSERT_EQ(tool("qxadddisk fs1 -d d3:file::3:0:1:p1").rc, 0) << console();
  struct Case
  {
    std::string args, message;
  } cases[] = {
    {"-n d4:file", "Required option '-d' was not specified.\n"},
    {"-d d1", "Required option '-n' was not specified.\n"},
    {"-d d1 -n d4:file -x", "Option '-x' is incorrect.\n"},
    {"-d d1 -d d2 -n d4:file", "Option '-d' specified more than once.\n"},
    {"-d d9 -n d4:file", "Disk 'd9' is incorrect.\n"},
    {"-d d1 -n d2:file", "Disk name d2 already in file system.\n"},
    {"-d d1 -n d4:file::1:1:0", "Disk usage for replacement disk must include all data stored on the disk being replaced.\n"},
    {"-d d1 -n d4:file::1:1:1:p1", "Replacement disk must be in the same storage pool as the disk being replaced.\n"},
    {"-d d3 -n d4:file::3:1:1", "Disks in storage pool 'p1' must have disk usage type 'dataOnly'.\n"},
    {"-d d1 -n d4:file -v maybe", "-v"},
  };
  for (const Case &c : cases)
  {
    RunResult r = tool("qxrpldisk fs1 " + c.args);
    EXPECT_EQ(r.rc, 22) << c.args << "\n" << r.out;
    EXPECT_TRUE(has(r.out, c.message)) << c.args << "\n" << r.out;
  }
  EXPECT_TRUE(has(tool("qxrpldisk fs1 -x").out, "Usage: qxrpldisk Device DiskName {\"DiskDesc[;DiskDesc...]\" | -F  DescFile} [-n]"));
  for (const char *d : {"d1", "d2", "d3"})
    EXPECT_EQ(state(d), "InUse/OK") << d;
  EXPECT_EQ(state("d4"), "none");
  // A disk of a pool is replaced inside it: the new disk takes the pool
  // and the usage of the old one.
  RunResult r = tool("qxrpldisk fs1 -d d3 -n d4:file");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(std::regex_search(tool("qxlsdisk fs1").out, std::regex("\nd4 +file +512 +3 +no +yes +ready +up +p1")))
    << tool("qxlsdisk fs1").out;
  EXPECT_EQ(state("d3"), "none");
}

// A disk added to a pool leaves the files where they are, and the file
// system says it is unbalanced; a rebalancing restripe spreads the data
// blocks over every disk of the pool, the new one included, and no file
// changes.
TEST_F(DiskCmdsTest, ARebalanceAfterAnAddSpreadsTheBlocksOntoTheNewDisk)
{
  for (const char *f : {"a", "b", "c", "d"})
    writeFile(f, 4096);
  ASSERT_EQ(tool("qxadddisk fs1 -d d3:file::3").rc, 0) << console();
  EXPECT_TRUE(has(run("timeout 60 " + TestNode::bin("debugcmdtool") + " dump stripe").out,
                  "unbalanced user files: all"))
    << "an added disk leaves every user file unbalanced";
  const std::string before = tool("qxdf fs1").out;
  const long long d3Before = freeKB(before, "d3"), totalBefore = freeKB(before, "(pool total)");
  ASSERT_GT(d3Before, 0) << before;
  RunResult r = tool("qxrestripefs fs1 -b");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "Scan completed successfully.\n")) << r.out;
  // The old places of the moved blocks are given back once their frees
  // settle (at the latest when the file system closes): the total comes
  // back within a few blocks of what it was.
  ASSERT_EQ(remount(), "") << console();
  const std::string after = tool("qxdf fs1").out;
  EXPECT_GE(freeKB(after, "(pool total)"), totalBefore - 1024) << before << after;
  // 16 MiB of data spread over three disks: the new one takes a fair part.
  EXPECT_GE(d3Before - freeKB(after, "d3"), 16 * 1024 / 6) << before << after;
  expectSums();
}

// The free-space report after disks change: each pool's disks by failure
// group, the pools one after another with their totals, and a suspended
// disk marked "*" and left out of the totals.
TEST_F(DiskCmdsTest, TheFreeSpaceReportFollowsTheDisks)
{
  writeFile("a", 1024);
  ASSERT_EQ(tool("qxadddisk fs1 -d \"d3:file::5;d4:file::3;d5:file::4:0:1:p1\"").rc, 0) << console();
  RunResult r = tool("qxchdisk fs1 suspend -d d3");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  const std::string df = tool("qxdf fs1").out;
  const size_t sys = df.find("Disks in storage pool: system\n"), p1 = df.find("Disks in storage pool: p1\n");
  ASSERT_NE(sys, std::string::npos) << df;
  ASSERT_NE(p1, std::string::npos) << df;
  EXPECT_LT(sys, p1) << df;
  size_t last = sys;
  for (const char *d : {"\nd1 ", "\nd2 ", "\nd4 ", "\nd3 "})
  {
    const size_t at = df.find(d, last);
    EXPECT_NE(at, std::string::npos) << d << " in failure group order:\n" << df;
    EXPECT_LT(at, p1) << d << "\n" << df;
    last = at == std::string::npos ? last : at;
  }
  EXPECT_NE(df.find("\nd5 ", p1), std::string::npos) << df;
  EXPECT_TRUE(std::regex_search(df, std::regex("\nd3 [^\n]*%\\) \\*\n"))) << df;
  EXPECT_FALSE(std::regex_search(df, std::regex("\nd[1245] [^\n]*\\*\n"))) << df;
  // Three 64 MiB disks of the system pool count, the suspended one not.
  EXPECT_TRUE(std::regex_search(df.substr(0, p1), std::regex("\n\\(pool total\\) +196608 "))) << df;
  EXPECT_TRUE(std::regex_search(df, std::regex("\n\\(total\\) +262144 "))) << df;
  ASSERT_EQ(tool("qxchdisk fs1 resume -d d3").rc, 0) << console();
  EXPECT_FALSE(has(tool("qxdf fs1").out, "*\n"));
  expectSums();
}

// A daemon stopped at each stop point of a deletion (of a disk with
// data, and with -p of an empty one): after the restart the manager or
// the same command run again finishes the deletion and the disk is gone;
// no file changed.
TEST_F(DiskCmdsTest, DeleteDiskStopPointsAndARestartLetTheNextRunFinish)
{
  setStanzaDisks("d1:file;d2:file");
  ASSERT_EQ(tool("qxadddisk fs1 -d \"d3:file::3;d4:file::4\"").rc, 0) << console();
  writeFile("a", 4096);
  writeFile("b", 2048);
  // -p gives up what the disk holds: d5 holds nothing until a deletion
  // moves blocks onto it, so it goes first.
  ASSERT_EQ(tool("qxadddisk fs1 -d d5:file::5").rc, 0) << console();
  struct Case
  {
    const char *point, *disk, *more;
    bool rerun;
  } cases[] = {
    {"afterDelDiskReferencesBeingRemoved_P", "d5", " -p", true},
    {"afterDelDiskBeingEmptied", "d3", "", true},
    {"afterDelDiskBeingDeletedFromAllocMap", "d4", "", false},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.point);
    RunResult t = node->armTrigger(std::string(c.point) + " 0");
    if (has(t.out, "Unrecognized command"))
      GTEST_SKIP() << "the daemon has no test commands";
    ASSERT_EQ(t.rc, 0) << t.out;
    const std::string cmd = std::string("qxdeldisk fs1 -d ") + c.disk + c.more;
    RunResult r = tool(cmd);
    EXPECT_NE(r.rc, 0) << r.out;
    EXPECT_FALSE(has(r.out, "qxdeldisk completed.\n")) << "the daemon stopped first:\n" << r.out;
    killAndRemount();
    if (HasFatalFailure())
      return;
    // Past the point of no return (BeingDeleted) the manager's takeover
    // finishes the deletion itself; before it the disk is still there and
    // the same command finishes it.
    const std::string left = state(c.disk);
    EXPECT_EQ(left != "none", c.rerun) << left;
    if (left != "none")
    {
      r = tool(cmd);
      ASSERT_EQ(r.rc, 0) << r.out << console() << node->readVar("brixd.err");
      EXPECT_TRUE(has(r.out, "qxdeldisk completed.\n")) << r.out;
    }
    EXPECT_EQ(state(c.disk), "none") << console();
    EXPECT_FALSE(has(tool("qxlsdisk fs1").out, std::string("\n") + c.disk + " "));
    for (const auto &[name, sum] : sums)
      EXPECT_EQ(sha(name), sum) << name;
  }
  writeFile("c", 1024);
  expectSums();
}

// A migration that fails badly: without -p nothing is deleted, the
// command says so with its "Attention" and the disk is in use again;
// with -p the command ends with 0 and the disk stays with its references
// being removed, for a later run to finish.  The disks named in a file
// (-F) are deleted as those of -d.
TEST_F(DiskCmdsTest, DeleteDiskAfterASevereRepairErrorAndFromAFile)
{
  setStanzaDisks("d1:file;d2:file");
  ASSERT_EQ(tool("qxadddisk fs1 -d d3:file::3").rc, 0) << console();
  writeFile("a", 4096);
  auto answer = [&](int n) {
    return debugTest("repairfs " + std::to_string(n), "repairfs: answer " + std::to_string(n) + "\n");
  };
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  RunResult t = answer(218);
  ASSERT_EQ(t.rc, 0) << t.out;
  RunResult r = tool("qxdeldisk fs1 -d d3");
  EXPECT_NE(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "Attention: No disks were deleted, but some data was migrated.\n")) << r.out;
  EXPECT_TRUE(has(r.out, "qxdeldisk completed.\n")) << r.out;
  EXPECT_EQ(state("d3"), "InUse/OK") << console();

  ASSERT_EQ(tool("qxadddisk fs1 -d d4:file::4").rc, 0) << console();
  r = tool("qxdeldisk fs1 -d d4 -p");
  (void)answer(-1);
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "qxdeldisk completed.\n")) << r.out;
  EXPECT_EQ(state("d4"), "ReferencesBeingRemoved/Unavailable") << console();
  r = tool("qxdeldisk fs1 -d d4 -p");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(state("d4"), "none") << "the same command finishes it:\n" << r.out << console();

  ASSERT_EQ(run("echo d3 > /var/brix/tmp/del.desc").rc, 0);
  r = tool("qxdeldisk fs1 -F /var/brix/tmp/del.desc");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "qxdeldisk completed.\n")) << r.out;
  EXPECT_EQ(state("d3"), "none") << console();
  expectSums();
}

// A damaged record of the allocation map, met while an addition rewrites
// the map, ends the addition with the read's 214; the record stays as it
// was on the disk (not rewritten with a fresh checksum) and the new disk
// does not stay.
TEST_F(DiskCmdsTest, AnAdditionThatMeetsADamagedMapRecordEndsWith214)
{
  writeFile("a", 1024);
  // A sector of the system pool's map, found by the file-id search on
  // the disk that holds it.
  std::string on;
  long long sector = -1;
  for (const char *d : {"d1", "d2"})
  {
    ASSERT_EQ(run(std::string("echo ") + d + ":0-0 > /var/brix/tmp/disk.desc").rc, 0);
    RunResult ids = tool("qxfileid fs1 -F /var/brix/tmp/disk.desc");
    ASSERT_EQ(ids.rc, 0) << ids.out;
    std::smatch m;
    if (on.empty() && std::regex_search(ids.out, m, std::regex("Address (\\d+) is contained in the Block allocation map")))
    {
      on = d;
      sector = atoll(m[1].str().c_str());
    }
  }
  ASSERT_FALSE(on.empty());
  ASSERT_EQ(unmount(), "") << console();
  // Every byte of the sector's first 64 turned: the record's check fails.
  const std::string disk = dir + "/" + on;
  int fd = open(disk.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  char bytes[64];
  ASSERT_EQ(pread(fd, bytes, sizeof bytes, sector * 512), static_cast<ssize_t>(sizeof bytes));
  for (char &c : bytes)
    c = static_cast<char>(~c);
  ASSERT_EQ(pwrite(fd, bytes, sizeof bytes, sector * 512), static_cast<ssize_t>(sizeof bytes));
  close(fd);
  const size_t before = console().size();
  RunResult r = tool("qxadddisk fs1 -d d3:file::3");
  EXPECT_NE(r.rc, 0) << r.out;
  EXPECT_FALSE(has(r.out, "Completed adding disks to file system fs1.\n")) << r.out;
  EXPECT_TRUE(has(console().substr(before), "Command: err 214: qxadddisk fs1")) << console().substr(before);
  EXPECT_NE(state("d3"), "InUse/OK");
  fd = open(disk.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char now[64];
  ASSERT_EQ(pread(fd, now, sizeof now, sector * 512), static_cast<ssize_t>(sizeof now));
  close(fd);
  EXPECT_EQ(std::string(now, sizeof now), std::string(bytes, sizeof bytes)) << "the damaged record was rewritten";
}

// The last disk of a pool takes the pool's map with it; the checks of
// what may be deleted at once.
TEST_F(DiskCmdsTest, DeleteDiskOfAPoolAndWhatCannotBeDeleted)
{
  setStanzaDisks("d1:file");
  writeFile("a", 1024);
  ASSERT_EQ(tool("qxadddisk fs1 -d \"d3:file::3:0:1:p1;d5:file::1:0:1\"").rc, 0) << console();
  ASSERT_EQ(tool("qxadddisk fs1 -d d4:file::4:0:1:p2").rc, 0) << console();
  struct Case
  {
    std::string args, message;
    int rc;
  } cases[] = {
    {"-d \"d1;d2;d3;d4;d5\"", "Cannot delete all disks in the file system.\n", 22},
    {"-d \"d1;d2\"", "Cannot delete all metadata disks in the file system.\n", 22},
    {"-d \"d3;d4\"", "Cannot delete more than one storage pool at a time.\n", 22},
    {"-d \"d3;d5\"", "When deleting a storage pool, only disks in that pool may be deleted at one time.\n", 22},
    {"-d d9", "Disk 'd9' is incorrect.\n", 22},
    {"-d \"d2;d2\"", "Disk d2 is specified more than once.\n", 22},
    {"-d \"\"", "Value '' for option '-d' is incorrect.\n", 216},
    {"-p", "Required option '-d or -F' was not specified.\n", 216},
    {"-d d2 -x", "Option '-x' is incorrect.\n", 22},
  };
  for (const Case &c : cases)
  {
    const size_t before = console().size();
    RunResult r = tool("qxdeldisk fs1 " + c.args);
    // The tool's exit code of both 216 and 22 is 22; the console says which.
    EXPECT_EQ(r.rc, 22) << c.args << "\n" << r.out;
    EXPECT_TRUE(has(console().substr(before), "Command: err " + std::to_string(c.rc) + ": qxdeldisk fs1"))
      << c.args << "\n" << console().substr(before);
    EXPECT_TRUE(has(r.out, c.message)) << c.args << "\n" << r.out;
    EXPECT_TRUE(has(r.out, "qxdeldisk completed.\n")) << c.args << "\n" << r.out;
  }
  for (const char *d : {"d1", "d2", "d3", "d4", "d5"})
    EXPECT_EQ(state(d), "InUse/OK") << d << ": a refused command changes nothing";
  RunResult r = tool("qxdeldisk fs1 -d d3");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "Deleting Allocation Map for storage pool 'p1'\n")) << r.out;
  EXPECT_TRUE(has(r.out, "qxdeldisk completed.\n")) << r.out;
  RunResult df = tool("qxdf fs1");
  EXPECT_FALSE(has(df.out, "p1")) << df.out;
  EXPECT_TRUE(has(df.out, "p2")) << df.out;
  expectSums();
}

// The daemon stopped right after a pool's map file was destroyed, before
// the descriptor let go of it: the file's frees were on disk by then, so
// once the next mount's recovery ended the deletion every block of the
// map is given back and the check finds none owned by no file.
TEST_F(DiskCmdsTest, APoolMapDestroyedRightBeforeTheDaemonStoppedLeavesNoBlockOwnedByNoFile)
{
  setStanzaDisks("d1:file");
  writeFile("a", 1024);
  ASSERT_EQ(tool("qxadddisk fs1 -d d3:file::3:0:1:p1").rc, 0) << console();
  RunResult r = node->armTrigger("StopDestroyAllocMap4 0");
  if (has(r.out, "Unrecognized command"))
    GTEST_SKIP() << "the daemon has no test commands";
  ASSERT_EQ(r.rc, 0) << r.out;
  (void)tool("qxdeldisk fs1 -d d3");
  ASSERT_TRUE(eventually([&] { return has(node->readVar("brixd.err"), "Trigger point StopDestroyAllocMap4 reached"); }))
      << node->readVar("brixd.err");
  ASSERT_TRUE(daemonCleanedUp()) << console() << node->hostLog();
  run("umount -l /brix/fs1");
  ASSERT_TRUE(eventually([&] { return !has(node->admin("mounts").out, "id "); })) << node->admin("mounts").out;
  ASSERT_TRUE(startDaemon()) << console() << node->readVar("brixd.err");
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_TRUE(eventually([&] { return !has(tool("qxdf fs1").out, "p1"); })) << tool("qxdf fs1").out;
  EXPECT_EQ(state("d3"), "none");
  expectSums();
  ASSERT_EQ(unmount(), "") << console();
  // Right after the unmount the check may still find its entry in the
  // mount list and refuse as in use: it is asked again then.
  (void)eventually([&] {
    r = tool("qxfsck fs1 -n");
    return !has(r.out, "in use on");
  });
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "File system is clean.\n")) << r.out;
}

// A disk holding part of the only replica of the metadata, deleted as
// lost right after files were written: what had its only replica there is
// gone, and the command says so whichever metadata it was.  When the
// allocation map's records on it cannot be rewritten (their segments may
// still hold logged changes), no later run can remove the disk's
// references: the command fails, naming the map, instead of ending with 0
// and promising a rerun; a restripe then says why it cannot go on.
// Otherwise the deletion's repair ends and names the lost metadata.  Either way the daemon stays up, and a later mount
// that cannot replay the log or read the metadata refuses, saying so.
TEST_F(DiskCmdsTest, DeletingALostDiskThatHeldUnreplicatedMapRecordsKeepsTheDaemonUp)
{
  writeFile("a", 4096);
  for (int i = 0; i < 40; i++)
    writeFile("s" + std::to_string(i), 4);
  setStanzaDisks("d1:file");
  RunResult r = tool("qxdeldisk fs1 -d d2 -p");
  EXPECT_TRUE(has(r.out, "qxdeldisk completed.\n")) << r.out;
  EXPECT_FALSE(has(node->readVar("brixd.err"), "Assert")) << node->readVar("brixd.err");
  const std::string left = state("d2");
  EXPECT_TRUE(left == "BeingDeleted-p/Unavailable" || left == "ReferencesBeingRemoved/Unavailable" || left == "none")
    << left << "\n" << console();
  if (left == "BeingDeleted-p/Unavailable")
  {
    EXPECT_NE(r.rc, 0) << r.out;
    EXPECT_TRUE(has(r.out, "Some unreplicated file system metadata has been lost with the deleted disks: the "
                           "allocation map had blocks whose only replica was on them.\n"
                           "The references to the disks cannot be removed; the disks stay BeingDeleted-p.\n"))
      << r.out;
    EXPECT_FALSE(has(r.out, "until the deletion is run again")) << r.out;
    // Run again, the deletion names the same loss (unless the file system
    // panicked over it meanwhile).
    r = tool("qxdeldisk fs1 -d d2 -p");
    EXPECT_NE(r.rc, 0) << r.out;
    EXPECT_TRUE(has(r.out, "Some unreplicated file system metadata has been lost with the deleted disks: the "
                           "recovery logs or the allocation map had blocks whose only replica was on them.\n") ||
                has(console(), "unmounted by the system"))
      << r.out << console();
    // A restripe cannot remove the references either.  Out of space, it
    // says that part of the map cannot be read rather than leave a bare
    // "no space" on disks mostly free; with the file system panicked and
    // no manager, it names no node it never sent to.
    r = tool("qxrestripefs fs1 -r");
    EXPECT_NE(r.rc, 124) << r.out;
    EXPECT_FALSE(has(r.out, "Failed to send message to node")) << r.out;
    if (has(r.out, "No space left on device"))
    {
      EXPECT_TRUE(std::regex_search(r.out, std::regex("\n[0-9]+ of the [0-9]+ regions of the allocation map of "
                                                      "storage pool 'system' cannot be read \\(their blocks are "
                                                      "lost or out of reach\\): the free space they hold cannot "
                                                      "be used\\.\n")))
        << r.out;
    }
    EXPECT_FALSE(has(node->readVar("brixd.err"), "Assert")) << node->readVar("brixd.err");
  }
  else
  {
    EXPECT_EQ(r.rc, 0) << r.out << node->readVar("brixd.err");
    EXPECT_TRUE(has(r.out, "Some unreplicated file system metadata has been lost. File system\n")) << r.out;
  }
  // The file system may have panicked over what was lost; the daemon
  // still answers.
  EXPECT_EQ(run("timeout 60 " + TestNode::bin("debugcmdtool") + " dump stripe").rc, 0) << console();
  // Unmounted, the check answers (it runs, or names why it cannot) and the
  // daemon stays up, even when the file system panicked and this node
  // gave up managing it.
  const RunResult down = run("timeout 60 umount /brix/fs1 2>&1");
  EXPECT_EQ(down.rc, 0) << down.out;
  // The kernel's unmount returns before the daemon's ends (its sync fails
  // here and it is forced): the check comes once the mount has gone, not
  // while the file system is still in use.
  EXPECT_TRUE(eventually([&] { return !has(node->admin("mounts").out, "id "); })) << node->admin("mounts").out;
  for (const char *opt : {"-n", "-y"})
  {
    r = tool(std::string("qxfsck fs1 ") + opt);
    EXPECT_NE(r.rc, 124) << opt << ": " << r.out;
    EXPECT_FALSE(r.out.empty()) << opt;
    // A check stopped by the inode map's lost block names it.
    if (has(r.out, "Exit status 226:11:"))
    {
      EXPECT_TRUE(std::regex_search(r.out, std::regex("\nThe inode allocation map cannot be read: every replica of "
                                                      "the block holding its segment [0-9]+ is lost\\.\n")))
        << opt << ": " << r.out;
    }
    EXPECT_FALSE(has(node->readVar("brixd.err"), "Assert")) << opt << ": " << node->readVar("brixd.err");
    EXPECT_EQ(run("timeout 60 " + TestNode::bin("debugcmdtool") + " dump stripe").rc, 0) << opt << ": " << console();
  }
  // The unmount, and the close after it, say what they could not write
  // of blocks lost with the disk, and what they dropped (the file system
  // may have panicked before, saying nothing more then).
  const std::string c = console();
  const size_t at = c.find("Command: unmount fs1");
  const std::string closing = at == std::string::npos ? "" : c.substr(at);
  const std::string lost = "Changes of file system fs1 are lost: blocks they change had every replica on a disk "
                           "deleted as lost.\n";
  if (has(closing, "Command: err 218: unmount fs1") || has(closing, "Command: err 226: unmount fs1"))
  {
    EXPECT_TRUE(has(closing, "Changes of file system fs1 cannot be written: blocks they change had every replica "
                             "on a disk deleted as lost.\n"))
      << c;
  }
  if (has(closing, "unmounted by the system with return code 218"))
  {
    EXPECT_TRUE(has(closing, lost)) << c;
  }
  const RunResult m = mount("fs1");
  EXPECT_NE(m.rc, 0) << m.out;
  EXPECT_TRUE(has(m.out, "Failed to open fs1.\n")) << m.out;
  EXPECT_FALSE(has(node->readVar("brixd.err"), "Assert")) << node->readVar("brixd.err");
}

// The same with two replicas of everything, so that a disk may fail and
// its data still be read from the other failure group.
class DiskCmdsReplicatedTest : public DiskCmdsTest
{
 protected:
  DiskCmdsReplicatedTest() { createOptions = " -m 2 -M 2 -r 2 -R 2"; }
  // Snapshot s1 of files a and s1..s20 taken, then s1..s20 appended to,
  // while d1 alone took new blocks, so that the snapshot's inode file has
  // its only replica there; then d1 deleted as lost, the mount left up.
  // The deletion's repair says the file system is usable only in
  // restricted mode.
  void loseTheSnapshotsMetadata()
  {
    writeFile("a", 1024);
    ASSERT_EQ(run("for i in $(seq 1 20); do echo $i > /brix/fs1/s$i; done; sync -f /brix/fs1").rc, 0);
    ASSERT_EQ(tool("qxadddisk fs1 -d d3:file::1:1:1").rc, 0) << console();
    RunResult r = tool("qxchdisk fs1 suspend -d \"d2;d3\"");
    ASSERT_EQ(r.rc, 0) << r.out << console();
    r = tool("qxcrsnapshot fs1 s1");
    ASSERT_EQ(r.rc, 0) << r.out << console();
    ASSERT_EQ(run("for i in $(seq 1 20); do echo x >> /brix/fs1/s$i; done; sync -f /brix/fs1").rc, 0);
    ASSERT_EQ(tool("qxchdisk fs1 resume -d d3").rc, 0) << console();
    setStanzaDisks("d2:file;d3:file");
    r = tool("qxdeldisk fs1 -d d1 -p");
    EXPECT_EQ(r.rc, 0) << r.out << console();
    EXPECT_TRUE(has(r.out, "Some unreplicated file system metadata has been lost. File system\n"
                           "               usable only in restricted mode.\n"))
      << r.out;
    EXPECT_TRUE(has(r.out, "qxdeldisk completed.\n")) << r.out;
    ASSERT_EQ(tool("qxchdisk fs1 resume -d d2").rc, 0) << console();
  }
  // The active file system's files as written.
  void expectTheActiveFiles()
  {
    EXPECT_EQ(sha("a"), sums["a"]);
    EXPECT_EQ(run("for i in $(seq 1 20); do printf \"%s\\nx\\n\" $i | cmp -s - /brix/fs1/s$i || echo s$i; done").out,
              "");
  }
};

// Blocks changed under the log and not yet written while d2 and d3 were
// suspended, so with their only replica on d1, which is then deleted as
// lost: those changes can never reach d1.  Either a sync moves the cached
// blocks with their changes to the disks that stay, or a wrap of the
// restripe that finishes the deletion (or of one after it) meets them
// first, reports the changes lost and moves the tail on; the file system
// stays mounted, the deletion completes and what is left keeps working.
TEST_F(DiskCmdsReplicatedTest, LoggedChangesOfBlocksOnALostDiskDoNotPanicTheWrap)
{
  writeFile("a", 1024);
  ASSERT_EQ(tool("qxadddisk fs1 -d d3:file::1:1:1").rc, 0) << console();
  // New blocks can go to d1 alone while the others are suspended.
  RunResult r = tool("qxchdisk fs1 suspend -d \"d2;d3\"");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  ASSERT_EQ(run("for d in 1 2; do mkdir /brix/fs1/dir$d && for i in $(seq 1 60); do echo $i > "
                "/brix/fs1/dir$d/f$i; done; done").rc,
            0)
    << node->readVar("brixd.err");
  r = tool("qxchdisk fs1 resume -d d3");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  setStanzaDisks("d2:file;d3:file");
  r = tool("qxdeldisk fs1 -d d1 -p");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  // With d2 suspended the restripe cannot make second replicas; it says
  // so, and finishes the deletion.
  r = tool("qxrestripefs fs1 -r");
  EXPECT_TRUE(has(r.out, "The desired replication factor exceeds the number of available failure groups.")) << r.out;
  EXPECT_TRUE(has(console(), "Command: err 0: qxrestripefs fs1 -r") ||
              has(console(), "Command: err 219: qxrestripefs fs1 -r"))
    << r.out << console();
  EXPECT_EQ(state("d1"), "none") << console();
  ASSERT_EQ(tool("qxchdisk fs1 resume -d d2").rc, 0) << console();
  for (int i = 0; i < 3; i++)
  {
    EXPECT_EQ(run("sync -f /brix/fs1 2>&1").rc, 0);
    writeFile("b" + std::to_string(i), 64);
  }
  EXPECT_FALSE(has(console(), "unmounted by the system")) << console();
  EXPECT_FALSE(has(node->readVar("brixd.err"), "Assert")) << node->readVar("brixd.err");
  const std::string check = "for d in 1 2; do for i in $(seq 1 60); do [ \"$(cat /brix/fs1/dir$d/f$i 2>&1)\" = $i ] "
                            "|| echo dir$d/f$i; done; done";
  EXPECT_TRUE(has(console(), "blocks of file system fs1 are lost: every replica of those blocks was on a disk deleted as lost") ||
              run(check).out.empty())
    << console() << run(check).out;
  expectSums();
}

// As above, but the other failure group's disk is resumed before the
// restripe: the blocks written while it was suspended sit on d1 alone,
// so d1's references are all that stands between the deletion and its
// end.  The directories and files written then are still in the cache,
// dirty (the directories' blocks with logged changes) or written to d1
// alone by a buffer cleaner: each is written to new space on the disks
// that stay, so the syncs of the deletion and of the restripe succeed,
// neither reports data lost, the restripe removes d1's references and d1
// leaves the file system.  Every file written then reads back, also after
// a remount.
TEST_F(DiskCmdsReplicatedTest, ALostDiskResumedPastBeforeTheRestripeLeavesTheFileSystem)
{
  writeFile("a", 1024);
  ASSERT_EQ(tool("qxadddisk fs1 -d d3:file::1:1:1").rc, 0) << console();
  RunResult r = tool("qxchdisk fs1 suspend -d \"d2;d3\"");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  ASSERT_EQ(run("for d in 1 2; do mkdir /brix/fs1/dir$d && for i in $(seq 1 60); do echo $i > "
                "/brix/fs1/dir$d/f$i; done; done").rc,
            0)
    << node->readVar("brixd.err");
  r = tool("qxchdisk fs1 resume -d d3");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  setStanzaDisks("d2:file;d3:file");
  r = tool("qxdeldisk fs1 -d d1 -p");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_FALSE(has(r.out, "lost")) << r.out;
  ASSERT_EQ(tool("qxchdisk fs1 resume -d d2").rc, 0) << console();
  r = tool("qxrestripefs fs1 -r");
  EXPECT_FALSE(has(r.out, "lost")) << r.out;
  EXPECT_TRUE(has(withoutProgressLines(r.out), "Scanning user file metadata ...\nScan completed successfully.\n"))
    << r.out;
  EXPECT_TRUE(has(console(), "Command: err 0: qxrestripefs fs1 -r")) << r.out << console();
  EXPECT_EQ(state("d1"), "none") << r.out << console();
  EXPECT_FALSE(has(console(), "unmounted by the system")) << console();
  EXPECT_EQ(run("sync -f /brix/fs1 2>&1").rc, 0) << console();
  writeFile("b", 64);
  const std::string check = "for d in 1 2; do for i in $(seq 1 60); do [ \"$(cat /brix/fs1/dir$d/f$i 2>&1)\" = $i ] "
                            "|| echo dir$d/f$i; done; done";
  EXPECT_EQ(run(check).out, "") << "files written while d1 alone took new blocks";
  expectSums();
  EXPECT_EQ(run(check).out, "") << "after the remount";
  EXPECT_FALSE(has(node->readVar("brixd.err"), "Assert")) << node->readVar("brixd.err");
}

// The files and directories written while d1 alone took new blocks are
// synced there before d1 is deleted as lost: on disk their only replica
// goes with d1, but the cache still holds every one of those blocks
// whole, so the deletion writes them to new space on the disks that stay
// instead of giving them up.  Nothing is reported lost, the restripe
// makes the second replicas, and every file reads back, also after a
// remount (when nothing of them is left in the cache).
TEST_F(DiskCmdsReplicatedTest, BlocksSyncedToALostDiskAloneAreKeptFromTheCache)
{
  writeFile("a", 1024);
  ASSERT_EQ(tool("qxadddisk fs1 -d d3:file::1:1:1").rc, 0) << console();
  RunResult r = tool("qxchdisk fs1 suspend -d \"d2;d3\"");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  ASSERT_EQ(run("for d in 1 2; do mkdir /brix/fs1/dir$d && for i in $(seq 1 60); do echo $i > "
                "/brix/fs1/dir$d/f$i; done; done; head -c 3000000 /dev/urandom > /brix/fs1/big && "
                "sha256sum < /brix/fs1/big > /var/brix/tmp/big.sum && sync -f /brix/fs1").rc,
            0)
    << node->readVar("brixd.err");
  r = tool("qxchdisk fs1 resume -d d3");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  setStanzaDisks("d2:file;d3:file");
  r = tool("qxdeldisk fs1 -d d1 -p");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_FALSE(has(r.out, "lost")) << r.out;
  ASSERT_EQ(tool("qxchdisk fs1 resume -d d2").rc, 0) << console();
  r = tool("qxrestripefs fs1 -r");
  EXPECT_TRUE(has(withoutProgressLines(r.out), "Scanning user file metadata ...\nScan completed successfully.\n"))
    << r.out;
  EXPECT_FALSE(has(r.out, "lost")) << r.out;
  EXPECT_TRUE(has(console(), "Command: err 0: qxrestripefs fs1 -r")) << r.out << console();
  EXPECT_EQ(state("d1"), "none") << r.out << console();
  const std::string check = "for d in 1 2; do for i in $(seq 1 60); do [ \"$(cat /brix/fs1/dir$d/f$i 2>&1)\" = $i ] "
                            "|| echo dir$d/f$i; done; done; sha256sum < /brix/fs1/big | cmp -s - /var/brix/tmp/big.sum "
                            "|| echo big";
  EXPECT_EQ(run(check).out, "");
  writeFile("b", 64);
  expectSums();
  EXPECT_EQ(run(check).out, "") << "after the remount";
  EXPECT_FALSE(has(console(), "unmounted by the system")) << console();
  EXPECT_FALSE(has(node->readVar("brixd.err"), "Assert")) << node->readVar("brixd.err");
}

// As above, but the other disks are resumed and a remount empties the
// cache before d1 is deleted as lost: the blocks written there alone are
// gone for good.  The deletion says so, reading those files fails with an
// I/O error rather than giving other bytes, the restripe still removes
// d1's references, and the files written before, with a replica on d2,
// read as written.
TEST_F(DiskCmdsReplicatedTest, BlocksOnALostDiskAloneNotInTheCacheAreReportedLost)
{
  writeFile("a", 1024);
  ASSERT_EQ(tool("qxadddisk fs1 -d d3:file::1:1:1").rc, 0) << console();
  RunResult r = tool("qxchdisk fs1 suspend -d \"d2;d3\"");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  ASSERT_EQ(run("mkdir /brix/fs1/dir && for i in $(seq 1 20); do head -c 5000 /dev/urandom > /brix/fs1/dir/f$i; done"
                " && sync -f /brix/fs1").rc,
            0)
    << node->readVar("brixd.err");
  r = tool("qxchdisk fs1 resume -d \"d2;d3\"");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  ASSERT_EQ(remount(), "") << console();
  setStanzaDisks("d2:file;d3:file");
  r = tool("qxdeldisk fs1 -d d1 -p");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "Some data has been lost.\n")) << r.out;
  r = tool("qxrestripefs fs1 -r");
  EXPECT_TRUE(has(console(), "Command: err 0: qxrestripefs fs1 -r")) << r.out << console();
  EXPECT_EQ(state("d1"), "none") << r.out << console();
  r = run("cat /brix/fs1/dir/f7 2>&1 >/dev/null");
  EXPECT_NE(r.rc, 0);
  EXPECT_TRUE(has(r.out, "Input/output error")) << r.out;
  writeFile("b", 64);
  expectSums();
  EXPECT_FALSE(has(console(), "unmounted by the system")) << console();
  EXPECT_FALSE(has(node->readVar("brixd.err"), "Assert")) << node->readVar("brixd.err");
}

// A snapshot taken while d1 alone took new blocks, its files changed
// then: the snapshot's own metadata, copied on those writes, has its
// only replica on d1.  Deleted as lost, d1 takes that metadata with it;
// the deletion's repair says the file system is usable only in
// restricted mode, the daemon stays up, and what was replicated before
// still reads; so does the active file system in a restricted mount
// after a remount.  (Finishing the deletion needs an offline check of such
// a file system, which is not built.)
TEST_F(DiskCmdsReplicatedTest, ASnapshotsMetadataOnALostDiskAloneIsReportedLost)
{
  ASSERT_NO_FATAL_FAILURE(loseTheSnapshotsMetadata());
  EXPECT_EQ(sha("a"), sums["a"]);
  EXPECT_FALSE(has(node->readVar("brixd.err"), "Assert")) << node->readVar("brixd.err");
  EXPECT_EQ(run("timeout 60 " + TestNode::bin("debugcmdtool") + " dump stripe").rc, 0) << console();
  // Usable in restricted mode, as the repair says: the lost snapshot
  // stays closed and the active file system reads.  Any other mount still
  // fails on it.
  ASSERT_EQ(unmount(), "");
  RunResult m = mount("fs1");
  EXPECT_NE(m.rc, 0) << m.out;
  EXPECT_TRUE(has(m.out, "Snapshot Id 1 of fs1 cannot be opened: its metadata has been lost.  Mount the file system "
                         "with -o rs, or delete the snapshot.\n"))
    << m.out;
  // The refused mount's own open of fs1 ends a moment after its answer
  // (its last use leaves the manager's list then), and until it has the
  // manager counts it as an ordinary mount that a restricted one may not
  // join: asked again while that is the answer.
  EXPECT_TRUE(eventually([&] {
    m = run("timeout 120 " + TestNode::bin("mount.brix") + " fs1 /brix/fs1 -o rs 2>&1");
    return m.rc == 0 || !has(m.out, "cannot be mounted in restricted mode and ro or rw concurrently");
  })) << m.out;
  ASSERT_EQ(m.rc, 0) << m.out << console();
  EXPECT_TRUE(has(console(), "Attention: 1 snapshot(s) of fs1 cannot be opened: their metadata has been lost"))
    << console();
  EXPECT_EQ(sha("a"), sums["a"]);
  EXPECT_EQ(run("for i in $(seq 1 20); do printf \"%s\\nx\\n\" $i | cmp -s - /brix/fs1/s$i || echo s$i; done").out, "");
  RunResult w = run("echo y > /brix/fs1/new 2>&1");
  EXPECT_NE(w.rc, 0) << "a restricted mount is read-only";
  EXPECT_TRUE(has(w.out, "Read-only file system")) << w.out;
  EXPECT_NE(run("ls /brix/fs1/.snapshots/s1 2>&1").rc, 0);
  EXPECT_EQ(unmount(), "");
  EXPECT_FALSE(has(node->readVar("brixd.err"), "Assert")) << node->readVar("brixd.err");
}

// The way back from a snapshot whose metadata was lost, without a
// read-write mount: the offline check runs over the rest and says what it
// passes over, the snapshot is deleted with the file system unmounted,
// then an ordinary mount works and takes writes, and once the check has
// freed what only the snapshot held it finds the file system clean.
TEST_F(DiskCmdsReplicatedTest, ASnapshotWhoseMetadataWasLostIsDeletedAndTheFileSystemMountsAgain)
{
  ASSERT_NO_FATAL_FAILURE(loseTheSnapshotsMetadata());
  ASSERT_EQ(unmount(), "");
  const std::string passed = "Attention: the inode file of snapshot Id 1 has been lost; its files are not checked";
  RunResult r = tool("qxfsck fs1 -n");
  EXPECT_TRUE(has(r.out, passed)) << r.out << console();
  EXPECT_FALSE(has(r.out, "Error accessing inode")) << r.out;
  EXPECT_TRUE(has(r.out, "Checking inodes")) << r.out;
  // A restripe stops at the snapshot, names it and the way on, and
  // leaves its deletion possible; so does a search by address.
  const std::string stop = "Snapshot Id 1 of fs1 cannot be scanned: its metadata has been lost.  Delete the "
                           "snapshot, then run the command again.\n";
  r = tool("qxrestripefs fs1 -r");
  EXPECT_NE(r.rc, 0) << r.out;
  EXPECT_EQ(r.out, "Attention: 1 snapshot(s) of fs1 cannot be opened: their metadata has been lost (the first: "
                   "Snapshot Id 1).\n"
                   "Scanning file system metadata, phase 1 ... \n" + stop);
  ASSERT_EQ(run("echo d2: > /var/brix/tmp/d2.desc").rc, 0);
  r = tool("qxfileid fs1 -F /var/brix/tmp/d2.desc");
  EXPECT_NE(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, stop)) << r.out;
  r = tool("qxdelsnapshot fs1 s1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "The metadata of snapshot Id 1 has been lost")) << r.out;
  EXPECT_TRUE(has(r.out, "Delete snapshot s1 complete, err = 0\n")) << r.out << console();
  r = tool("qxlssnapshot fs1");
  EXPECT_FALSE(has(r.out, "\ns1 ")) << r.out;
  // With nothing left on it, the lost disk's deletion is finished (when
  // the deletion's own command had not finished it already).
  r = tool("qxrestripefs fs1 -r");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(state("d1"), "none") << r.out << console();
  RunResult m = mount("fs1");
  ASSERT_EQ(m.rc, 0) << m.out << console();
  expectTheActiveFiles();
  writeFile("b", 256);
  ASSERT_EQ(unmount(), "");
  r = tool("qxfsck fs1 -y");
  EXPECT_FALSE(has(r.out, passed)) << r.out;
  r = tool("qxfsck fs1 -n");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "File system is clean.\n")) << r.out << console();
  m = mount("fs1");
  ASSERT_EQ(m.rc, 0) << m.out << console();
  expectTheActiveFiles();
  EXPECT_EQ(sha("b"), sums["b"]);
  EXPECT_FALSE(has(node->readVar("brixd.err"), "Assert")) << node->readVar("brixd.err");
}

// A failed disk replaced by a new device of the same name: the old disk,
// stopped, steps aside under its name with ".old", the new device is
// added under the name, every block the old disk held is made again on it
// from the other replica, and the old disk leaves the file system.
TEST_F(DiskCmdsReplicatedTest, AFailedDiskIsReplacedByANewDeviceOfTheSameName)
{
  writeFile("a", 4096);
  writeFile("b", 1024);
  setStanzaDisks("d2:file");
  RunResult r = tool("qxchdisk fs1 stop -d d1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  ASSERT_EQ(state("d1"), "InUse/Unavailable");
  writeFile("c", 1024);
  // The new device: the file of d1 emptied, nothing of the old disk on it.
  const std::string d1 = dir + "/d1";
  ASSERT_EQ(truncate(d1.c_str(), 0), 0);
  ASSERT_EQ(truncate(d1.c_str(), diskBytes), 0);

  r = tool("qxrpldisk fs1 -d d1 -n d1:file");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->readVar("brixd.err");
  EXPECT_EQ(state("d1"), "InUse/OK") << console();
  EXPECT_EQ(state("d1.old"), "none") << console();
  RunResult ls = tool("qxlsdisk fs1");
  EXPECT_FALSE(has(ls.out, "d1.old")) << ls.out;
  EXPECT_TRUE(std::regex_search(ls.out, std::regex("\nd1 +file +512 +1 +yes +yes +ready +up +system"))) << ls.out;
  // Every file has its replica on the new d1 again.
  ASSERT_EQ(run("echo d1: > /var/brix/tmp/d1.desc").rc, 0);
  RunResult ids = tool("qxfileid fs1 -F /var/brix/tmp/d1.desc");
  ASSERT_EQ(ids.rc, 0) << ids.out;
  for (const auto &[name, sum] : sums)
  {
    // The number alone, without the line's end.
    const std::string ino = std::to_string(atoll(run("stat -c %i /brix/fs1/" + name).out.c_str()));
    EXPECT_TRUE(std::regex_search(ids.out, std::regex("(^|\\n)" + ino + " \\d+ 0\\n")))
      << name << " has no block on the new d1:\n" << ids.out;
  }
  setStanzaDisks("d1:file;d2:file");
  expectSums();
}

// A failed disk deleted: its blocks are made again from the other
// replica on the disks that stay, and its own device, stopped, is not
// written to.
TEST_F(DiskCmdsReplicatedTest, AStoppedDiskIsDeletedWithoutBeingWritten)
{
  writeFile("a", 2048);
  ASSERT_EQ(tool("qxadddisk fs1 -d d3:file::3").rc, 0) << console();
  setStanzaDisks("d1:file");
  RunResult r = tool("qxchdisk fs1 stop -d d2");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  ASSERT_EQ(state("d2"), "InUse/Unavailable");
  const std::string d2 = dir + "/d2";
  const std::string before = runCommand("sha256sum " + d2).out;
  r = tool("qxdeldisk fs1 -d d2");
  ASSERT_EQ(r.rc, 0) << r.out << console() << node->readVar("brixd.err");
  EXPECT_TRUE(has(r.out, "qxdeldisk completed.\n")) << r.out;
  EXPECT_EQ(state("d2"), "none") << console();
  EXPECT_EQ(runCommand("sha256sum " + d2).out, before) << "the stopped disk was written";
  setStanzaDisks("d1:file;d3:file");
  expectSums();
}

}  // namespace

namespace {

// A disk holding a replica of this node's recovery log, deleted as lost:
// its log file is destroyed before the repair moves the log, which then
// finds the replica gone from the group at the manager.  The replica
// leaves the log, a spare on the new disk takes its place, and the
// deletion completes.
TEST_F(DiskCmdsReplicatedTest, DeletingALostDiskThatHeldALogReplicaMovesTheLog)
{
  writeFile("a", 2048);
  ASSERT_EQ(tool("qxadddisk fs1 -d d3:file::3").rc, 0) << console();
  setStanzaDisks("d2:file;d3:file");
  RunResult r = tool("qxdeldisk fs1 -d d1 -p");
  EXPECT_EQ(r.rc, 0) << r.out << node->readVar("brixd.err");
  EXPECT_TRUE(has(r.out, "qxdeldisk completed.\n")) << r.out;
  EXPECT_FALSE(has(node->readVar("brixd.err"), "Assert")) << node->readVar("brixd.err");
  EXPECT_EQ(state("d1"), "none") << console();
  writeFile("b", 1024);
  expectSums();
}

// Metadata apart from data in each failure group: d1 (group 1) and d2
// (group 2) hold metadata, d3 (group 1) data only, and d2 data too.
class DiskCmdsMetadataApartTest : public DiskCmdsReplicatedTest
{
 protected:
  DiskCmdsMetadataApartTest() { diskDescs = "d1:file::1:1:0;d2:file::2:1:1;d3:file::1:0:1"; }
};

// A file written while every metadata disk but d1 was suspended: its
// indirect blocks, new then, have their only replica on d1, its data
// blocks theirs on d3.  The file is held open, so those indirect blocks
// are still dirty in the cache when d1 is deleted as lost.  The repair
// of the inode file, moving the file's inode record, meets their logged
// changes and leaves them to the cached blocks; the repair of the file
// writes the blocks to the metadata disks that stay, d1 leaves the file
// system, the file reads back whole after a remount and the check finds
// nothing wrong.
TEST_F(DiskCmdsMetadataApartTest, AFilesIndirectBlocksOnALostDiskAloneMoveFromTheCache)
{
  ASSERT_EQ(tool("qxadddisk fs1 -d d4:file::1:1:0").rc, 0) << console();
  ASSERT_EQ(run("touch /brix/fs1/big").rc, 0);
  // The file's inode written while every disk takes new blocks.
  ASSERT_EQ(remount(), "") << console();
  RunResult r = tool("qxchdisk fs1 suspend -d \"d2;d4\"");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  // Held open from before the write to after the deletion: the last
  // close would write the indirect blocks (to d1).  It lets go by
  // itself after ten minutes, should the test stop before it says so.
  node->writeVar("tmp/hold.sh", "exec 3</brix/fs1/big\ntouch /var/brix/tmp/held\nn=0\n"
                                "while [ -e /var/brix/tmp/held ] && [ $n -lt 3000 ]; do sleep 0.2; n=$((n+1)); done\n"
                                "exec 3<&-\ntouch /var/brix/tmp/let-go\n");
  run("rm -f /var/brix/tmp/held /var/brix/tmp/let-go; "
      "setsid sh /var/brix/tmp/hold.sh > /dev/null 2>&1 < /dev/null &");
  ASSERT_TRUE(eventually([&] { return run("test -e /var/brix/tmp/held && echo y").out == "y\n"; }));
  r = run("dd if=/dev/urandom of=/brix/fs1/big bs=1M count=12 conv=notrunc,fsync status=none 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << node->readVar("brixd.err");
  sums["big"] = sha("big");
  ASSERT_EQ(tool("qxchdisk fs1 resume -d \"d2;d4\"").rc, 0) << console();
  setStanzaDisks("d2:file;d3:file;d4:file");
  r = tool("qxdeldisk fs1 -d d1 -p");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "qxdeldisk completed.\n")) << r.out;
  EXPECT_FALSE(has(r.out, "Some data has been lost.")) << r.out;
  run("rm -f /var/brix/tmp/held");
  ASSERT_TRUE(eventually([&] { return run("test -e /var/brix/tmp/let-go && echo y").out == "y\n"; }));
  EXPECT_EQ(state("d1"), "none") << r.out << console();
  EXPECT_FALSE(has(console(), "unmounted by the system")) << console();
  EXPECT_FALSE(has(node->readVar("brixd.err"), "Assert")) << node->readVar("brixd.err");
  expectSums();
  ASSERT_EQ(unmount(), "") << console();
  r = tool("qxfsck fs1 -n");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "File system is clean.\n")) << r.out << console() << node->readVar("brixd.err");
}

}  // namespace

namespace {

// "total no of inodes" of fs1 in the daemon's dump of the descriptor; -1
// when the dump has no such line.
long long inodesOfDump(const std::string &dump)
{
  std::smatch m;
  if (!std::regex_search(dump, m, std::regex("total no of inodes (\\d+)")))
    return -1;
  return atoll(m[1].str().c_str());
}

// Files made while every metadata disk but d1 was suspended, enough of
// them that the inode file grew then: the blocks it grew by have their
// only replica on d1, and so have the inode records of the files given
// inodes there.  Those files are held open by writers, their inodes
// cached and changed since they were last written, when d1 is deleted as
// lost.  The repair of the inode file places such a block
// anew on the disks that stay, made from the cached inodes and blank
// records for the free ones, instead of losing the files; d1 leaves the
// file system, every file reads back after a remount and the check finds
// nothing wrong.
TEST_F(DiskCmdsMetadataApartTest, InodeRecordsOnALostDiskAloneAreMadeAgainFromTheCache)
{
  ASSERT_EQ(tool("qxadddisk fs1 -d d4:file::1:1:0").rc, 0) << console();
  // The holders go whatever the test's end.
  const std::string letGo = "kill $(cat /var/brix/tmp/holders) 2>/dev/null; rm -f /var/brix/tmp/holders";
  struct Holders
  {
    std::function<void()> letGo;
    ~Holders() { letGo(); }
  } holders{[&] { run(letGo); }};
  const int chunk = 100;
  auto make = [&](int from, int to, const std::string &what) {
    return run("cd /brix/fs1/d && for i in $(seq " + std::to_string(from) + " " + std::to_string(to) + "); do " +
               what + "; done 2>&1");
  };
  auto inodes = [&] { return inodesOfDump(run("timeout 60 " + TestNode::bin("debugcmdtool") + " dump stripe").out); };
  ASSERT_EQ(run("mkdir /brix/fs1/d").rc, 0);
  const long long before = inodes();
  ASSERT_GT(before, 0);
  ASSERT_EQ(remount(), "") << console();
  RunResult r = tool("qxchdisk fs1 suspend -d \"d2;d4\"");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  // Empty files (the one data disk left would not hold the data of so
  // many) made until the inode file has grown and files have inodes in
  // the blocks it grew by.
  int made = 0;
  std::string held;
  auto count = [](const std::string &lines) { return std::count(lines.begin(), lines.end(), '\n'); };
  while (made < 120 * chunk && count(held) < 20)
  {
    r = make(made + 1, made + chunk, ": > f$i; stat -c \"%i %n\" f$i");
    ASSERT_EQ(r.rc, 0) << r.out << console();
    made += chunk;
    std::smatch m;
    for (std::string out = r.out; std::regex_search(out, m, std::regex("(\\d+) (f\\d+)\n")); out = m.suffix())
      if (atoll(m[1].str().c_str()) >= before)
        held += m[2].str() + "\n";
    run("sync -f /brix/fs1");
  }
  ASSERT_GT(inodes(), before) << "the inode file did not grow after " << made << " files";
  ASSERT_GE(count(held), 20) << "too few files with inodes of the blocks the inode file grew by";
  // Each of those held open by a writer whose write leaves its inode
  // changed in the cache.
  r = run("cd /brix/fs1/d && for f in " + std::regex_replace(held, std::regex("\n"), " ") +
          "; do setsid sh -c \"exec 3>>$f; echo ${f#f} >&3; exec sleep 900\" < /dev/null > /dev/null 2>&1 & "
          "echo $! >> /var/brix/tmp/holders; done");
  ASSERT_EQ(r.rc, 0) << r.out;
  const std::string written =
    "cd /brix/fs1/d && for f in " + std::regex_replace(held, std::regex("\n"), " ") +
    "; do [ \"$(cat $f)\" = ${f#f} ] || echo $f; done";
  ASSERT_TRUE(eventually([&] { return run(written).out.empty(); })) << run(written).out;
  ASSERT_EQ(tool("qxchdisk fs1 resume -d \"d2;d4\"").rc, 0) << console();
  setStanzaDisks("d2:file;d3:file;d4:file");
  r = tool("qxdeldisk fs1 -d d1 -p");
  run(letGo);
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "qxdeldisk completed.\n")) << r.out;
  EXPECT_FALSE(has(r.out, "has been lost")) << r.out;
  EXPECT_EQ(state("d1"), "none") << r.out << console();
  EXPECT_FALSE(has(console(), "unmounted by the system")) << console();
  EXPECT_FALSE(has(node->readVar("brixd.err"), "Assert")) << node->readVar("brixd.err");
  const std::string check = "cd /brix/fs1/d && for i in $(seq 1 " + std::to_string(made) +
                            "); do c=$(cat f$i 2>&1) && { [ -z \"$c\" ] || [ \"$c\" = $i ]; } || echo f$i; done";
  EXPECT_EQ(run(check).out, "");
  ASSERT_EQ(remount(), "") << console();
  EXPECT_EQ(run(check).out, "") << "after a remount";
  EXPECT_EQ(run(written).out, "") << "after a remount";
  ASSERT_EQ(unmount(), "") << console();
  r = tool("qxfsck fs1 -n");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "File system is clean.\n")) << r.out << console() << node->readVar("brixd.err");
}

}  // namespace

namespace {

// Small files written while d2 is suspended, until d3, the one data disk
// left, has no whole block for the next one: that write fails with
// ENOSPC, not EIO (a shell's echo words every failed write as "I/O
// error", whatever the errno: the errno is what counts), at the write
// and not later at the close, and the files written before keep their
// bytes, also after a remount.  qxdf then shows (almost) no free full
// block on d3.
TEST_F(DiskCmdsMetadataApartTest, SmallFilesOnTheOneDataDiskLeftEndWithNoSpace)
{
  ASSERT_EQ(run("mkdir /brix/fs1/d").rc, 0);
  RunResult r = tool("qxchdisk fs1 suspend -d d2");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  node->writeVar("small.py", "import errno, os, sys\n"
                             "d = sys.argv[1]\n"
                             "if sys.argv[2] == 'check':\n"
                             "    n = int(sys.argv[3])\n"
                             "    bad = [i for i in range(n) if open('%s/f%d' % (d, i)).read() != '%d\\n' % i]\n"
                             "    print('bad', bad[:5])\n"
                             "    sys.exit(0)\n"
                             "name = lambda e: errno.errorcode.get(e.errno, str(e.errno))\n"
                             "for i in range(20000):\n"
                             "    fd = os.open('%s/f%d' % (d, i), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)\n"
                             "    try:\n"
                             "        os.write(fd, b'%d\\n' % i)\n"
                             "    except OSError as e:\n"
                             "        print(i, 'write', name(e))\n"
                             "        sys.exit(0)\n"
                             "    try:\n"
                             "        os.close(fd)\n"
                             "    except OSError as e:\n"
                             "        print(i, 'close', name(e))\n"
                             "        sys.exit(0)\n"
                             "print(20000, 'none', 'none')\n");
  r = run("python3 /var/brix/small.py /brix/fs1/d fill 2>&1");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("^(\\d+) (\\w+) (\\w+)\n$"))) << r.out << node->readVar("brixd.err");
  EXPECT_EQ(m[2].str() + " " + m[3].str(), "write ENOSPC") << r.out;
  const int made = atoi(m[1].str().c_str());
  EXPECT_GT(made, 1000) << r.out;
  // The whole blocks of the last files cut to their fragments at their
  // close may still be on their way back when the write looks (their
  // region's queued frees being applied by another thread, on a busy
  // machine): the fill then ends a few files early and a block or so
  // is whole again afterwards.  A few at most.
  const std::string df = tool("qxdf fs1").out;
  EXPECT_GE(freeKB(df, "d3"), 0) << df;
  EXPECT_LT(freeKB(df, "d3"), 1024) << df;
  const std::string check = "python3 /var/brix/small.py /brix/fs1/d check " + std::to_string(made) + " 2>&1";
  EXPECT_EQ(run(check).out, "bad []\n");
  ASSERT_EQ(remount(), "") << console();
  EXPECT_EQ(run(check).out, "bad []\n") << "after a remount";
}

}  // namespace
