// Disk leases on the tests' cluster of five nodes (this node and A to D
// through the network double), on a clock the test moves: the derived
// settings, the lease messages as the real handlers answer them, this
// node's lease with its dead-man switch, the I/O check, the renewal list
// and lease quorum, the leader's overdue decisions and the failed-lease
// age.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>

#include "qx/cfgmgr/DiskLease.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/qxcomm/tests/qxcTestSupport.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "qx/tasking/tests/fakeTransport.h"
#include "qx/stripe/StripeGroupCfg.h"

namespace {

std::atomic<uint32_t> fakeTicks;
std::atomic<int> ioResult;
void waitForLease(void *arg)
{
  ioResult = static_cast<ClusterConfiguration *>(arg)->checkLeaseForIO(true);
}
uint32_t readFakeTicks()
{
  return fakeTicks.load();
}

// The ping settings as they were, back when the test ends.
struct PingSettings
{
  int period = cfgPingPeriod, total = totalPingTimeout, minMissed = minMissedPingTimeout,
      maxMissed = maxMissedPingTimeout;
  ~PingSettings()
  {
    cfgPingPeriod = period;
    totalPingTimeout = total;
    minMissedPingTimeout = minMissed;
    maxMissedPingTimeout = maxMissed;
  }
};

class LeaseTest : public QxcTest
{
 protected:
  void SetUp() override
  {
    QxcTest::SetUp();
    StripeGroupCfg::registerClusterCalls();
    ASSERT_NO_FATAL_FAILURE(registerClusterService(cc));
    static const bool kovaOpen = kxOpenKova() >= 0;
    ASSERT_TRUE(kovaOpen);
    fakeTransport.takeCalls();
    // 100 ticks a second, far from 0.
    {
      std::lock_guard<std::mutex> g(TickTime::classMutex);
      savedRead = TickTime::readTicksP;
      savedRate = TickTime::ticksPerSecond;
      TickTime::readTicksP = readFakeTicks;
      TickTime::ticksPerSecond = 100;
      TickTime::lastClockTicks = 0;
    }
    fakeTicks = 1000000;
    ls().setLeaseCfg(true, 5, 3, -1);
    for (NodeAddr a : {self, A, B, C})
    {
      NodeInfo *p = cc->addr2NodeInfo(a);
      p->quorumNode = 1;
      p->gpnStatus = gpsJoined;
    }
    cc->quorumCount = 4;
    cc->myNodeInfoP = cc->addr2NodeInfo(self);
    cc->myAddr = self;
  }
  void TearDown() override
  {
    {
      std::lock_guard<std::mutex> g(TickTime::classMutex);
      TickTime::readTicksP = savedRead;
      TickTime::ticksPerSecond = savedRate;
      TickTime::lastClockTicks = 0;
    }
    QxcTest::TearDown();
  }
  MyLeaseState &ls() { return cc->leaseState; }
  // The broken-connection scan that a lease found overdue requested asks
  // for a probe (held off: the test plays the probe thread, which it
  // leaves not running).
  void expectScanProbes()
  {
    cc->RunBrokenConnectionHandler(true);
    cc->gpdMutex.acquire();
    EXPECT_TRUE(cc->bchProbeAgain);
    cc->bchProbeRunning = cc->bchProbeAgain = false;
    cc->gpdMutex.release();
  }
  void advance(double seconds) { fakeTicks += static_cast<uint32_t>(seconds * 100); }
  TickTime now() { return tickNow(); }
  // A lease request of `from` (seconds since its last reply): the 4-byte
  // reply's Errno, or the error reply's code negated.
  int request(NodeAddr from, const std::string &data)
  {
    link.request(from, 1, 1, 14, data);
    SentMsg m = link.sentTo(from).back();
    int32_t code = -1;
    if (m.data.size() >= 4)
      memcpy(&code, m.data.data(), 4);
    return m.hdr.msg_type == MSGT_HANDLER_ERROR ? -code : code;
  }
  static std::string word(int32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }
  // The dead-man switch calls made since the last look: "timer:delay"
  // (0 delay: disarmed).
  std::string dmsCalls()
  {
    std::string s;
    // Taken under the device's lock: a thread waiting for the lease may
    // be making its own calls meanwhile.
    for (const FakeCall &c : fakeTransport.takeCalls())
      if (c.cmd == 109)
        s += (s.empty() ? "" : " ") + std::to_string(c.w[0]) + ":" + std::to_string(c.w[1]);
    return s;
  }
  NodeInfo *node(NodeAddr a) { return cc->addr2NodeInfo(a); }
  void lead(int quorum)
  {
    cc->gpdMutex.acquire();
    cc->IamGroupLeader = true;
    cc->leaderSince = tickNow();
    cc->gpdThread1Running = true;  // no driver thread in these tests
    cc->quorumChangedM(quorum);
    cc->gpdMutex.release();
  }

