// The node table's records, lookups and changes.
#include <gtest/gtest.h>
#include <netdb.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "qx/cfgmgr/groupsvc.h"
#include "qx/cfgmgr/tests/fakeHostAnswer.h"
#include "qx/cfgmgr/tests/testNodes.h"
#include "qx/classes/basic/idToString.h"
#include "qx/cfgmgr/tests/CmdToolPeer.h"

namespace {

std::string str(NodeAddr a)
{
  char buf[IPADDR_STRLEN];
  return a.tostring(buf);
}

std::string nodeString(ClusterConfiguration *cc, NodeAddr a)
{
  char buf[NODE_STRING_LEN];
  return cc->getNodeString(a, buf);
}

// Node 2 at 10.1.2.3, node 7 whose address is not known, provisional
// node 3 at 10.9.9.9.
class NodeTableTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    t = std::make_unique<TestCluster>();
    node2 = t->add({2, "10.1.2.3", "n2", 2});
    node7 = t->add({7, "10.7.7.7", nullptr, 7});
    node7->iaddr = IpAddr();
    prov3 = t->add({0x00010003, "10.9.9.9", "p3", 13});
  }
  std::unique_ptr<TestCluster> t;
  NodeInfo *node2, *node7, *prov3;
};

TEST_F(NodeTableTest, AddressesPrintThroughTheTable)
{
  struct Case
  {
    uint32_t value;
    const char *printed;
  } cases[] = {
    {0x00000002, "10.1.2.3"},   // known node with an address
    {0x00010003, "10.9.9.9"},   // provisional node with an address
    {0x00000007, "<0:7>"},      // known node, address not known
    {0x00000005, "<0:5>"},      // no record
    {0x00010004, "<0:65540>"},  // provisional, no record
    {0x01000005, "<1:5>"},      // cluster not known
    {0x00001002, "<0:4098>"},   // node index beyond the table
    {0xFFFFFFFF, "<255:-1>"},   // reserved values print whole
    {0xFF800000, "<255:-8388608>"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(str(naddr(c.value)), c.printed) << std::hex << c.value;
  EXPECT_EQ(naddr(2).toIpAddr(), IpAddr(inet_addr("10.1.2.3")));
  EXPECT_TRUE(naddr(5).toIpAddr().isNone());
  EXPECT_TRUE(naddr(0x02000002).toIpAddr().isNone());

  NodeAddr a = naddr(9);
  EXPECT_EQ(a.parse(t->cc, " 10.1.2.3"), E_OK);
  EXPECT_EQ(a, naddr(2));
  EXPECT_EQ(a.parse(nullptr, "10.1.2.3"), E_NOTREADY);
  EXPECT_EQ(a.parse(t->cc, "10.4.4.4"), E_NOENT);
  EXPECT_EQ(a, naddr(2));
}

TEST_F(NodeTableTest, RecordsAndTheirAbsence)
{
  ClusterConfiguration *cc = t->cc;
  EXPECT_EQ(cc->addr2NodeInfo(naddr(2)), node2);
  EXPECT_EQ(cc->addr2NodeInfo(naddr(0x00010003)), prov3);
  EXPECT_EQ(cc->addr2NodeInfo(naddr(3)), nullptr);  // the ordinary table
  EXPECT_EQ(cc->nodeCount, 3);
  EXPECT_EQ(cc->nodeListHead.get(), prov3);  // the newest first

  // An index of 4096 or more, an empty slot, a reserved value: no record.
  for (uint32_t v : {0x00001000u, 0x00011000u, 0x00000005u, 0xFFFFFFFFu, 0xFF800000u})
  {
    SCOPED_TRACE(v);
    EXPECT_EQ(cc->addr2NodeInfo(naddr(v)), nullptr);
    EXPECT_EQ(cc->getNodeStatus(naddr(v)), NodeInfo::nodeUnknown);
    EXPECT_EQ(cc->getTcpPort(naddr(v)), -1);
    EXPECT_EQ(cc->getNodeName(naddr(v)), nullptr);
    EXPECT_EQ(cc->getNodeString(naddr(v)), nullptr);
    EXPECT_FALSE(cc->isQuorumNode(naddr(v)) || cc->isLocalNode(naddr(v)) || cc->isNewNode(naddr(v)));
    if (v != 0x00011000u)
    {
      EXPECT_TRUE(cc->hasFailed(naddr(v), 0));
    }
  }
  int number = 0;
  EXPECT_EQ(cc->getNodeNo(naddr(5), &number, false), E_NOENT);
  EXPECT_EQ(number, -1);
  EXPECT_EQ(cc->getNodeNo(naddr(2), &number, false), E_OK);
  EXPECT_EQ(number, 2);

  char *copy = cc->getNodeString(naddr(2));
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "n2");
  EXPECT_NE(copy, cc->getNodeName(naddr(2)));
  free(copy);

  EXPECT_DEATH(cc->addr2NodeInfo(naddr(0x01000002)),
               "addr.isReserved\\(\\) \\|\\| addr.getClusterIdx\\(\\) == clusterIdx");
}

TEST_F(NodeTableTest, FailuresSinceAnIncarnation)
{
  ClusterConfiguration *cc = t->cc;
  // A provisional address never counts as failed and has no failure count.
  prov3->status = NodeInfo::nodeFailed;
  EXPECT_FALSE(cc->hasFailed(naddr(0x00010003), 0));
  EXPECT_EQ(cc->getNodeFailureCount(naddr(0x00010003)), 0);

  EXPECT_FALSE(cc->hasFailed(naddr(2), 0));
  cc->failureCounts[2] = 1;
  EXPECT_EQ(cc->getNodeFailureCount(naddr(2)), 1);
  EXPECT_EQ(cc->getNodeFailureCount(naddr(static_cast<int32_t>(0xFF800002u))), 0);
  // The module finds the counters at the start of the record.
  EXPECT_EQ(static_cast<void *>(static_cast<NodeFailureCounts *>(cc)), static_cast<void *>(cc));
  EXPECT_TRUE(cc->hasFailed(naddr(2), 0));
  EXPECT_FALSE(cc->hasFailed(naddr(2), 1));
  for (NodeInfo::NodeStatus st : {NodeInfo::nodeFailed, NodeInfo::nodeDown})
  {
    cc->SetNodeStatus(naddr(2), st);
    EXPECT_EQ(cc->getNodeStatus(naddr(2)), st);
    EXPECT_TRUE(cc->hasFailed(naddr(2), 1));
  }
  cc->SetNodeStatus(naddr(2), NodeInfo::nodeUnknown);
  EXPECT_FALSE(cc->hasFailed(naddr(2), 1));
}

TEST_F(NodeTableTest, ExtraAddresses)
{
  auto ip = [](const char *s) { return IpAddr(inet_addr(s)); };
  const IpAddr P = node2->iaddr, A = ip("10.2.0.1"), B = ip("10.2.0.2");
  struct Case
  {
    std::vector<IpAddr> stored;
    int count;
  } cases[] = {
    {{A, B, P}, 2},  // the primary address last is not counted
    {{P, A}, 2},     // elsewhere it is
    {{}, 0},
    {{A, B, A, B, A, B, A, B}, 8},  // eight, not ending with the primary
    {{A, B, A, B, A, B, A, P}, 7},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.count);
    node2->setXAddrs(c.stored.data(), static_cast<int>(c.stored.size()));
    EXPECT_TRUE(node2->xaddrsKnown);
    EXPECT_EQ(node2->getXAddrCount(), c.count);
    CommAddr out[8];
    EXPECT_EQ(node2->getXAddrs(out, 8), c.count);
    EXPECT_EQ(node2->getXAddrs(out, 1), c.count > 0 ? 1 : 0);
    EXPECT_FALSE(node2->cmpXAddrs(c.stored.data(), static_cast<int>(c.stored.size())));
  }
  // Storing a shorter list ends it and reports the change; the same list
  // again changes nothing.
  const IpAddr two[] = {A, B};
  EXPECT_TRUE(node2->setXAddrs(two, 2));
  EXPECT_FALSE(node2->setXAddrs(two, 2));
  EXPECT_TRUE(node2->cmpXAddrs(two, 1));
  EXPECT_TRUE(node2->cmpXAddrs(&B, 1));
}

