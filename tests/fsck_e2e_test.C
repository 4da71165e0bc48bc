// The file system check on one node: fs1 unmounted, files of known sums,
// one damage at a time made on the disk files; `qxfsck fs1 -n` names it
// and writes nothing, `-y` repairs it, a second `-n` is clean and the
// files read back with their sums.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "qx/fs/format/Inode.h"
#include "qx/stripe/SGDescHeader.h"
#include "tests/support/DiskImage.h"
#include "tests/support/FsDamage.h"
#include "tests/support/FsckCmdTest.h"
#include "tests/support/FuseFsTest.h"

namespace {

TEST_F(FsckCmdTest, ACleanFileSystemIsCleanAndTheReadOnlyCheckWritesNothing)
{
  const std::string sums = makeFiles();
  const std::vector<std::string> before = images();
  RunResult r = check("-n");
  EXPECT_EQ(r.rc, 0) << r.out << console() << node->readVar("brixd.err");
  EXPECT_TRUE(has(r.out, "Checking \"fs1\"\nChecking inodes\nChecking inode map file\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Checking directories and files\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Checking file system replication status\n")) << r.out;
  EXPECT_TRUE(has(r.out, " inodes\n")) << r.out;
  EXPECT_TRUE(has(r.out, "File system is clean.\n")) << r.out;
  EXPECT_FALSE(has(r.out, "Exit status")) << r.out;
  EXPECT_EQ(changes(before), "");

  // A check that may repair but finds nothing writes nothing either, not
  // even the descriptor of the log it would repair under.
  r = check("-y");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "File system is clean.\n")) << r.out;
  EXPECT_EQ(changes(before), "");
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(fileSums(), sums);
}

// An inode whose checksum word says it carries no checksum is sound:
// neither -n nor -y names it or writes a byte, and the file reads back.
TEST_F(FsckCmdTest, AnInodeMarkedAsCarryingNoChecksumIsNotReported)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(run("echo hello > /brix/fs1/small").rc, 0);
  const uint32_t a = inodeOf("/brix/fs1/small");
  ASSERT_EQ(unmount(), "");
  RunResult r = run("timeout 300 " + TestNode::bin("") + "qxdbfs fs1 patch inode " + std::to_string(a) +
                    " cksm override 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out;
  ASSERT_TRUE(has(r.out, "Changing checksum from 0x")) << r.out;
  for (const char *option : {"-n", "-y"})
  {
    SCOPED_TRACE(option);
    const std::vector<std::string> before = images();
    r = check(option);
    EXPECT_EQ(r.rc, 0) << r.out << console();
    EXPECT_TRUE(has(r.out, "File system is clean.\n")) << r.out;
    EXPECT_FALSE(has(r.out, "CksumBad")) << r.out;
    EXPECT_EQ(changes(before), "");
  }
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(run("cat /brix/fs1/small").out, "hello\n");
}

}  // namespace

namespace {

// One damage of the table: made on the unmounted fs1 with its files a and
// b (1 MiB each) in place; what the read-only check must name.
struct Damage
{
  const char *name;
  std::function<bool(FsDamage &, uint32_t a, uint32_t b, std::string *whyP)> make;
  std::vector<std::string> named;  // "%a" stands for a's inode number
};

std::string withInode(std::string text, uint32_t a)
{
  const size_t at = text.find("%a");
  if (at != std::string::npos)
    text.replace(at, 2, std::to_string(a));
  return text;
}

}  // namespace

class FsckDamageTest : public FsckCmdTest
{
 protected:
  // Files a and b made, fs1 unmounted: their inode numbers.
  void makePair(uint32_t *aP, uint32_t *bP)
  {
    ASSERT_EQ(mount("fs1").rc, 0) << console();
    ASSERT_EQ(run("rm -f /brix/fs1/a /brix/fs1/b && head -c 1048576 /dev/urandom > /brix/fs1/a && "
                  "head -c 1048576 /dev/urandom > /brix/fs1/b")
                  .rc,
              0);
    *aP = inodeOf("/brix/fs1/a");
    *bP = inodeOf("/brix/fs1/b");
    ASSERT_EQ(unmount(), "");
  }
  // The read-only check names every text and writes nothing; the
  // repairing one repairs; a second read-only check is clean; the files
  // of the test read back with their sums.
  void checkAndRepair(const Damage &d, uint32_t a, const std::string &sums)
  {
    SCOPED_TRACE(d.name);
    const std::vector<std::string> before = images();
    RunResult r = check("-n");
    EXPECT_EQ(r.rc, 8) << r.out << console() << node->readVar("brixd.err");
    for (const std::string &t : d.named)
      EXPECT_TRUE(has(r.out, withInode(t, a))) << withInode(t, a) << " in\n" << r.out;
    EXPECT_TRUE(has(r.out, "File system contains unrepaired damage.\n")) << r.out;
    EXPECT_EQ(changes(before), "");
    r = check("-y");
    EXPECT_EQ(r.rc, 4) << r.out << console() << node->readVar("brixd.err");
    EXPECT_TRUE(has(r.out, "File system has been repaired.\n")) << r.out;
    r = check("-n");
    EXPECT_EQ(r.rc, 0) << r.out << console()
                       << run("timeout 60 " + TestNode::bin("debugcmdtool") + " dump files 2>&1").out
                       << run("timeout 60 " + TestNode::bin("debugcmdtool") + " dump fs 2>&1").out
                       << run("timeout 60 " + TestNode::bin("debugcmdtool") + " dump threadstacks 2>&1").out;
    EXPECT_TRUE(has(r.out, "File system is clean.\n")) << r.out;
    ASSERT_EQ(mount("fs1").rc, 0) << console();
    EXPECT_EQ(fileSums(), sums);
    ASSERT_EQ(unmount(), "");
  }
};

