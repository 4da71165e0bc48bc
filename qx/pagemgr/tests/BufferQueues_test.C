// The buffer queues with their page budgets, and the re-access history.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "qx/pagemgr/PageAllocator.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/tests/assertText.h"

namespace {

alignas(8) char queuesSpace[sizeof(PageAllocator)];
// The history's record must lie below 4 GB, as the daemon's heap does.
alignas(8) char historySpace[sizeof(KeyHistory)];
const int N = 8;
cxiMemoryDesc_t descs[N];
Buffer bufs[N];

class QueueTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    memset(queuesSpace, 0, sizeof(queuesSpace));
    pa = reinterpret_cast<PageAllocator *>(queuesSpace);
    pa->initQueues();
  }
  void TearDown() override
  {
    if (pa->history() != nullptr)
      pa->history()->~KeyHistory();
    pa->keyHistoryP = nullptr;
  }

  // Buffer i with kb KB of memory.
  Buffer *buf(int i, int kb)
  {
    memset(&descs[i], 0, sizeof(cxiMemoryDesc_t));
    descs[i].klength = static_cast<uint16_t>(kb);
    Buffer *b = &bufs[i];
    b->flags = 0;
    b->init(1);
    int bytes = kb * 1024;
    b->setAllocIndex(AllocSizeToIndex(&bytes));
    b->iob.memoryDescP = &descs[i];
    return b;
  }
  // Buffers of size index `index` on `queue`, most recent first.
  std::vector<Buffer *> onSizeList(Buffer::BufferQueue_t queue, int index)
  {
    DLink_t *head = queue == Buffer::onColdQueue  ? &pa->coldSizeQueue[index]
                    : queue == Buffer::onHotQueue ? &pa->hotSizeQueue[index]
                                                  : &pa->prefetchSizeQueue[index];
    std::vector<Buffer *> r;
    for (DLink_t *l = head->getNext(); l != head; l = l->getNext())
      r.push_back(dlinkOwner<Buffer>(l, offsetof(Buffer, LRUSizeQueue)));
    return r;
  }
  // The hot queue's overall list, most recent first.
  std::vector<Buffer *> onHotList()
  {
    std::vector<Buffer *> r;
    for (DLink_t *l = pa->hotQueue.getNext(); l != &pa->hotQueue; l = l->getNext())
      r.push_back(dlinkOwner<Buffer>(l, offsetof(Buffer, LRUQueue)));
    return r;
  }
  void useHistory()
  {
    Errno err;
    auto *h = new (historySpace) KeyHistory(16, 3, &err);
    ASSERT_EQ(err, E_OK);
    pa->setHistory(h);
  }

  PageAllocator *pa = nullptr;
};

TEST_F(QueueTest, HotBuffersCountTheirPagesAndLeaveInAgeOrder)
{
  Buffer *a = buf(0, 64);
  Buffer *b = buf(1, 64);
  pa->maxHotListPages = 100;
  pa->enqueueMostRecent(a, Buffer::onHotQueue);
  EXPECT_EQ(pa->curHotListPages, 16);
  pa->enqueueMostRecent(b, Buffer::onHotQueue);
  EXPECT_EQ(pa->curHotListPages, 32);
  EXPECT_EQ(onSizeList(Buffer::onHotQueue, 4), (std::vector<Buffer *>{b, a}));
  pa->requeueMostRecent(a);
  EXPECT_EQ(onSizeList(Buffer::onHotQueue, 4), (std::vector<Buffer *>{a, b}));
  pa->requeueMostRecent(a);  // at the front already: stays there
  EXPECT_EQ(onSizeList(Buffer::onHotQueue, 4), (std::vector<Buffer *>{a, b}));
  EXPECT_EQ(onHotList(), (std::vector<Buffer *>{a, b}));
  Buffer *c = buf(2, 4);
  pa->enqueueMostRecent(c, Buffer::onHotQueue);
  EXPECT_EQ(onHotList(), (std::vector<Buffer *>{c, a, b}));
  pa->requeueMostRecent(a);  // first of its size, not of the hot queue
  EXPECT_EQ(onHotList(), (std::vector<Buffer *>{a, c, b}));
  EXPECT_EQ(onSizeList(Buffer::onHotQueue, 4), (std::vector<Buffer *>{a, b}));
  pa->dequeueLeastRecent(c);
  EXPECT_EQ(pa->curHotListPages, 32);
  EXPECT_EQ(pa->dequeueLeastRecent(4, Buffer::onHotQueue), b);
  EXPECT_EQ(b->getOnQueue(), Buffer::onNoQueue);
  EXPECT_TRUE(b->LRUQueue.isEmpty());
  EXPECT_EQ(pa->curHotListPages, 16);
  pa->dequeueLeastRecent(a);
  EXPECT_EQ(pa->curHotListPages, 0);
  EXPECT_TRUE(pa->hotQueue.isEmpty());
}

