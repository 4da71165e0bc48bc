// The record files' self-test on a mounted file system: "rec-orient" in
// the root, records of 121072 bytes read and written at random and read
// back, through the daemon's debug command.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

class RecordFileTest : public FuseMountedTest
{
 protected:
  RecordFileTest() : FuseMountedTest("recfile") {}
  std::string tool(const std::string &args)
  {
    return run("timeout 120 " + TestNode::bin("debugcmdtool") + " " + args).out;
  }
};

TEST_F(RecordFileTest, RandomRecordsReadBackAsWrittenAndTheFileHoldsWholeBlocks)
{
  std::string out = tool("test recorient fs1 0 8");
  EXPECT_NE(out.find("record file test of fs1: passed (0)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("step 7: "), std::string::npos) << out;
  // Ten records written and read back, in the same file.
  out = tool("test recorient fs1 1");
  EXPECT_NE(out.find("record file test of fs1: passed (0)\n"), std::string::npos) << out;
  const long size = atol(run("stat -c %s /brix/fs1/rec-orient").out.c_str());
  const long block = atol(run("stat -c %o /brix/fs1/rec-orient").out.c_str());
  ASSERT_GT(block, 0);
  EXPECT_GT(size, 0);
  EXPECT_EQ(size % block, 0) << "records are appended a block at a time";
  // What the test wrote is digits: a record begins with one.
  const std::string head = run("head -c 1 /brix/fs1/rec-orient | od -An -c").out;
  EXPECT_NE(head.find_first_of("0123456789"), std::string::npos) << head;
  // Bad arguments are refused with the usage.
  EXPECT_NE(tool("test recorient fs1 2").find("usage: test recorient sgName 0|1 [steps]"), std::string::npos);
  EXPECT_NE(tool("test recorient nofs 0").find("stripe group \"nofs\" not found."), std::string::npos);
}

}  // namespace
