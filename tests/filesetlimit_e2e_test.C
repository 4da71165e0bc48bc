// The limit of 1000 filesets in a file system (the root fileset among
// them): 999 created one after the other, each looking the whole
// fileset file through for its name, so this takes a minute or more.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

class FilesetLimitTest : public FuseMountedTest
{
 protected:
  FilesetLimitTest() : FuseMountedTest("filesetlimit") {}

  RunResult tool(const std::string &line) { return run("timeout 120 " + TestNode::bin("") + line + " 2>&1"); }
};

// A file system holds 1000 filesets, the root fileset among them.
TEST_F(FilesetLimitTest, TheThousandAndFirstFilesetIsRefused)
{
  node->writeVar("tmp/many.sh", "i=1; while [ $i -le 999 ]; do " + TestNode::bin("qxcrfileset") +
                                   " fs1 f$i >/dev/null 2>&1 || { echo failed at $i; exit 1; }; i=$((i+1)); done; "
                                   "echo ok\n");
  RunResult many = run("sh /var/brix/tmp/many.sh");
  ASSERT_EQ(many.out, "ok\n") << console();
  RunResult over = tool("qxcrfileset fs1 one-too-many");
  EXPECT_EQ(over.rc, ERANGE) << over.out;
  EXPECT_TRUE(over.contains("Cannot create a new fileset until an existing one is deleted.\n"
                            "File system \"fs1\" has a limit of 1000 filesets."))
      << over.out;
  ASSERT_EQ(tool("qxdelfileset fs1 f500").rc, 0);
  EXPECT_EQ(tool("qxcrfileset fs1 one-more").rc, 0);
}

}  // namespace
