// Reading, changing and writing blocks of an ordinary file through buffer
// descriptors, on two file-backed disks with two replicas of every data
// block and the recovery log open: the order of log force and data write,
// the begin-replicated-update record of an in-place write, the address
// states from new space to committed address, the zero tail, and the
// missed-update and kill points of the write path.  New space comes from
// the file's data allocator and committed addresses go into the file's
// block map as logged updates; the tests read them back from the map.
#include <memory>

#include "qx/fs/BufferStaging.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloc/tests/allocSetFlushRecord.h"
#include "qx/fs/tests/blockFetchFixture.h"
#include "qx/fs/tests/diskFlushLog.h"
#include "qx/tasking/xvfsFrame.h"

namespace {

TEST_F(BlockRMW, AnOpenFileFindsOrAttachesABlockWithItsAddress)
{
  twoReplicaFile();
  fsDiskAddr want = committedBlock(pattern(300, 1));
  BufferDesc *bdP = nullptr;
  int lm = lm_xw;
  // No descriptor and no create: 2, nothing held.
  EXPECT_EQ(fileP->acquireBuffer(0, &bdP, &lm, 0), E_NOENT);
  EXPECT_EQ(bdP, nullptr);
  EXPECT_EQ(lm, lm_nl);

  int before = gblFS()->nCachedBufferDescs;
  lm = lm_xw;
  ASSERT_EQ(fileP->acquireBuffer(0, &bdP, &lm, LO_CREAT), E_OK);
  attached.push_back(bdP);
  EXPECT_NE(lm, lm_nl);
  EXPECT_EQ(bdP->ofP.get(), fileP);
  EXPECT_EQ(bdP->bufferdataBlockNum, 0);
  EXPECT_EQ(fileP->firstBufferP.get(), bdP);
  EXPECT_EQ(gblFS()->nCachedBufferDescs, before + 1);
  // The address comes from the block map.
  EXPECT_EQ(bdP->addrValid, 1);
  EXPECT_TRUE(sameAddr(bdP->assigned, want));
  // The attached descriptor keeps the lookup's hold, besides the one of
  // the caller's lock.
  EXPECT_EQ(bdP->getHoldCount(), 2);

  // Another thread's request that may not wait: 54 with nothing held.
  static BufferDesc *other;
  static OpenFile *file;
  static Errno otherErr;
  other = bdP;
  file = fileP;
  Job j([] {
    BufferDesc *p = other;
    int m = lm_xw;
    otherErr = file->acquireBuffer(0, &p, &m, LK_NOWAIT);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(m, lm_nl);
  });
  ASSERT_NE(j.start(), nullptr);
  j.done.wait();
  EXPECT_EQ(otherErr, E_WOULDBLOCK);
  EXPECT_EQ(bdP->getHoldCount(), 2);
  bdP->bufLk.unlock_pelix(bdP, lm);
  EXPECT_EQ(bdP->getHoldCount(), 1);

  // Found again: the same descriptor, no new one, no second hold.
  BufferDesc *againP = nullptr;
  lm = lm_ro;
  ASSERT_EQ(fileP->acquireBuffer(0, &againP, &lm, LO_CREAT), E_OK);
  EXPECT_EQ(againP, bdP);
  EXPECT_EQ(gblFS()->nCachedBufferDescs, before + 1);
  EXPECT_EQ(bdP->getHoldCount(), 2);
  bdP->bufLk.unlock_pelix(bdP, lm);

  // Through the operation: the block in a slot, fetched by the file.
  FSOperation fop;
  ASSERT_EQ(fop.acquireBuffer(0, lm_ro, fileP, fsoFetchBlock), E_OK);
  EXPECT_EQ(fop.bgP, bdP);
  fop.releaseBuffer(0, lm_nl);
}

// A block whose map entry is the ditto address (its data lives in a
// snapshot): looked up without resolving it, the descriptor is attached
// but gets no address, so nothing is ever written to the ditto address.
TEST_F(BlockRMW, ADittoAddressIsNeverTheDescriptorsAddress)
{
  FileMetadata &m = twoReplicaFile();
  (void)committedBlock(pattern(300, 1));
  fsDiskAddr none = mapped(1);
  fsDiskAddr ditto;
  ditto.setDITTO();
  ASSERT_EQ(m.updateDataBlockDiskAddr(1, &none, ditto, 0, nullptr), E_OK);
  BufferDesc *bdP = nullptr;
  int lm = lm_ro;
  ASSERT_EQ(fileP->acquireBuffer(1, &bdP, &lm, static_cast<int>(LO_CREAT) | OpenFile::abNoDittoResolve), E_OK);
  attached.push_back(bdP);
  bdP->bufLk.unlock_pelix(bdP, lm);
  EXPECT_EQ(bdP->bufferdataBlockNum, 1);
  EXPECT_EQ(bdP->addrValid, 0);
  EXPECT_FALSE(bdP->assigned.isDITTO());
}

// At the descriptor limit an open file's attach of another block reclaims
// a descriptor first: block 0's clean one leaves the file, and the count
// stays at the limit.
TEST_F(BlockRMW, AttachingAtTheDescriptorLimitReclaimsADescriptorFirst)
{
  twoReplicaFile();
  (void)committedBlock(pattern(300, 1));
  BufferDesc *b0 = nullptr;
  int lm = lm_ro;
  ASSERT_EQ(fileP->acquireBuffer(0, &b0, &lm, LO_CREAT), E_OK);
  b0->bufLk.unlock_pelix(b0, lm);
  const int32_t cached = gblFS()->nCachedBufferDescs;
  gblFS()->bufferDescLimit = cached;
  BufferDesc *b1 = nullptr;
  lm = lm_ro;
  ASSERT_EQ(fileP->acquireBuffer(1, &b1, &lm, LO_CREAT), E_OK);
  attached.push_back(b1);
  b1->bufLk.unlock_pelix(b1, lm);
  gblFS()->bufferDescLimit = 1000;
  EXPECT_EQ(gblFS()->nCachedBufferDescs, cached);
  EXPECT_EQ(fileP->firstBufferP.get(), b1);
  EXPECT_EQ(b1->nextBgOnOpenFileP.get(), nullptr) << "block 0's descriptor is still on the file";
  EXPECT_EQ(b1->bufferdataBlockNum, 1);
}

TEST_F(BlockRMW, NewBlockGoesFromNewSpaceToCommittedAddressOnBothReplicas)
{
  FileMetadata &m = twoReplicaFile();
  const std::string data = pattern(100, 1);
  BufferDesc *b = desc(0);
  ASSERT_EQ(write(b, 1000, data), E_OK);
  // Dirty, on the dirty list, a full block of new space (state 1,0).
  EXPECT_NE(b->dataDirty, 0u);
  EXPECT_EQ(b->isOnDirtyList, 1);
  EXPECT_EQ(b->addrDirty, 1);
  EXPECT_EQ(b->synchedStale, 0);
  EXPECT_EQ(b->assigned.nSubblocks, kSubs);
  ASSERT_EQ(b->assigned.nValidDiskAddrs, 2);
  EXPECT_NE(b->assigned.da[0].getDiskNum(), b->assigned.da[1].getDiskNum());
  EXPECT_EQ(m.dirtyDataBufs, 1);
  EXPECT_EQ(m.getFileSize(), 1100);
  EXPECT_EQ(reads(), 0);  // a new block has nothing to read

  const fsDiskAddr fresh = b->assigned;
  ASSERT_EQ(b->flushBuffer(1), E_OK);
  EXPECT_EQ(b->addrDirty, 0);
  EXPECT_EQ(b->synchedStale, 0);
  EXPECT_EQ(b->dataDirty, 0u);
  EXPECT_EQ(b->isOnDirtyList, 0);
  EXPECT_EQ(m.dirtyDataBufs, 0);
  EXPECT_EQ(m.staleDataBufs, 0);
  EXPECT_TRUE(sameAddr(mapped(0), fresh));
  EXPECT_TRUE(b->synched.compAddr(fresh));
  EXPECT_TRUE(fileMap->isAllocated(fresh, kSubs));
  // A new address is not an in-place write: no begin record.
  ASSERT_EQ(writes(), 1);
  EXPECT_EQ(ioEvents[0].nSectors, kSubs);

  // Both replicas equal: the data at 1000, zeroes (not the data buffer's
  // old bytes) everywhere else.
  std::string r0 = onDisk(fresh, 0), r1 = onDisk(fresh, 1);
  EXPECT_EQ(r0, r1);
  std::string want(kBlock, '\0');
  want.replace(1000, 100, data);
  EXPECT_EQ(r0, want);

  // A fresh descriptor reads the same bytes back.
  BufferDesc *again = desc(0);
  ASSERT_EQ(again->makeBufferValid(&op, 0, 0, 0), E_OK);
  EXPECT_EQ(bufBytes(again, 1000, 100), data);

  // The commit was logged: after a replay onto the disks the file opened
  // afresh names the new address, with the size the write gave it.
  (void)replayWriteRecords();
  FileMetadata &reread = openStored();
  EXPECT_TRUE(sameAddr(mapped(0), fresh));
  EXPECT_EQ(reread.getFileSize(), 1100);
}

TEST_F(BlockRMW, InPlaceWriteSpoolsBeginRecordAndForcesLogFirst)
{
  FileMetadata &m = twoReplicaFile();
  const fsDiskAddr a = committedBlock(pattern(100, 1));

  // An in-place write to two replicas: a begin-replicated-update record,
  // on disk before either replica is written.
  ioEvents.clear();
  BufferDesc *b = desc(0);
  ASSERT_EQ(write(b, 0, pattern(512, 2)), E_OK);
  ASSERT_EQ(b->addrDirty, 0);  // rewritten in place
  const int64_t before = lf->getLastLsn();
  ASSERT_EQ(b->flushBuffer(1), E_OK);
  ASSERT_EQ(writes(), 1);
  EXPECT_GT(ioEvents.back().lastLsn, before) << "no begin record was spooled before the in-place write";
  EXPECT_GE(ioEvents.back().forcedLsn, ioEvents.back().lastLsn) << "the begin record was not on disk before the write";
  EXPECT_TRUE(onDisk(a, 0) == onDisk(a, 1));

  // A logged update of the block, not yet forced: the log is forced
  // through it before the data goes out.
  ioEvents.clear();
  ASSERT_EQ(write(b, 512, pattern(512, 3)), E_OK);
  ASSERT_EQ(b->dataUpdate.beginUpdate(lf, FileDataBlock, &m.inodeDAm, &b->assigned, kSubs, 0), E_OK);
  int64_t lsn = appendTest(lf, SingleLogRec, 14, 7, 8);
  ASSERT_GT(lsn, 0);
  b->dataUpdate.endUpdate(lsn, lsn, 1);
  ASSERT_TRUE(b->updatePending());
  ASSERT_LT(lf->getForceLsn(), lsn);
  ASSERT_EQ(b->flushBuffer(1), E_OK);
  ASSERT_EQ(writes(), 1);
  EXPECT_GE(ioEvents.back().forcedLsn, lsn) << "the data was written before the log was forced through its update";
  EXPECT_FALSE(b->updatePending());
  EXPECT_TRUE(onDisk(a, 0) == onDisk(a, 1));

  // In the log: the first write's begin and done, the update, the second
  // write's done (the pending update already told recovery the replicas
  // may differ, so it needs no begin record of its own).
  std::vector<int> types = replayWriteRecords();
  std::vector<int> want = {BeginRepDataWriteLogRec, UpdateDoneLogRec, 14, UpdateDoneLogRec};
  EXPECT_EQ(types, want);
}

TEST_F(BlockRMW, MakeBufferValidCases)
{
  FileMetadata &m = twoReplicaFile(1000);
  // A hole in a file of 1000 bytes: zeroes, no I/O.
  {
    BufferDesc *b = desc(0);
    ASSERT_EQ(b->makeBufferValid(&op, 0, 100, 0), E_OK);
    EXPECT_GE(b->dataBufP->getDataLen(), 1024);
    EXPECT_EQ(b->initializedDataLength, 100);
    EXPECT_EQ(b->validBufferLength, b->dataBufP->getDataLen());
    EXPECT_EQ(b->dataValid, 1);
    EXPECT_EQ(bufBytes(b, 0, 100), std::string(100, '\0'));
    EXPECT_EQ(reads(), 0);
  }
  const std::string data = pattern(100, 3);
  const fsDiskAddr a = committedBlock(data);
  (void)m;
  // A small read of 100 bytes at 1000: the two sectors from 512 only.
  {
    __atomic_add_fetch(&BuffAccessCount, 100, __ATOMIC_RELAXED);
    ioEvents.clear();
    BufferDesc *b = desc(0);
    ASSERT_EQ(b->makeBufferValid(&op, 1000, 100, 0), E_OK);
    ASSERT_EQ(reads(), 1);
    EXPECT_EQ(ioEvents[0].nSectors, 2);
    EXPECT_EQ(ioEvents[0].target.da[0].getSector(), a.da[0].getSector() + 1);
    EXPECT_EQ(b->blockOffset + b->bufferOffset, 512);
    EXPECT_EQ(bufBytes(b, 1000, 100), data);
    // A covered range does no I/O and changes nothing.
    int32_t fields[4] = {b->blockOffset, b->bufferOffset, b->validBufferLength, b->initializedDataLength};
    ASSERT_EQ(b->makeBufferValid(&op, 1010, 50, 0), E_OK);
    EXPECT_EQ(reads(), 1);
    int32_t after[4] = {b->blockOffset, b->bufferOffset, b->validBufferLength, b->initializedDataLength};
    EXPECT_EQ(memcmp(fields, after, sizeof fields), 0);
  }
  // A preallocated block is zeroes, whatever its sectors hold.
  {
    BufferDesc *b = desc(0);
    b->synched.da[0].diskNum.set(b->synched.da[0].diskNum.get() | DA_FLAG_PREALLOC);
    b->assigned = b->synched;
    b->assigned.nSubblocks = b->synched.nSubblocks;
    ASSERT_EQ(b->makeBufferValid(&op, 1000, 100, 1), E_OK);
    EXPECT_EQ(bufBytes(b, 1000, 100), std::string(100, '\0'));
  }
  // A broken address: 5, no I/O.
  {
    ioEvents.clear();
    BufferDesc *b = desc(5);
    b->synched.setBroken();
    b->assigned.setBroken();
    EXPECT_EQ(b->makeBufferValid(&op, 0, 100, 0), E_IO);
    EXPECT_EQ(reads(), 0);
    EXPECT_EQ(b->dataValid, 0);
  }
}

// A daemon that only reads stages no buffer small but through reads: a
// buffer that holds nothing is read small however few small stagings came
// since its last sizing; one whose contents were sized lately is still
// widened, never cut small again.
TEST_F(BlockRMW, ASmallReadOfAnEmptyBufferNeedsNoGap)
{
  (void)twoReplicaFile();
  const fsDiskAddr a = committedBlock(pattern(100, 3));
  BufferDesc *b = desc(0);
  // Sized just now, no small staging since.
  b->smallBufferUse = static_cast<uint32_t>(bufstaging::accessCount());
  ioEvents.clear();
  ASSERT_EQ(b->makeBufferValid(&op, 1000, 100, 0), E_OK);
  ASSERT_EQ(reads(), 1);
  EXPECT_EQ(ioEvents[0].nSectors, 2);
  EXPECT_EQ(ioEvents[0].target.da[0].getSector(), a.da[0].getSector() + 1);
  EXPECT_EQ(b->blockOffset + b->bufferOffset, 512);
  EXPECT_EQ(bufBytes(b, 1000, 100), pattern(100, 3));
  // Another range of the same block at once: the buffer is widened to
  // the stored block, the small part kept, nothing read twice.
  ioEvents.clear();
  ASSERT_EQ(b->makeBufferValid(&op, 0, 100, 0), E_OK);
  ASSERT_GE(reads(), 1);
  for (const IOEvent &e : ioEvents)
    EXPECT_TRUE(e.target.da[0].getSector() != a.da[0].getSector() + 1 &&
                e.target.da[0].getSector() != a.da[0].getSector() + 2);
  EXPECT_EQ(b->blockOffset + b->bufferOffset, 0);
  EXPECT_EQ(bufBytes(b, 0, 1100), onDisk(a, 0).substr(0, 1100));
}

TEST_F(BlockRMW, ModifyBufferReadsOnlyWhatSurvives)
{
  FileMetadata &m = twoReplicaFile();
  const fsDiskAddr a = committedBlock(pattern(100, 4));
  const std::string before = onDisk(a, 0);

  // 100 bytes at 1000 into a clean, invalid buffer of the stored block:
  // a small buffer of block offsets 512 to 1535, both sectors read.
  {
    ioEvents.clear();
    BufferDesc *b = desc(0);
    ASSERT_EQ(write(b, 1000, pattern(100, 5)), E_OK);
    ASSERT_EQ(reads(), 2);
    EXPECT_EQ(ioEvents[0].target.da[0].getSector(), a.da[0].getSector() + 1);
    EXPECT_EQ(ioEvents[1].target.da[0].getSector(), a.da[0].getSector() + 2);
    EXPECT_EQ(b->blockOffset, 512);
    EXPECT_EQ(b->validBufferLength, 1024);
    EXPECT_EQ(bufBytes(b, 512, 488), before.substr(512, 488));
    EXPECT_EQ(bufBytes(b, 1100, 436), before.substr(1100, 436));
    // The write goes back in place, the two sectors only.
    ioEvents.clear();
    ASSERT_EQ(b->flushBuffer(1), E_OK);
    ASSERT_EQ(writes(), 1);
    EXPECT_EQ(ioEvents[0].nSectors, 2);
    std::string want = before;
    want.replace(1000, 100, pattern(100, 5));
    EXPECT_EQ(onDisk(a, 0), want);
    EXPECT_EQ(onDisk(a, 1), want);
  }
  // A whole-block write reads nothing.
  {
    ioEvents.clear();
    BufferDesc *b = desc(0);
    ASSERT_EQ(write(b, 0, pattern(kBlock, 6)), E_OK);
    EXPECT_EQ(reads(), 0);
    ASSERT_EQ(b->flushBuffer(1), E_OK);
  }
  // isFetch prepares the buffer and leaves it clean, the size unchanged.
  {
    BufferDesc *b = desc(0);
    int64_t size = m.getFileSize();
    FilePosition pos{2000, 0, 2000};
    ASSERT_EQ(b->modifyBuffer(&op, nullptr, 100, &pos, 1), E_OK);
    EXPECT_EQ(b->dataDirty, 0u);
    EXPECT_EQ(b->dataValid, 1);
    EXPECT_EQ(pos.offset, 2000);
    EXPECT_EQ(m.getFileSize(), size);
  }
}

TEST_F(BlockRMW, ModifyBufferZeroesGapsAndAdvancesPosition)
{
  FileMetadata &m = twoReplicaFile();
  BufferDesc *b = desc(0);
  // A write beyond the initialised part: the gap reads as zeroes.
  ASSERT_EQ(write(b, 5000, pattern(10, 7)), E_OK);
  EXPECT_EQ(bufBytes(b, 0, 5000), std::string(5000, '\0'));
  // A null source writes zeroes; a write that ends at the block's end
  // moves the position to the next block.
  FilePosition pos{kBlock - 100, 0, kBlock - 100};
  ASSERT_EQ(write(b, kBlock - 200, std::string(100, 'x')), E_OK);
  ASSERT_EQ(b->modifyBuffer(&op, nullptr, 100, &pos, 0), E_OK);
  EXPECT_EQ(pos.dataBlockNum, 1);
  EXPECT_EQ(pos.dataBlockOffset, 0);
  EXPECT_EQ(pos.offset, kBlock);
  EXPECT_EQ(bufBytes(b, kBlock - 100, 100), std::string(100, '\0'));
  EXPECT_EQ(m.getFileSize(), kBlock);
  ASSERT_EQ(b->flushBuffer(1), E_OK);
  // The tail past the last write went out as zeroes too.
  std::string r = onDisk(mapped(0), 1);
  EXPECT_EQ(r.substr(5010, kBlock - 200 - 5010), std::string(static_cast<size_t>(kBlock - 200 - 5010), '\0'));
}

TEST_F(BlockRMW, ReallocWithFlushFlagBusyCopiesDataAndFreesMiddleSpace)
{
  FileMetadata &m = twoReplicaFile();
  BufferDesc *b = desc(0);
  const std::string data = pattern(kBlock, 8);
  ASSERT_EQ(write(b, 0, data), E_OK);
  // Written, not committed: the data is at assigned (state 1,1).
  ASSERT_EQ(b->flushBuffer(1 | 4), E_OK);
  ASSERT_EQ(b->addrDirty, 1);
  ASSERT_EQ(b->synchedStale, 1);
  EXPECT_EQ(m.staleDataBufs, 1);
  EXPECT_TRUE(mapped(0).isNULL());
  const fsDiskAddr middle = b->assigned;

  // Another thread holds the flush flag.
  const int32_t me = fileP->inodeFlushHolder;
  fileP->inodeFlushFlag = 1;
  fileP->inodeFlushHolder = me + 1000;
  ASSERT_EQ(b->reallocAssigned(kSubs, 0), E_OK);
  fileP->inodeFlushFlag = 0;
  fileP->inodeFlushHolder = me;
  EXPECT_FALSE(fileMap->isAllocated(middle, kSubs)) << "the middle space was not freed";
  EXPECT_FALSE(b->assigned.compAddr(middle));
  EXPECT_TRUE(fileMap->isAllocated(b->assigned, kSubs));
  EXPECT_EQ(b->addrDirty, 1);
  EXPECT_EQ(b->synchedStale, 1);
  EXPECT_EQ(onDisk(b->assigned, 0), data);
  EXPECT_EQ(onDisk(b->assigned, 1), data);
  EXPECT_TRUE(mapped(0).isNULL()) << "the block map names new space before it was committed";

  // The flush holder commits the debt.
  const fsDiskAddr newest = b->assigned;
  ASSERT_EQ(b->flushBuffer(1), E_OK);
  EXPECT_TRUE(sameAddr(mapped(0), newest));
  EXPECT_EQ(b->synchedStale, 0);
  EXPECT_EQ(m.staleDataBufs, 0);
}

TEST_F(BlockRMW, OnlyTheFlushFlagHolderCommits)
{
  FileMetadata &m = twoReplicaFile();
  BufferDesc *b = desc(0);
  ASSERT_EQ(write(b, 0, pattern(100, 9)), E_OK);
  // Another thread holds the flag: written, the commit left owed.
  const int32_t me = fileP->inodeFlushHolder;
  fileP->inodeFlushFlag = 1;
  fileP->inodeFlushHolder = me + 1000;
  ASSERT_EQ(b->flushBuffer(0), E_OK);
  EXPECT_TRUE(mapped(0).isNULL());
  EXPECT_EQ(b->dataDirty, 0u);
  EXPECT_EQ(b->addrDirty, 1);
  EXPECT_EQ(b->synchedStale, 1);
  EXPECT_EQ(m.staleDataBufs, 1);
  // The flag free: a writer without it takes it at once and commits, and
  // a failed commit (the log lost during the write, so the change cannot
  // be logged) is not its error.
  fileP->inodeFlushFlag = 0;
  fileP->inodeFlushHolder = 0;
  ASSERT_EQ(write(b, 0, pattern(100, 10)), E_OK);
  loseLogInWrite = true;
  EXPECT_EQ(b->flushBuffer(0), E_OK);
  ASSERT_EQ(d.sg->logFileP.get(), nullptr) << "the write did not happen";
  d.sg->logFileP = lf;
  EXPECT_EQ(b->synchedStale, 1);
  EXPECT_TRUE(mapped(0).isNULL());
  EXPECT_EQ(fileP->inodeFlushHolder, 0);
  ASSERT_EQ(write(b, 0, pattern(100, 11)), E_OK);
  EXPECT_EQ(b->flushBuffer(0), E_OK);
  EXPECT_TRUE(sameAddr(mapped(0), b->synched));
  EXPECT_FALSE(mapped(0).isNULL());
  EXPECT_EQ(b->synchedStale, 0);
  EXPECT_EQ(m.staleDataBufs, 0);
  EXPECT_EQ(fileP->inodeFlushHolder, 0);
  fileP->inodeFlushHolder = me;
}

TEST_F(BlockRMW, CommitCases)
{
  twoReplicaFile();
  BufferDesc *b = desc(0);
  ASSERT_EQ(write(b, 0, pattern(100, 9)), E_OK);
  ASSERT_EQ(b->flushBuffer(4), E_OK);
  ASSERT_EQ(b->addrDirty, 1);
  ASSERT_EQ(b->synchedStale, 1);
  // Flag 8 with quotas on and a changed address: 308, nothing changed.
  d.sg->quClientP = reinterpret_cast<QuotaClient *>(b);  // any non-null
  EXPECT_EQ(b->commitAssigned(8), E_NEED_IO);
  d.sg->quClientP = nullptr;
  EXPECT_TRUE(mapped(0).isNULL());
  EXPECT_EQ(b->addrDirty, 1);
  EXPECT_EQ(b->synchedStale, 1);
  // A block map error (no log to record the change in) leaves the
  // descriptor and the map as they were.
  const fsDiskAddr written = b->assigned;
  d.sg->logFileP = nullptr;
  EXPECT_EQ(b->commitAssigned(0), E_NO_LOG);
  d.sg->logFileP = lf;
  EXPECT_EQ(b->addrDirty, 1);
  EXPECT_EQ(b->synchedStale, 1);
  EXPECT_TRUE(mapped(0).isNULL());
  EXPECT_TRUE(fileMap->isAllocated(written, kSubs));
  ASSERT_EQ(b->commitAssigned(0), E_OK);
  EXPECT_TRUE(sameAddr(mapped(0), written));
  // An address equal to synched frees nothing and clears synchedStale.
  b->setSynchedStale();
  const fsDiskAddr a = b->synched;
  ASSERT_EQ(b->commitAssigned(0), E_OK);
  EXPECT_EQ(b->synchedStale, 0);
  EXPECT_TRUE(fileMap->isAllocated(a, kSubs));
  // Surplus space never written is freed by discarding.
  BufferDesc *c = desc(1);
  ASSERT_EQ(write(c, kBlock, pattern(10, 1)), E_OK);
  const fsDiskAddr surplus = c->assigned;
  (void)c->takeDataDirty();
  fileP->metadata.dirtyDataBufs--;
  (void)c->becomesClean();
  c->discardBuffer();
  EXPECT_FALSE(fileMap->isAllocated(surplus, kSubs));
  EXPECT_EQ(c->addrDirty, 0);
}

// A fragment grown to a full block moves, and its commit queues the old
// space's free behind the record of the new address; the free is then
// settled before the commit returns (every queue applied, the log forced
// past their records), or a daemon killed after that record reached the
// disk would leave the fragment taken by no file.  A stolen buffer's
// flush, which may not wait, leaves the commit to the flush holder's next
// flush: it queues nothing and asks for no settle.
class BlockRMWWithAllocSet : public BlockRMW
{
 protected:
  void SetUp() override
  {
    BlockRMW::SetUp();
    set = std::make_unique<SGAllocSet>(d.sg);
    d.sg->allocSetP = set.get();
    // Made after the disk environment: it takes the lease setting (none
    // here) when it is made, and a transfer would wait for a lease.
    cluster = std::make_unique<ClusterConfiguration>(0, 100);
    cluster->ccUseCount = 1;
    d.sg->homeClusterP = cluster.get();
    d.sg->useCount++;  // mounted
    uses = d.sg->useCount;
    mnodeStatusAnswerP = [](const OpenFile *, int mask) { return (mask & MN_ACTIVE) != 0; };
    resetAllocSetFlushRecord();
    // The queues' flushes are counted, nothing applied.
    allocSetFlushRecord.scripted = true;
  }
  void TearDown() override
  {
    resetAllocSetFlushRecord();
    mnodeStatusAnswerP = nullptr;
    d.sg->useCount--;
    d.sg->homeClusterP = nullptr;
    d.sg->allocSetP = nullptr;
    set.reset();
    BlockRMW::TearDown();
  }
  // Block 0 committed as a fragment of 3 subblocks (*fragmentP), then
  // written past it: its new space a full block, not committed.
  BufferDesc *movedFragment(fsDiskAddr *fragmentP)
  {
    FileMetadata &m = twoReplicaFile();
    (void)committedBlock(pattern(100, 5));
    BufferDesc *b = descs.back();
    EXPECT_EQ(b->shrinkToFit(), E_OK);
    EXPECT_EQ(b->flushBuffer(1), E_OK);
    *fragmentP = mapped(0);
    EXPECT_EQ(fragmentP->nSubblocks, 3);
    m.fragmentChanged = 0;
    EXPECT_EQ(write(b, 5000, pattern(10, 6)), E_OK);
    EXPECT_EQ(b->assigned.nSubblocks, kSubs);
    return b;
  }
  // A stealer holds no flush flag: it takes the file's when free.
  void stealerFlush(BufferDesc *b)
  {
    const int32_t me = fileP->inodeFlushHolder;
    fileP->inodeFlushFlag = 0;
    fileP->inodeFlushHolder = 0;
    EXPECT_EQ(b->flushBuffer(2), E_OK);
    fileP->inodeFlushFlag = 1;
    fileP->inodeFlushHolder = me;
  }
  // No settle asked for, or the one asked for served and the helper's use
  // of the stripe group ended.
  bool settled() const
  {
    return __atomic_load_n(&set->settleRequests, __ATOMIC_SEQ_CST) == 0 &&
           __atomic_load_n(&d.sg->useCount, __ATOMIC_SEQ_CST) == uses;
  }

