// Big-endian field types: the bytes they store, at any offset.
#include "qx/classes/basic/BigEndian.h"

#include <gtest/gtest.h>
#include <string.h>

namespace {

TEST(BigEndianTest, FieldsStoreTheMostSignificantByteFirst)
{
  unsigned char buf[1 + 8 + 4];
  auto *f64 = reinterpret_cast<Be64U *>(buf + 1);
  auto *f32 = reinterpret_cast<Be32U *>(buf + 9);
  f64->set(0x0102030405060708ull);
  f32->set(0xA1B2C3D4u);
  const unsigned char want[] = {1, 2, 3, 4, 5, 6, 7, 8, 0xA1, 0xB2, 0xC3, 0xD4};
  EXPECT_EQ(memcmp(buf + 1, want, sizeof want), 0);
  EXPECT_EQ(f64->get(), 0x0102030405060708ull);
  EXPECT_EQ(f32->get(), 0xA1B2C3D4u);
  EXPECT_EQ(LoadBe64(buf + 1), 0x0102030405060708ull);
  StoreBe64(buf + 1, 0x1122334455667788ull);
  EXPECT_EQ(f64->get(), 0x1122334455667788ull);

  Be32 aligned(0xA1B2C3D4u);
  EXPECT_EQ(memcmp(&aligned, want + 8, 4), 0);
  constexpr Be32U fixed(0xA1B2C3D4u);
  static_assert(fixed.get() == 0xA1B2C3D4u);
}

}  // namespace
