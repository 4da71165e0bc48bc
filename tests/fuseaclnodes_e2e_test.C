// POSIX ACLs and extended attributes on three nodes mounting fs1
// (tests/support/MultiMountTest.h; node 1 manages it): an ACL set on one
// node decides uid 1000's access on the others right after the setting
// command returned, with no waiting loop, whichever node stores the list;
// every node reads every file's list, and its attributes, the same; a
// collection started on any node keeps every list a file names and frees
// the others.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/MultiMountTest.h"

namespace {

const std::string kAclUser = "setpriv --reuid=1000 --regid=1000 --clear-groups ";
// The collection's debug command exists in test builds only; without it
// the stores are still checked.
#ifdef KOVA_TEST_HOOKS
constexpr bool kCanCollect = true;
#else
constexpr bool kCanCollect = false;
#endif

class FuseAclNodes : public MultiMountTest
{
 protected:
  void SetUp() override
  {
    ASSERT_NO_FATAL_FAILURE(MultiMountTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(mountAll());
  }
  std::string sh(int i, const std::string &line)
  {
    return run(i, "cd /brix/fs1 && timeout -k 5 60 sh -c '" + line + "' 2>&1").out;
  }
  std::string aclOf(int i, const std::string &path)
  {
    return sh(i, "getfacl -c -n " + path);
  }
  std::string catAsUser(int i, const std::string &path) { return sh(i, kAclUser + "cat " + path); }
  static bool has(const std::string &s, const std::string &what) { return s.find(what) != std::string::npos; }
  static bool denied(const std::string &s) { return has(s, "Permission denied"); }
  std::string collect(int i)
  {
    return run(i, "timeout 120 " + TestNode::bin("debugcmdtool") + " test collectacl fs1 2>&1").out;
  }
};

// setfacl on node 1 lets uid 1000 read a 0600 file on nodes 2 and 3 at
// once, though both had just been refused and so held the file's
// attributes and its missing ACL; setfacl -b on node 1 refuses it there
// again.  The same from node 2, which is not the manager: a new list it
// stores reaches the others through the manager.
TEST_F(FuseAclNodes, AnAclSetOnOneNodeDecidesOnTheOthersAtOnce)
{
  for (const int setter : {1, 2})
  {
    SCOPED_TRACE("set on node " + std::to_string(setter));
    const std::string f = "f" + std::to_string(setter);
    ASSERT_EQ(sh(setter, "echo secret > " + f + " && chmod 600 " + f + " && echo ok"), "ok\n");
    for (int i = 1; i <= kNodes; i++)
      ASSERT_TRUE(denied(catAsUser(i, f))) << i;
    // A list no file named before: a new record in the ACL data file.
    ASSERT_EQ(sh(setter, "setfacl -m u:1000:r," + std::string(setter == 1 ? "u:2001:rw" : "u:2002:rw") + " " + f +
                             " && echo ok"),
              "ok\n")
        << logs(setter) << logs(1);
    for (int i = 1; i <= kNodes; i++)
    {
      EXPECT_EQ(catAsUser(i, f), "secret\n") << i << "\n" << logs(i);
      EXPECT_TRUE(has(aclOf(i, f), "user:1000:r--\n")) << i << ": " << aclOf(i, f);
      EXPECT_EQ(sh(i, "ls -l " + f + " | cut -c1-11"), "-rw-rw----+\n") << i;
    }
    ASSERT_EQ(sh(setter == 1 ? 1 : 3, "setfacl -b " + f + " && echo ok"), "ok\n");
    for (int i = 1; i <= kNodes; i++)
    {
      EXPECT_TRUE(denied(catAsUser(i, f))) << i;
      EXPECT_EQ(aclOf(i, f), "user::rw-\ngroup::---\nother::---\n\n") << i;
    }
  }
}

// Extended attributes set on one node read the same on the others right
// after, though they had just read the file without any (its inode
// without the attribute bit, answered from their cached inode); a change
// and a removal on another node follow too, and a file's attributes set
// from two nodes in turn are all kept.
TEST_F(FuseAclNodes, AttributesSetOnOneNodeReadTheSameOnTheOthers)
{
  const std::string dump = "getfattr -d --absolute-names /brix/fs1/x 2>&1 | grep -v \"^#\"";
  ASSERT_EQ(sh(1, "echo data > x && echo ok"), "ok\n");
  for (int i = 1; i <= kNodes; i++)
    ASSERT_EQ(sh(i, dump), "") << i;
  ASSERT_EQ(sh(1, "setfattr -n user.color -v blue x && echo ok"), "ok\n") << logs(1);
  for (int i = 1; i <= kNodes; i++)
  {
    EXPECT_EQ(sh(i, dump), "user.color=\"blue\"\n\n") << i << "\n" << logs(i);
    EXPECT_EQ(sh(i, "getfattr -n user.color --only-values x"), "blue") << i;
  }
  ASSERT_EQ(sh(2, "setfattr -n user.color -v green x && setfattr -n user.shape -v round x && echo ok"), "ok\n")
      << logs(2);
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(sh(i, dump), "user.color=\"green\"\nuser.shape=\"round\"\n\n") << i;
  ASSERT_EQ(sh(3, "setfattr -x user.color x && echo ok"), "ok\n");
  for (int i = 1; i <= kNodes; i++)
  {
    EXPECT_EQ(sh(i, dump), "user.shape=\"round\"\n\n") << i;
    EXPECT_TRUE(has(sh(i, "getfattr -n user.color x"), "No such attribute")) << i;
  }
  ASSERT_EQ(sh(1, "setfattr -x user.shape x && echo ok"), "ok\n");
  for (int i = 1; i <= kNodes; i++)
    EXPECT_EQ(sh(i, dump), "") << i;
}

// Lists stored by every node in turn, several in the ACL data file's
// block each node has cached, read the same on every node; a collection
// (run by the manager, node 1) keeps every list a file names, among them
// lists only files of other nodes name, and frees the rest; stores from
// the other nodes after it take the freed space and are seen everywhere.
TEST_F(FuseAclNodes, StoresFromEveryNodeAgreeAndACollectionKeepsWhatFilesName)
{
  std::vector<std::string> files;
  for (int round = 0; round < 3; round++)
    for (int i = 1; i <= kNodes; i++)
    {
      const std::string f = "n" + std::to_string(i) + "r" + std::to_string(round);
      const std::string uid = std::to_string(3000 + 10 * round + i);
      ASSERT_EQ(sh(i, "touch " + f + " && setfacl -m u:" + uid + ":r " + f + " && echo ok"), "ok\n")
          << f << "\n" << logs(i) << logs(1);
      files.push_back(f);
    }
  // A directory's default list on node 3, inherited by a file made on node 2.
  ASSERT_EQ(sh(3, "mkdir d && setfacl -d -m u:1000:rw d && echo ok"), "ok\n");
  ASSERT_EQ(sh(2, "touch d/n && echo ok"), "ok\n");
  files.push_back("d");
  files.push_back("d/n");
  // Lists no file names any more, one of them stored by node 3.
  ASSERT_EQ(sh(3, "touch gone && setfacl -m u:3999:rwx gone && setfacl -m u:3998:r n1r0 && rm gone && echo ok"),
            "ok\n");
  std::vector<std::string> want;
  for (const std::string &f : files)
    want.push_back(aclOf(1, f));
  EXPECT_TRUE(has(want[0], "user:3998:r--\n")) << want[0];
  EXPECT_TRUE(has(want.back(), "user:1000:rw-\n")) << want.back();
  for (int i = 2; i <= kNodes; i++)
    for (size_t k = 0; k < files.size(); k++)
      EXPECT_EQ(aclOf(i, files[k]), want[k]) << "node " << i << ": " << files[k];

  const std::string done = "ACL garbage collection completed successfully";
  if (kCanCollect)
  {
    // Only the manager collects; another node is refused and changes
    // nothing.
    EXPECT_EQ(collect(2), "Must run this command on mgr node for SG \"fs1\".\n"
                          "Unrecognized command: test collectacl fs1\n");
    const std::string out = collect(1);
    ASSERT_TRUE(has(out, done)) << out << logs(1);
  }
  for (int i = 1; i <= kNodes; i++)
    for (size_t k = 0; k < files.size(); k++)
      EXPECT_EQ(aclOf(i, files[k]), want[k]) << "node " << i << ": " << files[k];
  EXPECT_EQ(sh(1, kAclUser + "sh -c \"echo w > d/n\" && echo ok"), "ok\n");
  // The freed lists' space taken again by new stores, from nodes 2 and 3.
  ASSERT_EQ(sh(2, "touch late2 && setfacl -m u:3999:rwx late2 && echo ok"), "ok\n");
  ASSERT_EQ(sh(3, "touch late3 && setfacl -m u:4000:r late3 && echo ok"), "ok\n");
  for (int i = 1; i <= kNodes; i++)
  {
    EXPECT_TRUE(has(aclOf(i, "late2"), "user:3999:rwx\n")) << i;
    EXPECT_TRUE(has(aclOf(i, "late3"), "user:4000:r--\n")) << i;
    for (size_t k = 0; k < files.size(); k++)
      EXPECT_EQ(aclOf(i, files[k]), want[k]) << "node " << i << ": " << files[k];
  }
  if (kCanCollect)
  {
    const std::string out = collect(1);
    ASSERT_TRUE(has(out, done)) << out << logs(1);
  }
  for (int i = 1; i <= kNodes; i++)
  {
    EXPECT_TRUE(has(aclOf(i, "late2"), "user:3999:rwx\n")) << i;
    EXPECT_TRUE(has(aclOf(i, "late3"), "user:4000:r--\n")) << i;
  }
}

}  // namespace
