// The lock table of a namespace operation over files in the open-file
// cache with the real lock manager: ascending inode order, the locked
// front run kept and everything behind a gap taken again, duplicates and
// missing entries refused, eviction of the oldest transient entry, the
// deferred open instances, the raised lock of a retry, directories read
// under their lock, the pinned count, and threads locking overlapping
// sets in different orders.
#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "qx/fs/FileCache.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/LockTab.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/SMBOpLkLkObj.h"
#include "qx/fs/SnapCopyOnWrite.h"
#include "qx/fs/tests/openFileBindFixture.h"

namespace {

class LockTable : public OpenFileBind
{
 public:
  void SetUp() override
  {
    OpenFileBind::SetUp();
    sg.sgDesc.inodeSize = 512;
    // The module pairs every new instance with a record of its own.
    earlier = fakeTransport.handler;
    fakeTransport.handler = [this](const FakeCall &c) -> int {
      if (c.cmd != 72)
        return earlier ? earlier(c) : 0;
      auto *oiP = reinterpret_cast<OpenInstance *>(static_cast<uintptr_t>(c.arg));
      oiP->vinfoP = 0xE0000000u + 64u * static_cast<uint32_t>(++records);
      return 0;
    };
  }
  void TearDown() override
  {
    for (OpenFile *ofP : bound)
      unbind(ofP, false);
    GlobalFS *gP = g();
    while (OpenInstance *oiP = gP->freeOpenInstP.get())
    {
      gP->freeOpenInstP = oiP->nextoiP.get();
      delete oiP;
    }
    fakeTransport.handler = earlier;
    OpenFileBind::TearDown();
  }
  // Every file a test uses is bound first and taken out of the cache at
  // its end.
  OpenFile *use(int ino)
  {
    OpenFile *ofP = bind(ino);
    bound.push_back(ofP);
    return ofP;
  }
  std::vector<OpenFile *> bound;
  // A bound file whose inode is valid in memory: a regular file with one
  // link, or a directory.
  OpenFile *prepare(int ino, bool dir = false)
  {
    OpenFile *ofP = use(ino);
    CachedInodeHeader &h = ofP->metadata.inode;
    h.hdrComplete = civHeader;
    h.nlink = dir ? 2 : 1;
    h.mode = dir ? 040755 : 0100644;
    IB_status.set(h.statusLevel, INODE_USERFILE);
    h.generation = GenNum(7);
    ofP->metadata.filesetId = 0;
    return ofP;
  }
  std::vector<int> order(const LockTab &t) const
  {
    std::vector<int> v;
    for (int i = 0; i < t.nEntries; i++)
      v.push_back(t.entries[i]->fileId.inodeNum);
    return v;
  }
  std::function<int(const FakeCall &)> earlier;
  int records = 0;
};

OpenFile *const untouched = reinterpret_cast<OpenFile *>(uintptr_t{0x5A5A5A50});

TEST_F(LockTable, EntriesAreLockedInAscendingInodeOrderAndAGapIsTakenAgain)
{
  for (int ino : {3, 7, 9})
    use(ino);
  OpenFile *got[10] = {};
  LockTab t;
  for (int ino : {9, 3, 7})
    t.add(new FileLTE(uid(ino), nullptr, &got[ino], LK_NOWAIT), LockTab::addPermanent);

  // 7 is held elsewhere: the table stops there with 3 taken and 9 not
  // (9 before 7 would be out of order).
  FSOperation other;
  OpenFile *ofP = nullptr;
  ASSERT_EQ(other.createLockedFile(&sg, uid(7), 0, lm_xw, &ofP, nullptr, LK_NO_LX), E_OK);
  EXPECT_NE(t.lockAll(&sg), E_OK);
  EXPECT_EQ(order(t), (std::vector<int>{3, 7, 9}));
  EXPECT_EQ(t.entries[0]->locked, 1u);
  EXPECT_EQ(t.entries[1]->locked, 0u);
  EXPECT_EQ(t.entries[2]->locked, 0u);
  EXPECT_FALSE(inodeFree(3));
  EXPECT_TRUE(inodeFree(9)) << "nothing behind the busy file is locked";
  EXPECT_EQ(got[7], nullptr);
  other.relAllLocks();

  // The retry keeps the locked front and takes the rest in order.
  got[3] = untouched;
  ASSERT_EQ(t.lockAll(&sg), E_OK);
  EXPECT_EQ(got[3], untouched) << "the locked front run is not locked again";
  for (int ino : {3, 7, 9})
  {
    EXPECT_FALSE(inodeFree(ino)) << ino;
    EXPECT_EQ(t.lookup(ino)->opP->lockmode, lm_xw) << ino;
  }
  EXPECT_NE(got[7], nullptr);
  EXPECT_EQ(pinnedOpenFiles(), 3);

  // 7 given up: 3 stays, 9 (locked behind the gap) is released and taken
  // again after 7.
  t.lookup(7)->lrelease();
  got[3] = untouched;
  got[9] = untouched;
  ASSERT_EQ(t.lockAll(&sg), E_OK);
  EXPECT_EQ(got[3], untouched);
  EXPECT_NE(got[9], untouched) << "9 was locked again";
  // All locked: nothing is taken again.
  got[9] = untouched;
  ASSERT_EQ(t.lockAll(&sg), E_OK);
  EXPECT_EQ(got[9], untouched);

  t.releaseAll();
  EXPECT_EQ(t.nEntries, 0);
  EXPECT_EQ(pinnedOpenFiles(), 0);
  EXPECT_EQ(t.stealNeeded, 1u);
  for (int ino : {3, 7, 9})
    EXPECT_TRUE(inodeFree(ino)) << ino;
}

TEST_F(LockTable, DuplicateAndMissingEntriesAreRefusedBeforeAnyLock)
{
  use(20);
  use(21);
  use(-5);
  {
    LockTab t;
    t.add(new FileLTE(uid(21), nullptr, nullptr, 0), LockTab::addPermanent);
    t.add(new FileLTE(uid(20), nullptr, nullptr, 0), LockTab::addPermanent);
    t.add(new ReadLTE(uid(21), nullptr, nullptr, 0), LockTab::addTransient);
    EXPECT_EQ(t.lockAll(&sg), E_INVAL);
    EXPECT_TRUE(inodeFree(20));
    EXPECT_TRUE(inodeFree(21));
    t.releaseAll();
  }
  {
    LockTab t;
    t.add(new FileLTE(uid(20), nullptr, nullptr, 0), LockTab::addPermanent);
    t.add(nullptr, LockTab::addPermanent);  // an allocation that failed
    EXPECT_EQ(t.lockAll(&sg), E_NOMEM);
    EXPECT_TRUE(inodeFree(20));
    t.releaseAll();
  }
  // Signed order: a negative number sorts first and is not a duplicate.
  {
    LockTab t;
    t.add(new ReadLTE(uid(21), nullptr, nullptr, LK_NOWAIT), LockTab::addPermanent);
    t.add(new ReadLTE(uid(-5), nullptr, nullptr, LK_NOWAIT), LockTab::addPermanent);
    (void)t.lockAll(&sg);
    EXPECT_EQ(order(t), (std::vector<int>{-5, 21}));
    t.releaseAll();
  }
}

TEST_F(LockTable, AFullTableEvictsItsOldestTransientEntry)
{
  for (int i = 100; i <= 114; i++)
    use(i);
  LockTab t;
  for (int i = 0; i < 9; i++)
    t.add(new ReadLTE(uid(100 + i), nullptr, nullptr, 0), LockTab::addPermanent);
  t.add(new ReadLTE(uid(110), nullptr, nullptr, 0), LockTab::addTransient);
  t.add(new ReadLTE(uid(111), nullptr, nullptr, 0), LockTab::addPermanent);
  t.add(new ReadLTE(uid(112), nullptr, nullptr, 0), LockTab::addTransient);
  ASSERT_EQ(t.nEntries, MAX_LOCKTAB);
  ASSERT_EQ(t.lockAll(&sg), E_OK);
  EXPECT_FALSE(inodeFree(110));

  // The first transient goes, released; the later one stays.
  t.add(new ReadLTE(uid(113), nullptr, nullptr, 0), LockTab::addTransient);
  EXPECT_EQ(t.nEntries, MAX_LOCKTAB);
  EXPECT_EQ(t.lookup(110), nullptr);
  EXPECT_TRUE(inodeFree(110));
  ASSERT_NE(t.lookup(112), nullptr);
  EXPECT_EQ(t.lookup(112)->birthday, 11);
  EXPECT_EQ(t.lookup(113)->birthday, 12);
  t.add(new ReadLTE(uid(114), nullptr, nullptr, 0), LockTab::addTransient);
  EXPECT_EQ(t.lookup(112), nullptr);
  EXPECT_NE(t.lookup(113), nullptr);

  // Transients released, permanent entries kept.
  ASSERT_EQ(t.lockAll(&sg), E_OK);
  t.releaseTransients();
  EXPECT_TRUE(inodeFree(113));
  EXPECT_FALSE(inodeFree(100));
  t.releaseAll();

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
    {
      LockTab full;
      for (int i = 0; i <= MAX_LOCKTAB; i++)
        full.add(new ReadLTE(uid(200 + i), nullptr, nullptr, 0), LockTab::addPermanent);
    },
    "minBirthday != INT_MAX");
}

