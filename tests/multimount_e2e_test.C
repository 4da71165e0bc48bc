// Three nodes mount fs1, whose disks are attached to node 1 only and
// reached by the others through node 1's NSD server; node 1 manages it.
// Every join but node 1's goes through the manager's join message, and
// the nodes then read and write the same files.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/MultiMountTest.h"

namespace {

class MultiMount : public MultiMountTest
{
};

TEST_F(MultiMount, EveryNodeMountsAndReadsTheSameBytes)
{
  for (int i = 1; i <= kNodes; i++)
  {
    RunResult r = mount(i);
    ASSERT_EQ(r.rc, 0) << i << ": " << r.out << logs(i) << logs(1);
    EXPECT_TRUE(fuseMounted(i)) << i;
  }
  RunResult r = run(1, "dd if=/dev/urandom of=/brix/fs1/big bs=1M count=64 conv=fsync 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out;
  const std::string want = sha(1, "/brix/fs1/big");
  ASSERT_EQ(want.size(), 64u) << want;
  for (int i = 2; i <= kNodes; i++)
    EXPECT_EQ(sha(i, "/brix/fs1/big"), want) << i << logs(i);
  r = run(3, "dd if=/dev/urandom of=/brix/fs1/from3 bs=64k count=16 conv=fsync 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << logs(3);
  EXPECT_EQ(sha(1, "/brix/fs1/from3"), sha(3, "/brix/fs1/from3")) << logs(1);
}

}  // namespace

namespace {

// The status and the remote unmount across the nodes, and a descriptor
// change of the manager reaching the others.
class MultiMountStatus : public MultiMountTest
{
 protected:
  RunResult tool(int i, const std::string &line) { return run(i, "timeout 120 " + TestNode::bin(line) + " 2>&1"); }
  // From node i's stripe group dump: its DescUpdateFlags and descriptor
  // config version lines.
  std::string descState(int i)
  {
    return tool(i, "debugcmdtool dump stripe | grep -E 'DescUpdateFlags|config version'").out;
  }
  static std::string nodeLine(int i)
  {
    return "\n  10.202.7." + std::to_string(i) + "      m" + std::to_string(i) + " ";
  }
};

// qxstatus on node 2 names node 1 as the manager and lists the three
// mounts; qxunmount on node 1 naming node 2 (and a name that does not
// resolve) leaves node 2's mount stale and the status with two mounts.
TEST_F(MultiMountStatus, TheStatusListsEveryMountAndARemoteUnmountEndsOne)
{
  for (int i = 1; i <= kNodes; i++)
    ASSERT_EQ(mount(i).rc, 0) << i << logs(i) << logs(1);
  RunResult r = tool(2, "qxstatus fs1");
  EXPECT_EQ(r.rc, 0) << r.out << logs(2) << logs(1);
  EXPECT_TRUE(r.contains("File system fs1 is managed by node 10.202.7.1 and mounted on:\n")) << r.out;
  for (int i = 1; i <= kNodes; i++)
    EXPECT_TRUE(r.contains(nodeLine(i))) << i << ": " << r.out;
  // Without a file system the cluster manager has each manager show its
  // own, wherever it runs.
  for (int i = 2; i <= kNodes; i++)
  {
    r = tool(i, "qxstatus");
    EXPECT_EQ(r.rc, 0) << i << ": " << r.out;
    EXPECT_TRUE(r.contains("File system fs1 is managed by node 10.202.7.1 and mounted on:\n")) << i << ": " << r.out;
    EXPECT_TRUE(r.contains(nodeLine(2))) << i << ": " << r.out;
  }
  r = tool(1, "qxunmount fs1 -n nosuchnode,10.202.7.2");
  EXPECT_EQ(r.rc, 0) << r.out << logs(1);
  r = run(2, "ls /brix/fs1 2>&1");
  EXPECT_NE(r.rc, 0);
  EXPECT_TRUE(r.contains("Stale file handle")) << r.out << logs(2);
  r = tool(3, "qxstatus fs1");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(r.contains(nodeLine(1)) && r.contains(nodeLine(3))) << r.out;
  EXPECT_FALSE(r.contains(nodeLine(2))) << r.out;
}

// A disk suspended on node 1, the manager: node 2 has the new descriptor
// (the same config version) and neither node keeps an update flag once
// the change is committed.
TEST_F(MultiMountStatus, ADiskSuspendReachesEveryMountingNode)
{
  for (int i = 1; i <= kNodes; i++)
    ASSERT_EQ(mount(i).rc, 0) << i << logs(i) << logs(1);
  const std::string before = descState(1);
  RunResult r = tool(1, "qxchdisk fs1 suspend -d nsd2");
  ASSERT_EQ(r.rc, 0) << r.out << logs(1);
  const std::string after = descState(1);
  EXPECT_NE(after, before) << "the config version rose";
  EXPECT_TRUE(after.find("DescUpdateFlags 0x00000000\n") != std::string::npos) << after;
  EXPECT_EQ(descState(2), after) << logs(2);
}

}  // namespace
