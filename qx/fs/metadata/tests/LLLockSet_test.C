// The file system manager's range and set locks of a metadata file over
// the network double: the lock and unlock messages every other mounting
// node gets, what the manager's own copy holds, the lock hint, a node that
// fails during a lock without migration (not waited for), and an answer
// that is neither success nor a failure of the node (the file system is
// panicked here), and a node that fails during a migration lock (the
// lock taken again once its recovery ran).
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/qxcomm/tests/qxcTestSupport.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/fs/metadata/LLMsgRecords.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/stripe/SGServices.h"
#include "qx/stripe/tests/testMountingNodes.h"
#include "qx/tasking/Thread.h"
#include "tests/support/Eventually.h"

namespace {

class LLLockSetTest : public QxcTest
{
 protected:
  void SetUp() override
  {
    // The file's inode buffer comes from a page pool in a segment.
    diskTestEnvironment();
    QxcTest::SetUp();
    resetSGServices();
    cc->gpdStatus = gpdIdle;
    ASSERT_EQ(StripeGroupCfg::useStripeGroup(&sg, "fs1", nullptr, 0, SG_USE_CREATE, 1), E_OK);
    sg->sgUid.word[0] = 0x0A000001;
    sg->sgUid.word[1] = 0x11223344;
    sg->myAddr = self;
    sg->homeClusterP = cc;
    sgServices.getMgrAddr = [](StripeGroup *) { return NodeAddr(0); };
    mounting.install(sg, {A, B});
    Errno err = E_OK;
    f = LLOpenFile::New(sg, &err);
    ASSERT_EQ(err, E_OK);
    f->inodeNum = 0;
    f->snapId = 0;
  }
  void TearDown() override
  {
    delete f;
    mounting.remove();
    sg->panicked = 0;
    sg->llLockMask = 0;
    SGTableMutex().acquire();
    sg->useCount = 0;
    StripeGroupCfg::removeSG(sg);
    SGTableMutex().release();
    resetSGServices();
    QxcTest::TearDown();
  }
  // The lock messages sent to `to` so far.
  std::vector<std::string> lockMessages(NodeAddr to)
  {
    return link.dataSentTo(to, LLMsgService, llMsgLockRangeOrSet);
  }

