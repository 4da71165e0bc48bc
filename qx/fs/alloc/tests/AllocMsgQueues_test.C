// The online check's allocation message service as the daemon registers
// it at start: nine types under their names, "queryBeingCreated" served by
// the inode allocation map's handler, types 0, 1 and 5 refused with 19,
// and every record that is malformed or comes from outside the cluster
// refused with 22 before anything else; then what start, end, terminate,
// the reports and the fake sync do to a stripe group's reporting.
#include <gtest/gtest.h>
#include <errno.h>
#include <string.h>

#include <unistd.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "qx/cfgmgr/NodeInfo.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/sgmgr/SGMountMsgs.h"
#include "qx/cfgmgr/tests/testNodes.h"
#include "qx/classes/qxcomm/QxcMsgHeader.h"
#include "qx/classes/qxcomm/ServiceRegister.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/classes/qxcomm/tests/FakeLink.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/alloc/AllocMsgQueue.h"
#include "qx/fs/alloc/AllocMsgQueues.h"
#include "qx/fs/alloc/OnlineAllocCalls.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloc/tests/allocSetFixture.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "tests/support/Eventually.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

// The lookup of a file system this node does not know.
const Errno E_NOT_KNOWN_HERE = 19;

class AllocMsgQueuesService : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    static bool registered = false;
    if (!registered)
    {
      ASSERT_EQ(qxcInitialize(), E_OK);
      ASSERT_EQ(AllocMsgQueues::init(), E_OK);
      registered = true;
    }
    t.addSelf();
    t.add({1, "10.0.0.2", "nodeA", 2});
  }

  // What the daemon's dispatch makes of a message of `type` with `data`
  // from `sender`: the handler's result, or the dispatch's refusal.
  Errno dispatch(int type, std::string data, NodeAddr sender)
  {
    return dispatchServiceMsg(t.cc, OnlineAllocService, OnlineAllocVersion, type, std::move(data), sender);
  }

  TestCluster t;
};

std::string uid()
{
  return std::string("\x0A\x0B\x0C\x0D\x01\x02\x03\x04", 8);
}

std::string words(std::initializer_list<uint32_t> ws)
{
  std::string s;
  for (uint32_t w : ws)
    s.append(reinterpret_cast<const char *>(&w), sizeof w);
  return s;
}

TEST_F(AllocMsgQueuesService, EveryTypeIsRegisteredUnderItsName)
{
  const char *names[OnlineAllocNMsgTypes] = {"FSCKMsgQueryMem",  "FSCKMsgAllocBitmap", "FSCKMsgStartMsg",
                                             "FSCKMsgEndMsg",    "FSCKMsgTerminate",   "FSCKMsgDoneInode",
                                             "FSCKMsgAllocMsgs", "FSCKDoFakeSync",     "queryBeingCreated"};
  for (int type = 0; type < OnlineAllocNMsgTypes; type++)
  {
    EXPECT_STREQ(services->msgName(OnlineAllocService, type), names[type]) << type;
    EXPECT_EQ(services->getFlags(OnlineAllocService, type), 0u) << type;
  }
  EXPECT_EQ(AllocMsgQueues::msgTable()[queryBeingCreated].handler, FixIntransitMH);
  EXPECT_EQ(dispatch(OnlineAllocNMsgTypes, uid(), NodeAddr(1)), E_BAD_MSG_TYPE);
}

TEST_F(AllocMsgQueuesService, EachMessageIsAnsweredWithoutTrustingItsRecordOrSender)
{
  // Well formed, from a member, for a file system not known here.
  const Errno notHere = E_NOT_KNOWN_HERE;
  const NodeAddr member(1), stranger(7);
  const std::string part = words({2, 9, 1, 0});
  const struct
  {
    const char *what;
    int type;
    std::string data;
    NodeAddr from;
    Errno result;
  } cases[] = {
    {"query of memory", FSCKMsgQueryMem, uid(), member, 19},
    {"allocation bitmap", FSCKMsgAllocBitmap, uid(), member, 19},
    {"done inode", FSCKMsgDoneInode, "", member, 19},
    {"start, short", FSCKMsgStartMsg, uid(), member, E_INVAL},
    {"start, a part missing", FSCKMsgStartMsg, uid() + words({2}) + part, member, E_INVAL},
    {"start from a stranger", FSCKMsgStartMsg, uid() + words({1}) + part, stranger, E_INVAL},
    {"start", FSCKMsgStartMsg, uid() + words({1}) + part, member, notHere},
    {"end, short", FSCKMsgEndMsg, "abc", member, E_INVAL},
    {"end without data", FSCKMsgEndMsg, "", member, E_INVAL},
    {"end", FSCKMsgEndMsg, uid(), member, notHere},
    {"terminate, short", FSCKMsgTerminate, uid(), member, E_INVAL},
    {"terminate from a stranger", FSCKMsgTerminate, uid() + words({0}), stranger, E_INVAL},
    {"terminate", FSCKMsgTerminate, uid() + words({0}), member, notHere},
    {"reports, one more than sent", FSCKMsgAllocMsgs, uid() + words({2, 0}) + std::string(16, 'r'), member,
     E_INVAL},
    {"reports", FSCKMsgAllocMsgs, uid() + words({1, 0}) + std::string(16, 'r'), member, notHere},
    {"fake sync from a stranger", FSCKDoFakeSync, uid(), stranger, E_INVAL},
    {"fake sync", FSCKDoFakeSync, uid(), member, notHere},
    {"query being created, short", queryBeingCreated, uid(), member, E_INVAL},
    {"query being created from a stranger", queryBeingCreated, uid() + std::string(8, '\0'), stranger, E_INVAL},
  };
  for (const auto &c : cases)
    EXPECT_EQ(dispatch(c.type, c.data, c.from), c.result) << c.what;
}

