// The open-file cache on a segment with the layer's global state: the
// table's sizes at start-up, this node's share of the cache, the flush
// flag of an open file between daemon threads, and an open file's SAN
// state in its dump.
#include <gtest/gtest.h>

#include <stdio.h>

#include <atomic>
#include <new>
#include <string>

#include "qx/classes/basic/HiResTime.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FluxarOpenFileState.h"
#include "qx/fs/tests/bufTestSupport.h"
#include "qx/stripe/sanMdcConfig.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "tests/support/Eventually.h"

namespace {

class OpenFileCacheState : public BufferCacheTest
{
 protected:
  FileHashTab *fileTable() const { return static_cast<FileHashTab *>(g()->OpenFileHTP.get()); }
  // An open file built as the cache builds one.
  OpenFile *newFile()
  {
    void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(OpenFile), mdShort, muGeneral, nullptr, "test file");
    auto *fP = new (p) OpenFile(47);  // "InodeCacheObj"
    fP->key = ObjKey{{1, 2, 200, 0}};
    return fP;
  }
  void dropFile(OpenFile *fP)
  {
    fP->~OpenFile();
    shSeg()->unpinnedMallocPool.shFree(fP, muGeneral);
  }
};

TEST_F(OpenFileCacheState, DefaultSizing)
{
  // maxFilesToCache 1000 and maxStatCache 4000 (the default: four times
  // the files).
  EXPECT_EQ(g()->fileCacheLimit, 1000);
  EXPECT_EQ(g()->statCacheLimit, 4000);
  FileHashTab *t = fileTable();
  EXPECT_EQ(t->nbuckets, 10000);
  EXPECT_EQ(t->maxCompact, 4000);
  EXPECT_EQ(t->maxDirCompact, 400);
  EXPECT_EQ(t->flushedDataTarget, 32);
  EXPECT_EQ(t->flushedInodeTarget, 32);
  EXPECT_EQ(t->maxFileCleaners, 8);
  EXPECT_EQ(t->nFileCleaners, 0);
}

TEST_F(OpenFileCacheState, ChangeMaxFilesToCache)
{
  FileHashTab *t = fileTable();
  struct Case
  {
    int q, stat, files, dataTarget, cleaners;
  } cases[] = {{50, 1500, 1000, 32, 8}, {10, 0, 500, 31, 8}, {100, 4000, 1000, 32, 8}};
  for (const Case &c : cases)
  {
    g()->applyFileCacheShare(c.q);
    EXPECT_EQ(g()->statCacheLimit, c.stat) << c.q;
    EXPECT_EQ(t->maxCompact, c.stat) << c.q;
    EXPECT_EQ(t->maxDirCompact, c.stat / 10) << c.q;
    EXPECT_EQ(g()->fileCacheLimit, c.files) << c.q;
    EXPECT_EQ(t->flushedDataTarget, c.dataTarget) << c.q;
    EXPECT_EQ(g()->flushedDataTarget, c.dataTarget) << c.q;
    EXPECT_EQ(t->maxFileCleaners, c.cleaners) << c.q;
  }
  // Below the cache's minimum the file count stays at the minimum.
  g()->fileCacheMin = 600;
  g()->applyFileCacheShare(10);
  EXPECT_EQ(g()->fileCacheLimit, 600);
}

TEST_F(OpenFileCacheState, FlushFlagWithoutWaitingOnAHeldFlag)
{
  OpenFile *fP = newFile();
  ASSERT_EQ(fP->AcquireFlushFlag(0, 1), E_OK);
  EXPECT_EQ(fP->inodeFlushFlag, 1);
  EXPECT_EQ(fP->inodeFlushHolder, LkObj::myWriterId());
  static std::atomic<int> got;
  got = -1;
  static OpenFile *fileP;
  fileP = fP;
  Job other([] {
    got = fileP->AcquireFlushFlag(0, 1);
    // The call took the mutex itself and gave it back.
    EXPECT_FALSE(fileP->mutex.isLockedByCaller());
  });
  ASSERT_NE(other.start(), nullptr);
  other.done.wait();
  EXPECT_EQ(got, E_WOULDBLOCK);
  EXPECT_EQ(fP->inodeFlushHolder, LkObj::myWriterId());
  // With the mutex held by the caller, it stays held.
  fP->mutex.acquire();
  fP->ReleaseFlushFlag(1);
  EXPECT_TRUE(fP->mutex.isLockedByCaller());
  EXPECT_EQ(fP->AcquireFlushFlag(1, 1), E_OK);
  EXPECT_TRUE(fP->mutex.isLockedByCaller());
  fP->mutex.release();
  fP->ReleaseFlushFlag(0);
  EXPECT_EQ(fP->inodeFlushFlag, 0);
  EXPECT_EQ(fP->inodeFlushHolder, 0);
  dropFile(fP);
}

