// A file's write-back on its metanode, on two file-backed disks with the
// recovery log open (the block map fixture's geometry: 16 KiB blocks, 32
// inode slots, 1361 slots per indirect block, one replica): what each
// flush option lets through, the order of data, indirect-block and inode
// writes against the log's force position at each write, the repair of a
// shrunk file's indirect tree read back through the log, a damaged
// indirect header, and 64 MiB flushed and compared on the disks.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qx/fs/FileFlush.h"
#include "qx/fs/SyncFile.h"
#include "qx/fs/metadata/BlockMapRoad.h"
#include "qx/fs/metadata/FlushOptions.h"
#include "qx/fs/tests/writeBackFixture.h"

namespace {

using namespace writebacktest;

TEST_F(WriteBack, TheMappedPagesRecordHoldsTwelveWordsLowWordsFirst)
{
  FileMetadata &m = openFile(1);
  OpenFile *fP = fileOf(m);
  d.sg->sgUid.word[0] = 0x11223344u;
  d.sg->sgUid.word[1] = 0x55667788u;
  m.setFilesetId(9);
  fP->mmapDataP = 0xC0DE0001u;
  uint32_t w[MmapFlushRecordWords];
  buildMmapFlushRecord(fP, ByteRange{0x0000000100000200ULL, 0x00000003FFFFFFFFULL}, w);
  uint32_t gen;
  memcpy(&gen, &m.inode.generation.gen, 4);
  const uint32_t want[MmapFlushRecordWords] = {0x11223344u, 0x55667788u, static_cast<uint32_t>(kFile), gen, 0, 9,
                                               0xC0DE0001u, 0x200, 0x1, 0xFFFFFFFFu, 0x3, 0};
  static_assert(sizeof(want) == 48);
  EXPECT_EQ(memcmp(w, want, sizeof want), 0);
  for (int i = 0; i < MmapFlushRecordWords; i++)
    EXPECT_EQ(w[i], want[i]) << "word " << i;
}

// Each row: the options, the set-up, and whether the dirty block 0 was
// written, the inode written, the log forced, fragmentChanged cleared.
struct OptionCase
{
  const char *name;
  int options;
  void (*prepare)(FileMetadata &m);
  Errno want;
  bool dataWritten;
  bool inodeWritten;
  bool fragmentCleared;
};

void nothing(FileMetadata &) {}
void invalidInode(FileMetadata &m)
{
  m.invalidateInodeHeader();
}
void sizeSynched(FileMetadata &m)
{
  m.synchedFileSize = m.getFileSize();
}
void sizeGrew(FileMetadata &m)
{
  m.synchedFileSize = m.getFileSize() - 1;
}
void openInstance(FileMetadata &m)
{
  m.ofP.get()->openInstCount = 1;
}

TEST_F(WriteBack, EachOptionLetsThroughWhatItNames)
{
  const OptionCase cases[] = {
    {"plain", 0, nothing, E_OK, true, true, true},
    {"invalid inode", 0, invalidInode, E_OK, false, false, false},
    {"if grew, size synched", FLUSH_IF_GREW, sizeSynched, E_OK, false, false, false},
    {"if grew, size grew: inode only", FLUSH_IF_GREW, sizeGrew, E_OK, false, true, false},
    {"data only keeps the fragment mark", FLUSH_DATA_ONLY, nothing, E_OK, true, false, false},
    {"data only, inode skipped, keeps it too", FLUSH_DATA_ONLY | FLUSH_SKIP_INODE, nothing, E_OK, true, false, false},
    {"skip inode", FLUSH_SKIP_INODE, nothing, E_OK, true, false, true},
    {"no write", FLUSH_NO_WRITE, nothing, E_OK, false, true, false},
    {"inode only", FLUSH_INODE_ONLY, nothing, E_OK, false, true, false},
    {"sync pass leaves a fresh buffer of an open file", FLUSH_SYNC_PASS, openInstance, E_OK, false, true, false},
    {"sync pass writes a new address of a file not open", FLUSH_SYNC_PASS, nothing, E_OK, true, true, false},
  };
  for (const OptionCase &c : cases)
  {
    SCOPED_TRACE(c.name);
    FileMetadata &m = openFile(1);
    BufferDesc *b = dirtyBlock(m, 0);
    b->syncNum = gblFS()->syncNum;
    m.fragmentChanged = 1;
    c.prepare(m);
    events.clear();
    int written = 0, skipped = 0;
    EXPECT_EQ(flush(m, c.options, {0, kAll}, nullptr, &written, &skipped), c.want);
    const std::string k = kinds();
    EXPECT_EQ(k.find('D') != std::string::npos, c.dataWritten) << k;
    EXPECT_EQ(k.find('N') != std::string::npos, c.inodeWritten) << k;
    EXPECT_EQ(written, c.dataWritten ? 1 : 0);
    EXPECT_EQ(skipped, (c.options & FLUSH_SYNC_PASS) != 0 && !c.dataWritten ? 1 : 0);
    EXPECT_EQ(m.fragmentChanged == 0, c.fragmentCleared);
    EXPECT_EQ(b->dataDirty == 0, c.dataWritten);
    for (BufferDesc *x : descs)
      drop(x);
    descs.clear();
    m.clearFileAllocators();
    dropFile(fileOf(m));
    opened.clear();
  }
}

TEST_F(WriteBack, ARevokeForcesOnlyADirtyInodesStatusChange)
{
  FileMetadata &m = openFile(1);
  OpenFile *fP = fileOf(m);
  // A logged change the log has not forced yet.
  const int64_t lsn = appendTest(lf, SingleLogRec, 14, 1, 2);
  ASSERT_LT(lf->getForceLsn(), lsn);
  fP->inodeStatusFieldChangeLSN = static_cast<uint64_t>(lsn);

  m.inodeDirtyCount = 0;
  EXPECT_EQ(flush(m, FLUSH_REVOKE), E_OK);
  EXPECT_LT(lf->getForceLsn(), lsn) << "a clean inode forces nothing";
  EXPECT_EQ(fP->inodeStatusFieldChangeLSN, static_cast<uint64_t>(lsn));

  m.setInodeDirtyAndVerify(0);
  EXPECT_EQ(flush(m, FLUSH_REVOKE), E_OK);
  EXPECT_GE(lf->getForceLsn(), lsn);
  EXPECT_EQ(fP->inodeStatusFieldChangeLSN, 0u);
  EXPECT_EQ(kinds(), "") << "a revoke writes nothing";
}

TEST_F(WriteBack, TheWrittenRangeStopsBeforeADirtyBufferAboveTheRange)
{
  FileMetadata &m = openFile(1);
  for (int64_t n : {1, 2, 5})
    (void)dirtyBlock(m, n);
  // Asked: block 2 only; the written range starts as everything.
  ByteRange written{0, kAll};
  EXPECT_EQ(flush(m, 0, {2 * kBlock, 3 * kBlock - 1}, &written), E_OK);
  EXPECT_EQ(written.start, static_cast<uint64_t>(2 * kBlock));
  EXPECT_EQ(written.end, static_cast<uint64_t>(5 * kBlock - 1));
  const std::string k = kinds();
  ASSERT_EQ(k.substr(0, 1), "D");
  EXPECT_EQ(events[0].block, 2);
  EXPECT_EQ(std::count(k.begin(), k.end(), 'D'), 1);
}

TEST_F(WriteBack, DataThenIndirectBlocksAfterTheForceThenTheInode)
{
  FileMetadata &m = openFile(2);
  // Blocks in three level-1 blocks.
  for (int64_t n : {0, 1, 1361, 2 * 1361 + 7})
    (void)dirtyBlock(m, n);
  ASSERT_EQ(m.dirtyDataBufs, 4);
  EXPECT_EQ(flush(m, FLUSH_WRITE_INDIRECTS), E_OK);
  const std::string k = kinds();
  EXPECT_EQ(k, "DDDDIIIN");
  for (const WriteEvent &e : events)
    if (e.kind == 'I')
    {
      EXPECT_GT(e.lastUpdate, 0);
      EXPECT_GE(e.forced, e.lastUpdate) << "indirect block " << e.block << " written before the force";
    }
  EXPECT_EQ(m.dirtyDataBufs, 0);
  EXPECT_EQ(m.dirtyIndBufs, 0);
  EXPECT_EQ(m.inodeDirtyCount, 0u);
  // On disk: every block's bytes at the address the map names.
  for (int64_t n : {0, 1, 1361, 2 * 1361 + 7})
    EXPECT_EQ(onDisk(lookup(m, n)), pattern(kBlock, static_cast<int>(n))) << "block " << n;
}

TEST_F(WriteBack, WithoutWriteIndirectsTheLogIsForcedThroughTheBlocksUpdates)
{
  FileMetadata &m = openFile(2);
  for (int64_t n : {0, 1361})
    (void)dirtyBlock(m, n);
  // Without the inode step nothing else forces the log.
  EXPECT_EQ(flush(m, FLUSH_SKIP_INODE), E_OK);
  EXPECT_EQ(kinds(), "DD");
  EXPECT_EQ(m.dirtyIndBufs, 2) << "the blocks stay dirty, their changes in the log";
  int64_t newest = 0;
  for (int64_t idx : {0, 1})
  {
    indBlockDesc *p = cached(m, 1, idx);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p->indDirty, 0u);
    newest = std::max<int64_t>(newest, p->indLogger.lastUpdateLsn);
    p->unlockInd();
  }
  EXPECT_GE(lf->getForceLsn(), newest);
  // With writing asked, only the dirty level-1 block of the range is
  // written; the other stays dirty.
  events.clear();
  EXPECT_EQ(flush(m, FLUSH_WRITE_INDIRECTS, {0, kBlock - 1}), E_OK);
  ASSERT_EQ(kinds(), "IN");
  EXPECT_EQ(events[0].block, 0);
  EXPECT_EQ(m.dirtyIndBufs, 1);
  // With the inode step skipped, writing is not asked after all.
  events.clear();
  EXPECT_EQ(flush(m, FLUSH_WRITE_INDIRECTS | FLUSH_SKIP_INODE, {1361 * kBlock, kAll}), E_OK);
  EXPECT_EQ(kinds(), "");
  EXPECT_EQ(m.dirtyIndBufs, 1);
}

