// The fileset of new files through the FUSE mount with the real daemon:
// a new file or directory belongs to its parent's fileset whatever the
// module or the daemon's cache knew of the parent (after a daemon's kill
// -9 and restart, after the file cache turned over, in inodes used
// before), so links and renames between directories old and new work, and
// so do the removes, also after a remount.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/support/FuseFsTest.h"

namespace {

class FuseFilesetTest : public FuseMountedTest
{
 protected:
  explicit FuseFilesetTest(const std::string &config = "") : FuseMountedTest("fusefileset")
  {
    moreConfig = config;
  }

  // The fileset the daemon's dump of the file at path shows, "filesetId N
  // (M)": N the inode's, M the metadata's copy.  The test program depends
  // on debugcmdtool.
  std::string filesetOf(const std::string &path)
  {
    std::string ino = run("stat -c %i " + path).out;
    if (ino.empty() || ino.back() != '\n')
      return "no inode for " + path + ": " + ino;
    ino.pop_back();
    const std::string d = run("timeout 120 " + TestNode::bin("debugcmdtool") + " dump \"file " + ino + "\"").out;
    const size_t at = d.find("filesetId ");
    if (at == std::string::npos)
      return "no fileset in the dump of " + path + ": " + d;
    return d.substr(at, d.find(',', at) - at);
  }
  // Runs python3 with the statement: "ok" or the error it raised.
  std::string py(const std::string &statement)
  {
    node->writeVar("tmp/fs.py", "import os, sys\ntry:\n    " + statement +
                                    "\n    print('ok')\nexcept OSError as e:\n    print(e)\n");
    const std::string out = run("cd /brix/fs1 && python3 /var/brix/tmp/fs.py").out;
    return out.empty() || out.back() != '\n' ? out : out.substr(0, out.size() - 1);
  }
  // Links, renames (of a file and of a directory, which changes its
  // "..") and removes between the directories `from` and `to` of the
  // mount, `from` holding a file f and a directory s, each moved back:
  // every answer that was not "ok", or "ok".
  std::string moveBetween(const std::string &from, const std::string &to)
  {
    const std::vector<std::pair<std::string, std::string>> steps = {
      {"link", "os.link('" + from + "/f', '" + to + "/g')"},
      {"rename file", "os.rename('" + from + "/f', '" + to + "/moved')"},
      {"rename file back", "os.rename('" + to + "/moved', '" + from + "/f')"},
      {"rename directory", "os.rename('" + from + "/s', '" + to + "/moveddir')"},
      {"rename directory back", "os.rename('" + to + "/moveddir', '" + from + "/s')"},
      {"unlink", "os.unlink('" + to + "/g')"},
    };
    std::string answers;
    for (const auto &[what, statement] : steps)
    {
      const std::string a = py(statement);
      if (a != "ok")
        answers += what + " " + from + " -> " + to + ": " + a + "\n";
    }
    return answers.empty() ? "ok" : answers;
  }
  // A directory d holding a file f and a directory s, its blocks and its
  // parent's on disk.
  std::string makeDir(const std::string &d)
  {
    const std::string p = "/brix/fs1/" + d;
    return run("mkdir " + p + " " + p + "/s && echo x > " + p + "/f && sync " + p + "/f " + p + "/s " + p + " " + p +
               "/.. && echo ok")
        .out;
  }
};

// The directories made before a daemon's kill -9 and those made after
// the new daemon remounted the file system belong to one fileset (the
// module learnt the old ones' anew from lookups that do not know it, and
// new directories took that "not known", -1, into their inodes: links
// and renames between old and new answered EXDEV), and a directory made
// before the kill moves to a new parent (the replay rebuilt its first
// block with its parent's generation byte-swapped in "..", and every such
// move failed the ".." check with EIO).
TEST_F(FuseFilesetTest, DirectoriesMadeBeforeAndAfterARestartLinkAndRenameBetweenThem)
{
  ASSERT_EQ(run("mkdir /brix/fs1/x && sync /brix/fs1/x /brix/fs1 && echo ok").out, "ok\n");
  ASSERT_EQ(makeDir("x/a"), "ok\n");
  ASSERT_EQ(makeDir("x/c"), "ok\n");
  kill(daemon, SIGKILL);
  ASSERT_TRUE(daemonCleanedUp()) << node->hostLog() << node->hook("daemon");
  ASSERT_TRUE(startDaemon()) << console();
  ASSERT_TRUE(eventually([&] { return has(console(), "Remounted /brix/fs1"); })) << console();
  ASSERT_EQ(makeDir("x/b"), "ok\n");
  for (const char *d : {"x", "x/a", "x/b", "x/c", "x/b/s"})
    EXPECT_EQ(filesetOf(std::string("/brix/fs1/") + d), "filesetId 0 (0)") << d;
  EXPECT_EQ(moveBetween("x/a", "x/b"), "ok") << node->readVar("brixd.err");
  EXPECT_EQ(moveBetween("x/b", "x/c"), "ok") << node->readVar("brixd.err");
  ASSERT_EQ(remount(), "");
  ASSERT_EQ(makeDir("x/d"), "ok\n");
  EXPECT_EQ(moveBetween("x/d", "x/a"), "ok");
  EXPECT_EQ(run("rm -r /brix/fs1/x 2>&1 && echo ok").out, "ok\n");
}

// A small file cache: the module's nodes and the daemon's open files of
// directories are dropped as other files are used, and learnt again from
// lookups.
class FuseFilesetSmallCacheTest : public FuseFilesetTest
{
 protected:
  FuseFilesetSmallCacheTest() : FuseFilesetTest("maxFilesToCache 100\nmaxStatCache 100\n") {}
};

// On a file system used and emptied (trees made and removed, so new
// files reuse inodes of removed directories), directories made in a
// parent whose cached file turned over take the parent's fileset: they
// took -1 into their inodes, kept it across a remount, and refused links
// and renames with every other directory (EXDEV).
TEST_F(FuseFilesetSmallCacheTest, DirectoriesMadeAfterTheCacheTurnedOverTakeTheirParentsFileset)
{
  ASSERT_EQ(run("cd /brix/fs1 && for r in 1 2; do mkdir -p t/p && i=1; while [ $i -le 150 ]; do "
                "mkdir t/p/d$i && echo $i > t/p/d$i/f; i=$((i+1)); done; rm -r t || exit 1; done; echo ok")
                .out,
            "ok\n");
  ASSERT_EQ(run("cd /brix/fs1 && mkdir -p P/q Z && i=1; while [ $i -le 400 ]; do touch Z/f$i; i=$((i+1)); done; "
                "echo ok")
                .out,
            "ok\n");
  ASSERT_EQ(makeDir("P/q/new"), "ok\n");
  // The 400 files again: P/q's node and file leave the caches before the
  // next directory is made in it.
  ASSERT_EQ(run("cd /brix/fs1 && i=1; while [ $i -le 400 ]; do stat Z/f$i > /dev/null || exit 1; i=$((i+1)); "
                "done; echo ok")
                .out,
            "ok\n");
  ASSERT_EQ(makeDir("P/q/new2"), "ok\n");
  ASSERT_EQ(makeDir("Z/old"), "ok\n");
  const std::vector<std::string> dirs = {"P", "P/q", "P/q/new", "P/q/new2", "P/q/new2/s", "Z", "Z/old"};
  for (const std::string &d : dirs)
    EXPECT_EQ(filesetOf("/brix/fs1/" + d), "filesetId 0 (0)") << d;
  EXPECT_EQ(moveBetween("P/q/new", "Z/old"), "ok");
  EXPECT_EQ(moveBetween("Z/old", "P/q/new2"), "ok");
  ASSERT_EQ(remount(), "");
  for (const std::string d : {"P/q/new", "P/q/new2", "Z/old"})
    EXPECT_EQ(filesetOf("/brix/fs1/" + d), "filesetId 0 (0)") << d;
  EXPECT_EQ(moveBetween("P/q/new2", "P/q/new"), "ok");
  EXPECT_EQ(run("rm -r /brix/fs1/P /brix/fs1/Z 2>&1 && echo ok").out, "ok\n");
}

}  // namespace
