// The update logger on a log on disks that are regular files: updates and
// writes with the begin and done records they leave in the log (counted by
// replaying it), the logged-update list and its flush passes, the replay
// of replicated writes, and the write-ahead rule across a killed writer.
#include <gtest/gtest.h>

#include "qx/fs/metadata/tests/llFileTestSupport.h"
#include "qx/stripe/LLFileCalls.h"
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "qx/classes/basic/BigEndian.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/fs/BlockCheck.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/LLCachedRecAddr.h"
#include "qx/fs/inodcksm.h"
#include "qx/log/LogWrapRun.h"
#include "qx/log/TestLog.h"
#include "qx/log/UpdateLogger.h"
#include "qx/log/tests/logTestSupport.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/daemonExitCodes.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "tests/support/Eventually.h"

extern char **environ;

namespace {

const CondvarName UpdateLoggerCondName = 61;  // "UpdateLoggerInstanceCondVar"
const int kBlockSectors = 8;
const int64_t kDataStart = 1024;

// ---- Record counts: the replay's routines of the logger's types, counted
// in pass 1 (every record from the tail on).

std::map<int, int> seen;
LogRecoverRtn realRtn[MAX_LOG_RECORD_TYPE + 1];

Errno countingRtn(StripeGroup *sg, LogRecovery *r, LogFile *lf, LogRecordType t, int64_t lsn, int pass, int *eofP)
{
  Errno e = realRtn[t](sg, r, lf, t, lsn, pass, eofP);
  if (pass == 1 && e == E_OK && !*eofP)
    seen[t]++;
  return e;
}

void installCounters()
{
  static bool done = false;
  if (done)
    return;
  done = true;
  for (int t : {5, 8, 9, 10, 11, 12, 13, 25, 26, 37})
  {
    realRtn[t] = LogConfig::typeDesc[t].recoverRtnP;
    LogConfig::typeDesc[t].recoverRtnP = countingRtn;
  }
}

RepDiskAddr blockAddr(int nRep, int64_t sector)
{
  RepDiskAddr a;
  for (int i = 0; i < nRep; i++)
    a.append(DiskAddr96(static_cast<uint32_t>(i + 1), static_cast<uint64_t>(sector)));
  return a;
}

// The owner of a block: its logger, its address and what its flush
// routine did.
struct Owner
{
  UpdateLogger ul;
  RepDiskAddr addr;
  LLCachedRecAddr rec;
  int flushes = 0;
  int id = 0;
  StripeGroup *writeTo = nullptr;  // the flush writes the id into the block
  std::function<void(Owner *)> onFlush;
  static std::vector<int> order;
  static std::mutex orderMutex;

  explicit Owner(UpdateLoggerFlushRtn flushRtnP = flush) : ul(flushRtnP, this, UpdateLoggerCondName) {}
  static Errno flush(void *arg, Buffer *bufP)
  {
    auto *o = static_cast<Owner *>(arg);
    {
      std::lock_guard<std::mutex> g(orderMutex);
      o->flushes++;
      order.push_back(o->id);
    }
    if (o->onFlush)
      o->onFlush(o);
    if (o->writeTo != nullptr)
    {
      memset(dataOf(bufP), 0, 512);
      StoreBe32(dataOf(bufP), static_cast<uint32_t>(o->id));
      return o->writeTo->writeRepDA(o->addr, 1, bufP, 0);
    }
    return E_OK;
  }
};
std::vector<int> Owner::order;
std::mutex Owner::orderMutex;

class UpdateLoggerTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    d.setUp();
    installCounters();
    d.formatLog(4, {1, 2});
    lf = openAppend(d.sg, d.logAddr({1, 2}), 7);
    ASSERT_NE(lf, nullptr);
    Owner::order.clear();
  }
  void TearDown() override
  {
    if (lf != nullptr)
      closeLog(d.sg, lf);
    d.tearDown();
  }

  // Closes the log and counts the logger's records in it.
  std::map<int, int> counts()
  {
    EXPECT_EQ(forceTo(lf, lf->getLastLsn()), E_OK);
    closeLog(d.sg, lf);
    lf = nullptr;
    seen.clear();
    InodeRecoveryList irl;
    ReplayResult r = replayLog(d.sg, d.logAddr({1, 2}), false, 7, &irl);
    EXPECT_EQ(r.openErr, E_OK);
    if (r.needs != 0)
    {
      EXPECT_EQ(r.recoverErr, E_OK);
    }
    return seen;
  }

  int64_t logged(Owner &o, DiskBlockType what, int32_t value)
  {
    EXPECT_EQ(o.ul.beginUpdate(lf, what, what == FileInodeBlock ? &o.rec : nullptr,
                               what == FileInodeBlock ? nullptr : &o.addr, kBlockSectors, 0),
              E_OK);
    int64_t lsn = appendTest(lf, SingleLogRec, 14, value, 0);
    o.ul.endUpdate(lsn, lsn, 1);
    return lsn;
  }

  LogTestDisks d;
  LogFile *lf = nullptr;
};

TEST_F(UpdateLoggerTest, UpdatesPutTheLoggerOnTheListUntilItsBlockIsWritten)
{
  Owner o;
  o.addr = blockAddr(2, kDataStart);
  // An update that appends nothing leaves the list as it found it.
  ASSERT_EQ(o.ul.beginUpdate(lf, LLIndirectBlock, nullptr, &o.addr, kBlockSectors, 0), E_OK);
  EXPECT_NE(o.ul.firstUpdateLsn, 0);
  EXPECT_EQ(lf->nLoggedUpdates, 1);
  o.ul.endUpdate(0, 0, 0);
  EXPECT_EQ(o.ul.firstUpdateLsn, 0);
  EXPECT_EQ(lf->nLoggedUpdates, 0);
  EXPECT_EQ(lf->loggedUpdatesHeadP, nullptr);

  int64_t lsn = logged(o, LLIndirectBlock, 1);
  int64_t first = o.ul.firstUpdateLsn;
  EXPECT_GT(first, 0);
  EXPECT_LE(first, lsn);
  EXPECT_EQ(o.ul.lastUpdateLsn, lsn);
  // Already logged: an empty update and a cancelled one keep it so.
  ASSERT_EQ(o.ul.beginUpdate(lf, LLIndirectBlock, nullptr, &o.addr, kBlockSectors, 0), E_OK);
  o.ul.endUpdate(0, 0, 0);
  EXPECT_EQ(o.ul.firstUpdateLsn, first);
  ASSERT_EQ(o.ul.beginUpdate(lf, LLIndirectBlock, nullptr, &o.addr, kBlockSectors, 0), E_OK);
  o.ul.cancelUpdate();
  EXPECT_EQ(o.ul.firstUpdateLsn, first);
  EXPECT_EQ(lf->nLoggedUpdates, 1);

  // The write forces the update's record and takes the logger off; its
  // outstanding update needs no begin record, and a done record follows.
  ASSERT_EQ(o.ul.beginWrite(lf, LLIndirectBlock, 0, 1, 0, nullptr, &o.addr, kBlockSectors), E_OK);
  EXPECT_GE(lf->getForceLsn(), lsn);
  ASSERT_EQ(o.ul.endWrite(E_OK, 1), E_OK);
  EXPECT_EQ(o.ul.firstUpdateLsn, 0);
  EXPECT_EQ(lf->nLoggedUpdates, 0);
  EXPECT_GT(o.ul.doneLsn, lsn);
  EXPECT_EQ(o.ul.writeWhat, UnknownBlock);
  o.ul.cleanup(0);
  EXPECT_TRUE(o.ul.isUnused());
  auto c = counts();
  EXPECT_EQ(c[10], 0);
  EXPECT_EQ(c[12], 1);
}