TEST_F(OpenFileCacheState, FlushFlagReleaseWakesExactlyOneWaiter)
{
  OpenFile *fP = newFile();
  ASSERT_EQ(fP->AcquireFlushFlag(0, 0), E_OK);
  static std::atomic<int> holders;
  static std::atomic<int> goAhead;
  holders = 0;
  goAhead = 0;
  static OpenFile *fileP;
  fileP = fP;
  auto waiter = [] {
    EXPECT_EQ(fileP->AcquireFlushFlag(0, 0), E_OK);
    holders++;
    eventually([] { return goAhead.load() != 0; });
    fileP->ReleaseFlushFlag(0);
  };
  Job a(waiter), b(waiter);
  ASSERT_NE(a.start(), nullptr);
  ASSERT_NE(b.start(), nullptr);
  auto waiting = [fP] {
    fP->mutex.acquire();
    int w = fP->inodeFlushCond.waitCount;
    fP->mutex.release();
    return w;
  };
  ASSERT_TRUE(eventually([&] { return waiting() == 2; }));
  fP->ReleaseFlushFlag(0);
  ASSERT_TRUE(eventually([] { return holders.load() == 1; }));
  // The other one still waits.
  EXPECT_EQ(waiting(), 1);
  EXPECT_EQ(holders.load(), 1);
  goAhead = 1;
  a.done.wait();
  b.done.wait();
  EXPECT_EQ(holders.load(), 2);
  EXPECT_EQ(fP->inodeFlushFlag, 0);
  dropFile(fP);
}

TEST_F(OpenFileCacheState, FlushFlagMisuseStopsTheDaemon)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  OpenFile *fP = newFile();
  EXPECT_DEATH(fP->ReleaseFlushFlag(0), "inodeFlushFlag");
  ASSERT_EQ(fP->AcquireFlushFlag(0, 0), E_OK);
  // The holder waiting for itself.
  EXPECT_DEATH((void)fP->AcquireFlushFlag(0, 0), "inodeFlushHolder != ");
  fP->ReleaseFlushFlag(0);
  dropFile(fP);
}

// The open-file dump's SAN lines: the state by its name, and the file's
// instance with its open file, lease and whether the metanode counted it.
TEST_F(OpenFileCacheState, TheSanStateDumpShowsTheFilesInstance)
{
  OpenFile *fP = newFile();
  fP->sanOFState.init();
  EXPECT_EQ(capturedOutput([&] { fP->sanOFState.dump(); }), "  OpenFile Fluxar state: sanState 'noFluxarMDC'\n");
  void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(FluxarInstance), mdShort, muGeneral, nullptr, "test inst");
  ASSERT_NE(p, nullptr);
  auto *iP = new (p) FluxarInstance;
  iP->ofP = fP;
  iP->leaseExpiration = HiResTime(5000u, 0u);
  fP->sanOFState.sanState = inFluxarActiveMapState;
  fP->sanOFState.sanInstP = iP;
  fP->sanOFState.cntAdded = 1;
  char want[200];
  snprintf(want, sizeof want,
           "  OpenFile Fluxar state: sanState 'inFluxarActiveMapState'\n"
           "    FluxarInstance: sanInstP 0x%X ofP 0x%X lease 5000 cntAdded 1\n",
           addrLowWord(iP), addrLowWord(fP));
  EXPECT_EQ(capturedOutput([&] { fP->sanOFState.dump(); }), want);
  fP->sanOFState.init();
  EXPECT_EQ(fP->sanOFState.sanInstP.get(), nullptr);
  EXPECT_EQ(fP->sanOFState.cntAdded, 0);
  shSeg()->unpinnedMallocPool.shFree(p, muGeneral);
  dropFile(fP);
}

}  // namespace
