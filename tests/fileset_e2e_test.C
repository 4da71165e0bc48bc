// Filesets through the commands and a FUSE mount with the real daemon: a
// fileset created, linked at a junction, listed, renamed; its files
// behave as files anywhere do, and nothing moves or links across its
// junction.
#include <gtest/gtest.h>
#include <stdio.h>

#include <regex>
#include <sstream>
#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

class FilesetTest : public FuseMountedTest
{
 protected:
  FilesetTest() : FuseMountedTest("fileset") {}

  RunResult tool(const std::string &line) { return run("timeout 120 " + TestNode::bin("") + line + " 2>&1"); }
  std::string links(const std::string &path)
  {
    const std::string out = run("stat -c %h " + path).out;
    return out.empty() ? out : out.substr(0, out.size() - 1);
  }
  // The create and the link of f1 at /brix/fs1/f1.
  void makeLinked()
  {
    RunResult cr = tool("qxcrfileset fs1 f1 -t first");
    ASSERT_EQ(cr.rc, 0) << cr.out << console();
    EXPECT_TRUE(cr.contains("Fileset 'f1' created.")) << cr.out;
    RunResult ln = tool("qxlinkfileset fs1 f1 -J /brix/fs1/f1");
    ASSERT_EQ(ln.rc, 0) << ln.out << console();
    EXPECT_TRUE(ln.contains("Fileset 'f1' linked at '/brix/fs1/f1'.")) << ln.out;
  }
};

// The new fileset's root is an empty directory below its junction whose
// ".." is the junction's directory, which gained a link; the list shows
// both filesets linked with their paths.
TEST_F(FilesetTest, ACreatedFilesetLinkedAtAJunctionIsAnEmptyDirectoryListedAsLinked)
{
  const std::string before = links("/brix/fs1");
  ASSERT_NO_FATAL_FAILURE(makeLinked());
  EXPECT_EQ(std::stoi(links("/brix/fs1")), std::stoi(before) + 1);
  EXPECT_EQ(run("ls -a /brix/fs1/f1").out, ".\n..\n");
  EXPECT_EQ(run("stat -c %i /brix/fs1/f1/..").out, run("stat -c %i /brix/fs1").out);
  EXPECT_EQ(run("stat -c %a:%u:%g:%F /brix/fs1/f1").out, "700:0:0:directory\n");
  EXPECT_EQ(links("/brix/fs1/f1"), "2");

  RunResult ls = tool("qxlsfileset fs1");
  ASSERT_EQ(ls.rc, 0) << ls.out << console();
  EXPECT_TRUE(ls.contains("Filesets in file system 'fs1':")) << ls.out;
  EXPECT_TRUE(ls.contains("root                     Linked    /brix/fs1")) << ls.out;
  EXPECT_TRUE(ls.contains("f1                       Linked    /brix/fs1/f1")) << ls.out;
  RunResult lsL = tool("qxlsfileset fs1 f1 -L");
  ASSERT_EQ(lsL.rc, 0) << lsL.out;
  EXPECT_TRUE(lsL.contains(" first\n")) << lsL.out;
  EXPECT_TRUE(lsL.contains("f1                               1")) << lsL.out;

  // Two files in f1: the counts see them, and the junction outlives a
  // remount.
  ASSERT_EQ(run("dd if=/dev/zero of=/brix/fs1/f1/a bs=64k count=4 2>/dev/null && touch /brix/fs1/f1/b && echo ok")
                .out,
            "ok\n");
  ASSERT_EQ(remount(), "");
  EXPECT_EQ(run("ls -a /brix/fs1/f1").out, ".\n..\na\nb\n");
  RunResult counts = tool("qxlsfileset fs1 f1 -i -d");
  ASSERT_EQ(counts.rc, 0) << counts.out;
  EXPECT_TRUE(counts.contains("Inodes   Data (in KB)")) << counts.out;
  // The root directory and the two files; at least their 256 KiB of data.
  const size_t at = counts.out.find("/brix/fs1/f1");
  ASSERT_NE(at, std::string::npos) << counts.out;
  long long inodes = -1, kb = -1;
  EXPECT_EQ(sscanf(counts.out.c_str() + at + 12, "%lld %lld", &inodes, &kb), 2) << counts.out;
  EXPECT_EQ(inodes, 3) << counts.out;
  EXPECT_GE(kb, 256) << counts.out;
}

// Files made, written, renamed, linked, truncated and removed inside the
// fileset behave as anywhere else; nothing moves or links out of it.
TEST_F(FilesetTest, FilesInsideAFilesetBehaveAsAnywhereElseAndStayInside)
{
  ASSERT_NO_FATAL_FAILURE(makeLinked());
  const std::string f = "/brix/fs1/f1";
  ASSERT_EQ(run("mkdir " + f + "/d && dd if=/dev/urandom of=" + f + "/d/a bs=64k count=20 2>/dev/null && "
                "sha256sum " + f + "/d/a | cut -c1-64 > /var/brix/a.sum && echo ok")
                .out,
            "ok\n");
  const std::string sum = node->readVar("a.sum");
  EXPECT_EQ(run("mv " + f + "/d/a " + f + "/b && ln " + f + "/b " + f + "/d/c && cp " + f + "/b " + f +
                "/e && echo ok")
                .out,
            "ok\n");
  EXPECT_EQ(run("sha256sum " + f + "/d/c | cut -c1-64").out, sum);
  EXPECT_EQ(run("sha256sum " + f + "/e | cut -c1-64").out, sum);
  EXPECT_EQ(links(f + "/b"), "2");
  EXPECT_EQ(run("truncate -s 1000 " + f + "/e && stat -c %s " + f + "/e").out, "1000\n");
  EXPECT_EQ(run("ls " + f + " " + f + "/d").out, f + ":\nb\nd\ne\n\n" + f + "/d:\nc\n");
  // rename(2) itself: mv would copy the file over on EXDEV.
  node->writeVar("tmp/mv.py", "import os\ntry:\n    os.rename('" + f + "/b', '/brix/fs1/b')\n    print('moved')\n"
                              "except OSError as e:\n    print(e)\n");
  RunResult mv = run("python3 /var/brix/tmp/mv.py");
  EXPECT_TRUE(mv.contains("Invalid cross-device link")) << mv.out;
  RunResult ln = run("ln " + f + "/b /brix/fs1/b 2>&1");
  EXPECT_TRUE(ln.contains("Invalid cross-device link")) << ln.out;
  EXPECT_EQ(run("ls /brix/fs1/b 2>/dev/null; echo end").out, "end\n");
  EXPECT_EQ(run("rm -r " + f + "/d " + f + "/b " + f + "/e && ls -a " + f).out, ".\n..\n");
}

