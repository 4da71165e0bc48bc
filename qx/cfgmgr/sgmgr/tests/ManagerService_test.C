// The file system manager's message service as the daemon registers it:
// requests reach the handlers through local delivery or from another node
// of the network double; a handler replies exactly when it succeeds, bad
// records are refused with 22 and unserved types with an error reply, and
// the next message is served.  The ACL garbage collector starts once.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "qx/cfgmgr/ControlCmd.h"
#include "qx/cfgmgr/RestoreControl.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/SGInfo.h"
#include "qx/cfgmgr/sgmgr/SGMgrStatus.h"
#include "qx/cfgmgr/sgmgr/SGMgrUpdates.h"
#include "qx/cfgmgr/sgmgr/SGLogList.h"
#include "qx/cfgmgr/sgmgr/SgmPanicRecords.h"
#include "qx/cfgmgr/sgmgr/SgmTakeoverRecords.h"
#include "qx/cfgmgr/sgmgr/SgmUpdateRecords.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/sgmgr/SGMgrRecovery.h"
#include "qx/cfgmgr/sgmgr/SGMgrLayerCalls.h"
#include "qx/cfgmgr/tests/CmdToolPeer.h"
#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/classes/qxcomm/tests/qxcTestSupport.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/stripe/SGMgrRequests.h"
#include "qx/stripe/SGServices.h"
#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tm/TokenClass.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "tests/support/Eventually.h"

namespace {

struct Answer
{
  int status = -1;
  Errno err = -1;
};

class ManagerService : public QxcTest
{
 protected:
  void SetUp() override
  {
    QxcTest::SetUp();
    static bool registered = false;
    if (!registered)
    {
      ASSERT_EQ(StripeGroupCfg::init(), E_OK);
      registered = true;
    }
    resetSGServices();
    resetSGMgrLayerCalls();
    cc->gpdStatus = gpdIdle;
    ASSERT_EQ(StripeGroupCfg::useStripeGroup(&sg, "fs1", nullptr, 0, SG_USE_CREATE, 1), E_OK);
    sg->sgUid.word[0] = 0x0A000001;
    sg->sgUid.word[1] = 0x11223344;
    sg->sgDesc.uid = sg->sgUid;
    mgr = SGMgrData::of(sg);
    mgr->mgrAddr = self;
    mgr->status = sgRecovered;
  }
  void TearDown() override
  {
    // A test that panicked fs1 lets its exception threads finish with it.
    sg->waitExceptionsIdle();
    mgr->status = sgStateUnknown;
    mgr->mgrAddr = NodeAddr(-1);
    sg->panicked = 0;
    SGTableMutex().acquire();
    sg->useCount = 0;
    StripeGroupCfg::removeSG(sg);
    SGTableMutex().release();
    resetSGServices();
    resetSGMgrLayerCalls();
    QxcTest::TearDown();
  }
  std::string uidAnd(const std::string &rest) const
  {
    return std::string(reinterpret_cast<const char *>(&sg->sgUid), sizeof sg->sgUid) + rest;
  }
  static std::string word(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), sizeof v); }
  static std::string word64(uint64_t v) { return std::string(reinterpret_cast<const char *>(&v), sizeof v); }

  // Service 2 (or `service`), type `type`, from `from` (this node: local
  // delivery).
  Answer call(NodeAddr from, int type, const std::string &bytes, int service = 2)
  {
    Answer a;
    if (from == self)
    {
      QxcReply r;
      r.clear();
      NodeAddr dest = self;
      (void)qxcSendVa(cc, QXC_SVC(service, 1), type, 1, &dest, &r, nullptr, static_cast<int>(bytes.size()),
                      bytes.data(), QXC_PL_END);
      a.status = r.status;
      a.err = r.err;
      qxcFreeReplyData(1, &r);
      return a;
    }
    size_t before = link.sentTo(from).size();
    link.request(from, service, 1, type, bytes);
    std::vector<SentMsg> v = link.sentTo(from);
    EXPECT_EQ(v.size(), before + 1);
    if (v.size() != before + 1)
      return a;
    const SentMsg &m = v.back();
    if (m.hdr.msg_type == MSGT_REPLY)
    {
      a.status = QxcReply::success;
      a.err = E_OK;
    }
    else
    {
      a.status = QxcReply::handler_error;
      memcpy(&a.err, m.data.data(), std::min<size_t>(4, m.data.size()));
    }
    return a;
  }

  StripeGroup *sg = nullptr;
  SGMgrData *mgr = nullptr;
};

TEST_F(ManagerService, RequestChecks)
{
  // An unknown file system, and one this node does not manage: 231.
  DiskUID other = sg->sgUid;
  other.word[1] ^= 1;
  EXPECT_EQ(call(self, 2, std::string(reinterpret_cast<const char *>(&other), sizeof other)).err, E_NOT_MANAGER);
  mgr->mgrAddr = A;
  EXPECT_EQ(call(self, 10, uidAnd("")).err, E_NOT_MANAGER);
  mgr->mgrAddr = self;
  // Before the manager knows its state only mount and command are taken.
  mgr->status = sgStateUnknown;
  EXPECT_EQ(call(self, 10, uidAnd("")).err, 248);
  mgr->status = sgRecovered;
  // A request too short to name its file system.
  EXPECT_EQ(call(self, 10, "abc").err, E_INVAL);
}

// A panic report (type 8): from a node that does not mount through this
// manager, 248 and nothing recorded; from one that does, a
// record cut short, over-counted or counting more tokens than any node
// holds is refused with 22 before anything is read past it.
TEST_F(ManagerService, APanicReportIsCheckedBeforeItIsActedOn)
{
  std::string sound(sgmPanicRecordSize(0), '\0');
  sound.resize(encodePanicRecord(sound.data(), sg->sgUid, 5, 0, nullptr));
  EXPECT_EQ(call(A, 8, sound).err, 248);
  EXPECT_EQ(mgr->panics.find(A), -1);

  ASSERT_EQ(mgr->mounts.add(A, 1, false, nullptr), E_OK);
  const std::string counted = sound.substr(0, sound.size() - 4);
  for (const std::string &bad : {uidAnd(""), uidAnd(word(5)), counted + word(1), counted + word(2) + std::string(32, 'x'),
                                 counted + word(SgmMaxPanicTokens + 1)})
  {
    const Answer a = call(A, 8, bad);
    EXPECT_EQ(a.status, QxcReply::handler_error) << bad.size();
    EXPECT_EQ(a.err, E_INVAL) << bad.size();
  }
  EXPECT_GE(mgr->mounts.find(A), 0);
  mgr->mounts.clear();
}

TEST_F(ManagerService, ExpandInodesRecordIsChecked)
{
  sgMgrLayerCalls.expandInodes = [](StripeGroup *, uint32_t n) { return n == 5000 ? E_OK : E_INVAL; };
  // Short records, from this node and from another.
  EXPECT_EQ(call(self, 12, uidAnd("1234567")).err, E_INVAL);
  EXPECT_EQ(call(A, 12, uidAnd("")).err, E_INVAL);
  // No mounted file system here.
  EXPECT_EQ(call(self, 12, uidAnd(word64(5000))).err, E_NOTREADY);
  static char fsObject[8];
  sg->fsP = reinterpret_cast<FileSystem *>(fsObject);
  Answer a = call(A, 12, uidAnd(word64(5000)));
  sg->fsP = nullptr;
  EXPECT_EQ(a.status, QxcReply::success);
  EXPECT_EQ(a.err, E_OK);
}

TEST_F(ManagerService, UnservedTypesAreRefusedAndTheServiceGoesOn)
{
  for (int type : {11, 33, 36, 40})
  {
    Answer a = call(A, type, uidAnd(word(0)));
    EXPECT_NE(a.status, QxcReply::success) << "type " << type;
    EXPECT_NE(a.err, E_OK) << "type " << type;
  }
  // A descriptor update whose count runs past the data, then one with no
  // descriptor byte at all.
  sgServices.getMgrAddr = [](StripeGroup *) { return NodeAddr(1); };
  EXPECT_EQ(call(A, 16, uidAnd("")).err, E_INVAL);
  EXPECT_EQ(call(A, 16, uidAnd(word(1))).err, E_INVAL);
  EXPECT_FALSE(sg->isPanicked());
  // The service still answers.
  EXPECT_EQ(call(A, 30, uidAnd(word(0))).err, E_OK);
}

TEST_F(ManagerService, UpdatesComeOnlyFromTheManager)
{
  Answer a24;
  sg->descUpdateFlags = 0x3;
  EXPECT_EQ(call(B, 30, uidAnd(word(0x1))).err, E_NOT_MANAGER);
  EXPECT_EQ(sg->descUpdateFlags, 0x3u) << "nothing applied";
  EXPECT_EQ(call(B, 24, uidAnd("")).err, E_NOT_MANAGER);
  sgServices.getMgrAddr = [](StripeGroup *) { return NodeAddr(2); };
  EXPECT_EQ(call(B, 30, uidAnd(word(0x1))).err, E_OK);
  EXPECT_EQ(sg->descUpdateFlags, 0x2u);
  EXPECT_EQ(call(B, 30, uidAnd("")).err, E_INVAL);
  // The manager's request to move the log: this node writes none here.
  a24 = call(B, 24, uidAnd(""));
  EXPECT_EQ(a24.status, QxcReply::success);
  EXPECT_EQ(a24.err, E_OK);
  // A descriptor that does not decode panics this node's file system and
  // the manager still sees success.
  Answer a = call(B, 16, uidAnd(word(0x4) + std::string(16, '\x7f')));
  EXPECT_EQ(a.status, QxcReply::success);
  EXPECT_EQ(a.err, E_OK);
  EXPECT_TRUE(sg->isPanicked());
  EXPECT_EQ(sg->descUpdateFlags & 0x4u, 0x4u);
}

