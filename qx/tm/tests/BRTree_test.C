// Byte-range trees: insertion and merging, removal, the node stack, range
// grants and downgrades over existing holders, traversal and the checks of
// servers and clients; and a randomised run against a plain model.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "qx/tasking/tests/assertText.h"
#include "qx/tm/tests/tmTestSupport.h"
#include "qx/tm/tmrpc/Copyset.h"

namespace {

struct Range
{
  uint64_t start;
  uint64_t end;
  std::map<int, int> holders;  // holder -> mode
  bool operator==(const Range &o) const = default;
};

std::string show(const std::vector<Range> &v)
{
  std::string s;
  for (const Range &r : v)
  {
    s += "[" + std::to_string(r.start) + "," + (r.end == BR_INF ? std::string("INF") : std::to_string(r.end)) + "]{";
    for (auto [h, m] : r.holders)
      s += std::to_string(h) + (m == br_xw ? "x " : "r ");
    s += "} ";
  }
  return s;
}

class BRTreeTest : public TmSegmentTest
{
 protected:
  void TearDown() override
  {
    for (BRTree *tP : trees)
      delete tP;
    TmSegmentTest::TearDown();
  }
  BRTree *newTree(int isClient)
  {
    BRTree *tP = new (isClient) BRTree(isClient);
    trees.push_back(tP);
    return tP;
  }
  void dropTree(BRTree *tP)
  {
    std::erase(trees, tP);
    delete tP;
  }
  BRTreeNode *node(BRTree *tP, uint64_t s, uint64_t e, int mode, int holder)
  {
    return new (BRTreeNode::btnAllocMem(static_cast<int>(tP->btIsClient)))
      BRTreeNode(s, e, mode, holder, static_cast<int>(tP->btIsClient));
  }

  static void collect(BRTreeNode *nP, void *argP, int)
  {
    auto *vP = static_cast<std::vector<Range> *>(argP);
    Range r{uint64_t(nP->btnStart), uint64_t(nP->btnEnd), {}};
    if (nP->btnHolderType == HOLDER_XW)
      r.holders[static_cast<int32_t>(nP->btnHolders)] = br_xw;
    int cursor = 0;
    int16_t id;
    for (nP->btnNextROHolder(&cursor, &id); id != -1; nP->btnNextROHolder(&cursor, &id))
      r.holders[id] = br_ro;
    vP->push_back(r);
  }
  static std::vector<Range> ranges(BRTree *tP)
  {
    std::vector<Range> v;
    EXPECT_EQ(tP->btTraverse(0, BR_INF, collect, &v, 0), E_OK);
    return v;
  }

  // Red-black rules, links, order, counts; the black height of the subtree.
  int checkSubtree(BRTree *tP, BRTreeNode *nP, BRTreeNode *parentP, int *countP)
  {
    BRTreeNode *nilP = tP->nil();
    if (nP == nilP)
      return 1;
    (*countP)++;
    EXPECT_EQ(nP->parent(), parentP);
    EXPECT_LE(uint64_t(nP->btnStart), uint64_t(nP->btnEnd));
    EXPECT_EQ(nP->btnIsClient, tP->btIsClient);
    if (nP->btnColor == BTN_RED)
    {
      EXPECT_EQ(nP->left()->btnColor, BTN_BLACK);
      EXPECT_EQ(nP->right()->btnColor, BTN_BLACK);
    }
    switch (nP->btnHolderType)
    {
      case HOLDER_NONE:
        ADD_FAILURE() << "a node without holder in the tree";
        break;
      case HOLDER_RO_LIST:
        EXPECT_GE(nP->btnList()->hlNHolders, 2);
        break;
      case HOLDER_RO_BITMAP:
        EXPECT_GE(nP->btnBitmap()->hbNHolders, 5);
        break;
      default:
        break;
    }
    int lh = checkSubtree(tP, nP->left(), nP, countP);
    int rh = checkSubtree(tP, nP->right(), nP, countP);
    EXPECT_EQ(lh, rh);
    return lh + (nP->btnColor == BTN_BLACK ? 1 : 0);
  }
  void checkTree(BRTree *tP, int32_t counter, bool merged = true)
  {
    EXPECT_EQ(tP->nil()->btnColor, BTN_BLACK);
    EXPECT_EQ(tP->root()->btnColor, BTN_BLACK);
    int count = 0;
    checkSubtree(tP, tP->root(), tP->nil(), &count);
    EXPECT_EQ(tP->btNRanges, count);
    EXPECT_EQ(counter, count);
    std::vector<Range> v = ranges(tP);
    for (size_t i = 1; i < v.size(); i++)
    {
      EXPECT_LT(v[i - 1].end, v[i].start);
      if (merged && v[i - 1].end + 1 == v[i].start)
      {
        EXPECT_NE(v[i - 1].holders, v[i].holders) << "touching equal neighbours: " << show(v);
      }
    }
  }

