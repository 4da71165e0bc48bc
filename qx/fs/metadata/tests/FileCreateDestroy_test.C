// Files created and destroyed on their metanode, on two file-backed disks
// with the recovery log open: each kind of file prepared and finished and
// read back after its inode is written; a cancelled create gives block 0
// back; a destroy frees every data and indirect block once, in the order
// and with the log positions that let replay trust the block map, and
// logs exactly one destroy record.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "qx/classes/basic/HiResTime.h"
#include "qx/fs/DirLayout.h"
#include "qx/fs/DirLogReplay.h"
#include "qx/fs/DirRecovery.h"
#include "qx/fs/Direct.h"
#include "qx/fs/metadata/DmEventCalls.h"
#include "qx/fs/metadata/FileAttrRecord.h"
#include "qx/fs/metadata/FileLifeCalls.h"
#include "qx/fs/metadata/tests/blockMapRoadFixture.h"

namespace {

using namespace blockmaptest;

const uint32_t kOldGen = 0x00010009u;  // the deleted inode's last generation

// A replica's place: disk number and sector.
uint64_t placeOf(const DiskAddr96 &a)
{
  return (static_cast<uint64_t>(a.getDiskNum()) << 40) | a.getSector();
}

// One block given back: its first replica's place, subblocks, the LSN it carries
// and the log's last LSN when it was given.
struct Freed
{
  uint64_t sector;  // placeOf
  int nSubblocks;
  int64_t lsn, logLast;
};

// Hands everything to the fixture's map and notes every free.
class RecordingMap : public BaseAllocMap
{
 public:
  RecordingMap(BaseAllocMap *m, LogFile **lfPP) : map(m), lfPP(lfPP) {}
  Errno allocReplica(SGDescCache *c, int32_t pool, const fsDiskAddr &fsDA, int disk, int n, unsigned isData,
                     DiskAddr96 *daP, int64_t *lsnP) override
  {
    return map->allocReplica(c, pool, fsDA, disk, n, isData, daP, lsnP);
  }
  Errno allocRestricted(SGDescCache *c, int32_t pool, int disk, int n, unsigned isData, DiskAddr96 *daP,
                        int64_t *lsnP) override
  {
    return map->allocRestricted(c, pool, disk, n, isData, daP, lsnP);
  }
  Errno dealloc(const fsDiskAddr &da, int64_t lsn, int flags) override
  {
    Errno err = map->dealloc(da, lsn, flags);
    freed.push_back(Freed{placeOf(da.da[0]), da.nSubblocks, lsn, *lfPP != nullptr ? (*lfPP)->getLastLsn() : 0});
    errs.push_back(err);
    return err;
  }
  int64_t getDiskFreeSpace(int disk) override { return map->getDiskFreeSpace(disk); }

  std::vector<Freed> freed;
  std::vector<Errno> errs;

 private:
  BaseAllocMap *map;
  LogFile **lfPP;
};

class FileCreateDestroy : public BlockMapRoad
{
 protected:
  RecordingMap *rec = nullptr;

  void SetUp() override
  {
    BlockMapRoad::SetUp();
    static bool dirTypes = false;
    if (!dirTypes)
    {
      ASSERT_EQ(InitDir(), E_OK);
      dirTypes = true;
    }
    resetFileLifeCalls();
    rec = new RecordingMap(fileMap, &lf);
    fileBlockAllocatorP = rec;
  }

  void TearDown() override
  {
    resetFileLifeCalls();
    BlockMapRoad::TearDown();
    delete rec;
  }

  // The freshly allocated inode: deleted, its last generation kOldGen.
  FileMetadata &openDeleted()
  {
    std::string img = inodeImage(1, {}, 0);
    auto *t = reinterpret_cast<Inode *>(&img[0]);
    t->statusLevel = 0;
    t->generation.set(kOldGen);
    t->checksum.set(CalcChecksum(img.data(), kInode, Inode::checksumOffset));
    putInode(kFile, img);
    return reopen(0x04);
  }

  // n subblocks on disk 1 from the file's map: the sector.
  int64_t takeBlock(int n)
  {
    DiskAddr96 a;
    int64_t lsn = 0;
    EXPECT_EQ(fileMap->allocRestricted(nullptr, 0, 0, n, 1, &a, &lsn), E_OK);
    return static_cast<int64_t>(a.getSector());
  }

