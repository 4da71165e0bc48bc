// The file system check's directory part on one node: a tree of
// directories, hard and symbolic links and filesets is clean, and each
// damage of a directory made on the unmounted fs1's disk files is named
// by `qxfsck fs1 -n` without a byte written, repaired by `-y`, and clean
// on a second `-n`, the files keeping their sums.
#include <gtest/gtest.h>

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qx/fs/DirBlockHeader.h"
#include "qx/fs/format/Inode.h"
#include "qx/stripe/SGDescHeader.h"
#include "tests/support/FsDamage.h"
#include "tests/support/FsckCmdTest.h"
#include "tests/support/FuseFsTest.h"

namespace {

class FsckDirTest : public FsckCmdTest
{
 protected:
  FsckDirTest() : FsckCmdTest("fsckdir") {}

  RunResult tool(const std::string &line) { return run("timeout 120 " + TestNode::bin("") + line + " 2>&1"); }
  // Directory d with files x, y and z of known sums; *freeP an inode that
  // was a file of d and is free now.  fs1 is unmounted afterwards.
  void makeDir(uint32_t *dP, uint32_t *freeP, std::string *sumsP)
  {
    ASSERT_EQ(mount("fs1").rc, 0) << console();
    ASSERT_EQ(run("mkdir /brix/fs1/d && for f in x y z gone; do head -c 5000 /dev/urandom > /brix/fs1/d/$f; done").rc,
              0);
    *freeP = inodeOf("/brix/fs1/d/gone");
    ASSERT_EQ(run("rm /brix/fs1/d/gone").rc, 0);
    *dP = inodeOf("/brix/fs1/d");
    *sumsP = dirSums();
    ASSERT_EQ(unmount(), "");
  }
  std::string dirSums() { return run("cd /brix/fs1/d && sha256sum * 2>&1").out; }
  void emptiedBlockKeepsTheOthers(int offset, const std::string &bytes);
};

// A tree of nested directories, hard links (also across directories),
// symbolic links, a linked and an unlinked fileset, a 64 MiB and a sparse
// file: both -n and -y find it clean and write nothing.
TEST_F(FsckDirTest, ATreeWithLinksAndFilesetsIsCleanAndNothingIsWritten)
{
  const std::string sums = makeFiles();
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(run("cd /brix/fs1 && mkdir -p a/b/c e && echo one > a/b/c/f && ln a/b/c/f e/hard && ln e/hard a/h2 && "
                "ln -s ../a/b/c/f e/sym && ln -s /nowhere dangling && for i in $(seq 1 300); do echo $i > a/b/n$i; "
                "done")
                .rc,
            0);
  RunResult r = tool("qxcrfileset fs1 f1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  r = tool("qxlinkfileset fs1 f1 -J /brix/fs1/f1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  ASSERT_EQ(run("mkdir /brix/fs1/f1/in && echo inside > /brix/fs1/f1/in/g").rc, 0);
  r = tool("qxcrfileset fs1 f2");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  const std::string tree = run("cd /brix/fs1 && find . | sort && cat a/b/c/f e/sym f1/in/g && stat -c %h a/b/c/f").out;
  ASSERT_EQ(unmount(), "");

  for (const char *option : {"-n", "-y"})
  {
    SCOPED_TRACE(option);
    const std::vector<std::string> before = images();
    r = check(option);
    EXPECT_EQ(r.rc, 0) << r.out << console() << node->readVar("brixd.err");
    EXPECT_TRUE(has(r.out, "Checking directories and files\n")) << r.out;
    EXPECT_TRUE(has(r.out, "File system is clean.\n")) << r.out;
    EXPECT_FALSE(has(r.out, "Directory")) << r.out;
    EXPECT_EQ(changes(before), "");
  }
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(fileSums(), sums);
  EXPECT_EQ(run("cd /brix/fs1 && find . | sort && cat a/b/c/f e/sym f1/in/g && stat -c %h a/b/c/f").out, tree);
}

// A snapshot's blocks are its own: after files changed behind two
// snapshots of fs1 the check finds nothing lost, and the repair of an orphan, whose
// new lost+found changes the root directory behind the snapshot too,
// leaves the snapshot's files as they were.  The snapshots' link counts
// are checked too: a clean fs1 with two snapshots names no orphan.
TEST_F(FsckDirTest, TheBlocksOfASnapshotAreNeitherLostNorFreedByTheRepair)
{
  uint32_t d = 0, freeIno = 0;
  std::string sums;
  ASSERT_NO_FATAL_FAILURE(makeDir(&d, &freeIno, &sums));
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  const uint32_t x = inodeOf("/brix/fs1/d/x");
  RunResult r = tool("qxcrsnapshot fs1 s1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  ASSERT_EQ(run("mkdir /brix/fs1/later && head -c 5000 /dev/urandom > /brix/fs1/d/y && echo z >> /brix/fs1/d/z").rc,
            0);
  // A second snapshot, older blocks of the first reached through it.
  r = tool("qxcrsnapshot fs1 s2");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  ASSERT_EQ(run("rmdir /brix/fs1/later && head -c 70000 /dev/urandom > /brix/fs1/d/z").rc, 0);
  ASSERT_EQ(unmount(), "");
  const std::vector<std::string> before = images();
  r = check("-n");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "File system is clean.\n")) << r.out;
  EXPECT_EQ(changes(before), "");

  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  ASSERT_TRUE(dmg.setEntryInode(d, "x", x, freeIno, &why)) << why;
  const std::string orphan = "File inode " + std::to_string(x) + " is not referenced by any directory.\n";
  const std::vector<std::string> damaged = images();
  r = check("-n");
  EXPECT_EQ(r.rc, 8) << r.out << console();
  EXPECT_TRUE(has(r.out, "Remove directory entry? no\n")) << r.out;
  EXPECT_TRUE(has(r.out, orphan)) << r.out;
  EXPECT_EQ(changes(damaged), "");
  // The repair of the shared block mends the snapshots' d too: there x is
  // now named by no directory, which is only reported, never repaired.
  std::string inSnaps;
  for (int s : {1, 2})
    inSnaps += "\nFile inode " + std::to_string(x) + " in snapshot id " + std::to_string(s) +
               " is not referenced by any directory.\n";
  r = check("-y");
  EXPECT_EQ(r.rc, 12) << r.out << console();
  for (const char *t : {"Remove directory entry? yes\n", "Reattach inode to lost+found? yes\n"})
    EXPECT_TRUE(has(r.out, t)) << t << " in\n" << r.out;
  EXPECT_TRUE(has(r.out, inSnaps)) << r.out;
  const std::vector<std::string> repaired = images();
  r = check("-n");
  EXPECT_EQ(r.rc, 8) << r.out << console();
  EXPECT_TRUE(has(r.out, "Checking file reference counts\n" + inSnaps + "Checking file system")) << r.out;
  EXPECT_EQ(changes(repaired), "");
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(run("ls /brix/fs1/lost+found").out, std::to_string(x) + "\n");
  EXPECT_EQ(run("ls /brix/fs1/.snapshots/s1/").out, "d\n");
  EXPECT_EQ(run("ls /brix/fs1/.snapshots/s2/").out, "d\nlater\n");
  // y was written over behind the snapshot: its old blocks are the ones
  // the check must keep.  (The damaged entry was in a block the snapshot
  // shares, so the snapshot's x is no longer named.)
  EXPECT_EQ(run("cd /brix/fs1/.snapshots/s1/d && sha256sum y z 2>&1").out, sums.substr(sums.find('\n') + 1));
  EXPECT_NE(run("sha256sum < /brix/fs1/d/y").out, run("sha256sum < /brix/fs1/.snapshots/s1/d/y").out);
}

