// The write-back tests' and benchmark's set-up: the block map fixture's
// file (16 KiB blocks, two file disks, the recovery log open) with buffer
// descriptors in the file's buffer list, whole blocks of a pattern made
// dirty through them, a page pool with room for 64 MiB of dirty data, and
// hooks that record each data, indirect-block and inode write with the
// log's force position at that moment.
#ifndef QX_FS_TESTS_WRITEBACKFIXTURE_H
#define QX_FS_TESTS_WRITEBACKFIXTURE_H

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/fs/BufferDesc.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/metadata/tests/blockMapRoadFixture.h"
#include "qx/fs/tests/globalFSTestSetup.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/tm/Conflict.h"

namespace writebacktest {

using namespace blockmaptest;


inline const int kSubs = kBlock / 512;
inline const uint64_t kAll = ~0ULL;

// One disk write of the flush as the hooks saw it: D data, I indirect, N
// inode; the log's force position then, and the block's last logged
// update.
struct WriteEvent
{
  char kind;
  int64_t block;
  int level;
  int64_t forced;
  int64_t lastUpdate;
};
inline std::vector<WriteEvent> events;
inline LogFile *hookLog = nullptr;

inline void onDataIO(BufferDesc *bdP, int isWrite, const RepDiskAddr &, int, int)
{
  if (isWrite)
    events.push_back({'D', bdP->bufferdataBlockNum, 0, hookLog->getForceLsn(), bdP->dataUpdate.lastUpdateLsn});
}
inline void onIndWrite(FileMetadata *, indBlockDesc *ibdP)
{
  events.push_back({'I', ibdP->getIndIndex(), ibdP->getIndLevel(), hookLog->getForceLsn(),
                    ibdP->indLogger.lastUpdateLsn});
}
inline void onInodeWrite(FileMetadata *)
{
  events.push_back({'N', 0, 0, hookLog->getForceLsn(), 0});
}

// A page pool (a quarter of the test pool memory) with room for the 64
// MiB of dirty data of one test and the blocks around it, set
// before the first fixture makes the disks' environment.
inline const bool poolSized = (diskTestPoolMB = 320, true);

// Data buffers the pool never steals: a buffer stolen under a test
// descriptor would be handed to the next one with the first's data.
inline Buffer *zeroHeapBuffer(int bytes, uint32_t type, int, CacheObj *)
{
  Buffer *b = newBuffer(bytes, type, 0, nullptr, 0, 0);
  if (b != nullptr)
    memset(dataOf(b), 0, static_cast<size_t>(bytes));
  return b;
}
inline void freeTestBuffer(Buffer *b)
{
  delete b;
}

inline std::string pattern(int n, int seed)
{
  std::string s(static_cast<size_t>(n), '\0');
  for (int i = 0; i < n; i++)
    s[static_cast<size_t>(i)] = static_cast<char>('a' + (i * 13 + seed * 7) % 26);
  return s;
}

class WriteBack : public BlockMapRoad
{
 public:
  std::vector<BufferDesc *> descs;
  FSOperation op;

  void SetUp() override
  {
    BlockMapRoad::SetUp();
    ASSERT_NO_FATAL_FAILURE(makeGlobalFSForTests());
    gblFS()->syncNum = 100;
    dataBufferSource.alloc = zeroHeapBuffer;
    dataBufferSource.free = freeTestBuffer;
    events.clear();
    hookLog = lf;
    bufferDiskIOWatchP = onDataIO;
    FileMetadata::indWriteHookP = onIndWrite;
    FileMetadata::writeInodeHookP = onInodeWrite;
    op.bufLock = lm_xw;
  }

  void TearDown() override
  {
    for (BufferDesc *b : descs)
      drop(b);
    descs.clear();
    op.bufLock = lm_nl;
    bufferDiskIOWatchP = nullptr;
    FileMetadata::indWriteHookP = nullptr;
    FileMetadata::writeInodeHookP = nullptr;
    resetDataBufferSource();
    for (OpenFile *fP : opened)
      fP->metadata.clearFileAllocators();
    BlockMapRoad::TearDown();
  }

  static OpenFile *fileOf(FileMetadata &m) { return m.ofP.get(); }

  // The log replayed onto the disks, the files gone first.
  std::vector<int> replay()
  {
    for (BufferDesc *b : descs)
      drop(b);
    descs.clear();
    for (OpenFile *fP : opened)
      fP->metadata.clearFileAllocators();
    return replayTypes();
  }