  // Slot i of the locked descriptor set to a one-replica address.
  static void setSlot(FileMetadata &m, indBlockDesc *ibdP, int i, const RepDiskAddr &a)
  {
    const StripeGroupDesc *g = m.ofP->sgP.get()->getSGDescP();
    int n = ibdP == m.pseudoIbdP.get() ? g->getDiskAddrsPerInode() : g->getDiskAddrsPerIndBlock();
    DiskAddrContainer dac;
    dac.init(dataOf(ibdP->bufferP.get()) + IndirectBlock::headerLen, kDa, n);
    ASSERT_TRUE(a.putIntoArray(&dac, i, 1));
    m.markIndDirty(ibdP);
  }

  int countType(const std::vector<int> &types, int t) { return static_cast<int>(std::count(types.begin(), types.end(), t)); }

  // replayTypes with the destroy records among them.
  std::vector<int> replayWithDestroys()
  {
    originalRtn[FileDestroyLogRec] = LogConfig::typeDesc[FileDestroyLogRec].recoverRtnP;
    LogConfig::typeDesc[FileDestroyLogRec].recoverRtnP = recordingRtn;
    std::vector<int> types = replayTypes();
    LogConfig::typeDesc[FileDestroyLogRec].recoverRtnP = originalRtn[FileDestroyLogRec];
    return types;
  }
};

TEST_F(FileCreateDestroy, EachKindOfFileIsCreatedAndReadBack)
{
  StripeGroupDesc &g = d.sg->sgDesc;
  void *lp = shSeg()->unpinnedMallocPool.shAlloc(static_cast<int>(sizeof(DirLayout)), mdPermanent, muGeneral,
                                                 nullptr, "DirLayout");
  ASSERT_NE(lp, nullptr);
  auto *shared = static_cast<DirLayout *>(lp);
  shared->init(&g, g.subblocksPerFullBlock);
  d.sg->dirLayoutP = shared;

  struct Case
  {
    const char *name;
    uint32_t mode;
    int subblocks;
    uint16_t dev;
    int nlink, level, metadataFile;
    int64_t size, lastBlock;
  };
  const Case cases[] = {
    {"regular", 0100644, 32, 0, 1, 1, 0, 0, -1},
    {"directory", 040755, 32, 0, 2, 1, 1, 0, -1},
    {"directory of smaller blocks", 040755, 16, 0, 2, 1, 1, 0, -1},
    {"symbolic link", 0120777, 32, 0, 1, 1, 1, 0, -1},
    {"char device", 020644, 32, 0x0403, 1, 0, 0, 4, 0},
  };
  const HiResTime t(1700000000u, 123456789u);
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    FileMetadata &m = openDeleted();
    int code = -1;
    ASSERT_EQ(GetFblockSize(c.subblocks, &code), E_OK);
    const uint64_t version = m.inode.objectVersion;
    ASSERT_EQ(m.createFilePrepare(code, 1, 1, 1, 1, 0, 12, t, 100, 200, INODE_USERFILE, c.mode, &c.dev, 0, 0),
              E_OK);
    EXPECT_EQ(m.getInodeStatus(), INODE_DELETED);
    EXPECT_EQ(m.createState, 2);
    EXPECT_EQ(m.getIndirectionLevel(), c.level);
    EXPECT_EQ(m.getNlink(), static_cast<uint32_t>(c.nlink));
    EXPECT_EQ(m.metadataFile, c.metadataFile);
    EXPECT_EQ(m.getFileSize(), c.size);
    EXPECT_EQ(m.getLastDataBlock(), c.lastBlock);
    EXPECT_EQ(m.getSubblocksPerFileBlock(), c.subblocks);
    EXPECT_EQ(m.getDataBytesPerFileBlock(), c.subblocks * 512);
    if (c.level == 0)
    {
      EXPECT_EQ(m.pseudoIbdP.get(), nullptr);
      EXPECT_EQ(m.inode.var.dev.devNum, 0x00040003u);
    }
    else
    {
      // An empty pseudo-indirect block of the new generation.
      indBlockDesc *ibdP = m.pseudoIbdP.get();
      ASSERT_NE(ibdP, nullptr);
      EXPECT_TRUE(ibdP->isValid());
      EXPECT_EQ(ibdP->indLockMode, lm_nl);
      EXPECT_EQ(reinterpret_cast<IndirectBlock *>(dataOf(ibdP->bufferP.get()))->ibGeneration.get(), kOldGen + 1);
      for (int i = 0; i < 32; i++)
      {
        RepDiskAddr a;
        DiskAddrContainer dac;
        dac.init(dataOf(ibdP->bufferP.get()) + IndirectBlock::headerLen, kDa, 32);
        a.getFromArray(&dac, i, 1);
        EXPECT_TRUE(a.isNULL()) << i;
      }
    }
    if ((c.mode & 0170000) == 040000)
    {
      if (c.subblocks == 32)
        EXPECT_EQ(m.dirLayoutP, sxForm(shared));
      else
      {
        ASSERT_NE(m.dirLayoutP, 0u);
        EXPECT_NE(m.dirLayoutP, sxForm(shared));
        EXPECT_EQ(static_cast<DirLayout *>(sxPtr(m.dirLayoutP))->dirBlockSize, c.subblocks * 512);
      }
      EXPECT_EQ(m.getMaxHashLevel(),
                Direct::calcMaxHashLevel(&g, c.subblocks, static_cast<int64_t>(m.dataBlocksPerIndirectBlock) *
                                                            m.indPtrsPerInode) & 0x1F);
    }

    m.createFileFinish(INODE_USERFILE, 0);
    EXPECT_EQ(m.getInodeStatus(), INODE_USERFILE);
    EXPECT_EQ(m.getGeneration().get(), kOldGen + 1);
    EXPECT_EQ(m.inode.objectVersion, version + 1);
    EXPECT_EQ(m.createState, 0);
    EXPECT_GT(m.inodeDirtyCount, 0u);
    EXPECT_EQ(m.isFilesetRoot(), 0);
    ASSERT_EQ(m.writeInode(nullptr, 0), E_OK);

    // What a node that never saw the create reads.
    FileMetadata &f = reopen(0, GenNum(kOldGen + 1));
    EXPECT_EQ(f.getInodeStatus(), INODE_USERFILE);
    EXPECT_EQ(f.getMode(), c.mode);
    EXPECT_EQ(f.getOwnerUid(), 100u);
    EXPECT_EQ(f.getOwnerGid(), 200u);
    EXPECT_EQ(f.getNlink(), static_cast<uint32_t>(c.nlink));
    EXPECT_EQ(f.getIndirectionLevel(), c.level);
    EXPECT_EQ(f.getFileSize(), c.size);
    EXPECT_EQ(f.getSubblocksPerFileBlock(), c.subblocks);
    EXPECT_EQ(f.getFilesetId(), 12);
    EXPECT_EQ(f.inode.mtimeSecs, t.tv_sec);
    EXPECT_EQ(f.inode.ctimeNsecs, t.tv_nsec);
    EXPECT_EQ(f.getRdev(), c.level == 0 ? 0x403u : 0u);
    dropFile(f.getOfP());
    dropFile(m.getOfP());
  }
  d.sg->dirLayoutP = nullptr;
  shSeg()->unpinnedMallocPool.shFree(shared, muGeneral);
}

