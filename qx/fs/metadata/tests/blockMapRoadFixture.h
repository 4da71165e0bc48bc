// The block map tests' and benchmark's set-up: an ordinary file on two
// file-backed disks with the recovery log open (12-byte addresses, 32 inode
// entries, 1361 entries per 16 KiB indirect block, one replica), its inode
// read on this node as metanode, the file's indirect blocks allocated from
// a region of their own; and reading back what the log holds by replaying
// it.  A fixture may ask for up to four disks before SetUp and name the
// two that hold the log and the inode file (`metaDisks`), so that the
// others can go down with the log still writable.
#ifndef QX_FS_METADATA_TESTS_BLOCKMAPROADFIXTURE_H
#define QX_FS_METADATA_TESTS_BLOCKMAPROADFIXTURE_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Checksum.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/fs/IndBlockKey.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/format/IndirectBlock.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/metadata/BlockMapLog.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/fs/alloc/tests/scriptedBlockAllocator.h"
#include "qx/fs/metadata/tests/bitmapBlockAllocator.h"
#include "qx/fs/metadata/metadataNotSupported.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/fs/metadata/tests/llFileTestSupport.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/OpenFile.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/log/LogFile.h"
#include "qx/log/tests/logTestSupport.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/TriggerPoint.h"

namespace blockmaptest {

inline const int kBlock = 16384;
inline const int kInode = 512;
inline const int kIndBlock = 16384;
inline const int kDa = 12;
inline const int64_t kInode0Sector = 32;
inline const int64_t kMapStart = 2048;        // the inode file's blocks
inline const int64_t kFileMapStart = 32768;   // the file's indirect blocks
// Each disk's size; a benchmark that needs more room sets it before SetUp.
// The addresses the tests make up (up to sector 300,160) lie on the disks:
// an indirect block read back is refused when one of its entries does not.
inline int64_t kDiskBytes = 256LL << 20;
inline const uint32_t kGen = 0x00010005u;
// A slot of inodeImage that holds the ditto address.
inline const int64_t kDittoSlot = -1;
inline const int kFile = 7;  // the inode number of the file under test

// One replica on disk 1.
inline RepDiskAddr on1(int64_t sector)
{
  RepDiskAddr r;
  r.append(DiskAddr96(1, static_cast<uint64_t>(sector)));
  return r;
}

// What replay handed each block-map record type, in log order.
inline std::vector<int> seenTypes;
inline LogRecoverRtn originalRtn[MAX_LOG_RECORD_TYPE + 1];

inline Errno recordingRtn(StripeGroup *sgP, LogRecovery *recP, LogFile *lfP, LogRecordType type, int64_t lsn,
                          int pass, int *eofP)
{
  if (pass == 1)
    seenTypes.push_back(type);
  return originalRtn[type](sgP, recP, lfP, type, lsn, pass, eofP);
}

inline std::vector<uint32_t> forcedFlags;
inline Errno forceFlagsErr = E_OK;
// Stands for the metanode that records the flags an allocation forces.
inline Errno recordForce(FileMetadata *, int whichFlags, unsigned)
{
  forcedFlags.push_back(static_cast<uint32_t>(whichFlags));
  return forceFlagsErr;
}

class BlockMapRoad : public ::testing::Test
{
 protected:
  LogTestDisks d;
  std::string paths[LogTestDisks::kMaxDisks];
  int nDisks = 2;  // 2 to LogTestDisks::kMaxDisks, set before SetUp
  std::vector<int> metaDisks = {1, 2};  // the log's and the inode file's
  BitmapBlockAllocator *map = nullptr;
  ScriptedBlockAllocator *fileMap = nullptr;  // ordinary files' blocks
  LLOpenFile *ino = nullptr;
  FileSystem *fs = nullptr;
  LogFile *lf = nullptr;
  std::vector<OpenFile *> opened;
  inline static uint32_t nextKey = 0x7000;
  int logBlocks = 12;  // of the log a fresh set-up formats

  void SetUp() override
  {
    registerTestTypes();
    ASSERT_EQ(startMetadataFilesForTests(), E_OK);
    ASSERT_EQ(FileMetadata::classInit(), E_OK);
    indBlockDesc::cacheLimit = 4096;
    errLogLines.clear();
    syslogWriteP = captureErrLogLine;
    shSeg()->errLogEnabled = 1;
    AssertOnStructureError = 0;
    mnodeClientAnswers = {};
    resetMnodeAnswers();
    forcedFlags.clear();
    forceFlagsErr = E_OK;
    ASSERT_TRUE(nDisks >= 2 && nDisks <= LogTestDisks::kMaxDisks && metaDisks.size() == 2);
    // A child run gets its parent's disk files, separated by spaces.
    const char *child = getenv("KOVA_BLOCKMAP_CHILD");
    if (child != nullptr)
    {
      std::string s(child);
      size_t from = 0;
      for (int i = 0; i < nDisks; i++)
      {
        size_t sp = s.find(' ', from);
        paths[i] = s.substr(from, sp == std::string::npos ? std::string::npos : sp - from);
        from = sp == std::string::npos ? s.size() : sp + 1;
      }
    }
    else
      for (int i = 0; i < nDisks; i++)
        paths[i] = makeTempDisk(kDiskBytes);
    openDisks(child == nullptr, true);
  }