// A stripe group in this node's table under uid(), in use, with manager
// data and neither a mounted file system nor an allocation set.
class AllocMsgReporting : public AllocMsgQueuesService
{
 protected:
  void SetUp() override
  {
    AllocMsgQueuesService::SetUp();
    Errno err = E_OK;
    sgP = new StripeGroup("fs1", nullptr, &err);
    ASSERT_EQ(err, E_OK);
    if (sgP->sgMgrDataP == nullptr)
      sgP->sgMgrDataP = new SGMgrData(sgP);
    const std::string u = uid();
    memcpy(&sgP->sgUid, u.data(), sizeof sgP->sgUid);
    sgP->homeClusterP = t.cc;
    t.cc->incrCCUseCount();
    sgP->myAddr = t.cc->myAddr;
    sgP->useCount = 1;
    SGTableMutex().acquire();
    StripeGroupCfg::stripeGroupP[0] = sgP;
    StripeGroupCfg::nStripeGroups = 1;
    SGTableMutex().release();
  }
  void TearDown() override
  {
    resetOnlineAllocCalls();
    if (sgP == nullptr)
      return;
    sgP->sgMgrDataP->clientMutex.acquire();
    AllocMsgQueues::DoneAllocationMessages(sgP);
    sgP->sgMgrDataP->clientMutex.release();
    SGTableMutex().acquire();
    StripeGroupCfg::stripeGroupP[0] = nullptr;
    StripeGroupCfg::nStripeGroups = 0;
    SGTableMutex().release();
    sgP->homeClusterP = nullptr;
  }

  static std::string start(std::initializer_list<uint32_t> partWords, uint32_t nParts = 1)
  {
    return uid() + words({nParts}) + words(partWords);
  }
  static fspart part(int32_t low, int32_t high, NodeAddr checker)
  {
    return fspart{low, high, static_cast<int32_t>(checker.value()), 0};
  }

  StripeGroup *sgP = nullptr;
};

TEST_F(AllocMsgReporting, AStartInstallsItsRangeUntilTheEndAndASecondStartIsRefused)
{
  const NodeAddr member(1);
  ASSERT_EQ(AllocMsgQueues::startReporting(sgP, part(2, 9, member)), E_OK);
  AllocMsgDest *destP = AllocMsgQueues::destOf(sgP);
  ASSERT_NE(destP, nullptr);
  ASSERT_EQ(destP->nParts(), 1u);
  EXPECT_EQ(destP->part(0).lowRegion, 2);
  EXPECT_EQ(destP->part(0).highRegion, 9);
  EXPECT_EQ(NodeAddr(destP->part(0).node), member);
  // Not mounted here: nothing to report, so no queue.
  EXPECT_EQ(AllocMsgQueues::queueOf(sgP), nullptr);

  // No end since the last start.
  EXPECT_EQ(AllocMsgQueues::startReporting(sgP, part(3, 4, member)), E_BUSY);
  EXPECT_EQ(AllocMsgQueues::destOf(sgP)->part(0).lowRegion, 2);

  EXPECT_EQ(AllocMsgQueues::endReporting(sgP, true), E_OK);
  EXPECT_EQ(AllocMsgQueues::destOf(sgP), nullptr);
  // An end with nothing to end is the sender's fault; a terminate is not.
  EXPECT_EQ(AllocMsgQueues::endReporting(sgP, true), E_INVAL);
  EXPECT_EQ(AllocMsgQueues::endReporting(sgP, false), E_OK);

  ASSERT_EQ(AllocMsgQueues::startReporting(sgP, part(3, 4, member)), E_OK);
  EXPECT_EQ(AllocMsgQueues::endReporting(sgP, false), E_OK);
  EXPECT_EQ(AllocMsgQueues::destOf(sgP), nullptr);
}