TEST_F(QueueTest, OverBudgetHotGoesToTheFrontOfColdAndForgetsItsKey)
{
  useHistory();
  pa->maxHotListPages = 2;
  Buffer *old1 = buf(0, 4);
  Buffer *old2 = buf(1, 4);
  Buffer *stolen = buf(2, 4);
  Buffer *cold = buf(3, 4);
  pa->enqueueMostRecent(cold, Buffer::onColdQueue);
  old1->reaccessKey = 0x1234;
  pa->history()->record(0x1234, 7);
  pa->enqueueMostRecentMax(old1, Buffer::onHotQueue);
  pa->enqueueMostRecentMax(old2, Buffer::onHotQueue);
  EXPECT_EQ(pa->curHotListPages, 2);
  // A buffer being stolen is skipped; the oldest free-to-move ones go.
  stolen->reaccessKey = 0;
  pa->enqueueMostRecentMax(stolen, Buffer::onHotQueue);
  EXPECT_EQ(pa->curHotListPages, 2);
  EXPECT_EQ(onSizeList(Buffer::onColdQueue, 0), (std::vector<Buffer *>{old1, cold}));
  EXPECT_EQ(pa->history()->find(0x1234, 0, nullptr), 0);

  old2->setBeingStolen(true);
  Buffer *fresh = buf(4, 4);
  pa->enqueueMostRecentMax(fresh, Buffer::onHotQueue);
  EXPECT_EQ(onSizeList(Buffer::onHotQueue, 0), (std::vector<Buffer *>{fresh, old2}));
  EXPECT_EQ(onSizeList(Buffer::onColdQueue, 0), (std::vector<Buffer *>{stolen, old1, cold}));
}

TEST_F(QueueTest, OverBudgetPrefetchGoesToTheBackOfCold)
{
  pa->maxPrefetchPages = 2;
  Buffer *cold = buf(0, 4);
  Buffer *p1 = buf(1, 4);
  Buffer *p2 = buf(2, 4);
  Buffer *p3 = buf(3, 4);
  pa->enqueueMostRecent(cold, Buffer::onColdQueue);
  pa->enqueueMostRecentMax(p1, Buffer::onPrefetchQueue);
  pa->enqueueMostRecentMax(p2, Buffer::onPrefetchQueue);
  pa->enqueueMostRecentMax(p3, Buffer::onPrefetchQueue);
  EXPECT_EQ(pa->curPrefetchPages, 2);
  EXPECT_EQ(onSizeList(Buffer::onPrefetchQueue, 0), (std::vector<Buffer *>{p3, p2}));
  EXPECT_EQ(onSizeList(Buffer::onColdQueue, 0), (std::vector<Buffer *>{cold, p1}));
}

TEST_F(QueueTest, MisuseIsAnInternalError)
{
  Buffer *a = buf(0, 4);
  pa->enqueueMostRecent(a, Buffer::onColdQueue);
  EXPECT_DEATH(pa->enqueueMostRecent(a, Buffer::onHotQueue), quoted("bufP->LRUSizeQueue.isEmpty() == 1"));
  EXPECT_DEATH(pa->dequeueLeastRecent(1, Buffer::onColdQueue), quoted("coldSizeQueue[index].isEmpty() == 0"));
  EXPECT_DEATH(pa->enqueueMostRecentMax(buf(1, 4), Buffer::onColdQueue), quoted("0"));
  Buffer *b = buf(2, 4);
  EXPECT_DEATH(pa->dequeueLeastRecent(b), quoted("queue != Buffer::onNoQueue"));
}

TEST(ReaccessKey, FoldsTheBlockObjectAndIdentifier)
{
  EXPECT_EQ(ReaccessKey(1, GenNum(0), 2, 3), 0x966045FAu);
  EXPECT_EQ(ReaccessKey(1, GenNum(99), 2, 3), 0x966045FAu);
  EXPECT_EQ(ReaccessKey(0, GenNum(0), 0, 0), 0xFBC80800u);
}