// A junction is the root of another fileset: rmdir, full or emptied, is
// not permitted (not "No such file or directory"), and the fileset stays
// linked; what lies below it is removed as anywhere else.
TEST_F(FilesetTest, AJunctionIsNoDirectoryToRemove)
{
  ASSERT_NO_FATAL_FAILURE(makeLinked());
  ASSERT_EQ(run("mkdir /brix/fs1/f1/d && touch /brix/fs1/f1/a && echo ok").out, "ok\n");
  RunResult full = run("rmdir /brix/fs1/f1 2>&1");
  EXPECT_TRUE(full.contains("Operation not permitted")) << full.out;
  EXPECT_EQ(run("rmdir /brix/fs1/f1/d && rm /brix/fs1/f1/a && ls -a /brix/fs1/f1").out, ".\n..\n");
  RunResult empty = run("rmdir /brix/fs1/f1 2>&1");
  EXPECT_TRUE(empty.contains("Operation not permitted")) << empty.out;
  EXPECT_EQ(run("ls -a /brix/fs1/f1 && stat -c %i /brix/fs1/f1/..").out,
            ".\n..\n" + run("stat -c %i /brix/fs1").out);
  RunResult ls = tool("qxlsfileset fs1");
  EXPECT_TRUE(ls.contains("f1                       Linked    /brix/fs1/f1")) << ls.out;
}

// A junction renamed in its directory stays the fileset's junction: the
// list finds it at its new name, also after a remount, with the files.
TEST_F(FilesetTest, ARenamedJunctionKeepsItsFilesetLinkedThere)
{
  ASSERT_NO_FATAL_FAILURE(makeLinked());
  ASSERT_EQ(run("touch /brix/fs1/f1/a && echo ok").out, "ok\n");
  node->writeVar("tmp/mv.py", "import os\ntry:\n    os.rename('/brix/fs1/f1', '/brix/fs1/g1')\n    print('moved')\n"
                              "except OSError as e:\n    print(e)\n");
  EXPECT_EQ(run("python3 /var/brix/tmp/mv.py").out, "moved\n");
  ASSERT_EQ(remount(), "");
  EXPECT_EQ(run("ls -a /brix/fs1 /brix/fs1/g1").out, "/brix/fs1:\n.\n..\ng1\n\n/brix/fs1/g1:\n.\n..\na\n");
  EXPECT_EQ(run("stat -c %i /brix/fs1/g1/..").out, run("stat -c %i /brix/fs1").out);
  RunResult ls = tool("qxlsfileset fs1");
  EXPECT_TRUE(ls.contains("f1                       Linked    /brix/fs1/g1")) << ls.out;
}

// Filesets named by their junction paths, or in a file the tool reads:
// two paths of one fileset list it once.
TEST_F(FilesetTest, TheListTakesJunctionPathsAndAFileOfNames)
{
  ASSERT_NO_FATAL_FAILURE(makeLinked());
  RunResult byPath = tool("qxlsfileset fs1 -J /brix/fs1/f1,/brix/fs1/./f1");
  ASSERT_EQ(byPath.rc, 0) << byPath.out << console();
  EXPECT_EQ(countOf(byPath.out, "Linked    /brix/fs1/f1"), 1u) << byPath.out;
  EXPECT_FALSE(byPath.contains("root ")) << byPath.out;
  RunResult bare = tool("qxlsfileset fs1 /brix/fs1");
  EXPECT_TRUE(bare.contains("root                     Linked    /brix/fs1")) << bare.out;
  node->writeVar("tmp/names", "f1\n# a comment\nroot\n");
  RunResult fromFile = tool("qxlsfileset fs1 -F /var/brix/tmp/names -L");
  EXPECT_EQ(fromFile.rc, 0) << fromFile.out << console();
  EXPECT_TRUE(fromFile.contains("\nf1 ")) << fromFile.out;
  EXPECT_TRUE(fromFile.contains("\nroot ")) << fromFile.out;
}

// The columns: a long name pushes the next columns right only until
// shorter texts take the excess up, so every line ends where the
// heading does; a path longer than its column prints whole.
TEST_F(FilesetTest, ALongNameShiftsTheColumnsOnlyUntilShorterTextsTakeItUp)
{
  const std::string longName(30, 'n');
  ASSERT_EQ(tool("qxcrfileset fs1 " + longName).rc, 0);
  RunResult ls = tool("qxlsfileset fs1");
  ASSERT_EQ(ls.rc, 0) << ls.out;
  std::istringstream lines(ls.out);
  std::string line, heading, entry;
  while (std::getline(lines, line))
  {
    if (line.rfind("Name ", 0) == 0)
      heading = line;
    if (line.rfind(longName, 0) == 0)
      entry = line;
  }
  ASSERT_FALSE(heading.empty()) << ls.out;
  EXPECT_EQ(heading.size(), 24u + 1 + 9 + 1 + 36) << ls.out;
  EXPECT_EQ(entry, longName + " Unlinked --" + std::string(29, ' ')) << ls.out;
  const std::string deep = "/brix/fs1/" + std::string(30, 'd');
  ASSERT_EQ(run("mkdir " + deep + " && echo ok").out, "ok\n");
  ASSERT_EQ(tool("qxlinkfileset fs1 " + longName + " -J " + deep + "/j").rc, 0);
  RunResult linked = tool("qxlsfileset fs1 " + longName);
  EXPECT_TRUE(linked.contains(longName + " Linked " + deep + "/j\n")) << linked.out;
}

// A new name shows in the list; renaming to a name that exists, and the
// root fileset, are refused.
TEST_F(FilesetTest, AFilesetRenamedIsListedUnderItsNewName)
{
  ASSERT_NO_FATAL_FAILURE(makeLinked());
  RunResult ch = tool("qxchfileset fs1 f1 -j f2");
  ASSERT_EQ(ch.rc, 0) << ch.out << console();
  EXPECT_TRUE(ch.contains("Fileset 'f1' changed.")) << ch.out;
  RunResult ls = tool("qxlsfileset fs1");
  EXPECT_TRUE(ls.contains("f2                       Linked    /brix/fs1/f1")) << ls.out;
  EXPECT_FALSE(ls.contains("\nf1 ")) << ls.out;
  RunResult same = tool("qxchfileset fs1 f2 -j f2");
  EXPECT_EQ(same.rc, EEXIST) << same.out;
  EXPECT_TRUE(same.contains("Fileset 'f2' already exists.")) << same.out;
  RunResult root = tool("qxchfileset fs1 root -j r2");
  EXPECT_EQ(root.rc, 1) << root.out;
  EXPECT_TRUE(root.contains("Fileset 'root' cannot be changed.")) << root.out;
}