// A node that joins while a pass runs has the table from the manager's
// answer, and the check's start may reach it too: the same start again
// is taken; the manager copies the table for its answers, every change
// counted so that an answer built before one is built again.
TEST_F(AllocMsgReporting, AJoinInstallsTheManagersTableAndTheSameStartAgainIsTaken)
{
  const NodeAddr mgr(1);
  const uint32_t gen0 = sgP->sgMgrDataP->allocMsgDestGen;
  const SGMountFsPart joined{2, 9, mgr.value(), 0};
  ASSERT_EQ(AllocMsgQueues::joinDest(sgP, mgr, 1, &joined), E_OK);
  ASSERT_NE(AllocMsgQueues::destOf(sgP), nullptr);
  EXPECT_EQ(AllocMsgQueues::destOf(sgP)->part(0).highRegion, 9);
  EXPECT_EQ(sgP->sgMgrDataP->allocMsgDestGen, gen0 + 1);
  EXPECT_EQ(AllocMsgQueues::startReporting(sgP, part(2, 9, mgr)), E_OK) << "the start the join already had";
  EXPECT_EQ(AllocMsgQueues::startReporting(sgP, part(2, 8, mgr)), E_BUSY);

  SGMountFsPart copied[2] = {};
  uint32_t n = 0;
  ASSERT_EQ(AllocMsgQueues::destParts(sgP, copied, 2, &n), E_OK);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(memcmp(&copied[0], &joined, sizeof joined), 0);
  EXPECT_EQ(AllocMsgQueues::destParts(sgP, copied, 0, &n), E_INVAL) << "no room";

  // What the manager's answer may not carry: the table stays.
  const struct
  {
    const char *what;
    SGMountFsPart p;
    uint32_t n;
  } bad[] = {
    {"another checking node", {2, 9, 7, 0}, 1},
    {"a range that ends before it begins", {9, 2, mgr.value(), 0}, 1},
    {"a negative region", {0xFFFFFFFFu, 2, mgr.value(), 0}, 1},
    {"a pool beyond the pools", {2, 9, mgr.value(), static_cast<uint32_t>(MaxAllocPools)}, 1},
    {"two parts", {2, 9, mgr.value(), 0}, 2},
  };
  for (const auto &b : bad)
  {
    const SGMountFsPart two[2] = {b.p, b.p};
    EXPECT_EQ(AllocMsgQueues::joinDest(sgP, mgr, b.n, two), E_INVAL) << b.what;
    ASSERT_NE(AllocMsgQueues::destOf(sgP), nullptr) << b.what;
  }
  // A join whose answer carries another table or none replaces the one
  // an earlier check left.
  const SGMountFsPart next{10, 12, mgr.value(), 0};
  ASSERT_EQ(AllocMsgQueues::joinDest(sgP, mgr, 1, &next), E_OK);
  EXPECT_EQ(AllocMsgQueues::destOf(sgP)->part(0).lowRegion, 10);
  ASSERT_EQ(AllocMsgQueues::joinDest(sgP, mgr, 0, nullptr), E_OK);
  EXPECT_EQ(AllocMsgQueues::destOf(sgP), nullptr);
  ASSERT_EQ(AllocMsgQueues::destParts(sgP, copied, 2, &n), E_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(sgP->sgMgrDataP->allocMsgDestGen, gen0 + 4) << "installed, replaced (two changes), removed";
}

TEST_F(AllocMsgReporting, AStartAfterTheCheckingNodeFailedTearsTheOldReportingDownFirst)
{
  const NodeAddr member(1);
  ASSERT_EQ(AllocMsgQueues::startReporting(sgP, part(2, 9, member)), E_OK);
  sgP->sgMgrDataP->allocMsgsNodeFailed = 1;
  // While stopped nothing is queued.
  EXPECT_EQ(AllocMsgQueues::PutInQueue(sgP, member, 0, 64, 4), E_OK);
  EXPECT_EQ(AllocMsgQueues::onlineAllocRmt(member, sgP, 1, 2, 0, 4), E_OK);
  ASSERT_EQ(AllocMsgQueues::startReporting(sgP, part(5, 6, member)), E_OK);
  EXPECT_EQ(sgP->sgMgrDataP->allocMsgsNodeFailed, 0);
  ASSERT_NE(AllocMsgQueues::destOf(sgP), nullptr);
  EXPECT_EQ(AllocMsgQueues::destOf(sgP)->part(0).lowRegion, 5);
}

// The node-failure handling sets the stop flag only when the checking
// node the table names went down: not without a table, not for another
// node, not for this node itself; the tear-down forgets the checker.
TEST_F(AllocMsgReporting, TheCheckingNodesFailureStopsTheReporting)
{
  const NodeAddr member(1);
  static NodeAddr down;
  auto upUnlessDown = [](NodeAddr n) { return !(n == down); };
  down = member;
  AllocMsgQueues::checkNodeFailed(sgP, upUnlessDown);
  EXPECT_EQ(sgP->sgMgrDataP->allocMsgsNodeFailed, 0) << "no table";

  ASSERT_EQ(AllocMsgQueues::startReporting(sgP, part(2, 9, member)), E_OK);
  down = NodeAddr(7);
  AllocMsgQueues::checkNodeFailed(sgP, upUnlessDown);
  EXPECT_EQ(sgP->sgMgrDataP->allocMsgsNodeFailed, 0) << "another node failed";
  down = member;
  AllocMsgQueues::checkNodeFailed(sgP, upUnlessDown);
  EXPECT_EQ(sgP->sgMgrDataP->allocMsgsNodeFailed, 1);
  EXPECT_TRUE(AllocMsgQueues::stopped(sgP));

  EXPECT_EQ(AllocMsgQueues::endReporting(sgP, true), E_OK);
  EXPECT_EQ(sgP->sgMgrDataP->allocMsgsNodeFailed, 0);
  EXPECT_EQ(sgP->sgMgrDataP->allocMsgCheckNode, ~0u);
  AllocMsgQueues::checkNodeFailed(sgP, upUnlessDown);
  EXPECT_EQ(sgP->sgMgrDataP->allocMsgsNodeFailed, 0) << "the table is gone";

  // This node checking itself is never stopped by the handling.
  ASSERT_EQ(AllocMsgQueues::startReporting(sgP, part(2, 9, sgP->myAddr)), E_OK);
  down = sgP->myAddr;
  AllocMsgQueues::checkNodeFailed(sgP, upUnlessDown);
  EXPECT_EQ(sgP->sgMgrDataP->allocMsgsNodeFailed, 0);
}

// The check's start and end reach a node that joins while the check
// began or ended a pass: they wait for the join in flight, whose answer
// installs the table, and are applied after it; an end that finds no
// table (the answer carried none) is taken.
// A handler run for a message from this node itself, so that its reply
// is taken here.
Errno fromSelf(ClusterConfiguration *ccP, NodeAddr self, int type, std::string data)
{
  QxcMsgHeader hdr = {};
  hdr.service = static_cast<decltype(hdr.service)>(OnlineAllocService);
  hdr.version = static_cast<decltype(hdr.version)>(OnlineAllocVersion);
  hdr.msg_type = static_cast<decltype(hdr.msg_type)>(type);
  hdr.msg_len = static_cast<uint32_t>(data.size());
  hdr.sender = self;
  NodeChar nc{902, 32, 0, 1, -1};
  RpcContext ctx = {};
  ctx.msgP = &hdr;
  ctx.sender.addr = self;
  ctx.ncP = &nc;
  ctx.ccP = ccP;
  return AllocMsgQueues::msgTable()[type].handler(&ctx, data.data());
}

TEST_F(AllocMsgReporting, AStartOrEndWaitsForTheJoinInFlightAndAnEndWithoutTableIsTaken)
{
  static NodeAddr self;
  static ClusterConfiguration *ccP;
  static std::atomic<int> startErr;
  self = sgP->myAddr;
  ccP = t.cc;
  startErr = -1;
  EXPECT_EQ(fromSelf(ccP, self, FSCKMsgEndMsg, uid()), E_OK);
  SGMountRPCInit();
  SGMgrData *mgrP = sgP->sgMgrDataP;
  ASSERT_TRUE(SGMountRPCBegin(mgrP));
  Thread *starter = newThread(
      TestThreadName, [](void *) { startErr = fromSelf(ccP, self, FSCKMsgStartMsg, start({2, 9, self.value(), 0})); },
      nullptr);
  ASSERT_NE(starter, nullptr);
  // The join's answer carries the same table; the start came first and
  // waits for it.
  EXPECT_TRUE(eventually([&] {
    const char *why = starter->reason;
    return startErr.load() != -1 || (why != nullptr && strcmp(why, "waiting for SGMount to finish") == 0);
  }));
  EXPECT_EQ(startErr.load(), -1) << "the start did not wait for the join";
  const SGMountFsPart joined{2, 9, self.value(), 0};
  EXPECT_EQ(AllocMsgQueues::joinDest(sgP, self, 1, &joined), E_OK);
  SGMountRPCEnd(mgrP);
  ASSERT_TRUE(eventually([] { return startErr.load() != -1; }));
  EXPECT_EQ(startErr.load(), E_OK) << "the start the join already had";
  ASSERT_NE(AllocMsgQueues::destOf(sgP), nullptr);
  EXPECT_EQ(fromSelf(ccP, self, FSCKMsgEndMsg, uid()), E_OK);
  EXPECT_EQ(AllocMsgQueues::destOf(sgP), nullptr);
}

TEST_F(AllocMsgReporting, AStartWhosePartsTheSetCannotWatchChangesNothing)
{
  const NodeAddr member(1);
  const struct
  {
    const char *what;
    std::string data;
  } cases[] = {
    {"two parts", uid() + words({2}) + words({2, 9, 1, 0}) + words({10, 12, 1, 0})},
    {"no part", uid() + words({0})},
    {"a part checked by another node", start({2, 9, 0, 0})},
    {"regions the wrong way round", start({9, 2, 1, 0})},
    {"a negative region", start({0xFFFFFFFFu, 2, 1, 0})},
    {"a pool beyond the set's", start({2, 9, 1, 8})},
  };
  for (const auto &c : cases)
  {
    EXPECT_EQ(dispatch(FSCKMsgStartMsg, c.data, member), E_INVAL) << c.what;
    EXPECT_EQ(AllocMsgQueues::destOf(sgP), nullptr) << c.what;
  }
}

TEST_F(AllocMsgReporting, ReportsAndFakeSyncsFindWhatIsOpenHere)
{
  const NodeAddr member(1);
  const std::string report = words({64, 0}) + words({0}) + std::string("\x04\0\0\0", 4);
  // A report of no subblocks, or for a negative disk, is the sender's
  // fault.
  const std::string zero = words({64, 0}) + words({0}) + std::string(4, '\0');
  EXPECT_EQ(dispatch(FSCKMsgAllocMsgs, uid() + words({1, 0}) + zero, member), E_INVAL);
  const std::string negDisk = words({64, 0}) + words({0xFFFFFFFFu}) + std::string("\x04\0\0\0", 4);
  EXPECT_EQ(dispatch(FSCKMsgAllocMsgs, uid() + words({1, 0}) + negDisk, member), E_INVAL);
  // Not open here: 19, which its sender takes as "nothing to report to",
  // and the recorder is not asked.
  static int recorded = 0;
  onlineAllocCalls.recorder = [](NodeAddr, StripeGroup *, int, RegionId, int, int) {
    recorded++;
    return E_OK;
  };
  std::string data = uid() + words({1, 0}) + report;
  rpc_FSCKMsgAllocMsgs msg(data.data(), data.size());
  ASSERT_EQ(msg.cnvmsg(nullptr), E_OK);
  EXPECT_EQ(AllocMsgQueues::recordReports(member, sgP, msg), E_NOT_KNOWN_HERE);
  EXPECT_EQ(recorded, 0);

  // A fake sync of a file system not mounted here has nothing to do.
  static int syncs = 0;
  onlineAllocCalls.fakeSync = [](StripeGroup *) {
    syncs++;
    return E_OK;
  };
  EXPECT_EQ(AllocMsgQueues::fakeSyncHere(sgP), E_OK);
  EXPECT_EQ(syncs, 0);
}

// The checking node's fake sync of the nodes that mount the file system,
// over the network double: it succeeds when every node answers and when
// the only ones that did not have failed or are down; a node that refuses
// it, or that cannot be reached while the cluster counts it up (its send
// ends as a failed node's does), may still hold reports for the check, so
// the fake sync fails with 5 and the check compares nothing.
TEST_F(AllocMsgReporting, TheFakeSyncPassesOverOnlyTheNodesThatFailed)
{
  FakeLink link;
  link.ccP = t.cc;
  link.install();
  NodeInfo *bP = t.add({2, "10.0.0.3", "nodeB", 3});
  const NodeAddr A(1), B(2);
  SGMgrData *mgrP = sgP->sgMgrDataP;
  mgrP->mgrAddr = sgP->myAddr;
  ASSERT_EQ(mgrP->mounts.add(sgP->myAddr, 1, false, nullptr), E_OK);
  ASSERT_EQ(mgrP->mounts.add(A, 1, false, nullptr), E_OK);
  ASSERT_EQ(mgrP->mounts.add(B, 1, false, nullptr), E_OK);
  auto answer = [&](NodeAddr node, int mode, int32_t code) {
    FakeLink::Peer &p = link.peer(node);
    p.mode = mode < 0 ? FakeLink::FAIL : FakeLink::ANSWER;
    p.failWith = E_NODE_FAILED;
    const int type = mode > 0 ? MSGT_HANDLER_ERROR : MSGT_REPLY;
    p.answer = [type, code](const SentMsg &, int *typeP, std::string *data) {
      *typeP = type;
      data->clear();
      if (type == MSGT_HANDLER_ERROR)
        data->assign(reinterpret_cast<const char *>(&code), sizeof code);
    };
  };
  const struct
  {
    const char *what;
    int bMode;  // 0 answers, 1 refuses with bCode, -1 cannot be reached
    int32_t bCode;
    int32_t bStatus;
    Errno result;
  } cases[] = {
      {"every node answers", 0, 0, NodeInfo::nodeUp, E_OK},
      {"B has failed", -1, 0, NodeInfo::nodeFailed, E_OK},
      {"B is down", -1, 0, NodeInfo::nodeDown, E_OK},
      {"B is up but cannot be reached", -1, 0, NodeInfo::nodeUp, E_IO},
      {"B refuses", 1, E_AGAIN, NodeInfo::nodeUp, E_IO},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    answer(A, 0, 0);
    answer(B, c.bMode, c.bCode);
    __atomic_store_n(&bP->status, c.bStatus, __ATOMIC_RELAXED);
    const size_t toA = link.dataSentTo(A, OnlineAllocService, FSCKDoFakeSync).size();
    const size_t toB = link.dataSentTo(B, OnlineAllocService, FSCKDoFakeSync).size();
    EXPECT_EQ(AllocMsgQueues::FakeSyncAllNodes(sgP), c.result);
    // Every other mounting node is asked, with the file system's id.
    const std::vector<std::string> sentA = link.dataSentTo(A, OnlineAllocService, FSCKDoFakeSync);
    ASSERT_EQ(sentA.size(), toA + 1);
    EXPECT_EQ(sentA.back(), uid());
    EXPECT_EQ(link.dataSentTo(B, OnlineAllocService, FSCKDoFakeSync).size(), toB + 1);
    EXPECT_EQ(link.dataSentTo(sgP->myAddr, OnlineAllocService, FSCKDoFakeSync).size(), 0u);
  }
  __atomic_store_n(&bP->status, static_cast<int32_t>(NodeInfo::nodeUp), __ATOMIC_RELAXED);
  mgrP->mounts.clear();
  link.uninstall();
}

TEST_F(AllocMsgReporting, TheQueueExistsOnlyBetweenItsCreationAndTheTearDown)
{
  const NodeAddr member(1);
  // Without a queue a report is an internal error, never a silent loss.
  EXPECT_EQ(AllocMsgQueues::onlineAllocRmt(member, sgP, 1, 2, 0, 4), E_INVAL);
  EXPECT_EQ(AllocMsgQueues::Flush(sgP, member), E_OK);
  ASSERT_EQ(AllocMsgQueues::createAllocMsgQueues(sgP), E_OK);
  EXPECT_EQ(AllocMsgQueues::createAllocMsgQueues(sgP), E_INVAL);
  AllocMsgQueue *qP = AllocMsgQueues::queueOf(sgP);
  ASSERT_NE(qP, nullptr);
  // Never to this node itself.
  EXPECT_EQ(AllocMsgQueues::PutInQueue(sgP, sgP->myAddr, 0, 64, 4), E_INVAL);
  EXPECT_EQ(AllocMsgQueues::PutInQueue(sgP, member, 0, 64, 4), E_OK);
  EXPECT_EQ(qP->queued(), 1);
  EXPECT_EQ(qP->boundTo(), member);
  // A flush for a node the queue is not bound to sends nothing.
  EXPECT_EQ(AllocMsgQueues::Flush(sgP, NodeAddr(5)), E_OK);
  EXPECT_EQ(qP->queued(), 1);
  sgP->sgMgrDataP->clientMutex.acquire();
  AllocMsgQueues::DoneAllocationMessages(sgP);
  sgP->sgMgrDataP->clientMutex.release();
  EXPECT_EQ(AllocMsgQueues::queueOf(sgP), nullptr);
}

// A report on its way into the queue when the check's end tears the
// reporting down: the end takes the queue away at once, so that no later
// report finds it, but frees it only once the report in flight is done
// with it (the report goes with what the queue held).
TEST_F(AllocMsgReporting, TheEndFreesTheQueueOnlyAfterTheReportInFlight)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the holdAllocMsgPut trigger of test builds";
#else
  const NodeAddr member(1);
  ASSERT_EQ(AllocMsgQueues::createAllocMsgQueues(sgP), E_OK);
  auto waitsFor = [](const Job &j, const char *text) {
    const char *why = j.thP->reason;
    return why != nullptr && strcmp(why, text) == 0;
  };
  TriggerPoint::arm("holdAllocMsgPut", 1);
  std::atomic<int> putErr{-1};
  Job put([&] { putErr = AllocMsgQueues::PutInQueue(sgP, member, 0, 64, 4); });
  ASSERT_NE(put.start(), nullptr);
  const bool held = eventually([&] { return waitsFor(put, "holdAllocMsgPut trigger"); });
  EXPECT_TRUE(held) << "the report never reached the queue";
  std::atomic<bool> ended{false};
  Job end([&] {
    sgP->sgMgrDataP->clientMutex.acquire();
    AllocMsgQueues::DoneAllocationMessages(sgP);
    sgP->sgMgrDataP->clientMutex.release();
    ended = true;
  });
  if (held)
  {
    ASSERT_NE(end.start(), nullptr);
    EXPECT_TRUE(eventually([&] { return ended.load() || waitsFor(end, "allocation report queue in use"); }));
    EXPECT_FALSE(ended.load()) << "the end freed the queue a report was using";
    EXPECT_EQ(AllocMsgQueues::queueOf(sgP), nullptr);
    EXPECT_EQ(AllocMsgQueues::PutInQueue(sgP, member, 0, 128, 4), E_INVAL);
    EXPECT_EQ(AllocMsgQueues::Flush(sgP, member), E_OK);
  }
  TriggerPoint::arm("holdAllocMsgPut", -1);
  put.done.wait();
  if (held)
    end.done.wait();
  EXPECT_EQ(putErr.load(), E_OK);
  EXPECT_EQ(AllocMsgQueues::queueOf(sgP), nullptr);
#endif
}