// A snapshot's directories are checked too, and only reported: with d
// changed behind two snapshots, s2 holds its own copy of d and s1 reads
// d through it.  An entry of s2's copy made to name a free inode is named
// in s2 and, through the ditto, in s1 with its snapshot message; neither
// -n nor -y writes a byte, and the active file system stays clean.
TEST_F(FsckDirTest, ADamagedDirectoryOfASnapshotIsNamedAndLeftAsItIs)
{
  uint32_t d = 0, freeIno = 0;
  std::string sums;
  ASSERT_NO_FATAL_FAILURE(makeDir(&d, &freeIno, &sums));
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  const uint32_t x = inodeOf("/brix/fs1/d/x");
  for (const char *name : {"s1", "s2"})
  {
    RunResult r = tool(std::string("qxcrsnapshot fs1 ") + name);
    ASSERT_EQ(r.rc, 0) << r.out << console();
  }
  ASSERT_EQ(run("echo w > /brix/fs1/d/w").rc, 0);
  ASSERT_EQ(unmount(), "");
  const std::vector<std::string> clean = images();
  RunResult r = check("-n");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "File system is clean.\n")) << r.out;
  EXPECT_EQ(changes(clean), "");

  r = tool("qxdbfs fs1 spatch 2 dir " + std::to_string(d) + " x entryInodeNum " + std::to_string(freeIno));
  ASSERT_TRUE(has(r.out, "Dir entry successfully modified\n")) << r.out;
  // The active file system's d is not the one patched.
  ASSERT_NE(changes(clean), "");
  const std::string dir = std::to_string(d);
  const std::vector<std::string> named = {
      "Error in directory inode " + dir + " in snapshot id 2:  DirEntryBad",
      "Directory entry \"x\" is not an allocated inode.\nPatching will delete the directory entry.\n",
      "Error in directory inode " + dir + " in snapshot id 1:  DirEntryBad",
      "Directory entry \"x\" in a more recent snapshot is not an allocated inode.\nIt can only be fixed while "
      "checking that snapshot.\n",
      "File system contains unrepaired damage.\n"};
  for (const char *option : {"-n", "-y"})
  {
    SCOPED_TRACE(option);
    const std::vector<std::string> before = images();
    r = check(option);
    EXPECT_EQ(r.rc, 8) << r.out << console() << node->readVar("brixd.err");
    for (const std::string &t : named)
      EXPECT_TRUE(has(r.out, t)) << t << " in\n" << r.out;
    // Nothing asked, nothing written.
    EXPECT_FALSE(has(r.out, "Remove directory entry?")) << r.out;
    EXPECT_FALSE(has(r.out, "Error in directory inode " + dir + ":")) << r.out;
    EXPECT_EQ(changes(before), "");
  }
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(run("ls /brix/fs1/d").out, "w\nx\ny\nz\n");
  EXPECT_EQ(run("cd /brix/fs1/d && sha256sum x y z").out, sums);
  EXPECT_EQ(inodeOf("/brix/fs1/d/x"), x);
}

// A snapshot's link counts are checked, and only reported: with a policy
// and a fileset made before two snapshots, the check names no orphan in
// them; a link count of x patched in s2's own copy of its inode is named
// in s2 with no question, and in s1, which reads x's inode through s2.
// x's data is the active file system's (s2's copy of x has only ditto
// addresses), so both name it with the variant that leaves the repair to
// the newer version; neither -n nor -y writes a byte, and the active x
// keeps its one link.
TEST_F(FsckDirTest, AWrongLinkCountInASnapshotIsNamedAndLeftAsItIs)
{
  uint32_t d = 0, freeIno = 0;
  std::string sums;
  ASSERT_NO_FATAL_FAILURE(makeDir(&d, &freeIno, &sums));
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  const uint32_t x = inodeOf("/brix/fs1/d/x");
  // Reserved files made after the file system: a policy file and the
  // fileset file.  Each snapshot holds them too.
  node->writeVar("p.txt", "RULE 'all' SET POOL 'system'\n");
  RunResult r = tool("qxchpolicy fs1 /var/brix/p.txt");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  r = tool("qxcrfileset fs1 f1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  for (const char *name : {"s1", "s2"})
  {
    r = tool(std::string("qxcrsnapshot fs1 ") + name);
    ASSERT_EQ(r.rc, 0) << r.out << console();
  }
  ASSERT_EQ(run("echo w > /brix/fs1/d/w && echo more >> /brix/fs1/d/y").rc, 0);
  ASSERT_EQ(unmount(), "");
  const std::vector<std::string> clean = images();
  r = check("-n");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "File system is clean.\n")) << r.out;
  EXPECT_EQ(changes(clean), "");
  r = tool("qxdbfs fs1 spatch 2 inode " + std::to_string(x) + " link 3");
  ASSERT_EQ(r.rc, 0) << r.out;
  ASSERT_NE(changes(clean), "");
  const auto variant = [&](int snap) {
    return "\n\nFile inode " + std::to_string(x) + " in snapshot id " + std::to_string(snap) +
           " in a more recent snapshot has an incorrect link count of 3.\nCorrected link count would be 1.\nIt can "
           "only be fixed while checking that snapshot.\n";
  };
  const std::string named = variant(2);
  for (const char *option : {"-n", "-y"})
  {
    SCOPED_TRACE(option);
    const std::vector<std::string> before = images();
    r = check(option);
    EXPECT_EQ(r.rc, 8) << r.out << console() << node->readVar("brixd.err");
    EXPECT_TRUE(has(r.out, named)) << r.out;
    EXPECT_TRUE(has(r.out, variant(1))) << r.out;
    EXPECT_TRUE(has(r.out, "File system contains unrepaired damage.\n")) << r.out;
    EXPECT_FALSE(has(r.out, "Correct link count?")) << r.out;
    EXPECT_FALSE(has(r.out, "File inode " + std::to_string(x) + " has")) << r.out;
    EXPECT_EQ(changes(before), "");
  }
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(run("stat -c %h /brix/fs1/d/x /brix/fs1/.snapshots/s2/d/x").out, "1\n3\n");
  EXPECT_EQ(run("cd /brix/fs1/d && sha256sum x z").out, run("cd /brix/fs1/.snapshots/s1/d && sha256sum x z").out);
}