  std::vector<BRTree *> trees;
};

TEST_F(BRTreeTest, InsertionMergesTouchingEqualNeighbours)
{
  BRTree *tP = newTree(0);
  int32_t counter = 0;
  ASSERT_EQ(tP->btInsertNode(node(tP, 0, 99, br_ro, 2), &counter), 0);
  ASSERT_EQ(tP->btInsertNode(node(tP, 100, 199, br_ro, 2), &counter), 0);
  EXPECT_EQ(ranges(tP), (std::vector<Range>{{0, 199, {{2, br_ro}}}}));
  EXPECT_EQ(tP->btNRanges, 1);
  EXPECT_EQ(counter, 1);

  ASSERT_EQ(tP->btInsertNode(node(tP, 300, 399, br_ro, 2), &counter), 0);
  ASSERT_EQ(tP->btInsertNode(node(tP, 200, 299, br_ro, 2), &counter), 0);  // merges both sides
  EXPECT_EQ(ranges(tP), (std::vector<Range>{{0, 399, {{2, br_ro}}}}));
  EXPECT_EQ(counter, 1);
  EXPECT_EQ(fs.seg()->totalBRTreeNodes, 1);
  EXPECT_EQ(inUse(spServerBRTreeNode), 1);

  // An overlap leaves tree, node and every counter as they were.
  BRTreeNode *nP = node(tP, 350, 449, br_ro, 2);
  EXPECT_EQ(tP->btInsertNode(nP, &counter), -1);
  EXPECT_EQ(tP->btNRanges, 1);
  EXPECT_EQ(counter, 1);
  EXPECT_EQ(fs.seg()->totalBRTreeNodes, 1);
  BRTreeNode::btnFree(nP);

  // A range starting at 0 or ending at all ones has no neighbour there.
  BRTree *t2P = newTree(0);
  int32_t c2 = 0;
  ASSERT_EQ(t2P->btInsertNode(node(t2P, 0, BR_INF, br_xw, 4), &c2), 0);
  EXPECT_EQ(t2P->btClassify(), 2);
  EXPECT_EQ(tP->btClassify(), 3);
  EXPECT_EQ(newTree(1)->btClassify(), 0);
}

TEST_F(BRTreeTest, ExactRangesConvertBetweenModes)
{
  struct Case
  {
    int oldMode, oldHolder, newMode, newHolder;
    int result;
    std::map<int, int> holders;
  } cases[] = {
    {br_ro, 2, br_ro, 3, 0, {{2, br_ro}, {3, br_ro}}},
    {br_ro, 2, br_xw, 2, 0, {{2, br_xw}}},
    {br_xw, 2, br_ro, 2, 0, {{2, br_xw}}},
    {br_xw, 2, br_xw, 2, 0, {{2, br_xw}}},
    {br_xw, 2, br_ro, 3, -1, {{2, br_xw}}},
    {br_ro, 2, br_xw, 3, -1, {{2, br_ro}}},
  };
  for (const Case &c : cases)
  {
    BRTree *tP = newTree(0);
    int32_t counter = 0;
    ASSERT_EQ(tP->btInsertNode(node(tP, 0, 99, c.oldMode, c.oldHolder), &counter), 0);
    BRTreeNode *nP = node(tP, 0, 99, c.newMode, c.newHolder);
    EXPECT_EQ(tP->btInsertNode(nP, &counter), c.result);
    if (c.result != 0)
      BRTreeNode::btnFree(nP);
    EXPECT_EQ(ranges(tP), (std::vector<Range>{{0, 99, c.holders}}));
    EXPECT_EQ(counter, 1);
    BRTreeNode key(50, 50, br_nl, -1, 0);
    EXPECT_EQ(tP->btDeleteNode(&key, true, &counter), nullptr);
    dropTree(tP);
  }
  EXPECT_EQ(inUse(spServerBRTreeNode), 0);
  EXPECT_EQ(fs.seg()->totalBRTreeNodes, 0);
}

// A holder that has a range in xw and is granted ro over the same range
// (or a wider one) keeps xw where it had it: on a server and on a client.
TEST_F(BRTreeTest, AnRoGrantKeepsTheHoldersOwnXw)
{
  for (int isClient : {0, 1})
  {
    BRTree *tP = newTree(isClient);
    int32_t counter = 0;
    ASSERT_EQ(tP->btInsertRange(0, BR_INF, br_xw, 2, &counter), E_OK);
    ASSERT_EQ(tP->btInsertRange(0, BR_INF, br_ro, 2, &counter), E_OK);
    EXPECT_EQ(ranges(tP), (std::vector<Range>{{0, BR_INF, {{2, br_xw}}}})) << isClient;
    ASSERT_EQ(tP->btInsertRange(0, 8191, br_xw, 2, &counter), E_OK);
    ASSERT_EQ(tP->btInsertRange(0, 8191, br_ro, 2, &counter), E_OK);
    EXPECT_EQ(ranges(tP), (std::vector<Range>{{0, BR_INF, {{2, br_xw}}}})) << isClient;
    checkTree(tP, counter);
    dropTree(tP);
  }
}

TEST_F(BRTreeTest, RemovingANodeWithTwoChildrenHandsBackItsSuccessor)
{
  BRTree *tP = newTree(0);
  int32_t counter = 0;
  for (uint64_t s : {100, 0, 200, 300})
    ASSERT_EQ(tP->btInsertNode(node(tP, s, s + 49, br_ro, static_cast<int>(s)), &counter), 0);
  BRTreeNode *rootP = tP->root();
  ASSERT_EQ(uint64_t(rootP->btnStart), 100u);
  BRTreeNode *succP = tP->btSuccessor(rootP);
  BRTreeNode key(100, 100, br_nl, -1, 0);
  BRTreeNode *gotP = tP->btDeleteNode(&key, false, &counter);
  EXPECT_EQ(gotP, succP);  // the object that held [200, 249]
  EXPECT_EQ(uint64_t(rootP->btnStart), 200u);
  EXPECT_EQ(rootP->btnGetMode(200), br_ro);
  EXPECT_EQ(counter, 3);
  BRTreeNode::btnFree(gotP);
  checkTree(tP, counter);
  BRTreeNode miss(1000, 2000, br_nl, -1, 0);
  EXPECT_EQ(tP->btDeleteNode(&miss, true, &counter), nullptr);

  tP->btDeleteAll(&counter);
  EXPECT_EQ(tP->btNRanges, 0);
  EXPECT_EQ(counter, 0);
  tP->btDeleteAll(&counter);
  EXPECT_EQ(fs.seg()->totalBRTreeNodes, 0);
}

TEST_F(BRTreeTest, StackGrowsByBlocksAndReusesThem)
{
  Stack s;
  BRTreeNode n(0);
  for (int i = 0; i < 14; i++)
    ASSERT_EQ(s.push(&n, false), E_OK);
  EXPECT_EQ(s.first.nextP, nullptr);
  ASSERT_EQ(s.push(&n, false), E_OK);  // the fifteenth
  StackBlock *secondP = s.first.nextP;
  ASSERT_NE(secondP, nullptr);
  EXPECT_EQ(s.topBlockP, secondP);
  BRTreeNode *outP;
  s.pop(&outP);
  EXPECT_EQ(s.topBlockP, &s.first);
  ASSERT_EQ(s.push(&n, false), E_OK);
  EXPECT_EQ(s.first.nextP, secondP);  // kept and reused
  for (int i = 0; i < 15; i++)
    s.pop(&outP);
  EXPECT_TRUE(s.isEmpty());
  EXPECT_DEATH(s.pop(&outP), quoted("topBlockP != NULL"));
  EXPECT_DEATH((void)s.push(nullptr, false), quoted("btnP != __null"));
}

TEST_F(BRTreeTest, RangeGrantsAndDowngrades)
{
  {
    BRTree *tP = newTree(1);
    int32_t counter = 0;
    ASSERT_EQ(tP->btInsertRange(0, 99, br_ro, 7, &counter), E_OK);
    ASSERT_EQ(tP->btInsertRange(50, 149, br_xw, 7, &counter), E_OK);
    EXPECT_EQ(ranges(tP), (std::vector<Range>{{0, 49, {{7, br_ro}}}, {50, 149, {{7, br_xw}}}}));
    ASSERT_EQ(tP->btDowngradeRange(0, BR_INF, br_nl, 7, &counter), E_OK);
    EXPECT_EQ(tP->btNRanges, 0);
    EXPECT_EQ(counter, 0);
  }
  BRTree *tP = newTree(0);
  int32_t counter = 0;
  ASSERT_EQ(tP->btInsertRange(0, 99, br_ro, 2, &counter), E_OK);
  ASSERT_EQ(tP->btInsertRange(50, 149, br_ro, 3, &counter), E_OK);
  EXPECT_EQ(ranges(tP), (std::vector<Range>{{0, 49, {{2, br_ro}}},
                                           {50, 99, {{2, br_ro}, {3, br_ro}}},
                                           {100, 149, {{3, br_ro}}}}));
  checkTree(tP, counter);
  // Held at an equal or higher mode: nothing changes.
  ASSERT_EQ(tP->btInsertRange(60, 70, br_ro, 2, &counter), E_OK);
  EXPECT_EQ(tP->btNRanges, 3);
  EXPECT_EQ(tP->btDowngradeRange(200, 300, br_nl, 2, &counter), -2);
  EXPECT_EQ(tP->btDowngradeRange(0, 99, br_nl, 9, &counter), -2);
  ASSERT_EQ(tP->btDowngradeRange(0, BR_INF, br_nl, 3, &counter), E_OK);
  EXPECT_EQ(ranges(tP), (std::vector<Range>{{0, 99, {{2, br_ro}}}}));
  ASSERT_EQ(tP->btDowngradeRange(40, 59, br_nl, 2, &counter), E_OK);
  EXPECT_EQ(ranges(tP), (std::vector<Range>{{0, 39, {{2, br_ro}}}, {60, 99, {{2, br_ro}}}}));
  checkTree(tP, counter);

  // No merging across modes; nothing after a range that ends at all ones.
  BRTree *t2P = newTree(0);
  int32_t c2 = 0;
  ASSERT_EQ(t2P->btInsertRange(10, 19, br_xw, 2, &c2), E_OK);
  ASSERT_EQ(t2P->btInsertRange(0, 29, br_ro, 2, &c2), E_OK);
  EXPECT_EQ(ranges(t2P), (std::vector<Range>{{0, 9, {{2, br_ro}}}, {10, 19, {{2, br_xw}}},
                                            {20, 29, {{2, br_ro}}}}));
  ASSERT_EQ(t2P->btInsertRange(25, BR_INF, br_ro, 2, &c2), E_OK);
  ASSERT_EQ(t2P->btInsertRange(100, BR_INF, br_ro, 2, &c2), E_OK);
  EXPECT_EQ(ranges(t2P), (std::vector<Range>{{0, 9, {{2, br_ro}}}, {10, 19, {{2, br_xw}}},
                                            {20, BR_INF, {{2, br_ro}}}}));
  checkTree(t2P, c2);
}

TEST_F(BRTreeTest, TraversalAndTheServerAndClientChecks)
{
  BRTree *tP = newTree(0);
  int32_t counter = 0;
  ASSERT_EQ(tP->btInsertRange(0, 99, br_ro, 1, &counter), E_OK);
  ASSERT_EQ(tP->btInsertRange(100, 149, br_ro, 2, &counter), E_OK);
  ASSERT_EQ(tP->btInsertRange(150, 300, br_ro, 3, &counter), E_OK);
  std::vector<Range> seen;
  ASSERT_EQ(tP->btTraverse(100, 199, collect, &seen, 0), E_OK);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].start, 100u);
  EXPECT_EQ(seen[1].start, 150u);

  // Node 2 holds xw on [50, 59] and ro on [500, 599]: an xw request of node
  // 1 for [100, 199] wanting [0, 999] conflicts with nothing it needs.
  BRTree *sP = newTree(0);
  int32_t sc = 0;
  ASSERT_EQ(sP->btInsertRange(50, 59, br_xw, 2, &sc), E_OK);
  ASSERT_EQ(sP->btInsertRange(500, 599, br_ro, 2, &sc), E_OK);
  ServerRangeCheckInfo info{br_xw, 1, 100, 199, 0, 999, nullptr};
  ASSERT_EQ(sP->btTraverse(info.desStart, info.desEnd, btnCheckAndTrimServerRange, &info, 0), E_OK);
  EXPECT_EQ(info.copysetP, nullptr);
  EXPECT_EQ(info.desStart, 60u);
  EXPECT_EQ(info.desEnd, 499u);
  ASSERT_EQ(sP->btInsertRange(150, 159, br_xw, 2, &sc), E_OK);
  info = ServerRangeCheckInfo{br_xw, 1, 100, 199, 0, 999, nullptr};
  ASSERT_EQ(sP->btTraverse(info.desStart, info.desEnd, btnCheckAndTrimServerRange, &info, 0), E_OK);
  ASSERT_NE(info.copysetP, nullptr);
  EXPECT_EQ(info.copysetP->csCount, 1);
  EXPECT_TRUE(info.copysetP->csContains(2));
  delete info.copysetP;

  ServerPrefetchTraversalInfo_t pre{br_ro, 1, 0, 999, 0};
  EXPECT_EQ(sP->btTraverseConflict(0, 999, btnCheckServerRange, &pre, 0), 1);
  pre = ServerPrefetchTraversalInfo_t{br_ro, 2, 0, 999, 0};
  EXPECT_EQ(sP->btTraverseConflict(0, 999, btnCheckServerRange, &pre, 0), 0);

  // Client: [0, 99] ro and [100, 199] xw cover [0, 199] for ro.
  BRTree *cP = newTree(1);
  int32_t cc = 0;
  ASSERT_EQ(cP->btInsertRange(0, 99, br_ro, 5, &cc), E_OK);
  ASSERT_EQ(cP->btInsertRange(100, 199, br_xw, 5, &cc), E_OK);
  ClientCachedRangeInfo ci{0, 199, br_ro, 5, 0, 0};
  ASSERT_EQ(cP->btTraverse(0, 199, btnCheckClientCachedRange, &ci, 0), E_OK);
  EXPECT_EQ(ci.coveredEnd, 199u);
  ASSERT_EQ(cP->btDowngradeRange(100, 109, br_nl, 5, &cc), E_OK);
  ci = ClientCachedRangeInfo{0, 199, br_ro, 5, 0, 0};
  ASSERT_EQ(cP->btTraverse(0, 199, btnCheckClientCachedRange, &ci, 0), E_OK);
  EXPECT_EQ(ci.coveredEnd, 99u);
}