  uint32_t (*savedRead)() = nullptr;
  uint32_t savedRate = 0;
};

TEST_F(LeaseTest, SettingsDeriveFromDurationAndRecoveryWait)
{
  struct Case
  {
    int duration, recoveryWait, dms;
    int interval, jitter, retry, dmsOut, pingCheck;
  };
  const Case cases[] = {
    {5, 35, -1, 2, 1, 1, 23, 1},   {9, 35, -1, 4, 1, 1, 23, 1},  {10, 35, -1, 5, 1, 1, 23, 2},
    {35, 35, -1, 30, 3, 7, 23, 7}, {35, 35, 40, 30, 3, 7, 34, 7}, {35, 1, -1, 30, 3, 7, 1, 7},
    {35, 35, 10, 30, 3, 7, 10, 7},
  };
  PingSettings saved;
  cfgPingPeriod = 2;
  totalPingTimeout = 120;
  minMissedPingTimeout = 8;
  maxMissedPingTimeout = 60;
  for (const Case &c : cases)
  {
    ls().setLeaseCfg(true, c.duration, c.recoveryWait, c.dms);
    EXPECT_EQ(ls().leaseRenewalInterval, c.interval) << c.duration;
    EXPECT_EQ(ls().jitter, c.jitter) << c.duration;
    EXPECT_EQ(ls().retryInterval, c.retry) << c.duration;
    EXPECT_EQ(ls().dmsTimeout, c.dmsOut) << c.duration << " " << c.recoveryWait << " " << c.dms;
    EXPECT_EQ(ls().pingCheckInterval, c.pingCheck) << c.duration;
  }
  // The defaults' ping limits: m = 35 - 7 = 28, 14 missed; 60 sent.
  ls().setLeaseCfg(true, 35, 35, -1);
  EXPECT_EQ(ls().missedPingLimit, 14);
  EXPECT_EQ(ls().sentPingLimit, 60);
  // A minimum above the maximum: a value below the minimum becomes it.
  minMissedPingTimeout = 40;
  maxMissedPingTimeout = 30;
  EXPECT_EQ((ls().setLeaseCfg(true, 35, 35, -1), ls().missedPingLimit), 20);

  // What a join may carry.
  EXPECT_TRUE(leaseCfgInRange(5, 1, -1));
  EXPECT_TRUE(leaseCfgInRange(1800, 1800, 1800));
  EXPECT_FALSE(leaseCfgInRange(4, 35, -1));
  EXPECT_FALSE(leaseCfgInRange(1801, 35, -1));
  EXPECT_FALSE(leaseCfgInRange(35, 0, -1));
  EXPECT_FALSE(leaseCfgInRange(35, 1801, -1));
  EXPECT_FALSE(leaseCfgInRange(35, 35, -2));
  EXPECT_FALSE(leaseCfgInRange(35, 35, 1801));
}

TEST_F(LeaseTest, MessageWordsAreCheckedAndConverted)
{
  int32_t v = 0;
  EXPECT_EQ(ccMsgWord("abc", 3, false, false, &v), E_BADMSG);
  EXPECT_EQ(ccMsgWord(nullptr, 4, false, false, &v), E_BADMSG);
  std::string w = word(0x01020304);
  ASSERT_EQ(ccMsgWord(w.data(), 4, true, false, &v), E_OK);
  EXPECT_EQ(v, 0x04030201);
  ASSERT_EQ(ccMsgWord(w.data(), 4, false, false, &v), E_OK);
  EXPECT_EQ(v, 0x01020304);
  ASSERT_EQ(ccMsgWord(w.data(), 4, true, true, &v), E_OK);
  EXPECT_EQ(v, 1);
}

TEST_F(LeaseTest, TheLeaderGrantsOnlyMembersWhileItHoldsALease)
{
  lead(3);
  // No lease yet here: a member is refused with 668, and its request is
  // recorded.
  EXPECT_EQ(request(A, word(0)), E_QUORUM_LOST);
  EXPECT_EQ(node(A)->lease.heartbeatReceived, now());
  // A lease request shorter than its word, or from a node that is no
  // member: error replies.
  EXPECT_EQ(request(B, "ab"), -E_BADMSG);
  node(D)->gpnStatus = gpsLeaving;
  EXPECT_EQ(request(D, word(0)), -E_GROUP_MISMATCH);
  EXPECT_TRUE(tickIsZero(node(D)->lease.heartbeatReceived));
  node(D)->gpnStatus = gpsNone;
  EXPECT_EQ(request(D, word(0)), -E_GROUP_MISMATCH);

  // Quorum 3: the leader's lease runs from the older of the two newest
  // renewals of other quorum nodes.
  advance(1);
  EXPECT_EQ(request(A, word(1)), E_QUORUM_LOST);  // one renewal only
  TickTime tA = now();
  advance(1);
  EXPECT_EQ(request(B, word(0)), E_QUORUM_LOST);  // B's first request has no send time yet
  EXPECT_TRUE(tickIsZero(node(B)->lease.renewalSent));
  advance(1);
  EXPECT_EQ(request(B, word(1)), E_OK);
  EXPECT_EQ(ls().renewalListCount, 2);
  EXPECT_EQ(ls().lastLeaseObtained, tA);
  EXPECT_EQ(node(B)->lease.lastLeaseGranted, now());
  // The lease runs out 5 seconds after A's renewal.
  advance(3.5);
  EXPECT_EQ(request(D, word(0)), -E_GROUP_MISMATCH);
  EXPECT_FALSE(ls().leaseValid(now()));
  EXPECT_EQ(cc->checkLeaseForIO(false), E_LEASE_EXPIRED);
}

TEST_F(LeaseTest, RenewalListKeepsTheNewestAndTheQuorumDecides)
{
  lead(3);
  cc->gpdMutex.acquire();
  TickTime t0 = now();
  auto renew = [&](NodeAddr a, double at) {
    node(a)->lease.renewalSent = tickAddSecs(t0, at);
    return ls().updateRenewalList(node(a));
  };
  EXPECT_TRUE(tickIsZero(renew(A, 3)));  // one of two
  EXPECT_EQ(renew(B, 5), tickAddSecs(t0, 3));
  // Newer: the oldest falls out.
  EXPECT_EQ(renew(C, 4), tickAddSecs(t0, 4));
  EXPECT_EQ(ls().renewalListCount, 2);
  // Older than every listed entry: not listed even with room.
  EXPECT_EQ(renew(A, 1), tickAddSecs(t0, 4));
  ls().quorumChanged(4);
  EXPECT_EQ(renew(A, 1), TickTime{});
  EXPECT_EQ(ls().renewalListCount, 2);

  // Lease quorum 1: unlimited, the switch disarmed; 1 to 3: an ordinary
  // lease from now.
  dmsCalls();
  ls().quorumChanged(1);
  EXPECT_TRUE(tickIsNever(ls().lastLeaseObtained));
  EXPECT_EQ(ls().renewalListCount, 0);
  EXPECT_EQ(dmsCalls(), "0:0");
  ls().quorumChanged(3);
  EXPECT_EQ(ls().lastLeaseObtained, now());
  // Armed for the whole lease plus the DMS time-out (5 + 2).
  EXPECT_EQ(dmsCalls(), "0:7");
  // 3 to 2 with one entry newer than the lease: the lease from it.
  advance(2);
  renew(A, 2 + 1);
  ls().quorumChanged(2);
  EXPECT_EQ(ls().lastLeaseObtained, tickAddSecs(t0, 3));
  cc->gpdMutex.release();
}

TEST_F(LeaseTest, ALateLeaseArmsTheSwitchForWhatIsLeftAndIOWaitsForIt)
{
  cc->gpdMutex.acquire();
  // A lease granted for a request sent 2 seconds ago ends 3 seconds from
  // now: the switch goes off 3 + 2 seconds from now.
  ls().updateMyLease(tickAddSecs(now(), -2));
  EXPECT_EQ(dmsCalls(), "0:5");
  cc->gpdMutex.release();
  EXPECT_EQ(cc->checkLeaseForIO(false), E_OK);
  advance(3.5);
  EXPECT_EQ(cc->checkLeaseForIO(false), E_LEASE_EXPIRED);

  // Waiting: until the lease is renewed.
  ioResult = -1;
  ASSERT_NE(newThread(54, waitForLease, cc), nullptr);
  // Asleep on the lease condition, and still without an answer.
  ASSERT_TRUE(eventually([&] { return __atomic_load_n(&cc->leaseWaitCond.waitCount, __ATOMIC_SEQ_CST) > 0; }));
  EXPECT_EQ(ioResult.load(), -1);
  cc->gpdMutex.acquire();
  ls().updateMyLease(now());
  cc->gpdMutex.release();
  EXPECT_TRUE(eventually([&] { return ioResult.load() != -1; }));
  EXPECT_EQ(ioResult.load(), E_OK);
  EXPECT_EQ(dmsCalls(), "0:7");
  EXPECT_EQ(ls().nTemporaryLeaseLoss, 1);

  // Leases off: never a wait, and no switch.
  advance(10);
  ls().setUseDiskLease(false);
  EXPECT_EQ(dmsCalls(), "0:0");
  EXPECT_EQ(cc->checkLeaseForIO(true), E_OK);
  cc->gpdMutex.acquire();
  ls().updateMyLease(now());
  cc->gpdMutex.release();
  EXPECT_EQ(dmsCalls(), "");
  ls().setUseDiskLease(true);
}

TEST_F(LeaseTest, SilentMembersArePingedThenExpelled)
{
  lead(2);
  PingSettings saved;
  cfgPingPeriod = 1;
  totalPingTimeout = 4;
  minMissedPingTimeout = 2;
  maxMissedPingTimeout = 4;
  ls().setLeaseCfg(true, 5, 3, -1);
  ASSERT_EQ(ls().missedPingLimit, 2);
  ASSERT_EQ(ls().sentPingLimit, 4);
  cc->gpdMutex.acquire();
  TickTime t0 = now();
  // C's renewals carry the leader's own lease.
  auto renewC = [&] {
    node(C)->lease.heartbeatReceived = now();
    ls().updateMyLease(now());
  };
  for (NodeAddr a : {A, B})
    node(a)->lease.heartbeatReceived = t0;
  renewC();
  // Renewing in time: nobody pinged, next check after the ping check
  // interval.
  advance(4);
  renewC();
  advance(1);
  EXPECT_EQ(ls().checkForLeaseRenewalTimeouts(now()), tickAddSecs(now(), 1));
  EXPECT_EQ(node(A)->lease.pingsSent, 0);
  // A and B are overdue.  Until the leader's own lease is renewed after
  // that, their silence says nothing: nobody is pinged.
  advance(0.5);
  EXPECT_EQ(ls().checkForLeaseRenewalTimeouts(now()), tickAddSecs(now(), 1));
  EXPECT_EQ(node(A)->lease.pingsSent, 0);
  // C renews.  Without answers (no pinger here) the missed-ping limit
  // expels them after two more checks.
  renewC();
  testing::internal::CaptureStderr();
  EXPECT_EQ(ls().checkForLeaseRenewalTimeouts(now()), tickAddSecs(now(), 1));  // pinged: ping period
  EXPECT_EQ(node(A)->lease.pingsSent, 1);
  EXPECT_EQ(ls().nPinging, 2);
  advance(1);
  ls().checkForLeaseRenewalTimeouts(now());
  EXPECT_EQ(node(A)->lease.pingsMissed, 1);
  EXPECT_EQ(node(A)->lease.pingsSent, 2);
  // A renews: its pinging ends.
  node(A)->lease.heartbeatReceived = now();
  node(A)->lease.stopPing(node(A)->iaddr);
  advance(1);
  ls().checkForLeaseRenewalTimeouts(now());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Node 10.0.0.3 (nodeB) is being expelled due to expired lease.\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("nodeA"), std::string::npos) << err;
  EXPECT_EQ(node(B)->lease.pingsSent, 0);
  EXPECT_EQ(node(A)->lease.pingsSent, 0);
  cc->gpdMutex.release();
}