TEST(KeyHistory, FindsAndRemovesKeysAndForgetsOverwrittenOnes)
{
  Errno err;
  KeyHistory h(8, 1, &err);  // one chain: every key collides
  ASSERT_EQ(err, E_OK);
  h.record(100, 5);
  for (uint32_t k = 1; k <= 6; k++)
    h.record(k, static_cast<uint16_t>(10 + k));
  uint16_t seq = 0;
  EXPECT_EQ(h.find(100, 0, &seq), 1);
  EXPECT_EQ(seq, 5);
  EXPECT_EQ(h.find(3, 1, &seq), 1);
  EXPECT_EQ(seq, 13);
  EXPECT_EQ(h.find(3, 0, nullptr), 0);
  EXPECT_EQ(h.find(100, 0, nullptr), 1);  // the chain still runs past the hole

  // Two more records wrap the ring; key 100's slot is overwritten by 200.
  h.record(7, 17);
  h.record(200, 20);
  EXPECT_EQ(h.find(100, 0, nullptr), 0);
  EXPECT_EQ(h.find(200, 0, &seq), 1);
  EXPECT_EQ(seq, 20);
  // The slot to be written next counts as gone already.
  EXPECT_EQ(h.find(1, 0, nullptr), 0);
  EXPECT_EQ(h.find(2, 0, &seq), 1);
  EXPECT_EQ(seq, 12);

  // Removing the only live tail cuts the chain.
  KeyHistory h2(8, 1, &err);
  h2.record(50, 1);
  EXPECT_EQ(h2.find(50, 1, nullptr), 1);
  EXPECT_EQ(h2.compMap[0], KH_NONE);
  EXPECT_EQ(h2.find(50, 0, nullptr), 0);
}

TEST(KeyHistory, BadSizesAreInternalErrors)
{
  Errno err;
  EXPECT_DEATH(KeyHistory(4, 4, &err), quoted("csize < hsize"));
  EXPECT_DEATH(KeyHistory(0xFFFF, 10, &err), quoted("hsize < 0xFFFF"));
}

}  // namespace

namespace {

TEST(SortOneIndex, MovesOnlyTheChangedIndexAndKeepsTies)
{
  struct
  {
    std::vector<double> value;
    int idx;
    std::vector<int32_t> before, after;
  } cases[] = {
      // 3 rose past 1 and 2 (equal) but not past 0.
      {{9, 3, 3, 5}, 3, {0, 1, 2, 3}, {0, 3, 1, 2}},
      // 0 fell behind 1 and 2, not behind the smaller 3.
      {{2, 6, 6, 1}, 0, {0, 1, 2, 3}, {1, 2, 0, 3}},
      // A tie with its neighbour moves nothing.
      {{4, 4, 2, 1}, 1, {0, 1, 2, 3}, {0, 1, 2, 3}},
  };
  for (auto &c : cases)
  {
    std::vector<int32_t> order = c.before;
    sortOneIndex(4, c.idx, order.data(), c.value.data());
    EXPECT_EQ(order, c.after) << c.idx;
  }
}

TEST(ReaccessStats, DistancesWrapAndRankTheSizes)
{
  alignas(8) static char mem[sizeof(PageAllocator)];
  memset(mem, 0, sizeof(mem));
  auto *pa = reinterpret_cast<PageAllocator *>(mem);
  pa->resetReaccessStats(1);
  EXPECT_EQ(pa->reaccessStats[0].stealOrder[12], 12);
  // Steal sequence wrapped from 65,530 to 4: distance 10.
  pa->reaccessSeq[5] = 4;
  pa->updateReaccessStats(5, 65530);
  EXPECT_EQ(pa->reaccessStats[0].totalDiff[5], 10);
  EXPECT_EQ(pa->reaccessStats[0].avgDiff[5], 10);
  EXPECT_DOUBLE_EQ(pa->reaccessStats[0].importance[5], 0.1);
  EXPECT_EQ(pa->reaccessStats[0].stealOrder[0], 5);
  // A re-access at distance 0 is infinitely important.
  pa->reaccessSeq[2] = 7;
  pa->updateReaccessStats(2, 7);
  EXPECT_EQ(pa->reaccessStats[0].stealOrder[0], 2);
  EXPECT_EQ(pa->reaccessStats[0].stealOrder[1], 5);

  pa->resetReaccessStats(0);
  EXPECT_EQ(pa->reaccessStats[1].nReaccesses[5], 1);
  EXPECT_EQ(pa->reaccessStats[0].nReaccesses[5], 0);
  EXPECT_EQ(pa->reaccessStats[0].interval, 1);
  EXPECT_EQ(pa->reaccessStats[0].stealOrder[0], 2);  // the order stays
  // A quiet interval does not replace the previous one.
  pa->resetReaccessStats(0);
  EXPECT_EQ(pa->reaccessStats[1].nReaccesses[5], 1);
  EXPECT_EQ(pa->reaccessStats[0].interval, 2);
}

}  // namespace

