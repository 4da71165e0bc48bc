// Open instances of files in the open-file cache: the one charge of a
// file with instances, reuse through the free list with the kernel record
// kept, a failed first attach, and the hold word with its hidden bit
// under threads that hold and release while a close waits; a place in a
// file from its byte offset; an operation's instance created as its
// purpose allows; the SMB accesses and oplocks of a file's instances, their
// breaks, the oplock token and the revokes of the SMB objects.
#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "qx/fs/BufferDesc.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/NamespaceShareLock.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/SMBOpLkLkObj.h"
#include "qx/lockmgr/ShHash/RevokeTab.h"
#include "qx/fs/metadata/FileLifeCalls.h"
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
  ASSERT_EQ(ofP->mutex.kAcquire(), E_OK);
  EXPECT_EQ(ofP->smbOpLkLk.oplockOpenM(local, opAccessWrite), E_OK);
  EXPECT_EQ(ofP->smbOpLkLk.oplockOpenM(nfs, opAccessRead), E_OK);
  ofP->mutex.release();
  local->deleteOpenInstance();
  EXPECT_EQ(ofP->smbOpLkLk.nWriters, 1);
  nfs->deleteOpenInstance();
  EXPECT_EQ(ofP->smbOpLkLk.nReaders, 0);
  ofP->smbOpLkLk.nWriters = 0;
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

  // A create that finds its file still cached is counted; a record size
  // the file's block cannot hold is refused and gives the lock back.
  OpenFile *ofP = prepare(480, 1, INODE_USERFILE);
  int reuse = g()->createCachedFileReuse;
  {
    FSOperation op;
    ASSERT_EQ(op.CheckSGUse(&sg), E_OK);
    OpenInstance *oiP = nullptr;
    EXPECT_EQ(op.createOpenInstance(&oiP, &sg, uid(480), 0, lm_ro, 0, oiCreateFile, nullptr, 0, 1 << 30, 0), E_INVAL);
    EXPECT_EQ(oiP, nullptr);
    EXPECT_EQ(op.lockmode, lm_nl);
  }
  EXPECT_EQ(g()->createCachedFileReuse, reuse + 1);
  EXPECT_TRUE(inodeFree(480));
  expectCharged(0, "record size refused");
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