TEST_F(WriteBack, AMetanodeAnswer235TakesTheRoleAndRunsThePassAgain)
{
  FileMetadata &m = openFile(1);
  static bool active;
  static int puts, becomes;
  static BufferDesc *again;
  static WriteBack *self;
  active = false;
  puts = becomes = 0;
  self = this;
  // The block's address committed while this node was the metanode; the
  // block changed again since.
  BufferDesc *b = dirtyBlock(m, 0);
  ASSERT_EQ(flush(m, 0), E_OK);
  ASSERT_EQ(write(b, 0, pattern(100, 4)), E_OK);
  events.clear();
  again = b;
  mnodeStatusAnswerP = [](const OpenFile *, int mask) { return (mask & (active ? MN_ACTIVE : MN_NOT)) != 0; };
  FileMetadata::mnPutInodeAnswerP = [](FileMetadata *) -> Errno {
    puts++;
    // The block changes again meanwhile: only a new data step writes it.
    EXPECT_EQ(self->write(again, 0, pattern(100, 5)), E_OK);
    return E_NO_MNODE;
  };
  mnTryToBecomeMnodeAnswerP = [](OpenFile *, int mode, int) {
    EXPECT_EQ(mode, lm_ww);
    becomes++;
    active = true;
    return E_OK;
  };
  int written = 0;
  EXPECT_EQ(flush(m, FLUSH_NO_MNODE_SYNC, {0, kAll}, nullptr, &written), E_OK);
  EXPECT_EQ(puts, 1);
  EXPECT_EQ(becomes, 1);
  EXPECT_EQ(written, 2) << "the data step ran in both passes";
  EXPECT_EQ(kinds(), "DDN");
  EXPECT_EQ(b->dataDirty, 0u);
  mnodeClientAnswers = {};
  resetMnodeAnswers();
}

