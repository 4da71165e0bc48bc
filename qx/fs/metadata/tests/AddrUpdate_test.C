// A file's data blocks on two file-backed disks with the recovery log
// open (the block map fixture's geometry: 32 inode slots, 1361 slots per
// indirect block, one replica, 32 subblocks per block): blocks allocated
// and recorded one at a time, in batches and in pairs (also with a
// snapshot's file), read back by a fresh open of the file after the log
// was replayed onto the disks, also when the node was killed right after a
// change was logged.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <utility>
#include <vector>

#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/fs/alloc/RepairPlacement.h"
#include "qx/fs/metadata/AddrUpdateRoad.h"
#include "qx/fs/metadata/FreesTail.h"
#include "qx/fs/metadata/IndirectUpdate.h"
#include "qx/fs/metadata/IndirectUpdateChain.h"
#include "qx/fs/metadata/NewSpaceTail.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/fs/metadata/tests/blockMapRoadFixture.h"
#include "qx/fs/metadata/tests/metaNodeBeginFault.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "tests/support/Eventually.h"

namespace {

using namespace blockmaptest;

const int kSub = kBlock / 512;  // subblocks of a data block

// The file allocator's block allocator, recording the log position each
// freed block carries.
class FreeRecorder : public ScriptedBlockAllocator
{
 public:
  using ScriptedBlockAllocator::ScriptedBlockAllocator;
  std::vector<std::pair<RepDiskAddr, int64_t>> freed;
  Errno dealloc(const fsDiskAddr &da, int64_t lsn, int flags) override
  {
    freed.emplace_back(da, lsn);
    return ScriptedBlockAllocator::dealloc(da, lsn, flags);
  }
};

class AddrUpdate : public BlockMapRoad
{
 protected:
  FreeRecorder *rec = nullptr;

  void SetUp() override
  {
    BlockMapRoad::SetUp();
    // No allocator exists yet that could hold on to the fixture's map.
    delete fileMap;
    rec = new FreeRecorder(d.sg, kFileMapStart, kDiskBytes / 512 - kFileMapStart, 1);
    fileMap = rec;
    fileBlockAllocatorP = fileMap;
  }

  void TearDown() override
  {
    releaseAllocators();
    BlockMapRoad::TearDown();
  }

  // The files' data allocators go back before the files leave.
  void releaseAllocators()
  {
    for (OpenFile *fP : opened)
      fP->metadata.clearFileAllocators();
  }

  std::vector<int> replay()
  {
    releaseAllocators();
    return replayTypes();
  }

  // A new full block for data block b, the file grown to end with it.
  fsDiskAddr writeBlock(FileMetadata &m, int64_t b)
  {
    fsDiskAddr a;
    EXPECT_EQ(m.allocDataBlock(kSub, &a), E_OK);
    EXPECT_EQ(a.nSubblocks, kSub);
    (void)m.setFileSizeIfBigger((b + 1) * kBlock, b, 1);
    EXPECT_EQ(m.updateDataBlockDiskAddr(b, nullptr, a, 0, nullptr), E_OK);
    return a;
  }

  static fsDiskAddr lookup(FileMetadata &m, int64_t b)
  {
    fsDiskAddr a;
    EXPECT_EQ(m.retrieveDataBlockDiskAddr(b, nullptr, &a, nullptr, 0), E_OK);
    return a;
  }

