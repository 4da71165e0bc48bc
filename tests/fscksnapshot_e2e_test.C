// The file system check with a snapshot on one node: what a repair of the
// active file system does to the snapshot that shares the repaired inode.
// A snapshot reads every inode-file block it holds no copy of from the
// active file system, so a repair there reaches the snapshot too.  That is
// right for damage of the inode itself, which the snapshot shares, and
// wrong for a repair worked out from the active file system's directories,
// which the snapshot does not share.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "qx/fs/format/Inode.h"
#include "tests/support/FsDamage.h"
#include "tests/support/FsckCmdTest.h"
#include "tests/support/FuseFsTest.h"

namespace {

class FsckSnapshotTest : public FsckCmdTest
{
 protected:
  FsckSnapshotTest() : FsckCmdTest("fscksnap") {}

  RunResult snapshot(const std::string &name) { return tool("qxcrsnapshot fs1 " + name); }
  RunResult tool(const std::string &line) { return run("timeout 300 " + TestNode::bin("") + line + " 2>&1"); }
  // Neither -n nor -y writes a byte; each exits 8 and names every text,
  // asks none of the questions.
  void namedAndLeft(const std::vector<std::string> &named, const std::vector<std::string> &unasked)
  {
    for (const char *option : {"-n", "-y"})
    {
      SCOPED_TRACE(option);
      const std::vector<std::string> before = images();
      RunResult r = check(option);
      EXPECT_EQ(r.rc, 8) << r.out << console() << node->readVar("brixd.err");
      for (const std::string &t : named)
        EXPECT_TRUE(has(r.out, t)) << t << " in\n" << r.out;
      EXPECT_TRUE(has(r.out, "File system contains unrepaired damage.\n")) << r.out;
      for (const std::string &t : unasked)
        EXPECT_FALSE(has(r.out, t)) << t << " in\n" << r.out;
      EXPECT_EQ(changes(before), "");
    }
  }
  void expectClean()
  {
    const std::vector<std::string> before = images();
    RunResult r = check("-n");
    EXPECT_EQ(r.rc, 0) << r.out << console();
    EXPECT_TRUE(has(r.out, "File system is clean.\n")) << r.out;
    EXPECT_EQ(changes(before), "");
  }
  // Links, size and mode of each path, and the sums of the files' bytes.
  std::string looks(const std::string &paths)
  {
    return run("cd /brix/fs1 && stat -c %n:%h:%s:%a " + paths + " 2>&1 && sha256sum " + paths + " 2>&1").out;
  }
  void attachedDirectoryLeavesTheSnapshot(bool lostFoundBefore);
  // A new empty file (or directory) at path under /brix/fs1 whose inode
  // lies in none of the inode blocks (n inodes each) of avoid: the
  // allocator need not hand out numbers in order, so candidates are made
  // in fill/ until one does, and it is moved there.  Its inode, 0 when
  // none was found.
  uint32_t makeApart(const std::string &path, bool dir, int n, const std::vector<uint32_t> &avoid)
  {
    std::string apart = "true";
    for (uint32_t i : avoid)
      apart += " && [ $((ino / " + std::to_string(n) + ")) -ne " + std::to_string(i / n) + " ]";
    const RunResult r = run("mkdir -p /brix/fs1/fill && cd /brix/fs1/fill && i=0 && while [ $i -lt 20000 ]; do "
                            "i=$((i + 1)); " + std::string(dir ? "mkdir" : "touch") + " c$i && ino=$(stat -c %i c$i) "
                            "&& if " + apart + "; then mv c$i /brix/fs1/" + path + " && echo $ino && exit 0; fi; "
                            "done; exit 1");
    return r.rc == 0 ? static_cast<uint32_t>(strtoul(r.out.c_str(), nullptr, 10)) : 0;
  }
  int perBlock()
  {
    FsDamage dmg(paths());
    std::string why;
    EXPECT_TRUE(dmg.open(&why)) << why;
    return dmg.inodesPerBlock();
  }
};

// A file removed while open before a snapshot, and the daemon killed
// while it was open: the check's recovery destroys it without copying
// its inode's block into the snapshot (which names the file nowhere; the
// snapshot's inode file keeps its size), and the check then finds
// everything clean.
TEST_F(FsckSnapshotTest, AFileTheChecksRecoveryDestroysGetsNoCopyInTheSnapshot)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(run("echo kept > /brix/fs1/k && head -c 300000 /dev/urandom > /brix/fs1/o && sync && echo ok").out, "ok\n");
  RunResult h = run("cd /brix/fs1 && { sh -c \"exec 3<o; rm o; echo gone > /var/brix/tmp/held; exec sleep 600\" "
                    ">/dev/null 2>&1 & echo $!; }");
  const pid_t holder = atoi(h.out.c_str());
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(eventually([&] { return has(node->readVar("tmp/held"), "gone"); }));
  ASSERT_EQ(snapshot("s1").rc, 0) << console();
  // The metadata column of s1's row: the blocks of its inode file.
  auto metadata = [&] {
    RunResult l = tool("qxlssnapshot fs1 -d");
    const size_t at = l.out.find("\ns1 ");
    const size_t end = at == std::string::npos ? at : l.out.find('\n', at + 1);
    const size_t word = end == std::string::npos ? end : l.out.rfind(' ', end);
    return word == std::string::npos ? std::string("none in " + l.out) : l.out.substr(word + 1, end - word - 1);
  };
  const std::string held = metadata();
  node->signalProcess(daemon, SIGKILL);
  node->signalProcess(holder, SIGKILL);
  node->exec("umount -l /brix/fs1");
  ASSERT_TRUE(startDaemon()) << console();
  RunResult r = check("-y");
  EXPECT_EQ(r.rc, 0) << r.out << console() << node->readVar("brixd.err");
  r = check("-n");
  EXPECT_EQ(r.rc, 0) << r.out << console() << node->readVar("brixd.err");
  EXPECT_TRUE(has(r.out, "File system is clean.\n")) << r.out;
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(run("ls /brix/fs1/.snapshots/s1 && cat /brix/fs1/.snapshots/s1/k").out, "k\nkept\n");
  EXPECT_EQ(metadata(), held);
}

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
  ASSERT_EQ(run("mkdir /brix/fs1/d && echo x > /brix/fs1/d/x").rc, 0);
  const uint32_t d = inodeOf("/brix/fs1/d"), x = inodeOf("/brix/fs1/d/x");
  // a's inode out of the blocks of d and d/x.
  const uint32_t a = makeApart("a", false, n, {d, x});
  ASSERT_NE(a, 0u) << console();
  ASSERT_EQ(run("cd /brix/fs1 && head -c 1048576 /dev/urandom > a && ln a d/a2 && sync").rc, 0);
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

