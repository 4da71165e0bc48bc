#include "qx/classes/basic/Suballocator.h"
#include "qx/classes/basic/tests/FailingHeap.h"

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <set>
#include <vector>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/BitOps.h"

namespace {

struct Space { int unfrag, frag, maxRun; };

Space spaceOf(const BaseSuballocator &s, const SuballocData *d)
{
  Space sp;
  s.getTotalFreeSpace(d, &sp.unfrag, &sp.frag, &sp.maxRun);
  return sp;
}

// The free space as the status words say.
Space spaceFromStatus(const BaseSuballocator &s, const SuballocData *d)
{
  Space sp{0, 0, 0};
  for (int c = 0; c < s.nChunks; c++) {
    uint32_t st = s.getStatus(c, d);
    if (st == 0xFFFFFFFFu)
      sp.unfrag += 32;
    else
      sp.frag += __builtin_popcount(st);
    sp.maxRun = std::max(sp.maxRun, MaxConsecutiveOneBits(st));
  }
  return sp;
}

// Order of list 32 of a type 1 area at offset 0.
std::vector<int> list32(const SuballocData *d)
{
  const unsigned char *p = reinterpret_cast<const unsigned char *>(d);
  std::vector<int> order;
  for (int c = LoadBe16(p + 64); c != 0xFFFF && order.size() < 70000; c = LoadBe16(p + 72 + 8 * c))
    order.push_back(c);
  return order;
}

class SuballocatorTest : public testing::TestWithParam<int>
{
 protected:
  void TearDown() override
  {
    for (Suballocator *s : made)
      delete s;
  }
  Suballocator *make(int n)
  {
    Suballocator *s = newSuballocator(n, GetParam(), nullptr);
    EXPECT_NE(s, nullptr);
    made.push_back(s);
    return s;
  }
  std::vector<Suballocator *> made;
};

}

INSTANTIATE_TEST_SUITE_P(Types, SuballocatorTest, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int> &i) {
                           return i.param == 0 ? std::string("TreeIndex")
                                               : std::string("ChunkLists");
                         });

TEST_P(SuballocatorTest, PartialLastChunkIsInUse)
{
  Suballocator *s = make(33);
  EXPECT_EQ(s->nChunks, 2);
  EXPECT_EQ(s->getStatus(1, s->dataP), 0x80000000u);
  Space sp = spaceOf(*s, s->dataP);
  EXPECT_EQ(sp.unfrag, 32);
  EXPECT_EQ(sp.frag, 1);
  EXPECT_EQ(sp.maxRun, 32);
  EXPECT_EQ(s->getTotalUnfragmentedSpace(s->dataP), 32);
  EXPECT_EQ(s->getTotalFragmentedSpace(s->dataP), 1);
  EXPECT_EQ(s->checkStructure(s->dataP), 0);
  Bit b;
  EXPECT_EQ(s->testSubblock(32, s->dataP, &b), 0);
  EXPECT_EQ(b, OneBit);
  EXPECT_EQ(s->testSubblock(33, s->dataP, &b), 22);
  EXPECT_EQ(s->testSubblock(-1, s->dataP, &b), 22);
  // The single subblock of the last chunk is the best fit for one.
  int u, f;
  EXPECT_EQ(s->subAlloc(1, s->dataP, &u, &f), 32);
  EXPECT_EQ(u, 0);
  EXPECT_EQ(f, -1);
}

TEST_P(SuballocatorTest, FullRunNeedsAWhollyFreeChunk)
{
  Suballocator *s = make(64);
  int u, f;
  // 16 free subblocks left in each chunk: 32 in all, but no free chunk.
  EXPECT_EQ(s->markInUse(0, 16, s->dataP), 0);
  EXPECT_EQ(s->markInUse(48, 16, s->dataP), 0);
  EXPECT_EQ(s->subAlloc(32, s->dataP, &u, &f), -1);
  EXPECT_EQ(s->subAlloc(17, s->dataP, &u, &f), -1);
  // Type 0 takes the leftmost chunk of the best fit, type 1 the head of
  // its list (the chunk that moved there last).
  EXPECT_EQ(s->subAlloc(16, s->dataP, &u, &f), GetParam() == 0 ? 16 : 32);
  EXPECT_EQ(u, 0);
  EXPECT_EQ(f, -16);
  EXPECT_EQ(s->checkStructure(s->dataP), 0);
}

