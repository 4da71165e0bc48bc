// The pool map's two senders to other nodes, with the network double
// playing the node that serves a cursor and the owner of a region: the
// messages as they travel (straight or relayed through this cluster), the
// outcomes of a frees batch as the flush takes them and as they are
// counted, and the answers of another node that are refused before use.
#include <gtest/gtest.h>
#include <string.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/fs/alloc/DeallocQueue.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/tests/allocClientFixture.h"
#include "qx/fs/alloc/tests/scriptedShipping.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tm/TokenClass.h"
#include "qx/tm/TokenServer.h"

namespace {

std::string deallocReply(Errno err)
{
  allocReplyGeneric g = {allocMsgTypeDeallocBlock, 24, 9, err, 0};
  std::string s = bytesOf(g);
  s.resize(24, '\0');
  return s;
}

std::string allocReply(Errno err, const DiskAddr96 &da)
{
  allocReplyAllocBlock r = {};
  r.msgType = allocMsgTypeAllocBlock;
  r.msgLength = 32;
  r.amTime = 9;
  r.err = err;
  memcpy(r.da, &da, sizeof da);
  return bytesOf(r);
}

int32_t wordAt(const std::string &s, size_t off)
{
  int32_t v = 0;
  if (off + 4 <= s.size())
    memcpy(&v, s.data() + off, 4);
  return v;
}

class NonMetanodeIOShipping : public AllocClientTest
{
 protected:
  // A node of another cluster (index 1), up in that cluster's
  // configuration.
  const NodeAddr Far = NodeAddr(0x01000002);

  void SetUp() override
  {
    AllocClientTest::SetUp();
    map = set->poolMapP[0];
    ASSERT_NE(map, nullptr);
    fsMgr = A;
    unhookScriptedShipping();
    remote = new ClusterConfiguration(1, 0x5151);
    ClusterConfiguration::ClusterTablePP[1] = remote;
    Errno err = E_OK;
    NodeInfo *p = NodeInfo::create(&err);
    ASSERT_NE(p, nullptr);
    p->naddr = Far;
    p->iaddr = IpAddr(inet_addr("10.1.0.3"));
    p->nodeNumber = 3;
    p->status = NodeInfo::nodeUp;
    p->hclusterID = remote->clusterId;
    remote->insertNodeInfo(p);
  }
  void TearDown() override
  {
    ClusterConfiguration::ClusterTablePP[1] = nullptr;
    delete remote;
    AllocClientTest::TearDown();
  }
  // A node answers every message with `reply` (a handler error when err
  // is set).
  void answers(NodeAddr node, const std::string &reply, Errno err = E_OK)
  {
    link.peer(node).mode = FakeLink::ANSWER;
    link.peer(node).answer = [reply, err](const SentMsg &, int *type, std::string *data) {
      *type = err != E_OK ? MSGT_HANDLER_ERROR : MSGT_REPLY;
      *data = err != E_OK ? bytesOf(err) : reply;
    };
  }
  // The requests `node` got, whole (a relay's destination first).
  std::vector<SentMsg> requestsTo(NodeAddr node)
  {
    std::vector<SentMsg> v;
    for (const SentMsg &m : link.sentTo(node))
      if (!MSGT_IS_REPLY(m.hdr.msg_type))
        v.push_back(m);
    return v;
  }
  // A batch of n elements in queue order: element i on disk i % 2, i + 1
  // subblocks from i * 100.
  void fill(DeallocQueue *qP, int n)
  {
    for (int i = 0; i < n; i++)
    {
      deallocFuncshipElement e = {i % 2, 1 + i % 3, static_cast<uint32_t>(i * 100)};
      ASSERT_EQ(qP->pushQueueElem(e, i + 1, 0), E_OK);
    }
  }
  Errno ship(NodeAddr target, DiskAddr96 *daP, unsigned replica = 0, const fsDiskAddr *othersP = nullptr)
  {
    return map->sendAllocRequest(target, 0x00020003, 1, AllocMask(), 5, replica != 0 ? -1 : 1, 4, 1, daP, replica,
                                 othersP);
  }

