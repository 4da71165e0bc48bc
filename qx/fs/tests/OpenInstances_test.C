// Open instances of files in the open-file cache: the one charge of a
// file with instances, reuse through the free list with the kernel record
// kept, a failed first attach, and the hold word with its hidden bit
// under threads that hold and release while a close waits; a place in a
// file from its byte offset; an operation's instance created as its
// purpose allows.
#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "qx/fs/BufferDesc.h"
#include "qx/fs/Inode.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/metadata/fileLifeStandIn.h"
#include "qx/fs/tests/openFileBindFixture.h"
#include "qx/tasking/Mailbox.h"
#include "qx/tasking/MailboxState.h"
#include "qx/tasking/Thread.h"

namespace {

class OpenInstances : public OpenFileBind
{
 public:
  void SetUp() override
  {
    OpenFileBind::SetUp();
    sg.sgDesc.inodeSize = 512;
    charge = openFileCharge(&sg);
    ASSERT_GT(charge, 512);
    // The module pairs every new instance with a record of its own.
    earlier = fakeTransport.handler;
    fakeTransport.handler = [this](const FakeCall &c) -> int {
      if (c.cmd != 72)
        return earlier ? earlier(c) : 0;
      recordCalls++;
      if (recordAnswer != 0)
        return recordAnswer;
      if (!pairRecord)
        return 0;
      auto *oiP = reinterpret_cast<OpenInstance *>(static_cast<uintptr_t>(c.arg));
      oiP->vinfoP = 0xE0000000u + 64u * static_cast<uint32_t>(recordCalls);
      return 0;
    };
    openBefore = g()->nOpenFiles[1];
    memBefore = g()->openFileMemUsed;
  }
  void TearDown() override
  {
    // What is left on the free list goes with the segment.
    GlobalFS *gP = g();
    while (OpenInstance *oiP = gP->freeOpenInstP.get())
    {
      gP->freeOpenInstP = oiP->nextoiP.get();
      delete oiP;
    }
    fakeTransport.handler = earlier;
    OpenFileBind::TearDown();
  }

  OpenInstance *open(OpenFile *ofP, int64_t lsn = 0)
  {
    OpenInstance *oiP = nullptr;
    EXPECT_EQ(NewOpenInstance(&oiP, ofP, lsn), E_OK);
    return oiP;
  }
  // The instances of a file from its list head.
  static std::vector<OpenInstance *> listOf(OpenFile *ofP)
  {
    std::vector<OpenInstance *> v;
    for (OpenInstance *p = ofP->firstoiP.get(); p != nullptr; p = p->nextoiP.get())
      v.push_back(p);
    return v;
  }
  void expectCharged(int files, const char *where)
  {
    EXPECT_EQ(g()->nOpenFiles[1], openBefore + files) << where;
    EXPECT_EQ(g()->openFileMemUsed, memBefore + files * charge) << where;
  }