TEST_P(SuballocatorTest, BestFitByLongestRun)
{
  Suballocator *s = make(96);
  // Chunk 1 keeps a longest run of 3 (subblocks 40..42 free); chunks 0 and
  // 2 are wholly free.
  EXPECT_EQ(s->markInUse(32, 32, s->dataP), 0);
  EXPECT_EQ(s->markFree(40, 3, s->dataP), 0);
  EXPECT_EQ(s->markFree(50, 1, s->dataP), 0);
  int u, f;
  EXPECT_EQ(s->subAlloc(2, s->dataP, &u, &f), 40);
  EXPECT_EQ(u, 0);
  EXPECT_EQ(f, -2);
  EXPECT_EQ(s->subAlloc(1, s->dataP, &u, &f), 42);  // max run 1 now: 42 or 50
  EXPECT_EQ(s->subAlloc(1, s->dataP, &u, &f), 50);
  EXPECT_EQ(s->subAlloc(4, s->dataP, &u, &f), 0);
  EXPECT_EQ(u, -32);
  EXPECT_EQ(f, 28);
  EXPECT_EQ(s->subAlloc(32, s->dataP, &u, &f), 64);
  EXPECT_EQ(u, -32);
  EXPECT_EQ(f, 0);
  EXPECT_EQ(s->checkStructure(s->dataP), 0);
}

TEST_P(SuballocatorTest, DeallocErrors)
{
  Suballocator *s = make(80);
  int u = 99, f = 99;
  EXPECT_EQ(s->subAlloc(32, s->dataP, &u, &f), 0);
  EXPECT_EQ(s->subAlloc(32, s->dataP, &u, &f), 32);
  struct { int first, n; Errno err; } cases[] = {
    {30, 4, 22},   // crosses a chunk boundary
    {-1, 1, 22}, {79, 2, 22}, {80, 1, 22}, {5, 0, 22}, {0, 33, 22}, {0, -3, 22},
    {64, 1, 16},   // already free
  };
  uint32_t before0 = s->getStatus(0, s->dataP), before2 = s->getStatus(2, s->dataP);
  for (auto &c : cases) {
    EXPECT_EQ(s->subDealloc(c.first, c.n, s->dataP, &u, &f), c.err)
      << c.first << "+" << c.n;
    EXPECT_EQ(u, 0);
    EXPECT_EQ(f, 0);
  }
  EXPECT_EQ(s->getStatus(0, s->dataP), before0);
  EXPECT_EQ(s->getStatus(2, s->dataP), before2);
  // Partly free: EBUSY, nothing changes.
  EXPECT_EQ(s->subDealloc(10, 1, s->dataP, &u, &f), 0);
  EXPECT_EQ(s->subDealloc(8, 4, s->dataP, &u, &f), 16);
  EXPECT_EQ(s->getStatus(0, s->dataP), 0x00200000u);
}

TEST_P(SuballocatorTest, FreeingTheLastUsedSubblocks)
{
  Suballocator *s = make(64);
  int u, f;
  EXPECT_EQ(s->subAlloc(5, s->dataP, &u, &f), 0);
  EXPECT_EQ(u, -32);
  EXPECT_EQ(f, 27);
  EXPECT_EQ(s->subDealloc(2, 2, s->dataP, &u, &f), 0);
  EXPECT_EQ(u, 0);
  EXPECT_EQ(f, 2);
  EXPECT_EQ(s->subDealloc(0, 2, s->dataP, &u, &f), 0);
  EXPECT_EQ(s->subDealloc(4, 1, s->dataP, &u, &f), 0);
  EXPECT_EQ(u, 32);
  EXPECT_EQ(f, 1 - 32);
  Space sp = spaceOf(*s, s->dataP);
  EXPECT_EQ(sp.unfrag, 64);
  EXPECT_EQ(sp.frag, 0);
  EXPECT_EQ(s->checkStructure(s->dataP), 0);
}