  void TearDown() override
  {
    closeAll();
    d.tearDown(getenv("KOVA_BLOCKMAP_CHILD") == nullptr);
  }

  // fresh: a new inode file and log on the disks; withLog: the log
  // opened for append.
  void openDisks(bool fresh, bool withLog)
  {
    d.setUp(kInode, kBlock, kDa, paths);
    for (int i = 2; i < nDisks; i++)
      d.addDisk(i, paths[i]);
    StripeGroupDesc &g = d.sg->sgDesc;
    g.subblockSize = 512;
    g.subblockShift = 9;
    g.subblocksPerFullBlock = kBlock / 512;
    g.sectorsPerSubblock = 1;
    g.indirectBlockSize = kIndBlock;
    g.sectorsPerIndBlock = kIndBlock / 512;
    g.subblocksPerIndBlock = kIndBlock / 512;
    g.curFmtVersion = 1000;
    g.filesetMetadataFileInode = -1;
    // The system pool, whose allocators the file's indirect blocks use.
    ASSERT_EQ(g.initStoragePools(8), E_OK);
    // Every disk a failure group of its own.
    for (int k = 2; k < nDisks; k++)
      g.diskDataPP[k]->failureGroupId = k + 1;
    placeInodeFileOnTwoDisks(g, kInode0Sector, metaDisks[0], metaDisks[1]);
    map = new BitmapBlockAllocator(d.sg, kMapStart, kFileMapStart - kMapStart, 1);
    map->onlyDisks = metaDisks;
    fileMap = new ScriptedBlockAllocator(d.sg, kFileMapStart, kDiskBytes / 512 - kFileMapStart, 1);
    fileBlockAllocatorP = fileMap;
    void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(FileSystem), mdPermanent, muGeneral, nullptr, "test fs");
    ASSERT_NE(p, nullptr);
    fs = new (p) FileSystem();
    if (fresh)
    {
      // The inode file: one block of 8 inodes, all free.
      Errno err = E_OK;
      ino = LLOpenFile::New(d.sg, &err);
      ASSERT_EQ(err, E_OK);
      ASSERT_EQ(ino->create(0, 0, map, kBlock / 512, 2, 2, 1, -1), E_OK);
      Buffer *b = testBuffer(kBlock);
      RepDiskAddr a;
      ASSERT_EQ(ino->append(b, &a), E_OK);
      delete b;
      ASSERT_EQ(ino->sync(), E_OK);
      d.formatLog(logBlocks, metaDisks);
    }
    else
    {
      Errno err = E_OK;
      ino = LLOpenFile::New(d.sg, &err);
      ASSERT_EQ(err, E_OK);
    }
    ASSERT_EQ(ino->open(0, 0, kInode, nullptr), E_OK);
    ASSERT_EQ(ino->useAllocator(map), E_OK);
    fs->inodeFileP = ino;
    if (withLog)
    {
      lf = openAppend(d.sg, d.logAddr(metaDisks), 7);
      ASSERT_NE(lf, nullptr);
    }
  }

  // One descriptor of the file leaves the cache without being written.
  static void dropDescriptor(FileMetadata &m, indBlockDesc *p)
  {
    ASSERT_EQ(p->lockNoWait(), E_OK);
    if (__atomic_exchange_n(&p->indDirty, 0u, __ATOMIC_SEQ_CST) != 0)
      m.dirtyIndBufs--;
    if (m.pseudoIbdP.get() == p)
    {
      m.pseudoIbdP = nullptr;
      __atomic_sub_fetch(&indBlockDesc::pseudoCount, 1, __ATOMIC_SEQ_CST);
    }
    p->indLogger.cleanup(1);
    p->cleanIndBlockDesc(0);
    p->unlockInd();
  }

  // Every descriptor of the file leaves the cache without being written.
  void dropFile(OpenFile *fP)
  {
    FileMetadata &m = fP->metadata;
    for (;;)
    {
      indBlockDesc *p = m.nextIndBlockP.get();
      if (p == m.indBlockListP())
        break;
      dropDescriptor(m, p);
      if (HasFatalFailure())
        return;
    }
    m.inodeLogger.cleanup(1);
    m.inodeDAm.setToNULL();
  }