  std::function<int(const FakeCall &)> earlier;
  int recordCalls = 0;
  int recordAnswer = 0;
  bool pairRecord = true;
  int charge = 0;
  int32_t openBefore = 0;
  int32_t memBefore = 0;
};

TEST_F(OpenInstances, AFileWithInstancesIsChargedOnceAndReusedInstancesKeepTheirRecord)
{
  OpenFile *aP = bind(400);
  OpenFile *bP = bind(401);
  OpenInstance *first = open(aP, 5);
  ASSERT_NE(first, nullptr);
  expectCharged(1, "first attach");
  OpenInstance *second = open(aP, 3);
  ASSERT_NE(second, nullptr);
  expectCharged(1, "second attach of the same file");
  EXPECT_EQ(aP->openInstCount, 2);
  EXPECT_EQ(aP->lastAllocLsn, 5);
  EXPECT_EQ(listOf(aP), (std::vector<OpenInstance *>{second, first}));
  EXPECT_EQ(first->ofP.get(), aP);
  EXPECT_EQ(first->holdWord(), 1u);
  EXPECT_EQ(recordCalls, 2);
  OpenInstance *third = open(bP);
  expectCharged(2, "another file");

  // One of two instances goes: only the file's count drops.
  first->deleteOpenInstance();
  EXPECT_EQ(aP->openInstCount, 1);
  expectCharged(2, "one of two deleted");
  EXPECT_EQ(listOf(aP), (std::vector<OpenInstance *>{second}));
  EXPECT_EQ(g()->freeOpenInstP.get(), first);
  EXPECT_EQ(first->ofP.get(), nullptr);

  // Reused for the other file: at the head, per-open state reset, its
  // record kept, no new record asked for.
  uint32_t record = first->vinfoP;
  first->flags = 0xFF;
  first->SMBreadCount = 4;
  first->userSetBuffering = 7;
  first->targetMaxVersionNumber = 9;
  first->handedOut = 1;
  OpenInstance *again = open(bP);
  EXPECT_EQ(again, first);
  EXPECT_EQ(recordCalls, 3);
  EXPECT_EQ(again->vinfoP, record);
  EXPECT_EQ(listOf(bP), (std::vector<OpenInstance *>{again, third}));
  EXPECT_EQ(again->flags, 0xC0) << "bits 6 and 7 survive reuse";
  EXPECT_EQ(again->SMBreadCount, 0);
  EXPECT_EQ(again->userSetBuffering, -1);
  EXPECT_EQ(again->targetMaxVersionNumber, -1);
  EXPECT_EQ(again->handedOut, 0u);
  EXPECT_EQ(again->holdWord(), 1u);
  EXPECT_EQ(g()->freeOpenInstP.get(), nullptr);

  // The last instance of each file takes its charge back.
  second->deleteOpenInstance();
  EXPECT_EQ(aP->openInstCount, 0);
  EXPECT_EQ(aP->firstoiP.get(), nullptr);
  expectCharged(1, "file a's last instance deleted");
  // An instance whose record the module released is freed, not kept.
  again->vinfoP = 0;
  again->deleteOpenInstance();
  EXPECT_EQ(g()->freeOpenInstP.get(), second);
  third->deleteOpenInstance();
  expectCharged(0, "every instance deleted");
  EXPECT_EQ(bP->openInstCount, 0);
  EXPECT_EQ(g()->freeOpenInstP.get(), third);
  EXPECT_EQ(third->nextoiP.get(), second);
  unbind(aP, false);
  unbind(bP, false);
}

TEST_F(OpenInstances, AFailedAttachLeavesTheCountsAsTheyWere)
{
  OpenFile *ofP = bind(410);
  struct Case
  {
    int answer;
    bool pair;
    Errno want;
  } cases[] = {
    {12, true, E_NOMEM},     // no pinned memory for the record
    {307, true, 307},        // the daemon is going away
    {0, false, E_NOMEM},     // answered without a record
  };
  for (const Case &c : cases)
  {
    recordAnswer = c.answer;
    pairRecord = c.pair;
    auto *oiP = reinterpret_cast<OpenInstance *>(ofP);  // anything: it must come back null
    EXPECT_EQ(NewOpenInstance(&oiP, ofP, 1), c.want) << c.answer;
    EXPECT_EQ(oiP, nullptr);
    EXPECT_EQ(ofP->openInstCount, 0);
    EXPECT_EQ(ofP->firstoiP.get(), nullptr);
    EXPECT_EQ(ofP->lastAllocLsn, 0);
    expectCharged(0, "failed first attach");
    EXPECT_EQ(g()->freeOpenInstP.get(), nullptr);
  }
  // A failing second attach keeps the first one's charge.
  recordAnswer = 0;
  pairRecord = true;
  OpenInstance *held = open(ofP);
  recordAnswer = 12;
  OpenInstance *oiP = nullptr;
  EXPECT_EQ(NewOpenInstance(&oiP, ofP, 1), E_NOMEM);
  EXPECT_EQ(ofP->openInstCount, 1);
  expectCharged(1, "failed second attach");
  held->deleteOpenInstance();
  expectCharged(0, "after the last delete");
  unbind(ofP, false);
}

TEST_F(OpenInstances, HidingWaitsForEveryHoldAndRefusesNewOnes)
{
  OpenFile *ofP = bind(420);
  // Idle: hidden at once.
  OpenInstance *idle = open(ofP);
  EXPECT_EQ(idle->hideAndWaitUntilIdle(), E_OK);
  EXPECT_EQ(idle->holdWord(), 0x40000001u);
  EXPECT_EQ(idle->hideAndWaitUntilIdle(), E_OK);
  EXPECT_EQ(idle->holdInst(), E_INVAL);
  EXPECT_EQ(idle->holdWord(), 0x40000001u);

  // Two holds: the close waits for both.
  static OpenInstance *busy;
  busy = open(ofP);
  ASSERT_EQ(busy->holdInst(), E_OK);
  ASSERT_EQ(busy->holdInst(), E_OK);
  EXPECT_EQ(busy->holdWord(), 3u);
  static std::atomic<int> closed;
  closed = -1;
  Job closer([] { closed = busy->hideAndWaitUntilIdle(); });
  ASSERT_NE(closer.start(), nullptr);
  auto waiting = [] {
    busy->mutex.acquire();
    int w = busy->idleCond.waitCount;
    busy->mutex.release();
    return w;
  };
  ASSERT_TRUE(eventually([&] { return waiting() == 1; }));
  EXPECT_EQ(busy->holdWord(), 0x40000003u);
  EXPECT_EQ(busy->holdInst(), E_INVAL);
  busy->releaseInst();
  EXPECT_EQ(busy->holdWord(), 0x40000002u);
  EXPECT_EQ(waiting(), 1);
  EXPECT_EQ(closed.load(), -1) << "one hold is still out";
  // The last hold goes with the instance mutex held by its releaser.
  busy->mutex.acquire();
  busy->releaseInstM();
  busy->mutex.release();
  ASSERT_TRUE(eventually([] { return closed.load() != -1; })) << "the last release did not wake the close";
  closer.done.wait();
  EXPECT_EQ(closed.load(), E_OK);
  EXPECT_EQ(busy->holdWord(), 0x40000001u);
  busy->deleteOpenInstance();
  idle->deleteOpenInstance();
  expectCharged(0, "both closed");

  // Below the open's own hold is misuse.
  OpenInstance *last = open(ofP);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(last->releaseInst(), "oldValue & ~0x40000000");
  last->deleteOpenInstance();
  unbind(ofP, false);
}

TEST_F(OpenInstances, ConcurrentHoldersNeverHoldPastTheCloseAndNoHoldIsLost)
{
  OpenFile *ofP = bind(430);
  static OpenInstance *oiP;
  oiP = open(ofP);
  static std::atomic<bool> closeReturned, giveUp;
  static std::atomic<int> lateHolds, holds, running;
  closeReturned = false;
  giveUp = false;
  lateHolds = holds = running = 0;
  auto holder = [] {
    running++;
    // Hold and release until the instance is hidden (or the test gave up
    // waiting for the close).
    while (!giveUp && oiP->holdInst() == E_OK)
    {
      if (closeReturned)
        lateHolds++;
      holds++;
      oiP->releaseInst();
    }
  };
  const int nHolders = 4;
  std::vector<std::unique_ptr<Job>> jobs;
  for (int i = 0; i < nHolders; i++)
  {
    jobs.push_back(std::make_unique<Job>(holder));
    ASSERT_NE(jobs.back()->start(), nullptr);
  }
  ASSERT_TRUE(eventually([] { return running.load() == nHolders && holds.load() > 1000; }));
  static std::atomic<int> closed;
  closed = -1;
  Job closer([] {
    closed = oiP->hideAndWaitUntilIdle();
    closeReturned = true;
  });
  ASSERT_NE(closer.start(), nullptr);
  bool returned = eventually([] { return closeReturned.load(); });
  giveUp = true;
  ASSERT_TRUE(returned) << "a hold or a wake-up was lost";
  EXPECT_EQ(closed.load(), E_OK);
  for (auto &j : jobs)
    j->done.wait();
  closer.done.wait();
  EXPECT_EQ(lateHolds.load(), 0);
  EXPECT_EQ(oiP->holdWord(), 0x40000001u);
  oiP->deleteOpenInstance();
  expectCharged(0, "closed");
  unbind(ofP, false);
}

TEST_F(OpenInstances, TheVcmPairingIsChecked)
{
  OpenFile *ofP = bind(440);
  OpenInstance *local = open(ofP);
  OpenInstance *nfs = open(ofP);
  nfs->flags |= OI_IS_NFS;
  // Nobody shares the NFS instance's state yet.
  nfs->assertVCMObjects();
  local->vcm_oiP = nfs;
  local->assertVCM();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(nfs->assertVCMObjects(), "!p->vcm_oiP");
  EXPECT_DEATH(
    {
      nfs->flags &= static_cast<uint8_t>(~OI_IS_NFS);
      local->assertVCM();
    },
    "p!=__null");
  EXPECT_DEATH(
    {
      local->vcm_oiP = local;
      local->assertVCM();
    },
    "p == vcm_oiP");
  // A detach of a paired instance checks the pairing and leaves the SMB
  // objects alone; an unpaired one closes its SMB state.
  int before = smbCloseCalls;
  local->deleteOpenInstance();
  EXPECT_EQ(smbCloseCalls, before);
  nfs->deleteOpenInstance();
  EXPECT_EQ(smbCloseCalls, before + 1);
  unbind(ofP, false);
}

TEST_F(OpenInstances, APositionIsSplitIntoBlockAndOffset)
{
  OpenFile *ofP = bind(450);
  ofP->metadata.dataBytesPerFileBlock = 65536;
  struct Case
  {
    int64_t offset, block;
    int32_t inBlock;
  } cases[] = {
    {0, 0, 0},
    {65535, 0, 65535},
    {65536, 1, 0},
    {3 * 65536 + 17, 3, 17},
    {int64_t{1} << 40, int64_t{1} << 24, 0},
  };
  for (const Case &c : cases)
  {
    FilePosition pos{-1, -1, -1};
    pos.setPosition(c.offset, ofP);
    EXPECT_EQ(pos.offset, c.offset);
    EXPECT_EQ(pos.dataBlockNum, c.block) << c.offset;
    EXPECT_EQ(pos.dataBlockOffset, c.inBlock) << c.offset;
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FilePosition pos{};
  EXPECT_DEATH(pos.setPosition(-1, ofP), "newPos >= 0");
  ofP->metadata.dataBytesPerFileBlock = -1;
  EXPECT_DEATH(pos.setPosition(0, ofP), "getDataBytesPerFileBlock\\(\\) != -1");
  unbind(ofP, false);
}

TEST_F(OpenInstances, AnOperationsInstanceIsCreatedAsItsPurposeAllows)
{
  // A file whose inode is valid in memory: nlink and status as the case
  // says, generation 7 of fileset 0.
  auto prepare = [this](int ino, int nlink, unsigned status) {
    OpenFile *ofP = bind(ino);
    CachedInodeHeader &h = ofP->metadata.inode;
    h.hdrComplete = civHeader;
    h.nlink = static_cast<uint32_t>(nlink);
    IB_status.set(h.statusLevel, status);
    h.generation = GenNum(7);
    ofP->metadata.filesetId = 0;
    return ofP;
  };
  struct Case
  {
    int32_t purpose;
    int nlink;
    unsigned status;
    int32_t fileset;
    Errno want;
  } cases[] = {
    {oiOpenFile, 1, INODE_USERFILE, 0, E_OK},
    {oiOpenFile, 0, INODE_USERFILE, 0, E_OK},      // unlinked but open
    {oiOpenFile, 0, INODE_DELETED, 0, E_NOENT},    // a free inode
    {oiCreateFile, 0, INODE_DELETED, 0, E_OK},
    {oiAffectedFile, 0, INODE_DELETED, 5, E_OK},   // free: no fileset check
    {oiDeleteById, 0, INODE_USERFILE, 0, E_OK},
    {oiPurpose4, 0, INODE_USERFILE, 0, E_NOENT},
    {oiOpenFile, 1, INODE_USERFILE, 5, E_NOENT},   // another fileset
    {oiOpenFile, 1, INODE_USERFILE, -1, E_OK},     // any fileset
  };
  int ino = 460;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(testing::Message() << "purpose " << c.purpose << " nlink " << c.nlink << " status " << c.status
                                    << " fileset " << c.fileset);
    OpenFile *ofP = prepare(ino, c.nlink, c.status);
    FileUID id = uid(ino);
    id.filesetId = c.fileset;
    OpenInstance *oiP = nullptr;
    uint32_t isNew = 9;
    {
      FSOperation op;
      ASSERT_EQ(op.CheckSGUse(&sg), E_OK);
      EXPECT_EQ(op.createOpenInstance(&oiP, &sg, id, 0, lm_ro, 11, c.purpose, &isNew, 0, 0, 0), c.want);
      EXPECT_EQ(isNew, 0u);
      if (c.want == E_OK)
      {
        ASSERT_NE(oiP, nullptr);
        EXPECT_EQ(oiP->ofP.get(), ofP);
        EXPECT_EQ(op.fsOfP, ofP) << "the operation keeps the file lock";
        EXPECT_EQ(op.lockmode, lm_ro);
        EXPECT_EQ(ofP->lastAllocLsn, 11);
        expectCharged(1, "created");
        op.relAllLocks();
      }
      else
      {
        EXPECT_EQ(oiP, nullptr);
        EXPECT_EQ(op.fsOfP, nullptr);
        EXPECT_EQ(op.lockmode, lm_nl);
        expectCharged(0, "refused");
      }
    }
    EXPECT_TRUE(inodeFree(ino)) << "the operation gave its lock back";
    if (oiP != nullptr)
      oiP->deleteOpenInstance();
    expectCharged(0, "after the delete");
    unbind(ofP, false);
    ino++;
  }

  // A create that finds its file still cached is counted; record access
  // is not built yet and gives the lock back.
  OpenFile *ofP = prepare(480, 1, INODE_USERFILE);
  int reuse = g()->createCachedFileReuse;
  {
    FSOperation op;
    ASSERT_EQ(op.CheckSGUse(&sg), E_OK);
    OpenInstance *oiP = nullptr;
    EXPECT_EQ(op.createOpenInstance(&oiP, &sg, uid(480), 0, lm_ro, 0, oiCreateFile, nullptr, 0, 64, 0),
              KovaErrno(ENOSYS));
    EXPECT_EQ(oiP, nullptr);
    EXPECT_EQ(op.lockmode, lm_nl);
  }
  EXPECT_EQ(g()->createCachedFileReuse, reuse + 1);
  EXPECT_TRUE(inodeFree(480));
  expectCharged(0, "record access refused");
  unbind(ofP, false);
}

// RemoveOpenFile takes an unopened file out of the cache (off its file
// system's list, uncounted, its locks given back) and keeps a stat-cache
// entry for it when the kernel still holds its inode; it leaves an open, a
// marked or a locked file, a file the kernel holds without a stat cache,
// and an aged access never reaches the stat cache.
TEST_F(OpenInstances, RemoveOpenFileTakesOutOnlyAFileThatMayGo)
{
  enum Setup
  {
    none,
    opened,
    marked,
    lockedElsewhere,
    kernelBusy,
    kernelBusyNoStatCache,
    readRights,
    readRightsAged,
  };
  struct Case
  {
    const char *name;
    Setup setup;
    int flags;
    Errno want;
    bool compact;
  };
  const Case cases[] = {
      {"unopened", none, 0, E_OK, false},
      {"unopened, stealing", none, RF_IS_STEAL, E_OK, false},
      {"open", opened, 0, E_BUSY, false},
      {"unlinked while open", marked, 0, E_BUSY, false},
      {"inode locked elsewhere, stealing", lockedElsewhere, RF_IS_STEAL, E_WOULDBLOCK, false},
      {"kernel keeps its inode", kernelBusy, 0, E_OK, true},
      {"kernel keeps its inode, no stat cache", kernelBusyNoStatCache, RF_TO_STAT_CACHE, E_BUSY, false},
      {"attributes readable here", readRights, RF_TO_STAT_CACHE, E_OK, true},
      {"kernel access 14401 s ago", readRightsAged, RF_TO_STAT_CACHE, E_OK, false},
  };
  static int invalidateAnswer;
  auto before = fakeTransport.handler;
  fakeTransport.handler = [before](const FakeCall &c) -> int {
    if (c.cmd == 69)
      return invalidateAnswer;
    return before ? before(c) : 0;
  };
  int ino = 600;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    invalidateAnswer = c.setup == kernelBusy || c.setup == kernelBusyNoStatCache ? 16 : 0;
    OpenFile *ofP = bind(ino);
    ofP->mutex.acquire();
    if (c.setup == readRights || c.setup == readRightsAged)
      ofP->inodeLk.setTokenModes(lm_xw);  // covers rs
    if (c.compact || c.setup == readRightsAged)
    {
      // A header read and kept: the stat cache's entry is made of it.
      CachedInodeHeader &h = ofP->metadata.inode;
      h.hdrComplete = civHeader;
      h.mode = 0100644;
      h.nlink = 1;
    }
    else
      ofP->inodeLk.obj_status = LkObj::invalid;  // nothing read to write back
    ofP->cacheObjHoldM();                        // the caller's hold
    ofP->mutex.release();
    OpenInstance *oiP = c.setup == opened ? open(ofP) : nullptr;
    if (c.setup == marked)
      ofP->destroyOnLastClose = 1;
    OpenFile *otherP = nullptr;
    int otherGot = lm_nl;
    if (c.setup == lockedElsewhere)
    {
      ASSERT_EQ(LockFile(&otherP, &sg, uid(ino), 0, lm_ro, &otherGot, nullptr, 0), E_OK);
    }
    if (c.setup == kernelBusy || c.setup == kernelBusyNoStatCache)
      ofP->vfsReference = 1;
    if (c.setup == readRights)
      ofP->vfsAccess = static_cast<uint32_t>(HiResTime::now().tv_sec - 14399);
    if (c.setup == readRightsAged)
      ofP->vfsAccess = static_cast<uint32_t>(HiResTime::now().tv_sec - 14401);
    const int savedCompact = files()->maxCompact;
    if (c.setup == kernelBusyNoStatCache)
      files()->setMaxCompact(0);
    const int32_t cachedBefore = g()->nCachedFiles;

    EXPECT_EQ(RemoveOpenFile(ofP, c.flags), c.want);

    files()->setMaxCompact(savedCompact);
    const bool removed = c.want == E_OK;
    EXPECT_EQ(ofP->cached, removed ? 0 : 1);
    EXPECT_EQ(g()->nCachedFiles, cachedBefore - (removed ? 1 : 0));
    EXPECT_EQ((ofP->cacheObjFlags & CO_COMPACT_ON_RELEASE) != 0, c.compact);
    if (otherP != nullptr)
      otherP->inodeLk.unlock_pelix(otherP, otherGot);
    EXPECT_EQ(ofP->inodeLk.lock_state, 0u) << "every lock given back";
    EXPECT_EQ(ofP->mnodeLk.lock_state, 0u);
    if (!removed)
    {
      EXPECT_TRUE(inodeFree(ino));
    }
    if (oiP != nullptr)
      oiP->deleteOpenInstance();
    ofP->vfsReference = 0;
    ofP->destroyOnLastClose = 0;
    if (!removed)
      unbind(ofP, false);
    ofP->mutex.acquire();
    ofP->cacheObjReleM();
    ino++;
  }
  fakeTransport.handler = before;
  expectCharged(0, "after the removals");
}

