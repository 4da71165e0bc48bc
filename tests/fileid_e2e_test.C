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
  FileIdTest() : FuseMountedTest("fileid") {}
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

// Whole disks (0-0, and a disk name alone): the system area line once per
// disk, the reserved metadata files by name, and every user file.
TEST_F(FileIdTest, WholeDisksNameEveryFile)
{
  ASSERT_EQ(run("mkdir /brix/fs1/dir").rc, 0);
  ASSERT_EQ(run("dd if=/dev/urandom of=/brix/fs1/big bs=64k count=40 conv=fsync status=none").rc, 0);
  ASSERT_EQ(run("dd if=/dev/urandom of=/brix/fs1/dir/small bs=1k count=3 conv=fsync status=none").rc, 0);
  const std::string big = inodeOf("big"), small = inodeOf("dir/small");
  RunResult r = fileid("d1:0-0\nd2:\n");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  for (const char *disk : {"d1", "d2"})
  {
    const std::regex area(std::string("Address 0-\\d+ contains data in the system area of the disk ") + disk + "\\.\n");
    EXPECT_EQ(std::distance(std::sregex_iterator(r.out.begin(), r.out.end(), area), std::sregex_iterator()), 1)
      << disk << ":\n" << r.out;
  }
  EXPECT_TRUE(std::regex_search(r.out, std::regex("Address \\d+ is contained in the Inode File \\(inode 0, snapId 0\\)\n")))
    << r.out;
  EXPECT_TRUE(std::regex_search(
    r.out, std::regex("Address \\d+ is contained in the Block allocation map \\(inode \\d+\\) for storage pool 'system'\\.\n")))
    << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("Address \\d+ is contained in the Inode allocation map \\(inode 2\\)\n")))
    << r.out;
  EXPECT_FALSE(sectorsOf(r.out, big).empty()) << big << ":\n" << r.out;
  EXPECT_FALSE(sectorsOf(r.out, small).empty()) << small << ":\n" << r.out;
}

// A file's own sector finds it, and only it; sectors that nothing holds
// find nothing, and asking only for broken addresses finds none in a
// healthy file system.
TEST_F(FileIdTest, TheSectorsOfAFileFindThatFile)
{
  ASSERT_EQ(run("dd if=/dev/urandom of=/brix/fs1/one bs=64k count=8 conv=fsync status=none").rc, 0);
  ASSERT_EQ(run("dd if=/dev/urandom of=/brix/fs1/two bs=64k count=8 conv=fsync status=none").rc, 0);
  const std::string one = inodeOf("one"), two = inodeOf("two");
  RunResult all = fileid("d1:0-0\nd2:0-0\n");
  ASSERT_EQ(all.rc, 0) << all.out << console();
  const std::set<std::string> sectors = sectorsOf(all.out, one);
  ASSERT_FALSE(sectors.empty()) << all.out;
  const std::string s = *sectors.begin();
  // The sector lies on one of the two disks: both are asked.
  RunResult r = fileid("d1:" + s + "-" + s + "\nd2:" + s + "-" + s + "\n");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(sectorsOf(r.out, one), std::set<std::string>{s}) << r.out;
  EXPECT_TRUE(sectorsOf(r.out, two).empty()) << r.out;

  for (const std::string &lines : {std::string("d1:1000000000-1000000100\n"), std::string("BROKEN\n")})
  {
    r = fileid(lines);
    EXPECT_EQ(r.rc, 0) << lines << r.out << console();
    EXPECT_EQ(r.out, "") << lines;
  }
}

