// The metadata debugger qxdbfs on the unmounted fs1 of one node: one-shot
// runs and scripted interactive runs through the real tool, its displays
// checked, and the patch command's damage found by the file system check
// as the check names it, then repaired.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <cctype>
#include <regex>
#include <sstream>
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

// On seven disks a typed disk slot is taken, and the disk shown stays the
// default for a sector typed alone; a slot past the last disk falls back
// to that default without a word.
class DbFSSevenDisksTest : public DbFSTest
{
 protected:
  DbFSSevenDisksTest()
  {
    diskBytes = 32LL << 20;
    diskFiles = {"d1", "d2", "d3", "d4", "d5", "d6", "d7"};
    diskDescs = "d1:file;d2:file;d3:file;d4:file;d5:file;d6:file;d7:file";
  }
};

TEST_F(DbFSSevenDisksTest, ATypedDiskSlotStaysTheDefault)
{
  RunResult r = dbfs("", "sector 7:100\\nsector 200\\nsector 99:5\\nsector 3:1\\n\\nq\\n");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  for (const char *shown : {"Contents of sector 7:100 = 0x7:64, ", "Contents of sector 7:200 = 0x7:C8, ",
                            "Contents of sector 7:5 = 0x7:5, ", "Contents of sector 3:1 = 0x3:1, ",
                            "Contents of sector 3:2 = 0x3:2, "})
    EXPECT_NE(r.out.find(shown), std::string::npos) << shown << "\n" << r.out;
  EXPECT_EQ(r.out.find("Contents of sector 1:"), std::string::npos) << r.out;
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

// The inode forms store what their parsers read: decimal values, a
// relative value from the current one, fields as wide as the inode keeps
// them; each reseals the checksum.
TEST_F(DbFSTest, PatchInodeFormsStoreWhatTheirParsersRead)
{
  const std::string ino = std::to_string(oneLinkFile());
  const struct
  {
    const char *words;
    const char *said;
  } cases[] = {
      {"gen 0", " to 0x0\n"},
      {"link 0", "Changing nlink from 1 to 0\n"},
      {"link -1", "Changing nlink from 0 to 65535\n"},
      {"status 9", "Changing file status from USERFILE (1) to INVALID (9)\n"},
      {"maxdatarepl 258", " to 258\n"},
  };
  for (const auto &c : cases)
  {
    const RunResult r = dbfs("patch inode " + ino + " " + c.words);
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << c.words << "\n" << r.out;
    EXPECT_NE(r.out.find("  recomputing inode's checksum.\n"), std::string::npos) << c.words << "\n" << r.out;
  }
  const RunResult r = dbfs("inode " + ino);
  for (const char *want : {" generation=0x0 nlink=65535\n", " status=USERFILE\n", " maxDataReplicas=2\n", " is Valid\n"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  // The map entry form and the data form change nothing.
  const std::string before = diskSums();
  RunResult refused = dbfs("patch imap " + ino + " 2");
  EXPECT_TRUE(refused.contains("Changing imap not supported.\n") || refused.contains(" is not allocated\n"))
      << refused.out;
  refused = dbfs("patch imap " + ino + " 4");
  EXPECT_TRUE(refused.contains("Invalid patch imap value 4\n")) << refused.out;
  // "one\n" is 4 bytes.
  refused = dbfs("patch data " + ino + " 5 1");
  EXPECT_TRUE(refused.contains("Can't modify offset (5) beyond eof (4)\n")) << refused.out;
  EXPECT_EQ(diskSums(), before);
}

// The damage of a link count made with the patch command: shown by the
// debugger with a valid checksum, named by the check as the check names
// it, repaired by -y.  A value that is not a number (hexadecimal or with
// text after it included), or a field the command does not know, writes
// nothing.
TEST_F(DbFSTest, PatchedLinkCountIsFoundAndRepairedByTheCheck)
{
  const uint32_t f = oneLinkFile();
  const std::string ino = std::to_string(f);
  const std::vector<std::string> before = images();
  for (const char *bad : {"link abc", "link", "nosuchfield 3", "cksm beef", "gen 0x10", "link 3x", "link +2k"})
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

// The descriptor: shown whole, and a patch of it written under the
// descriptor mutex and seen by the next run (the version raised by one);
// a bad option writes nothing.
TEST_F(DbFSTest, DescriptorPatchIsWrittenAndShown)
{
  RunResult r = dbfs("desc");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_NE(r.out.find("Contents of stripe group descriptor:\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nFile sizes based on disk parameters\n  File requiring:\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    one level (repl):   "), std::string::npos) << r.out;
  const std::string version = field(r.out, "qxchfsVersion");
  ASSERT_NE(version, "") << r.out;
  EXPECT_NE(r.out.find("metadata files: "), std::string::npos) << r.out;

  const std::vector<std::string> before = images();
  for (const char *bad : {"patch desc", "patch desc nosuch", "patch desc allocsumfile", "patch desc format what 5"})
  {
    r = dbfs(bad);
    EXPECT_EQ(changes(before), "") << bad << ": " << r.out;
  }
  EXPECT_NE(r.out.find("Bad 'what' parameter for patch desc format\n"), std::string::npos) << r.out;

  r = dbfs("patch desc metaunbalanced");
  EXPECT_EQ(r.out, "") << r.out;
  r = dbfs("desc");
  EXPECT_EQ(field(r.out, "qxchfsVersion"), std::to_string(atoi(version.c_str()) + 1)) << r.out;
  // The block map layout is the file system's own: nothing to change,
  // and nothing written.
  const std::vector<std::string> patched = images();
  r = dbfs("patch bmap scatter");
  const std::string bmap = r.out;
  r = dbfs("patch bmap cluster");
  EXPECT_TRUE(bmap == "No allocation map format change necessary\n" ||
              r.out == "No allocation map format change necessary\n")
      << bmap << r.out;
  EXPECT_NE((bmap + r.out).find("Can't change allocation map format: file system in use\n"), std::string::npos)
      << bmap << r.out;
  EXPECT_EQ(changes(patched), "");
}

// The block tree and directories: the root directory listed by inode,
// its block shown by address; a slot of a file's inode set to null
// through 'patch addr', written back in the inode, which the display
// then shows; words that are not addresses write nothing.
TEST_F(DbFSTest, DirectoriesAndAddressPatches)
{
  const std::string ino = std::to_string(oneLinkFile());
  RunResult r = dbfs("lsdir 3");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_NE(r.out.find("Directory for inode 3 snap 0 filesize "), std::string::npos) << r.out;
  const size_t at = r.out.find("  dir block    0: ");
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("one"), std::string::npos) << r.out;
  // The block's address as the listing shows it: "disk:sector".
  std::string addr = r.out.substr(at + 18, r.out.find('\n', at) - at - 18);
  addr = addr.substr(0, addr.find(' '));
  r = dbfs("dir " + addr);
  EXPECT_NE(r.out.find("Directory block starting in sector " + addr + ":\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("RC="), std::string::npos) << r.out;
  r = dbfs("lsdir " + ino);
  EXPECT_NE(r.out.find("Inode " + ino + " snap 0 is not a directory.\n"), std::string::npos) << r.out;

  const std::vector<std::string> before = images();
  for (const char *bad : {" root 0 1:abc", " root 0 nowhere", " 7 0 null", " root 5-2 null", " root 0-100000 null"})
  {
    r = dbfs("patch addr " + ino + bad);
    EXPECT_EQ(r.out.find("Writing"), std::string::npos) << bad << ": " << r.out;
    EXPECT_EQ(changes(before), "") << bad << ": " << r.out;
  }
  r = dbfs("patch addr " + ino + " root 0 null");
  EXPECT_NE(r.out.find("Setting block 0 at level 1 from "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" to -1:-1\nWriting pseudo indirect block in inode\n"), std::string::npos) << r.out;
  r = dbfs("inode " + ino);
  EXPECT_NE(r.out.find("    0: (null)  "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" is Valid\n"), std::string::npos) << r.out;
}

// A file whose last block lies beyond what its inode addresses directly
// has indirect blocks: the inode shows one, and "ind" shows it as the
// file's block of level 1.
TEST_F(DbFSTest, IndirectBlocksOfALargeFileAreShown)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(run("dd if=/dev/zero of=/brix/fs1/big bs=1 count=1 seek=209715200 2>/dev/null && sync").rc, 0);
  const std::string ino = std::to_string(inodeOf("/brix/fs1/big"));
  ASSERT_EQ(unmount(), "");
  RunResult r = dbfs("inode " + ino);
  EXPECT_NE(r.out.find("  indirectionLevel=INDIRECT"), std::string::npos) << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\n    0: ([0-9]+):([0-9]+) "))) << r.out;
  const std::string addr = m[1].str() + ":" + m[2].str();
  r = dbfs("ind " + addr);
  EXPECT_NE(r.out.find("Indirect block starting in sector " + addr + ":\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" inodeNum=" + ino + "\n  indirection level=1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  Data pointers:\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("RC="), std::string::npos) << r.out;
}

// The injector's inode-map menu on a mounted fs1: a state set changes
// this node's map in memory; a state above 3 and an inode outside the map
// are refused.
TEST_F(DbFSTest, InjectorSetsAnInodeMapStateOfAMountedFileSystem)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  const std::string tool = "TZ=UTC LANG=C timeout 120 " + TestNode::bin("infecttool") + " fs1";
  RunResult r = run("printf \"imap\\nset 0x20 3\\nset 0x20 4\\nset 0x7fffffff 1\\nq\\nq\\n\" | " + tool + " 2>&1");
  EXPECT_NE(r.out.find("Inode 32 (index 32 in block 0):\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nInode status: InodeFree\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Invalid inode map state 4: it must be 0 to 3.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Inode 2147483647 lies outside the inode map: nothing changed.\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("it has no inode map here"), std::string::npos) << r.out;
  EXPECT_EQ(run("ls /brix/fs1").rc, 0);
}

// The sector editor: a word changed and written, read back by the next
// run; operands that are absent, not numbers or outside the sector are
// refused; 'quit' writes nothing.  A copy of a sector onto another and a
// compare of the two then agree.
TEST_F(DbFSTest, EditorAndCopyWriteOnlyWhatTheyName)
{
  // A sector of the first disk's free space: past what the file system
  // uses at its start, read first to learn what it holds.
  const std::vector<std::string> before = images();
  RunResult r = dbfs("", "edit 1:900\\nhex 200 1\\ndecimal\\nhex zz 1\\nhex 1fc deadbeef\\nquit\\nq\\n");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("Offset 512 is outside the sector"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("The offset and the new value must both be hexadecimal numbers.\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" to -559038737(0xDEADBEEF) at offset 508(0x1FC)\n"), std::string::npos) << r.out;
  EXPECT_EQ(changes(before), "") << r.out;

  r = dbfs("", "edit 1:900\\ndecimal 6 1\\nwrite\\nsector 1:900\\nq\\n");
  EXPECT_NE(r.out.find(" to 1(0x00000001) at offset 6(0x6)\n"), std::string::npos) << r.out;
  EXPECT_NE(changes(before), "") << r.out;
  r = dbfs("comp 1:900 1:901 1");
  EXPECT_NE(r.out.find("  Mismatch after 0 sectors with mismatch in 1:900 = 0x1:384 and 1:901 = 0x1:385 at byte "),
            std::string::npos)
      << r.out;
  r = dbfs("copy 1:900 1:901 1");
  EXPECT_EQ(r.out.find("RC="), std::string::npos) << r.out;
  r = dbfs("comp 1:900 1:901 1");
  EXPECT_NE(r.out.find("  All sectors identical\n"), std::string::npos) << r.out;
  r = dbfs("copy 1:900 1:901 0");
  EXPECT_NE(r.out.find("Invalid sector count 0"), std::string::npos) << r.out;
}

// The log, segment and quota displays on the unmounted fs1: a log file
// found by the range summary is shown by its own dump, another inode is
// refused; no node has the allocation maps, so a segment display says so.
TEST_F(DbFSTest, LogSegmentAndQuotaDisplays)
{
  RunResult r = dbfs("ls 0 20");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  const size_t at = r.out.find(" logfile");
  ASSERT_NE(at, std::string::npos) << r.out;
  const size_t lineStart = r.out.rfind('\n', at) + 1;
  const int logIno = atoi(r.out.c_str() + lineStart);
  ASSERT_GT(logIno, 3) << r.out;
  r = dbfs("log " + std::to_string(logIno));
  EXPECT_EQ(r.out.find("is not a log file"), std::string::npos) << r.out;
  EXPECT_NE(r.out, "") << r.out;
  r = dbfs("log 3");
  EXPECT_EQ(r.out, "Inode 3 is not a log file\n");
  r = dbfs("aseg 0 0 0");
  EXPECT_EQ(r.out, "No alloc segments available\n");
  r = dbfs("aseg 77");
  EXPECT_EQ(r.out, "Invalid poolId 77\n");
  r = dbfs("", "asegsum 0 0 1\\n\\nq\\n");
  EXPECT_EQ(count(r.out, "AllocSegment Summary for poolId 0 regions 0 to 1\n"), 1) << r.out;
  r = dbfs("quota 3");
  EXPECT_NE(r.out.find("Quota entries for inode 3 snap 0 filesize "), std::string::npos) << r.out;
}

// The dump's shared type sizes, memory-mapping statistics and reserved
// files on a node with fs1 mounted: the daemon and the module were built
// alike, so every size agrees; with no mapped file paged yet the averages
// are 0.0.
TEST_F(DbFSTest, DumpSizesAndMmapStatistics)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  const std::string tool = "timeout 60 " + TestNode::bin("debugcmdtool");
  RunResult r = run(tool + " dump sizes");
  EXPECT_EQ(r.rc, 0) << r.out;
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
    if (r.out.compare(at, 1, "<") != 0 && r.out.compare(at, 1, "=") != 0 && nl > at)
      lines.push_back(r.out.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 22u) << r.out;
  for (size_t i = 0; i < lines.size(); i++)
  {
    EXPECT_EQ(lines[i].rfind(std::to_string(i) + " ", 0), 0u) << lines[i];
    EXPECT_EQ(lines[i].substr(lines[i].size() - 7), " diff 0") << lines[i];
  }
  EXPECT_NE(r.out.find("\n9 FileMetadata daemon "), std::string::npos) << r.out;

  r = run(tool + " dump mmap");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("\nMemory-mapped file statistics:\n\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("             0    Writes\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("           0.0  Average queue length\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  Queue length when more kprocs are started\n"), std::string::npos) << r.out;
  EXPECT_EQ(count(r.out, "\n  "), 26) << r.out;
  // Two pages stored through a shared mapping and synced: the kernel's
  // write-back of each is a page-out buffer, a store, that the figures
  // count (one written into the cache or directly, never both).
  auto figure = [](const std::string &out, const std::string &label) {
    const size_t at = out.find("  " + label + "\n");
    const size_t from = at == std::string::npos ? std::string::npos : out.rfind('\n', at);
    return from == std::string::npos ? -1LL : atoll(out.c_str() + from + 1);
  };
  node->writeVar("tmp/map.py", "import mmap, os\n"
                               "fd = os.open('/brix/fs1/m', os.O_RDWR | os.O_CREAT, 0o644)\n"
                               "os.ftruncate(fd, 8192)\n"
                               "m = mmap.mmap(fd, 8192, flags=mmap.MAP_SHARED)\n"
                               "m[:] = b'x' * 8192\n"
                               "m.flush()\n"
                               "print('synced')\n");
  r = run("python3 /var/brix/tmp/map.py 2>&1");
  ASSERT_EQ(r.out, "synced\n");
  r = run(tool + " dump mmap");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_GE(figure(r.out, "Buf structs processed"), 2) << r.out;
  EXPECT_GE(figure(r.out, "  Writes"), 2) << r.out;
  EXPECT_GE(figure(r.out, "Stores"), 2) << r.out;
  EXPECT_LE(figure(r.out, "Writes done using direct I/O"), figure(r.out, "  Writes")) << r.out;
  EXPECT_EQ(figure(r.out, "Bufs returned with other errors"), 0) << r.out;
  EXPECT_EQ(figure(r.out, "Byte-range token missing errors"), 0) << r.out;

  // The reserved files of the mounted fs1: the header, then the files.
  r = run(tool + " dump llfile");
  EXPECT_EQ(r.rc, 0) << r.out;
  const size_t at = r.out.find("\nLow level Files in stripe group ");
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_GT(r.out.size(), r.out.find('\n', at + 1) + 1) << r.out;
}

// An address off the block grid made with 'patch addr ... leaf 0': the
// check names the inode's bad disk blocks, as it does for the same damage
// made by the test library, and -y repairs it.
TEST_F(DbFSTest, PatchedAddressOffTheGridIsFoundAndRepaired)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(run("dd if=/dev/urandom of=/brix/fs1/f bs=1048576 count=1 2>/dev/null").rc, 0);
  const std::string ino = std::to_string(inodeOf("/brix/fs1/f"));
  ASSERT_EQ(unmount(), "");
  RunResult r = dbfs("inode " + ino);
  const size_t at = r.out.find("    0: ");
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string slot0 = r.out.substr(at + 7, r.out.find(' ', at + 7) - at - 7);
  const size_t colon = slot0.find(':');
  ASSERT_NE(colon, std::string::npos) << slot0;
  const std::string disk = slot0.substr(0, colon);
  const long long sector = atoll(slot0.c_str() + colon + 1);
  r = dbfs("patch addr " + ino + " leaf 0 " + disk + ":" + std::to_string(sector + 1));
  EXPECT_EQ(r.out, "Setting block 0 at level 1 from " + slot0 + " to " + disk + ":" + std::to_string(sector + 1) +
                       "\nWriting pseudo indirect block in inode\n");
  ASSERT_NO_FATAL_FAILURE(namedAndRepaired({"Inode " + ino + " has one or more bad disk blocks.\n",
                                            "Invalidate bad blocks? no\n", "Lost blocks were found.\n"},
                                           {"Invalidate bad blocks? yes\n"}));
}

// A snapshot's inodes: a file changed after the snapshot keeps its old
// inode in the snapshot's inode file, which 'sinode' shows and 'spatch'
// changes there alone; a snapshot id the descriptor does not list finds
// no inode file.
TEST_F(DbFSTest, SnapshotFormsReadAndPatchTheSnapshotsInodeFile)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(run("echo before > /brix/fs1/s").rc, 0);
  const std::string ino = std::to_string(inodeOf("/brix/fs1/s"));
  RunResult r = run("timeout 120 " + TestNode::bin("qxcrsnapshot") + " fs1 snap1 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out;
  ASSERT_EQ(run("echo after-the-snapshot >> /brix/fs1/s").rc, 0);
  ASSERT_EQ(unmount(), "");

  r = dbfs("sinode 1 " + ino);
  EXPECT_NE(r.out.find("Inode " + ino + " snap 1 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  fileSize=7 "), std::string::npos) << r.out;
  r = dbfs("inode " + ino);
  EXPECT_NE(r.out.find("  fileSize=26 "), std::string::npos) << r.out;
  const std::string gen = field(r.out, "generation");

  r = dbfs("spatch 1 inode " + ino + " gen +1");
  EXPECT_NE(r.out.find("Changing generation from "), std::string::npos) << r.out;
  r = dbfs("sinode 1 " + ino);
  EXPECT_NE(r.out.find(" is Valid\n"), std::string::npos) << r.out;
  EXPECT_NE(field(r.out, "generation"), gen) << r.out;
  r = dbfs("inode " + ino);
  EXPECT_EQ(field(r.out, "generation"), gen) << r.out;

  r = dbfs("svinode 9 0 5");
  EXPECT_NE(r.out.find("Failed to locate inode file for snap 9\n"), std::string::npos) << r.out;
  r = dbfs("spatch 0x3 inode " + ino + " gen +1");
  EXPECT_EQ(r.out, "Invalid snapid 0x3\n");
}

// The fileset records: the root fileset shown from the fileset file on
// disk; a missing or non-numeric id shows the help; a patch of a field
// the fileset layer does not know writes nothing.
TEST_F(DbFSTest, FilesetRecordsAreShownAndChecked)
{
  RunResult r = dbfs("fileset 0");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
  EXPECT_NE(r.out, "") << r.out;
  for (const char *help : {"fileset", "fileset abc", "sfileset 1"})
  {
    r = dbfs(help);
    EXPECT_EQ(r.out.rfind(HelpLines[0], 0), 0u) << help << ": " << r.out;
  }
  const std::vector<std::string> before = images();
  r = dbfs("patch fileset 0 nosuchfield 1");
  EXPECT_EQ(changes(before), "") << r.out;
  r = dbfs("patch fileset 0 status");
  EXPECT_NE(r.out.find("patch desc format=x"), std::string::npos) << r.out;
}

// An entry made to name a free inode with 'patch dir': the check names the
// entry and the file it named before, as for the same damage made by the
// test library; -y removes the entry and attaches the file to lost+found.
// A mounted file system is refused.
TEST_F(DbFSTest, PatchedDirectoryEntryIsFoundAndRepaired)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(run("mkdir /brix/fs1/d && echo x > /brix/fs1/d/x && echo y > /brix/fs1/d/y").rc, 0);
  const uint32_t d = inodeOf("/brix/fs1/d");
  const uint32_t x = inodeOf("/brix/fs1/d/x");
  RunResult r = dbfs("patch dir " + std::to_string(d) + " x entryInodeNum " + std::to_string(x + 100));
  EXPECT_NE(r.out.find("The file system is mounted"), std::string::npos) << r.out;
  ASSERT_EQ(unmount(), "");

  const std::vector<std::string> before = images();
  r = dbfs("patch dir " + std::to_string(d) + " nosuch entryInodeNum 5");
  EXPECT_NE(r.out.find("Error querying entry nosuch\n"), std::string::npos) << r.out;
  r = dbfs("patch dir " + std::to_string(d) + " x rename 5");
  EXPECT_NE(r.out.find("unrecognized subcommand rename"), std::string::npos) << r.out;
  EXPECT_EQ(changes(before), "") << r.out;

  const std::string freeIno = std::to_string(x + 100);
  r = dbfs("patch dir " + std::to_string(d) + " x entryInodeNum " + freeIno);
  EXPECT_EQ(r.out, "Patching entry x in directory " + std::to_string(d) + "\ninodeNum is " + freeIno +
                       "\nDir entry successfully modified\n");
  const std::string orphan = "File inode " + std::to_string(x) + " is not referenced by any directory.\n";
  ASSERT_NO_FATAL_FAILURE(namedAndRepaired(
      {"Error in directory inode " + std::to_string(d) + ": ", "DirEntryBad",
       "Directory entry \"x\" is not an allocated inode.\nPatching will delete the directory entry.\n",
       "Remove directory entry? no\n", orphan},
      {"Remove directory entry? yes\n", orphan, "Reattach inode to lost+found? yes\n"}));
}

// The fault injector through its test client: a change stays in the
// image until "commit", which writes the doubled checksum after "cksm"
// and the unchecked mark after any other change; inode 0's commit writes
// nothing; unknown words print the help; the inode map menu needs the
// file system open on this node.
TEST_F(DbFSTest, InjectorMenusChangeOnlyWhatTheyCommit)
{
  const std::string ino = std::to_string(oneLinkFile());
  const std::string tool = "TZ=UTC LANG=C timeout 120 " + TestNode::bin("infecttool") + " fs1";
  const std::vector<std::string> before = images();
  RunResult r = run(tool + " metadata " + ino + " link 3 < /dev/null 2>&1");
  EXPECT_NE(r.out.find("Changing nlink from 1 to 3\n"), std::string::npos) << r.out << console();
  r = run("printf \"metadata 0 fs +4096\\ncommit\\nq\\nfrobnicate 3\\nlog\\ndirectory\\nq\\n\" | " + tool + " 2>&1");
  EXPECT_NE(r.out.find("Changing number of file side from "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Changes to log files not yet implemented\n"), std::string::npos) << r.out;
  EXPECT_GE(count(r.out, " - change metadata information\n"), 2) << r.out;
  EXPECT_EQ(changes(before), "") << r.out;

  r = dbfs("inode " + ino);
  const std::string stored = field(r.out, "checksum");
  ASSERT_EQ(stored.rfind("0x", 0), 0u) << r.out;
  const uint32_t old = static_cast<uint32_t>(strtoul(stored.c_str() + 2, nullptr, 16));
  r = run("printf \"metadata " + ino + " cksm\\ncommit\\nq\\nq\\n\" | " + tool + " 2>&1");
  EXPECT_NE(r.out.find("Changing checksum from "), std::string::npos) << r.out;
  r = dbfs("inode " + ino);
  char doubled[16];
  snprintf(doubled, sizeof doubled, "0x%08X", old * 2);
  EXPECT_NE(r.out.find(std::string("  checksum=") + doubled + " is INVALID"), std::string::npos) << r.out;

  r = run("printf \"metadata " + ino + " fs +4096\\ncommit\\nq\\nq\\n\" | " + tool + " 2>&1");
  r = dbfs("inode " + ino);
  EXPECT_NE(r.out.find(" is OVERRIDE\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  fileSize=4100 "), std::string::npos) << r.out;

  const std::vector<std::string> now = images();
  r = run("printf \"imap\\nset 0x20 3\\nq\\nq\\n\" | " + tool + " 2>&1");
  EXPECT_NE(r.out.find("it has no inode map here"), std::string::npos) << r.out;
  EXPECT_EQ(changes(now), "") << r.out;
}

// The injector's data and address menus: a pattern written into a file's
// block on "commit" and read back through a mount; an offset past the end
// refused; an address set to null in the inode on "commit"; ranges and
// kinds the file cannot take refused, with nothing written.
TEST_F(DbFSTest, InjectorDataAndAddressMenus)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(run("head -c 100 /dev/zero | tr \"\\\\000\" x > /brix/fs1/h").rc, 0);
  const std::string ino = std::to_string(inodeOf("/brix/fs1/h"));
  ASSERT_EQ(unmount(), "");
  const std::string tool = "TZ=UTC LANG=C timeout 120 " + TestNode::bin("infecttool") + " fs1";

  const std::vector<std::string> before = images();
  RunResult r = run("printf \"data " + ino + " 101 1\\n100 1\\nshow\\nq\\nblockAddr " + ino +
                    " ind 0-0 null\\ndata 5-2 1:10\\nquit\\nq\\n\" | " + tool + " 2>&1");
  EXPECT_NE(r.out.find("Trying to modify beyond eof\n"), std::string::npos) << r.out << console();
  EXPECT_NE(r.out.find("Changing data at 100 to 0's for 1 bytes\nblock 0:0, len 1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Inode indirection level is not indirect\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Bad block number range specified\n"), std::string::npos) << r.out;
  EXPECT_EQ(changes(before), "") << r.out;

  r = run("printf \"data " + ino + " 0 5 ab\\nshow\\ncommit\\nq\\nq\\n\" | " + tool + " 2>&1");
  EXPECT_NE(r.out.find("Changing data at 0 to ab for 5 bytes\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("*ababax"), std::string::npos) << r.out;
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(run("head -c 7 /brix/fs1/h").out, "ababaxx");
  ASSERT_EQ(unmount(), "");

  r = run("printf \"blockAddr " + ino + " data 0-0 null\\ncommit\\nquit\\nq\\n\" | " + tool + " 2>&1");
  EXPECT_EQ(r.out.find("RC="), std::string::npos) << r.out;
  r = dbfs("inode " + ino);
  EXPECT_NE(r.out.find("    0: (null)  "), std::string::npos) << r.out;
  // The address menu writes the inode as it made it: no checksum update.
  EXPECT_NE(r.out.find(" is INVALID "), std::string::npos) << r.out;
}

// "resetstats" records when it ran: the file system dump says so after it,
// and shows the mounted fs1.
TEST_F(DbFSTest, ResetStatsRecordsItsTime)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  const std::string tool = "timeout 60 " + TestNode::bin("debugcmdtool");
  RunResult r = run(tool + " dump fs");
  EXPECT_NE(r.out.find("[statistics never reset]\n"), std::string::npos) << r.out;
  r = run(tool + " resetstats");
  EXPECT_EQ(r.rc, 0) << r.out;
  r = run(tool + " dump fs");
  EXPECT_NE(r.out.find("[statistics last reset at "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[statistics never reset]"), std::string::npos) << r.out;
  // The layer's dump: its header, then fs1 with its mounted file system.
  const size_t at = r.out.find("\nFilesystem dump:\n");
  ASSERT_NE(at, std::string::npos) << r.out;
  const size_t sg = r.out.find("\nStripe group: Id ", at);
  ASSERT_NE(sg, std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" name fs1\n  Full block size ", sg), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("FileSystem object at 0x", sg), std::string::npos) << r.out;
}

// The debug command's error-log words write their entries into the
// system log: the specific one alone, and the pair under one tag.
TEST_F(DbFSTest, TheDebugCommandWritesTestErrorLogEntries)
{
  captureSyslog();
  const std::string tool = "timeout 60 " + TestNode::bin("debugcmdtool");
  EXPECT_EQ(run(tool + " test errlog specific").rc, 0);
  EXPECT_EQ(run(tool + " test errlog pair").rc, 0);
  auto log = [&] { return node->readVar("syslog.txt"); };
  EXPECT_TRUE(eventually([&] {
    const std::string l = log();
    return l.find("Invalid disk data structure.  Error code 101.") != std::string::npos &&
           l.find("testspecific") != std::string::npos &&
           l.find("Invalid disk data structure.  Error code 102.") != std::string::npos &&
           l.find("testpair") != std::string::npos;
  })) << log();
}

// The file system words of the debug command on a mounted fs1: the root
// directory is no log file to move; its kernel node forgotten; then the
// file system panics here with the reason given, and the daemon stays.
TEST_F(DbFSTest, TheDebugCommandsFileSystemWords)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  const std::string tool = "timeout 60 " + TestNode::bin("debugcmdtool");
  RunResult r = run(tool + " test movemetainode fs1 3");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "moveMetaInode returns 2.\n");
  r = run(tool + " test kxivo fs1 3");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out.rfind("kxInvalidateOSNode returns ", 0), 0u) << r.out;
  r = run(tool + " test stealbuf fs1 3 1");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out.rfind("StealBuffersForTest returns ", 0), 0u) << r.out;
  // A lock taken by "lockfile" stays until "unlockfile" gives it back;
  // an unlock of a mode it does not hold is refused.
  ASSERT_EQ(run("echo x > /brix/fs1/locked && cat /brix/fs1/locked").rc, 0);
  std::string ino = run("stat -c %i /brix/fs1/locked").out;
  ino.erase(ino.find_last_not_of('\n') + 1);
  EXPECT_EQ(run(tool + " test lockfile fs1 " + ino + " xw").out,
            "invalid lock mode 'xw' (must be ro, rf, rs, wo, or wf).\n");
  EXPECT_EQ(run(tool + " test lockfile fs1 " + ino).out, "usage: lockfile sgName inodeNum lm.\n");
  r = run(tool + " test lockfile fs1 " + ino + " ro");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out.rfind("LockFile returned lock rc 0 ofP 0x", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(" lm 4\n"), std::string::npos) << r.out;
  EXPECT_EQ(run(tool + " test unlockfile fs1 " + ino + " wf").out,
            "inode " + ino + " holds no lock in mode 28 from lockfile.\n");
  r = run(tool + " test unlockfile fs1 " + ino + " ro");
  EXPECT_EQ(r.out.rfind("Unlocking file @0x", 0), 0u) << r.out;
  EXPECT_EQ(run(tool + " test unlockfile fs1 " + ino + " ro").out,
            "inode " + ino + " holds no lock in mode 4 from lockfile.\n");
  EXPECT_EQ(run("cat /brix/fs1/locked").out, "x\n");
  // "sgcmd": the lookup shown; the inode map rebuilt on the manager.
  r = run(tool + " test sgcmd fs1");
  EXPECT_EQ(r.rc, 22);
  EXPECT_EQ(r.out, "missing or invalid parameters. 1 parameters out of 2\n  Usage: test sgcmd sgName cmd\n"
                   "          ... reinitialloc\nUnrecognized command: test sgcmd fs1\n");
  r = run(tool + " test sgcmd fs1 frob");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out.rfind("sg fs1 found, cmd frob sgP 0x", 0), 0u) << r.out;
  r = run(tool + " test sgcmd fs1 reinitialloc");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out.rfind("sg fs1 found, cmd reinitialloc sgP 0x", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find("reinitAllocMaps returns"), std::string::npos) << r.out;
  EXPECT_EQ(run("ls /brix/fs1/locked").rc, 0);
  // A device that is no disk: the read's error, and the daemon stays.
  r = run(tool + " test readdesc nosuchdisk");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out.rfind("reading descriptor from nosuchdisk ...\nerror ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(" trying to read descriptor.\n"), std::string::npos) << r.out;
  r = run(tool + " test panic fs1 5");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(eventually([&] {
    return console().find("File System fs1 unmounted by the system with return code 777 reason code 5") !=
           std::string::npos;
  })) << console();
  EXPECT_EQ(run(tool + " dump version").rc, 0);
}

// "setattr" and "getattr" on a file of fs1: pairs set, a missing key
// named, "~" removes; lists that are not one to three keys, a free inode
// and an unknown file system are refused without a change.
TEST_F(DbFSTest, TheDebugCommandSetsAndShowsAFilesAttributes)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  const std::string tool = "timeout 60 " + TestNode::bin("debugcmdtool");
  ASSERT_EQ(run("echo x > /brix/fs1/attrs").rc, 0);
  std::string ino = run("stat -c %i /brix/fs1/attrs").out;
  ino.erase(ino.find_last_not_of('\n') + 1);
  const std::string file = " fs1 " + ino + " ";
  RunResult r = run(tool + " test setattr" + file + "color=blue,size=12");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "setAttrs returns error 0 n 2\n");
  r = run(tool + " test getattr" + file + "size,shape,color");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "  key 'size': len 2, value '12'\n  key 'shape': no such attribute set\n"
                   "  key 'color': len 4, value 'blue'\n");
  EXPECT_EQ(run(tool + " test setattr" + file + "color=~").out, "setAttrs returns error 0 n 1\n");
  EXPECT_EQ(run(tool + " test getattr" + file + "color,size").out,
            "  key 'color': no such attribute set\n  key 'size': len 2, value '12'\n");
  const struct
  {
    const char *args;
    const char *said;
  } kRefused[] = {
    {"test getattr fs1", "missing or invalid parameters.\n"},
    {"test getattr fs1 -3 a", "missing or invalid parameters.\n"},
    {"test getattr fs1 %I a,b,c,d", "at most 3 keys.\n"},
    {"test getattr fs1 %I a,,b", "empty key in the list.\n"},
    {"test setattr fs1 %I a=1,b", "no key=value in 'b'.\n"},
    {"test setattr fs1 %I =1", "no key=value in '=1'.\n"},
    {"test setattr nosuchfs %I a=1", "stripe group \"nosuchfs\" not found (err "},
    {"test setattr fs1 999999 a=1", "error "},
  };
  for (const auto &c : kRefused)
  {
    std::string args = c.args;
    if (size_t at = args.find("%I"); at != std::string::npos)
      args.replace(at, 2, ino);
    r = run(tool + " " + args);
    EXPECT_EQ(r.rc, 22) << args;
    EXPECT_EQ(r.out.rfind(c.said, 0), 0u) << args << ": " << r.out;
    EXPECT_NE(r.out.find("Unrecognized command: " + args + "\n"), std::string::npos) << r.out;
  }
  EXPECT_EQ(run(tool + " test getattr" + file + "size").out, "  key 'size': len 2, value '12'\n");
  EXPECT_EQ(run("cat /brix/fs1/attrs").out, "x\n");
  EXPECT_EQ(run(tool + " dump version").rc, 0);
}

// The ACL data file words: nothing to reach before fs1 is mounted; then
// an image that is no ACL refused by the store, a record that is not
// there refused by the read, bad references refused by the command, and
// the collection run on this node, the manager.
TEST_F(DbFSTest, TheDebugCommandsAclWords)
{
  const std::string tool = "timeout 60 " + TestNode::bin("debugcmdtool");
  RunResult r = run(tool + " test getacl fs1 1");
  EXPECT_EQ(r.rc, 22);
  EXPECT_EQ(r.out.rfind("no ACL file for SG \"fs1\".\n", 0), 0u) << r.out;
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  r = run(tool + " test setacl fs1 notAnAcl");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "storeAcl returns error 22\n");
  r = run(tool + " test getacl fs1 0");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "retrieveAcl returns error 214\n");
  r = run(tool + " test collectacl fs1");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "ACL garbage collection completed successfully\n");
  for (const char *bad : {"test getacl fs1", "test getacl fs1 -1", "test getacl fs1 4294967296", "test getacl fs1 1x",
                          "test setacl fs1", "test collectacl"})
  {
    r = run(tool + " " + bad);
    EXPECT_EQ(r.rc, 22) << bad;
    EXPECT_EQ(r.out, std::string("missing or invalid parameters.\nUnrecognized command: ") + bad + "\n") << bad;
  }
  r = run(tool + " test collectacl nosuchfs");
  EXPECT_EQ(r.rc, 22);
  EXPECT_EQ(r.out.rfind("stripe group \"nosuchfs\" not found (err ", 0), 0u) << r.out;
  EXPECT_EQ(run(tool + " dump version").rc, 0);
}

