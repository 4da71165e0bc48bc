// The metadata validators on inode, indirect block and directory block
// images built byte by byte.
#include "qx/fs/inodcksm.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "qx/classes/basic/Checksum.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/DirBlockHeader.h"
#include "qx/fs/DirLayout.h"
#include "qx/fs/format/IndirectBlock.h"
#include "qx/stripe/StripeGroupDesc.h"

namespace {

void *sizeArg(int size)
{
  return reinterpret_cast<void *>(static_cast<intptr_t>(size));
}

// An inode of `size` bytes with some content and its checksum stored.
void makeInode(uint8_t *p, int size, uint32_t seed)
{
  for (int i = 0; i < size; i++)
    p[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  StoreBe32(p + 12, CalcChecksum(p, size, 12));
}

TEST(InodeChecksumTest, ChecksummedAndUnchecksummedInodes)
{
  uint8_t zero[512] = {};
  EXPECT_EQ(CalcChecksum(zero, 512, 12), 0x5C2BE72Du);
  StoreBe32(zero + 12, 0x5C2BE72D);
  EXPECT_EQ(Inode::validateInode(reinterpret_cast<char *>(zero), sizeArg(512)), E_OK);

  alignas(8) uint8_t inode[512];
  makeInode(inode, 512, 1);
  const char *p = reinterpret_cast<const char *>(inode);
  EXPECT_EQ(Inode::validateInode(p, sizeArg(512)), E_OK);
  // Flipping any word, the checksum word itself included, rejects it.
  for (int w = 0; w < 512 / 4; w++)
  {
    inode[4 * w + 1] ^= 0x10;
    EXPECT_EQ(Inode::validateInode(p, sizeArg(512)), E_VALIDATE) << "word " << w;
    inode[4 * w + 1] ^= 0x10;
  }
  // 0x42 accepts whatever the inode holds.
  StoreBe32(inode + 12, 0x42);
  inode[100] ^= 0xFF;
  EXPECT_EQ(Inode::validateInode(p, sizeArg(512)), E_OK);
}

TEST(InodeChecksumTest, InodeBlockStopsAtTheFirstDamagedInode)
{
  const int size = 512, n = 32;
  std::vector<uint8_t> block(size * n);
  for (int i = 0; i < n; i++)
    makeInode(&block[i * size], size, i);
  InodeBlockValidateArgs args{size, n};
  char *p = reinterpret_cast<char *>(block.data());
  EXPECT_EQ(ValidateInodeBlock(p, &args), E_OK);
  block[4 * size + 40] ^= 1;  // the fifth
  EXPECT_EQ(ValidateInodeBlock(p, &args), E_VALIDATE);
  // The inodes after the failing one are not read: cut the block after it.
  std::vector<uint8_t> cut(block.begin(), block.begin() + 5 * size);
  EXPECT_EQ(ValidateInodeBlock(reinterpret_cast<char *>(cut.data()), &args), E_VALIDATE);
  InodeBlockValidateArgs none{size, 0};
  EXPECT_EQ(ValidateInodeBlock(nullptr, &none), E_OK);
}

// A file system of two 128 MiB disks and a third slot not in use, 4096-byte
// indirect blocks (8 sectors) and 8-sector subblocks.
struct TwoDisks
{
  StripeGroupDesc desc;
  SGDiskData disks[3] = {};

  explicit TwoDisks(int daSize)
  {
    desc.diskAddrSize = daSize;
    desc.indirectBlockSize = 4096;
    desc.sectorSize = 512;
    desc.sectorsPerSubblock = 8;
    desc.nDiskDataItems = 3;
    for (int i = 0; i < 3; i++)
    {
      disks[i].status = i < 2 ? InUse : NotInUse;
      disks[i].nSectors = 262144;
      desc.diskDataPP[i] = &disks[i];
    }
  }
};

// An empty level-1 block of inode 77 in `block`, 4096 bytes.
IndirectBlock *emptyBlock(uint8_t *block, int daSize, int level = 1)
{
  auto *ib = reinterpret_cast<IndirectBlock *>(block);
  ib->buildEmpty(4096, daSize, GenNum(0x00001234), 77, 0x123456789, level, false);
  return ib;
}

TEST(IndirectBlockValidationTest, HeaderAgainstTheExpectedBlock)
{
  TwoDisks fs(12);
  alignas(8) uint8_t block[4096] = {};
  IndirectBlock *ib = emptyBlock(block, 12);
  // The header's bytes as they lie on disk.
  const uint8_t golden[28] = {0x11, 0x2D, 0xF3, 0x07, 0x00, 0x00, 0x12, 0x34, 0x00, 0x00,
                              0x00, 0x01, 0x23, 0x45, 0x67, 0x89, 0x00, 0x00, 0x00, 0x4D,
                              0x00, 0x00, 0x00, 0x42, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(memcmp(block, golden, sizeof golden), 0);
  const char *p = reinterpret_cast<const char *>(block);

  struct Case
  {
    uint32_t inode, gen;
    int64_t blockNum;
    int level;
    Errno want;
  } cases[] = {
    {77, 0x00001234, 0x123456789, 1, E_OK},
    {77, 0xABCD1234, 0x123456789, 1, E_OK},        // a zero high half: low halves only
    {77, 0xABCD1235, 0x123456789, 1, E_VALIDATE},  // the low halves differ
    {78, 0x00001234, 0x123456789, 1, E_VALIDATE},
    {77, 0x00001234, 0x12345678A, 1, E_VALIDATE},
    {77, 0x00001234, 0x123456789, 2, E_VALIDATE},  // level byte 0 is level 1
  };
  for (const Case &c : cases)
  {
    IndBlockValidateArgs a{c.inode, Be32(c.gen), c.blockNum, c.level, &fs.desc};
    EXPECT_EQ(ValidateIndirectBlock(p, &a), c.want) << c.inode << " " << c.gen << " " << c.level;
  }
  // Both high halves set: all 32 bits count.
  ib->ibGeneration.set(0x00011234);
  IndBlockValidateArgs same{77, Be32(0x00011234), 0x123456789, 1, &fs.desc};
  IndBlockValidateArgs other{77, Be32(0x00021234), 0x123456789, 1, &fs.desc};
  EXPECT_EQ(ValidateIndirectBlock(p, &same), E_OK);
  EXPECT_EQ(ValidateIndirectBlock(p, &other), E_VALIDATE);

  // The magic must be the indirect block's; the checksum word says "none"
  // or is the block's checksum.
  ib->magic.set(0);
  EXPECT_EQ(ValidateIndirectBlock(p, &same), E_VALIDATE);
  ib->magic.set(IndBlockMagic);
  ib->checksum.set(0xDEAD);
  EXPECT_EQ(ValidateIndirectBlock(p, &same), E_VALIDATE);
  ib->checksum.set(CalcChecksum(block, 4096, 20));
  EXPECT_EQ(ValidateIndirectBlock(p, &same), E_OK);
  block[4000] ^= 1;  // covered by the checksum, though past the entries' bytes
  EXPECT_EQ(ValidateIndirectBlock(p, &same), E_VALIDATE);
}

// Every address entry, in both widths, must be a marker or name sectors
// that a disk of the file system in use holds: a whole indirect block of
// the level below, or at least a subblock of data.
TEST(IndirectBlockValidationTest, EveryEntryNamesARunOfTheFileSystemsDisks)
{
  const uint64_t last = 262143;
  struct Case
  {
    const char *what;
    DiskAddr96 entry;
    int level;
    Errno want;
  } cases[] = {
    {"invalid marker", realInvDiskAddr96, 1, E_OK},
    {"broken marker", realBrknDiskAddr96, 1, E_OK},
    {"ditto marker", realDittoDiskAddr96, 1, E_OK},
    {"all-ones disk, no marker's sectors", DiskAddr96(0xFFFFFFFFu, 5), 1, E_VALIDATE},
    {"disk 1, sector 0", DiskAddr96(1, 0), 1, E_OK},
    {"disk 2, its last subblock", DiskAddr96(2, last - 7), 1, E_OK},
    {"disk 2, a subblock running past its end", DiskAddr96(2, last - 6), 1, E_VALIDATE},
    {"disk 1, past its end", DiskAddr96(1, last + 1), 1, E_VALIDATE},
    {"disk 1, a sector far past its end", DiskAddr96(1, 0xFF00000000ull), 1, E_VALIDATE},
    {"flags on a good address", DiskAddr96(DA_FLAG_PREALLOC | 1, 64), 1, E_OK},
    {"disk 0", DiskAddr96(0, 64), 1, E_VALIDATE},
    {"disk 3, not in use", DiskAddr96(3, 64), 1, E_VALIDATE},
    {"disk 4, none", DiskAddr96(4, 64), 1, E_VALIDATE},
    {"an indirect block at a disk's end", DiskAddr96(1, last - 7), 2, E_OK},
    {"an indirect block running past a disk's end", DiskAddr96(1, last - 4), 2, E_VALIDATE},
  };
  for (int daSize : {12, 6})
    for (const Case &c : cases)
      for (int slot : {0, 7})
      {
        // No 6-byte form: the wide sector, and an all-ones disk number
        // with other sectors than a marker's (below, as its bytes).
        if (daSize == 6 && (c.entry.getSector() > 0xFFFFFFFFull || c.entry.diskNum.get() == 0xFFFFFFFFu))
          continue;
        TwoDisks fs(daSize);
        alignas(8) uint8_t block[4096] = {};
        IndirectBlock *ib = emptyBlock(block, daSize, c.level);
        DiskAddrContainer entries;
        entries.init(ib, &fs.desc);
        entries.setDA(slot, c.entry);
        IndBlockValidateArgs a{77, Be32(0x00001234), 0x123456789, c.level, &fs.desc};
        EXPECT_EQ(ValidateIndirectBlock(reinterpret_cast<const char *>(block), &a), c.want)
            << c.what << ", " << daSize << "-byte entry " << slot;
      }
  // A 6-byte all-ones disk word with a sector that is no marker's widens
  // to disk 4095, which the file system does not have.
  TwoDisks fs(6);
  alignas(8) uint8_t block[4096] = {};
  emptyBlock(block, 6);
  const uint8_t entry[6] = {0xFF, 0xFF, 0, 0, 0, 5};
  memcpy(block + IndirectBlock::headerLen + 6, entry, sizeof entry);
  IndBlockValidateArgs a{77, Be32(0x00001234), 0x123456789, 1, &fs.desc};
  EXPECT_EQ(ValidateIndirectBlock(reinterpret_cast<const char *>(block), &a), E_VALIDATE);
}

// 4096-byte blocks with 16-byte alignment and 32-bit entries.
DirLayout layout4k()
{
  return DirLayout{512, 4096, 1, 16, -16, 4, 0, 9, (1 << 21) - 1, DirEntryInodeNum32};
}

TEST(DirBlockValidationTest, HeaderChecks)
{
  alignas(8) uint8_t block[4096] = {};
  auto *h = reinterpret_cast<DirBlockHeader *>(block);
  auto reset = [h] {
    h->magic.set(DirBlockMagic);
    h->size.set(256);            // units
    h->hashTabRef.set(240);      // table in the last 16 units
    h->nHashTabEntries.set(200);
    h->nEntries.set(10);
    h->freeListHead.set(2);
  };
  DirLayout dl = layout4k();
  const char *p = reinterpret_cast<const char *>(block);
  reset();
  EXPECT_EQ(ValidateDirBlock(p, &dl), E_OK);
  EXPECT_EQ(ValidateDirBlock(p, nullptr), E_OK);

  struct Case
  {
    const char *what;
    void (*damage)(DirBlockHeader *);
  } cases[] = {
    {"magic", [](DirBlockHeader *d) { d->magic.set(0xD14287B2); }},
    {"size", [](DirBlockHeader *d) { d->size.set(4097); }},
    {"table inside the header", [](DirBlockHeader *d) { d->hashTabRef.set(2); }},
    {"table beyond the block", [](DirBlockHeader *d) { d->nHashTabEntries.set(272); }},
    {"too many entries", [](DirBlockHeader *d) { d->nEntries.set(239); }},
    {"free list at the table", [](DirBlockHeader *d) { d->freeListHead.set(240); }},
    {"free list in the header", [](DirBlockHeader *d) { d->freeListHead.set(1); }},
  };
  for (const Case &c : cases)
  {
    reset();
    c.damage(h);
    EXPECT_EQ(ValidateDirBlock(p, &dl), E_VALIDATE) << c.what;
  }
  reset();
  h->magic.set(0);
  EXPECT_EQ(ValidateDirBlock(p, nullptr), E_VALIDATE);

  // The limits themselves pass.
  reset();
  h->nEntries.set(238);
  h->nHashTabEntries.set(256);
  h->freeListHead.set(0);
  EXPECT_EQ(ValidateDirBlock(p, &dl), E_OK);
  // The size counts units but is held against the block size in bytes.
  h->size.set(4096);
  EXPECT_EQ(ValidateDirBlock(p, &dl), E_OK);
}

TEST(ValidatorKindTest, KindsOfTheValidatorsHere)
{
  EXPECT_EQ(validatorKind(Inode::validateInode), vkInode);
  EXPECT_EQ(validatorKind(ValidateIndirectBlock), vkIndirectBlock);
  EXPECT_EQ(validatorKind(ValidateDirBlock), vkDirBlock);
  EXPECT_EQ(validatorKind(ValidateInodeBlock), vkOther);
}

}  // namespace