TEST_F(ManagerService, AppointmentRecordIsChecked)
{
  cc->cfgMgrAddr = A;
  mgr->mgrAddr = NodeAddr(-1);
  mgr->status = sgStateUnknown;
  // Flags, no NUL in the name, a name without the sequence number.
  EXPECT_EQ(call(A, 26, word(1) + "fs1").err, E_INVAL);
  EXPECT_EQ(call(A, 26, word(1) + "fs1" + std::string(1, '\0') + "ab").err, E_INVAL);
  EXPECT_EQ(call(A, 26, word(1)).err, E_INVAL);
  // Only the cluster manager appoints.
  EXPECT_EQ(call(B, 26, word(1) + "fs1" + std::string(1, '\0') + word(77)).err, E_NOT_MANAGER);
  EXPECT_EQ(mgr->mgrAddr, NodeAddr(-1));
  // A descriptor format this node cannot manage.
  sg->sgDesc.curFmtVersion = 904;
  EXPECT_EQ(call(A, 26, word(1) + "fs1" + std::string(1, '\0') + word(77)).err, 236);
  sg->sgDesc.curFmtVersion = 903;
  // Appointed, with a takeover for the next operation that needs it.
  int32_t changes = mgr->mgrChangeCount;
  Answer a = call(A, 26, word(0x3) + "fs1" + std::string(1, '\0') + word(77));
  EXPECT_EQ(a.status, QxcReply::success);
  EXPECT_EQ(a.err, E_OK);
  EXPECT_EQ(mgr->mgrAddr, self);
  EXPECT_EQ(mgr->mgrSeq, 77);
  EXPECT_EQ(mgr->mgrChangeCount, changes + 1);
  EXPECT_EQ(mgr->mgrTakeover, takeoverNeeded);
  EXPECT_EQ(sg->keepObject, 1);
  // Appointed again: refused, nothing changed.
  EXPECT_EQ(call(A, 26, word(1) + "fs1" + std::string(1, '\0') + word(78)).err, E_ALREADY_REGISTERED);
  EXPECT_EQ(mgr->mgrSeq, 77);
  mgr->mgrTakeover = noTakeover;
  cc->cfgMgrAddr = NodeAddr(-1);
}

TEST_F(ManagerService, OneNodeClusterManagerAppointsItself)
{
  mgr->mgrAddr = NodeAddr(-1);
  mgr->status = sgStateUnknown;
  int32_t nodes = cc->nodeCount;
  NodeAddr m;
  int32_t changes = 0;
  // The cluster manager is another node: its answer names the manager,
  // the flag travels with the query.
  cc->cfgMgrAddr = A;
  std::string asked;
  link.peer(A).answer = [&](const SentMsg &q, int *type, std::string *data) {
    asked = std::to_string(q.hdr.msg_type) + ":" + q.data;
    uint32_t words[2] = {B.value(), 7};
    *type = MSGT_REPLY;
    data->assign(reinterpret_cast<const char *>(words), sizeof words);
  };
  mgr->clientMutex.acquire();
  EXPECT_EQ(mgr->sgm_rpc_start(&m, &changes, E_OK, SgmRpcQueryFlag), E_OK);
  mgr->clientMutex.release();
  EXPECT_EQ(asked, std::string("1:\1\0\0\0fs1\0", 10));
  EXPECT_EQ(m, B);
  EXPECT_EQ(mgr->mgrAddr, B);
  EXPECT_EQ(mgr->mgrSeq, 7);
  // A cluster manager that answers what is no manager reply is an error.
  link.peer(A).answer = [](const SentMsg &, int *type, std::string *data) {
    *type = MSGT_REPLY;
    *data = "abc";
  };
  mgr->mgrAddr = NodeAddr(-1);
  mgr->clientMutex.acquire();
  EXPECT_EQ(mgr->sgm_rpc_start(&m, &changes, E_OK, SgmRpcQueryFlag), E_BADMSG);
  mgr->clientMutex.release();
  EXPECT_EQ(mgr->mgrAddr, NodeAddr(-1));
  link.peer(A).answer = nullptr;

  // This node is the cluster manager and the only node up: it appoints
  // itself.
  cc->cfgMgrAddr = self;
  for (NodeAddr n : {A, B, C, D})
    cc->SetNodeStatus(n, NodeInfo::nodeDown);
  testing::internal::CaptureStdout();
  mgr->clientMutex.acquire();
  Errno err = mgr->sgm_rpc_start(&m, &changes, E_OK, SgmRpcQueryFlag);
  mgr->clientMutex.release();
  std::string out = testing::internal::GetCapturedStdout();
  (void)nodes;
  EXPECT_EQ(err, E_OK);
  EXPECT_EQ(m, self);
  EXPECT_EQ(mgr->mgrAddr, self);
  EXPECT_TRUE(mgr->isSGMgr());
  EXPECT_EQ(mgr->mgrTakeover, noTakeover) << "nobody managed it before";
  EXPECT_EQ(mgr->querySGMgrInProgress, 0);
  char nodeText[NODE_STRING_LEN];
  std::string line = std::string("Node ") + cc->getNodeString(self, nodeText) + " appointed as manager for fs1.\n";
  size_t at = out.find(line);
  EXPECT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.find(line, at + 1), std::string::npos) << "printed once";
  // The manager dump shows this node managing it.
  std::string dump = capturedOutput([] { StripeGroupCfg::dumpSGMgr(); });
  EXPECT_NE(dump.find("\"fs1\": sgmgr"), std::string::npos) << dump;
  EXPECT_NE(dump.find("quiesceLevel -1"), std::string::npos) << dump;
  // Known now: no second appointment.
  testing::internal::CaptureStdout();
  mgr->clientMutex.acquire();
  EXPECT_EQ(mgr->sgm_rpc_start(&m, &changes, E_OK, 0), E_OK);
  mgr->clientMutex.release();
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("appointed"), std::string::npos);
  cc->cfgMutex.acquire();
  cc->dropAllSGInfo_m();
  cc->cfgMutex.release();
  cc->cfgMgrAddr = NodeAddr(-1);
}

// A node that knows no cluster manager yet (joining, or joining again
// after a quorum loss) waits for one before it asks who manages the file
// system, rather than answering at once that no manager will be
// appointed; a quorum loss or a panic ends the wait with that answer.
TEST_F(ManagerService, AQueryWaitsForAClusterManagerToBecomeKnown)
{
  link.peer(A).answer = [this](const SentMsg &, int *type, std::string *data) {
    uint32_t words[2] = {B.value(), 9};
    *type = MSGT_REPLY;
    data->assign(reinterpret_cast<const char *>(words), sizeof words);
  };
  struct Case
  {
    const char *what;
    std::function<void()> act;
    Errno want;
  };
  const Case cases[] = {
      {"the join names the cluster manager",
       [&] {
         cc->cfgMgrAddr = A;
         cc->nodeTableCond.broadcast(E_OK);
       },
       E_OK},
      {"a quorum loss begins",
       [&] {
         cc->quorumLossStarted = true;
         cc->nodeTableCond.broadcast(E_OK);
       },
       E_NO_MGR},
      {"the file system panics", [&] { sg->panicked = 1; }, E_NO_MGR},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    mgr->mgrAddr = NodeAddr(-1);
    cc->cfgMgrAddr = NodeAddr(-1);
    size_t before = link.sentTo(A).size();
    std::atomic<Errno> got{-1};
    NodeAddr m;
    int32_t changes = 0;
    Job query([&] {
      mgr->clientMutex.acquire();
      got = mgr->sgm_rpc_start(&m, &changes, E_OK, SgmRpcEvenIfPanicked);
      mgr->clientMutex.release();
    });
    ASSERT_NE(query.start(), nullptr);
    ASSERT_TRUE(eventually([&] { return sleepersOn(&cc->nodeTableCond.condvarEventWordP) == 1 || got != -1; }));
    EXPECT_EQ(got.load(), -1) << "answered before a cluster manager was known";
    cc->nodeTableMutex.acquire();
    c.act();
    cc->nodeTableMutex.release();
    query.done.wait();
    EXPECT_EQ(got.load(), c.want);
    EXPECT_EQ(mgr->querySGMgrInProgress, 0);
    if (c.want == E_OK)
    {
      EXPECT_EQ(m, B);
      EXPECT_EQ(mgr->mgrAddr, B);
      EXPECT_EQ(mgr->mgrSeq, 9);
      EXPECT_EQ(link.sentTo(A).size(), before + 1);
    }
    else
      EXPECT_EQ(link.sentTo(A).size(), before) << "nobody to ask";
    cc->quorumLossStarted = false;
    sg->panicked = 0;
  }
  // In no group and joining none, or with the loss under way, no query
  // waits at all.
  cc->cfgMgrAddr = NodeAddr(-1);
  for (bool noGroup : {true, false})
  {
    SCOPED_TRACE(noGroup ? "no group" : "quorum loss");
    mgr->mgrAddr = NodeAddr(-1);
    cc->gpdStatus = noGroup ? gpdNoQuorum : gpdIdle;
    cc->quorumLossStarted = !noGroup;
    NodeAddr m;
    int32_t changes = 0;
    mgr->clientMutex.acquire();
    EXPECT_EQ(mgr->sgm_rpc_start(&m, &changes, E_OK, 0), E_NO_MGR);
    mgr->clientMutex.release();
  }
  cc->gpdStatus = gpdIdle;
  cc->quorumLossStarted = false;
  link.peer(A).answer = nullptr;
}

// The manager's reports to the cluster manager on another node: the
// completed takeover (its answer a disposition table) and a new id.
TEST_F(ManagerService, ReportsToTheClusterManager)
{
  cc->cfgMgrAddr = NodeAddr(-1);
  EXPECT_EQ(recoveredSgmgr(sg), E_NOTREADY);
  cc->cfgMgrAddr = A;
  std::string asked;
  Errno refuse = E_OK;
  link.peer(A).answer = [&](const SentMsg &q, int *type, std::string *data) {
    asked = std::to_string(q.hdr.msg_type) + ":" + q.data;
    *type = refuse != E_OK ? MSGT_HANDLER_ERROR : MSGT_REPLY;
    *data = refuse != E_OK ? std::string(reinterpret_cast<const char *>(&refuse), 4)
                           : q.hdr.msg_type == 6 ? std::string(384, '\0') : "";
  };
  EXPECT_EQ(recoveredSgmgr(sg), E_OK);
  EXPECT_EQ(asked, std::string("6:fs1\0", 6));
  EXPECT_EQ(updateSgId(sg), E_OK);
  EXPECT_EQ(asked, "7:" + std::string(reinterpret_cast<const char *>(&sg->sgUid), 8) + std::string("fs1\0", 4));
  refuse = E_INVAL;
  EXPECT_EQ(recoveredSgmgr(sg), E_INVAL);
  // An answer without its table is refused.
  refuse = E_OK;
  link.peer(A).answer = [](const SentMsg &, int *type, std::string *data) {
    *type = MSGT_REPLY;
    *data = "short";
  };
  EXPECT_EQ(recoveredSgmgr(sg), E_BADMSG);
  link.peer(A).answer = nullptr;
  cc->cfgMgrAddr = NodeAddr(-1);
}