// "runperm": a kind's admission held on fs1 makes a kind it refuses get
// the refusal meanwhile, and the same kind runs once it is given back;
// a kind, a file system or a time that is not one is refused at once.
TEST_F(DbFSTest, TheDebugCommandHoldsARunPermission)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  const std::string tool = "timeout 120 " + TestNode::bin("debugcmdtool");
  RunResult r = run(tool + " test runperm fs1 qxdf 0");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "Permission to run received.  Sleeping for 0.\nReleasing run permission.\n");
  EXPECT_EQ(run(tool + " test runperm fs1 qxfsck -o 0").out,
            "Permission to run received.  Sleeping for 0.\nReleasing run permission.\n");
  const std::string syntax =
    "Syntax: test runperm sgName whoAmISupposedToBe [sleepTime]\nFor example: test runperm sg0 qxadddisk 5\n";
  const struct
  {
    const char *args;
    std::string said;
  } kRefused[] = {
    {"fs1", syntax},
    {"fs1 qxdf 1 2", syntax},
    {"fs1 qxnothing 1", "Invalid whoAmISupposedToBe 'qxnothing'\n"},
    {"nosuchfs qxdf", "Invalid stripe group name 'nosuchfs'\n"},
    {"fs1 qxdf -1", "Invalid sleepTime '-1' (0 ... 86400 seconds)\n"},
    {"fs1 qxdf 86401", "Invalid sleepTime '86401' (0 ... 86400 seconds)\n"},
    {"fs1 qxdf 5s", "Invalid sleepTime '5s' (0 ... 86400 seconds)\n"},
  };
  for (const auto &c : kRefused)
  {
    r = run(tool + " test runperm " + c.args);
    EXPECT_EQ(r.rc, 0) << c.args;
    EXPECT_EQ(r.out, c.said) << c.args;
  }
  // A restore refuses every other kind while it runs.
  node->exec("sh -c '" + tool + " test runperm fs1 qxrestorefs 45 >/var/brix/runperm.out 2>&1 &'");
  ASSERT_TRUE(eventually([&] { return node->readVar("runperm.out").find("Sleeping for 45.\n") != std::string::npos; }))
    << node->readVar("runperm.out");
  r = run(tool + " test runperm fs1 qxdf 0");
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find("Permission to run refused.  errno=16.\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("received"), std::string::npos) << r.out;
  ASSERT_TRUE(eventually([&] { return node->readVar("runperm.out").find("Releasing run permission.\n") != std::string::npos; },
                         std::chrono::milliseconds(120000)))
    << node->readVar("runperm.out");
  EXPECT_EQ(run(tool + " test runperm fs1 qxdf 0").out,
            "Permission to run received.  Sleeping for 0.\nReleasing run permission.\n");
}