// A snapshot's fileset roots are judged by the snapshot's own fileset
// records: f1, linked when s1 was taken and deleted since, is a fileset
// of s1 with its root R there, while the active file system records it
// deleted with no root.  s1 is clean; R's fileset-root flag cleared in
// s1's own copy of R is named there (as the snapshot's records give f1's
// root), with no question, and nothing is written.
TEST_F(FsckSnapshotTest, ASnapshotsFilesetRootFlagIsJudgedByItsOwnFilesetRecords)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  for (const char *line : {"qxcrfileset fs1 f1", "qxlinkfileset fs1 f1 -J /brix/fs1/f1"})
  {
    RunResult r = tool(line);
    ASSERT_EQ(r.rc, 0) << line << "\n" << r.out << console();
  }
  ASSERT_EQ(run("mkdir /brix/fs1/f1/d && echo a > /brix/fs1/f1/a && sync").rc, 0);
  const uint32_t root = inodeOf("/brix/fs1/f1");
  RunResult r = snapshot("s1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  for (const char *line : {"qxunlinkfileset fs1 f1", "qxdelfileset fs1 f1 -f"})
  {
    r = tool(line);
    ASSERT_EQ(r.rc, 0) << line << "\n" << r.out << console();
  }
  EXPECT_EQ(run("cat /brix/fs1/.snapshots/s1/f1/a").out, "a\n");
  ASSERT_EQ(unmount(), "");
  expectClean();

  r = tool("qxdbfs fs1 spatch 1 inode " + std::to_string(root) + " filesetRoot 0");
  ASSERT_TRUE(has(r.out, "Changing filesetRoot from 1 to 0")) << r.out;
  namedAndLeft({"Directory inode " + std::to_string(root) +
                " in snapshot id 1 does not have fileset root bit set, but it is a root directory of fileset 'f1'\n"},
               {"Set fileset root bit?", "Directory inode " + std::to_string(root) + " does not"});
}

