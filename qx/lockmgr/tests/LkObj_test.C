// Lock objects on a single node (no tokens): granting, waiting, the guard
// bits, lx in place of an upgrade on an invalid object, the starvation
// want, release and downgrade, hand-over to the kernel, printing, and the
// misuse that stops the daemon.
#include <gtest/gtest.h>

#include <string>

#include "qx/lockmgr/tests/lockMgrTestSupport.h"
#include "qx/tasking/tests/assertText.h"
#include "qx/tasking/tests/daemonTestSupport.h"

namespace {

class LkObjTest : public LockMgrTest
{
 protected:
  void SetUp() override
  {
    LockMgrTest::SetUp();
    makeTable(objClassFile, 1, 64, 4, 0);
    fP = heldFile(1);
    fP->inode.obj_status = LkObj::valid;
  }
  // One lock of the mode, taken as daemon callers take it.
  Errno lock(int mode, int flags = 0, int *outP = nullptr, LkObj *loP = nullptr)
  {
    loP = loP != nullptr ? loP : &fP->inode;
    int out = lm_nl;
    EXPECT_EQ(fP->mutex.kAcquire(), E_OK);
    Errno err = loP->lock_pelix_m(fP, mode, &out, flags, 0);
    fP->mutex.release();
    if (outP != nullptr)
      *outP = out;
    return err;
  }
  TestFile *fP = nullptr;
};

TEST_F(LkObjTest, NewObjectsOfATableWithoutTokensHoldXwAndSequenceZero)
{
  EXPECT_EQ(tables[objClassFile]->need_token, 0);
  TestFile *gP = heldFile(2);
  for (LkObj *loP : {&gP->inode, &gP->mnode, &gP->dmapi, &gP->smbOpen, &gP->smbOpLk})
  {
    EXPECT_EQ(loP->eff_token_mode, lm_xw);
    EXPECT_EQ(loP->new_token_mode, lm_xw);
    EXPECT_EQ(loP->vfs_token_mode, lm_xw);
    EXPECT_EQ(loP->token.seqNo, 0);
    EXPECT_EQ(loP->get_obj_status(), LkObj::invalid);
  }
  EXPECT_EQ(gP->br.seqNo, 0);
  EXPECT_EQ(gP->cached, 0);
}

TEST_F(LkObjTest, RoFromNlIsGrantedAndHoldsTheObject)
{
  int holds = fP->holdCount;
  int out = lm_nl;
  EXPECT_EQ(lock(lm_ro, 0, &out), E_OK);
  EXPECT_EQ(out, lm_ro);
  EXPECT_EQ(fP->inode.lock_state, 0x0000080000000000ull);
  EXPECT_EQ(fP->holdCount, holds + 1);
  EXPECT_EQ(LkObj::lockStat(objTypeInode, 0), 1u);

  // A no-wait xw request is refused and counted as a miss.
  EXPECT_EQ(lock(lm_xw, LK_NOWAIT), E_WOULDBLOCK);
  EXPECT_EQ(LkObj::lockStat(objTypeInode, 1), 1u);
  EXPECT_EQ(fP->holdCount, holds + 1);

  // Without the flag it sleeps for the ro holder.
  int32_t waiterId = 0;
  Job j([&] {
    int got = lm_nl;
    EXPECT_EQ(lock(lm_xw, 0, &got), E_OK);
    EXPECT_EQ(got, lm_xw);
    waiterId = LkObj::myWriterId();
  });
  ASSERT_NE(j.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return __atomic_load_n(&fP->inode.cond.waitCount, __ATOMIC_ACQUIRE) == 1; }));
  EXPECT_STREQ(j.thP->reason, "waiting for XW lock");
  EXPECT_EQ(waitReasonCode(lm_xw), 0x101b);
  fP->inode.unlock_pelix(fP, lm_ro);
  j.done.wait();
  EXPECT_EQ(fP->inode.lock_state, lsXwLock);
  EXPECT_EQ(LkObj::lockStat(objTypeInode, 2), 1u);  // one sleep
  EXPECT_EQ(fP->inode.writer, waiterId);
  EXPECT_TRUE(fP->inode.lock_flags & lfDaemonWriter);
}