TEST_P(SuballocatorTest, MarkInUseAndFree)
{
  Suballocator *s = make(100);
  int u, f;
  EXPECT_EQ(s->markInUse(0, 64, s->dataP, &u, &f), 0);
  EXPECT_EQ(u, -64);
  EXPECT_EQ(f, 0);
  EXPECT_EQ(s->markInUse(60, 10, s->dataP, &u, &f), 16);  // 60..63 were in use
  EXPECT_EQ(u, -32);
  EXPECT_EQ(f, 26);                                        // true change
  EXPECT_EQ(s->getStatus(2, s->dataP), 0x03FFFFFFu);
  struct { int first, count; } bad[] = {{-1, 2}, {99, 2}, {0, 101}, {5, -1}};
  for (auto &c : bad) {
    EXPECT_EQ(s->markInUse(c.first, c.count, s->dataP, &u, &f), 22);
    EXPECT_EQ(s->markFree(c.first, c.count, s->dataP), 22);
  }
  EXPECT_EQ(s->markInUse(99, 1, s->dataP), 0);
  EXPECT_EQ(s->markFree(30, 10, s->dataP), 0);
  EXPECT_EQ(s->markFree(35, 10, s->dataP), 16);
  EXPECT_EQ(s->getStatus(0, s->dataP), 0x00000003u);
  EXPECT_EQ(s->getStatus(1, s->dataP), 0xFFF80000u);
  Space sp = spaceOf(*s, s->dataP), want = spaceFromStatus(*s, s->dataP);
  EXPECT_EQ(sp.unfrag, want.unfrag);
  EXPECT_EQ(sp.frag, want.frag);
  EXPECT_EQ(s->checkStructure(s->dataP), 0);
}

TEST_P(SuballocatorTest, AllocHere)
{
  Suballocator *s = make(64);
  defragAllocResults r;
  int u, f;
  EXPECT_EQ(s->markInUse(36, 2, s->dataP), 0);
  EXPECT_EQ(s->allocHere(33, 3, s->dataP, &r, &u, &f), 33);
  EXPECT_EQ(r.resultCode, 3);
  EXPECT_EQ(r.firstSubblock, 33);
  EXPECT_EQ(r.offsetInChunk, 1);
  EXPECT_EQ(r.chunkStatus, 0x83FFFFFFu);
  EXPECT_EQ(u, 0);
  EXPECT_EQ(f, -3);
  EXPECT_EQ(s->allocHere(34, 4, s->dataP, &r, &u, &f), 38);  // later offset
  EXPECT_EQ(r.resultCode, 1);
  EXPECT_EQ(r.offsetInChunk, 6);
  EXPECT_EQ(s->allocHere(60, 5, s->dataP, &r, &u, &f), -1);  // no room after 28
  EXPECT_EQ(r.resultCode, 2);
  EXPECT_EQ(r.chunkStatus, s->getStatus(1, s->dataP));
  EXPECT_EQ(s->allocHere(0, 32, s->dataP, &r, &u, &f), 0);
  EXPECT_EQ(r.resultCode, 3);
  EXPECT_EQ(u, -32);
  EXPECT_EQ(f, 0);
  EXPECT_EQ(s->checkStructure(s->dataP), 0);
}

