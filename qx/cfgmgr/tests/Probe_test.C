// The probe of cluster message 20 as the real handler answers it, on the
// tests' cluster of five nodes (this node and A to D through the network
// double): crafted probes of every kind of sender and bad probes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/groupsvc.h"
#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/qxcomm/tests/qxcTestSupport.h"
#include "qx/tasking/ConfigSettings.h"

namespace {

// A reply as the prober reads it, from a peer of this (or the other)
// byte order; the bytes are copied, as the view converts in place.
Errno readReply(const char *data, size_t len, bool otherOrder, ProbeReply *outP)
{
  std::string copy(data, len);
  NodeChar nc = {};
  nc.otherByteOrder = otherOrder ? 1 : 0;
  rpc_ccReplyProbeCluster v(copy.data(), copy.size());
  Errno err = v.cnvmsg(&nc);
  if (err == E_OK)
    v.read(outP);
  return err;
}

class ProbeTest : public QxcTest
{
 protected:
  void SetUp() override
  {
    QxcTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(registerClusterService(cc));
    cc->clusterName = strdup("kova.test");
    cc->clusterId = myClusterId = 0x1234;
  }
  void TearDown() override
  {
    free(cc->clusterName.get());
    cc->clusterName = nullptr;
    QxcTest::TearDown();
  }
  // A probe of node A ("nodeA"), in no group unless `gid` is given.
  std::string probe(GroupId gid = {}, const char *host = "nodeA", uint8_t flags = 0)
  {
    ProbeMsg m = {};
    m.gid = gid;
    m.destAddr = inet_addr("10.0.0.1");
    m.flags = flags;
    m.nodeNumber = 2;
    m.cluster = {0x1234, 1191, "kova.test", ""};
    m.hostName = host;
    std::string s(encodeProbeMsg(nullptr, m), '\0');
    encodeProbeMsg(s.data(), m);
    return s;
  }
  // The answer to `data` from A: the reply's result, or the error code of
  // an error reply (negated).
  int answer(const std::string &data, ProbeReply *rP = nullptr)
  {
    link.request(A, 1, 1, 20, data);
    SentMsg m = link.sentTo(A).back();
    int32_t code = -1;
    if (m.data.size() >= 4)
      memcpy(&code, m.data.data(), 4);
    if (m.hdr.msg_type == MSGT_HANDLER_ERROR)
      return -code;
    ProbeReply r;
    EXPECT_EQ(readReply(m.data.data(), m.data.size(), false, &r), E_OK);
    if (rP != nullptr)
      *rP = r;
    return r.result;
  }
};

TEST_F(ProbeTest, AnswersByGroupState)
{
  // No group anywhere: 668, electable, not a member.
  ProbeReply r;
  EXPECT_EQ(answer(probe(), &r), 668);
  EXPECT_EQ(r.flags, PROBE_ELECTABLE);
  EXPECT_EQ(r.leader, 0xFFFFFFFFu);
  EXPECT_EQ(r.primary, inet_addr("10.0.0.1"));

  // A group led by B: 231, B's addresses only once they are known.
  cc->groupId = {100, 0x0a000003};
  cc->gpdStatus = gpdIdle;
  cc->gpdLeader = B;
  cc->IHaveJoined = true;
  EXPECT_EQ(answer(probe(), &r), 231);
  EXPECT_EQ(r.leader, 0xFFFFFFFFu);
  CommAddr bx[1] = {IpAddr(inet_addr("10.1.0.3"))};
  cc->addr2NodeInfo(B)->setXAddrs(bx, 1);
  EXPECT_EQ(answer(probe(), &r), 231);
  EXPECT_EQ(r.leader, inet_addr("10.0.0.3"));
  EXPECT_EQ(r.nl, 1);
  EXPECT_EQ(r.flags, PROBE_ELECTABLE | PROBE_MEMBER);

  // This node leads: A is marked to join (the driver is held off).
  cc->gpdLeader = self;
  cc->IamGroupLeader = true;
  cc->leaderSince = tickNow();
  cc->gpdThread1Running = true;
  EXPECT_EQ(answer(probe(), &r), 0);
  EXPECT_EQ(r.leader, inet_addr("10.0.0.1"));
  EXPECT_EQ(cc->addr2NodeInfo(A)->gpnTrans, gptJoinWait);
  EXPECT_EQ(cc->addr2NodeInfo(A)->tcpPort, 1191);

  // A probe that carries a group id: 248 for another group or a sender
  // that is not a member, 0 for a member of this one.
  EXPECT_EQ(answer(probe({101, 0x0a000003})), 248);
  EXPECT_EQ(answer(probe({100, 0x0a000003})), 248);
  cc->addr2NodeInfo(A)->gpnStatus = gpsJoined;
  EXPECT_EQ(answer(probe({100, 0x0a000003})), 0);
  // A member that now claims another host name: 215.
  EXPECT_EQ(answer(probe({100, 0x0a000003}, "other")), 215);
}

// On the leader, a probe in no group from a node the group still counts
// as a member: a joining node is alive and waits for its join (0, its
// lease watch refreshed); a joined one dropped its membership on its own
// and is failed, so that the leave removes it and its next probe joins it
// again (248, never 0: a 0 would keep it waiting for a join that never
// comes while its probes keep its lease watch from expelling it); one that
// is leaving already is not failed twice.
TEST_F(ProbeTest, ALeaderFailsAMemberThatProbesInNoGroup)
{
  struct Case
  {
    int status, trans;
    int result;
    int transAfter;
    bool heartbeat, failed;
  } cases[] = {
      {gpsJoining, 0, 0, 0, true, false},
      {gpsJoined, 0, E_GROUP_MISMATCH, gptLeaveWait, false, true},
      {gpsLeaving, gptLeaveWait, E_GROUP_MISMATCH, gptLeaveWait, false, false},
  };
  cc->groupId = {100, 0x0a000001};
  cc->gpdStatus = gpdIdle;
  cc->gpdLeader = self;
  cc->IamGroupLeader = true;
  cc->leaderSince = tickNow();
  cc->IHaveJoined = true;
  cc->gpdThread1Running = true;  // the driver is held off
  // A's first probe, in no group, records who A is and marks it to join.
  ASSERT_EQ(answer(probe()), 0);
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.status);
    NodeInfo *a = cc->addr2NodeInfo(A);
    a->gpnStatus = c.status;
    a->gpnTrans = c.trans;
    a->status = NodeInfo::nodeUp;
    a->joinSeq = 0;
    a->lease.heartbeatReceived = TickTime();
    testing::internal::CaptureStderr();
    EXPECT_EQ(answer(probe()), c.result);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(a->gpnTrans, c.transAfter);
    EXPECT_EQ(!tickIsZero(a->lease.heartbeatReceived), c.heartbeat);
    EXPECT_EQ(a->status == NodeInfo::nodeFailed, c.failed);
    EXPECT_EQ(said.find("probes as a node in no group while joined here") != std::string::npos, c.failed) << said;
  }
}

