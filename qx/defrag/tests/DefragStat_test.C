// The fragment counters of a pass's scan: what each kind of inode adds,
// the bound of a count, and the lines a terminal is shown.
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/cfgmgr/tests/CmdToolPeer.h"
#include "qx/defrag/DefragRun.h"
#include "qx/fs/format/Inode.h"

namespace {

// A file system of 256 KiB blocks of 32 subblocks, 8 KiB directory
// blocks and 1,024 addresses an indirect block.
defragData geometry()
{
  defragData d;
  d.fullBlkBytes = 256 * 1024;
  d.dirBlkBytes = 8 * 1024;
  d.nDiskAddrsIndBlk = 1024;
  return d;
}

struct Image
{
  alignas(Inode) char bytes[sizeof(Inode)] = {};
  Inode *ip() { return reinterpret_cast<Inode *>(bytes); }
};

Image image(uint32_t mode, int64_t size, int lastSubblocks, int level)
{
  Image im;
  Inode *ip = im.ip();
  ip->mode.set(mode);
  ip->fileSize.set(static_cast<uint64_t>(size));
  ip->lastBlockSubblocks = static_cast<uint8_t>(lastSubblocks);
  IB_fblockSize.set(ip->flagBits, 5u);
  IB_indirectionLevel.set(ip->statusLevel, static_cast<unsigned>(level));
  ip->maxDataReplicas = 1;
  ip->maxMetadataReplicas = 1;
  return im;
}

}  // namespace

// Each kind of inode: its flags and what it adds to the counters, a size
// read from disk that would overflow the count included.
TEST(DefragStat, EachInodeAddsWhatItsFlagsCount)
{
  struct Case
  {
    const char *what;
    uint32_t mode;
    int64_t size;
    int lastSubblocks, level;
    int flags, data, dir, ind;
  } cases[] = {
    {"a file whose last block is a fragment", 0100644, 3 * 8192, 3, 1, FRAGM_LAST_BLOCK, 1, 0, 0},
    {"a file of whole blocks", 0100644, 2 * 262144, 0, 1, NO_FRAGM, 0, 0, 0},
    {"a file ending inside a block, its count not yet on disk", 0100644, 262144 + 100, 0, 1, FRAGM_LAST_BLOCK, 1,
     0, 0},
    {"a directory of 20 KiB", 040755, 20 * 1024, 0, 1, FRAGM_DIR_BLOCKS, 0, 3, 0},
    {"an empty directory", 040755, 0, 0, 1, NO_FRAGM, 0, 0, 0},
    // 4,096 blocks over 1,024 addresses an indirect block.
    {"a file of 1 GiB with indirect blocks", 0100644, 1LL << 30, 0, 2, FRAGM_IN_FULL_BLK, 0, 0, 4},
    {"a directory of 16 MiB with indirect blocks", 040755, 16LL << 20, 0, 2, FRAGM_DIR_BLOCKS | FRAGM_IN_FULL_BLK,
     0, 2048, 2},
    {"a directory whose size is the largest", 040755, INT64_MAX, 0, 1, FRAGM_DIR_BLOCKS, 0, INT_MAX, 0},
  };
  const defragData run = geometry();
  for (const Case &c : cases)
  {
    Image im = image(c.mode, c.size, c.lastSubblocks, c.level);
    defragStat st;
    EXPECT_EQ(inodeFragmFlags(run, *im.ip(), &st), c.flags) << c.what;
    EXPECT_EQ(st.nDataFragms, c.data) << c.what;
    EXPECT_EQ(st.nDirBlocks, c.dir) << c.what;
    EXPECT_EQ(st.nIndBlocks, c.ind) << c.what;
    EXPECT_EQ(inodeFragmFlags(run, *im.ip()), c.flags) << c.what;
  }
}

// Counts add up over a scan and stop at the largest int, the total too;
// a pass starts from zero.
TEST(DefragStat, CountsAddUpAndStopAtTheLargestInt)
{
  const defragData run = geometry();
  defragStat st;
  Image file = image(0100644, 3 * 8192, 3, 1), dir = image(040755, 20 * 1024, 0, 1);
  for (int i = 0; i < 5; i++)
  {
    (void)inodeFragmFlags(run, *file.ip(), &st);
    (void)inodeFragmFlags(run, *dir.ip(), &st);
  }
  EXPECT_EQ(st.nDataFragms, 5);
  EXPECT_EQ(st.nDirBlocks, 15);
  EXPECT_EQ(st.total(), 20);
  st.addIndBlocks(INT_MAX - 10);
  EXPECT_EQ(st.total(), INT_MAX);
  st.addIndBlocks(100);
  EXPECT_EQ(st.nIndBlocks, INT_MAX);
  st.reset();
  EXPECT_EQ(st.total(), 0);
}

// The display: the heading and the counts, total first.
TEST(DefragStat, TheDisplayShowsTheTotalAndItsParts)
{
  CmdToolPeer peer;
  ASSERT_GE(peer.fd(), 0);
  defragStat st;
  st.addData();
  st.addDirBlocks(3);
  st.addIndBlocks(4);
  st.display(peer.fd());
  const std::vector<std::string> want = {"\n*** File System Fragmentation Statistics ***\n",
                                         "nTotalFragms 8 = 1 (data) + 3 (dir) + 4 (indBlk)\n"};
  EXPECT_EQ(peer.lines(), want);
}