TEST_P(SuballocatorTest, MostFreeChunks)
{
  Suballocator *s = make(160);
  EXPECT_EQ(s->markInUse(0, 160, s->dataP), 0);
  EXPECT_EQ(s->markFree(32 + 4, 7, s->dataP), 0);   // chunk 1: run 7
  EXPECT_EQ(s->markFree(96, 20, s->dataP), 0);      // chunk 3: run 20
  EXPECT_EQ(s->markFree(128 + 1, 7, s->dataP), 0);  // chunk 4: run 7
  EXPECT_EQ(s->markFree(64, 32, s->dataP), 0);      // chunk 2: wholly free
  uint16_t chunks[8];
  uint32_t status[8];
  EXPECT_EQ(s->nmostFree(8, s->dataP, chunks, status), 3);
  EXPECT_EQ(chunks[0], 3);
  EXPECT_EQ(status[0], 0xFFFFF000u);
  std::set<int> sevens = {chunks[1], chunks[2]};
  EXPECT_EQ(sevens, (std::set<int>{1, 4}));
  EXPECT_EQ(s->nmostFree(1, s->dataP, chunks, status), 1);
  EXPECT_EQ(chunks[0], 3);
  EXPECT_EQ(s->nmostFree(0, s->dataP, chunks, status), 0);
}

// Random allocations and frees: the reported changes add up to the free
// space, the index always agrees with the status words, and no subblock is
// handed out twice.
TEST_P(SuballocatorTest, RandomWorkKeepsTheIndexRight)
{
  for (int n : {1, 31, 33, 97, 200, 1000}) {
    SCOPED_TRACE(n);
    Suballocator *s = make(n);
    std::vector<bool> used(n);
    std::vector<std::pair<int, int>> runs;
    Space sp = spaceOf(*s, s->dataP);
    int unfrag = sp.unfrag, frag = sp.frag;
    srandom(n);
    for (int step = 0; step < 1500; step++) {
      int u = 0, f = 0;
      if (runs.empty() || random() % 3 != 0) {
        int len = 1 + (int)(random() % 32);
        // The best fit before the call: the shortest max run that serves
        // the request, and the leftmost chunk that has it.
        int bestFit = 33, leftmost = -1;
        for (int c = 0; c < s->nChunks; c++) {
          int m = MaxConsecutiveOneBits(s->getStatus(c, s->dataP));
          if (m >= len && m < bestFit) {
            bestFit = m;
            leftmost = c;
          }
        }
        int first = s->subAlloc(len, s->dataP, &u, &f);
        if (first == -1) {
          ASSERT_EQ(bestFit, 33) << "len " << len;
          continue;
        }
        ASSERT_GE(first, 0);
        ASSERT_LE(first + len, n);
        ASSERT_EQ(first / 32, (first + len - 1) / 32);
        for (int k = first; k < first + len; k++) {
          ASSERT_FALSE(used[k]) << k;
          used[k] = true;
        }
        uint32_t bits = (len == 32 ? 0xFFFFFFFFu : ((1u << len) - 1)) << (32 - first % 32 - len);
        ASSERT_EQ(MaxConsecutiveOneBits(s->getStatus(first / 32, s->dataP) | bits), bestFit);
        if (GetParam() == 0) {
          ASSERT_EQ(first / 32, leftmost);
        }
        runs.push_back({first, len});
      } else {
        size_t i = random() % runs.size();
        ASSERT_EQ(s->subDealloc(runs[i].first, runs[i].second, s->dataP, &u, &f), 0);
        for (int k = runs[i].first; k < runs[i].first + runs[i].second; k++)
          used[k] = false;
        runs.erase(runs.begin() + i);
      }
      unfrag += u;
      frag += f;
      ASSERT_EQ(s->checkStructure(s->dataP), 0) << "step " << step;
      Space now = spaceOf(*s, s->dataP), want = spaceFromStatus(*s, s->dataP);
      ASSERT_EQ(now.unfrag, want.unfrag);
      ASSERT_EQ(now.frag, want.frag);
      ASSERT_EQ(now.maxRun, want.maxRun);
      ASSERT_EQ(unfrag, want.unfrag);
      ASSERT_EQ(frag, want.frag);
    }
  }
}

