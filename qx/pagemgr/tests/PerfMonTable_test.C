// The performance tables over a segment in plain memory (FakeSegment.h):
// block layout and free lists, chain growth, reuse of freed slots, the
// published words, the updates of holders and the dump's text.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qx/pagemgr/PerfMonTable.h"
#include "qx/pagemgr/tests/FakeSegment.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

const PerfMonChain::Kind kGeneral{"PerfMonTable", "PerfMonTable", "PerfMonItem name", 32};

class PerfMonTableTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    fs.create();
    out = tmpfile();
    saved = dprintfSetDumpFile(out);
  }
  void TearDown() override
  {
    dprintfSetDumpFile(saved);
    fclose(out);
    fs.destroy();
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
  PerfMonEntry *add(PerfMonChain &c, const char *name, PerfMonType type = perfMonInt64, int64_t v = 0)
  {
    PerfMonEntry *e = c.add(name, type, &v);
    EXPECT_NE(e, nullptr) << name;
    return e;
  }
  static PerfMonBlock *next(const PerfMonBlock *b) { return static_cast<PerfMonBlock *>(sxPtr(b->nextBlock)); }

  FakeSegment fs;
  FILE *out = nullptr;
  FILE *saved = nullptr;
};

TEST_F(PerfMonTableTest, AFreshBlockLinksItsSlotsInOrderAndPublishesItself)
{
  PerfMonChain c(kGeneral);
  uint32_t versionWord = 77;
  SXPtr<void> anchor;
  anchor = nullptr;
  c.publishInto(&versionWord, &anchor);
  PerfMonBlock *b = c.newBlock(true);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(c.origin(), b);
  EXPECT_EQ(anchor.get(), static_cast<void *>(b));
  EXPECT_EQ(c.getVersion(), 1);
  EXPECT_EQ(versionWord, 1u);
  EXPECT_EQ(b->nextBlock, 0u);
  EXPECT_EQ(sxPtr(b->freeHead), &b->entries[0]);
  for (int i = 0; i < PerfMonSlots - 1; i++)
    ASSERT_EQ(sxPtr(b->entries[i].link), &b->entries[i + 1]) << i;
  EXPECT_EQ(b->entries[PerfMonSlots - 1].link, 0u);
  EXPECT_EQ(b->entries[5].typeAndCounter, 0u);

  c.display();
  EXPECT_EQ(printed(), "\nPerfMonTable:\n Version: 1\n\n  New Table\n");
}

TEST_F(PerfMonTableTest, AnItemIsFilledTypeValueAndAnOddCounter)
{
  PerfMonChain c(kGeneral);
  uint32_t versionWord = 0;
  SXPtr<void> anchor;
  anchor = nullptr;
  c.publishInto(&versionWord, &anchor);
  PerfMonBlock *b = c.newBlock(true);
  PerfMonEntry *big = add(c, "BytesRead", perfMonInt64, (int64_t(3) << 32) | 5);
  PerfMonEntry *small = add(c, "pmonReads", perfMonInt32, 0);
  const double d = 2.5;
  PerfMonEntry *dbl = c.add("ratio", perfMonDouble, &d);
  ASSERT_EQ(big, &b->entries[0]);
  ASSERT_EQ(small, &b->entries[1]);
  ASSERT_EQ(dbl, &b->entries[2]);
  EXPECT_EQ(big->typeAndCounter, 1u);
  EXPECT_EQ(small->typeAndCounter, (1u << 30) | 1u);
  EXPECT_EQ(dbl->typeAndCounter, (2u << 30) | 1u);
  EXPECT_STREQ(PerfMonChain::entryName(*small), "pmonReads");
  EXPECT_EQ(sxPtr(b->freeHead), &b->entries[3]);
  EXPECT_EQ(versionWord, 4u);

  // The holders' updates.
  perfMonAdd32(small, 1);
  perfMonAdd32(small, 1);
  perfMonAdd64(big, 10);
  EXPECT_EQ(perfMonGet32(small), 2);
  EXPECT_EQ(perfMonGet64(big), (int64_t(3) << 32) | 15);

  c.display();
  EXPECT_EQ(printed(),
            "\nPerfMonTable:\n Version: 4\n\n  New Table\n"
            "    slot 0: Int64 3:000000015 Version 0 Name BytesRead\n"
            "    slot 1: Int32 2 Version 0 Name pmonReads\n"
            "    slot 2: Double 2.500000 Version 0 Name ratio\n");
}