  std::unique_ptr<SGAllocSet> set;
  std::unique_ptr<ClusterConfiguration> cluster;
  int32_t uses = 0;
};

TEST_F(BlockRMWWithAllocSet, AMovedBlocksCommitSettlesTheOldSpacesFree)
{
  fsDiskAddr fragment;
  BufferDesc *b = movedFragment(&fragment);
  const int calls = allocSetFlushRecord.flushCalls;
  // The stealer's flush writes the data and leaves the address.
  stealerFlush(b);
  EXPECT_TRUE(sameAddr(mapped(0), fragment));
  EXPECT_EQ(b->addrDirty, 1);
  EXPECT_EQ(b->synchedStale, 1);
  EXPECT_EQ(b->dataDirty, 0u);
  EXPECT_TRUE(eventually([&] { return settled(); }));
  EXPECT_EQ(allocSetFlushRecord.flushCalls, calls);
  // The flush holder's flush commits it and settles before it returns.
  ASSERT_EQ(b->flushBuffer(1), E_OK);
  const int64_t changed = lf->getLastLsn();
  EXPECT_EQ(mapped(0).nSubblocks, kSubs);
  EXPECT_FALSE(sameAddr(mapped(0), fragment));
  EXPECT_EQ(b->addrDirty, 0);
  EXPECT_EQ(b->synchedStale, 0);
  EXPECT_EQ(allocSetFlushRecord.flushCalls, calls + 1);
  // Every queue, the frees of changes not yet on disk forced with them.
  EXPECT_EQ(allocSetFlushRecord.flushOptions, 0x40112);
  EXPECT_EQ(allocSetFlushRecord.flushNPools, 1);
  EXPECT_EQ(allocSetFlushRecord.flushPools[0], AllPoolsId);
  EXPECT_GE(lf->getForceLsn(), changed) << "the log past the change";
  EXPECT_TRUE(settled());
}

// The stolen buffer's flush, then the log forced (as another thread's
// fsync forces it) and the daemon dead before anything settled the
// queue: the replayed file still names its fragment, which it owns.  When
// the stolen buffer's commit went through with the fragment's free on the
// queue, the replay named the new block, and the fragment, freed by no
// record, was owned by no file.
TEST_F(BlockRMWWithAllocSet, AStolenBuffersMovedBlockKeepsItsOldSpaceThroughACrash)
{
  fsDiskAddr fragment;
  BufferDesc *b = movedFragment(&fragment);
  stealerFlush(b);
  EXPECT_TRUE(eventually([&] { return settled(); }));
  (void)replayWriteRecords();
  openStored();
  EXPECT_TRUE(sameAddr(mapped(0), fragment)) << "the fragment is named by no file and freed by no record";
}

TEST_F(BlockRMW, ShrinkToFitThenRemoveTheBlock)
{
  FileMetadata &m = twoReplicaFile();
  const std::string data = pattern(100, 5);
  const fsDiskAddr full = committedBlock(data);  // the file ends at 1100
  BufferDesc *b = descs.back();
  // The extended-attribute file and a file with preallocated space keep
  // the whole block.
  for (bool xattrFile : {true, false})
  {
    SCOPED_TRACE(xattrFile ? "the extended-attribute file" : "preallocated space");
    const int32_t savedXattr = d.sg->sgDesc.xAttrFileInode;
    if (xattrFile)
      d.sg->sgDesc.xAttrFileInode = static_cast<int32_t>(kFile);
    else
      IB_sanHyperAllocated.set(m.inode.summaryBits, 1);
    EXPECT_EQ(b->shrinkToFit(), E_OK);
    d.sg->sgDesc.xAttrFileInode = savedXattr;
    IB_sanHyperAllocated.set(m.inode.summaryBits, 0);
    EXPECT_EQ(b->addrDirty, 0);
    EXPECT_EQ(b->dataDirty, 0u);
    EXPECT_TRUE(sameAddr(b->assigned, full));
  }
  // The last block shrinks to the 3 subblocks its data needs: new space,
  // written and committed, the full block freed.
  ASSERT_EQ(b->shrinkToFit(), E_OK);
  EXPECT_EQ(b->assigned.nSubblocks, 3);
  EXPECT_EQ(m.fragmentSubblocks, 3);
  EXPECT_EQ(m.fragmentChanged, 1u);
  // The buffer still holds the whole block; only the fragment is written.
  ASSERT_GT(b->validBufferLength, 3 * kSub);
  ioEvents.clear();
  ASSERT_EQ(b->flushBuffer(1), E_OK);
  ASSERT_EQ(writes(), 1);
  EXPECT_EQ(ioEvents[0].nSectors, 3);
  EXPECT_TRUE(sameAddr(mapped(0), b->synched));
  EXPECT_EQ(mapped(0).nSubblocks, 3);
  EXPECT_EQ(m.getLastBlockSubblocks(), 3);
  EXPECT_FALSE(fileMap->isAllocated(full, kSubs));
  const fsDiskAddr frag = b->synched;
  EXPECT_TRUE(onDisk(frag, 0, 3).substr(1000, 100) == data);
  EXPECT_TRUE(onDisk(frag, 1, 3) == onDisk(frag, 0, 3));
  // Already fitting: nothing changes.
  ASSERT_EQ(b->shrinkToFit(), E_OK);
  EXPECT_EQ(b->addrDirty, 0);
  // Removing the block clears its entry and frees its space.
  ASSERT_EQ(b->deallocDataBlock(), E_OK);
  EXPECT_TRUE(mapped(0).isNULL());
  EXPECT_FALSE(fileMap->isAllocated(frag, 3));
  EXPECT_TRUE(b->synched.isNULL());
  EXPECT_TRUE(b->assigned.isNULL());
  EXPECT_EQ(b->dataValid, 0);
  EXPECT_EQ(m.fragmentSubblocks, 0);
}

TEST_F(BlockRMW, WriteShapesAndFlags)
{
  FileMetadata &m = twoReplicaFile();
  const fsDiskAddr a = committedBlock(pattern(100, 1));
  // A partial buffer: 8 KiB from block offset 4096 go to sector 8.
  {
    ioEvents.clear();
    BufferDesc *b = desc(0);
    // A small read of the range gives the partial buffer.
    ASSERT_EQ(b->makeBufferValid(&op, 4096, 8192, 0x20), E_OK);
    ASSERT_EQ(b->blockOffset, 4096);
    ASSERT_EQ(b->bufferOffset, 0);
    ASSERT_EQ(b->validBufferLength, 8192);
    b->becameDirty();
    ioEvents.clear();
    ASSERT_EQ(b->flushBuffer(1), E_OK);
    ASSERT_EQ(writes(), 1);
    EXPECT_EQ(ioEvents[0].nSectors, 16);
    EXPECT_EQ(ioEvents[0].target.da[0].getSector(), a.da[0].getSector() + 8);
    EXPECT_EQ(ioEvents[0].bufOffset, 0);
  }
  // Flag 8: begin, end and the flags without disk I/O; flag 4: no commit.
  {
    BufferDesc *b = desc(1);
    ASSERT_EQ(write(b, kBlock, pattern(100, 2)), E_OK);
    ioEvents.clear();
    ASSERT_EQ(b->flushBuffer(1 | 4 | 8), E_OK);
    EXPECT_EQ(writes(), 0);
    EXPECT_EQ(b->dataDirty, 0u);
    EXPECT_EQ(b->addrDirty, 1);
    EXPECT_EQ(b->synchedStale, 1);
    EXPECT_TRUE(mapped(1).isNULL());
    ASSERT_EQ(b->flushBuffer(1), E_OK);  // the holder commits the debt
    EXPECT_FALSE(mapped(1).isNULL());
    EXPECT_TRUE(sameAddr(mapped(1), b->synched));
  }
  (void)m;
}

// A block rewritten in place carries only the sectors its changes
// touched (and the replicas end equal to the whole block as changed); a
// change that records no range, a missed replica update and new space
// write the whole block.
TEST_F(BlockRMW, AnInPlaceWriteCarriesOnlyTheChangedSectors)
{
  FileMetadata &m = twoReplicaFile();
  const fsDiskAddr a = committedBlock(pattern(100, 1));
  std::string model = onDisk(a, 0);
  struct Change
  {
    int at, len;
  };
  struct Case
  {
    const char *what;
    std::vector<Change> changes;
    bool whole;  // marked dirty as a whole after the changes
    int wantFirstSector, wantSectors;
  } cases[] = {
    {"whole sectors", {{2048, 1024}}, false, 4, 2},
    {"a part of two sectors", {{1000, 100}}, false, 1, 2},
    {"two changes: from the first to the last", {{600, 10}, {3000, 10}}, false, 1, 5},
    {"the last sector", {{kBlock - 1, 1}}, false, kSubs - 1, 1},
    {"a change without its range", {{4096, 512}}, true, 0, kSubs},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    BufferDesc *b = desc(0);
    ASSERT_EQ(b->makeBufferValid(&op, 0, 0, 0), E_OK);
    int seed = 10;
    for (const Change &ch : c.changes)
    {
      const std::string bytes = pattern(ch.len, seed++);
      ASSERT_EQ(write(b, ch.at, bytes), E_OK);
      model.replace(static_cast<size_t>(ch.at), bytes.size(), bytes);
    }
    ASSERT_EQ(b->addrDirty, 0);
    if (c.whole)
      b->becameDirty();
    ioEvents.clear();
    ASSERT_EQ(b->flushBuffer(1), E_OK);
    ASSERT_EQ(writes(), 1);
    const IOEvent &w = ioEvents.back();
    EXPECT_EQ(w.nSectors, c.wantSectors);
    EXPECT_EQ(w.target.da[0].getSector(), a.da[0].getSector() + static_cast<uint64_t>(c.wantFirstSector));
    EXPECT_EQ(w.bufOffset, c.wantFirstSector * kSub);
    EXPECT_TRUE(onDisk(a, 0) == model) << "replica 0";
    EXPECT_TRUE(onDisk(a, 1) == model) << "replica 1";
  }

  // After a missed replica update the whole block goes to both replicas.
  m.assignedInodeFlags |= IF_dataUpdateMiss;
  BufferDesc *b = desc(0);
  ASSERT_EQ(b->makeBufferValid(&op, 0, 0, 0), E_OK);
  ASSERT_EQ(write(b, 2048, pattern(512, 30)), E_OK);
  ioEvents.clear();
  ASSERT_EQ(b->flushBuffer(1), E_OK);
  ASSERT_EQ(writes(), 1);
  EXPECT_EQ(ioEvents.back().nSectors, kSubs);
  m.assignedInodeFlags &= ~IF_dataUpdateMiss;

  // New space: the whole block, also for a small change.
  BufferDesc *fresh = desc(1);
  ASSERT_EQ(write(fresh, kBlock + 2048, pattern(512, 31)), E_OK);
  ASSERT_EQ(fresh->addrDirty, 1);
  ioEvents.clear();
  ASSERT_EQ(fresh->flushBuffer(1), E_OK);
  ASSERT_EQ(writes(), 1);
  EXPECT_EQ(ioEvents.back().nSectors, kSubs);
}

// Bytes a file already had, rewritten in place while its size is the one
// its inode was written with, are an overwrite: the file's inode written
// behind after them does not wait for them (it names nothing new by
// them), while a flush point after them and the flush of every written
// disk (an fsync's end) still make them durable first.  A write that
// grows the file, any write while the size differs from the inode's, and
// one at new space are data the inode's write waits for.
TEST_F(BlockRMW, TheInodeWrittenBehindWaitsForNewDataButNotForAnOverwrite)
{
  FileMetadata &m = twoReplicaFile();
  (void)committedBlock(pattern(1000, 1));  // bytes 1000-1999 of block 0
  ASSERT_EQ(m.writeInode(nullptr, 0x01), E_OK);
  ASSERT_EQ(m.synchedFileSize, 2000);
  ASSERT_EQ(DiskSched::flushWrittenDisks(), E_OK);
  DiskFlushLog rec(d.sg->getDisk(0)->getSched(), d.sg->getDisk(1)->getSched());
  // An in-place write of both replicas (after the log's force of its
  // begin record): how the two replicas' writes were counted.
  const auto rewrite = [&](int at, int len, int seed) {
    BufferDesc *b = desc(0);
    EXPECT_EQ(b->makeBufferValid(&op, 0, 0, 0), E_OK);
    EXPECT_EQ(write(b, at, pattern(len, seed)), E_OK);
    EXPECT_EQ(b->addrDirty, 0);
    EXPECT_EQ(b->flushBuffer(1), E_OK);
    std::string seen = rec.take();
    std::string counted;
    for (char kind : {'B', 'O', 'W'})
      for (const char *disk : {"1 ", "2 "})
        if (seen.find(std::string(1, kind) + disk) != std::string::npos)
          counted += std::string(1, kind) + disk;
    return counted;
  };
  // The inode's write: what went before it, up to its own record.
  const auto beforeInode = [&] {
    EXPECT_EQ(m.writeInode(nullptr, 0x01), E_OK);
    const std::string seen = rec.take();
    const size_t at = seen.find('B');
    EXPECT_NE(at, std::string::npos) << seen;
    return at == std::string::npos ? seen : seen.substr(0, at);
  };

  // Within the size: no flush before the inode, both disks' at the end.
  EXPECT_EQ(rewrite(1024, 512, 2), "O1 O2 ");
  EXPECT_EQ(beforeInode(), "");
  ASSERT_EQ(DiskSched::flushWrittenDisks(), E_OK);
  EXPECT_EQ(rec.takeSorted(), "F1 F2 ");

  // Within the size, then a flush point (the log's force): flushed first.
  EXPECT_EQ(rewrite(512, 100, 3), "O1 O2 ");
  ASSERT_GT(appendTest(lf, SingleLogRec, 14, 7, 8), 0);
  ASSERT_EQ(lf->force(lf->getLastLsn()), E_OK);
  const std::string forced = rec.take();
  const size_t point = forced.find('P');
  ASSERT_NE(point, std::string::npos) << forced;
  EXPECT_NE(forced.substr(0, point).find("F1 "), std::string::npos) << forced;
  EXPECT_NE(forced.substr(0, point).find("F2 "), std::string::npos) << forced;
  ASSERT_EQ(DiskSched::flushWrittenDisks(), E_OK);
  (void)rec.take();

  // Past the size the inode was written with: data it waits for.
  EXPECT_EQ(rewrite(1900, 300, 4), "W1 W2 ");
  ASSERT_EQ(m.getFileSize(), 2200);
  const std::string grown = beforeInode();
  EXPECT_NE(grown.find("F1 "), std::string::npos) << grown;
  EXPECT_NE(grown.find("F2 "), std::string::npos) << grown;
  ASSERT_EQ(DiskSched::flushWrittenDisks(), E_OK);
  (void)rec.take();

  // Inside the old size, but the size changed since the inode's write.
  (void)m.setFileSizeIfBigger(2300, 0, 1);
  EXPECT_EQ(rewrite(0, 512, 6), "W1 W2 ");
  ASSERT_EQ(m.writeInode(nullptr, 0x01), E_OK);
  ASSERT_EQ(DiskSched::flushWrittenDisks(), E_OK);
  (void)rec.take();

  // New space: the same.
  BufferDesc *fresh = desc(1);
  ASSERT_EQ(write(fresh, kBlock + 10, pattern(100, 5)), E_OK);
  ASSERT_EQ(fresh->flushBuffer(1), E_OK);
  const std::string written = rec.take();
  EXPECT_EQ(written.find('O'), std::string::npos) << written;
  const std::string named = beforeInode();
  EXPECT_NE(named.find('F'), std::string::npos) << named;
}

TEST_F(BlockRMW, PhantomWriteClearsFlagsAndLeavesEntryToRewrite)
{
  FileMetadata &m = twoReplicaFile();
  const fsDiskAddr a = committedBlock(pattern(100, 1));
  // The block map names the block as preallocated.
  fsDiskAddr phantom = a;
  phantom.nSubblocks = a.nSubblocks;
  for (int r = 0; r < 2; r++)
    phantom.da[r].diskNum.set(phantom.da[r].diskNum.get() | DA_FLAG_PREALLOC);
  ASSERT_EQ(m.updateDataBlockDiskAddr(0, &a, phantom, 0, nullptr), E_OK);
  ASSERT_NE(mapped(0).da[1].getFlags() & DA_FLAG_PREALLOC, 0u);
  BufferDesc *b = desc(0);
  ASSERT_NE(b->synched.da[0].getFlags() & DA_FLAG_PREALLOC, 0u);
  ASSERT_EQ(write(b, 0, pattern(kBlock, 3)), E_OK);
  ASSERT_EQ(b->flushBuffer(4), E_OK);
  EXPECT_EQ(b->assigned.da[0].getFlags() & DA_FLAG_PREALLOC, 0u);
  EXPECT_EQ(b->assigned.da[1].getFlags() & DA_FLAG_PREALLOC, 0u);
  EXPECT_EQ(b->synchedStale, 1);
  EXPECT_EQ(b->addrDirty, 0);
  EXPECT_EQ(onDisk(a, 1), pattern(kBlock, 3));
  EXPECT_NE(mapped(0).da[0].getFlags() & DA_FLAG_PREALLOC, 0u);
  ASSERT_EQ(b->flushBuffer(1), E_OK);
  EXPECT_EQ(b->synchedStale, 0);
  const fsDiskAddr now = mapped(0);
  EXPECT_TRUE(sameAddr(now, a));
  EXPECT_EQ(now.da[0].getFlags() & DA_FLAG_PREALLOC, 0u);
  EXPECT_EQ(now.da[1].getFlags() & DA_FLAG_PREALLOC, 0u);
  EXPECT_TRUE(fileMap->isAllocated(a, kSubs));
}

TEST_F(BlockRMW, MissedReplicaCountsAsWrittenWithFlagForced)
{
  FileMetadata &m = twoReplicaFile();
  const fsDiskAddr a = committedBlock(pattern(100, 1));
  // One disk down: written to the other, the inode says an update missed.
  SGDiskData *disk2 = d.sg->sgDesc.diskDataPP[a.da[1].getDiskNum() - 1];
  disk2->availability = DiskUnavailable;
  BufferDesc *b = desc(0);
  ASSERT_EQ(write(b, 0, pattern(kBlock, 4)), E_OK);
  EXPECT_EQ(b->flushBuffer(1), E_OK);
  EXPECT_NE(m.assignedInodeFlags & IF_dataUpdateMiss, 0u);
  EXPECT_TRUE(onDisk(a, 0) == pattern(kBlock, 4));
  EXPECT_FALSE(onDisk(a, 1) == pattern(kBlock, 4));
  EXPECT_EQ(b->dataDirty, 0u);
  disk2->availability = DiskAvailable;
}

// Four disks: the log and the inode file on disks 3 and 4, so that both
// disks of a data block can go down while the log and the inode stay
// writable.
class BlockRMWOnFourDisks : public BlockRMW
{
 protected:
  void SetUp() override
  {
    nDisks = 4;
    metaDisks = {3, 4};
    BlockRMW::SetUp();
  }
  // Block 0 committed with pattern(100, 1) on disks 1 and 2, away from the
  // log (*aP), and the data of those two disks (*downP).
  void blockAwayFromTheLog(fsDiskAddr *aP, std::vector<SGDiskData *> *downP)
  {
    fileMap->onlyDisks = {1, 2};
    *aP = committedBlock(pattern(100, 1));
    fileMap->onlyDisks.clear();
    ASSERT_EQ(aP->nValidDiskAddrs, 2);
    for (int r = 0; r < 2; r++)
    {
      ASSERT_LE(aP->da[r].getDiskNum(), 2u) << "the block shares a disk with the log";
      downP->push_back(d.sg->sgDesc.diskDataPP[aP->da[r].getDiskNum() - 1]);
    }
  }
};

// Neither replica written: the flush holder moves the block to other
// disks and writes it there, unless the file may allocate on one disk
// only (218, the block and its address as they were).
TEST_F(BlockRMWOnFourDisks, BothReplicasDownMovesTheBlockUnlessAllocationIsRestricted)
{
  FileMetadata &m = twoReplicaFile();
  fsDiskAddr a;
  std::vector<SGDiskData *> down;
  ASSERT_NO_FATAL_FAILURE(blockAwayFromTheLog(&a, &down));
  const std::string before = onDisk(a, 0);
  for (SGDiskData *disk : down)
    disk->availability = DiskUnavailable;
  BufferDesc *b = desc(0);
  ASSERT_EQ(write(b, 0, pattern(kBlock, 4)), E_OK);

  m.setRestrictedAllocationDisk(3);
  EXPECT_EQ(b->flushBuffer(1), E_NO_REPLICA);
  m.setRestrictedAllocationDisk(-1);
  EXPECT_NE(b->dataDirty, 0u);
  EXPECT_TRUE(sameAddr(b->assigned, a));
  EXPECT_TRUE(sameAddr(mapped(0), a));
  EXPECT_TRUE(fileMap->isAllocated(a, kSubs));

  ioEvents.clear();
  ASSERT_EQ(b->flushBuffer(1), E_OK);
  for (SGDiskData *disk : down)
    disk->availability = DiskAvailable;
  const fsDiskAddr moved = mapped(0);
  ASSERT_EQ(moved.nValidDiskAddrs, 2);
  for (int r = 0; r < 2; r++)
  {
    EXPECT_GT(moved.da[r].getDiskNum(), 2u) << "replica " << r << " is on a disk that is down";
    EXPECT_TRUE(onDisk(moved, r) == pattern(kBlock, 4)) << "replica " << r;
  }
  EXPECT_TRUE(sameAddr(b->synched, moved));
  EXPECT_EQ(b->addrDirty, 0);
  EXPECT_EQ(b->dataDirty, 0u);
  EXPECT_EQ(writes(), 2) << "one write to the disks that are down, one to the new space";
  EXPECT_TRUE(fileMap->isAllocated(moved, kSubs));
  EXPECT_FALSE(fileMap->isAllocated(a, kSubs)) << "the old space was not given back";
  EXPECT_TRUE(onDisk(a, 0) == before) << "the old space was written";

  BufferDesc *again = desc(0);
  ASSERT_EQ(again->makeBufferValid(&op, 0, kBlock, 0), E_OK);
  EXPECT_TRUE(bufBytes(again, 0, kBlock) == pattern(kBlock, 4));

  // The move was logged: after a replay the file names the new address.
  (void)replayWriteRecords();
  openStored();
  EXPECT_TRUE(sameAddr(mapped(0), moved));
}

// A block with logged changes not yet on disk, its two replicas on disks
// 1 and 2.  Only down, the disks get the changes replayed once back: 218,
// nothing moved, the changes still pending.  Deleted as lost, the changes
// can never be applied there and this buffer is the block's only copy:
// the flush holder marks them done, moves the block to other disks with
// them and commits the new address.  With wrapFirst a log wrap meets the
// block first and leaves its changes behind as lost; the cached copy,
// still dirty, is moved all the same.  (The later state of the deletion,
// ReferencesBeingRemoved, counts the same as BeingDeleted-p.)
class BlockRMWOnLostDisks : public BlockRMWOnFourDisks
{
 protected:
  void lostBlockMoves(bool wrapFirst)
  {
    FileMetadata &m = twoReplicaFile();
    fsDiskAddr a;
    std::vector<SGDiskData *> down;
    ASSERT_NO_FATAL_FAILURE(blockAwayFromTheLog(&a, &down));
    BufferDesc *b = desc(0);
    ASSERT_EQ(write(b, 0, pattern(kBlock, 5)), E_OK);
    ASSERT_EQ(b->dataUpdate.beginUpdate(lf, FileDataBlock, &m.inodeDAm, &b->assigned, kSubs, 0), E_OK);
    const int64_t lsn = appendTest(lf, SingleLogRec, 14, 7, 8);
    ASSERT_GT(lsn, 0);
    b->dataUpdate.endUpdate(lsn, lsn, 1);
    ASSERT_TRUE(b->updatePending());

    for (SGDiskData *disk : down)
      disk->availability = DiskUnavailable;
    EXPECT_EQ(b->flushBuffer(1), E_NO_REPLICA);
    EXPECT_TRUE(b->updatePending());
    EXPECT_NE(b->dataDirty, 0u);
    EXPECT_TRUE(sameAddr(b->assigned, a));
    EXPECT_TRUE(sameAddr(mapped(0), a));

    // A status change is a new version of the disks for the allocators.
    for (SGDiskData *disk : down)
      disk->status = BeingDeletedP;
    d.sg->nDiskStatusChanges++;
    if (wrapFirst)
    {
      ASSERT_EQ(lf->advanceLogTail(0), E_OK);
      EXPECT_GT(lf->getTail(), lsn) << "the wrap kept the lost block's changes";
      EXPECT_NE(b->dataDirty, 0u);
    }
    EXPECT_EQ(b->flushBuffer(1), E_OK);
    for (SGDiskData *disk : down)
    {
      disk->status = InUse;
      disk->availability = DiskAvailable;
    }
    d.sg->nDiskStatusChanges++;
    EXPECT_FALSE(b->updatePending());
    EXPECT_EQ(b->dataDirty, 0u);
    EXPECT_EQ(b->addrDirty, 0);
    const fsDiskAddr moved = mapped(0);
    ASSERT_EQ(moved.nValidDiskAddrs, 2);
    for (int r = 0; r < 2; r++)
    {
      EXPECT_GT(moved.da[r].getDiskNum(), 2u) << "replica " << r << " is on a lost disk";
      EXPECT_TRUE(onDisk(moved, r) == pattern(kBlock, 5)) << "replica " << r;
    }
    EXPECT_TRUE(sameAddr(b->synched, moved));
    EXPECT_FALSE(fileMap->isAllocated(a, kSubs)) << "the old space was not given back";

    // In the log the change is followed by a done record, so a replay
    // applies nothing to the lost address; the file names the new one.
    const std::vector<int> types = replayWriteRecords();
    const auto change = std::find(types.begin(), types.end(), 14);
    if (!wrapFirst)
    {
      ASSERT_NE(change, types.end());
      EXPECT_NE(std::find(change, types.end(), static_cast<int>(UpdateDoneLogRec)), types.end());
    }
    openStored();
    EXPECT_TRUE(sameAddr(mapped(0), moved));
  }
};

TEST_F(BlockRMWOnLostDisks, ABlockWithLoggedChangesMovesWithThem)
{
  lostBlockMoves(false);
}

TEST_F(BlockRMWOnLostDisks, ABlockWhoseChangesAWrapLeftBehindStillMoves)
{
  lostBlockMoves(true);
}

// The move of a block whose replicas could not be written is made without
// quota refusal (the data was charged when first written): its
// allocation runs with both quota flags set, and the caller's flags are
// its own again after.
TEST_F(BlockRMWOnFourDisks, AMovedBlockIsAllocatedFreeOfQuotaLimits)
{
  (void)twoReplicaFile();
  fsDiskAddr a;
  std::vector<SGDiskData *> down;
  ASSERT_NO_FATAL_FAILURE(blockAwayFromTheLog(&a, &down));
  for (SGDiskData *disk : down)
    disk->availability = DiskUnavailable;
  BufferDesc *b = desc(0);
  ASSERT_EQ(write(b, 0, pattern(kBlock, 4)), E_OK);
  std::vector<uint32_t> seen;
  fileMap->onAlloc = [&] { seen.push_back(currentQuotaFlags()); };
  setQuotaFlags(0);
  ASSERT_EQ(b->flushBuffer(1), E_OK);
  for (SGDiskData *disk : down)
    disk->availability = DiskAvailable;
  ASSERT_FALSE(seen.empty()) << "the block did not move";
  for (uint32_t f : seen)
    EXPECT_EQ(f, 3u);
  EXPECT_EQ(currentQuotaFlags(), 0u);

  // An allocation without the exemption keeps the caller's flags.
  seen.clear();
  BufferDesc *c = desc(1);
  ASSERT_EQ(c->getNewDataBlock(0), E_OK);
  ASSERT_FALSE(seen.empty());
  for (uint32_t f : seen)
    EXPECT_EQ(f, 0u);
  fileMap->onAlloc = nullptr;
}

// One replica down, the inode file on other disks: the flag of the
// missed update is in the file's inode on both of the inode file's
// replicas, not only in memory.
TEST_F(BlockRMWOnFourDisks, AMissedReplicaIsRecordedInTheInodeOnDisk)
{
  twoReplicaFile();
  fileMap->onlyDisks = {1, 2};
  const fsDiskAddr a = committedBlock(pattern(100, 1));
  fileMap->onlyDisks.clear();
  ASSERT_EQ(a.nValidDiskAddrs, 2);
  RepDiskAddr inodeBlock;
  ASSERT_EQ(ino->getBlockAddr(0, &inodeBlock, LLOpenFile::gbaMayRead), E_OK);
  ASSERT_EQ(inodeBlock.nValidDiskAddrs, 2);
  const int inodeSectors = kInode / 512;
  auto missFlagOnDisk = [&](int r) {
    std::string rec = d.readSectors(inodeBlock.da[r].getDiskNum() - 1,
                                    static_cast<int64_t>(inodeBlock.da[r].getSector()) + kFile * inodeSectors,
                                    inodeSectors);
    const auto *t = reinterpret_cast<const Inode *>(rec.data());
    EXPECT_EQ(t->generation.get(), kGen) << "not the file's inode";
    return IB_dataUpdateMiss.get(t->flagBits) != 0;
  };
  ASSERT_FALSE(missFlagOnDisk(0));

  SGDiskData *down = d.sg->sgDesc.diskDataPP[a.da[1].getDiskNum() - 1];
  down->availability = DiskUnavailable;
  BufferDesc *b = desc(0);
  ASSERT_EQ(write(b, 0, pattern(kBlock, 4)), E_OK);
  EXPECT_EQ(b->flushBuffer(1), E_OK);
  down->availability = DiskAvailable;
  EXPECT_TRUE(onDisk(a, 0) == pattern(kBlock, 4));
  for (int r = 0; r < 2; r++)
    EXPECT_TRUE(missFlagOnDisk(r)) << "inode file replica " << r;
}

TEST_F(BlockRMW, AWriteBeyondAFragmentGrowsItToAFullBlock)
{
  FileMetadata &m = twoReplicaFile();
  const std::string data = pattern(100, 5);
  (void)committedBlock(data);  // the file ends at 1100
  BufferDesc *b = descs.back();
  ASSERT_EQ(b->shrinkToFit(), E_OK);
  ASSERT_EQ(b->flushBuffer(1), E_OK);
  ASSERT_EQ(mapped(0).nSubblocks, 3);
  m.fragmentChanged = 0;
  // 5000 lies beyond the 3 subblocks: a full block of new space, the
  // fragment marked changed, the old bytes kept and the gap zero.
  ASSERT_EQ(write(b, 5000, pattern(10, 6)), E_OK);
  EXPECT_EQ(b->assigned.nSubblocks, kSubs);
  EXPECT_EQ(m.fragmentSubblocks, kSubs);
  EXPECT_EQ(m.fragmentChanged, 1u);
  EXPECT_EQ(bufBytes(b, 1000, 100), data);
  EXPECT_EQ(bufBytes(b, 1100, 3900), std::string(3900, '\0'));
  ASSERT_EQ(b->flushBuffer(1), E_OK);
  EXPECT_EQ(mapped(0).nSubblocks, kSubs);
  EXPECT_EQ(onDisk(mapped(0), 1).substr(1000, 100), data);
}

TEST_F(BlockRMW, MissingUpdateTriggerGivesOneMissedUpdate)
{
  FileMetadata &m = twoReplicaFile();
  (void)committedBlock(pattern(100, 1));
  ASSERT_EQ(m.assignedInodeFlags & IF_dataUpdateMiss, 0u);
  TriggerPoint::arm("missingUpdate", 1);
  BufferDesc *b = desc(0);
  ASSERT_EQ(write(b, 0, pattern(512, 2)), E_OK);
  EXPECT_EQ(b->flushBuffer(1), E_OK);
  EXPECT_NE(m.assignedInodeFlags & IF_dataUpdateMiss, 0u);
  // Once only.
  m.assignedInodeFlags &= ~IF_dataUpdateMiss;
  ASSERT_EQ(write(b, 0, pattern(512, 3)), E_OK);
  EXPECT_EQ(b->flushBuffer(1), E_OK);
  EXPECT_EQ(m.assignedInodeFlags & IF_dataUpdateMiss, 0u);
}

TEST_F(BlockRMW, ReplicatedUpdateKillChild)
{
  const char *out = getenv("KOVA_BLOCKMAP_OUT");
  if (getenv("KOVA_BLOCKMAP_CHILD") == nullptr || out == nullptr)
    GTEST_SKIP() << "run by ReplicatedUpdateKillStopsBeforeAnyReplica";
  twoReplicaFile();
  const fsDiskAddr a = committedBlock(pattern(100, 1));
  FILE *f = fopen(out, "w");
  ASSERT_NE(f, nullptr);
  fprintf(f, "%llu %llu\n", static_cast<unsigned long long>(a.da[0].getSector()),
          static_cast<unsigned long long>(a.da[1].getSector()));
  fclose(f);
  BufferDesc *b = desc(0);
  ASSERT_EQ(write(b, 0, pattern(kBlock, 6)), E_OK);
  TriggerPoint::arm("replicatedUpdateKill", 1);
  (void)b->flushBuffer(1);
  ADD_FAILURE() << "the daemon was not stopped";
}

TEST_F(BlockRMW, ReplicatedUpdateKillStopsBeforeAnyReplica)
{
  closeAll();
  d.formatLog(12, {1, 2});
  d.tearDown(false);
  std::string out = paths[0] + ".addr";
  std::string env = "KOVA_BLOCKMAP_CHILD=" + paths[0] + " " + paths[1];
  setenv("KOVA_BLOCKMAP_OUT", out.c_str(), 1);
  int status = runChildTest(env, "BlockRMW.ReplicatedUpdateKillChild");
  unsetenv("KOVA_BLOCKMAP_OUT");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), EXIT_TRIGGER);
  unsigned long long s0 = 0, s1 = 0;
  FILE *f = fopen(out.c_str(), "r");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fscanf(f, "%llu %llu", &s0, &s1), 2);
  fclose(f);
  unlink(out.c_str());

  openDisks(false, false);
  // Stopped before either replica got the new bytes.
  EXPECT_FALSE(d.readSectors(0, static_cast<int64_t>(s0), kSubs) == pattern(kBlock, 6));
  EXPECT_FALSE(d.readSectors(1, static_cast<int64_t>(s1), kSubs) == pattern(kBlock, 6));
  // Replay of the begin record makes the replicas equal again, whatever
  // each held; the file's inode is listed for recovery.
  d.writeSectors(1, static_cast<int64_t>(s1), std::string(kBlock, 'z'));
  InodeRecoveryList list;
  ReplayResult r = replayLog(d.sg, d.logAddr({1, 2}), true, 7, &list);
  EXPECT_EQ(r.openErr, E_OK);
  EXPECT_EQ(r.recoverErr, E_OK);
  EXPECT_NE(list.find(kFile, 0), nullptr);
  EXPECT_TRUE(d.readSectors(0, static_cast<int64_t>(s0), kSubs) == d.readSectors(1, static_cast<int64_t>(s1), kSubs));
}