TEST_F(FileCreateDestroy, AnInodeTheDiskHoldsInUseIsRefusedAndLeftAsItWas)
{
  putInode(kFile, inodeImage(1, {}, 0));
  FileMetadata &m = reopen(0x04);
  const int status = m.getInodeStatus();
  ASSERT_NE(status, INODE_DELETED);
  const uint32_t gen = m.getGeneration().get();
  EXPECT_EQ(m.createFilePrepare(5, 1, 1, 1, 1, 0, 0, HiResTime(1, 2), 0, 0, INODE_USERFILE, 0100600, nullptr, 0, 0),
            E_VALIDATE);
  EXPECT_EQ(m.getInodeStatus(), status);
  EXPECT_EQ(m.getGeneration().get(), gen);
  dropFile(m.getOfP());
}

TEST_F(FileCreateDestroy, AnInodeRecreatedFromItsRecordTakesItsIdentity)
{
  FileMetadata &m = openDeleted();
  const HiResTime t(5, 6);
  ASSERT_EQ(m.createFilePrepare(5, 1, 1, 1, 1, 0, 0, t, 0, 0, INODE_USERFILE, 040700, nullptr, 0, 0), E_OK);
  kova_iattr r;
  memset(&r, 0, sizeof r);
  r.ia_recversion = 1;
  r.ia_reclength = 104;
  r.ia_inode = kFile;
  r.ia_generation = 0x00AB0001u;
  r.ia_uid = 7;
  r.ia_gid = 8;
  r.ia_nlink = 4;
  r.ia_flags = IA_filesetRoot;
  r.ia_fileset = 3;
  r.ia_pool = 0x00020001;  // slot 1, reused twice
  m.createInodeFinish(INODE_USERFILE, &r);
  EXPECT_EQ(m.getGeneration().get(), 0x00AB0001u);
  EXPECT_EQ(reinterpret_cast<IndirectBlock *>(dataOf(m.pseudoIbdP->bufferP.get()))->ibGeneration.get(),
            0x00AB0001u);
  EXPECT_EQ(m.getOwnerUid(), 7u);
  EXPECT_EQ(m.getNlink(), 4u);
  EXPECT_EQ(m.getDataPoolIndex(), 1);
  EXPECT_EQ(m.isFilesetRoot(), 1);
  EXPECT_EQ(m.getFilesetId(), 3);
  EXPECT_EQ(m.createState, 0);
  // The record the inode gives names the same file.
  kova_iattr back;
  m.cachedInode2iattr(&back);
  EXPECT_EQ(back.ia_generation, r.ia_generation);
  EXPECT_EQ(back.ia_flags & IA_filesetRoot, IA_filesetRoot);
  EXPECT_EQ(back.ia_fileset, 3u);
}

