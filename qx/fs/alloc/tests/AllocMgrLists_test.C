// The allocation manager's index-linked region lists, the choice of the
// best region for a request, and the node table's searches for a ship or
// cursor target.
#include <gtest/gtest.h>

#include <vector>

#include "qx/fs/alloc/AllocManager.h"

namespace {

// A region array with one list over it; links are checked end to end.
struct ListFixture
{
  std::vector<AllocManagerRegion> regs;
  int32_t count = 0;
  AllocManagerList list;

  explicit ListFixture(int n) : regs(static_cast<size_t>(n)) { list.countP = &count; }
  AllocManagerRegion *base() { return regs.data(); }
  AllocManagerRegion *at(int i) { return &regs[static_cast<size_t>(i)]; }
  void add(int i) { list.enqueueTail(base(), at(i)); }

  // The indexes from head to tail, checked against the backward links and
  // the counter.
  std::vector<RegionId> order()
  {
    std::vector<RegionId> fwd;
    RegionId prev = NoRegion;
    for (RegionId i = list.firstItem; i != NoRegion; i = regs[i].nextId)
    {
      EXPECT_EQ(regs[i].prevId, prev);
      fwd.push_back(i);
      prev = i;
    }
    EXPECT_EQ(list.lastItem, prev);
    EXPECT_EQ(count, static_cast<int32_t>(fwd.size()));
    EXPECT_EQ(list.countItems(base(), static_cast<int>(regs.size())), count);
    return fwd;
  }
};

AllocMask maskOf(std::initializer_list<int> bits)
{
  AllocMask m;
  for (int b : bits)
    m.setBitTrue(b);
  return m;
}

AllocFlags statusOf(uint32_t v)
{
  AllocFlags f;
  f.set(v);
  return f;
}

}  // namespace

TEST(AllocManagerList, DequeueHeadOfOneAndOfNone)
{
  ListFixture t(4);
  EXPECT_EQ(t.list.dequeueHead(t.base()), nullptr);
  EXPECT_EQ(t.count, 0);
  t.add(2);
  EXPECT_EQ(t.list.dequeueHead(t.base()), t.at(2));
  EXPECT_EQ(t.list.firstItem, NoRegion);
  EXPECT_EQ(t.list.lastItem, NoRegion);
  EXPECT_EQ(t.at(2)->nextId, NoRegion);
  EXPECT_EQ(t.at(2)->prevId, NoRegion);
  EXPECT_EQ(t.count, 0);
  EXPECT_EQ(t.list.dequeueHead(t.base()), nullptr);
  EXPECT_EQ(t.count, 0);
}

TEST(AllocManagerList, DequeueItemFromEachPosition)
{
  struct
  {
    int item;
    std::vector<RegionId> left;
  } cases[] = {{5, {1, 3}}, {1, {5, 3}}, {3, {1, 5}}};
  for (auto &c : cases)
  {
    ListFixture t(6);
    t.add(1);
    t.add(5);
    t.add(3);
    ASSERT_EQ(t.order(), (std::vector<RegionId>{1, 5, 3}));
    t.list.dequeueItem(t.base(), t.at(c.item));
    EXPECT_EQ(t.order(), c.left) << c.item;
    EXPECT_EQ(t.at(c.item)->nextId, NoRegion);
    EXPECT_EQ(t.at(c.item)->prevId, NoRegion);
    // The list takes the item back at its tail.
    t.add(c.item);
    std::vector<RegionId> back = c.left;
    back.push_back(static_cast<RegionId>(c.item));
    EXPECT_EQ(t.order(), back);
  }
}

TEST(AllocManagerList, BrokenLinksEndTheDaemon)
{
  ListFixture t(4);
  t.add(0);
  t.add(1);
  EXPECT_DEATH(t.list.dequeueItem(t.base(), t.at(3)), "isOnList\\(headP, itemP\\)");
  // A loop: the last record points back at the first.
  t.at(1)->nextId = 0;
  EXPECT_DEATH(t.list.countItems(t.base(), 4), "count <= maxItems");
  t.at(1)->nextId = 7;
  EXPECT_DEATH(t.list.countItems(t.base(), 4), "\\(i >= 0\\) && \\(i < maxItems\\)");
  t.at(1)->nextId = NoRegion;
  t.count = 0;
  EXPECT_DEATH(t.list.dequeueHead(t.base()), "\\*countP > 0");
}

