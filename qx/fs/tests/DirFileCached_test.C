// The directory update protocol over a real directory: its open file and
// inode read from two file-backed disks, its blocks read and written
// through the buffer cache in an operation's slots, its records appended
// to the recovery log and replayed onto the block left on disk.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/fs/BufferDesc.h"
#include "qx/fs/DirFileCached.h"
#include "qx/fs/DirLayout.h"
#include "qx/fs/DirLogReplay.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/NamespaceOps.h"
#include "qx/fs/OpenFileObjTypes.h"
#include "qx/fs/OpenInstance.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/kernext/kx.h"
#include "qx/tm/ClientToken.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/metadata/tests/blockMapRoadFixture.h"
#include "qx/fs/tests/globalFSTestSetup.h"
#include "qx/stripe/SGServices.h"

namespace {

using namespace blockmaptest;

const int64_t kDirBlockSector = 40000;  // block 0 of the directory, disk 1
const uint32_t kDirGen = 0x00010005u;

void cachedFreeTestBuffer(Buffer *b)
{
  delete b;
}
Buffer *poolBuffer(int bytes, uint32_t, int, CacheObj *)
{
  return testBuffer(bytes, 0xEE);
}

class CachedDir : public BlockMapRoad
{
 protected:
  DirLayout *dlP = nullptr;
  OpenFile *dirP = nullptr;

  void SetUp() override
  {
    BlockMapRoad::SetUp();
    static bool once = false;
    if (!once)
    {
      ASSERT_EQ(InitDir(), E_OK);
      once = true;
    }
    ASSERT_NO_FATAL_FAILURE(makeBufferTableForTests());
    gblFS()->bufferDescLimit = 1000;
    dataBufferSource.alloc = poolBuffer;
    dataBufferSource.free = cachedFreeTestBuffer;
    StripeGroupDesc &g = d.sg->sgDesc;
    g.metadataAtomicSectorSize = 512;
    g.dirAlignmentShift = 4;
    g.subblocksPerDirBlock = kBlock / 512;
    void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(DirLayout), mdPermanent, muGeneral, nullptr, "test dl");
    dlP = new (p) DirLayout();
    dlP->init(&g, kBlock / 512);
  }
  void TearDown() override
  {
    releaseAllocators();
    // The buffer table outlives the test's stripe group: a block left
    // cached would be found under the next test's.
    for (OpenFile *fP : opened)
      dropCachedBuffersForTests(fP);
    resetDataBufferSource();
    BlockMapRoad::TearDown();
  }

  // The files' data allocators go back before the files leave.
  void releaseAllocators()
  {
    for (OpenFile *fP : opened)
      fP->metadata.clearFileAllocators();
  }

  FileUID dirUid() const
  {
    FileUID u;
    u.inodeNum = kFile;
    u.gen = GenNum(kDirGen).gen;
    return u;
  }
  static FileUID child(uint32_t n)
  {
    FileUID u;
    u.inodeNum = static_cast<int32_t>(n);
    u.gen = GenNum(0x00020000 + n).gen;
    return u;
  }

  // Block 0 of the directory on disk: ".." naming inode 3 and the names,
  // each naming inode 100 + its index.
  std::string block0(const std::vector<std::string> &names)
  {
    std::string blk(kBlock, '\0');
    Direct dir;
    EXPECT_EQ(dir.dinitContig(dlP, nullptr, dirUid(), 0, &blk[0], kBlock, 0, 0), E_OK);
    FileUID parent;
    parent.inodeNum = 3;
    parent.gen = GenNum(1).gen;
    dir.dmkdir(kBlock, parent);
    for (size_t i = 0; i < names.size(); i++)
    {
      uint32_t fold = foldName(names[i].c_str());
      DirEntryRef ref;
      int elen, rest;
      int64_t ov;
      EXPECT_EQ(dir.dreserve(names[i].c_str(), fold, &ref, &elen, &rest, &ov), E_OK);
      EXPECT_EQ(dir.dinsert(names[i].c_str(), fold, child(100 + static_cast<uint32_t>(i)), 0x8000, 0, ref, rest),
                E_OK);
    }
    return blk;
  }