TEST_F(NodeTableTest, NodesAsUsersNameThem)
{
  ClusterConfiguration *cc = t->cc;
  t->add({12, "10.1.1.12", "n12", 12});
  t->add({5, "10.1.1.5", "n5", 5});
  // A remote node with the same number as a local one is not found by number.
  t->add({6, "10.8.8.8", "far", 5}, 77);

  // What goes to the command client.
  CmdToolPeer tool;
  IpAddr::HostLookup saved = IpAddr::lookupP;
  // "12x" is a host name: here the one of node 5.
  IpAddr::lookupP = [](const char *name, struct hostent *ret, char *buf, size_t, struct hostent **result,
                       int *hErrnoP) -> int {
    *result = nullptr;
    if (strcmp(name, "12x") != 0)
    {
      *hErrnoP = HOST_NOT_FOUND;
      return 0;
    }
    const unsigned char v4[4] = {10, 1, 1, 5};
    return fakeHostAnswer(v4, ret, buf, result);
  };
  struct Case
  {
    const char *text;
    Errno err;
    uint32_t addr;
  } cases[] = {
    {"12", E_OK, 12},         // a node number
    {" 5 ", E_OK, 5},
    {"12x", E_OK, 5},         // a host name, not the number 12
    {"10.1.1.12", E_OK, 12},  // a primary address
    {"12 x", E_NOENT, 0xFFFFFFFF},  // looked up as a host name: none
    {"10.4.4.4", E_NOENT, 0xFFFFFFFF},
    {"-3", E_INVAL, 0xFFFFFFFF},
    {"99", E_NOENT, 0xFFFFFFFF},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.text);
    NodeAddr a = naddr(0x00000FFF);
    EXPECT_EQ(cc->parseNodeAddr(c.text, &a, tool.fd()), c.err);
    if (c.err == E_OK)
    {
      EXPECT_EQ(a, naddr(c.addr));
    }
  }
  IpAddr::lookupP = saved;
  std::vector<std::string> toClient = tool.lines();
  ASSERT_EQ(toClient.size(), 4u);
  EXPECT_EQ(toClient[0], "Node name or number '12 x' is not valid.\n");
  EXPECT_EQ(toClient[2], "Node name or number '-3' is not valid.\n");

  // Quiet and verbose lookups by number.
  NodeAddr a;
  EXPECT_EQ(cc->getNodeAddr(5, &a, false), E_OK);
  EXPECT_EQ(a, naddr(5));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(cc->getNodeAddr(-1, &a, true), E_INVAL);
  EXPECT_EQ(a, NODE_NONE);
  EXPECT_EQ(cc->getNodeAddr(41, &a, true), E_NOENT);
  int number;
  EXPECT_EQ(cc->getNodeNo(naddr(40), &number, true), E_NOENT);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("The node number -1 is not defined in the node list\n"), std::string::npos) << err;
  EXPECT_NE(err.find("The node number 41 is not defined in the node list\n"), std::string::npos) << err;
  EXPECT_NE(err.find("The node address <0:40> is not defined in the node list\n"), std::string::npos) << err;
}