TEST_F(LockTable, ARaisedLockIsTakenAtTheNextLockAll)
{
  use(30);
  LockTab t;
  t.add(new DirLTE(uid(31), 1, lm_ro, nullptr, nullptr, 0), LockTab::addPermanent);
  t.add(new ReadLTE(uid(30), nullptr, nullptr, 0), LockTab::addPermanent);
  prepare(31, true);
  ASSERT_EQ(t.lockAll(&sg), E_OK);
  EXPECT_EQ(t.lookup(31)->opP->lockmode, lm_ro);
  EXPECT_EQ(t.upgradeLock(&sg, 32, lm_xw), E_INVAL);
  ASSERT_EQ(t.upgradeLock(&sg, 31, lm_xw), E_OK);
  EXPECT_EQ(t.lookup(31)->locked, 0u);
  EXPECT_TRUE(inodeFree(31));
  ASSERT_EQ(t.lockAll(&sg), E_OK);
  EXPECT_EQ(t.lookup(31)->opP->lockmode, lm_xw);
  EXPECT_EQ(t.lookup(30)->opP->lockmode, lm_ro);
  t.releaseAll();
}

TEST_F(LockTable, ADirectoryIsReadUnderItsLock)
{
  // A directory whose lock object is not valid yet: its first locker gets
  // lx, reads the inode and lowers the lock to the mode asked for.
  OpenFile *dirP = prepare(40, true);
  dirP->mutex.acquire();
  dirP->inodeLk.obj_status = LkObj::invalid;
  dirP->mutex.release();
  {
    OpenFile *got = untouched;
    LockTab t;
    t.add(new DirLTE(uid(40), 1, lm_ro, nullptr, &got, 0), LockTab::addPermanent);
    EXPECT_EQ(got, nullptr) << "the constructor clears the out-pointer";
    ASSERT_EQ(t.lockAll(&sg), E_OK);
    EXPECT_EQ(got, dirP);
    EXPECT_EQ(t.lookup(40)->opP->lockmode, lm_ro);
    t.releaseAll();
  }

  // Changed before the newest snapshot: its copy into the snapshot fails
  // (the copy into an existing snapshot is not built), and the entry ends
  // unlocked.
  sg.sgDesc.maxSGSnapId = 2;
  copyDataOnWriteAnswerP = [](StripeGroup *, const FileUID &, int, int64_t, int64_t) {
    return KovaErrno(ENOSYS);
  };
  {
    OpenFile *got = untouched;
    LockTab t;
    t.add(new DirLTE(uid(40), 1, lm_ro, nullptr, &got, 0), LockTab::addPermanent);
    EXPECT_EQ(t.lockAll(&sg), KovaErrno(ENOSYS));
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(t.lookup(40)->locked, 0u);
    EXPECT_TRUE(inodeFree(40));
    t.releaseAll();
  }
  copyDataOnWriteAnswerP = nullptr;
  sg.sgDesc.maxSGSnapId = 0;
  EXPECT_EQ(pinnedOpenFiles(), 0);
}

