// What a cached file tells the online check of the blocks it holds in
// memory: each cached data block's address, with the file's block map
// fixture (16 KiB blocks, one replica, the addresses on disk 1).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "qx/fs/OpenFile.h"
#include "qx/fs/metadata/FlushOptions.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/fs/tests/writeBackFixture.h"

namespace {

using namespace writebacktest;

std::vector<fsDiskAddr> *reportedP = nullptr;

Errno recordReport(StripeGroup *, const fsDiskAddr &da)
{
  reportedP->push_back(da);
  return E_OK;
}

TEST_F(WriteBack, EachCachedBlockOfAFileIsReportedWithItsAddress)
{
  FileMetadata &m = openFile(1, {4096, 4224}, 2 * kBlock);
  OpenFile *fP = fileOf(m);
  BufferDesc *b0 = desc(m, 0);
  BufferDesc *b1 = desc(m, 1);
  ASSERT_TRUE(b0->synched.isOK() && b1->synched.isOK());
  std::vector<fsDiskAddr> reported;
  reportedP = &reported;
  ASSERT_EQ(fP->recordIncoreAllocations(recordReport), E_OK);
  std::vector<uint64_t> sectors;
  for (const fsDiskAddr &a : reported)
  {
    ASSERT_EQ(a.nValidDiskAddrs, 1);
    EXPECT_EQ(a.da[0].diskNum.get() & DA_DISK_MASK, 1u);
    sectors.push_back(a.da[0].getSector());
  }
  // The synched and the assigned address of each valid buffer: the same
  // block twice while it has not moved.
  std::sort(sectors.begin(), sectors.end());
  sectors.erase(std::unique(sectors.begin(), sectors.end()), sectors.end());
  EXPECT_EQ(sectors, (std::vector<uint64_t>{4096, 4224}));

  // A buffer whose lock object is not valid holds nothing of the file.
  reported.clear();
  b0->bufLk.obj_status = LkObj::invalid;
  b1->bufLk.obj_status = LkObj::invalid;
  ASSERT_EQ(fP->recordIncoreAllocations(recordReport), E_OK);
  EXPECT_TRUE(reported.empty());
  b0->bufLk.obj_status = LkObj::valid;
  b1->bufLk.obj_status = LkObj::valid;
  reportedP = nullptr;
}

// Level-1 blocks changed in memory (their data written, their own
// changes only in the log): each block's own address, and the data blocks
// its pointers name, with a block's subblocks each.
TEST_F(WriteBack, ChangedIndirectBlocksReportThemselvesAndWhatTheyPointTo)
{
  FileMetadata &m = openFile(2);
  for (int64_t n : {0, 1361})
    (void)dirtyBlock(m, n);
  ASSERT_EQ(flush(m, FLUSH_SKIP_INODE), E_OK);
  ASSERT_EQ(m.dirtyIndBufs, 2);
  // Only the block map's part: the data buffers made invisible.
  for (BufferDesc *b : descs)
    b->bufLk.obj_status = LkObj::invalid;
  // Disk and sector of each address: the data blocks and the level-1
  // blocks come from different disks' allocators.
  auto place = [](const fsDiskAddr &x) {
    return std::make_pair(x.da[0].diskNum.get() & DA_DISK_MASK, x.da[0].getSector());
  };
  std::set<std::pair<uint32_t, uint64_t>> want;
  for (int64_t n : {0, 1361})
    want.insert(place(lookup(m, n)));
  for (int64_t idx : {0, 1})
  {
    indBlockDesc *p = cached(m, 1, idx);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->isAddrALLOC());
    want.insert(place(p->assignedIndDA));
    p->unlockInd();
  }
  ASSERT_EQ(want.size(), 4u);
  std::vector<fsDiskAddr> reported;
  reportedP = &reported;
  ASSERT_EQ(fileOf(m)->recordIncoreAllocations(recordReport), E_OK);
  const StripeGroupDesc *g = d.sg->getSGDescP();
  std::set<std::pair<uint32_t, uint64_t>> got;
  for (const fsDiskAddr &x : reported)
  {
    ASSERT_EQ(x.nValidDiskAddrs, 1);
    // A data block's subblocks, or an indirect block's (the inode's
    // pointers to the level-1 blocks, when its entries changed too).
    EXPECT_TRUE(x.nSubblocks == m.getSubblocksPerFileBlock() || x.nSubblocks == g->subblocksPerIndBlock)
        << int(x.nSubblocks);
    got.insert(place(x));
  }
  EXPECT_EQ(got, want);
  for (BufferDesc *b : descs)
    b->bufLk.obj_status = LkObj::valid;
  reportedP = nullptr;
}

}  // namespace