TEST_F(BRTreeTest, DumpLines)
{
  BRTree *tP = newTree(0);
  int32_t counter = 0;
  ASSERT_EQ(tP->btInsertRange(0x10, 0x1F, br_xw, 3, &counter), E_OK);
  ASSERT_EQ(tP->btInsertRange(0x40, BR_INF, br_ro, 1, &counter), E_OK);
  for (int id = 2; id <= 14; id++)
    ASSERT_EQ(tP->btInsertRange(0x40, BR_INF, br_ro, id, &counter), E_OK);
  BRTreeNode *rootP = tP->root();
  BRTreeNode *rightP = rootP->right();
  char line[512];
  testing::internal::CaptureStdout();
  rootP->btnPrint();
  rightP->btnPrint();
  std::string out = testing::internal::GetCapturedStdout();
  snprintf(line, sizeof(line),
           "          %08lX: BLK R %lX (%lX) [10,1F] mode XW node <3>\n"
           "          %08lX: RED P %lX (%lX) [40,INF] mode RO bitmap 0x%lX 14 nodes: <1> <2> <3> <4>\n"
           "            <5> <6> <7> <8> <9> <10> <11> <12>\n"
           "            <13> <14>\n",
           (unsigned long)addrLowWord(rootP), (unsigned long)addrLowWord(rightP), (unsigned long)rootP->btnRightP.stored(),
           (unsigned long)addrLowWord(rightP), (unsigned long)addrLowWord(rootP), (unsigned long)rightP->btnParentP.stored(),
           (unsigned long)rightP->btnHolders);
  EXPECT_EQ(out, line);
}

