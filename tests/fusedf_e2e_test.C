// The free space statfs shows on a FUSE mount with the real daemon is
// the settled one from the first call after a mount on.  A new
// allocation manager starts its totals from the summary file (from 0
// without one, as before its first sync a minute after the first mount)
// and takes every region in as the node reports it: the mount waits for
// those reports, where the first statfs showed 47-79 % of an empty file
// system used for a second or two.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

class FuseDfTest : public FuseFsTest
{
 protected:
  FuseDfTest() : FuseFsTest("fusedf") { moreConfig = "syncinterval 1\n"; }
};

// Each mount's first statfs shows what the figures settle at: right after
// the format (no summary file yet) and after unmounts.
TEST_F(FuseDfTest, TheFirstStatfsOfAMountIsTheSettledFigure)
{
  for (int round = 0; round < 3; round++)
  {
    RunResult r = mount("fs1");
    ASSERT_EQ(r.rc, 0) << r.out << console();
    const long long first = space("%f");
    Figures settled;
    ASSERT_EQ(settle(&settled), "") << "mount " << round << console();
    EXPECT_EQ(first, settled.statfsFree) << "mount " << round << ": " << settled.text();
    ASSERT_EQ(unmount(), "") << console();
  }
}

}  // namespace
