// The mount record of dm_get_mountinfo: the parts' offsets and lengths,
// the empty covered-directory handle at offset 0, the "/dev/" name, the
// mode bits, and a buffer too small left untouched.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/kernext/kxDmMountRecord.h"

namespace {

uint32_t word(const std::vector<uint8_t> &rec, size_t off)
{
  uint32_t v;
  memcpy(&v, rec.data() + off, sizeof(v));
  return v;
}

TEST(DmMountRecord, TheModeSaysWhereTheFileSystemIsMounted)
{
  struct Case
  {
    uint32_t nodes;
    bool readOnly;
    uint32_t mode;
  } cases[] = {{1, false, 4}, {0, false, 4}, {2, false, 12}, {1, true, 5}, {3, true, 13}};
  for (const Case &c : cases)
    EXPECT_EQ(dmMountMode(c.nodes, c.readOnly), c.mode) << c.nodes << " " << c.readOnly;
}

TEST(DmMountRecord, ThePartsFollowTheHeaderWithoutPaddingAndAnEmptyHandleHasOffsetZero)
{
  uint8_t fs[16], root[16], covered[16];
  for (int i = 0; i < 16; i++)
  {
    fs[i] = static_cast<uint8_t>(0x10 + i);
    root[i] = static_cast<uint8_t>(0x40 + i);
    covered[i] = static_cast<uint8_t>(0x70 + i);
  }
  struct Case
  {
    uint32_t coveredLen;
    uint32_t name1Off, name2Off, rootOff, total;
  } cases[] = {
      // 44 + 16 + 0 + "/kova/fs1\0" 10 + "/dev/fs1\0" 9 + 16
      {0, 60, 70, 79, 95},
      {16, 76, 86, 95, 111},
  };
  for (const Case &c : cases)
  {
    const dmMountPieces pc = {fs, 16, covered, c.coveredLen, "/kova/fs1", "fs1", root, 16};
    EXPECT_EQ(dmPackMountRecord(pc, 5, nullptr, 0), c.total);
    std::vector<uint8_t> rec(c.total + 8, 0xAA);
    ASSERT_EQ(dmPackMountRecord(pc, 5, rec.data(), c.total), c.total);
    EXPECT_EQ(word(rec, 0), 5u);
    EXPECT_EQ(word(rec, 4), 44u);
    EXPECT_EQ(word(rec, 8), 16u);
    EXPECT_EQ(word(rec, 12), c.coveredLen != 0 ? 60u : 0u);
    EXPECT_EQ(word(rec, 16), c.coveredLen);
    EXPECT_EQ(word(rec, 20), c.name1Off);
    EXPECT_EQ(word(rec, 24), 10u);
    EXPECT_EQ(word(rec, 28), c.name2Off);
    EXPECT_EQ(word(rec, 32), 9u);
    EXPECT_EQ(word(rec, 36), c.rootOff);
    EXPECT_EQ(word(rec, 40), 16u);
    EXPECT_EQ(memcmp(rec.data() + 44, fs, 16), 0);
    if (c.coveredLen != 0)
    {
      EXPECT_EQ(memcmp(rec.data() + 60, covered, 16), 0);
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(rec.data() + c.name1Off), 10), std::string("/kova/fs1", 10));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(rec.data() + c.name2Off), 9), std::string("/dev/fs1", 9));
    EXPECT_EQ(memcmp(rec.data() + c.rootOff, root, 16), 0);
    for (size_t i = c.total; i < rec.size(); i++)
      EXPECT_EQ(rec[i], 0xAA) << i;
  }
}

TEST(DmMountRecord, ABufferOneByteShortGetsTheLengthAndNoData)
{
  uint8_t fs[16] = {1}, root[16] = {2};
  const dmMountPieces pc = {fs, 16, nullptr, 0, "/m", "d", root, 16};
  const uint32_t total = 44 + 16 + 3 + 7 + 16;
  std::vector<uint8_t> rec(total, 0xAA);
  EXPECT_EQ(dmPackMountRecord(pc, 4, rec.data(), total - 1), total);
  for (uint8_t b : rec)
    ASSERT_EQ(b, 0xAA);
  EXPECT_EQ(dmPackMountRecord(pc, 4, rec.data(), total), total);
  EXPECT_EQ(word(rec, 0), 4u);
}

}  // namespace
