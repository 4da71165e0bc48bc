// The file system check's fileset part on one node: fs1 holds a linked
// fileset f1 with a file of known sum and an unlinked fileset f2; each
// damage of the fileset metadata file or of a junction, made on the
// unmounted fs1's disk files, is named by `qxfsck fs1 -n` without a byte
// written, repaired by `-y`, and clean on a second `-n`, f1's file keeping
// its sum.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/fs/FilesetRecord.h"
#include "qx/fs/format/Inode.h"
#include "tests/support/FsDamage.h"
#include "tests/support/FsckCmdTest.h"
#include "tests/support/FuseFsTest.h"

namespace {

class FsckFilesetTest : public FsckCmdTest
{
 protected:
  FsckFilesetTest() : FsckCmdTest("fsckfset") {}

  RunResult tool(const std::string &line) { return run("timeout 120 " + TestNode::bin("") + line + " 2>&1"); }
  // f1 linked at /brix/fs1/f1 holding in/g, f2 created and never linked;
  // *sumP g's sum, *rootP f1's root inode.  fs1 is unmounted afterwards.
  void makeFilesets(std::string *sumP, uint32_t *rootP)
  {
    ASSERT_EQ(mount("fs1").rc, 0) << console();
    RunResult r = tool("qxcrfileset fs1 f1");
    ASSERT_EQ(r.rc, 0) << r.out << console();
    r = tool("qxlinkfileset fs1 f1 -J /brix/fs1/f1");
    ASSERT_EQ(r.rc, 0) << r.out << console();
    ASSERT_EQ(run("mkdir /brix/fs1/f1/in && head -c 20000 /dev/urandom > /brix/fs1/f1/in/g").rc, 0);
    r = tool("qxcrfileset fs1 f2");
    ASSERT_EQ(r.rc, 0) << r.out << console();
    *sumP = gSum();
    *rootP = inodeOf("/brix/fs1/f1");
    ASSERT_EQ(unmount(), "");
  }
  std::string gSum() { return run("sha256sum < /brix/fs1/f1/in/g 2>&1").out; }
  // The fileset listing's line of name, "" when it has none.
  std::string listed(const std::string &name)
  {
    const std::string out = tool("qxlsfileset fs1").out;
    size_t at = 0;
    while (at < out.size())
    {
      size_t end = out.find('\n', at);
      if (end == std::string::npos)
        end = out.size();
      const std::string line = out.substr(at, end - at);
      if (line.compare(0, name.size() + 1, name + " ") == 0)
        return line;
      at = end + 1;
    }
    return "";
  }
};

// The junction of the linked f1 removed from the root directory: the scan
// finds f1's root named by no directory, so f1 is recorded unlinked; the
// repair makes the root's ".." name the root itself, as an unlink does, and
// never moves it to lost+found.
TEST_F(FsckFilesetTest, AFilesetWhoseJunctionIsGoneIsRecordedUnlinked)
{
  std::string sum;
  uint32_t root = 0;
  ASSERT_NO_FATAL_FAILURE(makeFilesets(&sum, &root));
  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  ASSERT_TRUE(dmg.removeEntry(3, "f1", &why)) << why;
  ASSERT_NO_FATAL_FAILURE(namedAndRepaired(
      {"Fileset 'f1' has recorded status 'inUse', but according to\nthe results of the file system scan, the status "
       "should be 'unlinked'\n",
       "Correct recorded fileset status? "},
      {"Correct recorded fileset status? yes"}));
  FilesetDiskRecord rec;
  ASSERT_TRUE(dmg.filesetRecord(1, &rec, &why)) << why;
  EXPECT_EQ(rec.status >> 4, fsStatusUnlinked);
  EXPECT_EQ(static_cast<int32_t>(rec.parentFilesetId.get()), -1);
  EXPECT_EQ(rec.rootInodeNum.get(), root);
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_FALSE(has(run("ls /brix/fs1").out, "lost+found")) << run("ls -R /brix/fs1").out;
  EXPECT_TRUE(has(listed("f1"), "Unlinked")) << tool("qxlsfileset fs1").out;
}

// f1 recorded unlinked with no parent while the root directory holds its
// junction: the scan's verdict (linked, parent fileset 0) is recorded.
TEST_F(FsckFilesetTest, ALinkedFilesetRecordedUnlinkedGetsItsStatusAndParent)
{
  std::string sum;
  uint32_t root = 0;
  ASSERT_NO_FATAL_FAILURE(makeFilesets(&sum, &root));
  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  ASSERT_TRUE(dmg.changeFilesetRecord(1, [](FilesetDiskRecord *rP) {
    rP->status = static_cast<uint8_t>((rP->status & 0x0F) | fsStatusUnlinked << 4);
    rP->parentFilesetId.set(0xFFFFFFFFu);
  }, &why)) << why;
  ASSERT_NO_FATAL_FAILURE(namedAndRepaired(
      {"Fileset 'f1' has recorded status 'unlinked', but according to\nthe results of the file system scan, the "
       "status should be 'inUse'\n",
       "Fileset 'f1' has recorded parent fileset id -1, but according\nto the results of the file system scan, the "
       "parent fileset id should be 0\n",
       "Correct recorded parent fileset id? no"},
      {"Correct recorded fileset status? yes", "Correct recorded parent fileset id? yes"}));
  FilesetDiskRecord rec;
  ASSERT_TRUE(dmg.filesetRecord(1, &rec, &why)) << why;
  EXPECT_EQ(rec.status >> 4, fsStatusInUse);
  EXPECT_EQ(rec.parentFilesetId.get(), 0u);
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(gSum(), sum);
  EXPECT_TRUE(has(listed("f1"), "Linked")) << tool("qxlsfileset fs1").out;
}

// The header's count of filesets made 5 with 3 recorded: corrected to 3.
TEST_F(FsckFilesetTest, AWrongFilesetCountInTheHeaderIsCorrected)
{
  std::string sum;
  uint32_t root = 0;
  ASSERT_NO_FATAL_FAILURE(makeFilesets(&sum, &root));
  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  ASSERT_TRUE(dmg.setFilesetHeaderCount(5, &why)) << why;
  ASSERT_NO_FATAL_FAILURE(namedAndRepaired(
      {"The number of filesets recorded in the fileset metadata (5)\nfile header differs from the actual number "
       "(3).\n",
       "Correct the recorded number? no"},
      {"Correct the recorded number? yes"}));
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(gSum(), sum);
  // A fourth fileset is counted on from the corrected number.
  RunResult r = tool("qxcrfileset fs1 f3");
  EXPECT_EQ(r.rc, 0) << r.out << console();
}

// f1's record lost from the file (no longer in use) while its root and
// files carry its id: the scan's fileset is recorded again, as
// "Fileset1", linked where its junction is.
TEST_F(FsckFilesetTest, AFilesetTheFileDoesNotRecordIsAddedUnderItsId)
{
  std::string sum;
  uint32_t root = 0;
  ASSERT_NO_FATAL_FAILURE(makeFilesets(&sum, &root));
  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  ASSERT_TRUE(dmg.changeFilesetRecord(1, [](FilesetDiskRecord *rP) { rP->common.flags = 0; }, &why)) << why;
  ASSERT_NO_FATAL_FAILURE(namedAndRepaired(
      {"Fileset with id 1 is referenced in the file system\nbut is not recorded in the fileset metadata file. \n",
       "Correct the metadata file? no"},
      {"Correct the metadata file? yes"}));
  FilesetDiskRecord rec;
  ASSERT_TRUE(dmg.filesetRecord(1, &rec, &why)) << why;
  EXPECT_NE(rec.common.flags & 0x08, 0);
  EXPECT_STREQ(rec.name, "Fileset1");
  EXPECT_EQ(rec.rootInodeNum.get(), root);
  EXPECT_EQ(rec.status >> 4, fsStatusInUse);
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(gSum(), sum);
  EXPECT_TRUE(has(listed("Fileset1"), "Linked")) << tool("qxlsfileset fs1").out;
}

// Junction flags that disagree with the entries' targets: f1's entry in
// the root directory without it, and a file's entry with it.  Both are set
// right, and f1's file reads through the junction afterwards.
TEST_F(FsckFilesetTest, JunctionFlagsThatDisagreeWithTheirTargetsAreSetRight)
{
  std::string sum;
  uint32_t root = 0;
  ASSERT_NO_FATAL_FAILURE(makeFilesets(&sum, &root));
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(run("echo plain > /brix/fs1/plain").rc, 0);
  const uint32_t plain = inodeOf("/brix/fs1/plain");
  ASSERT_EQ(unmount(), "");
  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  // The flag is bit 28 of the entry's first big-endian word.
  const auto flip = [&](const std::string &name, uint32_t ino) {
    const std::vector<FsDamage::Place> places = dmg.entryPlaces(3, name, ino, &why);
    ASSERT_FALSE(places.empty()) << why;
    for (const FsDamage::Place &p : places)
    {
      std::string b = dmg.readAt(p, 1);
      ASSERT_EQ(b.size(), 1u);
      b[0] = static_cast<char>(b[0] ^ 0x10);
      ASSERT_TRUE(dmg.writeAt(p, b));
    }
  };
  ASSERT_NO_FATAL_FAILURE(flip("f1", root));
  ASSERT_NO_FATAL_FAILURE(flip("plain", plain));
  ASSERT_NO_FATAL_FAILURE(namedAndRepaired(
      {"Subdirectory entry \"f1\" points to the root directory of the fileset 'f1', but the junction bit is not "
       "set\n",
       "Set the junction bit? no\n", "File entry \"plain\" has junction bit set\n", "Clear the junction bit? no\n"},
      {"Set the junction bit? yes\n", "Clear the junction bit? yes\n"}));
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(gSum(), sum);
  EXPECT_EQ(run("cat /brix/fs1/plain").out, "plain\n");
}

// f2's record made to name a free inode as its root: the reference is
// dropped and a new, empty root directory made for f2, which is left
// unlinked; its old root ends in lost+found.
TEST_F(FsckFilesetTest, AFilesetWhoseRootIsGoneGetsANewRoot)
{
  std::string sum;
  uint32_t root = 0;
  ASSERT_NO_FATAL_FAILURE(makeFilesets(&sum, &root));
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(run("echo x > /brix/fs1/gone").rc, 0);
  const uint32_t freeIno = inodeOf("/brix/fs1/gone");
  ASSERT_EQ(run("rm /brix/fs1/gone").rc, 0);
  ASSERT_EQ(unmount(), "");
  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  FilesetDiskRecord rec;
  ASSERT_TRUE(dmg.filesetRecord(2, &rec, &why)) << why;
  const uint32_t oldRoot = rec.rootInodeNum.get();
  ASSERT_TRUE(dmg.changeFilesetRecord(2, [&](FilesetDiskRecord *rP) { rP->rootInodeNum.set(freeIno); }, &why))
      << why;
  ASSERT_NO_FATAL_FAILURE(namedAndRepaired(
      {"Root inode " + std::to_string(freeIno) + " of fileset 'f2' has been deleted.\n",
       "Delete the inode reference from fileset metadata? no\n",
       "Root directory of fileset 'f2' (inode " + std::to_string(freeIno) + ") is invalid\n",
       "Recreate fileset root inode and directory? no\n"},
      {"Recreate fileset root inode and directory? yes\n"}));
  ASSERT_TRUE(dmg.filesetRecord(2, &rec, &why)) << why;
  // The new root may take the free inode the record named (the lowest
  // free one), so only the old root is ruled out; the inode is checked
  // below to be a fresh root directory.
  EXPECT_NE(rec.rootInodeNum.get(), oldRoot);
  EXPECT_EQ(rec.status >> 4, fsStatusUnlinked);
  // The new root: a directory of fileset 2 carrying the root flag.
  const std::string image = dmg.readInode(rec.rootInodeNum.get(), &why);
  ASSERT_FALSE(image.empty()) << why;
  const Inode *ip = reinterpret_cast<const Inode *>(image.data());
  EXPECT_EQ(ip->mode.get() & 0xF000u, 0x4000u);
  EXPECT_EQ(ip->filesetId.get(), 2u);
  EXPECT_EQ(IB_filesetRoot.get(ip->hashBits), 1);
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(gSum(), sum);
  EXPECT_TRUE(has(listed("f2"), "Unlinked")) << tool("qxlsfileset fs1").out;
}

// Files whose inodes disagree with the directories naming them: one in the
// root directory recorded in f1, one in f1 carrying the fileset-root flag.
// The first gets the directory's fileset, the second loses the flag.
TEST_F(FsckFilesetTest, FilesOfAnotherFilesetOrWithTheRootFlagAreSetRight)
{
  std::string sum;
  uint32_t root = 0;
  ASSERT_NO_FATAL_FAILURE(makeFilesets(&sum, &root));
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(run("echo stray > /brix/fs1/stray").rc, 0);
  const uint32_t stray = inodeOf("/brix/fs1/stray"), g = inodeOf("/brix/fs1/f1/in/g");
  ASSERT_EQ(unmount(), "");
  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  ASSERT_TRUE(dmg.setFileset(stray, 1, false, &why)) << why;
  ASSERT_TRUE(dmg.setFileset(g, 1, true, &why)) << why;
  ASSERT_NO_FATAL_FAILURE(namedAndRepaired(
      {"Directory entry \"stray\" has a fileset id that does not match fileset id of the directory.\nPatching will "
       "reset fileset id of inode " +
           std::to_string(stray) + " to the the fileset id of the directory, 0\n",
       "Correct fileset id? no\n", "Regular file inode " + std::to_string(g) + " has fileset root bit set\n",
       "Clear fileset root bit? no\n"},
      {"Correct fileset id? yes\n", "Clear fileset root bit? yes\n"}));
  const Inode *ip = nullptr;
  std::string image = dmg.readInode(stray, &why);
  ASSERT_FALSE(image.empty()) << why;
  ip = reinterpret_cast<const Inode *>(image.data());
  EXPECT_EQ(ip->filesetId.get(), 0u);
  image = dmg.readInode(g, &why);
  ASSERT_FALSE(image.empty()) << why;
  ip = reinterpret_cast<const Inode *>(image.data());
  EXPECT_EQ(IB_filesetRoot.get(ip->hashBits), 0);
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(gSum(), sum);
  EXPECT_EQ(run("cat /brix/fs1/stray").out, "stray\n");
}

// The fileset metadata file unreadable: fileset 1's record garbled in
// every replica, so that its block fails its check.  -n names it and
// cannot go on without a new file (uncorrectable, nothing written); -y
// makes a new file in the old one's place and records there the filesets
// the scan finds, named by their ids, with the states the scan gives
// them; the old file's inode is freed, never taken for an orphan.
TEST_F(FsckFilesetTest, AnUnreadableFilesetFileIsMadeAgainFromTheScan)
{
  std::string sum;
  uint32_t root = 0;
  ASSERT_NO_FATAL_FAILURE(makeFilesets(&sum, &root));
  {
    FsDamage dmg(paths());
    std::string why;
    ASSERT_TRUE(dmg.open(&why)) << why;
    const std::vector<FsDamage::Place> places = dmg.filesetSlotPlaces(filesetRecordSlot(1), &why);
    ASSERT_FALSE(places.empty()) << why;
    for (const FsDamage::Place &p : places)
      ASSERT_TRUE(dmg.writeAt(p, std::string(16, '\xee')));
  }
  const std::vector<std::string> before = images();
  RunResult r = check("-n");
  EXPECT_NE(r.rc & 0x10, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "Fileset metadata file could not be accessed.\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Create a new metadata file? no\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Unable to create a new fileset metadata file.\n")) << r.out;
  EXPECT_EQ(changes(before), "");

