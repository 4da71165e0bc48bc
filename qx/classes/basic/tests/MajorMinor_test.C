#include "qx/classes/basic/MajorMinor.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

namespace {

// A device directory of the test's own; block device nodes need root.
class MajorMinorTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    if (geteuid() != 0)
      GTEST_SKIP() << "making block device nodes needs root";
    ASSERT_NE(mkdtemp(dir), nullptr);
    MajorMinor::devDir = dir;
    node("sdaa12345678", S_IFBLK, makedev(8, 17));
    node("sdb", S_IFBLK, makedev(8, 16));
    node("ttyX", S_IFCHR, makedev(8, 32));
  }
  void TearDown() override
  {
    MajorMinor::devDir = "/dev";
    if (dir[0] != '\0' && geteuid() == 0)
      system((std::string("rm -rf ") + dir).c_str());
  }
  void node(const char *name, mode_t type, dev_t dev)
  {
    ASSERT_EQ(mknod((std::string(dir) + "/" + name).c_str(), type | 0600, dev), 0);
  }
  char dir[64] = "/tmp/kova-dev-XXXXXX";
};

TEST_F(MajorMinorTest, NamesThatFitAndNamesThatAreShortened)
{
  char buf[64];
  EXPECT_EQ(MajorMinor::toName(buf, sizeof(buf), makedev(8, 16)), E_OK);
  EXPECT_STREQ(buf, "sdb");
  EXPECT_EQ(MajorMinor::toName(buf, 4, makedev(8, 16)), E_OK);
  EXPECT_STREQ(buf, "sdb");
  EXPECT_EQ(MajorMinor::toName(buf, 10, makedev(8, 17)), E_OK);
  EXPECT_STREQ(buf, "sda...678");
  EXPECT_EQ(MajorMinor::toName(buf, 6, makedev(8, 17)), E_OK);
  EXPECT_STREQ(buf, "s...8");
  EXPECT_EQ(MajorMinor::toName(buf, 5, makedev(8, 17)), E_NOMEM);
}

TEST_F(MajorMinorTest, OnlyBlockDevicesMatch)
{
  char buf[64];
  EXPECT_EQ(MajorMinor::toName(buf, sizeof(buf), makedev(8, 32)), E_NOENT);
  EXPECT_EQ(MajorMinor::toName(buf, sizeof(buf), makedev(9, 9)), E_NOENT);
}

TEST_F(MajorMinorTest, AnEntryThatCannotBeExaminedEndsTheSearch)
{
  ASSERT_EQ(symlink("/nonexistent/kova", (std::string(dir) + "/broken").c_str()), 0);
  char buf[64];
  Errno err = MajorMinor::toName(buf, sizeof(buf), makedev(9, 9));
  EXPECT_EQ(err, E_IO);
  MajorMinor::devDir = "/nonexistent/kova-dev";
  EXPECT_EQ(MajorMinor::toName(buf, sizeof(buf), makedev(8, 16)), E_NOENT);
}

}  // namespace