TEST_F(FsckDamageTest, EachDamageIsNamedReadOnlyAndRepairedWithYes)
{
  const std::string sums = makeFiles();
  const Damage damages[] = {
      {"replica count",
       [](FsDamage &dmg, uint32_t a, uint32_t, std::string *w) { return dmg.setReplicaCounts(a, 1, 3, w); },
       {"Error in inode %a: ", "RepCountBad",
        "Inode %a has an incorrect current metadata replica count of 3.\n", "Correct replication count? no\n"}},
      {"a maximum replica count",
       [](FsDamage &dmg, uint32_t a, uint32_t, std::string *w) {
         return dmg.setReplicaCounts(a, 1, 1, w) && dmg.setMaxReplicaCounts(a, 1, 3, w);
       },
       {"Inode %a has an incorrect maximum metadata replica count of 3.\n", "Correct replication count? no\n"}},
      {"block shared by two files",
       [](FsDamage &dmg, uint32_t a, uint32_t b, std::string *w) {
         uint32_t disk = 0;
         uint64_t sector = 0;
         return dmg.inodeAddress(b, 0, &disk, &sector, w) && dmg.setInodeAddress(a, 0, disk, sector, w);
       },
       {"Inode %a has one or more multiply referenced disk addresses.\n", "AddrDuplicate",
        "Checking for the first reference to a duplicate fragment.\n", "Lost blocks were found.\n"}},
      {"blocks no file owns",
       [](FsDamage &dmg, uint32_t, uint32_t, std::string *w) {
         std::vector<uint64_t> sectors;
         return dmg.leakBlocks(1, 3, &sectors, w);
       },
       {"Lost blocks were found.\n", "Correct the allocation map? no\n"}},
      {"a used block marked free",
       [](FsDamage &dmg, uint32_t a, uint32_t, std::string *w) {
         uint32_t disk = 0;
         uint64_t sector = 0;
         return dmg.inodeAddress(a, 0, &disk, &sector, w) && dmg.flipBlockMapBit(disk, sector, w);
       },
       {"Corrections are needed in the block allocation map.\n"}},
      {"an inode in use marked free",
       [](FsDamage &dmg, uint32_t a, uint32_t, std::string *w) { return dmg.setInodeMapState(a, 3, w); },
       {"Corrections are needed in the inode allocation map.\n"}},
      {"a file size short of its blocks",
       [](FsDamage &dmg, uint32_t a, uint32_t, std::string *w) { return dmg.setFileSize(a, 1000, w); },
       {"Inode %a has an incorrect file size of 1000.\nCorrected size would be 1048576.\n"}},
      {"an address off the block grid",
       [](FsDamage &dmg, uint32_t a, uint32_t, std::string *w) {
         uint32_t disk = 0;
         uint64_t sector = 0;
         return dmg.inodeAddress(a, 0, &disk, &sector, w) && dmg.setInodeAddress(a, 0, disk, sector + 1, w);
       },
       {"Error in inode %a: ", "RepAddrCorrup", "Inode %a has one or more bad disk blocks.\n",
        "Invalidate bad blocks? no\n", "Lost blocks were found.\n"}},
      {"two data replicas recorded, one written",
       [](FsDamage &dmg, uint32_t a, uint32_t, std::string *w) {
         return dmg.setMaxReplicaCounts(a, 2, 2, w) && dmg.setReplicaCounts(a, 2, 1, w);
       },
       {"Error in inode %a: ", "RepStatusBad", "Inode %a has an incorrect replication status.\n",
        "Correct status? no\n"}},
      {"unused flag bits",
       [](FsDamage &dmg, uint32_t a, uint32_t, std::string *w) {
         return dmg.setInodeBits(a, 9, 0x20, w) && dmg.setInodeBits(a, 32, 0x05, w);
       },
       {"Error in inode %a: ", "ReservedBad",
        "Inode %a has an unused field which is currently nonzero.\nIt is safe to allow correction of this "
        "field.\n",
        "Zero unused field? no\n"}},
      {"unused words of the header",
       [](FsDamage &dmg, uint32_t a, uint32_t, std::string *w) {
         // With wide disk addresses the reserved words after the header
         // fields too; the word at 104 makes the file one no node opens.
         return dmg.setInodeBits(a, 87, 0x01, w) &&
                (dmg.addrSize() != 12 || (dmg.setInodeBits(a, 104, 0x80, w) && dmg.setInodeBits(a, 127, 1, w)));
       },
       {"ReservedBad", "Inode %a has an unused field which is currently nonzero.\n", "Zero unused field? no\n"}},
      {"a checksum",
       [](FsDamage &dmg, uint32_t a, uint32_t, std::string *w) { return dmg.zeroChecksum(a, w); },
       {"Error in inode %a: ", "CksumBad", "Inode %a has an incorrect checksum.\n", "Delete file? no\n"}},
  };
  for (const Damage &d : damages)
  {
    uint32_t a = 0, b = 0;
    ASSERT_NO_FATAL_FAILURE(makePair(&a, &b));
    FsDamage dmg(paths());
    std::string why;
    ASSERT_TRUE(dmg.open(&why)) << why;
    ASSERT_TRUE(d.make(dmg, a, b, &why)) << d.name << ": " << why;
    ASSERT_NO_FATAL_FAILURE(checkAndRepair(d, a, sums));
  }
}

