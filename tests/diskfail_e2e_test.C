// A disk of fs1 whose writes fail, on one node with three file disks in
// distinct failure groups: with two metadata replicas the failure is
// reported ("Disk failure.  Volume ...") and the write completes with the
// data whole, d2 is marked down and stays so across a restart of the
// daemon; with one the file system is unmounted by the system, a
// shell kept in it gets "Stale file handle" and the daemon goes on.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

class DiskFailTest : public FuseFsTest
{
 protected:
  explicit DiskFailTest(const std::string &replicas) : FuseFsTest("diskfail")
  {
    diskFiles = {"d1", "d2", "d3"};
    diskDescs = "d1:file::1:1:1;d2:file::2:1:1;d3:file::3:1:1";
    createOptions = " -m " + replicas + " -M 2 -r " + replicas + " -R 2";
  }
  // Every write to d2 fails from now on: its fault point carries the
  // disk's sequence number in the daemon, so each candidate is armed.
  void failDiskD2()
  {
    run("for i in $(seq 1 40); do timeout 60 " + TestNode::bin("msgtool") +
        " debug test trigger diskError.d2.$i 0 >/dev/null 2>&1; done");
    ASSERT_TRUE(eventually([&] { return has(console(), "Enabling trigger point diskError.d2."); })) << console();
  }
  // d2's record in the descriptor as this node's daemon holds it.
  std::string d2Record()
  {
    const std::string dump = run("timeout 60 " + TestNode::bin("debugcmdtool") + " dump stripe").out;
    const size_t at = dump.find(": d2: ");
    return at == std::string::npos ? "no record of d2" : dump.substr(at, dump.find('\n', at) - at);
  }
  // 8 MiB of random bytes kept in the node, and their copy into fs1.
  RunResult writeData()
  {
    run("dd if=/dev/urandom of=/var/brix/tmp/src bs=1M count=8 2>/dev/null");
    return run("dd if=/var/brix/tmp/src of=/brix/fs1/f bs=1M conv=fsync 2>&1");
  }
};

class DiskFailReplicatedTest : public DiskFailTest
{
 protected:
  DiskFailReplicatedTest() : DiskFailTest("2") {}
};

class DiskFailSingleTest : public DiskFailTest
{
 protected:
  DiskFailSingleTest() : DiskFailTest("1") {}
};

TEST_F(DiskFailReplicatedTest, AFailedDiskIsReportedAndTheWriteCompletes)
{
  captureSyslog();
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  failDiskD2();
  r = writeData();
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(eventually([&] { return has(console(), "Disk failure.  Volume "); })) << console();
  EXPECT_TRUE(has(console(), "Physical volume d2")) << console();
  EXPECT_TRUE(eventually([&] { return has(node->readVar("syslog.txt"), "0x9C6C05FA"); }))
      << node->readVar("syslog.txt");
  EXPECT_FALSE(has(console(), "unmounted by the system")) << console();
  EXPECT_EQ(run("cmp /var/brix/tmp/src /brix/fs1/f && echo same").out, "same\n") << console();
  EXPECT_TRUE(eventually([&] { return has(d2Record(), "availability Unavailable"); })) << d2Record();

  // The daemon killed with d2 down: the next one mounts fs1 with d2 still
  // down and the data whole.
  node->signalProcess(daemon, SIGKILL);
  ASSERT_TRUE(daemonCleanedUp()) << console() << node->hostLog();
  run("umount -l /brix/fs1");
  ASSERT_TRUE(eventually([&] { return !has(node->admin("mounts").out, "id "); })) << node->admin("mounts").out;
  ASSERT_TRUE(startDaemon()) << console() << node->readVar("brixd.err");
  r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(run("cmp /var/brix/tmp/src /brix/fs1/f && echo same").out, "same\n") << console();
  EXPECT_TRUE(has(d2Record(), "availability Unavailable")) << d2Record();
}

TEST_F(DiskFailSingleTest, AFailureBeyondTheReplicationUnmountsTheFileSystem)
{
  RunResult r = mount("fs1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  // A shell kept in the file system.
  node->writeVar("keep.sh", "cd /brix/fs1 || exit 1\nwhile :; do sleep 1; done\n");
  const std::string pid = run("setsid sh /var/brix/keep.sh >/dev/null 2>&1 & echo $!").out;
  ASSERT_GT(atoi(pid.c_str()), 0) << pid;
  failDiskD2();
  (void)writeData();
  EXPECT_TRUE(eventually([&] { return has(console(), "File System fs1 unmounted by the system with return code"); }))
      << console();
  EXPECT_TRUE(eventually([&] {
    return has(run("ls /proc/" + std::to_string(atoi(pid.c_str())) + "/cwd/ 2>&1").out, "Stale file handle");
  })) << run("ls /proc/" + std::to_string(atoi(pid.c_str())) + "/cwd/ 2>&1").out;
  EXPECT_EQ(kill(daemon, 0), 0) << "brixd keeps running\n" << console();
  EXPECT_TRUE(has(run("timeout 60 " + TestNode::bin("debugcmdtool") + " dump stripe").out, "fs1"));
  node->exec("kill -9 " + std::to_string(atoi(pid.c_str())));
}

}  // namespace
