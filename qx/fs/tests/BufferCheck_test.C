// The checks the buffer cache and the metadata readers run by block type,
// on two file-backed disks with two replicas: a damaged block of each
// type is refused with its type's name and address and counted by type,
// a good replica is taken where the other is damaged, and a block that
// fails its type's write check never reaches the disk.
#include <sys/stat.h>

#include <functional>

#include "qx/fs/BlockCheck.h"
#include "qx/fs/DirBlockHeader.h"
#include "qx/fs/acl/AclBlock.h"
#include "qx/fs/formatFiles.h"
#include "qx/fs/tests/blockFetchFixture.h"
#include "qx/fs/xattr/XAttrBlock.h"

namespace {

class BufferCheck : public BlockRMW
{
 protected:
  // A two-replica directory whose block 0 holds a directory block header
  // (the file system has no directory layout here: the magic is what the
  // check holds it to), written and committed; the descriptor is dropped.
  fsDiskAddr committedDirBlock()
  {
    std::string img = inodeImage(1, {}, 0);
    auto *t = reinterpret_cast<Inode *>(&img[0]);
    t->currentDataReplicas = 2;
    t->maxDataReplicas = 2;
    t->mode.set(S_IFDIR | 0755);
    t->checksum.set(CalcChecksum(img.data(), kInode, Inode::checksumOffset));
    putInode(kFile, img);
    (void)openStored();
    BufferDesc *b = desc(0);
    EXPECT_EQ(write(b, 0, dirHeader(DirBlockMagic)), E_OK);
    EXPECT_EQ(b->flushBuffer(1), E_OK);
    fsDiskAddr a = b->synched;
    a.nSubblocks = b->synched.nSubblocks;
    return a;
  }

  static std::string dirHeader(uint32_t magic)
  {
    std::string h(sizeof(DirBlockHeader), '\0');
    reinterpret_cast<DirBlockHeader *>(&h[0])->magic.set(magic);
    return h + std::string(512 - h.size(), 'e');
  }

  void damageReplica(const fsDiskAddr &a, int r)
  {
    std::string s = onDisk(a, r, 1);
    s[0] = static_cast<char>(~s[0]);
    d.writeSectors(a.da[r].getDiskNum() - 1, static_cast<int64_t>(a.da[r].getSector()), s);
  }

