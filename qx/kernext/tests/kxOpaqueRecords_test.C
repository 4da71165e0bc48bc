// The attribute blob's headers in the other byte order and the set
// request its attribute flags make.
#include <gtest/gtest.h>

#include <string.h>

#include "qx/kernext/kxOpaqueRecords.h"

namespace {

TEST(KxOpaqueRecords, HeadersSwappedTwiceAreThemselves)
{
  const OpaqueAttrHdr h = {kOpaqueAttrMagic, kOpaqueAttrVersion, 16, 0x01020304, kOpaqueAttrReserved};
  OpaqueAttrHdr x = h;
  swapOpaqueAttrHdr(&x);
  EXPECT_EQ(x.magic, 0xD340B238u);
  EXPECT_EQ(x.hdrSize, 0x1000);
  EXPECT_EQ(x.totalLen, 0x04030201u);
  swapOpaqueAttrHdr(&x);
  EXPECT_EQ(memcmp(&x, &h, sizeof h), 0);
  OpaqueSecHdr s = {3, 0x20};
  swapOpaqueSecHdr(&s);
  EXPECT_EQ(s.type, 0x03000000u);
  EXPECT_EQ(s.size, 0x20000000u);
}

// The other order's writer laid the ten flag bits out from the high bit
// of byte 11, going on into byte 10.
TEST(KxOpaqueRecords, OtherOrderFlagsRebuiltFromTheirBytes)
{
  const struct
  {
    uint8_t byte10, byte11;
    uint16_t flags;
  } cases[] = {
    {0x00, 0x80, 0x001}, {0x00, 0x40, 0x002}, {0x00, 0x20, 0x004}, {0x00, 0x10, 0x008},
    {0x00, 0x08, 0x010}, {0x00, 0x04, 0x020}, {0x00, 0x02, 0x040}, {0x00, 0x01, 0x080},
    {0x80, 0x00, 0x100}, {0x40, 0x00, 0x200}, {0x3F, 0x00, 0x000}, {0xC0, 0xFF, 0x3FF},
  };
  for (const auto &c : cases)
  {
    ExtXAttrHdr h = {0x01000000, 0x05000000, 0, 0, 0};
    auto *b = reinterpret_cast<uint8_t *>(&h);
    b[10] = c.byte10;
    b[11] = c.byte11;
    swapExtXAttrHdr(&h);
    EXPECT_EQ(h.blockVersion, 1u);
    EXPECT_EQ(h.count, 5u);
    EXPECT_EQ(h.flags, c.flags) << int(c.byte10) << " " << int(c.byte11);
  }
}

TEST(KxOpaqueRecords, FlagsMakeTheSetRequest)
{
  const struct
  {
    uint16_t flags;
    int summary, dmOpaque;
  } cases[] = {
    {0x000, 0x00, 3},        {0x200, 0x01, 3},       {0x080, 0x02, 3},  {0x040, 0x04, 3},
    {0x100, 0x08, 3},        {0x010, 0x20, 3},       {0x030, 0x40, 3},  {0x020, 0x80, 3},
    {0x005, 0x00, 5 * 4 + 3}, {0x3CF, 0x0F, 15 * 4 + 3},
  };
  for (const auto &c : cases)
  {
    int summary = -1, dmOpaque = -1;
    opaqueXAttrSetFlags(c.flags, &summary, &dmOpaque);
    EXPECT_EQ(summary, c.summary) << c.flags;
    EXPECT_EQ(dmOpaque, c.dmOpaque) << c.flags;
  }
}

}  // namespace