// A file leaving the cache frees its data-shipping memory: this node's
// copy of the agent mapping and the run's bookkeeping with its mapping
// (the pool's bytes are back); the file bound again starts outside any
// run.
TEST_F(OpenInstances, AFileLeavingTheCacheFreesItsDataShippingState)
{
  // The mappings' words are kernel addresses in the segment's window.
  struct Window
  {
    uint32_t base = SharedSegmentSwizzledBase, max = SharedSegmentSwizzledMax;
    Window()
    {
      SharedSegmentSwizzledBase = static_cast<uint32_t>(FakeSegment::kBase);
      SharedSegmentSwizzledMax = static_cast<uint32_t>(FakeSegment::kToken - 1);
    }
    ~Window()
    {
      SharedSegmentSwizzledBase = base;
      SharedSegmentSwizzledMax = max;
    }
  } window;
  OpenFile *ofP = bind(630);
  const int32_t inUse = shSeg()->unpinnedMallocPool.bytesInUseByUse[muGeneral];
  const NodeAddr agents[3] = {NodeAddr(1), NodeAddr(2), NodeAddr(1)};
  auto *mapP = new DataShipMapping(65536, 3, agents);
  ASSERT_NE(mapP, nullptr);
  ASSERT_FALSE(mapP->dsAgentListP.isNull());
  EXPECT_EQ(mapP->dsAgentListP.get()[2], NodeAddr(1));
  {
    // A slot count beyond what the pool hands out gets no array.
    DataShipMapping huge(65536, 0x80000000u, nullptr);
    EXPECT_TRUE(huge.dsAgentListP.isNull());
  }
  auto *mnP = new DataShipMetaNodeState;
  mnP->init();
  mnP->mnDSAgentMappingP = new DataShipMapping(65536, 2, nullptr);
  ASSERT_NE(mnP->mnDSAgentMappingP, nullptr);
  EXPECT_EQ(mnP->mnDSAgentMappingP->dsAgentListP.get()[1], NodeAddr(-1)) << "slots without a list name no node";
  ofP->mutex.acquire();
  ofP->dsOFState.dsMode = inDataShipping;
  ofP->dsOFState.dsAgentMapP = mapP;
  ofP->dsMNStateP = mnP;
  ofP->inodeLk.obj_status = LkObj::invalid;  // nothing read to write back
  ofP->cacheObjHoldM();
  ofP->mutex.release();
  EXPECT_GT(shSeg()->unpinnedMallocPool.bytesInUseByUse[muGeneral], inUse);

  ASSERT_EQ(RemoveOpenFile(ofP, 0), E_OK);
  EXPECT_EQ(ofP->cached, 0);
  EXPECT_TRUE(ofP->dsOFState.dsAgentMapP.isNull());
  EXPECT_EQ(ofP->dsMNStateP.get(), nullptr);
  EXPECT_EQ(shSeg()->unpinnedMallocPool.bytesInUseByUse[muGeneral], inUse) << "both mappings freed";
  ofP->mutex.acquire();
  ofP->cacheObjReleM();

  OpenFile *again = bind(630);
  EXPECT_EQ(again->dsOFState.dsMode, notDataShipping);
  EXPECT_EQ(again->dsMNStateP.get(), nullptr);
  unbind(again, false);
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
  fileLifeCalls.relinquishAttrByteRange = [](StripeGroup *sgP, const int32_t *inodesP) {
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

  xattrBatchRecordRefusedP = [] { return true; };
  for (int i = 0; i < 64; i++)
    removeFile(ino--, true);
  xattrBatchRecordRefusedP = nullptr;
  EXPECT_EQ(fileSystem.nXAttrBatch, 0) << "dropped at its size";
  removeFile(ino--, true);
  EXPECT_EQ(fileSystem.nXAttrBatch, 1);
  EXPECT_EQ(nCalls(), 1u);
  EXPECT_EQ(sg.useCount, usesBefore);
  resetFileLifeCalls();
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

// A new file passes over an older cached file whose removal would write
// it back and takes a clean one while the cache is less than a quarter
// over its limit; past that it takes the file due a write-back as well.
TEST_F(Stealing, ANewFileLeavesFilesDueAWriteBackToTheCleaners)
{
  std::vector<OpenFile *> v = bindHeld(780, 2);
  __atomic_store_n(&v[0]->metadata.inodeDirtyCount, 1u, __ATOMIC_SEQ_CST);
  const int32_t saved = g()->nCachedFiles;
  const int full = getEffFileCacheLimit();
  g()->nCachedFiles = full;
  std::vector<OpenFile *> w = bindHeld(790, 1);
  EXPECT_EQ(v[0]->cached, 1) << "the older file, due a write-back, kept";
  EXPECT_EQ(v[1]->cached, 0) << "the clean file stolen";
  EXPECT_EQ(g()->nCachedFiles, full) << "its count taken over";
  // The pass moved the file it kept to the tail: the new file is now the
  // oldest, and is due a write-back too.
  __atomic_store_n(&w[0]->metadata.inodeDirtyCount, 1u, __ATOMIC_SEQ_CST);
  g()->nCachedFiles = full + full / 4;
  std::vector<OpenFile *> x = bindHeld(800, 1);
  EXPECT_EQ(w[0]->cached, 0) << "the cache well over its limit: the oldest file stolen";
  EXPECT_EQ(v[0]->cached, 1);
  __atomic_store_n(&v[0]->metadata.inodeDirtyCount, 0u, __ATOMIC_SEQ_CST);
  __atomic_store_n(&w[0]->metadata.inodeDirtyCount, 0u, __ATOMIC_SEQ_CST);
  g()->nCachedFiles = saved;
  dropAll(v);
  dropAll(w);
  dropAll(x);
  EXPECT_EQ(g()->nCachedFiles, saved - 2);
  expectCharged(0, "all closed");
}

// A file cleaner answers the kernel first, writes back the oldest files
// onto the cleaners' lists up to their targets, steals once while the
// cache is still full, and stops; with no cleaner allowed, or nothing to
// clean, the worker answers as usual.
// Room for one file more is made only in a full cache, by one file
// stolen before the new one is bound: the binding then steals nothing.
TEST_F(Stealing, RoomForOneFileIsMadeOnlyInAFullCache)
{
  std::vector<OpenFile *> v = bindHeld(760, 3);
  const int32_t saved = g()->nCachedFiles;
  const int full = getEffFileCacheLimit();
  const int32_t steals = sg.nStealCreates;
  g()->nCachedFiles = full - 1;
  MakeRoomForOneFile();
  EXPECT_EQ(g()->nCachedFiles, full - 1) << "room enough: nothing stolen";
  for (OpenFile *ofP : v)
    EXPECT_EQ(ofP->cached, 1);
  g()->nCachedFiles = full;
  MakeRoomForOneFile();
  EXPECT_EQ(g()->nCachedFiles, full - 1);
  EXPECT_EQ(v[0]->cached, 0) << "the oldest file stolen";
  EXPECT_EQ(v[1]->cached, 1);
  EXPECT_EQ(v[2]->cached, 1);
  std::vector<OpenFile *> w = bindHeld(770, 1);
  EXPECT_EQ(g()->nCachedFiles, full);
  EXPECT_EQ(sg.nStealCreates, steals) << "the binding found room";
  EXPECT_EQ(v[1]->cached, 1);
  g()->nCachedFiles = saved;
  dropAll(v);
  dropAll(w);
  EXPECT_EQ(g()->nCachedFiles, saved - 3);
  expectCharged(0, "all closed");
}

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

// SMB accesses and oplocks of a file's instances on one node.  The test
// plays the module: a break (command 33) lowers the holder's oplock
// through the same update the module makes, unless the test scripts an
// answer; the oplock notification (117) and the close of an idle NFS open
// (97) are counted.
char smbBreakCookie[8];

class OpenInstancesSmb : public OpenInstances
{
 public:
  struct Break
  {
    OpenInstance *holderP;
    int target;
    int flags;
    bool fileLockedDuring;
    int readersDuring, writersDuring;
  };

  void SetUp() override
  {
    OpenInstances::SetUp();
    beforeSmb = fakeTransport.handler;
    fakeTransport.handler = [this](const FakeCall &c) -> int {
      if (c.cmd == 33)
        return moduleBreak(c);
      if (c.cmd == 117)
      {
        notifies++;
        return 0;
      }
      if (c.cmd == 97)
      {
        auto *oiP = static_cast<OpenInstance *>(sxPtr(static_cast<uint32_t>(c.w[0])));
        nfsCloses.push_back(oiP);
        if (onNfsClose)
          onNfsClose(oiP);
        return 0;
      }
      return beforeSmb ? beforeSmb(c) : 0;
    };
  }
  void TearDown() override
  {
    fakeTransport.handler = beforeSmb;
    OpenInstances::TearDown();
  }

  int moduleBreak(const FakeCall &c)
  {
    auto *holderP = static_cast<OpenInstance *>(sxPtr(static_cast<uint32_t>(c.w[1])));
    OpenFile *ofP = holderP->ofP.get();
    EXPECT_EQ(sxPtr(static_cast<uint32_t>(c.w[0])), &ofP->smbOpLkLk);
    breaks.push_back({holderP, static_cast<int>(c.w[2]), static_cast<int>(c.w[3]), ofP->mutex.isLockedByCaller(),
                      ofP->smbOpLkLk.nReaders, ofP->smbOpLkLk.nWriters});
    if (breakAnswer != 0)
      return breakAnswer;
    if (ofP->mutex.kAcquire() != E_OK)
      return E_DAEMON_DEATH;
    int32_t granted = -1;
    Errno err = ofP->smbOpLkLk.updateOplockM(holderP, -1, static_cast<int32_t>(c.w[2]), nullptr, &granted, 0);
    ofP->mutex.release();
    return err;
  }

  // An update under the file's mutex, with a break argument when an
  // oplock is asked for.
  static Errno update(OpenInstance *oiP, int32_t access, int32_t oplock, int32_t *grantedP = nullptr)
  {
    OpenFile *ofP = oiP->ofP.get();
    EXPECT_EQ(ofP->mutex.kAcquire(), E_OK);
    int32_t granted = -1;
    Errno err = ofP->smbOpLkLk.updateOplockM(oiP, access, oplock, oplock > 0 ? smbBreakCookie : nullptr, &granted, 0);
    ofP->mutex.release();
    if (grantedP != nullptr)
      *grantedP = granted;
    return err;
  }
  static Errno openFor(OpenInstance *oiP, int32_t access)
  {
    OpenFile *ofP = oiP->ofP.get();
    EXPECT_EQ(ofP->mutex.kAcquire(), E_OK);
    Errno err = ofP->smbOpLkLk.oplockOpenM(oiP, access);
    ofP->mutex.release();
    return err;
  }
  static Errno openNonBlocking(OpenInstance *oiP, int32_t access)
  {
    OpenFile *ofP = oiP->ofP.get();
    EXPECT_EQ(ofP->mutex.kAcquire(), E_OK);
    Errno err = ofP->smbOpLkLk.oplockOpenNonBlockingM(oiP, access);
    ofP->mutex.release();
    return err;
  }
  // nReaders, nWriters, nOplocksShared, nOplocksExclusive.
  static std::vector<int> counts(OpenFile *ofP)
  {
    const SMBOpLkLkObj &o = ofP->smbOpLkLk;
    return {o.nReaders, o.nWriters, o.nOplocksShared, o.nOplocksExclusive};
  }
  static void closeAll(OpenFile *ofP)
  {
    while (OpenInstance *oiP = ofP->firstoiP.get())
      (void)oiP->deleteOpenInstance();
  }

  std::function<int(const FakeCall &)> beforeSmb;
  std::vector<Break> breaks;
  int breakAnswer = 0;
  int notifies = 0;
  std::vector<OpenInstance *> nfsCloses;
  std::function<void(OpenInstance *)> onNfsClose;
};

TEST_F(OpenInstancesSmb, ALoneWritersExclusiveOplockIsBrokenToSharedByAReaderAndGoesWithItsClose)
{
  OpenFile *ofP = bind(500);
  OpenInstance *w = open(ofP);
  int32_t granted = -1;
  ASSERT_EQ(update(w, opAccessWrite, smbOplockExclusive, &granted), E_OK);
  EXPECT_EQ(granted, smbOplockExclusive);
  EXPECT_EQ(ofP->smbOpLkLk.eff_token_mode, lm_xw);
  EXPECT_EQ(counts(ofP), (std::vector<int>{0, 1, 0, 1}));
  EXPECT_TRUE(breaks.empty());

  // A second open for read breaks the writer down to shared first, with
  // the file's mutex released around the module's call.
  OpenInstance *r = open(ofP);
  ASSERT_EQ(openFor(r, opAccessRead), E_OK);
  ASSERT_EQ(breaks.size(), 1u);
  EXPECT_EQ(breaks[0].holderP, w);
  EXPECT_EQ(breaks[0].target, smbOplockShared);
  EXPECT_EQ(breaks[0].flags, 0);
  EXPECT_FALSE(breaks[0].fileLockedDuring);
  EXPECT_EQ(w->oplkMode, smbOplockShared);
  EXPECT_EQ(r->accMode, opAccessRead);
  EXPECT_EQ(r->oplkMode, smbOplockNone);
  EXPECT_EQ(counts(ofP), (std::vector<int>{1, 1, 1, 0}));

  // Lowering an oplock while the module has breaks in progress lets it
  // send its break message; with none in progress nothing is sent.
  ofP->nBreaksInProgress = 1;
  EXPECT_EQ(update(w, -1, -1), E_OK);
  EXPECT_EQ(notifies, 1);
  ofP->nBreaksInProgress = 0;
  EXPECT_EQ(update(w, -1, -1), E_OK);
  EXPECT_EQ(notifies, 1);

  // A change of the file through the reader's open makes it a writer and
  // breaks the other oplock to none, taking and giving back the mutex.
  breaks.clear();
  EXPECT_EQ(ofP->smbOpLkLk.oplockReadWrite(r, opAccessWrite), E_OK);
  EXPECT_FALSE(ofP->mutex.isLockedByCaller());
  ASSERT_EQ(breaks.size(), 1u);
  EXPECT_EQ(breaks[0].target, smbOplockNone);
  EXPECT_EQ(r->accMode, opAccessWrite);
  EXPECT_EQ(w->oplkMode, smbOplockNone);
  EXPECT_EQ(counts(ofP), (std::vector<int>{0, 2, 0, 0}));

  // The first writer's close takes its access out.
  EXPECT_EQ(update(w, -1, smbOplockExclusive), E_OK);
  EXPECT_EQ(w->oplkMode, smbOplockNone) << "another writer is open";
  w->deleteOpenInstance();
  EXPECT_EQ(counts(ofP), (std::vector<int>{0, 1, 0, 0}));
  // Alone now, the other writer gets exclusive; its close takes the
  // access and the oplock out and leaves the token.
  EXPECT_EQ(update(r, -1, smbOplockExclusive), E_OK);
  EXPECT_EQ(counts(ofP), (std::vector<int>{0, 1, 0, 1}));
  r->deleteOpenInstance();
  EXPECT_EQ(counts(ofP), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(ofP->smbOpLkLk.eff_token_mode, lm_xw);
  unbind(ofP, false);
}

TEST_F(OpenInstancesSmb, TheGrantedOplockIsWhatTheOtherOpensAllowAndBadRequestsChangeNothing)
{
  struct Case
  {
    const char *what;
    std::vector<int32_t> others;  // accesses of the other opens
    int32_t access, oplock;
    Errno want;
    int32_t granted;
  } cases[] = {
    {"a lone writer asks for exclusive", {}, opAccessWrite, smbOplockExclusive, E_OK, smbOplockExclusive},
    {"a reader asks for exclusive beside a reader", {opAccessRead}, opAccessRead, smbOplockExclusive, E_OK,
     smbOplockShared},
    {"a writer asks for shared beside a reader", {opAccessRead}, opAccessWrite, smbOplockShared, E_OK,
     smbOplockNone},
    {"a reader asks for shared beside a writer", {opAccessWrite}, opAccessRead, smbOplockShared, E_OK,
     smbOplockNone},
    {"an access out of range", {}, 3, smbOplockNone, E_INVAL, smbOplockNone},
    {"an oplock out of range", {}, opAccessRead, 3, E_INVAL, smbOplockNone},
    {"an oplock with access none", {}, opAccessNone, smbOplockShared, E_INVAL, smbOplockNone},
  };
  int ino = 510;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    OpenFile *ofP = bind(ino++);
    for (int32_t a : c.others)
      ASSERT_EQ(openFor(open(ofP), a), E_OK);
    OpenInstance *oiP = open(ofP);
    const std::vector<int> before = counts(ofP);
    int32_t granted = -1;
    EXPECT_EQ(update(oiP, c.access, c.oplock, &granted), c.want);
    EXPECT_EQ(granted, c.granted);
    EXPECT_EQ(oiP->oplkMode, c.granted);
    if (c.want != E_OK)
    {
      EXPECT_EQ(oiP->accMode, opAccessNone);
      EXPECT_EQ(counts(ofP), before);
    }
    closeAll(ofP);
    EXPECT_EQ(counts(ofP), (std::vector<int>{0, 0, 0, 0}));
    unbind(ofP, false);
  }
  // No oplock without a way to break it.
  OpenFile *ofP = bind(ino);
  OpenInstance *oiP = open(ofP);
  ASSERT_EQ(ofP->mutex.kAcquire(), E_OK);
  int32_t granted = -1;
  EXPECT_EQ(ofP->smbOpLkLk.updateOplockM(oiP, opAccessRead, smbOplockShared, nullptr, &granted, 0), E_INVAL);
  EXPECT_EQ(ofP->smbOpLkLk.updateOplockM(oiP, opAccessRead, smbOplockNone, nullptr, &granted, 1), E_INVAL)
    << "only an NFS instance asks asynchronously";
  EXPECT_EQ(ofP->smbOpLkLk.oplockOpenNonBlockingM(oiP, opAccessNone), E_INVAL);
  EXPECT_EQ(ofP->smbOpLkLk.acquireOplockTokenM(ofP, lm_ww, TM_OPLOCK_WRITER, 0), E_INVAL);
  ofP->mutex.release();
  EXPECT_EQ(counts(ofP), (std::vector<int>{0, 0, 0, 0}));
  closeAll(ofP);
  unbind(ofP, false);
}

TEST_F(OpenInstancesSmb, AFailedBreakLeavesTheNewOpenAsItWasAndTheHolderItsOplock)
{
  OpenFile *ofP = bind(520);
  OpenInstance *w = open(ofP);
  ASSERT_EQ(update(w, opAccessWrite, smbOplockExclusive), E_OK);
  OpenInstance *r = open(ofP);
  breakAnswer = E_IO;
  EXPECT_EQ(openFor(r, opAccessRead), E_IO);
  EXPECT_EQ(r->accMode, opAccessNone);
  EXPECT_EQ(w->oplkMode, smbOplockExclusive);
  EXPECT_EQ(counts(ofP), (std::vector<int>{0, 1, 0, 1}));
  closeAll(ofP);
  unbind(ofP, false);
}

TEST_F(OpenInstancesSmb, TheNonBlockingOpenNeverBreaksAndGivesWayToOplocksAndAShortToken)
{
  struct Case
  {
    const char *what;
    int32_t holderAccess, holderOplock;  // access none: no holder
    int token;
    int32_t access;
    Errno want;
  } cases[] = {
    {"read beside a shared oplock", opAccessRead, smbOplockShared, lm_xw, opAccessRead, E_OK},
    {"write beside a shared oplock", opAccessRead, smbOplockShared, lm_xw, opAccessWrite, E_WOULDBLOCK},
    {"read beside an exclusive oplock", opAccessWrite, smbOplockExclusive, lm_xw, opAccessRead, E_WOULDBLOCK},
    {"read with the token ro", opAccessNone, smbOplockNone, lm_ro, opAccessRead, E_OK},
    {"write with the token ro", opAccessNone, smbOplockNone, lm_ro, opAccessWrite, E_WOULDBLOCK},
  };
  int ino = 530;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    OpenFile *ofP = bind(ino++);
    if (c.holderAccess != opAccessNone)
    {
      OpenInstance *h = open(ofP);
      ASSERT_EQ(update(h, c.holderAccess, c.holderOplock), E_OK);
      ASSERT_EQ(h->oplkMode, c.holderOplock);
    }
    ofP->smbOpLkLk.setTokenModes(c.token);
    OpenInstance *oiP = open(ofP);
    const std::vector<int> before = counts(ofP);
    EXPECT_EQ(openNonBlocking(oiP, c.access), c.want);
    EXPECT_EQ(oiP->accMode, c.want == E_OK ? c.access : opAccessNone);
    if (c.want != E_OK)
    {
      EXPECT_EQ(counts(ofP), before);
    }
    EXPECT_TRUE(breaks.empty());
    ofP->smbOpLkLk.setTokenModes(lm_xw);
    closeAll(ofP);
    unbind(ofP, false);
  }
}

// The token a request needs, through the type's change-token callback,
// which here records what it is asked and grants it.
struct TokenAsk
{
  int mode, flags, effDuring;
};
std::vector<TokenAsk> tokenAsks;

TEST_F(OpenInstancesSmb, TheTokenAskedForFollowsTheLevelTheAccessAndTheTokenHeld)
{
  const ChangeTokenCallback saved = ObjTypeCallbackTab[objTypeSMBOpLk].changeToken;
  ObjTypeCallbackTab[objTypeSMBOpLk].changeToken = [](CacheObj *, LkObj *loP, int tm, int flags, int *) -> Errno {
    EXPECT_NE(loP->lock_state & lsAcqPend, 0u);
    tokenAsks.push_back({tm, flags, loP->eff_token_mode});
    loP->setTokenModes(tm);
    return E_OK;
  };
  struct Case
  {
    const char *what;
    int held;
    std::vector<int32_t> others;
    int32_t access, oplock;
    TokenAsk want;
    int32_t granted;
  } cases[] = {
    {"a lone writer asks for exclusive", lm_nl, {}, opAccessWrite, smbOplockExclusive,
     {lm_xw, TM_OPLOCK_WRITER | 0x02008000, lm_nl}, smbOplockExclusive},
    {"a writer asks for shared beside a reader", lm_ro, {opAccessRead}, opAccessWrite, smbOplockShared,
     {lm_wf, TM_OPLOCK_WRITER | 0x02008000, lm_ro}, smbOplockNone},
    {"a reader asks for shared with the token wf", lm_wf, {opAccessRead}, opAccessRead, smbOplockShared,
     {lm_rf, TM_OPLOCK_READER | 0x0d008000, lm_ro}, smbOplockShared},
    {"an open for read", lm_nl, {}, opAccessRead, smbOplockNone, {lm_ro, TM_OPLOCK_READER | 0x01008000, lm_nl},
     smbOplockNone},
    {"a lone writer asks for shared with the token wf", lm_wf, {}, opAccessWrite, smbOplockShared,
     {lm_wa, TM_OPLOCK_WRITER | 0x02008000, lm_wf}, smbOplockShared},
  };
  int ino = 540;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    OpenFile *ofP = bind(ino++);
    for (int32_t a : c.others)
    {
      OpenInstance *o = open(ofP);
      ASSERT_EQ(ofP->mutex.kAcquire(), E_OK);
      o->accMode = a;  // counted in as the token allowed it
      ofP->smbOpLkLk.nReaders += a == opAccessRead;
      ofP->smbOpLkLk.nWriters += a == opAccessWrite;
      ofP->mutex.release();
    }
    ofP->smbOpLkLk.setTokenModes(c.held);
    tokenAsks.clear();
    OpenInstance *oiP = open(ofP);
    int32_t granted = -1;
    EXPECT_EQ(update(oiP, c.access, c.oplock, &granted), E_OK);
    ASSERT_EQ(tokenAsks.size(), 1u);
    EXPECT_EQ(tokenAsks[0].mode, c.want.mode);
    EXPECT_EQ(tokenAsks[0].flags, c.want.flags);
    EXPECT_EQ(tokenAsks[0].effDuring, c.want.effDuring);
    EXPECT_EQ(granted, c.granted);
    EXPECT_EQ(ofP->smbOpLkLk.lock_state & lsAcqPend, 0u);
    ofP->smbOpLkLk.setTokenModes(lm_xw);
    closeAll(ofP);
    EXPECT_EQ(counts(ofP), (std::vector<int>{0, 0, 0, 0}));
    unbind(ofP, false);
  }
  ObjTypeCallbackTab[objTypeSMBOpLk].changeToken = saved;
}

