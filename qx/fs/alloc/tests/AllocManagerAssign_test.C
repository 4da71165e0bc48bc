// The allocation manager hands regions out and takes them back: region
// requests (how many, from which lists, the cursor and shipping
// fallbacks), named regions and queries, owners' reports, fencing of
// regions whose owner is down, and revokes with the mutex released around
// the exchange.  The exchanges with other nodes are scripted.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qx/classes/qxcomm/QxcReply.h"
#include "qx/fs/alloc/AllocManager.h"
#include "qx/fs/alloc/AllocMgrAssign.h"
#include "qx/fs/alloc/tests/mountDestsList.h"
#include "qx/fs/alloc/allocMrpc.h"
#include "qx/fs/alloc/tests/dumpLines.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/Thread.h"
#include "tests/support/Eventually.h"

namespace {

const ThreadName TestThreadName = 113;  // "Test thread"

// Work on a daemon thread of its own; finished() waits for its end.
struct Job
{
  std::function<void()> fn;
  std::atomic<bool> done{false};

  explicit Job(std::function<void()> f) : fn(std::move(f))
  {
    EXPECT_NE(newThread(TestThreadName, [](void *arg) {
                auto *j = static_cast<Job *>(arg);
                j->fn();
                j->done = true;
              }, this),
              nullptr);
  }
  bool finished() { return eventually([this] { return done.load(); }); }
};

const uint32_t A = AllocFlags::Assigned, B = AllocFlags::Broken, F = AllocFlags::Failed;
const uint32_t P = AllocFlags::RevokePending, S = AllocFlags::StatusOnly, D = AllocFlags::SummaryDirty;
const uint32_t Q = AllocFlags::AlreadyOwned, R = AllocFlags::Revoked;

uint32_t meta(int c)
{
  return static_cast<uint32_t>(c) << AllocFlags::MetaLevelShift;
}
uint32_t unbal(int g)
{
  return static_cast<uint32_t>(g) << AllocFlags::UnbalanceShift;
}

NodeAddr testMgr;
NodeAddr testMgrAddr(StripeGroup *)
{
  return testMgr;
}

// Other nodes as a test scripts them: which are down, what owners answer
// to revokes (in turn; E_OK once the script is used up), and what
// happens while a revoke is out.
class ScriptedRemote : public AllocMgrRemote
{
 public:
  StripeGroup *sgP = nullptr;
  std::vector<NodeAddr> down;
  std::vector<Errno> answers;
  std::function<void(int call)> during;
  std::atomic<int> calls{0};
  std::atomic<int> inFlight{0};
  std::atomic<int> maxInFlight{0};
  std::atomic<int> heldDuringSend{0};

  bool isNodeUp(StripeGroup *, NodeAddr addr) override
  {
    for (NodeAddr d : down)
      if (d == addr)
        return false;
    return true;
  }
  Errno revokeOwnership(StripeGroup *sg, NodeAddr, RegionId, int32_t, int, AMTime) override
  {
    int n = calls++;
    int now = ++inFlight;
    if (now > maxInFlight)
      maxInFlight = now;
    if (sg->allocMgrMutex.isLockedByCaller())
      heldDuringSend++;
    if (during)
      during(n);
    inFlight--;
    return n < static_cast<int>(answers.size()) ? answers[static_cast<size_t>(n)] : E_OK;
  }
  // No node answers a request to give regions back.
  std::atomic<int> reduceCalls{0};
  void reduceRegions(StripeGroup *, const NodeAddr *, int n, const allocMStatus *, int32_t, int, AMTime,
                     Errno *errsP, allocCStatus *, AMTime *) override
  {
    reduceCalls++;
    for (int i = 0; i < n; i++)
      errsP[i] = E_POLL_ERROR;
  }
};

// A stripe group of format 1000 on node 3, its manager recovered and pool
// 0 of nRegions regions on two disks (failure groups 1 and 2, data and
// metadata).  Every region starts fenced; a test places the ones it uses.
class AssignFixture
{
 public:
  std::unique_ptr<StripeGroup> sg;
  SGPoolData pools[8] = {};
  SGDiskData disks[2] = {};
  NodeAddr (*savedMgr)(StripeGroup *);
  ScriptedRemote remote;
  AllocManager *am = nullptr;
  AllocManagerPool *pool = nullptr;

  explicit AssignFixture(int nRegions = 16)
  {
    Errno err = E_OK;
    sg.reset(new StripeGroup("fs1", nullptr, &err));
    EXPECT_EQ(err, E_OK);
    sg->panicked = 0;
    sg->myAddr = NodeAddr(3);
    StripeGroupDesc &d = sg->sgDesc;
    d.curFmtVersion = 1000;
    d.nAllocRegions = nRegions;
    pools[0].poolId = 0;
    pools[0].nAllocRegions = nRegions;
    pools[0].poolStatus = PoolValid;
    for (int p = 1; p < 8; p++)
      pools[p].poolId = -1;
    d.poolDataP = pools;
    d.maxSGPoolItems = 8;
    for (int i = 0; i < 2; i++)
    {
      disks[i].status = InUse;
      disks[i].holdsData = 1;
      disks[i].holdsMetadata = 1;
      disks[i].fgIndex = i + 1;
      disks[i].storagePoolId = 0;
      d.diskDataPP[i] = &disks[i];
    }
    d.nDiskDataItems = 2;
    savedMgr = sgServices.getMgrAddr;
    testMgr = sg->myAddr;
    sgServices.getMgrAddr = testMgrAddr;
    remote.sgP = sg.get();
    setAllocMgrRemote(&remote);
    // The manager's mount list: this node.
    mountDestsTestList.count = 1;
    mountDestsTestList.dests[0] = sg->myAddr;
    EXPECT_EQ(startAllocManager(sg.get()), E_OK);
    am = sg->allocManagerP.get();
    pool = am->perPoolP[0];
    lock();
    am->configNumber = allocDataVersion(sg.get());
    am->setRecoveryState(RecoveryComplete);
    unlock();
  }
  ~AssignFixture()
  {
    mountDestsTestList.count = -1;
    if (sg->allocManagerP.get() != nullptr)
    {
      EXPECT_EQ(stopAllocManager(sg.get()), E_OK);
    }
    setAllocMgrRemote(nullptr);
    sgServices.getMgrAddr = savedMgr;
    StripeGroupDesc &d = sg->sgDesc;
    for (int i = 0; i < 2; i++)
      d.diskDataPP[i] = nullptr;
    d.nDiskDataItems = 0;
    d.poolDataP = nullptr;
    d.maxSGPoolItems = 0;
  }
  void lock() { sg->allocMgrMutex.acquire(); }
  void unlock() { sg->allocMgrMutex.release(); }

