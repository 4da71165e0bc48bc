// The allocation service's registration and the client handler, called as
// node messaging calls it: service-8 messages sent to this node (local
// delivery) or arriving from another node, answered by the real handler
// on a mounted file system with maps for pools 0, 1 and 5.
#include <errno.h>
#include <gtest/gtest.h>

#include <climits>
#include <iterator>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/qxcomm/ServiceRegister.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/tests/allocClientFixture.h"

namespace {

using R = QxcReply;
using Rec = AllocAnswer::Record;

allocMsgRevokeOwnership revokeBody(RegionId r, int pool) { return {r, pool}; }

allocMsgBeginRecovery poolRecoveryBody(int pool)
{
  allocMsgBeginRecovery b = {};
  b.working = 1;
  b.poolId = pool;
  return b;
}

allocMsgBeginRecovery fullRecoveryBody(int phase1)
{
  allocMsgBeginRecovery b = {};
  b.allNodes = phase1;
  return b;
}

// A flush of the deallocation queues of the listed pools, with the
// option word the manager sends unless another is given.
const int IdsCount = INT32_MIN;  // the count of the ids given
std::string flushBody(std::initializer_list<int32_t> ids, int count = IdsCount, int32_t options = 18)
{
  allocMsgFlushDealloc b = {options, 0, count == IdsCount ? static_cast<int32_t>(ids.size()) : count};
  std::string s(reinterpret_cast<const char *>(&b), sizeof b);
  for (int32_t id : ids)
    s.append(reinterpret_cast<const char *>(&id), 4);
  return s;
}

std::string deallocBody(RegionId r, int pool, int n, int count)
{
  allocMsgDeallocBlock b = {r, count, pool, 0};
  std::string s(reinterpret_cast<const char *>(&b), sizeof b);
  for (int i = 0; i < n; i++)
  {
    deallocFuncshipElement e = {0, 1, static_cast<uint32_t>(i)};
    s.append(reinterpret_cast<const char *>(&e), sizeof e);
  }
  return s;
}

class AllocClientHandler : public AllocClientTest
{
 protected:
  void SetUp() override
  {
    AllocClientTest::SetUp();
    // The first call's lookup would adopt the manager, taking a message
    // time: done here, the times below are the calls' own.
    NodeAddr m;
    int c = 0;
    set->getAllocMgrAddr(&m, &c, 0);
  }
  // A call that must be refused with `code` and no reply data.
  void expectRefused(const AllocAnswer &a, Errno code)
  {
    EXPECT_EQ(a.status, R::handler_error);
    EXPECT_EQ(a.err, code);
    EXPECT_TRUE(a.data.empty());
  }
  // The service still serves: an id-only call answers with no records.
  void expectServed()
  {
    AllocAnswer a = call(allocMsgTypeFlushDealloc, payload());
    EXPECT_EQ(a.status, R::success);
    EXPECT_TRUE(a.data.empty());
  }
};

TEST_F(AllocClientHandler, TheServiceTableNamesEveryType)
{
  for (int t = 0; t < AllocMsgTypes; t++)
  {
    EXPECT_STREQ(qxcMsgName(AllocMsgService, t), AllocMsgTypeName(t)) << t;
    EXPECT_EQ(qxcGetMsgHandlerFlags(AllocMsgService, t), 0u) << t;
  }
  // Type 2 has no handler; the manager's types and the relays answer "not
  // supported" until they are built.
  AllocAnswer a = call(2, payload());
  EXPECT_EQ(a.status, R::internal_error);
  EXPECT_EQ(a.err, E_BAD_MSG_TYPE);
  for (int t : {0, 1, 3, 19, 25})
  {
    a = call(t, payload());
    EXPECT_EQ(a.status, R::handler_error) << t;
    EXPECT_NE(a.err, E_OK) << t;
  }
}

TEST_F(AllocClientHandler, ACallWithOnlyTheIdGetsAnEmptyReply)
{
  for (const std::string &tail : {std::string(), std::string(15, '\0')})
  {
    AllocCall c = payload();
    c.bytes += tail;  // fewer than a header's bytes end the walk
    AllocAnswer a = call(allocMsgTypeFlushDealloc, c);
    EXPECT_EQ(a.status, R::success);
    EXPECT_EQ(a.err, E_OK);
    EXPECT_TRUE(a.data.empty());
  }
}

TEST_F(AllocClientHandler, EverySubRequestGetsItsRecordInOrderWithItsOwnTime)
{
  req.scripted = true;  // the manager's answers to phase 2: none
  AllocCall c = payload();
  allocMsgReduceRegions reduceBody = {};
  reduceBody.poolId = 1;
  reduceBody.mStatus.maxRegs = 1000;
  reduceBody.mStatus.freeRegs = 400;
  reduceBody.mStatus.availRegs = 400;
  reduceBody.mStatus.maxClients = 4;
  // A free-space recovery would take message times of its own on its
  // helper thread.
  allocMsgBeginRecovery regionRecovery = poolRecoveryBody(5);
  regionRecovery.working = 0;
  c.add(allocMsgTypeRevokeOwnership, revokeBody(7, 1))
    .add(allocMsgTypeOldRevokeOwnership, allocMsgRevokeOwnership{9, 0})
    .addRaw(allocMsgTypeFlushDealloc, flushBody({0, 5}))
    .addRaw(allocMsgTypeUnused14, "")
    .addRaw(allocMsgTypeUnused15, std::string(8, '\0'))
    .add(allocMsgTypeReduceRegions, reduceBody)
    .add(allocMsgTypeBeginPoolRecovery, regionRecovery)
    .addRaw(allocMsgTypeDeallocBlock, deallocBody(3, 0, 2, 2))
    .add(allocMsgTypeAllocBlock, allocMsgAllocBlock{});
  AMTime before = set->msgTime;
  AllocAnswer a = call(allocMsgTypeRevokeOwnership, c);
  ASSERT_EQ(a.status, R::success) << a.err;
  struct Want
  {
    int type, length;
    Errno err;
  } want[] = {
    // Regions 7 and 9 are not cached here: nothing to give up.
    {28, 20, E_NOENT}, {13, 20, E_NOENT}, {18, 24, 0}, {14, 24, 22}, {15, 24, 22}, {26, 40, 0}, {27, 40, 0},
    {30, 24, 1},  // region 3 is not cached here: not taken
    {29, 32, E_INVAL},  // an allocation of no subblocks is refused
  };
  std::vector<Rec> got = a.records();
  ASSERT_EQ(got.size(), std::size(want));
  size_t end = 0;
  for (size_t i = 0; i < got.size(); i++)
  {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].length, want[i].length);
    EXPECT_EQ(got[i].err, want[i].err);
    EXPECT_EQ(got[i].time, before + 1 + static_cast<AMTime>(i));
    end = got[i].offset + static_cast<size_t>(got[i].length);
  }
  EXPECT_EQ(end, a.data.size());
  EXPECT_EQ(set->msgTime, before + static_cast<AMTime>(got.size()));
  // What each reached.
  EXPECT_EQ(set->poolMapP[1]->clientStats.revokeRegions, 1);
  EXPECT_EQ(set->poolMapP[0]->clientStats.revokeRegions, 1);
  EXPECT_EQ(set->poolMapP[0]->clientStats.revokeErrors, 1);
  EXPECT_EQ(rec.flushCalls, 1);
  EXPECT_EQ(rec.flushOptions, 18);
  ASSERT_EQ(rec.flushNPools, 2);
  EXPECT_EQ(rec.flushPools[1], 5);
  // The reduce took the manager's figures over in pool 1's map alone.
  EXPECT_EQ(set->poolMapP[1]->clientStats.reduceRegions, 1);
  EXPECT_EQ(set->poolMapP[1]->maxOwnedRegions, 495);
  EXPECT_EQ(set->poolMapP[0]->maxOwnedRegions, 0);
  allocCStatus cs;
  memcpy(&cs, a.data.data() + got[5].offset + 24, sizeof cs);
  EXPECT_EQ(cs.nFreeRegions, 0);
  EXPECT_EQ(cs.metaFGs.mask, 0u);
  ASSERT_TRUE(helpersDone());
  // Phase 2 of pool 5 asked the manager for its regions.
  EXPECT_EQ(req.requestRegionPool[5], 1);
  EXPECT_EQ(req.requestRegionType[0], 8);
  EXPECT_EQ(req.requestRegionPool[0] + req.requestRegionPool[1], 0);
}