TEST_F(FileCreateDestroy, ACancelledCreateGivesBlockZeroBack)
{
  const int64_t freeBefore = freeSubblocks();
  for (bool allocated : {false, true})
  {
    SCOPED_TRACE(allocated);
    FileMetadata &m = openDeleted();
    ASSERT_EQ(m.createFilePrepare(5, 1, 1, 1, 1, 0, 0, HiResTime(1, 2), 0, 0, INODE_USERFILE, 0100600, nullptr, 0,
                                  0),
              E_OK);
    rec->freed.clear();
    if (allocated)
    {
      // The caller wrote 100 bytes: block 0 has one subblock.
      const int64_t s = takeBlock(1);
      indBlockDesc *ibdP = cached(m, 1, 0);
      ASSERT_NE(ibdP, nullptr);
      setSlot(m, ibdP, 0, on1(s));
      m.releaseIndirectBlock(ibdP);
      m.setFileSizeIfBigger(100, 0, 0);
      m.inode.lastBlockSubblocks = 1;
      m.inode.nFullBlocks = 0;
      ASSERT_EQ(m.dirtyIndBufs, 1);
      ASSERT_EQ(freeSubblocks(), freeBefore - 1);
    }
    m.createFileCancel();
    EXPECT_EQ(rec->freed.size(), allocated ? 1u : 0u);
    if (allocated)
    {
      EXPECT_EQ(rec->freed[0].nSubblocks, 1);
      EXPECT_EQ(rec->freed[0].lsn, -1);
      EXPECT_EQ(rec->errs[0], E_OK);
    }
    EXPECT_EQ(freeSubblocks(), freeBefore);
    EXPECT_EQ(m.getFileSize(), 0);
    EXPECT_EQ(m.inode.nFullBlocks, 0);
    EXPECT_EQ(m.getLastBlockSubblocks(), 0);
    EXPECT_EQ(m.dirtyIndBufs, 0);
    indBlockDesc *ibdP = cached(m, 1, 0);
    ASSERT_NE(ibdP, nullptr);
    EXPECT_TRUE(slotOf(m, ibdP, 0).isNULL());
    m.releaseIndirectBlock(ibdP);
    dropFile(m.getOfP());
  }
}

