// The DMAPI file id: length 64, the inode number, the generation's stored
// bytes reversed, and the generation got back from the id unchanged.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include "qx/kernext/kxDmFileId.h"

namespace {

GenNum genOfBytes(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
  const uint8_t bytes[4] = {a, b, c, d};
  GenNum g;
  memcpy(&g, bytes, sizeof(g));
  return g;
}

TEST(DmFileId, TheGenerationsBytesAreReversedAndComeBack)
{
  struct Case
  {
    uint32_t inode;
    uint8_t gen[4];
    uint8_t want[4];
  } cases[] = {
      {5, {0x00, 0x00, 0x00, 0x01}, {0x01, 0x00, 0x00, 0x00}},
      {7, {0x12, 0x34, 0x56, 0x78}, {0x78, 0x56, 0x34, 0x12}},
      {0x7FFFFFFF, {0xFF, 0xFF, 0xFF, 0xFE}, {0xFE, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case &c : cases)
  {
    const GenNum gen = genOfBytes(c.gen[0], c.gen[1], c.gen[2], c.gen[3]);
    dmFileId fid;
    memset(&fid, 0xAA, sizeof(fid));
    EXPECT_EQ(fidDmapi(c.inode, gen, &fid), 0);
    EXPECT_EQ(fid.len, 64u);
    EXPECT_GE(fid.len, kDmFileIdMinLen);
    EXPECT_EQ(fid.inode, c.inode);
    EXPECT_EQ(memcmp(fid.gen, c.want, 4), 0) << c.inode;
    EXPECT_EQ(fid.zero, 0);
    EXPECT_TRUE(dmFileIdGen(fid) == gen) << c.inode;
  }
}

}  // namespace