  static fsDiskAddr full(int64_t sector)
  {
    fsDiskAddr a;
    static_cast<RepDiskAddr &>(a) = on1(sector);
    a.nSubblocks = kSub;
    return a;
  }
};

std::vector<int> repeat(std::vector<int> v, int n)
{
  std::vector<int> out;
  for (int i = 0; i < n; i++)
    out.insert(out.end(), v.begin(), v.end());
  return out;
}

TEST_F(AddrUpdate, WriteRoadLogsEveryChangeAndAFreshOpenFindsTheBlocks)
{
  FileMetadata &m = openFile(1);
  std::vector<fsDiskAddr> got;
  for (int64_t b = 0; b <= 40; b++)
  {
    SCOPED_TRACE(b);
    const uint64_t v = m.inode.objectVersion;
    got.push_back(writeBlock(m, b));
    // In the inode: the pointer record and the size record each carry a
    // new version.
    if (b < 32)
    {
      EXPECT_EQ(m.inode.objectVersion, v + 2);
    }
  }
  EXPECT_EQ(m.getIndirectionLevel(), 2);
  EXPECT_EQ(m.inode.nFullBlocks, 41);
  EXPECT_EQ(m.dataAllocP != 0, true);

  // The same address again changes nothing and logs nothing.
  const uint64_t v = m.inode.objectVersion;
  ASSERT_EQ(m.updateDataBlockDiskAddr(40, &got[40], got[40], 0, nullptr), E_OK);
  EXPECT_EQ(m.inode.objectVersion, v);
  EXPECT_EQ(m.inode.nFullBlocks, 41);
  m.clearFileAllocators();
  EXPECT_EQ(m.dataAllocP, 0u);

  // 32 and 43 per block in the inode; the raise (a new block 0, one 41
  // per inode slot, the level); 40 and 43 per block in block 0.
  std::vector<int> want = repeat({32, 43}, 32);
  want.push_back(30);
  for (int i = 0; i < 32; i++)
    want.push_back(41);
  want.push_back(36);
  for (int v2 : repeat({40, 43}, 9))
    want.push_back(v2);
  EXPECT_EQ(replay(), want);

  FileMetadata &f = reopen();
  EXPECT_EQ(f.getIndirectionLevel(), 2);
  EXPECT_EQ(f.inode.nFullBlocks, 41);
  EXPECT_EQ(f.getFileSize(), 41 * kBlock);
  for (int64_t b = 0; b <= 40; b++)
    EXPECT_EQ(lookup(f, b), got[static_cast<size_t>(b)]) << b;
  EXPECT_TRUE(lookup(f, 41).isNULL());
}

// The inode written after its updates holds what they logged.
TEST_F(AddrUpdate, AWrittenInodeCarriesTheNewAddresses)
{
  FileMetadata &m = openFile(1);
  std::vector<fsDiskAddr> got;
  for (int64_t b = 0; b < 10; b++)
    got.push_back(writeBlock(m, b));
  ASSERT_EQ(m.writeInode(nullptr, 0), E_OK);
  FileMetadata &f = reopen();
  EXPECT_EQ(f.inode.nFullBlocks, 10);
  EXPECT_EQ(f.getFileSize(), 10 * kBlock);
  EXPECT_EQ(f.inode.objectVersion, m.inode.objectVersion);
  for (int64_t b = 0; b < 10; b++)
    EXPECT_EQ(lookup(f, b), got[static_cast<size_t>(b)]) << b;
}

// The module is asked to refresh its copy of the inode at the end of every
// update, single or batch, that leaves the inode dirty; not after one that
// finds the inode clean.
std::vector<std::pair<FileMetadata *, int>> osNodeRefreshes;

TEST_F(AddrUpdate, TheModuleRefreshesAnInodeAnUpdateLeftDirty)
{
  FileMetadata::osNodeRefreshHookP = [](FileMetadata *fmP, int flags) { osNodeRefreshes.emplace_back(fmP, flags); };
  osNodeRefreshes.clear();
  FileMetadata &m = openFile(1);
  const fsDiskAddr a = writeBlock(m, 0);
  EXPECT_EQ(osNodeRefreshes, (std::vector<std::pair<FileMetadata *, int>>{{&m, 8}}));
  ASSERT_EQ(m.writeInode(nullptr, 0), E_OK);
  ASSERT_EQ(m.inodeDirtyCount, 0u);
  osNodeRefreshes.clear();
  ASSERT_EQ(m.updateDataBlockDiskAddr(0, &a, a, 0, nullptr), E_OK);
  EXPECT_TRUE(osNodeRefreshes.empty()) << "nothing changed, the inode is clean";

  FileMetadata &f = openFile(2);
  ASSERT_EQ(f.intendModifyIndirect(0, 1), E_OK);
  (void)f.setFileSizeIfBigger(2 * kBlock, 1, 1);
  IndirectUpdate ups[2] = {{0, full(100000)}, {1, full(100032)}};
  IndirectUpdate *ptrs[2] = {&ups[0], &ups[1]};
  int index = 0;
  osNodeRefreshes.clear();
  ASSERT_EQ(f.updateDataBlockDiskAddrBatch(ptrs, &index, 1), E_OK);
  EXPECT_EQ(index, 2);
  EXPECT_EQ(osNodeRefreshes, (std::vector<std::pair<FileMetadata *, int>>{{&f, 8}}));
  FileMetadata::osNodeRefreshHookP = nullptr;
}

// An inode whose own record went with a disk deleted as lost can log no
// change of the pointers it holds: the change is refused as lost data and
// the map is left as it was, rather than the daemon stopping on it.
TEST_F(AddrUpdate, AnInodeWhoseRecordIsOnNoDiskTakesNoPointerChange)
{
  FileMetadata &m = openFile(1);
  const fsDiskAddr a = writeBlock(m, 0);
  fsDiskAddr b;
  ASSERT_EQ(m.allocDataBlock(kSub, &b), E_OK);
  (void)m.setFileSizeIfBigger(2 * kBlock, 1, 1);
  const RepDiskAddr kept = m.inodeDAm.recDA;
  m.inodeDAm.recDA = RepDiskAddr();
  EXPECT_EQ(m.updateDataBlockDiskAddr(1, nullptr, b, 0, nullptr), E_DATA_LOST);
  m.inodeDAm.recDA = kept;
  EXPECT_TRUE(lookup(m, 1).isNULL()) << "nothing stored for the refused change";
  EXPECT_TRUE(lookup(m, 0).compAddr(a));
}

TEST_F(AddrUpdate, FragmentsAndFreedLastBlocksKeepSizeAndCountInLine)
{
  FileMetadata &m = openFile(1, {3000, 3032, 3064}, 3 * kBlock);
  m.inode.nFullBlocks = 3;
  // A fragment of 8 subblocks as the new last block: not a full block.
  fsDiskAddr frag;
  ASSERT_EQ(m.allocDataBlock(8, &frag), E_OK);
  (void)m.setFileSizeIfBigger(3 * kBlock + 4000, 3, 1);
  ASSERT_EQ(m.updateDataBlockDiskAddr(3, nullptr, frag, 0, nullptr), E_OK);
  EXPECT_EQ(m.inode.nFullBlocks, 3);
  EXPECT_EQ(m.getLastBlockSubblocks(), 8);
  EXPECT_EQ(lookup(m, 3).nSubblocks, 8);
  // A block moved to another full block: the count stays.
  ASSERT_EQ(m.updateDataBlockDiskAddr(1, nullptr, full(5000), 0, nullptr), E_OK);
  EXPECT_EQ(m.inode.nFullBlocks, 3);
  // A full block freed.
  ASSERT_EQ(m.updateDataBlockDiskAddr(0, nullptr, fsDiskAddr(), 0, nullptr), E_OK);
  EXPECT_EQ(m.inode.nFullBlocks, 2);
  // The last block freed: no subblocks, the size logged ends before it.
  ASSERT_EQ(m.updateDataBlockDiskAddr(3, &frag, fsDiskAddr(), 0, nullptr), E_OK);
  EXPECT_EQ(m.getLastBlockSubblocks(), 0);
  EXPECT_EQ(m.inode.nFullBlocks, 2);
  // Through a descriptor the caller holds: the cached slot changes and
  // nothing is logged.
  indBlockDesc *ibdP = nullptr;
  ASSERT_EQ(m.accessIndirectBlock(2, 1, &ibdP), E_OK);
  const int64_t lsn = lf->getLastLsn();
  ASSERT_EQ(m.updateDataBlockDiskAddr(2, nullptr, full(7000), 0, ibdP), E_OK);
  m.releaseIndirectBlock(ibdP);
  EXPECT_EQ(lf->getLastLsn(), lsn);
  EXPECT_EQ(lookup(m, 2), full(7000));
  EXPECT_EQ(replay(), repeat({32, 43}, 4));

  FileMetadata &f = reopen();
  EXPECT_EQ(f.getFileSize(), 3 * kBlock);
  EXPECT_EQ(f.inode.nFullBlocks, 2);
  EXPECT_EQ(f.getLastBlockSubblocks(), 0);
  EXPECT_TRUE(lookup(f, 0).isNULL());
  EXPECT_EQ(lookup(f, 1), full(5000));
  EXPECT_EQ(lookup(f, 2), full(3064));
}

// The old space's frees of a change whose segments another thread has
// for the first holds (busyHolds of them): the change gives its updates
// up, waits and holds again until the frees are held, and ends its
// compound with them.  Held once only, the frees were left to the queue,
// and a death after another thread's force wrote the change left the old
// block owned by no file.
class BusyFrees : public FreesTail
{
 public:
  BusyFrees(FileMetadata *m, int busy) : fmP(m), busyHolds(busy), rsv(m->ofP->sgP->logFileP.get(), SnapFileSizeChangeLogRec)
  {
    EXPECT_EQ(rsv.take(1), E_OK);
  }
  bool hold() override
  {
    held = ++holds > busyHolds;
    return held;
  }
  Errno append(int64_t *lastLsnP) override
  {
    EXPECT_TRUE(held);
    appended++;
    Errno err = E_OK;
    *lastLsnP = appendSizeRecord(fmP, fmP->ofP->sgP->logFileP.get(), EndCompoundRec, fmP->inode.fileSize, &err);
    if (err == E_OK)
      rsv.used();
    return err;
  }
  void release() override { held = false; }
  bool missedBusy() const override { return !held; }
  void waitForBusy() override
  {
    EXPECT_FALSE(held);
    waits++;
  }
  void prepareFrees(StripeGroup *, const fsDiskAddr *, int) override {}
  void finish() override {}
  void renew() override {}
  void split(const fsDiskAddr &a, fsDiskAddr *freedP, fsDiskAddr *leftP, int) const override
  {
    *freedP = a;
    leftP->setNULL();
  }

