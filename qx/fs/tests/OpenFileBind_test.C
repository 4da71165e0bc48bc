// Files in the open-file cache with the real lock manager: finding and
// locking a file, binding it (counted, or not for a quota file), an
// operation's file that cannot be bound, the stat cache round trip through
// the table and the kernel fetch's refusals.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/fs/CompactOpenFile.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/fetch-vfs/InodeFetch.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/tests/bufTestSupport.h"
#include "qx/fs/tests/openFileBindFixture.h"
#include "qx/kernext/kx.h"
#include "qx/lockmgr/BR/BRLock.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tm/ClientToken.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "qx/tasking/tests/fakeTransport.h"

namespace {

TEST_F(OpenFileBind, LockFileOfAnUnboundEntryWithoutCreateIsNoSuchFile)
{
  // Someone else's lookup made the entry and holds it, unbound.
  CacheObj *cP = nullptr;
  ASSERT_EQ(files()->lookupAndHold(&cP, keyOf(200), &sg, LO_CREAT), E_OK);
  cP->mutex.release();
  auto *entryP = static_cast<OpenFile *>(cP);
  EXPECT_EQ(entryP->getHoldCount(), 1);

  OpenFile *ofP = entryP;
  int got = lm_xw, dm = lm_xw;
  EXPECT_EQ(LockFile(&ofP, &sg, uid(200), 1, lm_ro, &got, &dm, 0), E_NOENT);
  EXPECT_EQ(ofP, nullptr);
  EXPECT_EQ(got, lm_nl);
  EXPECT_EQ(dm, lm_nl);
  // No lock and no extra hold left.
  EXPECT_EQ(entryP->inodeLk.lock_state, 0u);
  EXPECT_EQ(entryP->dmLk.lock_state, 0u);
  EXPECT_EQ(entryP->getHoldCount(), 1);

  // With create the same entry is locked, still unbound.
  EXPECT_EQ(LockFile(&ofP, &sg, uid(200), 0, lm_ro, &got, nullptr, LO_CREAT), E_OK);
  EXPECT_EQ(ofP, entryP);
  EXPECT_EQ(got, lm_lx);  // the inode is not valid yet
  EXPECT_TRUE(ofP->isNotCached());
  ofP->inodeLk.unlock_pelix(ofP, got);
  int inUse = files()->nRegularInUse;
  entryP->mutex.acquire();
  entryP->cacheObjReleM();
  EXPECT_EQ(files()->nRegularInUse, inUse - 1);
}

TEST_F(OpenFileBind, TheDmapiLockFollowsTheOperationContext)
{
  struct Case
  {
    int dmapi, context, opLockMode, wantDm;
  } cases[] = {
    {0, 8, 2, lm_nl},  // DMAPI disabled: none, whatever the access
    {1, 8, 2, lm_xw},
    {1, 8, 1, lm_wf},
    {1, 1, 1, lm_ro},
    {1, 2, 2, lm_nl},
    {1, 0, 0, lm_nl},  // no access kind: no DMAPI lock, no context needed
  };
  for (const Case &c : cases)
  {
    sg.dmapiEnabled = c.dmapi;
    setThreadOpContext(c.context);
    OpenFile *ofP = nullptr;
    int got = lm_nl, dm = -5;
    ASSERT_EQ(LockFile(&ofP, &sg, uid(201), c.opLockMode, lm_ro, &got, &dm, LO_CREAT), E_OK) << c.context;
    EXPECT_EQ(dm, c.wantDm) << c.dmapi << " " << c.context << " " << c.opLockMode;
    EXPECT_EQ(got, lm_lx);
    if (dm != lm_nl)
    {
      EXPECT_EQ(ofP->dmLk.get_obj_status(), LkObj::valid);
      ofP->dmLk.unlock_pelix(ofP, dm);
    }
    // The last unlock lets the unbound entry go.
    int inUse = files()->nRegularInUse;
    ofP->inodeLk.unlock_pelix(ofP, got);
    EXPECT_EQ(files()->nRegularInUse, inUse - 1);
  }
  // A busy inode without waiting: 54, and the DMAPI lock taken on the way
  // is given back.
  sg.dmapiEnabled = 1;
  setThreadOpContext(8);
  OpenFile *busyP = bind(203);
  {
    FSOperation holder;
    ASSERT_EQ(holder.CheckSGUse(&sg), E_OK);
    ASSERT_EQ(holder.getFileLock(busyP, lm_xw, 0, 0), E_OK);
    int holds = busyP->getHoldCount();
    OpenFile *ofP = busyP;
    int got = lm_xw, dm = lm_xw;
    EXPECT_EQ(LockFile(&ofP, &sg, uid(203), 1, lm_ro, &got, &dm, LK_NOWAIT), E_WOULDBLOCK);
    EXPECT_EQ(ofP, nullptr);
    EXPECT_EQ(got, lm_nl);
    EXPECT_EQ(dm, lm_nl);
    EXPECT_EQ(busyP->dmLk.lock_state, 0u);
    EXPECT_EQ(busyP->getHoldCount(), holds);
    holder.relAllLocks();
  }
  unbind(busyP, false);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setThreadOpContext(unknownOp);
  EXPECT_DEATH(
    {
      OpenFile *ofP = nullptr;
      int got = lm_nl;
      (void)LockFile(&ofP, &sg, uid(202), 1, lm_ro, &got, nullptr, LO_CREAT);
    },
    "context != unknownOp");
}

TEST_F(OpenFileBind, CreateLockedFileBindsOnceAndCountsTheFile)
{
  int before = g()->nCachedFiles;
  OpenFile *ofP = bind(300);
  ASSERT_NE(ofP, nullptr);
  EXPECT_EQ(ofP->cached, 1);
  EXPECT_EQ(ofP->fsP.get(), &fileSystem);
  EXPECT_EQ(fileSystem.openFileTailP.get(), ofP);
  EXPECT_EQ(ofP->getInodeNum(), 300u);
  EXPECT_EQ(g()->nCachedFiles, before + 1);
  EXPECT_EQ(ofP->notCounted, 0);
  // Bound, the file stays with its binding hold alone.
  EXPECT_EQ(ofP->getHoldCount(), 1);

  {
    FSOperation op;
    ASSERT_EQ(op.CheckSGUse(&sg), E_OK);
    OpenFile *againP = nullptr;
    uint32_t isNew = 9;
    ASSERT_EQ(op.createLockedFile(&sg, uid(300), 0, lm_xw, &againP, &isNew, 0), E_OK);
    EXPECT_EQ(againP, ofP);
    EXPECT_EQ(isNew, 0u);
    EXPECT_EQ(op.lockmode, lm_xw);
    // Another operation cannot have it without waiting.
    FSOperation other;
    ASSERT_EQ(other.CheckSGUse(&sg), E_OK);
    EXPECT_EQ(other.getFileLock(ofP, lm_xw, 0, LK_NOWAIT), E_WOULDBLOCK);
    EXPECT_EQ(other.lockmode, lm_nl);
    other.relAllLocks();
    // Handed out, the file stays locked for the caller.
    EXPECT_EQ(op.detachLockedFile(), ofP);
    EXPECT_EQ(op.lockmode, lm_nl);
    EXPECT_EQ(op.fsOfP, nullptr);
  }
  EXPECT_FALSE(inodeFree(300));
  ofP->inodeLk.unlock_pelix(ofP, lm_xw);
  EXPECT_TRUE(inodeFree(300));
  unbind(ofP, false);
  EXPECT_EQ(g()->nCachedFiles, before);
}

TEST_F(OpenFileBind, AFileLockChangesModeOrIsDroppedOnTheWay)
{
  OpenFile *ofP = bind(305);
  FSOperation a, b;
  ASSERT_EQ(a.CheckSGUse(&sg), E_OK);
  ASSERT_EQ(b.CheckSGUse(&sg), E_OK);
  ASSERT_EQ(a.getFileLock(ofP, lm_ro, 0, 0), E_OK);
  uint32_t dropped = 9;
  // Alone, the change needs no wait.
  ASSERT_EQ(a.changeFileLock(lm_xw, &dropped, 0), E_OK);
  EXPECT_EQ(dropped, 0u);
  EXPECT_EQ(a.lockmode, lm_xw);
  EXPECT_EQ(b.getFileLock(ofP, lm_ro, 0, LK_NOWAIT), E_WOULDBLOCK);
  ASSERT_EQ(a.changeFileLock(lm_ro, &dropped, 0), E_OK);
  EXPECT_EQ(a.lockmode, lm_ro);
  // Another reader: the change drops the lock, and the fresh request
  // that may not wait fails with no lock held.
  ASSERT_EQ(b.getFileLock(ofP, lm_ro, 0, 0), E_OK);
  EXPECT_EQ(a.changeFileLock(lm_xw, &dropped, LK_NOWAIT), E_WOULDBLOCK);
  EXPECT_EQ(dropped, 1u);
  EXPECT_EQ(a.lockmode, lm_nl);
  b.relAllLocks();
  a.relAllLocks();
  EXPECT_TRUE(inodeFree(305));
  unbind(ofP, false);
}

TEST_F(OpenFileBind, AFileThatCannotBeBoundLeavesNoLockBehind)
{
  sg.dmapiEnabled = 1;
  setThreadOpContext(8);
  createLockedFileInitHookP = [](OpenFile *) -> Errno { return KovaErrno(ENOMEM); };
  int inUse = files()->nRegularInUse;
  {
    FSOperation op;
    ASSERT_EQ(op.CheckSGUse(&sg), E_OK);
    OpenFile *ofP = nullptr;
    EXPECT_EQ(op.createLockedFile(&sg, uid(310), 2, lm_xw, &ofP, nullptr, 0), KovaErrno(ENOMEM));
    EXPECT_EQ(ofP, nullptr);
    EXPECT_EQ(op.fsOfP, nullptr);
    EXPECT_EQ(op.lockmode, lm_nl);
    EXPECT_EQ(op.dmLockMode, lm_nl);
  }
  createLockedFileInitHookP = nullptr;
  // Neither the inode lock nor the DMAPI lock stayed: the entry is gone
  // and both locks are free at once.
  EXPECT_EQ(files()->nRegularInUse, inUse);
  OpenFile *ofP = nullptr;
  int got = lm_nl, dm = lm_nl;
  ASSERT_EQ(LockFile(&ofP, &sg, uid(310), 2, lm_xw, &got, &dm, static_cast<int>(LO_CREAT) | static_cast<int>(LK_NOWAIT)), E_OK);
  EXPECT_EQ(dm, lm_xw);
  ofP->dmLk.unlock_pelix(ofP, dm);
  ofP->inodeLk.unlock_pelix(ofP, got);
}

TEST_F(OpenFileBind, AQuotaFileIsBoundUncountedWhenTheCacheIsFull)
{
  sg.quotaInodeNums[1] = 320;
  int full = getEffFileCacheLimit();
  int saved = g()->nCachedFiles;
  g()->nCachedFiles = full;
  OpenFile *quotaP = bind(320);
  EXPECT_EQ(g()->nCachedFiles, full);
  EXPECT_EQ(quotaP->notCounted, 1);
  // Any other file: nothing can be stolen (the quota file's inode is
  // locked), so it is counted above the limit.
  OpenFile *lockedP = nullptr;
  int lockedGot = lm_nl;
  ASSERT_EQ(LockFile(&lockedP, &sg, uid(320), 0, lm_ro, &lockedGot, nullptr, 0), E_OK);
  OpenFile *otherP = bind(321);
  lockedP->inodeLk.unlock_pelix(lockedP, lockedGot);
  EXPECT_EQ(g()->nCachedFiles, full + 1);
  EXPECT_EQ(otherP->notCounted, 0);
  // Leaving, only the counted one is uncounted.
  unbind(quotaP, false);
  EXPECT_EQ(g()->nCachedFiles, full + 1);
  unbind(otherP, false);
  EXPECT_EQ(g()->nCachedFiles, full);
  g()->nCachedFiles = saved;
}

// Quota numbers of 0 (a stripe group's start, before quotas are on) and
// -1 (the descriptor's "none") name no quota file: a file of inode 0 or
// any other is counted like every file when the cache is full.
TEST_F(OpenFileBind, QuotaNumbersOfNoFileMakeNoFileUncounted)
{
  const struct
  {
    int32_t nums[3];
    int ino;
    int notCounted;
  } cases[] = {
    {{0, 0, 0}, 0, 0},   {{-1, -1, -1}, 0, 0}, {{0, 0, 0}, 340, 0},
    {{0, 341, 0}, 341, 1}, {{-1, -1, 342}, 342, 1},
  };
  int full = getEffFileCacheLimit();
  int saved = g()->nCachedFiles;
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.ino);
    memcpy(sg.quotaInodeNums, c.nums, sizeof c.nums);
    g()->nCachedFiles = full;
    OpenFile *ofP = bind(c.ino);
    ASSERT_NE(ofP, nullptr);
    EXPECT_EQ(ofP->notCounted, c.notCounted) << c.nums[0] << " " << c.nums[1] << " " << c.nums[2];
    unbind(ofP, false);
  }
  sg.quotaInodeNums[0] = sg.quotaInodeNums[1] = sg.quotaInodeNums[2] = -1;
  g()->nCachedFiles = saved;
}

