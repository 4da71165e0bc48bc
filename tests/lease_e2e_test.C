// Disk leases end to end: three quorum daemons with short lease settings
// renew their leases with the group leader, the dead-man switch follows
// the lease, the debug changes expire and suspend a lease, the pinger
// reaches another node's host, and a member that stops answering is
// pinged and expelled by the leader, and rejoins once it runs again.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <regex>
#include <string>

#include "tests/support/ClusterTest.h"

namespace {

class LeaseClusterTest : public ClusterTest
{
 protected:
  // Three quorum nodes with the fast lease settings and `extraCfg`, all
  // joined.
  void startCluster(const std::string &extraCfg = "")
  {
    makeNodes(3, 3, std::string(kFastLeases) + extraCfg);
    for (int i = 1; i <= 3; i++)
      startDaemon(i);
    for (int i = 1; i <= 3; i++)
      ASSERT_TRUE(ready(i)) << i << "\n" << out(i) << err(i);
  }
  // The lease line of node i's dump: the start of its lease and whether
  // it is "ok" or "expired"; "" when it holds none.
  std::string leaseLine(int i)
  {
    std::string d = dumpCfg(i);
    size_t p = d.find("lastLeaseObtained ");
    return p == std::string::npos ? "" : d.substr(p, d.find('\n', p) - p);
  }
  static std::string leaseStart(const std::string &line)
  {
    std::smatch m;
    return std::regex_search(line, m, std::regex("lastLeaseObtained +([0-9.]+),")) ? m[1].str() : "";
  }
  bool leaseOk(int i) { return leaseLine(i).find("(ok)") != std::string::npos; }
};

TEST_F(LeaseClusterTest, MembersRenewWithTheLeaderAndTheSwitchFollows)
{
  ASSERT_NO_FATAL_FAILURE(startCluster());
  // Every node holds a lease; the leader's follows the renewals of the
  // other quorum nodes (lease quorum 2: one of them).
  for (int i = 1; i <= 3; i++)
    EXPECT_TRUE(eventually([&] { return leaseOk(i); })) << i << "\n" << dumpCfg(i);
  std::string d = dumpCfg(1);
  EXPECT_NE(d.find("leaseQuorum 2\nrenewalList 1 of 1: ("), std::string::npos) << d;
  EXPECT_NE(d.find("ping timeouts: period 1 max missed 2 max sent 4\n"), std::string::npos) << d;
  EXPECT_NE(d.find("useDiskLease yes, leaseDuration 5 recoveryWait 3 dmsTimeout 2\n"), std::string::npos) << d;
  // Renewals move the lease on, on members and leader alike.
  for (int i = 1; i <= 3; i++)
  {
    std::string first = leaseStart(leaseLine(i));
    ASSERT_NE(first, "") << dumpCfg(i);
    EXPECT_TRUE(eventually([&] {
      std::string now = leaseStart(leaseLine(i));
      return !now.empty() && now != first;
    })) << i << "\n" << dumpCfg(i);
  }
  EXPECT_NE(dumpCfg(2).find("lastLeaseReplyReceived "), std::string::npos);

  // A word that is not a boolean one is refused with the reader's message
  // and sent nowhere: every node keeps its leases on.
  RunResult bogus = nodes[1]->exec("sh -c 'timeout 60 " + TestNode::bin("qxctl") +
                                   " setCfgValue usedisklease bogus 2>&1'");
  EXPECT_EQ(bogus.rc, 22) << bogus.out;
  EXPECT_TRUE(bogus.contains("Bad config file entry in /var/brix/etc/brix.cfg, line ")) << bogus.out;
  for (int i = 1; i <= 3; i++)
    EXPECT_NE(dumpCfg(i).find("useDiskLease yes, "), std::string::npos) << i << "\n" << dumpCfg(i);
  // The dead-man switch of the local cluster (timer 0) is armed.
  EXPECT_NE(hostAdmin(2, "dms status").find("dms armed 0:"), std::string::npos) << hostAdmin(2, "dms status");

  // An expired lease (600 seconds back) is renewed with the leader: it
  // then starts after the one it had, and counts as a temporary loss.
  double before = atof(leaseStart(leaseLine(2)).c_str());
  debug(2, "test lease expire", "");
  EXPECT_TRUE(eventually([&] {
    std::string line = leaseLine(2);
    return line.find("(ok)") != std::string::npos && atof(leaseStart(line).c_str()) > before;
  })) << dumpCfg(2);
  EXPECT_EQ(dumpCfg(2).find("nTemporaryLeaseLoss 0 "), std::string::npos);

  // Suspended: an unlimited lease, the switch disarmed, no renewals.
  debug(2, "test lease suspend", "");
  EXPECT_TRUE(eventually([&] { return dumpCfg(2).find("leasing is suspended\n") != std::string::npos; }));
  d = dumpCfg(2);
  EXPECT_NE(d.find("holding unlimited lease\n"), std::string::npos) << d;
  EXPECT_NE(hostAdmin(2, "dms status").find("dms armed none"), std::string::npos) << hostAdmin(2, "dms status");
  // A lease expiry while suspended changes nothing.
  debug(2, "test lease expire all", "");
  EXPECT_NE(dumpCfg(2).find("holding unlimited lease\n"), std::string::npos);

  // Resumed: a lease from now, the switch armed again.
  debug(2, "test lease resume 0", "");
  EXPECT_TRUE(eventually([&] { return dumpCfg(2).find("leasing is suspended") == std::string::npos; }));
  EXPECT_TRUE(leaseOk(2)) << dumpCfg(2);
  EXPECT_NE(hostAdmin(2, "dms status").find("dms armed 0:"), std::string::npos);

  // An index that names no cluster.
  std::string o = debug(2, "test lease expire 7", "cluster index 7 is invalid");
  EXPECT_EQ(o.find("Unrecognized command"), std::string::npos) << o;
}

TEST_F(LeaseClusterTest, PingerReachesTheHostOfANode)
{
  ASSERT_NO_FATAL_FAILURE(startCluster());
  std::string o = debug(1, "test pinger 2", "ping receive");
  EXPECT_NE(o.find("10.202.7.2 (m2) ping receive success\n"), std::string::npos) << o;
  o = debug(3, "test pinger 10.202.7.1", "ping receive");
  EXPECT_NE(o.find("10.202.7.1 (m1) ping receive success\n"), std::string::npos) << o;
  o = debug(1, "test pinger 9", "unknown node");
  EXPECT_NE(o.find("unknown node\n"), std::string::npos) << o;
  // A host cut off its network does not answer.
  RunResult down = nodes[2]->exec("ip link set eth0 down");
  ASSERT_EQ(down.rc, 0) << down.out;
  o = debug(1, "test pinger 3", "ping receive");
  EXPECT_NE(o.find("10.202.7.3 (m3) ping receive failed\n"), std::string::npos) << o;
}

// A stopped daemon stops renewing while its host still answers pings: the
// leader pings it up to the sent-ping limit (12 here, so that the pinging
// lasts) and then expels it; the missed-ping limit (2) would have expelled
// it after two unanswered rounds.
TEST_F(LeaseClusterTest, AStoppedMemberIsPingedAndExpelled)
{
  ASSERT_NO_FATAL_FAILURE(startCluster("totalpingtimeout 12\n"));
  ASSERT_TRUE(eventually([&] { return leaseOk(3); })) << dumpCfg(3);
  // Nodes 2 and 3 are connected first: a connection still being made
  // when node 3 stops would time out, and node 2 would ask for its expel
  // before its lease runs out.
  ASSERT_TRUE(eventually([&] {
    return out(2).find("Connected to 10.202.7.3 m3") != std::string::npos ||
           out(3).find("Connected to 10.202.7.2 m2") != std::string::npos;
  })) << out(2) << out(3);
  signalDaemon(3, SIGSTOP);
  // Its host answers: the leader's node line shows three or more pings
  // sent and none missed (lease columns "missed/sent").
  EXPECT_TRUE(eventually([&] {
    std::string d = dumpCfg(1);
    size_t p = d.find(" 10.202.7.3 ");
    std::string line = p == std::string::npos ? "" : d.substr(p, d.find('\n', p) - p);
    return std::regex_search(line, std::regex(" 0/([3-9]|1[01])( |$)"));
  })) << dumpCfg(1);
  EXPECT_TRUE(eventually([&] {
    return err(1).find("Node 10.202.7.3 (m3) is being expelled due to expired lease.\n") != std::string::npos;
  })) << err(1) << dumpNow(1);
  std::string d = dumpCfg(1);
  EXPECT_EQ(d.find("nPinging 0\n"), std::string::npos) << d;
  // The other member was never expelled.
  EXPECT_EQ(err(1).find("Node 10.202.7.2 (m2) is being expelled"), std::string::npos) << err(1);
  // Continued, the node finds itself out of the group, probes again and
  // rejoins: the leader sees three joined nodes again.
  ASSERT_TRUE(eventually([&] { return count(dumpCfg(1), " J     up ") == 2; })) << dumpCfg(1);
  signalDaemon(3, SIGCONT);
  EXPECT_TRUE(eventually([&] { return count(dumpCfg(1), " J     up ") == 3; })) << dumpCfg(1) << out(3) << err(3);
  EXPECT_TRUE(eventually([&] { return dumpCfg(3).find(", joined") != std::string::npos; })) << dumpCfg(3);
  // It kept its slot on the leader, failed once there, and took the same
  // slots as the leader's when it joined again.
  d = dumpCfg(1);
  EXPECT_TRUE(std::regex_search(nodeIndexes(d), std::regex("(^| )3:[0-2]:1$"))) << d;
  EXPECT_EQ(nodeSlots(dumpCfg(3)), nodeSlots(d)) << dumpCfg(3) << d;
}

}  // namespace