TEST_F(UpdateLoggerTest, BeginRecordsOnlyForTwoReplicaWrites)
{
  struct Case
  {
    const char *name;
    int nRep;
    unsigned replicated;
    int writes;
    int beginRecords;
  };
  const Case cases[] = {
    {"one replica", 1, 1, 1, 0},
    {"not a replicated write", 2, 0, 1, 0},
    {"two replicas", 2, 1, 1, 1},
    {"two writes, one begin record", 2, 1, 2, 1},
  };
  for (const Case &k : cases)
  {
    SCOPED_TRACE(k.name);
    if (lf == nullptr)
    {
      d.formatLog(4, {1, 2});
      lf = openAppend(d.sg, d.logAddr({1, 2}), 7);
      ASSERT_NE(lf, nullptr);
    }
    Owner o;
    o.addr = blockAddr(k.nRep, kDataStart);
    int64_t lsn = logged(o, LLIndirectBlock, 5);
    // The logged update's last record is outstanding: close it first so
    // that only the write decides about a begin record.
    ASSERT_EQ(o.ul.beginWrite(lf, LLIndirectBlock, 0, k.replicated, 0, nullptr, &o.addr, kBlockSectors), E_OK);
    EXPECT_GE(lf->getForceLsn(), lsn) << "the force comes before the write";
    ASSERT_EQ(o.ul.endWrite(E_OK, 1), E_OK);
    for (int w = 0; w < k.writes; w++)
    {
      ASSERT_EQ(o.ul.beginWrite(lf, LLIndirectBlock, 0, k.replicated, 0, nullptr, &o.addr, kBlockSectors), E_OK);
      if (k.beginRecords > 0)
      {
        EXPECT_GE(lf->getForceLsn(), o.ul.lastUpdateLsn) << "the begin record is forced before the write";
      }
      ASSERT_EQ(o.ul.endWrite(E_OK, w == k.writes - 1 ? 1 : 0), E_OK);
    }
    o.ul.cleanup(0);
    auto c = counts();
    EXPECT_EQ(c[10], k.beginRecords);
    EXPECT_EQ(c[12], k.beginRecords + 1);
  }
}

TEST_F(UpdateLoggerTest, DoneRecordsBehindTheTailAndFromTwoThreads)
{
  Owner o;
  o.addr = blockAddr(2, kDataStart);
  ASSERT_EQ(o.ul.beginWrite(lf, LLIndirectBlock, 0, 1, 0, nullptr, &o.addr, kBlockSectors), E_OK);
  ASSERT_EQ(o.ul.endWrite(E_OK, 0), E_OK);
  int64_t begin = o.ul.lastUpdateLsn;
  EXPECT_GT(begin, o.ul.doneLsn);
  // The tail passes the begin record: its done record is not needed.
  for (int i = 0; i < 120; i++)
    appendTest(lf, SingleLogRec, 14, 1, i);
  ASSERT_EQ(lf->advanceLogTail(lf->getNextLsn()), E_OK);
  ASSERT_GT(lf->getTail(), begin);
  int spooled = lf->nRecordsSpooled;
  ASSERT_EQ(o.ul.doneUpdate(0), E_OK);
  EXPECT_EQ(lf->nRecordsSpooled, spooled);
  EXPECT_EQ(o.ul.doneLsn, begin);

  // Two threads spool the done record of one write: one record.
  Owner p;
  p.addr = blockAddr(2, kDataStart + 8);
  ASSERT_EQ(p.ul.beginWrite(lf, LLIndirectBlock, 0, 1, 0, nullptr, &p.addr, kBlockSectors), E_OK);
  ASSERT_EQ(p.ul.endWrite(E_OK, 0), E_OK);
  Errno errs[2] = {-1, -1};
  std::vector<std::unique_ptr<Job>> jobs;
  for (int t = 0; t < 2; t++)
  {
    jobs.push_back(std::make_unique<Job>([&p, &errs, t] { errs[t] = p.ul.doneUpdate(0); }));
    ASSERT_NE(jobs.back()->start(), nullptr);
  }
  for (auto &j : jobs)
    j->done.wait();
  EXPECT_EQ(errs[0], E_OK);
  EXPECT_EQ(errs[1], E_OK);
  o.ul.cleanup(0);
  p.ul.cleanup(0);
  auto c = counts();
  EXPECT_EQ(c[10], 1);
  EXPECT_EQ(c[12], 1);
}

TEST_F(UpdateLoggerTest, ABeginRecordThatFindsTheLogFullWrapsAndIsAppended)
{
  TriggerPoint::arm("skipEarlyLogWrap", 1);
  int fixed = LogConfig::typeDesc[BeginRepLLIndBlockWriteLogRec].fixedLen;
  for (int i = 0;; i++)
  {
    lf->mutex.acquire();
    int room = lf->nBytesFree - lf->nBytesReserved;
    lf->mutex.release();
    if (room < fixed)
      break;
    ASSERT_GT(appendTest(lf, SingleLogRec, 14, i, 0), 0);
  }
  TriggerPoint::arm("skipEarlyLogWrap", -1);
  int waiters = lf->nLogWrapWaiters;
  Owner o;
  o.addr = blockAddr(2, kDataStart);
  ASSERT_EQ(o.ul.beginWrite(lf, LLIndirectBlock, 0, 1, 0, nullptr, &o.addr, kBlockSectors), E_OK);
  EXPECT_GT(lf->nLogWrapWaiters, waiters);
  EXPECT_FALSE(o.ul.beginAndDoneRecordsReserved);
  ASSERT_EQ(o.ul.endWrite(E_OK, 1), E_OK);
  // With a reservation the records never wait for space.
  ASSERT_EQ(UpdateLogger::reserveLogSpace(lf, LLIndirectBlock), E_OK);
  int reserved = lf->nBytesReserved;
  EXPECT_GT(reserved, 0);
  ASSERT_EQ(o.ul.beginWrite(lf, LLIndirectBlock, 0, 1, 1, nullptr, &o.addr, kBlockSectors), E_OK);
  ASSERT_EQ(o.ul.endWrite(E_OK, 1), E_OK);
  EXPECT_EQ(lf->nBytesReserved, 0);
  o.ul.cleanup(0);
  auto c = counts();
  EXPECT_EQ(c[10], 2);
  EXPECT_EQ(c[12], 2);
}