// An allocation shipped here reaches the pool's map, which serves it from
// the regions this node owns (none here: 252, so that the shipper asks its
// manager again) and never asks the manager; replicas that no address
// holds are refused before the map is asked.
TEST_F(AllocClientHandler, AShippedAllocationIsServedByThePoolsMap)
{
  req.scripted = true;
  struct Case
  {
    const char *what;
    SGPoolId pool;
    unsigned char broken, nReplicas;
    Errno want;
  } cases[] = {
    {"no owned region", 1, 0, 0, 252},
    {"a broken address", 1, 1, 0, E_INVAL},
    {"three replicas", 1, 0, 3, E_INVAL},
    {"a pool without a map", 7, 0, 0, 244},
  };
  for (const Case &k : cases)
  {
    SCOPED_TRACE(k.what);
    allocMsgAllocBlock b = {};
    b.cursorDisk = -1;
    b.disk = -1;
    b.nSub = 1;
    b.data = 1;
    b.rep = 1;
    b.fsDA[0] = k.broken;
    b.fsDA[1] = k.nReplicas;
    b.poolId = k.pool;
    AllocCall c = payload();
    c.add(allocMsgTypeAllocBlock, b);
    AllocAnswer a = call(allocMsgTypeAllocBlock, c);
    ASSERT_EQ(a.status, R::success) << a.err;
    std::vector<Rec> got = a.records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].length, 32);
    EXPECT_EQ(got[0].err, k.want);
    DiskAddr96 da;
    memcpy(static_cast<void *>(&da), a.data.data() + 20, sizeof da);
    EXPECT_EQ(da, *DiskAddr96::invalidDiskAddrP);
  }
  EXPECT_EQ(req.requestRegionCalls, 0);
  EXPECT_EQ(set->poolMapP[1]->remoteStats.calls, 1);
  EXPECT_EQ(set->poolMapP[1]->remoteStats.tooHard, 1);
}