  FileMetadata *fmP;
  int busyHolds;
  LogReservation rsv;  // the record append writes
  int holds = 0, waits = 0, appended = 0;
  bool held = false;
};

TEST_F(AddrUpdate, TheOldSpacesFreesOfAChangeWaitForTheirBusySegments)
{
  for (int busy : {0, 1, CompoundTail::BusyTries + 1})
  {
    SCOPED_TRACE("busy for " + std::to_string(busy) + " holds");
    FileMetadata &m = openFile(1, {3000, 3032}, 2 * kBlock);
    m.inode.nFullBlocks = 2;
    const fsDiskAddr old = lookup(m, 1);
    BusyFrees frees(&m, busy);
    ASSERT_EQ(m.updateDataBlockDiskAddr(1, &old, full(5000), 0, nullptr, &frees), E_OK);
    EXPECT_EQ(frees.waits, busy);
    EXPECT_EQ(frees.holds, busy + 1);
    EXPECT_EQ(frees.appended, 1);
    EXPECT_FALSE(frees.held);
    EXPECT_EQ(lookup(m, 1), full(5000));
    // The pointer change, the size and the frees' record in one compound.
    EXPECT_EQ(replay(), std::vector<int>({32, 43, 43}));
    EXPECT_EQ(lookup(reopen(), 1), full(5000));
  }
}

// A moved indirect block's new place, taken in memory only, whose
// segments another thread has for the first holds (busyHolds of them): the
// pointer change waits and holds again, and carries the allocation in its
// own compound (a size record stands for it here); busy through every try
// it is logged ahead instead.  Without it nothing logged the new place
// before the pointer change reached the disk.
class BusyNewSpace : public NewSpaceTail
{
 public:
  BusyNewSpace(FileMetadata *m, int busy) : fmP(m), busyHolds(busy), rsv(m->ofP->sgP->logFileP.get(), SnapFileSizeChangeLogRec)
  {
    EXPECT_EQ(rsv.take(1), E_OK);
  }
  void prepare(StripeGroup *, const fsDiskAddr &) override {}
  bool pending() const override { return true; }
  bool hold() override
  {
    held = ++holds > busyHolds;
    return held;
  }
  Errno append(int64_t *lastLsnP) override { return appendAs(EndCompoundRec, lastLsnP); }
  Errno appendContinued(int64_t *lastLsnP) override { return appendAs(ContCompoundRec, lastLsnP); }
  void release() override { held = false; }
  bool missedBusy() const override { return !held; }
  void waitForBusy() override
  {
    EXPECT_FALSE(held);
    waits++;
  }
  Errno commitRest() override
  {
    loggedAhead++;
    return E_OK;
  }
  Errno appendAs(int kind, int64_t *lastLsnP)
  {
    EXPECT_TRUE(held);
    appended++;
    Errno err = E_OK;
    *lastLsnP = appendSizeRecord(fmP, fmP->ofP->sgP->logFileP.get(), kind, fmP->inode.fileSize, &err);
    if (err == E_OK)
      rsv.used();
    return err;
  }

  FileMetadata *fmP;
  int busyHolds;
  LogReservation rsv;
  int holds = 0, waits = 0, appended = 0, loggedAhead = 0;
  bool held = false;
};

TEST_F(AddrUpdate, AMovedIndirectBlocksNewPlaceIsLoggedInItsPointerChange)
{
  struct Case
  {
    int busy;
    bool withFrees;
    int waits, appended, loggedAhead;
    std::vector<int> records;
  };
  const int tries = CompoundTail::BusyTries;
  const std::vector<Case> cases = {
    {0, false, 0, 1, 0, {34, 43}},
    {1, false, 1, 1, 0, {34, 43}},
    {0, true, 0, 1, 0, {34, 43, 43}},
    {tries + 1, false, tries - 1, 0, 1, {34}},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE("busy for " + std::to_string(c.busy) + (c.withFrees ? " with frees" : ""));
    FileMetadata &m = openFile(2, {0, 0, 0, 0}, 0);
    const RepDiskAddr a = on1(20000);
    {
      // Their log reservations go back before the log is replayed.
      BusyNewSpace alloc(&m, c.busy);
      std::unique_ptr<BusyFrees> frees(c.withFrees ? new BusyFrees(&m, 0) : nullptr);
      ASSERT_EQ(m.updateChildPointer(1, 3, a, frees.get(), &alloc), E_OK);
      EXPECT_EQ(alloc.waits, c.waits);
      EXPECT_EQ(alloc.appended, c.appended);
      EXPECT_EQ(alloc.loggedAhead, c.loggedAhead);
      EXPECT_FALSE(alloc.held);
      EXPECT_EQ(frees ? frees->appended : 1, 1);
    }
    EXPECT_EQ(slotOf(m, m.pseudoIbdP.get(), 3), a);
    EXPECT_EQ(replay(), c.records);
  }
}

TEST_F(AddrUpdate, OffTheMetanodeTheChangeIsQueuedAndNotLogged)
{
  FileMetadata &m = openFile(1, {3000}, kBlock);
  mnodeStatusAnswerP = [](const OpenFile *, int mask) { return (mask & MN_NOT) != 0; };
  const int dirtyBefore = m.dirtyIndBufs;
  const uint64_t v = m.inode.objectVersion;
  const int64_t lsnBefore = lf->getLastLsn();
  // The count says no block yet: a freed block leaves it alone.
  ASSERT_EQ(m.updateDataBlockDiskAddr(0, nullptr, fsDiskAddr(), 0, nullptr), E_OK);
  EXPECT_EQ(m.inode.nFullBlocks, 0);
  ASSERT_EQ(m.updateDataBlockDiskAddr(1, nullptr, full(3032), 0, nullptr), E_OK);
  EXPECT_EQ(m.inode.nFullBlocks, 1);
  EXPECT_EQ(m.dirtyIndBufs, dirtyBefore);
  EXPECT_EQ(m.inode.objectVersion, v);
  SXPtr<IndirectUpdateChunk> head;
  head.setStored(m.indirectUpdateChainP);
  ASSERT_NE(head.get(), nullptr);
  ASSERT_EQ(head->count, 2);
  EXPECT_EQ(head->updates[0].blockNum, 0);
  EXPECT_TRUE(head->updates[0].newAddr.isNULL());
  EXPECT_EQ(head->updates[1].blockNum, 1);
  EXPECT_EQ(head->updates[1].newAddr, on1(3032));
  EXPECT_EQ(m.dirtyIndirectUpdates, 1);

  // Not waiting for a busy queue: 308 and nothing changed.
  m.indirectUpdateMutex.acquire();
  EXPECT_EQ(m.updateDataBlockDiskAddr(2, nullptr, full(3064), 8, nullptr), 308);
  m.indirectUpdateMutex.release();
  EXPECT_TRUE(lookup(m, 2).isNULL());
  EXPECT_EQ(head->count, 2);
  EXPECT_EQ(lf->getLastLsn(), lsnBefore);
  m.indirectUpdateChainP = m.indirectUpdateChainTailP = 0;
  IndirectUpdateChunk::free(head.get());
}

// The child of the crash test below: on the parent's disks, 28 blocks
// written, then the trigger armed for the 10th change from there (block
// 37, past the level raise); each block's sector goes to the file the
// parent names.
TEST_F(AddrUpdate, KilledAfterAddressChangeChild)
{
  const char *out = getenv("KOVA_BLOCKMAP_OUT");
  if (getenv("KOVA_BLOCKMAP_CHILD") == nullptr || out == nullptr)
    GTEST_SKIP() << "run by KilledAfterAddressChangeReplaysToTheLoggedMap";
  FileMetadata &m = openFile(1);
  FILE *f = fopen(out, "w");
  ASSERT_NE(f, nullptr);
  for (int64_t b = 0; b < 40; b++)
  {
    if (b == 28)
      TriggerPoint::arm("IndirectPtrChangeForceAndKill", 10);
    fsDiskAddr a;
    ASSERT_EQ(m.allocDataBlock(kSub, &a), E_OK);
    fprintf(f, "%d %llu\n", a.da[0].getDiskNum(), static_cast<unsigned long long>(a.da[0].getSector()));
    fflush(f);
    (void)m.setFileSizeIfBigger((b + 1) * kBlock, b, 1);
    ASSERT_EQ(m.updateDataBlockDiskAddr(b, nullptr, a, 0, nullptr), E_OK);
  }
  fclose(f);
  ADD_FAILURE() << "the daemon was not stopped";
}

TEST_F(AddrUpdate, KilledAfterAddressChangeReplaysToTheLoggedMap)
{
  closeAll();
  d.formatLog(12, {1, 2});  // a fresh log for the child
  d.tearDown(false);
  std::string out = paths[0] + ".sectors";
  std::string env = "KOVA_BLOCKMAP_CHILD=" + paths[0] + " " + paths[1];
  setenv("KOVA_BLOCKMAP_OUT", out.c_str(), 1);
  int status = runChildTest(env, "AddrUpdate.KilledAfterAddressChangeChild");
  unsetenv("KOVA_BLOCKMAP_OUT");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), EXIT_TRIGGER);
  std::vector<fsDiskAddr> sectors;
  FILE *f = fopen(out.c_str(), "r");
  ASSERT_NE(f, nullptr);
  int disk = 0;
  unsigned long long s = 0;
  while (fscanf(f, "%d %llu", &disk, &s) == 2)
  {
    fsDiskAddr a;
    a.append(DiskAddr96(static_cast<uint32_t>(disk), s));
    a.nSubblocks = kSub;
    sectors.push_back(a);
  }
  fclose(f);
  unlink(out.c_str());
  ASSERT_EQ(sectors.size(), 38u);

  openDisks(false, false);
  ReplayResult r = replayLog(d.sg, d.logAddr({1, 2}), true);
  EXPECT_EQ(r.openErr, E_OK);
  EXPECT_EQ(r.recoverErr, E_OK);
  lf = openAppend(d.sg, d.logAddr({1, 2}), 7);
  ASSERT_NE(lf, nullptr);
  FileMetadata &m = reopen();
  EXPECT_EQ(m.getIndirectionLevel(), 2);
  EXPECT_EQ(m.getFileSize(), 38 * kBlock);
  EXPECT_EQ(m.inode.nFullBlocks, 38);
  for (size_t b = 0; b < sectors.size(); b++)
    EXPECT_EQ(lookup(m, static_cast<int64_t>(b)), sectors[b]) << b;
  EXPECT_TRUE(lookup(m, 38).isNULL());
}