TEST_F(UpdateLoggerTest, AMigratingRecordAnswersStaleOrIsWaitedFor)
{
  LLOpenFile *f = nullptr;
  ASSERT_EQ(openRecordedLLFile(d.sg, nullptr, 0, 0, 512, nullptr, &f), E_OK);
  f->recordsPerBlock = 8;
  f->migratingBlockBgn = 0;
  f->migratingBlockEnd = 1;
  Owner o;
  o.rec.recordNum = 3;
  o.rec.recDA = blockAddr(2, kDataStart);
  o.rec.nSectors = 1;
  o.rec.attach(f);
  EXPECT_EQ(f->cachedRecAddrListP, &o.rec);
  EXPECT_TRUE(o.rec.isMigrating());
  EXPECT_EQ(o.ul.beginUpdate(lf, FileInodeBlock, &o.rec, nullptr, 1, 1), E_STALE);
  EXPECT_TRUE(o.ul.isUnused());
  EXPECT_EQ(lf->nLoggedUpdates, 0);

  static int waits;
  waits = 0;
  static LLOpenFile *migrating;
  migrating = f;
  sgServices.waitForMigrate = [](LLOpenFile *fileP, int64_t block) {
    EXPECT_EQ(fileP, migrating);
    EXPECT_EQ(block, 0);
    waits++;
    fileP->migratingBlockEnd = 0;
  };
  ASSERT_EQ(o.ul.beginUpdate(lf, FileInodeBlock, &o.rec, nullptr, 1, 0), E_OK);
  EXPECT_EQ(waits, 1);
  o.ul.cancelUpdate();
  EXPECT_TRUE(o.ul.isUnused());
  o.rec.setToNULL();
  EXPECT_EQ(f->cachedRecAddrListP, nullptr);
  o.ul.cleanup(0);
  deleteRecordedLLFile(f);
}

// The module's fill of a cached address: a read older than the last
// migration is stale and stays detached; otherwise the address is
// attached at the head with the record's length in whole sectors.
TEST_F(UpdateLoggerTest, AnAddressReadBeforeTheLastMigrationIsStale)
{
  LLOpenFile *f = nullptr;
  ASSERT_EQ(openRecordedLLFile(d.sg, nullptr, 0, 0, 512, nullptr, &f), E_OK);
  f->lastMigrateUpdateTick = 10;
  f->lastOutOfBandUpdateTick = 12;
  RepDiskAddr da = blockAddr(2, kDataStart);
  LLCachedRecAddr a, b;
  EXPECT_EQ(f->kSetCachedRecAddr(5, 100, da, 9, &a), 201);
  EXPECT_EQ(a.llfP.get(), nullptr);
  EXPECT_EQ(f->cachedRecAddrListP, nullptr);
  EXPECT_EQ(f->N_read, 0);

  struct Case
  {
    int32_t len;
    uint32_t tick;
    int16_t sectors;
    int16_t outOfBand;
  } cases[] = {{100, 10, 1, 1}, {513, 12, 2, 0}, {512, 11, 1, 1}};
  for (const Case &c : cases)
  {
    ASSERT_EQ(f->kSetCachedRecAddr(5, c.len, da, c.tick, &a), E_OK) << c.len;
    EXPECT_EQ(a.llfP.get(), f);
    EXPECT_EQ(a.recordNum, 5);
    EXPECT_TRUE(a.recDA == da);
    EXPECT_EQ(a.nSectors, c.sectors) << c.len;
    EXPECT_EQ(a.outOfBandUpdate, c.outOfBand) << c.len;
  }
  EXPECT_EQ(f->cachedRecAddrListP, &a);
  // A second address goes to the head; detaching it leaves the first.
  ASSERT_EQ(f->kSetCachedRecAddr(6, 100, da, 20, &b), E_OK);
  EXPECT_EQ(f->cachedRecAddrListP, &b);
  EXPECT_EQ(b.nextP.get(), &a);
  EXPECT_EQ(a.prevP.get(), &b);
  b.setToNULL();
  EXPECT_EQ(f->cachedRecAddrListP, &a);
  EXPECT_EQ(a.prevP.get(), nullptr);
  EXPECT_EQ(f->N_read, 0);
  a.setToNULL();
  deleteRecordedLLFile(f);
}

TEST_F(UpdateLoggerTest, MisuseStopsTheDaemon)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Owner o;
  o.addr = blockAddr(2, kDataStart);
  ASSERT_EQ(o.ul.beginWrite(lf, LLIndirectBlock, 0, 1, 0, nullptr, &o.addr, kBlockSectors), E_OK);
  ASSERT_EQ(o.ul.endWrite(E_OK, 0), E_OK);
  // A second log file for a bound logger.
  LogFile *other = new LogFile();
  EXPECT_DEATH((void)o.ul.beginUpdate(other, LLIndirectBlock, nullptr, &o.addr, kBlockSectors, 0), "lfP == NULL");
  delete other;
  // Dropping a block whose begin record is open, on a healthy file system.
  EXPECT_DEATH(o.ul.cleanup(0), "doneLsn >= lastUpdateLsn");
  o.ul.cleanup(1);
  EXPECT_TRUE(o.ul.isUnused());
}

// ---- The logged-update list and the flush passes

TEST_F(UpdateLoggerTest, EqualFirstLsnsKeepTheirOrderAndAWrapWaitsForABusyHead)
{
  Owner a, b;
  a.id = 1;
  b.id = 2;
  a.addr = blockAddr(1, kDataStart);
  b.addr = blockAddr(1, kDataStart + 8);
  ASSERT_EQ(a.ul.beginUpdate(lf, LLIndirectBlock, nullptr, &a.addr, kBlockSectors, 0), E_OK);
  ASSERT_EQ(b.ul.beginUpdate(lf, LLIndirectBlock, nullptr, &b.addr, kBlockSectors, 0), E_OK);
  ASSERT_EQ(a.ul.firstUpdateLsn, b.ul.firstUpdateLsn);
  EXPECT_EQ(lf->loggedUpdatesHeadP, &a.ul);
  EXPECT_EQ(lf->loggedUpdatesTailP, &b.ul);
  int64_t la = appendTest(lf, SingleLogRec, 14, 1, 0);
  int64_t lb = appendTest(lf, SingleLogRec, 14, 2, 0);
  b.ul.endUpdate(lb, lb, 1);
  int64_t target = lf->getNextLsn();

  // A helper skips the busy head and flushes the next one.
  Buffer *hb = newBuffer(4096, btLogWrap, 1, nullptr, 0, 0);
  ASSERT_NE(hb, nullptr);
  EXPECT_EQ(UpdateLogger::LogWrapRtn(lf, target, hb, 1), E_INPROGRESS);
  EXPECT_EQ(Owner::order, std::vector<int>({2}));
  EXPECT_EQ(lf->loggedUpdatesHeadP, &a.ul);

  // The main pass waits for the busy head, then flushes it.
  Errno mainErr = -1;
  Job j([&] { mainErr = UpdateLogger::LogWrapRtn(lf, target, lf->wrapbufP, 0); });
  ASSERT_NE(j.start(), nullptr);
  ASSERT_TRUE(eventually([&] {
    UpdateLogger::classMutex.acquire();
    bool waiting = a.ul.holdCount == 1;
    UpdateLogger::classMutex.release();
    return waiting;
  }));
  EXPECT_EQ(a.flushes, 0);
  a.ul.endUpdate(la, la, 1);
  j.done.wait();
  EXPECT_EQ(mainErr, E_OK);
  EXPECT_EQ(Owner::order, std::vector<int>({2, 1}));
  EXPECT_GE(lf->getForceLsn(), la);
  EXPECT_EQ(lf->nLoggedUpdates, 0);
  // An empty list: the main pass has nothing to do, a helper nothing it could.
  EXPECT_EQ(UpdateLogger::LogWrapRtn(lf, target, lf->wrapbufP, 0), E_OK);
  EXPECT_EQ(UpdateLogger::LogWrapRtn(lf, target, hb, 1), E_INPROGRESS);
  delete hb;
  for (Owner *o : {&a, &b})
  {
    ASSERT_EQ(o->ul.doneUpdate(1), E_OK);
    o->ul.cleanup(0);
  }
}