// A stripe group open on this node: manager data, a mounted file system
// and an allocation set whose pool 0 has its map; node 1, a member,
// manages it and checks it online.
class OpenReporting : public AllocMsgQueuesService
{
 protected:
  void SetUp() override
  {
    AllocMsgQueuesService::SetUp();
    sgP = f.sg.get();
    ASSERT_NE(sgP->sgMgrDataP, nullptr);
    const std::string u = uid();
    memcpy(&sgP->sgUid, u.data(), sizeof sgP->sgUid);
    sgP->homeClusterP = t.cc;
    t.cc->incrCCUseCount();
    sgP->myAddr = t.cc->myAddr;
    set = std::make_unique<SGAllocSet>(sgP);
    ASSERT_EQ(set->openAllocMap(0, nullptr), E_OK);
    sgP->allocSetP = set.get();
    sgP->fsP = &fs;
  }
  void TearDown() override
  {
    TriggerPoint::arm("holdInitAllocMsgs", -1);
    resetOnlineAllocCalls();
    sgP->sgMgrDataP->clientMutex.acquire();
    AllocMsgQueues::DoneAllocationMessages(sgP);
    sgP->sgMgrDataP->clientMutex.release();
    sgP->fsP = nullptr;
    sgP->allocSetP = nullptr;
    sgP->homeClusterP = nullptr;
  }