  // Gives region r a status, owner and figures (groups 1 and 2 free).
  void place(RegionId r, uint32_t status, NodeAddr owner = NodeAddr(), int64_t freeData = 10,
             int64_t freeMeta = 10, uint32_t groups = 0x6)
  {
    AllocRegionInfo e = {};
    e.regionId = r;
    e.owner = owner;
    e.freeData = freeData;
    e.freeMeta = freeMeta;
    e.status.set(status);
    e.dataFGAvail.mask = e.metaFGAvail.mask = groups;
    lock();
    EXPECT_EQ(pool->updateRegionStatusViaInfo(pool->region(r), &e, AllocMask()), E_OK);
    pool->region(r)->status.clearBits(D);  // as if the summary were written
    unlock();
  }
  void node(int n, int status, int nRegions = 0)
  {
    lock();
    EXPECT_EQ(am->updateNode(NodeAddr(n), status, 0, 1, nRegions, nullptr, 0), E_OK);
    unlock();
  }
  bool on(const AllocManagerList &l, RegionId r)
  {
    for (RegionId i = l.firstItem; i != NoRegion; i = pool->regionsP[i].nextId)
      if (i == r)
        return true;
    return false;
  }
  uint32_t status(RegionId r) { return pool->region(r)->status.get(); }

  struct Reply
  {
    Errno err;
    AMCursorId cursor;
    NodeAddr ship;
    int n;
    AllocRegionInfo e[AllocMaxRegionsPerMsg];
  };
  Errno request(Reply *rp, int nodeNo, int type, int max, AMCursorId cursor = 0, int size = AllocSizeFullBlocks,
                int32_t poolId = 0)
  {
    AMTime t;
    rp->err = am->requestRegion(NodeAddr(nodeNo), 5, cursor, NodeAddr(), type, size, AllocMask(), -1, poolId, max,
                                &t, &rp->cursor, &rp->ship, &rp->n, rp->e);
    return rp->err;
  }
  Errno own(int nodeNo, RegionId r, int force, AllocRegionInfo *eP, int32_t poolId = 0)
  {
    AMTime t;
    return am->requestOwnership(NodeAddr(nodeNo), 5, poolId, r, force, &t, eP);
  }

  // An owner's report of one entry.
  Errno report(int nodeNo, RegionId r, NodeAddr owner, uint32_t status, int64_t freeData, int64_t freeMeta,
               int msgType = allocMsgTypeUpdateRegion, int32_t poolId = 0, int swapped = 0,
               allocMStatus *statusP = nullptr)
  {
    alignas(8) char buf[64] = {};
    AllocRegionInfo e = {};
    e.regionId = r;
    e.owner = owner;
    e.freeData = freeData;
    e.freeMeta = freeMeta;
    e.status.set(status);
    e.dataFGAvail.mask = 0x2;
    e.metaFGAvail.mask = 0x4;
    int32_t nDisks = 1;
    freeInfoPerDisk disk = {5, 6};
    if (swapped)
    {
      cnvAllocRegionInfo(&e);
      nDisks = static_cast<int32_t>(__builtin_bswap32(1));
      cnvfreeInfoPerDisk(&disk);
    }
    memcpy(buf, &e, sizeof e);
    memcpy(buf + 40, &nDisks, 4);
    memcpy(buf + 48, &disk, sizeof disk);
    Errno errs[1];
    allocMStatus ms;
    AMTime t;
    allocCStatus cs = {};
    Errno err = am->updateRegion(NodeAddr(nodeNo), 5, msgType, poolId, &cs, 1, swapped, buf, 64, errs, &ms, &t);
    EXPECT_EQ(err, errs[0]);
    if (statusP != nullptr)
      *statusP = ms;
    return err;
  }
};

}  // namespace

// ---- Region requests

TEST(AllocManagerAssign, HowManyRegionsARequestGets)
{
  struct
  {
    int regions, recover, nodes, max, expect;
  } cases[] = {
      {130, 30, 4, 20, 8},   // 130 / 16, recoverList first
      {130, 30, 4, 5, 5},    // the requested maximum caps it
      {10, 0, 50, 20, 1},    // the floor is one region
      {16, 16, 1, 128, 4},   // the manager alone: 16 / 4
  };
  for (auto &c : cases)
  {
    AssignFixture t(c.regions);
    for (int n = 4; n < 4 + c.nodes - 1; n++)
      t.node(n, NodeAllocatable);
    ASSERT_EQ(t.am->nNodes, c.nodes);
    for (int r = 0; r < c.regions; r++)
      t.place(static_cast<RegionId>(r), r < c.recover ? A | 3 : 3);
    AssignFixture::Reply rep;
    ASSERT_EQ(t.request(&rep, 4, AllocRegionData, c.max), E_OK);
    ASSERT_EQ(rep.n, c.expect) << c.regions << " " << c.nodes;
    for (int i = 0; i < rep.n; i++)
    {
      EXPECT_EQ(rep.e[i].regionId, c.recover > 0 ? static_cast<RegionId>(i) : rep.e[i].regionId);
      EXPECT_EQ(rep.e[i].owner, NodeAddr(4));
      EXPECT_TRUE(rep.e[i].status.test(A));
      EXPECT_TRUE(t.on(t.pool->activeList, rep.e[i].regionId));
    }
    EXPECT_EQ(t.pool->nRegionsAssigned, c.expect);
    EXPECT_EQ(t.pool->nRegionsAvailable, c.regions - c.expect);
    EXPECT_EQ(t.am->nodeList.findNode(NodeAddr(4))->nReg, c.expect);
    EXPECT_EQ(t.am->nodeList.findNode(NodeAddr(4))->status, NodeAllocatable);
    EXPECT_EQ(t.am->hist.current()[HistRegionsGranted], c.expect);
    EXPECT_EQ(rep.cursor, 0u);
  }

  // A manager that knows no node at all still shares out by one.
  AssignFixture t(16);
  for (RegionId r = 0; r < 16; r++)
    t.place(r, 3);
  t.lock();
  t.am->nNodes = 0;
  t.unlock();
  AssignFixture::Reply rep;
  ASSERT_EQ(t.request(&rep, 4, AllocRegionData, 128), E_OK);
  EXPECT_EQ(rep.n, 4);
}

