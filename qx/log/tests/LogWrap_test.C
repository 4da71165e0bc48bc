// Log space on disks that are regular files: reservations, wraps, the tail
// in the descriptors, the wrap helpers, and the displays.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "qx/log/tests/logTestSupport.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "tests/support/Eventually.h"

void LogSpoolSize(int64_t bytes, int64_t *valueP, const char **suffixP);

namespace {

class LogWrapTest : public ::testing::Test
{
 protected:
  void SetUp() override { d.setUp(); }
  void TearDown() override { d.tearDown(); }

  LogFileDescriptor onDisk(int disk, int copy)
  {
    std::string s = d.readSectors(disk - 1, kLogStart + 1 + copy, 1);
    LogFileDescriptor out;
    memcpy(static_cast<void *>(&out), s.data(), sizeof out);
    return out;
  }

  LogTestDisks d;
};

TEST_F(LogWrapTest, BlockingAppendsFromThreeThreadsGoRoundTheRing)
{
  d.formatLog(4, {1, 2});
  LogFile *lf = openAppend(d.sg, d.logAddr({1, 2}), 7);
  ASSERT_NE(lf, nullptr);
  int64_t startTail = lf->getTail();
  // Several ring lengths of 13392 bytes in records of 8 bytes.
  const int perThread = 6000;
  std::vector<std::unique_ptr<Job>> jobs;
  std::vector<std::vector<int64_t>> lsns(3);
  for (int t = 0; t < 3; t++)
  {
    jobs.push_back(std::make_unique<Job>([lf, t, &lsns] {
      for (int i = 0; i < perThread; i++)
        lsns[t].push_back(appendTest(lf, SingleLogRec, 14, t, i));
    }));
    ASSERT_NE(jobs.back()->start(), nullptr);
  }
  for (auto &j : jobs)
    j->done.wait();
  for (auto &v : lsns)
    for (size_t i = 1; i < v.size(); i++)
      ASSERT_GT(v[i], v[i - 1]);
  // The last appends may have started a wrap in the background: the tail
  // moves on (and its descriptor is written) until that wrap ends, so the
  // figures are read once no wrap runs and no helper works on this log.
  ASSERT_TRUE(eventually([&] {
    lf->mutex.acquire();
    const bool idle = !lf->logWrapActive && !lf->backgroundLogWrapStarted && !lf->setTailInProgress;
    lf->mutex.release();
    return idle;
  }));
  LWH.waitNotHelping(lf);
  int64_t tail = lf->getTail();
  EXPECT_GT(tail, startTail + 2 * 27 * 512);
  // The tail is on disk with its ring index.
  LogFileDescriptor desc = onDisk(1, lf->whichDesc);
  EXPECT_EQ(static_cast<int64_t>(desc.tailLsn.get()), tail);
  EXPECT_EQ(static_cast<int>(desc.tailSectorOffset.get()), static_cast<int>(((tail - startTail) / 512) % 27));
  EXPECT_GT(lf->nLogWrapThread + lf->nLogWrapWaiters, 0);
  closeLog(d.sg, lf);
}

TEST_F(LogWrapTest, TheTailMovesOnDiskAndFreesSpacePerSector)
{
  d.formatLog(4, {1});
  LogFile *lf = openAppend(d.sg, d.logAddr({1}), 7);
  ASSERT_NE(lf, nullptr);
  int64_t t0 = lf->getTail();
  for (int i = 0; i < 200; i++)
    appendTest(lf, SingleLogRec, 14, i, i);
  int freeBefore = lf->nBytesFree;
  // Three sectors on: 3 x 496 bytes freed; one replica writes the copies
  // in turn.
  int copy = lf->whichDesc;
  ASSERT_EQ(lf->advanceLogTail(t0 + 3 * 512), E_OK);
  EXPECT_EQ(lf->nBytesFree, freeBefore + 3 * 496);
  EXPECT_EQ(static_cast<int64_t>(onDisk(1, copy).tailLsn.get()), t0 + 3 * 512);
  EXPECT_EQ(onDisk(1, copy).tailSectorOffset.get(), 3u);
  EXPECT_EQ(lf->whichDesc, 1 - copy);
  // At or below the tail: nothing written.
  LogFileDescriptor other = onDisk(1, 1 - copy);
  ASSERT_EQ(lf->advanceLogTail(t0 + 512), E_OK);
  EXPECT_EQ(onDisk(1, 1 - copy).tailLsn.get(), other.tailLsn.get());
  // Zero moves it to the end of the log (after forcing the records).
  ASSERT_EQ(lf->advanceLogTail(0), E_OK);
  EXPECT_EQ(lf->getTail(), lf->getNextLsn());
  EXPECT_EQ(static_cast<int64_t>(onDisk(1, 1 - copy).tailLsn.get()), lf->getTail());
  EXPECT_EQ(lf->getForceLsn(), lf->getLastLsn());
  EXPECT_EQ(lf->nBytesFree, 27 * 496 - static_cast<int>(lf->getNextLsn() % 512 - 16));
  closeLog(d.sg, lf);
}

TEST_F(LogWrapTest, TwoWrapRequestsAtOnceMakeOneWrap)
{
  d.formatLog(4, {1});
  LogFile *lf = openAppend(d.sg, d.logAddr({1}), 7);
  ASSERT_NE(lf, nullptr);
  for (int i = 0; i < 100; i++)
    appendTest(lf, SingleLogRec, 14, i, i);
  int wrapsBefore = LWH.nLogWraps;
  Latch go;
  std::vector<std::unique_ptr<Job>> jobs;
  for (int t = 0; t < 2; t++)
  {
    jobs.push_back(std::make_unique<Job>([lf, &go] {
      go.wait();
      lf->mutex.acquire();
      EXPECT_EQ(lf->wrapLogInternal(LogFile::wrapWaiter, 0), E_OK);
      lf->mutex.release();
    }));
    ASSERT_NE(jobs.back()->start(), nullptr);
  }
  go.open();
  for (auto &j : jobs)
    j->done.wait();
  EXPECT_EQ(LWH.nLogWraps - wrapsBefore, 1);
  EXPECT_EQ(lf->nLogWrapWaiters, 2);
  EXPECT_EQ(lf->nLogWrapNeeded, 1);
  closeLog(d.sg, lf);
}

TEST_F(LogWrapTest, ReservationsWaitForSpace)
{
  d.formatLog(4, {1});
  LogFile *lf = openAppend(d.sg, d.logAddr({1}), 7);
  ASSERT_NE(lf, nullptr);
  // Types 14 reserve 8 bytes; type 2 its fixed 10 and the v length.
  ASSERT_EQ(lf->reserve(14, -1, 10), E_OK);
  EXPECT_EQ(lf->nBytesReserved, 80);
  ASSERT_EQ(lf->reserve(2, 100, 1), E_OK);
  EXPECT_EQ(lf->nBytesReserved, 190);
  lf->releaseReservation(2, 100, 1);
  lf->releaseReservation(14, -1, 10);
  EXPECT_EQ(lf->nBytesReserved, 0);
  // Fill the ring: a reservation beyond the free space wraps and succeeds.
  for (int i = 0; i < 1500; i++)
    appendTest(lf, SingleLogRec, 14, i, i, 0);
  int free = lf->nBytesFree;
  ASSERT_EQ(lf->reserve(14, -1, free / 8 + 10), E_OK);
  EXPECT_GT(lf->nBytesFree, free);
  lf->releaseReservation(14, -1, free / 8 + 10);
  closeLog(d.sg, lf);
}

TEST(LogReserveDeathTest, AnAppendWithoutItsReservationStopsTheDaemon)
{
  LogTestDisks d;
  d.setUp();
  d.formatLog(4, {1});
  LogFile *lf = openAppend(d.sg, d.logAddr({1}), 7);
  int64_t lsn = 0;
  EXPECT_DEATH((void)lf->append(14, SingleLogRec, 0, 0, &lsn, "24", 1, 2), "maxLen <= nBytesReserved");
  closeLog(d.sg, lf);
  d.tearDown();
}

// ---- The wrap helpers

TEST(LogWrapHelperTest, HelpersBuffersAndDisplay)
{
  LogTestDisks d;
  d.setUp();
  int threads = 0;
  for (int i = 0; i < LogWrapHelper::nHelpers; i++)
    threads += LWH.helpers[i].hThP != nullptr;
  EXPECT_EQ(threads, 8);
  // Buffers form a stack.
  Buffer *a = LWH.newWrapBuf();
  Buffer *b = LWH.newWrapBuf();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(LWH.nextWrapBuf, 2);
  LWH.deleteWrapBuf(a);
  LWH.deleteWrapBuf(b);
  EXPECT_EQ(LWH.nextWrapBuf, 0);
  LWH.resetStats();
  std::string out = capturedOutput([] { LWH.display(); });
  char anchor[64];
  snprintf(anchor, sizeof anchor, "\nDump of LogWrapHelper: Anchor 0x%lX\n", reinterpret_cast<unsigned long>(&LWH));
  EXPECT_EQ(out.find(anchor), 0u) << out;
  EXPECT_NE(out.find("  LogWraps 0 helpLogWrapTries 0 AssistLogWrap 0 WaitLogWrap 0\n"), std::string::npos);
  EXPECT_NE(out.find("  Buffers: Max 16 HWM 0 Obtained 0 Unavail 0 PerWrap 0 nextBuffer 0\n"), std::string::npos);
  EXPECT_NE(out.find("  Threads: Max 8 HWM 0 Started  0 Unavail 0 PerWrap 0 MaxPerWrap 8\n"), std::string::npos);
  EXPECT_NE(out.find("  > Buffer0 0x"), std::string::npos);
  EXPECT_NE(out.find(" inactive\n"), std::string::npos);
  // The 16 slots and the "Buffers:" line.
  EXPECT_EQ(occurrences(out, " Buffer"), 17);
  EXPECT_EQ(occurrences(out, " inactive\n"), 8);
  d.tearDown();
}

TEST(LogWrapHelperDeathTest, AfterClassTermReturnedBuffersAreFreed)
{
  // In a child: the helpers stop for good there.
  EXPECT_EXIT(
    {
      LogTestDisks d;
      d.setUp();
      Buffer *a = LWH.newWrapBuf();
      shSeg()->acceptingNewSessions = 0;
      LogWrapHelper::classTerm();
      EXPECT_FALSE(LWH.running);
      EXPECT_EQ(LWH.nextWrapBuf, 16);
      LWH.deleteWrapBuf(a);
      EXPECT_EQ(LWH.nextWrapBuf, 16);
      EXPECT_EQ(LWH.newWrapBuf(), nullptr);
      _exit(::testing::Test::HasFailure() ? 1 : 0);
    },
    ::testing::ExitedWithCode(0), "");
}

// ---- Displays

TEST(LogDisplayTest, SpooledBytesAreShownWithTheirUnit)
{
  struct Case
  {
    int64_t bytes;
    int64_t value;
    const char *suffix;
  } cases[] = {{0, 0, ""}, {102399, 102399, ""}, {102400, 100, "k"}, {104857599, 102400, "k"},
               {104857600, 100, "M"}};
  for (const auto &c : cases)
  {
    int64_t v = -1;
    const char *s = nullptr;
    LogSpoolSize(c.bytes, &v, &s);
    EXPECT_EQ(v, c.value) << c.bytes;
    EXPECT_STREQ(s, c.suffix) << c.bytes;
  }
}

TEST_F(LogWrapTest, DisplayOfAnOpenLog)
{
  d.formatLog(4, {1});
  LogFile *lf = openAppend(d.sg, d.logAddr({1}), 7);
  ASSERT_NE(lf, nullptr);
  lf->resetStats();
  appendTest(lf, SingleLogRec, 14, 1, 1);
  int64_t last = appendTest(lf, SingleLogRec, 14, 2, 2);
  ASSERT_EQ(forceTo(lf, last), E_OK);
  std::string out = capturedOutput([lf] { lf->display(); });
  char head[128];
  snprintf(head, sizeof head, "\nDump of LogFile at 0x%lX stripe group logfs state 'open for append':\n",
           reinterpret_cast<unsigned long>(lf));
  EXPECT_EQ(out.find(head), 0u) << out;
  const char *lines[] = {
    "  inodeAddr: 1:64 \n",
    "  lfd0Addr: 1:65 \n",
    "   appendOrReserveInProgress 0 nReservesInProgress 0 nAppendsInProgress 0\n",
    "  nExtents 4\n",
    "         extentNum 0 extentOffset 0 nSectors 3 partialSec 0\n",
    "         forced 1 rewritesForcedSector 0\n",
    "  written behind, not yet flushed: 0x0 to 0x0 on 0 replicas\n",
    "  whichPartial 1 whichDesc 0 nReplicas 1 logGroupInconsistent 0\n",
    "  lastRecLsn 0x3A18 afterLastRecLsn 0x3A20 lastSectorRecLsn 0x0\n",
    "  lastDoneLsn 0x0 highestForceLsn 0x3A18\n",
    "  nBytesFree 13376 nBytesReserved 0 wrapDelta 3348\n",
    "  descriptor: status 'needs recovery' nLogDataSectorsInUse 27 tailSectorOffset 0\n",
    "    tailLsn 0x0000000000003A00 lastLogGroupNum 7 lastLogUser 10.0.0.1\n",
    "  nRecordsSpooled 2 nBytesSpooled 16 (8 bytes per record)\n",
    "  Histogram of I/O sizes:\n",
    "  nAppendIOWaits 0 nForceCalls 1 nForceWaitIO 0 nForceStartIO 1\n",
    "  nLogWrap 0 (thread) + 0 (sync) + 0 (sync timeout) nLogWrapNeeded 0 nLogWrapWaiters 0\n",
  };
  for (const char *l : lines)
    EXPECT_NE(out.find(l), std::string::npos) << l << "\nin\n" << out;
  std::string all = capturedOutput([] { LogFile::displayAll(); });
  EXPECT_NE(all.find(head), std::string::npos);
  EXPECT_NE(all.find("Dump of LogWrapHelper"), std::string::npos);
  EXPECT_NE(all.find("\nForce start I/Os by thread:\n"), std::string::npos);
  closeLog(d.sg, lf);
}

TEST_F(LogWrapTest, DumpOfALogOnDisk)
{
  d.formatLog(4, {1});
  LogFile *lf = openAppend(d.sg, d.logAddr({1}), 7);
  ASSERT_NE(lf, nullptr);
  // Two full sectors at home and a partly filled one in partial slot 0.
  for (int i = 0; i < 130; i++)
    appendTest(lf, SingleLogRec, 14, i, i);
  ASSERT_EQ(forceTo(lf, lf->getLastLsn()), E_OK);
  closeLog(d.sg, lf);
  std::string inode = d.readSectors(0, kLogStart, 1);
  std::string out = capturedOutput([&] { LogFile::dump(0, d.sg, 42, inode.data(), 1); });
  const char *lines[] = {
    "\n==== Dump of log file, inode 42 ====\n\n",
    "Block 0, disk address 1:64\n",
    "Copy of inode:\n",
    "Descriptor, copy 1:\n",
    "  status 'needs recovery' nLogDataSectorsInUse 27 tailSectorOffset 0\n",
    "  tailLsn 0x0000000000003A00 lastLogGroupNum 7 lastLogUser 10.0.0.1\n\n",
    "Partial sector buffer 1:\n",
    "03: Lsn 0x0000000000003E00 firstRecOffset 16 validLen 48\n",
    "04: Lsn 0x0000000000000000 firstRecOffset 0 validLen 0\n",
    "Log data:\n",
    "05: Lsn 0x0000000000003A00 firstRecOffset 16 validLen 496\n",
    "06: Lsn 0x0000000000003C00 firstRecOffset 16 validLen 496\n",
    "==== End of log ====\n",
  };
  for (const char *l : lines)
    EXPECT_NE(out.find(l), std::string::npos) << l << "\nin\n" << out;
  EXPECT_EQ(out.find("Block 1"), std::string::npos) << out;
}

}  // namespace