  // A join's installation of the manager's answer, under the client mutex
  // as the join holds it.
  Errno join(uint32_t n, const SGMountFsPart *partsP)
  {
    sgP->sgMgrDataP->clientMutex.acquire();
    Errno err = AllocMsgQueues::joinDest(sgP, mgr, n, partsP);
    sgP->sgMgrDataP->clientMutex.release();
    return err;
  }
  // The range the allocation set reports for, "none" when it reports
  // nothing.
  std::string watched()
  {
    const SGAllocMap *mapP = set->poolMapP[0];
    if (set->checkPoolId == -1 && mapP->checkRtnP == nullptr)
      return "none";
    return std::to_string(set->checkPoolId) + ":" + std::to_string(mapP->checkLowRegNo) + "-" +
           std::to_string(mapP->checkHighRegNo) + (mapP->checkNode == mgr ? " to the manager" : " elsewhere");
  }

  const NodeAddr mgr{1};
  SetFixture f;
  std::unique_ptr<SGAllocSet> set;
  FileSystem fs;
  StripeGroup *sgP = nullptr;
};

// A join of a file system open here takes the manager's table as any
// join does: the reporting goes on from the next pass's table, or ends
// with none.
TEST_F(OpenReporting, ARejoinOfAnOpenFileSystemTakesTheManagersTable)
{
  const SGMountFsPart first{2, 5, mgr.value(), 0};
  ASSERT_EQ(join(1, &first), E_OK);
  EXPECT_EQ(watched(), "0:2-5 to the manager");
  EXPECT_NE(AllocMsgQueues::queueOf(sgP), nullptr);
  // The open's beginning finds it begun.
  EXPECT_EQ(AllocMsgQueues::InitAllocMsgs(sgP), E_OK);
  EXPECT_EQ(watched(), "0:2-5 to the manager");

  const SGMountFsPart next{6, 7, mgr.value(), 0};
  ASSERT_EQ(join(1, &next), E_OK);
  ASSERT_NE(AllocMsgQueues::destOf(sgP), nullptr);
  EXPECT_EQ(AllocMsgQueues::destOf(sgP)->part(0).lowRegion, 6) << "the old table was kept";
  EXPECT_EQ(watched(), "0:6-7 to the manager");
  // The check's start of that pass, which may reach the node too.
  onlineAllocCalls.syncForCheck = [](StripeGroup *) { return E_OK; };
  onlineAllocCalls.recordIncoreAllocations = [](StripeGroup *) { return E_OK; };
  EXPECT_EQ(AllocMsgQueues::startReporting(sgP, fspart{6, 7, static_cast<int32_t>(mgr.value()), 0}), E_OK);
  EXPECT_EQ(watched(), "0:6-7 to the manager");

  ASSERT_EQ(join(0, nullptr), E_OK);
  EXPECT_EQ(AllocMsgQueues::destOf(sgP), nullptr);
  EXPECT_EQ(watched(), "none");
  EXPECT_EQ(AllocMsgQueues::queueOf(sgP), nullptr);
}

