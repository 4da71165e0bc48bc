// The allocation manager serving this node through service 8 by local
// delivery: a mounted file system whose node is its own file system
// manager starts the manager, and the node's pool maps get their regions
// from it; the first request runs the manager's recovery, which asks this
// node by the begin-recovery message.  Malformed calls to the daemon's
// handler are refused with 22 and the next call is served.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/fs/alloc/AllocManager.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/tests/mountDestsList.h"
#include "qx/fs/alloc/tests/allocClientFixture.h"
#include "qx/fs/alloc/tests/dumpLines.h"
#include "tests/support/Eventually.h"

namespace {

class AllocManagerServes : public AllocClientTest
{
 protected:
  void SetUp() override
  {
    AllocClientTest::SetUp();
    // This node is the file system manager (the fixture's default) and
    // runs the allocation manager, as the file system's open would start
    // it here.
    allocSumFileReads = 0;
    // The manager's mount list: this node.
    mountDestsTestList.count = 1;
    mountDestsTestList.dests[0] = sg->myAddr;
    ASSERT_EQ(startAllocManager(sg), E_OK);
    am = sg->allocManagerP.get();
    ASSERT_NE(am, nullptr);
  }
  void TearDown() override
  {
    // This node's recovery helper may still be asking the manager.
    EXPECT_TRUE(helpersDone());
    EXPECT_EQ(stopAllocManager(sg), E_OK);
    EXPECT_TRUE(eventually([this] {
      sg->allocMgrMutex.acquire();
      const bool gone = sg->allocManagerP.get() == nullptr;
      sg->allocMgrMutex.release();
      return gone;
    }));
    mountDestsTestList.count = -1;
    AllocClientTest::TearDown();
  }

  // Asks the manager for up to nWanted data regions of pool `pool`
  // through the map's own request.
  Errno requestRegions(int pool, int nWanted, int *nGrantedP)
  {
    AMCursorId cursor = 0;
    NodeAddr ship;
    return set->poolMapP[pool]->sendRequestRegion(NodeAddr(), 0, nWanted, 0, -1, 1, 1, AllocMask(), NodeAddr(),
                                                  nGrantedP, &cursor, &ship, nullptr);
  }
  // Regions of a pool the manager has assigned to this node.
  int ownedHere(int pool)
  {
    sg->allocMgrMutex.acquire();
    int n = 0;
    AllocManagerPool *poolP = am->perPoolP[pool];
    for (int32_t r = 0; poolP != nullptr && r < poolP->nRegionsTotal; r++)
      if (poolP->region(static_cast<RegionId>(r))->owner == self)
        n++;
    sg->allocMgrMutex.release();
    return n;
  }
  static std::string query(int n, SGPoolId pool = 0)
  {
    allocMsgQueryRegion q = {n, pool, 0};
    std::string body(reinterpret_cast<const char *>(&q), sizeof q);
    for (int i = 0; i < n; i++)
    {
      RegionId r = static_cast<RegionId>(i % 8);
      body.append(reinterpret_cast<const char *>(&r), sizeof r);
    }
    return body;
  }

