// Node selections and broadcast lists over one table of nodes.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "qx/cfgmgr/tests/testNodes.h"

namespace {

using S = NodeInfo::NodeStatus;

std::vector<uint32_t> values(const NodeAddr *a, int n)
{
  std::vector<uint32_t> v;
  for (int i = 0; i < n; i++)
    v.push_back(a[i].value());
  return v;
}

// In list order (the newest first): 7, 6, 5, 0x10004, 3, 2, 1, 0 (self).
class NodeSelectionsTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    t = std::make_unique<TestCluster>();
    t->addSelf();                                                   // 0: up, local
    t->add({1, "10.0.0.2", "a", 11, S::nodeUnknown});               // never heard of
    t->add({2, "10.0.0.3", "b", 12, S::nodeDown});
    t->add({3, "10.0.0.4", "c", 13, S::nodeFailed});
    t->add({0x00010004, "10.0.0.5", "p", 14, S::nodeFailed});       // provisional
    t->add({5, "10.0.0.6", "r", 15, S::nodeFailed, false});         // remote, failed
    t->add({6, "10.0.0.7", "m", 7, S::nodeUp, true, true});         // manager
    t->add({7, "10.0.0.8", "m2", 3, S::nodeDown, true, true});      // manager, down
  }
  std::vector<uint32_t> pick(void (ClusterConfiguration::*fn)(NodeAddr *, int *, bool), bool self)
  {
    NodeAddr out[MAX_NODES];
    int n = -1;
    (t->cc->*fn)(out, &n, self);
    return values(out, n);
  }
  std::vector<uint32_t> pick(void (ClusterConfiguration::*fn)(NodeAddr *, int *))
  {
    NodeAddr out[MAX_NODES];
    int n = -1;
    (t->cc->*fn)(out, &n);
    return values(out, n);
  }
  std::unique_ptr<TestCluster> t;
};

TEST_F(NodeSelectionsTest, EachRuleInListOrder)
{
  using V = std::vector<uint32_t>;
  ClusterConfiguration *cc = t->cc;
  // Up or unknown may answer; a down node is no destination.
  EXPECT_EQ(pick(&ClusterConfiguration::getBcastDests, true), (V{6, 1, 0}));
  EXPECT_EQ(pick(&ClusterConfiguration::getBcastDests, false), (V{6, 1}));
  EXPECT_EQ(pick(&ClusterConfiguration::getLocalBcastDests, false), (V{6, 1}));
  EXPECT_EQ(pick(&ClusterConfiguration::getBcastDestsHelper, true), (V{6, 1, 0}));
  EXPECT_EQ(pick(&ClusterConfiguration::getBcastDestsPreferred), (V{6}));
  // A failed provisional record is left out here but not below; a down
  // local node is only below.
  EXPECT_EQ(pick(&ClusterConfiguration::getFailedNodes), (V{5, 3}));
  EXPECT_EQ(pick(&ClusterConfiguration::getFailedLocalNodes), (V{7, 0x00010004, 3, 2}));
  EXPECT_TRUE(cc->anyRemoteNodeFailed());
  cc->SetNodeStatus(naddr(5), S::nodeUp);
  EXPECT_FALSE(cc->anyRemoteNodeFailed());
  EXPECT_EQ(pick(&ClusterConfiguration::getLocalBcastDests, true), (V{6, 1, 0}));
  EXPECT_EQ(pick(&ClusterConfiguration::getBcastDests, true), (V{6, 5, 1, 0}));

  // A marked manager node that is down does not count; an up one does
  // until the marks are reset.
  cc->addr2NodeInfo(naddr(7))->newPreferred = 1;
  EXPECT_FALSE(cc->getNewPreferred());
  cc->addr2NodeInfo(naddr(6))->newPreferred = 1;
  EXPECT_TRUE(cc->getNewPreferred());
  cc->resetNewPreferred();
  EXPECT_FALSE(cc->getNewPreferred());
}

TEST_F(NodeSelectionsTest, SortedManagerNodesStopAtTheLimit)
{
  // Manager nodes numbered 5, 3 (down: status plays no part) and 7 in
  // list order.
  t->add({8, "10.0.0.9", "m3", 5, S::nodeUp, true, true});
  MNNumAddr out[MAX_NODES];
  ASSERT_EQ(t->cc->getSortedManagerNodes(out, 2), 2);
  EXPECT_EQ(out[0].nodeNumber, 3);
  EXPECT_EQ(out[0].addr, naddr(7));
  EXPECT_EQ(out[1].nodeNumber, 5);
  EXPECT_EQ(out[1].addr, naddr(8));
  ASSERT_EQ(t->cc->getSortedManagerNodes(out, 10), 3);
  EXPECT_EQ(out[0].nodeNumber, 3);
  EXPECT_EQ(out[1].nodeNumber, 5);
  EXPECT_EQ(out[2].nodeNumber, 7);
}

TEST(NodeSelections, LimitOfTwoOverManagersSevenThreeFive)
{
  TestCluster t;
  t.add({1, "10.0.1.1", "a", 5, S::nodeUp, true, true});
  t.add({2, "10.0.1.2", "b", 3, S::nodeUp, true, true});
  t.add({3, "10.0.1.3", "c", 7, S::nodeUp, true, true});  // the list: 7, 3, 5
  MNNumAddr out[MAX_NODES];
  ASSERT_EQ(t.cc->getSortedManagerNodes(out, 2), 2);
  EXPECT_EQ(out[0].nodeNumber, 3);
  EXPECT_EQ(out[1].nodeNumber, 7);
}

TEST(NodeSelections, DiskQuorumNodesAtMostEight)
{
  TestCluster t;
  for (int i = 1; i <= 8; i++)
  {
    char ip[32];
    snprintf(ip, sizeof ip, "10.0.2.%d", i);
    t.add({static_cast<uint32_t>(i), ip, "q", 20 + i, S::nodeUp, true, false, true});
  }
  t.add({20, "10.0.2.20", "not", 40});
  int numbers[8];
  ASSERT_EQ(t.cc->getDiskQuorumNodes(numbers), 8);
  EXPECT_EQ(numbers[0], 28);  // list order: the newest first
  EXPECT_EQ(numbers[7], 21);
  NodeInfo *ninth = t.add({9, "10.0.2.9", "q", 29, S::nodeUp, true, false, true});
  ninth->newNode = 1;  // new ones count too
  EXPECT_EQ(t.cc->getDiskQuorumNodes(numbers), -1);
}

}  // namespace
