// A region's queue of pending frees and the per-disk delta cache, which
// need no map: built in the address-sanitizer tree too.
#include <gtest/gtest.h>

#include "qx/fs/alloc/DeallocQueue.h"

namespace {

deallocFuncshipElement elem(int disk, int n) { return deallocFuncshipElement{disk, n, 0}; }

TEST(AllocPoolMapDeallocQueue, EntriesPopAndGoBackInOrder)
{
  DeallocQueue q;
  int64_t seq = 2;
  for (int i = 0; i < 130; i++)
  {
    ASSERT_EQ(q.pushQueueElem(elem(0, 2), seq, 1000 - i), E_OK);
    seq += 2;
  }
  // Three entries: 64, 64 and 2 elements from sequence 2, 130 and 258.
  EXPECT_EQ(q.totSubblocksQueued, 260);
  EXPECT_EQ(q.queueTailP->seqNum, 258);
  EXPECT_EQ(q.getFlushLsn(129), 1000);
  EXPECT_EQ(q.getFlushLsn(130), 1000);
  DeallocQueueEntry *last = q.popLastQueueEntry();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->count, 2);
  EXPECT_EQ(q.totSubblocksQueued, 256);
  DeallocQueueEntry *first = q.popQueueEntry();
  EXPECT_EQ(first->seqNum, 2);
  EXPECT_EQ(q.flushedSeqNum(), 129);
  EXPECT_EQ(q.getFlushLsn(129), 0) << "no entry left at or below 129";
  q.putQueueEntry(first);
  q.pushQueueEntry(last);
  EXPECT_EQ(q.totSubblocksQueued, 260);
  EXPECT_EQ(q.queueHeadP, first);
  EXPECT_EQ(q.queueTailP, last);
  EXPECT_EQ(q.flushedSeqNum(), 1);
  while (DeallocQueueEntry *e = q.popQueueEntry())
    delete e;
  EXPECT_TRUE(q.isEmpty());
  EXPECT_EQ(q.totSubblocksQueued, 0);
  EXPECT_EQ(q.flushedSeqNum(), 0);
  EXPECT_EQ(q.popLastQueueEntry(), nullptr);
}

TEST(AllocPoolMapDeallocQueue, DeltaPerDiskListReduceKeepsTheLargestMark)
{
  struct
  {
    int high, prev, smooth;
    int keep, newSmooth;
  } cases[] = {
    {2, 1, 3, 3, 2},
    {6, 1, 3, 5, 2},    // 5 cached is not above the high mark: no trim
    {2, 1, -1, 5, 1},   // compared unsigned: a negative mark keeps everything
    {0, 0, 0, 0, 0},
  };
  for (auto &c : cases)
  {
    DeltaPerDiskList l;
    DeltaPerDisk *ds[5];
    for (DeltaPerDisk *&d : ds)
      ASSERT_NE(d = l.getDeltaPerDisk(3), nullptr);
    ds[0]->unfrag(2) = 9;
    for (DeltaPerDisk *d : ds)
      l.freeDeltaPerDisk(d);
    l.highMark = c.high;
    l.prevMark = c.prev;
    l.smoothMark = c.smooth;
    l.reduce();
    EXPECT_EQ(l.nDeltasFree, c.keep) << c.high << "/" << c.prev << "/" << c.smooth;
    EXPECT_EQ(l.smoothMark, c.newSmooth);
    EXPECT_EQ(l.prevMark, c.high);
    EXPECT_EQ(l.highMark, l.nDeltasActive);
    if (c.keep > 0)
    {
      DeltaPerDisk *d = l.getDeltaPerDisk(3);
      EXPECT_EQ(d->unfrag(2), 0) << "a reused record starts at zero";
      l.freeDeltaPerDisk(d);
    }
  }
}

}  // namespace
