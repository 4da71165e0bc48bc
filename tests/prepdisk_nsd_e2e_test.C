// Disks prepared by the disk preparation tool are network shared disks
// like any other: qxcrfs makes fs1 on the two NSDs whose ids node 1's tool
// wrote (tests/support/MultiMountTest.h, preparedDisks), and what node 2
// writes through their server node 1 reads the same on node 3.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/MultiMountTest.h"

namespace {

class PreparedNsdTest : public MultiMountTest
{
 protected:
  PreparedNsdTest() { preparedDisks = true; }
};

TEST_F(PreparedNsdTest, QxcrfsMakesAFileSystemOnThePreparedDisks)
{
  ASSERT_NO_FATAL_FAILURE(mountAll());
  RunResult w = run(2, "head -c 3000000 /dev/urandom > /brix/fs1/f && md5sum < /brix/fs1/f");
  ASSERT_EQ(w.rc, 0) << w.out;
  RunResult r = run(3, "md5sum < /brix/fs1/f");
  EXPECT_EQ(r.out, w.out);
  // The NSD table names the tool's ids.
  std::string ids = nodes[0]->readVar("nsddata");
  EXPECT_EQ(ids.find("0A0B0C0D"), std::string::npos) << ids;
}

}  // namespace
