// The file system check with a snapshot on one node: what a repair of the
// active file system does to the snapshot that shares the repaired inode.
// A snapshot reads every inode-file block it holds no copy of from the
// active file system, so a repair there reaches the snapshot too.  That is
// right for damage of the inode itself, which the snapshot shares, and
// wrong for a repair worked out from the active file system's directories,
// which the snapshot does not share.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/support/FsDamage.h"
#include "tests/support/FsckCmdTest.h"
#include "tests/support/FuseFsTest.h"

namespace {

class FsckSnapshotTest : public FsckCmdTest
{
 protected:
  FsckSnapshotTest() : FsckCmdTest("fscksnap") {}

  RunResult snapshot(const std::string &name)
  {
    return run("timeout 300 " + TestNode::bin("qxcrsnapshot") + " fs1 " + name + " 2>&1");
  }
  // Links, size and mode of each path, and the sums of the files' bytes.
  std::string looks(const std::string &paths)
  {
    return run("cd /brix/fs1 && stat -c %n:%h:%s:%a " + paths + " 2>&1 && sha256sum " + paths + " 2>&1").out;
  }
  int perBlock()
  {
    FsDamage dmg(paths());
    std::string why;
    EXPECT_TRUE(dmg.open(&why)) << why;
    return dmg.inodesPerBlock();
  }
};

// A file with two names, a and d/a2, in a snapshot; after it, d changes
// (its block and inode get copies of their own in the snapshot), a's
// inode does not.  The active d then loses the entry a2: the check sets
// a's link count to 1, and the snapshot, whose d still has both names,
// keeps a count of 2.
TEST_F(FsckSnapshotTest, ALinkCountMendedInTheActiveFileSystemLeavesTheSnapshotsCount)
{
  const int n = perBlock();
  ASSERT_GT(n, 0);
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  // Inodes are not handed out in order (several allocation segments), so
  // a is one of more fill files than the blocks of d and d/x can hold
  // whose inode lies outside both.
  ASSERT_EQ(run("mkdir /brix/fs1/d /brix/fs1/fill && echo x > /brix/fs1/d/x && cd /brix/fs1/fill && "
                "seq 1 " + std::to_string(2 * n + 2) + " | xargs touch")
                .rc,
            0);
  const uint32_t d = inodeOf("/brix/fs1/d"), x = inodeOf("/brix/fs1/d/x");
  uint32_t a = 0;
  std::string name;
  const std::string listed = run("cd /brix/fs1/fill && stat -c %i/%n *").out;
  std::istringstream fill(listed);
  for (std::string line; a == 0 && std::getline(fill, line);)
  {
    const uint32_t ino = static_cast<uint32_t>(std::stoul(line));
    if (ino / n != d / n && ino / n != x / n)
    {
      a = ino;
      name = line.substr(line.find('/') + 1);
    }
  }
  ASSERT_NE(a, 0u) << "every fill inode fell in the blocks of d (" << d << ") or d/x (" << x << "): "
                   << listed.substr(0, 200);
  ASSERT_EQ(run("mv /brix/fs1/fill/" + name + " /brix/fs1/a").rc, 0);
  ASSERT_EQ(run("cd /brix/fs1 && head -c 1048576 /dev/urandom > a && ln a d/a2 && sync").rc, 0);
  ASSERT_EQ(inodeOf("/brix/fs1/a"), a);
  RunResult r = snapshot("s1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  const std::string taken = looks(".snapshots/s1/a .snapshots/s1/d/a2");
  ASSERT_TRUE(has(taken, ".snapshots/s1/a:2:1048576:")) << taken;
  ASSERT_EQ(run("rm /brix/fs1/d/x && sync").rc, 0);
  ASSERT_EQ(unmount(), "");

  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  ASSERT_TRUE(dmg.removeEntry(d, "a2", &why)) << why;
  namedAndRepaired({"File inode " + std::to_string(a) + " has an incorrect link count of 2.\nCorrected link count "
                    "would be 1.\n"},
                   {"Correct link count? yes\n"});

  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(run("stat -c %h /brix/fs1/a").out, "1\n");
  EXPECT_EQ(looks(".snapshots/s1/a .snapshots/s1/d/a2"), taken);
  EXPECT_EQ(run("cat /brix/fs1/.snapshots/s1/d/x").out, "x\n");
}

// Damage of an inode the snapshot shares is the snapshot's damage too:
// the repair mends it there as well, and the snapshot reads as it did
// when it was taken (a copy kept before the repair would keep the damage
// in the snapshot for good).
TEST_F(FsckSnapshotTest, AnInodeRepairMendsTheSnapshotThatSharesTheInode)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(run("head -c 1048576 /dev/urandom > /brix/fs1/a && sync").rc, 0);
  const uint32_t a = inodeOf("/brix/fs1/a");
  RunResult r = snapshot("s1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  const std::string taken = looks(".snapshots/s1/a");
  ASSERT_TRUE(has(taken, ".snapshots/s1/a:1:1048576:")) << taken;
  ASSERT_EQ(unmount(), "");

  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  ASSERT_TRUE(dmg.setFileSize(a, 1000, &why)) << why;
  namedAndRepaired({"Inode " + std::to_string(a) + " has an incorrect file size of 1000.\nCorrected size would be "
                    "1048576.\n"},
                   {"Correct file size? yes\n"});

  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(looks(".snapshots/s1/a"), taken);
  EXPECT_EQ(run("stat -c %s /brix/fs1/a").out, "1048576\n");
}

}  // namespace