TEST_F(LkObjTest, GuardBitsStopTheNextHolder)
{
  struct
  {
    int mode;
    int limit;
  } cases[] = {{lm_ro, 1024}, {lm_rs, 256}, {lm_wo, 1024}, {lm_wf, 1024}, {lm_rf, 1024}};
  for (const auto &c : cases)
  {
    int holds = fP->holdCount;
    for (int i = 0; i < c.limit; i++)
      ASSERT_EQ(lock(c.mode), E_OK) << c.mode << " " << i;
    EXPECT_EQ(lock(c.mode, LK_NOWAIT), E_WOULDBLOCK) << c.mode;
    // The waiter gets in once a holder leaves.
    Job j([&] { EXPECT_EQ(lock(c.mode), E_OK); });
    ASSERT_NE(j.start(), nullptr);
    ASSERT_TRUE(eventually([&] { return __atomic_load_n(&fP->inode.cond.waitCount, __ATOMIC_ACQUIRE) == 1; }));
    fP->inode.unlock_pelix(fP, c.mode);
    j.done.wait();
    for (int i = 0; i < c.limit; i++)
      fP->inode.unlock_pelix(fP, c.mode);
    EXPECT_EQ(fP->inode.lock_state, 0u) << c.mode;
    EXPECT_EQ(fP->holdCount, holds) << c.mode;
  }
}

TEST_F(LkObjTest, SharedModesFollowTheConflictRules)
{
  ASSERT_EQ(lock(lm_ro), E_OK);
  EXPECT_EQ(lock(lm_ww, LK_NOWAIT), E_OK);   // ro and ww coexist
  EXPECT_EQ(lock(lm_ww, LK_NOWAIT, nullptr, &fP->mnode), E_OK);
  fP->dmapi.obj_status = LkObj::valid;
  ASSERT_EQ(lock(lm_wo, 0, nullptr, &fP->dmapi), E_OK);
  EXPECT_EQ(lock(lm_rf, LK_NOWAIT, nullptr, &fP->dmapi), E_OK);  // rf does not wait for wo
  fP->smbOpLk.obj_status = LkObj::valid;
  ASSERT_EQ(lock(lm_wf, 0, nullptr, &fP->smbOpLk), E_OK);
  EXPECT_EQ(lock(lm_rf, LK_NOWAIT, nullptr, &fP->smbOpLk), E_WOULDBLOCK);  // but for wf
}

TEST_F(LkObjTest, UpgradeOnAnInvalidObjectIsServedInLx)
{
  ASSERT_EQ(lock(lm_ro), E_OK);
  fP->inode.obj_status = LkObj::invalid;
  int out = lm_nl;
  ASSERT_EQ(fP->mutex.kAcquire(), E_OK);
  EXPECT_EQ(fP->inode.change_lock_pelix_m(fP, lm_ro, lm_wf, &out, 0, 0), E_OK);
  EXPECT_EQ(out, lm_lx);
  EXPECT_EQ(fP->inode.lock_state, lsLxLock);
  // Refreshed and converted, the caller holds what it asked for.
  fP->inode.obj_status = LkObj::valid;
  EXPECT_EQ(fP->inode.change_lock_pelix_m(fP, lm_lx, lm_wf, &out, 0, 0), E_OK);
  EXPECT_EQ(out, lm_wf);
  EXPECT_EQ(fP->inode.lock_state, lsWfInc);
  fP->inode.obj_status = LkObj::invalid;
  EXPECT_EQ(fP->inode.change_lock_pelix_m(fP, lm_wf, lm_xw, &out, LK_NO_LX, 0), E_OK);
  EXPECT_EQ(out, lm_xw);
  fP->mutex.release();
  // A new lock on an invalid object is an upgrade from nl as well; with
  // 0x800 it fails at once.
  EXPECT_EQ(lock(lm_ro, 0, &out, &fP->mnode), E_OK);
  EXPECT_EQ(out, lm_lx);
  EXPECT_EQ(lock(lm_ro, LK_FAIL_INVALID | LK_NOWAIT, &out, &fP->dmapi), 205);
  EXPECT_EQ(out, lm_nl);
}

