// The file system check's removal of a name from a directory block held in
// a buffer: the block changes as a delete does, the buffer becomes dirty
// once and is counted in its file's dirty buffers until it is cleaned.
#include <string.h>

#include <string>
#include <vector>

#include "qx/fs/Direct.h"
#include "qx/fs/tests/bufTestSupport.h"
#include "qx/stripe/StripeGroupDesc.h"

namespace {

// A formatted 4096-byte block holding ".." and the names given.
struct RepairBlock
{
  StripeGroupDesc desc;
  DirLayout dl;
  std::vector<char> buf = std::vector<char>(4096, 0);
  Direct d;

  explicit RepairBlock(std::initializer_list<const char *> names)
  {
    desc.metadataAtomicSectorSize = 512;
    desc.subblockSize = 4096;
    desc.dirAlignmentShift = 4;
    desc.diskAddrSize = 6;
    dl.init(&desc, 1);
    FileUID dir;
    dir.inodeNum = 77;
    EXPECT_EQ(d.dinitContig(&dl, nullptr, dir, 0, buf.data(), 4096, 0, 0), E_OK);
    FileUID parent;
    parent.inodeNum = 3;
    d.dmkdir(4096, parent);
    for (const char *n : names)
    {
      DirEntryRef ref;
      int elen, rest;
      int64_t ov;
      EXPECT_EQ(d.dreserve(n, foldName(n), &ref, &elen, &rest, &ov), E_OK);
      FileUID u;
      u.inodeNum = 100;
      EXPECT_EQ(d.dinsert(n, foldName(n), u, 0x8000, 0, ref, rest), E_OK);
    }
  }
  bool has(const char *n)
  {
    FileUID u;
    uint32_t mode;
    int64_t ov;
    return d.dsearch(n, foldName(n), &u, &mode, &ov, nullptr, 0) == E_OK;
  }
};

}  // namespace

TEST_F(BufferCacheTest, RepairRemovesANameAndLeavesTheBufferDirtyAndCountedOnce)
{
  RepairBlock b({"a", "b"});
  BufferDesc *bdP = bound(0);
  int32_t &dirtyBufs = fileP->metadata.dirtyDataBufs;

  ASSERT_EQ(b.d.deleteDirEntry(bdP, "a"), E_OK);
  EXPECT_FALSE(b.has("a"));
  EXPECT_TRUE(b.has("b"));
  EXPECT_TRUE(b.has(".."));
  EXPECT_EQ(b.d.dhP->nEntries.get(), 2);
  EXPECT_EQ(b.d.check(), 0);
  EXPECT_EQ(bdP->dataDirty & 1, 1u);
  EXPECT_EQ(dirtyBufs, 1);
  EXPECT_EQ(g()->dirtyListHeadP.get(), bdP);
  EXPECT_EQ(g()->dirtyListTailP.get(), bdP);

  // A name that is not there changes no byte; the buffer, already dirty,
  // is not counted again.
  std::vector<char> before = b.buf;
  ASSERT_EQ(b.d.deleteDirEntry(bdP, "missing"), E_OK);
  EXPECT_EQ(b.buf, before);
  EXPECT_EQ(dirtyBufs, 1);

  // On a clean buffer the missing name still leaves it dirty, counted.
  BufferDesc *otherP = bound(1);
  ASSERT_EQ(b.d.deleteDirEntry(otherP, "a"), E_OK);
  EXPECT_EQ(b.buf, before);
  EXPECT_EQ(dirtyBufs, 2);
  EXPECT_EQ(g()->dirtyListTailP.get(), otherP);

  // A panicked file system drops dirty buffers: each leaves the file's
  // count and the dirty list as it goes.
  sg.panicked = 1;
  for (BufferDesc *p : {bdP, otherP})
  {
    p->cleanBuffer(0);
    release(p);
  }
  EXPECT_EQ(dirtyBufs, 0);
  EXPECT_TRUE(g()->dirtyListHeadP.isNull());
  sg.panicked = 0;
}