// The buffer cleaner's walk over the dirty list on the same disks: a
// buffer with I/O in flight is passed over, a dirty one is written to both
// replicas and kept on the done list for reuse, one owned by an open
// instance is written but left where it is.
class WriteBackCleanerOnDisks : public BlockRMW
{
};

TEST_F(WriteBackCleanerOnDisks, TheWalkWritesDirtyBuffersAndPassesOverOnesInFlight)
{
  twoReplicaFile();
  BufferDesc *busy = desc(0);
  ASSERT_EQ(write(busy, 0, pattern(100, 1)), E_OK);
  BufferDesc *b = desc(1);
  ASSERT_EQ(write(b, kBlock, pattern(200, 2)), E_OK);
  GlobalFS *g = gblFS();
  ASSERT_EQ(g->dirtyListHeadP.get(), busy);
  for (BufferDesc *x : {busy, b})
  {
    x->cached = 1;
    x->holdCount = 1;
    // This node holds the blocks' write token.
    x->bufLk.setTokenModes(lm_ww);
  }
  busy->ioState = BufferWriting;
  int before = writes();
  g->LookForCleanToDo();
  EXPECT_EQ(writes(), before + 1);  // one replicated write
  EXPECT_EQ(b->dataDirty, 0u);
  EXPECT_EQ(busy->dataDirty, 1u);
  EXPECT_EQ(onDisk(b->assigned, 0).substr(0, 200), pattern(200, 2));
  EXPECT_EQ(onDisk(b->assigned, 1).substr(0, 200), pattern(200, 2));
  EXPECT_EQ(g->doneListHeadP.get(), b);
  // The walk's holds are given back.
  EXPECT_EQ(b->holdCount, 1);
  EXPECT_EQ(busy->holdCount, 1);

  // Owned by an open instance: written, not put on the done list.
  busy->ioState = BufferNoIO;
  void *instP = shSeg()->unpinnedMallocPool.shAlloc(sizeof(OpenInstance), mdShort, muGeneral, nullptr, "test inst");
  memset(instP, 0, sizeof(OpenInstance));
  busy->ownerInstP = static_cast<OpenInstance *>(instP);
  g->LookForCleanToDo();
  EXPECT_EQ(busy->dataDirty, 0u);
  EXPECT_EQ(onDisk(busy->assigned, 0).substr(0, 100), pattern(100, 1));
  EXPECT_EQ(g->doneListHeadP.get(), b);
  EXPECT_EQ(g->doneListTailP.get(), b);

  busy->ownerInstP = nullptr;
  shSeg()->unpinnedMallocPool.shFree(instP, muGeneral);
  g->prefetchListMutex.acquire();
  b->removeFromDoneOrWritebehindM();
  g->prefetchListMutex.release();
  for (BufferDesc *x : {busy, b})
  {
    x->cached = 0;
    x->holdCount = 0;
    x->bufLk.setTokenModes(lm_nl);
  }
}