TEST_F(LockTable, DeferredInstancesAreDeletedWithNothingLockedAtTheTenth)
{
  std::vector<OpenFile *> files;
  for (int i = 0; i < MAX_OIDEFER; i++)
    files.push_back(prepare(300 + i));
  use(299);
  LockTab t;
  t.add(new FileLTE(uid(299), nullptr, nullptr, 0), LockTab::addPermanent);
  for (int i = 0; i < MAX_OIDEFER; i++)
  {
    OpenInstance *oiP = reinterpret_cast<OpenInstance *>(uintptr_t{1});
    t.add(InstLTE::ILTECreate(uid(300 + i), nullptr, 0, oiAffectedFile, &oiP, 0, 0), LockTab::addTransient);
    EXPECT_EQ(oiP, nullptr);
    ASSERT_EQ(t.lockAll(&sg), E_OK) << i;
    ASSERT_NE(oiP, nullptr);
    EXPECT_EQ(oiP->ofP.get(), files[i]);
    EXPECT_EQ(files[i]->openInstCount, 1);
    // Removed: the instance outlives its entry until the table deletes it.
    OpenInstance *made = oiP;
    t.del(300 + i);
    EXPECT_EQ(oiP, nullptr);
    EXPECT_EQ(t.nDefer, i + 1);
    EXPECT_EQ(t.deferredOI[i], made);
    EXPECT_EQ(files[i]->openInstCount, 1);
    EXPECT_TRUE(inodeFree(300 + i));
  }
  // The tenth makes the next lockAll release everything, delete them and
  // lock again.
  ASSERT_EQ(t.lockAll(&sg), E_OK);
  EXPECT_EQ(t.nDefer, 0);
  for (OpenFile *ofP : files)
    EXPECT_EQ(ofP->openInstCount, 0);
  EXPECT_FALSE(inodeFree(299));
  t.releaseAll();

  // An eleventh instance deferred before any lockAll is a fault of the
  // daemon's own code.
  for (int i = 0; i <= MAX_OIDEFER; i++)
    prepare(330 + i);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
    {
      LockTab many;
      OpenInstance *ois[MAX_OIDEFER + 1];
      for (int i = 0; i <= MAX_OIDEFER; i++)
        many.add(InstLTE::ILTECreate(uid(330 + i), nullptr, 0, oiAffectedFile, &ois[i], 0, 0),
                 LockTab::addTransient);
      if (many.lockAll(&sg) == E_OK)
        for (int i = 0; i <= MAX_OIDEFER; i++)
          many.del(330 + i);
    },
    "nDefer < MAX_OIDEFER");
}

