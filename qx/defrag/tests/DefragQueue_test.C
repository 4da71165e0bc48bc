// The hashed queue collection and the per-disk plates, holes and done
// blocks of a defragmentation pass.
#include <gtest/gtest.h>

#include <vector>

#include "qx/defrag/DefragPerDisk.h"

namespace {

// Elements equal when their values are.
class valueCollection : public queue_collection
{
 public:
  using queue_collection::queue_collection;
  int search_df(void *e, void *p) override { return *static_cast<int *>(e) == *static_cast<int *>(p) ? 1 : 0; }
};

std::vector<int> seen;
int selectEven(void *e, void *) { return *static_cast<int *>(e) % 2 == 0 ? 1 : 0; }
int selectAll(void *, void *) { return 1; }
void noteRelease(void *e) { seen.push_back(*static_cast<int *>(e)); }

}  // namespace

TEST(DefragQueue, TheLimitAndNullElementsAreRefused)
{
  queue_collection c(7, 16);
  std::vector<int> v(17);
  for (int i = 0; i < 16; i++)
    ASSERT_EQ(c.insert_tail(i, &v[static_cast<size_t>(i)]), QUEUE_OK);
  EXPECT_EQ(c.insert_tail(16, &v[16]), QUEUE_FULL);
  EXPECT_EQ(c.insert_head(16, &v[16]), QUEUE_FULL);
  EXPECT_EQ(c.getCount(), 16);
  EXPECT_EQ(c.cnt_alloc(), 16);
  queue_collection u(7, -1);
  EXPECT_EQ(u.insert_tail(3, nullptr), QUEUE_NULL_ELEMENT);
  EXPECT_EQ(u.getCount(), 0);
  EXPECT_EQ(u.cnt_alloc_OK(), 1);
}

// With 7 queues keys 3 and 10 share a queue: a probe equal by the
// comparison finds an element under either key, and only in that queue.
TEST(DefragQueue, KeysOfOneQueueShareItsElements)
{
  valueCollection c(7, -1);
  int a = 42, b = 43;
  ASSERT_EQ(c.insert_tail(3, &a), QUEUE_OK);
  ASSERT_EQ(c.insert_tail(11, &b), QUEUE_OK);
  int probe = 42;
  EXPECT_EQ(c.search(10, &probe), &a);
  EXPECT_EQ(c.search(3, &probe), &a);
  EXPECT_EQ(c.search(4, &probe), nullptr);
  // Insert before the match, at the tail without one.
  int q = 7, r = 8;
  ASSERT_EQ(c.search_insert_before(10, &probe, &q), QUEUE_OK);
  EXPECT_EQ(c.get_next_item(3), &q);
  int none = 99;
  ASSERT_EQ(c.search_insert_before(10, &none, &r), QUEUE_OK);
  EXPECT_EQ(c.getCount(), 4);
  // search_remove leaves the count, search_delete lowers it.
  EXPECT_EQ(c.search_remove(3, &probe), &a);
  EXPECT_EQ(c.getCount(), 4);
  EXPECT_EQ(c.cnt_alloc_OK(), 0);
  int p8 = 8;
  EXPECT_EQ(c.search_delete(3, &p8), &r);
  EXPECT_EQ(c.getCount(), 3);
  EXPECT_EQ(c.delete_item(3, &b), QUEUE_NOT_FOUND);
  EXPECT_EQ(c.delete_item(4, &b), QUEUE_OK);
  EXPECT_EQ(c.delete_next_item(3), &q);
  EXPECT_EQ(c.isempty(3), 1);
}

TEST(DefragQueue, SelectRemoveReleasesInQueueOrder)
{
  queue_collection c(1, -1);
  std::vector<int> v{1, 2, 3, 4, 6};
  for (int &x : v)
    ASSERT_EQ(c.insert_tail(0, &x), QUEUE_OK);
  seen.clear();
  EXPECT_EQ(c.select_remove(0, nullptr, selectEven, noteRelease), 3);
  EXPECT_EQ(seen, (std::vector<int>{2, 4, 6}));
  EXPECT_EQ(c.getCount(), 2);
  seen.clear();
  EXPECT_EQ(c.select_remove(0, nullptr, selectAll, noteRelease), 2);
  EXPECT_EQ(seen, (std::vector<int>{1, 3}));
  EXPECT_EQ(c.isempty(0), 1);
  EXPECT_EQ(c.getCount(), 0);
}

TEST(DefragQueue, TheFullListPutsSixteenFreeAndMoreInQueueFifteen)
{
  fullList f(16);
  EXPECT_EQ(f.hash_func(15), 15);
  EXPECT_EQ(f.hash_func(16), 15);
  EXPECT_EQ(f.hash_func(31), 15);
  EXPECT_EQ(f.hash_func(3), 3);
  EXPECT_EQ(f.fullest_plate(), 16);
  blockObj b;
  b.used = 29;
  ASSERT_EQ(f.insert_tail(32 - b.used, &b), QUEUE_OK);
  EXPECT_EQ(f.fullest_plate(), 3);
}