// Two opens at once: one begins the reporting from the table its join
// installed while the other's join replaces that table.  The join waits
// until the beginning is done with the table, then replaces it and the
// reporting with it.
TEST_F(OpenReporting, AJoinWaitsForAnOpenBeginningFromTheTableItReplaces)
{
  // The first open's join came before the file system was open.
  sgP->fsP = nullptr;
  const SGMountFsPart first{2, 5, mgr.value(), 0};
  ASSERT_EQ(join(1, &first), E_OK);
  sgP->fsP = &fs;
  EXPECT_EQ(watched(), "none");

  TriggerPoint::arm("holdInitAllocMsgs", 1);
  std::atomic<int> openErr{-1};
  Job open([&] { openErr = AllocMsgQueues::InitAllocMsgs(sgP); });
  ASSERT_NE(open.start(), nullptr);
  ASSERT_TRUE(eventually([&] {
    const char *why = open.thP->reason;
    return why != nullptr && strcmp(why, "holdInitAllocMsgs trigger") == 0;
  }));
  std::atomic<bool> joined{false};
  const SGMountFsPart next{6, 7, mgr.value(), 0};
  Job other([&] {
    EXPECT_EQ(join(1, &next), E_OK);
    joined = true;
  });
  ASSERT_NE(other.start(), nullptr);
  // Held, the join would begin from its own table at the trigger too.
  auto joinHeld = [&] {
    const char *why = other.thP->reason;
    return why != nullptr && strcmp(why, "holdInitAllocMsgs trigger") == 0;
  };
  EXPECT_TRUE(eventually([&] {
    return joined.load() || joinHeld() || sleepersOn(&sgP->sgMgrDataP->clientMutex.mutexEventWordP) == 1;
  }));
  EXPECT_FALSE(joined.load() || joinHeld()) << "the join replaced the table the open was reading";
  TriggerPoint::arm("holdInitAllocMsgs", -1);
  open.done.wait();
  other.done.wait();
  EXPECT_EQ(openErr.load(), E_OK);
  ASSERT_NE(AllocMsgQueues::destOf(sgP), nullptr);
  EXPECT_EQ(AllocMsgQueues::destOf(sgP)->part(0).lowRegion, 6);
  EXPECT_EQ(watched(), "0:6-7 to the manager");
}