TEST_F(WriteBack, ANonMetanodeWithNothingNewSendsNothing)
{
  FileMetadata &m = openFile(1);
  static int sent;
  sent = 0;
  m.inodeDirtyCount = 0;
  m.flushVersion = 5;
  m.inodeUpdateVersion = 4;
  mnodeStatusAnswerP = [](const OpenFile *, int mask) { return (mask & MN_NOT) != 0; };
  FileMetadata::mnPutInodeAnswerP = [](FileMetadata *) -> Errno {
    sent++;
    return E_OK;
  };
  mnodeClientAnswers.mnFileSync = [](FileMetadata *, int, int) {
    sent++;
    return E_OK;
  };
  EXPECT_EQ(flush(m, 0), E_OK);
  EXPECT_EQ(sent, 0);
  // A newer local change asks the metanode to sync.
  m.inodeUpdateVersion = 5;
  EXPECT_EQ(flush(m, 0), E_OK);
  EXPECT_EQ(sent, 1);
  mnodeClientAnswers = {};
  resetMnodeAnswers();
}

TEST_F(WriteBack, AnIndirectHeaderNamingAnotherInodePanicsWith214)
{
  FileMetadata &m = openFile(2);
  (void)dirtyBlock(m, 0);
  EXPECT_EQ(flush(m, FLUSH_DATA_ONLY), E_OK);
  indBlockDesc *p = cached(m, 1, 0);
  ASSERT_NE(p, nullptr);
  auto *ibP = reinterpret_cast<IndirectBlock *>(dataOf(p->bufferP.get()));
  ibP->ibInodeNum.set(kFile + 1);
  p->unlockInd();
  errLogLines.clear();
  events.clear();
  EXPECT_EQ(flush(m, FLUSH_WRITE_INDIRECTS), E_VALIDATE);
  EXPECT_TRUE(d.sg->isPanicked());
  EXPECT_EQ(kinds().find('I'), std::string::npos) << "the damaged block is not written";
  int structureErrors = 0;
  for (const std::string &l : errLogLines)
    structureErrors += l.find("Invalid disk data structure") != std::string::npos ? 1 : 0;
  EXPECT_EQ(structureErrors, 1) << "one error-log entry";
}