TEST_F(ModuleFetch, RandomReadOfAFileBlockReadsItOnceAndHoldsTheMode)
{
  twoReplicaFile(2000);
  const std::string data = pattern(300, 5);
  (void)committedBlock(data);
  BufferDesc *b = moduleLookup(0);
  ioEvents.clear();
  ASSERT_EQ(fetch(b, request(brFileBlockRandomRead, fileP, 0, 1000, 300), lm_ro), E_OK);
  EXPECT_GE(reads(), 1);
  // Read by a thread named by the request, as thread dumps show it.
  ASSERT_FALSE(ioEvents.empty());
  EXPECT_EQ(ioEvents[0].threadName, ThreadName(230)) << "File block random read fetch handler";
  EXPECT_EQ(b->dataValid, 1);
  EXPECT_EQ(bufBytes(b, 1000, 300), data);
  // Held in ro for the module: no writer gets it.
  EXPECT_FALSE(freeForOthers(0));
  b->bufLk.unlock_pelix(b, lm_ro);
  EXPECT_TRUE(freeForOthers(0));
  // The second fetch finds the data cached.
  ioEvents.clear();
  ASSERT_EQ(fetch(b, request(brFileBlockRandomRead, fileP, 0, 1100, 100), lm_ro), E_OK);
  EXPECT_EQ(reads(), 0);
  EXPECT_EQ(bufBytes(b, 1100, 100), data.substr(100, 100));
  b->bufLk.unlock_pelix(b, lm_ro);
}

