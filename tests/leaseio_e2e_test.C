// Disk writes only under a disk lease: node 3, a member whose renewals
// stop while its daemon and host still answer, has its lease run out.
// Its write then waits for the lease; the leader expels it and node 1
// recovers it; node 3 loses the cluster and its waiting write fails. What
// it wrote after its lease ran out never reaches the shared disks, so
// what the others read is what it wrote while it held the lease.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tests/support/MultiMountTest.h"

namespace {

class LeaseIO : public MultiMountTest
{
 protected:
  void SetUp() override
  {
    // Disk files attached to every node: node 3 writes them itself.
    sharedFileDisks = true;
    namePrefix = "leaseio";
    ASSERT_NO_FATAL_FAILURE(MultiMountTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(mountAll());
  }
  std::string lateRc() { return nodes[2]->readVar("late.rc"); }
};

TEST_F(LeaseIO, WritesAfterTheLeaseRanOutNeverReachTheDisks)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks (trigger points, lease expiry)";
#endif
  RunResult r = run(3, "timeout -k 5 120 sh -c 'yes A | head -c 1048576 | dd of=/brix/fs1/w3 bs=1M "
                       "iflag=fullblock conv=fsync' 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << logs(3);
  const std::string want = run(2, "yes A | head -c 1048576 | sha256sum").out.substr(0, 64);
  ASSERT_EQ(sha(3, "/brix/fs1/w3"), want);

  // Node 3 stops renewing and its lease runs out at once.
  ASSERT_NO_FATAL_FAILURE(trigger(3, "DisableLeaseRenewal 1"));
  debug(3, "test lease expire", "");
  ASSERT_TRUE(eventually([&] { return dumpCfg(3).find("(expired)") != std::string::npos; })) << dumpCfg(3);

  // Its next write waits for a lease that will not come.
  r = nodes[2]->execArgv({"sh", "-c",
                          "setsid sh -c 'yes B | head -c 1048576 | dd of=/brix/fs1/w3 bs=1M iflag=fullblock "
                          "conv=notrunc,fsync; echo $? >/var/brix/late.rc' >/dev/null 2>&1 & echo $!"});
  helperPids.push_back({2, atoi(r.out.c_str())});

  // The leader expels it for its lease, the manager recovers it, and node
  // 3, out of the group, fails the write it held.
  EXPECT_TRUE(eventually([&] {
    return (err(1) + err(2)).find("Node 10.202.7.3 (m3) is being expelled due to expired lease.\n") !=
           std::string::npos;
  })) << logs(1) << logs(2);
  EXPECT_TRUE(eventually([&] { return out(1).find("Recovered 1 nodes.\n") != std::string::npos; })) << logs(1);
  EXPECT_TRUE(eventually([&] { return !lateRc().empty(); }, std::chrono::seconds(180))) << logs(3);
  EXPECT_NE(lateRc(), "0\n") << logs(3);
  EXPECT_TRUE(eventually([&] { return err(3).find("Lost membership in cluster ") != std::string::npos; }))
      << logs(3);
  ASSERT_NO_FATAL_FAILURE(trigger(3, "DisableLeaseRenewal -1"));

  // The others read what node 3 wrote under its lease, and nothing later.
  EXPECT_EQ(sha(2, "/brix/fs1/w3"), want) << logs(2) << logs(3);
  EXPECT_EQ(sha(1, "/brix/fs1/w3"), want) << logs(1);
}

}  // namespace