TEST_F(UpdateLoggerTest, AMigrationWalkNeverReturnsALoggerDestroyedUnderIt)
{
  LLOpenFile *f = nullptr;
  ASSERT_EQ(openRecordedLLFile(d.sg, nullptr, 0, 0, 512, nullptr, &f), E_OK);
  f->recordsPerBlock = 8;
  // Built oldest first: the list of all loggers is newest first, a b c.
  auto c = std::make_unique<Owner>();
  auto b = std::make_unique<Owner>();
  auto a = std::make_unique<Owner>();
  Owner *all[] = {a.get(), b.get(), c.get()};
  for (int i = 0; i < 3; i++)
  {
    Owner *o = all[i];
    o->id = i + 1;
    o->rec.recordNum = i;
    o->rec.recDA = blockAddr(1, kDataStart + i);
    o->rec.nSectors = 1;
    o->rec.attach(f);
    ASSERT_EQ(o->ul.beginUpdate(lf, FileInodeBlock, &o->rec, nullptr, 1, 0), E_OK);
    int64_t lsn = appendTest(lf, SingleLogRec, 14, i, 0);
    o->ul.endUpdate(lsn, lsn, 1);
  }
  a->onFlush = [&b](Owner *) {
    b->ul.cleanup(1);
    b.reset();
  };
  f->migratingBlockEnd = 1;
  Buffer *buf = newBuffer(4096, btLogWrap, 1, nullptr, 0, 0);
  ASSERT_NE(buf, nullptr);
  int64_t forceLsn = 0;
  ASSERT_EQ(UpdateLogger::LLMigrateRtn(lf, buf, &forceLsn), E_OK);
  delete buf;
  EXPECT_EQ(Owner::order, std::vector<int>({1, 3}));
  for (Owner *o : {a.get(), c.get()})
  {
    EXPECT_EQ(o->ul.firstUpdateLsn, 0);
    EXPECT_GE(o->ul.doneLsn, o->ul.lastUpdateLsn);
    EXPECT_GE(forceLsn, o->ul.doneLsn);
    o->ul.cleanup(0);
    o->rec.setToNULL();
  }
  EXPECT_EQ(lf->nLoggedUpdates, 0);
  f->migratingBlockEnd = 0;
  deleteRecordedLLFile(f);
}

// The move of a metadata file's records flushes the blocks logged under
// the records that move.  A block whose every replica lies on a disk
// deleted as lost can never be written (218): its owner's cached copy
// keeps the changes for the repair of the deletion, so the move goes on
// with the logger off the list and a done record after its changes.  On
// a disk that is only down the block keeps its place and the move fails.
TEST_F(UpdateLoggerTest, AMigrationPassesABlockOnADiskDeletedAsLost)
{
  d.addThirdDisk();
  LLOpenFile *f = nullptr;
  ASSERT_EQ(openRecordedLLFile(d.sg, nullptr, 0, 0, 512, nullptr, &f), E_OK);
  f->recordsPerBlock = 8;
  SGDiskData *third = d.sg->sgDesc.diskDataPP[2];
  for (const bool lost : {false, true})
  {
    SCOPED_TRACE(lost ? "deleted as lost" : "down");
    Owner o([](void *, Buffer *) { return E_NO_REPLICA; });
    o.addr.append(DiskAddr96(3, static_cast<uint64_t>(kDataStart)));
    o.rec.recordNum = 0;
    o.rec.recDA = blockAddr(2, kDataStart + 8);
    o.rec.nSectors = 1;
    o.rec.attach(f);
    ASSERT_EQ(o.ul.beginUpdate(lf, FileIndirectBlock, &o.rec, &o.addr, kBlockSectors, 0), E_OK);
    const int64_t lsn = appendTest(lf, SingleLogRec, 14, 1, 0);
    o.ul.endUpdate(lsn, lsn, 1);
    third->availability = DiskUnavailable;
    third->status = lost ? BeingDeletedP : InUse;
    f->migratingBlockEnd = 1;
    Buffer *buf = newBuffer(4096, btLogWrap, 1, nullptr, 0, 0);
    ASSERT_NE(buf, nullptr);
    int64_t forceLsn = 0;
    const Errno err = UpdateLogger::LLMigrateRtn(lf, buf, &forceLsn);
    delete buf;
    f->migratingBlockEnd = 0;
    third->availability = DiskAvailable;
    third->status = InUse;
    if (lost)
    {
      EXPECT_EQ(err, E_OK);
      EXPECT_EQ(lf->nLoggedUpdates, 0);
      EXPECT_EQ(o.ul.firstUpdateLsn, 0);
      EXPECT_GE(o.ul.doneLsn, o.ul.lastUpdateLsn) << "no done record after the lost block's changes";
      EXPECT_GE(forceLsn, o.ul.doneLsn);
    }
    else
    {
      EXPECT_EQ(err, E_NO_REPLICA);
      EXPECT_EQ(lf->nLoggedUpdates, 1);
      ASSERT_EQ(o.ul.doneUpdate(1), E_OK);
    }
    o.ul.cleanup(0);
    o.rec.setToNULL();
  }
  deleteRecordedLLFile(f);
}

TEST_F(UpdateLoggerTest, AWrapWritesEachOfAThousandLoggedBlocksOnceAndMovesTheTail)
{
  const int n = 1000;
  std::vector<std::unique_ptr<Owner>> owners;
  for (int i = 0; i < n; i++)
  {
    owners.push_back(std::make_unique<Owner>());
    Owner *o = owners.back().get();
    o->id = i + 1;
    o->addr = blockAddr(1, kDataStart + i);
    o->writeTo = d.sg;
    ASSERT_EQ(o->ul.beginUpdate(lf, LLIndirectBlock, nullptr, &o->addr, 1, 0), E_OK);
    int64_t lsn = appendTest(lf, SingleLogRec, 14, i, 0);
    o->ul.endUpdate(lsn, lsn, 1);
  }
  int64_t tailBefore = lf->getTail();
  int64_t target = lf->getNextLsn();
  ASSERT_EQ(lf->advanceLogTail(target), E_OK);
  EXPECT_GT(lf->getTail(), tailBefore);
  EXPECT_EQ(lf->nLoggedUpdates, 0);
  for (auto &o : owners)
  {
    ASSERT_EQ(o->flushes, 1) << o->id;
    std::string s = d.readSectors(0, kDataStart + o->id - 1, 1);
    ASSERT_EQ(LoadBe32(s.data()), static_cast<uint32_t>(o->id));
    ASSERT_EQ(o->ul.doneUpdate(1), E_OK);
    o->ul.cleanup(0);
  }
}