uint32_t expandedTo;

TEST_F(ManagerService, ExpandInodesRequestReachesTheManager)
{
  expandedTo = 0;
  sgMgrLayerCalls.expandInodes = [](StripeGroup *, uint32_t n) {
    expandedTo = n;
    return n == 5000 ? E_OK : E_NOMEM;
  };
  static char fsObject[8];
  sg->fsP = reinterpret_cast<FileSystem *>(fsObject);
  sg->sgDesc.curFmtVersion = 1000;
  sg->sgDesc.maxInodes = 8000;
  // At the maximum, or too old a format: 1, nothing asked.
  sg->sgDesc.nInodes = 8000;
  EXPECT_EQ(checkAndAddInodes(sg, 5000), 1);
  sg->sgDesc.nInodes = 4000;
  sg->sgDesc.curFmtVersion = 6;
  EXPECT_EQ(checkAndAddInodes(sg, 5000), 1);
  EXPECT_EQ(expandedTo, 0u);
  sg->sgDesc.curFmtVersion = 1000;
  // The manager is this node: the request goes through local delivery.
  EXPECT_EQ(checkAndAddInodes(sg, 5000), E_OK);
  EXPECT_EQ(expandedTo, 5000u);
  // The manager's refusal ends the request.
  EXPECT_EQ(checkAndAddInodes(sg, 6000), E_NOMEM);
  EXPECT_EQ(expandedTo, 6000u);
  sg->fsP = nullptr;
  // With no manager to be found the request gives up.
  mgr->mgrAddr = NodeAddr(-2);
  EXPECT_EQ(checkAndAddInodes(sg, 5000), E_NO_MGR);
}

std::atomic<int> collections{0};
Latch *collectorGate = nullptr;

TEST_F(ManagerService, AclGarbageCollectorStartsOnce)
{
  // No ACL data file open here.
  EXPECT_EQ(call(A, 10, uidAnd("")).err, E_NOENT);
  EXPECT_EQ(mgr->aclGarbageCollectInProgress, 0);
  // A node's own request, its manager being this node.
  EXPECT_EQ(SGGarbageCollectAcl(sg), E_NOENT);

  Latch gate;
  collectorGate = &gate;
  collections = 0;
  const SGMgrFSCalls saved = sgMgrFSCalls;
  sgMgrFSCalls.aclFileOpen = [](StripeGroup *) { return true; };
  sgMgrFSCalls.aclGarbageCollector = [](StripeGroup *) {
    collections++;
    collectorGate->wait();
    return E_OK;
  };
  EXPECT_EQ(call(A, 10, uidAnd("")).err, E_OK);
  EXPECT_EQ(call(self, 10, uidAnd("")).err, E_OK) << "answered, nothing more started";
  EXPECT_EQ(SGGarbageCollectAcl(sg), E_OK);
  ASSERT_TRUE(eventually([&] { return collections == 1; }));
  mgr->mgrMutex.acquire();
  EXPECT_EQ(mgr->nOpsPending[1], 1) << "the collection is a priority-1 operation";
  mgr->mgrMutex.release();
  gate.open();
  ASSERT_TRUE(eventually([&] {
    mgr->aclMutex.acquire();
    bool done = !mgr->aclGarbageCollectInProgress;
    mgr->aclMutex.release();
    return done;
  }));
  // The flag was cleared no later than the operation ended.
  ASSERT_TRUE(eventually([&] {
    mgr->mgrMutex.acquire();
    bool ended = mgr->nOpsPendingTotal == 0;
    mgr->mgrMutex.release();
    return ended;
  }));
  EXPECT_EQ(collections, 1);
  // The thread gave its use of the stripe group back.
  ASSERT_TRUE(eventually([&] {
    SGTableMutex().acquire();
    bool back = sg->useCount == 1;
    SGTableMutex().release();
    return back;
  }));
  sgMgrFSCalls = saved;
}

// A restore program's requests through message 15, in the order a
// restore takes them: each answers as the restore state allows, the
// descriptor is written once for each change made and never for a
// refusal, and an end keeps what was restored.
TEST_F(ManagerService, RestoreRequestsMoveTheRestoreStateOfACleanFileSystem)
{
  static int writes = 0;
  writes = 0;
  sgServices.writeSGDescAndBcast = [](StripeGroup *, int) {
    writes++;
    return E_OK;
  };
  auto request = [&](uint32_t flags, NodeAddr from) {
    kova_rcontrol rc{};
    rc.flags = flags;
    rc.resIdVersion = 0x01020304;
    rc.resIdSnapId = 0x0000000700000008ull;
    memcpy(rc.resIdStripeId, "fsid1234", 8);
    rc.resIdTime = 1700000000;
    return call(from, 15, uidAnd(std::string(reinterpret_cast<const char *>(&rc), sizeof rc))).err;
  };
  sg->sgDesc.resIdFlags = RESTORE_FS_CLEAN;
  struct Step
  {
    const char *what;
    uint32_t flags;
    Errno want;
  };
  const Step steps[] = {
    {"start before enable", RC_START, 198},
    {"end before enable", RC_END, 198},
    {"disable before enable", RC_DISABLE, 56},
    {"enable", RC_ENABLE, E_OK},
    {"enable again", RC_ENABLE, 56},
    {"end before start", RC_END, 56},
    {"start", RC_START, E_OK},
    {"start again", RC_START, 56},
    {"disable while started", RC_DISABLE, 199},
    {"end", RC_END, E_OK},
    {"disable", RC_DISABLE, E_OK},
    {"no known bit", 0x4, E_INVAL},
  };
  int changes = 0;
  for (const Step &st : steps)
  {
    EXPECT_EQ(request(st.flags, A), st.want) << st.what;
    changes += st.want == E_OK;
    EXPECT_EQ(writes, changes) << st.what;
  }
  EXPECT_EQ(sg->sgDesc.resIdFlags, RESTORE_FS_CLEAN);
  EXPECT_EQ(LoadBe64(sg->sgDesc.resIdSnapId), 0x0000000700000008ull) << "the whole 64-bit snapshot id";
  EXPECT_EQ(LoadBe32(sg->sgDesc.resIdVersion), 0x01020304u);
  EXPECT_EQ(memcmp(&sg->sgDesc.resIdStripeId, "fsid1234", 8), 0);
  EXPECT_EQ(LoadBe64(sg->sgDesc.resIdTime), 1700000000u);

  // A file system that is not clean: 197 even with restore enabled.
  sg->sgDesc.resIdFlags = RESTORE_ENABLED;
  EXPECT_EQ(request(RC_START, self), 197);
  EXPECT_EQ(sg->sgDesc.resIdFlags, RESTORE_ENABLED);
  // A record too short for its request.
  EXPECT_EQ(call(A, 15, uidAnd(word(RC_START))).err, E_INVAL);
  EXPECT_EQ(writes, changes);
}

// A restore request sent from this node (restoreFS) follows its manager:
// a manager elsewhere that answers 231 is left, the request waits for the
// next manager and, this node having become it, is served here; another
// refusal from the manager ends the request at once.
TEST_F(ManagerService, ARestoreRequestFollowsTheManagerAsItChanges)
{
  static int writes = 0;
  writes = 0;
  sgServices.writeSGDescAndBcast = [](StripeGroup *, int) {
    writes++;
    return E_OK;
  };
  sg->sgDesc.resIdFlags = RESTORE_FS_CLEAN;
  kova_rcontrol rc{};
  rc.flags = RC_ENABLE;
  const std::string sentBytes = uidAnd(std::string(reinterpret_cast<const char *>(&rc), sizeof rc));
  static Errno peerAnswer;
  link.peer(A).answer = [](const SentMsg &, int *type, std::string *data) {
    *type = MSGT_HANDLER_ERROR;
    *data = std::string(reinterpret_cast<const char *>(&peerAnswer), sizeof peerAnswer);
  };

  // A manager that refuses otherwise: its answer, one message, no change.
  peerAnswer = 56;
  mgr->mgrAddr = A;
  EXPECT_EQ(restoreFS(sg, &rc), 56);
  ASSERT_EQ(link.sentTo(A).size(), 1u);
  EXPECT_EQ(link.sentTo(A)[0].hdr.msg_type, 15);
  EXPECT_EQ(link.sentTo(A)[0].data, sentBytes);

  peerAnswer = E_NOT_MANAGER;
  Errno got = -1;
  Job request([&] { got = restoreFS(sg, &rc); });
  ASSERT_NE(request.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return sleepersOn(&mgr->clientCond.condvarEventWordP) == 1; }));
  EXPECT_EQ(got, -1);
  EXPECT_EQ(link.sentTo(A).size(), 2u);
  mgr->clientMutex.acquire();
  mgr->mgrAddr = self;
  mgr->mgrChangeCount++;
  mgr->clientCond.broadcast(E_OK);
  mgr->clientMutex.release();
  request.done.wait();
  EXPECT_EQ(got, E_OK);
  EXPECT_EQ(sg->sgDesc.resIdFlags, RESTORE_FS_CLEAN | RESTORE_ENABLED);
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(link.sentTo(A).size(), 2u) << "the old manager is not asked again";
  link.peer(A).answer = nullptr;
}