// A join's phase 0 from A, the leader, with `cfg`: A (numbered `addrA`)
// and this node join; with `foreign`, also node 10.0.0.9 (numbered 9) of
// cluster 200 ("Z"), whose record the cluster section carries.
std::string joinPhase0(const JoinClusterCfg &cfg, uint32_t addrA = 1, bool foreign = false)
{
  GroupChange gc = {{100, 0x0A000002}, {2, 1}, 1, 0, 0, 0, foreign ? 3 : 2};
  std::string m(reinterpret_cast<const char *>(&gc), sizeof gc);
  auto section = [&](const std::string &s) {
    int32_t len = static_cast<int32_t>(s.size());
    m += std::string(reinterpret_cast<const char *>(&len), 4) + s;
  };
  std::string c(encodeJoinClusterCfg(nullptr, cfg), '\0');
  encodeJoinClusterCfg(c.data(), cfg);
  section(c);
  JoinClusterInfo ci = {cfg.clusterId, 1191, "kova.test", ""};
  std::string k(encodeJoinClusterInfo(nullptr, ci), '\0');
  encodeJoinClusterInfo(k.data(), ci);
  if (foreign)
  {
    JoinClusterInfo z = {200, 1192, "Z", "AUTHONLY"};
    std::string kz(encodeJoinClusterInfo(nullptr, z), '\0');
    encodeJoinClusterInfo(kz.data(), z);
    k += kz;
  }
  section(k);
  std::string nodes;
  if (foreign)
  {
    JNIFixed f = {};
    f.nodeAddr = 9;
    f.nodeNumber = 1;
    f.ipAddr = inet_addr("10.0.0.9");
    f.clusterIdLow = 200;
    std::string e(jniEntryLen(2, 0), '\0');
    jniEncode(e.data(), f, nullptr, 0, "nZ");
    nodes += e;
  }
  int i = 0;
  for (const char *ip : {"10.0.0.2", "10.0.0.1"})
  {
    JNIFixed f = {};
    f.nodeAddr = static_cast<int32_t>(i == 0 ? addrA : 0);  // by default the slots both hold
    f.nodeNumber = i + 1;
    f.flags = JNIF_LOCAL | JNIF_QUORUM;
    f.ipAddr = inet_addr(ip);
    f.clusterIdLow = static_cast<uint32_t>(cfg.clusterId);
    std::string e(jniEntryLen(2, 0), '\0');
    jniEncode(e.data(), f, nullptr, 0, i == 0 ? "nA" : "me");
    nodes += e;
    i++;
  }
  section(nodes);
  HiResTime delta = {0, 0};
  m += std::string(reinterpret_cast<const char *>(&delta), sizeof delta);
  return m;
}

