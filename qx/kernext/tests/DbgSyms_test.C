#include "qx/cxi/DbgSyms.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

TEST(DbgSyms, NamesAreCutToTwelveBytesWithoutTerminator)
{
  static DbgSyms t;
  t.init();
  int x;
  t.Add("kxMappingCount", &x);
  t.Add("DaemonPID", &x);
  t.Add("exactly12chr", &x);
  ASSERT_EQ(t.count, 3);
  EXPECT_EQ(memcmp(t.entries[0].name, "kxMappingCou", 12), 0);
  EXPECT_EQ(std::string(t.entries[1].name), "DaemonPID");
  // The rest of a short name is zero-filled.
  for (int i = 9; i < DBGSYMS_NAMELEN; i++)
    EXPECT_EQ(t.entries[1].name[i], '\0');
  EXPECT_EQ(memcmp(t.entries[2].name, "exactly12chr", 12), 0);
  EXPECT_EQ(t.entries[0].addr, reinterpret_cast<uint64_t>(&x));
}

TEST(DbgSyms, FullTableIgnoresFurtherEntries)
{
  static DbgSyms t;
  t.init();
  int x = 0;
  for (int i = 0; i < DBGSYMS_MAX + 5; i++)
    t.Add("sym", &x);
  EXPECT_EQ(t.count, DBGSYMS_MAX);
  t.init();
  EXPECT_EQ(t.count, 0);
  EXPECT_EQ(t.entries[0].name[0], '\0');
}