TEST_F(AddrUpdate, BatchesFillOneRecordPerIndirectBlock)
{
  FileMetadata &m = openFile(2);
  ASSERT_EQ(m.intendModifyIndirect(0, 1), E_OK);
  ASSERT_EQ(m.intendModifyIndirect(1361, 1), E_OK);
  (void)m.setFileSizeIfBigger(1400 * kBlock, 1399, 1);
  std::vector<IndirectUpdate> ups;
  for (int64_t b = 0; b < 300; b++)
    ups.push_back(IndirectUpdate{b, full(100000 + 32 * b)});
  // Two more across the boundary of level-1 blocks 0 and 1.
  ups.push_back(IndirectUpdate{1360, full(200000)});
  ups.push_back(IndirectUpdate{1361, full(200032)});
  std::vector<IndirectUpdate *> ptrs;
  for (IndirectUpdate &u : ups)
    ptrs.push_back(&u);
  const int last = static_cast<int>(ptrs.size()) - 1;

  // 18 bytes an entry (slot, count, one 12-byte address): 226 fit while
  // 32 bytes are left of 4096.
  int index = 0;
  ASSERT_EQ(m.updateDataBlockDiskAddrBatch(ptrs.data(), &index, last), E_OK);
  EXPECT_EQ(index, 226);
  ASSERT_EQ(m.updateDataBlockDiskAddrBatch(ptrs.data(), &index, last), E_OK);
  EXPECT_EQ(index, 301);  // stops at the next indirect block
  ASSERT_EQ(m.updateDataBlockDiskAddrBatch(ptrs.data(), &index, last), E_OK);
  EXPECT_EQ(index, 302);
  EXPECT_EQ(m.inode.nFullBlocks, 302);
  // Applied again: nothing changes, nothing is logged.
  index = 0;
  ASSERT_EQ(m.updateDataBlockDiskAddrBatch(ptrs.data(), &index, 10), E_OK);
  EXPECT_EQ(index, 11);

  std::vector<int> types = replay();
  // The two level-1 blocks' creation, then three batches.
  ASSERT_GE(types.size(), 6u);
  EXPECT_EQ(std::vector<int>(types.end() - 6, types.end()), repeat({49, 43}, 3));
  FileMetadata &f = reopen();
  EXPECT_EQ(f.inode.nFullBlocks, 302);
  for (const IndirectUpdate &u : ups)
    EXPECT_EQ(lookup(f, u.blockNum), u.newAddr) << u.blockNum;
}

// The child of the batch crash test below: 300 queued updates of one
// indirect block, the node stopped after the second batch record.
TEST_F(AddrUpdate, KilledAfterBatchChild)
{
  if (getenv("KOVA_BLOCKMAP_CHILD") == nullptr || getenv("KOVA_BLOCKMAP_OUT") == nullptr)
    GTEST_SKIP() << "run by KilledAfterBatchReplaysBothBatches";
  FileMetadata &m = openFile(2);
  ASSERT_EQ(m.intendModifyIndirect(0, 1), E_OK);
  (void)m.setFileSizeIfBigger(300 * kBlock, 299, 1);
  std::vector<IndirectUpdate> ups;
  for (int64_t b = 0; b < 300; b++)
    ups.push_back(IndirectUpdate{b, full(100000 + 32 * b)});
  std::vector<IndirectUpdate *> ptrs;
  for (IndirectUpdate &u : ups)
    ptrs.push_back(&u);
  TriggerPoint::arm("IndirectPtrBatchChangeForceAndKill", 2);
  int index = 0;
  while (index < 300)
    ASSERT_EQ(m.updateDataBlockDiskAddrBatch(ptrs.data(), &index, 299), E_OK);
  ADD_FAILURE() << "the daemon was not stopped";
}

TEST_F(AddrUpdate, KilledAfterBatchReplaysBothBatches)
{
  closeAll();
  d.formatLog(12, {1, 2});
  d.tearDown(false);
  std::string env = "KOVA_BLOCKMAP_CHILD=" + paths[0] + " " + paths[1];
  setenv("KOVA_BLOCKMAP_OUT", "-", 1);
  int status = runChildTest(env, "AddrUpdate.KilledAfterBatchChild");
  unsetenv("KOVA_BLOCKMAP_OUT");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), EXIT_TRIGGER);

  openDisks(false, false);
  ReplayResult r = replayLog(d.sg, d.logAddr({1, 2}), true);
  EXPECT_EQ(r.openErr, E_OK);
  EXPECT_EQ(r.recoverErr, E_OK);
  lf = openAppend(d.sg, d.logAddr({1, 2}), 7);
  ASSERT_NE(lf, nullptr);
  FileMetadata &m = reopen();
  EXPECT_EQ(m.inode.nFullBlocks, 300);
  for (int64_t b = 0; b < 300; b++)
    EXPECT_EQ(lookup(m, b), full(100000 + 32 * b)) << b;
}

