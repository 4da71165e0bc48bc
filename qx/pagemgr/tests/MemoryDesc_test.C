// The buddy system of page-pool descriptors over a segment in plain memory
// (FakeSegment.h): the descriptors only describe offsets, so no pool memory
// is mapped.
#include <gtest/gtest.h>

#include <vector>

#include "qx/pagemgr/PageAllocator.h"
#include "qx/pagemgr/tests/FakeSegment.h"
#include "qx/tasking/tests/assertText.h"

namespace {

const int MB = 1 << 20;
alignas(8) char allocatorSpace[sizeof(PageAllocator)];

class MemoryDescTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    fs.create();
    // The token-manager pool's memory is not shared with the module, so
    // its objects need no window here.
    descs().spInit(sizeof(cxiMemoryDesc_t), "cxiMemoryDesc_t", &fs.tm(), muMemoryDesc);
    PageAllocator::DescSubpoolP = &descs();
    PageAllocator::PrimaryDescAllocIndex = 8;
    PageAllocator::PrimaryDescAllocBytes = MB;
    pa = reinterpret_cast<PageAllocator *>(allocatorSpace);
    pa->initDescLists();
  }
  void TearDown() override { fs.destroy(); }

  MemorySubpool &descs() { return fs.seg()->subpools[spMemoryDesc]; }

  // Describes n 1 MB blocks of mapping 1 from offset 0.
  void describe(int64_t bytes, int64_t expect)
  {
    int64_t b = bytes;
    ASSERT_EQ(pa->assignDescMemory(MB, 8, 1, 0, &b), E_OK);
    ASSERT_EQ(b, expect);
  }

  // The (klength, offset) of every piece on a list, front to back.
  std::vector<std::pair<int, uint32_t>> list(unsigned set, int i)
  {
    std::vector<std::pair<int, uint32_t>> r;
    DLink_t *head = pa->descList(set, i);
    for (DLink_t *l = head->getNext(); l != head; l = l->getNext())
    {
      cxiMemoryDesc_t *d = cxiMemoryDesc_t::fromInactive(l);
      r.push_back({d->klength, d->offset});
    }
    return r;
  }

  // The ring from headDescP: (offset, buddyNum).
  std::vector<std::pair<uint32_t, int>> ring()
  {
    std::vector<std::pair<uint32_t, int>> r;
    cxiMemoryDesc_t *h = pa->headDescP.get();
    if (h == nullptr)
      return r;
    cxiMemoryDesc_t *d = h;
    do
    {
      r.push_back({d->offset, d->buddyNum});
      d = cxiMemoryDesc_t::fromSibling(d->sibling.getNext());
    } while (d != h);
    return r;
  }

  FakeSegment fs;
  PageAllocator *pa = nullptr;
};

TEST(AllocSizeToIndex, RoundsUpToAPoolSize)
{
  struct
  {
    int in, size, index;
  } cases[] = {{0, 4096, 0},       {1, 4096, 0},           {4096, 4096, 0},
               {4097, 8192, 1},    {5000, 8192, 1},        {65536, 65536, 4},
               {MB, MB, 8},        {MB + 1, 2 * MB, 9},    {16 * MB, 16 * MB, 12}};
  for (auto &c : cases)
  {
    int s = c.in;
    EXPECT_EQ(AllocSizeToIndex(&s), c.index) << c.in;
    EXPECT_EQ(s, c.size) << c.in;
  }
  int big = 16 * MB + 1;
  EXPECT_DEATH(AllocSizeToIndex(&big), quoted("desiredSize <= (16384*1024)"));
}

TEST_F(MemoryDescTest, SplitsDownToFourKilobytesAndJoinsBackWithTheOldNumber)
{
  describe(MB, MB);
  EXPECT_EQ(list(0, 8), (std::vector<std::pair<int, uint32_t>>{{1024, 0}}));
  cxiMemoryDesc_t *d = pa->getInactiveDesc(0, 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->klength, 4);
  EXPECT_EQ(d->offset, 0u);
  EXPECT_EQ(d->buddyNum, 9);  // eight splits of block 1
  EXPECT_TRUE(d->inactive.isEmpty());
  // One free piece of every size from 4 to 512 KB, each the upper half of
  // the split that made it, numbered one above its lower half.
  for (int i = 0; i < 8; i++)
    EXPECT_EQ(list(0, i), (std::vector<std::pair<int, uint32_t>>{{4 << i, 4096u << i}})) << i;
  EXPECT_TRUE(list(0, 8).empty());
  std::vector<std::pair<uint32_t, int>> r = ring();
  ASSERT_EQ(r.size(), 9u);
  EXPECT_EQ(r[0], (std::pair<uint32_t, int>{0, 9}));
  EXPECT_EQ(r[1], (std::pair<uint32_t, int>{4096, 10}));
  EXPECT_EQ(r[8], (std::pair<uint32_t, int>{512 * 1024, 3}));
  EXPECT_EQ(descs().inUse, 9);

  cxiMemoryDesc_t *back = pa->putInactiveDesc(d, 0);
  EXPECT_EQ(back->klength, 1024);
  EXPECT_EQ(back->buddyNum, 1);
  EXPECT_EQ(list(0, 8), (std::vector<std::pair<int, uint32_t>>{{1024, 0}}));
  for (int i = 0; i < 8; i++)
    EXPECT_TRUE(list(0, i).empty()) << i;
  EXPECT_EQ(ring(), (std::vector<std::pair<uint32_t, int>>{{0, 1}}));
  EXPECT_EQ(descs().inUse, 1);
}