TEST_F(OpenInstances, RemoveOpenFileStealingOnAFinalChanceIsFatal)
{
  OpenFile *ofP = bind(620);
  EXPECT_DEATH((void)RemoveOpenFile(ofP, RF_IS_STEAL | RF_FINAL_CHANCE), "0x04 \\| 0x01");
  unbind(ofP, false);
}

// Files with extended attributes that leave the cache join their file
// system's batch; the 64th hands the batch, sorted, to a worker that
// gives the ranges up and ends its use of the stripe group, and the batch
// starts again empty.  When the worker's record cannot be allocated the
// batch is dropped at 64: it never grows past its size.  Files without
// attributes never join.
TEST_F(OpenInstances, EverySixtyFourthFileWithAttributesHandsTheBatchToAWorker)
{
  static std::mutex callsMutex;
  static std::vector<std::vector<int32_t>> calls;
  calls.clear();
  fileLifeStandIn.relinquishAttrByteRange = [](StripeGroup *sgP, const int32_t *inodesP) {
    EXPECT_EQ(Thread::currentThP()->name, ThreadName(272)) << "Relinquish Attr ByteRange handler";
    EXPECT_GT(sgP->useCount, 0) << "the worker holds a use";
    std::lock_guard<std::mutex> l(callsMutex);
    calls.emplace_back(inodesP, inodesP + FileSystem::XAttrBatchSize);
  };
  auto nCalls = [] {
    std::lock_guard<std::mutex> l(callsMutex);
    return calls.size();
  };
  const int32_t usesBefore = sg.useCount;
  // Leaves the cache; with attributes when asked.
  auto removeFile = [&](int ino, bool withAttrs) {
    OpenFile *ofP = bind(ino);
    ofP->mutex.acquire();
    ofP->inodeLk.obj_status = LkObj::invalid;  // nothing to write back
    CachedInodeHeader &h = ofP->metadata.inode;
    h.hdrComplete = civHeader;
    h.summaryBits = withAttrs ? static_cast<uint8_t>(1u << IB_hasXAttr.shift) : 0;
    ofP->cacheObjHoldM();
    ofP->mutex.release();
    EXPECT_EQ(RemoveOpenFile(ofP, 0), E_OK) << ino;
    ofP->mutex.acquire();
    ofP->cacheObjReleM();
  };
  // Descending numbers: the worker sorts them.
  int ino = 1000;
  for (int i = 0; i < 63; i++)
  {
    removeFile(ino--, true);
    removeFile(2000 + i, false);
  }
  EXPECT_EQ(fileSystem.nXAttrBatch, 63);
  EXPECT_EQ(nCalls(), 0u);
  removeFile(ino--, true);
  EXPECT_EQ(fileSystem.nXAttrBatch, 0) << "emptied";
  ASSERT_TRUE(eventually([&] { return nCalls() == 1 && sg.useCount == usesBefore; })) << sg.useCount;
  std::vector<int32_t> want;
  for (int32_t n = 937; n <= 1000; n++)
    want.push_back(n);
  EXPECT_EQ(calls[0], want);

  xattrBatchAllocFailsForTest = true;
  for (int i = 0; i < 64; i++)
    removeFile(ino--, true);
  xattrBatchAllocFailsForTest = false;
  EXPECT_EQ(fileSystem.nXAttrBatch, 0) << "dropped at its size";
  removeFile(ino--, true);
  EXPECT_EQ(fileSystem.nXAttrBatch, 1);
  EXPECT_EQ(nCalls(), 1u);
  EXPECT_EQ(sg.useCount, usesBefore);
  resetFileLifeStandIn();
  fileSystem.nXAttrBatch = 0;
  expectCharged(0, "after the removals");
}