TEST_F(AddrUpdate, PairedUpdatesLogBothSidesAndFreeWithTheLastPosition)
{
  FileMetadata &m = openFile(2);
  for (int64_t b = 0; b < 4; b++)
    (void)writeBlock(m, b);
  const fsDiskAddr old1 = lookup(m, 1), old2 = lookup(m, 2);
  OpenFile *fP = m.ofP.get();
  const int64_t freeBefore = freeSubblocks();
  rec->freed.clear();

  // Two blocks of one indirect block trade places with new blocks.
  int64_t lastLsn = 0;
  ASSERT_EQ(FileMetadata::doubleUpdateDiskAddr(fP, 1, old1, full(300000), fP, 2, old2, full(300032), &lastLsn), E_OK);
  EXPECT_GT(lastLsn, 0);
  ASSERT_EQ(rec->freed.size(), 2u);
  EXPECT_EQ(rec->freed[0], std::make_pair(static_cast<const RepDiskAddr &>(old1), lastLsn));
  EXPECT_EQ(rec->freed[1], std::make_pair(static_cast<const RepDiskAddr &>(old2), lastLsn));
  EXPECT_EQ(freeSubblocks(), freeBefore + 2 * kSub);
  EXPECT_EQ(m.inode.nFullBlocks, 4);

  // One side unchanged: only the other side's old block is freed.
  rec->freed.clear();
  const fsDiskAddr old3 = lookup(m, 3);
  ASSERT_EQ(FileMetadata::doubleUpdateDiskAddr(fP, 1, full(300000), full(300000), fP, 3, old3, full(300064),
                                               &lastLsn),
            E_OK);
  ASSERT_EQ(rec->freed.size(), 1u);
  EXPECT_EQ(rec->freed[0].first, static_cast<const RepDiskAddr &>(old3));

  // Blocks in two indirect blocks.
  ASSERT_EQ(FileMetadata::doubleUpdateDiskAddr(fP, 0, fsDiskAddr(), full(300096), fP, 1361, fsDiskAddr(),
                                               full(300128), &lastLsn),
            E_OK);

  std::vector<int> types = replay();
  // Both sides are logged even when one did not change; block 1361's
  // level-1 block is made on the way (39, then 34 in the inode).
  ASSERT_GE(types.size(), 11u);
  EXPECT_EQ(std::vector<int>(types.end() - 11, types.end()),
            (std::vector<int>{40, 40, 43, 40, 40, 43, 39, 34, 40, 40, 43}));
  FileMetadata &f = reopen();
  EXPECT_EQ(lookup(f, 1), full(300000));
  EXPECT_EQ(lookup(f, 2), full(300032));
  EXPECT_EQ(lookup(f, 3), full(300064));
  EXPECT_EQ(lookup(f, 0), full(300096));
  EXPECT_EQ(lookup(f, 1361), full(300128));
}

// Two blocks of one file trading places with new ones (a directory block
// split in two), their old space's frees given to a tail whose segments
// another thread has for the first holds: the pair waits and holds again,
// and its compound ends with the frees, nothing of them left to the
// queue.  Left to it, a death after a force of the pair left the old
// blocks owned by no file, whichever node replayed the log.
TEST_F(AddrUpdate, PairedUpdatesEndTheirCompoundWithTheOldSpacesFrees)
{
  for (int busy : {0, 1})
  {
    SCOPED_TRACE("busy for " + std::to_string(busy) + " holds");
    FileMetadata &m = openFile(2);
    for (int64_t b = 0; b < 3; b++)
      (void)writeBlock(m, b);
    const fsDiskAddr old1 = lookup(m, 1), old2 = lookup(m, 2);
    rec->freed.clear();
    BusyFrees frees(&m, busy);
    int64_t lastLsn = 0;
    ASSERT_EQ(FileMetadata::doubleUpdateDiskAddr(m.ofP.get(), 1, old1, full(300000), m.ofP.get(), 2, old2,
                                                 full(300032), &lastLsn, nullptr, nullptr, &frees),
              E_OK);
    EXPECT_EQ(frees.waits, busy);
    EXPECT_EQ(frees.appended, 1);
    EXPECT_FALSE(frees.held);
    EXPECT_TRUE(rec->freed.empty());
    // Both pointer changes, the size and the frees' record in one compound.
    std::vector<int> types = replay();
    ASSERT_GE(types.size(), 4u);
    EXPECT_EQ(std::vector<int>(types.end() - 4, types.end()), (std::vector<int>{40, 40, 43, 43}));
    FileMetadata &f = reopen();
    EXPECT_EQ(lookup(f, 1), full(300000));
    EXPECT_EQ(lookup(f, 2), full(300032));
  }
}

// A block moving from the live file into its snapshot, then from that
// snapshot (pointers in the inode) into an older one (pointers in an
// indirect block): only the live file's size and count are logged and
// kept, nothing is freed, and each pair is replayed whole.
TEST_F(AddrUpdate, PairedUpdatesWithASnapshotSideLogTheLiveFileAlone)
{
  FileMetadata &live = openFile(1);
  for (int64_t b = 0; b < 3; b++)
    (void)writeBlock(live, b);
  const fsDiskAddr moved = lookup(live, 2);
  FileMetadata &snap2 = openSnapshotFile(2, 1, {200000}, 3 * kBlock, 1);
  FileMetadata &snap1 = openSnapshotFile(1, 2, {}, 3 * kBlock, 0);
  ASSERT_EQ(snap2.inode.nFullBlocks, 1);
  const int64_t liveSize = live.inode.fileSize;
  rec->freed.clear();
  int64_t lastLsn = 0;

  // Copy-on-write: the snapshot keeps the old block, the live file a new
  // one.  Addresses to free count only within one file: the old block is
  // the snapshot's now.
  ASSERT_EQ(FileMetadata::doubleUpdateDiskAddr(live.ofP.get(), 2, moved, full(300000), snap2.ofP.get(), 2,
                                               fsDiskAddr(), moved, &lastLsn),
            E_OK);
  EXPECT_EQ(live.inode.nFullBlocks, 3);
  EXPECT_EQ(snap2.inode.nFullBlocks, 1);
  // Snapshot-only: snapshot 2's block goes to snapshot 1.
  ASSERT_EQ(FileMetadata::doubleUpdateDiskAddr(snap2.ofP.get(), 2, moved, fsDiskAddr(), snap1.ofP.get(), 2,
                                               fsDiskAddr(), moved, &lastLsn),
            E_OK);
  EXPECT_EQ(snap2.inode.nFullBlocks, 1);
  EXPECT_EQ(snap1.inode.nFullBlocks, 0);
  EXPECT_GT(lastLsn, 0);
  EXPECT_TRUE(rec->freed.empty());

  // The last pair completes a compound without a size record of its own;
  // snapshot 1's level-1 block is made on the way (39, then 34).
  std::vector<int> types = replay();
  ASSERT_GE(types.size(), 7u);
  EXPECT_EQ(std::vector<int>(types.end() - 7, types.end()), (std::vector<int>{32, 32, 43, 39, 34, 32, 40}));
  FileMetadata &l = reopen();
  EXPECT_EQ(lookup(l, 2), full(300000));
  EXPECT_EQ(l.inode.nFullBlocks, 3);
  EXPECT_EQ(l.inode.fileSize, liveSize);
  FileMetadata &s2 = reopenAs(2);
  EXPECT_EQ(lookup(s2, 0), full(200000));
  EXPECT_TRUE(lookup(s2, 2).isNULL());
  EXPECT_EQ(s2.inode.nFullBlocks, 1);
  FileMetadata &s1 = reopenAs(1);
  EXPECT_EQ(lookup(s1, 2), moved);
  EXPECT_EQ(s1.inode.nFullBlocks, 0);
}