TEST_F(ProbeTest, RefusesUnknownSendersMissingNamesAndBadProbes)
{
  // A sender that is not in the node table.
  link.request(NodeAddr(40), 1, 1, 20, probe());
  SentMsg m = link.sentTo(NodeAddr(40)).back();
  ProbeReply r;
  ASSERT_EQ(readReply(m.data.data(), m.data.size(), false, &r), E_OK);
  EXPECT_EQ(r.result, 215);

  // Short or inconsistent probes: an error reply, nothing read beyond.
  std::string good = probe();
  std::string noNul = good.substr(0, good.size() - 1);
  std::string manyX = good;
  manyX[12] = 9;
  std::string longRecord = good;
  uint16_t rl = 0x7fff;
  memcpy(longRecord.data() + 14, &rl, 2);
  for (const std::string &bad : {good.substr(0, 20), noNul, manyX, longRecord})
    EXPECT_EQ(answer(bad), -E_BADMSG);

  // No cluster name: 215 and the message that says how to set one.
  free(cc->clusterName.get());
  cc->clusterName = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(answer(good), -215);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Run \"bxchcluster -C <name>\""), std::string::npos);
}

// A member's reply naming two addresses of its own and one of the leader.
ProbeReply sampleReply()
{
  ProbeReply r = {};
  r.result = 231;
  r.flags = PROBE_MEMBER;
  r.nr = 2;
  r.primary = inet_addr("10.0.0.2");
  r.xaddrs[0] = 1;
  r.xaddrs[1] = 2;
  r.leader = inet_addr("10.0.0.3");
  r.nl = 1;
  r.leaderX[0] = 3;
  return r;
}