// "traverse" on one node: no tokens are in use there, so no token class
// to walk, mounted or not.
TEST_F(DbFSTest, TheDebugCommandHasNoTokensToTraverseOnOneNode)
{
  const std::string tool = "timeout 60 " + TestNode::bin("debugcmdtool");
  const std::string none = "no token class for SG \"fs1\".\nUnrecognized command: test traverse fs1\n";
  RunResult r = run(tool + " test traverse fs1");
  EXPECT_EQ(r.rc, 22);
  EXPECT_EQ(r.out, none);
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(run("echo t > /brix/fs1/tokens && cat /brix/fs1/tokens").out, "t\n");
  EXPECT_EQ(run(tool + " test traverse fs1").out, none);
  EXPECT_EQ(run(tool + " test traverse").out, "missing or invalid parameters.\nUnrecognized command: test traverse\n");
  r = run(tool + " test traverse nosuchfs");
  EXPECT_EQ(r.rc, 22);
  EXPECT_EQ(r.out.rfind("stripe group \"nosuchfs\" not found (err ", 0), 0u) << r.out;
}

// "tokenperf" (test trees): all five fields or its syntax; on one node no
// token is ever asked, mounted or not.
TEST_F(DbFSTest, TheTokenTimingWordNeedsItsFieldsAndATokenDomain)
{
  const std::string tool = "timeout 60 " + TestNode::bin("debugcmdtool");
#ifndef KOVA_TEST_HOOKS
  // The word is one of the test trees': a daemon without their hooks
  // lists it in the help and refuses it.
  const RunResult refused = run(tool + " test tokenperf 2 fs1 10 i same");
  EXPECT_EQ(refused.out.rfind("invalid test command.\n", 0), 0u) << refused.out;
  GTEST_SKIP() << "the timing word exists in test trees only";
#endif
  const std::string syntax =
    "Syntax:\nbrixadm test tokenperf nThreads sgname nTokens tokenType (same|new)\nWhere:\n"
    "nThreads  - number of threads to start\nsgname    - a stripe group name like 'esh0'\n"
    "nTokens   - number of token to acquire\ntokenType - i for inode token\n            m for mnode token\n"
    "            b for byte range token\nsame      - get the same token every time\n"
    "new       - get new token every time\n";
  for (const auto &[args, scanned] : std::vector<std::pair<std::string, int>>{
         {"x", 0}, {"2", 1}, {"2 fs1", 2}, {"2 fs1 10", 3}, {"2 fs1 10 i", 4}, {"2 fs1 x i same", 2}})
  {
    RunResult r = run(tool + " test tokenperf " + args);
    EXPECT_EQ(r.rc, 22) << args;
    EXPECT_EQ(r.out, "missing or invalid parameters. " + std::to_string(scanned) + " parameters out of 5\n" +
                       syntax + "Unrecognized command: test tokenperf " + args + "\n")
      << args;
  }
  for (const char *args : {"0 fs1 10 i same", "257 fs1 10 i same", "2 fs1 0 i same", "2 fs1 1000001 b new"})
  {
    RunResult r = run(tool + " test tokenperf " + args);
    EXPECT_EQ(r.rc, 22) << args;
    EXPECT_EQ(r.out, std::string("nThreads must be 1 to 256 and nTokens 1 to 1000000.\n") +
                       "Unrecognized command: test tokenperf " + args + "\n");
  }
  RunResult r = run(tool + " test tokenperf 2 nosuchfs 10 i same");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "stripe group \"nosuchfs\" not found.\n");
  EXPECT_EQ(run(tool + " test tokenperf 2 fs1 10 i same").out, "no token class for SG \"fs1\".\n");
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  r = run(tool + " test tokenperf 2 fs1 10 b new");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "no token class for SG \"fs1\".\n");
}