TEST_F(LeaseTest, AJoinTakesTheLeadersLeaseSettingsWithinTheirRanges)
{
  for (NodeAddr a : {self, A})
    node(a)->gpnStatus = gpsNone;
  JoinClusterCfg cfg = {cc->clusterId, true, false, 4, 3, -1, "", ""};
  // Out of range: refused with 669, nothing adopted.
  testing::internal::CaptureStderr();
  link.request(A, 1, 1, 24, joinPhase0(cfg));
  std::string err = testing::internal::GetCapturedStderr();
  SentMsg m = link.sentTo(A).back();
  ASSERT_EQ(m.hdr.msg_type, MSGT_HANDLER_ERROR);
  int32_t code = 0;
  memcpy(&code, m.data.data(), 4);
  EXPECT_EQ(code, E_JOIN_REJECTED);
  EXPECT_NE(err.find("lease settings of the group leader"), std::string::npos) << err;
  EXPECT_EQ(cc->gpdStatus, gpdNoQuorum);
  EXPECT_EQ(ls().leaseDuration, 5);
  for (int32_t dms : {-2, 1801})
  {
    cfg.leaseDuration = 7;
    cfg.dmsTimeout = dms;
    link.request(A, 1, 1, 24, joinPhase0(cfg));
    EXPECT_EQ(link.sentTo(A).back().hdr.msg_type, MSGT_HANDLER_ERROR) << dms;
  }
  // A node not numbered by the leader (provisional, beyond the table, of
  // another cluster): refused, nothing adopted.
  cfg.dmsTimeout = -1;
  for (uint32_t bad : {0x00010001u, 0x00001000u, 0x01000001u})
  {
    link.request(A, 1, 1, 24, joinPhase0(cfg, bad));
    EXPECT_EQ(link.sentTo(A).back().hdr.msg_type, MSGT_HANDLER_ERROR) << bad;
    EXPECT_EQ(ls().leaseDuration, 5) << bad;
  }
  // Within range: adopted, and the join's arrival starts the first lease.
  advance(1);
  link.request(A, 1, 1, 24, joinPhase0(cfg));
  EXPECT_NE(link.sentTo(A).back().hdr.msg_type, MSGT_HANDLER_ERROR);
  EXPECT_EQ(cc->gpdStatus, gpdJoin);
  EXPECT_EQ(ls().leaseDuration, 7);
  EXPECT_EQ(ls().leaseRenewalInterval, 3);
  EXPECT_EQ(ls().joinArrivalTime, now());
}