TEST_F(OpenInstancesSmb, ARevokeBreaksWhatTheOtherNodeNeedsAndKeepsTheRest)
{
  struct Local
  {
    int32_t access, oplock;
  };
  struct Case
  {
    const char *what;
    std::vector<Local> local;
    int held, wanted;
    uint32_t reqFlags;
    int breakAnswer;
    int kept;
    size_t nBreaks;
    int target;
  } cases[] = {
    {"no local opener gives the token up", {}, lm_xw, lm_xw, 0, 0, lm_nl, 0, 0},
    {"a reading node breaks an exclusive oplock to shared", {{opAccessRead, smbOplockExclusive}}, lm_xw, lm_rf,
     TM_OPLOCK_READER, 0, lm_rf, 1, smbOplockShared},
    {"a writing node breaks every oplock", {{opAccessWrite, smbOplockExclusive}}, lm_xw, lm_wa, TM_OPLOCK_WRITER, 0,
     lm_wf, 1, smbOplockNone},
    {"an exclusive oplock that stays keeps the token", {{opAccessRead, smbOplockExclusive}}, lm_xw, lm_rf,
     TM_OPLOCK_READER, E_IO, lm_xw, 1, smbOplockShared},
    {"a shared oplock that stays keeps rf",
     {{opAccessRead, smbOplockShared}, {opAccessRead, smbOplockShared}},
     lm_xw,
     lm_wa,
     TM_OPLOCK_WRITER,
     E_IO,
     lm_rf,
     2,
     smbOplockNone},
    {"readers without oplocks keep ro", {{opAccessRead, smbOplockNone}}, lm_rf, lm_wa, TM_OPLOCK_WRITER, 0, lm_ro, 0,
     0},
  };
  int ino = 550;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    OpenFile *ofP = bind(ino++);
    for (const Local &l : c.local)
    {
      OpenInstance *o = open(ofP);
      int32_t granted = -1;
      ASSERT_EQ(update(o, l.access, l.oplock, &granted), E_OK);
      ASSERT_EQ(granted, l.oplock);
    }
    ofP->smbOpLkLk.setTokenModes(c.held);
    breaks.clear();
    breakAnswer = c.breakAnswer;
    RevokeParms parms{};
    parms.reqMode = c.wanted;
    parms.reqFlags = c.reqFlags;
    int kept = -1;
    ASSERT_EQ(ofP->mutex.kAcquire(), E_OK);
    EXPECT_EQ(SMBOpLkLkObj::token_revoke(ofP, &ofP->smbOpLkLk, &parms, &kept, nullptr), E_OK);
    ofP->mutex.release();
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(ofP->smbOpLkLk.eff_token_mode, c.kept);
    EXPECT_EQ(breaks.size(), c.nBreaks);
    const int localReaders = static_cast<int>(std::count_if(c.local.begin(), c.local.end(), [](const Local &l) {
      return l.access == opAccessRead;
    }));
    for (const Break &b : breaks)
    {
      EXPECT_EQ(b.target, c.target);
      EXPECT_EQ(b.flags, OPLOCK_BREAK_FOR_REVOKE);
      // The other node counts as an opener while the oplocks go.
      if (c.reqFlags & TM_OPLOCK_WRITER)
        EXPECT_EQ(b.writersDuring, static_cast<int>(c.local.size()) - localReaders + 1);
      else
        EXPECT_EQ(b.readersDuring, localReaders + 1);
    }
    EXPECT_EQ(ofP->smbOpLkLk.nReaders, localReaders) << "the revoke's own count is gone";
    breakAnswer = 0;
    ofP->smbOpLkLk.setTokenModes(lm_xw);
    closeAll(ofP);
    unbind(ofP, false);
  }
}

