// An open file's inode beyond reading and writing it, on the inode file
// of the inode tests: its flags forced into the record and refreshed from
// it, the merge with the record when the node becomes metanode, and what
// the file gives back when it leaves the cache (the indirect-update
// chain, the done records, the header kept by the stat cache).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <sstream>
#include <string>
#include <vector>

#include "qx/fs/BufferDesc.h"
#include "qx/fs/metadata/IndirectUpdateChain.h"
#include "qx/fs/metadata/tests/inodeLifeTest.h"
#include "qx/pagemgr/pools/MemorySubpool.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

using namespace inodelifetest;

std::string withFlags(std::string img, uint32_t flags)
{
  auto *t = reinterpret_cast<Inode *>(&img[0]);
  if (flags & IF_exposed)
    IB_exposed.set(t->flagBits, 1);
  if (flags & IF_illReplicated)
    IB_illReplicated.set(t->flagBits, 1);
  if (flags & IF_unbalanced)
    IB_unbalanced.set(t->flagBits, 1);
  if (flags & IF_dataUpdateMiss)
    IB_dataUpdateMiss.set(t->flagBits, 1);
  if (flags & IF_metaUpdateMiss)
    IB_metaUpdateMiss.set(t->flagBits, 1);
  if (flags & IF_illPlaced)
    IB_illPlaced.set(t->placeBits, 1);
  t->checksum.set(CalcChecksum(img.data(), kLifeInode, Inode::checksumOffset));
  return img;
}

uint32_t flagsOf(const std::string &img)
{
  return FileMetadata::flagWord(static_cast<uint8_t>(img[10]), static_cast<uint8_t>(img[32]));
}

bool valid(const std::string &img)
{
  return Inode::validateInode(img.data(), reinterpret_cast<void *>(static_cast<intptr_t>(img.size()))) == E_OK;
}

class InodeLifeFlags : public InodeLife
{
 protected:
  void SetUp() override
  {
    InodeLife::SetUp();
    ASSERT_EQ(FileMetadata::classInit(), E_OK);
  }
  void TearDown() override
  {
#ifdef KOVA_TEST_HOOKS
    FileMetadata::newInodeBufferP = nullptr;
#endif
    mnodeClientAnswers = {};
    resetMnodeAnswers();
    d.sg->panicked = 0;
    InodeLife::TearDown();
  }

  FileMetadata &validFile(uint32_t n, const std::string &img)
  {
    putRecord(static_cast<int>(n), img);
    FileMetadata &m = openFile(n)->metadata;
    EXPECT_EQ(m.getInode(GenNum(0xFFFFFFFFu), 0, nullptr), E_OK);
    return m;
  }
};

// On the metanode with no logged inode updates pending, the flag bytes are
// rewritten in the record and nothing else but the checksum; the flags
// committed are the record's, with those another node set.  Forcing them
// again does nothing at all.
// The inode's flag bits (byte 10: 0x01 metaUpdateMiss up to 0x10
// exposed; byte 32's 0x80 ill-placed) against the in-memory order (0x01
// exposed up to 0x20 ill-placed), bit by bit; the other bits of the two
// bytes are not flags.
TEST(InodeFlagOrder, EachOnDiskBitIsItsInMemoryFlag)
{
  struct Case
  {
    uint8_t byte10, byte32;
    uint32_t flags;
  } cases[] = {
    {0x01, 0, IF_metaUpdateMiss}, {0x02, 0, IF_dataUpdateMiss}, {0x04, 0, IF_unbalanced},
    {0x08, 0, IF_illReplicated},  {0x10, 0, IF_exposed},        {0, 0x80, IF_illPlaced},
    {0xE0, 0x7F, 0},
    {0x1F, 0x80, IF_exposed | IF_illReplicated | IF_unbalanced | IF_dataUpdateMiss | IF_metaUpdateMiss | IF_illPlaced},
  };
  for (const Case &c : cases)
    EXPECT_EQ(FileMetadata::flagWord(c.byte10, c.byte32), c.flags) << int(c.byte10) << " " << int(c.byte32);
  EXPECT_EQ(IF_exposed, 0x01u);
  EXPECT_EQ(IF_illReplicated, 0x02u);
  EXPECT_EQ(IF_unbalanced, 0x04u);
  EXPECT_EQ(IF_dataUpdateMiss, 0x08u);
  EXPECT_EQ(IF_metaUpdateMiss, 0x10u);
  EXPECT_EQ(IF_illPlaced, 0x20u);
}

