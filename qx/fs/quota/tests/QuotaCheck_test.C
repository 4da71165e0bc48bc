// The subblocks the quota check counts for an inode image: full blocks
// once, the partial last block times the replicas of its kind, read from
// the big-endian image as it is on disk.
#include <gtest/gtest.h>
#include <string.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/quota/QuotaCheck.h"

namespace {

struct Image
{
  alignas(8) unsigned char bytes[Inode::headerLen96] = {};
  const Inode *inode() const { return reinterpret_cast<const Inode *>(bytes); }
};

Image image(int sizeCode, uint64_t fullBlocks, int lastSubblocks, uint32_t mode, int metaReplicas, int dataReplicas)
{
  Image im;
  im.bytes[8] = 1;  // a user file
  im.bytes[10] = static_cast<unsigned char>(sizeCode << 5 | 0x1);  // a low flag bit beside the code
  im.bytes[11] = static_cast<unsigned char>(lastSubblocks);
  StoreBe64(im.bytes + 24, fullBlocks);
  im.bytes[33] = static_cast<unsigned char>(metaReplicas);
  im.bytes[37] = static_cast<unsigned char>(dataReplicas);
  StoreBe32(im.bytes + 68, mode);
  return im;
}

TEST(QuotaCheckSubblocks, ReplicasMultiplyOnlyThePartialLastBlock)
{
  struct Case
  {
    const char *what;
    int sizeCode;
    uint64_t full;
    int last;
    uint32_t mode;
    int meta, data;
    int64_t want;
  } cases[] = {
      {"empty file", 5, 0, 0, 0100644, 2, 1, 0},
      {"one partial block, one data replica", 5, 0, 3, 0100644, 2, 1, 3},
      {"one partial block, two data replicas", 5, 0, 3, 0100644, 1, 2, 6},
      {"full blocks are not multiplied", 5, 4, 3, 0100644, 1, 2, 4 * 32 + 6},
      {"a full last block counts the full blocks only", 5, 4, 32, 0100644, 2, 2, 4 * 32},
      {"a directory's partial block takes the metadata replicas", 5, 1, 2, 040755, 3, 1, 32 + 6},
      {"a symbolic link is not a directory", 5, 0, 1, 0120777, 3, 2, 2},
      {"another subblock count per block", 3, 2, 5, 0100600, 1, 1, 2 * 8 + 5},
  };
  for (const Case &c : cases)
  {
    const Image im = image(c.sizeCode, c.full, c.last, c.mode, c.meta, c.data);
    EXPECT_EQ(inodeQuotaSubblocks(im.inode()), c.want) << c.what;
  }
}

}  // namespace