TEST_F(OpenInstancesSmb, AShareModeRevokeClosesAtMostOneIdleNfsOpenAndThenRefuses)
{
  struct Case
  {
    const char *what;
    int keep;
    int32_t ownDenies;  // of the NFS instances, not through the flagged request
    bool closeFrees;    // the module's close of the first NFS open gives its share back
    Errno want;
    size_t nCloses;
  } cases[] = {
    {"the held bits fit", 0x7F, 0, false, E_OK, 0},
    {"a close frees the way", 0x40, 0, true, E_OK, 1},
    {"flagged denies only", 0x40, 0, false, E_SHARE_CONFLICT, 1},
    {"a deny of an instance's own", 0x40, 1, false, E_SHARE_DENIED, 1},
  };
  int ino = 560;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    OpenFile *ofP = bind(ino++);
    LkObjSMB &lk = ofP->smbOpenLk;
    // Two idle NFS opens reading, each denying write A (the flagged
    // request unless the case says otherwise).
    for (int i = 0; i < 2; i++)
    {
      OpenInstance *o = open(ofP);
      o->flags |= OI_IS_NFS;
      o->SMBreadCount = 1;
      o->SMBdenyWACount = 1;
      o->SMBdenyFlaggedCount = 1 - c.ownDenies;
      o->SMBlockHeld = 1;
    }
    lk.readCount = 2;
    lk.denyWACount = 2;
    lk.SMBlockmode = 0x40 | 0x20 | 0x01;
    nfsCloses.clear();
    onNfsClose = [&lk, &c](OpenInstance *oiP) {
      if (!c.closeFrees)
        return;
      // The module closes the open: its share holds go.
      OpenFile *fP = oiP->ofP.get();
      ASSERT_EQ(fP->mutex.kAcquire(), E_OK);
      lk.readCount = 0;
      lk.denyWACount = 0;
      lk.SMBlockmode = 0;
      fP->mutex.release();
    };
    int keep = c.keep;
    ASSERT_EQ(ofP->mutex.kAcquire(), E_OK);
    EXPECT_EQ(SMBOpenLkObj::token_revoke(ofP, &lk, nullptr, &keep, nullptr), c.want);
    ofP->mutex.release();
    EXPECT_EQ(nfsCloses.size(), c.nCloses);
    if (c.nCloses != 0)
    {
      EXPECT_EQ(nfsCloses[0], ofP->firstoiP.get()) << "the first NFS open in the way";
    }
    // Their closes give the share holds back.
    if (c.closeFrees)
      for (OpenInstance *p = ofP->firstoiP.get(); p != nullptr; p = p->nextoiP.get())
        p->SMBreadCount = p->SMBdenyWACount = p->SMBdenyFlaggedCount = p->SMBlockHeld = 0;
    closeAll(ofP);
    EXPECT_EQ(lk.SMBlockmode, 0u);
    EXPECT_EQ(lk.readCount, 0);
    unbind(ofP, false);
  }
  onNfsClose = nullptr;
}