// The last release of a linked file finds the cache over its limit: the
// file leaves the cache; at the limit it stays.
TEST_F(OpenInstances, TheLastReleaseOverTheCacheLimitRemovesTheFile)
{
  for (int over = 0; over <= 1; over++)
  {
    SCOPED_TRACE(over ? "over the limit" : "at the limit");
    OpenFile *ofP = bind(630 + over);
    ofP->mutex.acquire();
    ofP->inodeLk.obj_status = LkObj::invalid;
    ofP->metadata.inode.nlink = 1;
    ofP->cacheObjHoldM();
    ofP->mutex.release();
    OpenInstance *oiP = open(ofP);
    const int32_t saved = g()->nCachedFiles;
    const int32_t limit = g()->fileCacheLimit;
    g()->fileCacheLimit = 1;
    g()->nCachedFiles = getEffFileCacheLimit() + over;
    oiP->deleteOpenInstance();
    EXPECT_EQ(ofP->cached, over ? 0 : 1);
    EXPECT_EQ(ofP->holdCount, over ? 1 : 2) << "the release's extra hold given back";
    g()->nCachedFiles = saved - over;
    g()->fileCacheLimit = limit;
    if (!over)
      unbind(ofP, false);
    ofP->mutex.acquire();
    ofP->cacheObjReleM();
    expectCharged(0, "released");
  }
}

