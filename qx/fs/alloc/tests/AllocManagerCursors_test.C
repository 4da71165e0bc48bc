// The allocation manager's cursor table over a manager of a few nodes and
// two pools of regions: ids, sharing, reuse and reassignment of slots,
// waiting for a free slot, closes, access marks and working nodes, and the
// invariants after random opens and closes.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <vector>

#include "qx/fs/alloc/AllocMgrCursors.h"

namespace {

class Host : public AllocMgrCursorHost
{
 public:
  struct Region
  {
    int32_t pool;
    NodeAddr owner;
    AllocMask access;
  };

  std::map<uint32_t, AllocMgrNodeCursorState> nodes;
  std::vector<Region> regions;
  Errno createErr = E_OK;
  bool panicked = false, terminated = false, running = false, locked = false;
  AMRealTime clock = 1000;
  AMTime amTime = 50;
  int waits = 0, wakes = 0;
  std::vector<uint32_t> shippingEnded;
  std::function<void()> onWait;

  AllocMgrNodeCursorState *cursorNode(NodeAddr node, bool create, Errno *errP) override
  {
    auto it = nodes.find(node.value());
    if (it != nodes.end())
      return &it->second;
    if (!create)
      return nullptr;
    if (createErr != E_OK)
    {
      *errP = createErr;
      return nullptr;
    }
    return &nodes[node.value()];
  }
  void forEachCursorNode(AllocMgrNodeVisitor &v) override
  {
    for (auto &n : nodes)
      v.visit(&n.second);
  }
  int cursorNodeCount() override { return static_cast<int>(nodes.size()); }
  void forEachCursorRegion(int32_t poolId, AllocMgrRegionVisitor &v) override
  {
    for (Region &r : regions)
      if (poolId == AllPools || r.pool == poolId)
        v.visit(r.owner, &r.access);
  }
  void cursorShippingEnds(NodeAddr node) override { shippingEnded.push_back(node.value()); }
  bool cursorFsPanicked() override { return panicked; }
  bool cursorManagerTerminated() override { return terminated; }
  bool cursorFreeInfoRunning() override { return running; }
  AMRealTime cursorNow() override { return clock++; }
  AMTime cursorTick() override { return ++amTime; }
  void cursorLock() override
  {
    EXPECT_FALSE(locked);
    locked = true;
  }
  void cursorUnlock() override { locked = false; }
  bool cursorLockHeld() override { return locked; }
  void cursorWait(const char *) override
  {
    waits++;
    locked = false;
    if (onWait)
      onWait();
    locked = true;
  }
  void cursorWakeAll() override { wakes++; }
};

const NodeAddr A(1), B(2), C(3);

class AllocManagerCursors : public ::testing::Test
{
 protected:
  Host host;
  AllocMgrCursors cursors{&host};

  void SetUp() override
  {
    // Pool 0: regions of A, B and nobody; pool 1: one of A.
    host.regions = {{0, A, {}}, {0, B, {}}, {0, NodeAddr(), {}}, {1, A, {}}};
    host.locked = true;  // the manager mutex, held by the caller
  }