TEST_F(LockTable, AnInstanceEntryKeepsItsInstanceAcrossARelockAndDeletesItAtTheEnd)
{
  OpenFile *ofP = prepare(320);
  OpenInstance *oiP = nullptr;
  LockTab t;
  t.add(InstLTE::ILTECreate(uid(320), nullptr, 9, oiAffectedFile, &oiP, 0, 0), LockTab::addPermanent);
  ASSERT_EQ(t.lockAll(&sg), E_OK);
  ASSERT_NE(oiP, nullptr);
  OpenInstance *first = oiP;
  EXPECT_EQ(ofP->lastAllocLsn, 9);
  EXPECT_EQ(t.lookup(320)->opP->lockmode, lm_xw);
  EXPECT_EQ(pinnedOpenFiles(), 0) << "an instance keeps its file; the entry pins nothing";

  // A retry's relock takes the file again for the same instance.
  ASSERT_EQ(t.upgradeLock(&sg, 320, lm_xw), E_OK);
  EXPECT_TRUE(inodeFree(320));
  ASSERT_EQ(t.lockAll(&sg), E_OK);
  EXPECT_EQ(oiP, first);
  EXPECT_EQ(oiP->ofP.get(), ofP);
  EXPECT_EQ(ofP->openInstCount, 1);
  EXPECT_FALSE(inodeFree(320));

  // The end of the table deletes the instance after every lock is gone.
  t.releaseAll();
  EXPECT_EQ(oiP, nullptr);
  EXPECT_EQ(ofP->openInstCount, 0);
  EXPECT_TRUE(inodeFree(320));
}