  SGAllocMap *map = nullptr;
  ClusterConfiguration *remote = nullptr;
};

TEST_F(NonMetanodeIOShipping, MessagesHaveTheirWireLengthsStraightOrRelayed)
{
  const DiskAddr96 got(2, 4096);
  answers(B, allocReply(E_OK, got));
  answers(A, allocReply(E_OK, got));
  fsDiskAddr others;
  others.setNULL();
  others.nValidDiskAddrs = 1;
  others.da[0] = DiskAddr96(1, 64);
  others.nSubblocks = 4;
  AMTime t0 = set->msgTime;
  DiskAddr96 da;
  ASSERT_EQ(ship(B, &da, 1, &others), E_OK);
  EXPECT_TRUE(da == got);
  std::vector<SentMsg> toB = requestsTo(B);
  ASSERT_EQ(toB.size(), 1u);
  EXPECT_EQ(toB[0].hdr.service, AllocMsgService);
  EXPECT_EQ(toB[0].hdr.msg_type, allocMsgTypeAllocBlock);
  ASSERT_EQ(toB[0].data.size(), 88u) << "80 and the file system id";
  const std::string &m = toB[0].data;
  EXPECT_EQ(m.substr(0, 8), bytesOf(sg->sgUid));
  allocMsgHeader h;
  memcpy(&h, m.data() + 8, sizeof h);
  EXPECT_EQ(h.msgType, allocMsgTypeAllocBlock);
  EXPECT_EQ(h.msgLength, 80);
  EXPECT_GT(h.amTime, t0);
  allocMsgAllocBlock b;
  memcpy(&b, m.data() + 24, sizeof b);
  EXPECT_EQ(b.cursorId, 0x00020003u);
  EXPECT_EQ(b.cursorDisk, 1);
  EXPECT_EQ(b.disk, -1);
  EXPECT_EQ(b.nSub, 4);
  EXPECT_EQ(b.data, 1u);
  EXPECT_EQ(b.rep, 1u);
  EXPECT_EQ(b.fsDA[1], 1) << "one replica placed";
  EXPECT_EQ(b.fsDA[28], 4) << "the subblock count at byte 28";
  EXPECT_EQ(b.poolId, 5);
  EXPECT_EQ(map->clientStats.shipSent, 1);
  EXPECT_EQ(map->clientStats.shipReplica, 4);
  EXPECT_EQ(map->clientStats.shipReqs, 1);

  // A full batch: 9 entries of 64 elements in one call of 40 + 6912
  // bytes, the elements in queue order.
  answers(B, deallocReply(E_OK));
  DeallocQueue batch;
  fill(&batch, 576);
  ASSERT_EQ(map->sendDeallocRequest(7, B, &batch), E_OK);
  toB = requestsTo(B);
  ASSERT_EQ(toB.size(), 2u);
  EXPECT_EQ(toB[1].hdr.msg_type, allocMsgTypeDeallocBlock);
  const std::string &f = toB[1].data;
  ASSERT_EQ(f.size(), 40u + 6912u);
  EXPECT_EQ(wordAt(f, 8), allocMsgTypeDeallocBlock);
  EXPECT_EQ(wordAt(f, 12), 32 + 6912);
  EXPECT_EQ(wordAt(f, 24), 7) << "the region";
  EXPECT_EQ(wordAt(f, 28), 576);
  EXPECT_EQ(wordAt(f, 32), 0) << "pool 0";
  for (int i : {0, 63, 64, 575})
  {
    deallocFuncshipElement e;
    memcpy(&e, f.data() + 40 + 12 * static_cast<size_t>(i), sizeof e);
    EXPECT_EQ(e.allocSubblock, static_cast<uint32_t>(i * 100)) << i;
    EXPECT_EQ(e.nSubblocks, 1 + i % 3) << i;
  }
  EXPECT_EQ(map->deallocStats.sentElems, 576);
  EXPECT_EQ(map->deallocStats.sentSubblocks, batch.totSubblocksQueued);
  EXPECT_EQ(map->deallocStats.sentReqs, 1);

  // An owner and a target of another cluster: relayed by the file system
  // manager (no token server is known), their address in front.
  DeallocQueue small;
  fill(&small, 10);
  answers(A, deallocReply(E_OK));
  ASSERT_EQ(map->sendDeallocRequest(3, Far, &small), E_OK);
  answers(A, allocReply(E_OK, DiskAddr96(2, 8)));
  ASSERT_EQ(ship(Far, &da), E_OK);
  std::vector<SentMsg> toA = requestsTo(A);
  ASSERT_EQ(toA.size(), 2u);
  EXPECT_EQ(toA[0].hdr.msg_type, allocMsgRelayDealloc);
  ASSERT_EQ(toA[0].data.size(), 44u + 120u);
  EXPECT_EQ(wordAt(toA[0].data, 0), static_cast<int32_t>(Far.value()));
  EXPECT_EQ(toA[0].data.substr(4, 8), bytesOf(sg->sgUid));
  EXPECT_EQ(wordAt(toA[0].data, 16), 32 + 120);
  EXPECT_EQ(toA[1].hdr.msg_type, allocMsgRelayAlloc);
  ASSERT_EQ(toA[1].data.size(), 92u);
  EXPECT_EQ(wordAt(toA[1].data, 0), static_cast<int32_t>(Far.value()));
  EXPECT_EQ(wordAt(toA[1].data, 12), allocMsgTypeAllocBlock);
  EXPECT_EQ(wordAt(toA[1].data, 16), 80);
  EXPECT_TRUE(requestsTo(Far).empty());

  // With no relay known the frees stay queued: the owner is not at fault.
  fsMgr = NodeAddr();
  const int32_t notSent = map->clientStats.deallocNotSent;
  EXPECT_EQ(map->sendDeallocRequest(3, Far, &small), 1);
  EXPECT_EQ(map->clientStats.deallocNotSent, notSent + 1);
  EXPECT_EQ(map->deallocStats.sentNodeFailed, 0);
  fsMgr = A;

  // An old format names no pool.
  sg->sgDesc.curFmtVersion = 900;
  answers(B, allocReply(E_OK, DiskAddr96(2, 8)));
  ASSERT_EQ(ship(B, &da), E_OK);
  EXPECT_EQ(wordAt(requestsTo(B).back().data, 24 + 60), 0);
}

// A frees batch's outcome as the flush takes it: 0 taken; 1 not taken
// (requeued, the owner looked up again); 12 not sent for want of memory
// here (requeued, the owner stands); 233 the owner failed (the frees are
// dropped).  Each is counted once.
TEST_F(NonMetanodeIOShipping, DeallocOutcomesAreMappedAndCounted)
{
  struct Case
  {
    const char *what;
    NodeAddr owner;
    FakeLink::Mode mode;
    Errno failWith;  // the send's failure, or the handler error
    std::string reply;
    Errno want;
    int32_t SGAllocMap::DeallocStats::*counted;  // null: notSent
    bool sent;
  };
  const Case cases[] = {
    {"taken", B, FakeLink::ANSWER, E_OK, deallocReply(E_OK), E_OK, nullptr, true},
    {"owner not up", D, FakeLink::ANSWER, E_OK, deallocReply(E_OK), 1, nullptr, false},
    {"not ready there", B, FakeLink::ANSWER, E_OK, deallocReply(E_NOTREADY), 1,
     &SGAllocMap::DeallocStats::sentNotReady, true},
    {"short of memory there", B, FakeLink::ANSWER, E_OK, deallocReply(E_NOMEM), 1,
     &SGAllocMap::DeallocStats::sentNotReady, true},
    {"handler short of memory", B, FakeLink::ANSWER, E_NOMEM, "", 1, &SGAllocMap::DeallocStats::sentNotReady, true},
    {"not the owner", B, FakeLink::ANSWER, E_OK, deallocReply(1), 1, &SGAllocMap::DeallocStats::sentNotOwner, true},
    {"not sent there", B, FakeLink::ANSWER, E_OK, deallocReply(E_AGAIN), 1, nullptr, true},
    {"refused", B, FakeLink::ANSWER, E_OK, deallocReply(E_INVAL), E_NODE_FAILED,
     &SGAllocMap::DeallocStats::sentNodeFailed, true},
    {"handler error", B, FakeLink::ANSWER, 5, "", E_NODE_FAILED, &SGAllocMap::DeallocStats::sentNodeFailed, true},
    {"owner failed", B, FakeLink::FAIL, E_NODE_FAILED, "", E_NODE_FAILED, &SGAllocMap::DeallocStats::sentNodeFailed,
     true},
    {"memory short here", B, FakeLink::FAIL, E_NOMEM, "", E_NOMEM, nullptr, true},
    {"a short reply", B, FakeLink::ANSWER, E_OK, deallocReply(E_OK).substr(0, 19), E_NODE_FAILED,
     &SGAllocMap::DeallocStats::sentNodeFailed, true},
    {"a reply of another type", B, FakeLink::ANSWER, E_OK, allocReply(E_OK, DiskAddr96(1, 1)), E_NODE_FAILED,
     &SGAllocMap::DeallocStats::sentNodeFailed, true},
  };
  cc->addr2NodeInfo(D)->status = NodeInfo::nodeDown;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    answers(c.owner, c.reply, c.mode == FakeLink::ANSWER ? c.failWith : E_OK);
    link.peer(c.owner).mode = c.mode;
    link.peer(c.owner).failWith = c.failWith;
    const SGAllocMap::DeallocStats before = map->deallocStats;
    const int32_t notSentBefore = map->clientStats.deallocNotSent;
    const size_t sentBefore = requestsTo(c.owner).size();
    DeallocQueue q;
    fill(&q, 5);
    EXPECT_EQ(map->sendDeallocRequest(2, c.owner, &q), c.want);
    EXPECT_EQ(requestsTo(c.owner).size() - sentBefore, c.sent ? 1u : 0u);
    EXPECT_EQ(map->deallocStats.sentReqs - before.sentReqs, c.sent ? 1 : 0);
    for (auto f : {&SGAllocMap::DeallocStats::sentNotOwner, &SGAllocMap::DeallocStats::sentNotReady,
                   &SGAllocMap::DeallocStats::sentNodeFailed})
      EXPECT_EQ(map->deallocStats.*f - before.*f, f == c.counted ? 1 : 0);
    const bool notSent = c.counted == nullptr && c.want != E_OK;
    EXPECT_EQ(map->clientStats.deallocNotSent - notSentBefore, notSent ? 1 : 0);
    EXPECT_EQ(q.totSubblocksQueued, 9) << "the batch is the caller's";
    link.peer(c.owner) = FakeLink::Peer();
  }
  cc->addr2NodeInfo(D)->status = NodeInfo::nodeUp;
}