// The owner of a one-sector block whose wrap write-back may be staged
// in a run: its image carries the id; `alone` makes it go on its own.
struct StagedOwner : Owner
{
  bool alone = false;
  int staged = 0;
  Errno finished = -1;
  StagedOwner() : Owner(flushAlone) {}
  static Errno flushAlone(void *arg, Buffer *bufP) { return Owner::flush(arg, bufP); }
  static Errno stage(void *arg, LogWrapRun *runP, Errno *resultP)
  {
    auto *o = static_cast<StagedOwner *>(arg);
    if (o->alone)
      return E_WOULDBLOCK;
    char *p = runP->room(1);
    if (p == nullptr)
      return E_WOULDBLOCK;
    memset(p, 0, 512);
    StoreBe32(p, static_cast<uint32_t>(o->id));
    o->staged++;
    runP->add(o->addr, 1, finish, o, static_cast<uint64_t>(o->id), resultP);
    return E_OK;
  }
  static void finish(void *arg, const char *imageP, uint64_t cookie, Errno err)
  {
    auto *o = static_cast<StagedOwner *>(arg);
    EXPECT_EQ(LoadBe32(imageP), static_cast<uint32_t>(o->id));
    EXPECT_EQ(cookie, static_cast<uint64_t>(o->id));
    o->finished = err;
  }
};

// Blocks side by side on both replicas go to the disks in runs, one
// transfer per run and replica; a block that cannot be staged is written
// on its own in between; a run whose write fails leaves its loggers on
// the list (the tail cannot pass them) until a later pass writes them.
TEST_F(UpdateLoggerTest, AWrapWritesBlocksSideBySideInRunsAndKeepsAFailedRunsLoggersListed)
{
  UpdateLogger::registerStageRtn(StagedOwner::flushAlone, StagedOwner::stage);
  const int n = 64;
  std::vector<std::unique_ptr<StagedOwner>> owners;
  for (int i = 0; i < n; i++)
  {
    owners.push_back(std::make_unique<StagedOwner>());
    StagedOwner *o = owners.back().get();
    o->id = i + 1;
    o->addr = blockAddr(2, kDataStart + i);
    o->writeTo = d.sg;
    o->alone = i == 20;
    ASSERT_EQ(o->ul.beginUpdate(lf, LLIndirectBlock, nullptr, &o->addr, 1, 0), E_OK);
    int64_t lsn = appendTest(lf, SingleLogRec, 14, i, 0);
    o->ul.endUpdate(lsn, lsn, 1);
  }
  // The last eight lie beyond the disks: their run fails.
  for (int i = n - 8; i < n; i++)
    owners[static_cast<size_t>(i)]->addr = blockAddr(2, (int64_t{1} << 40) + i);
  const int64_t target = lf->getNextLsn();
  for (int i = 0; i < 2; i++)
    d.disks[i]->resetStats();
  const uint64_t runsBefore = LogWrapRun::nRunWrites;
  EXPECT_NE(UpdateLogger::LogWrapRtn(lf, target, lf->wrapbufP, 0), E_OK);
  EXPECT_EQ(lf->nLoggedUpdates, 8);
  EXPECT_EQ(LogWrapRun::nRunWrites - runsBefore, 3u) << "blocks 1-20, 22-56 and the failed run";
  uint64_t bytes[2] = {}, reads[2] = {}, writes[2] = {};
  for (int i = 0; i < 2; i++)
  {
    d.disks[i]->IOStats(&bytes[i], &reads[i], &writes[i]);
    // Two runs, the block alone and the log's own force; one transfer
    // per block would be 57.
    EXPECT_LE(writes[i], 8u) << "disk " << i + 1;
  }
  for (int i = 0; i < n - 8; i++)
  {
    const StagedOwner *o = owners[static_cast<size_t>(i)].get();
    EXPECT_EQ(o->staged + o->flushes, 1) << o->id;
    EXPECT_EQ(o->alone ? o->flushes : o->staged, 1) << o->id;
    if (!o->alone)
    {
      EXPECT_EQ(o->finished, E_OK) << o->id;
    }
    for (int disk = 0; disk < 2; disk++)
      EXPECT_EQ(LoadBe32(d.readSectors(disk, kDataStart + i, 1).data()), static_cast<uint32_t>(o->id)) << o->id;
  }
  for (int i = n - 8; i < n; i++)
  {
    StagedOwner *o = owners[static_cast<size_t>(i)].get();
    EXPECT_NE(o->finished, E_OK) << o->id;
    o->addr = blockAddr(2, kDataStart + i);
  }
  // The next wrap writes the rest and moves the tail.
  ASSERT_EQ(lf->advanceLogTail(target), E_OK);
  EXPECT_EQ(lf->nLoggedUpdates, 0);
  for (auto &o : owners)
  {
    EXPECT_EQ(LoadBe32(d.readSectors(1, kDataStart + o->id - 1, 1).data()), static_cast<uint32_t>(o->id)) << o->id;
    ASSERT_EQ(o->ul.doneUpdate(1), E_OK);
    o->ul.cleanup(0);
  }
}

// ---- Replay of replicated writes

TEST_F(UpdateLoggerTest, InodeListGrowsAndRefusesAnotherAddress)
{
  InodeRecoveryList irl;
  for (int i = 1; i <= 64; i++)
    ASSERT_EQ(irl.addInode(i, 0, blockAddr(2, 100 + i), InodeRecoveryList::setNoFlag), E_OK);
  EXPECT_EQ(irl.capacity, 64);
  ASSERT_EQ(irl.addInode(65, 0, blockAddr(2, 200), InodeRecoveryList::setNoFlag), E_OK);
  EXPECT_EQ(irl.capacity, 128);
  EXPECT_EQ(irl.count, 65);
  EXPECT_EQ(irl.addInode(3, 0, blockAddr(2, 999), InodeRecoveryList::setDataMissed), E_VALIDATE);
  ASSERT_EQ(irl.addInode(3, 0, blockAddr(2, 103), InodeRecoveryList::setDataMissed), E_OK);
  ASSERT_EQ(irl.addInode(3, 0, blockAddr(2, 103), InodeRecoveryList::setMetaMissed), E_OK);
  EXPECT_EQ(irl.count, 65);
  EXPECT_TRUE(irl.entriesP[2].dataMissed && irl.entriesP[2].metaMissed);
  InodeRecoveryList empty;
  EXPECT_EQ(empty.processInodes(d.sg), E_OK);
}