TEST_F(PerfMonTableTest, TheSixtyFifthItemStartsASecondBlock)
{
  PerfMonChain c({"MBPerfMonTable", "MBPerfMonTable", "MBPerfMonItem name", 53});
  PerfMonBlock *first = c.newBlock(true);
  std::vector<PerfMonEntry *> items;
  for (int i = 0; i < PerfMonSlots; i++)
    items.push_back(add(c, ("item" + std::to_string(i)).c_str(), perfMonInt32, i));
  EXPECT_EQ(first->freeHead, 0u);
  EXPECT_EQ(first->nextBlock, 0u);
  PerfMonEntry *e = add(c, "item64", perfMonInt32, 64);
  PerfMonBlock *second = next(first);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(e, &second->entries[0]);
  EXPECT_EQ(sxPtr(second->freeHead), &second->entries[1]);

  c.display();
  const std::string d = printed();
  size_t at = 0;
  int tables = 0;
  while ((at = d.find("\n  New Table\n", at)) != std::string::npos)
    tables++, at++;
  EXPECT_EQ(tables, 2) << d;
  EXPECT_NE(d.find("\n  New Table\n    slot 0: Int32 64 Version 0 Name item64\n"), std::string::npos) << d;
  EXPECT_NE(d.find("    slot 63: Int32 63 Version 0 Name item63\n"), std::string::npos) << d;

  // A slot freed in the first block is taken before the second block's.
  c.remove(items[7]);
  EXPECT_EQ(add(c, "again"), items[7]);
  EXPECT_EQ(add(c, "later"), &second->entries[1]);
  EXPECT_EQ(c.failures(), 0u);
}

TEST_F(PerfMonTableTest, AFreedSlotIsReusedLastFreedFirstAndPrintsVersionOne)
{
  PerfMonChain c(kGeneral);
  PerfMonBlock *b = c.newBlock(true);
  PerfMonEntry *a = add(c, "a", perfMonInt32, 1);
  PerfMonEntry *z = add(c, "z", perfMonInt32, 2);
  ASSERT_EQ(a, &b->entries[0]);
  const int32_t before = c.getVersion();
  c.remove(a);
  EXPECT_EQ(c.getVersion(), before + 1);
  // The value and type stay; the counter is even; the slot heads its
  // block's free list, naming the slot that headed it before.
  EXPECT_EQ(a->typeAndCounter, (1u << 30) | 2u);
  EXPECT_EQ(perfMonGet32(a), 1);
  EXPECT_EQ(sxPtr(b->freeHead), a);
  EXPECT_EQ(sxPtr(a->link), &b->entries[2]);
  c.remove(z);
  EXPECT_EQ(sxPtr(b->freeHead), z);

  EXPECT_EQ(add(c, "z2", perfMonInt32, 5), z);
  PerfMonEntry *again = add(c, "a2", perfMonInt64, 9);
  ASSERT_EQ(again, a);
  EXPECT_EQ(again->typeAndCounter, 3u);
  EXPECT_STREQ(PerfMonChain::entryName(*again), "a2");
  c.display();
  const std::string d = printed();
  EXPECT_NE(d.find("    slot 0: Int64 0:000000009 Version 1 Name a2\n"), std::string::npos) << d;
  EXPECT_NE(d.find("    slot 1: Int32 5 Version 1 Name z2\n"), std::string::npos) << d;
}

TEST_F(PerfMonTableTest, SlotZeroOfASecondBlockGoesBackToItsOwnBlock)
{
  PerfMonChain c(kGeneral);
  PerfMonBlock *first = c.newBlock(true);
  for (int i = 0; i < PerfMonSlots; i++)
    add(c, "x");
  PerfMonEntry *e = add(c, "second0");
  PerfMonBlock *second = next(first);
  ASSERT_EQ(e, &second->entries[0]);
  c.remove(e);
  EXPECT_EQ(first->freeHead, 0u);
  EXPECT_EQ(sxPtr(second->freeHead), e);
  EXPECT_EQ(add(c, "back"), e);
}