TEST_F(ModuleFetch, HolesAndFailuresGiveTheBufferBack)
{
  twoReplicaFile(2000);
  (void)committedBlock(pattern(100, 1));
  fsDiskAddr broken;
  broken.setBroken();
  struct Case
  {
    const char *what;
    uint32_t type;
    int64_t block;
    bool breakAddr;
    Errno want;
    uint8_t dataValid;
  };
  const Case cases[] = {
    {"a directory block without an address is a hole", brDirBlockRead, 3, false, E_HOLE, 0},
    {"an attribute block with a broken address is a hole", brXattrBlock, 4, true, E_HOLE, 0},
    {"a symbolic link block with a broken address fails the read", brSymlinkBlockRead, 5, true, E_IO, 0},
    {"a random read of a broken block fails the read", brFileBlockRandomRead, 0, true, E_IO, 0},
    {"a symbolic link block without an address reads as zeroes", brSymlinkBlockRead, 6, false, E_OK, 1},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    BufferDesc *b = moduleLookup(c.block);
    if (c.breakAddr)
      (void)b->setAddr(broken);
    int holds = b->getHoldCount();
    ASSERT_EQ(fetch(b, request(c.type, fileP, c.block, c.block * kBlock, 100), lm_xw), c.want);
    EXPECT_EQ(b->dataValid, c.dataValid);
    if (c.want != E_IO)
    {
      EXPECT_EQ(b->bufLk.get_obj_status(), LkObj::valid);
    }
    if (c.want == E_OK)
    {
      EXPECT_FALSE(freeForOthers(c.block));
      b->bufLk.unlock_pelix(b, lm_xw);
    }
    EXPECT_TRUE(freeForOthers(c.block));
    // Only the attachment to the file may have added a hold.
    EXPECT_LE(b->getHoldCount(), holds + 1);
  }
}

