// Subpools over the heap pools of a segment in plain memory
// (FakeSegment.h): chunks, limits, all-or-none requests, concurrent growth.
#include <gtest/gtest.h>
#include <sched.h>

#include <string>
#include <vector>

#include "qx/pagemgr/pools/MemorySubpool.h"
#include "qx/pagemgr/tests/FakeSegment.h"
#include "qx/tasking/tests/assertText.h"
#include "qx/tasking/tests/lowStack.h"

namespace {

class SubpoolTest : public ::testing::Test
{
 protected:
  void SetUp() override { fs.create(); }
  void TearDown() override { fs.destroy(); }

  MemorySubpool &sp(SubpoolIndex i) { return fs.seg()->subpools[i]; }
  // A subpool of the token-manager pool (whose memory is not shared with
  // the module, so objects outside a window are fine).
  MemorySubpool &tmSubpool(int objSize, const char *name = "Server BRTree")
  {
    MemorySubpool &s = sp(spServerBRTree);
    s.spInit(objSize, name, &fs.tm(), muTmByteRanges);
    return s;
  }

  FakeSegment fs;
};

uintptr_t subpoolAddr(const void *p)
{
  return reinterpret_cast<uintptr_t>(p);
}

template <class T>
T load(const T *p)
{
  return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}

TEST_F(SubpoolTest, ARequestForThreeTakesThemFromANewChunk)
{
  static const char name[] = "Client BRTree";
  MemorySubpool &s = sp(spClientBRTree);
  s.spInit(52, name, &fs.tm(), muTmClientRanges);
  EXPECT_EQ(s.spChunkSize, 78);
  EXPECT_EQ(s.limit, 2147483647);
  EXPECT_EQ(s.sharedWithKernel, 0);
  EXPECT_EQ(s.spGetObjSize(), 52);
  EXPECT_STREQ(s.getName(), name);

  voidSXPtr pa[3];
  for (voidSXPtr &p : pa)
    p = nullptr;
  ASSERT_EQ(s.spAllocM(3, pa), E_OK);
  EXPECT_EQ(s.inUse, 3);
  EXPECT_EQ(s.nAllocs, 3);
  EXPECT_EQ(s.total, 78);
  EXPECT_EQ(s.expandInProgress, 0);
  // The chunk's first objects, in address order; the chunk is a permanent
  // block of the parent named after the subpool.
  char *chunk = static_cast<char *>(pa[0].get());
  EXPECT_EQ(pa[1].get(), chunk + 52);
  EXPECT_EQ(pa[2].get(), chunk + 104);
  EXPECT_EQ(s.spFreeHeadP.get(), chunk + 156);
  EXPECT_EQ(*static_cast<uint32_t *>(s.spFreeHeadP.get()), static_cast<uint32_t>(subpoolAddr(chunk + 208)));
  EXPECT_EQ(blockLen(chunk), 78 * 52 + 40);
  auto *hdr = reinterpret_cast<MemBlockHeader *>(chunk) - 1;
  EXPECT_EQ(hdr->tag, static_cast<uint32_t>(subpoolAddr(name)));
  EXPECT_EQ(fs.tm().bytesInUseByUse[muTmClientRanges], 78 * 52 + 40);
  // The long-lived chunk comes from the top of the big block.
  EXPECT_EQ(fs.tm().nSplitHighBig, 1);

  // Freed objects are handed out again before any new chunk.
  s.spFreeM(3, pa);
  EXPECT_EQ(s.inUse, 0);
  ASSERT_EQ(s.spAllocM(3, pa), E_OK);
  EXPECT_EQ(s.total, 78);
  EXPECT_EQ(fs.tm().nAllocs, 1);
}

TEST_F(SubpoolTest, ARequestOverTheLimitIsRefusedBeforeAnythingIsTaken)
{
  MemorySubpool &s = tmSubpool(36);
  s.spSetLimit(5);
  voidSXPtr pa[3];
  ASSERT_EQ(s.spAllocM(3, pa), E_OK);
  void *head = s.spFreeHeadP.get();
  voidSXPtr more[3];
  for (voidSXPtr &p : more)
    p = nullptr;
  // Free objects exist, yet nothing is handed out.
  EXPECT_EQ(s.spAllocM(3, more), E_NOMEM);
  EXPECT_EQ(s.nFailLimit, 1);
  EXPECT_EQ(s.inUse, 3);
  EXPECT_EQ(s.nAllocs, 3);
  EXPECT_EQ(s.spFreeHeadP.get(), head);
  for (voidSXPtr &p : more)
    EXPECT_TRUE(p.isNull());
  EXPECT_EQ(s.spAllocM(2, more), E_OK);
  EXPECT_EQ(s.inUse, 5);
  // Lowering the limit takes nothing back.
  s.spSetLimit(1);
  EXPECT_EQ(s.inUse, 5);
  EXPECT_EQ(s.spAllocE(more), E_NOMEM);
  EXPECT_EQ(s.nFailLimit, 2);
}

TEST_F(SubpoolTest, ALimitOfZeroOrLessMeansUnlimited)
{
  MemorySubpool &s = tmSubpool(16);
  const struct
  {
    int given;
    int stored;
  } cases[] = {{0, 2147483647}, {-5, 2147483647}, {7, 7}, {2147483647, 2147483647}};
  for (const auto &c : cases)
  {
    s.spSetLimit(c.given);
    EXPECT_EQ(s.limit, c.stored) << c.given;
  }
}

TEST_F(SubpoolTest, WhenTheParentRunsOutTheRequestGetsNone)
{
  fs.destroy();
  fs.create(16 << 20, 3 * 131072);  // the tm pool cannot grow beyond its first region
  MemoryPool &tm = fs.tm();
  ASSERT_NE(tm.shAlloc(250000, mdLong, muGeneral, nullptr, "filler"), nullptr);
  // Room for two chunks of two objects.
  MemorySubpool &s = tmSubpool(2048);
  ASSERT_EQ(s.spChunkSize, 2);
  voidSXPtr pa[5];
  for (voidSXPtr &p : pa)
    p = nullptr;
  EXPECT_EQ(s.spAllocM(5, pa), E_NOMEM);
  EXPECT_EQ(s.nFailMem, 1);
  EXPECT_EQ(s.inUse, 0);
  EXPECT_EQ(s.nAllocs, 4);
  EXPECT_EQ(s.nFrees, 4);
  EXPECT_EQ(s.total, 4);  // the chunks stay
  EXPECT_EQ(s.expandInProgress, 0);
  for (voidSXPtr &p : pa)
    EXPECT_TRUE(p.isNull());
  // What the chunks hold still serves smaller requests.
  EXPECT_EQ(s.spAllocM(4, pa), E_OK);
  EXPECT_EQ(s.total, 4);
}

TEST_F(SubpoolTest, TwoThreadsThatRunDryAddOneChunkBetweenThem)
{
  MemorySubpool &s = tmSubpool(64);
  MemoryPool &tm = fs.tm();
  // The parent is held so that the first thread stays inside its chunk
  // allocation while the second one arrives.
  ASSERT_EQ(tm.poolMutex.kAcquire(), E_OK);
  voidSXPtr a, b;
  a = nullptr;
  b = nullptr;
  Errno ea = -1, eb = -1;
  pthread_t ta = startOnTestStack([&] { ea = s.spAllocE(&a); });
  while (load(&s.expandInProgress) == 0)
    sched_yield();
  pthread_t tb = startOnTestStack([&] { eb = s.spAllocE(&b); });
  while (load(&s.spCond.waitCount) == 0)
    sched_yield();
  tm.poolMutex.release();
  pthread_join(ta, nullptr);
  pthread_join(tb, nullptr);

  EXPECT_EQ(ea, E_OK);
  EXPECT_EQ(eb, E_OK);
  EXPECT_EQ(s.total, 64);
  EXPECT_EQ(s.inUse, 2);
  EXPECT_EQ(tm.nAllocs, 1);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(s.spCond.waitCount, 0);
}

TEST_F(SubpoolTest, ObjectSizesAreCheckedAtInit)
{
  MemorySubpool &s = tmSubpool(4096);
  EXPECT_EQ(s.spChunkSize, 1);
  voidSXPtr pa[2];
  ASSERT_EQ(s.spAllocM(2, pa), E_OK);
  EXPECT_EQ(s.total, 2);
  EXPECT_EQ(fs.tm().nAllocs, 2);

  EXPECT_DEATH(tmSubpool(4100), quoted("objSize > 0 && objSize <= 4096"));
  EXPECT_DEATH(tmSubpool(6), quoted("(objSize % sizeof(int)) == 0"));
  EXPECT_DEATH(tmSubpool(0), quoted("objSize > 0 && objSize <= 4096"));
}

TEST_F(SubpoolTest, FreeingSkipsNullsClearsEveryEntryAndReturnsTheLastFreedFirst)
{
  MemorySubpool &s = tmSubpool(40);
  voidSXPtr two[2];
  ASSERT_EQ(s.spAllocM(2, two), E_OK);
  void *a = two[0].get();
  void *b = two[1].get();
  voidSXPtr pa[4];
  pa[0] = a;
  pa[1] = nullptr;
  pa[2] = b;
  pa[3] = nullptr;
  s.spFreeM(4, pa);
  for (voidSXPtr &p : pa)
    EXPECT_TRUE(p.isNull());
  EXPECT_EQ(s.inUse, 0);
  EXPECT_EQ(s.nFrees, 2);
  EXPECT_EQ(s.spAlloc(), b);
  EXPECT_EQ(s.spAlloc(), a);
  s.spFree(a);
  EXPECT_EQ(s.spFreeHeadP.get(), a);
  EXPECT_EQ(s.spAllocM(0, pa), E_OK);
  EXPECT_EQ(s.inUse, 1);
}

TEST_F(SubpoolTest, DumpPrintsTheRecord)
{
  MemorySubpool &s = tmSubpool(52);
  s.spSetLimit(100);
  voidSXPtr pa[2];
  ASSERT_EQ(s.spAllocM(2, pa), E_OK);
  voidSXPtr over[200];
  EXPECT_EQ(s.spAllocM(200, over), E_NOMEM);
  ::testing::internal::CaptureStdout();
  s.spDump();
  std::string out = ::testing::internal::GetCapturedStdout();
  char head[64];
  snprintf(head, sizeof(head), "0x%lX (0x%lX)", static_cast<unsigned long>(subpoolAddr(s.spFreeHeadP.get())),
           static_cast<unsigned long>(s.spFreeHeadP.stored()));
  EXPECT_EQ(out, "\nMemory subpool 'Server BRTree' at 0x68002128\n"
                 "  objSize 52 spChunkSize 78 expandInProgress 0\n"
                 "  inUse 2 free 76 total 78 limit 100\n"
                 "  nAllocs 2 nFrees 0 nFailLimit 1 nFailMem 0\n"
                 "  spFreeHeadP " + std::string(head) + "\n");
}

TEST_F(SubpoolTest, ObjectsSharedWithTheModuleMustLieInTheSegment)
{
  MemorySubpool &s = sp(spBuffer);
  s.spInit(56, "Buffer", &fs.unpinned(), muFsBuffer);
  EXPECT_EQ(s.sharedWithKernel, 1);
  voidSXPtr p;
  // Without a window nothing here lies in the segment.
  EXPECT_DEATH((void)s.spAllocE(&p), quoted("object in the shared segment"));
  // Parents are the pools of the root record.
  alignas(MemoryPool) static char elsewhere[sizeof(MemoryPool)];
  EXPECT_DEATH(s.spInit(56, "Buffer", reinterpret_cast<MemoryPool *>(elsewhere), muFsBuffer),
               quoted("parentPoolP lies in the shared segment"));
}

}  // namespace