  AllocManager *am = nullptr;
};

// The first request runs a full recovery (the summary files read once, a
// begin-recovery message to this node) and is then served.  The node's
// own recovery helper may take regions to recover meanwhile; either way
// every region of the pool ends up assigned to this node, and then a
// request finds no space (no other node to ship to).
TEST_F(AllocManagerServes, RegionRequestsOfThisNodeAreServedByItsOwnManager)
{
  EXPECT_EQ(am->recoveryState, RecoveryRequired);
  int total = 0;
  Errno err = E_OK;
  for (int i = 0; i < 16 && err == E_OK; i++)
  {
    int n = -1;
    err = requestRegions(0, 4, &n);
    if (err == E_OK)
      EXPECT_GT(n, 0) << "request " << i;
    else
      EXPECT_EQ(n, 0) << "request " << i;
    total += n > 0 ? n : 0;
  }
  EXPECT_EQ(err, E_NOSPC);
  EXPECT_GT(total, 0);
  ASSERT_TRUE(helpersDone());
  EXPECT_EQ(ownedHere(0), 8);
  // Each pool's summary file is read once.
  EXPECT_EQ(allocSumFileReads, 3);
  EXPECT_EQ(am->allocSumRecoveryState, 2);
  EXPECT_TRUE(am->recoveryState == RecoveryPhaseTwo || am->recoveryState == RecoveryComplete)
      << RecoveryStateName(am->recoveryState);
  EXPECT_EQ(am->nFullRecoveries, 1);
  EXPECT_EQ(am->nRegionNoSpace, 1);

  // The manager's dump shows the pool wholly assigned and this node's
  // record.
  char a[40];
  const std::string node = std::string("node ") + self.tostring(a) + " ";
  bool nodeLine = false, poolLine = false, inPool0 = false;
  for (const std::string &l : dumpLines([&] { am->display(1); }))
  {
    nodeLine = nodeLine || l.find(node) != std::string::npos;
    if (l.find("----- Storage pool ") != std::string::npos)
      inPool0 = l.find("----- Storage pool 0 ") != std::string::npos;
    poolLine = poolLine || (inPool0 && l.find("  Regions: total 8 avail 0 unavail 0 assign 8 full 0") == 0);
  }
  EXPECT_TRUE(nodeLine);
  EXPECT_TRUE(poolLine);
}

// A query count of 129 and a msgLength running past the payload are each
// refused with 22 and no reply data; the next well-formed call is served
// by the manager.
TEST_F(AllocManagerServes, MalformedCallsGet22AndTheNextIsServed)
{
  std::string pastEnd = payload().addRaw(allocMsgTypeQueryRegion, query(1)).bytes;
  int32_t len = 0;
  memcpy(&len, pastEnd.data() + sizeof(DiskUID) + 4, 4);
  len += 4;
  memcpy(&pastEnd[sizeof(DiskUID) + 4], &len, 4);
  struct
  {
    const char *what;
    std::string bytes;
  } bad[] = {
      {"a count of 129", payload().addRaw(allocMsgTypeQueryRegion, query(129)).bytes},
      {"msgLength past the payload", pastEnd},
  };
  for (auto &b : bad)
  {
    AllocAnswer r = call(self, allocMsgTypeQueryRegion, b.bytes);
    EXPECT_EQ(r.status, QxcReply::handler_error) << b.what;
    EXPECT_EQ(r.err, E_INVAL) << b.what;
    EXPECT_TRUE(r.data.empty()) << b.what;
  }
  EXPECT_EQ(am->recoveryState, RecoveryRequired);

  // A query of two regions: the manager recovers, then hands both to the
  // asker (they were free) and describes them.
  AllocAnswer r = call(allocMsgTypeQueryRegion, payload().addRaw(allocMsgTypeQueryRegion, query(2)));
  ASSERT_EQ(r.status, QxcReply::success);
  std::vector<AllocAnswer::Record> recs = r.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].type, allocMsgTypeQueryRegion);
  EXPECT_EQ(recs[0].length, 24 + 2 * 40);
  EXPECT_EQ(recs[0].err, E_OK);
  ASSERT_EQ(r.data.size(), 24u + 2 * 40);
  AllocRegionInfo info[2];
  memcpy(info, r.data.data() + 24, sizeof info);
  EXPECT_EQ(info[0].regionId, 0u);
  EXPECT_EQ(info[1].regionId, 1u);
  EXPECT_EQ(info[0].owner, self);
  EXPECT_EQ(info[1].owner, self);
  // This node's recovery helper may have taken more regions to recover
  // meanwhile; the two asked for are this node's either way.
  ASSERT_TRUE(helpersDone());
  EXPECT_GE(ownedHere(0), 2);
}