// The share-mode change of the SMB open lock on one node (the token
// covers every bit): what fits beside the other opens is granted and
// counted on the file and the instance, a conflict is refused at once.
TEST_F(OpenInstancesSmb, ShareModesAreGrantedBesideTheOtherOpensAndConflictsRefusedAtOnce)
{
  struct Case
  {
    const char *what;
    int held;          // the holder's modes, in order
    int holderWord;    // its own share word, as the module keeps it
    bool holderNfs;    // an idle NFS open
    bool closeFrees;   // the module's close of it gives its holds back
    bool askerIsHolder;
    int want;
    Errno rc;
    size_t nfsCloses;
  } cases[] = {
    {"write M against read, deny write M, no deny held", 0x50, 0x50, false, false, false, 0x62, E_SHARE_CONFLICT, 0},
    {"the holder's own deny", 0x51, 0x51, false, false, false, 0x62, E_SHARE_DENIED, 0},
    {"bits the asker alone holds", 0x62, 0x62, false, false, true, 0x50, E_OK, 0},
    {"another asker meets them", 0x62, 0x62, false, false, false, 0x50, E_SHARE_DENIED, 0},
    {"an idle NFS reader closed", 0x60, 0x60, true, true, false, 0x44, E_OK, 1},
    {"an idle NFS reader that stays", 0x60, 0x60, true, false, false, 0x44, E_SHARE_CONFLICT, 1},
    {"nothing in the way", 0x60, 0x60, false, false, false, 0x61, E_OK, 0},
  };
  int ino = 600;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    OpenFile *ofP = bind(ino++);
    LkObjSMB &lk = ofP->smbOpenLk;
    OpenInstance *holder = open(ofP);
    OpenInstance *asker = c.askerIsHolder ? holder : open(ofP);
    ASSERT_EQ(ofP->mutex.kAcquire(), E_OK);
    ASSERT_EQ(lk.SMBmodify_lock_pelix(ofP, lm_nl, c.held, 0, holder), E_OK);
    ofP->mutex.release();
    holder->shareResFlags = static_cast<uint32_t>(c.holderWord);
    holder->SMBlockHeld = asker->SMBlockHeld = 1;
    if (c.holderNfs)
      holder->flags |= OI_IS_NFS;
    nfsCloses.clear();
    onNfsClose = [&](OpenInstance *oiP) {
      if (!c.closeFrees)
        return;
      OpenFile *fP = oiP->ofP.get();
      ASSERT_EQ(fP->mutex.kAcquire(), E_OK);
      fP->smbOpenLk.SMBCloseM(oiP);
      fP->mutex.release();
    };
    const uint32_t before = lk.SMBlockmode;
    const int32_t askerReads = asker->SMBreadCount;
    int out = -1;
    ASSERT_EQ(ofP->mutex.kAcquire(), E_OK);
    EXPECT_EQ(lk.SMBchange_lock_pelix_m(ofP, lm_nl, c.want, &out, 0, asker, 0), c.rc);
    ofP->mutex.release();
    EXPECT_EQ(nfsCloses.size(), c.nfsCloses);
    if (c.rc == E_OK)
    {
      EXPECT_EQ(out, c.want);
      EXPECT_EQ(lk.SMBlockmode & static_cast<uint32_t>(c.want), static_cast<uint32_t>(c.want));
      EXPECT_EQ(asker->SMBreadCount, askerReads + ((c.want & 0x20) != 0 ? 1 : 0));
    }
    else
    {
      EXPECT_EQ(out, lm_nl);
      EXPECT_EQ(lk.SMBlockmode, before) << "a refusal changes nothing";
    }
    // Token only: the token covers the mode, the module takes it itself.
    ASSERT_EQ(ofP->mutex.kAcquire(), E_OK);
    EXPECT_EQ(lk.SMBchange_lock_pelix_m(ofP, lm_nl, 0x60, nullptr, 0, asker, 1), E_AGAIN);
    ofP->mutex.release();
    onNfsClose = nullptr;
    closeAll(ofP);
    EXPECT_EQ(lk.SMBlockmode, 0u);
    unbind(ofP, false);
  }
}