TEST(AllocManagerList, FindBestItemCoversTheWantedGroups)
{
  // Records covering {1}, {1,2} with 10 free and {1,2} with 50 free.
  struct
  {
    AllocMask want;
    unsigned isData;
    int expect;  // -1: none
    std::vector<RegionId> left;
  } cases[] = {
      {maskOf({1, 2}), 1, 1, {0, 2}},     // the second covers both: taken at once
      {maskOf({1, 2, 3}), 1, 2, {0, 1}},  // none covers all: equal score, more free space
      {maskOf({1}), 1, 0, {1, 2}},        // the first covers all
      {maskOf({1, 2, 3}), 0, 1, {0, 2}},  // by metadata: equal score and free space, the earlier
      {maskOf({4}), 1, -1, {0, 1, 2}},    // no shared group
      {AllocMask(), 1, -1, {0, 1, 2}},    // an empty wish finds nothing
  };
  for (auto &c : cases)
  {
    ListFixture t(3);
    AllocMask groups[] = {maskOf({1}), maskOf({1, 2}), maskOf({1, 2})};
    int64_t free[] = {100, 10, 50};
    for (int i = 0; i < 3; i++)
    {
      t.at(i)->dataFGAvail = t.at(i)->metaFGAvail = groups[i];
      t.at(i)->freeData = free[i];
      t.at(i)->status = statusOf(1);
      t.add(i);
    }
    AllocManagerRegion *r = t.list.findBestItem(t.base(), 0, c.isData, c.want, statusOf(0x7));
    EXPECT_EQ(r, c.expect < 0 ? nullptr : t.at(c.expect)) << c.want.mask << " " << c.isData;
    EXPECT_EQ(t.order(), c.left);
    for (int i = 0; i < 3; i++)
      EXPECT_EQ(t.at(i)->cursorAccess.mask, 0u) << "no cursor marks nothing";
  }
}

TEST(AllocManagerList, FindBestItemMarksWhatACursorCannotUse)
{
  ListFixture t(4);
  // 0: wrong status; 1: no wanted group; 2 and 3 suitable, 3 with more space.
  uint32_t status[] = {AllocFlags::Failed, 1, 1, 1};
  AllocMask groups[] = {maskOf({1}), maskOf({5}), maskOf({1}), maskOf({1})};
  int64_t free[] = {500, 500, 10, 20};
  for (int i = 0; i < 4; i++)
  {
    t.at(i)->status = statusOf(status[i]);
    t.at(i)->dataFGAvail = groups[i];
    t.at(i)->freeData = free[i];
    t.add(i);
  }
  const AllocFlags want = statusOf(0x7);
  EXPECT_EQ(t.list.findBestItem(t.base(), 5, 1, maskOf({1, 2}), want), t.at(3));
  // The unsuitable ones and the winner carry bit 5; the loser does not.
  uint32_t marks[] = {1u << 5, 1u << 5, 0, 1u << 5};
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(t.at(i)->cursorAccess.mask, marks[i]) << i;
  EXPECT_EQ(t.list.findBestItem(t.base(), 5, 1, maskOf({1, 2}), want), t.at(2));
  EXPECT_EQ(t.list.findBestItem(t.base(), 5, 1, maskOf({1, 2}), want), nullptr);
  // Another cursor still looks at the skipped ones; the empty wish marks
  // everything it looked at.
  EXPECT_EQ(t.list.findBestItem(t.base(), 6, 1, AllocMask(), want), nullptr);
  EXPECT_EQ(t.at(0)->cursorAccess.mask, (1u << 5) | (1u << 6));
  EXPECT_EQ(t.at(1)->cursorAccess.mask, (1u << 5) | (1u << 6));
  EXPECT_DEATH(t.list.findBestItem(t.base(), 32, 1, maskOf({1}), want), "\\(i >= 0\\) && \\(i < 32\\)");
}

// ---- Node table

namespace {

NodeAddr node(int i)
{
  return NodeAddr(i);
}

}  // namespace