// An unlinked fileset leaves the name space with its files kept; linked
// again, the same files are back.  The root fileset stays linked.
TEST_F(FilesetTest, UnlinkTakesTheJunctionAwayAndLinkBringsTheSameFilesBack)
{
  ASSERT_NO_FATAL_FAILURE(makeLinked());
  ASSERT_EQ(run("echo kept > /brix/fs1/f1/a && mkdir /brix/fs1/f1/d && echo ok").out, "ok\n");
  const std::string before = links("/brix/fs1");
  RunResult un = tool("qxunlinkfileset fs1 f1");
  ASSERT_EQ(un.rc, 0) << un.out << console();
  EXPECT_TRUE(un.contains("Fileset 'f1' unlinked.")) << un.out;
  EXPECT_EQ(run("ls /brix/fs1").out, "");
  EXPECT_EQ(std::stoi(links("/brix/fs1")), std::stoi(before) - 1);
  RunResult ls = tool("qxlsfileset fs1 f1");
  EXPECT_TRUE(ls.contains("f1                       Unlinked  --")) << ls.out;
  RunResult again = tool("qxunlinkfileset fs1 f1");
  EXPECT_EQ(again.rc, 0) << again.out;
  EXPECT_TRUE(again.contains("Fileset 'f1' was unlinked.")) << again.out;
  RunResult root = tool("qxunlinkfileset fs1 root");
  EXPECT_EQ(root.rc, 1) << root.out;
  EXPECT_TRUE(root.contains("Fileset 'root' cannot be unlinked.")) << root.out;

  RunResult ln = tool("qxlinkfileset fs1 f1 -J /brix/fs1/back");
  ASSERT_EQ(ln.rc, 0) << ln.out << console();
  EXPECT_EQ(run("ls /brix/fs1 /brix/fs1/back").out, "/brix/fs1:\nback\n\n/brix/fs1/back:\na\nd\n");
  EXPECT_EQ(run("cat /brix/fs1/back/a").out, "kept\n");
  EXPECT_EQ(run("stat -c %i /brix/fs1/back/..").out, run("stat -c %i /brix/fs1").out);
  ASSERT_EQ(remount(), "");
  EXPECT_EQ(run("cat /brix/fs1/back/a").out, "kept\n");
}

// A fileset created before a remount: its root directory is read afresh
// from disk when the link changes its "..", and so is the junction's
// directory when the unlink after another remount takes the entry out.
TEST_F(FilesetTest, AFilesetCreatedBeforeARemountLinksAndUnlinksAfterIt)
{
  RunResult cr = tool("qxcrfileset fs1 f1");
  ASSERT_EQ(cr.rc, 0) << cr.out << console();
  ASSERT_EQ(remount(), "");
  const std::string before = links("/brix/fs1");
  RunResult ln = tool("qxlinkfileset fs1 f1 -J /brix/fs1/f1");
  ASSERT_EQ(ln.rc, 0) << ln.out << console();
  EXPECT_TRUE(ln.contains("Fileset 'f1' linked at '/brix/fs1/f1'.")) << ln.out;
  EXPECT_EQ(run("ls -a /brix/fs1/f1").out, ".\n..\n");
  EXPECT_EQ(run("stat -c %i /brix/fs1/f1/..").out, run("stat -c %i /brix/fs1").out);
  EXPECT_EQ(std::stoi(links("/brix/fs1")), std::stoi(before) + 1);
  ASSERT_EQ(run("echo kept > /brix/fs1/f1/a && echo ok").out, "ok\n");

  ASSERT_EQ(remount(), "");
  RunResult un = tool("qxunlinkfileset fs1 f1");
  ASSERT_EQ(un.rc, 0) << un.out << console();
  EXPECT_EQ(run("ls /brix/fs1").out, "");
  ASSERT_EQ(remount(), "");
  RunResult back = tool("qxlinkfileset fs1 f1 -J /brix/fs1/back");
  ASSERT_EQ(back.rc, 0) << back.out << console();
  EXPECT_EQ(run("cat /brix/fs1/back/a").out, "kept\n");
  EXPECT_EQ(run("stat -c %i /brix/fs1/back/..").out, run("stat -c %i /brix/fs1").out);
}

// A file of the fileset held open: the unlink refuses as busy; with -f it
// goes ahead.
TEST_F(FilesetTest, UnlinkRefusesWhileAFileIsOpenUnlessForced)
{
  ASSERT_NO_FATAL_FAILURE(makeLinked());
  ASSERT_EQ(run("echo open > /brix/fs1/f1/a && echo ok").out, "ok\n");
  ASSERT_TRUE(startKeeper("/brix/fs1/f1/a", "/"));
  RunResult busy = tool("qxunlinkfileset fs1 f1");
  EXPECT_EQ(busy.rc, EBUSY) << busy.out << console();
  EXPECT_TRUE(busy.contains("Fileset f1 has open files.")) << busy.out;
  EXPECT_EQ(run("ls /brix/fs1").out, "f1\n");
  EXPECT_EQ(ask("read"), "open\n");
  RunResult forced = tool("qxunlinkfileset fs1 f1 -f");
  EXPECT_EQ(forced.rc, 0) << forced.out << console();
  EXPECT_EQ(run("ls /brix/fs1").out, "");
  (void)ask("end");
}

// A fileset is deleted unlinked: one with files only with -f, which
// destroys them; its record goes and its inodes are free again.
TEST_F(FilesetTest, DeleteNeedsAnUnlinkedFilesetAndForceForItsFiles)
{
  const std::string freeBefore = run("stat -f -c %d /brix/fs1").out;
  ASSERT_NO_FATAL_FAILURE(makeLinked());
  ASSERT_EQ(run("mkdir /brix/fs1/f1/d && dd if=/dev/zero of=/brix/fs1/f1/d/a bs=64k count=8 2>/dev/null && "
                "echo x > /brix/fs1/f1/b && echo ok")
                .out,
            "ok\n");
  RunResult linked = tool("qxdelfileset fs1 f1");
  EXPECT_EQ(linked.rc, EBUSY) << linked.out;
  EXPECT_TRUE(linked.contains("Fileset f1 must be unlinked to be deleted.")) << linked.out;
  ASSERT_EQ(tool("qxunlinkfileset fs1 f1").rc, 0);
  RunResult files = tool("qxdelfileset fs1 f1");
  EXPECT_EQ(files.rc, EBUSY) << files.out;
  EXPECT_TRUE(files.contains("Fileset 'f1' contains user files,\nbut can be deleted with the \"-f\" option."))
      << files.out;
  RunResult del = tool("qxdelfileset fs1 f1 -f");
  ASSERT_EQ(del.rc, 0) << del.out << console();
  EXPECT_TRUE(del.contains("Deleting user files ...")) << del.out;
  EXPECT_TRUE(del.contains("Fileset 'f1' deleted.")) << del.out;
  RunResult ls = tool("qxlsfileset fs1");
  EXPECT_TRUE(ls.contains("root ")) << ls.out;
  EXPECT_FALSE(ls.contains("f1")) << ls.out;
  RunResult gone = tool("qxdelfileset fs1 f1");
  EXPECT_EQ(gone.rc, EINVAL) << gone.out;
  // The files and the root are free inodes again.
  EXPECT_TRUE(eventually([&] { return run("stat -f -c %d /brix/fs1").out == freeBefore; }))
      << run("stat -f -c %d /brix/fs1").out << " free, before " << freeBefore;
  // An empty fileset needs no -f; the root fileset is never deleted.
  ASSERT_EQ(tool("qxcrfileset fs1 e").rc, 0);
  RunResult empty = tool("qxdelfileset fs1 e");
  EXPECT_EQ(empty.rc, 0) << empty.out;
  EXPECT_FALSE(empty.contains("Deleting user files")) << empty.out;
  RunResult root = tool("qxdelfileset fs1 root");
  EXPECT_EQ(root.rc, 1) << root.out;
  EXPECT_TRUE(root.contains("Fileset 'root' cannot be deleted.")) << root.out;
}