TEST(ProbeMsgs, ReplyRoundTripAndShortReplies)
{
  const ProbeReply r = sampleReply();
  char buf[PROBE_REPLY_MAX];
  size_t len = encodeProbeReply(buf, r);
  ASSERT_EQ(len, 28u);
  ProbeReply back;
  ASSERT_EQ(readReply(buf, len, false, &back), E_OK);
  EXPECT_EQ(back.leaderX[0], 3u);
  EXPECT_EQ(back.xaddrs[1], 2u);
  EXPECT_EQ(readReply(buf, len - 1, false, &back), E_BADMSG);
  // The other order: result and flags swapped, addresses as they are.
  for (int i : {0})
    std::swap(buf[i], buf[i + 3]), std::swap(buf[i + 1], buf[i + 2]);
  std::swap(buf[4], buf[5]);
  ASSERT_EQ(readReply(buf, len, true, &back), E_OK);
  EXPECT_EQ(back.result, 231);
  EXPECT_EQ(back.flags, PROBE_MEMBER);
  EXPECT_EQ(back.primary, inet_addr("10.0.0.2"));
}

// The bytes of a probe and of a reply as a little-endian node sends them:
// host-order numbers, addresses in network order.
TEST(ProbeMsgs, ProbeAndReplyBytes)
{
  if (HostIsBigEndian)
    GTEST_SKIP() << "the sample bytes are a little-endian sender's";
  ProbeMsg m = {};
  m.gid = {0x01020304, 0x0a000001};
  m.destAddr = inet_addr("10.0.0.2");
  m.nXaddrs = 1;
  m.xaddrs[0] = 0x11223344;
  m.flags = PROBE_ADDR_CHECK;
  m.nodeNumber = 5;
  m.cluster = {0x1234, 1191, "kova.test", ""};
  m.hostName = "h";
  const size_t recLen = encodeJoinClusterInfo(nullptr, m.cluster);
  std::string probe(encodeProbeMsg(nullptr, m), '\0');
  ASSERT_EQ(probe.size(), 24 + recLen + 2);
  encodeProbeMsg(probe.data(), m);
  const unsigned char head[] = {4, 3, 2, 1, 1, 0, 0, 10, 10, 0, 0, 2, 1, 1, static_cast<unsigned char>(recLen),
                                static_cast<unsigned char>(recLen >> 8), 5, 0, 0, 0, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(memcmp(probe.data(), head, sizeof head), 0);
  EXPECT_EQ(probe.substr(24 + recLen), std::string("h", 2));

  const ProbeReply r = sampleReply();
  char buf[PROBE_REPLY_MAX];
  ASSERT_EQ(encodeProbeReply(buf, r), 28u);
  const unsigned char reply[] = {231, 0, 0, 0, 2, 0, 2, 1, 10, 0, 0, 2, 1, 0, 0, 0,
                                 2,   0, 0, 0, 10, 0, 0, 3, 3, 0, 0, 0};
  EXPECT_EQ(memcmp(buf, reply, sizeof reply), 0);
}

}  // namespace