  // A descriptor of block n of the file, first in the file's buffer list,
  // with the address the map holds.
  BufferDesc *desc(FileMetadata &m, int64_t n)
  {
    OpenFile *fP = fileOf(m);
    void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(BufferDesc), mdPermanent, muGeneral, nullptr, "test desc");
    auto *b = new (p) BufferDesc();
    b->sgP = d.sg;
    b->ofP = fP;
    b->bufferdataBlockNum = n;
    b->holdCount = 1;
    // A table without tokens: every lock mode is covered.
    b->bufLk.setTokenModes(lm_xw);
    b->bufLk.obj_status = LkObj::valid;
    fsDiskAddr a;
    a.setNULL();
    a.nSubblocks = 0;
    EXPECT_EQ(m.retrieveDataBlockDiskAddr(n, nullptr, &a, nullptr, 0), E_OK);
    (void)b->setAddr(a);
    b->nextBgOnOpenFileP = fP->firstBufferP.get();
    if (fP->firstBufferP.get() != nullptr)
      fP->firstBufferP.get()->prevBgOnOpenFileP = b;
    fP->firstBufferP = b;
    fP->bufferListChangeCount++;
    descs.push_back(b);
    return b;
  }

  void drop(BufferDesc *b)
  {
    OpenFile *fP = b->ofP.get();
    BufferDesc *nextP = b->nextBgOnOpenFileP.get(), *prevP = b->prevBgOnOpenFileP.get();
    if (nextP != nullptr)
      nextP->prevBgOnOpenFileP = prevP;
    if (prevP != nullptr)
      prevP->nextBgOnOpenFileP = nextP;
    else if (fP != nullptr && fP->firstBufferP.get() == b)
      fP->firstBufferP = nextP;
    b->nextBgOnOpenFileP = nullptr;
    b->prevBgOnOpenFileP = nullptr;
    b->discardBuffer();
    b->dataUpdate.cleanup(1);
    b->~BufferDesc();
    shSeg()->unpinnedMallocPool.shFree(b, muGeneral);
  }

  Errno write(BufferDesc *b, int64_t fileOffset, const std::string &bytes)
  {
    FilePosition pos{fileOffset, fileOffset / kBlock, static_cast<int32_t>(fileOffset % kBlock)};
    return b->modifyBuffer(&op, bytes.data(), static_cast<int32_t>(bytes.size()), &pos, 0);
  }

  // Block n written whole with the pattern of seed n (not flushed).
  BufferDesc *dirtyBlock(FileMetadata &m, int64_t n)
  {
    BufferDesc *b = desc(m, n);
    EXPECT_EQ(write(b, n * kBlock, pattern(kBlock, static_cast<int>(n))), E_OK);
    return b;
  }

  // flushFile as a caller that holds no flush flag; the flag is free
  // again afterwards, and the fixture's own hold is put back.
  Errno flush(FileMetadata &m, int options, ByteRange r = {0, kAll}, ByteRange *writtenP = nullptr,
              int *writtenCountP = nullptr, int *skippedP = nullptr)
  {
    OpenFile *fP = fileOf(m);
    const int32_t me = fP->inodeFlushHolder;
    fP->inodeFlushHolder = 0;
    Errno err = m.flushFile(options, r, writtenCountP, skippedP, writtenP);
    EXPECT_EQ(fP->inodeFlushFlag, 0) << "the flush flag stays taken";
    fP->inodeFlushHolder = me;
    return err;
  }

  std::string kinds() const
  {
    std::string s;
    for (const WriteEvent &e : events)
      s += e.kind;
    return s;
  }

  // The bytes of a one-replica block address on its disk.
  std::string onDisk(const fsDiskAddr &a, int sectors = kSubs)
  {
    return d.readSectors(a.da[0].getDiskNum() - 1, static_cast<int64_t>(a.da[0].getSector()), sectors);
  }

  static fsDiskAddr lookup(FileMetadata &m, int64_t b)
  {
    fsDiskAddr a;
    a.setNULL();
    a.nSubblocks = 0;
    EXPECT_EQ(m.retrieveDataBlockDiskAddr(b, nullptr, &a, nullptr, 0), E_OK);
    return a;
  }

  // A new full block recorded in the map for data block b (no buffer).
  fsDiskAddr mapBlock(FileMetadata &m, int64_t b)
  {
    fsDiskAddr a;
    EXPECT_EQ(m.allocDataBlock(kSubs, &a), E_OK);
    (void)m.setFileSizeIfBigger((b + 1) * kBlock, b, 1);
    EXPECT_EQ(m.updateDataBlockDiskAddr(b, nullptr, a, 0, nullptr), E_OK);
    return a;
  }
};

}  // namespace writebacktest

#endif