// "steal": a cached closed file leaves the cache at once and reads back
// the same; one no longer cached says so; one held open stays (16).
TEST_F(DbFSTest, TheDebugCommandStealsACachedFile)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  const std::string tool = "timeout 60 " + TestNode::bin("debugcmdtool");
  ASSERT_EQ(run("echo s > /brix/fs1/stolen && cat /brix/fs1/stolen").out, "s\n");
  std::string ino = run("stat -c %i /brix/fs1/stolen").out;
  ino.erase(ino.find_last_not_of('\n') + 1);
  RunResult r = run(tool + " test steal fs1 " + ino);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "StealOpenFile returns 0.\n");
  // Its entry gone (2) or left unbound (56).
  r = run(tool + " test steal fs1 0:" + ino);
  EXPECT_TRUE(r.out == "StealOpenFile returns 2.\n" || r.out == "StealOpenFile returns 56.\n") << r.out;
  EXPECT_EQ(run("cat /brix/fs1/stolen").out, "s\n");
  EXPECT_EQ(run(tool + " test steal fs1 " + ino + " statcache").out, "StealOpenFile returns 0.\n");
  EXPECT_EQ(run("cat /brix/fs1/stolen").out, "s\n");
  // The holder is the shell itself, become the sleep with the file open.
  node->exec("sh -c 'exec 3</brix/fs1/stolen; echo $$ >/var/brix/steal.pid; exec sleep 60' >/dev/null 2>&1 &");
  ASSERT_TRUE(eventually([&] { return !node->readVar("steal.pid").empty(); }));
  EXPECT_EQ(run(tool + " test steal fs1 " + ino).out, "StealOpenFile returns 16.\n");
  EXPECT_EQ(run("cat /brix/fs1/stolen").out, "s\n");
  for (const char *bad : {"test steal fs1", "test steal fs1 -4", "test steal fs1 x"})
  {
    r = run(tool + " " + bad);
    EXPECT_EQ(r.rc, 22) << bad;
    EXPECT_EQ(r.out, "missing stripe group name and/or inode number\n"
                     "  Usage: test steal sgname [snapid:]inodenum [statcache]\n")
      << bad;
  }
  r = run(tool + " test steal nosuchfs 3");
  EXPECT_EQ(r.rc, 22);
  EXPECT_EQ(r.out, "stripe group \"nosuchfs\" not found.\n");
  node->exec("kill $(cat /var/brix/steal.pid)");
}