TEST_F(NodeTableTest, TextsOfNodesForMessages)
{
  ClusterConfiguration *cc = t->cc;
  t->add({8, "10.8.8.8", "far", 3}, 4242);
  t->add({9, "10.9.0.9", nullptr, 4}, 4242);
  EXPECT_EQ(nodeString(cc, naddr(2)), "10.1.2.3 (n2)");
  node7->iaddr = IpAddr(inet_addr("10.7.7.7"));
  EXPECT_EQ(nodeString(cc, naddr(7)), "10.7.7.7");
  EXPECT_EQ(nodeString(cc, naddr(8)), "10.8.8.8 (far in 4242)");
  EXPECT_EQ(nodeString(cc, naddr(9)), "10.9.0.9 (in 4242)");
  EXPECT_EQ(nodeString(cc, naddr(11)), "<0:11>");
  // Cut to 64 bytes.
  std::string longName(100, 'x');
  ASSERT_EQ(node2->setHostName(longName.c_str()), E_OK);
  EXPECT_EQ(nodeString(cc, naddr(2)), "10.1.2.3 (" + std::string(NODE_STRING_LEN - 11, 'x'));
}

TEST_F(NodeTableTest, DesignationsAndCounts)
{
  ClusterConfiguration *cc = t->cc;
  NodeInfo *q = t->add({4, "10.0.0.4", "q", 4, NodeInfo::nodeUp, true, true, true});
  q->quorumDesignated = 1;
  cc->nodeTableMutex.acquire();
  cc->updateCounts();
  cc->nodeTableMutex.release();
  EXPECT_EQ(cc->quorumCount, 1);
  EXPECT_EQ(cc->localCount, 4);
  EXPECT_TRUE(cc->isPreferredAdminNode(naddr(4)));
  EXPECT_FALSE(cc->isPreferredAdminNode(naddr(2)));
  EXPECT_FALSE(cc->IamPreferredAdminNode());

  // A new node no longer counts for quorum.
  cc->setNewNode(naddr(4), true);
  EXPECT_TRUE(cc->isNewNode(naddr(4)));
  EXPECT_EQ(cc->newCount, 1);
  EXPECT_EQ(cc->quorumCount, 0);
  cc->setNewNode(naddr(4), false);
  EXPECT_EQ(cc->quorumCount, 1);

  // A node reporting new extra addresses: a designated quorum node's change
  // is flagged; a node of another cluster loses its designations.
  const IpAddr x[] = {IpAddr(inet_addr("10.3.3.3"))};
  cc->updateNodeInfo(q, cc->clusterId, 4, "q2", x, 1);
  EXPECT_EQ(cc->quorumAddrChanged, 1);
  EXPECT_STREQ(q->getHostName(), "q2");
  EXPECT_TRUE(q->manager && q->quorumNode && q->local);
  cc->updateNodeInfo(q, 999, 14, nullptr, x, 1);
  EXPECT_EQ(q->hclusterID, 999u);
  EXPECT_EQ(q->nodeNumber, 14);
  EXPECT_EQ(q->getHostName(), nullptr);
  EXPECT_FALSE(q->manager || q->quorumNode || q->local || q->newNode);
}