// A fileset linked inside the one deleted is unlinked first and kept.
TEST_F(FilesetTest, DeleteUnlinksTheFilesetsLinkedInsideFirst)
{
  ASSERT_NO_FATAL_FAILURE(makeLinked());
  ASSERT_EQ(tool("qxcrfileset fs1 inner").rc, 0);
  ASSERT_EQ(run("mkdir /brix/fs1/f1/sub && echo ok").out, "ok\n");
  RunResult ln = tool("qxlinkfileset fs1 inner -J /brix/fs1/f1/sub/in");
  ASSERT_EQ(ln.rc, 0) << ln.out << console();
  ASSERT_EQ(run("echo deep > /brix/fs1/f1/sub/in/x && echo ok").out, "ok\n");
  RunResult ls = tool("qxlsfileset fs1 inner");
  EXPECT_TRUE(ls.contains("Linked    /brix/fs1/f1/sub/in")) << ls.out;
  ASSERT_EQ(tool("qxunlinkfileset fs1 f1").rc, 0);
  RunResult del = tool("qxdelfileset fs1 f1 -f");
  ASSERT_EQ(del.rc, 0) << del.out << console();
  EXPECT_TRUE(del.contains("Fileset 'inner' unlinked from 'f1'.")) << del.out;
  EXPECT_TRUE(del.contains("Fileset 'f1' deleted.")) << del.out;
  RunResult after = tool("qxlsfileset fs1 inner");
  EXPECT_TRUE(after.contains("inner                    Unlinked  --")) << after.out;
  ASSERT_EQ(tool("qxlinkfileset fs1 inner -J /brix/fs1/again").rc, 0);
  EXPECT_EQ(run("cat /brix/fs1/again/x").out, "deep\n");
}

// A junction inserted into, and taken out of, a directory of many blocks
// (its block split as any insertion splits it): every other entry stays,
// and the check finds the directory sound.
TEST_F(FilesetTest, AJunctionGoesInAndOutOfADirectoryOfManyBlocks)
{
  ASSERT_EQ(run("mkdir /brix/fs1/big && cd /brix/fs1/big && for i in $(seq 1 2000); do "
                ": > entry-with-a-rather-long-name-to-fill-blocks-$i || exit 1; done && echo ok")
                .out,
            "ok\n");
  ASSERT_EQ(tool("qxcrfileset fs1 f1").rc, 0);
  RunResult ln = tool("qxlinkfileset fs1 f1 -J /brix/fs1/big/j");
  ASSERT_EQ(ln.rc, 0) << ln.out << console();
  EXPECT_EQ(run("ls /brix/fs1/big | wc -l").out, "2001\n");
  EXPECT_EQ(run("stat -c %i /brix/fs1/big/j/..").out, run("stat -c %i /brix/fs1/big").out);
  ASSERT_EQ(run("echo in > /brix/fs1/big/j/a && cat /brix/fs1/big/j/a").out, "in\n");
  ASSERT_EQ(remount(), "");
  EXPECT_EQ(run("cat /brix/fs1/big/j/a").out, "in\n");
  RunResult un = tool("qxunlinkfileset fs1 f1");
  ASSERT_EQ(un.rc, 0) << un.out << console();
  EXPECT_EQ(run("ls /brix/fs1/big | wc -l").out, "2000\n");
  EXPECT_EQ(run("ls /brix/fs1/big | sort -t- -k10 -n | tail -1").out,
            "entry-with-a-rather-long-name-to-fill-blocks-2000\n");
  ASSERT_EQ(unmount(), "") << console();
  RunResult check = run("timeout 300 " + TestNode::bin("qxfsck") + " fs1 -n 2>&1");
  EXPECT_EQ(check.rc, 0) << check.out;
  EXPECT_TRUE(check.contains("File system is clean.")) << check.out;
  ASSERT_EQ(mount("fs1").rc, 0) << console();
}

// The refusals of create and link: each prints its message and changes
// nothing.
TEST_F(FilesetTest, CreateAndLinkRefuseWhatCannotBe)
{
  ASSERT_NO_FATAL_FAILURE(makeLinked());
  struct Case
  {
    std::string line;
    int rc;
    std::string text;
  } cases[] = {
    {"qxcrfileset fs1 f1", EEXIST, "Fileset 'f1' already exists."},
    {"qxcrfileset fs1 " + std::string(256, 'n'), EINVAL, ""},
    {"qxcrfileset fs1 a/b", EINVAL, ""},
    {"qxcrfileset fs1 g -t " + std::string(256, 'c'), 7, "Comment exceeds maximum length of 256 characters."},
    {"qxcrfileset fs1 g -t a -t b", EINVAL, ""},
    {"qxlinkfileset fs1 f1 -J /brix/fs1/other", EALREADY, "Fileset 'f1' is already linked."},
    {"qxlinkfileset fs1 nosuch -J /brix/fs1/other", ENOENT, "Incorrect fileset name 'nosuch'."},
    // Junction forms the tool passes on as they are.
    {"qxlinkfileset fs1 f1 -J /KOVA:0/brix/fs1/x", EINVAL, "Incorrect path to fileset junction '/KOVA:0/brix/fs1/x'."},
    {"qxlinkfileset fs1 f1 -J /KOVA:3/" + std::string(1023, 'p'), EINVAL, "Incorrect path to fileset junction '/"},
    {"qxlinkfileset fs1 f1 -J /KOVA:3/brix/fs1/" + std::string(256, 'j'), EINVAL,
     "Incorrect fileset junction name '" + std::string(256, 'j') + "'."},
    {"qxlinkfileset fs1 f1 -J /KOVA:3/brix/fs1/", EINVAL, "Incorrect fileset junction name ''."},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.line);
    RunResult r = tool(c.line);
    EXPECT_EQ(r.rc, c.rc) << r.out;
    EXPECT_TRUE(c.text.empty() || r.contains(c.text)) << r.out;
  }
  EXPECT_EQ(run("ls /brix/fs1").out, "f1\n");
  RunResult ls = tool("qxlsfileset fs1");
  EXPECT_EQ(ls.rc, 0) << ls.out;
  EXPECT_FALSE(ls.contains("g ")) << ls.out;

  // A fileset linked in its own root directory: the junction's directory
  // and the root are one inode, refused, and the fileset stays unlinked.
  ASSERT_EQ(tool("qxcrfileset fs1 self").rc, 0);
  RunResult lsL = tool("qxlsfileset fs1 self -L");
  int id = -1, root = -1;
  ASSERT_EQ(sscanf(lsL.out.c_str() + lsL.out.find("\nself ") + 6, "%d %d", &id, &root), 2) << lsL.out;
  RunResult self = tool("qxlinkfileset fs1 self -J /KOVA:" + std::to_string(root) + "/brix/fs1/x");
  EXPECT_EQ(self.rc, EINVAL) << self.out;
  EXPECT_TRUE(self.contains("Incorrect path to fileset junction '/brix/fs1/x'.")) << self.out;
  EXPECT_TRUE(tool("qxlsfileset fs1 self").contains("self                     Unlinked  --")) << console();
  // A name the directory holds already (the tool's own look at the path
  // passed by with a junction form).
  RunResult taken = tool("qxlinkfileset fs1 self -J /KOVA:3/brix/fs1/f1");
  EXPECT_EQ(taken.rc, EEXIST) << taken.out;
  EXPECT_TRUE(taken.contains("Fileset junction '/brix/fs1/f1' already exists.")) << taken.out;
  EXPECT_EQ(run("ls /brix/fs1").out, "f1\n");
}