  AMCursorId open(NodeAddr node, int disk, int32_t pool = 0, Errno want = E_OK)
  {
    AMCursorId id = 7;
    EXPECT_EQ(cursors.doOpenCursor(node, disk, 1, 1, AllocMask{0xF}, pool, &id), want);
    return id;
  }
  Errno close(NodeAddr node, AMCursorId id, bool keepAccess = false)
  {
    host.locked = false;
    AMTime t = 0;
    AMTime before = host.amTime;
    Errno err = cursors.closeCursor(node, 0, id, keepAccess, &t);
    EXPECT_EQ(t, before + 1);
    EXPECT_FALSE(host.locked);
    host.locked = true;
    return err;
  }
  const AllocMgrNodeCursorState &node(NodeAddr n) { return host.nodes[n.value()]; }
};

TEST_F(AllocManagerCursors, IdsSharingAndJoiningOnce)
{
  EXPECT_EQ(open(A, -1), 0x00010000u);
  EXPECT_EQ(open(A, 3), 0x00010001u);
  EXPECT_EQ(cursors.nDisks, 1);
  // B shares the first cursor; A opening it again counts once.
  EXPECT_EQ(open(B, -1), 0x00010000u);
  EXPECT_EQ(open(A, -1), 0x00010000u);
  EXPECT_EQ(cursors.slot(0).activeCount, 2);
  EXPECT_EQ(cursors.maxInUse, 2);
  EXPECT_EQ(cursors.validateCursorsX(), 2);
  EXPECT_EQ(node(A).cAct.mask, 0x3u);
  EXPECT_EQ(node(B).cAct.mask, 0x1u);
  // The cursor's pool regions owned by the node carry its bit, no others.
  EXPECT_EQ(host.regions[0].access.mask, 0x3u);
  EXPECT_EQ(host.regions[1].access.mask, 0x1u);
  EXPECT_EQ(host.regions[2].access.mask, 0x0u);
  EXPECT_EQ(host.regions[3].access.mask, 0x0u);

  // One of two users closes: the slot stays active.
  EXPECT_EQ(close(B, 0x00010000), E_OK);
  EXPECT_EQ(cursors.slot(0).activeCount, 1);
  EXPECT_EQ(cursors.nCursorsActive, 2);
  EXPECT_EQ(host.regions[1].access.mask, 0x0u);
  EXPECT_EQ(host.shippingEnded, (std::vector<uint32_t>{B.value()}));
  // The last closes: inactive, found again with its id by its attributes.
  EXPECT_EQ(close(A, 0x00010000), E_OK);
  EXPECT_EQ(cursors.nCursorsActive, 1);
  EXPECT_EQ(host.wakes, 1);
  EXPECT_EQ(cursors.findCursorId(-1, 1, 1, AllocMask{0xF}, 0), 0x00010000u);
  EXPECT_EQ(open(C, -1), 0x00010000u);
  EXPECT_EQ(cursors.nOpens, 3);
  EXPECT_EQ(cursors.validateCursorsX(), 2);
}

TEST_F(AllocManagerCursors, ReassignedSlotLosesItsMarksEverywhere)
{
  // All 32 slots assigned by A, then closed keeping their access marks;
  // B holds slot 0's mark too.
  for (int d = 0; d < 32; d++)
    EXPECT_EQ(open(A, d), 0x00010000u | static_cast<uint32_t>(d));
  EXPECT_EQ(open(B, 0), 0x00010000u);
  host.regions[3].access.mask = 0xFFFFFFFF;  // marks in another pool
  for (int d = 0; d < 32; d++)
    EXPECT_EQ(close(A, 0x00010000u | static_cast<uint32_t>(d), true), E_OK);
  EXPECT_EQ(close(B, 0x00010000u, true), E_OK);
  EXPECT_EQ(cursors.nCursorsActive, 0);
  EXPECT_EQ(node(A).cAcc.mask, 0xFFFFFFFFu);

  // New attributes take the least recently activated slot: slot 1 (slot
  // 0 was activated again by B), with its next sequence.
  EXPECT_EQ(open(C, 99), 0x00020001u);
  EXPECT_EQ(node(A).cAcc.mask, 0xFFFFFFFDu);
  EXPECT_EQ(host.regions[0].access.mask, 0xFFFFFFFDu);
  EXPECT_EQ(host.regions[3].access.mask, 0xFFFFFFFDu);  // every pool
  EXPECT_EQ(node(C).cAct.mask, 0x2u);
  // A close naming the old id is stale.
  EXPECT_EQ(close(A, 0x00010001u), E_BADF);
  EXPECT_EQ(cursors.nInvalid, 1);
  EXPECT_EQ(cursors.validateCursorsX(), 1);
}

TEST_F(AllocManagerCursors, SequenceWrapsTo1)
{
  EXPECT_EQ(open(A, -1), 0x00010000u);
  EXPECT_EQ(close(A, 0x00010000u), E_OK);
  for (int i = 1; i < AllocMgrCursors::NSlots; i++)
    cursors.slotToChange(i).activeTime = 5000;  // assigned later than slot 0
  for (int i = 1; i < AllocMgrCursors::NSlots; i++)
    cursors.slotToChange(i).check = 3;
  cursors.slotToChange(0).check = 65535;
  EXPECT_EQ(open(A, 7), 0x00010000u);
}

TEST_F(AllocManagerCursors, AThirtyThirdCursorWaitsForAClose)
{
  for (int d = 0; d < 32; d++)
    open(A, d);
  EXPECT_EQ(cursors.nCursorsActive, 32);

  // While B waits, A's cursor of slot 5 closes.
  host.onWait = [this] { EXPECT_EQ(close(A, 0x00010005u), E_OK); };
  EXPECT_EQ(open(B, 40), 0x00020005u);
  EXPECT_EQ(host.waits, 1);
  EXPECT_EQ(cursors.nWait, 1);
  EXPECT_EQ(cursors.validateCursorsX(), 32);

  struct Case
  {
    const char *name;
    bool panicked, terminated;
    Errno want;
  } cases[] = {{"panicked", true, false, E_PANIC}, {"terminated", false, true, E_NOT_MANAGER}};
  host.onWait = nullptr;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    host.panicked = c.panicked;
    host.terminated = c.terminated;
    EXPECT_EQ(open(C, 41, 0, c.want), 0u);
  }
  EXPECT_EQ(host.waits, 1);