namespace {

// The subblock figure of a statistics row ("  <n>   <word>") after the
// "subblocks" line of a report; -1 when the row is missing.
long long subblockRow(const std::string &out, const std::string &word)
{
  const size_t from = out.find(" subblocks\n");
  if (from == std::string::npos)
    return -1;
  std::smatch m;
  const std::string rest = out.substr(from);
  if (!std::regex_search(rest, m, std::regex("\n +([0-9]+)   " + word + "\n")))
    return -1;
  return std::stoll(m[1].str());
}

// Blocks no file owns are counted as unreferenced by every check, and as
// deallocated only by the one that gave them back; the next check counts
// neither.
TEST_F(FsckDamageTest, LostBlocksAreCountedUnreferencedAndOnceGivenBackDeallocated)
{
  (void)makeFiles();
  {
    FsDamage dmg(paths());
    std::string why;
    ASSERT_TRUE(dmg.open(&why)) << why;
    std::vector<uint64_t> sectors;
    ASSERT_TRUE(dmg.leakBlocks(1, 3, &sectors, &why)) << why;
  }
  RunResult r = check("-n");
  ASSERT_EQ(r.rc, 8) << r.out << console();
  const long long lost = subblockRow(r.out, "unreferenced");
  EXPECT_GT(lost, 0) << r.out;
  EXPECT_EQ(lost % 3, 0) << r.out;
  EXPECT_EQ(subblockRow(r.out, "deallocated"), 0) << r.out;
  r = check("-y");
  ASSERT_EQ(r.rc, 4) << r.out << console();
  EXPECT_EQ(subblockRow(r.out, "unreferenced"), lost) << r.out;
  EXPECT_EQ(subblockRow(r.out, "deallocated"), lost) << r.out;
  r = check("-n");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  EXPECT_EQ(subblockRow(r.out, "unreferenced"), 0) << r.out;
  EXPECT_EQ(subblockRow(r.out, "deallocated"), 0) << r.out;
}

// The block count of the inode allocation map file (inode 2) is never
// checked, a file's is: both made 64 blocks too high, only the file is
// named and corrected.
TEST_F(FsckDamageTest, OnlyAFileIsNamedForItsBlockCountNotTheInodeMapFile)
{
  (void)makeFiles();
  uint32_t a = 0, b = 0;
  ASSERT_NO_FATAL_FAILURE(makePair(&a, &b));
  {
    FsDamage dmg(paths());
    std::string why;
    ASSERT_TRUE(dmg.open(&why)) << why;
    const int lowByte = static_cast<int>(offsetof(Inode, nFullBlocks)) + 7;
    ASSERT_TRUE(dmg.setInodeBits(2, lowByte, 0x40, &why)) << why;
    ASSERT_TRUE(dmg.setInodeBits(a, lowByte, 0x40, &why)) << why;
  }
  RunResult r = check("-n");
  ASSERT_EQ(r.rc, 8) << r.out << console();
  EXPECT_TRUE(has(r.out, "Inode " + std::to_string(a) + " has an incorrect block count of ")) << r.out;
  EXPECT_FALSE(has(r.out, "Inode 2 has an incorrect")) << r.out;
  EXPECT_FALSE(has(r.out, "Error in inode 2:")) << r.out;
  r = check("-y");
  EXPECT_EQ(r.rc, 4) << r.out << console();
  r = check("-n");
  EXPECT_EQ(r.rc, 0) << r.out << console();
}

// A block two files share, checked verbosely: the problem's line, then
// the address table's header and the row of the shared pointer (in the
// inode itself: a pointer of level 1, block 0, slot 0).
TEST_F(FsckDamageTest, AMultiplyReferencedAddressIsListedInTheVerboseAddressTable)
{
  (void)makeFiles();
  uint32_t a = 0, b = 0;
  ASSERT_NO_FATAL_FAILURE(makePair(&a, &b));
  {
    FsDamage dmg(paths());
    std::string why;
    ASSERT_TRUE(dmg.open(&why)) << why;
    uint32_t disk = 0;
    uint64_t sector = 0;
    ASSERT_TRUE(dmg.inodeAddress(b, 0, &disk, &sector, &why)) << why;
    ASSERT_TRUE(dmg.setInodeAddress(a, 0, disk, sector, &why)) << why;
  }
  RunResult r = check("-n -v");
  ASSERT_EQ(r.rc, 8) << r.out << console();
  const std::string header = "Block type  Address        Level  Block number  Bad index  Problem\n"
                             "----------  -------------  -----  ------------  ---------  -------\n";
  const std::string row = "Inode                          1             0       0     duplicate\n";
  const std::string problem =
      "Inode " + std::to_string(a) + " has one or more multiply referenced disk addresses.\n";
  const size_t at = r.out.find(problem);
  ASSERT_NE(at, std::string::npos) << r.out;
  const size_t h = r.out.find(header, at);
  ASSERT_NE(h, std::string::npos) << r.out;
  EXPECT_NE(r.out.find(row, h + header.size()), std::string::npos) << r.out;
  // Without -v there is no table.
  r = check("-n");
  EXPECT_EQ(r.rc, 8) << r.out;
  EXPECT_FALSE(has(r.out, header)) << r.out;
}

TEST_F(FsckCmdTest, WrongWordsGiveTheirMessageAndTheUsageAndAMountedFileSystemIsNotChecked)
{
  const std::string usage = "Usage: qxfsck Device [-n | -y] [-v | -V] [-c | -o] [-t Directory] [-N {all | mount | "
                            "NodeName[,NodeName...]}]\n";
  const std::string debugUsage = "Single inode to check:           -xi <inodeNumber>\n";
  const struct
  {
    const char *options;
    const char *message;
    bool debug;
  } cases[] = {
      {"-n -y", "Option '-y' is incorrect.\n", false},
      {"-n -n", "Option '-n' specified more than once.\n", false},
      {"-v -V", "Option '-V' is incorrect.\n", false},
      {"-V -V", "Option '-V' specified more than once.\n", false},
      {"-c -o", "Option '-o' is incorrect.\n", false},
      {"-t", "Required value for option '-t' is missing.\n", false},
      {"-N -v", "Required value for option '-N' is missing.\n", false},
      {"-n extra", "extra", false},
      {"-xr abc", "", true},
      {"-xq", "", false},
  };
  for (const auto &c : cases)
  {
    RunResult r = check(c.options);
    EXPECT_EQ(r.rc, 2) << c.options << ": " << r.out;
    EXPECT_TRUE(has(r.out, c.message)) << c.options << ": " << r.out;
    EXPECT_TRUE(has(r.out, usage)) << c.options << ": " << r.out;
    EXPECT_EQ(has(r.out, debugUsage), c.debug) << c.options << ": " << r.out;
    EXPECT_FALSE(has(r.out, "Checking \"fs1\"")) << c.options << ": " << r.out;
  }
  // A check object that cannot be built: the check never ran.
  RunResult none = check("-n -xt 0");
  EXPECT_EQ(none.rc, 2) << none.out;
  EXPECT_TRUE(has(none.out, "Error creating internal storage.\n")) << none.out;
  // One region per pass: a line for each pass.
  RunResult passes = check("-n -xr 1");
  EXPECT_EQ(passes.rc, 0) << passes.out;
  EXPECT_TRUE(has(passes.out, "Regions 0 to 0 of total ")) << passes.out;
  EXPECT_TRUE(has(passes.out, "Regions 1 to 1 of total ")) << passes.out;
  // The rest of an option word is not looked at.
  RunResult r = check("-nfoo");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "File system is clean.\n")) << r.out;

  ASSERT_EQ(mount("fs1").rc, 0) << console();
  r = check("-n");
  EXPECT_EQ(r.rc, 2) << r.out;
  EXPECT_TRUE(has(r.out, "Cannot check. \"fs1\" is mounted on 1 node(s) and in use on 1 node(s).\n")) << r.out;
  EXPECT_FALSE(has(r.out, "Checking \"fs1\"")) << r.out;
}

}  // namespace