TEST_F(InodeLifeFlags, ForcedFlagsChangeOnlyTheFlagBytesOfTheRecord)
{
  FileMetadata &m = validFile(110, inodeOf(InodeShape()));
  putRecord(110, withFlags(inodeOf(InodeShape()), IF_unbalanced));  // another node's flag
  m.inode.mtimeSecs = 7777;  // changed here, not yet written
  std::string before = onDisk(0, 110);
  ASSERT_EQ(m.forceInodeFlags(IF_illReplicated | IF_illPlaced, 0, 1), E_OK);
  std::string after = onDisk(0, 110);
  EXPECT_EQ(after, onDisk(1, 110));
  EXPECT_TRUE(valid(after));
  for (size_t i = 0; i < after.size(); i++)
  {
    if (i != 10 && i != 32 && (i < 12 || i > 15))
    {
      EXPECT_EQ(after[i], before[i]) << i;
    }
  }
  EXPECT_EQ(flagsOf(after), IF_illReplicated | IF_illPlaced | IF_unbalanced);
  EXPECT_EQ(m.committedInodeFlags, IF_illReplicated | IF_illPlaced | IF_unbalanced);
  EXPECT_EQ(m.assignedInodeFlags, IF_illReplicated | IF_illPlaced);
  EXPECT_EQ(m.loggedUpdatesPresent, 1);

  int64_t lsn = lf->afterLastRecLsn;
  ASSERT_EQ(m.forceInodeFlags(IF_illReplicated, 0, 1), E_OK);
  EXPECT_EQ(lf->afterLastRecLsn, lsn);
  EXPECT_EQ(onDisk(0, 110), after);
}

// From a writer that spools no begin record, a local force writes the
// whole inode, carrying what changed in memory.
TEST_F(InodeLifeFlags, ANoBeginRecordForceWritesTheWholeInode)
{
  FileMetadata &m = validFile(111, inodeOf(InodeShape()));
  m.inode.mtimeSecs = 7777;
  m.setInodeDirty();
  int64_t lsn = lf->afterLastRecLsn;
  ASSERT_EQ(m.forceInodeFlags(IF_exposed, 1, 1), E_OK);
  std::string img = onDisk(0, 111);
  EXPECT_EQ(LoadBe32(&img[48]), 7777u);
  EXPECT_EQ(flagsOf(img), IF_exposed);
  EXPECT_EQ(m.inodeDirtyCount, 0u);
  EXPECT_EQ(m.committedInodeFlags, IF_exposed);
  EXPECT_EQ(lf->afterLastRecLsn, lsn);  // no begin record
}

#ifdef KOVA_TEST_HOOKS
// A missed update is recorded through the class buffer when no memory can
// be had; other flags then fail with 12 and stay for the next inode write.
TEST_F(InodeLifeFlags, MissedUpdatesAreForcedWithoutMemory)
{
  FileMetadata &m = validFile(112, inodeOf(InodeShape()));
  FileMetadata::newInodeBufferP = [](int) -> Buffer * { return nullptr; };
  EXPECT_EQ(m.forceInodeFlags(IF_illReplicated, 0, 1), E_NOMEM);
  EXPECT_EQ(m.assignedInodeFlags, IF_illReplicated);
  EXPECT_EQ(m.committedInodeFlags, 0u);
  EXPECT_EQ(flagsOf(onDisk(0, 112)), 0u);
  EXPECT_EQ(m.logMissingUpdate(IF_dataUpdateMiss, 0), E_OK);
  EXPECT_EQ(flagsOf(onDisk(1, 112)), IF_dataUpdateMiss);
  EXPECT_FALSE(d.sg->isPanicked());
}
#endif

// A missed update that cannot be made durable (the record now belongs to
// another generation of the inode) panics the file system.
TEST_F(InodeLifeFlags, AFailedMissedUpdatePanicsTheFileSystem)
{
  FileMetadata &m = validFile(113, inodeOf(InodeShape()));
  std::string other = inodeOf(InodeShape());
  reinterpret_cast<Inode *>(&other[0])->generation.set(0x00020007u);
  other = withFlags(other, 0);
  putRecord(113, other);
  EXPECT_EQ(m.forceInodeFlags(IF_exposed, 0, 1), E_NOENT);
  EXPECT_FALSE(d.sg->isPanicked());
  EXPECT_EQ(m.logMissingUpdate(IF_metaUpdateMiss, 0), E_PANIC);
  EXPECT_TRUE(d.sg->isPanicked());
  EXPECT_EQ(onDisk(0, 113), other);
}

// The flags on disk are added to the cached ones; none is cleared and
// nothing counts as committed by it.
TEST_F(InodeLifeFlags, RefreshAddsTheRecordsFlags)
{
  FileMetadata &m = validFile(114, inodeOf(InodeShape()));
  m.getOfP()->mutex.acquire();
  m.clearInodeFlags();
  m.getOfP()->mutex.release();
  IB_exposed.set(m.inode.flagBits, 1);
  m.assignedInodeFlags = IF_exposed;
  putRecord(114, withFlags(inodeOf(InodeShape()), IF_unbalanced | IF_illPlaced));
  ASSERT_EQ(m.refreshInodeFlags(nullptr), E_OK);
  EXPECT_EQ(m.inodeFlagsFromHeader(), IF_exposed | IF_unbalanced | IF_illPlaced);
  EXPECT_EQ(m.assignedInodeFlags, IF_exposed | IF_unbalanced | IF_illPlaced);
  EXPECT_EQ(m.committedInodeFlags, 0u);
}

