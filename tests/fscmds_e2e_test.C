// The create and delete file system commands end to end: one node under
// the launcher with two file disks d1 and d2 (sparse files) in its /dev,
// the daemon, and the real qxcrfs and qxdelfs tools; what the tools print,
// what the console shows, and what lies on the disks, read from outside
// the node.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "qx/classes/basic/BigEndian.h"
#include "qx/disk/diskdescr.h"
#include "tests/support/TestNode.h"

namespace {

const long long kDiskBytes = 128LL << 20;

class FSCmdsTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    dir = "/tmp/kova-fscmds-" + std::to_string(getpid());
    runCommand("rm -rf " + dir + " && mkdir -p " + dir);
    // Two sparse files, d1 and d2 in the node's /dev, used as file disks.
    for (const char *d : {"d1", "d2"})
    {
      std::string path = dir + "/" + d;
      int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, kDiskBytes), 0);
      close(fd);
    }
    node = std::make_unique<TestNode>("fscmds");
    ASSERT_TRUE(node->start("--disk " + dir + "/d1 --disk " + dir + "/d2"));
    ASSERT_TRUE(node->startHost());
    node->exec("mkdir -p /var/brix/etc /var/brix/gen /var/brix/tmp");
    // The cluster's configuration knows fs1 (its options and mount point),
    // as the administration commands leave it after a create; the delete
    // finds the file system through it.
    node->writeVar("bxcommon.tmp", "#!/bin/sh\n[ \"$1\" = getEFOptions ] || exit 0\n[ \"$2\" = fs1 ] && "
                                   "printf 'rw,disks=d1:file;d2:file\\n/brix/fs1\\n' && exit 0\nexit 19\n");
    node->exec("sh -c 'mv /var/brix/bxcommon.tmp /opt/brix/bin/bxcommon && chmod +x /opt/brix/bin/bxcommon'");
    // And the file system's device, as those commands make it.
    node->exec("mknod /dev/fs1 c 239 1");
  }
  void TearDown() override
  {
    if (node)
      node->signalProcess(daemon, SIGKILL);
    node.reset();
    runCommand("rm -rf " + dir);
  }

  // The daemon in the background, until it is ready.
  void startDaemon(const std::string &extraConfig = "")
  {
    node->writeVar("etc/brix.cfg", "clustertype single\npagepool 64M\n" + extraConfig);
    node->writeVar("brixd.out", "");
    RunResult r = node->exec("sh -c 'setsid " + TestNode::bin("brixd") +
                             " >/var/brix/brixd.out 2>/var/brix/brixd.err & echo $!'");
    daemon = atoi(r.out.c_str());
    ASSERT_GT(daemon, 0);
    ASSERT_TRUE(eventually([&] { return console().find("brixd ready") != std::string::npos || kill(daemon, 0) != 0; }));
    ASSERT_NE(console().find("brixd ready"), std::string::npos) << console();
  }
  std::string console() { return node->readVar("brixd.out"); }
  RunResult tool(const std::string &line) { return node->exec("sh -c 'timeout 120 " + TestNode::bin("") + line + "' 2>&1"); }

  std::vector<unsigned char> sector(const char *disk, long long n)
  {
    std::vector<unsigned char> b(512);
    int fd = open((dir + "/" + disk).c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, b.data(), b.size(), n * 512), 512);
    close(fd);
    return b;
  }
  uint32_t word(const std::vector<unsigned char> &b, size_t at)
  {
    Be32 w;
    memcpy(&w, b.data() + at, sizeof w);
    return w.get();
  }

  std::string dir;
  std::unique_ptr<TestNode> node;
  int daemon = -1;
};

// Sector `n` holds the invalidation marker: the text with the time in
// ctime form, its NUL, then 'i' bytes to the end of the sector.
::testing::AssertionResult holdsMarker(const std::vector<unsigned char> &b)
{
  std::string text(reinterpret_cast<const char *>(b.data()));
  if (!std::regex_match(text, std::regex("Disk invalidated by Kova [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] "
                                         "[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n")))
    return ::testing::AssertionFailure() << "text: " << text;
  for (size_t i = text.size() + 1; i < b.size(); i++)
    if (b[i] != 'i')
      return ::testing::AssertionFailure() << "byte " << i << " is " << int(b[i]);
  return ::testing::AssertionSuccess();
}