namespace {

// The used KB that df shows for the mounted fs1.
long long usedKB(FsckCmdTest &, RunResult r)
{
  return atoll(r.out.c_str());
}

}  // namespace

// An indirect block whose header names another inode: the file is fatal;
// -y deletes it, its inode reads back as the check's deleted image and
// its blocks are free again; the other files keep their sums.
TEST_F(FsckDamageTest, AFileWithABadIndirectHeaderIsDeletedAndItsSpaceFreed)
{
  (void)makeFiles();
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  const uint32_t big = inodeOf("/brix/fs1/big");
  const uint32_t small = inodeOf("/brix/fs1/small");
  const std::string df = "df -k /brix/fs1 | sed -n 2p | tr -s \" \" | cut -d\" \" -f3";
  const long long usedBefore = usedKB(*this, run(df));
  const std::string others = run("cd /brix/fs1 && sha256sum small sparse").out;
  ASSERT_EQ(unmount(), "");
  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  ASSERT_TRUE(dmg.setIndirectOwner(big, small, true, &why)) << why;

  const std::vector<std::string> before = images();
  RunResult r = check("-n");
  EXPECT_EQ(r.rc, 8) << r.out << console();
  const std::string name = std::to_string(big);
  EXPECT_TRUE(has(r.out, "Error in inode " + name + ": ")) << r.out;
  EXPECT_TRUE(has(r.out, "IndblockBad")) << r.out;
  EXPECT_TRUE(has(r.out, "Inode " + name + " has an indirect block at level 1 and block number 0 with incorrect "
                         "block header information.\n"))
      << r.out;
  EXPECT_TRUE(has(r.out, "Delete file? no\n")) << r.out;
  EXPECT_EQ(changes(before), "");

  r = check("-y");
  EXPECT_EQ(r.rc, 4) << r.out << console() << node->readVar("brixd.err");
  EXPECT_TRUE(has(r.out, "Delete file? yes\n")) << r.out;
  EXPECT_TRUE(has(r.out, "File system has been repaired.\n")) << r.out;
  r = check("-n");
  EXPECT_EQ(r.rc, 0) << r.out << console() << node->readVar("brixd.err");
  EXPECT_TRUE(has(r.out, "File system is clean.\n")) << r.out;

  FsDamage after(paths());
  ASSERT_TRUE(after.open(&why)) << why;
  const std::string image = after.readInode(big, &why);
  ASSERT_FALSE(image.empty()) << why;
  const auto *inodeP = reinterpret_cast<const Inode *>(image.data());
  EXPECT_TRUE(FsDamage::inodeChecks(image));
  EXPECT_EQ(inodeP->statusLevel & 7, 0);
  EXPECT_EQ(inodeP->fileSize.get(), 0u);
  EXPECT_EQ(inodeP->nlink.get(), 0);
  EXPECT_EQ(inodeP->uid.get(), 123456789u);
  EXPECT_EQ(inodeP->gid.get(), 987654321u);
  for (int slot = 0; slot < 4; slot++)
  {
    uint32_t disk = 0;
    uint64_t sector = 0;
    EXPECT_FALSE(after.inodeAddress(big, slot, &disk, &sector, &why)) << slot << ": " << disk << ":" << sector;
  }

  ASSERT_EQ(mount("fs1").rc, 0) << console();
  const long long usedAfter = usedKB(*this, run(df));
  EXPECT_LE(usedAfter, usedBefore - 64 * 1024) << usedBefore << " KB used before";
  EXPECT_EQ(run("cd /brix/fs1 && sha256sum small sparse").out, others);
}

// A file system marked as needing a check mounts again only after a check
// that ran without -n and left nothing wrong; a read-only check leaves
// the mark.
TEST_F(FsckCmdTest, OnlyARepairingCheckClearsTheMarkThatStopsTheMount)
{
  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  ASSERT_TRUE(dmg.setDescriptorField(offsetof(SGDescHeader, sgState), std::string("\x00\x00\x00\x01", 4), &why))
      << why;
  EXPECT_NE(mount("fs1").rc, 0) << console();

  RunResult r = check("-n");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "File system is clean.\n")) << r.out;
  EXPECT_NE(mount("fs1").rc, 0) << console();

  r = check("-y");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(run("echo after > /brix/fs1/f && cat /brix/fs1/f").out, "after\n");
}

namespace {

class FsckCrashTest : public FuseFsTest
{
 protected:
  FsckCrashTest() : FuseFsTest("fsckcrash", 512LL << 20) {}