TEST_F(WriteBack, TheGenerationRuleAcceptsTheOld16BitForm)
{
  FileMetadata &m = openFile(2);
  (void)dirtyBlock(m, 0);
  EXPECT_EQ(flush(m, FLUSH_DATA_ONLY), E_OK);
  indBlockDesc *p = cached(m, 1, 0);
  ASSERT_NE(p, nullptr);
  auto *ibP = reinterpret_cast<IndirectBlock *>(dataOf(p->bufferP.get()));
  // kGen is 0x00010005: the header's 0x00000005 names it.
  ibP->ibGeneration.set(kGen & 0xFFFFu);
  p->unlockInd();
  EXPECT_EQ(flush(m, FLUSH_WRITE_INDIRECTS), E_OK);
  EXPECT_FALSE(d.sg->isPanicked());
  EXPECT_NE(kinds().find('I'), std::string::npos);
}

TEST_F(WriteBack, AnIndirectReplicaOnAnUnavailableDiskCountsAsWrittenWithAMissedUpdate)
{
  // A level-2 file whose indirect blocks have two replicas.
  std::string img = inodeImage(2, {}, 0);
  auto *t = reinterpret_cast<Inode *>(&img[0]);
  t->currentMetadataReplicas = 2;
  t->maxMetadataReplicas = 2;
  t->checksum.set(CalcChecksum(img.data(), kInode, Inode::checksumOffset));
  putInode(kFile, img);
  FileMetadata &m = reopen();
  (void)dirtyBlock(m, 0);
  ASSERT_EQ(flush(m, FLUSH_DATA_ONLY), E_OK);
  indBlockDesc *p = cached(m, 1, 0);
  ASSERT_NE(p, nullptr);
  const fsDiskAddr da = p->assignedIndDA;
  p->unlockInd();
  ASSERT_EQ(da.nValidDiskAddrs, 2);
  SGDiskData *down = d.sg->sgDesc.diskDataPP[da.da[1].getDiskNum() - 1];
  down->availability = DiskUnavailable;
  events.clear();
  EXPECT_EQ(flush(m, FLUSH_WRITE_INDIRECTS), E_OK);
  down->availability = DiskAvailable;
  EXPECT_NE(kinds().find('I'), std::string::npos);
  EXPECT_NE(m.assignedInodeFlags & IF_metaUpdateMiss, 0u) << "the inode records the missed update";
  EXPECT_EQ(m.dirtyIndBufs, 0);
  EXPECT_FALSE(d.sg->isPanicked());
  const std::string written = d.readSectors(da.da[0].getDiskNum() - 1, static_cast<int64_t>(da.da[0].getSector()), 1);
  EXPECT_EQ(reinterpret_cast<const IndirectBlock *>(written.data())->ibInodeNum.get(), static_cast<uint32_t>(kFile));
}

