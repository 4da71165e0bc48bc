// A mount asked on a node that is joining the group again and knows no
// cluster manager yet: node 3, cut off from nodes 1 and 2 (who keep the
// quorum; node 1 manages fs1), comes back, and its join's ready work is
// held before the cluster manager is taken on.  The mount waits for the
// cluster manager rather than answering that no manager will be
// appointed, and succeeds once the join is done.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/Eventually.h"
#include "tests/support/MultiMountTest.h"

namespace {

class MultiMountRejoin : public MultiMountTest
{
 protected:
  void SetUp() override
  {
    namePrefix = "mmrejoin";
    ASSERT_NO_FATAL_FAILURE(MultiMountTest::SetUp());
  }
  void TearDown() override
  {
    trigger(3, "HoldReadyBeforeMgr -1");
    MultiMountTest::TearDown();
  }
  std::string waiters(int i)
  {
    return nodes[i - 1]->exec("timeout 20 " + TestNode::bin("debugcmdtool") + " dump waiters").out;
  }
  bool mountEnded(int i) { return run(i, "test -e /var/brix/mount.rc").rc == 0; }
};

TEST_F(MultiMountRejoin, AMountWhileTheNodeJoinsAgainWaitsForTheClusterManager)
{
  ASSERT_NO_FATAL_FAILURE(mountFirst(2));
  RunResult r = nodes[2]->armTrigger("HoldReadyBeforeMgr 1");
  if (r.contains("Unrecognized command"))
    GTEST_SKIP() << "no test commands in this build";
  ASSERT_EQ(r.rc, 0) << r.out;
  const int said = count(out(3), "HoldReadyBeforeMgr trigger wait\n");
  linkDown(3);
  std::string d;
  ASSERT_TRUE(eventually([&] {
    d = dumpNow(3);
    return d.find("No configuration manager") != std::string::npos && d.find("gpdNoQuorum") != std::string::npos;
  })) << d << logs(3);
  linkUp(3);
  ASSERT_TRUE(eventually([&] { return count(out(3), "HoldReadyBeforeMgr trigger wait\n") > said; },
                         std::chrono::seconds(60)))
      << logs(3);

  ASSERT_EQ(run(3, "(timeout 170 " + TestNode::bin("mount.brix") +
                       " fs1 /brix/fs1 > /var/brix/mount.out 2>&1; echo $? > /var/brix/mount.rc.tmp; "
                       "mv /var/brix/mount.rc.tmp /var/brix/mount.rc) > /dev/null 2>&1 &")
                .rc,
            0);
  std::string w;
  ASSERT_TRUE(eventually([&] {
    w = waiters(3);
    return w.find("waiting for new cc mgr") != std::string::npos || mountEnded(3);
  })) << w;
  ASSERT_FALSE(mountEnded(3)) << nodes[2]->readVar("mount.out") << logs(3);

  trigger(3, "HoldReadyBeforeMgr -1");
  ASSERT_TRUE(eventually([&] { return mountEnded(3); }, std::chrono::seconds(120))) << waiters(3) << logs(3);
  EXPECT_EQ(nodes[2]->readVar("mount.rc"), "0\n") << nodes[2]->readVar("mount.out") << logs(3) << logs(1);
  EXPECT_TRUE(fuseMounted(3));
  r = run(3, "timeout 60 sh -c 'echo rejoined > /brix/fs1/r3' 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(eventually([&] { return run(1, "cat /brix/fs1/r3 2>&1").out == "rejoined\n"; }));
}

}  // namespace