  RunResult check(const std::string &options)
  {
    return run("timeout 300 " + TestNode::bin("qxfsck") + " fs1 " + options + " 2>&1");
  }
  long long usedKB() { return atoll(run("df -k /brix/fs1 | sed -n 2p | tr -s \" \" | cut -d\" \" -f3").out.c_str()); }
};

// Space after a crash: 8 writers fill fs1 and the daemon is killed; once
// everything is removed, the emptied file system shows more used than a
// fresh one only while the check reports lost blocks, and after -y it
// shows what a fresh one shows.
TEST_F(FsckCrashTest, SpaceLeftByACrashIsLostUntilTheCheckReclaimsIt)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  const long long fresh = usedKB();
  ASSERT_GT(fresh, 0);
  // The writers in a process group of their own, stopped by its id.
  node->writeVar("writers.sh", "echo $$ > /var/brix/writers.pid\n"
                               "for i in 1 2 3 4 5 6 7 8; do\n"
                               "  (while :; do dd if=/dev/zero of=/brix/fs1/w$i bs=1M count=64 2>/dev/null; done) &\n"
                               "done\nwait\n");
  node->exec("sh -c 'setsid sh /var/brix/writers.sh >/dev/null 2>&1 &'");
  ASSERT_TRUE(eventually([&] { return usedKB() >= 256 * 1024; })) << usedKB();
  node->signalProcess(daemon, SIGKILL);
  const std::string group = run("cat /var/brix/writers.pid").out;
  ASSERT_FALSE(group.empty());
  run("kill -9 -" + group.substr(0, group.find('\n')));
  ASSERT_TRUE(daemonCleanedUp()) << console() << node->hostLog();
  run("umount -l /brix/fs1");
  ASSERT_TRUE(eventually([&] { return !has(node->admin("mounts").out, "id "); })) << node->admin("mounts").out;
  ASSERT_TRUE(startDaemon()) << console() << node->readVar("brixd.err");
  ASSERT_EQ(mount("fs1").rc, 0) << console() << node->readVar("brixd.err");
  ASSERT_EQ(run("rm -rf /brix/fs1/* && sync").rc, 0);
  ASSERT_EQ(unmount(), "");
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  const long long emptied = usedKB();
  ASSERT_EQ(unmount(), "");

  // A check right after another command can find that command's own
  // entry still in the manager's mount list and refuse with "in use"
  // (a known fault of the close path): such a refusal ran nothing, and
  // the check is asked again once the entry has gone.
  auto check = [&](const std::string &options) {
    RunResult res;
    (void)eventually([&] {
      res = this->check(options);
      return !has(res.out, "in use on");
    });
    return res;
  };
  RunResult r = check("-n");
  if (emptied > fresh)
  {
    EXPECT_EQ(r.rc, 8) << r.out;
    EXPECT_TRUE(has(r.out, "Lost blocks were found.\n")) << r.out << emptied << " KB used, fresh " << fresh;
  }
  else
    EXPECT_EQ(r.rc, 0) << r.out << emptied << " KB used, fresh " << fresh;
  r = check("-y");
  EXPECT_TRUE(r.rc == 0 || r.rc == 4) << r.out;
  r = check("-n");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "File system is clean.\n")) << r.out;
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(usedKB(), fresh);
}

}  // namespace

namespace {

class FsckSmallPoolTest : public FuseFsTest
{
 protected:
  FsckSmallPoolTest() : FuseFsTest("fsckpool") { moreConfig = "pagepool 4M\n"; }
};

// A page pool too small for the check's caches: the check says how much
// it would need and never starts.
TEST_F(FsckSmallPoolTest, TooLittlePagePoolEndsTheCommandBeforeTheCheck)
{
  RunResult r = run("timeout 300 " + TestNode::bin("qxfsck") + " fs1 -n 2>&1");
  EXPECT_EQ(r.rc, 2) << r.out << console();
  EXPECT_TRUE(has(r.out, "Insufficient free pagepool memory available for use by bxfsck.\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Error creating internal storage.\n")) << r.out;
  EXPECT_FALSE(has(r.out, "Checking \"fs1\"")) << r.out;
}

}  // namespace

namespace {

// The tool killed while the check scans (held there by a trigger point):
// the daemon's check notices the connection is gone, ends with status
// 0x02 (ended prematurely) and leaves nothing behind, so that the next
// check runs and finds fs1 clean.
TEST_F(FsckCmdTest, AToolKilledMidScanEndsTheCheckAsEndedPrematurely)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  (void)makeFiles();
  ASSERT_EQ(node->armTrigger("holdFsckInodeScan 1").rc, 0) << console();
  ASSERT_EQ(run("(" + TestNode::bin("qxfsck") + " fs1 -n > /dev/null 2>&1 & echo $! > /var/brix/fsck.pid)").rc, 0);
  const auto waiters = [&] { return run("timeout 60 " + TestNode::bin("debugcmdtool") + " dump waiters 2>&1").out; };
  ASSERT_TRUE(eventually([&] { return has(waiters(), "holdFsckInodeScan trigger"); })) << waiters() << console();
  const std::string pid = run("cat /var/brix/fsck.pid").out;
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(run("kill -9 " + pid.substr(0, pid.find('\n'))).rc, 0);
  const auto threads = [&] { return run("timeout 60 " + TestNode::bin("debugcmdtool") + " dump threadstacks 2>&1").out; };
  EXPECT_TRUE(eventually([&] { return !has(threads(), "qxfsck command"); }, std::chrono::milliseconds(60000)))
      << threads();
  EXPECT_TRUE(eventually([&] { return has(console(), "Command: err 2: qxfsck fs1 -n"); })) << console();
  ASSERT_EQ(node->armTrigger("holdFsckInodeScan -1").rc, 0) << console();
  RunResult r = check("-n");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "File system is clean.\n")) << r.out;
}

}  // namespace

namespace {

// The checksum of inode 1, the block allocation map file, zeroed: the map
// files cannot be checked or repaired.  A repairing check stops before its
// scan with the pool's map named and exit 18 (ended prematurely and
// uncorrectable), asking for a read-only check; the read-only check
// names the map file too and ends early, as the pool's map cannot be
// read.  Neither writes a byte.
TEST_F(FsckCmdTest, AFatalBlockAllocationMapFileStopsTheCheck)
{
  makeFiles();
  {
    FsDamage dmg(paths());
    std::string why;
    ASSERT_TRUE(dmg.open(&why)) << why;
    ASSERT_TRUE(dmg.zeroChecksum(1, &why)) << why;
  }
  const std::vector<std::string> before = images();
  RunResult r = check("-y");
  EXPECT_EQ(r.rc, 18) << r.out << console();
  EXPECT_TRUE(has(r.out, "Error accessing allocation map file for storage pool \"system\".\n")) << r.out;
  EXPECT_TRUE(has(r.out, "File system check has ended prematurely.\nErrors were encountered which could not be "
                         "corrected.\nRestart file system check in read only mode (-n option).\n"))
      << r.out;
  EXPECT_TRUE(has(r.out, "Exit status 22:2:18.\n")) << r.out;
  r = check("-n");
  EXPECT_NE(r.rc & 0x02, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "Error accessing allocation map file for storage pool \"system\".\n")) << r.out;
  EXPECT_FALSE(has(r.out, "File system is clean.")) << r.out;
  EXPECT_FALSE(has(r.out, "Restart file system check in read only mode")) << r.out;
  EXPECT_EQ(changes(before), "");
}

}  // namespace