// Away from the metanode the flags go through it; when it answers that
// the metanode moved, this node takes the role and writes the record.
TEST_F(InodeLifeFlags, ANodeThatIsNotMetanodeForcesThroughTheMetanode)
{
  FileMetadata &m = validFile(115, inodeOf(InodeShape()));
  static int asked, tries;
  static bool becameMnode;
  static Errno answer;
  struct
  {
    Errno answer;
    int tries;
    uint32_t onDisk;
  } cases[] = {{E_OK, 0, 0}, {235, 1, IF_illReplicated}};
  for (auto &c : cases)
  {
    SCOPED_TRACE(c.answer);
    asked = tries = 0;
    becameMnode = false;
    answer = c.answer;
    m.committedInodeFlags = 0;
    mnodeStatusAnswerP = [](const OpenFile *, int mask) { return (mask & (becameMnode ? MN_ACTIVE : MN_NOT)) != 0; };
    mnodeClientAnswers.mnForceInodeFlags = [](FileMetadata *, int flags, unsigned) {
      asked++;
      EXPECT_EQ(flags, static_cast<int>(IF_illReplicated));
      return answer;
    };
    mnTryToBecomeMnodeAnswerP = [](OpenFile *, int, int) {
      tries++;
      becameMnode = true;
      return E_OK;
    };
    ASSERT_EQ(m.forceInodeFlags(IF_illReplicated, 0, 1), E_OK);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(tries, c.tries);
    EXPECT_EQ(m.committedInodeFlags, IF_illReplicated);
    EXPECT_EQ(flagsOf(onDisk(0, 115)), c.onDisk);
  }
}

// ---- Merging on becoming metanode

class InodeLifeMerge : public InodeLifeFlags
{
 protected:
  void SetUp() override
  {
    InodeLifeFlags::SetUp();
    // A raised level takes its new block from the system pool.
    ASSERT_EQ(d.sg->sgDesc.initStoragePools(8), E_OK);
    fileBlockAllocatorP = map;
  }
  void TearDown() override
  {
    // The blocks a raise made leave the cache unwritten.
    for (OpenFile *fP : opened)
    {
      FileMetadata &m = fP->metadata;
      indBlockDesc *ibdP = nullptr;
      if (m.getIndirectionLevel() >= 2 && m.getIndirectDescriptor(1, 0, 0, &ibdP, nullptr) == E_OK)
      {
        if (__atomic_exchange_n(&ibdP->indDirty, 0u, __ATOMIC_SEQ_CST) != 0)
          m.dirtyIndBufs--;
        ibdP->indLogger.cleanup(1);
        ibdP->cleanIndBlockDesc(0);
        ibdP->unlockInd();
      }
      if (indBlockDesc *topP = m.pseudoIbdP.get(); topP != nullptr && m.getIndirectionLevel() >= 2 &&
                                                   __atomic_exchange_n(&topP->indDirty, 0u, __ATOMIC_SEQ_CST) != 0)
        m.dirtyIndBufs--;
      m.inodeLogger.cleanup(1);
    }
    d.sg->freeFileAllocPools();
    fileBlockAllocatorP = nullptr;
    InodeLifeFlags::TearDown();
  }
  // The file's copy as a node that was not metanode holds it; the node is
  // becoming metanode.
  FileMetadata &heldCopy(uint32_t n)
  {
    FileMetadata &m = validFile(n, inodeOf(InodeShape()));
    mnodeStatusAnswerP = [](const OpenFile *, int mask) { return (mask & MN_BECOMING) != 0; };
    // Who becomes metanode reads and writes the inode.
    m.ofP->inodeFlushHolder = LkObj::myWriterId();
    return m;
  }
};

TEST_F(InodeLifeMerge, TheLargerSizeSurvivesAndDirtiesTheInode)
{
  struct
  {
    int64_t localSize;
    int64_t want;
    uint32_t dirty;
    int level;
  } cases[] = {
    {3000, 5000, 0, 1},
    {9000, 9000, 1, 1},
    {34 * 4096, 34 * 4096, 1, 1},      // block 33: within the 34 slots of level 1
    {34 * 4096 + 1, 34 * 4096 + 1, 2, 2},  // block 34: beyond them, the level is raised
  };
  uint32_t n = 120;
  for (auto &c : cases)
  {
    SCOPED_TRACE(c.localSize);
    FileMetadata &m = heldCopy(n++);
    m.inode.fileSize = c.localSize;
    m.setInodeDirty();
    ASSERT_EQ(m.mergeInode(), E_OK);
    EXPECT_EQ(m.getFileSize(), c.want);
    EXPECT_EQ(m.getLastDataBlock(), (c.want - 1) / 4096);
    EXPECT_EQ(m.inodeDirtyCount, c.dirty);
    EXPECT_EQ(m.synchedFileSize, 5000);
    EXPECT_EQ(m.getIndirectionLevel(), c.level);
  }
}

