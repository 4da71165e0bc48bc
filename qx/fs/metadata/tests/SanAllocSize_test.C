// The allocated size of a file from crafted block maps: the last data
// block, the full-block count, the hyper-allocated flag of the inode and
// of the blocks beyond the last data block, a partial last fragment.
#include <gtest/gtest.h>

#include <vector>

#include "qx/classes/basic/Checksum.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/metadata/tests/blockMapRoadFixture.h"

namespace {

using namespace blockmaptest;

// A slot of the crafted map: none, an ordinary block, a block allocated
// ahead (its address flagged), a broken one.
enum Slot : int
{
  None,
  Data,
  Ahead,
  Broken,
};

class SanAllocSize : public BlockMapRoad
{
 protected:
  // The file's blocks with `replicas` copies each (the inode's full-block
  // count counts every copy).
  FileMetadata &craft(const std::vector<Slot> &slots, int64_t size, int lastSubblocks, bool hyper, int64_t fullBlocks,
                      int replicas = 1)
  {
    std::string img = inodeImage(1, {}, size, lastSubblocks);
    auto *t = reinterpret_cast<Inode *>(&img[0]);
    IB_sanHyperAllocated.set(t->summaryBits, hyper ? 1 : 0);
    t->nFullBlocks.set(static_cast<uint64_t>(fullBlocks));
    t->currentDataReplicas = static_cast<uint8_t>(replicas);
    t->maxDataReplicas = static_cast<uint8_t>(replicas);
    DiskAddrContainer dac;
    dac.init(&img[Inode::headerLen96], kDa, 32);
    for (size_t i = 0; i < slots.size(); i++)
    {
      const int slot = replicas * static_cast<int>(i);
      for (int k = 0; k < replicas; k++)
      {
        DiskAddr96 a(1, 8192 + 32 * (replicas * i + static_cast<size_t>(k)));
        if (slots[i] == Ahead)
          a.diskNum.set(a.diskNum.get() | DA_FLAG_SAN);
        if (slots[i] == Data || slots[i] == Ahead)
          dac.setDA(slot + k, a);
      }
      if (slots[i] == Broken)
      {
        RepDiskAddr broken;
        broken.setBroken();
        (void)broken.putIntoArray(&dac, slot, replicas);
      }
    }
    t->checksum.set(CalcChecksum(img.data(), kInode, Inode::checksumOffset));
    putInode(kFile, img);
    return reopen();
  }
};

TEST_F(SanAllocSize, TheBlocksBeyondTheSizeThatSanClientsWereGivenCount)
{
  struct Case
  {
    const char *what;
    std::vector<Slot> slots;
    int64_t size;
    int lastSubblocks;
    bool hyper;
    int64_t fullBlocks;
    int64_t allocated;
    bool hyperAfter;
    int replicas = 1;
  } cases[] = {
    {"no flag, full blocks within the size", {Data, Data, Data}, 3 * kBlock, 32, false, 3, 3 * kBlock, false},
    {"no flag, a block beyond is ignored", {Data, Data, Data, Ahead}, 3 * kBlock, 32, false, 3, 3 * kBlock, false},
    {"full blocks beyond the size set the flag", {Data, Data, Data}, 3 * kBlock, 32, false, 5, 5 * kBlock, true},
    {"flagged blocks beyond extend, unflagged ones are passed over, a hole ends",
     {Data, Data, Data, Ahead, Data, Ahead, Data, None, Ahead}, 3 * kBlock, 32, true, 3, 6 * kBlock, true},
    {"a broken block is passed over", {Data, Ahead, Broken, Ahead}, 2 * kBlock, 32, true, 2, 4 * kBlock, true},
    {"the flag with nothing beyond", {Data, Data}, 2 * kBlock, 32, true, 2, 2 * kBlock, true},
    {"a partial last fragment counts its subblocks", {Data, Data, Data}, 2 * kBlock + 1000, 2, false, 2,
     2 * kBlock + 2 * 512, false},
    {"a block beyond a partial fragment is whole", {Data, Data, Data, Ahead}, 2 * kBlock + 1000, 2, true, 2,
     4 * kBlock, true},
    // Two copies: the inode counts six full blocks for three.
    {"two copies, full blocks within the size", {Data, Data, Data}, 3 * kBlock, 32, false, 6, 3 * kBlock, false, 2},
    {"two copies, a full block beyond the size", {Data, Data, Data}, 2 * kBlock, 32, false, 6, 3 * kBlock, true, 2},
    {"two copies, flagged blocks beyond", {Data, Ahead, Ahead}, kBlock, 32, true, 2, 3 * kBlock, true, 2},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    FileMetadata &m = craft(c.slots, c.size, c.lastSubblocks, c.hyper, c.fullBlocks, c.replicas);
    FSOperation op;
    EXPECT_EQ(m.sanRetrieveAllocSize(&op), c.allocated);
    EXPECT_EQ(IB_sanHyperAllocated.get(m.inode.summaryBits) != 0, c.hyperAfter);
  }
}

}  // namespace