namespace {

// A check that waits for its user's answer holds fs1: a second check is
// refused as a conflicting program and checks nothing; the first one,
// answered, ends as it would have alone.
TEST_F(FsckCmdTest, ASecondCheckWhileOneRunsIsRefused)
{
  makeFiles();
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  const uint32_t small = inodeOf("/brix/fs1/small");
  ASSERT_EQ(unmount(), "");
  {
    FsDamage dmg(paths());
    std::string why;
    ASSERT_TRUE(dmg.open(&why)) << why;
    ASSERT_TRUE(dmg.setLinkCount(small, 3, &why)) << why;
  }
  // The first check reads its answers from a fifo that a sleeping writer
  // holds open.
  ASSERT_EQ(run("mkfifo /var/brix/answers && ((exec > /dev/null 2>&1 < /dev/null; exec sleep 600 > "
                "/var/brix/answers) & echo $! > /var/brix/holder.pid)")
                .rc,
            0);
  ASSERT_EQ(run("(" + TestNode::bin("qxfsck") +
                " fs1 < /var/brix/answers > /var/brix/first.out 2>&1; echo $? > /var/brix/first.rc) > /dev/null "
                "2>&1 < /dev/null &")
                .rc,
            0);
  const bool asking = eventually([&] { return has(node->readVar("first.out"), "Correct link count? "); },
                                 std::chrono::milliseconds(180000));
  if (asking)
  {
    RunResult r = run("timeout 120 " + TestNode::bin("qxfsck") + " fs1 -n 2>&1");
    EXPECT_NE(r.rc, 0) << r.out;
    // The program admission refuses it before the check's own test.
    EXPECT_TRUE(has(r.out, "Terminating because conflicting program qxfsck is running.\n")) << r.out;
    EXPECT_FALSE(has(r.out, "Checking \"fs1\"")) << r.out;
  }
  EXPECT_TRUE(asking) << node->readVar("first.out") << console();
  (void)run("echo no > /var/brix/answers; kill $(cat /var/brix/holder.pid)");
  ASSERT_TRUE(eventually([&] { return !node->readVar("first.rc").empty(); }, std::chrono::milliseconds(180000)))
      << node->readVar("first.out");
  EXPECT_EQ(node->readVar("first.rc"), "8\n") << node->readVar("first.out");
  EXPECT_TRUE(has(node->readVar("first.out"), "File system contains unrepaired damage.\n"))
      << node->readVar("first.out");
}

}  // namespace

namespace {

// fs1 made for 8 nodes: more allocation regions than the two of one node.
class FsckRegionsTest : public FsckCmdTest
{
 protected:
  FsckRegionsTest() { createOptions = " -n 8"; }
};

// Passes of two regions over a pool of more: one line for each pass, the
// last one ending at the pool's last region, and the check as clean as in
// one pass.
TEST_F(FsckRegionsTest, EachPassOverTheRegionsIsNamed)
{
  makeFiles();
  RunResult r = check("-n");
  ASSERT_EQ(r.rc, 0) << r.out;
  r = check("-n -xr 2");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "File system is clean.\n")) << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("Regions 0 to 1 of total ([0-9]+) in storage pool \"system\".\n")))
      << r.out;
  const int total = std::stoi(m[1].str());
  ASSERT_GT(total, 2) << r.out;
  for (int low = 0; low < total; low += 2)
  {
    const std::string line = "Regions " + std::to_string(low) + " to " + std::to_string(std::min(low + 1, total - 1)) +
                             " of total " + std::to_string(total) + " in storage pool \"system\".\n";
    EXPECT_TRUE(has(r.out, line)) << line << r.out;
  }
}

}  // namespace

namespace {

// fs1 over three disks in three failure groups, two replicas of data and
// metadata.
class FsckReplicaTest : public FsckCmdTest
{
 protected:
  FsckReplicaTest()
  {
    diskFiles = {"d1", "d2", "d3"};
    diskDescs = "d1:file::1;d2:file::2;d3:file::3";
    createOptions = " -m 2 -M 2 -r 2 -R 2";
  }
  // File f of 128 KiB: its inode, and its sum in *sumP.
  uint32_t makeFile(std::string *sumP)
  {
    EXPECT_EQ(mount("fs1").rc, 0) << console();
    EXPECT_EQ(run("head -c 131072 /dev/urandom > /brix/fs1/f").rc, 0);
    *sumP = run("sha256sum < /brix/fs1/f").out;
    const uint32_t ino = inodeOf("/brix/fs1/f");
    EXPECT_EQ(unmount(), "");
    return ino;
  }
};

// One copy of a block of f changed on its disk: the replicas differ, which
// only a check that compares them (-c) sees.  -n -c names it and writes
// nothing; -y -c writes the first copy, the one that reads as the block
// must, over the other; afterwards both copies hold f's bytes.
TEST_F(FsckReplicaTest, ReplicasThatDifferAreMadeIdenticalWhenCompared)
{
  std::string sum;
  const uint32_t f = makeFile(&sum);
  std::vector<FsDamage::Place> places;
  std::string orig;
  {
    FsDamage dmg(paths());
    std::string why;
    ASSERT_TRUE(dmg.open(&why)) << why;
    places = dmg.dataBlockPlaces(f, 0, &why);
    ASSERT_EQ(places.size(), 2u) << why;
    orig = dmg.readAt(places[1], 4096);
    ASSERT_EQ(orig, dmg.readAt(places[0], 4096));
    std::string changed = orig;
    for (char &c : changed)
      c = static_cast<char>(c ^ 0x5A);
    ASSERT_TRUE(dmg.writeAt(places[1], changed));
  }
  RunResult r = check("-n");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "File system is clean.\n")) << r.out;

  const std::string mismatch = "Inode " + std::to_string(f) + " has one or more replicas with mismatched copies.\n";
  const std::vector<std::string> before = images();
  r = check("-n -c");
  EXPECT_EQ(r.rc, 8) << r.out << console() << node->readVar("brixd.err");
  EXPECT_TRUE(has(r.out, mismatch)) << r.out;
  EXPECT_TRUE(has(r.out, "Make replicas identical? no\n")) << r.out;
  EXPECT_EQ(changes(before), "");
  r = check("-y -c");
  EXPECT_EQ(r.rc, 4) << r.out << console() << node->readVar("brixd.err");
  EXPECT_TRUE(has(r.out, "Make replicas identical? yes\n")) << r.out;
  r = check("-n -c");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "File system is clean.\n")) << r.out;
  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  EXPECT_EQ(dmg.readAt(places[0], 4096), orig);
  EXPECT_EQ(dmg.readAt(places[1], 4096), orig);
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(run("sha256sum < /brix/fs1/f").out, sum);
}