// What a snapshot's copy of a file holds of its own (qxlssnapshot -d):
// a whole block for each address of its own up to the last block, the
// last block's fragment by its subblocks; ditto and null addresses, and
// slots past the last block, count nothing.
TEST_F(AddrUpdate, ASnapshotCopyCountsOnlyTheBlocksItHoldsOfItsOwn)
{
  const int64_t frag = 8 * 512;  // a last block of 8 subblocks
  struct Case
  {
    const char *what;
    std::vector<int64_t> slots;
    int64_t size;
    int lastSubblocks;
    int64_t data;
  } cases[] = {
    {"every block its own", {100000, 100032, 100064}, 3 * kBlock, 0, 3 * kBlock},
    {"ditto and null blocks", {100000, kDittoSlot, 0, kDittoSlot}, 4 * kBlock, 0, kBlock},
    {"a last block of its own counts its fragment", {100000, kDittoSlot, 100064}, 2 * kBlock + frag, 8,
     kBlock + frag},
    {"a ditto last block counts no fragment", {100000, 100032, kDittoSlot}, 2 * kBlock + frag, 8, 2 * kBlock},
    {"a file of one fragment", {100000}, frag, 8, frag},
    {"every block ditto", {kDittoSlot, kDittoSlot}, 2 * kBlock, 0, 0},
    {"slots past the last block", {100000, 100032, 100064}, kBlock, 0, kBlock},
    {"an empty file", {}, 0, 0, 0},
  };
  LLOpenFile *inodes = nullptr;
  for (const Case &c : cases)
  {
    FileMetadata *m = nullptr;
    if (inodes == nullptr)
    {
      m = &openSnapshotFile(1, 1, c.slots, c.size, 0, c.lastSubblocks);
      inodes = snapInodeFileOf(1);
    }
    else
    {
      const std::string img = inodeImage(1, c.slots, c.size, c.lastSubblocks);
      Buffer *b = testBuffer(kInode);
      memcpy(dataOf(b), img.data(), kInode);
      ASSERT_EQ(inodes->writeRecord(kFile, b, kInode, nullptr, nullptr, UnknownBlock, 0), E_OK) << c.what;
      delete b;
      m = &reopenAs(1);
    }
    int64_t data = 5, ind = 7;  // the count adds to what is there
    ASSERT_EQ(m->CountSnapshotFileBytes(&data, &ind), E_OK) << c.what;
    EXPECT_EQ(data - 5, c.data) << c.what;
    EXPECT_EQ(ind - 7, 0) << c.what;
  }
}

// A copy with an indirect block of its own counts the indirect block
// apart from the data it names.
TEST_F(AddrUpdate, ASnapshotCopysOwnIndirectBlockCountsAsMetadata)
{
  FileMetadata &live = openFile(1);
  for (int64_t b = 0; b < 3; b++)
    (void)writeBlock(live, b);
  const fsDiskAddr moved = lookup(live, 2);
  FileMetadata &snap = openSnapshotFile(2, 2, {}, 3 * kBlock, 0);
  int64_t data = 0, ind = 0;
  ASSERT_EQ(snap.CountSnapshotFileBytes(&data, &ind), E_OK);
  EXPECT_EQ(data, 0);
  EXPECT_EQ(ind, 0);
  int64_t lsn = 0;
  ASSERT_EQ(FileMetadata::doubleUpdateDiskAddr(live.ofP.get(), 2, moved, full(300000), snap.ofP.get(), 2,
                                               fsDiskAddr(), moved, &lsn),
            E_OK);
  ASSERT_EQ(snap.CountSnapshotFileBytes(&data, &ind), E_OK);
  EXPECT_EQ(data, kBlock);
  EXPECT_EQ(ind, kIndBlock);
}

// The copy-on-write of a block into a snapshot whose copy of the inode
// lost its record with a deleted disk: the pair is refused as lost data,
// both maps as they were, rather than the daemon stopping on it.
TEST_F(AddrUpdate, APairWithAnInodeOnNoDiskIsRefusedAndChangesNeitherSide)
{
  FileMetadata &live = openFile(1);
  for (int64_t b = 0; b < 3; b++)
    (void)writeBlock(live, b);
  const fsDiskAddr moved = lookup(live, 2);
  FileMetadata &snap = openSnapshotFile(2, 1, {}, 3 * kBlock, 0);
  rec->freed.clear();
  int64_t lastLsn = 0;
  for (FileMetadata *lostP : {&snap, &live})
  {
    SCOPED_TRACE(lostP == &snap ? "the snapshot's inode lost" : "the live inode lost");
    const RepDiskAddr kept = lostP->inodeDAm.recDA;
    lostP->inodeDAm.recDA = RepDiskAddr();
    EXPECT_EQ(FileMetadata::doubleUpdateDiskAddr(live.ofP.get(), 2, moved, full(300000), snap.ofP.get(), 2,
                                                 fsDiskAddr(), moved, &lastLsn),
              E_DATA_LOST);
    lostP->inodeDAm.recDA = kept;
    EXPECT_EQ(lookup(live, 2), moved);
    EXPECT_TRUE(lookup(snap, 2).isNULL());
    EXPECT_TRUE(rec->freed.empty());
  }
}