// The flush of a region owned by B over the network double: a batch not
// taken goes back in its order with its subblocks and the owner is
// forgotten; one short of memory here goes back with the owner kept; a
// failed owner's frees are dropped and counted lost, and the failed node
// is forgotten as the owner of the map's other remote regions too.
TEST_F(NonMetanodeIOShipping, TheFlushRequeuesOrDropsWhatTheOwnerDidNotTake)
{
  struct Case
  {
    const char *what;
    FakeLink::Mode mode;
    Errno failWith;
    Errno reply;
    Errno want;
    bool kept;       // the frees still queued
    bool ownerKept;  // B still the owner
  };
  const Case cases[] = {
    {"taken", FakeLink::ANSWER, E_OK, E_OK, E_OK, false, true},
    {"not the owner", FakeLink::ANSWER, E_OK, 1, 1, true, false},
    {"memory short here", FakeLink::FAIL, E_NOMEM, E_OK, E_NOMEM, true, true},
    {"owner failed", FakeLink::FAIL, E_NODE_FAILED, E_OK, 1, false, false},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    answers(B, deallocReply(c.reply));
    link.peer(B).mode = c.mode;
    link.peer(B).failWith = c.failWith;
    AllocRegion r, other;
    for (AllocRegion *p : {&r, &other})
    {
      p->holdCount = 1;  // as the region cache holds it
      p->amP = map;
      p->owner = B;
      p->dataVersion = map->currentDataVersion();
    }
    r.regNo = 4;
    other.regNo = 5;
    other.cached = 1;  // so that its lock can be tried
    map->addRegionToRemoteList(&other, 0);
    // Two entries: 64 elements, then 6.
    fill(&r.deallocQueue, 70);
    DeallocQueueEntry *first = r.deallocQueue.queueHeadP, *second = r.deallocQueue.queueTailP;
    const int32_t queued = r.deallocQueue.totSubblocksQueued;
    const int32_t lostBefore = map->deallocStats.lostElems;
    r.pin();
    r.lock(0);
    int nFlushed = 0, nRelays = 0, nForces = 0;
    EXPECT_EQ(r.flushDeallocRemote(1, &nFlushed, &nRelays, &nForces), c.want);
    EXPECT_EQ(nRelays, 1);
    EXPECT_EQ(r.deallocQueue.totSubblocksQueued, c.kept ? queued : 0);
    EXPECT_EQ(nFlushed, c.kept ? 0 : queued);
    if (c.kept)
    {
      EXPECT_EQ(r.deallocQueue.queueHeadP, first) << "back in their order";
      EXPECT_EQ(r.deallocQueue.queueTailP, second);
    }
    const bool failed = c.mode == FakeLink::FAIL && c.failWith == E_NODE_FAILED;
    EXPECT_EQ(map->deallocStats.lostElems - lostBefore, failed ? 70 : 0);
    EXPECT_EQ(r.owner, c.ownerKept ? B : NodeAddr());
    EXPECT_EQ(r.prevOwner, c.ownerKept ? NodeAddr() : B);
    EXPECT_EQ(other.owner, failed ? NodeAddr() : B) << "the failed node's other regions";
    r.unlock();
    r.unpin();
    r.deallocQueue.clear();
    map->allocMutex.acquire();
    if (other.isOnRemoteList())
      map->removeRegionFromRemoteList(&other);
    map->allocMutex.release();
    other.cached = 0;
    r.amP = nullptr;
    other.amP = nullptr;
    link.peer(B) = FakeLink::Peer();
  }
}