  // The directory's inode (block 0 at kDirBlockSector unless a hole,
  // `blocks` blocks long, every block after block 0 a hole) and block 0
  // written to disk; the file opened from them.
  void putDir(const std::vector<std::string> &names, bool hole = false, int blocks = 1)
  {
    std::string img = inodeImage(1, {hole ? 0 : kDirBlockSector}, int64_t{blocks} * kBlock);
    auto *t = reinterpret_cast<Inode *>(&img[0]);
    t->mode.set(040755);
    t->nlink.set(2);
    IB_dirMaxHashLevel.set(t->hashBits, 3);
    t->checksum.set(CalcChecksum(img.data(), kInode, Inode::checksumOffset));
    putInode(kFile, img);
    d.writeSectors(0, kDirBlockSector, block0(names));
    (void)reopen();
    dirP = opened.back();
    dirP->inodeLk.obj_status = LkObj::valid;
  }

  // Looks the name up through the cached directory: the lookup's result
  // and the entry's id.
  Errno lookup(FSOperation &op, const char *name, FileUID *uidP)
  {
    CachedDirFile df(&op);
    DirOp dop(&df);
    uint32_t fold = foldName(name);
    int needed = op.lockmode;
    int64_t b = -1;
    Errno err = dop.accessHashBucket(fold, &b, &needed);
    if (err == E_OK)
      err = dop.lookupDirEntry(name, fold, b, uidP, &needed, nullptr);
    dop.releaseAll();
    return err;
  }

  // An operation on the directory holding it in xw, as the lock table
  // leaves it; what it holds is given back when it ends.
  struct DirOperation
  {
    FSOperation op;
    explicit DirOperation(OpenFile *dirP)
    {
      op.fsOfP = dirP;
      op.lockmode = lm_xw;
    }
    ~DirOperation()
    {
      op.relAllBuffers(0);
      op.fsOfP = nullptr;
      op.lockmode = lm_nl;
    }
  };

  // Every descriptor the directory's buffers hold, dropped as a crash
  // drops them.
  void dropBuffers()
  {
    while (BufferDesc *b = dirP->firstBufferP.get())
    {
      dirP->mutex.acquire();
      BufferDesc *nextP = b->nextBgOnOpenFileP.get();
      dirP->firstBufferP = nextP;
      if (nextP != nullptr)
        nextP->prevBgOnOpenFileP = nullptr;
      dirP->bufferListChangeCount++;
      dirP->mutex.release();
      b->mutex.acquire();
      if (b->takeDataDirty() != 0)
        dirP->metadata.dirtyDataBufs--;
      (void)b->becomesClean();
      b->dataUpdate.cleanup(1);
      b->discardBuffer();
      b->cached = 0;
      b->ofP = nullptr;
      b->addrValid = 0;
      __atomic_sub_fetch(&gblFS()->nCachedBufferDescs, 1, __ATOMIC_SEQ_CST);
      b->cacheObjReleM();
    }
  }

  // Block 0 as the disk holds it, viewed and checked.
  std::string diskBlock() { return d.readSectors(0, kDirBlockSector, kBlock / 512); }
  static Errno findIn(const DirLayout *dlP, std::string blk, const char *name, FileUID *uidP)
  {
    Direct dir;
    Errno err = dir.dinitContig(dlP, nullptr, FileUID(), 0, &blk[0], kBlock, 1, 0);
    if (err != E_OK)
      return err;
    if (dir.check() != 0)
      return E_VALIDATE;
    uint32_t mode = 0;
    int64_t ov = -1;
    return dir.dsearch(name, foldName(name), uidP, &mode, &ov, nullptr, 0);
  }
};

