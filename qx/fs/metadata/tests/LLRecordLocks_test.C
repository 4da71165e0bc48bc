// The record locks of a metadata file on one node: writes of records the
// manager's range or set covers wait and others do not, a lock being
// taken holds every new write back until the writes in progress ended, a
// repeated request changes nothing and a request that does not match what
// is held is refused, the migration of a range marks its blocks, and an
// unlock with out-of-band updates makes the cached addresses of the set's
// records stale, as does a new manager's clearing of the set lock.  On
// the inode file of two file disks (LLFileRecordTest): 16 blocks of 8
// inode records.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>

#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/fs/metadata/tests/inodeLifeTest.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "tests/support/Eventually.h"

namespace {

using namespace inodelifetest;

const NodeAddr kMgr(0x00000001);

// A thread that takes and releases the write lock of records [from, to].
struct Writer
{
  LLOpenFile *fP;
  int from, to;
  std::atomic<int> state{0};  // 1 waiting or holding, 2 held, 3 released
  std::atomic<int> release{0};
  Thread *thP = nullptr;

  static void body(void *argP)
  {
    auto *w = static_cast<Writer *>(argP);
    w->state = 1;
    w->fP->writeLockAcquire(w->from, w->to);
    w->state = 2;
    while (w->release == 0)
      Thread::delayFor(HiResTime(0, 1000000), 0, "test writer holds its lock");
    w->fP->writeLockRelease();
    w->state = 3;
  }
  void start()
  {
    thP = newThread(TestThreadName, body, this);
    ASSERT_NE(thP, nullptr);
  }
  // Asleep on the file's condition with `text`.
  bool waitsWith(const char *text) const
  {
    return state == 1 && thP->waitCond == &fP->rangeLockCond && thP->reason != nullptr &&
           strcmp(thP->reason, text) == 0;
  }
  void finish()
  {
    release = 1;
    EXPECT_TRUE(eventually([this] { return state == 3; }));
  }
};

class LLRecordLocks : public LLFileRecordTest
{
 public:
  Errno lock(int setSize, const uint32_t *setP, bool migrate = false)
  {
    ino->rangeLockMutex.acquire();
    Errno err = ino->LocalLock(kMgr, setSize, setP, migrate);
    ino->rangeLockMutex.release();
    return err;
  }
  void unlock(int setSize, const uint32_t *setP, bool oob = false)
  {
    ino->rangeLockMutex.acquire();
    ino->LocalUnlock(kMgr, setSize, setP, oob);
    ino->rangeLockMutex.release();
  }
  // Whether a write of [from, to] waits while the locks held stay (it goes
  // ahead once they are released, and holds nothing afterwards).
  bool writeWaits(int from, int to, int setSize, const uint32_t *setP)
  {
    Writer w{ino, from, to};
    w.start();
    bool waited = eventually([&] { return w.waitsWith("write waiting for lock release") || w.state == 2; }) &&
                  w.state != 2;
    unlock(setSize, setP);
    EXPECT_TRUE(eventually([&] { return w.state == 2; }));
    w.finish();
    EXPECT_EQ(lock(setSize, setP), E_OK);
    return waited;
  }
};

TEST_F(LLRecordLocks, WritesOfLockedRecordsWaitAndOthersDoNot)
{
  const uint32_t range[] = {10, 20};
  ASSERT_EQ(lock(-1, range), E_OK);
  EXPECT_TRUE(writeWaits(10, 10, -1, range));
  EXPECT_TRUE(writeWaits(19, 19, -1, range));
  EXPECT_TRUE(writeWaits(8, 15, -1, range));
  EXPECT_FALSE(writeWaits(20, 20, -1, range));
  EXPECT_FALSE(writeWaits(0, 9, -1, range));
  unlock(-1, range);

  const uint32_t set[] = {7, 100};
  ASSERT_EQ(lock(2, set), E_OK);
  EXPECT_TRUE(writeWaits(5, 7, 2, set));
  EXPECT_TRUE(writeWaits(100, 103, 2, set));
  EXPECT_FALSE(writeWaits(8, 8, 2, set));
  EXPECT_FALSE(writeWaits(8, 99, 2, set));
  // Without records named, no write goes while any lock is held.
  EXPECT_FALSE(ino->tryWriteLock());
  unlock(2, set);
  EXPECT_TRUE(ino->tryWriteLock());
  ino->writeLockRelease();
}

// A lock waits for the writes in progress, whatever their records; while
// it waits, no new write starts, not even of other records.
TEST_F(LLRecordLocks, ALockBeingTakenHoldsNewWritesBack)
{
  Writer busy{ino, 50, 50};
  busy.start();
  ASSERT_TRUE(eventually([&] { return busy.state == 2; }));
  const uint32_t range[] = {10, 20};
  std::atomic<int> locked{0};
  struct Locker
  {
    LLRecordLocks *t;
    const uint32_t *range;
    std::atomic<int> *locked;
  } l{this, range, &locked};
  Thread *lockerP = newThread(
      TestThreadName,
      [](void *p) {
        auto *l = static_cast<Locker *>(p);
        EXPECT_EQ(l->t->lock(-1, l->range), E_OK);
        *l->locked = 1;
      },
      &l);
  ASSERT_NE(lockerP, nullptr);
  ASSERT_TRUE(eventually([&] {
    return lockerP->waitCond == &ino->rangeLockCond && lockerP->reason != nullptr &&
           strcmp(lockerP->reason, "Waiting for existing range lock to release") == 0;
  }));
  Writer other{ino, 60, 60};
  other.start();
  ASSERT_TRUE(eventually([&] { return other.waitsWith("write waiting for lock release"); }));
  EXPECT_EQ(locked, 0);
  busy.finish();
  ASSERT_TRUE(eventually([&] { return locked == 1; }));
  ASSERT_TRUE(eventually([&] { return other.state == 2; }));
  other.finish();
  unlock(-1, range);
}

// A repeated request is a no-op; one that does not match what is held is
// refused with 22 and changes nothing.
TEST_F(LLRecordLocks, RepeatedRequestsAndMismatchesAreTold)
{
  const uint32_t range[] = {10, 20}, other[] = {10, 21}, set[] = {7, 100}, set2[] = {100, 7};
  ASSERT_EQ(lock(-1, range), E_OK);
  EXPECT_EQ(lock(-1, range), E_OK);
  EXPECT_EQ(lock(-1, other), E_INVAL);
  EXPECT_EQ(lock(-1, range, true), E_INVAL) << "a migration that was not prepared";
  ino->rangeLockMutex.acquire();
  EXPECT_EQ(ino->LocalLock(NodeAddr(5), -1, range, false), E_INVAL);
  ino->rangeLockMutex.release();
  EXPECT_EQ(ino->lockFrom, 10u);
  EXPECT_EQ(ino->lockTo, 20u);
  ASSERT_EQ(lock(2, set), E_OK);
  EXPECT_EQ(lock(2, set), E_OK);
  EXPECT_EQ(lock(2, set2), E_INVAL);
  EXPECT_EQ(lock(1, set), E_INVAL);
  EXPECT_EQ(ino->lockSetSize, 2);
  EXPECT_EQ(ino->lockSetP[0], 7u);
  unlock(2, set);
  unlock(-1, range);
  EXPECT_EQ(ino->lockRangeNode, NodeAddr());
  EXPECT_EQ(ino->lockSetNode, NodeAddr());
  EXPECT_EQ(ino->lockSetP, nullptr);
}

// The migration of [100, 250) at 64 records per block moves blocks 1 to
// 3: an update of an inode in block 3 waits, one in block 4 does not.  A
// migration prepared again for the same range starts over; a lock that
// was dropped while it was prepared is stale (117 is the caller's to see:
// here the holder is taken away before the lock).
TEST_F(LLRecordLocks, MigrationMarksTheBlocksOfTheRange)
{
  const int perBlock = ino->recordsPerBlock;
  ino->recordsPerBlock = 64;
  const uint32_t range[] = {100, 250};
  ino->rangeLockMutex.acquire();
  ASSERT_EQ(ino->prepareMigrate(kMgr, 100, 250), E_OK);
  EXPECT_EQ(ino->lockRangeNode, kMgr);
  EXPECT_EQ(ino->lockFrom, 0u);
  EXPECT_EQ(ino->migratingBlockBgn, 1);
  EXPECT_EQ(ino->migratingBlockEnd, 4);
  EXPECT_EQ(ino->LocalLock(kMgr, -1, range, true), E_OK);
  EXPECT_EQ(ino->prepareMigrate(NodeAddr(5), 100, 250), E_INVAL);
  EXPECT_EQ(ino->prepareMigrate(kMgr, 100, 251), E_INVAL);
  ino->rangeLockMutex.release();
  int64_t from = 0, to = 0;
  EXPECT_TRUE(ino->getLLMigrateRange(&from, &to));
  EXPECT_EQ(from, 1);
  EXPECT_EQ(to, 4);

  struct Updater
  {
    LLOpenFile *fP;
    int64_t block;
    std::atomic<int> done{0};
    Thread *thP = nullptr;
  };
  auto body = [](void *p) {
    auto *u = static_cast<Updater *>(p);
    u->fP->waitForMigrate(u->block);
    u->done = 1;
  };
  Updater in3{ino, 3}, in4{ino, 4};
  in3.thP = newThread(TestThreadName, body, &in3);
  ASSERT_NE(in3.thP, nullptr);
  in4.thP = newThread(TestThreadName, body, &in4);
  ASSERT_NE(in4.thP, nullptr);
  ASSERT_TRUE(eventually([&] { return in4.done == 1; }));
  ASSERT_TRUE(eventually([&] {
    return in3.thP->waitCond == &ino->rangeLockCond && in3.done == 0;
  }));
  unlock(-1, range);
  EXPECT_TRUE(eventually([&] { return in3.done == 1; }));
  EXPECT_EQ(ino->migratingBlockBgn, 0);
  EXPECT_EQ(ino->migratingBlockEnd, 0);
  ino->recordsPerBlock = perBlock;
}

// An unlock of the set {5, 9} with out-of-band updates: the tick advances
// by one, the cached addresses of records 5 and 9 are flagged (not that of
// 6), and a write through a flagged one is refused as stale (52).
TEST_F(LLRecordLocks, OutOfBandUpdatesMakeCachedAddressesStale)
{
  Buffer *b = testBuffer(kLifeInode);
  LLCachedRecAddr r5, r6, r9;
  for (auto [n, rP] : {std::pair{5, &r5}, std::pair{6, &r6}, std::pair{9, &r9}})
    ASSERT_EQ(ino->readRecord(n, b, 0, kLifeInode, nullptr, nullptr, rP), E_OK) << n;
  const uint32_t set[] = {5, 9};
  ASSERT_EQ(lock(2, set), E_OK);
  const uint32_t tick = ino->asyncUpdateTick;
  unlock(2, set, true);
  EXPECT_EQ(ino->asyncUpdateTick, tick + 1);
  EXPECT_EQ(ino->lastOutOfBandUpdateTick, tick + 1);
  EXPECT_EQ(r5.outOfBandUpdate, 1);
  EXPECT_EQ(r9.outOfBandUpdate, 1);
  EXPECT_EQ(r6.outOfBandUpdate, 0);
  memcpy(dataOf(b), inodeImage(5).data(), kLifeInode);
  EXPECT_EQ(ino->writeRecord(5, b, kLifeInode, &r5, nullptr, UnknownBlock, 0), E_STALE);
  memcpy(dataOf(b), inodeImage(6).data(), kLifeInode);
  EXPECT_EQ(ino->writeRecord(6, b, kLifeInode, &r6, nullptr, UnknownBlock, 0), E_OK);
  r5.setToNULL();
  r6.setToNULL();
  r9.setToNULL();
  delete b;
}

// A new manager's takeover drops the previous manager's set lock, its
// records changed out of band; a range lock stays.  From a node that is
// not the manager this node knows nothing changes (231).
TEST_F(LLRecordLocks, ANewManagerClearsTheSetLock)
{
  Buffer *b = testBuffer(kLifeInode);
  LLCachedRecAddr r5, r6;
  ASSERT_EQ(ino->readRecord(5, b, 0, kLifeInode, nullptr, nullptr, &r5), E_OK);
  ASSERT_EQ(ino->readRecord(6, b, 0, kLifeInode, nullptr, nullptr, &r6), E_OK);
  delete b;
  const uint32_t set[] = {5, 9};
  const uint32_t range[] = {40, 48};
  ASSERT_EQ(lock(2, set), E_OK);
  ASSERT_EQ(lock(-1, range), E_OK);
  const NodeAddr newMgr(0x00000004);
  resetSGServices();
  sgServices.getMgrAddr = [](StripeGroup *) { return NodeAddr(0x00000004); };
  const uint32_t tick = ino->asyncUpdateTick;

  EXPECT_EQ(ino->ClearSetLock(NodeIncarnation{kMgr, 0}), E_NOT_MANAGER);
  EXPECT_EQ(ino->lockSetNode, kMgr);
  EXPECT_EQ(ino->asyncUpdateTick, tick);

  EXPECT_EQ(ino->ClearSetLock(NodeIncarnation{newMgr, 0}), E_OK);
  EXPECT_EQ(ino->lockSetNode, NodeAddr());
  EXPECT_EQ(ino->lockSetSize, 0);
  EXPECT_EQ(ino->asyncUpdateTick, tick + 1);
  EXPECT_EQ(r5.outOfBandUpdate, 1);
  EXPECT_EQ(r6.outOfBandUpdate, 0);
  EXPECT_EQ(ino->lockRangeNode, kMgr);
  // Nothing left to clear: still the manager's answer.
  EXPECT_EQ(ino->ClearSetLock(NodeIncarnation{newMgr, 0}), E_OK);
  EXPECT_EQ(ino->asyncUpdateTick, tick + 1);
  unlock(-1, range);
  resetSGServices();
  r5.setToNULL();
  r6.setToNULL();
}

}  // namespace