  // A node record that cannot be made: its error, id 0.
  host.panicked = host.terminated = false;
  host.createErr = E_NOMEM;
  EXPECT_EQ(open(NodeAddr(9), 0, 0, E_NOMEM), 0u);
}

TEST_F(AllocManagerCursors, ClosesCheckTheIdAndKeepAccessWhenAsked)
{
  AMCursorId id = open(A, -1);
  open(B, -1);
  struct Case
  {
    const char *name;
    NodeAddr node;
    AMCursorId id;
    bool keep;
    Errno want;
    int closeReqs, invalid, inactive;
  } cases[] = {
    {"id 0", A, 0, false, E_OK, 0, 0, 0},
    {"not yet", A, 0xFFFFFFFFu, false, E_OK, 0, 0, 0},
    {"stale sequence", A, id + 0x10000, false, E_BADF, 1, 1, 0},
    {"index past the table", A, 0x00010020u, false, E_BADF, 1, 1, 0},
    {"node without a record", C, id, false, E_OK, 1, 0, 1},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    int closeReqs = cursors.nCloseReqs, invalid = cursors.nInvalid, inactive = cursors.nInactive;
    EXPECT_EQ(close(c.node, c.id, c.keep), c.want);
    EXPECT_EQ(cursors.nCloseReqs - closeReqs, c.closeReqs);
    EXPECT_EQ(cursors.nInvalid - invalid, c.invalid);
    EXPECT_EQ(cursors.nInactive - inactive, c.inactive);
    EXPECT_EQ(cursors.slot(0).activeCount, 2);
  }
  // Keeping access leaves A's marks; without, B's go.
  EXPECT_EQ(close(A, id, true), E_OK);
  EXPECT_EQ(cursors.nAccess, 1);
  EXPECT_TRUE(node(A).cAcc.isSet(0));
  EXPECT_TRUE(host.regions[0].access.isSet(0));
  EXPECT_FALSE(node(A).cAct.isSet(0));
  EXPECT_EQ(close(B, id, false), E_OK);
  EXPECT_FALSE(node(B).cAcc.isSet(0));
  EXPECT_FALSE(host.regions[1].access.isSet(0));
  EXPECT_EQ(cursors.nCursorsActive, 0);
  EXPECT_EQ(cursors.validateCursorsX(), 0);
}