// Sector 1 holds a disk descriptor: its magic, version and length, a
// descriptor area after it, the reserved bytes zero; its uid returned.
::testing::AssertionResult holdsDiskDesc(const std::vector<unsigned char> &b, std::string *uidP)
{
  auto word = [&b](size_t at) {
    Be32 w;
    memcpy(&w, b.data() + at, sizeof w);
    return w.get();
  };
  if (word(offsetof(DiskDesc, magic)) != DiskDescMagic || word(offsetof(DiskDesc, version)) != 1 ||
      word(offsetof(DiskDesc, descLength)) != sizeof(DiskDesc))
    return ::testing::AssertionFailure() << "magic " << std::hex << word(offsetof(DiskDesc, magic));
  if (word(offsetof(DiskDesc, descAreaSector)) <= 1 || word(offsetof(DiskDesc, nDescAreaSectors)) == 0)
    return ::testing::AssertionFailure() << "descriptor area " << word(offsetof(DiskDesc, descAreaSector)) << " "
                                         << word(offsetof(DiskDesc, nDescAreaSectors));
  for (size_t i = offsetof(DiskDesc, reserved); i < sizeof(DiskDesc); i++)
    if (b[i] != 0)
      return ::testing::AssertionFailure() << "reserved byte " << i;
  uidP->assign(reinterpret_cast<const char *>(b.data()) + offsetof(DiskDesc, uid), sizeof(DiskUID));
  return ::testing::AssertionSuccess();
}

// A create runs its whole way on this daemon: the options, the disks and
// their disk descriptors, the list of disks, the format, whose open joins
// the new file system through its manager (this node, appointed by
// itself); each disk then holds its own descriptor.  The delete
// invalidates the disks again, and a new create of the same name on them
// runs the same way.
TEST_F(FSCmdsTest, ACreateCompletesAndAfterTheDeleteANewOneDoes)
{
  startDaemon();
  std::string host = node->exec("hostname").out;
  host = host.substr(0, host.find('\n'));
  const std::string golden = "\nThe following disks of fs1 will be formatted on node " + host +
                             ":\n    d1: size 131072 KB\n    d2: size 131072 KB\nFormatting file system ...\n"
                             "Disks up to size 3.8 GB can be added to storage pool 'system'.\n"
                             "Creating Inode File\nCreating Allocation Maps\nClearing Inode Allocation Map\n"
                             "Clearing Block Allocation Map\nCompleted creation of file system fs1.\n";
  for (int run = 0; run < 2; run++)
  {
    SCOPED_TRACE(run);
    RunResult r = tool("qxcrfs fs1 -d \"d1:file;d2:file\"");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(r.out, golden);
    std::string uids[2];
    for (int i = 0; i < 2; i++)
      EXPECT_TRUE(holdsDiskDesc(sector(i == 0 ? "d1" : "d2", 1), &uids[i])) << i;
    EXPECT_NE(uids[0], uids[1]) << "each disk its own uid";
    // A second create of the same disks is refused: they belong to fs1.
    RunResult again = tool("qxcrfs fs2 -d \"d1:file;d2:file\"");
    EXPECT_NE(again.rc, 0) << again.out;
    EXPECT_FALSE(again.contains("Completed creation")) << again.out;

    RunResult del = tool("qxdelfs fs1");
    EXPECT_EQ(del.rc, 0) << del.out;
    EXPECT_EQ(del.out, "All data on following disks of fs1 will be destroyed:\n    d1\n    d2\n"
                       "Completed deletion of file system fs1.\n");
    for (const char *d : {"d1", "d2"})
    {
      EXPECT_TRUE(holdsMarker(sector(d, 1))) << d;
      EXPECT_TRUE(holdsMarker(sector(d, 8))) << d;
    }
  }
  std::string c = console();
  EXPECT_EQ(count(c, "Command: qxcrfs fs1 -d d1:file;d2:file \n"), 2) << c;
  EXPECT_EQ(count(c, "appointed as manager for fs1.\n"), 1) << c;
  EXPECT_EQ(count(c, "unmounted by the system"), 0) << c;
}