TEST_F(AllocClientHandler, BeginFullRecoveryRunsPhaseOneWhenAskedThenStartsPhaseTwo)
{
  // Phase 1 declares one owned region per pool; phase 2 asks the manager
  // for regions.
  for (int p : {0, 1, 5})
    ownRegions(p, 1);
  struct Case
  {
    int phase1;
    Errno phase1Answer;
    Errno want;
    int phase1Calls, phase2Calls;
  } cases[] = {
    {0, 0, 0, 0, 3},
    {1, 0, 0, 3, 3},
    {1, 5, 5, 1, 0},  // a failed phase 1 starts nothing
  };
  for (const Case &k : cases)
  {
    SCOPED_TRACE(k.phase1 * 10 + k.phase1Answer);
    resetScriptedAllocMgr();
    req.scripted = true;
    req.updateAnswer[0] = k.phase1Answer;
    sg->panicked = 0;
    AllocCall c = payload();
    c.add(allocMsgTypeBeginFullRecovery, fullRecoveryBody(k.phase1));
    AllocAnswer a = call(allocMsgTypeBeginFullRecovery, c);
    ASSERT_EQ(a.status, R::success);
    std::vector<Rec> got = a.records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].length, 40);
    EXPECT_EQ(got[0].err, k.want);
    ASSERT_TRUE(helpersDone());
    EXPECT_EQ(req.updatePool[0] + req.updatePool[1] + req.updatePool[5], k.phase1Calls);
    for (int i = 0; i < k.phase1Calls; i++)
      EXPECT_EQ(req.updateType[i], allocMsgTypeDeclareRegion);
    EXPECT_EQ(req.requestRegionPool[0] + req.requestRegionPool[1] + req.requestRegionPool[5], k.phase2Calls);
    // The client status is not filled in.
    EXPECT_EQ(a.data.substr(20), std::string(20, '\0'));
  }
  sg->panicked = 0;
}