TEST_F(OpenFileBind, TheStatCacheKeepsTheHeaderAcrossCompactionAndExpansion)
{
  OpenFile *ofP = bind(330);
  CachedInodeHeader &h = ofP->metadata.inode;
  h.hdrComplete = civComplete;
  h.mode = 0100644;
  h.nlink = 3;
  h.fileSize = 123456;
  h.generation = GenNum(0x10007);
  h.objectVersion = 99;
  CachedInodeHeader before = h;
  ofP->vfsReference = 1;
  ofP->vfsAccess = 4242;
  int compactBefore = files()->nCompactInUse;
  unbind(ofP, true);
  EXPECT_EQ(files()->nCompactInUse, compactBefore + 1);

  // The lookup rebuilds the full file from the stat cache.
  OpenFile *backP = nullptr;
  int got = lm_nl;
  ASSERT_EQ(LockFile(&backP, &sg, uid(330), 0, lm_ro, &got, nullptr, LO_CREAT), E_OK);
  EXPECT_EQ(backP->vfsReference, 1);
  EXPECT_EQ(files()->nCompactInUse, compactBefore);
  const CachedInodeHeader &b = backP->metadata.inode;
  EXPECT_EQ(b.hdrComplete, civComplete);
  EXPECT_EQ(b.mode, before.mode);
  EXPECT_EQ(b.nlink, before.nlink);
  EXPECT_EQ(b.fileSize, before.fileSize);
  EXPECT_EQ(b.generation, before.generation);
  EXPECT_EQ(b.objectVersion, before.objectVersion);
  EXPECT_EQ(memcmp(&b, &before, sizeof b), 0);
  // Binding keeps the restored header.
  FSOperation op;
  ASSERT_EQ(op.CheckSGUse(&sg), E_OK);
  OpenFile *ofP2 = nullptr;
  uint32_t isNew = 0;
  backP->inodeLk.unlock_pelix(backP, got);
  ASSERT_EQ(op.createLockedFile(&sg, uid(330), 0, lm_ro, &ofP2, &isNew, 0), E_OK);
  EXPECT_EQ(isNew, 1u);
  EXPECT_EQ(ofP2->metadata.inode.fileSize, before.fileSize);
  op.relAllLocks();
  unbind(ofP2, false);
  // A retired entry forgets the header: a new file on reused memory
  // starts from nothing.
  OpenFile *freshP = bind(331);
  EXPECT_EQ(freshP->metadata.inode.hdrComplete, civNone);
  unbind(freshP, false);
}

