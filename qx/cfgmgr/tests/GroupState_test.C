// Group messages as a receiver reads them, node quorum, the node and
// quorum report, early messages and the ballot file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qx/cfgmgr/groupsvc.h"
#include "qx/cfgmgr/tests/testNodes.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/tasking/DebugOutput.h"

namespace {

const NodeChar sameOrder = {};
NodeChar otherOrder()
{
  NodeChar nc = {};
  nc.otherByteOrder = 1;
  return nc;
}

std::vector<char> bytes(std::initializer_list<uint32_t> words)
{
  std::vector<char> v(words.size() * 4);
  size_t i = 0;
  for (uint32_t w : words)
    memcpy(v.data() + 4 * i++, &w, 4);
  return v;
}

std::vector<char> swapped(std::initializer_list<uint32_t> words)
{
  std::vector<char> v = bytes(words);
  for (size_t i = 0; i < v.size(); i += 4)
  {
    uint32_t w;
    memcpy(&w, v.data() + i, 4);
    w = __builtin_bswap32(w);
    memcpy(v.data() + i, &w, 4);
  }
  return v;
}

// The fixed-layout group messages, each read through its own view.
enum Kind
{
  GroupNull,
  JoinPhaseN,
  Leave,
  ExpelRequest,
  NodeChange,
  ExpelPrintMsg,
};

Errno cnvmsgAs(Kind kind, char *buf, size_t len, const NodeChar *ncP)
{
  switch (kind)
  {
    case GroupNull: return rpc_ccMsgGroupNull(buf, len).cnvmsg(ncP);
    case JoinPhaseN: return rpc_ccMsgGroupJoinPhaseN(buf, len).cnvmsg(ncP);
    case Leave: return rpc_ccMsgGroupLeave(buf, len).cnvmsg(ncP);
    case ExpelRequest: return rpc_ccMsgExpelRequest(buf, len).cnvmsg(ncP);
    case NodeChange: return rpc_ccMsgNodeChange(buf, len).cnvmsg(ncP);
    case ExpelPrintMsg: return rpc_ccMsgExpelPrintMsg(buf, len).cnvmsg(ncP);
  }
  return E_INVAL;
}

TEST(GroupMsgs, NodeEntryLayout)
{
  JNIFixed f = {};
  f.nodeAddr = 3;
  f.flags = JNIF_LOCAL | JNIF_QUORUM;
  f.nodeNumber = 3;
  f.ipAddr = inet_addr("10.0.0.3");
  f.incarnation = 7;
  uint32_t xaddrs[2] = {inet_addr("10.1.0.3"), inet_addr("10.2.0.3")};
  ASSERT_EQ(jniEntryLen(5, 2), 48u);
  std::vector<char> e(48, 'x');
  jniEncode(e.data(), f, xaddrs, 2, "node3");
  JNIFixed back;
  memcpy(&back, e.data(), sizeof back);
  EXPECT_EQ(back.entryLen, 48);
  EXPECT_EQ(back.nXaddrs, 2);
  EXPECT_EQ(std::string(e.data() + 40), "node3");
  EXPECT_EQ(e[46], 0);  // padding is zeroed
  EXPECT_EQ(e[47], 0);

  // The peer of the other order: every word but the address swapped.
  JNIFixed c = back;
  cnvJNIFixed(&c);
  EXPECT_EQ(c.entryLen, __builtin_bswap16(48));
  EXPECT_EQ(c.ipAddr, back.ipAddr);
  EXPECT_EQ(c.nXaddrs, 2);
  EXPECT_EQ(c.incarnation, __builtin_bswap32(7));
}

// Short or inconsistent messages: refused before any byte past the
// length is read (ASan sees the reads: each message is its own buffer).
TEST(GroupMsgs, RefusesShortAndInconsistentMessages)
{
  struct Case
  {
    const char *what;
    Kind kind;
    std::vector<char> data;
    Errno want;
  };
  // GroupChange words: gid(2) ballot(2) seq override phase nSame nChange.
  std::vector<Case> cases = {
      {"null of 36", GroupNull, bytes({1, 2, 1, 1, 5, 0, 0, 0, 0}), E_OK},
      {"null of 32", GroupNull, bytes({1, 2, 1, 1, 5, 0, 0, 0}), E_BADMSG},
      {"leave of 40, no nodes", Leave, bytes({0, 1, 2, 1, 1, 5, 0, 0, 0, 0}), E_OK},
      {"leave of 40, one node", Leave, bytes({0, 1, 2, 1, 1, 5, 0, 0, 0, 1}), E_BADMSG},
      {"leave, negative count", Leave, bytes({0, 1, 2, 1, 1, 5, 0, 0, 2, 0xffffffffu, 7, 8}),
       E_BADMSG},
      {"leave of 44, one node", Leave, bytes({0, 1, 2, 1, 1, 5, 0, 0, 0, 1, 7}), E_OK},
      {"expel, count beyond", ExpelRequest, bytes({1, 2, 3, 0x40000001u, 5}), E_BADMSG},
      {"expel of 20, one node", ExpelRequest, bytes({1, 2, 3, 1, 5}), E_OK},
      {"node change, count beyond", NodeChange, bytes({0x20000001u, 1, 4}), E_BADMSG},
      {"node change of 12, one record", NodeChange, bytes({1, 3, NCI_QUORUM}), E_OK},
      {"phase N of 36", JoinPhaseN, bytes({1, 2, 1, 1, 5, 0, 1, 0, 0}), E_BADMSG},
      {"expel notice of 2", ExpelPrintMsg, {0, 0}, E_BADMSG},
  };
  for (Case &c : cases)
    for (bool other : {false, true})
    {
      std::vector<char> d = c.data;
      if (other)  // the same message as a peer of the other order sends it
        for (size_t i = 0; i + 4 <= d.size(); i += 4)
          std::reverse(d.begin() + static_cast<long>(i), d.begin() + static_cast<long>(i) + 4);
      auto *buf = static_cast<char *>(malloc(d.size() + 1));
      memcpy(buf, d.data(), d.size());
      NodeChar nc = other ? otherOrder() : sameOrder;
      EXPECT_EQ(cnvmsgAs(c.kind, buf, d.size(), &nc), c.want) << c.what << (other ? " (other order)" : "");
      if (c.want == E_OK && c.kind == Leave)
      {
        rpc_ccMsgGroupLeave v(buf, d.size());
        size_t n;
        const NodeAddr *nodes = v.nodesP(&n);
        ASSERT_NE(nodes, nullptr) << c.what;
        if (n == 1)
        {
          EXPECT_EQ(nodes[0], NodeAddr(7)) << c.what;
        }
        EXPECT_EQ(v.gcP()->ballot.seq, 1u);
      }
      if (c.want == E_OK && c.kind == NodeChange)
      {
        size_t n;
        const NodeChangeInfo *nodes = rpc_ccMsgNodeChange(buf, d.size()).nodesP(&n);
        ASSERT_NE(nodes, nullptr) << c.what;
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(nodes[0].nodeAddr, 3);
        EXPECT_EQ(nodes[0].attrs, NCI_QUORUM);
      }
      free(buf);
    }
}

// A join phase 0: sections walked with their own checks.
std::vector<char> joinPhase0(const std::vector<char> &ccfg, const std::vector<char> &clusters,
                             const std::vector<char> &nodes, bool withDelta)
{
  std::vector<char> m = bytes({1, 2, 1, 1, 5, 0, 0, 0, 1});
  auto section = [&](const std::vector<char> &s) {
    std::vector<char> len = bytes({static_cast<uint32_t>(s.size())});
    m.insert(m.end(), len.begin(), len.end());
    m.insert(m.end(), s.begin(), s.end());
  };
  section(ccfg);
  section(clusters);
  section(nodes);
  if (withDelta)
  {
    std::vector<char> d = bytes({3, 500});
    m.insert(m.end(), d.begin(), d.end());
  }
  return m;
}

TEST(GroupMsgs, JoinPhase0Sections)
{
  JoinClusterCfg cfg = {0x1122334455667788ull, true, false, 35, 10, -1, "", "world"};
  std::vector<char> ccfg(encodeJoinClusterCfg(nullptr, cfg));
  encodeJoinClusterCfg(ccfg.data(), cfg);
  EXPECT_EQ(ccfg[28], 0);  // no domain suffix: one NUL
  JoinClusterInfo ci = {0x1122334455667788ull, 1191, "kova.test", ""};
  std::vector<char> clusters(encodeJoinClusterInfo(nullptr, ci));
  encodeJoinClusterInfo(clusters.data(), ci);
  // The heads' words as the sections always carried them, in this node's
  // order, the texts after them.
  EXPECT_EQ(std::vector<char>(ccfg.begin(), ccfg.begin() + 28),
            bytes({0x11223344, 0x55667788, 1, 0, 35, 10, 0xFFFFFFFF}));
  ASSERT_EQ(clusters.size(), 28u);
  EXPECT_EQ(std::vector<char>(clusters.begin(), clusters.begin() + 16), bytes({28, 0x11223344, 0x55667788, 1191}));
  EXPECT_EQ(std::string(clusters.data() + 16), "kova.test");
  // From a peer of the other byte order: every head word reversed.
  {
    std::vector<char> o = ccfg, k = clusters;
    for (size_t at = 0; at < 28; at += 4)
      std::reverse(o.begin() + static_cast<long>(at), o.begin() + static_cast<long>(at) + 4);
    for (size_t at = 0; at < 16; at += 4)
      std::reverse(k.begin() + static_cast<long>(at), k.begin() + static_cast<long>(at) + 4);
    const NodeChar other = otherOrder();
    JoinClusterCfg oc;
    ASSERT_EQ(rpc_JoinClusterCfg(o.data(), o.size()).cnvmsg(&other, &oc), E_OK);
    EXPECT_EQ(oc.clusterId, cfg.clusterId);
    EXPECT_TRUE(oc.useDiskLeases);
    EXPECT_FALSE(oc.fluxarExport);
    EXPECT_EQ(oc.leaseDuration, 35);
    EXPECT_EQ(oc.leaseRecoveryWait, 10);
    EXPECT_EQ(oc.dmsTimeout, -1);
    EXPECT_STREQ(oc.uidDomain, "world");
    JoinClusterInfo oi;
    size_t n = 0;
    ASSERT_EQ(rpc_JoinClusterInfo(k.data(), k.size()).cnvmsg(&other, &oi, &n), E_OK);
    EXPECT_EQ(n, 28u);
    EXPECT_EQ(oi.clusterId, ci.clusterId);
    EXPECT_EQ(oi.tcpPort, 1191);
    EXPECT_STREQ(oi.name, "kova.test");
  }
  JNIFixed f = {};
  f.nodeNumber = 2;
  std::vector<char> nodes(jniEntryLen(2, 0) + jniEntryLen(2, 1));
  jniEncode(nodes.data(), f, nullptr, 0, "n2");
  f.nodeNumber = 3;
  uint32_t x = inet_addr("10.1.0.3");
  jniEncode(nodes.data() + jniEntryLen(2, 0), f, &x, 1, "n3");

  std::vector<char> m = joinPhase0(ccfg, clusters, nodes, true);
  rpc_ccMsgGroupJoinPhase0 v(m.data(), m.size());
  ASSERT_EQ(v.cnvmsg(&sameOrder), E_OK);
  JoinClusterCfg got;
  ASSERT_EQ(v.ccfg(&got), E_OK);
  EXPECT_EQ(got.clusterId, cfg.clusterId);
  EXPECT_TRUE(got.useDiskLeases);
  EXPECT_EQ(got.dmsTimeout, -1);
  EXPECT_STREQ(got.uidDomain, "world");
  std::vector<std::string> names;
  EXPECT_EQ(v.forEachCluster([&](const JoinClusterInfo &c) { names.push_back(c.name); return E_OK; }), E_OK);
  EXPECT_EQ(v.forEachNode([&](const JNIEntry &e) {
    names.push_back(std::string(e.name) + ":" + std::to_string(e.fixed.nodeNumber));
    return E_OK;
  }), E_OK);
  EXPECT_EQ(names, (std::vector<std::string>{"kova.test", "n2:2", "n3:3"}));
  EXPECT_EQ(v.formationTimeDelta().tv_nsec, 500u);

  // Without the delta it is 0; a node entry whose length reaches past the
  // section, or whose name has no NUL, is refused.
  std::vector<char> noDelta = joinPhase0(ccfg, clusters, nodes, false);
  rpc_ccMsgGroupJoinPhase0 v2(noDelta.data(), noDelta.size());
  ASSERT_EQ(v2.cnvmsg(&sameOrder), E_OK);
  EXPECT_EQ(v2.formationTimeDelta().tv_sec, 0u);
  std::vector<char> bad = nodes;
  bad[4] = 100;  // entryLen of the first entry
  std::vector<char> m3 = joinPhase0(ccfg, clusters, bad, false);
  rpc_ccMsgGroupJoinPhase0 v3(m3.data(), m3.size());
  ASSERT_EQ(v3.cnvmsg(&sameOrder), E_OK);
  EXPECT_EQ(v3.forEachNode([](const JNIEntry &) { return E_OK; }), E_BADMSG);
  bad = nodes;
  memset(bad.data() + 32, 'x', 4);  // the name of "n2" without its NUL
  std::vector<char> m4 = joinPhase0(ccfg, clusters, bad, false);
  rpc_ccMsgGroupJoinPhase0 v4(m4.data(), m4.size());
  EXPECT_EQ(v4.forEachNode([](const JNIEntry &) { return E_OK; }), E_BADMSG);

  // A nodes length word beyond the message: refused, not read.
  std::vector<char> cut(m.begin(), m.begin() + static_cast<long>(36 + 4 + ccfg.size() + 4 + clusters.size()));
  cut.resize(cut.size() + 2);
  auto *buf = static_cast<char *>(malloc(cut.size()));
  memcpy(buf, cut.data(), cut.size());
  rpc_ccMsgGroupJoinPhase0 v5(buf, cut.size());
  EXPECT_EQ(v5.forEachNode([](const JNIEntry &) { return E_OK; }), E_BADMSG);
  size_t sectionLen;
  EXPECT_EQ(v5.clustersLen(&sectionLen), E_OK);
  EXPECT_EQ(sectionLen, clusters.size());
  EXPECT_EQ(v5.nodesLen(&sectionLen), E_BADMSG);
  NodeChar nc = otherOrder();
  EXPECT_EQ(v5.cnvmsg(&nc), E_BADMSG);
  free(buf);
}

TEST(GroupMsgs, OtherByteOrderBooleanAndBallot)
{
  std::vector<char> m = swapped({1, 2, 3, 4, 5, 0, 1, 0, 0, 1});
  rpc_ccMsgGroupJoinPhaseN v(m.data(), m.size());
  NodeChar nc = otherOrder();
  ASSERT_EQ(v.cnvmsg(&nc), E_OK);
  EXPECT_TRUE(v.leaseGranted());
  EXPECT_EQ(v.gcP()->ballot, (BallotNum{3, 4}));
  EXPECT_EQ(v.gcP()->phase, 1);
  char buf[24];
  EXPECT_STREQ(v.gcP()->ballot.tostring(buf), "<3:4>");
  EXPECT_TRUE((BallotNum{9, 1}) < (BallotNum{1, 2}));  // sequence first
  EXPECT_TRUE((BallotNum{1, 2}) < (BallotNum{2, 2}));  // then node
}

// Quorum: five quorum nodes (1..5) and a quorum node that is new (6).
class QuorumTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    t.addSelf();
    t.cc->myNodeInfoP.get()->quorumNode = 1;
    for (int i = 2; i <= 6; i++)
    {
      std::string ip = "10.0.0." + std::to_string(i);
      NodeInfo *p = t.add({static_cast<uint32_t>(i - 1), strdup(ip.c_str()), nullptr, i, NodeInfo::nodeUp,
                           true, false, true});
      if (i == 6)
        p->newNode = 1;
      else if (i == 5)
        node5 = p;
    }
    t.cc->nodeTableMutex.acquire();
    t.cc->updateCounts();
    t.cc->nodeTableMutex.release();
  }
  NodeArray of(std::initializer_list<int> addrs)
  {
    NodeArray a = {};
    for (int x : addrs)
      EXPECT_EQ(a.add(NodeAddr(x), 0, false, nullptr), E_OK);
    return a;
  }
  void join(std::initializer_list<int> addrs)
  {
    for (int x : addrs)
      t.cc->addr2NodeInfo(NodeAddr(x))->gpnStatus = gpsJoined;
  }
  TestCluster t;
  NodeInfo *node5 = nullptr;
};