// The layer's global lines come in their order, before the prefetch dumps
// and the stripe groups; "resetstats" zeroes the steal, cleaner and stat
// cache counters and leaves the limits and the create reuse count.
TEST_F(DbFSTest, TheFileSystemDumpsGlobalLinesAndTheirReset)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(run("cd /brix/fs1 && for i in 1 2 3 4 5 6; do echo $i > f$i; done && cat f* > /dev/null && ls -l > /dev/null"
                " && sync").rc,
            0);
  const std::string tool = "timeout 60 " + TestNode::bin("debugcmdtool");
  const std::string before = run(tool + " dump fs").out;
  const char *const order[] = {
    "\nFilesystem dump:\n  UMALLOC limits:\n    bufferDescLimit ", "\n    fileCacheLimit ", "\n    statCacheLimit ",
    "\n    diskAddrBuffLimit ", "\n\n    buffDescMem      ", "\n    allocSegmentMem  ", " =  10000 * ",
    "\n    statCacheMem     ", "\n    fileCacheMem     ",
    " bytes (inode size 512)\n                               = ",
    " bytes (inode size 4096)\n                                 (openFileMemSize = ", "\n    diskAddrBufMem   ",
    "\n    otherMem         ", "\n    mdTemp mem       ", "\n  OpenFile counts: total created ",
    "\n    cached ", ", eff limit ", "\n  fileCacheMemUsed ", "\n    stats: steals ",
    "\n      dirty steal details: inodeDirty ", ", loggedUpdates ", ", dataStale ", "\n      create cached file reuse ",
    "\n  OpenFile cleaner stats:\n    last dirty steals ", "\n    clean files moved to clean1 ",
    "\n    dirty files moved to clean1 ", "\n  Current/max background file deletion threads: ",
    "\n  StatCache counts: total created ", "\n    cached ", "\n    stats: inserts ",
    "\n    DiskAddrBuff compact: inval ", " no ptrs ", " compl ", " complX ", "\n                  expand: inval ",
    " no ptrs ", " compl ", " complX ", "\n  BufferDesc counts: total created ", "\n    cached ", "\n  indBlockDesc counts: total created ",
    "\n  syncRequested ", "\n  syncIteration ", "\n  dirtyListHeadP 0x", "\n  numBufsOnDirtyList[0 1] = [",
    "\n  nCleanerThreads ", "\n  dirtyBufPctLimit ", "\n  lastSyncRequestTime ", "\n  smoothedSyncInterval ",
    "\n  becomeCleaner calls ", "\n  moreCleaningNeeded calls ", "\n    returned over threshhold ",
    "\n    returned none dirty ", "\n    returned sync running ", "\n    returned behind ",
    "\n  doneListHeadP 0x", "\n  wbListHeadP 0x", "\n  gblPrefetchThreadWaitList: headP 0x",
    "\n  nPrefetchThreads: waiting ", "\n  lastWasWB ", "\n  AllocRegionHTP 0x", "\n  InodeAllocHTP 0x",
    "\n  BufferHTP 0x", " IndBlockHTP 0x", "  FilesetHTP 0x", " \n  stolenFlushVersion ",
    "\nStripe group: Id ", "\n  FileSystem object at 0x", "\n    Inodes: Limit ", "\n    syncNextTicket ",
    "\n    openFileHeadP 0x", "\n    estFullBlockReadTime ", "\n    aclDataFileP 0x", "\n    dataBytesPerAclBlock ",
    "\n    Prefetch buffers: desired ", "\n    nActiveInstances ", "\n    targetMaxVersionNumber ",
    "\n    ineligibleInstList: headP 0x", "\n    aboveTargetInstList: headP 0x",
    "\n    belowTargetInstList: headP 0x", "\n  nextStealTime ", "\n  lastSyncLSN 0x",
    "\n  Read/write counts: pmonBytesRead ", "\n                     pmonReads ",
    "\n  Unflushed data writes: files "};
  size_t at = 0;
  for (const char *text : order)
  {
    const size_t next = before.find(text, at);
    ASSERT_NE(next, std::string::npos) << "\"" << text << "\" after " << at << " in\n" << before;
    at = next + 1;
  }
  // One line of the dump that begins with `prefix`, whole.
  auto line = [](const std::string &d, const std::string &prefix) {
    const size_t p = d.find("\n" + prefix);
    return p == std::string::npos ? std::string() : d.substr(p + 1, d.find('\n', p + 1) - p - 1);
  };
  // A file compacted into the stat cache and expanded from it again
  // counts once in each disk-address buffer line.
  const std::string compactLine = "    DiskAddrBuff compact: ";
  const std::string expandLine = "                  expand: ";
  auto total = [&](const std::string &d, const std::string &prefix) {
    std::istringstream in(line(d, prefix).substr(prefix.size()));
    std::string w;
    int sum = 0, n = 0;
    while (in >> w)
      if (!w.empty() && std::isdigit(static_cast<unsigned char>(w[0])))
        sum += std::stoi(w), n++;
    return n == 4 ? sum : -1;
  };
  std::string ino = run("stat -c %i /brix/fs1/f1").out;
  ino.erase(ino.find_last_not_of('\n') + 1);
  const int compacts = total(before, compactLine), expands = total(before, expandLine);
  ASSERT_GE(compacts, 0) << before;
  ASSERT_GE(expands, 0) << before;
  ASSERT_EQ(run(tool + " test steal fs1 " + ino + " statcache").out, "StealOpenFile returns 0.\n");
  const std::string compacted = run(tool + " dump fs").out;
  EXPECT_EQ(total(compacted, compactLine), compacts + 1) << compacted;
  ASSERT_EQ(run("cat /brix/fs1/f1").out, "1\n");
  const std::string expanded = run(tool + " dump fs").out;
  EXPECT_EQ(total(expanded, compactLine), compacts + 1) << expanded;
  EXPECT_EQ(total(expanded, expandLine), expands + 1) << expanded;
  ASSERT_EQ(run(tool + " resetstats").rc, 0);
  const std::string after = run(tool + " dump fs").out;
  EXPECT_EQ(line(after, compactLine), line(expanded, compactLine)) << after;
  EXPECT_EQ(line(after, expandLine), line(expanded, expandLine)) << after;
  for (const char *zero :
       {"    stats: steals 0 (clean 0, dirty 0)",
        "      dirty steal details: inodeDirty 0, loggedUpdates 0, indDirty 0, indUpdates 0, dataDirty 0, dataStale 0",
        "    last dirty steals 0 totalFileCleaners 0", "    clean files moved to clean1 0 to clean2 0",
        "    dirty files moved to clean1 0 to clean2 0"})
    EXPECT_EQ(line(after, zero), zero) << after;
  // The file system's read and write counts: some before, none after.
  const std::string counts = "  Read/write counts: pmonBytesRead 0 pmonBytesWritten 0 pmonBytesCache 0";
  const std::string ops = "                     pmonReads 0 pmonWrites 0";
  EXPECT_NE(line(before, counts.substr(0, 34)) + line(before, ops.substr(0, 31)), counts + ops) << before;
  EXPECT_EQ(line(after, counts.substr(0, 34)), counts) << after;
  EXPECT_EQ(line(after, ops.substr(0, 31)), ops) << after;
  // No NFS instance holds state here: the "vcm" dump shows the mounted
  // file system's header alone, for every inode or for one.
  EXPECT_EQ(run(tool + " dump vcm").out, "Stripe group fs1:\n");
  EXPECT_EQ(run(tool + " dump vcm 3").out, "Inode 3, stripe group fs1:\n");
  for (const char *kept : {"    bufferDescLimit ", "    fileCacheLimit ", "    statCacheLimit ", "    buffDescMem ",
                           "    fileCacheMem ", "      create cached file reuse ", "  dirtyBufPctLimit "})
  {
    EXPECT_FALSE(line(before, kept).empty()) << kept;
    EXPECT_EQ(line(after, kept), line(before, kept)) << kept;
  }
}