// Times take the later value (the access time only where access times are
// kept), flags are ORed, the addresses and everything else are the disk's.
TEST_F(InodeLifeMerge, TimesFlagsAndAddressesMerge)
{
  for (int noAtime : {0, 1})
  {
    SCOPED_TRACE(noAtime);
    d.sg->noAtime = noAtime;
    std::string disk = inodeOf(InodeShape());
    auto *t = reinterpret_cast<Inode *>(&disk[0]);
    t->atimeSecs.set(500);
    t->ctimeSecs.set(3000);
    t->nlink.set(4);
    DiskAddrContainer dac;
    dac.init(&disk[Inode::headerLen48], 6, 68);
    dac.setDA(0, DiskAddr96(2, 4321));
    disk = withFlags(disk, IF_unbalanced);
    uint32_t n = static_cast<uint32_t>(110 + noAtime);
    FileMetadata &m = heldCopy(n);
    putRecord(static_cast<int>(n), disk);
    m.inode.atimeSecs = 600;
    m.inode.mtimeSecs = 2000;  // disk 1000
    m.inode.ctimeSecs = 2500;  // disk 3000
    m.inode.nlink = 9;
    IB_illReplicated.set(m.inode.flagBits, 1);
    ASSERT_EQ(m.mergeInode(), E_OK);
    EXPECT_EQ(m.inode.atimeSecs, noAtime ? 500u : 600u);
    EXPECT_EQ(m.isAtimeDirty(), noAtime == 0);
    EXPECT_EQ(m.inode.mtimeSecs, 2000u);
    EXPECT_EQ(m.inode.ctimeSecs, 3000u);
    EXPECT_EQ(m.getNlink(), 4u);
    EXPECT_EQ(m.inodeFlagsFromHeader(), IF_unbalanced | IF_illReplicated);
    EXPECT_EQ(m.assignedInodeFlags, IF_unbalanced | IF_illReplicated);
    EXPECT_EQ(m.inodeDirtyCount, 1u);  // the later mtime
    std::string img = marshalled(m);
    DiskAddrContainer got;
    got.init(&img[Inode::headerLen48], 6, 68);
    EXPECT_TRUE(got[0] == DiskAddr96(2, 4321));
    EXPECT_TRUE(got[2] == DiskAddr96(2, 6000));
  }
  d.sg->noAtime = 0;
}

// A record that is deleted, of another generation or damaged leaves the
// cached copy as it was.
TEST_F(InodeLifeMerge, ARecordThatIsNoLongerTheFileIsRefused)
{
  std::string otherGen = inodeOf(InodeShape());
  reinterpret_cast<Inode *>(&otherGen[0])->generation.set(0x00030005u);
  otherGen = withFlags(otherGen, 0);
  struct
  {
    const char *what;
    std::string disk;
    Errno want;
    int code;
  } cases[] = {
    {"deleted", inodeOf(InodeShape{.status = INODE_DELETED}), E_NOENT, 0},
    {"other generation", otherGen, E_NOENT, 0},
    {"no current metadata replica", inodeOf(InodeShape{.curMeta = 0}), E_VALIDATE, 104},
    {"slot naming disk 999", inodeOf(InodeShape{.slot1Disk = 999}), E_VALIDATE, 109},
  };
  uint32_t n = 112;
  for (auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    errLogLines.clear();
    FileMetadata &m = heldCopy(n);
    m.inode.fileSize = 9000;
    putRecord(static_cast<int>(n++), c.disk);
    EXPECT_EQ(m.mergeInode(), c.want);
    EXPECT_EQ(m.getFileSize(), 9000);
    EXPECT_TRUE(m.isInodeValid());
    if (c.code != 0)
    {
      EXPECT_EQ(errorLines(c.code), 1);
    }
  }
}

// ---- Leaving the cache

class InodeLifeRelease : public InodeLifeFlags
{
 protected:
  std::vector<void *> shared;

  void TearDown() override
  {
    for (void *p : shared)
      shSeg()->unpinnedMallocPool.shFree(p, muGeneral);
    InodeLifeFlags::TearDown();
  }