// Stealing takes the oldest unopened files first and stops at the
// effective limit, which open files raise with them; a new file that finds
// the cache full takes over a stolen file's count, or is counted above the
// limit when every cached file is open.
class Stealing : public OpenInstances
{
 public:
  // n files bound, each with a test hold, nothing read to write back.
  std::vector<OpenFile *> bindHeld(int first, int n)
  {
    std::vector<OpenFile *> v;
    for (int i = 0; i < n; i++)
    {
      OpenFile *ofP = bind(first + i);
      ofP->mutex.acquire();
      ofP->inodeLk.obj_status = LkObj::invalid;
      ofP->cacheObjHoldM();
      ofP->mutex.release();
      v.push_back(ofP);
    }
    return v;
  }
  void dropAll(const std::vector<OpenFile *> &v)
  {
    for (OpenFile *ofP : v)
    {
      if (ofP->cached)
        unbind(ofP, false);
      ofP->mutex.acquire();
      ofP->cacheObjReleM();
    }
  }
};

TEST_F(Stealing, TheOldestUnopenedFilesGoDownToTheLimit)
{
  std::vector<OpenFile *> v = bindHeld(700, 15);
  OpenInstance *a = open(v[0]);
  OpenInstance *b = open(v[1]);
  const int32_t limit = g()->fileCacheLimit;
  g()->fileCacheLimit = 1;
  const int eff = getEffFileCacheLimit();
  ASSERT_EQ(eff, g()->nOpenFiles[1] + 10) << "the open files raise the limit";
  const int32_t over = g()->nCachedFiles - eff;
  ASSERT_GT(over, 0);
  EXPECT_EQ(StealOpenFile(stealToLimit, 0), E_OK);
  EXPECT_EQ(g()->nCachedFiles, eff);
  for (int i = 0; i < 15; i++)
  {
    const bool stolen = i >= 2 && i < 2 + over;
    EXPECT_EQ(v[static_cast<size_t>(i)]->cached, stolen ? 0 : 1) << "file " << i;
  }
  g()->fileCacheLimit = limit;
  a->deleteOpenInstance();
  b->deleteOpenInstance();
  dropAll(v);
  expectCharged(0, "all closed");
}