// Holes are the maximal free runs of a plate's status.
TEST(DefragPlates, HolesAreTheFreeRunsOfAStatus)
{
  struct Case
  {
    uint32_t status;
    std::vector<std::pair<int, int>> holes;  // (start, size), in chain order (last run first)
  } cases[] = {
    {0x1Fu, {{27, 5}}},
    {0xFFFFFFFFu, {{0, 32}}},
    {0x0u, {}},
    {0xC0000003u, {{30, 2}, {0, 2}}},
  };
  for (const Case &c : cases)
  {
    defragDataPerDisk pd(16, 0);
    ASSERT_TRUE(pd.made());
    blockObj B;
    B.blockNum = 5;
    B.status = c.status;
    B.used = static_cast<uint8_t>(32 - __builtin_popcount(c.status));
    ASSERT_EQ(pd.insertPlate(B), 0);
    blockObj *P = pd.findPlate(5);
    ASSERT_NE(P, nullptr);
    std::vector<std::pair<int, int>> got;
    for (fragmHole *h = P->holes; h != nullptr; h = h->next)
      got.emplace_back(h->start, h->size);
    EXPECT_EQ(got, c.holes) << std::hex << c.status;
    EXPECT_EQ(pd.checkConsistency(CHECK_POOLS | CHECK_LISTS), 0);
  }
  // An all-free block's hole sits under size 32, which no fragment (1 to
  // 31 subblocks) asks for.
  defragDataPerDisk pd(16, 0);
  blockObj B;
  B.status = 0xFFFFFFFFu;
  ASSERT_EQ(pd.insertPlate(B), 0);
  for (int size = 1; size < 32; size++)
    EXPECT_EQ(pd.holes.get_next_item(size), nullptr) << size;
}

// Sixteen plates fill the pool; a seventeenth block replaces the fullest
// plate when it has more free subblocks, and the replaced plate goes to
// the done list.
TEST(DefragPlates, TheSeventeenthBlockReplacesTheFullestPlate)
{
  defragDataPerDisk pd(16, 0);
  for (uint32_t i = 0; i < 16; i++)
  {
    blockObj B;
    B.blockNum = 100 + i;
    B.used = static_cast<uint8_t>(20 + (i % 8));  // free 12 down to 5
    B.status = (1u << (32 - B.used)) - 1;
    ASSERT_EQ(pd.insertPlate(B), 0) << i;
  }
  EXPECT_EQ(pd.blockPool.nfree, 0);
  blockObj extra;
  extra.blockNum = 500;
  extra.used = 4;
  extra.status = (1u << 28) - 1;
  EXPECT_EQ(pd.insertPlate(extra), 1) << "no plate record left";
  const int fullest = pd.fulls.fullest_plate();
  EXPECT_EQ(fullest, 5);
  EXPECT_EQ(pd.replace_fullest_plate(extra), 0);
  EXPECT_NE(pd.findPlate(500), nullptr);
  // The first plate with 5 free (block 107) went to the done list.
  EXPECT_EQ(pd.findPlate(107), nullptr);
  EXPECT_TRUE(pd.isDone(107));
  EXPECT_EQ(pd.checkConsistency(CHECK_POOLS | CHECK_LISTS), 0);
}

// The done pool holds 2048 entries: the 2049th evicts the first.
TEST(DefragPlates, TheDoneListForgetsItsOldestFirst)
{
  defragDataPerDisk pd(16, 0);
  EXPECT_EQ(pd.ndones, 2048);
  for (uint32_t i = 0; i < 2049; i++)
  {
    blockObj B;
    B.blockNum = i;
    B.used = 3;
    ASSERT_EQ(pd.updatedoneList(&B, 0), 0);
  }
  EXPECT_FALSE(pd.isDone(0));
  EXPECT_TRUE(pd.isDone(1));
  EXPECT_TRUE(pd.isDone(2048));
  EXPECT_EQ(pd.dones.getCount(), 2048);
  EXPECT_EQ(pd.dones.nBlocks, 2049);
  EXPECT_EQ(pd.checkConsistency(CHECK_POOLS | CHECK_LISTS), 0);
}

// A plate that becomes full leaves for the done list.
TEST(DefragPlates, AFullPlateIsFinished)
{
  defragDataPerDisk pd(16, 0);
  blockObj B;
  B.blockNum = 9;
  B.used = 28;
  B.status = 0xFu;
  ASSERT_EQ(pd.insertPlate(B), 0);
  blockObj *P = pd.findPlate(9);
  ASSERT_NE(P, nullptr);
  fragmHole *h = P->holes;
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(P->removeHole(&pd.holes, &pd.holePool, h), 0);
  const int oldKey = 32 - P->used;
  P->used = 32;
  P->status = 0;
  ASSERT_EQ(pd.updateFullList(oldKey, P), 0);
  EXPECT_EQ(pd.fulls.fullest_plate(), 0);
  EXPECT_EQ(pd.removeFullPlates(), 1);
  EXPECT_EQ(pd.nFinishedPlates, 1);
  EXPECT_TRUE(pd.isDone(9));
  EXPECT_EQ(pd.blockPool.nfree, 16);
  EXPECT_EQ(pd.checkConsistency(CHECK_POOLS | CHECK_LISTS), 0);
}