// A snapshot whose inode file cannot be read: the check names the
// snapshot's inode file before it says it could not be set up.
TEST_F(FsckDirTest, AnUnreadableSnapshotInodeFileIsNamed)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(run("echo a > /brix/fs1/a").rc, 0);
  RunResult r = tool("qxcrsnapshot fs1 s1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  ASSERT_EQ(unmount(), "");
  r = tool("qxdbfs fs1 spatch 1 inode 0 cksm zero");
  ASSERT_EQ(r.rc, 0) << r.out;
  r = check("-n");
  EXPECT_EQ(r.rc, 2) << r.out << console();
  EXPECT_TRUE(has(r.out, "Error accessing inode 0 in snapshot id 1.\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Error creating internal storage.\n")) << r.out;
}

// An entry naming a free inode: -y removes the entry, and the file it
// named before, which no directory names now, is attached to a new
// lost+found (mode 040700) under its inode number with its sum.
TEST_F(FsckDirTest, AnEntryNamingAFreeInodeIsRemovedAndItsFileGoesToLostAndFound)
{
  uint32_t d = 0, freeIno = 0;
  std::string sums;
  ASSERT_NO_FATAL_FAILURE(makeDir(&d, &freeIno, &sums));
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  const uint32_t x = inodeOf("/brix/fs1/d/x");
  const std::string xSum = run("sha256sum < /brix/fs1/d/x").out;
  const std::string others = run("cd /brix/fs1/d && sha256sum y z").out;
  ASSERT_EQ(unmount(), "");
  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  ASSERT_TRUE(dmg.setEntryInode(d, "x", x, freeIno, &why)) << why;

  const std::string orphan = "File inode " + std::to_string(x) + " is not referenced by any directory.\n";
  ASSERT_NO_FATAL_FAILURE(namedAndRepaired(
      {"Error in directory inode " + std::to_string(d) + ": ", "DirEntryBad",
       "Directory entry \"x\" is not an allocated inode.\nPatching will delete the directory entry.\n",
       "Remove directory entry? no\n", orphan, "Reattach inode to lost+found? no\n"},
      {"Remove directory entry? yes\n", orphan, "Reattach inode to lost+found? yes\n"}));
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(run("ls /brix/fs1/d").out, "y\nz\n");
  EXPECT_EQ(run("cd /brix/fs1/d && sha256sum y z").out, others);
  EXPECT_EQ(run("stat -c %a:%u:%h /brix/fs1/lost+found").out, "700:0:2\n");
  EXPECT_EQ(run("ls /brix/fs1/lost+found").out, std::to_string(x) + "\n");
  EXPECT_EQ(run("sha256sum < /brix/fs1/lost+found/" + std::to_string(x)).out, xSum);
  EXPECT_EQ(run("stat -c %h /brix/fs1/lost+found/" + std::to_string(x)).out, "1\n");
}

// A directory whose entry was taken out of its parent: the parent's link
// count is corrected, and the directory is attached to lost+found with
// its files, its ".." naming lost+found.
TEST_F(FsckDirTest, AnUnreachableDirectoryGoesToLostAndFoundWithItsFiles)
{
  uint32_t d = 0, freeIno = 0;
  std::string sums;
  ASSERT_NO_FATAL_FAILURE(makeDir(&d, &freeIno, &sums));
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  const std::string rootLinks = run("stat -c %h /brix/fs1").out;
  ASSERT_EQ(unmount(), "");
  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  ASSERT_TRUE(dmg.removeEntry(3, "d", &why)) << why;

  const std::string lost = "Directory inode " + std::to_string(d) + " is not referenced in any directory.\n";
  ASSERT_NO_FATAL_FAILURE(namedAndRepaired(
      {lost, "Reattach inode to lost+found? no\n", "Directory has an incorrect link count of " +
                                                        rootLinks.substr(0, rootLinks.size() - 1)},
      {lost, "Reattach inode to lost+found? yes\n", "Correct link count? yes\n"}));
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  const std::string at = "/brix/fs1/lost+found/" + std::to_string(d);
  EXPECT_EQ(run("cd " + at + " && sha256sum * 2>&1").out, sums);
  EXPECT_EQ(run("stat -c %i " + at + "/..").out, run("stat -c %i /brix/fs1/lost+found").out);
  EXPECT_EQ(run("stat -c %h /brix/fs1/lost+found").out, "3\n");
  EXPECT_EQ(run("stat -c %h /brix/fs1").out, rootLinks);
  EXPECT_EQ(run("ls /brix/fs1").out, "lost+found\n");
}

// A file with two names whose link count says 3: corrected to 2; both
// names read the file.
TEST_F(FsckDirTest, AFileLinkCountOfThreeWithTwoNamesGetsTwo)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(run("mkdir /brix/fs1/h && echo linked > /brix/fs1/h/one && ln /brix/fs1/h/one /brix/fs1/two").rc, 0);
  const uint32_t f = inodeOf("/brix/fs1/two");
  ASSERT_EQ(unmount(), "");
  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  ASSERT_TRUE(dmg.setLinkCount(f, 3, &why)) << why;

  ASSERT_NO_FATAL_FAILURE(namedAndRepaired(
      {"File inode " + std::to_string(f) + " has an incorrect link count of 3.\nCorrected link count would be 2.\n",
       "Correct link count? no\n"},
      {"Correct link count? yes\n"}));
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(run("stat -c %h /brix/fs1/two && cat /brix/fs1/h/one /brix/fs1/two").out, "2\nlinked\nlinked\n");
}