// Two blocks of d1 that no file owns, checked read-only while d2 is
// stopped: what d2's blocks point at was not read, so the difference is
// named as one that the unavailable disk may explain, once, with no
// question and nothing written; with d2 started again the check calls the
// blocks lost and frees them.
TEST_F(FsckReplicaTest, AMismatchBesideAnUnavailableDiskIsNamedAsPerhapsCausedByIt)
{
  std::string sum;
  (void)makeFile(&sum);
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  const auto chdisk = [&](const std::string &args) {
    return run("timeout 120 " + TestNode::bin("qxchdisk") + " fs1 " + args + " 2>&1");
  };
  RunResult r = chdisk("stop -d d2");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  ASSERT_EQ(unmount(), "");
  const std::string told = "Block allocation map mismatch found.\nThe inability to scan an unavailable disk may have "
                           "caused this.\n";
  // (The replicas on d2 are named as not current: not what is looked at.)
  r = check("-n");
  EXPECT_FALSE(has(r.out, told)) << r.out;
  EXPECT_FALSE(has(r.out, "Lost blocks were found.")) << r.out;
  {
    FsDamage dmg(paths());
    std::string why;
    ASSERT_TRUE(dmg.open(&why)) << why;
    std::vector<uint64_t> sectors;
    ASSERT_TRUE(dmg.leakBlocks(1, 2, &sectors, &why)) << why;
  }
  const std::vector<std::string> before = images();
  r = check("-n");
  EXPECT_EQ(r.rc, 8) << r.out << console();
  EXPECT_TRUE(has(r.out, told)) << r.out;
  EXPECT_EQ(r.out.find(told), r.out.rfind(told)) << r.out;
  EXPECT_FALSE(has(r.out, "Lost blocks were found.")) << r.out;
  EXPECT_FALSE(has(r.out, "Correct the allocation map?")) << r.out;
  EXPECT_TRUE(has(r.out, "File system contains unrepaired damage.\n")) << r.out;
  EXPECT_EQ(changes(before), "");

  ASSERT_EQ(mount("fs1").rc, 0) << console();
  r = chdisk("start -d d2");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  ASSERT_EQ(unmount(), "");
  ASSERT_NO_FATAL_FAILURE(namedAndRepaired({"Lost blocks were found.\n", "Correct the allocation map? no\n"},
                                           {"Correct the allocation map? yes\n"}));
  EXPECT_FALSE(has(check("-n").out, told));
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(run("sha256sum < /brix/fs1/f").out, sum);
}

// One replica's address of f's first block made to name a sector off the
// block grid beside a good one: a bad address (not a bad block), which the
// repair drops; the file reads from the good copy.
TEST_F(FsckReplicaTest, ABadAddressBesideAGoodReplicaIsDropped)
{
  std::string sum;
  const uint32_t f = makeFile(&sum);
  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  uint32_t disk = 0;
  uint64_t sector = 0;
  ASSERT_TRUE(dmg.inodeAddress(f, 1, &disk, &sector, &why)) << why;
  ASSERT_TRUE(dmg.setInodeAddress(f, 1, disk, sector + 1, &why)) << why;
  ASSERT_NO_FATAL_FAILURE(namedAndRepaired(
      {"Inode " + std::to_string(f) + " has one or more bad disk addresses.\n", "AddrCorrupt",
       "Invalidate bad addresses? no\n"},
      {"Invalidate bad addresses? yes\n"}));
  EXPECT_FALSE(dmg.inodeAddress(f, 1, &disk, &sector, &why));
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(run("sha256sum < /brix/fs1/f").out, sum);
}

}  // namespace

namespace {

// The checksum of inode 2 (the inode allocation map file) or inode 3 (the
// root directory) zeroed.  The check is built all the same and its
// reserved file check names the file: a repairing check stops there with
// exit 18 and asks for a read-only check; the read-only check goes on,
// and ends early at the inode map when the map file cannot be read, or
// offers the root for deletion.  Neither writes a byte.
TEST_F(FsckCmdTest, AFatallyDamagedInodeMapOrRootIsNamedByTheCheck)
{
  struct Case
  {
    uint32_t ino;
    const char *option;
    int rc;
    std::vector<std::string> texts;
  };
  const std::string map = "Error accessing inode allocation map file.\n";
  const std::string root = "Error accessing root directory.\n";
  const std::string stopped = "File system check has ended prematurely.\nErrors were encountered which could not be "
                              "corrected.\nRestart file system check in read only mode (-n option).\nExit status "
                              "22:2:18.\n";
  const Case cases[] = {
      {2, "-y", 18, {map, stopped}},
      {2, "-n", 10, {map, "Checking inode map file\n\nFile system check has ended prematurely.\n"}},
      {3, "-y", 18, {root, stopped}},
      {3, "-n", 8, {root, "Inode 3 has an incorrect checksum.\n", "Delete file? no\n", "Exit status 0:0:8.\n"}},
  };
  const std::string sums = makeFiles();
  uint32_t damaged = 0;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(std::to_string(c.ino) + " " + c.option);
    if (c.ino != damaged)
    {
      FsDamage dmg(paths());
      std::string why;
      ASSERT_TRUE(dmg.open(&why)) << why;
      if (damaged != 0)
      {
        ASSERT_TRUE(dmg.resealInode(damaged, &why)) << why;
      }
      ASSERT_TRUE(dmg.zeroChecksum(c.ino, &why)) << why;
      damaged = c.ino;
    }
    const std::vector<std::string> before = images();
    RunResult r = check(c.option);
    EXPECT_EQ(r.rc, c.rc) << r.out << console();
    for (const std::string &t : c.texts)
      EXPECT_TRUE(has(r.out, t)) << t << " in\n" << r.out;
    EXPECT_FALSE(has(r.out, "Error creating internal storage.")) << r.out;
    EXPECT_EQ(changes(before), "");
  }
}

}  // namespace