// The share mode a remove or rename holds: nothing for mode 0, taken once
// however often asked, refused at once beside an open that denies what it
// asks (13, its own deny), and given back whole, the instance's counts
// with the file's, so the instance's close finds nothing of it.
TEST_F(OpenInstancesSmb, TheShareModeOfARemoveIsTakenOnceAndGivenBackWhole)
{
  OpenFile *ofP = bind(660);
  LkObjSMB &lk = ofP->smbOpenLk;
  OpenInstance *remover = open(ofP);
  {
    NsShareLock share;
    EXPECT_EQ(share.take(ofP, 0, remover), E_OK);
    EXPECT_FALSE(share.held());
    EXPECT_EQ(share.take(ofP, 0x78, remover), E_OK);
    EXPECT_TRUE(share.held());
    EXPECT_EQ(share.take(ofP, 0x78, remover), E_OK);
    EXPECT_EQ(lk.readCount, 1);
    EXPECT_EQ(remover->SMBwriteACount, 1);
    share.release();
    EXPECT_FALSE(share.held());
    EXPECT_EQ(lk.SMBlockmode, 0u);
    EXPECT_EQ(remover->SMBreadCount + remover->SMBwriteMCount + remover->SMBwriteACount, 0);
  }
  OpenInstance *denier = open(ofP);
  ASSERT_EQ(ofP->mutex.kAcquire(), E_OK);
  ASSERT_EQ(lk.SMBmodify_lock_pelix(ofP, lm_nl, 0x62, 0, denier), E_OK);
  // As the module keeps an open's share state: its close gives it back.
  denier->SMBlockHeld = 1;
  denier->shareResFlags = 0x62;
  ofP->mutex.release();
  {
    NsShareLock share;
    EXPECT_EQ(share.take(ofP, 0x78, remover), E_SHARE_DENIED);
    EXPECT_FALSE(share.held());
    EXPECT_EQ(lk.SMBlockmode, 0x62u);
  }
  closeAll(ofP);
  unbind(ofP, false);
  // Out of scope without a release: the destructor gives it back.
  ofP = bind(661);
  {
    NsShareLock share;
    EXPECT_EQ(share.take(ofP, 0x78, nullptr), E_OK);
  }
  EXPECT_EQ(ofP->smbOpenLk.SMBlockmode, 0u);
  EXPECT_FALSE(nsShareModeValid(0x80));
  EXPECT_FALSE(nsShareModeValid(0x38));
  EXPECT_TRUE(nsShareModeValid(0x78));
  EXPECT_TRUE(nsShareModeValid(0));
  unbind(ofP, false);
}

