// The texts of the defragmentation run's traces.
#include <gtest/gtest.h>

#include <string>

#include "qx/defrag/DefragTrace.h"

TEST(DefragTrace, AStatusWordAsBitsMostSignificantFirst)
{
  struct Case
  {
    uint32_t value;
    int len;
    const char *text;
  } cases[] = {
    {0x0000001Fu, 32, "00000000000000000000000000011111"},  // subblocks 27 to 31 free
    {0xFFFFFFFFu, 32, "11111111111111111111111111111111"},
    {0x80000001u, 32, "10000000000000000000000000000001"},
    {0x5u, 3, "101"},
    {0xF0u, 4, "0000"},  // only the low bits
    {0x1u, 0, ""},
    {0x1u, -3, ""},
    {0x80000000u, 40, "10000000000000000000000000000000"},  // at most 32
  };
  for (const Case &c : cases)
  {
    char buf[33];
    EXPECT_EQ(std::string(int2bitMap(c.value, buf, c.len)), c.text) << c.value << " " << c.len;
  }
}

TEST(DefragTrace, FragmentFlagsAsLetters)
{
  const char *texts[] = {"N", "Bxx", "xDx", "BDx", "xxI", "BxI", "xDI", "BDI"};
  for (int flags = 0; flags < 8; flags++)
  {
    char buf[IsCandidateBytes];
    EXPECT_EQ(std::string(is_candidate(flags, buf)), texts[flags]) << flags;
  }
}