// A directory attached to lost+found gets a ".." naming lost+found, and
// lost+found an entry naming it.  Both are changes of the active file
// system alone: sub, unchanged since s1 was taken, is read by s1 through
// the active file system, and so is a lost+found made before s1.  s1's
// own copy of d (changed after s1) still names sub.  After the repair s1
// still reads sub with its files under d, and a second check finds
// nothing in either.
void FsckSnapshotTest::attachedDirectoryLeavesTheSnapshot(bool lostFoundBefore)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(run(std::string(lostFoundBefore ? "mkdir -m 700 /brix/fs1/lost+found && " : "") +
                "mkdir -p /brix/fs1/d/sub && echo f > /brix/fs1/d/sub/f && echo g > /brix/fs1/d/sub/g && sync")
                .rc,
            0);
  const uint32_t d = inodeOf("/brix/fs1/d"), sub = inodeOf("/brix/fs1/d/sub");
  RunResult r = snapshot("s1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  const std::string taken = looks(".snapshots/s1/d/sub/f .snapshots/s1/d/sub/g");
  ASSERT_EQ(run("echo n > /brix/fs1/d/new && sync").rc, 0);
  ASSERT_EQ(unmount(), "");

  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  ASSERT_TRUE(dmg.removeEntry(d, "sub", &why)) << why;
  const std::string lost = "Directory inode " + std::to_string(sub) + " is not referenced in any directory.\n";
  ASSERT_NO_FATAL_FAILURE(namedAndRepaired({lost}, {lost, "Reattach inode to lost+found? yes\n"}));

  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(run("cat /brix/fs1/lost+found/" + std::to_string(sub) + "/f").out, "f\n");
  EXPECT_EQ(run("ls /brix/fs1/d").out, "new\n");
  EXPECT_EQ(looks(".snapshots/s1/d/sub/f .snapshots/s1/d/sub/g"), taken);
  EXPECT_EQ(run("ls -a /brix/fs1/.snapshots/s1").out,
            lostFoundBefore ? ".\n..\nd\nlost+found\n" : ".\n..\nd\n");
  if (lostFoundBefore)
  {
    EXPECT_EQ(run("ls -a /brix/fs1/.snapshots/s1/lost+found 2>&1").out, ".\n..\n");
  }
}