// Thousands of grants and downgrades by several holders on a server tree
// (and by one holder on a client tree), against a model that keeps every
// holder's mode per unit: cells 0 to 299 are single bytes, cell 300 stands
// for [300, all ones].  After each step every byte of the tree has the
// model's holders and the tree's invariants hold.  A grant of exactly an
// existing range is absorbed by that node without looking at its
// neighbours, so the tree may keep two touching ranges with equal holders
// where the model has one run; it never has fewer ranges than runs.  No
// grant lowers what its holder has, that absorption included.
class BRTreeModel
{
 public:
  static const int kCells = 301;
  std::vector<std::map<int, int>> cells = std::vector<std::map<int, int>>(kCells);

  static int cellOf(uint64_t b) { return b >= 300 ? 300 : static_cast<int>(b); }
  bool mayGrant(int s, int e, int mode, int holder) const
  {
    for (int c = s; c <= e; c++)
      for (auto [h, m] : cells[c])
        if (h != holder && IsBRConflict(mode, m))
          return false;
    return true;
  }
  void grant(int s, int e, int mode, int holder)
  {
    for (int c = s; c <= e; c++)
      if (cells[c][holder] < mode)
        cells[c][holder] = mode;
  }
  bool downgrade(int s, int e, int mode, int holder)
  {
    bool any = false;
    for (int c = s; c <= e; c++)
    {
      auto it = cells[c].find(holder);
      if (it == cells[c].end())
        continue;
      any = true;
      if (mode == br_nl)
        cells[c].erase(it);
      else if (it->second > mode)
        it->second = mode;
    }
    return any;
  }
  // The cells of a list of ranges.
  static std::vector<std::map<int, int>> cellsOf(const std::vector<Range> &v)
  {
    std::vector<std::map<int, int>> c(kCells);
    for (const Range &r : v)
      for (int i = cellOf(r.start); i <= cellOf(r.end); i++)
        c[i] = r.holders;
    return c;
  }
  std::vector<Range> runs() const
  {
    std::vector<Range> v;
    for (int c = 0; c < kCells; c++)
    {
      if (cells[c].empty())
        continue;
      if (!v.empty() && v.back().end + 1 == static_cast<uint64_t>(c) && v.back().holders == cells[c])
        v.back().end = c;
      else
        v.push_back(Range{static_cast<uint64_t>(c), static_cast<uint64_t>(c), cells[c]});
    }
    if (!v.empty() && v.back().end == 300)
      v.back().end = BR_INF;
    return v;
  }
};

