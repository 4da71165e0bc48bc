// The open-file dumps of the debug command on one node with fs1 mounted
// through FUSE: the open instances and cached buffers of files a shell
// holds open while the dump runs, and the inode allocation map, each
// keyword printing its own part only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/FuseFsTest.h"

namespace {

class FileDumpTest : public FuseMountedTest
{
 protected:
  FileDumpTest() : FuseMountedTest("filedump") {}
  // The dump, run while the shell holds a written file open for writing
  // and a read one for reading.
  RunResult dumpWithFilesOpen(const std::string &what)
  {
    return run("exec 3>>/brix/fs1/w 4</brix/fs1/r && head -c 70000 /dev/urandom >&3 && head -c 1000 <&4 >/dev/null && "
               "timeout 120 " +
               TestNode::bin("debugcmdtool") + " dump \"" + what + "\"");
  }
};

// Which lines each keyword prints, and which it leaves to the others.
TEST_F(FileDumpTest, EachKeywordPrintsTheOpenFilesPart)
{
  ASSERT_EQ(run("head -c 300000 /dev/urandom > /brix/fs1/r && : > /brix/fs1/w && sync && echo ok").out, "ok\n")
      << console();
  struct Case
  {
    const char *keyword;
    std::vector<std::string> shown, notShown;
  } cases[] = {
      {"instances",
       {"\nOpen instances in stripe group fs1:\n", "\nOpenFile: key ",
        "\n  OpenInstance at 0x", "    hasWritten 1 ", "    hasWritten 0 ", "    SMB oplock state: accMode '",
        "    nextInstP 0x", "    lastAccessTime ", "    prev1Offset 0x"},
       {"  BufferDesc: ", "Buffers for stripe group", "Inode allocation dump", "mutex busy"}},
      {"buffers",
       {"\nBuffers for stripe group fs1:\n", "\nOpenFile: key ", "  BufferDesc:    key ",
        "    addrValid ", "    assigned disk addr: ", " subblocks,", "    synched disk addr: ", "    dataBufP 0x",
        "    nextBdOnListP 0x", "    dataCopiedSnapId "},
       {"OpenInstance at", "Open instances in stripe group", "mutex busy"}},
      {"ialloc",
       {"Inode allocation dump for stripe group fs1:\n", "  IAlloc segment status:",
        "  Recently deallocated or prefetched inodes:"},
       {"OpenInstance at", "BufferDesc", "mutex busy"}},
  };
  for (const Case &c : cases)
  {
    RunResult r = dumpWithFilesOpen(c.keyword);
    EXPECT_EQ(r.rc, 0) << c.keyword << "\n" << r.out;
    for (const std::string &s : c.shown)
      EXPECT_TRUE(r.contains(s)) << c.keyword << ": " << s << "\n" << r.out;
    for (const std::string &s : c.notShown)
      EXPECT_FALSE(r.contains(s)) << c.keyword << ": " << s << "\n" << r.out;
  }
  // "ialloc all" adds the segments the summary leaves out.
  RunResult sum = dumpWithFilesOpen("ialloc"), all = dumpWithFilesOpen("ialloc all");
  EXPECT_GT(all.out.size(), sum.out.size()) << all.out;

  // The whole dump runs the three sections in full.
  RunResult whole = dumpWithFilesOpen("all");
  for (const char *s : {"===== dump instances =====\n\nOpen instances in stripe group fs1:\n",
                        "===== dump buffers =====\n\nBuffers for stripe group fs1:\n",
                        "===== dump ialloc =====\nInode allocation dump for stripe group fs1:\n"})
    EXPECT_TRUE(whole.contains(s)) << s << "\n" << whole.out.size();
}

}  // namespace
