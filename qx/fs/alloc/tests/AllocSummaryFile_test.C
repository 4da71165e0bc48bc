// A pool's allocation summary file between the manager's region records
// and a file kept in memory: blocks written and read back, damaged blocks
// refused while the others apply, writes of changed blocks only, a file
// of the wrong size made again, and the cases that skip the file.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Checksum.h"
#include "qx/fs/alloc/AllocManager.h"
#include "qx/fs/alloc/AllocSummaryFile.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/OpenFile.h"
#include "qx/log/LogFile.h"
#include "qx/stripe/SGDiskDeleteCalls.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/fs/alloc/tests/allocMgrFixture.h"

namespace {

// Reserved files as vectors of blocks; every call recorded.
class MemSumFiles : public AllocSumFileIO
{
 public:
  struct File
  {
    std::vector<std::string> blocks;
    int64_t fullBlocksShown = -1;  // -1: the true count
    bool unlinked = false, marked = false;
  };
  std::mutex mu;
  std::map<int32_t, File> files;
  int32_t nextInode = 40;
  int creates = 0, opens = 0;
  Errno markErr = E_OK;
  std::vector<int> written, read;
  std::set<std::thread::id> ioThreads;

  Errno create(StripeGroup *, int nBlocks, int blockBytes, int32_t *inodeP, int64_t *) override
  {
    std::lock_guard<std::mutex> g(mu);
    creates++;
    *inodeP = nextInode++;
    files[*inodeP].blocks.assign(static_cast<size_t>(nBlocks), std::string(static_cast<size_t>(blockBytes), '\0'));
    return E_OK;
  }
  Errno finishAllocation(StripeGroup *, int32_t, int64_t) override { return E_OK; }
  void discard(StripeGroup *, int32_t inode) override { files.erase(inode); }
  Errno open(StripeGroup *, int32_t inode, int, int, void **handleP) override
  {
    std::lock_guard<std::mutex> g(mu);
    opens++;
    auto it = files.find(inode);
    *handleP = it == files.end() ? nullptr : &it->second;
    return it == files.end() ? E_NOENT : E_OK;
  }
  void close(void *) override {}
  Errno fileBlocks(void *h, int64_t *nP, int *replicasP) override
  {
    File *f = static_cast<File *>(h);
    *nP = f->fullBlocksShown >= 0 ? f->fullBlocksShown : static_cast<int64_t>(f->blocks.size());
    *replicasP = 1;
    return E_OK;
  }
  Errno readBlock(void *h, int b, char *bufP, int len, const AllocSumCheckArgs *checkP) override
  {
    std::lock_guard<std::mutex> g(mu);
    File *f = static_cast<File *>(h);
    read.push_back(b);
    ioThreads.insert(std::this_thread::get_id());
    memcpy(bufP, f->blocks.at(static_cast<size_t>(b)).data(), static_cast<size_t>(len));
    // As the replicated read runs it on what it read.
    return checkP != nullptr ? allocSumBlockReadCheck(bufP, const_cast<AllocSumCheckArgs *>(checkP)) : E_OK;
  }
  Errno writeBlock(void *h, int b, const char *bufP, int len) override
  {
    std::lock_guard<std::mutex> g(mu);
    File *f = static_cast<File *>(h);
    written.push_back(b);
    ioThreads.insert(std::this_thread::get_id());
    f->blocks.at(static_cast<size_t>(b)).assign(bufP, static_cast<size_t>(len));
    return E_OK;
  }
  Errno setTimes(void *) override { return E_OK; }
  Errno markToBeDeleted(void *h) override
  {
    if (markErr != E_OK)
      return markErr;
    static_cast<File *>(h)->marked = true;
    return E_OK;
  }
  void unlink(void *h) override { static_cast<File *>(h)->unlinked = true; }
};

int descWrites = 0;
Errno countDescWrite(StripeGroup *, int)
{
  descWrites++;
  return E_OK;
}

// Four regions to a block: pool 0 (10 regions) takes 3 blocks, pool 1
// (6 regions) 2.
class SumFileTest : public ::testing::Test
{
 protected:
  MgrFixture f;
  MemSumFiles mem;
  AllocManager *am = nullptr;
  Errno (*savedDescWrite)(StripeGroup *, int) = nullptr;