TEST_P(SuballocatorTest, DamagedIndexIsFoundAndRepaired)
{
  Suballocator *s = make(200);
  int u, f;
  EXPECT_EQ(s->subAlloc(3, s->dataP, &u, &f), 192);  // chunk 6 holds 8
  // Change a status word behind the index's back.
  unsigned char *p = reinterpret_cast<unsigned char *>(s->dataP);
  int statusByte = GetParam() == 0 ? 4 * (2 + s->indexOff[s->nRows] + 4) : 68 + 8 * 4;
  StoreBe32(p + statusByte, 0x0000000Fu);
  EXPECT_EQ(s->checkStructure(s->dataP), 22);
  s->repairStructure(s->dataP);
  EXPECT_EQ(s->checkStructure(s->dataP), 0);
  EXPECT_EQ(s->subAlloc(4, s->dataP, &u, &f), 4 * 32 + 28);
}

TEST_P(SuballocatorTest, DataAreaLayout)
{
  // A suballocator for 33 subblocks in a caller's buffer at offset 12.
  unsigned char buf[12 + 68 + 16 + 8];
  memset(buf, 0xEE, sizeof(buf));
  BaseSuballocator s;
  s.subInit(33, GetParam(), 12);
  SuballocData *d = reinterpret_cast<SuballocData *>(buf);
  EXPECT_EQ(s.reinit(0, d), 0);
  for (int i = 0; i < 12; i++)
    ASSERT_EQ(buf[i], 0xEE) << i;
  const unsigned char *a = buf + 12;
  if (GetParam() == 0) {
    EXPECT_EQ(s.nRows, 1);
    EXPECT_EQ(LoadBe32(a + 0), 2u);           // nChunks
    EXPECT_EQ(LoadBe32(a + 4), 0u);
    EXPECT_EQ(LoadBe32(a + 8), 0x80000001u);  // root: runs of 32 and 1
    EXPECT_EQ(LoadBe32(a + 12), 0xFFFFFFFFu);
    EXPECT_EQ(LoadBe32(a + 16), 0x80000000u);
    EXPECT_EQ(buf[12 + 20], 0xEE);
  } else {
    for (int k = 0; k < 34; k++) {
      if (k != 1 && k != 32) {
        ASSERT_EQ(LoadBe16(a + 2 * k), 0xFFFF) << k;
      }
    }
    EXPECT_EQ(LoadBe16(a + 2 * 32), 0);
    EXPECT_EQ(LoadBe16(a + 2 * 1), 1);
    EXPECT_EQ(LoadBe32(a + 68), 0xFFFFFFFFu);
    EXPECT_EQ(LoadBe16(a + 72), 0xFFFF);
    EXPECT_EQ(LoadBe16(a + 74), 0xFFFF);
    EXPECT_EQ(LoadBe32(a + 76), 0x80000000u);
    EXPECT_EQ(LoadBe16(a + 80), 0xFFFF);
    EXPECT_EQ(LoadBe16(a + 82), 0xFFFF);
  }
  int u, f;
  EXPECT_EQ(s.subAlloc(1, d, &u, &f), 32);
  EXPECT_EQ(s.checkStructure(d), 0);
}