TEST(NodeInfoTest, AConstructedRecord)
{
  NodeInfo *p = NodeInfo::create(nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->iaddr, IpAddr(inet_addr("127.0.0.1")));
  EXPECT_TRUE(p->xaddrs[0].isNone());
  EXPECT_EQ(p->status, NodeInfo::nodeUnknown);
  EXPECT_EQ(p->nodeNumber, -1);
  EXPECT_EQ(p->naddr, NODE_NONE);
  EXPECT_EQ(p->pendingAddr, NODE_NONE);
  EXPECT_EQ(p->getHostName(), nullptr);
  const int32_t load[8] = {0, 0, 0, 100, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(p->loadStats, load, sizeof load), 0);
  EXPECT_EQ(p->lastFailure, *HiResTime::neverP);
  EXPECT_EQ(p->getXAddrCount(), 0);
  NodeInfo::destroy(p);
  EXPECT_STREQ(NodeStatusToString(NodeInfo::nodeFailed), "failed");
  EXPECT_STREQ(NodeStatusToString(7), "Unknown  NodeStatus");
}

}  // namespace

// Final addresses of a join: this node in slot 0, node 2 (down) in slot 2
// (provisional index 2 before), and provisional nodes p0, p1 and p3
// (provisional indexes 0, 1, 3).
class JoinAddrsTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    self = t.addSelf();
    down2 = t.add({0x00010002, "10.0.0.2", "n2", 2, NodeInfo::nodeDown});
    down2->pendingAddr = naddr(2);
    t.cc->commitAddrs();
    for (uint32_t i : {0u, 1u, 3u})
      prov[i] = t.add({0x00010000u | i, strdup(("10.0.1." + std::to_string(i)).c_str()), nullptr,
                       static_cast<int>(10 + i), NodeInfo::nodeUnknown});
  }
  // A join entry: the node at `ip` numbered `addr` by the leader.
  static JNIEntry entry(const char *ip, uint32_t addr)
  {
    JNIEntry e = {};
    e.fixed.nodeAddr = static_cast<int32_t>(addr);
    e.fixed.ipAddr = inet_addr(ip);
    return e;
  }
  void freeAddrs(const std::vector<JNIEntry> &list)
  {
    t.cc->nodeTableMutex.acquire();
    t.cc->freeJoinAddrs_m(list);
    t.cc->nodeTableMutex.release();
  }
  TestCluster t;
  NodeInfo *self = nullptr, *down2 = nullptr;
  NodeInfo *prov[4] = {};
};

