// Directory blocks in the module: the fixed-seed property run of the
// directory block operations (qx/fs/tests/DirBlockProperty.h) on a kernel
// thread of a real host, with the module's own build of the directory
// code (no C library, other inlining) rather than the daemon's.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "tests/support/TestNode.h"

namespace {

TEST(DirBlockModuleTest, PropertyRunInTheModule)
{
  TestNode node("dirblk");
  ASSERT_TRUE(node.start());
  ASSERT_TRUE(node.startHost());
  struct Geometry
  {
    const char *args;
    const char *steps;
  } geometries[] = {
      {"100000 0x5EED0057 4096 4 512 0", "100000"},
      {"30000 0x5EED0057 8192 4 4096 1", "30000"},
  };
  for (const Geometry &g : geometries)
  {
    RunResult r = node.admin(std::string("hook dirblock ") + g.args);
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(field(r.out, "steps"), g.steps) << r.out;
    EXPECT_EQ(field(r.out, "fail"), "-1") << r.out;
    EXPECT_GT(atoi(field(r.out, "splits").c_str()), 10) << r.out;
    EXPECT_GT(atoi(field(r.out, "deletes").c_str()), 1000) << r.out;
  }
}

}  // namespace