namespace {

// A buffer already first of its lists stays; one first of its size list
// but behind another size in the hot queue's overall list still moves.
TEST_F(QueueTest, RecentUseMovesWhatIsNotFirstOfBothLists)
{
  new (&pa->mutex) ThMutex(MutexName(54));
  PagePoolP = pa;
  pa->maxHotListPages = 100;
  Buffer *a = buf(0, 4);
  Buffer *b = buf(1, 4);
  Buffer *big = buf(2, 8);
  ASSERT_NE(a->getAllocIndex(), big->getAllocIndex());
  pa->enqueueMostRecent(a, Buffer::onHotQueue);
  pa->enqueueMostRecent(b, Buffer::onHotQueue);
  pa->enqueueMostRecent(big, Buffer::onHotQueue);
  const int small = a->getAllocIndex();
  ASSERT_EQ(onHotList(), (std::vector<Buffer *>{big, b, a}));

  b->setRecentlyUsed(1);
  EXPECT_EQ(onHotList(), (std::vector<Buffer *>{b, big, a}));
  EXPECT_EQ(onSizeList(Buffer::onHotQueue, small), (std::vector<Buffer *>{b, a}));
  b->setRecentlyUsed(1);
  EXPECT_EQ(onHotList(), (std::vector<Buffer *>{b, big, a}));
  a->setRecentlyUsed(1);
  EXPECT_EQ(onHotList(), (std::vector<Buffer *>{a, b, big}));
  EXPECT_EQ(onSizeList(Buffer::onHotQueue, small), (std::vector<Buffer *>{a, b}));

  // The cold queue has size lists only.
  Buffer *c = buf(3, 4);
  Buffer *e = buf(4, 4);
  pa->enqueueMostRecent(c, Buffer::onColdQueue);
  pa->enqueueMostRecent(e, Buffer::onColdQueue);
  e->setRecentlyUsed(1);
  EXPECT_EQ(onSizeList(Buffer::onColdQueue, small), (std::vector<Buffer *>{e, c}));
  c->setRecentlyUsed(1);
  EXPECT_EQ(onSizeList(Buffer::onColdQueue, small), (std::vector<Buffer *>{c, e}));
  PagePoolP = nullptr;
}

TEST_F(QueueTest, OwnersRequestsMoveOnlyWhatTheyMay)
{
  new (&pa->mutex) ThMutex(MutexName(54));
  PagePoolP = pa;
  pa->maxHotListPages = pa->maxPrefetchPages = 100;
  Buffer *h1 = buf(0, 4);
  Buffer *h2 = buf(1, 4);
  Buffer *p = buf(2, 4);
  Buffer *d = buf(3, 4);
  pa->enqueueMostRecent(h1, Buffer::onHotQueue);
  pa->enqueueMostRecent(h2, Buffer::onHotQueue);
  pa->enqueueMostRecent(p, Buffer::onColdQueue);
  pa->enqueueMostRecent(d, Buffer::onColdQueue);

  // Less recent: to the back of the same queue.
  h2->setRecentlyUsed(0);
  EXPECT_EQ(onSizeList(Buffer::onHotQueue, 0), (std::vector<Buffer *>{h1, h2}));
  h2->setRecentlyUsed(1);
  EXPECT_EQ(onSizeList(Buffer::onHotQueue, 0), (std::vector<Buffer *>{h2, h1}));

  p->setPrefetch(1);
  EXPECT_EQ(p->getOnQueue(), Buffer::onPrefetchQueue);
  EXPECT_EQ(pa->curPrefetchPages, 1);
  p->setRecentlyUsed(0);  // not for prefetch buffers
  EXPECT_EQ(p->getOnQueue(), Buffer::onPrefetchQueue);
  p->setPrefetch(0);
  EXPECT_EQ(p->getOnQueue(), Buffer::onColdQueue);
  EXPECT_EQ(pa->curPrefetchPages, 0);

  d->setDone(1);
  EXPECT_EQ(d->getOnQueue(), Buffer::onDoneQueue);
  d->setPrefetch(0);  // off for another queue leaves it
  EXPECT_EQ(d->getOnQueue(), Buffer::onDoneQueue);
  d->setDone(0);
  EXPECT_EQ(d->getOnQueue(), Buffer::onColdQueue);

  h1->setBeingStolen(true);
  pa->setQueue(h1, Buffer::onColdQueue, 0);
  EXPECT_EQ(h1->getOnQueue(), Buffer::onHotQueue);
  h1->setBeingStolen(false);
  EXPECT_DEATH(pa->setQueue(h1, Buffer::onNoStealQueue, 0),
               quoted("toQueue != Buffer::onNoQueue && toQueue != Buffer::onNoStealQueue"));
  PagePoolP = nullptr;
  pa->mutex.~ThMutex();
}

}  // namespace