// Entries naming a subdirectory: one with another generation, and one in
// a directory other than the one its ".." names.  Each entry goes; the
// subdirectory stays where its parent names it.
TEST_F(FsckDirTest, SubdirectoryEntriesOfAnotherGenerationOrParentAreRemoved)
{
  struct Case
  {
    const char *name;
    bool otherGeneration;
    std::string message;
  };
  const Case cases[] = {
      {"generation", true,
       "Subdirectory entry \"w\" has an incorrect generation number.\nPatching will delete the entry,\n and further "
       "actions may move inode "},
      {"parent", false,
       "Subdirectory entry \"w\" lists a different parent directory.\nPatching will delete the entry,\n and further "
       "actions may move inode "},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(mount("fs1").rc, 0) << console();
    ASSERT_EQ(run("rm -rf /brix/fs1/p /brix/fs1/w && mkdir -p /brix/fs1/p/sub && echo w > /brix/fs1/w && "
                  "echo s > /brix/fs1/p/sub/s")
                  .rc,
              0);
    const uint32_t w = inodeOf("/brix/fs1/w");
    const uint32_t sub = inodeOf("/brix/fs1/p/sub");
    ASSERT_EQ(unmount(), "");
    FsDamage dmg(paths());
    std::string why;
    ASSERT_TRUE(dmg.open(&why)) << why;
    const std::string image = dmg.readInode(sub, &why);
    ASSERT_FALSE(image.empty()) << why;
    const uint16_t gen = static_cast<uint16_t>(reinterpret_cast<const Inode *>(image.data())->generation.get());
    ASSERT_TRUE(dmg.setEntryInode(3, "w", w, sub, &why)) << why;
    ASSERT_TRUE(dmg.setEntryGeneration(3, "w", sub, c.otherGeneration ? gen ^ 0x5a5a : gen, &why)) << why;

    ASSERT_NO_FATAL_FAILURE(namedAndRepaired({"Error in directory inode 3: ",
                                              c.otherGeneration ? "DirEntryBad" : "DotDotBad",
                                              c.message + std::to_string(sub) + " to lost+found.\n",
                                              "Patch directory? no\n"},
                                             {"Patch directory? yes\n"}));
    ASSERT_EQ(mount("fs1").rc, 0) << console();
    EXPECT_EQ(run("cd /brix/fs1 && ls -d w p/sub 2>&1 ; cat p/sub/s").out,
              "ls: cannot access 'w': No such file or directory\np/sub\ns\n");
    EXPECT_EQ(run("stat -c %h /brix/fs1/p/sub").out, "2\n");
    // The file the entry named before is named by no directory now.
    EXPECT_EQ(run("cat /brix/fs1/lost+found/" + std::to_string(w)).out, "w\n");
    ASSERT_EQ(unmount(), "");
  }
}

// Two directories each of which names the other as its parent and holds
// an entry for it: the circle is cut and one of them goes, with the other
// below it, to lost+found; the entry of the first in the root, which its
// ".." no longer names, goes too.
TEST_F(FsckDirTest, ACircleOfTwoDirectoriesIsCutIntoLostAndFound)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(run("mkdir -p /brix/fs1/c1/c2 && echo f > /brix/fs1/c1/c2/f").rc, 0);
  const uint32_t c1 = inodeOf("/brix/fs1/c1");
  const uint32_t c2 = inodeOf("/brix/fs1/c1/c2");
  const uint32_t f = inodeOf("/brix/fs1/c1/c2/f");
  ASSERT_EQ(unmount(), "");
  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  const std::string image = dmg.readInode(c1, &why);
  ASSERT_FALSE(image.empty()) << why;
  const uint16_t gen = static_cast<uint16_t>(reinterpret_cast<const Inode *>(image.data())->generation.get());
  // c1's ".." keeps the root's generation: a ".." is never removed.
  ASSERT_TRUE(dmg.setEntryInode(c1, "..", 3, c2, &why)) << why;
  ASSERT_TRUE(dmg.setEntryInode(c2, "f", f, c1, &why)) << why;
  ASSERT_TRUE(dmg.setEntryGeneration(c2, "f", c1, gen, &why)) << why;

  ASSERT_NO_FATAL_FAILURE(namedAndRepaired(
      {"has a parent that is also listed in the subdirectory\nstructure.  Breaking this circle will move the "
       "directory to lost+found.\n",
       "Break the circle? no\n", "Subdirectory entry \"c1\" lists a different parent directory.\n"},
      {"Break the circle? yes\n"}));
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(run("ls /brix/fs1").out, "lost+found\n");
  EXPECT_EQ(run("cat /brix/fs1/lost+found/" + std::to_string(f)).out, "f\n");
  const std::string dirs = run("cd /brix/fs1/lost+found && find . -type d | sort").out;
  EXPECT_TRUE(dirs == ".\n./" + std::to_string(c1) + "\n./" + std::to_string(c1) + "/c2\n" ||
              dirs == ".\n./" + std::to_string(c2) + "\n./" + std::to_string(c2) + "/f\n")
      << dirs;
}

// A directory whose ".." names itself and which holds an entry naming
// itself is a circle of one: the entry goes, and the directory, with its
// file, goes to lost+found; the root's entry for it, which its ".." no
// longer names, goes too.
TEST_F(FsckDirTest, ADirectoryThatIsItsOwnParentIsCutIntoLostAndFound)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(run("mkdir /brix/fs1/c && echo f > /brix/fs1/c/f && echo g > /brix/fs1/c/g").rc, 0);
  const uint32_t c = inodeOf("/brix/fs1/c");
  const uint32_t f = inodeOf("/brix/fs1/c/f");
  ASSERT_EQ(unmount(), "");
  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  const std::string image = dmg.readInode(c, &why);
  ASSERT_FALSE(image.empty()) << why;
  const uint16_t gen = static_cast<uint16_t>(reinterpret_cast<const Inode *>(image.data())->generation.get());
  ASSERT_TRUE(dmg.setEntryInode(c, "..", 3, c, &why)) << why;
  ASSERT_TRUE(dmg.setEntryInode(c, "f", f, c, &why)) << why;
  ASSERT_TRUE(dmg.setEntryGeneration(c, "f", c, gen, &why)) << why;

  const std::string circle = "Directory inode " + std::to_string(c) + " has a parent that is also listed in the "
                             "subdirectory\nstructure.  Breaking this circle will move the directory to lost+found.\n";
  ASSERT_NO_FATAL_FAILURE(namedAndRepaired({circle, "Break the circle? no\n"}, {circle, "Break the circle? yes\n"}));
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(run("ls /brix/fs1").out, "lost+found\n");
  EXPECT_EQ(run("cd /brix/fs1/lost+found && ls " + std::to_string(c) + " && cat " + std::to_string(c) + "/g " +
                std::to_string(f))
                .out,
            "g\ng\nf\n");
}