// The leader's numbering takes the free slots above the last one taken;
// the commit moves each record into its slot, and a provisional address
// still finds the record afterwards (the link layer resolves it so).
TEST_F(JoinAddrsTest, TheLeaderNumbersProvisionalNodesIntoFreeSlots)
{
  ClusterConfiguration *cc = t.cc;
  cc->nodeTableMutex.acquire();
  int last = -1;
  for (uint32_t i : {3u, 0u, 1u})
    prov[i]->pendingAddr = cc->nextFinalAddr_m(prov[i]->naddr, &last);
  cc->nodeTableMutex.release();
  EXPECT_EQ(prov[3]->pendingAddr, naddr(1));
  EXPECT_EQ(prov[0]->pendingAddr, naddr(3));  // slot 2 is node 2's
  EXPECT_EQ(prov[1]->pendingAddr, naddr(4));
  EXPECT_EQ(last, 4);
  cc->gpdLeader = naddr(0x00010003);
  cc->commitAddrs();
  EXPECT_EQ(cc->gpdLeader, naddr(1));  // the leader's address follows
  for (auto [i, slot] : {std::pair{3u, 1u}, {0u, 3u}, {1u, 4u}})
  {
    EXPECT_EQ(prov[i]->naddr, naddr(slot));
    EXPECT_EQ(prov[i]->pendingAddr, NODE_NONE);
    EXPECT_EQ(cc->addr2NodeInfo(naddr(slot)), prov[i]);
    EXPECT_EQ(cc->addr2NodeInfo(naddr(0x00010000u | i)), prov[i]);
  }
  EXPECT_EQ(cc->getNodeFailureCount(naddr(1)), 0);

  // Back to provisional (quorum loss): the same provisional place, the
  // slot free again.
  cc->nodeTableMutex.acquire();
  prov[3]->pendingAddr = cc->provisionalAddr_m(prov[3]);
  cc->nodeTableMutex.release();
  EXPECT_EQ(prov[3]->pendingAddr, naddr(0x00010003));
  cc->commitAddrs();
  EXPECT_EQ(prov[3]->naddr, naddr(0x00010003));
  EXPECT_EQ(cc->addr2NodeInfo(naddr(1)), nullptr);
  EXPECT_EQ(cc->addr2NodeInfo(naddr(0x00010003)), prov[3]);

  // No free slot left stops the numbering.
  cc->nodeTableMutex.acquire();
  last = MAX_NODES - 1;
  EXPECT_DEATH((void)cc->nextFinalAddr_m(prov[3]->naddr, &last), "n < MAX_NODES");
  cc->nodeTableMutex.release();
}

// A member frees the slots of the leader's numbering: a down node in a
// slot another node gets moves to a provisional address, and so does a
// listed node whose final address differs from the leader's.
TEST_F(JoinAddrsTest, AMemberMovesDownNodesOutOfTheSlotsItNeeds)
{
  ClusterConfiguration *cc = t.cc;
  // Node 2 is numbered 5 now, p1 takes its old slot 2.
  freeAddrs({entry("10.0.0.1", 0), entry("10.0.1.1", 2), entry("10.0.0.2", 5)});
  EXPECT_EQ(down2->pendingAddr, naddr(0x00010002));  // its own provisional place
  EXPECT_EQ(prov[1]->pendingAddr, NODE_NONE);
  EXPECT_EQ(self->pendingAddr, NODE_NONE);
  cc->commitAddrs();
  EXPECT_EQ(down2->naddr, naddr(0x00010002));
  EXPECT_EQ(cc->addr2NodeInfo(naddr(2)), nullptr);

  // The same list again finds nothing in the way.
  freeAddrs({entry("10.0.0.1", 0), entry("10.0.1.1", 2), entry("10.0.0.2", 5)});
  for (NodeInfo *p : {self, down2, prov[0], prov[1], prov[3]})
    EXPECT_EQ(p->pendingAddr, NODE_NONE);
}

// A slot held by a node that is up, or by this node, is a broken group
// view: the daemon stops.
TEST_F(JoinAddrsTest, ASlotOfAnUpNodeOrOfThisNodeStopsTheDaemon)
{
  ClusterConfiguration *cc = t.cc;
  down2->status = NodeInfo::nodeUp;
  cc->nodeTableMutex.acquire();
  EXPECT_DEATH(cc->freeJoinAddrs_m({entry("10.0.1.0", 2)}),
               "oldniP->status == NodeInfo::down \\|\\| oldniP->status == NodeInfo::unknown");
  // This node is not up yet while it joins.
  self->status = NodeInfo::nodeDown;
  EXPECT_DEATH(cc->freeJoinAddrs_m({entry("10.0.1.0", 0)}), "oldniP->getAddr\\(\\) != myAddr");
  cc->nodeTableMutex.release();
}