  void closeAll()
  {
    // The files let go of their inode records before the snapshots'
    // inode files go.
    for (OpenFile *fP : opened)
      dropFile(fP);
    opened.clear();
    FileMetadata::snapshotInodeFileHookP = nullptr;
    for (LLOpenFile *&f : snapInodeFiles)
    {
      delete f;
      f = nullptr;
    }
    closeLog(d.sg, lf);
    lf = nullptr;
    delete ino;
    ino = nullptr;
    // The pooled allocators point at the maps.
    d.sg->freeFileAllocPools();
    fileBlockAllocatorP = nullptr;
    delete map;
    map = nullptr;
    delete fileMap;
    fileMap = nullptr;
  }

  // The file's inode: a user file of the given level with 4 KiB blocks,
  // one replica; slots[i] (sector on disk 1, 0 null, kDittoSlot ditto) in
  // its first slots.
  std::string inodeImage(int level, const std::vector<int64_t> &slots, int64_t size, int lastSubblocks = 0)
  {
    std::string s(kInode, '\0');
    auto *t = reinterpret_cast<Inode *>(&s[0]);
    IB_status.set(t->statusLevel, INODE_USERFILE);
    IB_indirectionLevel.set(t->statusLevel, static_cast<unsigned>(level));
    IB_fblockSize.set(t->flagBits, 5);  // 32 subblocks
    t->fileSize.set(static_cast<uint64_t>(size));
    t->nFullBlocks.set(0);
    t->lastBlockSubblocks = static_cast<uint8_t>(lastSubblocks);
    t->currentMetadataReplicas = 1;
    t->maxMetadataReplicas = 1;
    t->currentDataReplicas = 1;
    t->maxDataReplicas = 1;
    t->generation.set(kGen);
    t->mode.set(0100644);
    t->nlink.set(1);
    DiskAddrContainer dac;
    dac.init(&s[Inode::headerLen96], kDa, 32);
    for (int i = 0; i < 32; i++)
    {
      const int64_t v = i < static_cast<int>(slots.size()) ? slots[static_cast<size_t>(i)] : 0;
      dac.setDA(i, v == kDittoSlot ? *DiskAddr96::dittoDiskAddrP
                   : v != 0        ? DiskAddr96(1, static_cast<uint64_t>(v))
                                   : *DiskAddr96::invalidDiskAddrP);
    }
    t->checksum.set(CalcChecksum(s.data(), kInode, Inode::checksumOffset));
    return s;
  }

  void putInode(int n, const std::string &img)
  {
    Buffer *b = testBuffer(kInode);
    memcpy(dataOf(b), img.data(), kInode);
    ASSERT_EQ(ino->writeRecord(n, b, kInode, nullptr, nullptr, UnknownBlock, 0), E_OK);
    delete b;
  }

  // The file opened from what its inode on disk holds now, this thread
  // holding its flush; its inode read with getInode's flags (0x04: a
  // deleted inode accepted), expecting want.
  FileMetadata &reopen(int flags = 0, GenNum gen = GenNum(0xFFFFFFFFu), Errno want = E_OK)
  {
    return reopenAs(0, flags, gen, want);
  }

  // The inode number reopen opens (a test of a reserved file's blocks
  // sets its number).
  int openAsInode = kFile;