// The check's end on the manager, after a pass whose end did not come
// here: the pass's reporting ends (table, watch and queue), nothing of
// it is left behind.
TEST_F(OpenReporting, TheChecksEndOnTheManagerEndsWhatAPassLeft)
{
  const SGMountFsPart first{2, 5, mgr.value(), 0};
  ASSERT_EQ(join(1, &first), E_OK);
  ASSERT_EQ(watched(), "0:2-5 to the manager");
  SGMgrData *mgrP = sgP->sgMgrDataP;
  // The check's operation, counted as its begin counts it.
  mgrP->mgrMutex.acquire();
  mgrP->nOpsPending[2]++;
  mgrP->nOpsPendingTotal++;
  mgrP->mgrMutex.release();
  mgrP->pfsckEnd(1);
  EXPECT_EQ(AllocMsgQueues::destOf(sgP), nullptr);
  EXPECT_EQ(AllocMsgQueues::queueOf(sgP), nullptr);
  EXPECT_EQ(watched(), "none");
}

// What a check left on a node (its end never came) goes with the manager
// data's cleanup at the file system's close.
TEST_F(OpenReporting, WhatACheckLeftIsFreedByTheCleanup)
{
  const SGMountFsPart first{2, 5, mgr.value(), 0};
  ASSERT_EQ(join(1, &first), E_OK);
  ASSERT_NE(AllocMsgQueues::queueOf(sgP), nullptr);
  sgP->sgMgrDataP->clientMutex.acquire();
  (void)sgP->allocSetP->allocMapCheckEnd();
  sgP->sgMgrDataP->clientMutex.release();
  sgP->fsP = nullptr;
  sgP->allocSetP = nullptr;
  sgP->sgMgrDataP->cleanup();
  EXPECT_EQ(AllocMsgQueues::destOf(sgP), nullptr);
  EXPECT_EQ(AllocMsgQueues::queueOf(sgP), nullptr);
}


// What the node's calls of the file system did, in order: "s" its sync
// for the check, "r" its report of the cached files' allocations, "f"
// the fake sync.  The report answers recordAnswer, and waits while
// holdRecord is set.
std::string incoreCalls;
std::atomic<Errno> recordAnswer{E_OK};
std::atomic<bool> holdRecord{false};
std::atomic<bool> recordHeld{false};

void countIncoreCalls()
{
  incoreCalls.clear();
  recordAnswer = E_OK;
  onlineAllocCalls.syncForCheck = [](StripeGroup *) {
    incoreCalls += "s";
    return E_OK;
  };
  onlineAllocCalls.recordIncoreAllocations = [](StripeGroup *) {
    incoreCalls += "r";
    recordHeld = true;
    while (holdRecord.load())
      Thread::delayFor(HiResTime(0u, 1000000u), 0, "test record held");
    recordHeld = false;
    return recordAnswer.load();
  };
  onlineAllocCalls.fakeSync = [](StripeGroup *) {
    incoreCalls += "f";
    return E_OK;
  };
}