TEST_F(AddrUpdate, DataAllocationDegradesOnlyAsFarAsAdmitted)
{
  FileMetadata &m = openFile(1);
  mnodeStatusAnswerP = [](const OpenFile *, int mask) { return (mask & MN_NOT) != 0; };
  mnodeClientAnswers.mnForceInodeFlags = recordForce;
  StripeGroupDesc &g = d.sg->sgDesc;
  const Errno any = -1;
  struct Case
  {
    const char *what;
    uint32_t inodeFlags;
    bool unbalancedTrigger;
    Errno forceErr;
    std::vector<Errno> answers;
    Errno want;
    bool allocated;
    std::vector<uint32_t> forced;
    int replicas = 1;      // data replicas wanted, in two failure groups
    int exposedState = 0;  // userFilesExposed
  } cases[] = {
    {"placed", 0, false, E_OK, {any}, E_OK, true, {}},
    {"second replica: no space; every user file exposed: again at 0 and kept, flags 7", 0, false, E_OK,
     {any, E_NOSPC, any, E_NOSPC}, E_OK, true, {7}, 2, 2},
    {"second replica: no space; some user files exposed: 220", 0, false, E_OK, {any, E_NOSPC}, 220, false, {}, 2,
     1},
    {"refused at 2 (221): again at 1", 0, false, E_OK, {E_INVAL, any}, E_OK, true, {}},
    {"refused at 1: the refusal", IF_unbalanced, false, E_OK, {E_INVAL}, E_INVAL, false, {}},
    {"no space", 0, false, E_OK, {E_NOSPC}, E_NOSPC, false, {}},
    {"unbalanced placement simulated: recorded", 0, true, E_OK, {any}, E_OK, true, {IF_unbalanced}},
    {"unbalanced placement not recordable: given back", 0, true, E_NOSPC, {any}, E_NOSPC, false, {IF_unbalanced}},
  };
  for (Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    m.assignedInodeFlags = c.inodeFlags;
    m.committedInodeFlags = 0;
    m.inode.currentDataReplicas = static_cast<uint8_t>(c.replicas);
    g.userFilesExposed = c.exposedState;
    fileMap->script(c.answers);
    forcedFlags.clear();
    forceFlagsErr = c.forceErr;
    if (c.unbalancedTrigger)
      TriggerPoint::arm("unbalancedAlloc", 1);
    const int64_t freeBefore = freeSubblocks();
    fsDiskAddr a;
    EXPECT_EQ(m.allocDataBlock(kSub, &a), c.want);
    EXPECT_EQ(a.isOK(), c.allocated);
    EXPECT_EQ(fileMap->calls, static_cast<int>(c.answers.size()));
    EXPECT_EQ(forcedFlags, c.forced);
    if (c.allocated)
    {
      EXPECT_EQ(a.nSubblocks, kSub);
      // A block kept short of a replica holds the one that had space.
      EXPECT_EQ(a.nValidDiskAddrs, 1);
      EXPECT_EQ(freeSubblocks(), freeBefore - kSub);
      EXPECT_EQ(m.deallocDiskAddr(a, -1, 1), E_OK);
    }
    EXPECT_EQ(freeSubblocks(), freeBefore);
    TriggerPoint::arm("unbalancedAlloc", -1);
  }
  forceFlagsErr = E_OK;
  m.inode.currentDataReplicas = 1;
  g.userFilesExposed = 0;

  // One data allocator serves the file from its first allocation on;
  // the reuse count does not move.
  const uint32_t attached = m.dataAllocP;
  EXPECT_NE(attached, 0u);
  const int reused = d.sg->dataAllocReused;
  fsDiskAddr a;
  ASSERT_EQ(m.allocDataBlock(kSub, &a), E_OK);
  EXPECT_EQ(m.dataAllocP, attached);
  EXPECT_EQ(d.sg->dataAllocReused, reused);
  EXPECT_EQ(m.deallocDiskAddr(a, -1, 1), E_OK);
  m.clearFileAllocators();
  EXPECT_EQ(m.dataAllocP, 0u);

  // A file whose blocks are metadata borrows a system-pool allocator.
  m.metadataFile = 1;
  ASSERT_EQ(m.allocDataBlock(kSub, &a), E_OK);
  EXPECT_EQ(m.dataAllocP, 0u);
  EXPECT_EQ(m._MetadataAllocP, 0u);
  EXPECT_EQ(m._MetadataAllocOwnerP, 0u);
  EXPECT_EQ(m.deallocDiskAddr(a, -1, 1), E_OK);
  m.metadataFile = 0;

  // Two threads allocating the first block at once: both take an
  // allocator, one is attached and the other goes back.
  OpenFile *fP = m.ofP.get();
  const int inUse = d.sg->dataAllocInUse;
  Errno errs[2] = {-1, -1};
  fsDiskAddr got[2];
  fP->mutex.acquire();
  Job j0([&] { errs[0] = m.allocDataBlock(kSub, &got[0]); });
  Job j1([&] { errs[1] = m.allocDataBlock(kSub, &got[1]); });
  j0.start();
  j1.start();
  ASSERT_TRUE(eventually([&] { return __atomic_load_n(&d.sg->dataAllocInUse, __ATOMIC_ACQUIRE) == inUse + 2; }));
  fP->mutex.release();
  j0.done.wait();
  j1.done.wait();
  EXPECT_EQ(errs[0], E_OK);
  EXPECT_EQ(errs[1], E_OK);
  EXPECT_NE(m.dataAllocP, 0u);
  EXPECT_EQ(d.sg->dataAllocReused, reused + 1);
  EXPECT_EQ(d.sg->dataAllocInUse, inUse + 1);
  EXPECT_NE(static_cast<RepDiskAddr &>(got[0]), static_cast<RepDiskAddr &>(got[1]));
  for (fsDiskAddr &g2 : got)
    EXPECT_EQ(m.deallocDiskAddr(g2, -1, 1), E_OK);
  m.clearFileAllocators();

  // A data pool index naming no pool: no space there.
  m.inode.dataPoolIndex = 200;
  EXPECT_EQ(m.allocDataBlock(kSub, &a), E_NOSPC);
  EXPECT_TRUE(a.isNULL());
  EXPECT_EQ(m.dataAllocP, 0u);
}

// Taking over a file as its new metanode: two address updates queued for
// the previous metanode, the takeover interrupted at each of its steps
// and resumed.
class MetaNodeTakeover : public AddrUpdate
{
 protected:
  int savedMultiNode = 0, savedClusterType = 0;
  NodeAddr savedMyAddr;

  void SetUp() override
  {
    AddrUpdate::SetUp();
    savedMultiNode = multiNode;
    savedClusterType = clusterType;
    savedMyAddr = d.sg->myAddr;
  }
  void TearDown() override
  {
    clearMetaNodeBeginFault();
    multiNode = savedMultiNode;
    clusterType = savedClusterType;
    d.sg->myAddr = savedMyAddr;
    AddrUpdate::TearDown();
  }

  // Off the metanode, blocks 1 and 2 get new addresses (queued).
  FileMetadata &fileWithQueuedUpdates()
  {
    multiNode = savedMultiNode;
    clusterType = savedClusterType;
    FileMetadata &m = openFile(1, {3000}, kBlock);
    (void)m.setFileSizeIfBigger(3 * kBlock, 2, 1);
    mnodeStatusAnswerP = [](const OpenFile *, int mask) { return (mask & MN_NOT) != 0; };
    EXPECT_EQ(m.updateDataBlockDiskAddr(1, nullptr, full(3032), 0, nullptr), E_OK);
    EXPECT_EQ(m.updateDataBlockDiskAddr(2, nullptr, full(3064), 0, nullptr), E_OK);
    EXPECT_EQ(m.nDirtyIndirectUpdates, 2);  // each queued change counted dirty
    chain(m)->updates[1].status = IndirectUpdateEntry::shipped;
    m.nDirtyIndirectUpdates = 1;
    // The token granted in ww on a cluster: the real status, becoming.
    mnodeStatusAnswerP = nullptr;
    multiNode = 1;
    clusterType = 3;
    d.sg->myAddr = NodeAddr(1);
    MNodeToken &t = m.ofP->mnodeLk;
    t.setTokenModes(lm_ww);
    t.obj_status = LkObj::valid;
    t.lock_state = 1;  // the local ro hold of the attempt
    EXPECT_EQ(t.getMetanodeStatus(d.sg), MN_BECOMING);
    return m;
  }
  static IndirectUpdateChunk *chain(FileMetadata &m)
  {
    SXPtr<IndirectUpdateChunk> head;
    head.setStored(m.indirectUpdateChainP);
    return head.get();
  }
  std::string dump(FileMetadata &m)
  {
    char line[160];
    return m.ofP->mnodeLk.xcdb(d.sg, line, sizeof line);
  }
};