TEST_F(PerfMonTableTest, DeletingNothingOrTwiceLeavesTheListsAlone)
{
  PerfMonChain c(kGeneral);
  PerfMonBlock *b = c.newBlock(true);
  PerfMonEntry *a = add(c, "a");
  PerfMonEntry *z = add(c, "z");
  const int32_t v = c.getVersion();
  c.remove(nullptr);
  EXPECT_EQ(c.getVersion(), v);
  c.remove(a);
  c.remove(a);  // already free: a second push would make the list a loop
  EXPECT_EQ(sxPtr(b->freeHead), a);
  EXPECT_EQ(sxPtr(a->link), &b->entries[2]);
  EXPECT_EQ(a->typeAndCounter, 2u);
  // An entry of no block of this chain is not taken in.
  PerfMonEntry stray{};
  stray.typeAndCounter = 1;
  c.remove(&stray);
  EXPECT_EQ(stray.typeAndCounter, 1u);
  EXPECT_EQ(sxPtr(b->freeHead), a);
  EXPECT_EQ(add(c, "a again"), a);
  EXPECT_EQ(add(c, "next"), &b->entries[2]);
  (void)z;
}

TEST_F(PerfMonTableTest, WhatThePoolCannotGiveCountsAsAFailure)
{
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the trigger's name lies on the C heap, which lies above 4 GB under ASan";
#endif
  initSegmentPoolTriggers(fs.seg());
  PerfMonChain c({"MBPerfMonTable", "MBPerfMonTable", "MBPerfMonItem name", 53});
  PerfMonBlock *first = c.newBlock(true);
  std::vector<PerfMonEntry *> items;
  for (int i = 0; i < PerfMonSlots; i++)
    items.push_back(add(c, "x"));
  ::testing::internal::CaptureStdout();
  TriggerPoint::arm("nomemError.2", 1);  // every allocation fails: the chain cannot grow
  ::testing::internal::GetCapturedStdout();
  const int64_t zero = 0;
  EXPECT_EQ(c.add("none", perfMonInt64, &zero), nullptr);
  EXPECT_EQ(c.failures(), 1u);
  EXPECT_EQ(first->nextBlock, 0u);

  // A name that cannot be copied: the entry is filled under the default.
  c.remove(items[3]);
  ::testing::internal::CaptureStdout();
  TriggerPoint::arm("nomemError.2", 1);
  ::testing::internal::GetCapturedStdout();
  PerfMonEntry *e = c.add("unnamed", perfMonInt64, &zero);
  ASSERT_EQ(e, items[3]);
  EXPECT_EQ(c.failures(), 2u);
  EXPECT_TRUE(e->inUse());
  EXPECT_STREQ(PerfMonChain::entryName(*e), "default entry name");
  printed();
  c.display();
  EXPECT_NE(printed().find("    slot 3: Int64 0:000000000 Version 1 Name default entry name\n"), std::string::npos);
  ::testing::internal::CaptureStdout();
  TriggerPoint::arm("nomemError.2", -1);
  ::testing::internal::GetCapturedStdout();
  // Its release has no copy to give back.
  c.remove(e);
  EXPECT_EQ(add(c, "named"), e);
  EXPECT_STREQ(PerfMonChain::entryName(*e), "named");
}

// The daemon's two tables: the general one publishes its first block and
// its changes in the root record; the file systems' table leaves the
// words alone.
TEST_F(PerfMonTableTest, TheGeneralTableIsPublishedInTheRootRecord)
{
  SharedSeg *segP = fs.seg();
  segP->perfMonVersion = 99;
  PerfMonTable *t = new PerfMonTable(true);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(segP->perfMonAnchor.get(), static_cast<void *>(t));
  EXPECT_EQ(segP->perfMonVersion, 1u);
  MBPerfMonTable *mb = new MBPerfMonTable(true);
  ASSERT_NE(mb, nullptr);
  const int64_t zero = 0;
  MBPerfMonEntry *e = MBPerfMonTable::addPerfMonItem("BytesRead", perfMonInt64, &zero);
  EXPECT_EQ(e, &mb->entries[0]);
  EXPECT_EQ(segP->perfMonVersion, 1u);
  PerfMonEntry *g = PerfMonTable::addPerfMonItem("general", perfMonInt32, &zero);
  EXPECT_EQ(g, &t->entries[0]);
  EXPECT_EQ(segP->perfMonVersion, 2u);
  PerfMonTable::deletePerfMonItem(g);
  EXPECT_EQ(segP->perfMonVersion, 3u);
  EXPECT_EQ(PerfMonTable::chain().getVersion(), 3);
  MBPerfMonTable::deletePerfMonItem(e);
  PerfMonTable::display();
  MBPerfMonTable::display();
  EXPECT_EQ(printed(), "\nPerfMonTable:\n Version: 3\n\n  New Table\n\nMBPerfMonTable:\n Version: 3\n\n  New Table\n");
}

}  // namespace