TEST_F(WriteBack, StateQueriesOfACachedFile)
{
  FileMetadata &m = openFile(1);
  // No data block: nothing to shrink, no buffer acquired.
  ASSERT_EQ(m.getLastDataBlock(), -1);
  FSOperation shrinkOp;
  EXPECT_EQ(fileOf(m)->shrinkLastBuffer(&shrinkOp), E_OK);
  EXPECT_EQ(shrinkOp.bgP, nullptr);
  int counters[6] = {};
  m.inodeDirtyCount = 0;
  EXPECT_EQ(m.fileDirtyDetails(counters), 0);
  EXPECT_EQ(m.fileDirtyMoreExact(), 0);
  for (int c : counters)
    EXPECT_EQ(c, 0);
  // Only the logged-updates mark, its updates behind the log's tail.
  m.loggedUpdatesPresent = 1;
  EXPECT_EQ(m.fileDirtyMoreExact(), 0);
  EXPECT_EQ(m.fileDirtyDetails(counters), 1);
  for (int c : counters)
    EXPECT_EQ(c, 0);
  m.loggedUpdatesPresent = 0;

  BufferDesc *b = dirtyBlock(m, 0);
  // Without a fragment change nothing is committed or written.
  m.fragmentChanged = 0;
  EXPECT_EQ(m.commitFragmentChange(1), E_OK);
  EXPECT_EQ(kinds(), "");
  EXPECT_EQ(m.fileDirtyMoreExact(), 1);
  EXPECT_EQ(m.fileDirtyDetails(counters), 1);
  EXPECT_EQ(counters[4], 1);
  int64_t assigned = -1, synched = -1;
  EXPECT_EQ(fileOf(m)->FindAllocDiffs(&assigned, &synched), E_OK);
  EXPECT_EQ(assigned, static_cast<int64_t>(b->assigned.nSubblocks) * b->assigned.nValidDiskAddrs);
  EXPECT_EQ(assigned, kSubs);
  EXPECT_EQ(synched, 0);

  EXPECT_EQ(m.getLastUpdateLsn(), static_cast<int64_t>(m.inodeLogger.lastUpdateLsn));
  OpenFile *fP = fileOf(m);
  fP->vfsAccess = 0;
  const uint32_t t = fP->get_vfsAccess();
  EXPECT_GT(t, 0u);
  EXPECT_EQ(fP->get_vfsAccess(), t);
  // A fragment change commits the last block without the inode.
  m.fragmentChanged = 1;
  events.clear();
  EXPECT_EQ(m.commitFragmentChange(1), E_OK);
  EXPECT_EQ(kinds(), "D");
  EXPECT_EQ(m.fragmentChanged, 0u);
  EXPECT_EQ(fP->FindAllocDiffs(&assigned, &synched), E_OK);
  EXPECT_EQ(assigned, 0);
}