TEST_F(MetaNodeTakeover, ResumedAfterEachStepEndsActiveWithEveryUpdateAppliedOnce)
{
  struct Case
  {
    int step, skip;
    int appliedBefore;  // updates synced by the interrupted attempt
  } cases[] = {{1, 0, 0}, {2, 0, 0}, {2, 1, 1}, {3, 0, 2}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(testing::Message() << "step " << c.step << " skip " << c.skip);
    FileMetadata &m = fileWithQueuedUpdates();
    const int changes = m.mnodeChangeCount;
    IndirectUpdateChunk *chP = chain(m);
    failMetaNodeBeginAt(c.step, c.skip, 5);
    EXPECT_EQ(m.MetaNodeBegin(0), 5);
    EXPECT_EQ(m.ofP->mnodeLk.getMetanodeStatus(d.sg), MN_BECOMING);
    EXPECT_EQ(m.ofP->mnodeLk.mnodeAddr.value(), MN_NODE_LOOPBACK);
    EXPECT_EQ(dump(m).rfind("  metanode about to be (this node)", 0), 0u) << dump(m);
    int synced = 0;
    for (int i = 0; i < 2; i++)
      synced += chP->updates[i].getStatus() == IndirectUpdateEntry::synced;
    EXPECT_EQ(synced, c.appliedBefore);
    EXPECT_EQ(m.indirectUpdateMergeWasInProgress, c.appliedBefore > 0 ? 1 : 0);
    EXPECT_EQ(m.mnodeChangeCount, changes);
    // An update applied is never applied again: its entry now names
    // another block address, which must not reach the map.
    if (c.appliedBefore > 0)
      chP->updates[0].newAddr = on1(4000);

    clearMetaNodeBeginFault();
    ASSERT_EQ(m.MetaNodeBegin(0), E_OK);
    EXPECT_EQ(m.ofP->mnodeLk.getMetanodeStatus(d.sg), MN_ACTIVE);
    EXPECT_EQ(m.ofP->mnodeLk.mnodeAddr, d.sg->myAddr);
    EXPECT_EQ(m.indirectUpdateChainP, 0u);
    EXPECT_EQ(m.nDirtyIndirectUpdates, 0);
    EXPECT_EQ(m.indirectUpdateMergeWasInProgress, 0);
    EXPECT_EQ(m.inodeUpdateVersion, 0u);
    EXPECT_EQ(m.flushVersion, 1u);  // the layer's idle version
    EXPECT_EQ(m.mnodeChangeCount, changes + 1);
    EXPECT_EQ(lookup(m, 0), full(3000));
    EXPECT_EQ(lookup(m, 1), full(3032));
    EXPECT_EQ(lookup(m, 2), full(3064));
  }
}

TEST_F(MetaNodeTakeover, AFailedMetanodeGetsShippedChangesAgain)
{
  struct Case
  {
    uint32_t dirtyCount;
    uint64_t updateVersion, flushVersion;
    bool inodeDirtyAfter;
  } cases[] = {
    {0, 3, 5, false},  // merged and flushed by the old metanode
    {0, 5, 5, true},   // merged, not yet flushed there
    {1, 0, 5, true},   // not shipped yet
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.dirtyCount << " " << c.updateVersion << " " << c.flushVersion);
    FileMetadata &m = fileWithQueuedUpdates();
    IndirectUpdateChunk *chP = chain(m);
    chP->updates[1].version = 9;
    m.inodeDirtyCount = c.dirtyCount;
    m.inodeUpdateVersion = c.updateVersion;
    m.flushVersion = c.flushVersion;
    const int changes = m.mnodeChangeCount;
    EXPECT_EQ(m.MetaNodeFailed(), E_OK);
    EXPECT_EQ(m.inodeDirtyCount != 0, c.inodeDirtyAfter);
    EXPECT_EQ(chP->updates[0].getStatus(), IndirectUpdateEntry::unsynced);
    EXPECT_EQ(chP->updates[1].getStatus(), IndirectUpdateEntry::unsynced);
    EXPECT_EQ(chP->updates[1].version, 0u);
    EXPECT_EQ(m.nDirtyIndirectUpdates, 2);
    EXPECT_EQ(m.mnodeChangeCount, changes + 1);
    EXPECT_EQ(m.inodeUpdateVersion, 0u);
    EXPECT_EQ(m.flushVersion, 1u);
    // Recording another metanode after the first failed runs it too.
    m.inodeDirtyCount = 0;
    m.inodeUpdateVersion = 0;
    m.ofP->mnodeLk.setTokenModes(lm_ro);
    m.ofP->mnodeLk.mnodeAddr = NodeAddr(2);
    m.ofP->mnodeLk.mnodeFailCount = d.sg->getNodeFailurePlusSGPanicCount(NodeAddr(2)) - 1;
    m.ofP->mnodeLk.updateMnodeAddr(m.ofP.get(), NodeAddr(3));
    EXPECT_EQ(m.mnodeChangeCount, changes + 2);
    EXPECT_EQ(m.ofP->mnodeLk.mnodeAddr.value(), 3u);
  }
}

// The repair's decision for a data block of a file: its one replica on a
// suspended disk moves to the other disk, and the second replica wanted
// finds no failure group left, so the inode is marked ill-replicated
// (220: fewer replicas than the pool's groups).  When that mark cannot be
// forced the result is fatal: the replica allocated for the move is given
// back and nothing is left to copy or free.
TEST_F(AddrUpdate, ARepairedDataBlockMarksItsFileOrGivesItsAllocationBack)
{
  FileMetadata &m = openFile(1);
  mnodeStatusAnswerP = [](const OpenFile *, int mask) { return (mask & MN_NOT) != 0; };
  mnodeClientAnswers.mnForceInodeFlags = recordForce;
  SGPoolIdList pools;
  ASSERT_EQ(pools.addToList(0), E_OK);
  fsDiskAddr old;
  old.nSubblocks = kSub;
  old.append(DiskAddr96(1, 5000));
  d.sg->sgDesc.diskDataPP[0]->status = Suspended;
  struct Case
  {
    const char *what;
    Errno forceErr, want;
    int newOn, copyOn, allocOn, freeOn;  // disk of the one replica of each output, 0: none
    size_t givenBack;
  } cases[] = {
    {"marked", E_OK, 220, 2, 2, 2, 1, 0},
    {"the mark fails", E_IO, E_IO, -1, -1, 0, 0, 1},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    m.assignedInodeFlags = m.committedInodeFlags = 0;
    forcedFlags.clear();
    forceFlagsErr = c.forceErr;
    rec->freed.clear();
    fsDiskAddr n, cp, al, f;
    int64_t lsn = 0;
    EXPECT_EQ(PrepareRepair(d.sg, pools, REPAIR_REPLICATION, BlockKindData, old, 2, 1, &n, &cp, &al, &f, nullptr, &lsn,
                            &m),
              c.want);
    EXPECT_EQ(forcedFlags, std::vector<uint32_t>{IF_illReplicated});
    auto diskOf = [](const fsDiskAddr &a) { return a.nValidDiskAddrs == 1 ? a.da[0].getDiskNum() : 0; };
    if (c.newOn >= 0)
    {
      EXPECT_EQ(diskOf(n), c.newOn);
      EXPECT_EQ(diskOf(cp), c.copyOn);
    }
    EXPECT_EQ(diskOf(al), c.allocOn);
    EXPECT_EQ(diskOf(f), c.freeOn);
    ASSERT_EQ(rec->freed.size(), c.givenBack);
    if (c.givenBack == 1)
    {
      EXPECT_EQ(rec->freed[0].first.da[0].getDiskNum(), 2) << "the replica allocated for the move";
    }
    if (c.allocOn != 0)
    {
      EXPECT_EQ(fileMap->dealloc(al, 0, 0), E_OK);
    }
  }
  forceFlagsErr = E_OK;
  d.sg->sgDesc.diskDataPP[0]->status = InUse;
  // Without its file a data block is refused.
  fsDiskAddr n, cp, al, f;
  EXPECT_EQ(PrepareRepair(d.sg, pools, REPAIR_REPLICATION, BlockKindData, old, 2, 1, &n, &cp, &al, &f, nullptr,
                          nullptr, nullptr),
            E_INVAL);
}

}  // namespace