  // The same for the file as snapshot snapId holds it (0: the live file).
  FileMetadata &reopenAs(uint32_t snapId, int flags = 0, GenNum gen = GenNum(0xFFFFFFFFu), Errno want = E_OK)
  {
    void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(OpenFile), mdPermanent, muGeneral, nullptr, "test file");
    auto *fP = new (p) OpenFile(47);  // "InodeCacheObj"
    fP->key = ObjKey{{++nextKey, 0x22222222u, static_cast<uint32_t>(openAsInode), snapId}};
    fP->sgP = d.sg;
    fP->fsP = fs;
    fP->holdCount = 1;
    fP->metadata.init(false, static_cast<uint16_t>(nextKey));
    fP->inodeFlushHolder = LkObj::myWriterId();
    opened.push_back(fP);
    FileMetadata &m = fP->metadata;
    EXPECT_EQ(m.getInode(gen, flags, nullptr), want);
    return m;
  }

  // The file opened and its inode read, this thread holding its flush.
  FileMetadata &openFile(int level, const std::vector<int64_t> &slots = {}, int64_t size = 0,
                         int lastSubblocks = 0)
  {
    putInode(kFile, inodeImage(level, slots, size, lastSubblocks));
    return reopen();
  }

  // Snapshot s's inode file: one block of inodes of its own, its own
  // inode the first record of that block; the snapshot's files read their
  // inodes from it.
  inline static LLOpenFile *snapInodeFiles[3] = {};
  static LLOpenFile *snapInodeFileOf(int32_t snapId)
  {
    return snapId > 0 && snapId < 3 ? snapInodeFiles[snapId] : nullptr;
  }

  LLOpenFile *makeSnapshotInodeFile(int32_t snapId)
  {
    Errno err = E_OK;
    LLOpenFile *f = LLOpenFile::New(d.sg, &err);
    EXPECT_EQ(err, E_OK);
    snapInodeFiles[snapId] = f;
    EXPECT_EQ(f->create(0, snapId, map, kBlock / 512, 2, 2, 1, -1), E_OK);
    Buffer *b = testBuffer(kBlock);
    RepDiskAddr a;
    EXPECT_EQ(f->append(b, &a), E_OK);
    delete b;
    EXPECT_EQ(f->sync(), E_OK);
    const RepDiskAddr inode0 = f->llInode0DA;
    EXPECT_EQ(f->open(0, snapId, kInode, &inode0), E_OK);
    EXPECT_EQ(f->useAllocator(map), E_OK);
    FileMetadata::snapshotInodeFileHookP = snapInodeFileOf;
    return f;
  }

  // The file as snapshot snapId holds it: an inode of the given level and
  // size with slots, nFull full blocks and a last block of lastSubblocks
  // (0: a full one).
  FileMetadata &openSnapshotFile(int32_t snapId, int level, const std::vector<int64_t> &slots, int64_t size,
                                 int64_t nFull, int lastSubblocks = 0)
  {
    LLOpenFile *f = makeSnapshotInodeFile(snapId);
    std::string img = inodeImage(level, slots, size, lastSubblocks);
    auto *t = reinterpret_cast<Inode *>(&img[0]);
    t->nFullBlocks.set(static_cast<uint64_t>(nFull));
    t->checksum.set(CalcChecksum(img.data(), kInode, Inode::checksumOffset));
    Buffer *b = testBuffer(kInode);
    memcpy(dataOf(b), img.data(), kInode);
    EXPECT_EQ(f->writeRecord(kFile, b, kInode, nullptr, nullptr, UnknownBlock, 0), E_OK);
    delete b;
    return reopenAs(static_cast<uint32_t>(snapId));
  }

  // Slot i of a descriptor's image (one replica).
  static RepDiskAddr slotOf(FileMetadata &m, indBlockDesc *ibdP, int i)
  {
    const StripeGroupDesc *g = m.ofP->sgP.get()->getSGDescP();
    int n = ibdP == m.pseudoIbdP.get() ? g->getDiskAddrsPerInode() : g->getDiskAddrsPerIndBlock();
    DiskAddrContainer dac;
    dac.init(dataOf(ibdP->bufferP.get()) +
               IndirectBlock::headerLen,
             kDa, n);
    RepDiskAddr a;
    a.getFromArray(&dac, i, 1);
    return a;
  }

  // The descriptor (level, index) locked, or null when not cached.
  static indBlockDesc *cached(FileMetadata &m, int level, int64_t index)
  {
    indBlockDesc *p = nullptr;
    return m.getIndirectDescriptor(level, index, 0, &p, nullptr) == E_OK ? p : nullptr;
  }

  // Forces the log, closes it and replays it: the block-map record types
  // in log order.
  std::vector<int> replayTypes()
  {
    EXPECT_EQ(forceTo(lf, lf->getLastLsn()), E_OK);
    for (const BlockMapLogFormat &f : BlockMapLogFormats)
    {
      originalRtn[f.type] = LogConfig::typeDesc[f.type].recoverRtnP;
      LogConfig::typeDesc[f.type].recoverRtnP = recordingRtn;
    }
    seenTypes.clear();
    for (OpenFile *fP : opened)
      dropFile(fP);
    opened.clear();
    closeLog(d.sg, lf);
    lf = nullptr;
    ReplayResult r = replayLog(d.sg, d.logAddr(metaDisks), true);
    EXPECT_EQ(r.openErr, E_OK);
    EXPECT_EQ(r.recoverErr, E_OK);
    for (const std::string &l : errLogLines)
      ADD_FAILURE() << l;
    for (const BlockMapLogFormat &f : BlockMapLogFormats)
      LogConfig::typeDesc[f.type].recoverRtnP = originalRtn[f.type];
    lf = openAppend(d.sg, d.logAddr(metaDisks), 7);
    return seenTypes;
  }

  // Subblocks free for the file's indirect blocks.
  int64_t freeSubblocks() const { return fileMap->freeSubblocks(); }
};
}  // namespace blockmaptest

#endif