// A junction's directory already at the most links a directory can have
// (its count set with the debugger while fs1 was unmounted): the link is
// refused with its own text, and neither the directory nor the fileset
// changes.
TEST_F(FilesetTest, ALinkIntoADirectoryAtTheMostLinksIsRefused)
{
  RunResult cr = tool("qxcrfileset fs1 f1");
  ASSERT_EQ(cr.rc, 0) << cr.out << console();
  ASSERT_EQ(run("mkdir /brix/fs1/d").rc, 0);
  const std::string ino = run("stat -c %i /brix/fs1/d").out;
  ASSERT_FALSE(ino.empty());
  ASSERT_EQ(unmount(), "") << console();
  RunResult p = tool("qxdbfs fs1 patch inode " + ino.substr(0, ino.size() - 1) + " link 65535");
  ASSERT_EQ(p.rc, 0) << p.out;
  ASSERT_TRUE(p.contains("Changing nlink from 2 to 65535")) << p.out;
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(links("/brix/fs1/d"), "65535");
  RunResult ln = tool("qxlinkfileset fs1 f1 -J /brix/fs1/d/j");
  EXPECT_EQ(ln.rc, EMLINK) << ln.out;
  EXPECT_TRUE(ln.contains("Directory '/brix/fs1/d/j' for junction has too many links.")) << ln.out;
  EXPECT_EQ(run("ls -a /brix/fs1/d").out, ".\n..\n");
  EXPECT_EQ(links("/brix/fs1/d"), "65535");
  RunResult ls = tool("qxlsfileset fs1 f1");
  EXPECT_EQ(ls.rc, 0) << ls.out;
  EXPECT_TRUE(ls.contains("Unlinked")) << ls.out;
  // One link fewer and the same link goes through.
  ASSERT_EQ(unmount(), "") << console();
  p = tool("qxdbfs fs1 patch inode " + ino.substr(0, ino.size() - 1) + " link 65534");
  ASSERT_EQ(p.rc, 0) << p.out;
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ln = tool("qxlinkfileset fs1 f1 -J /brix/fs1/d/j");
  EXPECT_EQ(ln.rc, 0) << ln.out << console();
  EXPECT_EQ(links("/brix/fs1/d"), "65535");
}

// A directory of a snapshot shows the inode number of its active version,
// so the junction form the tool sends names the active directory: the
// path through the snapshot link directory refuses the link, and the
// active directory gains no entry.
TEST_F(FilesetTest, ALinkIntoASnapshotIsRefusedAndTheActiveDirectoryKeepsNoEntry)
{
  ASSERT_EQ(run("mkdir /brix/fs1/d && echo ok").out, "ok\n");
  ASSERT_EQ(tool("qxcrfileset fs1 f1").rc, 0);
  RunResult snap = tool("qxcrsnapshot fs1 s1");
  ASSERT_EQ(snap.rc, 0) << snap.out << console();
  ASSERT_EQ(run("ls /brix/fs1/.snapshots/s1").out, "d\n");
  for (const std::string path : {"/brix/fs1/.snapshots/s1/d/x", "/brix/fs1/.snapshots/s1/x"})
  {
    SCOPED_TRACE(path);
    RunResult r = tool("qxlinkfileset fs1 f1 -J " + path);
    EXPECT_NE(r.rc, 0) << r.out;
    EXPECT_TRUE(r.contains("Fileset 'f1' cannot be linked into a snapshot at '" + path + "'.")) << r.out;
  }
  EXPECT_EQ(run("ls -a /brix/fs1/d").out, ".\n..\n");
  RunResult ls = tool("qxlsfileset fs1 f1");
  EXPECT_TRUE(ls.contains("f1                       Unlinked")) << ls.out;
}

// The refusals of change, unlink and list, in the order the checks run.
TEST_F(FilesetTest, ChangeUnlinkAndListRefuseWhatCannotBe)
{
  ASSERT_NO_FATAL_FAILURE(makeLinked());
  const std::string ino = run("stat -c %i /brix/fs1/f1").out.substr(0, run("stat -c %i /brix/fs1/f1").out.size() - 1);
  // A plain directory: its junction form names no fileset's root.
  ASSERT_EQ(run("mkdir /brix/fs1/f1/d && echo ok").out, "ok\n");
  std::string dino = run("stat -c %i /brix/fs1/f1/d").out;
  dino.pop_back();
  struct Case
  {
    std::string line;
    int rc;
    std::string text;
  } cases[] = {
    {"qxchfileset fs1 f1", EINVAL, "-j -t"},
    {"qxchfileset fs1 f1 -j", EINVAL, "-j"},
    {"qxchfileset fs1 f1 -x y", EINVAL, "-x"},
    {"qxchfileset fs1 f1 -j a/b", EINVAL, "Incorrect fileset name 'a/b'."},
    {"qxchfileset fs1 f1 -t " + std::string(256, 'c'), 7, "Comment exceeds maximum length of 256 characters."},
    {"qxchfileset fs1 f1 -j root", EEXIST, "Fileset 'root' already exists."},
    {"qxchfileset fs1 nosuch -j x", ENOENT, "Incorrect fileset name 'nosuch'."},
    {"qxchfileset fs1 -J /KOVA:3/brix/fs1 -j x", 1, "Fileset at '/brix/fs1' cannot be changed."},
    {"qxchfileset fs1 -J /KOVA:" + dino + "/brix/fs1/f1/d -t x", EINVAL,
     "Incorrect fileset junction name '/brix/fs1/f1/d'."},
    {"qxchfileset fs1 f1 -t " + std::string(255, 'c'), 0, "Fileset 'f1' changed."},
    {"qxchfileset fs1 -J /KOVA:" + ino + "/brix/fs1/f1 -t viaJunction", 0, "Fileset 'f1' changed."},
    {"qxunlinkfileset fs1 -J /KOVA:" + dino + "/brix/fs1/f1/d", EINVAL,
     "Incorrect fileset junction name '/brix/fs1/f1/d'."},
    // A junction form that does not parse: "-J" is the name, the form a
    // misplaced word.
    {"qxunlinkfileset fs1 -J /KOVA:0/brix/fs1/f1", EINVAL, "Misplaced or incorrect parameter '/KOVA:0/brix/fs1/f1'."},
    {"qxchfileset fs1 -J /KOVA:0/brix/fs1/f1 -t x", EINVAL, "/KOVA:0/brix/fs1/f1"},
    {"qxunlinkfileset fs1 -J /KOVA:3/brix/fs1", 1, "Fileset at '/brix/fs1' cannot be unlinked."},
    {"qxunlinkfileset fs1 f1 -a", EINVAL, "-a"},
    {"qxunlinkfileset fs1 nosuch", ENOENT, "Incorrect fileset name 'nosuch'."},
    {"qxlsfileset fs1 f1,f1", EINVAL, ""},
    {"qxlsfileset fs1 nosuch", ENOENT, "nosuch                   Invalid"},
    {"qxlsfileset fs1 -s", EINVAL, "-s"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.line);
    RunResult r = tool(c.line);
    EXPECT_EQ(r.rc, c.rc) << r.out;
    EXPECT_TRUE(c.text.empty() || r.contains(c.text)) << r.out;
  }
  RunResult lsL = tool("qxlsfileset fs1 -L");
  EXPECT_TRUE(lsL.contains(" viaJunction\n")) << lsL.out;
  EXPECT_EQ(run("ls /brix/fs1").out, "f1\n");
}