class WriteBackFix : public WriteBack
{
 protected:
  // The file cut to its first block (its data pointers beyond it already
  // cleared by the cut), or to nothing.
  static void truncateTo(FileMetadata &m, int64_t lastBlock)
  {
    m.inode.fileSize = lastBlock < 0 ? 0 : (lastBlock + 1) * kBlock;
    m.lastDataBlock = lastBlock;
  }
  int countType(const std::vector<int> &types, int t) { return static_cast<int>(std::count(types.begin(), types.end(), t)); }
};

TEST_F(WriteBackFix, ALevel3FileCutToOneBlockKeepsLevel3AndOnlyBlocksAtIndexZero)
{
  FileMetadata &m = openFile(3);
  const int64_t span2 = 1361LL * 1361;
  for (int64_t n : std::vector<int64_t>{0, 1361, span2, span2 + 1361})
    (void)mapBlock(m, n);
  ASSERT_EQ(m.getIndirectionLevel(), 3);
  ASSERT_EQ(flush(m, FLUSH_WRITE_INDIRECTS), E_OK);
  const int64_t freeBefore = freeSubblocks();
  truncateTo(m, 0);
  EXPECT_EQ(m.fixIndirects(), E_OK);
  EXPECT_EQ(m.getIndirectionLevel(), 3);
  indBlockDesc *ibdP = nullptr;
  for (int level : {1, 2})
  {
    ASSERT_EQ(m.accessNextIndBlock(level, 1, 1, &ibdP), E_OK);
    EXPECT_EQ(ibdP, nullptr) << "level " << level;
    if (ibdP != nullptr)
      ibdP->unlockInd();
  }
  ASSERT_EQ(m.accessNextIndBlock(1, 0, 1, &ibdP), E_OK);
  ASSERT_NE(ibdP, nullptr);
  EXPECT_EQ(ibdP->getIndIndex(), 0);
  ibdP->unlockInd();
  // Level-1 blocks 1, 1361 and 1362 and level-2 block 1 freed.
  EXPECT_EQ(freeSubblocks() - freeBefore, 4 * (kIndBlock / 512));
}

TEST_F(WriteBackFix, ALevel2FileCutToOneBlockBecomesLevel1WithTheBlockInTheInode)
{
  FileMetadata &m = openFile(2);
  const fsDiskAddr a0 = mapBlock(m, 0);
  (void)mapBlock(m, 1361);
  ASSERT_EQ(flush(m, FLUSH_WRITE_INDIRECTS), E_OK);
  indBlockDesc *lev1 = cached(m, 1, 0);
  ASSERT_NE(lev1, nullptr);
  const fsDiskAddr lev1DA = lev1->assignedIndDA;
  lev1->unlockInd();
  truncateTo(m, 0);
  const uint64_t version = m.inode.objectVersion;
  EXPECT_EQ(m.fixIndirects(), E_OK);
  EXPECT_EQ(m.getIndirectionLevel(), 1);
  // One for the inode's pointer to the removed level-1 block, one for the
  // level change.
  EXPECT_EQ(m.inode.objectVersion, version + 2);
  EXPECT_TRUE(lookup(m, 0).compAddr(a0));
  EXPECT_FALSE(fileMap->isAllocated(lev1DA, kIndBlock / 512)) << "the old level-1 block's space is freed";
  EXPECT_EQ(flush(m, 0), E_OK);
  std::vector<int> types = replay();
  EXPECT_EQ(countType(types, FileIndLevelChangeLogRec), 1);
  // The inode as the disk and the replayed log leave it.
  FileMetadata &again = reopen();
  EXPECT_EQ(again.getIndirectionLevel(), 1);
  EXPECT_TRUE(lookup(again, 0).compAddr(a0));
}