TEST_F(OpenFileBind, TheModuleInodeIsDroppedOnlyWhenHeld)
{
  OpenFile *ofP = bind(340);
  EXPECT_EQ(ofP->invalidateVFSReference(0), E_OK);
  ofP->vfsReference = 1;
  EXPECT_EQ(ofP->invalidateVFSReference(0), E_OK);
  EXPECT_EQ(ofP->vfsReference, 0);
  unbind(ofP, false);
}

TEST_F(OpenFileBind, AKernelFetchRefusesWhatItCannotServe)
{
  OpenFile *ofP = bind(350);
  OpenFileReq req{};
  req.fileId = uid(350);
  req.lookupDetails[0] = -1;
  // A snapshot the file system does not know.
  req.fileId.snapId = 9;
  EXPECT_EQ(files()->fetch(ofP, objTypeInode, lm_ro, 0, &req, sizeof req), E_STALE);
  req.fileId.snapId = 0;
  // Not mounted here, or panicked.
  sg.fsP = nullptr;
  EXPECT_EQ(files()->fetch(ofP, objTypeInode, lm_ro, 0, &req, sizeof req), E_STALE);
  sg.fsP = &fileSystem;
  // The DMAPI object is locked for the module and made valid.
  EXPECT_EQ(files()->fetch(ofP, objTypeDMAPI, lm_ro, 0, nullptr, 0), E_OK);
  EXPECT_EQ(ofP->dmLk.get_obj_status(), LkObj::valid);
  ofP->dmLk.unlock_pelix(ofP, lm_ro);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)files()->fetch(ofP, objTypeInode, lm_ro, 0, &req, 24), "len == sizeof");
  unbind(ofP, false);

  // A write mode on a file of a snapshot: 314 with no lock left; the
  // entry was bound on the way.
  ASSERT_EQ(sg.sgDesc.snapDataP, nullptr);
  SGSnapData snapRecords[1];
  memset(static_cast<void *>(snapRecords), 0, sizeof snapRecords);
  sg.sgDesc.snapDataP = snapRecords;
  sg.sgDesc.maxSGSnapItems = 1;
  sg.sgDesc.nSGSnapItems = 1;
  SGSnapData &snap = snapRecords[0];
  snap.snapId = 9;
  snap.snapStatus = SnapValid;
  snap.snapMountId = 1;
  snap.snapXAttrFileInode = snap.snapUserQFInode = snap.snapGroupQFInode = snap.snapFilesetQFInode = -1;
  CacheObj *cP = nullptr;
  ASSERT_EQ(files()->lookupAndHold(&cP, keyOf(352, 9), &sg, LO_CREAT), E_OK);
  cP->mutex.release();
  auto *snapFileP = static_cast<OpenFile *>(cP);
  req.fileId = uid(352, 9);
  EXPECT_EQ(files()->fetch(snapFileP, objTypeInode, lm_xw, 0, &req, sizeof req), E_SNAPSHOT_CHANGE);
  EXPECT_EQ(snapFileP->inodeLk.lock_state, 0u);
  EXPECT_EQ(snapFileP->cached, 1);
  snapFileP->mutex.acquire();
  snapFileP->cacheObjReleM();
  unbind(snapFileP, false);
  sg.sgDesc.snapDataP = nullptr;
  sg.sgDesc.maxSGSnapItems = sg.sgDesc.nSGSnapItems = 0;
}