// The debugger patches a junction entry as the block stores it: a sound
// junction's bit taken off and put back, and a junction bit set by
// mistake on an ordinary directory taken off again (the entry's target is
// not looked up among the filesets).  The check then finds nothing and
// the fileset is linked where it was.
TEST_F(FilesetTest, TheDebuggerPatchesAJunctionEntryAsTheBlockStoresIt)
{
  ASSERT_NO_FATAL_FAILURE(makeLinked());
  ASSERT_EQ(run("mkdir /brix/fs1/d && touch /brix/fs1/f1/a && echo ok").out, "ok\n");
  ASSERT_EQ(unmount(), "");
  auto dbfs = [&](const std::string &words) {
    return run("TZ=UTC LANG=C timeout 120 " + TestNode::bin("qxdbfs") + " fs1 " + words + " 2>&1").out;
  };
  // The kind column of the root directory's listing: "D " or "DJ".
  auto kind = [&](const std::string &name) {
    const std::string out = dbfs("lsdir 3");
    std::smatch m;
    return std::regex_search(out, m, std::regex(" (D[J ]) \\[ *[0-9]+\\] \"" + name + "\"\n")) ? m[1].str()
                                                                                           : "none: " + out;
  };
  EXPECT_EQ(kind("f1"), "DJ");
  struct Step
  {
    const char *entry;
    int junction;
    const char *kindAfter;
  } steps[] = {{"f1", 0, "D "}, {"f1", 1, "DJ"}, {"d", 1, "DJ"}, {"d", 0, "D "}};
  for (const Step &st : steps)
  {
    const std::string words = std::string("patch dir 3 ") + st.entry + " isJunction " + std::to_string(st.junction);
    SCOPED_TRACE(words);
    EXPECT_EQ(dbfs(words), std::string("Patching entry ") + st.entry + " in directory 3\nisJunction is " +
                               std::to_string(st.junction) + "\nDir entry successfully modified\n");
    EXPECT_EQ(kind(st.entry), st.kindAfter);
  }
  RunResult check = run("timeout 300 " + TestNode::bin("qxfsck") + " fs1 -n 2>&1");
  EXPECT_EQ(check.rc, 0) << check.out;
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(run("ls -a /brix/fs1/f1 && stat -c %i /brix/fs1/f1/..").out, ".\n..\na\n" + run("stat -c %i /brix/fs1").out);
  RunResult ls = tool("qxlsfileset fs1");
  EXPECT_TRUE(ls.contains("f1                       Linked    /brix/fs1/f1")) << ls.out;
}

// rm -r of a junction takes every file of the fileset, and of a fileset
// linked inside it, and stops at the junctions, which are no directories
// to remove: both filesets stay linked where they were, usable, and the
// check finds nothing.
TEST_F(FilesetTest, RemovingAJunctionRecursivelyEmptiesItsFilesetAndKeepsItLinked)
{
  ASSERT_NO_FATAL_FAILURE(makeLinked());
  ASSERT_EQ(tool("qxcrfileset fs1 f2").rc, 0);
  RunResult ln = tool("qxlinkfileset fs1 f2 -J /brix/fs1/f1/f2");
  ASSERT_EQ(ln.rc, 0) << ln.out;
  ASSERT_EQ(run("mkdir -p /brix/fs1/f1/d/e /brix/fs1/f1/f2/g && echo x > /brix/fs1/f1/d/e/x && "
                "echo y > /brix/fs1/f1/f2/g/y && echo z > /brix/fs1/f1/z && echo ok")
                .out,
            "ok\n");
  const std::string inner = run("stat -c %i /brix/fs1/f1/f2").out;
  for (const char *rm : {"rm -r", "rm -rf"})
  {
    SCOPED_TRACE(rm);
    EXPECT_EQ(run(std::string(rm) + " /brix/fs1/f1 2>&1; echo rc=$?").out,
              "rm: cannot remove '/brix/fs1/f1/f2': Operation not permitted\nrc=1\n");
    EXPECT_EQ(run("ls -aR /brix/fs1").out,
              "/brix/fs1:\n.\n..\nf1\n\n/brix/fs1/f1:\n.\n..\nf2\n\n/brix/fs1/f1/f2:\n.\n..\n");
  }
  EXPECT_EQ(run("stat -c %i /brix/fs1/f1/f2").out, inner);
  EXPECT_EQ(run("stat -c %i /brix/fs1/f1/f2/..").out, run("stat -c %i /brix/fs1/f1").out);
  RunResult ls = tool("qxlsfileset fs1");
  EXPECT_TRUE(ls.contains("f1                       Linked    /brix/fs1/f1 ")) << ls.out;
  EXPECT_TRUE(ls.contains("f2                       Linked    /brix/fs1/f1/f2 ")) << ls.out;
  ASSERT_EQ(run("echo again > /brix/fs1/f1/f2/w && cat /brix/fs1/f1/f2/w").out, "again\n");
  ASSERT_EQ(unmount(), "");
  RunResult check = run("timeout 300 " + TestNode::bin("qxfsck") + " fs1 -n 2>&1");
  EXPECT_EQ(check.rc, 0) << check.out;
  EXPECT_TRUE(check.contains("File system is clean.")) << check.out;
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(run("cat /brix/fs1/f1/f2/w").out, "again\n");
}