// The manager's revokes and reduce requests reach the nodes through node
// messaging: a region node A owns is taken back for this node by a type 28
// message naming it and its pool, and a request to give regions back goes
// to every mounting node as type 26 (this node's own by local delivery);
// the answers' status records land in the nodes' records.
TEST_F(AllocManagerServes, RevokesAndReduceRequestsGoToTheNodes)
{
  AllocAnswer r = call(allocMsgTypeQueryRegion, payload().addRaw(allocMsgTypeQueryRegion, query(0)));
  ASSERT_EQ(r.status, QxcReply::success);  // recovered now
  cc->SetNodeStatus(A, NodeInfo::nodeUp);
  link.peer(A).answer = [](const SentMsg &m, int *type, std::string *data) {
    allocMsgHeader h = {};
    memcpy(&h, m.data.data() + sizeof(DiskUID), sizeof h);
    *type = MSGT_REPLY;
    allocReplyBeginRecovery rep = {};
    rep.hdr = {h.msgType, 40, 41, E_OK, 0};
    rep.cStatus.nFreeRegions = 3;
    const int len = h.msgType == allocMsgTypeRevokeOwnership ? allocReplyRevokeOwnershipLen : 40;
    rep.hdr.msgLength = len;
    data->assign(reinterpret_cast<const char *>(&rep), static_cast<size_t>(len));
  };
  auto bodiesTo = [&](NodeAddr n, int type) {
    std::vector<std::string> v;
    for (const SentMsg &m : link.sentTo(n))
    {
      if (MSGT_IS_REPLY(m.hdr.msg_type) || m.hdr.msg_type != type)
        continue;
      allocMsgHeader h = {};
      memcpy(&h, m.data.data() + sizeof(DiskUID), sizeof h);
      EXPECT_EQ(h.msgType, type);
      EXPECT_EQ(static_cast<size_t>(h.msgLength), m.data.size() - sizeof(DiskUID));
      v.push_back(m.data.substr(sizeof(DiskUID) + sizeof h));
    }
    return v;
  };

  sg->allocMgrMutex.acquire();
  AllocManagerPool *p = am->perPoolP[0];
  ASSERT_EQ(p->updateRegionStatus(p->region(3), AllocFlags(), A), E_OK);
  sg->allocMgrMutex.release();
  AllocRegionInfo e = {};
  AMTime t = 0;
  EXPECT_EQ(am->requestOwnership(self, 1, 0, 3, 0, &t, &e), E_OK);
  EXPECT_EQ(e.owner, self);
  EXPECT_EQ(p->nRevokesSent, 1);
  std::vector<std::string> revokes = bodiesTo(A, allocMsgTypeRevokeOwnership);
  ASSERT_EQ(revokes.size(), 1u);
  allocMsgRevokeOwnership rv = {};
  ASSERT_EQ(revokes[0].size(), sizeof rv);
  memcpy(&rv, revokes[0].data(), sizeof rv);
  EXPECT_EQ(rv.regionId, 3u);
  EXPECT_EQ(rv.poolId, 0);

  mountDestsTestList.count = 2;
  mountDestsTestList.dests[0] = self;
  mountDestsTestList.dests[1] = A;
  sg->allocMgrMutex.acquire();
  const int32_t maxRegs = p->getAllocMStatus().maxRegs;
  EXPECT_EQ(p->sendReduceRegions(), E_OK);
  const AllocManagerNode *aP = am->nodeList.findNode(A);
  ASSERT_NE(aP, nullptr);
  EXPECT_EQ(aP->free, 3);
  EXPECT_EQ(aP->time, 41);
  sg->allocMgrMutex.release();
  mountDestsTestList.count = -1;
  std::vector<std::string> reduces = bodiesTo(A, allocMsgTypeReduceRegions);
  ASSERT_EQ(reduces.size(), 1u);
  allocMsgReduceRegions rd = {};
  ASSERT_EQ(reduces[0].size(), sizeof rd);
  memcpy(&rd, reduces[0].data(), sizeof rd);
  EXPECT_EQ(rd.poolId, 0);
  EXPECT_EQ(rd.mStatus.maxRegs, maxRegs);
}

}  // namespace