// A join names the clusters with nodes in the group: a node of another
// cluster that joins is entered with its cluster's record, which names
// its cluster (the manager's access check asks by that name).
TEST_F(LeaseTest, AJoiningNodeOfAnotherClusterIsEnteredWithItsClustersRecord)
{
  for (NodeAddr a : {self, A})
    node(a)->gpnStatus = gpsNone;
  JoinClusterCfg cfg = {cc->clusterId, true, false, 5, 3, -1, "", ""};
  link.request(A, 1, 1, 24, joinPhase0(cfg, 1, true));
  ASSERT_NE(link.sentTo(A).back().hdr.msg_type, MSGT_HANDLER_ERROR);
  cc->nodeTableMutex.acquire();
  const ClusterInfo *z = cc->memberClusters.find(200);
  NodeAddr a = cc->findIpAddr_m(IpAddr(inet_addr("10.0.0.9")));
  NodeInfo *p = a == NODE_NONE ? nullptr : cc->addr2NodeInfo(a);
  cc->nodeTableMutex.release();
  ASSERT_NE(z, nullptr);
  EXPECT_STREQ(z->clusterNameP, "Z");
  EXPECT_EQ(z->tcpPort, 1192);
  EXPECT_STREQ(z->cipherListP, "AUTHONLY");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->hclusterID, 200u);
  EXPECT_EQ(p->cinfoP.get(), z);
  char name[64];
  EXPECT_EQ(cc->nodeClusterName(a, name, sizeof name), E_OK);
  EXPECT_STREQ(name, "Z");
  EXPECT_EQ(cc->nodeClusterName(A, name, sizeof name), E_OK);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(cc->nodeClusterName(a, name, 1), E_INVAL);
  EXPECT_EQ(cc->nodeClusterName(NodeAddr(77), name, sizeof name), E_NOENT);
  // Unlinked, the member list still names it by id; a cluster known by
  // neither has no name here.
  p->cinfoP = nullptr;
  EXPECT_EQ(cc->nodeClusterName(a, name, sizeof name), E_OK);
  EXPECT_STREQ(name, "Z");
  p->hclusterID = 300;
  EXPECT_EQ(cc->nodeClusterName(a, name, sizeof name), E_NOENT);
  p->hclusterID = 200;
  p->cinfoP = const_cast<ClusterInfo *>(z);
}