TEST_F(CachedDir, LookupReadsTheBlockFromDiskThroughTheBufferCache)
{
  putDir({"alpha", "beta", "gamma"});
  DirOperation dop(dirP);
  FSOperation &op = dop.op;
  struct Case
  {
    const char *name;
    Errno want;
    int32_t inodeNum;
  };
  const Case cases[] = {
    {"alpha", E_OK, 100},
    {"gamma", E_OK, 102},
    {"..", E_OK, 3},
    {"delta", E_NOENT, -1},
  };
  for (const Case &c : cases)
  {
    FileUID u;
    EXPECT_EQ(lookup(op, c.name, &u), c.want) << c.name;
    if (c.want == E_OK)
    {
      EXPECT_EQ(u.inodeNum, c.inodeNum) << c.name;
      // An entry keeps the low 16 bits of its file's generation.
      EXPECT_EQ(u.gen, Be32(c.inodeNum == 3 ? 1u : static_cast<uint32_t>(c.inodeNum))) << c.name;
    }
    // Nothing stays held in the operation's slots.
    EXPECT_EQ(op.nBuffs, 0) << c.name;
  }
  // The block came through one buffer descriptor of the directory, read
  // from its place on disk.
  BufferDesc *bdP = dirP->firstBufferP.get();
  ASSERT_NE(bdP, nullptr);
  EXPECT_EQ(bdP->nextBgOnOpenFileP.get(), nullptr);
  EXPECT_EQ(bdP->bufferdataBlockNum, 0);
  EXPECT_EQ(bdP->assigned.da[0].getSector(), static_cast<uint64_t>(kDirBlockSector));
  dropBuffers();
}

TEST_F(CachedDir, AHoleIsProbedThroughTheBlockItWasSplitFromButNeverAtBlockZero)
{
  // A name whose hash serves block 1 of a two-block directory.
  std::string odd;
  for (int i = 0; odd.empty(); i++)
  {
    std::string n = "name" + std::to_string(i);
    if ((hashExternal(foldName(n.c_str())) & 1) != 0)
      odd = n;
  }
  struct Case
  {
    bool hole0;
    int blocks;
    Errno want;
  };
  const Case cases[] = {
    {true, 1, E_VALIDATE},  // block 0 always exists
    {false, 2, E_OK},       // block 1 not split off yet: block 0 serves it
  };
  for (const Case &c : cases)
  {
    putDir({odd}, c.hole0, c.blocks);
    DirOperation dop(dirP);
    FileUID u;
    EXPECT_EQ(lookup(dop.op, odd.c_str(), &u), c.want) << c.blocks;
    if (c.want == E_OK)
    {
      EXPECT_EQ(u.inodeNum, 100);
    }
    EXPECT_EQ(dop.op.nBuffs, 0);
    dop.op.relAllBuffers(0);
    dropBuffers();
  }
}

// The daemon's own lookup: the directory found or bound in the open-file
// cache and locked there, its inode read from disk.
class LookupFile : public CachedDir
{
 protected:
  void SetUp() override
  {
    CachedDir::SetUp();
    ClientToken::registerLockManagerCalls();
    // The open file's lock objects, as the daemon registers them at start.
    static bool types = false;
    if (!types)
    {
      ASSERT_EQ(registerOpenFileObjTypes(), E_OK);
      types = true;
    }
    savedMultiNode = multiNode;
    multiNode = 0;
    if (gblFS()->OpenFileHTP.isNull())
      gblFS()->OpenFileHTP = FileHashTab::create(100, 100);
    gblFS()->fileCacheLimit = 100;
    gblFS()->fileCacheMem = 1 << 20;
    d.sg->fsP = fs;
    fs->sgP = d.sg;
    d.sg->sgUid.word[0] = 0x11;
    d.sg->sgUid.word[1] = 0x22;
    d.sg->localSGId = 1;
  }
  void TearDown() override
  {
    multiNode = savedMultiNode;
    CachedDir::TearDown();
  }
  int savedMultiNode = 0;
};

