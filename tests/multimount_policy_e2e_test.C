// A new placement policy on three nodes mounting fs1 (a second storage
// pool, data, on nsd2): qxchpolicy given on node 3 runs on the manager,
// node 1, which sends the text to every mounting node before it reports
// success, so files made right after on the other nodes follow the new
// rule; a node whose install fails panics fs1 alone, and a send that
// reports a failure panics fs1 on the manager and fails the command (the
// last two through trigger points of test builds, the only builds of this
// program).
#include <gtest/gtest.h>

#include <string>

#include "tests/support/Eventually.h"
#include "tests/support/MultiMountTest.h"

namespace {

class MultiMountPolicy : public MultiMountTest
{
 protected:
  void SetUp() override
  {
    diskDescs = "nsd1:::1:1:1;nsd2:::2:0:1:data";
    MultiMountTest::SetUp();
  }
  RunResult tool(int i, const std::string &line) { return run(i, "timeout 120 " + TestNode::bin(line) + " 2>&1"); }
  // qxchpolicy fs1 on node i, of a policy file of that text.
  RunResult chpolicy(int i, const std::string &text)
  {
    nodes[i - 1]->writeVar("p.txt", text);
    return tool(i, "qxchpolicy fs1 /var/brix/p.txt");
  }
  // A new file made on node i and what its inode holds of its placement.
  std::string placeNew(int i, const std::string &name)
  {
    RunResult r = run(i, "timeout -k 5 60 touch /brix/fs1/" + name + " && stat -c %i /brix/fs1/" + name);
    if (r.rc != 0)
      return "touch failed: " + r.out;
    return nodes[i - 1]->hook("flock place " + r.out.substr(0, r.out.find('\n')));
  }
  // fs1 mounted everywhere, the trigger point armed on node i, then every
  // new file sent to data by a change given on node 3.
  void changeAfterTrigger(int i, const std::string &pointAndCount, RunResult *rP)
  {
    ASSERT_NO_FATAL_FAILURE(mountAll());
    ASSERT_NO_FATAL_FAILURE(trigger(i, pointAndCount));
    *rP = chpolicy(3, "RULE 'all' SET POOL 'data'\n");
  }
  bool stale(int i) { return run(i, "timeout -k 5 60 ls /brix/fs1 2>&1").contains("Stale file handle"); }
};

const char kInData[] = "ok rc 0 pool 1 data 1 meta 1\n";
const char kInSystem[] = "ok rc 0 pool 0 data 1 meta 1\n";

TEST_F(MultiMountPolicy, APolicyChangedOnNode3PlacesNewFilesOnEveryNode)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  ASSERT_EQ(placeNew(2, "before"), kInSystem) << logs(2);
  RunResult r = chpolicy(3, "RULE 'all' SET POOL 'data'\n");
  ASSERT_EQ(r.rc, 0) << r.out << logs(3) << logs(1);
  EXPECT_TRUE(r.contains("Policy `p.txt' installed and broadcast to all nodes.")) << r.out;
  // No wait: the command answered only after every node had the rules.
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(placeNew(i, "after" + std::to_string(i)), kInData) << i << logs(i);
  r = tool(2, "qxlspolicy fs1");
  EXPECT_EQ(r.rc, 0) << r.out << logs(2);
  EXPECT_TRUE(r.contains("Policy file for file system 'fs1':\n  Installed by root@")) << r.out;
  EXPECT_TRUE(r.contains("\n  First line from original file 'p.txt' was:\nRULE 'all' SET POOL 'data'\n")) << r.out;
  // A later change replaces the rules everywhere again.
  r = chpolicy(2, "RULE 'back' SET POOL 'system'\n");
  ASSERT_EQ(r.rc, 0) << r.out << logs(2) << logs(1);
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(placeNew(i, "again" + std::to_string(i)), kInSystem) << i << logs(i);
}

// Node 2 cannot install the rules: it panics fs1 there and still answers
// success, so the command succeeds and the other nodes follow the rule.
TEST_F(MultiMountPolicy, ANodeThatCannotInstallPanicsItsOwnMountOnly)
{
  RunResult r;
  ASSERT_NO_FATAL_FAILURE(changeAfterTrigger(2, "policyInstallFails 1", &r));
  ASSERT_EQ(r.rc, 0) << r.out << logs(2) << logs(1);
  EXPECT_TRUE(r.contains("Policy `p.txt' installed and broadcast to all nodes.")) << r.out;
  EXPECT_TRUE(eventually([&] { return stale(2); })) << logs(2);
  for (int i : {1, 3})
  {
    EXPECT_FALSE(stale(i)) << i << logs(i);
    EXPECT_EQ(placeNew(i, "f" + std::to_string(i)), kInData) << i << logs(i);
  }
}

// The multicast reports a failure: fs1 is panicked on the manager and the
// command fails with 666, never claiming the policy reached every node.
TEST_F(MultiMountPolicy, AFailedSendPanicsTheFileSystemOnTheManager)
{
  RunResult r;
  ASSERT_NO_FATAL_FAILURE(changeAfterTrigger(1, "policySendFails 1", &r));
  // 666 reaches the tool as ESTALE.
  EXPECT_EQ(r.rc, 116) << r.out << logs(1);
  EXPECT_TRUE(r.contains("Input/output error\nSome file system data are inaccessible at this time.\n")) << r.out;
  EXPECT_FALSE(r.contains("installed and broadcast")) << r.out;
  EXPECT_TRUE(eventually([&] { return stale(1); })) << logs(1);
}

}  // namespace
