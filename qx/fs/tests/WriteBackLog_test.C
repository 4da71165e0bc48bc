// A sync of a file system whose recovery log lies on file-backed disks:
// the log is forced through its last record, and the tail moves to what
// the previous sync forced once that is half the log away, or to the end
// of the log when the log's descriptor is older than 120 seconds.
#include <gtest/gtest.h>
#include <string.h>

#include "qx/fs/FileSystem.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/SyncFS.h"
#include "qx/log/tests/logTestSupport.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/SharedSegment.h"

namespace {

HiResTime fakeNow;
void fakeClock(HiResTime *p)
{
  *p = fakeNow;
}

class WriteBackSyncLog : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    d.setUp();
    registerTestTypes();
    // The layer's global state as far as a sync uses it: its counters.
    void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(GlobalFS), mdShort, muGeneral, nullptr, "test gfs");
    ASSERT_NE(p, nullptr);
    memset(p, 0, sizeof(GlobalFS));
    gblFSP = static_cast<GlobalFS *>(p);
    savedClock = HiResTime::clockP;
    HiResTime::clockP = fakeClock;
    d.formatLog(4, {1});
    lf = openAppend(d.sg, d.logAddr({1}), 7);
    ASSERT_NE(lf, nullptr);
    d.sg->logFileP = lf;
    d.sg->fsP = &fs;
    lastUpdate = HiResTime(lf->descriptor.lastUpdateTime.seconds.get(), lf->descriptor.lastUpdateTime.nanoseconds.get());
    fakeNow = lastUpdate + HiResTime(10u, 0u);
  }
  void TearDown() override
  {
    HiResTime::clockP = savedClock;
    if (d.sg != nullptr)
    {
      d.sg->fsP = nullptr;
      d.sg->logFileP = nullptr;
    }
    if (lf != nullptr)
      closeLog(d.sg, lf);
    shSeg()->unpinnedMallocPool.shFree(gblFSP, muGeneral);
    gblFSP = nullptr;
    d.tearDown();
  }
  // Records until the last one lies at least `bytes` after the tail.
  int64_t appendPast(int64_t bytes)
  {
    int64_t lsn = 0;
    for (int i = 0; i < 5000 && (lsn == 0 || lsn - lf->getTail() < bytes); i++)
      lsn = appendTest(lf, SingleLogRec, 14, i, i);
    return lsn;
  }

  LogTestDisks d;
  LogFile *lf = nullptr;
  FileSystem fs;
  HiResTime lastUpdate;
  void (*savedClock)(HiResTime *) = nullptr;
};

TEST_F(WriteBackSyncLog, TheTailFollowsThePreviousSyncsForce)
{
  int64_t t0 = lf->getTail();
  int64_t l1 = appendPast(lf->getLogSize() / 2 + 512);
  ASSERT_GT(l1, 0);
  ASSERT_LT(lf->getForceLsn(), l1);

  // The first sync forces the log; nothing before the tail was forced by a
  // sync yet, so the tail stays.
  ASSERT_EQ(syncFS(d.sg, 0, nullptr, nullptr), E_OK);
  EXPECT_GE(lf->getForceLsn(), l1);
  EXPECT_EQ(fs.lastSyncLSN, static_cast<uint64_t>(l1));
  EXPECT_EQ(lf->getTail(), t0);

  // The second moves the tail up to what the first forced: more than half
  // the log lies between them.
  ASSERT_EQ(syncFS(d.sg, 0, nullptr, nullptr), E_OK);
  EXPECT_GT(lf->getTail(), l1 - 512);
  EXPECT_LE(lf->getTail(), l1);

  // A third finds the rest under half the log: the tail stays.
  int64_t t2 = lf->getTail();
  ASSERT_EQ(syncFS(d.sg, 0, nullptr, nullptr), E_OK);
  EXPECT_EQ(lf->getTail(), t2);
}

TEST_F(WriteBackSyncLog, AnOldDescriptorWrapsToTheEndOfTheLog)
{
  int64_t t0 = lf->getTail();
  appendPast(1000);
  fakeNow = lastUpdate + HiResTime(121u, 0u);
  ASSERT_EQ(syncFS(d.sg, 0, nullptr, nullptr), E_OK);
  EXPECT_GT(lf->getTail(), t0);
  EXPECT_EQ(lf->getTail(), lf->getNextLsn());
}

}  // namespace
