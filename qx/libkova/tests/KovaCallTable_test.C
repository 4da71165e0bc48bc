// The call table against the fake, described as the whole-system test
// makes its file system: the fake answers every call in the shapes the
// library does.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "qx/libkova/KovaFake.h"
#include "qx/libkova/tests/KovaCallTable.h"

namespace {

class FakeTable : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    char tmpl[] = "/tmp/kova-calltable-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    for (const char *f : {"f", "acl", "new"})
      ASSERT_EQ(system(("touch " + root + "/" + f).c_str()), 0);
    ASSERT_EQ(system(("mkdir " + root + "/d").c_str()), 0);
    kovafake::reset();
    kovafake::resetFileSystem();
    kovafake::FileSystem &fs = kovafake::fileSystem();
    fs.mountPath = root;
    fs.snapshots["s1"] = 1;
    fs.pools[0] = "system";
    fs.filesets[0] = "root";
    kova_statfspool_rec pool = {};
    pool.poolId = 0;
    fs.poolRecords.push_back(pool);
    fs.inodes[3].entries = {{".", 3, 1, 4}, {"..", 3, 1, 4}};
    fs.inodes[3].attr.ia_modsnapid = 1;
    kovafake::addInode(3, "f", 10, 1, S_IFREG | 0644, 5).ia_uid = 123;
    kovafake::addInode(3, "d", 11, 1, S_IFDIR | 0755);
    fs.inodes[11].entries = {{".", 11, 1, 4}, {"..", 3, 1, 4}};
    kovafake::addInode(3, "acl", 12, 1, S_IFREG | 0644);
    kovafake::addInode(3, "new", 13, 1, S_IFREG | 0644).ia_modsnapid = 1;
    // Removed after the snapshot: no entry, its inode not in use.
    kova_iattr &gone = kovafake::fileSystem().inodes[14].attr;
    gone = {};
    gone.ia_inode = 14;
    gone.ia_modsnapid = 1;
    kovafake::File &f = kovafake::files()[root + "/f"];
    f.stat.inodeNum = 10;
    f.stat.mode = S_IFREG | 0644;
    f.fcntlError = EINVAL;
    f.refusals.push_back({2006, 7, 0, 0});
    std::string acl(40, '\0');
    acl[0] = 40;
    acl[4] = 1;
    acl[6] = 1;
    kovafake::files()[root + "/acl"].accessAcl = acl;
  }
  void TearDown() override
  {
    kovafake::reset();
    kovafake::resetFileSystem();
    (void)system(("rm -rf " + root).c_str());
  }
  std::string root;
};

}  // namespace

TEST_F(FakeTable, EveryCallAnswersAsTheLibraryDoes)
{
  CallTableSetup s;
  s.root = root;
  s.fileSize = 5;
  s.fileUid = 123;
  s.goneIno = 14;
  s.snapshotContents = false;
  const std::vector<CallCheck> rows = runCallTable(s);
  EXPECT_GT(rows.size(), 30u);
  for (const CallCheck &c : rows)
    EXPECT_TRUE(c.ok) << c.name << ": " << c.detail;
}