// A directory whose block 0 cannot be read as one (its header is
// garbage): the directory is removed and freed, its entry in its parent
// goes, and its files, which no directory names then, go to lost+found
// with their sums.
TEST_F(FsckDirTest, ADirectoryWhoseFirstBlockIsGarbageIsRemoved)
{
  uint32_t d = 0, freeIno = 0;
  std::string sums;
  ASSERT_NO_FATAL_FAILURE(makeDir(&d, &freeIno, &sums));
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  std::string names;
  for (const char *f : {"x", "y", "z"})
    names += std::to_string(inodeOf(std::string("/brix/fs1/d/") + f)) + "\n";
  const std::string fileSumsByName = run("cd /brix/fs1/d && cat x | sha256sum && cat y | sha256sum && cat z | sha256sum").out;
  ASSERT_EQ(unmount(), "");
  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  ASSERT_TRUE(dmg.setDirBlockBytes(d, 0, 0, std::string(8, '\x5a'), &why)) << why;

  ASSERT_NO_FATAL_FAILURE(namedAndRepaired(
      {"Error in directory inode " + std::to_string(d) + ": ", "CorruptDir",
       "Error accessing directory inode " + std::to_string(d) + ".\n", "Remove directory? no\n"},
      {"Remove directory? yes\n", "Reattach inode to lost+found? yes\n"}));
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(run("ls /brix/fs1").out, "lost+found\n");
  EXPECT_EQ(run("ls /brix/fs1/lost+found | sort -n").out, names);
  std::string got;
  for (size_t at = 0, next; (next = names.find('\n', at)) != std::string::npos; at = next + 1)
    got += run("cat /brix/fs1/lost+found/" + names.substr(at, next - at) + " | sha256sum").out;
  EXPECT_EQ(got, fileSumsByName);
  EXPECT_EQ(run("stat -c %h /brix/fs1").out, "3\n");
}

// Block 0 of d with no hash table: its records keep their structure, so
// the recording pass counts the files they name, but no rebuild can hash
// them and block 0 cannot be emptied: d is removed.  The counts of that
// block go with it, so that this same check moves d's files to
// lost+found.
TEST_F(FsckDirTest, AFirstBlockWithSoundRecordsButNoTableRemovesTheDirectoryAndKeepsItsFiles)
{
  uint32_t d = 0, freeIno = 0;
  std::string sums;
  ASSERT_NO_FATAL_FAILURE(makeDir(&d, &freeIno, &sums));
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  std::string names, byNumber;
  for (const char *f : {"x", "y", "z"})
  {
    const std::string n = std::to_string(inodeOf(std::string("/brix/fs1/d/") + f));
    names += n + "\n";
    byNumber += run("sha256sum < /brix/fs1/d/" + std::string(f)).out;
  }
  ASSERT_EQ(unmount(), "");
  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  ASSERT_TRUE(
      dmg.setDirBlockBytes(d, 0, static_cast<int>(offsetof(DirBlockHeader, nHashTabEntries)), std::string(2, '\0'), &why))
      << why;
  const std::string corrupt = "Directory inode " + std::to_string(d) +
                              " block 0 is corrupt.\nPatching may fix or delete all or some of the directory "
                              "contents.\n";
  ASSERT_NO_FATAL_FAILURE(namedAndRepaired({"DirBlockBad", corrupt, "Patch directory? no\n"},
                                           {corrupt, "Patch directory? yes\n", "Reattach inode to lost+found? yes\n"}));
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(run("ls /brix/fs1").out, "lost+found\n");
  EXPECT_EQ(run("ls /brix/fs1/lost+found | sort -n").out, names);
  std::string got;
  for (size_t at = 0, next; (next = names.find('\n', at)) != std::string::npos; at = next + 1)
    got += run("sha256sum < /brix/fs1/lost+found/" + names.substr(at, next - at)).out;
  EXPECT_EQ(got, byNumber);
  EXPECT_EQ(run("find /brix/fs1 -type f -links +1 | wc -l").out, "0\n");
}

// A removed directory of 500 files: far more orphans than one block of
// lost+found holds, so its blocks split as they fill, and every file is
// attached under its inode number with its content.
TEST_F(FsckDirTest, FiveHundredOrphansAllGoToOneLostAndFound)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(run("mkdir /brix/fs1/d && cd /brix/fs1/d && for i in $(seq 1 500); do echo content$i > f$i; done").rc, 0);
  const uint32_t d = inodeOf("/brix/fs1/d");
  const std::string byInode =
      run("cd /brix/fs1/d && for f in *; do echo $(stat -c %i $f) $(cat $f); done | sort -n").out;
  ASSERT_EQ(unmount(), "");
  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  ASSERT_TRUE(dmg.setDirBlockBytes(d, 0, 0, std::string(8, '\x5a'), &why)) << why;

  ASSERT_NO_FATAL_FAILURE(namedAndRepaired({"Error accessing directory inode " + std::to_string(d) + ".\n"},
                                           {"Remove directory? yes\n", "Reattach inode to lost+found? yes\n"}));
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(run("ls /brix/fs1").out, "lost+found\n");
  EXPECT_EQ(run("cd /brix/fs1/lost+found && for f in *; do echo $f $(cat $f); done | sort -n").out, byInode);
}