  // A fresh descriptor of block 0 made valid from the disk.
  Errno readBack(BufferDesc **bPP)
  {
    *bPP = desc(0);
    return (*bPP)->makeBufferValid(&op, 0, -1, 0x20);
  }
};

TEST_F(BufferCheck, ADirectoryBlockDamagedOnOneReplicaIsReadFromTheOther)
{
  const fsDiskAddr a = committedDirBlock();
  damageReplica(a, 0);
  damageReplica(a, 1);
  // Both copies damaged: refused, each copy named with its address.
  const uint64_t before = blockChecksRefused(bcDirBlock);
  BufferDesc *b = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(readBack(&b), E_VALIDATE);
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_EQ(b->dataValid, 0);
  EXPECT_EQ(blockChecksRefused(bcDirBlock), before + 2);
  EXPECT_NE(lines.find("directory block read at"), std::string::npos) << lines;

  // One good copy: the block is valid, with the good copy's bytes.
  std::string good = onDisk(a, 1, 1);
  good[0] = static_cast<char>(~good[0]);
  d.writeSectors(a.da[1].getDiskNum() - 1, static_cast<int64_t>(a.da[1].getSector()), good);
  ASSERT_EQ(readBack(&b), E_OK);
  EXPECT_EQ(LoadBe32(b->bufAddr()), DirBlockMagic);
}

TEST_F(BufferCheck, ADirectoryBlockThatFailsItsWriteCheckNeverReachesTheDisk)
{
  const fsDiskAddr a = committedDirBlock();
  const std::string was0 = onDisk(a, 0), was1 = onDisk(a, 1);
  BufferDesc *b = nullptr;
  ASSERT_EQ(readBack(&b), E_OK);
  ioEvents.clear();
  const uint64_t before = blockChecksRefused(bcDirBlock);
  ASSERT_EQ(write(b, 0, dirHeader(0x12345678)), E_OK);
  testing::internal::CaptureStderr();
  EXPECT_EQ(b->flushBuffer(1), E_VALIDATE);
  const std::string line = testing::internal::GetCapturedStderr();
  EXPECT_EQ(writes(), 0);
  EXPECT_EQ(onDisk(a, 0), was0);
  EXPECT_EQ(onDisk(a, 1), was1);
  EXPECT_EQ(blockChecksRefused(bcDirBlock), before + 1);
  EXPECT_NE(line.find("directory block to be written at"), std::string::npos) << line;
  // Still dirty: nothing was lost, and a good image goes out.
  EXPECT_NE(__atomic_load_n(&b->dataDirty, __ATOMIC_SEQ_CST), 0u);
  ASSERT_EQ(write(b, 0, dirHeader(DirBlockMagic)), E_OK);
  EXPECT_EQ(b->flushBuffer(1), E_OK);
  EXPECT_EQ(writes(), 1);
}

// The file's inode damaged on both copies: its read is refused and named
// as an inode, not "other".
TEST_F(BufferCheck, ADamagedInodeIsRefusedAndNamedAsAnInode)
{
  twoReplicaFile();
  const uint64_t before = blockChecksRefused(bcInode);
  const uint64_t others = blockChecksRefused(bcOther);
  RepDiskAddr at;
  ASSERT_EQ(ino->getBlockAddr(0, &at, LLOpenFile::gbaMayRead), E_OK);
  for (int r = 0; r < at.nValidDiskAddrs; r++)
  {
    const int64_t sector = static_cast<int64_t>(at.da[r].getSector()) + kFile * kInode / 512;
    std::string s = d.readSectors(at.da[r].getDiskNum() - 1, sector, 1);
    s[100] = static_cast<char>(~s[100]);
    d.writeSectors(at.da[r].getDiskNum() - 1, sector, s);
  }
  testing::internal::CaptureStderr();
  (void)reopen(0, GenNum(0xFFFFFFFFu), E_VALIDATE);
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_EQ(blockChecksRefused(bcInode), before + static_cast<uint64_t>(at.nValidDiskAddrs));
  EXPECT_EQ(blockChecksRefused(bcOther), others);
  EXPECT_NE(lines.find(": inode read at"), std::string::npos) << lines;
}

// An inode image whose checksum went stale in memory: the inode's write
// check seals it on its way out, so it reads back; a record written as no
// inode is left as it is.
TEST_F(BufferCheck, AnInodeIsSealedOnItsWayToTheDisk)
{
  std::string img = inodeImage(1, {}, 0);
  reinterpret_cast<Inode *>(&img[0])->nlink.set(3);  // changed after the seal
  Buffer *b = testBuffer(kInode);
  memcpy(dataOf(b), img.data(), kInode);
  ASSERT_EQ(ino->writeRecord(kFile, b, kInode, nullptr, nullptr, UnknownBlock, 0), E_OK);
  (void)reopen(0, GenNum(0xFFFFFFFFu), E_VALIDATE);
  memcpy(dataOf(b), img.data(), kInode);
  ASSERT_EQ(ino->writeRecord(kFile, b, kInode, nullptr, nullptr, FileInodeBlock, 0), E_OK);
  delete b;
  FileMetadata &m = reopen();
  EXPECT_EQ(m.getNlink(), 3u);
}

// The blocks the cache knows by their file besides directory blocks: a
// sound image, what damage on disk does to it (to the first sector of
// each copy) and an image that must never be written.
struct TypedBlock
{
  const char *what;
  BlockCheckType type;
  const char *name;  // as the console names the type
  mode_t mode;
  enum Owner
  {
    ordinary,
    aclFile,
    xattrFile,
  } owner;
  std::function<std::string()> good;
  std::function<void(std::string &)> damage;
  std::function<std::string()> bad;
};

std::string aclBlock0()
{
  std::string s(static_cast<size_t>(kBlock), '\0');
  aclFormatBlock0(s.data(), kBlock);
  return s;
}

std::string xattrBlock()
{
  std::string s(static_cast<size_t>(kBlock), '\0');
  xattrFormatBlock(s.data(), kBlock);
  return s;
}

const TypedBlock typedBlocks[] = {
  {"ACL block", bcAclBlock, "ACL block", S_IFREG | 0600, TypedBlock::aclFile, aclBlock0,
   [](std::string &s) { s[0] = static_cast<char>(~s[0]); },
   [] {
     // A free record of 8 bytes: records are whole units of 16.
     std::string s = aclBlock0();
     StoreBe32(&s[sizeof(AclFileHeader) + 4], 8);
     return s;
   }},
  {"extended-attribute block", bcXAttrBlock, "extended-attribute block", S_IFREG | 0600, TypedBlock::xattrFile,
   xattrBlock, [](std::string &s) { s[0] = static_cast<char>(~s[0]); },
   [] {
     // An entry whose value is longer than any value may be.
     std::string s = xattrBlock();
     s[XAttrFirstEntry] = 4;
     s[XAttrFirstEntry + 1] = 1;
     memcpy(&s[XAttrFirstEntry + 2], "name", 4);
     StoreBe16(&s[static_cast<size_t>(xattrValueLenAt(XAttrFirstEntry, 4))], XAttrMaxValueLen + 1);
     return s;
   }},
  {"symbolic-link block", bcSymlinkBlock, "symbolic-link block", S_IFLNK | 0777, TypedBlock::ordinary,
   [] { return std::string("../some/target"); }, [](std::string &s) { memset(&s[0], 0, s.size()); },
   [] { return std::string("../so\0e/target", 14); }},
};

void PrintTo(const TypedBlock &b, std::ostream *os)
{
  *os << b.what;
}

class TypedBlockCheck : public BufferCheck, public testing::WithParamInterface<TypedBlock>
{
 protected:
  // The file of the block's kind, its block 0 written from the sound
  // image and committed on both copies.
  fsDiskAddr committedTypedBlock()
  {
    const TypedBlock &c = GetParam();
    std::string img = inodeImage(1, {}, 0);
    auto *t = reinterpret_cast<Inode *>(&img[0]);
    t->currentDataReplicas = 2;
    t->maxDataReplicas = 2;
    t->mode.set(c.mode);
    t->checksum.set(CalcChecksum(img.data(), kInode, Inode::checksumOffset));
    if (c.owner == TypedBlock::aclFile)
      openAsInode = INODENUM_ACLDATA_FILE;
    putInode(openAsInode, img);
    (void)openStored();
    if (c.owner != TypedBlock::ordinary)
      fileP->metadata.metadataFile = 1;
    if (c.owner == TypedBlock::xattrFile)
      d.sg->sgDesc.xAttrFileInode = kFile;
    BufferDesc *b = desc(0);
    EXPECT_EQ(write(b, 0, c.good()), E_OK);
    EXPECT_EQ(b->shrinkToFit(), E_OK);
    EXPECT_EQ(b->flushBuffer(1), E_OK);
    fsDiskAddr a = b->synched;
    a.nSubblocks = b->synched.nSubblocks;
    return a;
  }
};

TEST_P(TypedBlockCheck, ADamagedBlockIsRefusedByItsTypeAndAGoodCopyTaken)
{
  const TypedBlock &c = GetParam();
  const fsDiskAddr a = committedTypedBlock();
  BufferDesc *b = nullptr;
  ASSERT_EQ(readBack(&b), E_OK) << "the sound block reads back";
  const std::string sound0 = onDisk(a, 0, 1);
  for (int r = 0; r < 2; r++)
  {
    std::string s = onDisk(a, r, 1);
    c.damage(s);
    d.writeSectors(a.da[r].getDiskNum() - 1, static_cast<int64_t>(a.da[r].getSector()), s);
  }
  const uint64_t before = blockChecksRefused(c.type);
  const uint64_t others = blockChecksRefused(bcOther);
  testing::internal::CaptureStderr();
  EXPECT_EQ(readBack(&b), E_VALIDATE);
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_EQ(b->dataValid, 0) << "never used";
  EXPECT_EQ(blockChecksRefused(c.type), before + 2);
  EXPECT_EQ(blockChecksRefused(bcOther), others);
  EXPECT_NE(lines.find(std::string(c.name) + " read at"), std::string::npos) << lines;

  // One copy sound again: the block is read from it.
  d.writeSectors(a.da[1].getDiskNum() - 1, static_cast<int64_t>(a.da[1].getSector()), sound0);
  ASSERT_EQ(readBack(&b), E_OK);
  EXPECT_EQ(bufBytes(b, 0, 512), sound0);
}

TEST_P(TypedBlockCheck, ABlockThatFailsItsWriteCheckNeverReachesTheDisk)
{
  const TypedBlock &c = GetParam();
  const fsDiskAddr a = committedTypedBlock();
  const std::string was0 = onDisk(a, 0), was1 = onDisk(a, 1);
  BufferDesc *b = nullptr;
  ASSERT_EQ(readBack(&b), E_OK);
  ioEvents.clear();
  const uint64_t before = blockChecksRefused(c.type);
  ASSERT_EQ(write(b, 0, c.bad()), E_OK);
  testing::internal::CaptureStderr();
  EXPECT_EQ(b->flushBuffer(1), E_VALIDATE);
  const std::string line = testing::internal::GetCapturedStderr();
  EXPECT_EQ(writes(), 0);
  EXPECT_EQ(onDisk(a, 0), was0);
  EXPECT_EQ(onDisk(a, 1), was1);
  EXPECT_EQ(blockChecksRefused(c.type), before + 1);
  EXPECT_NE(line.find(std::string(c.name) + " to be written at"), std::string::npos) << line;
  // Still dirty, and the sound image goes out.
  EXPECT_NE(__atomic_load_n(&b->dataDirty, __ATOMIC_SEQ_CST), 0u);
  ASSERT_EQ(write(b, 0, c.good()), E_OK);
  EXPECT_EQ(b->flushBuffer(1), E_OK);
  EXPECT_EQ(writes(), 1);
}

INSTANTIATE_TEST_SUITE_P(Blocks, TypedBlockCheck, testing::ValuesIn(typedBlocks),
                         [](const testing::TestParamInfo<TypedBlock> &i) {
                           const BlockCheckType t = i.param.type;
                           return std::string(t == bcAclBlock ? "Acl" : t == bcXAttrBlock ? "XAttr" : "Symlink");
                         });

}  // namespace
