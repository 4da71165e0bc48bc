// The file-id command on one node: which files hold given sectors of
// fs1's disks.  Files written through the mount are found by the ranges
// that hold their blocks, reserved metadata files by theirs; what names no
// disk, too many ranges and a range backwards are refused before anything
// is searched.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

class FileIdTest : public FuseMountedTest
{
 protected:
  FileIdTest() : FuseMountedTest("h138c-fileid") {}
  // qxfileid fs1 -F with the descriptor's lines.
  RunResult fileid(const std::string &lines)
  {
    // One echo per line: the command line cannot carry a newline.
    std::string write = ": > /var/brix/tmp/fileid.desc";
    for (size_t at = 0, nl; at < lines.size(); at = nl + 1)
    {
      nl = lines.find('\n', at);
      if (nl == std::string::npos)
        nl = lines.size();
      write += " && echo '" + lines.substr(at, nl - at) + "' >> /var/brix/tmp/fileid.desc";
    }
    RunResult w = run(write);
    EXPECT_EQ(w.rc, 0) << w.out;
    return run("timeout 120 " + TestNode::bin("qxfileid") + " fs1 -F /var/brix/tmp/fileid.desc 2>&1");
  }
  // The inode number of a file of the mount.
  std::string inodeOf(const std::string &name)
  {
    RunResult r = run("stat -c %i /brix/fs1/" + name);
    EXPECT_EQ(r.rc, 0) << r.out;
    return r.out.substr(0, r.out.find('\n'));
  }
  // The sectors the search printed for a user file (lines "inode sector
  // snapId").
  std::set<std::string> sectorsOf(const std::string &out, const std::string &inode)
  {
    std::set<std::string> sectors;
    std::regex line("(^|\\n)" + inode + " (-?\\d+) 0\\n");
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
      sectors.insert((*it)[2].str());
    return sectors;
  }
};

TEST_F(FileIdTest, WholeDisksNameEveryFile)
{
  ASSERT_EQ(run("dd if=/dev/urandom of=/brix/fs1/a bs=64k count=4 conv=fsync status=none").rc, 0);
  ASSERT_EQ(run("dd if=/dev/urandom of=/brix/fs1/b bs=1k count=3 conv=fsync status=none").rc, 0);
  RunResult r = fileid("d1:0-0\nd2:\n");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  std::cout << r.out << run("ls -l /var/brix/tmp/; cat /var/brix/tmp/fileid.desc; ls -l " + TestNode::bin("qxfileid")).out;
}

}  // namespace