// The debug command's fileset, repair and lock timing words: the fileset
// file unreachable before fs1 is mounted, then its records printed and
// the root fileset found; a file repaired; a file's lock timed through
// the cache, the lock object, its mutex and a bare loop, and exclusively.
TEST_F(DbFSTest, TheDebugCommandsFilesetRepairAndLockTimingWords)
{
  const std::string tool = "timeout 60 " + TestNode::bin("debugcmdtool");
  RunResult r = run(tool + " test fileset fs1 show");
  EXPECT_EQ(r.rc, 0);
  const std::regex found("^sg fs1 found, sgP 0x[0-9A-F]+\n");
  EXPECT_TRUE(std::regex_search(r.out, found)) << r.out;
  EXPECT_NE(r.out.find("\nFilesystem fs1 is not open or filesets not enabled, can't examine filesets.\n"),
            std::string::npos)
      << r.out;
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  r = run(tool + " test fileset fs1 show");
  EXPECT_EQ(r.rc, 0);
  EXPECT_TRUE(std::regex_search(r.out, found)) << r.out;
  EXPECT_NE(r.out.find("\nRecord# 0 "), std::string::npos) << r.out;
  r = run(tool + " test fileset fs1 findfileset 0");
  EXPECT_EQ(r.rc, 0);
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("\nfindFilesetById: err 0 filesetId 0 snapId 0 filesetP 0x[0-9A-F]+\n\n  Fileset: ")))
      << r.out;
  EXPECT_NE(r.out.find("    id 0 rootInode "), std::string::npos) << r.out;
  r = run(tool + " test fileset fs1 findfileset 5");
  EXPECT_NE(r.out.find("\nfindFilesetById: err "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Fileset: "), std::string::npos) << r.out;
  r = run(tool + " test fileset fs1 frob");
  EXPECT_EQ(r.rc, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex("sg fs1 found, sgP 0x[0-9A-F]+\n"))) << r.out;

  ASSERT_EQ(run("echo x > /brix/fs1/timed && cat /brix/fs1/timed").rc, 0);
  std::string ino = run("stat -c %i /brix/fs1/timed").out;
  ino.erase(ino.find_last_not_of('\n') + 1);
  r = run(tool + " test repairFile fs1 " + ino);
  EXPECT_EQ(r.rc, 0);
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("calling PVXRepairFile, whatToFix 0x400\nPVXRepairFile returns -?[0-9]+, inodeFlagsOk [0-9]+\n")))
      << r.out;
  r = run(tool + " test lockperf fs1 " + ino + " 20");
  EXPECT_EQ(r.rc, 0);
  const std::string ns = " +[0-9]+\\.[0-9] nanoseconds per operation\n";
  EXPECT_TRUE(std::regex_match(r.out, std::regex("Number of iterations per test is 20, 5 operations per iteration\n"
                                                 "LockFile using hash table:      " + ns +
                                                 "lock_pelix/unlock_pelix:        " + ns +
                                                 "mutex acquire/release:          " + ns +
                                                 "EXPORT_FENCE:                   " + ns)))
      << r.out;
  r = run(tool + " test xlockperf fs1 " + ino + " 20");
  EXPECT_EQ(r.rc, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex("Number of iterations is 20\n" + ns))) << r.out;
  // The file is unchanged and its locks all given back: it is written.
  ASSERT_EQ(run("echo y >> /brix/fs1/timed").rc, 0);
  EXPECT_EQ(run("cat /brix/fs1/timed").out, "x\ny\n");

  const struct
  {
    const char *args;
    const char *said;
  } kRefused[] = {
    {"test fileset fs1", "missing or invalid parameters: 1 parameters out of 4\n"
                         "  Usage: test fileset sgName command [filesetId] [snapId]\n"},
    {"test fileset nosuchfs show", "stripe group \"nosuchfs\" not found.\n"},
    {"test repairFile fs1", "missing stripe group name and/or inode number\n"},
    {"test repairFile nosuchfs 3", "stripe group \"nosuchfs\" not found.\n"},
    {"test lockperf fs1 3", "missing or invalid parameters.\n"},
    {"test lockperf fs1 3 0", "nIters must be 1 to 1000000.\n"},
    {"test lockperf nosuchfs 3 5", "stripe group \"nosuchfs\" not found (err "},
    {"test lockperf fs1 999999 5", "error "},
    {"test xlockperf fs1 3 2000000", "nIters must be 1 to 1000000.\n"},
    {"test xlockperf fs1 999999 5", "error "},
  };
  for (const auto &c : kRefused)
  {
    r = run(tool + " " + c.args);
    EXPECT_EQ(r.rc, 22) << c.args;
    EXPECT_EQ(r.out.rfind(c.said, 0), 0u) << c.args << ": " << r.out;
    EXPECT_NE(r.out.find("Unrecognized command: " + std::string(c.args) + "\n"), std::string::npos) << r.out;
  }
  EXPECT_EQ(run(tool + " dump version").rc, 0);
}