TEST_P(SuballocatorTest, Display)
{
  Suballocator *s = make(70);
  EXPECT_EQ(s->markInUse(0, 3, s->dataP), 0);
  testing::internal::CaptureStdout();
  s->display(s->dataP, -1, 0);  // the debug output: standard output here
  std::string out = testing::internal::GetCapturedStdout();
  char head[400];
  unsigned long area = (unsigned long)s->dataP;
  snprintf(head, sizeof(head),
           "    suballocator 0x%lX type %d size 70 subblocks in 3 chunks\n"
           "    dataPtr 0x%lX chunkListHeadP 0x%lX chunkP 0x%lX\n"
           "    totalUnfragmentedSpace 32, totalFragmentedSpace 35\n",
           (unsigned long)s, GetParam(), area, area, area + 68);
  if (GetParam() == 1) {
    EXPECT_EQ(out, std::string(head) +
              "      chunks with max of  6 adjacent free subblocks:\n"
              "        block    2 status: 11111100000000000000000000000000\n"
              "      chunks with max of 29 adjacent free subblocks:\n"
              "        block    0 status: 00011111111111111111111111111111\n"
              "      chunks with max of 32 adjacent free subblocks:\n"
              "        1 blocks\n");
  } else {
    EXPECT_EQ(out, std::string(head) +
              "  index  -status- lmax  L1     2 L0     1\n"
              "      0: 1fffffff [29]  90000000 90000020\n"
              "      1: ffffffff [32] \n"
              "      2: fc000000 [ 6]  00000020\n");
  }
  testing::internal::CaptureStdout();
  s->displayFixed(-1);
  out = testing::internal::GetCapturedStdout();
  snprintf(head, sizeof(head),
           "             suballocator 0x%lX type %d subSize 70 dataOffset 0\n",
           (unsigned long)s, GetParam());
  EXPECT_EQ(out, std::string(head) +
            (GetParam() == 0 ? "               nRows 2 len/off: 1/0 2/1 3/3\n" : ""));
}

TEST(Suballocator, ChunkListOrder)
{
  Suballocator *plain = newSuballocator(40 * 32, 1, nullptr);
  std::vector<int> order = list32(plain->dataP), inOrder(40);
  for (int i = 0; i < 40; i++)
    inOrder[i] = i;
  EXPECT_EQ(order, inOrder);
  EXPECT_EQ(plain->reinit(1, plain->dataP), 0);
  order = list32(plain->dataP);
  EXPECT_NE(order, inOrder);
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, inOrder);  // a permutation
  EXPECT_EQ(plain->checkStructure(plain->dataP), 0);
  delete plain;

  // Above 1024 chunks the permutation lives on the heap.
  Suballocator *big = newSuballocator(2000 * 32, 1, nullptr);
  EXPECT_EQ(big->reinit(1, big->dataP), 0);
  EXPECT_EQ(big->checkStructure(big->dataP), 0);
  EXPECT_EQ(list32(big->dataP).size(), 2000u);
  failHeapAfter(0);
  EXPECT_EQ(big->reinit(1, big->dataP), 12);
  failHeapAfter(-1);
  delete big;
}

TEST(Suballocator, SizeLimits)
{
  EXPECT_EQ(newSuballocator(2097121, 0, nullptr), nullptr);
  EXPECT_EQ(newSuballocator(-1, 1, nullptr), nullptr);
  for (int type : {0, 1}) {
    Suballocator *s = newSuballocator(2097120, type, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->nChunks, 65535);
    EXPECT_EQ(s->getTotalUnfragmentedSpace(s->dataP), 2097120);
    int u, f;
    EXPECT_EQ(s->subAlloc(32, s->dataP, &u, &f), 0);
    delete s;
  }
  failHeapAfter(1);  // the object, not its area
  EXPECT_EQ(newSuballocator(64, 0, nullptr), nullptr);
  failHeapAfter(-1);
  // A null suballocator.
  Suballocator *z = newSuballocator(0, 0, nullptr);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z->getTotalUnfragmentedSpace(z->dataP), 0);
  EXPECT_EQ(z->getTotalFragmentedSpace(z->dataP), 0);
  delete z;
}

// The tree index fits the area for every chunk count.
TEST(Suballocator, TreeIndexFitsEveryChunkCount)
{
  BaseSuballocator s;
  for (int chunks = 1; chunks <= 65535; chunks++) {
    s.subInit(chunks * 32, 0, 0);
    ASSERT_EQ(s.indexLen[0], 1) << chunks;
    ASSERT_LE(4 * (s.indexOff[s.nRows] + chunks) + 8, BaseSuballocator::dataSize(chunks));
  }
  EXPECT_EQ(s.nRows, 16);
}