TEST(AllocManagerNodeTable, InsertFindAndRefuse)
{
  AllocManagerNodeList nl;
  ASSERT_EQ(nl.expand(2), E_OK);
  AllocManagerNode *n5 = nl.insertNode(node(5));
  ASSERT_NE(n5, nullptr);
  EXPECT_GE(nl.count, 6);
  EXPECT_EQ(n5->ship, 5);
  EXPECT_EQ(n5->status, NodeUnavailable);
  EXPECT_EQ(nl.findNode(node(5)), n5);
  // Addresses that name no node of the table's cluster find and make no
  // record.
  NodeAddr refused[] = {NodeAddr(), NodeAddr(static_cast<int32_t>(0x00010005)), NodeAddr(0x01000005),
                        NodeAddr(4096), NodeAddr(static_cast<int32_t>(0xFF800000))};
  for (NodeAddr a : refused)
  {
    EXPECT_EQ(nl.findNode(a), nullptr) << a.value();
    EXPECT_EQ(nl.insertNode(a), nullptr) << a.value();
  }
  EXPECT_EQ(nl.findNode(node(4)), nullptr);
  EXPECT_EQ(nl.findNode(node(900)), nullptr);
  EXPECT_DEATH(nl.insertNode(node(5)), "perNodePP\\[nodeIndex\\] == __null");
}

TEST(AllocManagerNodeTable, ShipTargetRoundRobin)
{
  struct
  {
    int status[4];
    int free[4];
    int from;
    std::vector<int> picks;  // successive answers, -1 none
  } cases[] = {
      {{1, 1, 4, 1}, {0, 0, 0, 0}, 0, {2, 2}},     // one capable node, chosen again
      {{1, 4, 1, 4}, {0, 0, 0, 0}, 0, {1, 3, 1}},  // round-robin after the last choice
      {{1, 1, 1, 1}, {0, 0, 3, 0}, 0, {2}},        // free regions reported count too
      {{4, 1, 1, 1}, {0, 0, 0, 0}, 0, {-1}},       // only the asker itself
      {{1, 1, 1, 1}, {0, 0, 0, 0}, 2, {-1}},
  };
  for (auto &c : cases)
  {
    AllocManagerNodeList nl;
    for (int i = 0; i < 4; i++)
    {
      AllocManagerNode *n = nl.insertNode(node(i));
      ASSERT_NE(n, nullptr);
      n->status = c.status[i];
      n->free = c.free[i];
    }
    for (int want : c.picks)
      EXPECT_EQ(nl.findShipTarget(node(c.from)), want < 0 ? NodeAddr() : node(want));
    if (c.picks.back() >= 0)
    {
      EXPECT_EQ(nl.findNode(node(c.from))->ship, c.picks.back());
    }
  }
  AllocManagerNodeList nl;
  EXPECT_EQ(nl.findShipTarget(node(1)), NodeAddr()) << "an asker without a record";
  EXPECT_DEATH(nl.findShipTarget(NodeAddr()), "fromNode != NodeAddr");
}

TEST(AllocManagerNodeTable, CursorTargetWalksTheRegionOwners)
{
  AllocManagerNodeList nl;
  // Node 0 asks; 1 is Unavailable, 2, 4 and 5 own regions, 3 owns none.
  int status[] = {4, 1, 4, 3, 2, 4};
  int nReg[] = {5, 9, 1, 0, 2, 3};
  for (int i = 0; i < 6; i++)
  {
    AllocManagerNode *n = nl.insertNode(node(i));
    n->status = status[i];
    n->nReg = nReg[i];
  }
  const unsigned bit = 7;
  std::vector<int> seen;
  for (;;)
  {
    NodeAddr t = nl.findCursorTarget(node(0), bit);
    if (t == NodeAddr())
      break;
    seen.push_back(static_cast<int>(t.value()));
    nl.findNode(t)->cAcc.setBitTrue(bit);  // the caller marks the one it tried
    ASSERT_LE(seen.size(), 6u);
  }
  EXPECT_EQ(seen, (std::vector<int>{2, 4, 5}));
  // Without a cursor bit the marks do not count; the search starts after
  // the asker.
  EXPECT_EQ(nl.findCursorTarget(node(4), 0), node(5));
  EXPECT_EQ(nl.findCursorTarget(node(5), 0), node(0));
  // Forgetting the cursor's marks opens the owners again.
  nl.resetCursorAccess(1, bit);
  EXPECT_EQ(nl.findCursorTarget(node(0), bit), node(2));
  nl.findNode(node(2))->cAcc.mask = 0xF0;
  nl.findNode(node(2))->cAct.mask = 0x0F;
  nl.resetCursorAccess(0, 0);
  nl.resetCursorActive(1, 1);
  EXPECT_EQ(nl.findNode(node(2))->cAcc.mask, 0u);
  EXPECT_EQ(nl.findNode(node(2))->cAct.mask, 0x0Du);
}