// A member asks its leader; a grant counts from the request's time, a
// refusal retries after the retry interval, and a reply that comes after
// the leader changed is dropped.
TEST_F(LeaseTest, AMemberRenewsWithItsLeader)
{
  auto leaseState = [&](TickTime *obtained, TickTime *requested) {
    cc->gpdMutex.acquire();
    *obtained = ls().lastLeaseObtained;
    *requested = ls().leaseRequestTime;
    cc->gpdMutex.release();
  };
  auto renew = [&] {
    cc->gpdMutex.acquire();
    ls().renewLease(cc->gpdLeader, now());
    TickTime next = cc->nextLeaseCheck;
    cc->gpdMutex.release();
    return next;
  };
  auto settled = [&] {
    return eventually([&] {
      TickTime o, r;
      leaseState(&o, &r);
      return tickIsZero(r);
    });
  };
  cc->gpdLeader = A;
  // Granted (A echoes the request: seconds 0, the Errno 0).
  TickTime t0 = now();
  renew();
  ASSERT_TRUE(settled());
  // The next renewal: the renewal interval after the request, less a
  // jitter below a second.
  EXPECT_GT(cc->nextLeaseCheck, tickAddSecs(t0, 1));
  EXPECT_LE(cc->nextLeaseCheck, tickAddSecs(t0, 2));
  SentMsg m = link.sentTo(A).back();
  EXPECT_EQ(m.hdr.msg_type, 14);
  EXPECT_EQ(m.data, word(0));
  TickTime obtained, requested;
  leaseState(&obtained, &requested);
  EXPECT_EQ(obtained, t0);
  // Too early for the next renewal: nothing sent.
  size_t sent = link.sentTo(A).size();
  advance(0.5);
  EXPECT_EQ(renew(), tickAddSecs(t0, 2));
  EXPECT_EQ(link.sentTo(A).size(), sent);

  // Refused: the lease stays, a retry after a second.
  link.peer(A).answer = [](const SentMsg &, int *type, std::string *data) {
    *type = MSGT_REPLY;
    *data = word(E_QUORUM_LOST);
  };
  advance(1.5);
  renew();
  ASSERT_TRUE(settled());
  leaseState(&obtained, &requested);
  EXPECT_EQ(obtained, t0);
  EXPECT_EQ(cc->nextLeaseCheck, tickAddSecs(now(), 1));
  // The request says how long ago the last reply came.
  advance(1);
  renew();
  ASSERT_TRUE(settled());
  EXPECT_EQ(link.sentTo(A).back().data, word(1));

  // The leader changes while a request is out: its grant is dropped and
  // the request stays outstanding until the new leader is admitted.
  link.peer(A).mode = FakeLink::SILENT;
  advance(1);
  renew();
  SentMsg out = link.sentTo(A).back();
  cc->gpdMutex.acquire();
  cc->gpdLeader = B;
  cc->gpdMutex.release();
  // The reply's completion runs on this thread, within reply().
  ASSERT_EQ(link.reply(out, MSGT_REPLY, word(0)), E_OK);
  leaseState(&obtained, &requested);
  EXPECT_EQ(obtained, t0);
  EXPECT_FALSE(tickIsZero(requested));
  cc->gpdMutex.acquire();
  cc->nextLeaseCheck = ls().newLeader();
  cc->gpdMutex.release();
  leaseState(&obtained, &requested);
  EXPECT_TRUE(tickIsZero(requested));
}

// A member whose lease is more than twice the lease duration old reports
// the leader's connection broken.
TEST_F(LeaseTest, ALeaseTwiceTooOldBreaksTheLeadersConnection)
{
  // Five seconds after boot: twice the lease duration is not yet behind.
  fakeTicks = 500;
  // The probe that the broken leader's connection asks for is held off.
  cc->gpdMutex.acquire();
  cc->bchProbeRunning = true;
  cc->gpdMutex.release();
  ClusterConfiguration::CheckLeaseLoss(now());  // no leader, no lease
  cc->gpdMutex.acquire();
  cc->gpdLeader = A;
  ls().updateMyLease(now());
  cc->gpdMutex.release();
  ClusterConfiguration::CheckLeaseLoss(now());
  advance(10);
  ClusterConfiguration::CheckLeaseLoss(now());
  EXPECT_EQ(ls().nLeaseOverdue, 0);
  cc->RunBrokenConnectionHandler(true);
  EXPECT_FALSE(cc->bchProbeAgain);
  advance(1.5);
  ClusterConfiguration::CheckLeaseLoss(now());
  EXPECT_EQ(ls().nLeaseOverdue, 1);
  // The scan it requested asks for a probe: the leader may be gone.
  expectScanProbes();
}