// One search at a time per file system: a second one while the first is
// held mid-way is refused at once by the admission of programs (a file-id
// search refuses another) and leaves the first to finish with its lists.
TEST_F(FileIdTest, ASecondSearchWhileOneRunsIsRefused)
{
  ASSERT_EQ(run("dd if=/dev/urandom of=/brix/fs1/one bs=64k count=8 conv=fsync status=none").rc, 0);
  const std::string one = inodeOf("one");
  ASSERT_EQ(run("echo d1:0-0 > /var/brix/tmp/all.desc && echo d2: >> /var/brix/tmp/all.desc").rc, 0);
  RunResult t = node->armTrigger("holdRepairFS 0");
  if (has(t.out, "Unrecognized command"))
    GTEST_SKIP() << "the daemon has no test commands";
  ASSERT_EQ(t.rc, 0) << t.out;
  node->writeVar("tmp/first.sh", "timeout 120 " + TestNode::bin("qxfileid") +
                                    " fs1 -F /var/brix/tmp/all.desc > /var/brix/tmp/first.out 2>&1\n"
                                    "echo $? > /var/brix/tmp/first.rc\n");
  ASSERT_EQ(run("setsid sh /var/brix/tmp/first.sh </dev/null >/dev/null 2>&1 &").rc, 0);
  const bool held = eventually([&] {
    return has(run("timeout 60 " + TestNode::bin("debugcmdtool") + " dump threads").out, "holdRepairFS trigger");
  });
  RunResult second = held ? fileid("d1:0-0\n") : RunResult{};
  (void)node->armTrigger("holdRepairFS -1");
  ASSERT_TRUE(held) << console();
  EXPECT_EQ(second.rc, 16) << second.out;
  EXPECT_TRUE(has(second.out, "Terminating because conflicting program qxfileid is running.\n")) << second.out;
  ASSERT_TRUE(eventually([&] { return !node->readVar("tmp/first.rc").empty(); })) << console();
  EXPECT_EQ(node->readVar("tmp/first.rc"), "0\n") << node->readVar("tmp/first.out");
  EXPECT_FALSE(sectorsOf(node->readVar("tmp/first.out"), one).empty()) << node->readVar("tmp/first.out");
}

// Requests the search cannot serve are refused before anything is
// searched, each with a message that names what is wrong.
TEST_F(FileIdTest, BadRequestsAreRefused)
{
  std::string ranges256;
  for (int i = 0; i < 256; i++)
    ranges256 += "d1:" + std::to_string(1000000000 + i) + "-" + std::to_string(1000000000 + i) + "\n";
  struct
  {
    std::string lines;
    int rc;
    std::string says;
  } cases[] = {
    {"d9:0-0\n", 22, "Disk 'd9' is incorrect.\n"},
    {"0:0-0\n", 22, "Disk '0' is incorrect.\n"},
    {"7:0-0\n", 22, "Range 1 names disk 7, which file system fs1 does not have.\n"},
    {"-3:0-0\n", 22, "Range 1 names disk -3, which file system fs1 does not have.\n"},
    {"d1:5-5\nd2:200-100\n", 22, "Range 2 of disk 2 starts at sector 200, after its end 100.\n"},
    {ranges256 + "d2:7-7\n", 22, "bxfileid can only handle a maximum of 256 disk addresses.\n"},
    {ranges256, 0, ""},
  };
  for (const auto &c : cases)
  {
    RunResult r = fileid(c.lines);
    EXPECT_EQ(r.rc, c.rc) << c.lines.substr(0, 40) << r.out;
    EXPECT_TRUE(c.says.empty() ? r.out.empty() : has(r.out, c.says)) << c.lines.substr(0, 40) << r.out;
  }
  RunResult r = run("timeout 60 " + TestNode::bin("qxfileid") + " fs1 2>&1");
  EXPECT_EQ(r.rc, 22) << r.out;  // the tool shows 216 (no descriptor) as 22
  EXPECT_TRUE(has(r.out, "Value '' for option '-F' is incorrect.\n")) << r.out;
  r = run("timeout 60 " + TestNode::bin("qxfileid") + " fs1 -X /dev/null 2>&1");
  EXPECT_EQ(r.rc, 22) << r.out;
  EXPECT_TRUE(has(r.out, "Option '-X' is incorrect.\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Usage: qxfileid Device -F DescFile\n")) << r.out;
}

}  // namespace