TEST_F(LookupFile, NamesAreFoundInADirectoryOfTheOpenFileCache)
{
  putDir({"alpha", "beta"});
  struct Case
  {
    const char *name;
    Errno want;
    int32_t inodeNum;
  };
  const Case cases[] = {
    {"..", E_OK, 3},
    {"beta", E_OK, 101},
    {"nothere", E_NOENT, 55},
    {"", E_INVAL, 55},
    {nullptr, E_INVAL, 55},
  };
  for (const Case &c : cases)
  {
    FileUID u;
    u.inodeNum = 55;
    EXPECT_EQ(lookupFile(dirUid(), c.name, d.sg, &u), c.want) << (c.name ? c.name : "null");
    EXPECT_EQ(u.inodeNum, c.inodeNum) << (c.name ? c.name : "null");
  }
  std::string tooLong(MAX_DIR_NAME + 1, 'x');
  FileUID u;
  EXPECT_EQ(lookupFile(dirUid(), tooLong.c_str(), d.sg, &u), KovaErrno(ENAMETOOLONG));
  // The directory's lock went back: another operation takes it xw at once.
  OpenFile *ofP = nullptr;
  int got = lm_nl;
  ASSERT_EQ(LockFile(&ofP, d.sg, dirUid(), 0, lm_xw, &got, nullptr, LK_NOWAIT), E_OK);
  ofP->inodeLk.unlock_pelix(ofP, got);
  // The cached directory's buffers and inode leave with the disks.
  EXPECT_NE(ofP, opened.back());
  dirP = ofP;
  dropBuffers();
  opened.push_back(ofP);
}

// One insert through the whole protocol, its block's bracket around the
// record and the apply step: the descriptor's block stays held.
struct Inserted
{
  DirUpdateDesc dud;
  int64_t lsn = 0;
};
Errno insertName(DirOp &dop, CachedDirFile &df, LogFile *lf, int lockmode, const char *name, uint32_t inodeNum,
                 Inserted *outP)
{
  uint32_t fold = foldName(name);
  int needed = lockmode;
  int64_t b = -1;
  Errno err = dop.accessHashBucket(fold, &b, &needed);
  if (err == E_OK)
    err = dop.prepInsertDir(name, fold, b, &outP->dud, &needed, false);
  if (err == E_OK)
  {
    // The name's bytes made even.
    const int len = static_cast<int>(strlen(name));
    err = lf->reserve(DirEntryInsertLogRecInum64, len + (len & 1), 1);
  }
  if (err == E_OK)
    err = df.beginUpdate(&outP->dud);
  if (err != E_OK)
    return err;
  err = dop.logInsertDir(&outP->dud, inodeNum, 0x8000, GenNum(0x00020000 + inodeNum), SingleLogRec, &outP->lsn,
                         nullptr);
  if (err == E_OK)
    err = dop.applyInsertDir(&outP->dud);
  if (err == E_OK)
    df.endUpdate(&outP->dud, outP->lsn, outP->lsn);
  else
    df.cancelUpdate(&outP->dud);
  return err;
}

TEST_F(CachedDir, ABlockChangedUnderItsBracketIsWrittenOnlyAfterTheLogIsForced)
{
  putDir({"alpha"});
  DirOperation guard(dirP);
  CachedDirFile df(&guard.op);
  DirOp dop(&df);
  Inserted ins;
  ASSERT_EQ(insertName(dop, df, lf, guard.op.lockmode, "newname", 200, &ins), E_OK);
  EXPECT_LT(lf->getForceLsn(), ins.lsn);
  ASSERT_EQ(df.writeBlock(ins.dud.bdP), E_OK);
  // The record reached the log's disk before the block reached its own.
  EXPECT_GE(lf->getForceLsn(), ins.lsn);
  FileUID u;
  EXPECT_EQ(findIn(dlP, diskBlock(), "newname", &u), E_OK);
  EXPECT_EQ(u.inodeNum, 200);
  dop.releaseAll();
}

int blockWrites = 0;
void countWrites(BufferDesc *, int isWrite, const RepDiskAddr &, int, int)
{
  blockWrites += isWrite;
}