TEST_F(AllocManagerCursors, AccessMarksFollowFreeSpace)
{
  // Cursors on failure groups 0x1 (slot 0) and 0x6 (slot 1).
  AMCursorId c0 = 0, c1 = 0;
  ASSERT_EQ(cursors.doOpenCursor(A, -1, 1, 1, AllocMask{0x1}, 0, &c0), E_OK);
  ASSERT_EQ(cursors.doOpenCursor(A, -1, 2, 1, AllocMask{0x6}, 0, &c1), E_OK);
  struct Case
  {
    const char *name;
    uint32_t marks, data, meta, want;
  } cases[] = {
    {"no shared group", 0x3, 0x8, 0x0, 0x3},
    {"data in group 0", 0x3, 0x1, 0x0, 0x2},
    {"metadata in group 2", 0x3, 0x0, 0x4, 0x1},
    {"both", 0x3, 0x1, 0x2, 0x0},
    {"unused slot bit stays", 0x80000000, 0xFFFFFFFF, 0, 0x80000000},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    AllocMask region{c.marks};
    cursors.checkRegionCursorAccess(0, 0, &region, AllocMask{c.data}, AllocMask{c.meta});
    EXPECT_EQ(region.mask, c.want);
    host.nodes[A.value()].cAcc.mask = c.marks;
    cursors.checkNodeCursorAccess(A, AllocMask{c.data}, AllocMask{c.meta});
    EXPECT_EQ(node(A).cAcc.mask, c.want);
  }
  // A node's marks narrow to a region's.
  host.nodes[A.value()].cAcc.mask = 0x3;
  cursors.updateNodeCursorAccess(A, AllocMask{0x2});
  EXPECT_EQ(node(A).cAcc.mask, 0x2u);
  host.nodes[A.value()].cAcc.mask = 0;
  cursors.updateNodeCursorAccess(A, AllocMask{0x2});
  EXPECT_EQ(node(A).cAcc.mask, 0x0u);
  cursors.checkNodeCursorAccess(C, AllocMask{0x1}, AllocMask{});  // no record: nothing
  EXPECT_EQ(host.nodes.count(C.value()), 0u);
}

TEST_F(AllocManagerCursors, WorkingNodes)
{
  cursors.addWorkingNode(A);
  cursors.addWorkingNode(A);
  cursors.addWorkingNode(B);
  EXPECT_EQ(cursors.freeInfoWorkingNodes, 2);
  EXPECT_TRUE(cursors.isNodeWorking(A));
  EXPECT_FALSE(cursors.isNodeWorking(C));
  host.running = true;
  cursors.removeWorkingNode(A);
  EXPECT_EQ(host.wakes, 0);
  cursors.removeWorkingNode(B);
  EXPECT_EQ(host.wakes, 1);
  // Not working, none left, a collection runs: the waiters wake anyway.
  cursors.removeWorkingNode(C);
  EXPECT_EQ(host.wakes, 2);
  EXPECT_EQ(cursors.freeInfoWorkingNodes, 0);
  host.running = false;
  cursors.removeWorkingNode(C);
  EXPECT_EQ(host.wakes, 2);
}

TEST_F(AllocManagerCursors, InvariantsHoldAfterRandomOpensAndCloses)
{
  std::mt19937 rng(66);
  const NodeAddr nodes[] = {A, B, C, NodeAddr(4), NodeAddr(5)};
  std::vector<std::pair<NodeAddr, AMCursorId>> live;
  for (int step = 0; step < 3000; step++)
  {
    NodeAddr n = nodes[rng() % 5];
    bool doClose = !live.empty() && (cursors.nCursorsActive == 32 || rng() % 2 == 0);
    if (doClose)
    {
      size_t k = rng() % live.size();
      Errno err = close(live[k].first, live[k].second, rng() % 3 == 0);
      EXPECT_EQ(err, E_OK);
      live.erase(live.begin() + static_cast<long>(k));
    }
    else
    {
      AMCursorId id = 0;
      int disk = static_cast<int>(rng() % 40) - 1;
      ASSERT_EQ(cursors.doOpenCursor(n, disk, 1, 1, AllocMask{0xF}, static_cast<int32_t>(rng() % 2), &id), E_OK);
      // Several opens of one cursor by one node close once.
      bool known = false;
      for (auto &o : live)
        known = known || (o.first == n && o.second == id);
      if (!known)
        live.push_back({n, id});
    }
    ASSERT_EQ(cursors.validateCursorsX(), cursors.nCursorsActive);
  }
  EXPECT_EQ(host.waits, 0);
}

}  // namespace