TEST_F(AllocClientHandler, RevokesAnswerAnAccessErrorAsDoneAndAFlushFailureWithAPanic)
{
  AllocCall c = payload();
  c.add(allocMsgTypeRevokeOwnership, revokeBody(7, 3))   // no map for pool 3
    .add(allocMsgTypeRevokeOwnership, revokeBody(7, 9));  // no such pool index
  AllocAnswer a = call(allocMsgTypeRevokeOwnership, c);
  ASSERT_EQ(a.status, R::success);
  for (const Rec &r : a.records())
    EXPECT_EQ(r.err, E_OK);
  for (int p : {0, 1, 5})
    EXPECT_EQ(set->poolMapP[p]->clientStats.revokeRegions, 0);

  rec.flushAnswer = 5;
  AllocCall f = payload();
  f.addRaw(allocMsgTypeFlushDealloc, flushBody({AllPoolsId}));
  a = call(allocMsgTypeFlushDealloc, f);
  ASSERT_EQ(a.status, R::success);
  ASSERT_EQ(a.records().size(), 1u);
  EXPECT_EQ(a.records()[0].err, E_OK);
  EXPECT_TRUE(sg->isPanicked());
  // From now on the file system is gone here.
  expectRefused(call(allocMsgTypeFlushDealloc, payload()), E_PANIC);
  sg->panicked = 0;
}

TEST_F(AllocClientHandler, ReducePoolIndexBeyondTheMapsGives244)
{
  allocMsgReduceRegions body = {};
  body.poolId = 8;
  AllocCall c = payload();
  c.add(allocMsgTypeReduceRegions, body);
  AllocAnswer a = call(allocMsgTypeReduceRegions, c);
  ASSERT_EQ(a.status, R::success);
  ASSERT_EQ(a.records().size(), 1u);
  EXPECT_EQ(a.records()[0].err, 244);
  for (int p : {0, 1, 5})
    EXPECT_EQ(set->poolMapP[p]->clientStats.reduceRegions, 0);
}

TEST_F(AllocClientHandler, MalformedOrUnwelcomeCallsAreRefusedWithoutAReply)
{
  DiskUID stranger = {{1, 2}};
  std::string nineIds = flushBody({0, 1, 2, 3, 4, 5, 6, 7, 0x10000});
  struct Case
  {
    const char *what;
    NodeAddr from;
    int type;
    AllocCall c;
    Errno want;
  } cases[] = {
    {"an unknown file system", self, 18, AllocCall(stranger), E_NOTREADY},
    {"no id", self, 18, AllocCall(sg->sgUid), E_INVAL},
    {"a sub-request claiming 8 bytes", self, 18, payload().addRaw(18, flushBody({0}), 8), E_INVAL},
    {"a sub-request beyond the data", self, 18, payload().addRaw(18, flushBody({0}), 100), E_INVAL},
    {"a body shorter than its type's", self, 28, payload().addRaw(28, std::string(4, '\0')), E_INVAL},
    {"a pool count beyond the body", self, 18, payload().addRaw(18, flushBody({0}, 2)), E_INVAL},
    {"a negative pool count", self, 18, payload().addRaw(18, flushBody({0}, -1)), E_INVAL},
    {"no pool", self, 18, payload().addRaw(18, flushBody({0, -1})), E_INVAL},
    {"nine pools", self, 18, payload().addRaw(18, nineIds), E_INVAL},
    // Only the bits that shape a flush may come from another node.
    {"a helper thread's flush", self, 18, payload().addRaw(18, flushBody({0}, IdsCount, 0x2121)), E_INVAL},
    {"a direct flush of one region", self, 18, payload().addRaw(18, flushBody({0}, IdsCount, 0x8002)), E_INVAL},
    {"frees applied together", self, 18, payload().addRaw(18, flushBody({0}, IdsCount, 0x40112)), E_INVAL},
    {"an option no flush knows", self, 18, payload().addRaw(18, flushBody({0}, IdsCount, 0x12 | INT32_MIN)), E_INVAL},
    {"elements beyond the body", self, 30, payload().addRaw(30, deallocBody(3, 0, 1, 2)), E_INVAL},
    {"a recovery from a stranger", A, 11, payload().add(11, fullRecoveryBody(0)), 248},
    {"a revoke from a stranger", A, 18, payload().add(28, revokeBody(1, 0)), 248},
  };
  // A payload shorter than the id.
  cases[1].c.bytes.resize(6);
  for (const Case &k : cases)
  {
    SCOPED_TRACE(k.what);
    resetAllocSetFlushRecord();
    rec.scripted = true;
    expectRefused(call(k.from, k.type, k.c.bytes), k.want);
    EXPECT_EQ(rec.flushCalls + set->poolMapP[0]->clientStats.revokeRegions, 0);
    expectServed();
  }
}

