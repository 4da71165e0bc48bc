#include "qx/classes/basic/DumpMemory.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> dump(const void *p, int len, unsigned long shown, int flags)
{
  std::vector<std::string> lines;
  DumpMemory([](void *ctx, const char *line) { static_cast<std::vector<std::string> *>(ctx)->push_back(line); },
             &lines, p, len, shown, flags);
  return lines;
}

}  // namespace

TEST(DumpMemory, LinesRunsAndFlags)
{
  unsigned char data[64];
  for (int i = 0; i < 64; i++)
    data[i] = static_cast<unsigned char>(i + 0x20);
  // 40 bytes: rounded up to three lines; the bytes past the end are not
  // shown (nor read).
  auto l = dump(data, 40, 0x1000, 0);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], "00001000: 20212223 24252627 28292a2b 2c2d2e2f  *.!\"#$%%&'()*+,-./*\n");
  EXPECT_EQ(l[2], "00001020: 40414243 44454647                    *@ABCDEFG        *\n");

  unsigned char zeros[64] = {};
  l = dump(zeros, 64, 0, 0);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], "00000000: 00000000 00000000 00000000 00000000  *................*\n");
  EXPECT_EQ(l[1], " ...\n");

  // Flag 4: the words in host order; flag 0x10: from the boundary before.
  uint32_t words[4] = {0x11223344, 1, 2, 3};
  l = dump(words, 16, 0x2000, DUMPMEM_WORDS);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[1], "          11223344 00000001 00000002 00000003\n");
  l = dump(data + 4, 4, 0x3004, DUMPMEM_ALIGN);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0], "00003000:          24252627                    *    $%%&'        *\n");
}