// An allocation's answer: the target's result, 233 for a failed or not
// ready target, and 22 for an answer this request cannot take (the
// address is not used).
TEST_F(NonMetanodeIOShipping, AllocAnswersAreCheckedBeforeUse)
{
  struct Case
  {
    const char *what;
    FakeLink::Mode mode;
    Errno failWith;
    std::string reply;
    Errno want;
    int32_t SGAllocMap::ClientStats::*counted;
  };
  const DiskAddr96 onDisk2(2, 100);
  const Case cases[] = {
    {"allocated", FakeLink::ANSWER, E_OK, allocReply(E_OK, onDisk2), E_OK, nullptr},
    {"no room there", FakeLink::ANSWER, E_OK, allocReply(E_TOO_HARD, onDisk2), E_TOO_HARD,
     &SGAllocMap::ClientStats::shipTooHard},
    {"ships further", FakeLink::ANSWER, E_OK, allocReply(E_ALLOC_SHIPPING, onDisk2), E_ALLOC_SHIPPING,
     &SGAllocMap::ClientStats::shipNotAlloc},
    {"target failed", FakeLink::FAIL, E_NODE_FAILED, "", E_NODE_FAILED, &SGAllocMap::ClientStats::shipNodeFailed},
    {"target not ready", FakeLink::ANSWER, E_NOTREADY, "", E_NODE_FAILED, &SGAllocMap::ClientStats::shipNodeFailed},
    {"handler error", FakeLink::ANSWER, 5, "", 5, &SGAllocMap::ClientStats::shipErrors},
    {"short reply", FakeLink::ANSWER, E_OK, allocReply(E_OK, onDisk2).substr(0, 31), E_INVAL,
     &SGAllocMap::ClientStats::shipErrors},
    {"another disk than asked", FakeLink::ANSWER, E_OK, allocReply(E_OK, DiskAddr96(1, 100)), E_INVAL,
     &SGAllocMap::ClientStats::shipErrors},
    {"a disk the file system lacks", FakeLink::ANSWER, E_OK, allocReply(E_OK, DiskAddr96(9, 100)), E_INVAL,
     &SGAllocMap::ClientStats::shipErrors},
    {"a sector past the disk", FakeLink::ANSWER, E_OK, allocReply(E_OK, DiskAddr96(2, 1 << 20)), E_INVAL,
     &SGAllocMap::ClientStats::shipErrors},
    {"a marker", FakeLink::ANSWER, E_OK, allocReply(E_OK, *DiskAddr96::invalidDiskAddrP), E_INVAL,
     &SGAllocMap::ClientStats::shipErrors},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    answers(B, c.reply, c.mode == FakeLink::ANSWER ? c.failWith : E_OK);
    link.peer(B).mode = c.mode;
    link.peer(B).failWith = c.failWith;
    const SGAllocMap::ClientStats before = map->clientStats;
    DiskAddr96 da = *DiskAddr96::brokenDiskAddrP;
    // Restricted to disk index 1 (disk number 2).
    EXPECT_EQ(map->sendAllocRequest(B, 0, -1, AllocMask(), 0, 1, 4, 1, &da, 0, nullptr), c.want);
    EXPECT_TRUE(c.want == E_OK ? da == onDisk2 : da == *DiskAddr96::brokenDiskAddrP);
    EXPECT_EQ(map->clientStats.shipSubblocks - before.shipSubblocks, 4);
    for (auto f : {&SGAllocMap::ClientStats::shipTooHard, &SGAllocMap::ClientStats::shipNotAlloc,
                   &SGAllocMap::ClientStats::shipNodeFailed, &SGAllocMap::ClientStats::shipErrors})
      EXPECT_EQ(map->clientStats.*f - before.*f, f == c.counted ? 1 : 0);
    link.peer(B) = FakeLink::Peer();
  }

  // A replica on a disk that holds one of the block's replicas already.
  fsDiskAddr others;
  others.setNULL();
  others.nValidDiskAddrs = 1;
  others.da[0] = DiskAddr96(2, 8);
  answers(B, allocReply(E_OK, onDisk2));
  DiskAddr96 da;
  EXPECT_EQ(ship(B, &da, 1, &others), E_INVAL);
}

}  // namespace