// The move of a log file out of an inode (message 14) reaches the file
// layer's move with the inode and status; short records and inodes the
// file system cannot hold are refused.
TEST_F(ManagerService, LogFileMoveRequestsReachTheFileLayer)
{
  sg->sgDesc.maxInodes = 1000;
  EXPECT_EQ(call(A, 14, uidAnd(word64(40) + word(1))).err, KovaErrno(ENOSYS)) << "no file layer";
  static std::vector<std::pair<int32_t, int>> moves;
  moves.clear();
  SGMgrData::moveMetaInodeP = [](StripeGroup *, int32_t ino, int status) {
    moves.push_back({ino, status});
    return ino == 41 ? E_NOENT : E_OK;
  };
  EXPECT_EQ(call(A, 14, uidAnd(word64(40) + word(1))).err, E_OK);
  EXPECT_EQ(call(self, 14, uidAnd(word64(41) + word(0))).err, E_NOENT);
  EXPECT_EQ(call(A, 14, uidAnd(word64(40))).err, E_INVAL);
  EXPECT_EQ(call(A, 14, uidAnd(word64(1000) + word(1))).err, E_INVAL);
  EXPECT_EQ(call(A, 14, uidAnd(word64(static_cast<uint64_t>(-1)) + word(1))).err, E_INVAL);
  SGMgrData::moveMetaInodeP = nullptr;
  const std::vector<std::pair<int32_t, int>> want = {{40, 1}, {41, 0}};
  EXPECT_EQ(moves, want);
  mgr->mgrMutex.acquire();
  EXPECT_EQ(mgr->nOpsPendingTotal, 0) << "each move ends its operation";
  mgr->mgrMutex.release();
}

}  // namespace

// The client requests' records (types 0, 3 to 7 and 13) are checked
// before a field is read: short records, counts beyond the data and disk
// indices beyond the descriptor's are refused with 22; a disk report from
// a node that does not mount the file system is not acted on (248).
TEST_F(ManagerService, ClientRequestRecordsAreChecked)
{
  static int stateChanges;
  stateChanges = 0;
  sgServices.changeDiskStates = [](StripeGroup *, int n, const int *idx, int status, int avail, int) {
    EXPECT_EQ(n, 1);
    EXPECT_EQ(idx[0], 2);
    EXPECT_EQ(status, DiskStatusUnchanged);
    EXPECT_EQ(avail, DiskUnavailable);
    stateChanges++;
    return E_OK;
  };
  const std::string addr(12, '\xff');
  struct Case
  {
    const char *name;
    int type;
    std::string record;
  };
  const Case shortOnes[] = {
    {"test op without its delay", 0, word(1) + word(4)},
    {"test op at level 9", 0, word(1) + word(9) + word(0)},
    {"spare request without its address", 3, word(1) + word(8) + std::string(11, '\0')},
    {"release without the address", 4, std::string(11, '\0')},
    {"group change without the new file", 5, word(1) + addr + std::string(11, '\0')},
    {"group change naming no file", 5, word(1) + addr + addr},
    {"dissolve without its group", 6, "abc"},
    {"disk report without its count", 7, word(0)},
    {"disk report whose count runs past the data", 7, word(0) + word(2) + word(2)},
    {"disk report with a huge count", 7, word(0) + word(0x40000000) + word(2)},
    {"disk report with no disk", 7, word(0) + word(0)},
    {"disk report beyond the descriptor's disks", 7, word(0) + word(1) + word(3)},
    {"disk report with a negative index", 7, word(0) + word(1) + word(0xffffffff)},
  };
  // The records as a node builds them hold the words these cases send.
  {
    DiskAddr96 ff;
    memcpy(&ff, addr.data(), sizeof ff);
    auto bytesOf = [](const auto &r) { return std::string(reinterpret_cast<const char *>(&r), sizeof r); };
    EXPECT_EQ(bytesOf(SgmTestOpRecord{1, 4, 7}), word(1) + word(4) + word(7));
    EXPECT_EQ(bytesOf(SgmSpareRecord{1, 8, ff}), word(1) + word(8) + addr);
    EXPECT_EQ(bytesOf(SgmLogGroupChangeRecord{1, ff, ff}), word(1) + addr + addr);
    EXPECT_EQ(bytesOf(SgmDiskFailHead{0, 2}), word(0) + word(2));
  }
  sg->sgDesc.nDiskDataItems = 3;
  for (const Case &c : shortOnes)
  {
    Answer a = call(A, c.type, uidAnd(c.record));
    EXPECT_EQ(a.status, QxcReply::handler_error) << c.name;
    EXPECT_EQ(a.err, E_INVAL) << c.name;
  }
  // The options reset names its file system: a name this node does not
  // know, and no name at all.
  EXPECT_EQ(call(A, 13, std::string("nofs") + '\0').err, E_NOT_MANAGER);
  EXPECT_EQ(call(A, 13, std::string("fs1")).err, E_INVAL);
  mgr->resetEFOptions = 0;
  EXPECT_EQ(call(A, 13, std::string("fs1") + '\0').err, E_OK);
  EXPECT_EQ(mgr->resetEFOptions, 1);
  // A sound disk report from a node that does not mount: nothing done.
  EXPECT_EQ(call(A, 7, uidAnd(word(0) + word(1) + word(2))).err, 248);
  EXPECT_EQ(stateChanges, 0);
  ASSERT_EQ(mgr->mounts.add(A, 1, false, nullptr), E_OK);
  EXPECT_EQ(call(A, 7, uidAnd(word(0) + word(1) + word(2))).err, E_OK);
  EXPECT_EQ(stateChanges, 1);
  mgr->mounts.clear();
  sg->sgDesc.nDiskDataItems = 0;
  // The service goes on: a group that is gone is dissolved already.
  EXPECT_EQ(call(A, 6, uidAnd(word(77))).err, E_OK);
}

// The requests to a manager on another node: the release is sent once
// and a manager gone answers 0; the spare request asks twice for a spare
// the manager does not have; an answer given before a new manager was
// found is not trusted.
TEST_F(ManagerService, ClientRequestsToAManagerElsewhere)
{
  static Errno peerErr;
  static std::vector<std::string> spareAnswers;
  static SGMgrData *mgrStatic;
  static bool replacedAfterFirst;
  mgrStatic = mgr;
  replacedAfterFirst = false;
  link.peer(A).answer = [](const SentMsg &m, int *type, std::string *data) {
    if (m.hdr.msg_type == 3 && !spareAnswers.empty())
    {
      *type = MSGT_REPLY;
      *data = spareAnswers.front();
      spareAnswers.erase(spareAnswers.begin());
      // This answer comes from a manager that was replaced meanwhile.
      if (replacedAfterFirst)
      {
        replacedAfterFirst = false;
        mgrStatic->mgrChangeCount++;
      }
      return;
    }
    *type = MSGT_HANDLER_ERROR;
    *data = std::string(reinterpret_cast<const char *>(&peerErr), sizeof peerErr);
  };
  mgr->mgrAddr = A;
  const DiskAddr96 x(5, 100), y(6, 200);
  auto bytes = [](const DiskAddr96 &a) { return std::string(reinterpret_cast<const char *>(&a), sizeof a); };

  for (Errno gone : {215, E_NOT_MANAGER, E_NODE_FAILED, 323, E_PANIC})
  {
    peerErr = gone;
    mgr->spareLogFileDA = x;
    size_t before = link.sentTo(A).size();
    EXPECT_EQ(SGReleaseSpareLogFile(sg, x), E_OK) << gone;
    EXPECT_EQ(link.sentTo(A).size(), before + 1) << gone;
    EXPECT_EQ(link.sentTo(A).back().hdr.msg_type, 4);
    EXPECT_EQ(mgr->spareLogFileDA, *DiskAddr96::invalidDiskAddrP);
  }
  peerErr = 5;
  mgr->spareLogFileDA = x;
  EXPECT_EQ(SGReleaseSpareLogFile(sg, x), 5);

  // A stale answer, then the new manager's.
  mgr->spareLogFileDA = *DiskAddr96::invalidDiskAddrP;
  const DiskAddr96 stale(1, 7);
  spareAnswers = {bytes(stale), bytes(y)};
  replacedAfterFirst = true;
  size_t before = link.sentTo(A).size();
  DiskAddr96 got;
  EXPECT_EQ(SGGetSpareLogFile(sg, SpareMayCreate, *DiskAddr96::invalidDiskAddrP, &got), E_OK);
  EXPECT_EQ(got, y);
  EXPECT_EQ(mgr->spareLogFileDA, y);
  EXPECT_EQ(link.sentTo(A).size(), before + 2);

  // No spare twice: success without one, after the second request.
  mgr->spareLogFileDA = *DiskAddr96::invalidDiskAddrP;
  spareAnswers = {bytes(*DiskAddr96::invalidDiskAddrP), bytes(*DiskAddr96::invalidDiskAddrP)};
  before = link.sentTo(A).size();
  EXPECT_EQ(SGGetSpareLogFile(sg, SpareMayCreate, *DiskAddr96::invalidDiskAddrP, &got), E_OK);
  EXPECT_EQ(got, *DiskAddr96::invalidDiskAddrP);
  EXPECT_EQ(mgr->spareLogFileDA, *DiskAddr96::invalidDiskAddrP);
  EXPECT_EQ(link.sentTo(A).size(), before + 2);
  // An error the loop does not retry ends the request.
  peerErr = E_INVAL;
  EXPECT_EQ(SGGetSpareLogFile(sg, SpareMayCreate, *DiskAddr96::invalidDiskAddrP, &got), E_INVAL);
  link.peer(A).answer = nullptr;
}