TEST_F(ModuleFetch, MalformedRequestsAreRefusedWithoutTouchingTheBuffer)
{
  twoReplicaFile(2000);
  (void)committedBlock(pattern(100, 1));
  BufferDesc *b = moduleLookup(0);
  OpenFile *other = fileP;
  twoReplicaFile(2000);  // a second file: fileP now names it
  OpenFile *second = fileP;
  fileP = other;
  struct Case
  {
    const char *what;
    BufferReq req;
    int len;
  };
  BufferReq negative = request(brFileBlockRandomRead, fileP, 0, 1000, 100);
  negative.dataBlockNumLo = negative.dataBlockNumHi = 0xFFFFFFFFu;
  const Case cases[] = {
    {"a record of 32 bytes", request(brFileBlockRandomRead, fileP, 0, 1000, 100), 32},
    {"an unknown request type", request(9, fileP, 0, 1000, 100), static_cast<int>(sizeof(BufferReq))},
    {"block -1", negative, static_cast<int>(sizeof(BufferReq))},
    {"no file", request(brDirBlockRead, nullptr, 0, 0, 0), static_cast<int>(sizeof(BufferReq))},
    {"another file than the descriptor's", request(brDirBlockRead, second, 0, 0, 0),
     static_cast<int>(sizeof(BufferReq))},
    {"another block than the descriptor's", request(brDirBlockRead, fileP, 1, 0, 0),
     static_cast<int>(sizeof(BufferReq))},
    {"a range beyond the block", request(brFileBlockRandomRead, fileP, 0, kBlock - 50, 100),
     static_cast<int>(sizeof(BufferReq))},
    {"an offset in another block", request(brFileBlockRandomRead, fileP, 0, kBlock + 10, 100),
     static_cast<int>(sizeof(BufferReq))},
    {"no bytes", request(brFileBlockRandomRead, fileP, 0, 1000, 0), static_cast<int>(sizeof(BufferReq))},
  };
  // The descriptor is the file's once a good request fetched it.
  ASSERT_EQ(fetch(b, request(brFileBlockRandomRead, fileP, 0, 0, 100), lm_ro), E_OK);
  b->bufLk.unlock_pelix(b, lm_ro);
  ioEvents.clear();
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fetch(b, c.req, lm_ro, c.len), E_INVAL);
    EXPECT_TRUE(freeForOthers(0));
  }
  EXPECT_EQ(reads(), 0);
  // A read past the file's last data block.
  BufferDesc *past = moduleLookup(5);
  EXPECT_EQ(fetch(past, request(brFileBlockRandomRead, fileP, 5, 5 * kBlock, 100), lm_ro), E_INVAL);
  EXPECT_FALSE(past->isCached());
  EXPECT_EQ(reads(), 0);
}

// A write fetch of either kind, random (3, by the file) or through an
// inactive open instance (2): the range is prepared for the module's copy
// and the buffer left in xw; what the write does not cover is read first;
// a block past a fragment last block needs the fragment expanded first.
class WriteFetch : public ModuleFetch, public ::testing::WithParamInterface<uint32_t>
{
 protected:
  OpenInstance *instP = nullptr;

  void TearDown() override
  {
    delete instP;
    // The table keeps the descriptors for the next test: their writes'
    // loggers must not name this test's log.
    // Blocks the operations attached to the files go with them.
    for (OpenFile *fP : opened)
      for (BufferDesc *b = fP->firstBufferP.get(); b != nullptr; b = b->nextBgOnOpenFileP.get())
        if (std::find(attached.begin(), attached.end(), b) == attached.end())
          attached.push_back(b);
    for (std::vector<BufferDesc *> *v : {&moduleHeld, &attached})
      for (BufferDesc *b : *v)
        b->dataUpdate.cleanup(1);
    ModuleFetch::TearDown();
  }

  BufferReq writeReq(uint32_t type, int64_t block, int64_t offset, uint32_t n)
  {
    if (type == brFileBlockRandomWrite)
      return request(type, fileP, block, offset, n);
    if (instP == nullptr)
    {
      instP = new OpenInstance();
      instP->vinfoP = 1;
      instP->reinit();
    }
    instP->ofP = fileP;
    BufferReq r = request(type, nullptr, block, offset, n);
    r.oiP = sxForm(instP);
    return r;
  }

  // The write fetch done as the module's thread does it, this thread
  // holding no flush flag.
  Errno writeFetch(BufferDesc *b, BufferReq r, int mode = lm_xw)
  {
    const int32_t me = fileP->inodeFlushHolder;
    fileP->inodeFlushHolder = 0;
    Errno err = fetch(b, r, mode);
    EXPECT_EQ(fileP->inodeFlushFlag, 0) << "the flush flag was kept";
    fileP->inodeFlushHolder = me;
    return err;
  }
};

INSTANTIATE_TEST_SUITE_P(Kinds, WriteFetch, ::testing::Values(brFileBlockRandomWrite, brFileBlockWrite));

TEST_P(WriteFetch, ANewBlockGetsSpaceAndIsHandedOverInXw)
{
  const uint32_t kind = GetParam();
  {
    FileMetadata &m = twoReplicaFile();
    BufferDesc *b = moduleLookup(0);
    ioEvents.clear();
    ASSERT_EQ(writeFetch(b, writeReq(kind, 0, 1000, 100)), E_OK);
    // New space of a full block, nothing read, nothing changed yet.
    EXPECT_EQ(reads(), 0);
    EXPECT_FALSE(b->assigned.isNULL());
    EXPECT_EQ(b->assigned.nSubblocks, kSubs);
    EXPECT_EQ(b->addrDirty, 1);
    EXPECT_EQ(b->dataValid, 1);
    EXPECT_EQ(b->dataDirty, 0u);
    EXPECT_EQ(m.getFileSize(), 0);
    EXPECT_TRUE(fileMap->isAllocated(b->assigned, kSubs));
    EXPECT_FALSE(freeForOthers(0)) << "the module's xw was not kept";
    if (instP != nullptr)
    {
      EXPECT_EQ(instP->nBuffersClaimedByFetchThreads, 0);
      EXPECT_EQ(fs->totalBuffersInUse, 0);
    }
    moduleCopy(b, m, 1000, pattern(100, 3));
    EXPECT_TRUE(freeForOthers(0));
    EXPECT_EQ(m.getFileSize(), 1100);

    // The fsync of the range writes the block and commits its address;
    // the inode read from disk afresh names it, with the size.
    const int32_t me = fileP->inodeFlushHolder;
    fileP->inodeFlushHolder = 0;
    ASSERT_EQ(syncLockedFile(fileP, 0, {0, static_cast<uint64_t>(kBlock) - 1}), E_OK);
    fileP->inodeFlushHolder = me;
    EXPECT_EQ(b->dataDirty, 0u);
    EXPECT_EQ(b->addrDirty, 0);
    const fsDiskAddr written = b->synched;
    std::string want(kBlock, '\0');
    want.replace(1000, 100, pattern(100, 3));
    EXPECT_TRUE(onDisk(written, 0) == want) << "replica 0";
    EXPECT_TRUE(onDisk(written, 1) == want) << "replica 1";
    FileMetadata &again = openStored();
    EXPECT_EQ(again.getFileSize(), 1100);
    EXPECT_TRUE(sameAddr(mapped(0), written));
  }
}