TEST_F(CachedDir, TheBlocksBufferBecomesTheSpareOnceItsChangeIsOnDisk)
{
  struct Case
  {
    const char *what;
    bool change;     // the block changed under its bracket first
    bool spareUsed;  // the apply step took the caller's spare
    unsigned flush;
    bool handedOver;
    int writes;
  };
  const Case cases[] = {
    {"spare unused", true, false, 1, false, 0},
    {"no flush asked", true, true, 0, false, 0},
    {"clean block", false, true, 1, true, 0},
    {"dirty block", true, true, 1, true, 1},
  };
  bufferDiskIOWatchP = countWrites;
  for (const Case &c : cases)
  {
    putDir({"alpha"});
    blockWrites = 0;
    {
      DirOperation guard(dirP);
      CachedDirFile df(&guard.op);
      DirOp dop(&df);
      DirBlock *bP = nullptr;
      Inserted ins;
      if (c.change)
      {
        ASSERT_EQ(insertName(dop, df, lf, guard.op.lockmode, "newname", 200, &ins), E_OK) << c.what;
        bP = ins.dud.bdP;
      }
      else
        ASSERT_EQ(df.acquire(0, true, &bP), E_OK) << c.what;
      BufferDesc *bdP = df.descOf(bP);
      Buffer *own = bdP->dataBufP.get();
      Buffer *untaken = testBuffer(kBlock);
      Buffer *spare = c.spareUsed ? nullptr : untaken;
      EXPECT_EQ(releaseSpareBuffer(bdP, &spare, c.flush), E_OK) << c.what;
      EXPECT_EQ(blockWrites, c.writes) << c.what;
      if (c.handedOver)
      {
        EXPECT_EQ(spare, own) << c.what;
        EXPECT_EQ(bdP->dataBufP.get(), nullptr) << c.what;
        EXPECT_EQ(bdP->dataValid, 0) << c.what;
        delete own;
      }
      else
      {
        EXPECT_EQ(spare, c.spareUsed ? nullptr : untaken) << c.what;
        EXPECT_EQ(bdP->dataBufP.get(), own) << c.what;
      }
      delete untaken;
      if (c.writes != 0)
      {
        // Written after its record reached the log.
        EXPECT_GE(lf->getForceLsn(), ins.lsn) << c.what;
        FileUID u;
        EXPECT_EQ(findIn(dlP, diskBlock(), "newname", &u), E_OK) << c.what;
      }
      if (c.change && !c.handedOver)
      {
        // The change stays for the block's own write.
        ASSERT_EQ(df.writeBlock(bP), E_OK) << c.what;
      }
      dop.releaseAll();
      df.release(bP);
    }
    dropBuffers();
  }
  bufferDiskIOWatchP = nullptr;
}