// After an answer of a manager that is gone (215, 231, 233, 323, 666) the
// request waits for a new manager and goes to it; the change of the log
// group is then made here.
TEST_F(ManagerService, ARequestWaitsForANewManagerAfterTheOldOneIsGone)
{
  static Errno peerErr;
  link.peer(A).answer = [](const SentMsg &, int *type, std::string *data) {
    *type = MSGT_HANDLER_ERROR;
    *data = std::string(reinterpret_cast<const char *>(&peerErr), sizeof peerErr);
  };
  link.peer(B).answer = [](const SentMsg &, int *type, std::string *data) {
    *type = MSGT_REPLY;
    data->clear();
  };
  for (Errno gone : {215, E_NOT_MANAGER, E_NODE_FAILED, 323, E_PANIC})
  {
    SCOPED_TRACE(gone);
    peerErr = gone;
    mgr->mgrAddr = A;
    mgr->logGroupNum = 3;
    mgr->logGroupDA.setNULL();
    const DiskAddr96 x(5, 100);
    size_t before = link.sentTo(A).size();
    Errno got = -1;
    Job request([&] { got = SGChangeLogGroup(sg, *DiskAddr96::invalidDiskAddrP, x); });
    ASSERT_NE(request.start(), nullptr);
    ASSERT_TRUE(eventually([&] { return sleepersOn(&mgr->clientCond.condvarEventWordP) == 1; }));
    EXPECT_EQ(got, -1);
    EXPECT_EQ(link.sentTo(A).size(), before + 1);
    EXPECT_EQ(link.sentTo(A).back().hdr.msg_type, 5);
    // A new manager on another node (B), which answers.
    mgr->clientMutex.acquire();
    mgr->mgrAddr = B;
    mgr->mgrChangeCount++;
    mgr->clientCond.broadcast(E_OK);
    mgr->clientMutex.release();
    request.done.wait();
    EXPECT_EQ(got, E_OK);
    ASSERT_FALSE(link.sentTo(B).empty());
    EXPECT_EQ(link.sentTo(B).back().hdr.msg_type, 5);
    EXPECT_EQ(link.sentTo(A).size(), before + 1) << "the old manager is not asked again";
    ASSERT_EQ(mgr->logGroupDA.nValidDiskAddrs, 1);
    EXPECT_EQ(mgr->logGroupDA.da[0], x);
    EXPECT_EQ(mgr->logGroupNum, 3);
  }
  mgr->logGroupNum = -1;
  mgr->logGroupDA.setNULL();
  link.peer(A).answer = nullptr;
  link.peer(B).answer = nullptr;
}

// The test operation on this node's manager: its start and end lines
// with the same id and the result, and the manager's own steps.
// The control command's "resetefoptions": the device's manager reloads
// its options at the next mount; no device is 19, printed.
TEST_F(ManagerService, TheControlCommandResetsTheOptions)
{
  CmdToolPeer tool;
  mgr->resetEFOptions = 0;
  char cmd[] = "qxctl", sub[] = "resetefoptions", dev[] = "/dev/fs1", none[] = "";
  char *argv[] = {cmd, sub, dev, nullptr};
  EXPECT_EQ(runQXControl(tool.fd(), 3, argv), E_OK);
  EXPECT_EQ(mgr->resetEFOptions, 1);
  mgr->resetEFOptions = 0;
  char *empty[] = {cmd, sub, none, nullptr};
  for (int argc : {2, 3})
  {
    tool.answer(CMD_STRERROR, 0, "No such device");
    EXPECT_EQ(invalidateEFOptions(tool.fd(), argc, empty), ENODEV) << argc;
    EXPECT_TRUE(tool.text().find("No such device") != std::string::npos) << argc;
  }
  EXPECT_EQ(mgr->resetEFOptions, 0);
}

