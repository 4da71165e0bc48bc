// The walk of dm_get_allocinfo over crafted block maps (the block map
// tests' file: 16 KiB blocks, 32 data slots in the inode, 1361 entries
// per indirect block): a file whose inode maps its data blocks itself,
// where the inode's slots are the one block of level 1, and a file of
// level 2 whose indirect blocks exist only here and there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qx/dmapi/dmAllocWalk.h"
#include "qx/fs/metadata/tests/blockMapRoadFixture.h"

namespace {

using namespace blockmaptest;

class DmAllocWalk : public BlockMapRoad
{
 protected:
  // One walk: "R|H start length" per extent, then "-> offset".
  std::string walk(FileMetadata &m, int64_t offset, uint32_t nelem, Errno want = E_OK)
  {
    std::vector<dmExtent> ext(nelem + 1);
    ext[nelem].type = 77;
    uint32_t count = 99;
    EXPECT_EQ(dmGetMultindAllocinfo(m, &offset, ext.data(), nelem, &count), want);
    EXPECT_EQ(ext[nelem].type, 77u) << "written past the room";
    std::string s;
    for (uint32_t i = 0; i < count && i < nelem; i++)
      s += std::string(ext[i].type == DM_EXTENT_RES ? "R " : "H ") + std::to_string(ext[i].offset) + " " +
           std::to_string(ext[i].length) + "\n";
    return s + "-> " + std::to_string(offset);
  }
  static std::string R(int64_t start, int64_t len) { return "R " + std::to_string(start) + " " + std::to_string(len) + "\n"; }
  static std::string H(int64_t start, int64_t len) { return "H " + std::to_string(start) + " " + std::to_string(len) + "\n"; }

  // A level-1 block at sector `at` of the file's block `index` with data
  // slots as given (a negative sector: a broken address).
  void leaf(int64_t at, int64_t index, const std::vector<std::pair<int, int64_t>> &slots)
  {
    std::string blk(kIndBlock, '\0');
    reinterpret_cast<IndirectBlock *>(&blk[0])->buildEmpty(kIndBlock, kDa, GenNum(kGen), kFile, index, 1, false);
    DiskAddrContainer dac;
    dac.init(&blk[IndirectBlock::headerLen], kDa, 1361);
    for (auto [slot, sector] : slots)
      dac.setDA(slot, sector < 0 ? *DiskAddr96::brokenDiskAddrP : DiskAddr96(1, static_cast<uint64_t>(sector)));
    d.writeSectors(0, at, blk);
  }
};

// The inode's slots map the data blocks: they are the walk's one block
// of level 1, whatever the file's size asks beyond them.
TEST_F(DmAllocWalk, TheInodesSlotsAreTheOneBlockOfLevelOne)
{
  const int64_t B = kBlock;
  FileMetadata &m = openFile(1, {3000, 3032, 0}, 3 * B);
  ASSERT_EQ(m.getIndirectionLevel(), 1);
  EXPECT_EQ(walk(m, 0, 8), R(0, 2 * B) + H(2 * B, B) + "-> 0");
  EXPECT_EQ(walk(m, 100, 8), R(100, 2 * B - 100) + H(2 * B, B) + "-> 0");
  EXPECT_EQ(walk(m, 0, 1), R(0, 2 * B) + "-> " + std::to_string(2 * B));
  // The room ends with the file: nothing is left to go on from.
  EXPECT_EQ(walk(m, 0, 2), R(0, 2 * B) + H(2 * B, B) + "-> 0");
  EXPECT_EQ(walk(m, 2 * B + 5, 8), H(2 * B + 5, B - 5) + "-> 0");
  EXPECT_EQ(walk(m, 3 * B, 8), "-> 0");
  EXPECT_EQ(walk(m, 1LL << 40, 8), "-> 0");
}

TEST_F(DmAllocWalk, AShortLastBlockAndASizePastTheSlotsEndTheRunsAtTheSize)
{
  const int64_t B = kBlock;
  FileMetadata &short1 = openFile(1, {3000, 0, 3064}, 2 * B + 700, 2);
  EXPECT_EQ(walk(short1, 0, 8), R(0, B) + H(B, B) + R(2 * B, 700) + "-> 0");
  FileMetadata &sparse = openFile(1, {0, 3000}, 5 * B);
  EXPECT_EQ(walk(sparse, 0, 8), H(0, B) + R(B, B) + H(2 * B, 3 * B) + "-> 0");
  FileMetadata &empty = openFile(1, {}, 0);
  EXPECT_EQ(walk(empty, 0, 8), "-> 0");
}

// Level 2: the level-1 blocks 3 and 6 exist, the others do not and are
// holes unread; a broken address counts as data.  The room running out
// inside a level-1 block goes on from the end of the last extent.
TEST_F(DmAllocWalk, MissingIndirectBlocksAreHolesAndTheWalkGoesOnFromItsOffset)
{
  const int64_t B = kBlock;
  const int64_t at3 = kFileMapStart + 4096, at6 = kFileMapStart + 4096 + 64;
  leaf(at3, 3, {{7, 9000}, {9, 9032}, {12, -1}});
  leaf(at6, 6, {{2, 9064}});
  const int64_t B3 = 3 * 1361, B6 = 6 * 1361;
  const int64_t size = (B6 + 100) * B;
  FileMetadata &m = openFile(2, {0, 0, 0, at3, 0, 0, at6}, size);
  const std::string all = H(0, (B3 + 7) * B) + R((B3 + 7) * B, B) + H((B3 + 8) * B, B) + R((B3 + 9) * B, B) +
                          H((B3 + 10) * B, 2 * B) + R((B3 + 12) * B, B) + H((B3 + 13) * B, (B6 - B3 - 11) * B) +
                          R((B6 + 2) * B, B) + H((B6 + 3) * B, 97 * B);
  EXPECT_EQ(walk(m, 0, 16), all + "-> 0");
  // Two at a time, each call from the last one's offset: the same runs.
  std::string got;
  int64_t offset = 0;
  for (int n = 0; n < 10; n++)
  {
    std::string one = walk(m, offset, 2);
    const size_t arrow = one.rfind("-> ");
    got += one.substr(0, arrow);
    offset = std::stoll(one.substr(arrow + 3));
    if (offset == 0)
      break;
  }
  EXPECT_EQ(got, all);
  EXPECT_EQ(offset, 0);
  // From inside the hole before block 6's data.
  EXPECT_EQ(walk(m, (B6 + 1) * B + 3, 8), H((B6 + 1) * B + 3, B - 3) + R((B6 + 2) * B, B) + H((B6 + 3) * B, 97 * B) +
                                              "-> 0");
}

}  // namespace