TEST_F(FileCreateDestroy, DestroyOfALevel1FileFreesItsBlocksAndLogsOnce)
{
  const int64_t freeBefore = freeSubblocks();
  const int64_t s0 = takeBlock(32), s1 = takeBlock(2);
  // Two blocks, the last one of 2 subblocks (1000 bytes).
  FileMetadata &m = openFile(1, {s0, s1}, kBlock + 1000, 2);
  ASSERT_EQ(m.getLastDataBlock(), 1);
  int clears = 0;
  fileLifeCalls.PVXClearXAttrs = [](FileMetadata *) { return Errno(E_OK); };
  (void)clears;
  ASSERT_EQ(m.destroyFile(), E_OK);
  ASSERT_EQ(rec->freed.size(), 2u);
  EXPECT_EQ(rec->freed[0].sector, placeOf(DiskAddr96(1, static_cast<uint64_t>(s0))));
  EXPECT_EQ(rec->freed[0].nSubblocks, 32);
  EXPECT_EQ(rec->freed[1].sector, placeOf(DiskAddr96(1, static_cast<uint64_t>(s1))));
  EXPECT_EQ(rec->freed[1].nSubblocks, 2);
  const int64_t destroyLsn = m.inodeLogger.lastUpdateLsn;
  for (const Freed &f : rec->freed)
    EXPECT_GE(f.lsn, destroyLsn);
  for (Errno e : rec->errs)
    EXPECT_EQ(e, E_OK);
  EXPECT_EQ(freeSubblocks(), freeBefore);
  EXPECT_EQ(m.getInodeStatus(), INODE_DELETED);
  EXPECT_EQ(m.getIndirectionLevel(), 0);
  EXPECT_EQ(m.getFileSize(), 0);
  EXPECT_EQ(m.inode.nFullBlocks, 0);
  EXPECT_EQ(m.getLastDataBlock(), -1);
  EXPECT_EQ(m.pseudoIbdP.get(), nullptr);
  EXPECT_EQ(m.dirtyIndBufs, 0);
  EXPECT_TRUE(m.indBlockListEmpty());

  // Destroyed already: nothing more.
  rec->freed.clear();
  EXPECT_EQ(m.destroyFile(), E_OK);
  EXPECT_TRUE(rec->freed.empty());

  // The cleared inode reaches the disk only after its destroy record: a
  // death between the two would leave the blocks owned by no file.
  ASSERT_EQ(m.writeInode(nullptr, 0), E_OK);
  EXPECT_GE(lf->highestForceLsn, destroyLsn) << "the inode was written ahead of its destroy record";
  std::vector<int> types = replayWithDestroys();
  EXPECT_EQ(countType(types, FileDestroyLogRec), 1);
  // The record on disk is deleted.
  FileMetadata &f = reopen(0x04);
  EXPECT_EQ(f.getInodeStatus(), INODE_DELETED);
}