TEST_F(WriteBackFix, NothingIsTrimmedWhileABufferHoldsAnUncommittedAddress)
{
  FileMetadata &m = openFile(2);
  (void)mapBlock(m, 0);
  (void)mapBlock(m, 1361);
  ASSERT_EQ(flush(m, FLUSH_WRITE_INDIRECTS), E_OK);
  BufferDesc *b = dirtyBlock(m, 3);
  ASSERT_NE(b->addrDirty, 0);
  truncateTo(m, 0);
  EXPECT_EQ(m.fixIndirects(), E_OK);
  EXPECT_EQ(m.getIndirectionLevel(), 2);
  indBlockDesc *ibdP = nullptr;
  ASSERT_EQ(m.accessNextIndBlock(1, 1, 1, &ibdP), E_OK);
  ASSERT_NE(ibdP, nullptr) << "level-1 block 1 is still there";
  EXPECT_EQ(ibdP->getIndIndex(), 1);
  ibdP->unlockInd();
}

TEST_F(WriteBackFix, AnEmptiedFileEndsAtLevel1WithAnEmptyInode)
{
  FileMetadata &m = openFile(2);
  (void)mapBlock(m, 0);
  (void)mapBlock(m, 1361);
  ASSERT_EQ(flush(m, FLUSH_WRITE_INDIRECTS), E_OK);
  truncateTo(m, -1);
  const uint64_t version = m.inode.objectVersion;
  EXPECT_EQ(m.fixIndirects(), E_OK);
  EXPECT_EQ(m.getIndirectionLevel(), 1);
  // Two removed pointers of the inode and the level change.
  EXPECT_EQ(m.inode.objectVersion, version + 3);
  fsDiskAddr a = lookup(m, 0);
  EXPECT_TRUE(a.isNULL());
  EXPECT_EQ(flush(m, 0), E_OK);
}

}  // namespace

namespace {

// 64 MiB of new data in 4,096 blocks of a level-2 file, flushed in one
// call: every block's bytes on the disk equal what was written, the
// inode on disk carries the new size, and nothing of the file is left
// dirty.
TEST_F(WriteBack, SixtyFourMiBFlushedReadBackEqualFromTheDisks)
{
  const int64_t nBlocks = (64LL << 20) / kBlock;
  FileMetadata &m = openFile(2);
  for (int64_t n = 0; n < nBlocks; n++)
    ASSERT_NE(dirtyBlock(m, n), nullptr);
  ASSERT_EQ(m.dirtyDataBufs, nBlocks);
  events.clear();
  int written = 0;
  ASSERT_EQ(flush(m, 0, {0, kAll}, nullptr, &written), E_OK);
  EXPECT_EQ(written, nBlocks);
  EXPECT_EQ(m.dirtyDataBufs, 0);
  EXPECT_EQ(m.inodeDirtyCount, 0u);
  EXPECT_EQ(m.fileDirtyMoreExact(), 0 + (m.dirtyIndBufs != 0 ? 1 : 0));
  int differing = 0;
  for (int64_t n = 0; n < nBlocks; n++)
    if (onDisk(lookup(m, n)) != pattern(kBlock, static_cast<int>(n)))
      differing++;
  EXPECT_EQ(differing, 0) << "blocks that differ on the disk";
  FileMetadata &again = reopen();
  EXPECT_EQ(again.getFileSize(), 64LL << 20);
  EXPECT_EQ(again.getLastDataBlock(), nBlocks - 1);
}

// One write among many fails (its block's new address names a disk the
// file system does not have): the flush reports it, the walk still writes
// every other block, the failed one stays dirty with its data, neither
// indirect blocks nor inode are written, and the next flush writes it.
TEST_F(WriteBack, AFailedWriteAmongManyIsReportedAndLeftDirtyForTheNextFlush)
{
  const int64_t nBlocks = 32, bad = 17;
  FileMetadata &m = openFile(2);
  BufferDesc *badP = nullptr;
  for (int64_t n = 0; n < nBlocks; n++)
  {
    BufferDesc *b = dirtyBlock(m, n);
    ASSERT_NE(b, nullptr);
    if (n == bad)
      badP = b;
  }
  const DiskAddr96 good = badP->assigned.da[0];
  badP->assigned.da[0].diskNum.set(99);
  events.clear();
  int written = 0;
  EXPECT_EQ(flush(m, 0, {0, kAll}, nullptr, &written), E_VALIDATE);
  EXPECT_EQ(written, nBlocks - 1);
  EXPECT_EQ(kinds(), std::string(static_cast<size_t>(nBlocks), 'D')) << "an indirect block or the inode went out";
  EXPECT_EQ(m.dirtyDataBufs, 1);
  EXPECT_NE(badP->dataDirty, 0);
  for (BufferDesc *b : descs)
    if (b != badP)
    {
      EXPECT_EQ(onDisk(b->assigned), pattern(kBlock, static_cast<int>(b->bufferdataBlockNum)))
        << "block " << b->bufferdataBlockNum;
    }

  badP->assigned.da[0] = good;
  written = 0;
  ASSERT_EQ(flush(m, 0, {0, kAll}, nullptr, &written), E_OK);
  EXPECT_EQ(written, 1);
  EXPECT_EQ(m.dirtyDataBufs, 0);
  EXPECT_EQ(onDisk(lookup(m, bad)), pattern(kBlock, static_cast<int>(bad)));
  FileMetadata &again = reopen();
  EXPECT_EQ(again.getFileSize(), nBlocks * kBlock);
}

}  // namespace