  // A chain of chunks with the given entry states (status, version).
  void buildChain(FileMetadata &m, const std::vector<std::vector<std::pair<int, uint64_t>>> &chunks)
  {
    SXPtr<IndirectUpdateChunk> head, tail;
    IndirectUpdateChunk *prevP = nullptr;
    for (auto &entries : chunks)
    {
      IndirectUpdateChunk *chP = IndirectUpdateChunk::alloc();
      ASSERT_NE(chP, nullptr);
      chP->count = static_cast<int32_t>(entries.size());
      for (size_t i = 0; i < entries.size(); i++)
      {
        chP->updates[i].status = static_cast<uint8_t>(entries[i].first);
        chP->updates[i].version = entries[i].second;
      }
      if (prevP != nullptr)
        prevP->nextP = chP;
      else
        head = chP;
      prevP = chP;
    }
    tail = prevP;
    m.indirectUpdateChainP = head.stored();
    m.indirectUpdateChainTailP = tail.stored();
    m.dirtyIndirectUpdates = 1;
    m.nDirtyIndirectUpdates = 0;
  }

  static std::vector<IndirectUpdateChunk *> chainOf(FileMetadata &m)
  {
    std::vector<IndirectUpdateChunk *> v;
    SXPtr<IndirectUpdateChunk> p;
    p.setStored(m.indirectUpdateChainP);
    for (IndirectUpdateChunk *chP = p.get(); chP != nullptr; chP = chP->nextP.get())
      v.push_back(chP);
    return v;
  }
};

TEST_F(InodeLifeRelease, TheChainKeepsOnlyChunksWithUnsyncedUpdates)
{
  using E = std::pair<int, uint64_t>;
  const E synced{2, 0}, durable{1, 5}, pending{1, 9}, queued{0, 0};
  struct
  {
    const char *what;
    std::vector<std::vector<E>> chunks;
    bool panicked;
    int keptIndex;  // -1: none
  } cases[] = {
    {"all synced or flushed", {{synced, durable}, {durable}}, false, -1},
    {"one shipped past the flush", {{synced}, {durable, pending}, {synced}}, false, 1},
    {"one queued", {{queued}, {synced}}, false, 0},
    {"panicked", {{queued}, {pending}}, true, -1},
  };
  FileMetadata &m = validFile(110, inodeOf(InodeShape()));
  m.flushVersion = 7;
  for (auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    buildChain(m, c.chunks);
    std::vector<IndirectUpdateChunk *> before = chainOf(m);
    m.nDirtyIndirectUpdates = c.panicked ? 3 : 0;
    d.sg->panicked = c.panicked ? 1 : 0;
    m.indirectUpdateMutex.acquire();
    m.cleanIndirectUpdates();
    m.indirectUpdateMutex.release();
    d.sg->panicked = 0;
    std::vector<IndirectUpdateChunk *> after = chainOf(m);
    if (c.keptIndex < 0)
    {
      EXPECT_TRUE(after.empty());
      EXPECT_EQ(m.indirectUpdateChainTailP, 0u);
      EXPECT_EQ(m.dirtyIndirectUpdates, 0);
      EXPECT_EQ(m.nDirtyIndirectUpdates, 0);
      continue;
    }
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0], before[static_cast<size_t>(c.keptIndex)]);
    EXPECT_EQ(m.indirectUpdateChainTailP, m.indirectUpdateChainP);
    EXPECT_EQ(m.dirtyIndirectUpdates, 1);
    // A shipped update below the flush version is now synced.
    for (int i = 0; i < after[0]->count; i++)
    {
      if (after[0]->updates[i].version == 5)
      {
        EXPECT_EQ(after[0]->updates[i].getStatus(), IndirectUpdateEntry::synced);
      }
    }
    for (IndirectUpdateChunk *chP : after)
      IndirectUpdateChunk::free(chP);
    m.indirectUpdateChainP = m.indirectUpdateChainTailP = 0;
    m.dirtyIndirectUpdates = 0;
  }
}

// The log is forced to the highest done LSN among the inode's logger,
// stolen descriptors, the file's buffers and its indirect blocks.
TEST_F(InodeLifeRelease, DoneRecordsAreForcedToTheHighestOfTheFilesLoggers)
{
  FileMetadata &m = validFile(111, inodeOf(InodeShape()));
  OpenFile *fP = m.getOfP();
  void *p = shSeg()->unpinnedMallocPool.shAlloc(static_cast<int>(sizeof(BufferDesc)), mdShort, muGeneral, nullptr,
                                                "test buffer descriptor");
  ASSERT_NE(p, nullptr);
  shared.push_back(p);
  memset(p, 0, sizeof(BufferDesc));
  auto *bdP = static_cast<BufferDesc *>(p);
  indBlockDesc *ibdP = m.pseudoIbdP.get();
  ASSERT_NE(ibdP, nullptr);

  int64_t forced = lf->getForceLsn();
  EXPECT_EQ(m.forceDoneRecords(1), E_OK);  // every logger at 0: nothing to force
  EXPECT_EQ(lf->getForceLsn(), forced);
  struct
  {
    const char *what;
    int which;  // 0 inode, 1 stolen, 2 buffer, 3 indirect block
  } cases[] = {{"inode logger", 0}, {"stolen descriptor", 1}, {"buffer", 2}, {"indirect block", 3}};
  for (auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    // A record past every force so far: only this logger names it.
    int64_t l = appendTest(lf, SingleLogRec, 14, 1, 2);
    ASSERT_GT(l, lf->getForceLsn());
    UpdateLogger::classMutex.acquire();
    m.inodeLogger.doneLsn = c.which == 0 ? l : 1;
    bdP->dataUpdate.doneLsn = c.which == 2 ? l : 1;
    ibdP->indLogger.doneLsn = c.which == 3 ? l : 1;
    UpdateLogger::classMutex.release();
    m.maxStolenDoneLsn = c.which == 1 ? static_cast<uint64_t>(l) : 1;
    fP->firstBufferP = bdP;
    EXPECT_EQ(m.forceDoneRecords(0), E_OK);
    fP->firstBufferP = nullptr;
    EXPECT_GE(lf->getForceLsn(), l);
  }
  UpdateLogger::classMutex.acquire();
  m.inodeLogger.doneLsn = 0;
  ibdP->indLogger.doneLsn = 0;
  UpdateLogger::classMutex.release();
}