// The replay's rewrite of an inode reads it with the inode's own check: a
// damaged inode on every copy is refused by its type and not written.
TEST_F(UpdateLoggerTest, ADamagedInodeOfTheListIsRefusedAsAnInode)
{
  if (blockCheckOf(bcInode) == nullptr)
    registerBlockCheck(bcInode, {"inode", vkInode, Inode::validateInode, nullptr});
  const std::string damaged(512, 'x');
  d.writeSectors(0, kDataStart, damaged);
  d.writeSectors(1, kDataStart, damaged);
  InodeRecoveryList irl;
  ASSERT_EQ(irl.addInode(5, 0, blockAddr(2, kDataStart), InodeRecoveryList::setDataMissed), E_OK);
  const uint64_t was = blockChecksRefused(bcInode);
  testing::internal::CaptureStderr();
  EXPECT_EQ(irl.processInodes(d.sg), E_VALIDATE);
  const std::string console = testing::internal::GetCapturedStderr();
  EXPECT_EQ(blockChecksRefused(bcInode), was + 2) << "both copies";
  EXPECT_NE(console.find("inode read at"), std::string::npos) << console;
  EXPECT_EQ(d.readSectors(0, kDataStart, 1), damaged);
  EXPECT_EQ(d.readSectors(1, kDataStart, 1), damaged);
}

TEST_F(UpdateLoggerTest, ADoneRecordLaterInTheLogMeansNoRewrite)
{
  Owner o;
  o.addr = blockAddr(2, kDataStart);
  ASSERT_EQ(o.ul.beginWrite(lf, LLIndirectBlock, 0, 1, 0, nullptr, &o.addr, kBlockSectors), E_OK);
  // Only replica 1 gets the block, and the write is closed anyway: replay
  // must leave the replicas as they are.
  d.writeSectors(0, kDataStart, std::string(512, 'n'));
  ASSERT_EQ(o.ul.endWrite(E_OK, 1), E_OK);
  o.ul.cleanup(0);
  auto c = counts();
  EXPECT_EQ(c[10], 1);
  EXPECT_EQ(c[12], 1);
  EXPECT_EQ(d.readSectors(0, kDataStart, 1), std::string(512, 'n'));
  EXPECT_EQ(d.readSectors(1, kDataStart, 1), std::string(512, '\0'));
}

TEST_F(UpdateLoggerTest, ABeginRecordOfAnInodeWithOneReplicaStopsTheReplay)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RepDiskAddr one = blockAddr(1, kDataStart);
  int64_t lsn = 0;
  ASSERT_EQ(lf->append(BeginRepInodeWriteLogRec, SingleLogRec, 0, 0, &lsn, "r24", &one, 1, 7), E_OK);
  ASSERT_EQ(forceTo(lf, lsn), E_OK);
  closeLog(d.sg, lf);
  lf = nullptr;
  // An inode block that passes its check (not checksummed).
  std::string inode(512, '\0');
  StoreBe32(&inode[12], 0x42);
  d.writeSectors(0, kDataStart, inode);
  InodeRecoveryList irl;
  EXPECT_DEATH((void)replayLog(d.sg, d.logAddr({1, 2}), false, 7, &irl), "OldBeginWWInodeWriteLogRec");
}

// ---- The self-test of the debug command

StripeGroup *testLogSg = nullptr;
// The uses the self-test holds of it: none once a command has ended.
int testLogUses = 0;
const int testLogTypes[] = {1, 2, 14, 15, 16};
LogRecoverRtn savedTestRtn[5];

// The command finds the test's file system as "fs", and its replay uses
// the self-test's own checks for the test record types.
void useTestLogCommand(StripeGroup *sg)
{
  testLogSg = sg;
  testLogCalls.useStripeGroup = [](const char *name, StripeGroup **sgPP) {
    *sgPP = strcmp(name, "fs") == 0 ? testLogSg : nullptr;
    if (*sgPP != nullptr)
      testLogUses++;
    return *sgPP != nullptr ? E_OK : E_NOENT;
  };
  testLogCalls.endUse = [](StripeGroup *sgP) {
    EXPECT_EQ(sgP, testLogSg);
    testLogUses--;
  };
  LogRecoverRtn own[5] = {RecoverTestLogRec, RecoverTestVarLogRec, RecoverTestCompoundRec, RecoverTestCompoundRec,
                          RecoverTestCompoundRec};
  for (int i = 0; i < 5; i++)
  {
    savedTestRtn[i] = LogConfig::typeDesc[testLogTypes[i]].recoverRtnP;
    LogConfig::typeDesc[testLogTypes[i]].recoverRtnP = own[i];
  }
}

void restoreTestRoutines()
{
  resetTestLogCalls();
  for (int i = 0; i < 5; i++)
    LogConfig::typeDesc[testLogTypes[i]].recoverRtnP = savedTestRtn[i];
}

// One command's output.
std::string testLogOutput(const char *cmd, Errno *errP = nullptr)
{
  FILE *f = tmpfile();
  FILE *prev = dprintfSetDumpFile(f);
  Errno err = TestLog(cmd);
  (void)dprintfFlush();
  (void)dprintfSetDumpFile(prev);
  if (errP != nullptr)
    *errP = err;
  std::string out;
  rewind(f);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    out.append(buf, n);
  fclose(f);
  return out;
}

// ---- Killed writers: the child appends and writes until the armed point
// stops it; the parent replays.

// "wal": updates of one two-replica block, each record carrying the value
// the block then holds, each write through beginWrite and endWrite.
// "rep": a data block's write announced by its begin record, cut off after
// replica 0.
TEST(UpdateLoggerCrashChild, Run)
{
  const char *spec = getenv("KOVA_UPDATE_LOGGER_CHILD");
  if (spec == nullptr)
    GTEST_SKIP() << "run by UpdateLoggerCrash";
  std::string mode, paths[2], trigger;
  int count = 0;
  {
    std::istringstream in(spec);
    in >> mode >> paths[0] >> paths[1] >> trigger >> count;
  }
  LogTestDisks d;
  d.setUp(512, 4096, 12, paths);
  installCounters();
  LogFile *lf = openAppend(d.sg, d.logAddr({1, 2}), 7);
  ASSERT_NE(lf, nullptr);
  if (trigger != "-")
    TriggerPoint::arm(trigger.c_str(), count);
  Buffer *buf = newBuffer(4096, btLogRecov, 1, nullptr, 0, 0);
  ASSERT_NE(buf, nullptr);
  Owner o;
  o.addr = blockAddr(2, kDataStart);
  if (mode == "compound")
  {
    closeLog(d.sg, lf);
    useTestLogCommand(d.sg);
    (void)TestLog("compound fs 1 64 2 64");
  }
  else if (mode == "wal")
  {
    for (int v = 1; v <= 40; v++)
    {
      ASSERT_EQ(o.ul.beginUpdate(lf, LLIndirectBlock, nullptr, &o.addr, kBlockSectors, 0), E_OK);
      int64_t lsn = appendTest(lf, SingleLogRec, 14, v, 0);
      o.ul.endUpdate(lsn, lsn, 1);
      ASSERT_EQ(o.ul.beginWrite(lf, LLIndirectBlock, 0, 1, 0, nullptr, &o.addr, kBlockSectors), E_OK);
      memset(dataOf(buf), 0, 4096);
      StoreBe32(dataOf(buf), static_cast<uint32_t>(v));
      ASSERT_EQ(d.sg->writeRepDA(o.addr, kBlockSectors, buf, 0), E_OK);
      ASSERT_EQ(o.ul.endWrite(E_OK, 1), E_OK);
    }
  }
  else
  {
    o.rec.recDA = blockAddr(2, kDataStart + 64);
    o.rec.nSectors = 1;
    ASSERT_EQ(o.ul.beginWrite(lf, FileDataBlock, 9, 1, 0, &o.rec, &o.addr, kBlockSectors), E_OK);
    memset(dataOf(buf), 'w', 4096);
    ASSERT_EQ(d.sg->writeDA(o.addr.extract(0), kBlockSectors, buf, 0), E_OK);
  }
  _exit(3);
}