TEST(AllocManagerAssign, ListsSearchedByKind)
{
  // Regions 0-3 placed as given (free data, free metadata, failure groups
  // free of the two wanted), then one region per request: the order in
  // which they come.  A region free in both groups ends a list's search.
  struct Place
  {
    uint32_t status;
    int64_t freeData, freeMeta;
    uint32_t groups = 0x6;
  };
  struct
  {
    const char *what;
    int type, size;
    Place regions[4];
    RegionId order[4];
  } cases[] = {
      {"data: most free class first, unbalanced last", AllocRegionData, AllocSizeFullBlocks,
       {{3, 10, 10}, {7, 10, 10}, {unbal(1) | 7, 10, 10}, {5, 10, 10}}, {1, 3, 0, 2}},
      {"metadata: least free metadata first, then the data lists", AllocRegionMetadata, AllocSizeFullBlocks,
       {{meta(5), 10, 10}, {meta(1), 10, 10}, {2 | meta(3), 10, 10}, {meta(2), 10, 10}}, {1, 3, 0, 2}},
      {"metadata in subblocks takes partial metadata too", AllocRegionMetadata, AllocSizeSubblocks,
       {{AllocFlags::MetaPartial, 10, 10}, {meta(2), 10, 10}, {0, 10, 10}, {4 | meta(1), 10, 10}},
       {0, 1, 3, NoRegion}},
      {"ties: more free data wins, then the earlier", AllocRegionData, AllocSizeFullBlocks,
       {{7, 10, 90, 0x2}, {7, 50, 10, 0x4}, {7, 10, 10, 0x2}, {7, 50, 10, 0x2}}, {1, 3, 0, 2}},
      {"all wanted groups beat more free space", AllocRegionData, AllocSizeFullBlocks,
       {{7, 90, 10, 0x2}, {7, 10, 10, 0x6}, {7, 50, 10, 0x4}, {7, 10, 10, 0x6}}, {1, 3, 0, 2}},
      {"ties by free metadata for metadata", AllocRegionMetadata, AllocSizeFullBlocks,
       {{meta(4), 90, 10, 0x4}, {meta(4), 10, 50, 0x2}, {meta(4), 10, 10, 0x4}, {meta(4), 10, 50, 0x4}},
       {1, 3, 0, 2}},
  };
  for (auto &c : cases)
  {
    AssignFixture t(4);
    for (RegionId r = 0; r < 4; r++)
      t.place(r, c.regions[r].status, NodeAddr(), c.regions[r].freeData, c.regions[r].freeMeta,
              c.regions[r].groups);
    for (int i = 0; i < 4; i++)
    {
      AssignFixture::Reply rep;
      Errno err = t.request(&rep, 4, c.type, 1, 0, c.size);
      if (c.order[i] == NoRegion)
      {
        EXPECT_EQ(err, E_NOSPC) << c.what;
        EXPECT_EQ(rep.n, 0) << c.what;
        continue;
      }
      ASSERT_EQ(err, E_OK) << c.what << " " << i;
      ASSERT_EQ(rep.n, 1) << c.what;
      EXPECT_EQ(rep.e[0].regionId, c.order[i]) << c.what << " request " << i;
    }
  }
}

TEST(AllocManagerAssign, NoRegionLeft)
{
  // No region to give: a request without a cursor opens one and searches
  // again; then a ship target, else no space, or "again" while regions
  // wait for a failed owner's recovery.
  struct
  {
    const char *what;
    bool shipTarget, fencedRegion;
    AMCursorId cursor;
    Errno expect;
    AMCursorId replyCursor;
    int opens, active;  // cursors opened, and still active after the request
  } cases[] = {
      {"no space", false, false, AMCursorNotYet, E_NOSPC, 0x00010000, 1, 1},
      {"again while a region is fenced", false, true, AMCursorNotYet, E_AGAIN, 0, 1, 0},
      {"shipping keeps the cursor", true, false, AMCursorNotYet, E_ALLOC_SHIPPING, 0x00010000, 1, 1},
      {"no cursor wanted: shipping to any target", true, false, 0, E_ALLOC_SHIPPING, 0, 0, 0},
      {"no cursor wanted: no space", false, false, 0, E_NOSPC, 0, 0, 0},
  };
  for (auto &c : cases)
  {
    AssignFixture t(2);
    t.place(0, 0);  // full
    if (!c.fencedRegion)
      t.place(1, 0);
    if (c.shipTarget)
      t.node(5, NodeAllocatable, 1);
    AssignFixture::Reply rep;
    EXPECT_EQ(t.request(&rep, 4, AllocRegionData, 8, c.cursor), c.expect) << c.what;
    EXPECT_EQ(rep.n, 0) << c.what;
    EXPECT_EQ(t.am->cursors.nOpens, c.opens) << c.what;
    EXPECT_EQ(rep.cursor, c.replyCursor) << c.what;
    EXPECT_EQ(t.am->cursors.nCursorsActive, c.active) << c.what;
    t.lock();
    EXPECT_EQ(t.am->cursors.validateCursorsX(), c.active) << c.what;
    t.unlock();
    EXPECT_EQ(rep.ship, c.shipTarget ? NodeAddr(5) : NodeAddr()) << c.what;
    // Closing the cursor ends the node's shipping.
    EXPECT_EQ(t.am->nodeList.findNode(NodeAddr(4))->status,
              c.opens > c.active ? NodeAllocatable : NodeAllocShipping)
        << c.what;
    EXPECT_EQ(t.am->nRegionAllocShip + t.am->nRegionNoSpace + t.am->nRegionEAgain, 1) << c.what;
  }

  // Found on the search with the new cursor: the cursor is closed again.
  AssignFixture t(2);
  t.place(0, 0);
  t.place(1, 0);
  // The cursor's own search sees a region the first one missed: the test
  // puts one in when the cursor opens.
  AssignFixture::Reply rep;
  EXPECT_EQ(t.request(&rep, 4, AllocRegionData, 8, AMCursorNotYet), E_NOSPC);
  t.place(1, 6);
  EXPECT_EQ(rep.cursor, 0x00010000u);
  EXPECT_EQ(t.request(&rep, 4, AllocRegionData, 8, 0x00010000), E_OK);
  EXPECT_EQ(rep.n, 1);
  EXPECT_EQ(rep.e[0].regionId, 1u);
  // Closed at once: its mark leaves the regions the node owns.
  EXPECT_EQ(t.am->cursors.nCursorsActive, 0);
  EXPECT_FALSE(t.pool->region(1)->cursorAccess.isSet(0));
  EXPECT_EQ(rep.cursor, 0u);
}