// The apply steps after a block lost its data buffer under its bracket
// (as rename's UseSpare point makes it): the block is read again into the
// caller's spare, changed, written once the log holds the record, and the
// buffer goes back to the caller as the next spare.  A block that kept
// its buffer leaves the spare alone and its change for its own write.
TEST_F(CachedDir, AnApplyStepReadsABlockThatLostItsBufferIntoTheSpare)
{
  enum Kind
  {
    Insert,
    Delete,
    Replace
  };
  struct Case
  {
    const char *what;
    Kind kind;
    bool dropped;
  };
  const Case cases[] = {
    {"insert, buffer kept", Insert, false},
    {"insert, buffer gone", Insert, true},
    {"delete, buffer gone", Delete, true},
    {"replace, buffer gone", Replace, true},
  };
  bufferDiskIOWatchP = countWrites;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    putDir({"alpha", "beta"});
    {
      DirOperation guard(dirP);
      CachedDirFile df(&guard.op);
      DirOp dop(&df);
      const char *name = c.kind == Insert ? "newname" : "beta";
      const uint32_t fold = foldName(name);
      int needed = guard.op.lockmode;
      int64_t b = -1;
      DirUpdateDesc dud;
      FileUID found;
      ASSERT_EQ(dop.accessHashBucket(fold, &b, &needed), E_OK);
      ASSERT_EQ(c.kind == Insert ? dop.prepInsertDir(name, fold, b, &dud, &needed, false)
                                 : dop.prepDeleteDir(name, fold, b, &dud, &found, &needed, false),
                E_OK);
      ASSERT_EQ(lf->reserve(c.kind == Delete ? DirEntryDeleteLogRec : DirEntryInsertLogRecInum64, 8, 1), E_OK);
      ASSERT_EQ(df.beginUpdate(&dud), E_OK);
      int64_t lsn = 0;
      const GenNum gen(0x00020000 + 200);
      ASSERT_EQ(c.kind == Delete ? dop.logDeleteDir(&dud, SingleLogRec, &lsn)
                                 : dop.logInsertDir(&dud, 200, 0x8000, gen, SingleLogRec, &lsn, nullptr),
                E_OK);
      if (c.dropped)
      {
        ASSERT_EQ(df.dropDataBuffer(dud.bdP), E_OK);
      }
      BufferDesc *bdP = df.descOf(dud.bdP);
      Buffer *const given = testBuffer(kBlock);
      Buffer *spare = given;
      blockWrites = 0;
      int emptied = 0;
      Errno err = c.kind == Insert   ? dop.applyInsertDir(&dud, &spare, 1)
                  : c.kind == Delete ? dop.applyDeleteDir(&dud, &emptied, &spare, 1)
                                     : dop.applyReplaceDir(&dud, &spare, 1);
      ASSERT_EQ(err, E_OK);
      df.endUpdate(&dud, lsn, lsn);
      // The caller holds a spare again: the one it gave, back from the
      // block, or never taken.
      EXPECT_EQ(spare, given);
      if (c.dropped)
      {
        EXPECT_EQ(bdP->dataBufP.get(), nullptr);
        EXPECT_EQ(bdP->dataValid, 0);
        EXPECT_EQ(blockWrites, 1);
        EXPECT_GE(lf->getForceLsn(), lsn);
      }
      else
      {
        EXPECT_NE(bdP->dataBufP.get(), nullptr);
        EXPECT_EQ(blockWrites, 0);
        ASSERT_EQ(df.writeBlock(dud.bdP), E_OK);
      }
      FileUID u;
      EXPECT_EQ(findIn(dlP, diskBlock(), name, &u), c.kind == Delete ? E_NOENT : E_OK);
      if (c.kind != Delete)
      {
        EXPECT_EQ(u.inodeNum, 200);
      }
      EXPECT_EQ(findIn(dlP, diskBlock(), "alpha", &u), E_OK);
      dop.releaseAll();
      delete spare;
    }
    dropBuffers();
  }
  bufferDiskIOWatchP = nullptr;
}

// While the directory's inode record is being moved the block's own
// begin answers 52; the combined begin and the unlogged change's begin
// wait for the move with no bracket open, then open theirs.
TEST_F(CachedDir, TheBracketsOfAChangeWaitWhileTheInodeRecordMoves)
{
  putDir({"alpha"});
  DirOperation guard(dirP);
  CachedDirFile df(&guard.op);
  DirOp dop(&df);
  DirUpdateDesc dud;
  dud.blockNum = 0;
  ASSERT_EQ(dop.lockBufDesc(&dud), E_OK);
  FileMetadata &m = dirP->metadata;
  LLOpenFile *f = m.inodeDAm.llfP.get();
  ASSERT_NE(f, nullptr);
  ASSERT_GT(f->recordsPerBlock, 0);
  const int64_t blk = m.inodeDAm.recordNum / f->recordsPerBlock;
  static UpdateLogger *blockLoggerP, *inodeLoggerP;
  static int waits;
  blockLoggerP = &df.descOf(dud.bdP)->dataUpdate;
  inodeLoggerP = &m.inodeLogger;
  const auto saved = sgServices.waitForMigrate;
  sgServices.waitForMigrate = [](LLOpenFile *fP, int64_t) {
    EXPECT_TRUE(blockLoggerP->isUnused());
    EXPECT_TRUE(inodeLoggerP->isUnused());
    waits++;
    fP->migratingBlockEnd = fP->migratingBlockBgn;
  };
  struct Case
  {
    const char *what;
    bool unlogged;
    bool dirInodeToo;
  };
  const Case cases[] = {
    {"block alone", false, false},
    {"block and the directory's inode", false, true},
    {"unlogged change", true, false},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    f->migratingBlockBgn = blk;
    f->migratingBlockEnd = blk + 1;
    EXPECT_EQ(df.beginUpdate(&dud), E_STALE);
    waits = 0;
    ASSERT_EQ(c.unlogged ? df.beginDirUpdate(&dud) : df.beginUpdates(&dud, nullptr, c.dirInodeToo), E_OK);
    EXPECT_EQ(waits, 1);
    EXPECT_FALSE(blockLoggerP->isUnused());
    EXPECT_EQ(inodeLoggerP->isUnused(), !c.dirInodeToo);
    if (c.unlogged)
      df.endDirUpdate(&dud);
    else
      df.cancelUpdates(&dud, nullptr, c.dirInodeToo);
    EXPECT_TRUE(blockLoggerP->isUnused());
    EXPECT_TRUE(inodeLoggerP->isUnused());
  }
  sgServices.waitForMigrate = saved;
  dop.releaseAll();
}