TEST_F(Stealing, ANewFileTakesOverAStolenCountOrIsCountedAboveTheLimit)
{
  std::vector<OpenFile *> v = bindHeld(720, 2);
  OpenInstance *a = open(v[0]);
  OpenInstance *b = open(v[1]);
  const int32_t saved = g()->nCachedFiles;
  const int full = getEffFileCacheLimit();
  // Every cached file open: nothing to steal.
  g()->nCachedFiles = full;
  EXPECT_EQ(StealOpenFile(stealForNewFile, charge), E_NO_FILE_STOLEN);
  std::vector<OpenFile *> w = bindHeld(730, 1);
  EXPECT_EQ(g()->nCachedFiles, full + 1) << "counted above the limit";
  // Now one unopened file is cached: the next new file takes its count.
  const int steals = sg.nStealCreates;
  const int32_t mem = g()->fileCacheMemUsed;
  std::vector<OpenFile *> x = bindHeld(740, 1);
  EXPECT_EQ(w[0]->cached, 0) << "the unopened file stolen";
  EXPECT_EQ(g()->nCachedFiles, full + 1) << "its count taken over";
  EXPECT_EQ(g()->fileCacheMemUsed, mem) << "the same charge";
  EXPECT_EQ(sg.nStealCreates, steals + 1);
  // With the memory at its limit a stolen count does not make room: the
  // new file is counted above the limit all the same.
  const int32_t savedMem = g()->fileCacheMemUsed;
  g()->fileCacheMemUsed = static_cast<int32_t>(getEffFileCacheMemLimit());
  std::vector<OpenFile *> y = bindHeld(750, 1);
  EXPECT_EQ(x[0]->cached, 0) << "the unopened file stolen";
  EXPECT_EQ(sg.nStealCreates, steals + 1) << "no room was made";
  EXPECT_EQ(g()->nCachedFiles, full + 1);
  g()->fileCacheMemUsed = savedMem;
  g()->nCachedFiles = saved + 1;
  a->deleteOpenInstance();
  b->deleteOpenInstance();
  dropAll(v);
  dropAll(w);
  dropAll(x);
  dropAll(y);
  EXPECT_EQ(g()->nCachedFiles, saved - 2);
  expectCharged(0, "all closed");
}