// A re-join of a file system open here whose answer carries a new
// table: the node may have missed the check's start, so what its cached
// files hold in memory is reported once, by the open after the join or
// by the fake sync before the check's compare, whichever comes first.
// Nothing is due for the same table again, for a join before the file
// system is open (the open begins from nothing cached), or once the
// reporting ended.  A report that failed stays due, and the fake sync
// then fails rather than let the compare run without it.
TEST_F(OpenReporting, ARejoinWithANewTableReportsWhatTheCachedFilesHold)
{
  countIncoreCalls();
  const SGMountFsPart first{2, 5, mgr.value(), 0};
  ASSERT_EQ(join(1, &first), E_OK);
  EXPECT_EQ(incoreCalls, "") << "reported under the client mutex";
  EXPECT_EQ(AllocMsgQueues::reportAfterJoin(sgP), E_OK);
  EXPECT_EQ(incoreCalls, "sr");
  EXPECT_EQ(AllocMsgQueues::reportAfterJoin(sgP), E_OK);
  EXPECT_EQ(AllocMsgQueues::fakeSyncHere(sgP), E_OK);
  EXPECT_EQ(incoreCalls, "srsf") << "reported twice";

  // The same table again: reported already.
  incoreCalls.clear();
  ASSERT_EQ(join(1, &first), E_OK);
  EXPECT_EQ(AllocMsgQueues::reportAfterJoin(sgP), E_OK);
  EXPECT_EQ(incoreCalls, "");

  // The next pass's table, the fake sync first: the report before it.
  const SGMountFsPart next{6, 7, mgr.value(), 0};
  ASSERT_EQ(join(1, &next), E_OK);
  EXPECT_EQ(AllocMsgQueues::fakeSyncHere(sgP), E_OK);
  EXPECT_EQ(incoreCalls, "srsf");
  EXPECT_EQ(AllocMsgQueues::reportAfterJoin(sgP), E_OK);
  EXPECT_EQ(incoreCalls, "srsf");

  // A report that fails stays due: the fake sync fails with it, and
  // goes on once it is made.
  incoreCalls.clear();
  const SGMountFsPart third{8, 9, mgr.value(), 0};
  ASSERT_EQ(join(1, &third), E_OK);
  recordAnswer = E_IO;
  EXPECT_EQ(AllocMsgQueues::reportAfterJoin(sgP), E_IO);
  EXPECT_EQ(AllocMsgQueues::fakeSyncHere(sgP), E_IO);
  EXPECT_EQ(incoreCalls, "srsr") << "the fake sync ran without the report";
  recordAnswer = E_OK;
  incoreCalls.clear();
  EXPECT_EQ(AllocMsgQueues::fakeSyncHere(sgP), E_OK);
  EXPECT_EQ(incoreCalls, "srsf");

  // The end of the reporting drops what was due.
  incoreCalls.clear();
  const SGMountFsPart fourth{10, 11, mgr.value(), 0};
  ASSERT_EQ(join(1, &fourth), E_OK);
  ASSERT_EQ(join(0, nullptr), E_OK);
  EXPECT_EQ(AllocMsgQueues::reportAfterJoin(sgP), E_OK);
  EXPECT_EQ(incoreCalls, "");

  // A join before the file system is open here: nothing cached.
  sgP->fsP = nullptr;
  ASSERT_EQ(join(1, &first), E_OK);
  sgP->fsP = &fs;
  EXPECT_EQ(AllocMsgQueues::reportAfterJoin(sgP), E_OK);
  EXPECT_EQ(incoreCalls, "");
}

// The open's report after its join in flight when the check's fake sync
// comes: the fake sync waits for it, and does not make it again.
TEST_F(OpenReporting, AFakeSyncWaitsForTheReportAfterAJoinInFlight)
{
  countIncoreCalls();
  const SGMountFsPart first{2, 5, mgr.value(), 0};
  ASSERT_EQ(join(1, &first), E_OK);
  holdRecord = true;
  std::atomic<int> openErr{-1};
  Job open([&] { openErr = AllocMsgQueues::reportAfterJoin(sgP); });
  ASSERT_NE(open.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return recordHeld.load(); }));
  std::atomic<bool> synced{false};
  Job sync([&] {
    EXPECT_EQ(AllocMsgQueues::fakeSyncHere(sgP), E_OK);
    synced = true;
  });
  ASSERT_NE(sync.start(), nullptr);
  ASSERT_TRUE(eventually([&] {
    const char *why = sync.thP->reason;
    return synced.load() || (why != nullptr && strcmp(why, "allocation report after a join") == 0);
  }));
  EXPECT_FALSE(synced.load()) << "the fake sync went on before the report was made";
  holdRecord = false;
  open.done.wait();
  sync.done.wait();
  EXPECT_EQ(openErr.load(), E_OK);
  EXPECT_EQ(incoreCalls, "srsf");
}

// A node that had the file system open without the check's start of a
// pass (it was not among its destinations) and takes the pass's table
// from a join: what it allocated, wrote and dropped from its cache
// meanwhile is in the map on disk, reported to nobody, and not seen by a
// scan that had passed its inode, so the compare would free it as lost.
// Its answer to the check's fake sync refuses the compare (11), after the
// sync itself; it answers 0 once the start of that table came (the node
// was a destination after all), for a join before the open, for a table
// it had already, and once the reporting ended.
TEST_F(OpenReporting, ANodeThatMissedThePassesStartRefusesItsCompare)
{
  countIncoreCalls();
  const SGMountFsPart first{2, 5, mgr.value(), 0};
  ASSERT_EQ(join(1, &first), E_OK);
  EXPECT_EQ(AllocMsgQueues::fakeSyncForCheck(sgP), E_AGAIN);
  EXPECT_EQ(incoreCalls, "srsf") << "the report and the sync come first";
  EXPECT_EQ(AllocMsgQueues::fakeSyncForCheck(sgP), E_AGAIN);
  // The same table from a join again changes nothing.
  ASSERT_EQ(join(1, &first), E_OK);
  EXPECT_EQ(AllocMsgQueues::fakeSyncForCheck(sgP), E_AGAIN);

  // The start of that table follows: the node is one of its destinations.
  ASSERT_EQ(AllocMsgQueues::startReporting(sgP, fspart{2, 5, static_cast<int32_t>(mgr.value()), 0}), E_OK);
  EXPECT_EQ(AllocMsgQueues::fakeSyncForCheck(sgP), E_OK);
  ASSERT_EQ(join(1, &first), E_OK);
  EXPECT_EQ(AllocMsgQueues::fakeSyncForCheck(sgP), E_OK);

  // The next pass's table from a join alone; the end of the reporting.
  const SGMountFsPart next{6, 7, mgr.value(), 0};
  ASSERT_EQ(join(1, &next), E_OK);
  EXPECT_EQ(AllocMsgQueues::fakeSyncForCheck(sgP), E_AGAIN);
  ASSERT_EQ(AllocMsgQueues::endReporting(sgP, false), E_OK);
  EXPECT_EQ(AllocMsgQueues::fakeSyncForCheck(sgP), E_OK);

  // A join before the open: the open reports from its start on.
  sgP->fsP = nullptr;
  ASSERT_EQ(join(1, &first), E_OK);
  sgP->fsP = &fs;
  EXPECT_EQ(AllocMsgQueues::fakeSyncForCheck(sgP), E_OK);
}

}  // namespace