// What the module's break of an oplock in the way saw.
int oplockBreaks = 0;
bool heldDuringBreak = true;
Errno breakAnswer = E_OK;
const LockTab *breakingTable = nullptr;
char lockTabBreakCookie[8];

TEST_F(LockTable, AnOplockInTheWayIsBrokenWithNothingLockedAndTheTableLockedAgain)
{
  use(3);
  use(9);
  OpenFile *sevenP = prepare(7);
  // Another open of 7 holds an exclusive oplock; the module's break
  // (command 33) lowers it to what the table's open needs.
  auto fixtureHandler = fakeTransport.handler;
  fakeTransport.handler = [fixtureHandler](const FakeCall &c) -> int {
    if (c.cmd != 33)
      return fixtureHandler(c);
    oplockBreaks++;
    heldDuringBreak = false;
    for (int i = 0; i < breakingTable->nEntries; i++)
      heldDuringBreak = heldDuringBreak || breakingTable->entries[i]->locked != 0 ||
                        (breakingTable->entries[i]->opP != nullptr && breakingTable->entries[i]->opP->lockmode != lm_nl);
    if (breakAnswer != E_OK)
      return breakAnswer;
    auto *holderP = static_cast<OpenInstance *>(sxPtr(static_cast<uint32_t>(c.w[1])));
    OpenFile *ofP = holderP->ofP.get();
    EXPECT_EQ(ofP->mutex.kAcquire(), E_OK);
    int32_t granted = -1;
    Errno err = ofP->smbOpLkLk.updateOplockM(holderP, -1, static_cast<int32_t>(c.w[2]), nullptr, &granted, 0);
    ofP->mutex.release();
    return err;
  };
  OpenInstance *holderP = nullptr;
  ASSERT_EQ(NewOpenInstance(&holderP, sevenP, 0), E_OK);
  auto grantHolder = [&] {
    ASSERT_EQ(sevenP->mutex.kAcquire(), E_OK);
    int32_t granted = -1;
    EXPECT_EQ(sevenP->smbOpLkLk.updateOplockM(holderP, opAccessWrite, smbOplockExclusive, lockTabBreakCookie,
                                              &granted, 0),
              E_OK);
    EXPECT_EQ(granted, smbOplockExclusive);
    sevenP->mutex.release();
  };
  struct Case
  {
    Errno breakAnswer;
    Errno want;
  } cases[] = {{E_OK, E_OK}, {E_IO, E_IO}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.breakAnswer);
    grantHolder();
    oplockBreaks = 0;
    heldDuringBreak = true;
    breakAnswer = c.breakAnswer;
    OpenInstance *oiP = nullptr;
    LockTab t;
    t.add(new FileLTE(uid(9), nullptr, nullptr, 0), LockTab::addPermanent);
    t.add(InstLTE::ILTECreate(uid(7), nullptr, 0, oiAffectedFile, &oiP, 0, 0), LockTab::addPermanent);
    t.add(new FileLTE(uid(3), nullptr, nullptr, 0), LockTab::addPermanent);
    breakingTable = &t;
    EXPECT_EQ(t.lockAll(&sg), c.want);
    EXPECT_EQ(oplockBreaks, 1);
    EXPECT_FALSE(heldDuringBreak) << "the break is waited for with no file of the table locked";
    if (c.want == E_OK)
    {
      EXPECT_EQ(holderP->oplkMode, smbOplockNone);
      EXPECT_EQ(oiP->accMode, opAccessWrite);
      for (int ino : {3, 7, 9})
        EXPECT_FALSE(inodeFree(ino)) << ino;
    }
    else
    {
      EXPECT_EQ(holderP->oplkMode, smbOplockExclusive);
      for (int ino : {3, 7, 9})
        EXPECT_TRUE(inodeFree(ino)) << ino;
    }
    t.releaseAll();
  }
  breakAnswer = E_OK;
  // Opened to be removed by the one who asks to skip the check, or for
  // another purpose: no check, so no break.
  oplockBreaks = 0;
  {
    OpenInstance *oiP = nullptr;
    LockTab t;
    t.add(InstLTE::ILTECreate(uid(7), nullptr, 0, oiAffectedFile, &oiP, 1, 0), LockTab::addPermanent);
    EXPECT_EQ(t.lockAll(&sg), E_OK);
    t.releaseAll();
  }
  {
    OpenInstance *oiP = nullptr;
    LockTab t;
    t.add(InstLTE::ILTECreate(uid(7), nullptr, 0, oiOpenFile, &oiP, 0, 0), LockTab::addPermanent);
    EXPECT_EQ(t.lockAll(&sg), E_OK);
    t.releaseAll();
  }
  EXPECT_EQ(oplockBreaks, 0);
  EXPECT_EQ(holderP->oplkMode, smbOplockExclusive);
  (void)holderP->deleteOpenInstance();
  EXPECT_EQ(sevenP->smbOpLkLk.nWriters, 0);
  fakeTransport.handler = fixtureHandler;
}