// lx from nothing is granted in one step only when nothing stands in the
// way; every state that must refuse or delay it still does.
TEST_F(LkObjTest, LxFromNothingMeetsEveryObstacle)
{
  int holds = fP->holdCount;
  int out = lm_nl;
  ASSERT_EQ(lock(lm_lx, LK_NOWAIT, &out), E_OK);
  EXPECT_EQ(out, lm_lx);
  EXPECT_EQ(fP->inode.lock_state, lsLxLock);
  EXPECT_EQ(fP->inode.writer, LkObj::myWriterId());
  EXPECT_TRUE(fP->inode.lock_flags & lfDaemonWriter);
  EXPECT_EQ(fP->holdCount, holds + 1);
  EXPECT_EQ(LkObj::lockStat(objTypeInode, 0), 1u);
  fP->inode.unlock_pelix(fP, lm_lx);
  EXPECT_EQ(fP->inode.lock_state, 0u);
  EXPECT_EQ(fP->inode.writer, -1);
  EXPECT_EQ(fP->holdCount, holds);

  struct
  {
    const char *what;
    int holdMode;       // taken first, lm_nl for none
    uint64_t stateBits;  // set in lock_state
    uint64_t want;       // posted in xlock_state
    uint8_t status;
    int flags;
    Errno expect;
  } cases[] = {
    {"an ro holder", lm_ro, 0, 0, LkObj::valid, LK_NOWAIT, E_WOULDBLOCK},
    {"an lx holder", lm_lx, 0, 0, LkObj::valid, LK_NOWAIT, E_WOULDBLOCK},
    {"a token change under way", lm_nl, lsAcqPend, 0, LkObj::valid, LK_NOWAIT, E_WOULDBLOCK},
    {"a posted want, respected", lm_nl, 0, lsXwLock, LkObj::valid, LK_NOWAIT | LK_RESPECT_WANT, E_WOULDBLOCK},
    {"a posted want, not respected", lm_nl, 0, lsXwLock, LkObj::valid, LK_NOWAIT, E_OK},
    {"an invalid object with LK_FAIL_INVALID", lm_nl, 0, 0, LkObj::invalid, LK_NOWAIT | LK_FAIL_INVALID, 205},
    {"an invalid object", lm_nl, 0, 0, LkObj::invalid, LK_NOWAIT, E_OK},
  };
  for (const auto &c : cases)
  {
    if (c.holdMode != lm_nl)
    {
      ASSERT_EQ(lock(c.holdMode), E_OK) << c.what;
    }
    fP->inode.lock_state |= c.stateBits;
    fP->inode.xlock_state = c.want;
    fP->inode.obj_status = c.status;
    const uint64_t before = fP->inode.lock_state;
    const int beforeHolds = fP->holdCount;
    EXPECT_EQ(lock(lm_lx, c.flags, &out), c.expect) << c.what;
    if (c.expect == E_OK)
    {
      EXPECT_EQ(fP->inode.lock_state, before | lsLxLock) << c.what;
      fP->inode.unlock_pelix(fP, lm_lx);
    }
    else
    {
      EXPECT_EQ(out, lm_nl) << c.what;
      EXPECT_EQ(fP->inode.lock_state, before) << c.what;
      EXPECT_EQ(fP->holdCount, beforeHolds) << c.what;
    }
    fP->inode.lock_state &= ~c.stateBits;
    fP->inode.xlock_state = 0;
    fP->inode.obj_status = LkObj::valid;
    if (c.holdMode != lm_nl)
      fP->inode.unlock_pelix(fP, c.holdMode);
    EXPECT_EQ(fP->inode.lock_state, 0u) << c.what;
  }

  // A waiter for lx gets it once the holder leaves.
  ASSERT_EQ(lock(lm_ro), E_OK);
  Job j([&] { EXPECT_EQ(lock(lm_lx), E_OK); });
  ASSERT_NE(j.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return __atomic_load_n(&fP->inode.cond.waitCount, __ATOMIC_ACQUIRE) == 1; }));
  fP->inode.unlock_pelix(fP, lm_ro);
  j.done.wait();
  EXPECT_EQ(fP->inode.lock_state, lsLxLock);
}