TEST_F(QuorumTest, Tables)
{
  ASSERT_EQ(t.cc->quorumCount, 5);
  struct Case
  {
    int override_;
    std::vector<int> nodes;
    bool isQuorum;
    bool joinedQuorum;
  };
  // Node addresses 0..4 are the quorum nodes, 5 the new one.
  std::vector<Case> cases = {
      {-1, {0, 1}, false, false},
      {-1, {0, 1, 5}, false, true},    // a new node counts only once joined
      {-1, {0, 1, 2}, true, true},
      {4, {0, 1, 2}, false, true},     // override not met, majority still joined
      {4, {0, 1, 2, 3}, true, true},
      {1, {3}, true, true},            // override 1: one node is enough for both
  };
  for (const Case &c : cases)
  {
    t.cc->quorumOverride = c.override_;
    for (NodeInfo *p = t.cc->nodeListHead.get(); p != nullptr; p = p->next.get())
      p->gpnStatus = gpsNone;
    NodeArray a = {};
    for (int x : c.nodes)
    {
      EXPECT_EQ(a.add(NodeAddr(x), 0, false, nullptr), E_OK);
      t.cc->addr2NodeInfo(NodeAddr(x))->gpnStatus = gpsJoined;
    }
    EXPECT_EQ(t.cc->isQuorum(&a, false), c.isQuorum) << c.override_ << " " << c.nodes.size();
    int n = -1;
    EXPECT_EQ(t.cc->isNodeQuorumJoined(&n), c.joinedQuorum) << c.override_ << " " << c.nodes.size();
    EXPECT_GE(n, 0);
  }
  // A joined node marked to leave does not count.
  t.cc->quorumOverride = -1;
  for (NodeInfo *p = t.cc->nodeListHead.get(); p != nullptr; p = p->next.get())
    p->gpnStatus = gpsNone;
  join({0, 1, 4});
  EXPECT_TRUE(t.cc->isNodeQuorumJoined(nullptr));
  node5->gpnTrans = gptLeaveWait;
  EXPECT_FALSE(t.cc->isNodeQuorumJoined(nullptr));
}