TEST_F(ManagerService, TestOperationRunsOnTheManager)
{
  testing::internal::CaptureStdout();
  Errno err = SGTestOp(sg, 2, 0);
  fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(err, E_OK);
  const size_t at = out.find("START SGTestOp id-");
  ASSERT_NE(at, std::string::npos) << out;
  const int id = atoi(out.c_str() + at + strlen("START SGTestOp id-"));
  EXPECT_NE(out.find("sg_test_op(id-" + std::to_string(id) + ", 2, 0) returning 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("END   SGTestOp id-" + std::to_string(id) + "  err 0\n"), std::string::npos) << out;

  mgr->mgrMutex.acquire();
  EXPECT_EQ(mgr->nOpsPendingTotal, 0) << "the operation ended";
  EXPECT_EQ(mgr->mgrOperationInProgress, 0);
  mgr->mgrMutex.release();
  // A level beyond the manager's is refused, here as from another node.
  EXPECT_EQ(SGTestOp(sg, 9, 0), E_INVAL);
}

namespace {

// What the updates asked of this node's file layer, in order.
std::vector<std::string> fileLayerCalls;
Errno fileLayerAnswer = E_OK;

// A call on the allocation maps: "what inode pool...".
Errno recordMapCall(const char *what, int64_t ino, const SGPoolIdList *pools)
{
  std::string s = what + (" " + std::to_string(ino));
  for (int i = 0; i < pools->nPools; i++)
    s += " " + std::to_string(pools->poolIdsP[i]);
  fileLayerCalls.push_back(s);
  return fileLayerAnswer;
}

void recordFileLayerCalls()
{
  fileLayerCalls.clear();
  fileLayerAnswer = E_OK;
  sgUpdateCalls.reinitMapHere = [](StripeGroup *, int64_t ino, const SGPoolIdList *pools) {
    return recordMapCall("reinit", ino, pools);
  };
  sgUpdateCalls.refreshMapFiles = [](StripeGroup *, int64_t ino, const SGPoolIdList *pools) {
    return recordMapCall("refresh", ino, pools);
  };
  sgUpdateCalls.quiesceHere = [](StripeGroup *, int32_t snap, int flags) {
    fileLayerCalls.push_back("quiesce " + std::to_string(snap) + " " + std::to_string(flags));
    return fileLayerAnswer;
  };
  sgUpdateCalls.resumeHere = [](StripeGroup *, int32_t snap, int flags) {
    fileLayerCalls.push_back("resume " + std::to_string(snap) + " " + std::to_string(flags));
    return fileLayerAnswer;
  };
  sgUpdateCalls.syncHere = [](StripeGroup *, int firstPass) {
    fileLayerCalls.push_back("sync " + std::to_string(firstPass));
    return fileLayerAnswer;
  };
  sgUpdateCalls.installPolicy = [](StripeGroup *, const char *text, int len) {
    fileLayerCalls.push_back("policy " + std::string(text, static_cast<size_t>(len)));
    return fileLayerAnswer;
  };
}

}  // namespace

// The manager's updates reach this node's file layer with their record's
// fields; a record that does not hold what it claims is refused (22)
// before anything is done, and a file system that is not mounted here
// rebuilds no map.
TEST_F(ManagerService, UpdatesReachTheFileLayerAsTheirRecordsSay)
{
  recordFileLayerCalls();
  sgServices.getMgrAddr = [](StripeGroup *) { return NodeAddr(1); };
  static char fsObject[8];
  struct Case
  {
    const char *what;
    int type;
    std::string record;
    Errno want;
    const char *call;  // null: nothing asked
  };
  const Case cases[] = {
    {"inode map", 17, word64(2) + word(1) + word(static_cast<uint32_t>(AllPoolsId)), E_OK, "reinit 2 -2"},
    {"block maps of two pools", 17, word64(1) + word(2) + word(0) + word(65537), E_OK, "reinit 1 0 65537"},
    {"another map", 17, word64(3) + word(0), E_OK, nullptr},
    {"nine pools", 17, word64(1) + word(9) + std::string(36, '\0'), E_INVAL, nullptr},
    {"pools past the data", 17, word64(1) + word(2) + word(0), E_INVAL, nullptr},
    {"replicated writes", 20, "", E_OK, nullptr},
    {"replicated writes with more", 20, word(0), E_INVAL, nullptr},
    {"quiesce", 21, word(7) + word(0x3), E_OK, "quiesce 7 3"},
    {"quiesce of a suspend", 21, word(0) + word(0x3C), E_OK, "quiesce 0 60"},
    {"quiesce with a flag not served", 21, word(7) + word(0x40), E_INVAL, nullptr},
    {"quiesce without flags", 21, word(7), E_INVAL, nullptr},
    {"resume", 22, word(7) + word(0x8), E_OK, "resume 7 8"},
    {"first sync", 23, word(5), E_OK, "sync 1"},
    {"second sync", 23, word(0), E_OK, "sync 0"},
    {"policy", 31, word(4) + "RULE", E_OK, "policy RULE"},
    {"empty policy", 31, word(0), E_INVAL, nullptr},
    {"policy past the data", 31, word(5) + "RULE", E_INVAL, nullptr},
    {"token phase", 18, word(1) + word(4096) + std::string(4, '\0'), E_INVAL, nullptr},
  };
  for (const Case &c : cases)
  {
    fileLayerCalls.clear();
    sg->fsP = reinterpret_cast<FileSystem *>(fsObject);
    Answer a = call(A, c.type, uidAnd(c.record));
    sg->fsP = nullptr;
    EXPECT_EQ(a.err, c.want) << c.what;
    if (c.call != nullptr)
      EXPECT_EQ(fileLayerCalls, std::vector<std::string>{c.call}) << c.what;
    else
      EXPECT_TRUE(fileLayerCalls.empty()) << c.what;
  }
  // Not mounted here: no map to rebuild.
  fileLayerCalls.clear();
  EXPECT_EQ(call(A, 17, uidAnd(word64(2) + word(0))).err, E_OK);
  EXPECT_TRUE(fileLayerCalls.empty());
  EXPECT_FALSE(sg->isPanicked());

  // A step that fails here panics the file system here; the manager
  // hears success.
  fileLayerAnswer = E_NOMEM;
  Answer a = call(A, 23, uidAnd(word(1)));
  EXPECT_EQ(a.status, QxcReply::success);
  EXPECT_EQ(a.err, E_OK);
  EXPECT_TRUE(sg->isPanicked());
  resetSGUpdateCalls();
}

// An update that comes while this node's own join of the file system is
// in flight waits until the join is over, then is applied.
TEST_F(ManagerService, AnUpdateWaitsForThisNodesJoin)
{
  sgServices.getMgrAddr = [](StripeGroup *) { return NodeAddr(1); };
  const int savedMultiNode = multiNode;
  TCSlot *const savedTable = TokenClassTableP;
  // Only whether the table exists is asked.
  alignas(TCSlot) static char fakeTable[sizeof(TCSlot)];
  multiNode = 1;
  TokenClassTableP = reinterpret_cast<TCSlot *>(fakeTable);
  ASSERT_TRUE(SGMountRPCBegin(mgr));
  sg->descUpdateFlags = 0x3;
  Answer got;
  Job update([&] { got = call(A, 30, uidAnd(word(0x1))); });
  ASSERT_NE(update.start(), nullptr);
  ASSERT_TRUE(eventually([] { return SGMountRPCWaiters() == 1; }));
  EXPECT_EQ(sg->descUpdateFlags, 0x3u) << "nothing applied before the join is over";
  SGMountRPCEnd(mgr);
  update.done.wait();
  multiNode = savedMultiNode;
  TokenClassTableP = savedTable;
  EXPECT_EQ(got.err, E_OK);
  EXPECT_EQ(sg->descUpdateFlags, 0x2u);
}

// A log move asked while this node's last use is closing, its file
// system gone and its log not yet: the update lets go of its use (the
// close goes on) and waits, answering once the close is past the log.
TEST_F(ManagerService, ALogMoveWaitsForACloseBetweenTheFileSystemAndItsLog)
{
  sgServices.getMgrAddr = [](StripeGroup *) { return NodeAddr(1); };
  // Only whether it is there is asked while the file system is gone.
  alignas(16) static char fakeLog[64];
  sg->logFileP = reinterpret_cast<LogFile *>(fakeLog);
  sg->fsP = nullptr;
  const int usesBefore = sg->useCount;
  Answer got;
  Job update([&] { got = call(A, 24, uidAnd("")); });
  ASSERT_NE(update.start(), nullptr);
  ASSERT_TRUE(eventually([] { return __atomic_load_n(&SGTableCond().waitCount, __ATOMIC_ACQUIRE) == 1; }));
  EXPECT_EQ(sg->useCount, usesBefore) << "no use held while waiting";
  // The close's end of the log.
  SGTableMutex().acquire();
  sg->logFileP = nullptr;
  SGTableCond().broadcast(E_OK);
  SGTableMutex().release();
  update.done.wait();
  EXPECT_EQ(got.status, QxcReply::success);
  EXPECT_EQ(got.err, E_OK);
  EXPECT_EQ(sg->useCount, usesBefore);
}

// The manager waits for the answers to its token phases and takeover
// queries with its mutex held; the last use of a file system this node
// neither mounts nor manages closes it, and that close tells the manager.
// So the answer goes before the handler's use ends: when the close starts,
// the sender has its answer already (it waited for good before).
TEST_F(ManagerService, TheAnswerGoesBeforeALastUseClosesTheFileSystem)
{
  sgServices.getMgrAddr = [](StripeGroup *) { return NodeAddr(1); };
  static FakeLink *linkP;
  static NodeAddr sender;
  static size_t sentAtClose;
  linkP = &link;
  sgServices.SGUmount = [](StripeGroup *, int) {
    sentAtClose = linkP->sentTo(sender).size();
    return E_OK;
  };
  const std::string name = std::string("fs1") + '\0';
  struct Case
  {
    const char *what;
    NodeAddr from;
    int type;
    std::string record;
  };
  const Case cases[] = {
      {"descriptor commit", A, 30, uidAnd(word(0x1))},
      {"token phase", A, 18, uidAnd(word(1) + word(4096) + std::string(4, '\0'))},
      {"takeover query", B, 25, uidAnd(name + word(7))},
  };
  const auto savedCleanup = StripeGroupCfg::kernel.cleanupVinfo;
  StripeGroupCfg::kernel.cleanupVinfo = [](StripeGroup *, int, int) { return 0; };
  const int32_t fmt = sg->sgDesc.curFmtVersion;
  const DiskUID uid = sg->sgUid;
  for (const Case &c : cases)
  {
    // The handler's use is the only one; the close of the one before
    // forgot the descriptor.
    sg->sgUid = uid;
    sg->sgDesc.uid = uid;
    sg->sgDesc.curFmtVersion = 1;
    sg->keepObject = 1;
    SGTableMutex().acquire();
    sg->useCount = 0;
    SGTableMutex().release();
    sender = c.from;
    sentAtClose = 0;
    const size_t before = link.sentTo(c.from).size();
    (void)call(c.from, c.type, c.record);
    EXPECT_EQ(sentAtClose, before + 1) << c.what;
    EXPECT_EQ(link.sentTo(c.from).size(), before + 1) << c.what << ": one answer";
    SGTableMutex().acquire();
    EXPECT_EQ(sg->useCount, 0) << c.what;
    sg->useCount = 1;
    SGTableMutex().release();
  }
  sg->keepObject = 0;
  sg->sgDesc.curFmtVersion = fmt;
  StripeGroupCfg::kernel.cleanupVinfo = savedCleanup;
}

// The remote unmount, sent by the manager: a kernel mount here is forced
// off (the mount goes stale); a file system that is not mounted here
// answers success; a record without a name is refused; any other sender
// is refused and the mount stays.
TEST_F(ManagerService, ARemoteUnmountForcesTheKernelMountOff)
{
  static int clears;
  clears = 0;
  sgMgrKernel.clearMountInfo = [](StripeGroup *) {
    clears++;
    return 0;
  };
  mgr->mgrAddr = A;
  const std::string name = std::string("fs1") + '\0';
  EXPECT_EQ(call(A, 35, name).err, E_OK);
  EXPECT_EQ(clears, 0) << "not mounted here";
  SGTableMutex().acquire();
  sg->useCount++;  // the kernel mount's use
  SGTableMutex().release();
  sg->mountedHere = 1;
  mgr->mgrAddr = self;
  EXPECT_EQ(call(A, 35, name).err, E_NOT_MANAGER);
  EXPECT_EQ(sg->mountedHere, 1);
  EXPECT_EQ(clears, 0);
  mgr->mgrAddr = A;
  Answer a = call(A, 35, name);
  EXPECT_EQ(a.status, QxcReply::success);
  EXPECT_EQ(a.err, E_OK);
  EXPECT_EQ(sg->mountedHere, 0);
  EXPECT_EQ(clears, 1);
  SGTableMutex().acquire();
  EXPECT_EQ(sg->useCount, 1) << "the kernel mount's use ended";
  SGTableMutex().release();
  EXPECT_EQ(call(A, 35, "fs1").err, E_INVAL);
  EXPECT_NE(call(A, 35, std::string("nofs") + '\0').err, E_OK);
  mgr->mgrAddr = self;
}

// A node's unmount message takes it off the manager's mount list.
TEST_F(ManagerService, AnUnmountMessageTakesTheNodeOffTheMountList)
{
  ASSERT_EQ(mgr->mounts.add(A, 1, false, nullptr), E_OK);
  EXPECT_EQ(call(A, 2, uidAnd("")).err, E_INVAL);
  EXPECT_GE(mgr->mounts.find(A), 0);
  Answer a = call(A, 2, uidAnd(word(1)));
  EXPECT_EQ(a.err, E_OK);
  EXPECT_LT(mgr->mounts.find(A), 0);
  mgr->mounts.clear();
}

// The manager's map rebuild: this node's own copy first, then every other
// mounting node with the same record; a node that fails meanwhile does
// not fail it, a node that refuses panics the file system.
TEST_F(ManagerService, AMapRebuildGoesToEveryOtherMountingNode)
{
  recordFileLayerCalls();
  static char fsObject[8];
  sg->fsP = reinterpret_cast<FileSystem *>(fsObject);
  for (NodeAddr n : {self, A, B, C})
    ASSERT_EQ(mgr->mounts.add(n, 1, false, nullptr), E_OK);
  link.peer(C).mode = FakeLink::FAIL;
  link.peer(C).failWith = E_NODE_FAILED;
  SGPoolIdList pools;
  ASSERT_EQ(pools.addToList(AllPoolsId), E_OK);
  EXPECT_EQ(reinitAllocMaps(sg, 1, &pools), E_OK);
  // The map files' cached inodes are refreshed everywhere before any node
  // rebuilds from them.
  EXPECT_EQ(fileLayerCalls, (std::vector<std::string>{"refresh 1 -2", "reinit 1 -2"}));
  const std::string want = uidAnd(word64(1) + word(1) + word(static_cast<uint32_t>(AllPoolsId)));
  for (NodeAddr n : {A, B})
  {
    std::vector<std::string> got = link.dataSentTo(n, 2, 17);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], want);
  }
  EXPECT_FALSE(sg->isPanicked()) << "a failed node does not fail the broadcast";
  // The sgServices entry of the stripe group reaches the same.
  EXPECT_EQ(link.dataSentTo(A, 2, 17).size(), 1u);
  link.peer(B).answer = [](const SentMsg &, int *type, std::string *data) {
    *type = MSGT_HANDLER_ERROR;
    *data = std::string("\5\0\0\0", 4);
  };
  EXPECT_EQ(reinitAllocMaps(sg, 2, nullptr), E_PANIC);
  EXPECT_TRUE(sg->isPanicked());
  EXPECT_EQ(sg->panicReason, 5) << "the refusal, not the failure count";
  link.peer(B).answer = nullptr;
  sg->fsP = nullptr;
  mgr->mounts.clear();
  resetSGUpdateCalls();
}

// The replicated-write wait goes to every other mounting node (and this
// one, which has no log here to wrap).
TEST_F(ManagerService, TheReplicatedWriteWaitGoesToTheMountingNodes)
{
  for (NodeAddr n : {self, A})
    ASSERT_EQ(mgr->mounts.add(n, 1, false, nullptr), E_OK);
  // This node's own part comes from itself, its manager.
  sgServices.getMgrAddr = [](StripeGroup *) { return NodeAddr(0); };
  EXPECT_EQ(bcastWaitForReplicatedWritesAndFlushNewInodes(sg), E_OK);
  std::vector<std::string> got = link.dataSentTo(A, 2, 20);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], uidAnd(""));
  EXPECT_FALSE(sg->isPanicked());
  mgr->mounts.clear();
}