// The file system's own files are never the kernel's: the module's lookup
// of one gets no entry and its fetch of one already bound (as the daemon
// binds them for itself) gets no lock, both 214.  The root, user files and
// the quota files (regular files of the root directory) are served.  The
// attribute file's entry is handed out, its inode only to the module's
// attribute reader, which gets no other file.
TEST_F(OpenFileBind, TheKernelGetsNoneOfTheFileSystemsOwnFiles)
{
  StripeGroupDesc &d = sg.sgDesc;
  SGPoolData pools[3];
  memset(static_cast<void *>(pools), 0, sizeof pools);
  pools[0].poolStatus = PoolValid;
  pools[0].allocMapInode = 1;
  pools[0].allocSumInode = -1;
  pools[1].poolStatus = PoolBeingAdded;
  pools[1].allocMapInode = 7;
  pools[1].allocSumInode = 12;
  // A slot not in use names nothing.
  pools[2].allocMapInode = 13;
  d.poolDataP = pools;
  d.maxSGPoolItems = 3;
  d.nReservedInodes = 6;
  d.xAttrFileInode = 5;
  d.filesetMetadataFileInode = 8;
  d.policyInode = 9;
  d.userQFInode = 10;
  struct Case
  {
    uint32_t ino;
    Errno want;
  } cases[] = {
      {0, E_VALIDATE},  {1, E_VALIDATE},  {2, E_VALIDATE},  {4, E_VALIDATE},   {5, E_OK},
      {7, E_VALIDATE},  {8, E_VALIDATE},  {9, E_VALIDATE},  {12, E_VALIDATE},  {0xFFFFFFFFu, E_VALIDATE},
      {3, E_OK},        {6, E_OK},        {10, E_OK},       {13, E_OK},        {400, E_OK},
  };
  auto *tableP = static_cast<FileHashTab *>(files());
  for (const Case &c : cases)
    EXPECT_EQ(tableP->kernelKeyRefusal(keyOf(static_cast<int>(c.ino)), &sg), c.want) << c.ino;

  OpenFile *ofP = bind(9);
  OpenFileReq req{};
  req.fileId = uid(9);
  EXPECT_EQ(files()->fetch(ofP, objTypeInode, lm_ro, 0, &req, sizeof req), E_VALIDATE);
  EXPECT_EQ(files()->fetch(ofP, objTypeDMAPI, lm_ro, 0, nullptr, 0), E_VALIDATE);
  EXPECT_TRUE(inodeFree(9));
  EXPECT_NE(ofP->dmLk.get_obj_status(), LkObj::valid);
  // Not for the attribute reader either.
  req.purpose = kFetchForAttrReader;
  EXPECT_EQ(files()->fetch(ofP, objTypeInode, lm_ro, 0, &req, sizeof req), E_VALIDATE);
  EXPECT_TRUE(inodeFree(9));
  unbind(ofP, false);
  // The attribute file: only for its reader, and never its DMAPI lock.
  ofP = bind(5);
  req = OpenFileReq{};
  req.fileId = uid(5);
  EXPECT_EQ(files()->fetch(ofP, objTypeInode, lm_ro, 0, &req, sizeof req), E_VALIDATE);
  EXPECT_EQ(files()->fetch(ofP, objTypeDMAPI, lm_ro, 0, nullptr, 0), E_VALIDATE);
  EXPECT_TRUE(inodeFree(5));
  req.purpose = kFetchForAttrReader;
  EXPECT_NE(files()->fetch(ofP, objTypeInode, lm_ro, 0, &req, sizeof req), E_VALIDATE);
  unbind(ofP, false);
  // A user file is not the attribute reader's.
  ofP = bind(400);
  req = OpenFileReq{};
  req.fileId = uid(400);
  req.purpose = kFetchForAttrReader;
  EXPECT_EQ(files()->fetch(ofP, objTypeInode, lm_ro, 0, &req, sizeof req), E_VALIDATE);
  unbind(ofP, false);

  d.poolDataP = nullptr;
  d.maxSGPoolItems = 0;
  d.nReservedInodes = 0;
  d.xAttrFileInode = d.filesetMetadataFileInode = d.policyInode = d.userQFInode = -1;
}