// A member whose join committed without a lease, and that never got one
// (its leader lost the group at once), counts from the join's arrival:
// twice the lease duration later it reports the leader's connection
// broken, as a member whose lease ran out does.  A node that never
// joined has nothing to count.
TEST_F(LeaseTest, AJoinWithoutALeaseCountsFromTheJoin)
{
  fakeTicks = 500;
  cc->gpdMutex.acquire();
  cc->bchProbeRunning = true;
  cc->gpdLeader = A;
  ls().joinArrivalTime = now();
  cc->gpdMutex.release();
  advance(11.5);
  ClusterConfiguration::CheckLeaseLoss(now());
  EXPECT_EQ(ls().nLeaseOverdue, 0) << "not joined";
  cc->gpdMutex.acquire();
  bool joined = cc->IHaveJoined;
  cc->IHaveJoined = true;
  cc->gpdMutex.release();
  ClusterConfiguration::CheckLeaseLoss(now());
  EXPECT_EQ(ls().nLeaseOverdue, 1);
  expectScanProbes();
  cc->gpdMutex.acquire();
  cc->IHaveJoined = joined;
  cc->gpdMutex.release();
}

// A leader acts only while its own lease holds, or within a lease of
// taking the group.  Past that it may have been replaced without hearing
// of it: failures are held, nobody is pinged, and the members' silence
// meanwhile does not count against them once a quorum node renews again.
// A leader whose lease stays out two leases longer gives the group up; one
// that no longer leads grants nothing.
TEST_F(LeaseTest, ALeaderWhoseLeaseRanOutHoldsItsActions)
{
  lead(2);
  TickTime t0 = now();
  cc->gpdMutex.acquire();
  cc->groupId = {100, 0x0a000001};
  cc->gpdStatus = gpdIdle;
  cc->groupSeq = cc->gpdPendingSeqNo = 2;
  cc->IHaveJoined = true;
  for (NodeAddr a : {B, C})
    node(a)->lease.heartbeatReceived = t0;
  cc->gpdMutex.release();
  (void)request(A, word(0));
  advance(1);
  EXPECT_EQ(request(A, word(1)), E_OK);  // the leader's lease: from t0 + 1 to t0 + 6
  advance(7);
  cc->gpdMutex.acquire();
  EXPECT_FALSE(cc->leaderMayAct_m(now()));
  EXPECT_FALSE(cc->leaderLeaseLost_m(now()));
  cc->gpdMutex.release();
  std::string text = capturedOutput([&] {
    cc->NodeFailed(2, 1, &B);
    cc->gpdMutex.acquire();
    EXPECT_EQ(ls().checkForLeaseRenewalTimeouts(now()), tickAddSecs(now(), 1));
    cc->gpdMutex.release();
  });
  EXPECT_EQ(node(B)->gpnTrans, 0) << text;
  EXPECT_EQ(node(C)->lease.pingsSent, 0) << text;
  EXPECT_EQ(text.find("Leader action"), std::string::npos) << text;

  // A renews afresh (seven seconds after its last reply): the lease runs
  // again, the held failure is declared, and C's silence counts from now.
  EXPECT_EQ(request(A, word(7)), E_OK);
  text = capturedOutput([&] {
    cc->gpdMutex.acquire();
    EXPECT_EQ(ls().checkForLeaseRenewalTimeouts(now()), tickAddSecs(now(), 1));
    cc->gpdMutex.release();
  });
  EXPECT_EQ(node(B)->gpnTrans, gptLeaveWait) << text;
  EXPECT_NE(text.find(": declares failed 10.0.0.3 (nodeB)\n"), std::string::npos) << text;
  EXPECT_EQ(node(C)->lease.pingsSent, 0) << text;

  // The lease ends at t0 + 13; two leases after that the group is lost.
  advance(15);
  cc->gpdMutex.acquire();
  EXPECT_FALSE(cc->leaderLeaseLost_m(now()));
  advance(1);
  EXPECT_TRUE(cc->leaderLeaseLost_m(now()));
  // No longer the leader: no grant, nothing recorded.
  cc->IamGroupLeader = false;
  TickTime heard = node(C)->lease.heartbeatReceived;
  cc->gpdMutex.release();
  EXPECT_EQ(request(C, word(0)), E_QUORUM_LOST);
  EXPECT_EQ(node(C)->lease.heartbeatReceived, heard);
}