// Block 5 of a directory of six or more blocks damaged by `bytes` written
// at `offset`, so that no rebuild can mend it: the block is replaced by an
// empty one of its hash level, the names of the other blocks are kept and
// still found by name, and the files block 5 named, which no directory
// names then, go to lost+found in the same repairing run.  The directory
// is never removed.
void FsckDirTest::emptiedBlockKeepsTheOthers(int offset, const std::string &bytes)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  // Each file holds its own name; long names fill blocks quickly.
  const std::string pad(200, 'n');
  const size_t nFiles = 1200;
  ASSERT_EQ(run("mkdir /brix/fs1/w && cd /brix/fs1/w && i=1000; while [ $i -lt " + std::to_string(1000 + nFiles) +
                " ]; do echo f$i > f${i}" + pad + " || exit 1; i=$((i+1)); done")
                .rc,
            0);
  const uint32_t d = inodeOf("/brix/fs1/w");
  // Inode number -> the name the file had (its content).
  std::map<std::string, std::string> nameOf;
  {
    const std::string list = run("cd /brix/fs1/w && for f in *; do echo $(stat -c %i $f) $f; done").out;
    for (size_t at = 0, next; (next = list.find('\n', at)) != std::string::npos; at = next + 1)
    {
      const std::string line = list.substr(at, next - at);
      const size_t sp = line.find(' ');
      nameOf[line.substr(0, sp)] = line.substr(sp + 1);
    }
  }
  ASSERT_EQ(nameOf.size(), nFiles);
  ASSERT_EQ(unmount(), "");
  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  ASSERT_FALSE(dmg.dirBlockPlaces(d, 5, &why).empty()) << "the directory has no block 5: " << why;
  ASSERT_TRUE(dmg.setDirBlockBytes(d, 5, offset, bytes, &why)) << why;

  const std::string corrupt = "Directory inode " + std::to_string(d) +
                              " block 5 is corrupt.\nPatching may fix or delete all or some of the directory "
                              "contents.\n";
  ASSERT_NO_FATAL_FAILURE(namedAndRepaired({"DirBlockBad", corrupt, "Patch directory? no\n"},
                                           {corrupt, "Patch directory? yes\n", "Reattach inode to lost+found? yes\n"}));
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(run("ls /brix/fs1").out, "lost+found\nw\n");
  EXPECT_EQ(run("stat -c %i /brix/fs1/w").out, std::to_string(d) + "\n");
  // Every file is either still named in w, read by its name, or under
  // lost+found by its inode number; none is lost, at least one moved and
  // most stayed.
  // Each line: the name (or inode number) and the file's content.
  const std::string kept = run("cd /brix/fs1/w && for f in *; do echo \"$f $(cat $f)\"; done").out;
  const std::string moved = run("cd /brix/fs1/lost+found && for f in *; do echo \"$f $(cat $f)\"; done").out;
  size_t nKept = 0, nMoved = 0;
  std::string wrong;
  for (size_t at = 0, next; (next = kept.find('\n', at)) != std::string::npos; at = next + 1, nKept++)
  {
    const std::string line = kept.substr(at, next - at);
    if (line.substr(line.find(' ') + 1) != line.substr(0, 5))
      wrong += "w/" + line + "\n";
  }
  for (size_t at = 0, next; (next = moved.find('\n', at)) != std::string::npos; at = next + 1, nMoved++)
  {
    const std::string line = moved.substr(at, next - at);
    const auto it = nameOf.find(line.substr(0, line.find(' ')));
    if (it == nameOf.end() || line.substr(line.find(' ') + 1) != it->second.substr(0, 5))
      wrong += "lost+found/" + line + "\n";
  }
  EXPECT_EQ(wrong, "");
  EXPECT_EQ(nKept + nMoved, nFiles) << kept << moved;
  EXPECT_GT(nMoved, 0u);
  EXPECT_GT(nKept, nFiles / 2);
  // Every file has exactly one name.
  EXPECT_EQ(run("find /brix/fs1 -type f -links +1 | wc -l").out, "0\n");
  ASSERT_EQ(unmount(), "");
}

// The header of block 5 garbage: its read check refuses it, and no
// rebuild can start from it.
TEST_F(FsckDirTest, AnUnreadableBlockPastTheFirstIsEmptiedAndTheOtherBlocksKept)
{
  emptiedBlockKeepsTheOthers(0, std::string(8, '\x5a'));
}

// Block 5 with no hash table (its count of hash slots zeroed): it reads,
// its records keep their structure, so the recording pass counts the
// files they name, but a rebuild has no table to hash into.  Those counts
// are taken back when the block is emptied.
TEST_F(FsckDirTest, ABlockPastTheFirstWithSoundRecordsButNoTableIsEmptiedAndItsFilesReattached)
{
  emptiedBlockKeepsTheOthers(static_cast<int>(offsetof(DirBlockHeader, nHashTabEntries)), std::string(2, '\0'));
}

// The descriptor's policy file naming a free inode: the reference goes on
// consent, the descriptor's change count rises and nothing else changes.
TEST_F(FsckDirTest, APolicyFileReferenceToAFreeInodeIsDeleted)
{
  uint32_t d = 0, freeIno = 0;
  std::string sums;
  ASSERT_NO_FATAL_FAILURE(makeDir(&d, &freeIno, &sums));
  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  const std::vector<FsDamage::Place> places = dmg.descriptorPlaces();
  ASSERT_FALSE(places.empty());
  const auto field = [&](size_t offset) {
    const std::string b = dmg.readAt(FsDamage::Place{places[0].file, places[0].offset + static_cast<long long>(offset)}, 4);
    return b.size() == 4 ? static_cast<int32_t>(static_cast<uint8_t>(b[0]) << 24 | static_cast<uint8_t>(b[1]) << 16 |
                                                static_cast<uint8_t>(b[2]) << 8 | static_cast<uint8_t>(b[3]))
                         : -2;
  };
  ASSERT_EQ(field(offsetof(SGDescHeader, policyInode)), -1);
  const std::string be{static_cast<char>(freeIno >> 24), static_cast<char>(freeIno >> 16),
                       static_cast<char>(freeIno >> 8), static_cast<char>(freeIno)};
  ASSERT_TRUE(dmg.setDescriptorField(offsetof(SGDescHeader, policyInode), be, &why)) << why;
  const int32_t version = field(offsetof(SGDescHeader, qxchfsVersion));

  ASSERT_NO_FATAL_FAILURE(namedAndRepaired(
      {"Policy file inode " + std::to_string(freeIno) + " is marked free or has a fatal error.\n",
       "Do you wish to delete the policy file? no\n"},
      {"Do you wish to delete the policy file? yes\n"}));
  EXPECT_EQ(field(offsetof(SGDescHeader, policyInode)), -1);
  EXPECT_EQ(field(offsetof(SGDescHeader, qxchfsVersion)), version + 1);
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(dirSums(), sums);
}

// A directory listing only "." and ".." with link count 3, as a crash may
// leave it: rmdir refuses it; the check corrects the count to 2 and rmdir
// then succeeds.
TEST_F(FsckDirTest, AnEmptyDirectoryWithLinkCountThreeGetsTwo)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(run("mkdir /brix/fs1/empty").rc, 0);
  const uint32_t e = inodeOf("/brix/fs1/empty");
  ASSERT_EQ(unmount(), "");
  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  ASSERT_TRUE(dmg.setLinkCount(e, 3, &why)) << why;
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  RunResult r = run("rmdir /brix/fs1/empty 2>&1");
  EXPECT_NE(r.rc, 0);
  EXPECT_TRUE(has(r.out, "File exists")) << r.out;
  ASSERT_EQ(unmount(), "");

  ASSERT_NO_FATAL_FAILURE(namedAndRepaired(
      {"Error in directory inode " + std::to_string(e) + ": ", "DirLinkCountBad",
       "Directory has an incorrect link count of 3.\nCorrected link count would be 2\n", "Correct link count? no\n"},
      {"Correct link count? yes\n"}));
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(run("stat -c %h /brix/fs1/empty").out, "2\n");
  r = run("rmdir /brix/fs1/empty 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out;
}