// A compacted file's kernel inode.  Compacting a directory has the module
// drop what it caches under it; the stat cache lets its oldest entry go
// only once the kernel gave up its inode, and keeps an entry whose inode
// the kernel still uses (16).
TEST_F(OpenFileBind, TheStatCacheLetsAnEntryGoOnlyOnceTheKernelGaveUpItsInode)
{
  struct Sent
  {
    FileUID id;
    int flags;
  };
  static std::vector<Sent> sent;
  static int answer;
  sent.clear();
  answer = 0;
  auto before = fakeTransport.handler;
  fakeTransport.handler = [before](const FakeCall &c) -> int {
    if (c.cmd != 69)
      return before ? before(c) : 0;
    sent.push_back({*reinterpret_cast<const FileUID *>(c.w[1]), static_cast<int>(c.w[2])});
    return answer;
  };
  auto compacted = [&](int ino, uint32_t mode) {
    OpenFile *ofP = bind(ino);
    CachedInodeHeader &h = ofP->metadata.inode;
    h.hdrComplete = civHeader;
    h.mode = mode;
    h.nlink = 1;
    h.generation = GenNum(0x10007);
    h.filesetId = 3;
    ofP->vfsReference = 1;
    unbind(ofP, true);
  };

  compacted(370, 040755);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].flags, 0x20000);
  EXPECT_EQ(sent[0].id.inodeNum, 370);

  compacted(371, 0100644);
  const int inUse = files()->nCompactInUse;
  const int savedMax = files()->maxCompact;
  // One entry too many: the next full file to leave takes the place of
  // the oldest compacted one.
  files()->maxCompact = inUse - 1;
  for (int busy : {1, 0})
  {
    SCOPED_TRACE(busy ? "the kernel still uses the inode" : "the kernel gives it up");
    sent.clear();
    answer = busy ? EBUSY : 0;
    // The object comes off the free list, where the compacted files'
    // full objects went: it names no inode of the kernel's.
    OpenFile *ofP = bind(busy ? 372 : 373);
    EXPECT_EQ(ofP->vfsReference, 0);
    unbind(ofP, false);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].flags, 0x100000 | 0x30003);
    EXPECT_EQ(sent[0].id.inodeNum, 371);
    EXPECT_EQ(sent[0].id.gen.get(), 0x10007u);
    EXPECT_EQ(sent[0].id.snapId, 0);
    EXPECT_EQ(sent[0].id.filesetId, 3);
    EXPECT_EQ(files()->nCompactInUse, busy ? inUse : inUse - 1);
  }
  files()->maxCompact = savedMax;
  fakeTransport.handler = before;
}