TEST_F(FileCreateDestroy, DestroyOfALevel3FileFreesEveryBlockOnceInRecoverableOrder)
{
  const int64_t freeBefore = freeSubblocks();
  FileMetadata &m = openFile(1, {}, 0);
  // Data blocks in level-1 blocks 0, 73 and 1366; the last two under
  // level-2 blocks 0 and 1; two of them hold the ditto address or none.
  const int64_t blocks[] = {0, 5, 100000, 1366LL * 1361 + 5};
  std::set<uint64_t> dataSectors;
  for (int64_t b : blocks)
  {
    indBlockDesc *ibdP = nullptr;
    ASSERT_EQ(m.accessIndirectBlock(b, 3, &ibdP), E_OK) << b;
    const int64_t s = takeBlock(32);
    dataSectors.insert(placeOf(DiskAddr96(1, static_cast<uint64_t>(s))));
    setSlot(m, ibdP, static_cast<int>(b % 1361), on1(s));
    m.releaseIndirectBlock(ibdP);
  }
  {
    // A snapshot's placeholder in block 6 frees nothing.
    indBlockDesc *ibdP = nullptr;
    ASSERT_EQ(m.accessIndirectBlock(6, 3, &ibdP), E_OK);
    RepDiskAddr ditto;
    ditto.setDITTO();
    setSlot(m, ibdP, 6, ditto);
    m.releaseIndirectBlock(ibdP);
  }
  {
    // So is a cached level-1 block whose own address is a snapshot's
    // placeholder: it only leaves the cache.
    indBlockDesc *ibdP = nullptr;
    ASSERT_EQ(m.getIndirectDescriptor(1, 1, LO_CREAT, &ibdP, nullptr), E_OK);
    ibdP->assignedIndDA.setDITTO();
    m.releaseIndirectBlock(ibdP);
  }
  const int64_t last = blocks[3];
  m.setFileSizeIfBigger((last + 1) * kBlock, last, 1);
  ASSERT_EQ(m.getIndirectionLevel(), 3);
  std::set<uint64_t> level1, level2;
  for (int64_t i : {0LL, 73LL, 1366LL})
  {
    indBlockDesc *p = cached(m, 1, i);
    ASSERT_NE(p, nullptr) << i;
    level1.insert(placeOf(p->assignedIndDA.da[0]));
    m.releaseIndirectBlock(p);
  }
  for (int64_t i : {0LL, 1LL})
  {
    indBlockDesc *p = cached(m, 2, i);
    ASSERT_NE(p, nullptr) << i;
    level2.insert(placeOf(p->assignedIndDA.da[0]));
    m.releaseIndirectBlock(p);
  }
  ASSERT_EQ(level1.size(), 3u);
  ASSERT_EQ(level2.size(), 2u);

  // The xattr clear fails: the file goes all the same, with its error.
  fileLifeCalls.PVXClearXAttrs = [](FileMetadata *) { return Errno(E_NOMEM); };
  rec->freed.clear();
  ASSERT_EQ(m.destroyFile(), E_NOMEM);
  const int64_t destroyLsn = m.inodeLogger.lastUpdateLsn;
  ASSERT_GT(destroyLsn, 0);

  std::set<uint64_t> seen;
  size_t lastLevel1 = 0, firstLevel2 = rec->freed.size();
  for (size_t k = 0; k < rec->freed.size(); k++)
  {
    const Freed &f = rec->freed[k];
    EXPECT_EQ(rec->errs[k], E_OK) << f.sector;
    EXPECT_TRUE(seen.insert(f.sector).second) << "freed twice: " << f.sector;
    if (level1.count(f.sector) != 0)
    {
      // Unreferenced by a logged null pointer, before the destroy record.
      EXPECT_EQ(f.lsn, -1);
      EXPECT_LT(f.logLast, destroyLsn);
      lastLevel1 = k;
    }
    else if (level2.count(f.sector) != 0)
    {
      EXPECT_GE(f.lsn, destroyLsn);
      firstLevel2 = std::min(firstLevel2, k);
    }
    else
      EXPECT_EQ(dataSectors.count(f.sector), 1u) << f.sector;
  }
  EXPECT_LT(lastLevel1, firstLevel2);
  EXPECT_EQ(seen.size(), dataSectors.size() + level1.size() + level2.size());
  // Every data and indirect block is back.
  EXPECT_EQ(freeSubblocks(), freeBefore);
  EXPECT_EQ(m.getIndirectionLevel(), 0);
  EXPECT_EQ(m.pseudoIbdP.get(), nullptr);
  EXPECT_TRUE(m.indBlockListEmpty());
  EXPECT_EQ(m.dirtyIndBufs, 0);

  // The log ends with the three null pointers, then the one destroy.
  // The cleared inode reaches the disk only after its destroy record: a
  // death between the two would leave the blocks owned by no file.
  ASSERT_EQ(m.writeInode(nullptr, 0), E_OK);
  EXPECT_GE(lf->highestForceLsn, destroyLsn) << "the inode was written ahead of its destroy record";
  std::vector<int> types = replayWithDestroys();
  EXPECT_EQ(countType(types, FileDestroyLogRec), 1);
  ASSERT_GE(types.size(), 4u);
  std::vector<int> tail(types.end() - 4, types.end());
  EXPECT_EQ(tail, (std::vector<int>{SnapIndirectPtrChange2LogRec, SnapIndirectPtrChange2LogRec,
                                    SnapIndirectPtrChange2LogRec, FileDestroyLogRec}));
}

TEST_F(FileCreateDestroy, ALogFileTheDescriptorStillRecordsKeepsItsBlocks)
{
  for (bool recorded : {true, false})
  {
    SCOPED_TRACE(recorded);
    const int64_t s0 = takeBlock(32);
    std::string img = inodeImage(1, {s0}, kBlock);
    auto *t = reinterpret_cast<Inode *>(&img[0]);
    IB_status.set(t->statusLevel, INODE_LOGFILE);
    t->checksum.set(CalcChecksum(img.data(), kInode, Inode::checksumOffset));
    putInode(kFile, img);
    FileMetadata &m = reopen(0);
    ASSERT_EQ(m.getInodeStatus(), INODE_LOGFILE);
    SGLogData log{};
    log.da = DiskAddr96(1, static_cast<uint64_t>(recorded ? s0 : s0 + 1));
    StripeGroupDesc &g = d.sg->sgDesc;
    SGLogData *savedP = g.logDataP;
    const int savedN = g.nLogDataItems;
    g.logDataP = &log;
    g.nLogDataItems = 1;
    rec->freed.clear();
    const int64_t freeBefore = freeSubblocks();
    EXPECT_EQ(m.destroyFile(), E_OK);
    g.logDataP = savedP;
    g.nLogDataItems = savedN;
    EXPECT_EQ(m.getInodeStatus(), INODE_DELETED);
    EXPECT_EQ(rec->freed.size(), recorded ? 0u : 1u);
    EXPECT_EQ(freeSubblocks(), freeBefore + (recorded ? 0 : 32));
    dropFile(m.getOfP());
  }
}