TEST_F(LockTable, ThreadsLockingOverlappingFilesInAnyOrderNeverDeadlock)
{
  const std::vector<int> inodes = {3, 5, 7, 9, 11};
  for (int ino : inodes)
    use(ino);
  std::atomic<int> holders[12] = {};
  std::atomic<int> overlaps{0};
  std::atomic<int> failures{0};
  auto worker = [&](int seed) {
    std::vector<int> mine = inodes;
    for (int round = 0; round < 150; round++)
    {
      // Three of the five files, added in an order of this round.
      std::rotate(mine.begin(), mine.begin() + (seed + round) % 5, mine.end());
      if ((round + seed) % 2)
        std::reverse(mine.begin(), mine.end());
      LockTab t;
      for (int k = 0; k < 3; k++)
        t.add(new FileLTE(uid(mine[k]), nullptr, nullptr, 0), LockTab::addPermanent);
      if (t.lockAll(&sg) != E_OK)
      {
        failures++;
        t.releaseAll();
        continue;
      }
      for (int k = 0; k < 3; k++)
        if (holders[mine[k]].fetch_add(1) != 0)
          overlaps++;
      for (int k = 0; k < 3; k++)
        holders[mine[k]].fetch_sub(1);
      t.releaseAll();
    }
  };
  std::vector<std::unique_ptr<Job>> jobs;
  for (int s = 0; s < 4; s++)
    jobs.push_back(std::make_unique<Job>([&worker, s] { worker(s); }));
  for (auto &j : jobs)
    ASSERT_NE(j->start(), nullptr);
  for (auto &j : jobs)
    j->done.wait();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(overlaps.load(), 0) << "an xw lock was held twice";
  EXPECT_EQ(pinnedOpenFiles(), 0);
  for (int ino : inodes)
    EXPECT_TRUE(inodeFree(ino)) << ino;
}

}  // namespace