TEST_F(AllocClientHandler, TheOptionsThatShapeAFlushArePassedOnAsSent)
{
  // Half, forced log and bounded, and bits callers pass that change nothing.
  for (int32_t options : {0, 0x12, 0x13, 0x333})
  {
    SCOPED_TRACE(options);
    resetAllocSetFlushRecord();
    rec.scripted = true;
    AllocAnswer a = call(allocMsgTypeFlushDealloc, payload().addRaw(18, flushBody({0}, IdsCount, options)));
    EXPECT_EQ(a.status, R::success);
    EXPECT_EQ(rec.flushCalls, 1);
    EXPECT_EQ(rec.flushOptions, options);
  }
}

TEST_F(AllocClientHandler, SubRequestsBeforeAMalformedOneKeepTheirEffect)
{
  rec.flushAnswer = 0;
  AllocCall c = payload();
  c.addRaw(allocMsgTypeFlushDealloc, flushBody({0})).addRaw(allocMsgTypeFlushDealloc, flushBody({1}), 8);
  AMTime before = set->msgTime;
  expectRefused(call(allocMsgTypeFlushDealloc, c), E_INVAL);
  EXPECT_EQ(rec.flushCalls, 1);
  EXPECT_EQ(set->msgTime, before + 1);
  expectServed();
}

TEST_F(AllocClientHandler, TheFileSystemMustBeMountedAndOfTheRightFormat)
{
  AllocCall pool = payload();
  pool.add(allocMsgTypeRevokeOwnership, revokeBody(1, 0));
  // Not mounted here, and no allocation map set.
  sg->fsP = nullptr;
  expectRefused(call(allocMsgTypeRevokeOwnership, pool), E_NOTREADY);
  sg->fsP = &fileSystem;
  sg->allocSetP = nullptr;
  expectRefused(call(allocMsgTypeRevokeOwnership, pool), E_NOTREADY);
  sg->allocSetP = set;
  // Old formats know no pool-scoped messages, as the call's type or inside
  // it.
  sg->sgDesc.curFmtVersion = 900;
  expectRefused(call(allocMsgTypeRevokeOwnership, pool), E_INVAL);
  for (int t : {26, 27, 28})
    expectRefused(call(self, t, payload().bytes), E_INVAL);
  expectRefused(call(allocMsgTypeFlushDealloc, pool), E_INVAL);
  AllocCall old = payload();
  old.add(allocMsgTypeOldRevokeOwnership, allocMsgRevokeOwnership{1, 0});
  AllocAnswer a = call(allocMsgTypeOldRevokeOwnership, old);
  EXPECT_EQ(a.status, R::success);
  EXPECT_EQ(set->poolMapP[0]->clientStats.revokeRegions, 1);
}