// A file orphan gets a link count of 1 as it is attached: a file a with
// two names, both taken out of the active d by damage, while s1's own copy
// of d (d changed after s1) still has both and reads a's inode through the
// active file system.  s1 keeps a's count of 2.  (lost+found is made
// first, so that no inode the repair touches shares a's inode block.)
TEST_F(FsckSnapshotTest, AFileAttachedToLostAndFoundLeavesTheSnapshotsLinkCount)
{
  const int n = perBlock();
  ASSERT_GT(n, 0);
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(run("mkdir -m 700 /brix/fs1/lost+found && mkdir /brix/fs1/d && echo x > /brix/fs1/d/x").rc, 0);
  const uint32_t d = inodeOf("/brix/fs1/d"), x = inodeOf("/brix/fs1/d/x"), lf = inodeOf("/brix/fs1/lost+found");
  // a's inode out of the blocks of d, d/x and lost+found.
  const uint32_t a = makeApart("d/a", false, n, {d, x, lf});
  ASSERT_NE(a, 0u) << console();
  ASSERT_EQ(run("cd /brix/fs1 && head -c 100000 /dev/urandom > d/a && ln d/a d/a2 && sync").rc, 0);
  RunResult r = snapshot("s1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  const std::string taken = looks(".snapshots/s1/d/a .snapshots/s1/d/a2");
  ASSERT_TRUE(has(taken, ".snapshots/s1/d/a:2:100000:")) << taken;
  ASSERT_EQ(run("rm /brix/fs1/d/x && sync").rc, 0);
  ASSERT_EQ(unmount(), "");

  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  ASSERT_TRUE(dmg.removeEntry(d, "a", &why)) << why;
  ASSERT_TRUE(dmg.removeEntry(d, "a2", &why)) << why;
  const std::string lost = "File inode " + std::to_string(a) + " is not referenced by any directory.\n";
  ASSERT_NO_FATAL_FAILURE(namedAndRepaired({lost}, {lost, "Reattach inode to lost+found? yes\n"}));

  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(run("stat -c %h /brix/fs1/lost+found/" + std::to_string(a)).out, "1\n");
  EXPECT_EQ(looks(".snapshots/s1/d/a .snapshots/s1/d/a2"), taken);
}

TEST_F(FsckSnapshotTest, ADirectoryAttachedToANewLostAndFoundLeavesTheSnapshotsView)
{
  attachedDirectoryLeavesTheSnapshot(false);
}

TEST_F(FsckSnapshotTest, ADirectoryAttachedToAnOlderLostAndFoundLeavesTheSnapshotsView)
{
  attachedDirectoryLeavesTheSnapshot(true);
}

// A circle in a snapshot's own directories is named there and left: c1
// and c2, changed after s1 was taken, have copies of their own in s1; in
// those c1's ".." is made to name c2 and c2's entry x to name c1.  The
// circle is message 107 for a member of s1, with no question; neither -n
// nor -y writes a byte, and the active file system keeps its tree.
TEST_F(FsckSnapshotTest, ACircleInASnapshotIsNamedAndLeftAsItIs)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(run("mkdir -p /brix/fs1/c1/c2/x && sync").rc, 0);
  const uint32_t c1 = inodeOf("/brix/fs1/c1"), c2 = inodeOf("/brix/fs1/c1/c2");
  RunResult r = snapshot("s1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  ASSERT_EQ(run("touch /brix/fs1/c1/n1 /brix/fs1/c1/c2/n2 && sync").rc, 0);
  ASSERT_EQ(unmount(), "");
  expectClean();
  for (const std::string &line : {"spatch 1 dir " + std::to_string(c1) + " .. entryInodeNum " + std::to_string(c2),
                                  "spatch 1 dir " + std::to_string(c2) + " x entryInodeNum " + std::to_string(c1)})
  {
    r = tool("qxdbfs fs1 " + line);
    ASSERT_TRUE(has(r.out, "Dir entry successfully modified\n")) << line << "\n" << r.out;
  }
  const std::string circle = " in snapshot id 1 has a parent that is also listed in the subdirectory\nstructure.  "
                             "Breaking this circle will move the directory to lost+found.\n";
  for (const char *option : {"-n", "-y"})
  {
    SCOPED_TRACE(option);
    const std::vector<std::string> before = images();
    r = check(option);
    EXPECT_EQ(r.rc, 8) << r.out << console() << node->readVar("brixd.err");
    EXPECT_TRUE(has(r.out, "Directory inode " + std::to_string(c1) + circle) ||
                has(r.out, "Directory inode " + std::to_string(c2) + circle))
        << r.out;
    EXPECT_FALSE(has(r.out, "Break the circle?")) << r.out;
    EXPECT_FALSE(has(r.out, "lost+found? ")) << r.out;
    EXPECT_EQ(changes(before), "");
  }
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(run("cd /brix/fs1 && find . -path ./.snapshots -prune -o -print | sort").out,
            ".\n./c1\n./c1/c2\n./c1/c2/n2\n./c1/c2/x\n./c1/n1\n");
}

// -V prints each snapshot's entries after the active file system's, in
// the same columns: in s1 the directory d, changed after s1 was taken, has
// data of its own (data 1); e and the file f (two names), whose inode
// block s1 never copied, are read through the active file system (data 0).
TEST_F(FsckSnapshotTest, VeryVerboseOutputListsEachSnapshotsEntries)
{
  const int n = perBlock();
  ASSERT_GT(n, 0);
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(run("mkdir /brix/fs1/d && echo a > /brix/fs1/d/a").rc, 0);
  const uint32_t d = inodeOf("/brix/fs1/d"), a = inodeOf("/brix/fs1/d/a");
  // e's and f's inodes out of the blocks of d and d/a.
  const uint32_t e = makeApart("e", true, n, {d, a});
  ASSERT_NE(e, 0u) << console();
  const uint32_t f = makeApart("e/f", false, n, {d, a});
  ASSERT_NE(f, 0u) << console();
  ASSERT_EQ(run("cd /brix/fs1 && echo one > e/f && ln e/f g && sync").rc, 0);
  RunResult r = snapshot("s1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  ASSERT_EQ(run("mv /brix/fs1/d/a /brix/fs1/d/b && sync").rc, 0);
  ASSERT_EQ(unmount(), "");
  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  const auto gen = [&](uint32_t ino) {
    const std::string image = dmg.readInode(ino, &why);
    return image.empty() ? -1 : static_cast<int>(reinterpret_cast<const Inode *>(image.data())->generation.get() & 0xFFFF);
  };
  char dLine[128], eLine[128], fLine[128];
  snprintf(dLine, sizeof dLine, "  %10d %3d %3d %4d %8d %9d                 %10d\n", static_cast<int>(d), 1, 1, 1, 1, 3,
           gen(d));
  snprintf(eLine, sizeof eLine, "  %10d %3d %3d %4d %8d %9d                 %10d\n", static_cast<int>(e), 1, 1, 0, 1, 3,
           gen(e));
  snprintf(fLine, sizeof fLine, "  %10d %3d %3d %4d %8d           %5d %9d %10d\n", static_cast<int>(f), 0, 0, 0, 0, 2,
           2, gen(f));
  const std::vector<std::string> before = images();
  r = check("-n -V");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  const std::string title = "\n  DirCheckArray: for snapshot 1\n  iNum       dir log data dotdotOk parent    links "
                            "calcLinks gen\n  ---------- --- --- ---- -------- --------- ----- --------- --------\n";
  const size_t at = r.out.find(title);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_LT(r.out.find("\n  DirCheckArray: for root file system\n"), at) << r.out;
  const std::string table = r.out.substr(at, r.out.find("\n\n", at + 1) - at);
  for (const char *line : {dLine, eLine, fLine})
    EXPECT_TRUE(has(table, line)) << line << " in\n" << table;
  EXPECT_EQ(changes(before), "");
}

// A fileset recorded linked whose junction is gone from the active file
// system is recorded unlinked, its root's ".." made to name the root
// itself.  That is the active file system's change alone: s1's own copy
// of p (changed after s1) still holds the junction, and s1 reads f1's
// root through the active file system.  After the repair s1 still has f1
// linked under p, and a second check finds nothing in either.
TEST_F(FsckSnapshotTest, AFilesetUnlinkedByTheRepairStaysLinkedInTheSnapshot)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(run("mkdir /brix/fs1/p").rc, 0);
  for (const char *line : {"qxcrfileset fs1 f1", "qxlinkfileset fs1 f1 -J /brix/fs1/p/f1"})
  {
    RunResult r = tool(line);
    ASSERT_EQ(r.rc, 0) << line << "\n" << r.out << console();
  }
  ASSERT_EQ(run("echo a > /brix/fs1/p/f1/a && sync").rc, 0);
  const uint32_t p = inodeOf("/brix/fs1/p");
  RunResult r = snapshot("s1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  ASSERT_EQ(run("echo n > /brix/fs1/p/n && sync").rc, 0);
  ASSERT_EQ(unmount(), "");
  expectClean();

  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  ASSERT_TRUE(dmg.removeEntry(p, "f1", &why)) << why;
  ASSERT_NO_FATAL_FAILURE(namedAndRepaired(
      {"Fileset 'f1' has recorded status 'inUse', but according to\nthe results of the file system scan, the status "
       "should be 'unlinked'\n"},
      {"Correct recorded fileset status? yes"}));
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(run("ls /brix/fs1/p").out, "n\n");
  EXPECT_EQ(run("cat /brix/fs1/.snapshots/s1/p/f1/a 2>&1").out, "a\n");
}

// Cutting a circle of the active file system takes a directory's entry
// out of its parent, whose block an older snapshot may read through the
// active file system.  s1 holds the chain q/p/m/x, taken before q, m and
// the root changed (their blocks are the active file system's own then);
// p never changes, so s1 reads p's block, with its entry m, through the
// active file system.  The damage is the active file system's alone:
// q's ".." names m and m's entry nm names q.  The walk from x, the
// lowest-numbered of the four, meets the circle at m, which is cut from
// p.  s1 keeps its tree whole.
TEST_F(FsckSnapshotTest, ACircleCutInTheActiveFileSystemLeavesTheSnapshotsEntry)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(run("cd /brix/fs1 && mkdir t0 t1 t2 t3").rc, 0);
  // The roles by inode number: x the lowest, so that the walk starts there.
  std::vector<std::pair<uint32_t, std::string>> dirs;
  for (const char *t : {"t0", "t1", "t2", "t3"})
    dirs.emplace_back(inodeOf(std::string("/brix/fs1/") + t), t);
  std::sort(dirs.begin(), dirs.end());
  const uint32_t x = dirs[0].first, q = dirs[1].first, p = dirs[2].first, m = dirs[3].first;
  ASSERT_EQ(run("cd /brix/fs1 && mv " + dirs[1].second + " q && mv " + dirs[2].second + " q/p && mv " +
                dirs[3].second + " q/p/m && mv " + dirs[0].second + " q/p/m/x && echo f > q/p/pf && echo g > "
                "q/p/m/x/g && sync")
                .rc,
            0);
  RunResult r = snapshot("s1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  const std::string listing = "cd /brix/fs1/.snapshots/s1 && find . | sort && cat q/p/pf q/p/m/x/g";
  const std::string taken = run(listing).out;
  ASSERT_EQ(taken, ".\n./q\n./q/p\n./q/p/m\n./q/p/m/x\n./q/p/m/x/g\n./q/p/pf\nf\ng\n");
  ASSERT_EQ(run("cd /brix/fs1 && touch nr q/nq q/p/m/nm && sync").rc, 0);
  const uint32_t nm = inodeOf("/brix/fs1/q/p/m/nm");
  ASSERT_EQ(unmount(), "");

  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  const std::string image = dmg.readInode(q, &why);
  ASSERT_FALSE(image.empty()) << why;
  const uint16_t gen = static_cast<uint16_t>(reinterpret_cast<const Inode *>(image.data())->generation.get());
  ASSERT_TRUE(dmg.setEntryInode(q, "..", 3, m, &why)) << why;
  ASSERT_TRUE(dmg.setEntryInode(m, "nm", nm, q, &why)) << why;
  ASSERT_TRUE(dmg.setEntryGeneration(m, "nm", q, gen, &why)) << why;
  const std::string circle = "Directory inode " + std::to_string(m) + " has a parent that is also listed in the "
                             "subdirectory\nstructure.  Breaking this circle will move the directory to lost+found.\n";
  ASSERT_NO_FATAL_FAILURE(namedAndRepaired({circle, "Break the circle? no\n"}, {circle, "Break the circle? yes\n"}));

  ASSERT_EQ(mount("fs1").rc, 0) << console();
  // m, cut from p, holds x and, under the name nm, q with p below it.
  const std::string lm = "/brix/fs1/lost+found/" + std::to_string(m);
  EXPECT_EQ(run("ls /brix/fs1").out, "lost+found\nnr\n");
  EXPECT_EQ(inodeOf(lm + "/x"), x);
  EXPECT_EQ(inodeOf(lm + "/nm/p"), p);
  EXPECT_EQ(run("cat " + lm + "/x/g " + lm + "/nm/p/pf").out, "g\nf\n");
  EXPECT_EQ(run(listing).out, taken);
}

// A snapshot's own record of an inode holds no data of its own there when
// its addresses all stand for the newer version's blocks: a's mode
// changed after s1 gave s1 a copy of a's inode whose addresses are ditto.
// Its link count, wrong in s1's copy, is named with the variant that
// leaves the repair to the newer version (the whole text; the inode named
// as the snapshot's), nothing is asked and nothing written.
TEST_F(FsckSnapshotTest, AWrongLinkCountInASnapshotsRecordWithoutDataIsLeftToTheNewerVersion)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(run("head -c 100000 /dev/urandom > /brix/fs1/a && sync").rc, 0);
  const uint32_t a = inodeOf("/brix/fs1/a");
  RunResult r = snapshot("s1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  ASSERT_EQ(run("chmod 600 /brix/fs1/a && sync").rc, 0);
  ASSERT_EQ(unmount(), "");
  expectClean();
  const std::string line = "spatch 1 inode " + std::to_string(a) + " link 3";
  r = tool("qxdbfs fs1 " + line);
  ASSERT_EQ(r.rc, 0) << line << "\n" << r.out;
  const std::string name = "File inode " + std::to_string(a) + " in snapshot id 1";
  namedAndLeft({"\n\n" + name + " in a more recent snapshot has an incorrect link count of 3.\nCorrected link count "
                "would be 1.\nIt can only be fixed while checking that snapshot.\n"},
               {name + " has an incorrect link count", "Correct link count?"});
}

// A snapshot's file size is what the file held when the snapshot was
// made, whatever blocks its copy holds: a's data overwritten after s1
// moved a's old blocks into s1's copy, whose size is then patched short
// of them.  No size or count is named, and nothing is written.
TEST_F(FsckSnapshotTest, ASnapshotsCopyShortOfItsBlocksHasNoSizeProblem)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(run("head -c 1048576 /dev/urandom > /brix/fs1/a && sync").rc, 0);
  const uint32_t a = inodeOf("/brix/fs1/a");
  RunResult r = snapshot("s1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  ASSERT_EQ(run("head -c 1048576 /dev/urandom | dd of=/brix/fs1/a conv=notrunc status=none && sync").rc, 0);
  ASSERT_EQ(unmount(), "");
  expectClean();
  const std::string line = "spatch 1 inode " + std::to_string(a) + " fs 1000";
  r = tool("qxdbfs fs1 " + line);
  ASSERT_EQ(r.rc, 0) << line << "\n" << r.out;
  for (const char *option : {"-n", "-y"})
  {
    SCOPED_TRACE(option);
    const std::vector<std::string> before = images();
    r = check(option);
    EXPECT_EQ(r.rc, 0) << r.out << console();
    EXPECT_TRUE(has(r.out, "File system is clean.\n")) << r.out;
    EXPECT_FALSE(has(r.out, "incorrect file size")) << r.out;
    EXPECT_FALSE(has(r.out, "count of")) << r.out;
    EXPECT_EQ(changes(before), "");
  }
}

}  // namespace