TEST_F(BRTreeTest, RandomGrantsAndDowngradesMatchAModel)
{
  for (int isClient : {0, 1})
  {
    std::mt19937 rng(isClient ? 2024 : 26);
    const int holders[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 300, 3000, 4095, 9};
    BRTree *tP = newTree(isClient);
    int32_t counter = 0;
    int32_t totalBefore = fs.seg()->totalBRTreeNodes;  // a dropped tree leaves its count
    BRTreeModel model;
    int grants = 0, downgrades = 0, refused = 0, unmerged = 0;
    for (int step = 0; step < 3000; step++)
    {
      int s = static_cast<int>(rng() % 301);
      bool toEnd = s == 300 || rng() % 8 == 0;
      int e = toEnd ? 300 : s + static_cast<int>(rng() % std::min(60, 300 - s));
      uint64_t start = static_cast<uint64_t>(s);
      uint64_t end = toEnd ? BR_INF : static_cast<uint64_t>(e);
      int holder = isClient ? 5 : holders[rng() % 13];
      int op = static_cast<int>(rng() % 10);
      if (op < 6)
      {
        int mode = rng() % 3 == 0 ? br_xw : br_ro;
        if (!model.mayGrant(s, e, mode, holder))
        {
          refused++;
          continue;
        }
        ASSERT_EQ(tP->btInsertRange(start, end, mode, holder, &counter), E_OK);
        model.grant(s, e, mode, holder);
        grants++;
      }
      else
      {
        int mode = rng() % 2 == 0 ? br_nl : br_ro;
        bool any = model.downgrade(s, e, mode, holder);
        ASSERT_EQ(tP->btDowngradeRange(start, end, mode, holder, &counter), any ? E_OK : -2);
        downgrades++;
      }
      std::vector<Range> want = model.runs();
      std::vector<Range> got = ranges(tP);
      ASSERT_TRUE(BRTreeModel::cellsOf(got) == model.cells)
        << "step " << step << "\n got  " << show(got) << "\n want " << show(want);
      ASSERT_GE(got.size(), want.size());
      if (got.size() > want.size())
        unmerged++;
      checkTree(tP, counter, false);
      if (HasFailure())
        return;
      ASSERT_EQ(fs.seg()->totalBRTreeNodes - totalBefore, counter);
      ASSERT_EQ(inUse(isClient ? spClientBRTreeNode : spServerBRTreeNode), counter);
    }
    EXPECT_GT(grants, 1000);
    EXPECT_GT(downgrades, 800);
    EXPECT_EQ(refused > 0, isClient == 0);  // one holder never conflicts with itself
    EXPECT_LT(unmerged, 300);  // the exact-range case only
    dropTree(tP);
    EXPECT_EQ(inUse(spServerHolderList), 0);
    EXPECT_EQ(inUse(spServerHolderBitmap), 0);
    EXPECT_EQ(inUse(spServerBRTreeNode) + inUse(spClientBRTreeNode), 0);
  }
}

}  // namespace