  r = check("-y");
  EXPECT_EQ(r.rc, 4) << r.out << console() << node->readVar("brixd.err");
  EXPECT_TRUE(has(r.out, "Create a new metadata file? yes\n")) << r.out;
  for (int id : {1, 2})
    EXPECT_TRUE(has(r.out, "Fileset with id " + std::to_string(id) +
                               " is referenced in the file system\nbut is not recorded in the fileset metadata "
                               "file. \n"))
        << id << r.out;
  EXPECT_FALSE(has(r.out, "Unable to create")) << r.out;
  EXPECT_FALSE(has(r.out, "not referenced")) << r.out;
  EXPECT_TRUE(has(r.out, "File system has been repaired.\n")) << r.out;
  r = check("-n");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "File system is clean.\n")) << r.out;
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(gSum(), sum);
  EXPECT_TRUE(has(listed("Fileset1"), "Linked")) << tool("qxlsfileset fs1").out;
  EXPECT_TRUE(has(listed("Fileset2"), "Unlinked")) << tool("qxlsfileset fs1").out;
  // The new file takes new filesets.
  r = tool("qxcrfileset fs1 f3");
  EXPECT_EQ(r.rc, 0) << r.out << console();
}

// f2 recorded as deleted while its root directory, carrying its id, is
// still there: references to a deleted fileset, which no repair of the
// check settles (uncorrectable, under -n as under -y), and -n writes
// nothing.
TEST_F(FsckFilesetTest, ReferencesToAFilesetRecordedDeletedAreUncorrectable)
{
  std::string sum;
  uint32_t root = 0;
  ASSERT_NO_FATAL_FAILURE(makeFilesets(&sum, &root));
  {
    FsDamage dmg(paths());
    std::string why;
    ASSERT_TRUE(dmg.open(&why)) << why;
    ASSERT_TRUE(dmg.changeFilesetRecord(
        2, [](FilesetDiskRecord *rP) { rP->status = static_cast<uint8_t>(fsStatusDeleted << 4 | (rP->status & 0x0F)); },
        &why))
        << why;
  }
  const std::vector<std::string> before = images();
  for (const char *option : {"-n", "-y"})
  {
    SCOPED_TRACE(option);
    RunResult r = check(option);
    EXPECT_NE(r.rc & 0x10, 0) << r.out << console();
    EXPECT_TRUE(has(r.out, "References found to fileset with status deleted\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Errors were encountered which could not be corrected.\n")) << r.out;
    if (std::string(option) == "-n")
    {
      EXPECT_EQ(changes(before), "");
    }
  }
}