// The command line and the descriptor list refused before any disk is
// touched: each with its message, its code, and the disks left as they
// were (zero).
TEST_F(FSCmdsTest, RefusalsOfTheCommandLineAndTheDiskList)
{
  startDaemon();
  const std::string usage = "Usage: qxcrfs Device {-d \"DiskDescList\"|-F FileName}\n";
  std::string nine;
  for (int i = 1; i <= 9; i++)
    nine += (i > 1 ? ";" : "d1:file::::1;") + std::string("x") + std::to_string(i) + ":file:::0:1:p" +
            std::to_string(i);
  struct Case
  {
    std::string args;
    int rc;
    std::vector<std::string> texts;
    bool usage;
  } cases[] = {
    {"-d d1:file -F /etc/hostname", 216, {"-F"}, true},
    {"-d \"\"", 216, {}, true},
    {"-n", 216, {"Too few arguments specified."}, true},
    {"-d d1:file -L 255K", 216, {"255K", "-L"}, false},
    {"-d d1:file -n 0", 216, {"-n"}, false},
    {"-d d1:file -n 4097", 216, {"-n"}, false},
    {"-d d1:file -m 9", 216, {"-m"}, false},
    {"-d d1:file -q 1", 216, {"-q"}, true},
    {"-d d1:file -d d2:file", 22, {"-d"}, true},
    {"-d d1:file -D smb", 22, {"-D"}, false},
    {"-d d1:file:::1:1:p1", 22, {"Disks in storage pool 'p1' must have disk usage type 'dataOnly'."}, false},
    {"-d \"d1:file:::0:1;d2:file:::0:1\"", 22, {"The file system must contain at least one disk for metadata."}, false},
    {"-d \"" + nine + "\"", 22, {"Maximum of 8 storage pools allowed."}, false},
    {"-d \"d1:file;d2:file\" -l 1024", 22, {"Logical sector size 1024 must be the same as disk sector size."}, false},
    {"-d \"d1:file;d2:file\" -m 3", 22, {}, false},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.args);
    size_t before = console().size();
    RunResult r = tool("qxcrfs fs1 " + c.args);
    // The tool's exit code of both 216 and 22 is 22; the console says which.
    EXPECT_EQ(r.rc, EINVAL) << r.out;
    std::string line = console().substr(before);
    EXPECT_TRUE(line.find("Command: err " + std::to_string(c.rc) + ": qxcrfs fs1 ") != std::string::npos) << line;
    for (const std::string &t : c.texts)
      EXPECT_TRUE(r.contains(t)) << t << " in\n" << r.out;
    EXPECT_EQ(r.contains(usage), c.usage) << r.out;
    EXPECT_FALSE(r.contains("Formatting file system")) << r.out;
    // The two refused after the disks were opened find sector 1 as the
    // disks' check leaves it (no disk descriptor); the others leave the
    // disks untouched.
    bool opened = c.args.find("-l 1024") != std::string::npos || c.args.find("-m 3") != std::string::npos;
    for (const char *d : {"d1", "d2"})
    {
      std::vector<unsigned char> s1 = sector(d, 1);
      EXPECT_NE(word(s1, offsetof(DiskDesc, magic)), DiskDescMagic) << d;
      if (!opened)
      {
        EXPECT_EQ(s1, std::vector<unsigned char>(512, 0)) << d;
      }
    }
  }
  // The largest and smallest accepted log sizes pass the option check.
  for (const char *size : {"256K", "16M"})
  {
    RunResult r = tool(std::string("qxcrfs fs1 -d \"d1:file;d2:file\" -L ") + size);
    EXPECT_TRUE(r.contains("Formatting file system ...")) << size << ": " << r.out;
    // Created: deleted again for the next size.
    if (r.rc == 0)
    {
      EXPECT_EQ(tool("qxdelfs fs1").rc, 0) << size;
    }
  }
}