// The mount's lookups know the fileset of every directory they find:
// once a fileset is unlinked, nothing more is found from a working
// directory that was inside it, also when every directory there was
// looked up afresh after a remount; ".." of its root led back into the
// junction's fileset while it was linked.
TEST_F(FilesetTest, NothingIsFoundInsideAnUnlinkedFilesetFromAWorkingDirectoryThere)
{
  ASSERT_NO_FATAL_FAILURE(makeLinked());
  ASSERT_EQ(run("mkdir /brix/fs1/f1/d && echo kept > /brix/fs1/f1/d/a && echo ok").out, "ok\n");
  ASSERT_EQ(remount(), "");
  const std::string unlink = "timeout 120 " + TestNode::bin("qxunlinkfileset") + " fs1 f1 >/dev/null 2>&1";
  for (const char *dir : {"/brix/fs1/f1/d", "/brix/fs1/f1"})
  {
    SCOPED_TRACE(dir);
    const RunResult r = run(std::string("cd ") + dir + " && stat -c %i .. >/dev/null && cat " +
                            (std::string(dir) == "/brix/fs1/f1" ? "d/a" : "a") + " && " + unlink +
                            " && echo unlinked && stat -c %n nosuch 2>&1; ls -d nosuch2 2>&1");
    EXPECT_EQ(r.out, "kept\nunlinked\nstat: cannot statx 'nosuch': Stale file handle\n"
                     "ls: cannot access 'nosuch2': Stale file handle\n")
        << console();
    RunResult ln = tool("qxlinkfileset fs1 f1 -J /brix/fs1/f1");
    ASSERT_EQ(ln.rc, 0) << ln.out << console();
    ASSERT_EQ(remount(), "");
  }
  EXPECT_EQ(run("cat /brix/fs1/f1/d/a && stat -c %i /brix/fs1/f1/..").out,
            "kept\n" + run("stat -c %i /brix/fs1").out);
}

// A file of the fileset opened after a remount, every directory on its
// way looked up afresh through the junction: the forced unlink knows it
// for the fileset's and closes its open instance.
TEST_F(FilesetTest, AForcedUnlinkClosesAFileOpenedThroughTheJunctionAfterARemount)
{
  ASSERT_NO_FATAL_FAILURE(makeLinked());
  ASSERT_EQ(run("mkdir /brix/fs1/f1/d && echo open > /brix/fs1/f1/d/a && echo ok").out, "ok\n");
  // A new daemon: no file of fs1 is cached in any form.
  ASSERT_EQ(unmount(), "");
  ASSERT_NO_FATAL_FAILURE(killAndRemount());
  ASSERT_TRUE(startKeeper("/brix/fs1/f1/d/a", "/"));
  EXPECT_EQ(ask("read"), "open\n");
  const std::string dump = "timeout 60 " + TestNode::bin("debugcmdtool") + " dump instances 2>&1";
  EXPECT_TRUE(run(dump).contains("OpenInstance at 0x"));
  RunResult busy = tool("qxunlinkfileset fs1 f1");
  EXPECT_EQ(busy.rc, EBUSY) << busy.out << console();
  RunResult forced = tool("qxunlinkfileset fs1 f1 -f");
  EXPECT_EQ(forced.rc, 0) << forced.out << console();
  EXPECT_EQ(run("ls /brix/fs1").out, "");
  RunResult instances = run(dump);
  EXPECT_TRUE(instances.contains("Open instances in stripe group fs1:")) << instances.out;
  EXPECT_FALSE(instances.contains("OpenInstance at 0x")) << instances.out;
  (void)ask("end");
}

// The daemon's namespace operations two junctions down (f2 linked inside
// f1): files made, linked, renamed and removed there, a directory moved
// deeper, whose ancestors are walked up through both roots' "..";
// nothing renamed or linked across a junction; a junction is no
// directory to replace or to unlink; moved to another directory, a
// junction stays one, with its fileset and files behind it, also after a
// remount, and the check finds the tree sound.
TEST_F(FilesetTest, ChangesTwoJunctionsDownAndAMovedJunctionKeepTheTreeSound)
{
  ASSERT_NO_FATAL_FAILURE(makeLinked());
  ASSERT_EQ(tool("qxcrfileset fs1 f2").rc, 0);
  RunResult ln = tool("qxlinkfileset fs1 f2 -J /brix/fs1/f1/f2");
  ASSERT_EQ(ln.rc, 0) << ln.out << console();
  const std::string f1 = "/brix/fs1/f1", g = f1 + "/f2";
  ASSERT_EQ(run("mkdir -p " + g + "/a/b " + g + "/c/d && dd if=/dev/urandom of=" + g +
                "/a/b/x bs=64k count=4 2>/dev/null && sha256sum " + g +
                "/a/b/x | cut -c1-64 > /var/brix/x.sum && echo ok")
                .out,
            "ok\n");
  const std::string sum = node->readVar("x.sum");
  // rename(2), link(2), unlink(2) and rmdir(2) themselves, each answer a
  // line.
  node->writeVar("tmp/ops.py",
                 "import os, sys\n"
                 "for line in sys.stdin:\n"
                 "    w = line.split()\n"
                 "    try:\n"
                 "        getattr(os, w[0])(*w[1:])\n"
                 "        print('ok')\n"
                 "    except OSError as e:\n"
                 "        print(e.strerror)\n");
  struct Op
  {
    std::string line, answer;
  };
  const Op ops[] = {
    {"rename " + g + "/a/b " + g + "/c/d/b", "ok"},
    {"link " + g + "/c/d/b/x " + g + "/y", "ok"},
    {"rename " + g + "/y " + g + "/a/z", "ok"},
    {"unlink " + g + "/a/z", "ok"},
    {"rename " + g + "/c/d/b/x " + f1 + "/x", "Invalid cross-device link"},
    {"link " + g + "/c/d/b/x " + f1 + "/x", "Invalid cross-device link"},
    {"rename " + g + "/c " + f1 + "/c", "Invalid cross-device link"},
    {"mkdir " + f1 + "/e", "ok"},
    {"rename " + f1 + "/e " + g, "Operation not permitted"},
    {"unlink " + g, "Is a directory"},
    {"rmdir " + g, "Operation not permitted"},
    {"rename " + g + " " + f1 + "/e/f2", "ok"},
  };
  std::string lines, answers;
  for (const Op &o : ops)
  {
    lines += o.line + "\n";
    answers += o.answer + "\n";
  }
  node->writeVar("tmp/ops.in", lines);
  EXPECT_EQ(run("python3 /var/brix/tmp/ops.py < /var/brix/tmp/ops.in 2>&1").out, answers) << console();
  const std::string moved = f1 + "/e/f2";
  EXPECT_EQ(run("ls -a " + f1 + " " + moved + " " + moved + "/a " + moved + "/c/d/b").out,
            f1 + ":\n.\n..\ne\n\n" + moved + ":\n.\n..\na\nc\n\n" + moved + "/a:\n.\n..\n\n" + moved +
              "/c/d/b:\n.\n..\nx\n");
  EXPECT_EQ(run("sha256sum " + moved + "/c/d/b/x | cut -c1-64").out, sum);
  EXPECT_EQ(links(moved + "/c/d/b/x"), "1");
  EXPECT_EQ(run("stat -c %i " + moved + "/..").out, run("stat -c %i " + f1 + "/e").out);
  RunResult ls = tool("qxlsfileset fs1");
  EXPECT_TRUE(ls.contains("f2                       Linked    /brix/fs1/f1/e/f2 ")) << ls.out;
  ASSERT_EQ(remount(), "");
  EXPECT_EQ(run("sha256sum " + moved + "/c/d/b/x | cut -c1-64").out, sum);
  RunResult across = run("ln " + moved + "/c/d/b/x " + f1 + "/e/x 2>&1");
  EXPECT_TRUE(across.contains("Invalid cross-device link")) << across.out;
  EXPECT_EQ(run("mv " + moved + " " + g + " && rmdir " + f1 + "/e && ls -a " + f1 + " && stat -c %i " + g +
                "/..")
                .out,
            ".\n..\nf2\n" + run("stat -c %i " + f1).out);
  ls = tool("qxlsfileset fs1");
  EXPECT_TRUE(ls.contains("f2                       Linked    /brix/fs1/f1/f2 ")) << ls.out;
  ASSERT_EQ(unmount(), "");
  RunResult check = run("timeout 300 " + TestNode::bin("qxfsck") + " fs1 -n 2>&1");
  EXPECT_EQ(check.rc, 0) << check.out;
  EXPECT_TRUE(check.contains("File system is clean.")) << check.out;
  ASSERT_EQ(mount("fs1").rc, 0) << console();
}