  StripeGroup *sg = nullptr;
  LLOpenFile *f = nullptr;
  TestMountingNodes mounting;
};

TEST_F(LLLockSetTest, ASetIsLockedAndUnlockedOnEveryMountingNode)
{
  const uint32_t set[] = {7, 100};
  ASSERT_EQ(f->LockSet(2, set, false), E_OK);
  EXPECT_EQ(f->lockSetNode, self);
  EXPECT_EQ(f->lockSetSize, 2);
  EXPECT_EQ(sg->llLockMask, 1);
  for (NodeAddr to : {A, B})
  {
    std::vector<std::string> v = lockMessages(to);
    ASSERT_EQ(v.size(), 1u) << to.value();
    rpc_llMsgLockRangeOrSet m(v[0].data(), v[0].size());
    ASSERT_EQ(m.cnvmsg(nullptr), E_OK);
    EXPECT_EQ(m.uid().word[1], 0x11223344u);
    EXPECT_EQ(m.iNum(), 0u);
    EXPECT_EQ(m.lockNode(), self);
    EXPECT_EQ(m.operation(), llLockOp);
    EXPECT_EQ(m.setSize(), 2);
    EXPECT_EQ(m.record(0), 7u);
    EXPECT_EQ(m.record(1), 100u);
    EXPECT_FALSE(m.migrate());
  }
  // A set lock leaves node recovery alone.
  EXPECT_EQ(sg->llLockSync.lockStatus(), LLLockSync::llNone);

  const uint32_t tick = f->asyncUpdateTick;
  ASSERT_EQ(f->UnlockSet(2, set, true), E_OK);
  EXPECT_EQ(f->lockSetNode, NodeAddr());
  EXPECT_EQ(f->asyncUpdateTick, tick + 1);
  EXPECT_EQ(sg->llLockMask, 0);
  for (NodeAddr to : {A, B})
  {
    std::vector<std::string> v = lockMessages(to);
    ASSERT_EQ(v.size(), 2u);
    rpc_llMsgLockRangeOrSet m(v[1].data(), v[1].size());
    ASSERT_EQ(m.cnvmsg(nullptr), E_OK);
    EXPECT_EQ(m.operation(), llUnlockOp);
    EXPECT_TRUE(m.outOfBandUpdates());
  }
}

// Without migration a node that fails during the broadcast is not waited
// for; the range is held, and arbitrated with node recovery until it is
// unlocked.  Without other mounting nodes nothing is sent.
TEST_F(LLLockSetTest, ARangeLockDoesNotWaitForAFailedNode)
{
  link.peer(B).mode = FakeLink::FAIL;
  link.peer(B).failWith = 233;
  const uint32_t range[] = {10, 20};
  ASSERT_EQ(f->LockSet(-1, range, false), E_OK);
  EXPECT_EQ(f->lockRangeNode, self);
  EXPECT_EQ(f->lockFrom, 10u);
  EXPECT_EQ(f->lockTo, 20u);
  EXPECT_EQ(sg->llLockSync.lockStatus(), LLLockSync::llLocked);
  EXPECT_EQ(lockMessages(A).size(), 1u);
  EXPECT_FALSE(sg->isPanicked());
  ASSERT_EQ(f->UnlockSet(-1, range, false), E_OK);
  EXPECT_EQ(sg->llLockSync.lockStatus(), LLLockSync::llNone);
  EXPECT_EQ(f->lockRangeNode, NodeAddr());

  mounting.nodes.clear();
  size_t before = link.count();
  ASSERT_EQ(f->LockSet(-1, range, false), E_OK);
  ASSERT_EQ(f->UnlockSet(-1, range, false), E_OK);
  EXPECT_EQ(link.count(), before);
}

// A node that refuses the lock for any other reason: the file system is
// panicked here and the lock attempt ends with 666.
TEST_F(LLLockSetTest, AnyOtherAnswerPanicsTheFileSystem)
{
  link.peer(A).answer = [](const SentMsg &, int *type, std::string *data) {
    *type = MSGT_HANDLER_ERROR;
    Errno e = E_INVAL;
    data->assign(reinterpret_cast<const char *>(&e), sizeof e);
  };
  const uint32_t range[] = {10, 20};
  EXPECT_EQ(f->LockSet(-1, range, false), E_PANIC);
  EXPECT_TRUE(sg->isPanicked());
  EXPECT_EQ(sg->llLockSync.lockStatus(), LLLockSync::llNone);
  sg->waitExceptionsIdle();
}

// A node that opens a metadata file while the lock hint is set asks the
// manager (here A) for the file's locks: the holder, range and set of
// the 20 + 4n bytes of the answer become this node's.  A manager that
// failed clears the hint; another error is the open's.
TEST_F(LLLockSetTest, AnOpenerLearnsTheManagersLocks)
{
  sgServices.getMgrAddr = [](StripeGroup *) { return NodeAddr(1); };
  EXPECT_EQ(f->queryLockState(), E_OK);
  EXPECT_EQ(link.count(), 0u) << "no hint, no question";
  sg->llLockMask = 1;
  link.peer(A).answer = [](const SentMsg &m, int *type, std::string *data) {
    EXPECT_EQ(m.hdr.msg_type, llMsgQueryLlLock);
    EXPECT_EQ(m.data.size(), 20u);
    const uint32_t set[] = {5, 9};
    data->assign(rpc_llReplyQueryLlLock::length(2), '\0');
    rpc_llReplyQueryLlLock::build(data->data(), NodeAddr(1), NodeAddr(1), 2, 100, 250, set);
    *type = MSGT_REPLY;
  };
  ASSERT_EQ(f->queryLockState(), E_OK);
  EXPECT_EQ(f->lockRangeNode, A);
  EXPECT_EQ(f->lockFrom, 100u);
  EXPECT_EQ(f->lockTo, 250u);
  EXPECT_EQ(f->lockSetNode, A);
  ASSERT_EQ(f->lockSetSize, 2);
  EXPECT_EQ(f->lockSetP[1], 9u);
  // Writes of the set's records wait now, and of the range's.
  EXPECT_FALSE(f->tryWriteLock());

  link.peer(A).answer = [](const SentMsg &, int *type, std::string *data) {
    Errno e = 2;
    *type = MSGT_HANDLER_ERROR;
    data->assign(reinterpret_cast<const char *>(&e), sizeof e);
  };
  EXPECT_EQ(f->queryLockState(), 2);
  link.peer(A).mode = FakeLink::FAIL;
  link.peer(A).failWith = 233;
  EXPECT_EQ(f->queryLockState(), E_OK);
  EXPECT_EQ(sg->llLockMask, 0);
}

// A thread that takes a migration range lock.
struct MigrationLocker
{
  LLOpenFile *fP;
  uint32_t range[2];
  std::atomic<int> done{0};
  Errno result = E_OK;
  Thread *thP = nullptr;