// A daemon killed at the point before the force: replay leaves every
// inode of the inode file valid.
const char *kDoneChildMode = "forceDoneRecords";

TEST_F(InodeLifeRelease, KilledBeforeForceChild)
{
  const char *spec = getenv("KOVA_LLFILE_CHILD");
  if (spec == nullptr || strstr(spec, kDoneChildMode) == nullptr)
    GTEST_SKIP() << "run by KilledBeforeTheDoneRecordsAreForced";
  for (uint32_t n = 100; n < 104; n++)
  {
    FileMetadata &m = validFile(n, inodeOf(InodeShape()));
    m.inode.mtimeSecs = 5000 + n;
    m.setInodeDirty();
    ASSERT_EQ(m.writeInode(nullptr, 0), E_OK);
  }
  FileMetadata &m = validFile(104, inodeOf(InodeShape()));
  TriggerPoint::arm("forceDoneRecordsBeforeforce", 1);
  (void)m.forceDoneRecords(0);
  _exit(3);
}

TEST_F(InodeLifeRelease, KilledBeforeTheDoneRecordsAreForced)
{
  if (getenv("KOVA_LLFILE_CHILD") != nullptr)
    GTEST_SKIP();
  closeLog(d.sg, lf);
  lf = nullptr;
  closeAll();
  d.tearDown(false);
  std::string env = "KOVA_LLFILE_CHILD=" + paths[0] + " " + paths[1] + " " + kDoneChildMode;
  int status = runChildTest(env, "InodeLifeRelease.KilledBeforeForceChild");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), EXIT_TRIGGER);
  openDisks();
  ReplayResult res = replayLog(d.sg, d.logAddr({1, 2}), true, 7, nullptr);
  EXPECT_EQ(res.openErr, E_OK);
  EXPECT_EQ(res.recoverErr, E_OK);
  LLOpenFile *g = newFile();
  ASSERT_EQ(g->open(0, 0, kLifeInode, nullptr), E_OK);
  Buffer *b = testBuffer(kLifeInode);
  for (int r = 0; r < 128; r++)
  {
    ASSERT_EQ(g->readRecord(r, b, 0, kLifeInode, Inode::validateInode,
                            reinterpret_cast<void *>(static_cast<intptr_t>(kLifeInode)), nullptr),
              E_OK)
      << r;
    for (int rep = 0; rep < 2; rep++)
      EXPECT_TRUE(valid(onDisk(rep, r))) << r << " " << rep;
  }
  EXPECT_EQ(LoadBe32(&onDisk(0, 103)[48]), 5103u);
  EXPECT_EQ(onDisk(0, 103), onDisk(1, 103));
  delete b;
  lf = openAppend(d.sg, d.logAddr({1, 2}), 7);
}