// A destroy on a file system with DMAPI tells the data-management layer
// once, while the file's attributes are still there (before they are
// cleared); without DMAPI, or once the inode is deleted, it tells nothing.
TEST_F(FileCreateDestroy, ADestroyRaisesTheDataManagementEventBeforeItsAttributesGo)
{
  static std::string calls;
  fileLifeCalls.PVXClearXAttrs = [](FileMetadata *) {
    calls += "clear ";
    return Errno(E_OK);
  };
  dmEventCalls.destroyEvent = [](FileMetadata *) { calls += "event "; };
  const struct
  {
    int dmapiEnabled;
    const char *calls;
  } cases[] = {{0, "clear "}, {1, "event clear "}};
  for (const auto &c : cases)
  {
    calls.clear();
    d.sg->dmapiEnabled = c.dmapiEnabled;
    FileMetadata &m = openFile(1, {takeBlock(2)}, 1000, 2);
    EXPECT_EQ(m.destroyFile(), E_OK);
    EXPECT_EQ(calls, c.calls) << "dmapiEnabled " << c.dmapiEnabled;
    calls.clear();
    EXPECT_EQ(m.destroyFile(), E_OK);
    EXPECT_EQ(calls, "") << "dmapiEnabled " << c.dmapiEnabled;
  }
  d.sg->dmapiEnabled = 0;
  dmEventCalls.destroyEvent = nullptr;
}

TEST_F(FileCreateDestroy, BadDestroysAreRefusedOrIgnored)
{
  // An inode never read.
  void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(OpenFile), mdPermanent, muGeneral, nullptr, "test file");
  auto *fP = new (p) OpenFile(47);
  fP->key = ObjKey{{++nextKey, 0x22222222u, static_cast<uint32_t>(kFile), 0}};
  fP->sgP = d.sg;
  fP->fsP = fs;
  fP->holdCount = 1;
  fP->metadata.init(false, static_cast<uint16_t>(nextKey));
  opened.push_back(fP);
  EXPECT_EQ(fP->metadata.destroyFile(), E_INVAL);

  // An inode already deleted: nothing logged, nothing freed.
  FileMetadata &m = openDeleted();
  const int64_t lastLsn = lf->getLastLsn();
  EXPECT_EQ(m.destroyFile(), E_OK);
  EXPECT_EQ(lf->getLastLsn(), lastLsn);
  EXPECT_TRUE(rec->freed.empty());
}

TEST_F(FileCreateDestroy, TruncationDropsOnlyTheFlagsThatNoLongerApply)
{
  struct Case
  {
    const char *name;
    int64_t size;
    bool metaMiss, illRepl;
    int result;
    bool metaAfter, illAfter;
  };
  const Case cases[] = {
    {"non-empty", 5000, true, true, 1, false, true},
    {"empty", 0, true, true, 1, false, false},
    {"no flags", 5000, false, false, 0, false, false},
    {"empty without flags", 0, false, false, 0, false, false},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    FileMetadata &m = openFile(1, {}, c.size, c.size == 0 ? 0 : 8);
    IB_metaUpdateMiss.set(m.inode.flagBits, c.metaMiss ? 1 : 0);
    IB_illReplicated.set(m.inode.flagBits, c.illRepl ? 1 : 0);
    m.assignedInodeFlags = m.inodeFlagsFromHeader();
    const uint32_t dirty = m.inodeDirtyCount;
    EXPECT_EQ(m.resetInodeFlagsAfterTrunc(), c.result);
    EXPECT_EQ(IB_metaUpdateMiss.get(m.inode.flagBits) != 0, c.metaAfter);
    EXPECT_EQ(IB_illReplicated.get(m.inode.flagBits) != 0, c.illAfter);
    EXPECT_EQ((m.assignedInodeFlags & IF_metaUpdateMiss) != 0, c.metaAfter);
    EXPECT_EQ(m.inodeDirtyCount > dirty, c.result == 1);
    dropFile(m.getOfP());
  }
}

}  // namespace