// A node that takes a region by name or by a query holds what the region
// holds: a cursor that has not looked at the region may still ship to the
// node.  The region's marks (left by its last owner's cursors) must not
// mark the whole node, or a cursor finds no node to ship to and the
// requester is told there is no space while the node has free regions.
TEST(AllocManagerAssign, ARegionTakenByNameOrQueryLeavesTheNodeAShipTarget)
{
  struct
  {
    const char *what;
    bool byQuery;
    uint32_t nodeMarks, regionMarks;
    Errno expect;
  } cases[] = {
      {"named, marked by its last owner's cursor", false, 0, 0x2, E_ALLOC_SHIPPING},
      {"queried, marked by its last owner's cursor", true, 0, 0x2, E_ALLOC_SHIPPING},
      {"a region the cursor has not seen takes the node's mark away", false, 0x2, 0, E_ALLOC_SHIPPING},
      {"the cursor has seen the node and the region", false, 0x2, 0x2, E_NOSPC},
  };
  for (auto &c : cases)
  {
    AssignFixture t(3);
    for (RegionId r = 0; r < 3; r++)
      t.place(r, 0);  // full
    // Node 5's cursors: one for metadata (slot 0), one for data (slot 1,
    // mark 0x2), both told there is no space.
    AssignFixture::Reply rep;
    ASSERT_EQ(t.request(&rep, 5, AllocRegionMetadata, 8, AMCursorNotYet), E_NOSPC) << c.what;
    ASSERT_EQ(t.request(&rep, 5, AllocRegionData, 8, AMCursorNotYet), E_NOSPC) << c.what;
    const AMCursorId dataCursor = rep.cursor;
    ASSERT_EQ(dataCursor, 0x00010001u) << c.what;

    // A region with room comes free, and node 4 takes it.
    t.place(1, 7);
    t.node(4, NodeAllocatable);
    t.lock();
    t.pool->region(1)->cursorAccess.mask = c.regionMarks;
    t.am->nodeList.findNode(NodeAddr(4))->cAcc.mask = c.nodeMarks;
    t.unlock();
    if (c.byQuery)
    {
      RegionId q[1] = {1};
      AllocRegionInfo out[1];
      AMTime tm;
      ASSERT_EQ(t.am->queryRegions(NodeAddr(4), 5, 0, 1, q, &tm, out), E_OK) << c.what;
    }
    else
    {
      AllocRegionInfo e;
      ASSERT_EQ(t.own(4, 1, 0, &e), E_OK) << c.what;
    }
    ASSERT_EQ(t.pool->region(1)->owner, NodeAddr(4)) << c.what;

    // Nothing unowned is left: node 5's data cursor ships to node 4.
    EXPECT_EQ(t.request(&rep, 5, AllocRegionData, 8, dataCursor), c.expect) << c.what;
    EXPECT_EQ(rep.ship, c.expect == E_ALLOC_SHIPPING ? NodeAddr(4) : NodeAddr()) << c.what;
    EXPECT_EQ(rep.n, 0) << c.what;
  }
}

TEST(AllocManagerAssign, BadRequestsAndStates)
{
  AssignFixture t(4);
  t.place(0, 7);
  AssignFixture::Reply rep;
  struct
  {
    int type, size, max;
    AMCursorId cursor;
    Errno expect;
  } bad[] = {
      {0, 1, 8, 0, E_INVAL},  {3, 1, 8, 0, E_INVAL},  {32, 1, 8, 0, E_INVAL}, {1, 0, 8, 0, E_INVAL},
      {1, 3, 8, 0, E_INVAL},  {1, 8, 8, 0, E_INVAL},  {1, 1, 129, 0, E_INVAL},
      {1, 1, 8, 0x00050001, E_BADF},  // a cursor id that names no live cursor
  };
  for (auto &b : bad)
    EXPECT_EQ(t.request(&rep, 4, b.type, b.max, b.cursor, b.size), b.expect) << b.type << " " << b.size;
  EXPECT_EQ(t.am->nRegionInval, 1);
  EXPECT_EQ(t.request(&rep, 4, AllocRegionData, 8, 0, 1, 5), E_OK);  // no such pool: nothing
  EXPECT_EQ(rep.n, 0);

  AllocRegionInfo e;
  EXPECT_EQ(t.own(4, 0, 0, &e, 5), E_NOENT);
  EXPECT_EQ(t.own(4, 4, 0, &e), E_INVAL);
  RegionId q[3] = {0, 4, 0xFFFFFFF0u};
  AllocRegionInfo out[3];
  AMTime tm;
  EXPECT_EQ(t.am->queryRegions(NodeAddr(4), 5, 5, 1, q, &tm, out), E_INVAL);
  EXPECT_EQ(t.am->queryRegions(NodeAddr(4), 5, 0, 129, q, &tm, out), E_INVAL);
  EXPECT_EQ(t.am->queryRegions(NodeAddr(4), 5, 0, 3, q, &tm, out), E_INVAL);
  EXPECT_EQ(out[0].owner, NodeAddr(4));  // served before the bad ones
  EXPECT_EQ(out[1].regionId, 4u);
  EXPECT_EQ(out[1].owner, NodeAddr());
  EXPECT_EQ(out[2].regionId, 0xFFFFFFF0u);
  EXPECT_EQ(out[2].freeData + out[2].freeMeta + out[2].status.get(), 0);

  // Before recovery the request runs it; its error is the answer.
  // Before recovery the request runs it: with no node answering it fails
  // (218) and the file system panics, which ends the next request at once.
  static int recoverySends;
  recoverySends = 0;
  const AllocRecoverySendFn savedSend = allocRecoverySendP;
  allocRecoverySendP = [](StripeGroup *, const AllocRecoveryRequest &, int n, const NodeAddr *,
                          AllocRecoveryAnswer *answersP) {
    recoverySends++;
    for (int i = 0; i < n; i++)
    {
      answersP[i] = AllocRecoveryAnswer();
      answersP[i].status = QxcReply::node_failed;
      answersP[i].err = E_NODE_FAILED;
    }
  };
  t.lock();
  t.am->setRecoveryState(RecoveryRequired);
  t.unlock();
  EXPECT_EQ(t.request(&rep, 4, AllocRegionData, 8), 218);
  EXPECT_EQ(t.am->recoveryState, RecoveryRequired);
  EXPECT_TRUE(t.sg->isPanicked());
  EXPECT_EQ(t.own(4, 0, 0, &e), E_PANIC);
  EXPECT_EQ(recoverySends, 1);
  allocRecoverySendP = savedSend;
  t.sg->panicked = 0;
  t.sg->panicReason = 0;
  t.lock();
  t.am->shutdown();
  t.unlock();
  EXPECT_EQ(t.request(&rep, 4, AllocRegionData, 8), E_NOT_MANAGER);
}