TEST_P(WriteFetch, WhatTheWriteLeavesOfAStoredBlockIsReadFirst)
{
  const uint32_t kind = GetParam();
  {
    FileMetadata &m = twoReplicaFile();
    const std::string stored = pattern(300, 4);
    const fsDiskAddr a = committedBlock(stored);  // bytes 1000-1299
    BufferDesc *b = moduleLookup(0);
    ioEvents.clear();
    // 100 bytes at 1100: the stored bytes around them in the sector they
    // touch are in the buffer.
    ASSERT_EQ(writeFetch(b, writeReq(kind, 0, 1100, 100)), E_OK);
    EXPECT_GE(reads(), 1);
    ASSERT_LE(b->blockOffset + b->bufferOffset, 1024);
    ASSERT_GE(b->blockOffset + b->bufferOffset + b->validBufferLength, 1536);
    EXPECT_TRUE(bufBytes(b, 1024, 76) == stored.substr(24, 76));
    EXPECT_TRUE(bufBytes(b, 1200, 100) == stored.substr(200, 100));
    EXPECT_TRUE(b->assigned.compAddr(a)) << "a stored full block is rewritten in place";
    moduleCopy(b, m, 1100, std::string(100, 'z'));
    const int32_t me = fileP->inodeFlushHolder;
    fileP->inodeFlushHolder = 0;
    ASSERT_EQ(syncLockedFile(fileP, 0, {0, static_cast<uint64_t>(kBlock) - 1}), E_OK);
    fileP->inodeFlushHolder = me;
    std::string want = stored;
    want.replace(100, 100, std::string(100, 'z'));
    EXPECT_TRUE(onDisk(a, 0).substr(1000, 300) == want);
    EXPECT_TRUE(onDisk(a, 1).substr(1000, 300) == want);
  }
}

TEST_P(WriteFetch, ABlockPastAFragmentLastBlockWaitsForTheExpansion)
{
  const uint32_t kind = GetParam();
  {
    FileMetadata &m = twoReplicaFile();
    (void)committedBlock(pattern(100, 5));  // the file ends at 1100
    BufferDesc *last = descs.back();
    ASSERT_EQ(last->shrinkToFit(), E_OK);
    ASSERT_EQ(last->flushBuffer(1), E_OK);
    ASSERT_EQ(m.getLastBlockSubblocks(), 3);
    BufferDesc *b = moduleLookup(1);
    ioEvents.clear();
    EXPECT_EQ(writeFetch(b, writeReq(kind, 1, kBlock, 100)), E_INVAL);
    EXPECT_EQ(ioEvents.size(), 0u);
    EXPECT_EQ(b->addrDirty, 0) << "space was allocated for a refused fetch";
    // The module's expansion of block 0 first (request 41's operation).
    FSOperation eop;
    ASSERT_EQ(eop.CheckSGUse(d.sg), E_OK);
    ASSERT_EQ(eop.expandLastBlock(fileP, 0, 0), E_OK);
    eop.relAllLocks();
    EXPECT_EQ(m.getFragmentSubblocks(), kSubs);
    ASSERT_EQ(writeFetch(b, writeReq(kind, 1, kBlock, 100)), E_OK);
    EXPECT_EQ(b->assigned.nSubblocks, kSubs);
    b->bufLk.unlock_pelix(b, lm_xw);
  }
}

TEST_P(WriteFetch, AStaleCommittedAddressIsCommittedBeforeTheMapGrows)
{
  const uint32_t kind = GetParam();
  FileMetadata &m = twoReplicaFile();
  BufferDesc *b0 = moduleLookup(0);
  ASSERT_EQ(writeFetch(b0, writeReq(kind, 0, 0, 100)), E_OK);
  moduleCopy(b0, m, 0, pattern(100, 7));
  // Written while another thread held the flush flag: the commit is owed.
  const int32_t me = fileP->inodeFlushHolder;
  fileP->inodeFlushFlag = 1;
  fileP->inodeFlushHolder = me + 1000;
  ASSERT_EQ(b0->flushBuffer(0), E_OK);
  fileP->inodeFlushFlag = 0;
  fileP->inodeFlushHolder = me;
  ASSERT_EQ(b0->synchedStale, 1);
  ASSERT_EQ(m.staleDataBufs, 1);
  ASSERT_TRUE(mapped(0).isNULL());
  // The next write fetch takes the free flag and commits it first.
  BufferDesc *b1 = moduleLookup(1);
  ASSERT_EQ(writeFetch(b1, writeReq(kind, 1, kBlock, 100)), E_OK);
  b1->bufLk.unlock_pelix(b1, lm_xw);
  EXPECT_EQ(b0->synchedStale, 0);
  EXPECT_EQ(m.staleDataBufs, 0);
  EXPECT_TRUE(sameAddr(mapped(0), b0->synched));
}

TEST_P(WriteFetch, MalformedWriteFetchesAreRefused)
{
  twoReplicaFile();
  (void)committedBlock(pattern(100, 6));
  // The descriptor is the file's once a good request fetched it.
  BufferDesc *b = moduleLookup(0);
  ASSERT_EQ(fetch(b, request(brFileBlockRandomRead, fileP, 0, 0, 100), lm_ro), E_OK);
  b->bufLk.unlock_pelix(b, lm_ro);
  const fsDiskAddr stored = b->assigned;
  struct Case
  {
    const char *what;
    int64_t block;
    int64_t offset;
    uint32_t n;
    int mode;
  };
  const Case cases[] = {
    {"a write fetch in ro", 0, 0, 100, lm_ro},
    {"a range beyond the block", 0, kBlock - 10, 100, lm_xw},
    {"no bytes", 0, 0, 0, lm_xw},
    {"an offset of another block", 0, kBlock + 5, 10, lm_xw},
    {"a negative offset", 0, -100, 10, lm_xw},
  };
  const uint32_t kind = GetParam();
  for (const Case &c : cases)
    {
      SCOPED_TRACE(c.what);
      ioEvents.clear();
      EXPECT_EQ(writeFetch(b, writeReq(kind, c.block, c.offset, c.n), c.mode), E_INVAL);
      EXPECT_EQ(ioEvents.size(), 0u);
      EXPECT_EQ(b->addrDirty, 0) << "space was allocated for a refused fetch";
      EXPECT_TRUE(b->assigned.compAddr(stored));
      EXPECT_TRUE(freeForOthers(c.block));
      if (instP != nullptr)
      {
        EXPECT_EQ(instP->nBuffersClaimedByFetchThreads, 0);
      }
    }
  EXPECT_EQ(fs->totalBuffersInUse, 0);
}

TEST_F(InstanceFetch, AnInactiveReaderGetsItsRangeAndGivesTheBufferBack)
{
  twoReplicaFile(3 * kBlock);
  const std::string data = pattern(300, 7);
  (void)committedBlock(data);
  OpenInstance *oiP = instance(false);
  BufferDesc *b = moduleLookup(0);
  ioEvents.clear();
  ASSERT_EQ(fetch(b, readReq(oiP, 0, 1000, 300), lm_ro), E_OK);
  ASSERT_FALSE(ioEvents.empty());
  EXPECT_EQ(ioEvents[0].threadName, ThreadName(204)) << "File block read fetch handler";
  EXPECT_EQ(bufBytes(b, 1000, 300), data);
  EXPECT_TRUE(b->ownerInstP.isNull());
  EXPECT_FALSE(b->isPrefetch());
  EXPECT_EQ(oiP->nBuffersClaimedByFetchThreads, 0);
  EXPECT_EQ(fs->totalBuffersInUse, 0);
  EXPECT_FALSE(freeForOthers(0));
  b->bufLk.unlock_pelix(b, lm_ro);
  EXPECT_TRUE(freeForOthers(0));
}

TEST_F(InstanceFetch, AnActiveSequentialReaderOwnsTheWholeBlock)
{
  twoReplicaFile(3 * kBlock);
  const std::string data = pattern(300, 9);
  (void)committedBlock(data);
  OpenInstance *oiP = instance(true);
  BufferDesc *b = moduleLookup(0);
  ioEvents.clear();
  // 4096 bytes of a middle block: the whole block is read.
  ASSERT_EQ(fetch(b, readReq(oiP, 0, 0, 4096), lm_ro), E_OK);
  EXPECT_EQ(b->blockOffset + b->bufferOffset, 0);
  EXPECT_GE(b->validBufferLength, kBlock);
  EXPECT_EQ(bufBytes(b, 1000, 300), data);
  EXPECT_EQ(b->ownerInstP.get(), oiP);
  EXPECT_TRUE(b->isPrefetch());
  EXPECT_EQ(oiP->nPrefetchedBuffers, 1);
  EXPECT_EQ(oiP->nBuffersClaimedByFetchThreads, 0);
  EXPECT_EQ(fs->totalBuffersInUse, usage());
  b->bufLk.unlock_pelix(b, lm_ro);
}

TEST_F(InstanceFetch, FailuresGiveTheClaimedBufferBackAndDeactivate)
{
  twoReplicaFile(3 * kBlock);
  (void)committedBlock(pattern(100, 2));
  fsDiskAddr broken;
  broken.setBroken();
  struct Case
  {
    const char *what;
    int64_t block;
    int64_t offset;
    uint32_t n;
    bool breakAddr;
    Errno want;
  };
  const Case cases[] = {
    {"the read fails", 1, kBlock, 100, true, E_IO},
    {"a range beyond the block", 0, kBlock - 10, 100, false, E_INVAL},
    {"no bytes", 0, 0, 0, false, E_INVAL},
    {"an offset of another block", 0, kBlock + 5, 10, false, E_INVAL},
    {"a block past the file's last", 5, 5 * kBlock, 10, false, E_INVAL},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    OpenInstance *oiP = instance(true);
    BufferDesc *b = moduleLookup(c.block);
    if (c.breakAddr)
      (void)b->setAddr(broken);
    EXPECT_EQ(fetch(b, readReq(oiP, c.block, c.offset, c.n), lm_ro), c.want);
    // A failed read leaves the instance active; an error before any I/O
    // deactivates it.
    EXPECT_EQ(oiP->active, c.want == E_IO ? 1 : 0);
    EXPECT_EQ(oiP->nBuffersClaimedByFetchThreads, 0);
    EXPECT_EQ(oiP->nPrefetchedBuffers, 0);
    EXPECT_TRUE(b->ownerInstP.isNull());
    EXPECT_EQ(fs->totalBuffersInUse, 0);
    if (b->isCached())
    {
      EXPECT_TRUE(freeForOthers(c.block));
    }
    gblFS()->prefetchListMutex.acquire();
    if (oiP->active)
      oiP->deactivateM();
    gblFS()->prefetchListMutex.release();
    delete oiP;
    instP = nullptr;
  }
  // An instance word that is not one of the file's instances.
  BufferDesc *b = moduleLookup(0);
  EXPECT_EQ(fetch(b, readReq(nullptr, 0, 0, 100), lm_ro), E_INVAL);
  EXPECT_EQ(fs->totalBuffersInUse, 0);
}

TEST_F(InstanceFetch, BreakingOwnershipReschedulesTheOwner)
{
  twoReplicaFile(3 * kBlock);
  (void)committedBlock(pattern(100, 4));
  OpenInstance *oiP = instance(true);
  BufferDesc *b = moduleLookup(0);
  ASSERT_EQ(fetch(b, readReq(oiP, 0, 0, 100), lm_ro), E_OK);
  b->bufLk.unlock_pelix(b, lm_ro);
  ASSERT_EQ(b->ownerInstP.get(), oiP);
  GlobalFS *g = gblFS();
  g->prefetchListMutex.acquire();
  // A fetching thread waits for a buffer: the one the instance loses
  // goes to it, or nothing (without rescheduling) once asked.
  for (unsigned reschedule : {0u, 1u})
  {
    SCOPED_TRACE(reschedule);
    oiP->nWaitingFetchThreads = 1;
    b->ownerInstP = oiP;
    b->setPrefetched(1);
    oiP->nPrefetchedBuffers = 1;
    fs->totalBuffersInUse = 1;
    b->breakInstanceOwnershipM(reschedule);
    EXPECT_EQ(oiP->nPrefetchedBuffers, 0);
    EXPECT_EQ(oiP->nBuffersAssignedToFetchThreads, static_cast<int>(reschedule));
    EXPECT_EQ(fs->totalBuffersInUse, usage());
    oiP->nBuffersAssignedToFetchThreads = 0;
    fs->totalBuffersInUse = 0;
  }
  oiP->nWaitingFetchThreads = 0;
  g->prefetchListMutex.release();
}