// Fileset-root flags that disagree with the fileset records: f1's root
// directory without the flag, and a plain directory of the root fileset
// with it.  Each is named, the flags are set right, and f1 stays linked
// with its file.
TEST_F(FsckFilesetTest, FilesetRootFlagsOfDirectoriesAreSetRight)
{
  std::string sum;
  uint32_t root = 0;
  ASSERT_NO_FATAL_FAILURE(makeFilesets(&sum, &root));
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(run("mkdir /brix/fs1/plaindir").rc, 0);
  const uint32_t plain = inodeOf("/brix/fs1/plaindir");
  ASSERT_EQ(unmount(), "");
  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  ASSERT_TRUE(dmg.setFileset(root, 1, false, &why)) << why;
  ASSERT_TRUE(dmg.setFileset(plain, 0, true, &why)) << why;
  ASSERT_NO_FATAL_FAILURE(namedAndRepaired(
      {"Directory inode " + std::to_string(root) +
           " does not have fileset root bit set, but it is a root directory of fileset 'f1'\n",
       "Set fileset root bit? no\n",
       "Directory inode " + std::to_string(plain) +
           " has fileset root bit set, but it is not a fileset root directory\n",
       "Clear fileset root bit? no\n"},
      {"Set fileset root bit? yes\n", "Clear fileset root bit? yes\n"}));
  for (uint32_t ino : {root, plain})
  {
    const std::string image = dmg.readInode(ino, &why);
    ASSERT_FALSE(image.empty()) << why;
    EXPECT_EQ(IB_filesetRoot.get(reinterpret_cast<const Inode *>(image.data())->hashBits), ino == root ? 1 : 0)
        << ino;
  }
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(gSum(), sum);
  EXPECT_TRUE(has(listed("f1"), "Linked")) << tool("qxlsfileset fs1").out;
}