TEST_F(AllocClientHandler, TheManagerOrTheFileSystemManagerMayAsk)
{
  AllocCall c = payload();
  c.add(allocMsgTypeRevokeOwnership, revokeBody(1, 0));
  // The known allocation manager is A, the file system manager B.
  fsMgr = B;
  set->setMutex.acquire();
  set->setAllocMgrAddr(A, 0, 0);
  set->setMutex.release();
  for (NodeAddr from : {A, B})
  {
    AllocAnswer a = call(from, allocMsgTypeRevokeOwnership, c.bytes);
    EXPECT_EQ(a.status, R::success) << from.value();
  }
  expectRefused(call(C, allocMsgTypeRevokeOwnership, c.bytes), 248);
  EXPECT_EQ(set->poolMapP[0]->clientStats.revokeRegions, 2);
}

TEST_F(AllocClientHandler, RepliesThatWouldOverrunTheBufferRefuseTheCall)
{
  // 1408 generic records fill the 33792 bytes exactly.
  for (int n : {1408, 1409})
  {
    AllocCall c = payload();
    for (int i = 0; i < n; i++)
      c.addRaw(allocMsgTypeUnused14, "");
    AllocAnswer a = call(allocMsgTypeUnused14, c);
    if (n == 1408)
    {
      ASSERT_EQ(a.status, R::success);
      EXPECT_EQ(a.data.size(), 33792u);
    }
    else
      expectRefused(a, E_INVAL);
  }
}

// A peer of the other byte order: every word it sends is swapped; the
// handler reads them in host order and answers in its own.
TEST_F(AllocClientHandler, APeerOfTheOtherByteOrderIsRead)
{
  auto sw = [](int32_t v) { return static_cast<int32_t>(ByteSwap32(static_cast<uint32_t>(v))); };
  fsMgr = A;
  AllocCall c = payload();
  c.add(allocMsgTypeRevokeOwnership, allocMsgRevokeOwnership{ByteSwap32(7u), sw(1)}, sw(24))
    .addRaw(allocMsgTypeFlushDealloc, [&] {
      allocMsgFlushDealloc b = {sw(18), 0, sw(2)};
      int32_t ids[2] = {sw(5), sw(1)};
      return std::string(reinterpret_cast<const char *>(&b), sizeof b) +
             std::string(reinterpret_cast<const char *>(ids), sizeof ids);
    }(), sw(36));
  // The headers' types were written unswapped by add: swap them now.
  for (size_t off : {size_t{8}, size_t{8 + 24}})
  {
    int32_t t;
    memcpy(&t, c.bytes.data() + off, 4);
    t = sw(t);
    memcpy(c.bytes.data() + off, &t, 4);
  }
  NodeChar other = {902, 32, 1, 1, 0};
  QxcMsgHeader h = {};
  h.magic = QXCOMM_MAGIC;
  h.service = AllocMsgService;
  h.version = AllocMsgVersion;
  h.sender = A;
  h.msg_id = 31;
  h.msg_type = allocMsgTypeRevokeOwnership;
  h.msg_len = static_cast<uint32_t>(c.bytes.size());
  RpcContext ctx = {};
  ctx.msgP = &h;
  ctx.sender.init(cc, A);
  ctx.ncP = &other;
  ctx.ccP = cc;
  ASSERT_EQ(AllocClientHandleMsg(&ctx, c.bytes.data()), E_OK);
  EXPECT_EQ(set->poolMapP[1]->clientStats.revokeRegions, 1);
  ASSERT_EQ(rec.flushNPools, 2);
  EXPECT_EQ(rec.flushPools[0], 5);
  EXPECT_EQ(rec.flushOptions, 18);
  std::vector<SentMsg> sent = link.sentTo(A);
  ASSERT_EQ(sent.size(), 1u);
  AllocAnswer a;
  a.data = sent[0].data;
  std::vector<Rec> got = a.records();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, 28);
  EXPECT_EQ(got[1].type, 18);
  EXPECT_EQ(got[1].length, 24);
}

}  // namespace