// What the header kept by the stat cache holds: the inline addresses when
// they fit, else blocks of twelve from the shared small-block pool (up to
// six), else the header only; the record's own address in every state.
TEST_F(InodeLifeRelease, SavedHeaderKeepsWhatFits)
{
  MemorySubpool *poolP = &shSeg()->subpools[spDiskAddrBuff];
  if (poolP->spGetObjSize() == 0)
  {
    // The pool the file system layer's start will set up; this test's
    // segment is plain memory the module never sees.
    poolP->spInit(256, "DiskAddrBuff", &shSeg()->unpinnedMallocPool, muGeneral);
    poolP->sharedWithKernel = 0;
  }
  struct
  {
    const char *what;
    int64_t size;
    int lastSlot;  // the last valid slot; -1: the shape's own
    bool device;
    bool metanode;
    int want;
    int blocks;
  } cases[] = {
    {"one block, two replicas: inline", 4096, -1, false, true, civComplete, 0},
    {"two blocks: slot 2 in one block", 5000, -1, false, true, civCompleteX, 1},
    {"last slot 67: six blocks", 5000, 67, false, true, civCompleteX, 6},
    {"not metanode: header only", 5000, -1, false, false, civHeader, 0},
    {"device: inline whatever the role", 5000, -1, true, false, civComplete, 0},
  };
  uint32_t n = 110;
  for (auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    std::string img = inodeOf(InodeShape{.size = c.size, .nFull = c.size > 4096 ? 2 : 1});
    if (c.lastSlot >= 0)
    {
      DiskAddrContainer dac;
      dac.init(&img[Inode::headerLen48], 6, 68);
      dac.setDA(c.lastSlot, DiskAddr96(1, 9000));
      img = withFlags(img, 0);
    }
    FileMetadata &m = validFile(n++, img);
    if (c.device)
      m.inode.mode = 0020644;
    if (!c.metanode)
      mnodeStatusAnswerP = [](const OpenFile *, int mask) { return (mask & MN_NOT) != 0; };
    m.saveInodePtrs();
    mnodeClientAnswers = {};
    resetMnodeAnswers();
    EXPECT_EQ(m.inode.hdrComplete, c.want);
    EXPECT_EQ(m.inode.updateCookie, m.inodeDAm.getOutOfBandUpdateCookie());
    const DiskAddr96 *recP = m.inode.var.inlineAddrs + 2;
    if (c.want == civCompleteX)
    {
      int used = 0;
      for (uint32_t ref : m.inode.var.addrBlockRefs)
        used += ref != 0 ? 1 : 0;
      EXPECT_EQ(used, c.blocks);
      SXPtr<DiskAddr96> b0;
      b0.setStored(m.inode.var.addrBlockRefs[0]);
      recP = b0.get();
      EXPECT_TRUE(recP[2] == DiskAddr96(1, 5000));  // slot 0
      EXPECT_TRUE(recP[4] == DiskAddr96(2, 6000));  // slot 2
      if (c.blocks == 6)
      {
        SXPtr<DiskAddr96> b5;
        b5.setStored(m.inode.var.addrBlockRefs[5]);
        EXPECT_TRUE(b5.get()[67 + 2 - 60] == DiskAddr96(1, 9000));
        EXPECT_TRUE(b5.get()[11] == *DiskAddr96::invalidDiskAddrP);  // past the last slot
      }
    }
    else if (c.want == civComplete && !c.device)
    {
      EXPECT_TRUE(m.inode.var.inlineAddrs[0] == DiskAddr96(1, 5000));
    }
    for (int r = 0; r < 2; r++)
      EXPECT_TRUE(recP[r] == m.inodeDAm.recDA.da[r]) << r;
    if (c.want == civCompleteX)
    {
      // The blocks go back when the header is dropped.
      m.invalidateInodePtrs();
    }
  }
}

// With 1 KiB inodes (153 slots) and the inode file's 2 replicas: a last
// valid slot of 69 needs six blocks, one of 70 would need seven and
// leaves the header only.
TEST_F(InodeLifeRelease, SavedHeaderOfAWideInodeStopsAtSixBlocks)
{
  MemorySubpool *poolP = &shSeg()->subpools[spDiskAddrBuff];
  if (poolP->spGetObjSize() == 0)
  {
    poolP->spInit(256, "DiskAddrBuff", &shSeg()->unpinnedMallocPool, muGeneral);
    poolP->sharedWithKernel = 0;
  }
  const int wide = 1024, slots = (wide - Inode::headerLen48) / 6;
  struct
  {
    int lastSlot;
    int want;
  } cases[] = {{69, civCompleteX}, {70, civHeader}};
  uint32_t n = 110;
  for (auto &c : cases)
  {
    SCOPED_TRACE(c.lastSlot);
    std::string img = inodeOf(InodeShape());
    img.resize(wide, '\0');
    DiskAddrContainer dac;
    dac.init(&img[Inode::headerLen48], 6, slots);
    for (int i = 3; i < slots; i++)
      dac.setDA(i, *DiskAddr96::invalidDiskAddrP);
    dac.setDA(c.lastSlot, DiskAddr96(1, 9000));
    d.sg->sgDesc.inodeSize = wide;
    FileMetadata &m = openFile(n++)->metadata;
    ASSERT_EQ(m.getInode(GenNum(0xFFFFFFFFu), 0, reinterpret_cast<const Inode *>(img.data())), E_OK);
    m.saveInodePtrs();
    d.sg->sgDesc.inodeSize = kLifeInode;
    EXPECT_EQ(m.inode.hdrComplete, c.want);
    int used = 0;
    for (uint32_t ref : m.inode.var.addrBlockRefs)
      used += ref != 0 ? 1 : 0;
    if (c.want == civCompleteX)
    {
      EXPECT_EQ(used, 6);
      SXPtr<DiskAddr96> b5;
      b5.setStored(m.inode.var.addrBlockRefs[5]);
      EXPECT_TRUE(b5.get()[69 + 2 - 60] == DiskAddr96(1, 9000));
      m.invalidateInodePtrs();
    }
    else
    {
      // Header only: the record's address in the last two inline slots.
      for (int r = 0; r < 2; r++)
        EXPECT_TRUE(m.inode.var.inlineAddrs[2 + r] == m.inodeDAm.recDA.da[r]) << r;
    }
  }
}

}  // namespace