TEST_F(QuorumTest, ClusterNodeInfoReport)
{
  FILE *f = tmpfile();
  FILE *prev = dprintfSetDumpFile(f);
  EXPECT_EQ(t.cc->printClusterNodeInfo(), E_BUSY);  // nobody joined
  join({0, 1, 2});
  EXPECT_EQ(t.cc->printClusterNodeInfo(), E_OK);
  dprintfSetDumpFile(prev);
  rewind(f);
  char text[2048] = {};
  fread(text, 1, sizeof text - 1, f);
  fclose(f);
  EXPECT_NE(strstr(text, "Quorum = 3, Quorum not achieved\n"), nullptr) << text;
  EXPECT_NE(strstr(text, "Number of nodes defined in the cluster:            6\n"
                         "Number of local nodes active in the cluster:       3\n"
                         "Number of remote nodes joined in this cluster:     0\n"
                         "Number of quorum nodes defined in the cluster:     5\n"
                         "Number of quorum nodes active in the cluster:      3\n"
                         "Quorum = 3, Quorum achieved\n"),
            nullptr)
      << text;
}

TEST_F(QuorumTest, EarlyMessagesOnlyInJoinPhase0)
{
  t.cc->groupSeq = 4;
  EXPECT_FALSE(t.cc->isEarlyMessage(5));  // no join pending
  t.cc->gpdStatus = gpdJoin;
  EXPECT_TRUE(t.cc->isEarlyMessage(5));
  EXPECT_FALSE(t.cc->isEarlyMessage(4));
  t.cc->gpdPhase = 1;
  EXPECT_FALSE(t.cc->isEarlyMessage(5));
}