  void SetUp() override
  {
    f.sg->sgDesc.dataBytesPerFullBlock = AllocSumHeaderLen + 4 * AllocSumRecordLen;
    f.sg->sgDesc.subblocksPerFullBlock = 32;
    allocSumClassInit();
    allocSumFileIOP = &mem;
    savedDescWrite = sgServices.writeSGDescAndBcast;
    sgServices.writeSGDescAndBcast = countDescWrite;
    descWrites = 0;
    am = f.start();
    ASSERT_NE(am, nullptr);
    f.setState(RecoveryComplete);
  }
  void TearDown() override
  {
    allocSumFileIOP = nullptr;
    sgServices.writeSGDescAndBcast = savedDescWrite;
  }
  AllocSummaryFile *sum(int pool) { return am->perPoolP[pool]->sumFileP; }
  void setRegion(int pool, RegionId r, int64_t data, int64_t meta)
  {
    f.lock();
    AllocManagerRegion *regP = am->perPoolP[pool]->region(r);
    regP->freeData = data;
    regP->freeMeta = meta;
    regP->status.setBits(AllocFlags::SummaryDirty);
    f.unlock();
  }
  int64_t freeData(int pool, RegionId r) { return am->perPoolP[pool]->region(r)->freeData; }
  std::string &block(int pool, int b) { return mem.files.at(sum(pool)->inodeNum).blocks.at(static_cast<size_t>(b)); }
  Errno readBack(int pool)
  {
    f.lock();
    for (RegionId r = 0; r < static_cast<RegionId>(am->perPoolP[pool]->nRegionsTotal); r++)
      am->perPoolP[pool]->region(r)->freeData = -1;
    Errno err = sum(pool)->readAllocSumFile();
    f.unlock();
    return err;
  }
};

TEST_F(SumFileTest, BlocksRoundTripThroughANewFile)
{
  for (RegionId r = 0; r < 10; r++)
    setRegion(0, r, 100 + r, 200 + r);
  setRegion(0, 3, -7, -8);
  ASSERT_EQ(sum(0)->inodeNum, -1);
  ASSERT_EQ(sum(0)->writeAllocSumFile(), E_OK);
  EXPECT_EQ(mem.creates, 1);
  EXPECT_EQ(f.pools[0].allocSumInode, sum(0)->inodeNum) << "the descriptor names the new file";
  EXPECT_EQ(descWrites, 1);
  EXPECT_EQ(sum(0)->nBlocks, 3);
  EXPECT_EQ(mem.written.size(), 3u);
  EXPECT_EQ(sum(0)->status, ASumIdle);

  const std::string &b2 = block(0, 2);
  EXPECT_EQ(LoadBe32(&b2[0]), AllocSumMagic);
  EXPECT_EQ(LoadBe32(&b2[4]), 2u);
  EXPECT_EQ(LoadBe32(&b2[24]), 10u);
  EXPECT_EQ(LoadBe32(&b2[28]), CalcChecksum(b2.data(), static_cast<int>(b2.size()), 28));
  EXPECT_EQ(LoadBe64(&b2[32 + 8]), 108u) << "region 8";
  EXPECT_EQ(b2.substr(32 + 2 * 24), std::string(2 * 24, '\0')) << "no regions after 9";
  const std::string &b0 = block(0, 0);
  EXPECT_EQ(LoadBe64(&b0[32 + 3 * 24 + 8]), 0u) << "negative counts stored as 0";
  EXPECT_EQ(LoadBe32(&b0[32 + 4]), 0u) << "reserved word";
  AllocFlags stored;
  memcpy(&stored.image, &b0[32], 4);
  EXPECT_FALSE(stored.test(AllocFlags::SummaryDirty));
  EXPECT_TRUE(stored.test(AllocFlags::Failed)) << "the status word as the manager holds it";

  ASSERT_EQ(readBack(0), E_OK);
  for (RegionId r = 0; r < 10; r++)
    EXPECT_EQ(freeData(0, r), r == 3 ? 0 : 100 + r) << r;
  EXPECT_EQ(sum(0)->lastRead.data, 100 * 9 + 45 - 3);
}

// The first write makes the file and names it in the descriptor, which
// moves the allocation-data version the other nodes take pool records
// by.  No disk or pool changed: the manager stays recovered for the new
// version instead of starting a full region recovery over it, while a
// real change after it still counts.
TEST_F(SumFileTest, NamingANewFileIsNoConfigurationChange)
{
  f.lock();
  const int32_t v = allocDataVersion(f.sg.get());
  am->configNumber = v;
  am->freeInfoConfigNumber = v;
  am->perPoolP[0]->configNumber = v;
  am->perPoolP[1]->configNumber = v - 1;  // set up for an older one
  f.unlock();
  setRegion(0, 1, 5, 6);
  ASSERT_EQ(sum(0)->writeAllocSumFile(), E_OK);
  ASSERT_EQ(mem.creates, 1);

  f.lock();
  const int32_t now = allocDataVersion(f.sg.get());
  EXPECT_EQ(now, v + 1) << "the other nodes learn of the file";
  EXPECT_EQ(am->configNumber, now);
  EXPECT_EQ(am->freeInfoConfigNumber, now);
  EXPECT_EQ(am->perPoolP[0]->configNumber, now);
  EXPECT_EQ(am->perPoolP[1]->configNumber, v - 1) << "stale before stays stale";
  EXPECT_EQ(am->recoveryState, RecoveryComplete);
  am->configChange();
  EXPECT_EQ(am->recoveryState, RecoveryComplete);
  EXPECT_EQ(am->nConfigChanges, 0);
  f.unlock();

  f.sg->sgDesc.diskDataVersion++;  // a disk changed
  f.lock();
  am->configChange();
  EXPECT_EQ(am->recoveryState, RecoveryRequired);
  EXPECT_EQ(am->nConfigChanges, 1);
  f.unlock();
}

TEST_F(SumFileTest, OnlyChangedBlocksAreWritten)
{
  ASSERT_EQ(sum(1)->writeAllocSumFile(), E_OK);
  EXPECT_EQ(mem.written.size(), 2u) << "a new file is written whole";
  mem.written.clear();
  ASSERT_EQ(sum(1)->writeAllocSumFile(), E_OK);
  EXPECT_TRUE(mem.written.empty()) << "nothing changed";
  setRegion(1, 5, 9, 9);
  ASSERT_EQ(sum(1)->writeAllocSumFile(), E_OK);
  EXPECT_EQ(mem.written, std::vector<int>{1});
  EXPECT_EQ(sum(1)->lastWrite.nRegs, 1);
  EXPECT_EQ(sum(1)->lastWrite.nBlks, 1);
}

TEST_F(SumFileTest, DamagedBlocksAreRefusedAndTheOthersApply)
{
  for (RegionId r = 0; r < 10; r++)
    setRegion(0, r, 50 + r, 0);
  ASSERT_EQ(sum(0)->writeAllocSumFile(), E_OK);
  struct Case
  {
    const char *what;
    int offset;
    uint32_t value;
    Errno err;
  } cases[] = {
      {"no checksum", 28, AllocSumNoChecksum, E_OK},
      {"wrong magic", 0, 0xA0509014, E_INVAL},
      {"wrong block number", 4, 0, E_INVAL},
      {"wrong region count", 24, 11, E_INVAL},
      {"wrong checksum", 28, 0x43, E_INVAL},
  };
  const std::string good = block(0, 1);
  for (const Case &c : cases)
  {
    std::string &b1 = block(0, 1);
    b1 = good;
    StoreBe64(&b1[32 + 8], 999);  // region 4: what the block would give
    StoreBe32(&b1[28], AllocSumNoChecksum);
    StoreBe32(&b1[c.offset], c.value);
    EXPECT_EQ(readBack(0), c.err) << c.what;
    EXPECT_EQ(freeData(0, 0), 50) << c.what << ": block 0 applied";
    EXPECT_EQ(freeData(0, 9), 59) << c.what << ": block 2 applied";
    EXPECT_EQ(freeData(0, 4), c.err == E_OK ? 999 : -1) << c.what;
  }
  // A negative count is no count the manager wrote.
  std::string &b1 = block(0, 1);
  b1 = good;
  StoreBe64(&b1[32 + 24 + 16], static_cast<uint64_t>(-1));
  StoreBe32(&b1[28], AllocSumNoChecksum);
  EXPECT_EQ(readBack(0), E_INVAL);
  EXPECT_EQ(freeData(0, 5), -1);
}

// The manager's recovery over a damaged file: the damaged block's regions
// are left to the regions' recovery, everything else applies, and the
// recovery itself goes on (it used to fail, and with it every request).
TEST_F(SumFileTest, ADamagedBlockDoesNotFailTheManagersRecovery)
{
  for (RegionId r = 0; r < 10; r++)
    setRegion(0, r, 50 + r, 0);
  for (RegionId r = 0; r < 6; r++)
    setRegion(1, r, 70 + r, 0);
  ASSERT_EQ(sum(0)->writeAllocSumFile(), E_OK);
  ASSERT_EQ(sum(1)->writeAllocSumFile(), E_OK);
  StoreBe32(&block(0, 1)[0], 0xA0509014);
  f.lock();
  for (int pool = 0; pool < 2; pool++)
    for (RegionId r = 0; r < static_cast<RegionId>(am->perPoolP[pool]->nRegionsTotal); r++)
      am->perPoolP[pool]->region(r)->freeData = -1;
  am->allocSumRecoveryState = 0;
  const int readsBefore = allocSumFileReads;
  EXPECT_EQ(am->recoverAllocSumFile(), E_OK);
  EXPECT_EQ(am->allocSumRecoveryState, 2) << "read once, not again at every request";
  EXPECT_EQ(allocSumFileReads - readsBefore, 2) << "pool 1 read after pool 0's damaged block";
  f.unlock();
  EXPECT_EQ(freeData(0, 0), 50);
  EXPECT_EQ(freeData(0, 4), -1) << "the damaged block";
  EXPECT_EQ(freeData(0, 9), 59);
  EXPECT_EQ(freeData(1, 5), 75);
}

TEST_F(SumFileTest, AFileOfTheWrongSizeIsMadeAgainInTheSameWrite)
{
  ASSERT_EQ(sum(0)->writeAllocSumFile(), E_OK);
  const int32_t old = sum(0)->inodeNum;
  mem.files.at(old).fullBlocksShown = 2;
  mem.written.clear();
  ASSERT_EQ(sum(0)->writeAllocSumFile(), E_OK);
  EXPECT_NE(sum(0)->inodeNum, old);
  EXPECT_EQ(f.pools[0].allocSumInode, sum(0)->inodeNum);
  EXPECT_TRUE(mem.files.at(old).marked);
  EXPECT_TRUE(mem.files.at(old).unlinked);
  EXPECT_EQ(mem.written.size(), 3u) << "the new file written whole";
  EXPECT_EQ(descWrites, 3) << "created, destroyed, created";

  // A wrongly sized file that cannot be destroyed is found again by the
  // next pass; the write gives up after three with the destroy's error.
  mem.files.at(sum(0)->inodeNum).fullBlocksShown = 2;
  mem.markErr = E_IO;
  const int32_t stuck = sum(0)->inodeNum;
  EXPECT_EQ(sum(0)->writeAllocSumFile(), E_IO);
  EXPECT_EQ(sum(0)->inodeNum, stuck);
  EXPECT_EQ(f.pools[0].allocSumInode, stuck) << "the descriptor still names it";
  EXPECT_EQ(sum(0)->status, ASumIdle);
  EXPECT_EQ(mem.creates, 2);
  mem.markErr = E_OK;
}

TEST_F(SumFileTest, OneBlockPoolsUseNoWorkers)
{
  f.sg->sgDesc.dataBytesPerFullBlock = AllocSumHeaderLen + 16 * AllocSumRecordLen;
  f.lock();
  sum(0)->resetAllocSumFile();
  f.unlock();
  ASSERT_EQ(sum(0)->writeAllocSumFile(), E_OK);
  ASSERT_EQ(readBack(0), E_OK);
  EXPECT_EQ(mem.ioThreads, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST_F(SumFileTest, DestroyClearsTheDescriptorAndASecondOneReturnsAtOnce)
{
  ASSERT_EQ(sum(0)->writeAllocSumFile(), E_OK);
  const int32_t ino = sum(0)->inodeNum;
  f.lock();
  sum(0)->status = ASumDestroying;
  const int opens = mem.opens;
  EXPECT_EQ(sum(0)->destroyAllocSumFile(), E_OK);
  EXPECT_EQ(mem.opens, opens) << "another destroy runs";
  sum(0)->status = ASumIdle;
  EXPECT_EQ(sum(0)->destroyAllocSumFile(), E_OK);
  f.unlock();
  EXPECT_EQ(sum(0)->inodeNum, -1);
  EXPECT_EQ(f.pools[0].allocSumInode, -1);
  EXPECT_TRUE(mem.files.at(ino).unlinked);
}

// The unlink of a destroyed file must not reach the disk ahead of the
// records before it: the destroy forces the node's log through its last
// record, taking the log's mutex for that alone.  The log here is open for
// append with everything up to its last record already forced, so the
// force is counted and returns at once.
TEST_F(SumFileTest, DestroyForcesTheLogThroughItsLastRecord)
{
  ASSERT_EQ(sum(0)->writeAllocSumFile(), E_OK);
  auto *lf = new LogFile();
  lf->state = LogFile::lfOpenForAppend;
  lf->lastRecLsn = 9;
  lf->highestForceLsn = 9;
  const int forces = lf->nForceCalls;
  f.sg->logFileP = lf;
  f.lock();
  EXPECT_EQ(sum(0)->destroyAllocSumFile(), E_OK);
  f.unlock();
  f.sg->logFileP = nullptr;
  EXPECT_EQ(lf->nForceCalls - forces, 1);
  EXPECT_FALSE(lf->mutex.isLockedByCaller());
  EXPECT_EQ(f.pools[0].allocSumInode, -1);
  lf->state = LogFile::lfNone;
  delete lf;
}

TEST_F(SumFileTest, SkippedWhereTheFileIsNotKept)
{
  ASSERT_EQ(sum(0)->writeAllocSumFile(), E_OK);
  struct Case
  {
    const char *what;
    void (*set)(StripeGroup *, bool);
  } cases[] = {
      {"format below 801", [](StripeGroup *sg, bool on) { sg->sgDesc.curFmtVersion = on ? 800 : 1000; }},
      {"offline check", [](StripeGroup *sg, bool on) { sg->offlineFsckRunning = on ? 1 : 0; }},
      {"panicked", [](StripeGroup *sg, bool on) { sg->panicked = on ? 1 : 0; }},
  };
  for (const Case &c : cases)
  {
    setRegion(0, 1, 5, 5);
    mem.written.clear();
    mem.read.clear();
    c.set(f.sg.get(), true);
    EXPECT_EQ(sum(0)->writeAllocSumFile(), E_OK) << c.what;
    EXPECT_EQ(readBack(0), E_OK) << c.what;
    c.set(f.sg.get(), false);
    EXPECT_TRUE(mem.written.empty()) << c.what;
    EXPECT_TRUE(mem.read.empty()) << c.what;
  }
}

// ---- Deleting a pool's map

// Pool 1 of the manager's file system being deleted, with an inode map and
// an inode file to delete files through.
class PoolDeleteTest : public SumFileTest
{
 protected:
  SGInodeMap inodeMap;
  FileSystem *fs = nullptr;
  std::unique_ptr<SGAllocSet> set;

  void SetUp() override
  {
    SumFileTest::SetUp();
    fs = new FileSystem;
    fs->inodeMapP = &inodeMap;
    // Never opened here: the pools deleted in these tests have no map file.
    fs->inodeFileP = reinterpret_cast<LLOpenFile *>(&inodeMap);
    f.sg->fsP = fs;
    set.reset(new SGAllocSet(f.sg.get()));
    f.pools[1].allocMapInode = -1;
  }
  void TearDown() override
  {
    f.sg->fsP = nullptr;
    delete fs;
    set.reset();
    SumFileTest::TearDown();
  }
};

TEST_F(PoolDeleteTest, OnlyAPoolBeingDeletedOnTheManagerIsTouched)
{
  const int32_t v = f.sg->sgDesc.diskDataVersion;
  EXPECT_EQ(set->destroyAllocMap(1), E_OK);
  EXPECT_EQ(f.pools[1].poolStatus, PoolValid) << "not being deleted";
  f.pools[1].poolStatus = PoolBeingDeleted;
  testMgr = NodeAddr(5);
  EXPECT_EQ(set->completeDeletePools(), E_OK);
  EXPECT_EQ(f.pools[1].poolStatus, PoolBeingDeleted) << "not the file system manager";
  testMgr = f.sg->myAddr;
  f.sg->fsP = nullptr;
  EXPECT_EQ(set->destroyAllocMap(1), E_OK);
  EXPECT_EQ(f.pools[1].poolStatus, PoolBeingDeleted) << "no inode map";
  f.sg->fsP = fs;
  EXPECT_EQ(f.sg->sgDesc.diskDataVersion, v);
  EXPECT_EQ(descWrites, 0);

  EXPECT_EQ(set->completeDeletePools(), E_OK);
  EXPECT_EQ(f.pools[1].poolStatus, PoolNotInUse) << "no map file: straight to not in use";
  EXPECT_EQ(f.sg->sgDesc.diskDataVersion, v + 1);
  EXPECT_EQ(descWrites, 1);
}

TEST_F(PoolDeleteTest, ADeletionCutShortAfterTheSummaryFileIsFinishedLater)
{
  ASSERT_EQ(sum(1)->writeAllocSumFile(), E_OK);
  const int32_t ino = f.pools[1].allocSumInode;
  ASSERT_NE(ino, -1);
  f.pools[1].poolStatus = PoolBeingDeleted;
  TriggerPoint::arm("IntrDestroyAllocMap2", 1);
  EXPECT_EQ(set->completeDeletePools(), E_INTR);
  TriggerPoint::arm("IntrDestroyAllocMap2", -1);
  EXPECT_EQ(f.pools[1].allocSumInode, -1);
  EXPECT_TRUE(mem.files.at(ino).unlinked);
  EXPECT_EQ(f.pools[1].poolStatus, PoolBeingDeleted);

  EXPECT_EQ(set->completeDeletePools(), E_OK);
  EXPECT_EQ(f.pools[1].poolStatus, PoolNotInUse);
}

// The stripe group's deletion of disks reaches the set through its
// service: without a set nothing is looked at; with one, the pool being
// deleted is finished.
TEST_F(PoolDeleteTest, TheStripeGroupsServiceReachesTheSet)
{
  f.pools[1].poolStatus = PoolBeingDeleted;
  ASSERT_EQ(f.sg->allocSetP.get(), nullptr);
  EXPECT_EQ(sgDiskDeleteCalls.completeDeletePools(f.sg.get()), E_OK);
  EXPECT_EQ(f.pools[1].poolStatus, PoolBeingDeleted);
  f.sg->allocSetP = set.get();
  EXPECT_EQ(sgDiskDeleteCalls.completeDeletePools(f.sg.get()), E_OK);
  f.sg->allocSetP = nullptr;
  EXPECT_EQ(f.pools[1].poolStatus, PoolNotInUse);
  EXPECT_EQ(descWrites, 1);
}

}  // namespace