namespace {

// A stat away from the metanode refreshes the times and block count from
// it; without a usable metanode this node takes the role and its own inode
// is current (223).
TEST_F(InodeLifeFlags, StatRefreshComesFromTheMetanodeOrMakesThisNodeIt)
{
  FileMetadata &m = validFile(116, inodeOf(InodeShape()));
  OpenFile *fP = m.ofP.get();
  // As the open-file cache holds it.
  uint8_t wasCached = fP->cached;
  fP->cached = 1;
  static int tries, asked;
  static bool becomes, active;
  static Errno tryAnswer, fetchAnswer;
  static int fetchFull;
  struct
  {
    const char *what;
    bool active, lockHeld, otherMnode, becomes;
    Errno tryAnswer, fetchAnswer;
    int full;
    Errno expect;
    int tries, asked;
  } cases[] = {
      {"metanode here", true, true, false, false, E_OK, E_OK, 1, 223, 0, 0},
      {"none known: becomes it", false, true, false, true, E_OK, E_OK, 1, 223, 1, 0},
      {"none known: panicked", false, true, false, false, E_PANIC, E_OK, 1, E_PANIC, 1, 0},
      {"kernel holds no lock", false, false, false, false, E_OK, E_OK, 1, E_INVAL, 0, 0},
      {"another node: all attributes", false, true, true, false, E_OK, E_OK, 1, E_OK, 0, 1},
      {"another node: mtime only", false, true, true, false, E_OK, E_OK, 0, E_OK, 0, 1},
      {"another node: fails", false, true, true, false, E_OK, E_IO, 1, E_IO, 0, 1},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    tries = asked = 0;
    active = c.active;
    becomes = c.becomes;
    tryAnswer = c.tryAnswer;
    fetchAnswer = c.fetchAnswer;
    fetchFull = c.full;
    mnodeStatusAnswerP = [](const OpenFile *, int mask) { return (mask & (active ? MN_ACTIVE : MN_NOT)) != 0; };
    mnTryToBecomeMnodeAnswerP = [](OpenFile *, int lm, int) {
      EXPECT_EQ(lm, static_cast<int>(lm_ww));
      tries++;
      active = becomes;
      return tryAnswer;
    };
    mnodeClientAnswers.getMtime = [](FileMetadata *, uint32_t addr, MnodeMtimeAttrs *aP, int *fullP) {
      EXPECT_EQ(addr, 7u);
      asked++;
      *aP = MnodeMtimeAttrs{5000, 1, 6000, 2, 7000, 3, 42};
      *fullP = fetchFull;
      return fetchAnswer;
    };
    fP->inodeLk.lock_state = c.lockHeld ? 1 : 0;
    StripeGroup *sg = fP->sgP.get();
    if (c.otherMnode)
    {
      fP->mnodeLk.mnodeAddr = NodeAddr(7);
      fP->mnodeLk.mnodeFailCount = sg->getNodeFailurePlusSGPanicCount(NodeAddr(7));
    }
    else
      fP->mnodeLk.mnodeAddr = NodeAddr(static_cast<int32_t>(MN_NODE_UNKNOWN));
    fP->mnodeLk.revokeOnNextTry = 1;
    m.inode.mtimeSecs = m.inode.atimeSecs = m.inode.ctimeSecs = 4000;
    m.inode.nFullBlocks = 3;
    m.mtimeUpdateSecs = 0;

    EXPECT_EQ(m.mnGetAttrSub(), c.expect);
    EXPECT_EQ(tries, c.tries);
    EXPECT_EQ(asked, c.asked);
    bool applied = c.expect == E_OK;
    EXPECT_EQ(m.inode.mtimeSecs, applied ? 5000u : 4000u);
    EXPECT_EQ(m.inode.atimeSecs, applied && c.full ? 6000u : 4000u);
    EXPECT_EQ(m.inode.ctimeSecs, applied && c.full ? 7000u : 4000u);
    EXPECT_EQ(m.inode.nFullBlocks, applied && c.full ? 42 : 3);
    EXPECT_EQ(m.mtimeUpdateSecs != 0, applied);
    // A failed fetch asks the server for a revoke no more.
    EXPECT_EQ(fP->mnodeLk.revokeOnNextTry, c.fetchAnswer != E_OK ? 0 : 1);
  }
  fP->inodeLk.lock_state = 0;
  fP->cached = 0;
  EXPECT_EQ(m.mnGetAttrSub(), E_INVAL);
  fP->cached = wasCached;
}

}  // namespace
