// Which generations a file system repair takes for the same file.
#include <gtest/gtest.h>

#include "qx/fs/RepairFS.h"

namespace {

TEST(RepairGeneration, AnOldSixteenBitGenerationMatchesOnItsLowerHalf)
{
  struct Case
  {
    uint32_t a, b;
    bool same;
  } cases[] = {
    {0x00010005, 0x00010005, true},
    {0x00010005, 0x00020005, false},  // both upper halves set: all 32 bits
    {0x00000005, 0x00020005, true},   // an upper half 0: the lower halves
    {0x00020005, 0x00000005, true},
    {0x00000005, 0x00000006, false},
    {0x00000005, 0x00010006, false},
    {0x00000000, 0x00000000, true},
    {0xFFFF0001, 0x0000FFFF, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(RepairSameGeneration(c.a, c.b), c.same) << std::hex << c.a << " " << c.b;
}

}  // namespace
