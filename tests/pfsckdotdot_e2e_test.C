// The daemon's test command for the directory check's entry array: it
// builds the array for the inodes asked in /tmp, maps its first entry and
// leaves no scratch file behind.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

class DotDotArrayTest : public FuseFsTest
{
 protected:
  DotDotArrayTest() : FuseFsTest("pfsckdotdot") {}
  RunResult debugTest(const std::string &args)
  {
    return run("timeout 120 " + TestNode::bin("debugcmdtool") + " test " + args);
  }
  // The array's scratch files are named fido...: other programs' files in
  // /tmp may come and go meanwhile.
  std::string scratchNames() { return run("ls -a /tmp | grep '^fido' ; true").out; }
};

TEST_F(DotDotArrayTest, MapsTheArrayAndLeavesNoScratchFile)
{
  const std::string before = scratchNames();
  RunResult r = debugTest("dotdotarray 100000");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_NE(r.out.find("pageable array of size 100000 mapped at 0x"), std::string::npos) << r.out << console();
  EXPECT_EQ(scratchNames(), before);
  r = debugTest("dotdotarray");
  EXPECT_NE(r.out.find("Usage: test dotdotarray nInodes\n"), std::string::npos) << r.out;
}

}  // namespace
