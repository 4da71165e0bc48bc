// The file system check's reserved files on one node: a missing extended
// attribute file made again, a policy file whose rules do not validate
// deleted, one naming a pool that does not exist only warned of; each made
// on the unmounted fs1's disk files and checked with -n, -y and -n again.
#include <gtest/gtest.h>

#include <stddef.h>

#include <string>
#include <vector>

#include "qx/fs/format/Inode.h"
#include "qx/stripe/SGDescHeader.h"
#include "tests/support/FsDamage.h"
#include "tests/support/FsckCmdTest.h"
#include "tests/support/FuseFsTest.h"

namespace {

class FsckReservedTest : public FsckCmdTest
{
 protected:
  FsckReservedTest() : FsckCmdTest("fsckres") {}

  // A descriptor header field of the first replica.
  int32_t field(FsDamage &dmg, size_t offset)
  {
    const std::vector<FsDamage::Place> places = dmg.descriptorPlaces();
    if (places.empty())
      return -2;
    const std::string b =
        dmg.readAt(FsDamage::Place{places[0].file, places[0].offset + static_cast<long long>(offset)}, 4);
    return b.size() == 4 ? static_cast<int32_t>(static_cast<uint8_t>(b[0]) << 24 | static_cast<uint8_t>(b[1]) << 16 |
                                                static_cast<uint8_t>(b[2]) << 8 | static_cast<uint8_t>(b[3]))
                         : -2;
  }
  // A policy of one placement rule installed on the mounted fs1, fs1
  // unmounted again; the policy file's inode.
  int32_t installPolicy()
  {
    EXPECT_EQ(mount("fs1").rc, 0) << console();
    node->writeVar("p.txt", "RULE 'all' SET POOL 'system'\n");
    RunResult r = run("timeout 120 " + TestNode::bin("qxchpolicy") + " fs1 /var/brix/p.txt 2>&1");
    EXPECT_EQ(r.rc, 0) << r.out << console();
    EXPECT_EQ(unmount(), "");
    FsDamage dmg(paths());
    std::string why;
    EXPECT_TRUE(dmg.open(&why)) << why;
    return field(dmg, offsetof(SGDescHeader, policyInode));
  }
  // The policy text's `from` replaced by `to` (as long) in every replica.
  void rewritePolicy(int32_t ino, const std::string &from, const std::string &to)
  {
    FsDamage dmg(paths());
    std::string why;
    ASSERT_TRUE(dmg.open(&why)) << why;
    const std::vector<FsDamage::Place> places = dmg.dataBlockPlaces(static_cast<uint32_t>(ino), 0, &why);
    ASSERT_FALSE(places.empty()) << why;
    for (FsDamage::Place p : places)
    {
      const std::string text = dmg.readAt(p, 4096);
      const size_t at = text.find(from);
      ASSERT_NE(at, std::string::npos) << text;
      p.offset += static_cast<long long>(at);
      ASSERT_TRUE(dmg.writeAt(p, to));
    }
  }
};

// The descriptor made to name no extended attribute file: -y makes a new
// one, named by the descriptor, and fs1's files keep their sums.
TEST_F(FsckReservedTest, AMissingExtendedAttributeFileIsMadeAgain)
{
  const std::string sums = makeFiles();
  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  ASSERT_GE(field(dmg, offsetof(SGDescHeader, xAttrFileInode)), 0);
  ASSERT_TRUE(dmg.setDescriptorField(offsetof(SGDescHeader, xAttrFileInode), std::string(4, '\xff'), &why)) << why;
  ASSERT_NO_FATAL_FAILURE(namedAndRepaired(
      {"Extended attribute file is missing.\n", "Create new extended attribute file? no\n"},
      {"Create new extended attribute file? yes\n"}));
  EXPECT_GT(field(dmg, offsetof(SGDescHeader, xAttrFileInode)), 0);
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(fileSums(), sums);
}

// Rules that no longer parse: the policy file is deleted on consent, and
// the descriptor names none afterwards.
TEST_F(FsckReservedTest, APolicyFileThatDoesNotValidateIsDeleted)
{
  const std::string sums = makeFiles();
  const int32_t ino = installPolicy();
  ASSERT_GT(ino, 0);
  ASSERT_NO_FATAL_FAILURE(rewritePolicy(ino, "RULE 'all'", "RUXE@'all'"));
  ASSERT_NO_FATAL_FAILURE(namedAndRepaired(
      {"Policy file is not valid.\n", "Do you wish to delete the policy file? no\n"},
      {"Do you wish to delete the policy file? yes\n"}));
  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  EXPECT_EQ(field(dmg, offsetof(SGDescHeader, policyInode)), -1);
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(fileSums(), sums);
}

// A rule naming a pool that does not exist is a warning only: the check
// is clean, writes nothing, and the policy file stays.
TEST_F(FsckReservedTest, APolicyNamingAnUnknownPoolIsOnlyAWarning)
{
  (void)makeFiles();
  const int32_t ino = installPolicy();
  ASSERT_GT(ino, 0);
  ASSERT_NO_FATAL_FAILURE(rewritePolicy(ino, "'system'", "'sistem'"));
  const std::vector<std::string> before = images();
  RunResult r = check("-n");
  EXPECT_EQ(r.rc, 0) << r.out << console();
  EXPECT_TRUE(has(r.out, "Policy file refers to unknown pool names (warning).\n")) << r.out;
  EXPECT_TRUE(has(r.out, "File system is clean.\n")) << r.out;
  EXPECT_EQ(changes(before), "");
  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  EXPECT_EQ(field(dmg, offsetof(SGDescHeader, policyInode)), ino);
}

// A directory entry made to name the block allocation map's inode (with
// its generation): the map file has a second reference, which -n reports
// (nothing is offered: the entry's own checks cannot tell it from a file).
TEST_F(FsckReservedTest, ASecondReferenceToTheBlockMapFileIsReported)
{
  (void)makeFiles();
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  const uint32_t small = inodeOf("/brix/fs1/small");
  ASSERT_EQ(unmount(), "");
  ASSERT_GT(small, 5u);
  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  const std::string map = dmg.readInode(1, &why);
  ASSERT_FALSE(map.empty()) << why;
  const uint32_t gen = static_cast<uint32_t>(static_cast<uint8_t>(map[offsetof(Inode, generation) + 2]) << 8 |
                                             static_cast<uint8_t>(map[offsetof(Inode, generation) + 3]));
  ASSERT_TRUE(dmg.setEntryInode(3, "small", small, 1, &why)) << why;
  ASSERT_TRUE(dmg.setEntryGeneration(3, "small", 1, static_cast<uint16_t>(gen), &why)) << why;
  const std::vector<std::string> before = images();
  RunResult r = check("-n");
  EXPECT_EQ(r.rc, 8) << r.out << console();
  EXPECT_TRUE(has(r.out, "Block allocation map inode 1 has more than one link.\n")) << r.out;
  EXPECT_EQ(changes(before), "");
}

// Inode 4, the ACL file, made fatal (its checksum zeroed): a repairing
// check does not stop at it but makes the file again.  Every inode's ACL
// references are cleared first (the lists are gone with the file), the new
// file is sealed and formatted, the old file's blocks are free (the second
// check finds no lost blocks), and the files read as before.
TEST_F(FsckReservedTest, AFatallyDamagedAclFileIsMadeAgainAndNoInodeNamesAList)
{
  const std::string sums = makeFiles();
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(run("echo a > /brix/fs1/a && setfacl -m u:1000:r /brix/fs1/a && mkdir /brix/fs1/dd && "
                "setfacl -d -m u:1000:rx /brix/fs1/dd 2>&1 && echo ok")
                .out,
            "ok\n");
  const uint32_t a = inodeOf("/brix/fs1/a"), dd = inodeOf("/brix/fs1/dd");
  ASSERT_EQ(unmount(), "");
  {
    FsDamage dmg(paths());
    std::string why;
    ASSERT_TRUE(dmg.open(&why)) << why;
    const std::string ai = dmg.readInode(a, &why), di = dmg.readInode(dd, &why);
    ASSERT_FALSE(ai.empty() || di.empty()) << why;
    ASSERT_NE(reinterpret_cast<const Inode *>(ai.data())->extendedAcl.get(), 0u);
    ASSERT_NE(reinterpret_cast<const Inode *>(di.data())->defaultAcl.get(), 0u);
    ASSERT_TRUE(dmg.zeroChecksum(4, &why)) << why;
  }
  ASSERT_NO_FATAL_FAILURE(namedAndRepaired(
      {"Error accessing access control list file.\n", "Error in access control list file inode 4: ",
       "Delete file? no\n"},
      {"Delete file? yes\n"}));
  RunResult r = check("-n");
  EXPECT_FALSE(has(r.out, "Unable to reset")) << r.out;
  FsDamage dmg(paths());
  std::string why;
  ASSERT_TRUE(dmg.open(&why)) << why;
  for (uint32_t ino : {a, dd, 4u})
  {
    SCOPED_TRACE(ino);
    const std::string image = dmg.readInode(ino, &why);
    ASSERT_FALSE(image.empty()) << why;
    EXPECT_TRUE(FsDamage::inodeChecks(image));
    const Inode *ip = reinterpret_cast<const Inode *>(image.data());
    EXPECT_EQ(ip->extendedAcl.get(), 0u);
    EXPECT_EQ(ip->defaultAcl.get(), 0u);
    if (ino == 4)
    {
      EXPECT_GT(ip->fileSize.get(), 0u);
    }
  }
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(fileSums(), sums);
  EXPECT_EQ(run("cat /brix/fs1/a").out, "a\n");
  EXPECT_FALSE(has(run("getfacl -c -n /brix/fs1/a 2>&1").out, "user:1000")) << run("getfacl /brix/fs1/a 2>&1").out;
  // The new file takes lists again.
  EXPECT_TRUE(has(run("setfacl -m u:1000:r /brix/fs1/a 2>&1 && getfacl -c -n /brix/fs1/a").out, "user:1000:r--\n"));
}

// The quota files are made in the root directory as plain files, outside
// the reserved range, and the descriptor names them too.  The root's
// entries are their links: the descriptor's reference keeps them from
// being orphans but is not counted as one more link.  With them (and a
// snapshot, whose link pass counts them again) both -n and -y are clean
// and write nothing.
TEST_F(FsckReservedTest, TheQuotaFilesNamedInTheRootAreCountedOnce)
{
  setRepositoryOptions(*node, "quota=userquota;groupquota;filesetquota,");
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_EQ(run("ls /brix/fs1").out, "fileset.quota\ngroup.quota\nuser.quota\n");
  ASSERT_EQ(run("echo a > /brix/fs1/a").rc, 0);
  RunResult r = run("timeout 300 " + TestNode::bin("qxcrsnapshot") + " fs1 s1 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out << console();
  ASSERT_EQ(run("echo b > /brix/fs1/b").rc, 0);
  ASSERT_EQ(unmount(), "");
  {
    FsDamage dmg(paths());
    std::string why;
    ASSERT_TRUE(dmg.open(&why)) << why;
    const int32_t first = field(dmg, offsetof(SGDescHeader, addReservedInodeNum));
    const int32_t end = first + field(dmg, offsetof(SGDescHeader, nAddReservedInodes));
    for (size_t at : {offsetof(SGDescHeader, userQFInode), offsetof(SGDescHeader, groupQFInode),
                      offsetof(SGDescHeader, filesetQFInode)})
    {
      const int32_t ino = field(dmg, at);
      EXPECT_TRUE(ino > 5 && (ino < first || ino >= end)) << ino << " reserved " << first << ".." << end;
    }
  }
  for (const char *option : {"-n", "-y"})
  {
    SCOPED_TRACE(option);
    const std::vector<std::string> before = images();
    r = check(option);
    EXPECT_EQ(r.rc, 0) << r.out << console();
    EXPECT_TRUE(has(r.out, "File system is clean.\n")) << r.out;
    EXPECT_FALSE(has(r.out, "link count")) << r.out;
    EXPECT_EQ(changes(before), "");
  }
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  EXPECT_EQ(run("stat -c %h /brix/fs1/user.quota /brix/fs1/group.quota /brix/fs1/fileset.quota").out, "1\n1\n1\n");
}

}  // namespace

namespace {

// The system pool's allocation summary file reference made to name a free
// inode (206) or the inode another reference names too (204): the check
// names it and, on consent (205), deletes the entry; the file system then
// mounts and keeps its files.
TEST_F(FsckReservedTest, ABadAllocationSummaryFileEntryIsDeleted)
{
  const std::string sums = makeFiles();
  // The manager makes the summary file at its first sync of the mounted
  // fs1, a minute after the mount.
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  ASSERT_TRUE(summaryFileMade()) << console();
  ASSERT_EQ(unmount(), "");
  int32_t mapInode = -1;
  {
    FsDamage dmg(paths());
    std::string why;
    ASSERT_TRUE(dmg.open(&why)) << why;
    int32_t sum = -1;
    ASSERT_TRUE(dmg.poolSummaryInode("system", &sum, &why)) << why;
    ASSERT_GT(sum, 0);
    mapInode = field(dmg, offsetof(SGDescHeader, xAttrFileInode));
    ASSERT_GT(mapInode, 0);
  }
  struct Case
  {
    const char *name;
    int32_t inode;
    std::string text;
  };
  const Case cases[] = {
      {"a free inode", 60000, "Allocation summary file inode 60000 is marked free or has a fatal error.\n"},
      {"an inode named twice", mapInode,
       "Allocation summary file inode " + std::to_string(mapInode) + " has more than one link.\n"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    {
      FsDamage dmg(paths());
      std::string why;
      ASSERT_TRUE(dmg.open(&why)) << why;
      ASSERT_TRUE(dmg.setPoolSummaryInode("system", c.inode, &why)) << why;
    }
    ASSERT_NO_FATAL_FAILURE(namedAndRepaired({c.text, "Delete allocation summary file entry? no\n"},
                                             {"Delete allocation summary file entry? yes\n"}));
    ASSERT_EQ(mount("fs1").rc, 0) << console();
    EXPECT_EQ(fileSums(), sums);
    ASSERT_EQ(unmount(), "");
  }
}

}  // namespace