// Byte ranges of an operation on a file (no token domain: no range token
// is asked for).  It holds one block's range at a time: a second
// block wanting one is 240 with nothing taken; a release that keeps the
// range keeps the slot; after lockRange(xw) the whole file's range covers
// every block and none takes a range of its own.
TEST_F(OpenFileBind, AnOperationHoldsOneBlockRangeAtATimeOrTheWholeFiles)
{
  OpenFile *realP = bind(380);
  realP->metadata.dataBytesPerFileBlock = 4096;
  // Blocks 30 to 32 of the file cached, as the file binds them.
  OpenFile *skeletonP = fileP;
  fileP = realP;
  BufferDesc *b[3] = {bound(30), bound(31), bound(32)};
  fileP = skeletonP;
  {
    FSOperation op;
    ASSERT_EQ(op.CheckSGUse(&sg), E_OK);
    ASSERT_EQ(op.acquireBuffer(30, lm_ro, realP, fsoRangeRo), E_OK);
    EXPECT_EQ(op.nRangesLocked, 1);
    EXPECT_EQ(op.acquireBuffer(31, lm_ro, realP, fsoRangeRo), E_NEED_RANGE);
    EXPECT_EQ(op.nBuffs, 1);
    EXPECT_EQ(op.nRangesLocked, 1);
    // Released with its range kept: the slot stays, with the range.
    op.releaseBuffer(30, 0, lm_nl, 1);
    EXPECT_EQ(op.nBuffs, 1);
    EXPECT_EQ(op.nRangesLocked, 1);
    EXPECT_EQ(op.bufLock, lm_nl);

    ASSERT_EQ(op.lockRange(br_xw), E_OK);
    EXPECT_EQ(op.nBuffs, 0);
    EXPECT_EQ(op.nRangesLocked, 0);
    EXPECT_EQ(op.brLock, br_xw);
    for (int64_t n : {30, 31, 32})
    {
      ASSERT_EQ(op.acquireBuffer(n, lm_ro, realP, fsoRangeXw), E_OK) << n;
      EXPECT_EQ(op.nRangesLocked, 0) << n;
    }
    EXPECT_EQ(op.nBuffs, 3);
    op.relAllBuffers(0);
    EXPECT_EQ(op.nBuffs, 0);
    EXPECT_EQ(op.brLock, br_nl);
  }
  // The descriptors leave the file as its cleaning takes them off.
  for (BufferDesc *d : b)
  {
    realP->mutex.acquire();
    BufferDesc *nextP = d->nextBgOnOpenFileP.get();
    BufferDesc *prevP = d->prevBgOnOpenFileP.get();
    if (prevP != nullptr)
      prevP->nextBgOnOpenFileP = nextP;
    else
      realP->firstBufferP = nextP;
    if (nextP != nullptr)
      nextP->prevBgOnOpenFileP = prevP;
    d->nextBgOnOpenFileP = nullptr;
    d->prevBgOnOpenFileP = nullptr;
    realP->mutex.release();
    d->mutex.acquire();
    d->cached = 0;
    d->ofP = nullptr;
    __atomic_sub_fetch(&g()->nCachedBufferDescs, 1, __ATOMIC_SEQ_CST);
    d->cacheObjReleM();  // the binding's hold
    release(d);          // the caller's
  }
  EXPECT_TRUE(realP->brl.heldListHeadPP[BRLock::ro].isNull() && realP->brl.heldListHeadPP[BRLock::xw].isNull())
      << "every range given back";
  unbind(realP, false);
}
}  // namespace