// The two reports of a created file system through the real tools: the
// free-space report's inode lines, its answer before any collection, the
// full report from the figures the allocation manager (this node)
// collects, the refusals of its options, and the attribute list with its
// version, pool, disk and quota lines.
TEST_F(FSCmdsTest, TheFreeSpaceReportAndTheAttributeListOfACreatedFileSystem)
{
  startDaemon();
  RunResult cr = tool("qxcrfs fs1 -d \"d1:file;d2:file\"");
  ASSERT_EQ(cr.rc, 0) << cr.out;
  // Counted (-F), the free inodes of a new file system are many; quick,
  // the figure the inode allocation server last recorded.
  const std::string inodes = "Inode Information\n------------------\nTotal number of inodes: [1-9][0-9]*\n"
                             "Total number of free inodes: ";
  RunResult f = tool("qxdf fs1 -F");
  EXPECT_EQ(f.rc, 0) << f.out << console();
  EXPECT_TRUE(std::regex_match(f.out, std::regex(inodes + "[1-9][0-9]*\n"))) << f.out;
  RunResult q = tool("qxdf fs1 -q");
  EXPECT_EQ(q.rc, 0) << q.out;
  EXPECT_TRUE(std::regex_match(q.out, std::regex("The free space data is not available.\nReissue the command without "
                                                 "the -q option to collect it.\n\n" + inodes + "[0-9]+\n")))
      << q.out;
  // The full report from the figures the allocation manager (this node)
  // collects.  (They live with the file system's allocation set, which the
  // command's open builds and its end takes down again while nothing mounts
  // the file system: a later -q finds none.)
  const std::string heading =
      "disk                disk size  failure holds    holds              free KB             free KB\n"
      "name                    in KB    group metadata data        in full blocks        in fragments\n"
      "--------------- ------------- -------- -------- ----- -------------------- -------------------\n"
      "Disks in storage pool: system\n";
  RunResult r = tool("qxdf fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(r.out.rfind(heading, 0), 0u) << r.out;
  for (const char *d : {"\nd1                     131072 ", "\nd2                     131072 "})
    EXPECT_TRUE(r.contains(d)) << d << " in\n" << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n\\(pool total\\)           262144 +[1-9][0-9]* \\( ?[0-9]+%\\)")))
      << r.out;
  EXPECT_TRUE(r.contains("\n(total)                262144 ")) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n\n" + inodes + "[1-9][0-9]*\n$"))) << r.out;
  EXPECT_FALSE(r.contains("Attention")) << r.out;
  struct Bad
  {
    const char *args;
    const char *text;
  } bad[] = {
      {"qxdf fs1 -m -d", "Usage: qxdf Device [-m|-d|-F] [-q] [-P poolName]\n"},
      {"qxdf fs1 -P nosuch", "nosuch"},
      {"qxlsfs fs1 -y", "Usage: qxlsfs Device [-s]"},
  };
  for (const Bad &b : bad)
  {
    RunResult r = tool(b.args);
    EXPECT_EQ(r.rc, EINVAL) << b.args << ": " << r.out;
    EXPECT_TRUE(r.contains(b.text)) << b.args << ": " << r.out;
  }

  RunResult ls = tool("qxlsfs fs1");
  ASSERT_EQ(ls.rc, 0) << ls.out;
  EXPECT_EQ(count(ls.out, "\n"), 32) << ls.out;
  EXPECT_TRUE(ls.contains("\n -V  9.03           File system version. Highest supported version: 9.03\n")) << ls.out;
  EXPECT_TRUE(ls.contains("\n -P  system         Disk storage pools in file system\n")) << ls.out;
  EXPECT_TRUE(ls.contains("\n -d  d1;d2          Disks in file system\n")) << ls.out;
  RunResult qu = tool("qxlsfs fs1 -Q");
  EXPECT_EQ(qu.rc, 0) << qu.out;
  EXPECT_TRUE(qu.contains("\n -Q  none           Quotas enforced\n     none           Default quotas enabled\n"))
      << qu.out;

  // The check of the new, unmounted file system finds it clean.
  RunResult ck = tool("qxfsck fs1 -n");
  EXPECT_EQ(ck.rc, 0) << ck.out << console();
  EXPECT_TRUE(ck.contains("File system is clean.\n")) << ck.out << console();
}

// A command that arrives while the close of the command before it still
// runs (the tool has its answer before the daemon's last use of the file
// system ends) opens the file system: right after the create, whose
// manager role has no log list yet (its close held 1 second after its
// first half), and right after a report, whose log the manager may give
// out again at once (its close held 0.2 second after the unmount).
TEST_F(FSCmdsTest, ACommandWhileTheCloseOfThePreviousOneRunsOpensTheFileSystem)
{
  startDaemon("trigger delayCleanup 1\n");
  RunResult r = tool("qxcrfs fs1 -d \"d1:file;d2:file\" && " + TestNode::bin("qxdf") + " fs1 -F");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(r.contains("Total number of free inodes: ")) << r.out;
  RunResult t = node->exec("timeout 60 " + TestNode::bin("msgtool") + " debug test trigger delayFinalCleanup 1");
  ASSERT_TRUE(eventually([&] { return console().find("Enabling trigger point delayFinalCleanup") != std::string::npos; }))
      << t.out << console();
  // The second report starts once the first one's close waits in its
  // hold (a close that ends before the second starts leaves nothing to
  // meet).
  const std::string holding = "for i in $(seq 500); do " + TestNode::bin("debugcmdtool") +
                              " dump waiters | grep -q \"waiting for CacheObj holds\" && break; done; ";
  r = tool("qxdf fs1 -F && " + holding + TestNode::bin("qxdf") + " fs1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(r.contains("\n(total)                262144 ")) << r.out;
  EXPECT_EQ(console().find("unmounted by the system"), std::string::npos) << console();
}

// The quota lines of a list that arrives while the close of the report
// before it waits (held 1 second after its first half): the list's use
// interrupts the close, and the list, refused by its own node's manager
// while the close still runs, asks again once it has stepped aside; the
// file system has no quotas, and the list ends with "none" (never waiting
// for a manager that does not change).
TEST_F(FSCmdsTest, TheQuotaLinesOfAListWhileTheCloseOfAReportWaitsEnd)
{
  startDaemon("trigger delayCleanup 1\n");
  RunResult r = tool("qxcrfs fs1 -d \"d1:file;d2:file\"");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  const std::string holding = "for i in $(seq 500); do " + TestNode::bin("debugcmdtool") +
                              " dump waiters | grep -q \"delayed\" && break; done; ";
  r = tool("qxdf fs1 -F && " + holding + "timeout 60 " + TestNode::bin("qxlsfs") + " fs1 -Q");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(r.contains("\n -Q  none           Quotas enforced\n     none           Default quotas enabled\n"))
      << r.out << console();
}

// A delete right after the command before it (a user's `umount` then
// `qxdelfs` meets the same) waits for that command's close to end instead
// of finding the file system still in use.
TEST_F(FSCmdsTest, ADeleteWhileTheCloseOfThePreviousCommandRunsWaitsForIt)
{
  startDaemon("trigger delayCleanup 1\n");
  RunResult r = tool("qxcrfs fs1 -d \"d1:file;d2:file\" && " + TestNode::bin("qxdelfs") + " fs1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(r.contains("Completed deletion of file system fs1.")) << r.out;
  EXPECT_FALSE(r.contains("still in use")) << r.out;
}

// A check right after a report, whose close the check's own use meets
// (held after its first half until the check's use is counted): the close
// steps aside and leaves the file system open for nothing but the check,
// which closes it as the end of its use would and checks it, instead of
// waiting for a close that never ends and finding it in use.  Read-only
// and repairing alike.
TEST_F(FSCmdsTest, ACheckThatInterruptsTheCloseOfAReportClosesTheFileSystemItself)
{
  startDaemon();
  RunResult r = tool("qxcrfs fs1 -d \"d1:file;d2:file\"");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  auto stripe = [&] { return node->exec(TestNode::bin("debugcmdtool") + " dump stripe 2>&1").out; };
  auto uses = [&] {
    std::smatch m;
    std::string s = stripe();
    return std::regex_search(s, m, std::regex("use count ([0-9]+),")) ? atoi(m[1].str().c_str()) : -1;
  };
  auto idle = [&] { return uses() == 0 && stripe().find("leanup is in progress") == std::string::npos; };
  auto threads = [&] { return node->exec(TestNode::bin("debugcmdtool") + " dump waiters 2>&1").out; };
  auto trigger = [&](const char *what) {
    return node->exec("timeout 60 " + TestNode::bin("msgtool") + " debug test trigger " + what).out;
  };
  int armed = 0;
  for (const char *mode : {"-y", "-n"})
  {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(eventually(idle)) << stripe();
    std::string t = trigger("holdClosePrepared 1");
    armed++;
    ASSERT_TRUE(eventually([&] { return count(console(), "Enabling trigger point holdClosePrepared") == armed; }))
        << t << console();
    r = tool("qxlsfs fs1 -Q");
    EXPECT_EQ(r.rc, 0) << r.out << console();
    ASSERT_TRUE(eventually([&] { return threads().find("holdClosePrepared trigger") != std::string::npos; }))
        << threads();
    node->exec("rm -f /var/brix/fsck.rc");
    node->exec("sh -c 'setsid sh -c \"timeout 170 " + TestNode::bin("qxfsck") + " fs1 " + mode +
               " >/var/brix/fsck.out 2>&1; echo \\$? >/var/brix/fsck.rc\" </dev/null >/dev/null 2>&1 &'");
    // The close's own use while it is held, and the check's.
    ASSERT_TRUE(eventually([&] { return uses() >= 2; })) << stripe() << threads();
    (void)trigger("holdClosePrepared -1");
    ASSERT_TRUE(eventually([&] { return !node->readVar("fsck.rc").empty(); }, std::chrono::milliseconds(180000)))
        << threads() << console();
    std::string out = node->readVar("fsck.out");
    EXPECT_EQ(node->readVar("fsck.rc"), "0\n") << out << console() << node->readVar("brixd.err");
    EXPECT_NE(out.find("File system is clean.\n"), std::string::npos) << out << console();
    EXPECT_EQ(out.find("Cannot check."), std::string::npos) << out;
  }
  // The check's use ended as any other: nothing is left open, and the
  // next command finds the file system as after any close.
  EXPECT_TRUE(eventually(idle)) << stripe();
  r = tool("qxdf fs1");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_NE(r.out.find("\n(total)                262144 "), std::string::npos) << r.out;
}
}  // namespace