// ---- Named regions, queries and revokes

TEST(AllocManagerAssign, OwnershipOfFreeAndPendingRegions)
{
  AssignFixture t(4);
  t.place(0, B | 7);
  t.place(1, 7, NodeAddr(5));
  t.lock();
  t.pool->region(1)->status.setBits(P);
  t.unlock();
  AllocRegionInfo e;
  ASSERT_EQ(t.own(4, 0, 0, &e), E_OK);
  EXPECT_EQ(e.owner, NodeAddr(4));
  EXPECT_EQ(e.status.get() & (A | B), A);
  EXPECT_TRUE(t.on(t.pool->activeList, 0));
  EXPECT_EQ(t.am->nodeList.findNode(NodeAddr(4))->status, NodeAllocatable);
  // A revoke is in flight: without force, come back later.
  EXPECT_EQ(t.own(4, 1, 0, &e), E_AGAIN);
  EXPECT_EQ(t.remote.calls, 0);
}

TEST(AllocManagerAssign, RevokeAnswers)
{
  struct
  {
    std::vector<Errno> answers;
    bool managerMoves;  // this node stops being the file system manager meanwhile
    Errno expect;
    int calls;
    bool panics;
    NodeAddr owner;
  } cases[] = {
      {{E_OK}, false, E_OK, 1, false, NodeAddr(4)},
      {{E_INVAL}, false, E_PANIC, 1, true, NodeAddr(5)},
      {{E_NOTREADY}, false, E_PANIC, 1, true, NodeAddr(5)},
      {{E_NOMEM}, false, E_NOMEM, 1, false, NodeAddr(5)},
      {{E_NOT_MANAGER, 248, E_OK}, false, E_OK, 3, false, NodeAddr(4)},  // asked again
      {{E_NOT_MANAGER}, true, E_NOT_MANAGER, 1, false, NodeAddr(5)},
  };
  for (auto &c : cases)
  {
    AssignFixture t(2);
    t.place(0, 7, NodeAddr(5));
    t.remote.answers = c.answers;
    // While the revoke is out the mutex is free and the region marked;
    // the owner's release meanwhile keeps it its owner.
    t.remote.during = [&](int) {
      t.lock();
      EXPECT_TRUE(t.pool->region(0)->status.test(P));
      t.unlock();
      EXPECT_EQ(t.report(5, 0, NodeAddr(), R | 7, 10, 10), E_OK);
      EXPECT_EQ(t.pool->region(0)->owner, NodeAddr(5));
      EXPECT_TRUE(t.on(t.pool->activeList, 0));
      if (c.managerMoves)
        testMgr = NodeAddr(9);
    };
    testing::internal::CaptureStderr();
    AllocRegionInfo e;
    EXPECT_EQ(t.own(4, 0, 1, &e), c.expect) << c.answers[0];
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(t.remote.calls, c.calls);
    EXPECT_EQ(t.remote.heldDuringSend, 0);
    EXPECT_EQ(t.sg->isPanicked(), c.panics) << c.answers[0];
    EXPECT_EQ(out.find("failed to revoke ownership from node") != std::string::npos, c.panics) << out;
    EXPECT_FALSE(t.pool->region(0)->status.test(P));
    EXPECT_EQ(t.pool->region(0)->owner, c.owner) << c.answers[0];
    EXPECT_EQ(t.pool->nRevokesSent, c.calls);
    EXPECT_EQ(t.pool->hist.current()[HistRevokes], c.calls);
  }
}

TEST(AllocManagerAssign, OneRevokePerRegionInFlight)
{
  AssignFixture t(2);
  t.place(0, 7, NodeAddr(5));
  std::unique_ptr<Job> second;
  Errno secondErr = -1;
  t.remote.during = [&](int call) {
    if (call != 0)
      return;
    // A second taker while the first revoke is out waits for it.
    second.reset(new Job([&] {
      AllocRegionInfo e;
      secondErr = t.own(6, 0, 1, &e);
    }));
    EXPECT_TRUE(eventually([&] { return t.sg->allocMgrCond.waitCount > 0; }));
    EXPECT_EQ(t.remote.calls, 1);
  };
  AllocRegionInfo e;
  EXPECT_EQ(t.own(4, 0, 1, &e), E_OK);
  ASSERT_TRUE(second->finished());
  // The second found the owner changed and revoked again from node 4.
  EXPECT_EQ(secondErr, E_OK);
  EXPECT_EQ(t.remote.calls, 2);
  EXPECT_EQ(t.remote.maxInFlight, 1);
  EXPECT_EQ(t.pool->region(0)->owner, NodeAddr(6));
  EXPECT_EQ(t.am->nodeList.findNode(NodeAddr(4))->nReg, 0);
  EXPECT_EQ(t.am->nodeList.findNode(NodeAddr(5))->nReg, 0);
  EXPECT_EQ(t.am->nodeList.findNode(NodeAddr(6))->nReg, 1);
}

TEST(AllocManagerAssign, ADeadOwnerIsFencedUntilItsRecovery)
{
  // The owner does not answer (233): it is fenced and the taker waits for
  // its recovery, with force or without, sending no further revoke.
  for (int force = 0; force <= 1; force++)
  {
    AssignFixture t(2);
    t.place(0, 7, NodeAddr(5));
    t.node(5, NodeAllocatable, 0);
    t.remote.answers = {E_POLL_ERROR};
    Errno err = -1;
    AllocRegionInfo e;
    Job taker([&] { err = t.own(4, 0, force, &e); });
    ASSERT_TRUE(eventually([&] {
      t.lock();
      bool waiting = t.on(t.pool->failedList, 0) && t.sg->allocMgrCond.waitCount > 0;
      t.unlock();
      return waiting;
    }));
    EXPECT_EQ(t.pool->region(0)->owner, NodeAddr(5));
    EXPECT_EQ(t.am->nodeList.findNode(NodeAddr(5))->status, NodeUnavailable);
    EXPECT_EQ(t.pool->nRegionsFenced, 1);
    EXPECT_EQ(t.am->nNodeFailures, 1);
    // A wake-up before the recovery changes nothing.
    t.lock();
    t.sg->allocMgrCond.broadcast(E_OK);
    t.unlock();
    // The node's recovery releases the region to the recovery list.
    t.lock();
    ASSERT_EQ(t.pool->updateRegionStatus(t.pool->region(0), [] {
      AllocFlags s;
      s.set(A | 7);
      return s;
    }(), NodeAddr()), E_OK);
    t.sg->allocMgrCond.broadcast(E_OK);
    t.unlock();
    ASSERT_TRUE(taker.finished());
    EXPECT_EQ(err, E_OK) << force;
    EXPECT_EQ(e.owner, NodeAddr(4));
    EXPECT_EQ(t.remote.calls, 1) << force;
  }
}