TEST(BallotFile, KeepsTheWholeNumberAndReadsTheOldForm)
{
  char dir[] = "/tmp/kovaballotXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/BallotNum";
  const char *saved = ballotFilePath;
  ballotFilePath = path.c_str();
  auto fileText = [&]() {
    char b[16] = {};
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_EQ(read(fd, b, sizeof b - 1) >= 4, true);
    close(fd);
    return std::string(b);
  };

  uint32_t seq = 0;
  ASSERT_EQ(NextDiskBallot(&seq, true), E_OK);  // created
  EXPECT_EQ(seq, 1u);
  EXPECT_EQ(fileText(), "1");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0u);

  // The old form: four digits, no NUL.
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_EQ(write(fd, "9999", 4), 4);
  close(fd);
  seq = 3;
  ASSERT_EQ(NextDiskBallot(&seq, true), E_OK);
  EXPECT_EQ(seq, 10000u);
  EXPECT_EQ(fileText(), "10000");
  seq = 0;
  ASSERT_EQ(NextDiskBallot(&seq, false), E_OK);  // accepting a lower ballot
  EXPECT_EQ(seq, 10000u);
  seq = 4000000000u;
  ASSERT_EQ(NextDiskBallot(&seq, false), E_OK);
  seq = 0;
  ASSERT_EQ(NextDiskBallot(&seq, true), E_OK);
  EXPECT_EQ(seq, 4000000001u);

  ballotFilePath = saved;
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace

namespace {

TEST_F(QuorumTest, ElectionAloneAndTheNewestBallot)
{
  char dir[] = "/tmp/kovaballotXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/BallotNum";
  const char *saved = ballotFilePath;
  ballotFilePath = path.c_str();
  int savedNumber = MyNodeNumber;
  MyNodeNumber = 1;
  GroupLeader &gl = t.cc->groupLeader;

  // Alone without quorum: lost; with override 1 this node wins ballot 2.
  NodeArray self = {};
  ASSERT_EQ(self.add(NodeAddr(0), 0, false, nullptr), E_OK);
  EXPECT_EQ(gl.netElect(&self), E_QUORUM_LOST);
  t.cc->quorumOverride = 1;
  EXPECT_EQ(gl.netElect(&self), E_OK);
  EXPECT_EQ(gl.electedGid(), (BallotNum{1, 2}));

  // Group messages of the elected ballot are admitted, older ones not; a
  // newer one deposes this node.
  bool wasLeader = true;
  EXPECT_TRUE(gl.latestElectedGid({1, 2}, &wasLeader, true));
  EXPECT_FALSE(wasLeader);
  EXPECT_FALSE(gl.latestElectedGid({3, 1}, &wasLeader, true));
  EXPECT_TRUE(gl.latestElectedGid({2, 2}, &wasLeader, true));
  EXPECT_TRUE(wasLeader);
  EXPECT_EQ(gl.currentGid(), (BallotNum{2, 2}));

  MyNodeNumber = savedNumber;
  ballotFilePath = saved;
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
