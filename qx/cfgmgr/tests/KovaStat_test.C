// Whether a mount table line is of a Kova mount of a device: kova_stat
// accepts a path only there.
#include <gtest/gtest.h>
#include <errno.h>
#include <sys/sysmacros.h>

#include "qx/cfgmgr/kovaStat.h"

namespace {

TEST(KovaStat, OnlyAKovaMountOfTheDeviceMatches)
{
  const unsigned long long dev = makedev(0, 52);
  struct Case
  {
    const char *line;
    bool match;
  } cases[] = {
    {"61 29 0:52 / /brix/fs1 rw,nosuid,nodev,relatime shared:1 - fuse.brix fs1 rw,user_id=0\n", true},
    {"61 29 0:52 / /brix/fs1 rw,relatime - fuse.brix fs1 rw", true},
    {"61 29 0:53 / /brix/fs1 rw,relatime - fuse.brix fs1 rw\n", false},
    {"61 29 0:52 / /tmp rw,relatime - tmpfs tmpfs rw\n", false},
    {"61 29 0:52 / /x rw,relatime - fuse.brixy fs1 rw\n", false},
    {"61 29 0:52 / /x rw,relatime - fuse fs1 rw\n", false},
    {"61 29 0:52 / /brix/fs1 fuse.brix\n", false},
    {"garbage\n", false},
    {"", false},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(kovaMountLineMatches(c.line, dev), c.match);
  }
}

TEST(KovaStat, APathOutsideAKovaMountIsRefused)
{
  struct stat st;
  errno = 0;
  EXPECT_EQ(kova_stat("/", &st), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(kova_stat("/no/such/path", &st), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(kova_stat(nullptr, &st), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