TEST(Suballocator, BorrowedAreaIsUsedAsItIs)
{
  Suballocator *a = newSuballocator(100, 0, nullptr);
  int u, f;
  EXPECT_EQ(a->subAlloc(3, a->dataP, &u, &f), 96);
  Suballocator b(100, 0, a->dataP);
  EXPECT_EQ(b.ownsData, 0);
  EXPECT_EQ(b.getStatus(3, b.dataP), a->getStatus(3, a->dataP));
  delete a;
}

TEST(SuballocatorDeathTest, Assertions)
{
  Suballocator *s = newSuballocator(64, 1, nullptr);
  int u, f;
  EXPECT_DEATH(s->subAlloc(0, s->dataP, &u, &f), "nSubblocks > 0");
  EXPECT_DEATH(s->subAlloc(33, s->dataP, &u, &f), "nSubblocks <= 32");
  defragAllocResults r;
  EXPECT_DEATH(s->allocHere(0, 33, s->dataP, &r, &u, &f), "nSubblocks <= 32");
  EXPECT_DEATH({ Suballocator big(2097121, 0, nullptr); }, "nChunks <= 65535");
  Suballocator *z = newSuballocator(0, 1, nullptr);
  EXPECT_DEATH(z->subAlloc(1, z->dataP, &u, &f), "subSize > 0");
  delete z;
  SuballocData *d = s->dataP;
  s->subMagic = SubMagicDestroyed;
  EXPECT_DEATH(s->subAlloc(1, d, &u, &f), "subMagic == 0x307F3E2D");
  EXPECT_DEATH(s->getTotalFragmentedSpace(d), "subMagic == 0x307F3E2D");
  s->subMagic = SubMagicValid;
  delete s;
}

// An index that contradicts the status words gives -2 to -5 and leaves the
// area as it was.
TEST(Suballocator, DamagedAreaCodes)
{
  struct Case
  {
    int type, subblocks;
    bool allUsed;
    int byteOffset;  // where the damage is written
    bool word;       // a 32-bit word, else a 16-bit link
    uint32_t value;
    int n, want;
  };
  const Case cases[] = {
    {1, 64, false, 2 * 32, false, 0x0100, 32, -2},   // head of list 32
    {1, 64, false, 2 * 32, false, 0x0100, 5, -2},
    {1, 64, false, 72, false, 0x0200, 32, -4},       // next of chunk 0
    {1, 64, false, 0, false, 0x0300, 32, -5},        // head of list 0
    // Type 0: the root claims a free run of 5 that no chunk has.
    {0, 5 * 32, true, 8, true, 0x00000010, 5, -3},   // descent leaves the chunks
    {0, 3 * 32, true, 8, true, 0x00000010, 5, -4},   // partner chunk missing
    {0, 2 * 32, true, 8, true, 0x00000010, 5, -5},   // neither chunk fits
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " byte " << c.byteOffset
                                    << " n " << c.n);
    Suballocator *s = newSuballocator(c.subblocks, c.type, nullptr);
    if (c.allUsed) {
      ASSERT_EQ(s->markInUse(0, c.subblocks, s->dataP), 0);
    }
    unsigned char *p = reinterpret_cast<unsigned char *>(s->dataP);
    if (c.word)
      StoreBe32(p + c.byteOffset, c.value);
    else
      StoreBe16(p + c.byteOffset, (uint16_t)c.value);
    int size = BaseSuballocator::dataSize(s->nChunks);
    std::vector<unsigned char> before(p, p + size);
    int u = 7, f = 7;
    EXPECT_EQ(s->subAlloc(c.n, s->dataP, &u, &f), c.want);
    EXPECT_EQ(u, 0);
    EXPECT_EQ(f, 0);
    EXPECT_EQ(std::vector<unsigned char>(p, p + size), before);
    EXPECT_EQ(s->checkStructure(s->dataP), 22);
    s->repairStructure(s->dataP);
    EXPECT_EQ(s->checkStructure(s->dataP), 0);
    delete s;
  }
}