  static void body(void *argP)
  {
    auto *l = static_cast<MigrationLocker *>(argP);
    l->result = l->fP->LockSet(-1, l->range, true);
    l->done = 1;
  }
  bool waitsWith(const char *text) const
  {
    return done == 0 && thP->reason != nullptr && strcmp(thP->reason, text) == 0;
  }
};

// With migration, a node that fails during the lock: the range is
// unlocked everywhere, the lock waits until that node's recovery has
// begun, and once the recovery ended it is taken again on the nodes that
// still mount the file system.
TEST_F(LLLockSetTest, AMigrationLockWaitsForTheRecoveryOfAFailedNode)
{
  sg->sgDesc.fullBlockSize = 4096;
  f->recordsPerBlock = 64;
  link.peer(B).mode = FakeLink::FAIL;
  link.peer(B).failWith = 233;
  MigrationLocker l{f, {100, 250}};
  l.thP = newThread(TestThreadName, MigrationLocker::body, &l);
  ASSERT_NE(l.thP, nullptr);
  ASSERT_TRUE(eventually([&] { return sg->llLockSync.lockStatus() == LLLockSync::llRecovWait; }));
  EXPECT_EQ(f->lockRangeNode, NodeAddr());
  EXPECT_EQ(f->migratingBlockEnd, 0);
  EXPECT_EQ(sg->llLockMask, 0);
  std::vector<std::string> v = lockMessages(A);
  ASSERT_EQ(v.size(), 2u);
  for (size_t i = 0; i < 2; i++)
  {
    rpc_llMsgLockRangeOrSet m(v[i].data(), v[i].size());
    ASSERT_EQ(m.cnvmsg(nullptr), E_OK);
    EXPECT_EQ(m.operation(), i == 0 ? llLockOp : llUnlockOp);
    EXPECT_EQ(m.migrate(), i == 0);
  }
  const size_t toB = lockMessages(B).size();

  // B's recovery: from then on it no longer mounts the file system, and
  // no lock is taken while the recovery runs.
  mounting.nodes = {A};
  sg->llLockSync.nodeRecoveryBegin();
  EXPECT_TRUE(eventually([&] { return l.waitsWith("LLLockSync waiting for pending recovery to complete"); }));
  EXPECT_EQ(lockMessages(A).size(), 2u);
  sg->llLockSync.nodeRecoveryEnd();
  ASSERT_TRUE(eventually([&] { return l.done == 1; }));
  ASSERT_EQ(l.result, E_OK);
  EXPECT_EQ(f->lockRangeNode, self);
  EXPECT_EQ(f->lockFrom, 100u);
  EXPECT_EQ(f->lockTo, 250u);
  EXPECT_EQ(f->migratingBlockBgn, 1);
  EXPECT_EQ(f->migratingBlockEnd, 4);
  EXPECT_EQ(sg->llLockSync.lockStatus(), LLLockSync::llLocked);
  EXPECT_EQ(sg->llLockMask, 1);
  v = lockMessages(A);
  ASSERT_EQ(v.size(), 3u);
  rpc_llMsgLockRangeOrSet again(v[2].data(), v[2].size());
  ASSERT_EQ(again.cnvmsg(nullptr), E_OK);
  EXPECT_EQ(again.operation(), llLockOp);
  EXPECT_TRUE(again.migrate());
  EXPECT_EQ(lockMessages(B).size(), toB);

  ASSERT_EQ(f->UnlockSet(-1, l.range, false), E_OK);
  EXPECT_EQ(sg->llLockSync.lockStatus(), LLLockSync::llNone);
  EXPECT_EQ(sg->llLockMask, 0);
  EXPECT_EQ(f->migratingBlockEnd, 0);
}

}  // namespace