// "sgmop" runs its operation on a thread of its own, which reports on the
// daemon's output: forms that are none of the three and names that are
// not there are refused there; the manager test operation and the move
// to the best node (this node, the only one) run and end.
TEST_F(DbFSTest, TheDebugCommandRunsAManagerOperationOnItsOwnThread)
{
  const std::string tool = "timeout 60 " + TestNode::bin("debugcmdtool");
  auto says = [&](const std::string &text) {
    return eventually([&] { return console().find(text) != std::string::npos; });
  };
  RunResult r = run(tool + " test sgmop fs1 quiesce");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(says("invalid sgmop parameters \"sgmop fs1 quiesce\"\nusage:\n"
                   "  sgmop <SG name> <priority level> <delay>\n  sgmop <SG name> quiesce\n"
                   "  sgmop <SG name> migrate [node]\n"))
      << console();
  EXPECT_EQ(run(tool + " test sgmop fs1").rc, 0);
  EXPECT_TRUE(says("invalid sgmop parameters \"sgmop fs1\"\n")) << console();
  EXPECT_EQ(run(tool + " test sgmop nosuchfs migrate").rc, 0);
  EXPECT_TRUE(says("stripe group \"nosuchfs\" not found.\n")) << console();
  EXPECT_EQ(run(tool + " test sgmop fs1 migrate 10.255.255.254").rc, 0);
  EXPECT_TRUE(says(" node \"10.255.255.254\"\n")) << console();
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(run(tool + " test sgmop fs1 1 0").rc, 0);
  EXPECT_TRUE(says("starting sgmop thread\n")) << console();
  EXPECT_TRUE(says("sgmop thread ended, err = 0\n")) << console();
  EXPECT_NE(console().find("START SGTestOp id-"), std::string::npos) << console();
  EXPECT_EQ(run(tool + " test sgmop fs1 migrate").rc, 0);
  EXPECT_TRUE(eventually([&] {
    const std::string c = console();
    const size_t at = c.rfind("starting sgmop thread\n");
    return at != std::string::npos && c.find("sgmop thread ended, err = ", at) != std::string::npos &&
           c.find("START SGTestOp", at) == std::string::npos;
  })) << console();
  EXPECT_EQ(run("ls /brix/fs1").rc, 0);
  EXPECT_EQ(run(tool + " dump version").rc, 0);
}