TEST(AllocManagerAssign, FencingChecks)
{
  AssignFixture t(3);
  t.place(0, 7, NodeAddr(5));
  t.place(1, 7, NodeAddr(6));
  t.node(5, NodeAllocatable, 0);
  t.node(6, NodeAllocatable, 0);
  t.remote.down = {NodeAddr(6)};
  t.lock();
  // Node 6 uses a cursor and counts free space.
  AMCursorId id = 0;
  EXPECT_EQ(t.am->cursors.doOpenCursor(NodeAddr(6), -1, AllocRegionData, 1, AllocMask(), 0, &id), E_OK);
  EXPECT_EQ(id, 0x00010000u);
  t.am->addWorkingNode(NodeAddr(6));
  EXPECT_EQ(t.am->cursors.freeInfoWorkingNodes, 1);
  // Up and not failed: nothing to do.
  EXPECT_EQ(t.pool->checkForFailedNode(t.pool->region(0), 0, 1), E_OK);
  // Reported down by the configuration, or by a failed exchange.
  t.pool->region(1)->status.setBits(P);
  EXPECT_EQ(t.pool->checkForFailedNode(t.pool->region(1), 0, 0), E_AGAIN);
  EXPECT_EQ(t.pool->checkForFailedNode(t.pool->region(0), 1, 0), E_AGAIN);
  EXPECT_EQ(t.pool->checkForFailedNode(t.pool->region(0), 1, 0), E_AGAIN);
  t.unlock();
  for (RegionId r = 0; r < 2; r++)
  {
    EXPECT_TRUE(t.on(t.pool->failedList, r));
    EXPECT_EQ(t.status(r) & (F | P), F);
  }
  EXPECT_EQ(t.pool->region(1)->owner, NodeAddr(6));
  EXPECT_EQ(t.pool->nRegionsFenced, 2);
  EXPECT_EQ(t.am->nNodeFailures, 2);
  // The failed node works no more and its cursor is closed.
  EXPECT_EQ(t.am->cursors.freeInfoWorkingNodes, 0);
  EXPECT_EQ(t.am->cursors.nCursorsActive, 0);
  EXPECT_EQ(t.am->nodeList.findNode(NodeAddr(6))->cAct.mask | t.am->nodeList.findNode(NodeAddr(6))->cAcc.mask, 0u);
  bool dumped = false;
  for (auto &l : dumpLines([&] { t.am->display(1); }))
    dumped = dumped || l.find("fenced 2 brokenReports 0") != std::string::npos;
  EXPECT_TRUE(dumped);
  // A wait ends when the file system panics or the manager terminates.
  t.lock();
  t.sg->panicked = 1;
  EXPECT_EQ(t.pool->checkForFailedNode(t.pool->region(0), 0, 1), E_PANIC);
  t.sg->panicked = 0;
  t.am->shutdown();
  EXPECT_EQ(t.pool->checkForFailedNode(t.pool->region(0), 0, 1), E_NOT_MANAGER);
  t.unlock();
}

TEST(AllocManagerAssign, QueriesDescribeAndHandOut)
{
  AssignFixture t(4);
  t.place(0, 7);                  // unowned: the asker gets it
  t.place(1, 7, NodeAddr(5), 30);  // another's
  t.place(2, 7, NodeAddr(4), 40);  // the asker's, being revoked
  t.place(3, 7, NodeAddr(4), 50);  // the asker's
  t.lock();
  t.pool->region(2)->status.setBits(P);
  t.unlock();
  RegionId q[4] = {0, 1, 2, 3};
  AllocRegionInfo out[4];
  AMTime tm;
  ASSERT_EQ(t.am->queryRegions(NodeAddr(4), 5, 0, 4, q, &tm, out), E_OK);
  EXPECT_EQ(out[0].owner, NodeAddr(4));
  EXPECT_TRUE(out[0].status.test(A));
  EXPECT_EQ(out[1].owner, NodeAddr(5));
  EXPECT_EQ(out[1].freeData, 30);
  EXPECT_EQ(out[2].regionId, 2u);
  EXPECT_EQ(out[2].owner, NodeAddr());
  EXPECT_EQ(out[2].freeData + out[2].freeMeta, 0);
  EXPECT_EQ(out[3].owner, NodeAddr(4));
  EXPECT_EQ(out[3].freeData, 50);
  EXPECT_EQ(t.pool->region(2)->owner, NodeAddr(4));
  EXPECT_EQ(t.pool->hist.current()[HistQueryFree], 1);
  EXPECT_EQ(t.pool->hist.current()[HistQueryRemote], 1);
  EXPECT_EQ(t.am->nodeList.findNode(NodeAddr(4))->status, NodeAllocatable);
  EXPECT_EQ(tm, t.am->amTime);
}

// ---- Owners' reports