TEST_F(MemoryDescTest, AdjacentPrimaryBlocksNeverJoin)
{
  describe(2 * MB, 2 * MB);
  // Taken longest-free first: the first block described.
  cxiMemoryDesc_t *a = pa->getInactiveDesc(8, 0);
  cxiMemoryDesc_t *b = pa->getInactiveDesc(8, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->offset, 0u);
  EXPECT_EQ(b->offset, uint32_t(MB));
  EXPECT_EQ(pa->getInactiveDesc(0, 0), nullptr);
  pa->putInactiveDesc(a, 0);
  pa->putInactiveDesc(b, 0);
  EXPECT_EQ(list(0, 8), (std::vector<std::pair<int, uint32_t>>{{1024, uint32_t(MB)}, {1024, 0}}));
  EXPECT_TRUE(list(0, 9).empty());
  EXPECT_EQ(ring(), (std::vector<std::pair<uint32_t, int>>{{0, 1}, {uint32_t(MB), 27}}));
}

TEST_F(MemoryDescTest, WholeBlocksOnlyAreDescribedAndNumbersCycle)
{
  describe(5 * MB / 2, 2 * MB);
  describe(8 * MB, 8 * MB);
  std::vector<std::pair<uint32_t, int>> r = ring();
  std::vector<int> nums;
  for (auto &e : r)
    nums.push_back(e.second);
  EXPECT_EQ(nums, (std::vector<int>{1, 27, 53, 79, 105, 131, 157, 183, 209, 1}));
}

TEST_F(MemoryDescTest, ARunDrySubpoolStopsDescribingWithEnomem)
{
  descs().spSetLimit(2);
  int64_t b = 3 * MB;
  EXPECT_EQ(pa->assignDescMemory(MB, 8, 1, 0, &b), E_NOMEM);
  EXPECT_EQ(b, 2 * MB);
  EXPECT_EQ(list(0, 8).size(), 2u);
}

TEST_F(MemoryDescTest, AFreeBuddyInTheReserveJoinsWhereTheCallerPutsThePiece)
{
  describe(MB, MB);
  cxiMemoryDesc_t *lower = pa->getInactiveDesc(7, 0);
  cxiMemoryDesc_t *upper = pa->getInactiveDesc(7, 0);
  ASSERT_NE(upper, nullptr);
  EXPECT_EQ(upper->offset, 512u * 1024);
  EXPECT_EQ(pa->putInactiveDesc(upper, 1), upper);
  EXPECT_EQ(list(1, 7).size(), 1u);
  cxiMemoryDesc_t *whole = pa->putInactiveDesc(lower, 0);
  EXPECT_EQ(whole->klength, 1024);
  EXPECT_EQ(whole->buddyNum, 1);
  EXPECT_TRUE(list(1, 7).empty());
  EXPECT_EQ(list(0, 8), (std::vector<std::pair<int, uint32_t>>{{1024, 0}}));
}

TEST_F(MemoryDescTest, MisuseIsAnInternalError)
{
  describe(MB, MB);
  cxiMemoryDesc_t *d = pa->getInactiveDesc(8, 0);
  ASSERT_NE(d, nullptr);
  d->bufP = reinterpret_cast<void *>(0x1000);
  EXPECT_DEATH(pa->putInactiveDesc(d, 0), quoted("descP->bufP == __null"));
  EXPECT_DEATH(pa->splitDesc(d, 512 * 1024, 0), quoted("headP->bufP == __null"));
  d->bufP = nullptr;
  EXPECT_DEATH(pa->splitDesc(d, 256 * 1024, 0), quoted("(headP->klength * 1024 / 2) == descBytes"));
  EXPECT_DEATH(pa->getInactiveDesc(13, 0), quoted("index >= 0 && index < 13"));
}

}  // namespace