// A file cleaner answers the kernel first, writes back the oldest files
// onto the cleaners' lists up to their targets, steals once while the
// cache is still full, and stops; with no cleaner allowed, or nothing to
// clean, the worker answers as usual.
TEST_F(Stealing, ACleanerAnswersFirstThenCleansAndStealsOnceDownToItsTarget)
{
  static int replies;
  static int cleanedAtReply;
  static FileHashTab *htP;
  replies = 0;
  cleanedAtReply = -1;
  htP = static_cast<FileHashTab *>(files());
  earlyReplyHookP = [](MailboxHeader *) -> Errno {
    replies++;
    cleanedAtReply = htP->lruCount[1] + htP->lruCount[2];
    return E_OK;
  };
  const int savedData = htP->flushedDataTarget, savedInode = htP->flushedInodeTarget;
  const int savedMax = htP->maxFileCleaners;
  htP->flushedDataTarget = 2;
  htP->flushedInodeTarget = 2;
  const int32_t savedTarget = g()->flushedDataTarget;
  g()->flushedDataTarget = 2;
  const int32_t limit = g()->fileCacheLimit;
  std::vector<OpenFile *> v = bindHeld(760, 16);
  alignas(MailboxHeader) char request[sizeof(MailboxHeader)] = {};
  auto *mbP = reinterpret_cast<MailboxHeader *>(request);
  Thread *thP = Thread::currentThP();
  thP->setThGbl(MBW_REPLY_SENT, 0);

  struct Case
  {
    const char *name;
    int maxCleaners;
    bool full;
  };
  const Case quiet[] = {{"no cleaner allowed", 0, true}, {"nothing to clean", 1, false}};
  for (const Case &c : quiet)
  {
    SCOPED_TRACE(c.name);
    htP->maxFileCleaners = c.maxCleaners;
    g()->fileCacheLimit = c.full ? 1 : 1000;
    htP->becomeFileCleaner(mbP);
    EXPECT_EQ(replies, 0);
    EXPECT_EQ(thP->getThGbl(MBW_REPLY_SENT) & MB_REPLY_SENT, 0u) << "the worker answers";
    EXPECT_EQ(htP->lruCount[1] + htP->lruCount[2], 0) << "nothing written back";
  }

  htP->maxFileCleaners = 1;
  g()->fileCacheLimit = 1;
  const int eff = getEffFileCacheLimit();
  ASSERT_GE(g()->nCachedFiles, eff);
  const int passes = htP->totalFileCleaners;
  htP->becomeFileCleaner(mbP);
  EXPECT_EQ(replies, 1) << "answered once";
  EXPECT_EQ(cleanedAtReply, 0) << "before any file was written back";
  EXPECT_NE(thP->getThGbl(MBW_REPLY_SENT) & MB_REPLY_SENT, 0u);
  EXPECT_EQ(htP->nFileCleaners, 0);
  EXPECT_EQ(htP->totalFileCleaners, passes + 2) << "a pass, a steal, a pass";
  EXPECT_LE(g()->nCachedFiles, eff - 2) << "down to the cleaners' target";
  int stolen = 0;
  for (OpenFile *ofP : v)
    stolen += ofP->cached ? 0 : 1;
  EXPECT_GT(stolen, 0);

  earlyReplyHookP = nullptr;
  thP->setThGbl(MBW_REPLY_SENT, 0);
  g()->fileCacheLimit = limit;
  g()->flushedDataTarget = savedTarget;
  htP->flushedDataTarget = savedData;
  htP->flushedInodeTarget = savedInode;
  htP->maxFileCleaners = savedMax;
  dropAll(v);
}

}  // namespace