TEST_F(LkObjTest, AStarvingRequesterPostsItsWant)
{
  ASSERT_EQ(lock(lm_ro), E_OK);
  Job j([&] { EXPECT_EQ(lock(lm_xw), E_OK); });
  ASSERT_NE(j.start(), nullptr);
  // Every release wakes the waiter, which still meets the first ro hold;
  // at its sixteenth conflict it posts what it wants.
  ASSERT_TRUE(eventually([&] {
    if (__atomic_load_n(&fP->inode.cond.waitCount, __ATOMIC_ACQUIRE) == 1)
    {
      EXPECT_EQ(lock(lm_ro), E_OK);
      fP->inode.unlock_pelix(fP, lm_ro);
    }
    EXPECT_EQ(fP->mutex.kAcquire(), E_OK);
    uint64_t want = fP->inode.xlock_state;
    fP->mutex.release();
    return want != 0;
  }));
  EXPECT_EQ(fP->inode.xlock_state, lsXwLock);
  // Requests that respect the want queue behind it; others ignore it.
  EXPECT_EQ(lock(lm_ro, LK_NOWAIT | LK_RESPECT_WANT), E_WOULDBLOCK);
  EXPECT_EQ(lock(lm_ro, LK_NOWAIT), E_OK);
  fP->inode.unlock_pelix(fP, lm_ro);
  fP->inode.unlock_pelix(fP, lm_ro);
  j.done.wait();
  EXPECT_EQ(fP->inode.xlock_state, 0u);
  EXPECT_EQ(fP->inode.lock_state, lsXwLock);
}

TEST_F(LkObjTest, ReleaseAndDowngrade)
{
  int holds = fP->holdCount;
  ASSERT_EQ(lock(lm_xw), E_OK);
  int out = lm_nl;
  fP->inode.downgrade_lock_pelix(fP, lm_xw, lm_wa, &out);
  EXPECT_EQ(out, lm_wa);
  EXPECT_EQ(fP->inode.writer, LkObj::myWriterId());
  fP->inode.downgrade_lock_pelix(fP, lm_wa, lm_ro, &out);
  EXPECT_EQ(fP->inode.writer, -1);
  EXPECT_FALSE(fP->inode.lock_flags & lfDaemonWriter);
  EXPECT_EQ(fP->inode.lock_state, lsRoInc);
  fP->inode.downgrade_lock_pelix(fP, lm_ro, lm_nl, &out);
  EXPECT_EQ(out, lm_nl);
  EXPECT_EQ(fP->inode.lock_state, 0u);
  EXPECT_EQ(fP->holdCount, holds);

  // unlock_pelix_m keeps the mutex.
  ASSERT_EQ(lock(lm_ro), E_OK);
  ASSERT_EQ(fP->mutex.kAcquire(), E_OK);
  fP->inode.unlock_pelix_m(fP, lm_ro);
  EXPECT_TRUE(fP->mutex.isLockedByCaller());
  fP->mutex.release();
  EXPECT_EQ(fP->holdCount, holds);
}

TEST_F(LkObjTest, TheLastUnlockRetiresTheObject)
{
  TestFile *gP = heldFile(7);
  ASSERT_EQ(gP->mutex.kAcquire(), E_OK);
  int out;
  gP->inode.obj_status = LkObj::valid;
  ASSERT_EQ(gP->inode.lock_pelix_m(gP, lm_ro, &out, 0, 0), E_OK);
  gP->cacheObjReleM();  // the lookup's hold
  EXPECT_EQ(gP->holdCount, 1);
  TestTable *t = tables[objClassFile];
  int freeBefore = t->nRegularFree;
  gP->inode.unlock_pelix(gP, lm_ro);
  EXPECT_EQ(t->nRegularFree, freeBefore + 1);
  EXPECT_EQ(gP->holdCount, 0);
  EXPECT_EQ(gP->getObjList(), LRU_NONE);
  EXPECT_FALSE(gP->mutex.isLockedByCaller());
  CacheObj *cP;
  EXPECT_EQ(t->lookupAndHold(&cP, key(7), &sg, 0), E_NOENT);
}

