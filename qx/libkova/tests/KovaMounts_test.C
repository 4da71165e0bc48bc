// The handles' mount-table parsing: which line is the mount of a device.
#include <gtest/gtest.h>

#include <string>

#include "qx/libkova/KovaControl.h"

TEST(KovaMounts, MountOfLine)
{
  struct Case
  {
    const char *line;
    const char *device;
    bool found;
    const char *mount;
  } cases[] = {
      {"61 25 0:52 / /brix/fs1 rw,nosuid,nodev,relatime shared:1 - fuse.brix /dev/fs1 rw,user_id=0\n", "/dev/fs1", true,
       "/brix/fs1"},
      {"61 25 0:52 / /brix/fs1 rw,relatime - fuse.brix /dev/fs1 rw\n", "fs1", true, "/brix/fs1"},
      {"61 25 0:52 / /brix/fs1 rw,relatime - fuse.brix fs1 rw\n", "/dev/fs1", true, "/brix/fs1"},
      // Blanks in the mount point are escaped in the table.
      {"62 25 0:53 / /mnt/a\\040b rw - fuse.brix /dev/fs2 rw\n", "fs2", true, "/mnt/a b"},
      {"61 25 0:52 / /brix/fs1 rw - fuse.brix /dev/fs10 rw\n", "fs1", false, ""},
      {"61 25 0:52 / /brix/fs1 rw - fuse.other /dev/fs1 rw\n", "fs1", false, ""},
      // A bind mount of a directory inside is not the file system's root.
      {"63 25 0:52 /sub /mnt/sub rw - fuse.brix /dev/fs1 rw\n", "fs1", false, ""},
      {"garbage\n", "fs1", false, ""},
      {"", "fs1", false, ""},
  };
  for (const Case &c : cases)
  {
    std::string mount;
    EXPECT_EQ(kovaMountOfLine(c.line, c.device, &mount), c.found) << c.line;
    if (c.found)
    {
      EXPECT_EQ(mount, c.mount) << c.line;
    }
  }
}
