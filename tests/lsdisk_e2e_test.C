// The disk commands that only read, end to end on one node with fs1 on
// three file disks in failure groups 1 to 3, mounted through FUSE: what the
// list-disk tool prints for each choice of options, its refusals of bad
// arguments, and the NSD access lines of the disks this node reaches.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

class LsDiskTest : public FuseMountedTest
{
 protected:
  LsDiskTest() : FuseMountedTest("lsdisk")
  {
    diskFiles = {"d1", "d2", "d3"};
    diskDescs = "d1:file::1:1:1;d2:file::2:1:1;d3:file::3:1:1";
  }
  // A tool's line in the node, its standard output and error together.
  RunResult tool(const std::string &args) { return run("timeout 120 " + TestNode::bin("") + args + " 2>&1"); }
};

TEST_F(LsDiskTest, EachChoiceOfOptionsPrintsItsHeaderAndRows)
{
  const std::string head = "disk         driver   sector failure holds    holds                            storage\n"
                           "name         type       size   group metadata data  status        availability pool\n"
                           "------------ -------- ------ ------- -------- ----- ------------- ------------ "
                           "------------\n";
  auto row = [](int n) {
    return "d" + std::to_string(n) + "           file        512       " + std::to_string(n) +
           " yes      yes   ready         up           system       \n";
  };
  const std::string idHead =
      "disk         driver   sector failure holds    holds                                    storage\n"
      "name         type       size   group metadata data  status        availability disk id pool\n"
      "------------ -------- ------ ------- -------- ----- ------------- ------------ ------- ------------\n";
  auto idRow = [](int n) {
    return "d" + std::to_string(n) + "           file        512       " + std::to_string(n) +
           " yes      yes   ready         up                 " + std::to_string(n) + " system       \n";
  };
  const std::string longHead =
      "disk         driver   sector failure holds    holds                                    storage\n"
      "name         type       size   group metadata data  status        availability disk id pool         remarks   \n"
      "------------ -------- ------ ------- -------- ----- ------------- ------------ ------- ------------ "
      "---------\n";
  auto longRow = [](int n) {
    return "d" + std::to_string(n) + "           file        512       " + std::to_string(n) +
           " yes      yes   ready         up                 " + std::to_string(n) + " system        desc\n";
  };
  const std::string quorum =
      "Number of quorum disks: 3 \nRead quorum value:      2\nWrite quorum value:     2\n";
  struct Case
  {
    const char *args;
    std::string out;
  } cases[] = {
    {"", head + row(1) + row(2) + row(3)},
    {" -d d2", head + row(2)},
    {" -d \"d3;d1\"", head + row(3) + row(1)},
    {" -i", idHead + idRow(1) + idRow(2) + idRow(3)},
    {" -L", longHead + longRow(1) + longRow(2) + longRow(3) + quorum},
    {" -e", "All disks up and ready\n"},
    {" -x", ""},
    {" -x -x", ""},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.args);
    RunResult r = tool(std::string("qxlsdisk fs1") + c.args);
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(LsDiskTest, BadArgumentsAreRefusedWithTheirMessageAndTheUsage)
{
  const std::string usage = "Usage: qxlsdisk Device [-d \"DiskName[;DiskName]\" ] [-e] [-i] [-L]\n";
  struct Case
  {
    const char *args;
    int rc;
    std::string out;
  } cases[] = {
    {" -q", 22, "Option '-q' is incorrect.\n" + usage},
    {" extra", 22, "Misplaced or incorrect parameter 'extra'.\n" + usage},
    {" -i -e -i", 22, "Option '-i' specified more than once.\n" + usage},
    {" -d", 22, "Required value for option '-d' is missing.\n" + usage},
    {" -d d1 -d d2", 22, "Option '-d' specified more than once.\n" + usage},
    {" -d d9", 22, "Disk 'd9' is incorrect.\n"},
    {" -d \"d1;d2;d1\"", 22, "Disk d1 is specified more than once.\n"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.args);
    RunResult r = tool(std::string("qxlsdisk fs1") + c.args);
    EXPECT_EQ(r.rc, c.rc) << r.out;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(LsDiskTest, NsdAccessNamesEachDiskThisNodeReaches)
{
  RunResult r = tool("qxnsdaccess fs1");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out, "qxnsdaccess:d1:/dev/d1:localhost:file:0000000000000000\n"
                   "qxnsdaccess:d2:/dev/d2:localhost:file:0000000000000000\n"
                   "qxnsdaccess:d3:/dev/d3:localhost:file:0000000000000000\n");
  RunResult none = tool("qxnsdaccess");
  EXPECT_EQ(none.rc, 19) << none.out;
  EXPECT_EQ(none.out, "Device argument is missing.\nUsage: qxnsdaccess Device\n");
  RunResult lsNone = tool("qxlsdisk");
  EXPECT_EQ(lsNone.rc, 19) << lsNone.out;
  EXPECT_EQ(lsNone.out, "Device argument is missing.\n"
                        "Usage: qxlsdisk Device [-d \"DiskName[;DiskName]\" ] [-e] [-i] [-L]\n");
  RunResult d = tool("qxnsddiscover fs1");
  EXPECT_EQ(d.rc, 0) << d.out;
  EXPECT_EQ(d.out, "");
}

// A disk suspended by the change-disk tool is listed suspended, and ready
// again after its resume.
TEST_F(LsDiskTest, ASuspendedDiskIsListedSuspendedUntilItsResume)
{
  for (const char *change : {"suspend", "resume"})
  {
    SCOPED_TRACE(change);
    RunResult c = tool(std::string("qxchdisk fs1 ") + change + " -d d1");
    EXPECT_EQ(c.rc, 0) << c.out;
    RunResult r = tool("qxlsdisk fs1 -d d1");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_NE(r.out.find(std::string("\nd1           file        512       1 yes      yes   ") +
                         (change[0] == 's' ? "suspended     " : "ready         ") + "up           system       \n"),
              std::string::npos)
        << r.out;
  }
}

}  // namespace