// A directory's link count is 2 and one for each subdirectory, its
// files not counted: one off by one is corrected to that.
TEST_F(FsckDirTest, ADirectoryLinkCountCountsItsSubdirectoriesOnly)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(run("mkdir -p /brix/fs1/d/s1 /brix/fs1/d/s2 && echo x > /brix/fs1/d/f && ln -s f /brix/fs1/d/l").rc, 0);
  const uint32_t d = inodeOf("/brix/fs1/d");
  ASSERT_EQ(unmount(), "");
  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  ASSERT_TRUE(dmg.setLinkCount(d, 5, &why)) << why;
  ASSERT_NO_FATAL_FAILURE(namedAndRepaired(
      {"Error in directory inode " + std::to_string(d) + ": ", "DirLinkCountBad",
       "Directory has an incorrect link count of 5.\nCorrected link count would be 4\n", "Correct link count? no\n"},
      {"Correct link count? yes\n"}));
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(run("stat -c %h /brix/fs1/d").out, "4\n");
  EXPECT_EQ(run("cat /brix/fs1/d/l").out, "x\n");
}

// A directory named twice by its parent: d's entry "t" made to name
// directory s, generation and all.  The second entry met is a second name
// of s: it is deleted and does not count in d's link count, which is
// corrected to 3 (s is d's one subdirectory now); the directory t named
// before is named by nothing and goes to lost+found with its file.
TEST_F(FsckDirTest, ASecondEntryNamingASubdirectoryIsDeletedAndNotCounted)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(run("mkdir -p /brix/fs1/d/s /brix/fs1/d/t && echo in-s > /brix/fs1/d/s/f && echo in-t > "
                "/brix/fs1/d/t/g")
                .rc,
            0);
  const uint32_t d = inodeOf("/brix/fs1/d"), sIno = inodeOf("/brix/fs1/d/s"), t = inodeOf("/brix/fs1/d/t");
  ASSERT_EQ(unmount(), "");
  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  const std::string image = dmg.readInode(sIno, &why);
  ASSERT_FALSE(image.empty()) << why;
  const uint32_t gen = reinterpret_cast<const Inode *>(image.data())->generation.get();
  ASSERT_TRUE(dmg.setEntryInode(d, "t", t, sIno, &why)) << why;
  ASSERT_TRUE(dmg.setEntryGeneration(d, "t", sIno, static_cast<uint16_t>(gen & 0xFFFF), &why)) << why;

  const std::string twice = "names directory " + std::to_string(sIno) + ", which another entry of this directory "
                            "names.\nPatching will delete the entry.\n";
  ASSERT_NO_FATAL_FAILURE(namedAndRepaired(
      {"Error in directory inode " + std::to_string(d) + ": ", "DotDotBad", twice, "Patch directory? no\n",
       "Directory has an incorrect link count of 4.\nCorrected link count would be 3\n",
       "Directory inode " + std::to_string(t) + " is not referenced in any directory.\n"},
      {twice, "Patch directory? yes\n", "Correct link count? yes\n", "Reattach inode to lost+found? yes\n"}));
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  // One of the two names stays, whichever the walk met first.
  const std::string names = run("ls /brix/fs1/d").out;
  EXPECT_TRUE(names == "s\n" || names == "t\n") << names;
  const std::string kept = "/brix/fs1/d/" + names.substr(0, 1);
  EXPECT_EQ(run("stat -c %i " + kept).out, std::to_string(sIno) + "\n");
  EXPECT_EQ(run("cat " + kept + "/f").out, "in-s\n");
  EXPECT_EQ(run("stat -c %h /brix/fs1/d").out, "3\n");
  EXPECT_EQ(run("cat /brix/fs1/lost+found/" + std::to_string(t) + "/g").out, "in-t\n");
}

// Damaged directory blocks: a free list naming garbage (rebuilt from the
// block's records) and a hash level that is not the block's (rewritten,
// the byte's top bits kept).  The directory's files keep their sums.
TEST_F(FsckDirTest, ADamagedDirectoryBlockIsRebuiltWithItsEntries)
{
  struct BlockDamage
  {
    const char *name;
    int offset;
    std::string bytes;
    std::vector<std::string> named;
  };
  const BlockDamage damages[] = {
      {"free list", 18, std::string("\x7f\xf1", 2), {"block 0 is corrupt.\nPatching may fix or delete all or some"}},
      {"hash level", 7, std::string("\xe1", 1), {"block 0 has an incorrect hash level.\n"}},
  };
  for (const BlockDamage &bd : damages)
  {
    SCOPED_TRACE(bd.name);
    uint32_t d = 0, freeIno = 0;
    std::string sums;
    ASSERT_EQ(mount("fs1").rc, 0) << console();
    ASSERT_EQ(run("rm -rf /brix/fs1/d").rc, 0);
    ASSERT_EQ(unmount(), "");
    ASSERT_NO_FATAL_FAILURE(makeDir(&d, &freeIno, &sums));
    FsDamage dmg(paths());
    std::string why;
    ASSERT_TRUE(dmg.open(&why)) << why;
    ASSERT_TRUE(dmg.setDirBlockBytes(d, 0, bd.offset, bd.bytes, &why)) << why;
    std::vector<std::string> named = bd.named;
    named.push_back("Directory inode " + std::to_string(d) + " block 0 ");
    named.push_back("Patch directory? no\n");
    ASSERT_NO_FATAL_FAILURE(namedAndRepaired(named, {"Patch directory? yes\n"}));
    std::vector<FsDamage::Place> places = dmg.dirBlockPlaces(d, 0, &why);
    ASSERT_FALSE(places.empty()) << why;
    if (bd.offset == 7)
    {
      EXPECT_EQ(static_cast<unsigned char>(dmg.readAt(places[0], 8)[7]), 0xe0u);
    }
    ASSERT_EQ(mount("fs1").rc, 0) << console();
    EXPECT_EQ(dirSums(), sums);
    ASSERT_EQ(unmount(), "");
  }
}

}  // namespace

