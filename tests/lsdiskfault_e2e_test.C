// The list-disk tool after a disk failed, end to end on one node with fs1
// on three file disks in failure groups 1 to 3, data and metadata
// replicated twice, mounted through FUSE (test
// builds: the disk's fault point is armed through the daemon's test
// hook).
#include <gtest/gtest.h>

#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

class LsDiskFaultTest : public FuseMountedTest
{
 protected:
  LsDiskFaultTest() : FuseMountedTest("lsdiskfault")
  {
    diskFiles = {"d1", "d2", "d3"};
    diskDescs = "d1:file::1:1:1;d2:file::2:1:1;d3:file::3:1:1";
    // Two replicas of everything: the file system goes on without d2.
    createOptions = " -m 2 -M 2 -r 2 -R 2";
  }
  RunResult tool(const std::string &args) { return run("timeout 120 " + TestNode::bin("") + args + " 2>&1"); }
};

// A disk whose writes fail is marked down in the descriptor, and the
// listing shows it so: "-e" lists it alone.  The disk's fault point
// carries the disk's sequence number in the daemon: every candidate is
// armed.
TEST_F(LsDiskFaultTest, AFailedDiskIsListedDown)
{
  run("for i in $(seq 1 20); do timeout 60 " + TestNode::bin("msgtool") +
      " debug test trigger diskError.d2.$i 0; done");
  ASSERT_TRUE(eventually([&] { return has(console(), "Enabling trigger point diskError.d2."); })) << console();
  RunResult w = run("dd if=/dev/urandom of=/brix/fs1/f bs=1M count=8 conv=fsync 2>&1");
  std::string out;
  EXPECT_TRUE(eventually([&] {
    out = tool("qxlsdisk fs1 -e").out;
    return has(out, "down");
  })) << out << w.out << console();
  EXPECT_NE(out.find("\nd2           file        512       2 yes      yes   ready         down         "
                     "system       \n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("\nd1 "), std::string::npos) << out;
}

}  // namespace