// A descriptor change with update flags: the newer form to a current
// node, the older one to a node of version 806 (skipped by the first
// send, reached by the resend), and the commit only once both answered.
// A node that failed is neither resent to nor fails the change.
TEST_F(ManagerService, ADescriptorChangeReachesOldAndNewNodesBeforeItsCommit)
{
  for (NodeAddr n : {self, A, B, C})
    ASSERT_EQ(mgr->mounts.add(n, 1, false, nullptr), E_OK);
  link.peer(B).daemonVersion = 806;
  link.peer(C).mode = FakeLink::FAIL;
  link.peer(C).failWith = E_NODE_FAILED;
  sg->sgDesc.curFmtVersion = 1000;
  sg->sgDesc.diskAddrSize = 12;
  auto form = [&](unsigned f) {
    std::string b(static_cast<size_t>(sg->sgDesc.calcSize(f)), '\0');
    EXPECT_EQ(sg->sgDesc.writeToBuf(b.data(), static_cast<int>(b.size()), static_cast<int>(b.size()), f), E_OK);
    return b;
  };
  // (Without log data the two forms are the same bytes.)
  const std::string newForm = form(1), oldForm = form(0);
  sg->descUpdateFlags = 0;
  EXPECT_EQ(bcast_desc_update(sg, 0x1), E_OK);
  EXPECT_FALSE(sg->isPanicked());
  EXPECT_EQ(sg->descUpdateFlags, 0u);
  const std::vector<std::string> toA = link.dataSentTo(A, 2, 16), toB = link.dataSentTo(B, 2, 16);
  ASSERT_EQ(toA.size(), 1u);
  ASSERT_EQ(toB.size(), 1u);
  EXPECT_EQ(toA[0], uidAnd(word(0x1)) + newForm);
  EXPECT_EQ(toB[0], uidAnd(word(0x1)) + oldForm);
  // The commit goes to both, after the last descriptor was answered.
  const std::vector<SentMsg> all = link.sentTo();
  size_t lastDesc = 0, firstCommit = all.size();
  for (size_t i = 0; i < all.size(); i++)
  {
    if (all[i].hdr.msg_type == 16)
      lastDesc = i;
    if (all[i].hdr.msg_type == 30 && firstCommit == all.size())
      firstCommit = i;
  }
  EXPECT_LT(lastDesc, firstCommit);
  EXPECT_EQ(link.dataSentTo(A, 2, 30).size(), 1u);
  EXPECT_EQ(link.dataSentTo(B, 2, 30).size(), 1u);
  EXPECT_EQ(link.dataSentTo(C, 2, 16).size(), 1u) << "the failed node is not sent to again";
  mgr->mounts.clear();
  sg->sgDesc.curFmtVersion = 0;
}

// The status of every file system on the cluster manager: a file system
// managed on another node is asked of that node (message 28, with the
// tool's process id and address, the flag and the name), which connects
// to the tool itself.
TEST_F(ManagerService, TheStatusOfAFileSystemManagedElsewhereIsAskedOfItsManager)
{
  cc->cfgMgrAddr = self;
  SGInfo *sgiP = nullptr;
  ASSERT_EQ(cc->acquireSGInfo("fsx", nullptr, true, &sgiP), E_OK);
  sgiP->sgMgr = A;
  cc->releaseSGInfo(sgiP);
  struct sockaddr_in tool = {};
  tool.sin_family = AF_INET;
  tool.sin_port = htons(1);
  tool.sin_addr.s_addr = htonl(0x7F000001);
  int fd = -1;
  (void)listAllSGMgr(cc, &fd, tool, 4242, 1);
  if (fd != -1)
    close(fd);
  std::vector<std::string> asked = link.dataSentTo(A, 2, 28);
  ASSERT_EQ(asked.size(), 1u);
  char want[64];
  const uint32_t len = encodeDispStatus(want, 4242, tool, 1, "fsx");
  EXPECT_EQ(asked[0], std::string(want, len));
  // The manager's side: a record without its name is refused.
  EXPECT_EQ(call(B, 28, asked[0].substr(0, 24)).err, E_INVAL);
  cc->cfgMutex.acquire();
  cc->dropAllSGInfo_m();
  cc->cfgMutex.release();
  cc->cfgMgrAddr = NodeAddr(-1);
}

namespace {

TakeoverQueryReply replyFrom(const std::string &data)
{
  TakeoverQueryReply r = takeoverReplyUnknown();
  EXPECT_EQ(data.size(), sizeof r);
  if (data.size() == sizeof r)
    memcpy(&r, data.data(), sizeof r);
  return r;
}

}  // namespace

// A new manager's question is answered with what this node holds, which
// adopts the new manager; a record that cannot be read gets 22 and
// changes nothing; a file system not here, or panicked here, is answered
// as a node that holds nothing.
TEST_F(ManagerService, TheTakeoverQueryIsAnsweredWithWhatThisNodeHolds)
{
  mgr->mgrAddr = A;
  mgr->mgrSeq = 5;
  mgr->mountFlags = SgMountProper;
  mgr->logGroupNum = 3;
  mgr->tmServing = 1;
  const std::string name = std::string("fs1") + '\0';
  for (const std::string &bad : {std::string("abc"), uidAnd(""), uidAnd("fs1"), uidAnd(name + "ab"),
                                 uidAnd(std::string(1, '\0') + word(9))})
    EXPECT_EQ(call(B, 25, bad).err, E_INVAL) << bad.size();
  EXPECT_EQ(mgr->mgrAddr, A);
  const int32_t changes = mgr->mgrChangeCount;
  Answer a = call(B, 25, uidAnd(name + word(99)));
  ASSERT_EQ(a.status, QxcReply::success);
  TakeoverQueryReply r = replyFrom(link.sentTo(B).back().data);
  EXPECT_EQ(r.flags, SgMountProper | TakeoverServesTokens);
  EXPECT_EQ(r.logGroup, 3);
  EXPECT_EQ(r.panicState, TakeoverNotPanicked);
  EXPECT_FALSE(migrationRecorded(r.llMigrRange));
  EXPECT_EQ(mgr->mgrAddr, B);
  EXPECT_EQ(mgr->mgrSeq, 99);
  EXPECT_EQ(mgr->mgrChangeCount, changes + 1);

  // Neither the id nor the name is known here.
  DiskUID other = sg->sgUid;
  other.word[1] ^= 1;
  a = call(B, 25, std::string(reinterpret_cast<const char *>(&other), sizeof other) + "fs9" + '\0' + word(1));
  ASSERT_EQ(a.status, QxcReply::success);
  r = replyFrom(link.sentTo(B).back().data);
  EXPECT_EQ(r.flags, 0u);
  EXPECT_EQ(r.logGroup, -1);
  EXPECT_EQ(mgr->mgrSeq, 99);

  sg->panicked = 1;
  a = call(B, 25, uidAnd(name + word(100)));
  ASSERT_EQ(a.status, QxcReply::success);
  r = replyFrom(link.sentTo(B).back().data);
  EXPECT_EQ(r.flags, 0u);
  EXPECT_EQ(r.logGroup, -1);
  EXPECT_EQ(r.panicState, TakeoverPanicked);
  sg->panicked = 0;
  mgr->tmServing = 0;
  mgr->logGroupNum = -1;
  mgr->mountFlags = 0;
}

// The answers rebuild the mount list and the use of the log groups; an
// answer that breaks them ends the takeover with 22 before anything past
// it is read, a short answer too.
TEST_F(ManagerService, TakeoverAnswersThatBreakTheLogListAreRefused)
{
  SGLogInfo *g0 = mgr->findLogInfo(0, -1, true);
  SGLogInfo *g1 = mgr->findLogInfo(1, -1, true);
  ASSERT_NE(g0, nullptr);
  ASSERT_NE(g1, nullptr);
  TakeoverQueryReply ok = takeoverReplyUnknown();
  ok.flags = SgMountProper | SgMountReadOnly | TakeoverServesTokens;
  ok.logGroup = 0;
  ok.llMigrRange = LLMigrateRange{0, 0, 0, 4, 6};
  EXPECT_EQ(mgr->update_sgm_node_state(A, nullptr, ok), E_OK);
  EXPECT_EQ(g0->status, logInUse);
  EXPECT_EQ(g0->logUser.addr, A);
  ASSERT_GE(mgr->mounts.find(A), 0);
  EXPECT_EQ(mgr->mounts.entries.get()[mgr->mounts.find(A)].value, MountedProper | MountedReadOnly | MountServesTokens);
  EXPECT_EQ(mgr->llMigrRangeToRecover.toBlock, 6);

  DiskAddr96 spare(1, 4096);
  struct Case
  {
    const char *what;
    int32_t group;
    bool withSpare;
    LLMigrateRange range;
  } cases[] = {
    {"a group the list lacks", 7, false, noLLMigrateRange()},
    {"a group another node uses", 0, false, noLLMigrateRange()},
    {"a group number below none", -5, false, noLLMigrateRange()},
    {"a spare log file without a group", -1, true, noLLMigrateRange()},
    {"another migration range", -1, false, LLMigrateRange{0, 0, 0, 4, 7}},
  };
  for (const Case &c : cases)
  {
    TakeoverQueryReply bad = takeoverReplyUnknown();
    bad.logGroup = c.group;
    if (c.withSpare)
      bad.spareLogDA = spare;
    bad.llMigrRange = c.range;
    EXPECT_EQ(mgr->update_sgm_node_state(B, nullptr, bad), E_INVAL) << c.what;
  }
  EXPECT_EQ(g0->logUser.addr, A);
  EXPECT_EQ(g1->logUser.addr, NodeAddr());
  EXPECT_LT(mgr->mounts.find(B), 0);

  // The same range again, and a panicked node: noted.
  TakeoverQueryReply p = takeoverReplyUnknown();
  p.panicState = TakeoverPanicked;
  p.llMigrRange = LLMigrateRange{0, 0, 0, 4, 6};
  EXPECT_EQ(mgr->update_sgm_node_state(C, nullptr, p), E_OK);
  EXPECT_GE(mgr->panics.find(C), 0);

  // Through the query: a node whose answer is a byte short fails it.
  for (NodeAddr n : {A, B, C, D})
    link.peer(n).answer = [](const SentMsg &, int *type, std::string *data) {
      TakeoverQueryReply r = takeoverReplyUnknown();
      *type = MSGT_REPLY;
      data->assign(reinterpret_cast<const char *>(&r), sizeof r);
    };
  link.peer(B).answer = [](const SentMsg &, int *type, std::string *data) {
    TakeoverQueryReply r = takeoverReplyUnknown();
    *type = MSGT_REPLY;
    data->assign(reinterpret_cast<const char *>(&r), sizeof r - 1);
  };
  mgr->mounts.clear();
  g0->logUser = NodeIncarnation();
  EXPECT_EQ(mgr->bcast_takeover_query(), E_INVAL);
  // Every node answers in full: group 1 is C's, which mounts.
  link.peer(B).answer = link.peer(A).answer;
  link.peer(C).answer = [](const SentMsg &, int *type, std::string *data) {
    TakeoverQueryReply r = takeoverReplyUnknown();
    r.flags = SgMountProper;
    r.logGroup = 1;
    *type = MSGT_REPLY;
    data->assign(reinterpret_cast<const char *>(&r), sizeof r);
  };
  mgr->mounts.clear();
  mgr->llMigrRangeToRecover = noLLMigrateRange();
  EXPECT_EQ(mgr->bcast_takeover_query(), E_OK);
  EXPECT_EQ(g1->logUser.addr, C);
  EXPECT_GE(mgr->mounts.find(C), 0);
  EXPECT_EQ(mgr->panics.count, 0) << "the panics are those of this takeover's answers";
  EXPECT_EQ(mgr->didSGMgrBeginUse, 1);
  for (NodeAddr n : {A, B, C, D})
    link.peer(n).answer = nullptr;
  mgr->didSGMgrBeginUse = 0;
  SGTableMutex().acquire();
  sg->useCount--;
  SGTableMutex().release();
  mgr->mounts.clear();
  mgr->freeLogList();
}