TEST(AllocManagerReports, EntriesApplied)
{
  struct
  {
    const char *what;
    uint32_t placed;
    int placedOwner;  // -1 none
    RecoveryState state;
    int sender;
    int reportedOwner;  // -1 gives it up
    uint32_t reported;
    Errno expect;
    int owner;  // afterwards, -1 none
    uint32_t statusAfter;
    int list;  // index of AllocManagerPool::listAt
  } cases[] = {
      {"keep with new figures", A | 7, 4, RecoveryComplete, 4, 4, Q | B | 5, E_OK, 4, D | 5, 18},
      {"release without S: its figures choose the list", A | 7, 4, RecoveryComplete, 4, -1, F | A | Q | R | 5, E_OK,
       -1, D | 5, 5},
      {"release with S: figures not trusted", 7, 4, RecoveryComplete, 4, -1, S | 5, E_OK, -1, A | 5, 0},
      {"keep with S: the manager's status stays", A | 7, 4, RecoveryComplete, 4, 4, S | 1, E_OK, 4, A | 7, 18},
      {"broken release: only B, no figures", A | 7, 4, RecoveryComplete, 4, -1, B | A | 5, E_OK, -1, B | D, 21},
      {"a change already waiting for the summary stays marked", D | 7, 4, RecoveryComplete, 4, 4, 7, E_OK, 4, D | 7,
       18},
      {"from a node that does not own it", 7, 5, RecoveryComplete, 4, 4, 5, E_ALLOC_NOT_OWNER, 5, 7, 18},
      {"unowned, not recovering", 7, -1, RecoveryComplete, 4, 4, 5, E_ALLOC_NOT_OWNER, -1, 7, 7},
      {"unowned, recovering node in phase one", 7, -1, RecoveryPhaseOne, 6, 6, 5, E_OK, 6, D | 5, 18},
      {"unowned, other node in phase one", 7, -1, RecoveryPhaseOne, 4, 4, 5, E_ALLOC_NOT_OWNER, -1, 7, 7},
      {"naming a third node", A | 7, 4, RecoveryComplete, 4, 5, 5, E_INVAL, 4, A | 7, 18},
      {"nothing changes before recovery", A | 7, 4, RecoveryRequired, 4, -1, 5, E_OK, 4, A | 7, 18},
  };
  for (auto &c : cases)
  {
    AssignFixture t(2);
    t.node(4, NodeAllocatable);
    t.node(6, NodeRecovering);
    t.am->nodeList.findNode(NodeAddr(4))->cAcc.mask = 0x30;
    t.place(0, c.placed, c.placedOwner < 0 ? NodeAddr() : NodeAddr(c.placedOwner), 10, 10);
    t.lock();
    t.pool->region(0)->status.setBits(c.placed & D);
    t.pool->region(0)->cursorAccess.mask = 0x3;
    t.am->setRecoveryState(c.state);
    t.unlock();
    const int64_t totalBefore = t.am->totalFreeData;
    for (int swapped = 0; swapped <= 1; swapped++)
    {
      if (swapped && c.expect == E_OK && c.reportedOwner != c.placedOwner)
        continue;  // applied once already
      EXPECT_EQ(t.report(c.sender, 0, c.reportedOwner < 0 ? NodeAddr() : NodeAddr(c.reportedOwner), c.reported, 25,
                         35, allocMsgTypeUpdateRegion, 0, swapped),
                c.expect)
          << c.what << " swapped " << swapped;
    }
    AllocManagerRegion *g = t.pool->region(0);
    EXPECT_EQ(g->owner, c.owner < 0 ? NodeAddr() : NodeAddr(c.owner)) << c.what;
    EXPECT_EQ(g->status.get(), c.statusAfter) << c.what << " " << g->status.printValue();
    EXPECT_TRUE(t.on(*t.pool->listAt(c.list), 0)) << c.what << " not on " << AllocManagerPool::listName(c.list);
    if (c.statusAfter & B)
    {
      EXPECT_EQ(g->freeData + g->freeMeta, 0) << c.what;
      EXPECT_EQ(g->dataFGAvail.mask | g->metaFGAvail.mask, 0u) << c.what;
      EXPECT_EQ(t.pool->nBrokenReports, 1);
    }
    else if ((c.statusAfter & D) && !(c.placed & D))
    {
      EXPECT_EQ(g->freeData, 25) << c.what;
      EXPECT_EQ(g->dataFGAvail.mask, 0x2u) << c.what;
      EXPECT_EQ(t.am->totalFreeData - totalBefore, 15) << c.what;
      EXPECT_TRUE(t.pool->sumWritePending);
    }
    else if (!(c.placed & D))
    {
      EXPECT_EQ(g->freeData, 10) << c.what;
    }
    if (c.reportedOwner < 0 && c.expect == E_OK && c.state != RecoveryRequired)
    {
      // A release with S forgets which cursors looked at it; one without
      // takes what its owner's cursors were tried for.
      EXPECT_EQ(g->cursorAccess.mask, (c.reported & S) ? 0u : 0x30u) << c.what;
      EXPECT_EQ(t.pool->nReleases, 1) << c.what;
      EXPECT_EQ(t.pool->hist.current()[HistRegionsReleased], 1) << c.what;
    }
  }
}

// A node keeps the changes a report carried unless the answer brings
// figures: one that took nothing must bring none, one that took the
// report must bring them.
TEST(AllocManagerReports, AnAnswerBringsFiguresExactlyWhenTheReportWasTaken)
{
  struct Case
  {
    const char *what;
    RecoveryState state;
    int msgType;
    int32_t poolId;
    bool taken;
  } cases[] = {
    {"before recovery", RecoveryRequired, allocMsgTypeUpdateRegion, 0, false},
    {"before recovery, given back", RecoveryRequired, allocMsgTypeRelinquishRegion, 0, false},
    {"given back to a pool it lacks", RecoveryComplete, allocMsgTypeRelinquishRegion, 5, false},
    {"while nodes declare", RecoveryPhaseOne, allocMsgTypeUpdateRegion, 0, true},
    {"recovered", RecoveryComplete, allocMsgTypeUpdateRegion, 0, true},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    AssignFixture t(2);
    t.node(4, NodeAllocatable);
    t.place(0, A | 7, NodeAddr(4), 10, 10);
    t.lock();
    t.am->setRecoveryState(c.state);
    t.unlock();
    const int64_t before = t.am->totalFreeData;
    allocMStatus ms = {};
    const NodeAddr owner = c.msgType == allocMsgTypeRelinquishRegion ? NodeAddr() : NodeAddr(4);
    EXPECT_EQ(t.report(4, 0, owner, 5, 25, 35, c.msgType, c.poolId, 0, &ms), E_OK);
    EXPECT_EQ(ms.maxRegs > 0, c.taken);
    EXPECT_EQ(t.am->totalFreeData != before, c.taken);
  }
}