TEST_F(LkObjTest, HandOverToTheKernel)
{
  ASSERT_EQ(lock(lm_ww), E_OK);
  ASSERT_EQ(fP->mutex.kAcquire(), E_OK);
  fP->inode.xfer_lock_to_vfs(lm_ww, 0x4711);
  EXPECT_EQ(fP->inode.writer, 0x4711);
  EXPECT_FALSE(fP->inode.lock_flags & lfDaemonWriter);
  EXPECT_EQ(fP->inode.lock_state, lsWwLock);  // the kernel owns the hold now
  fP->mutex.release();

  ASSERT_EQ(lock(lm_xw, 0, nullptr, &fP->mnode), E_OK);  // lx: invalid
  ASSERT_EQ(fP->mutex.kAcquire(), E_OK);
  EXPECT_DEATH(fP->mnode.xfer_lock_to_vfs(lm_lx, 1), "lm != lm_lx");
  fP->mutex.release();
}

TEST_F(LkObjTest, LockStatePrintsItsHolders)
{
  char buf[160];
  EXPECT_STREQ(LkObj::lockStateToString(0, buf), "[ (no locks) ]");
  EXPECT_STREQ(LkObj::lockStateToString(lsAcqPend | 2 * lsRoInc, buf), "[ acq ro: 2 ]");
  uint64_t all = lsLxLock | lsXwLock | lsWaLock | lsWwLock | (lsRoInc + 2 * lsRfInc + 3 * lsWoInc +
                 4 * lsWfInc + 5 * lsRsInc);
  EXPECT_STREQ(LkObj::lockStateToString(all, buf), "[ lx xw wa ww ro: 1 rf: 2 wo: 3 wf: 4 rs: 5 ]");
  EXPECT_STREQ(LkObj::lockFlagsToString(lfDaemonWriter | lfRevokeProcessing, buf), "[ dmn pro ]");

  ASSERT_EQ(lock(lm_ro), E_OK);
  std::string out = capturedOutput([&] {
    fP->inode.dump("  ", 0);
    LkObj::dumpLockStat();
  });
  EXPECT_NE(out.find("    Inode: status valid, eff token xw, addr 0x"), std::string::npos) << out;
  EXPECT_NE(out.find("lock state [ ro: 1 ] x [] flags [ ], writer 0xFFFFFFFF, hasWaiters 0\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find("\nDump of LkObj lock statistics:\n"), std::string::npos) << out;
  EXPECT_NE(out.find("           1          0          0 Inode LkObj\n"), std::string::npos) << out;
}

// Misuse by the daemon's own code stops it with the check's text.
TEST_F(LkObjTest, MisuseIsFatal)
{
  ASSERT_EQ(lock(lm_ro), E_OK);
  EXPECT_DEATH(SharedHashTab::initObjTab(9, objTypeInode, 0, 0), quoted("oclass > 0 && oclass < 9"));
  EXPECT_DEATH(SharedHashTab::initObjTab(objClassFile, 14, 0, 0), quoted("otype > 0 && otype < 14"));
  EXPECT_DEATH(SharedHashTab::initObjTab(objClassFile, objTypeInode, 8, 0),
               quoted("ObjTypeOffsetTab[otype] == offset"));
  EXPECT_DEATH(fP->brObjP(objTypeInode), quoted("ObjTypeIsBRTab[otype]"));
  EXPECT_DEATH(
    {
      fP->magic = 0xdeadbeef;
      fP->lkObjP(objTypeInode);
    },
    quoted("magic == 0x1fabf00d"));
  EXPECT_DEATH(lock(lm_smb | lm_ro), "lm_smb");
  EXPECT_DEATH(fP->inode.unlock_pelix(fP, lm_wf), "wfField");
  EXPECT_DEATH(fP->inode.unlock_pelix(fP, lm_xw), "lsIncrement");
  EXPECT_DEATH(
    {
      TestFile *gP = heldFile(9);
      (void)gP->mutex.kAcquire();
      gP->inode.unlock_pelix_m(gP, lm_rs);
    },
    "holdCount > minHolds");
  EXPECT_DEATH(fP->inode.lock_vfs_m(fP, lm_ro, 0), quoted("0 == 1"));
  EXPECT_DEATH(
    {
      int out;
      (void)fP->mutex.kAcquire();
      (void)fP->inode.lock_pelix_m(fP, lm_nl, &out, 0, 0);
    },
    "lm_want != lm_nl");
}

}  // namespace