namespace {

// Seven damages at once on a tree with hard and symbolic links and a
// linked fileset: an entry naming a free inode, a file link count of 3
// with 2 names, a block two files share, blocks no file owns, a directory
// no directory names, a used block and an in-use inode marked free, and
// an indirect block whose header names another file.  -n names each and
// writes nothing; -y repairs all; the undamaged files keep their sums,
// the unreachable directory's files read under lost+found, the file of
// the bad indirect block is gone and no entry names it.
TEST_F(FsckDirTest, SevenDamagesAtOnceAreNamedAndRepaired)
{
  (void)makeFiles();
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(run("cd /brix/fs1 && for f in a b c k; do head -c 1048576 /dev/urandom > $f; done && mkdir d u && "
                "echo x > d/x && echo y > d/y && echo gone > d/gone && for f in 1 2 3; do head -c 9000 "
                "/dev/urandom > u/$f; done && echo h > h && ln h d/h2 && ln -s h sym")
                .rc,
            0);
  RunResult r = tool("qxcrfileset fs1 f1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  r = tool("qxlinkfileset fs1 f1 -J /brix/fs1/f1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  ASSERT_EQ(run("echo inside > /brix/fs1/f1/g").rc, 0);
  std::map<std::string, uint32_t> ino;
  for (const char *n : {"a", "b", "c", "k", "d", "u", "h", "big", "small", "d/x", "d/gone"})
    ino[n] = inodeOf(std::string("/brix/fs1/") + n);
  ASSERT_EQ(run("rm /brix/fs1/d/gone").rc, 0);
  const std::string kept = "cd /brix/fs1 && sha256sum small sparse c k h d/y d/h2 sym f1/g 2>&1";
  const std::string keptSums = run(kept).out;
  const std::string uSums = run("cd /brix/fs1/u && sha256sum * 2>&1").out;
  ASSERT_EQ(unmount(), "");

  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  ASSERT_TRUE(dmg.setEntryInode(ino["d"], "x", ino["d/x"], ino["d/gone"], &why)) << why;
  ASSERT_TRUE(dmg.setLinkCount(ino["h"], 3, &why)) << why;
  uint32_t disk = 0;
  uint64_t sector = 0;
  ASSERT_TRUE(dmg.inodeAddress(ino["b"], 0, &disk, &sector, &why)) << why;
  ASSERT_TRUE(dmg.setInodeAddress(ino["a"], 0, disk, sector, &why)) << why;
  std::vector<uint64_t> leaked;
  ASSERT_TRUE(dmg.leakBlocks(1, 3, &leaked, &why)) << why;
  ASSERT_TRUE(dmg.removeEntry(3, "u", &why)) << why;
  ASSERT_TRUE(dmg.inodeAddress(ino["c"], 0, &disk, &sector, &why)) << why;
  ASSERT_TRUE(dmg.flipBlockMapBit(disk, sector, &why)) << why;
  ASSERT_TRUE(dmg.setInodeMapState(ino["k"], 3, &why)) << why;
  ASSERT_TRUE(dmg.setIndirectOwner(ino["big"], ino["small"], true, &why)) << why;

  const auto name = [&](const char *n) { return std::to_string(ino[n]); };
  ASSERT_NO_FATAL_FAILURE(namedAndRepaired(
      {"Directory entry \"x\" is not an allocated inode.\n",
       "File inode " + name("h") + " has an incorrect link count of 3.\n",
       "Inode " + name("a") + " has one or more multiply referenced disk addresses.\n", "Lost blocks were found.\n",
       "Directory inode " + name("u") + " is not referenced in any directory.\n",
       "Corrections are needed in the block allocation map.\n",
       "Corrections are needed in the inode allocation map.\n",
       "Inode " + name("big") + " has an indirect block at level 1 and block number 0 with incorrect block header "
                                "information.\n"},
      {"Reattach inode to lost+found? yes\n", "Correct link count? yes\n", "Delete file? yes\n"}));

  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(run(kept).out, keptSums);
  EXPECT_EQ(run("cd /brix/fs1/lost+found/" + name("u") + " && sha256sum * 2>&1").out, uSums);
  EXPECT_EQ(run("cat /brix/fs1/lost+found/" + name("d/x")).out, "x\n");
  EXPECT_EQ(run("stat -c %h /brix/fs1/h").out, "2\n");
  EXPECT_EQ(run("ls /brix/fs1/big 2>&1").out, "ls: cannot access '/brix/fs1/big': No such file or directory\n");
  EXPECT_FALSE(has(run("ls -i -R /brix/fs1").out, name("big") + " ")) << run("ls -i -R /brix/fs1").out;
}

// -V prints the directory check's entries after the link counts, one line
// per allocated inode in the table's exact columns: a directory with its
// parent and generation, a file with its link count and the references
// found.
TEST_F(FsckDirTest, VeryVerboseOutputListsTheEntriesInTheirColumns)
{
  (void)makeFiles();
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(run("mkdir /brix/fs1/d && echo one > /brix/fs1/d/f && ln /brix/fs1/d/f /brix/fs1/g").rc, 0);
  const uint32_t d = inodeOf("/brix/fs1/d"), f = inodeOf("/brix/fs1/d/f");
  ASSERT_EQ(unmount(), "");
  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  const auto gen = [&](uint32_t ino) {
    const std::string image = dmg.readInode(ino, &why);
    return image.empty() ? -1 : static_cast<int>(reinterpret_cast<const Inode *>(image.data())->generation.get() & 0xFFFF);
  };
  char dirLine[128], fileLine[128];
  snprintf(dirLine, sizeof dirLine, "  %10d %3d %3d %4d %8d %9d                 %10d\n", static_cast<int>(d), 1, 1, 1, 1,
           3, gen(d));
  snprintf(fileLine, sizeof fileLine, "  %10d %3d %3d %4d %8d           %5d %9d %10d\n", static_cast<int>(f), 0, 0, 1, 0,
           2, 2, gen(f));
  const std::vector<std::string> before = images();
  RunResult r = check("-n -V");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "\n  DirCheckArray: for root file system\n  iNum       dir log data dotdotOk parent    links "
                         "calcLinks gen\n  ---------- --- --- ---- -------- --------- ----- --------- --------\n"))
      << r.out;
  EXPECT_TRUE(has(r.out, dirLine)) << dirLine << " in\n" << r.out;
  EXPECT_TRUE(has(r.out, fileLine)) << fileLine << " in\n" << r.out;
  EXPECT_LT(r.out.find("Checking file reference counts\n"), r.out.find("DirCheckArray")) << r.out;
  EXPECT_EQ(changes(before), "");
}

}  // namespace