// The SAN export messages (service 17): records too short, an unknown
// file system and a sender that is not the manager are refused, nothing
// switched; the SAN service's own types are not supported yet.
TEST_F(ManagerService, SanExportMessagesAreChecked)
{
  const int San = 17;
  sg->sgDesc.curFmtVersion = 903;
  DiskUID other = sg->sgUid;
  other.word[1] ^= 1;
  const std::string unknown(reinterpret_cast<const char *>(&other), sizeof other);
  struct Case
  {
    int type;
    std::string bytes;
    Errno want;
  } cases[] = {
    {3, "abc", E_INVAL},         {4, "abc", E_INVAL},
    {5, "abc", E_INVAL},         {6, "abc", E_INVAL},
    {3, unknown, E_NOT_MANAGER}, {4, unknown, E_NOT_MANAGER},
    // This node's manager is itself: A's updates are refused.
    {5, uidAnd(word(1)), E_NOT_MANAGER}, {6, uidAnd(""), E_NOT_MANAGER},
    {0, uidAnd(""), KovaNotSupported()}, {1, uidAnd(""), KovaNotSupported()},
    {2, uidAnd(""), KovaNotSupported()},
  };
  for (const Case &c : cases)
  {
    Answer a = call(A, c.type, c.bytes, San);
    EXPECT_EQ(a.status, QxcReply::handler_error) << "type " << c.type << " " << c.bytes.size();
    EXPECT_EQ(a.err, c.want) << "type " << c.type << " " << c.bytes.size();
  }
  // From the manager, A: an update without its Boolean, then one with it.
  sgServices.getMgrAddr = [](StripeGroup *) { return NodeAddr(1); };
  EXPECT_EQ(call(A, 5, uidAnd(""), San).err, E_INVAL);
  EXPECT_EQ(sg->FluxarExport, 0);
  EXPECT_EQ(call(A, 5, uidAnd(word(1)), San).err, E_OK);
  EXPECT_EQ(sg->FluxarExport, 1);
  EXPECT_EQ(call(A, 6, uidAnd(""), San).err, E_OK);
  EXPECT_EQ(mgr->fluxarExportDone, 0) << "an update is not the manager's broadcast";
}

// A request from B switches the export on at every other mounting node,
// then on the manager; a node that failed does not fail it, a node that
// is up and refuses panics the file system.
TEST_F(ManagerService, TheExportIsSwitchedOnThroughTheManager)
{
  sg->sgDesc.curFmtVersion = 903;
  for (NodeAddr n : {self, A, B, C})
    ASSERT_EQ(mgr->mounts.add(n, 1, false, nullptr), E_OK);
  link.peer(C).mode = FakeLink::FAIL;
  link.peer(C).failWith = E_NODE_FAILED;
  Answer a = call(B, 3, uidAnd(""), 17);
  EXPECT_EQ(a.status, QxcReply::success);
  EXPECT_EQ(link.dataSentTo(A, 17, 5), std::vector<std::string>{uidAnd(word(1))});
  EXPECT_TRUE(link.dataSentTo(B, 17, 5).empty()) << "not to the requester";
  EXPECT_EQ(mgr->fluxarExportDone, 1);
  EXPECT_EQ(sg->FluxarExport, 1);
  EXPECT_FALSE(sg->isPanicked());
  // Never switched off through the manager.
  EXPECT_EQ(mgr->bcastFluxarExport(0, B), E_OK);
  EXPECT_EQ(link.dataSentTo(A, 17, 5).size(), 1u);
  link.peer(A).answer = [](const SentMsg &, int *type, std::string *data) {
    *type = MSGT_HANDLER_ERROR;
    *data = std::string("\5\0\0\0", 4);
  };
  cc->markNodeUpAndEnableRPCs(A);
  EXPECT_EQ(mgr->bcastFluxarExport(1, B), E_PANIC);
  EXPECT_TRUE(sg->isPanicked());
  EXPECT_EQ(sg->panicReason, 5) << "the refusal, not the failure count";
  link.peer(A).answer = nullptr;
  mgr->mounts.clear();
}

// On a file system that only the manager mounts, its own request switches
// the export on with no update sent; a format version of 699 is too old.
TEST_F(ManagerService, AnExportOnTheManagerAloneSendsNoUpdate)
{
  ASSERT_EQ(mgr->mounts.add(self, 1, false, nullptr), E_OK);
  sg->sgDesc.curFmtVersion = 699;
  EXPECT_EQ(sg->requestFluxarExport(), 48);
  int count = -1;
  EXPECT_EQ(sg->queryFluxarActive(&count), E_OK);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(sg->FluxarExport, 0);
  EXPECT_EQ(link.count(), 0u) << "nothing asked of the manager";
  sg->sgDesc.curFmtVersion = 700;
  EXPECT_EQ(sg->requestFluxarExport(), E_OK);
  EXPECT_EQ(sg->FluxarExport, 1);
  EXPECT_EQ(mgr->fluxarExportDone, 1);
  EXPECT_EQ(link.count(), 0u) << "no update to any node";
  mgr->mounts.clear();
}

// The active count asks every mounting node, the manager included.
TEST_F(ManagerService, TheActiveCountIncludesTheManager)
{
  sg->sgDesc.curFmtVersion = 903;
  for (NodeAddr n : {self, A, B})
    ASSERT_EQ(mgr->mounts.add(n, 1, false, nullptr), E_OK);
  auto answers = [](uint32_t v) {
    return [v](const SentMsg &, int *type, std::string *data) {
      *type = MSGT_REPLY;
      *data = word(v);
    };
  };
  link.peer(A).answer = answers(1);
  link.peer(B).answer = answers(0);
  for (int here : {0, 1})
  {
    fluxarActiveAnswer = here;
    int count = -1;
    EXPECT_EQ(sg->queryFluxarActive(&count), E_OK);
    EXPECT_EQ(count, 1 + here);
  }
  fluxarActiveAnswer = 0;
  EXPECT_EQ(link.dataSentTo(A, 17, 6).size(), 2u);
  link.peer(A).answer = nullptr;
  link.peer(B).answer = nullptr;
  mgr->mounts.clear();
}

namespace {

std::atomic<int> tmServeOpens{0};
Errno countOpen(StripeGroup *, int what, unsigned, int)
{
  EXPECT_EQ(what, 4) << "an open for management";
  tmServeOpens++;
  return E_OK;
}
Errno failOpen(StripeGroup *, int, unsigned, int)
{
  return KovaErrno(ENODEV);
}

}  // namespace

// Asked to serve tokens (type 34), a node agrees only for the manager it
// knows: it opens the file system for management and holds one use of it
// however often it is asked (another node's request opens nothing); a
// record without its name's NUL or with an empty name is refused before
// anything is opened.
TEST_F(ManagerService, AskedToServeTokensTheNodeHoldsAUseForTheManagerItKnows)
{
  Errno (*savedOpen)(StripeGroup *, int, unsigned, int) = sgMgrFSCalls.openFS;
  sgMgrFSCalls.openFS = countOpen;
  tmServeOpens = 0;
  mgr->mgrAddr = A;
  cc->cfgMgrAddr = A;
  const std::string name = std::string("fs1") + '\0';
  for (const std::string &bad : {std::string(""), std::string("fs1"), std::string(1, '\0') + word(0)})
    EXPECT_EQ(call(A, 34, bad).err, E_INVAL) << bad.size();
  EXPECT_EQ(tmServeOpens, 0);

  // Not the manager this node knows: 231, nothing opened, no use held.
  const int uses = sg->useCount;
  EXPECT_EQ(call(B, 34, name + word(0)).err, E_NOT_MANAGER);
  EXPECT_EQ(mgr->tmServing, 0);
  EXPECT_EQ(sg->useCount, uses);
  EXPECT_EQ(tmServeOpens, 0);

  // The manager: one use however often it asks.
  for (int k = 0; k < 2; k++)
  {
    Answer a = call(A, 34, name + word(0));
    EXPECT_EQ(a.status, QxcReply::success) << k;
    EXPECT_EQ(mgr->tmServing, 1);
    EXPECT_EQ(sg->useCount, uses + 1) << k;
  }
  mgr->stoppedTmServing();
  EXPECT_EQ(mgr->tmServing, 0);
  EXPECT_EQ(sg->useCount, uses);

  // An open that fails is the answer.
  sgMgrFSCalls.openFS = failOpen;
  EXPECT_EQ(call(A, 34, name + word(0)).err, KovaErrno(ENODEV));
  EXPECT_EQ(mgr->tmServing, 0);
  sgMgrFSCalls.openFS = savedOpen;
  cc->cfgMgrAddr = NodeAddr();
}
