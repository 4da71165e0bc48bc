// The hash level a directory block must carry, from the blocks of the
// directory that exist: a directory whose blocks are only a table of
// present block numbers and a maximum level.
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "qx/fs/DirLayout.h"
#include "qx/pfsck/DirInfo.h"

namespace {

class BlocksOnly : public DirFile
{
 public:
  BlocksOnly(int maxLevelArg, std::set<int64_t> blocksArg) : maxLevel(maxLevelArg), blocks(std::move(blocksArg)) {}

  FileUID uid() const override { return FileUID::anyGeneration(7); }
  bool isDirectory() const override { return true; }
  int64_t fileSize() const override { return 0; }
  int64_t lastDataBlock() const override { return blocks.empty() ? -1 : *blocks.rbegin(); }
  int maxHashLevel() const override { return maxLevel; }
  int lastBlockSubblocks() const override { return 0; }
  int subblocksPerFileBlock() const override { return 1; }
  int subblockSize() const override { return 4096; }
  int sectorsPerSubblock() const override { return 8; }
  const DirLayout *layout() const override { return &dl; }
  int fmtVersion() const override { return 903; }
  RepDiskAddr inodeAddr() const override { return RepDiskAddr(); }
  void setSize(int64_t, int64_t) override {}
  void setTimes() override {}
  void addLinks(int) override {}
  int lockMode() const override { return 0; }
  Errno changeLockNoWait(int) override { return E_OK; }
  Errno acquireFlushFlag() override { return E_OK; }
  Errno wholeRangeHeld() const override { return E_OK; }
  void releaseFlushFlag() override {}
  Errno acquire(int64_t, bool, DirBlock **) override { return E_INVAL; }
  Errno acquireNew(int64_t, int, DirBlock **) override { return E_INVAL; }
  void release(DirBlock *) override {}
  Errno newDiskBlock(DirBlock *, int) override { return E_INVAL; }
  void deallocSurplus(DirBlock *) override {}
  void markDirty(DirBlock *) override {}
  Errno writeBlock(DirBlock *) override { return E_INVAL; }
  Errno commitAddrs(DirBlock *, DirBlock *) override { return E_INVAL; }
  Errno flushDir() override { return E_OK; }
  Errno blockMapAddr(int64_t b, RepDiskAddr *daP) override
  {
    if (b == failAt)
      return E_IO;
    daP->setNULL();
    if (blocks.count(b) != 0)
      daP->nValidDiskAddrs = 1;
    return E_OK;
  }
  Errno deallocBlock(DirBlock *) override { return E_INVAL; }
  Errno logRecord(const DirLogRecord &, int, int64_t *) override { return E_INVAL; }
  void panic(int, Errno) override {}
  const char *errLogName() const override { return "test"; }

  int64_t failAt = -1;

 private:
  int maxLevel;
  std::set<int64_t> blocks;
  DirLayout dl{};
};

TEST(FindHashLevel, LevelsFollowTheBuddiesThatExist)
{
  const struct
  {
    int maxLevel;
    std::set<int64_t> blocks;
    int64_t b;
    int want;
  } cases[] = {
      {2, {0, 1}, 0, 1},       {2, {0, 1}, 1, 1},       {2, {0, 1, 2}, 0, 2}, {2, {0, 1, 2}, 1, 1},
      {2, {0, 1, 2}, 2, 2},    {2, {0}, 0, 0},          {2, {0, 1, 2}, 4, 0}, {2, {0, 1, 2}, 7, 0},
      {3, {0, 1, 2, 3}, 3, 2}, {3, {0, 2, 4, 6}, 6, 3}, {5, {0, 5}, 0, -1},   {2, {0, 1, 3}, 3, 2},
      {2, {0, 3}, 3, -1},
  };
  for (const auto &c : cases)
  {
    BlocksOnly d(c.maxLevel, c.blocks);
    EXPECT_EQ(findHashLevel(&d, c.b), c.want) << "max level " << c.maxLevel << " block " << c.b << " of "
                                              << c.blocks.size() << " blocks, the last " << *c.blocks.rbegin();
  }
}

TEST(FindHashLevel, AnUnreadableBuddyOrANegativeBlockHasNoLevel)
{
  BlocksOnly d(2, {0, 1, 2});
  d.failAt = 0;
  EXPECT_EQ(findHashLevel(&d, 2), -1);
  EXPECT_EQ(findHashLevel(&d, -1), -1);
  EXPECT_EQ(findHashLevel(nullptr, 0), -1);
}

}  // namespace