// A subdirectory of the root fileset whose inode says fileset f1: its
// entry is deleted, and the directory, named by nothing then, goes to
// f1's lost+found with its file.
TEST_F(FsckFilesetTest, ASubdirectoryOfAnotherFilesetLeavesItsParentForThatFileset)
{
  std::string sum;
  uint32_t root = 0;
  ASSERT_NO_FATAL_FAILURE(makeFilesets(&sum, &root));
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(run("mkdir /brix/fs1/x && echo in-x > /brix/fs1/x/h").rc, 0);
  const uint32_t x = inodeOf("/brix/fs1/x");
  ASSERT_EQ(unmount(), "");
  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  ASSERT_TRUE(dmg.setFileset(x, 1, false, &why)) << why;
  const std::string other = "Subdirectory entry \"x\" has a fileset id that does not match fileset id of the "
                            "directory.\nPatching will delete the entry, and further actions may move inode " +
                            std::to_string(x) + " to lost+found of fileset 'f1'\n";
  ASSERT_NO_FATAL_FAILURE(namedAndRepaired({other, "Patch directory? no\n"}, {other, "Patch directory? yes\n"}));
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(gSum(), sum);
  EXPECT_NE(run("stat /brix/fs1/x 2>&1").rc, 0);
  EXPECT_EQ(run("cat /brix/fs1/f1/lost+found/" + std::to_string(x) + "/h").out, "in-x\n")
      << run("ls -R /brix/fs1 2>&1").out;
}

}  // namespace
