// The metadata validators on inode, indirect block and directory block
// images built byte by byte.
#include "qx/fs/inodcksm.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "qx/classes/basic/Checksum.h"
#include "qx/fs/DirBlockHeader.h"
#include "qx/fs/DirLayout.h"
#include "qx/fs/IndirectBlock.h"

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

TEST(IndirectBlockValidationTest, HeaderAgainstTheExpectedBlock)
{
  alignas(8) uint8_t block[4096] = {};
  auto *ib = reinterpret_cast<IndirectBlock *>(block);
  ib->magic.set(IndBlockMagic);
  ib->ibGeneration.set(0x00001234);
  ib->ibBlockNum.set(0x123456789ull);
  ib->ibInodeNum.set(77);
  ib->checksum.set(0x42);
  ib->ibLevel = 0;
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
    IndBlockValidateArgs a{c.inode, Be32(c.gen), c.blockNum, c.level};
    EXPECT_EQ(ValidateIndirectBlock(p, &a), c.want) << c.inode << " " << c.gen << " " << c.level;
  }
  // Both high halves set: all 32 bits count.
  ib->ibGeneration.set(0x00011234);
  IndBlockValidateArgs same{77, Be32(0x00011234), 0x123456789, 1};
  IndBlockValidateArgs other{77, Be32(0x00021234), 0x123456789, 1};
  EXPECT_EQ(ValidateIndirectBlock(p, &same), E_OK);
  EXPECT_EQ(ValidateIndirectBlock(p, &other), E_VALIDATE);
  // Neither the magic nor the checksum word is looked at.
  ib->magic.set(0);
  ib->checksum.set(0xDEAD);
  EXPECT_EQ(ValidateIndirectBlock(p, &same), E_OK);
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