struct ChildResult
{
  int exitCode = -1;
};

// Runs the child on the test's disks (closed meanwhile).
ChildResult runChild(LogTestDisks &d, const std::string &mode, const std::string &trigger, int count)
{
  ChildResult r;
  for (int i = 0; i < 2; i++)
  {
    dropTestDisk(d.disks[i]);
    d.disks[i] = nullptr;
    d.sg->diskPP[i] = nullptr;
  }
  std::string env = "KOVA_UPDATE_LOGGER_CHILD=" + mode + " " + d.paths[0] + " " + d.paths[1] + " " + trigger + " " +
                    std::to_string(count);
  int status = runChildTest(env, "UpdateLoggerCrashChild.Run");
  if (WIFEXITED(status))
    r.exitCode = WEXITSTATUS(status);
  Errno err = E_OK;
  for (int i = 0; i < 2; i++)
  {
    d.disks[i] = openTestDisk(d.paths[i], "file", 512, d.sg, i, &err);
    EXPECT_EQ(err, E_OK);
    d.sg->diskPP[i] = d.disks[i];
  }
  return r;
}

TEST(UpdateLoggerCrash, WriteAheadABlockOnDiskAlwaysHasItsForcedRecord)
{
  struct Plan
  {
    const char *trigger;
    int count;
  };
  const Plan plans[] = {
    {"-", 0},
    {"beginWriteBeforeforce", 1},
    {"beginWriteAfterforce", 1},
    {"beginWriteAfterforce", 17},
    {"doneUpdateBeforeSpool", 1},
    {"doneUpdateBeforeSpool", 2},
    {"doneUpdateBeforeSpool", 23},
  };
  for (const Plan &p : plans)
  {
    SCOPED_TRACE(std::string(p.trigger) + " " + std::to_string(p.count));
    LogTestDisks d;
    d.setUp();
    installCounters();
    d.formatLog(4, {1, 2});
    ChildResult r = runChild(d, "wal", p.trigger, p.count);
    EXPECT_TRUE(r.exitCode == 3 || r.exitCode == EXIT_TRIGGER) << r.exitCode;
    uint32_t onDisk = LoadBe32(d.readSectors(0, kDataStart, 1).data());
    EXPECT_EQ(d.readSectors(0, kDataStart, kBlockSectors), d.readSectors(1, kDataStart, kBlockSectors));
    InodeRecoveryList irl;
    ReplayResult res = replayLog(d.sg, d.logAddr({1, 2}), true, 7, &irl);
    ASSERT_EQ(res.openErr, E_OK);
    if (res.needs != 0)
    {
      ASSERT_EQ(res.recoverErr, E_OK);
    }
    std::vector<int> values;
    for (auto &rec : passRecords(2))
      values.push_back(rec.a);
    // The block is the old one, or a new one whose record replay sees.
    if (onDisk != 0)
    {
      EXPECT_NE(std::find(values.begin(), values.end(), static_cast<int>(onDisk)), values.end())
        << "block " << onDisk << " is on disk without its record";
    }
    d.tearDown();
  }
}

TEST(UpdateLoggerCrash, AWriteCutOffAfterOneReplicaIsRewrittenToBoth)
{
  LogTestDisks d;
  d.setUp();
  installCounters();
  d.formatLog(4, {1, 2});
  // The inode the data block belongs to, not checksummed, on both replicas.
  std::string inode(512, '\0');
  StoreBe32(&inode[12], 0x42);
  for (int i = 0; i < 2; i++)
    d.writeSectors(i, kDataStart + 64, inode);
  ChildResult r = runChild(d, "rep", "-", 0);
  EXPECT_EQ(r.exitCode, 3);
  ASSERT_NE(d.readSectors(0, kDataStart, kBlockSectors), d.readSectors(1, kDataStart, kBlockSectors));
  seen.clear();
  InodeRecoveryList irl;
  ReplayResult res = replayLog(d.sg, d.logAddr({1, 2}), true, 7, &irl);
  ASSERT_EQ(res.openErr, E_OK);
  ASSERT_EQ(res.recoverErr, E_OK);
  EXPECT_EQ(seen[BeginRepDataWriteLogRec], 1);
  EXPECT_EQ(d.readSectors(0, kDataStart, kBlockSectors), d.readSectors(1, kDataStart, kBlockSectors));
  // The inode shares the begin record: it is listed, and rewritten to both
  // replicas with a checksum of its own.
  ASSERT_EQ(irl.count, 1);
  EXPECT_EQ(irl.entriesP[0].inodeNum, 9);
  ASSERT_EQ(irl.processInodes(d.sg), E_OK);
  std::string i0 = d.readSectors(0, kDataStart + 64, 1);
  EXPECT_EQ(i0, d.readSectors(1, kDataStart + 64, 1));
  EXPECT_NE(LoadBe32(&i0[12]), 0x42u);
  EXPECT_EQ(Inode::validateInode(i0.data(), reinterpret_cast<void *>(static_cast<intptr_t>(512))), E_OK);
  d.tearDown();
}

TEST(UpdateLoggerCrash, AFinalWriteThatReachesOneReplicaFlagsTheInode)
{
  LogTestDisks d;
  d.setUp();
  installCounters();
  d.formatLog(4, {1, 2});
  std::string inode(512, '\0');
  StoreBe32(&inode[12], 0x42);
  for (int i = 0; i < 2; i++)
    d.writeSectors(i, kDataStart + 64, inode);
  ChildResult r = runChild(d, "rep", "-", 0);
  EXPECT_EQ(r.exitCode, 3);
  // Disk 2 becomes unavailable before the replay writes the block back.
  d.sg->sgDesc.diskDataPP[1]->availability = DiskUnavailable;
  InodeRecoveryList irl;
  ReplayResult res = replayLog(d.sg, d.logAddr({1}), true, 7, &irl);
  ASSERT_EQ(res.openErr, E_OK);
  ASSERT_EQ(res.recoverErr, E_OK);
  ASSERT_EQ(irl.count, 1);
  EXPECT_TRUE(irl.entriesP[0].dataMissed);
  EXPECT_FALSE(irl.entriesP[0].metaMissed);
  ASSERT_EQ(irl.processInodes(d.sg), E_OK);
  std::string i0 = d.readSectors(0, kDataStart + 64, 1);
  EXPECT_EQ(i0[10], 0x02);
  EXPECT_EQ(Inode::validateInode(i0.data(), reinterpret_cast<void *>(static_cast<intptr_t>(512))), E_OK);
  EXPECT_EQ(d.readSectors(1, kDataStart + 64, 1), inode);
  d.tearDown();
}