TEST_F(InstanceFetch, AReaderStoppedAtTheOldEndIsRequeuedOnceTheFileGrew)
{
  twoReplicaFile(3 * kBlock);  // last data block 2
  (void)committedBlock(pattern(100, 6));
  struct Case
  {
    const char *what;
    int64_t inelBlock;
    int64_t block;
    bool requeued;
  };
  const Case cases[] = {
    {"a fetch past the recorded end, before the new last block", 0, 1, true},
    {"a fetch of the last block", 0, 2, false},
    {"a fetch before the recorded end", 2, 1, false},
  };
  GlobalFS *g = gblFS();
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    OpenInstance *oiP = instance(true);
    oiP->lastAccessTime = HiResTime::now();  // recently used: not stolen from
    ASSERT_EQ(oiP->holdInst(), E_OK);       // the list's hold
    g->prefetchListMutex.acquire();
    oiP->enqueueInstM(fs, ineligibleInstList);
    oiP->ineligibilityReason = inelFileEOF;
    oiP->inelBlock = c.inelBlock;
    g->prefetchListMutex.release();
    BufferDesc *b = moduleLookup(c.block);
    ASSERT_EQ(fetch(b, readReq(oiP, c.block, c.block * kBlock, 100), lm_ro), E_OK);
    b->bufLk.unlock_pelix(b, lm_ro);
    g->prefetchListMutex.acquire();
    if (c.requeued)
    {
      EXPECT_NE(oiP->whichInstList, ineligibleInstList);
      EXPECT_NE(oiP->whichInstList, noInstList);
      EXPECT_EQ(oiP->ineligibilityReason, inelNone);
    }
    else
    {
      EXPECT_EQ(oiP->whichInstList, ineligibleInstList);
      EXPECT_EQ(oiP->ineligibilityReason, inelFileEOF);
    }
    EXPECT_EQ(fs->totalBuffersInUse, usage());
    b->breakInstanceOwnershipM(0);
    oiP->deactivateM();
    g->prefetchListMutex.release();
    delete oiP;
    instP = nullptr;
  }
}

}  // namespace

// ---- The prefetch and write-behind workers on the same disks

namespace {

TEST_F(BlockFetchWorkers, IdleWorkersWaitUnderTheirName)
{
  waitQuiet("at start");
  GlobalFS *g = gblFS();
  EXPECT_GE(g->nPrefetchThreadsTotal, 1);
  EXPECT_EQ(threadsNamed(166), g->nPrefetchThreadsTotal) << "Idle prefetch/writebehind worker";
  checkCounts("idle");
}

// A sequential reader: after its first blocks every block it reaches was
// read ahead by a worker and is owned by its instance.
TEST_F(BlockFetchWorkers, ASequentialReaderFindsPrefetchedBlocks)
{
  ASSERT_NO_FATAL_FAILURE(readSequentially(64));
}

// A reader that asks for more read-ahead than the pool's prefetch share
// holds, over a file four times the pool's stealable memory: it is
// granted the share, and what the pool takes back for the next blocks
// read ahead are the blocks done with, not the file's indirect block,
// which every lookup of the workers uses.
TEST_F(BlockFetchWorkers, ReadAheadCutToThePrefetchShareLeavesTheIndirectBlock)
{
  ASSERT_NO_FATAL_FAILURE(readSequentially(256, 1 << 16));
}

// With a pool of two, one worker prefetches at a time: the other is kept
// for write-behind.
TEST_F(BlockFetchWorkers, TwoWorkersPrefetchOneAtATime)
{
  prefetchWorkersStop();
  MaxPrefetchThreads = 2;
  gblFS()->prefetchInit();
  ASSERT_NO_FATAL_FAILURE(readSequentially(32));
  EXPECT_EQ(maxPrefetching.load(), 1);
  EXPECT_LE(gblFS()->nPrefetchThreadsTotal, 2);
}

// A sequential writer of 4 MiB: once the file is past the write-behind
// threshold the blocks it is done with are written by the workers, and
// the disks hold what it wrote.
TEST_F(BlockFetchWorkers, ASequentialWritersBlocksAreWrittenBehind)
{
  const int nBlocks = (4 << 20) / kBlock;
  FileMetadata &m = ownFile();
  ASSERT_EQ(grantPrefetch(16), 16);
  OpenInstance *oiP = instance(false);
  const int32_t me = fileP->inodeFlushHolder;
  fileP->inodeFlushHolder = 0;  // the writer and the workers take the flag themselves
  std::vector<BufferDesc *> written;
  std::vector<int64_t> sizeAtDone;
  for (int n = 0; n < nBlocks; n++)
  {
    SCOPED_TRACE(n);
    BufferDesc *b = writeNextBlock(oiP, m, n);
    ASSERT_NE(b, nullptr);
    sizeAtDone.push_back(m.getFileSize());
    done(oiP, b);
    written.push_back(b);
    checkCounts("after a block");
  }
  ASSERT_NO_FATAL_FAILURE(waitQuiet("after the writes"));
  checkCounts("at the end");
  EXPECT_GT(workerWrites.load(), 0);
  int behind = 0;
  for (int n = 0; n < nBlocks; n++)
  {
    SCOPED_TRACE(n);
    BufferDesc *b = written[static_cast<size_t>(n)];
    if (sizeAtDone[static_cast<size_t>(n)] <= 524288)
      continue;  // below the threshold a done block stays dirty for sync
    behind++;
    EXPECT_EQ(b->dataDirty, 0u);
    EXPECT_TRUE(b->ownerInstP.isNull());
    EXPECT_FALSE(b->isWritebehind());
    expectOnBothReplicas(b, n);
  }
  EXPECT_GT(behind, nBlocks / 2);
  fileP->inodeFlushHolder = me;
}

// Blocks of a sequential writer that reach the write-behind list together
// go out in runs: those side by side on the disks in one transfer per
// replica, each block's own bytes in its place on both replicas and every
// buffer clean afterwards.
TEST_F(BlockFetchWorkers, BlocksQueuedTogetherAreWrittenInRuns)
{
  const int nBlocks = (4 << 20) / kBlock;
  FileMetadata &m = ownFile();
  ASSERT_EQ(grantPrefetch(16), 16);
  OpenInstance *oiP = instance(false);
  const int32_t me = fileP->inodeFlushHolder;
  fileP->inodeFlushHolder = 0;
  std::vector<BufferDesc *> written;
  for (int n = 0; n < nBlocks; n++)
  {
    SCOPED_TRACE(n);
    BufferDesc *b = writeNextBlock(oiP, m, n);
    ASSERT_NE(b, nullptr);
    written.push_back(b);
  }
  const uint64_t runs0 = BufferDesc::nRunWrites, blocks0 = BufferDesc::nRunBlocks;
  GlobalFS *g = gblFS();
  g->prefetchListMutex.acquire();
  for (BufferDesc *b : written)
    if (b->ownerInstP.get() == oiP)
      oiP->doneWithBufferM(b, m.getFileSize(), true);
  g->prefetchListMutex.release();
  ASSERT_NO_FATAL_FAILURE(waitQuiet("after the writes"));
  checkCounts("at the end");
  EXPECT_GT(BufferDesc::nRunWrites, runs0);
  EXPECT_GE(BufferDesc::nRunBlocks - blocks0, 2 * (BufferDesc::nRunWrites - runs0));
  for (int n = 0; n < nBlocks; n++)
  {
    SCOPED_TRACE(n);
    BufferDesc *b = written[static_cast<size_t>(n)];
    EXPECT_EQ(b->dataDirty, 0u);
    expectOnBothReplicas(b, n);
  }
  fileP->inodeFlushHolder = me;
}

// Run jobs stage their runs in buffers kept from one job to the next: a
// second batch of runs takes no stage from the heap (one taken there is
// marked byte by byte twice under the heap's mutex), and what a kept
// stage held from an earlier run never reaches the disks.
TEST_F(BlockFetchWorkers, RunJobsStageInBuffersKeptFromEarlierJobs)
{
  const int nBlocks = (4 << 20) / kBlock;
  FileMetadata &m = ownFile();
  ASSERT_EQ(grantPrefetch(16), 16);
  OpenInstance *oiP = instance(false);
  const int32_t me = fileP->inodeFlushHolder;
  fileP->inodeFlushHolder = 0;
  GlobalFS *g = gblFS();
  const MemoryPool &heap = shSeg()->unpinnedMallocPool;
  for (int batch = 0; batch < 2; batch++)
  {
    SCOPED_TRACE(batch);
    std::vector<BufferDesc *> written;
    for (int n = batch * nBlocks; n < (batch + 1) * nBlocks; n++)
    {
      BufferDesc *b = writeNextBlock(oiP, m, n);
      ASSERT_NE(b, nullptr) << n;
      written.push_back(b);
    }
    const uint64_t runs0 = BufferDesc::nRunWrites;
    const int32_t allocs0 = heap.nAllocs;
    g->prefetchListMutex.acquire();
    for (BufferDesc *b : written)
      if (b->ownerInstP.get() == oiP)
        oiP->doneWithBufferM(b, m.getFileSize(), true);
    g->prefetchListMutex.release();
    ASSERT_NO_FATAL_FAILURE(waitQuiet("after the writes"));
    const uint64_t runs = BufferDesc::nRunWrites - runs0;
    EXPECT_GT(runs, 0u);
    // The first batch's jobs take their stages, one each at most.
    if (batch == 1)
    {
      EXPECT_LT(static_cast<uint64_t>(heap.nAllocs - allocs0), runs) << runs << " runs";
    }
    for (int n = batch * nBlocks; n < (batch + 1) * nBlocks; n++)
    {
      SCOPED_TRACE(n);
      BufferDesc *b = written[static_cast<size_t>(n - batch * nBlocks)];
      EXPECT_EQ(b->dataDirty, 0u);
      expectOnBothReplicas(b, n);
    }
  }
  checkCounts("at the end");
  fileP->inodeFlushHolder = me;
}

// A write-behind buffer another thread holds is dropped from write-behind
// without being written or waited for; it stays dirty.
TEST_F(BlockFetchWorkers, ABusyWriteBehindBufferIsNotWaitedFor)
{
  FileMetadata &m = ownFile();
  ASSERT_EQ(grantPrefetch(16), 16);
  OpenInstance *oiP = instance(true);
  fileP->inodeFlushHolder = 0;
  BufferDesc *b = moduleLookup(0);
  BufferReq r = readReq(oiP, 0, 0, kBlock);
  r.reqType = brFileBlockWrite;
  ASSERT_EQ(fetch(b, r, lm_xw), E_OK);
  FilePosition pos{0, 0, 0};
  const std::string data = pattern(kBlock, 3);
  b->copyToBuffer(&pos, data.data(), kBlock);
  b->becameDirty();
  (void)m.setFileSizeIfBigger(kBlock, 0, 1);
  // Still in xw here, as the module's copy holds it.
  GlobalFS *g = gblFS();
  workerWrites = 0;
  g->prefetchListMutex.acquire();
  ASSERT_EQ(b->ownerInstP.get(), oiP);
  oiP->doneWithBufferM(b, int64_t{1} << 30, true);
  EXPECT_TRUE(b->isWritebehind());
  g->prefetchListMutex.release();
  ASSERT_NO_FATAL_FAILURE(waitQuiet("after the job"));
  EXPECT_EQ(workerWrites.load(), 0);
  EXPECT_NE(b->dataDirty, 0u);
  EXPECT_FALSE(b->isWritebehind());
  EXPECT_TRUE(b->ownerInstP.isNull());
  EXPECT_EQ(b->whichBufList, noBufList);
  checkCounts("after the job");
  b->bufLk.unlock_pelix(b, lm_xw);
  fileP->inodeFlushHolder = 0;
}

}  // namespace

namespace {

// Sequential runs broken by random jumps: whatever the workers did, once
// they are idle the file system's buffers in use are the instance's, the
// workers' counts add up and every block reads as written.
TEST_F(BlockFetchWorkers, RandomisedReadsKeepTheCountsInStep)
{
  const int nBlocks = 64;
  ownFile();
  ASSERT_NO_FATAL_FAILURE(storedBlocks(nBlocks));
  ASSERT_EQ(grantPrefetch(8), 8);
  OpenInstance *oiP = instance(false);
  std::mt19937 rng(75);
  int n = 0;
  for (int step = 0; step < 200; step++)
  {
    SCOPED_TRACE(step);
    n = rng() % 10 < 7 ? (n + 1) % nBlocks : static_cast<int>(rng() % nBlocks);
    access(oiP, true, int64_t{n} * kBlock, kBlock);
    BufferDesc *b = moduleLookup(n);
    if (!b->dataValid)
    {
      ASSERT_EQ(fetch(b, readReq(oiP, n, int64_t{n} * kBlock, kBlock), lm_ro), E_OK);
      b->bufLk.unlock_pelix(b, lm_ro);
    }
    ASSERT_TRUE(bufBytes(b, 0, kBlock) == pattern(kBlock, n)) << "block " << n;
    done(oiP, b);
    ASSERT_NO_FATAL_FAILURE(waitQuiet("after a read"));
    ASSERT_NO_FATAL_FAILURE(checkCounts("after a read"));
  }
  EXPECT_GT(workerReads.load(), 0);
}

}  // namespace