// The root of a fileset linked inside another leads up into the fileset
// of its junction: its ".." is the junction's directory, listed and
// stated, also in a snapshot, where it is the snapshot's version of that
// directory; the unlink by the junction's path finds the junction's
// directory from the root's "..", and a link elsewhere makes the new
// junction's directory the root's "..".
TEST_F(FilesetTest, ANestedFilesetsRootLeadsUpIntoTheFilesetOfItsJunction)
{
  ASSERT_NO_FATAL_FAILURE(makeLinked());
  ASSERT_EQ(tool("qxcrfileset fs1 f2").rc, 0);
  RunResult ln = tool("qxlinkfileset fs1 f2 -J /brix/fs1/f1/f2");
  ASSERT_EQ(ln.rc, 0) << ln.out << console();
  ASSERT_EQ(run("mkdir /brix/fs1/f1/d && echo ok").out, "ok\n");
  // The inode number ls -ai shows for "..".
  auto dotdotListed = [&](const std::string &dir) {
    std::istringstream in(run("ls -ai " + dir).out);
    std::string number, name;
    while (in >> number >> name)
      if (name == "..")
        return number + "\n";
    return std::string("no ..");
  };
  const std::string f1 = run("stat -c %i /brix/fs1/f1").out;
  EXPECT_EQ(dotdotListed("/brix/fs1/f1/f2"), f1);
  EXPECT_EQ(run("stat -c %i /brix/fs1/f1/f2/..").out, f1);
  EXPECT_EQ(dotdotListed("/brix/fs1/f1"), run("stat -c %i /brix/fs1").out);
  RunResult snap = tool("qxcrsnapshot fs1 s1");
  ASSERT_EQ(snap.rc, 0) << snap.out << console();
  const std::string s1 = "/brix/fs1/.snapshots/s1";
  EXPECT_EQ(dotdotListed(s1 + "/f1/f2"), run("stat -c %i " + s1 + "/f1").out);
  EXPECT_EQ(run("stat -c %i " + s1 + "/f1/f2/..").out, run("stat -c %i " + s1 + "/f1").out);
  EXPECT_EQ(dotdotListed(s1 + "/f1"), run("stat -c %i " + s1).out);
  RunResult un = tool("qxunlinkfileset fs1 -J /brix/fs1/f1/f2");
  EXPECT_EQ(un.rc, 0) << un.out << console();
  EXPECT_TRUE(un.contains("Fileset 'f2' unlinked.")) << un.out;
  EXPECT_EQ(run("ls /brix/fs1/f1").out, "d\n");
  ln = tool("qxlinkfileset fs1 f2 -J /brix/fs1/f1/d/f2");
  ASSERT_EQ(ln.rc, 0) << ln.out << console();
  EXPECT_EQ(dotdotListed("/brix/fs1/f1/d/f2"), run("stat -c %i /brix/fs1/f1/d").out);
  un = tool("qxunlinkfileset fs1 -J /brix/fs1/f1/d/f2");
  EXPECT_EQ(un.rc, 0) << un.out << console();
  EXPECT_EQ(run("ls -a /brix/fs1/f1/d").out, ".\n..\n");
  // The snapshot still has f2 where it was linked when it was taken.
  EXPECT_EQ(dotdotListed(s1 + "/f1/f2"), run("stat -c %i " + s1 + "/f1").out);
  RunResult del = tool("qxdelsnapshot fs1 s1");
  EXPECT_EQ(del.rc, 0) << del.out << console();
}

// A junction bit on the entry of a directory that roots no fileset is
// damage in the directory: the lookup is an I/O error, not a missing
// name; with the bit taken off again the directory is found as it was.
TEST_F(FilesetTest, AJunctionBitOnADirectoryThatRootsNoFilesetIsAnIOError)
{
  ASSERT_NO_FATAL_FAILURE(makeLinked());
  ASSERT_EQ(run("mkdir /brix/fs1/d && echo kept > /brix/fs1/d/a && echo ok").out, "ok\n");
  auto patch = [&](int junction) {
    EXPECT_EQ(unmount(), "");
    const RunResult r = run("TZ=UTC LANG=C timeout 120 " + TestNode::bin("qxdbfs") +
                            " fs1 patch dir 3 d isJunction " + std::to_string(junction) + " 2>&1");
    EXPECT_TRUE(r.contains("Dir entry successfully modified")) << r.out;
    EXPECT_EQ(mount("fs1").rc, 0) << console();
  };
  ASSERT_NO_FATAL_FAILURE(patch(1));
  EXPECT_EQ(run("stat -c %n /brix/fs1/d 2>&1").out,
            "stat: cannot statx '/brix/fs1/d': Input/output error\n");
  EXPECT_EQ(run("ls /brix/fs1/f1 && cat /brix/fs1/f1/../d/a 2>&1").out,
            "cat: /brix/fs1/f1/../d/a: Input/output error\n");
  ASSERT_NO_FATAL_FAILURE(patch(0));
  EXPECT_EQ(run("cat /brix/fs1/d/a").out, "kept\n");
}

}  // namespace
