// The metadata debugger qxdbfs on the unmounted fs1 of one node: one-shot
// runs and scripted interactive runs through the real tool, its displays
// checked, and the patch command's damage found by the file system check
// as the check names it, then repaired.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "tests/support/FsDamage.h"
#include "tests/support/FsckCmdTest.h"
#include "tests/support/FuseFsTest.h"

namespace {

// The debugger's help, line by line.
const char *const HelpLines[] = {
  "desc                 - display stripe group descriptor",
  "sector d:n           - display sector n on disk d",
  "sector width[1|2|4|8|All] - change word size of sector display",
  "comp d1:n1 d2:n2 [s] - compare s sectors at specified disk addresses",
  "copy d1:n1 d2:n2 [s] - copy s sectors from d1:n1 to d2:n2",
  "edit d:n             - edit contents of sector n on disk d",
  "inode i              - display inode number i",
  "inode d:n            - display inode at sector n on disk d",
  "sinode s i           - display inode number i in snapsot s",
  "vinode i [maxi]      - display valid inodes from i to maxi",
  "svinode s i [maxi]    - display valid inodes from i to maxi in snapshot s",
  "ls i [maxi]          - display summary of valid inodes from i to maxi",
  "sls s i [maxi]       - display summary of valid inodes in snapshot s",
  "lsdir i              - display directory entries stored in inode i",
  "slsdir s i           - display directory entries stored in inode i snap s",
  "ind d:n              - display indirect block at sector n on disk d",
  "data d:n [s]         - display data block at sector n on disk d [s subblocks]",
  "dir d:n              - display directory block at sector n on disk d",
  "log i                - display log file with inode number i",
  "aseg p r s           - display alloc segment s in region r of pool p",
  "asegsum [p][f][l]    - display summary of alloc segments in regions f to l",
  "quota i              - display contents of quota file with inode number i",
  "squota s i           - display contents of snapshot quota file",
  "fileset i            - display contents of fileset i",
  "sfileset s i         - display contents of fileset i in snapshot s",
  "<newline>            - display next item of same type",
  "patch ...            - patch the file system (type \"patch ?\" for details)",
  "spatch s ...         - patch snapshot s",
  "terse [cmd]          - toggle terse mode on/off [then do cmd if specidifed]",
  "quit or q            - exit program",
  "  Keyword entered without value redisplays the last item of the type",
  "  All numbers may be entered in hex by prefixing with '0x'",
};

class DbFSTest : public FsckCmdTest
{
 protected:
  DbFSTest() : FsckCmdTest("dbfs") {}