namespace {

// The same with the file system's token domain, whose one server is node
// C: the segment the domain lives in, set up before anything of the test
// is allocated.
class NonMetanodeIOShippingRelay : public NonMetanodeIOShipping
{
 protected:
  void SetUp() override
  {
    diskTestEnvironment();
    static bool tablesMade = false;
    if (!tablesMade)
    {
      tmTablesInit(shSeg(), &shSeg()->tmMallocPool, &shSeg()->tmMallocPool);
      ASSERT_EQ(tcTableInit(), E_OK);
      tablesMade = true;
    }
    NonMetanodeIOShipping::SetUp();
    if (HasFatalFailure())
      return;
    NodeAddr servers[1] = {C};
    TokenClass *tcP = AddNewDomainUid(nullptr, sg->sgUid, cc, 1, servers);
    ASSERT_NE(tcP, nullptr);
    sg->tokenDomainP = tcP;
  }
  void TearDown() override
  {
    if (sg != nullptr)
      sg->tokenDomainP = nullptr;
    NonMetanodeIOShipping::TearDown();
  }
};

// An owner in another cluster: the frees and the allocation go as relays
// to this cluster's token server for the key, not to the manager.
TEST_F(NonMetanodeIOShippingRelay, AnotherClustersOwnerIsReachedThroughTheTokenServer)
{
  answers(C, deallocReply(E_OK));
  DeallocQueue small;
  fill(&small, 10);
  ASSERT_EQ(map->sendDeallocRequest(3, Far, &small), E_OK);
  answers(C, allocReply(E_OK, DiskAddr96(2, 8)));
  DiskAddr96 da;
  ASSERT_EQ(ship(Far, &da), E_OK);
  EXPECT_TRUE(da == DiskAddr96(2, 8));
  std::vector<SentMsg> toC = requestsTo(C);
  ASSERT_EQ(toC.size(), 2u);
  EXPECT_EQ(toC[0].hdr.msg_type, allocMsgRelayDealloc);
  EXPECT_EQ(toC[0].data.size(), 44u + 120u);
  EXPECT_EQ(wordAt(toC[0].data, 0), static_cast<int32_t>(Far.value()));
  EXPECT_EQ(toC[1].hdr.msg_type, allocMsgRelayAlloc);
  EXPECT_EQ(toC[1].data.size(), 92u);
  EXPECT_EQ(wordAt(toC[1].data, 0), static_cast<int32_t>(Far.value()));
  EXPECT_TRUE(requestsTo(A).empty()) << "the manager is asked only when no server is known";
  EXPECT_TRUE(requestsTo(Far).empty());
}

}  // namespace
