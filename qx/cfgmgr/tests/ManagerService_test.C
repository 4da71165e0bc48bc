// The file system manager's message service as the daemon registers it:
// requests reach the handlers through local delivery or from another node
// of the network double; a handler replies exactly when it succeeds, bad
// records are refused with 22 and unserved types with an error reply, and
// the next message is served.  The ACL garbage collector starts once.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "qx/cfgmgr/SGMgr.h"
#include "qx/cfgmgr/sgMgrStandIn.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/classes/qxcomm/tests/qxcTestSupport.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/stripe/sgServicesStandIn.h"
#include "qx/tasking/tests/daemonTestSupport.h"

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
    resetSGMgrStandIns();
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
    mgr->status = sgStateUnknown;
    mgr->mgrAddr = NodeAddr(-1);
    sg->panicked = 0;
    SGTableMutex().acquire();
    sg->useCount = 0;
    StripeGroupCfg::removeSG(sg);
    SGTableMutex().release();
    resetSGServices();
    resetSGMgrStandIns();
    QxcTest::TearDown();
  }
  std::string uidAnd(const std::string &rest) const
  {
    return std::string(reinterpret_cast<const char *>(&sg->sgUid), sizeof sg->sgUid) + rest;
  }
  static std::string word(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), sizeof v); }
  static std::string word64(uint64_t v) { return std::string(reinterpret_cast<const char *>(&v), sizeof v); }

  // Service 2, type `type`, from `from` (this node: local delivery).
  Answer call(NodeAddr from, int type, const std::string &bytes)
  {
    Answer a;
    if (from == self)
    {
      QxcReply r;
      r.clear();
      NodeAddr dest = self;
      (void)qxcSendVa(cc, QXC_SVC(2, 1), type, 1, &dest, &r, nullptr, static_cast<int>(bytes.size()), bytes.data(),
                      QXC_PL_END);
      a.status = r.status;
      a.err = r.err;
      qxcFreeReplyData(1, &r);
      return a;
    }
    size_t before = link.sentTo(from).size();
    link.request(from, 2, 1, type, bytes);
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

TEST_F(ManagerService, ExpandInodesRecordIsChecked)
{
  sgMgrStandIns.expandInodes = [](StripeGroup *, uint32_t n) { return n == 5000 ? E_OK : E_INVAL; };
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
  sg->descUpdateFlags = 0x3;
  EXPECT_EQ(call(B, 30, uidAnd(word(0x1))).err, E_NOT_MANAGER);
  EXPECT_EQ(sg->descUpdateFlags, 0x3u) << "nothing applied";
  sgServices.getMgrAddr = [](StripeGroup *) { return NodeAddr(2); };
  EXPECT_EQ(call(B, 30, uidAnd(word(0x1))).err, E_OK);
  EXPECT_EQ(sg->descUpdateFlags, 0x2u);
  EXPECT_EQ(call(B, 30, uidAnd("")).err, E_INVAL);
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
  static NodeAddr appointedBy;
  static int appointedSeq;
  sgMgrStandIns.sg_manage = [](SGMgrData *, NodeAddr sender, int, int seq) {
    appointedBy = sender;
    appointedSeq = seq;
    return E_OK;
  };
  // Flags, no NUL in the name, a name without the sequence number.
  EXPECT_EQ(call(A, 26, word(1) + "fs1").err, E_INVAL);
  EXPECT_EQ(call(A, 26, word(1) + "fs1" + std::string(1, '\0') + "ab").err, E_INVAL);
  EXPECT_EQ(call(A, 26, word(1)).err, E_INVAL);
  Answer a = call(self, 26, word(1) + "fs1" + std::string(1, '\0') + word(77));
  EXPECT_EQ(a.err, E_OK);
  EXPECT_EQ(appointedBy, self);
  EXPECT_EQ(appointedSeq, 77);
}

std::atomic<int> collections{0};
Latch *collectorGate = nullptr;

TEST_F(ManagerService, AclGarbageCollectorStartsOnce)
{
  // No ACL data file open here.
  EXPECT_EQ(call(A, 10, uidAnd("")).err, E_NOENT);
  EXPECT_EQ(mgr->aclGarbageCollectInProgress, 0);

  Latch gate;
  collectorGate = &gate;
  collections = 0;
  sgMgrStandIns.aclFileOpen = [](StripeGroup *) { return true; };
  sgMgrStandIns.aclGarbageCollector = [](StripeGroup *) {
    collections++;
    collectorGate->wait();
  };
  EXPECT_EQ(call(A, 10, uidAnd("")).err, E_OK);
  EXPECT_EQ(call(self, 10, uidAnd("")).err, E_OK) << "answered, nothing more started";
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
}

}  // namespace