// What the page pool's dump prints of a buffer list and of the re-access
// history, captured from the thread's dump file.
class QueueDumpTest : public QueueTest
{
 protected:
  void SetUp() override
  {
    QueueTest::SetUp();
    out = tmpfile();
    saved = dprintfSetDumpFile(out);
  }
  void TearDown() override
  {
    dprintfSetDumpFile(saved);
    fclose(out);
    QueueTest::TearDown();
  }
  std::string printed()
  {
    fflush(out);
    std::string s;
    rewind(out);
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, out)) > 0)
      s.append(b, n);
    rewind(out);
    if (ftruncate(fileno(out), 0) != 0)
      ADD_FAILURE();
    return s;
  }
  FILE *out = nullptr;
  FILE *saved = nullptr;
};

TEST_F(QueueDumpTest, ListsShowEachBufferAndTheTotalsByType)
{
  pa->maxHotListPages = 100;
  Buffer *a = buf(0, 64);
  a->setBufferType(btData);
  a->inUse = 1;
  a->setMemState(Buffer::memPinned);
  a->setStealFuncIndex(5);
  Buffer *b = buf(1, 64);
  b->setBufferType(btMetadata);
  Buffer *c = buf(2, 64);
  c->setBufferType(btData);
  c->inUse = 2;
  for (Buffer *x : {a, b, c})
    pa->enqueueMostRecent(x, Buffer::onHotQueue);
  b->setBeingStolen(true);
  pa->dumpBufQueue(&pa->hotQueue, 0);
  std::string s = printed();
  char line[200];
  snprintf(line, sizeof line, "  0x%016lX (head)\n", reinterpret_cast<unsigned long>(&pa->hotQueue));
  EXPECT_EQ(s.rfind(line, 0), 0u) << s;
  snprintf(line, sizeof line, "  0x%016lX     0x%016lX %15s %2d 0x%016lX %4d %3s %3d %3d %1s %s\n",
           reinterpret_cast<unsigned long>(a), 0UL, "data", 5, 0UL, 64, "P  ", 0, 1, " ", "in use");
  EXPECT_NE(s.find(line), std::string::npos) << line << s;
  EXPECT_NE(s.find("        metadata  0 0x0000000000000000   64 U     0   0 s (free)\n"), std::string::npos) << s;
  EXPECT_NE(s.find("  Total:        metadata (1)            data (2) \n"), std::string::npos) << s;
  // The same buffers through their size links.
  pa->dumpBufQueue(&pa->hotSizeQueue[4], 1);
  EXPECT_NE(printed().find("  Total:        metadata (1)            data (2) \n"), std::string::npos);
  b->setBeingStolen(false);
  for (Buffer *x : {a, b, c})
    pa->dequeueLeastRecent(x);
}

TEST_F(QueueDumpTest, HistoryChainsAndTheirReset)
{
  useHistory();
  KeyHistory *h = pa->history();
  for (uint32_t k = 1; k <= 5; k++)
    h->record(k * 7, static_cast<uint16_t>(k));
  h->dump();
  std::string s = printed();
  EXPECT_EQ(s.rfind("\n\n  compMap   hashMap (i.e. [index] key)\n", 0), 0u) << s;
  EXPECT_NE(s.find("  Total: compUsed "), std::string::npos) << s;
  EXPECT_NE(s.find(" hashUsed 5 optHash 5 "), std::string::npos) << s;
  h->reset();
  h->dump();
  EXPECT_NE(printed().find("  Total: compUsed 0 hashUsed 0 optHash 5 aboveOpt 0 largest 0\n"), std::string::npos);
  EXPECT_EQ(h->find(7, 0, nullptr), 0);
}