  // One run of the tool on fs1: the words as its command line, `input`
  // as its standard input.
  RunResult dbfs(const std::string &words, const std::string &input = "")
  {
    std::string cmd = "TZ=UTC LANG=C timeout 120 " + TestNode::bin("qxdbfs") + " fs1 " + words + " 2>&1";
    if (!input.empty())
      cmd = "printf \"" + input + "\" | " + cmd;
    return run(cmd);
  }
  // A file of one link on fs1, fs1 unmounted again: its inode number.
  uint32_t oneLinkFile()
  {
    EXPECT_EQ(mount("fs1").rc, 0) << console();
    EXPECT_EQ(run("echo one > /brix/fs1/one").rc, 0);
    const uint32_t ino = inodeOf("/brix/fs1/one");
    EXPECT_EQ(unmount(), "");
    return ino;
  }
};

// One-shot runs: the root directory's inode in full with a valid checksum,
// and a keyword in capitals answered by the help text, whole.
TEST_F(DbFSTest, OneShotShowsTheRootInodeAndTheHelp)
{
  RunResult r = dbfs("inode 3");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  for (const char *want : {"Inode 3 snap 0 (index 3 in block 0):\n", "  Inode address: ", " status=USERFILE\n",
                           "  owner uid=0 gid=0 mode=040755: drwxr-xr-x\n", "  checksum=0x", "  Disk pointers:\n"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << " in\n" << r.out;
  // The format writes the root directory sealed or marked unchecked.
  EXPECT_TRUE(r.out.find(" is Valid\n") != std::string::npos || r.out.find(" is OVERRIDE\n") != std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" nlink=2\n"), std::string::npos) << r.out;
  // One command: no prompt follows it.
  EXPECT_EQ(r.out.find("Enter command"), std::string::npos) << r.out;

  r = dbfs("INODE 5");
  EXPECT_EQ(r.rc, 0) << r.out;
  std::string help;
  for (const char *l : HelpLines)
    help += std::string(l) + "\n";
  EXPECT_EQ(r.out, help);
}

// A scripted run: the first empty line shows disk 1 sector 1, the width
// word shows it again with every view, a non-numeric token keeps its
// slot, a number alone repeats the current command, compares advance by
// their count, snapshot ids are checked, and the range display refuses
// a first number above the last.
TEST_F(DbFSTest, ScriptedRunKeepsItsCurrentItems)
{
  const std::string script =
      "\\nsector widthAll\\ninode 3\\ninode abc\\n4\\ncomp 1:10 1:10 4\\n\\ncomp 8\\nsvinode 0 5\\n"
      "sinode 0 3\\nterse\\nls 5 2\\nls 3 3\\nbogus\\nq\\n";
  RunResult r = dbfs("", script);
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_NE(r.out.find("Contents of sector 1:1 = 0x1:1, width1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Contents of sector 1:1 = 0x1:1, widthAll\n"), std::string::npos) << r.out;
  EXPECT_EQ(count(r.out, "Inode 3 snap 0 "), 3) << r.out;
  EXPECT_EQ(count(r.out, "Inode 4 snap 0 "), 1) << r.out;
  EXPECT_NE(r.out.find("Comparing 4 sectors at 1:10 = 0x1:A and 1:10 = 0x1:A:\n  All sectors identical\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Comparing 4 sectors at 1:14 = 0x1:E and 1:14 = 0x1:E:\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Comparing 8 sectors at 1:18 = 0x1:12 and 1:18 = 0x1:12:\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Invalid snapid 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("terse mode is now off\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Inode number 5 is out of range\n"), std::string::npos) << r.out;
  // The summary of the root directory: its heading and one line.
  EXPECT_NE(r.out.find("    inode       gen    uid    gid       size"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("        3 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" drwxr-xr-x 2 "), std::string::npos) << r.out;
  // The unknown keyword printed the help, and the prompt names the item.
  EXPECT_NE(r.out.find(HelpLines[0]), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Enter command or null to read next inode.  Type ? for help.\n"), std::string::npos)
      << r.out;
}

// The damage of a link count made with the patch command: shown by the
// debugger with a valid checksum, named by the check as the check names
// it, repaired by -y.  A value that is not a number, or a field the
// command does not know, writes nothing.
TEST_F(DbFSTest, PatchedLinkCountIsFoundAndRepairedByTheCheck)
{
  const uint32_t f = oneLinkFile();
  const std::string ino = std::to_string(f);
  const std::vector<std::string> before = images();
  for (const char *bad : {"link abc", "link", "nosuchfield 3", "cksm beef"})
  {
    RunResult r = dbfs("patch inode " + ino + " " + bad);
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(r.out.find("recomputing"), std::string::npos) << bad << ": " << r.out;
    EXPECT_EQ(changes(before), "") << bad << ": " << r.out;
  }

  RunResult r = dbfs("patch inode " + ino + " link 3");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(r.out, "Changing nlink from 1 to 3\n  recomputing inode's checksum.\n");
  r = dbfs("inode " + ino);
  EXPECT_NE(r.out.find(" nlink=3\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" is Valid\n"), std::string::npos) << r.out;

  ASSERT_NO_FATAL_FAILURE(namedAndRepaired({"File inode " + ino + " has an incorrect link count of 3.\n"},
                                           {"Correct link count? yes\n"}));
}

// The checksum forms: "zero" makes the inode's checksum invalid and the
// display says so; "valid" makes it good again.
TEST_F(DbFSTest, ChecksumPatchIsWrittenAsSet)
{
  const std::string ino = std::to_string(oneLinkFile());
  RunResult r = dbfs("patch inode " + ino + " cksm zero");
  EXPECT_NE(r.out.find("to 0x0\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("recomputing"), std::string::npos) << r.out;
  r = dbfs("inode " + ino);
  EXPECT_NE(r.out.find("  checksum=0x00000000 is INVALID (computed checksum=0x"), std::string::npos) << r.out;
  r = dbfs("patch inode " + ino + " cksm valid");
  r = dbfs("inode " + ino);
  EXPECT_NE(r.out.find(" is Valid\n"), std::string::npos) << r.out;
}

}  // namespace