namespace {

// The fsync of a file with new data in four blocks (the file's inode lock
// held as PVXSyncFile holds it): on one node no other node is asked, and
// what the options let through is on the disks and in the log when the
// node stops dead right after, its cached state lost: after the disks are
// reopened and the log replayed the file reads back that much.
TEST_F(WriteBack, AFileSyncedDataAndInodeReadBackAfterACrash)
{
  const int64_t nBlocks = 4;
  struct Case
  {
    const char *what;
    int options;
    ByteRange range;
    bool dataBack;  // the blocks read back what was written
    int64_t sizeBack;
  } cases[] = {
    {"fsync of the file", 0, {0, kAll}, true, nBlocks * kBlock},
    {"fsync of a range covering the blocks", 0, {0, nBlocks * kBlock - 1}, true, nBlocks * kBlock},
    {"a synchronous write's sync", FLUSH_SKIP_INODE_IF_SYNCHED, {0, nBlocks * kBlock - 1}, true, nBlocks * kBlock},
    {"the network file server's inode sync writes no data", FLUSH_INODE_ONLY, {0, 0}, false, 0},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    FileMetadata &m = openFile(1);
    OpenFile *fP = fileOf(m);
    for (int64_t n = 0; n < nBlocks; n++)
      ASSERT_NE(dirtyBlock(m, n), nullptr);
    const int32_t me = fP->inodeFlushHolder;
    fP->inodeFlushHolder = 0;
    EXPECT_EQ(syncLockedFile(fP, c.options, c.range), E_OK);
    EXPECT_EQ(fP->inodeFlushFlag, 0);
    fP->inodeFlushHolder = me;
    EXPECT_EQ(m.dirtyDataBufs == 0, c.dataBack);

    (void)replay();
    hookLog = lf;
    FileMetadata &again = reopen();
    if (c.dataBack)
    {
      EXPECT_EQ(again.getFileSize(), c.sizeBack);
      for (int64_t n = 0; n < nBlocks; n++)
        EXPECT_EQ(onDisk(lookup(again, n)), pattern(kBlock, static_cast<int>(n))) << "block " << n;
    }
    else
      for (int64_t n = 0; n < nBlocks; n++)
        EXPECT_TRUE(lookup(again, n).isNULL()) << "block " << n;
    dropFile(fileOf(again));
    opened.clear();
  }
}

}  // namespace