// "eventsExporter" runs a monitor request line as the administration's
// and prints its reply lines unchanged, with no begin or end line: test
// lines, a request that answers nothing, the administration's own
// connection kind, and an unknown verb's error line.
TEST_F(DbFSTest, TheDebugCommandRunsAMonitorRequestLine)
{
  const std::string tool = "timeout 60 " + TestNode::bin("debugcmdtool");
  RunResult r = run(tool + " eventsExporter test 4 3");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "xxxx\nxxxx\nxxxx\n");
  r = run(tool + " eventsExporter tmmonitor off");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "");
  r = run(tool + " eventsExporter bxpmon h");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out.rfind("_bxpmon::h_ _n_ ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(" _h_ brixadm\n"), std::string::npos) << r.out;
  r = run(tool + " eventsExporter frob");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "_error_ 'verb'\n");
  r = run(tool + " eventsExporter");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "_error_ 'verb'\n");
}

// Typed commands never stop the daemon: addresses off every disk, numbers
// out of every range, counts too large, words that are not numbers.  The
// daemon answers after each, and the disks are as they were.
TEST_F(DbFSTest, BadInputIsRefusedAndTheDaemonStays)
{
  const std::vector<std::string> before = images();
  const char *const lines[] = {
    "sector 99999:99999999999", "sector -5", "sector 1:-1", "inode -7", "inode 0x7fffffff", "inode 99:99999999999",
    "vinode -5 -7", "ls 0x7ffffff0", "ind 1:999999999", "ind 2:0", "dir 1:0", "dir 2:99999999999", "data 1:0 999",
    "data 1:0 -3", "comp 1:0 99:0 100000000", "comp 1:0 1:1 -1", "copy 5:0 1:99999999999 1", "copy 1:0 0:0 1",
    "aseg -1 -1 -1", "aseg 0 99999 99999", "asegsum 0 99999 -3", "log -1", "log 0", "quota 999999999", "quota 0",
    "lsdir 2", "lsdir 0", "sinode 99999 3", "sinode -3 3", "svinode 31 0 5", "fileset -5", "sfileset 31 -1",
    "patch addr 3 5 5 null", "patch addr 3 root 0-0x7fffffffffffffff null",
    "patch inode -1 link 1", "patch inode 0x7fffffff gen 1", "patch inode 3 link 99999999999999",
    "patch imap 99999999 2", "patch imap 5 9", "patch data 3 -5 -5", "patch data 3 0 99999999999",
    "patch dir 3 .. entryInodeNum abc", "patch fileset 99999 status 1", "spatch 9 inode 3 link 1", "patch bogus"};
  for (const char *l : lines)
  {
    RunResult r = dbfs(l);
    EXPECT_EQ(r.out.find("Lost connection"), std::string::npos) << l << ": " << r.out;
    ASSERT_EQ(r.rc, 0) << l << ": " << r.out << console();
  }
  RunResult r = dbfs("", "edit -1:-1\\nhex 0 1\\nwrite\\nedit 1:0\\ndecimal -4 1\\nhex 1fd 1\\nquit\\nq\\n");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(changes(before), "");
  r = dbfs("inode 3");
  EXPECT_NE(r.out.find("Inode 3 snap 0 "), std::string::npos) << r.out;
}

}  // namespace