// A leader stopped for 18 seconds, during which B died and A went on:
// on resuming it processes the renewal B had queued before it died
// together with A's, then A's request to expel B.  B's renewal was sent
// long before the leader saw it: B goes, not A (A joined later, which
// would decide against it if B looked alive).
TEST_F(LeaseTest, AResumedLeaderJudgesQueuedRenewalsByWhenTheyWereSent)
{
  lead(2);
  const GroupId group = {100, 0x0a000001};
  cc->gpdMutex.acquire();
  cc->groupId = group;
  cc->gpdStatus = gpdIdle;
  cc->groupSeq = cc->gpdPendingSeqNo = 2;
  cc->IHaveJoined = true;
  cc->gpdMutex.release();
  node(A)->joinSeq = 2;
  node(B)->joinSeq = 1;
  for (NodeAddr a : {A, B})
    (void)request(a, word(0));
  advance(1);
  for (NodeAddr a : {A, B})
    (void)request(a, word(1));
  // Both send their next renewal a second after the reply; the leader is
  // stopped and sees them only 18 seconds later.
  advance(18);
  for (NodeAddr a : {B, A})
    (void)request(a, word(1));
  EXPECT_EQ(node(B)->lease.heartbeatReceived, now());

  std::string req(20, '\0');
  uint32_t seq = 2;
  int32_t n = 1;
  memcpy(req.data(), &group, 8);
  memcpy(req.data() + 8, &seq, 4);
  memcpy(req.data() + 12, &n, 4);
  memcpy(req.data() + 16, &B, 4);
  // Those renewals count as sent before the stop: the leader's own lease
  // ran out meanwhile, and it may have been replaced.  It weighs no expel
  // request until a quorum node renews with it afresh.
  std::string text = capturedOutput([&] { link.request(A, 1, 1, 21, req); });
  EXPECT_EQ(node(B)->gpnTrans, 0) << text;
  EXPECT_NE(node(B)->status, NodeInfo::nodeFailed) << text;
  (void)request(C, word(0));
  advance(1);
  EXPECT_EQ(request(C, word(1)), 0);
  text = capturedOutput([&] { link.request(A, 1, 1, 21, req); });
  EXPECT_EQ(node(B)->gpnTrans, gptLeaveWait) << text;
  EXPECT_EQ(node(B)->status, NodeInfo::nodeFailed) << text;
  EXPECT_EQ(node(A)->gpnTrans, 0) << text;
  EXPECT_NE(node(A)->status, NodeInfo::nodeFailed) << text;

  // A renewal sent just now, processed at once, keeps its node: C asking
  // to expel A is expelled itself (it joined later).
  node(C)->joinSeq = 3;
  advance(1);
  (void)request(A, word(0));
  advance(1);
  (void)request(A, word(1));
  seq = 3;
  memcpy(req.data() + 8, &seq, 4);
  memcpy(req.data() + 16, &A, 4);
  text = capturedOutput([&] { link.request(C, 1, 1, 21, req); });
  EXPECT_EQ(node(A)->gpnTrans, 0) << text;
  EXPECT_EQ(node(C)->gpnTrans, gptLeaveWait) << text;
}

TEST_F(LeaseTest, FailedLeaseAgeTravelsFromLeaderToMembers)
{
  cc->gpdMutex.acquire();
  EXPECT_EQ(ls().calcFailedLeaseAge(now()), FAILED_LEASE_AGE_NONE);
  // Right after a takeover: one lease ahead.
  ls().leaseTakeover();
  EXPECT_EQ(ls().calcFailedLeaseAge(now()), -5);
  // A failed node's last grant only moves the time forward.
  node(A)->lease.lastLeaseGranted = now();
  ls().nodeFailed(node(A));
  EXPECT_EQ(ls().calcFailedLeaseAge(now()), -5);
  ls().reset();
  ls().nodeFailed(node(A));
  advance(3);
  EXPECT_EQ(ls().calcFailedLeaseAge(now()), 3);

  // A member: "none" changes nothing; an age below -leaseDuration is
  // rejected; others give the later time.
  ls().reset();
  EXPECT_TRUE(ls().updateFailedLeaseGranted(FAILED_LEASE_AGE_NONE, now()));
  EXPECT_TRUE(tickIsZero(ls().lastFailedLeaseGranted));
  EXPECT_FALSE(ls().updateFailedLeaseGranted(-6, now()));
  EXPECT_TRUE(tickIsZero(ls().lastFailedLeaseGranted));
  EXPECT_TRUE(ls().updateFailedLeaseGranted(-5, now()));
  EXPECT_EQ(ls().lastFailedLeaseGranted, tickAddSecs(now(), 5));
  EXPECT_TRUE(ls().updateFailedLeaseGranted(10, now()));
  EXPECT_EQ(ls().lastFailedLeaseGranted, tickAddSecs(now(), 5));
  cc->gpdMutex.release();
}

}  // namespace