namespace {

// The descriptor marked as in the middle of an offline restore: the check
// says so and goes on only when told to.  A read-only check stops there
// (exit 10, code 100) without a byte written; a repairing one marks the
// restore complete, checks the file system and ends repaired, after which
// the mark is gone and a read-only check is clean.
TEST_F(FsckCmdTest, AnUnfinishedOfflineRestoreIsNamedAndMarkedCompleteOnConsent)
{
  const std::string sums = makeFiles();
  const size_t at = offsetof(SGDescHeader, resIdFlags);
  auto flags = [&]() {
    FsDamage dmg(paths());
    std::string why;
    EXPECT_TRUE(dmg.open(&why)) << why;
    const std::vector<FsDamage::Place> places = dmg.descriptorPlaces();
    if (places.empty())
      return -1LL;
    const std::string b = dmg.readAt(FsDamage::Place{places[0].file, places[0].offset + static_cast<long long>(at)}, 4);
    return b.size() == 4 ? static_cast<long long>(static_cast<uint8_t>(b[0]) << 24 | static_cast<uint8_t>(b[1]) << 16 |
                                                  static_cast<uint8_t>(b[2]) << 8 | static_cast<uint8_t>(b[3]))
                         : -1LL;
  };
  const long long before = flags();
  ASSERT_GE(before, 0);
  ASSERT_EQ(before & 0x10, 0);
  {
    FsDamage dmg(paths());
    std::string why;
    ASSERT_TRUE(dmg.open(&why)) << why;
    const uint32_t v = static_cast<uint32_t>(before) | 0x10;
    const std::string be{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                         static_cast<char>(v)};
    ASSERT_TRUE(dmg.setDescriptorField(at, be, &why)) << why;
  }
  const std::string told = "The file system is being restored from an offline backup.\nThis may leave the directory "
                           "structure inconsistent making many files unreachable.\n";
  const std::vector<std::string> images0 = images();
  RunResult r = check("-n");
  EXPECT_EQ(r.rc, 10) << r.out << console();
  EXPECT_TRUE(has(r.out, told + "Do you wish to continue? no\n")) << r.out;
  EXPECT_FALSE(has(r.out, "Checking inodes")) << r.out;
  EXPECT_TRUE(has(r.out, "Exit status 22:100:10.\n")) << r.out;
  EXPECT_EQ(changes(images0), "");

  r = check("-y");
  EXPECT_EQ(r.rc, 4) << r.out << console();
  EXPECT_TRUE(has(r.out, told + "Do you wish to continue? yes\nDo you wish to mark the offline restore as complete? "
                                "yes\n"))
      << r.out;
  EXPECT_TRUE(has(r.out, "Checking inodes\n")) << r.out;
  EXPECT_TRUE(has(r.out, "File system has been repaired.\n")) << r.out;
  EXPECT_EQ(flags(), before);

  r = check("-n");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_FALSE(has(r.out, "restored")) << r.out;
  EXPECT_TRUE(has(r.out, "File system is clean.\n")) << r.out;
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(fileSums(), sums);
}

}  // namespace

namespace {

// A snapshot restore the daemon's death left unfinished (its record stays
// Restoring): the check names the snapshot and goes on only when told to.
// A read-only check stops there (code 100); a repairing one marks the
// restore complete, after which the snapshot lists as Valid and fs1
// mounts with the snapshot's files.
TEST_F(FsckCmdTest, AnUnfinishedSnapshotRestoreIsNamedAndMarkedCompleteOnConsent)
{
#ifndef KOVA_TEST_HOOKS
  GTEST_SKIP() << "needs the test hooks";
#endif
  auto tool = [&](const char *name, const std::string &args) {
    return run("timeout 300 " + TestNode::bin(name) + " fs1 " + args + " 2>&1");
  };
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(run("echo kept > /brix/fs1/kept && sync").rc, 0);
  RunResult r = tool("qxcrsnapshot", "s1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  ASSERT_EQ(run("echo later > /brix/fs1/later && sync").rc, 0);
  ASSERT_EQ(unmount(), "") << console();
  r = node->armTrigger("stopAfterRestoreSnapshotStarted 0");
  if (has(r.out, "Unrecognized command"))
    GTEST_SKIP() << "the daemon has no test commands";
  ASSERT_EQ(r.rc, 0) << r.out;
  (void)tool("qxressnapshot", "s1");
  ASSERT_TRUE(daemonCleanedUp()) << console() << node->hostLog();
  ASSERT_TRUE(startDaemon()) << console() << node->readVar("brixd.err");
  ASSERT_TRUE(has(tool("qxlssnapshot", "").out, "RestoreRequired")) << console();

  const std::string told = "The file system is being restored by snapshot s1.\nThis may leave the directory structure "
                           "inconsistent making many files unreachable.\n";
  const std::vector<std::string> before = images();
  r = check("-n");
  EXPECT_EQ(r.rc, 10) << r.out << console();
  EXPECT_TRUE(has(r.out, told + "Do you wish to continue? no\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Exit status 22:100:10.\n")) << r.out;
  EXPECT_EQ(changes(before), "");

  r = check("-y");
  EXPECT_EQ(r.rc & ~0x04, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, told + "Do you wish to continue? yes\nDo you wish to mark the snapshot restore as complete? "
                                "yes\n"))
      << r.out;
  EXPECT_TRUE(has(r.out, "File system has been repaired.\n")) << r.out;
  EXPECT_TRUE(has(tool("qxlssnapshot", "").out, "\ns1                       1         Valid ")) << console();
  r = check("-n");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_FALSE(has(r.out, "restored")) << r.out;
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(run("cat /brix/fs1/kept /brix/fs1/.snapshots/s1/kept").out, "kept\nkept\n");
}

}  // namespace