// The designated-metanode check never waits when told not to: with a token
// change in progress it answers 54 and changes nothing.
TEST_F(OpenInstancesSmb, TheDesignatedMetanodeCheckAnswers54RatherThanWait)
{
  OpenFile *ofP = bind(662);
  ASSERT_EQ(ofP->mutex.kAcquire(), E_OK);
  ofP->mnodeLk.lock_state |= lsAcqPend;
  const uint64_t before = ofP->mnodeLk.lock_state;
  EXPECT_EQ(ofP->mnodeLk.designated_mnode_check_m(ofP, MN_CHECK_NO_WAIT, 0), E_WOULDBLOCK);
  EXPECT_EQ(ofP->mnodeLk.lock_state, before);
  ofP->mnodeLk.lock_state &= ~static_cast<uint64_t>(lsAcqPend);
  ofP->mutex.release();
  unbind(ofP, false);
}

// The counts behind the share word: a bit leaves with its last hold, a
// release of a bit not held stays at 0, and the printed state.
TEST_F(OpenInstancesSmb, ShareCountsAndTheirPrintedState)
{
  OpenFile *ofP = bind(650);
  LkObjSMB &lk = ofP->smbOpenLk;
  char buf[96];
  EXPECT_STREQ(lk.SMBlockStateToString(buf, sizeof buf), "[ (no locks) D: ]");
  lk.LockStateAcquire(0x60);
  lk.LockStateAcquire(0x60);
  lk.LockStateAcquire(0x41);
  EXPECT_STREQ(lk.SMBlockStateToString(buf, sizeof buf), "[ R(2) D: A(1) ]");
  lk.LockStateRelease(0x60);
  lk.LockStateRelease(0x44);  // deny read is not held
  EXPECT_EQ(lk.denyRCount, 0);
  EXPECT_EQ(lk.SMBlockmode, 0x61u);
  lk.LockStateRelease(0x61);
  EXPECT_EQ(lk.SMBlockmode, 0u);
  EXPECT_EQ(lk.readCount, 0);
  EXPECT_EQ(lk.denyWACount, 0);
  // A short buffer is cut, never overrun.
  lk.LockStateAcquire(0x7F);
  char small[8];
  EXPECT_STREQ(lk.SMBlockStateToString(small, sizeof small), "[ R(1) ");
  lk.LockStateRelease(0x7F);
  unbind(ofP, false);
}

}  // namespace