// A node whose copy of the descriptor still holds a pool valid declares
// its regions of it to a manager that no longer serves it (being added or
// deleted, or gone): taken as done and nothing changes, where a refusal
// panicked that node.  A pool the descriptor does not hold, a served-less
// valid one and any other report of such a pool are still refused.
TEST(AllocManagerReports, ADeclarationForAPoolNotServedIsRefusedOnlyWhenThePoolIsUnknown)
{
  struct Case
  {
    const char *what;
    int32_t slotId;
    int32_t status;
    int msgType;
    Errno want;
  } cases[] = {
      {"being deleted", 5, PoolBeingDeleted, allocMsgTypeDeclareRegion, E_OK},
      {"being added", 5, PoolBeingAdded, allocMsgTypeDeclareRegion, E_OK},
      {"gone", 5, PoolNotInUse, allocMsgTypeDeclareRegion, E_OK},
      {"old form, being deleted", 5, PoolBeingDeleted, allocMsgTypeOldDeclareRegion, E_OK},
      {"valid but not served", 5, PoolValid, allocMsgTypeDeclareRegion, E_INVAL},
      {"another pool's slot", 0x10005, PoolBeingDeleted, allocMsgTypeDeclareRegion, E_INVAL},
      {"no pool", -1, PoolNotInUse, allocMsgTypeDeclareRegion, E_INVAL},
      {"an update, being deleted", 5, PoolBeingDeleted, allocMsgTypeUpdateRegion, E_INVAL},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    AssignFixture t(2);
    t.node(4, NodeAllocatable);
    t.place(0, A | 7, NodeAddr(4), 10, 10);
    t.pools[5].poolId = c.slotId;
    t.pools[5].poolStatus = c.status;
    const int64_t before = t.am->totalFreeData;
    EXPECT_EQ(t.report(4, 0, NodeAddr(4), 5, 25, 35, c.msgType, 5), c.want);
    EXPECT_EQ(t.am->totalFreeData, before);
    EXPECT_EQ(t.pool->region(0)->freeData, 10) << "pool 0's region is untouched";
  }
}

TEST(AllocManagerReports, WhatAMessageCarries)
{
  AssignFixture t(2);
  t.node(4, NodeAllocatable);
  t.place(0, A | 7, NodeAddr(4));
  // No such pool: a relinquish is taken as done, an update refused.
  EXPECT_EQ(t.report(4, 0, NodeAddr(), 5, 1, 1, allocMsgTypeRelinquishRegion, 5), E_OK);
  EXPECT_EQ(t.report(4, 0, NodeAddr(4), 5, 1, 1, allocMsgTypeUpdateRegion, 5), E_INVAL);
  EXPECT_EQ(t.report(4, 7, NodeAddr(4), 5, 1, 1), E_INVAL);

  // Entries that do not fit what came: refused, the rest too.
  alignas(8) char buf[160] = {};
  AllocRegionInfo e = {};
  e.regionId = 0;
  e.owner = NodeAddr(4);
  e.status.set(5);
  memcpy(buf, &e, sizeof e);
  memcpy(buf + 48, &e, sizeof e);
  int32_t nDisks = 0;
  memcpy(buf + 40, &nDisks, 4);
  nDisks = 4;  // 64 more bytes than the message holds
  memcpy(buf + 88, &nDisks, 4);
  Errno errs[3];
  allocMStatus ms;
  AMTime tm;
  allocCStatus cs = {7, 1, {}, {}};
  struct
  {
    int nEntries, totalLen;
    Errno expect[3];
  } cases[] = {
      {2, 96 + 48, {E_OK, E_INVAL, 0}},
      {3, 96, {E_OK, E_OK, E_INVAL}},
      {1, 40, {E_INVAL, 0, 0}},
  };
  for (auto &c : cases)
  {
    nDisks = c.nEntries == 2 ? 4 : 0;
    memcpy(buf + 88, &nDisks, 4);
    EXPECT_EQ(t.am->updateRegion(NodeAddr(4), 9, allocMsgTypeUpdateRegion, 0, &cs, c.nEntries, 0, buf, c.totalLen,
                                 errs, &ms, &tm),
              E_INVAL);
    for (int i = 0; i < c.nEntries; i++)
      EXPECT_EQ(errs[i], c.expect[i]) << c.nEntries << " " << i;
  }
  // The node's figures are kept, and the pool's come back (region 1 is
  // still fenced).
  EXPECT_EQ(t.am->nodeList.findNode(NodeAddr(4))->free, 7);
  EXPECT_EQ(ms.maxRegs, 1);
  EXPECT_EQ(tm, t.am->amTime);
  EXPECT_EQ(t.am->updateRegion(NodeAddr(4), 9, allocMsgTypeUpdateRegion, 0, &cs, 129, 0, buf, 160, errs, &ms, &tm),
            E_INVAL);
}

// ---- Taking regions back

TEST(AllocManagerReports, RegionControlAsksForRegionsBack)
{
  // 10 allocating nodes, 5 of them active in the last period: more than
  // 20 assigned regions with fewer than 5 available asks for some back.
  struct
  {
    int assigned, available;
    RecoveryState state;
    int sent;
  } cases[] = {
      {25, 3, RecoveryComplete, 1},
      {25, 3, RecoveryPhaseTwo, 1},
      {20, 3, RecoveryComplete, 0},
      {25, 5, RecoveryComplete, 0},
      {25, 3, RecoveryPhaseOne, 0},
  };
  for (auto &c : cases)
  {
    AssignFixture t(30);
    for (int n = 4; n < 14; n++)
      t.node(n, NodeAllocatable);
    for (int r = 0; r < c.assigned; r++)
      t.place(static_cast<RegionId>(r), A | 7, NodeAddr(4 + r % 10));
    for (int r = c.assigned; r < c.assigned + c.available; r++)
      t.place(static_cast<RegionId>(r), 7);
    t.lock();
    t.am->nNodesActPrior = 5;
    t.am->syncPeriod = 1;
    t.am->setRecoveryState(c.state);
    const AllocManagerNode before = *t.am->nodeList.findNode(NodeAddr(4));
    t.am->doRegionControl();
    t.am->doRegionControl();  // once per period
    t.unlock();
    EXPECT_EQ(t.pool->nReduceSent, c.sent) << c.assigned << " " << c.available << " " << c.state;
    EXPECT_EQ(t.remote.reduceCalls, c.sent);
    // Nobody answers (no node is listed as mounting): no record changes.
    const AllocManagerNode *after = t.am->nodeList.findNode(NodeAddr(4));
    EXPECT_EQ(after->time, before.time);
    EXPECT_EQ(after->free, before.free);
    EXPECT_EQ(t.am->regionControlRunning, 0);
  }
  AssignFixture t(2);
  t.lock();
  EXPECT_EQ(t.pool->sendReduceRegions(), E_ALLOC_NO_ANSWER);
  t.unlock();
}