TEST(TestLogCommand, WriteRecoverAndTheUsage)
{
  LogTestDisks d;
  d.setUp();
  d.formatLog(8, {1, 2});
  useTestLogCommand(d.sg);
  Errno err = -1;
  std::string out = testLogOutput("write fs 1 64 2 64 200", &err);
  EXPECT_NE(out.find("RC from openForAppend = 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Log write test done\n"), std::string::npos) << out;
  EXPECT_EQ(err, E_OK);
  // The log is still in use by the write: a second one is refused.
  out = testLogOutput("write fs 1 64 2 64 5");
  EXPECT_NE(out.find("RC from openForAppend = 16\n"), std::string::npos) << out;
  out = testLogOutput("recover fs 1 64 2 64", &err);
  EXPECT_NE(out.find("RC from recovery = 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Log recovery test done\n"), std::string::npos) << out;
  EXPECT_EQ(err, E_OK);
  out = testLogOutput("write fs 1 64 2 64 0", &err);
  EXPECT_NE(out.find("RC from openForAppend = 0\n"), std::string::npos) << out;
  EXPECT_EQ(testLogUses, 0) << "every command ends its use of the file system";

  std::string usage = testLogOutput("help");
  EXPECT_EQ(usage.rfind("test log cmd args, where cmd and args can be:\n", 0), 0u) << usage;
  EXPECT_EQ(testLogOutput("?"), usage);
  EXPECT_EQ(testLogOutput("helpx"), "Unknown test log command\n");
  EXPECT_EQ(testLogOutput(""), "Unknown test log command\n");
  for (const char *bad : {"loop fs 1 64 2 64 0", "write fs 1 64 2 64", "write fs 1 64", "recover fs", "write fs a 64 2 64 3",
                          "loop fs 1 64 2 64 -1", "compound fs 1 64 2 64 9"})
  {
    EXPECT_EQ(testLogOutput(bad, &err), usage) << bad;
    EXPECT_EQ(err, E_INVAL) << bad;
  }
  EXPECT_EQ(testLogOutput("write nofs 1 64 2 64 5"), "Unknown stripe group nofs\n");
  EXPECT_EQ(testLogUses, 0);

  // "create" hands the disk and the size to the file layer and prints what
  // it made; a failure prints the error alone.  A negative disk or a size
  // of no bytes gets the usage.
  testLogCalls.createLogFile = [](StripeGroup *sgP, int diskIndex, TestLogFile *fileP) -> Errno {
    EXPECT_EQ(sgP, testLogSg);
    if (diskIndex == 3)
      return E_INVAL;
    EXPECT_EQ(diskIndex, 1);
    EXPECT_EQ(fileP->bytes, 262144);
    fileP->bytes = 258048;
    fileP->genNum = 0x1234;
    fileP->inodeNum = 41;
    fileP->da = DiskAddr96(2, 4096);
    fileP->nDataSectors = 504;
    return E_OK;
  };
  EXPECT_EQ(testLogOutput("create fs 1 262144", &err),
            "Create return: err 0 genNum 0x1234 da 2:4096 inodeNum 41 nSectors 504\n");
  EXPECT_EQ(err, E_OK);
  EXPECT_EQ(testLogOutput("create fs 3 262144", &err),
            "Create return: err 22 genNum 0x0 da 0:0 inodeNum 0 nSectors 0\n");
  EXPECT_EQ(err, E_INVAL);
  for (const char *bad : {"create fs -1 4096", "create fs 1 0", "create fs 1", "create fs x 4096"})
    EXPECT_EQ(testLogOutput(bad), usage) << bad;
  EXPECT_EQ(testLogUses, 0);
  restoreTestRoutines();
  d.tearDown();
}

TEST(UpdateLoggerCrash, ATornCompoundRecordOfTheSelfTestIsNotReplayed)
{
  LogTestDisks d;
  d.setUp();
  d.formatLog(8, {1, 2});
  ChildResult r = runChild(d, "compound", "-", 0);
  EXPECT_NE(r.exitCode, 3) << "the self-test's compound command stops the daemon";
  useTestLogCommand(d.sg);
  std::string out = testLogOutput("recover fs 1 64 2 64");
  EXPECT_NE(out.find("RC from recovery = 0\n"), std::string::npos) << out;
  restoreTestRoutines();
  d.tearDown();
}

TEST_F(UpdateLoggerTest, AnAddressOrCountThatDoesNotFitEndsTheReplay)
{
  struct Case
  {
    const char *name;
    int type;
    int nSectors;
    int nInodeSectors;
  };
  const Case cases[] = {
    {"block longer than a block", BeginRepLLIndBlockWriteLogRec, 9, 1},
    {"no sectors", BeginRepInodeWriteLogRec, 0, 1},
    {"data block longer than a block", BeginRepDataWriteLogRec, 64, 1},
    {"inode of another size", BeginRepIndBlockWriteLogRec, 8, 3},
  };
  for (const Case &k : cases)
  {
    SCOPED_TRACE(k.name);
    if (lf == nullptr)
    {
      d.formatLog(4, {1, 2});
      lf = openAppend(d.sg, d.logAddr({1, 2}), 7);
      ASSERT_NE(lf, nullptr);
    }
    RepDiskAddr a = blockAddr(2, kDataStart), i = blockAddr(2, kDataStart + 64);
    int64_t lsn = 0;
    if (k.type == BeginRepLLIndBlockWriteLogRec)
      ASSERT_EQ(lf->append(k.type, SingleLogRec, 0, 0, &lsn, "r2", &a, k.nSectors), E_OK);
    else if (k.type == BeginRepInodeWriteLogRec)
      ASSERT_EQ(lf->append(k.type, SingleLogRec, 0, 0, &lsn, "r24", &a, k.nSectors, 5), E_OK);
    else
      ASSERT_EQ(lf->append(k.type, SingleLogRec, 0, 0, &lsn, "r24r2", &a, k.nSectors, 5, &i, k.nInodeSectors),
                E_OK);
    ASSERT_EQ(forceTo(lf, lsn), E_OK);
    closeLog(d.sg, lf);
    lf = nullptr;
    InodeRecoveryList irl;
    ReplayResult r = replayLog(d.sg, d.logAddr({1, 2}), false, 7, &irl);
    ASSERT_EQ(r.openErr, E_OK);
    EXPECT_EQ(r.recoverErr, E_VALIDATE);
  }
}

}  // namespace