TEST_F(CachedDir, InsertsBeyondOneBlockSplitItIntoNewBlocksOnDisk)
{
  putDir({});
  const int n = 1500;
  {
    DirOperation guard(dirP);
    // A split holds two blocks at once: the whole directory's range, as
    // the namespace operations take it when a block's own would not do.
    ASSERT_EQ(guard.op.lockRange(br_xw), E_OK);
    CachedDirFile df(&guard.op);
    DirOp dop(&df);
    for (int i = 0; i < n; i++)
    {
      std::string name = "entry" + std::to_string(i);
      Inserted ins;
      ASSERT_EQ(insertName(dop, df, lf, guard.op.lockmode, name.c_str(), 1000 + static_cast<uint32_t>(i), &ins),
                E_OK)
          << name;
      dop.releaseAll();
    }
    EXPECT_GT(df.lastDataBlock(), 0);
    for (int i = 0; i < n; i++)
    {
      std::string name = "entry" + std::to_string(i);
      FileUID u;
      ASSERT_EQ(lookup(guard.op, name.c_str(), &u), E_OK) << name;
      EXPECT_EQ(u.inodeNum, 1000 + i) << name;
    }
    ASSERT_EQ(df.acquireFlushFlag(), E_OK);
    EXPECT_EQ(df.flushDir(), E_OK);
    df.releaseFlushFlag();
    EXPECT_EQ(dirP->metadata.dirtyDataBufs, 0);
  }
  // Every block is on disk at the address the block map names: the names
  // are found again with no buffer left.
  dropBuffers();
  {
    DirOperation guard(dirP);
    for (int i = 0; i < n; i += 7)
    {
      std::string name = "entry" + std::to_string(i);
      FileUID u;
      ASSERT_EQ(lookup(guard.op, name.c_str(), &u), E_OK) << name;
      EXPECT_EQ(u.inodeNum, 1000 + i) << name;
    }
  }
  releaseAllocators();
  dropBuffers();
}

TEST_F(CachedDir, ALoggedInsertReachesTheDiskByReplayAlone)
{
  putDir({"alpha", "beta"});
  const std::string before = diskBlock();
  {
    DirOperation guard(dirP);
    FSOperation &op = guard.op;
    CachedDirFile df(&op);
    DirOp dop(&df);
    const char *name = "newname";
    Inserted ins;
    ASSERT_EQ(insertName(dop, df, lf, op.lockmode, name, 200, &ins), E_OK);
    EXPECT_GT(ins.lsn, 0);
    DirUpdateDesc &dud = ins.dud;
    // The change is in the buffer, marked dirty, not on disk.
    BufferDesc *bdP = df.descOf(dud.bdP);
    ASSERT_NE(bdP, nullptr);
    EXPECT_NE(bdP->dataDirty, 0u);
    dop.releaseAll();
    FileUID u;
    EXPECT_EQ(lookup(op, name, &u), E_OK);
    EXPECT_EQ(u.inodeNum, 200);
    EXPECT_EQ(diskBlock(), before);
  }
  // A crash: the buffer is lost, the log replayed onto the stale block.
  dropBuffers();
  (void)replayTypes();
  FileUID u;
  EXPECT_EQ(findIn(dlP, diskBlock(), "newname", &u), E_OK);
  EXPECT_EQ(u.inodeNum, 200);
  EXPECT_EQ(findIn(dlP, diskBlock(), "alpha", &u), E_OK);
  EXPECT_EQ(u.inodeNum, 100);
}

}  // namespace
