// The shadow list of a snapshot of the fake file system: the inode scan,
// the walk by inode, the sorts and the size merge; the transaction list;
// the deletions and changes against the last run's list.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qx/libkova/KovaFake.h"
#include "qx/util/backup/BackupRecords.h"
#include "qx/util/backup/ShadowList.h"
#include "qx/util/backup/tests/BackupTestDir.h"

using namespace backup;

namespace {

class ShadowListTest : public BackupTestDir
{
 protected:
  void SetUp() override
  {
    BackupTestDir::SetUp();
    kovafake::resetFileSystem();
    kovafake::FileSystem &fs = kovafake::fileSystem();
    fs.mountPath = dir;
    fs.snapshots[kSnapName] = 5;
    dotEntries(3, 3);
    run.snapDirName = ".snapshots";
    run.snapPath = dir + "/.snapshots/" + kSnapName;
    ASSERT_EQ(system(("mkdir -p '" + run.snapPath + "'").c_str()), 0);
  }
  static void dotEntries(uint32_t ino, uint32_t parent)
  {
    std::vector<kovafake::Entry> &e = kovafake::fileSystem().inodes[ino].entries;
    e.insert(e.begin(), {{".", ino, 1, 4}, {"..", parent, 1, 4}});
  }
  static void addDir(uint32_t parent, const std::string &name, uint32_t ino)
  {
    kovafake::addInode(parent, name, ino, 1, S_IFDIR | 0755).ia_modsnapid = 1;
    dotEntries(ino, parent);
  }
  static void addFile(uint32_t parent, const std::string &name, uint32_t ino, uint64_t size)
  {
    kovafake::addInode(parent, name, ino, 1, S_IFREG | 0644, size).ia_modsnapid = 1;
  }
  static void link(uint32_t parent, const std::string &name, uint32_t ino)
  {
    kovafake::fileSystem().inodes[parent].entries.push_back({name, ino, 1, 8});
    kovafake::fileSystem().inodes[ino].attr.ia_nlink++;
  }
  static void unlinkName(uint32_t parent, const std::string &name)
  {
    std::vector<kovafake::Entry> &e = kovafake::fileSystem().inodes[parent].entries;
    for (size_t i = 0; i < e.size(); i++)
      if (e[i].name == name)
      {
        e.erase(e.begin() + static_cast<long>(i));
        return;
      }
  }
  // root: a (100 bytes), "b c"/ ("x\"y" 5 bytes, h2), h1, h3 (one inode
  // of 7 bytes with three links), e/ (empty), l (a link).
  void tree()
  {
    addFile(3, "a", 10, 100);
    addDir(3, "b c", 11);
    addFile(11, "x\"y", 12, 5);
    addFile(3, "h1", 13, 7);
    link(11, "h2", 13);
    link(3, "h3", 13);
    link(3, "h4", 13);
    addDir(3, "e", 14);
    kovafake::addInode(3, "l", 15, 1, S_IFLNK | 0777, 1).ia_modsnapid = 1;
    // The last run's work files are in the snapshot too, and are left
    // out; names that only look like them are not.
    addFile(3, ".bxbuControl", 16, 10728);
    addFile(3, ".bxbuTrans12", 17, 0);
    addFile(11, ".bxbuControl", 18, 2);
    addFile(3, ".bxbuTrans1x", 19, 3);
  }
  std::string snap(const std::string &rel) const { return run.snapPath + (rel.empty() ? "" : "/" + rel); }
  // The shadow list's records as "path|size|flag".
  std::vector<std::string> shadow(const std::string &name = ".bxbuShadow")
  {
    const std::string s = slurp(path(name));
    std::vector<std::string> v;
    for (size_t at = 0; at + kShadowRecLen <= s.size(); at += kShadowRecLen)
    {
      char trans[kTransRecLen];
      transFromShadow(s.data() + at, trans);
      v.push_back(transPath(trans) + "|" + std::to_string(transSize(trans)) + "|" + s[at + kShadowDirAt]);
    }
    return v;
  }
};

TEST_F(ShadowListTest, ShadowListNamesEveryPathOnceSortedWithItsSize)
{
  tree();
  ASSERT_EQ(buildShadowList(run, "test"), 0) << said();
  const std::vector<std::string> expected = {
    snap("") + "|0|Y",       snap(".bxbuTrans1x") + "|3|N", snap("a") + "|100|N",       snap("b c") + "|0|Y",  snap("b c/.bxbuControl") + "|2|N", snap("b c/h2") + "|7|N",
    snap("b c/x\"y") + "|5|N", snap("e") + "|0|Y",        snap("h1") + "|7|N",   snap("h3") + "|7|N", snap("h4") + "|7|N",
    snap("l") + "|1|N",
  };
  EXPECT_EQ(shadow(), expected);
  EXPECT_EQ(run.ctl->inodeCount, 11);
  EXPECT_EQ(run.ctl->totalSize, 113 + 10728 + 2 + 3);
  EXPECT_EQ(run.ctl->lastInode, 19);
  EXPECT_FALSE(exists(path(".bxbuFilesizes")));
  EXPECT_FALSE(exists(path(".bxbuShadow0")));
  EXPECT_EQ(run.walkError.load(), 0);

  ASSERT_EQ(createFilelist(run), 0) << said();
  const std::vector<std::string> paths = pathsOf(path(".bxbuTrans"));
  ASSERT_EQ(paths.size(), expected.size());
  EXPECT_EQ(paths[0], snap(""));
  // Every path is sent, also when there are more paths than inodes.
  EXPECT_GT(static_cast<int64_t>(paths.size()), run.ctl->inodeCount);
  EXPECT_EQ(run.ctl->bytesListed, 100 + 7 + 5 + 7 + 7 + 7 + 1 + 2 + 3);
  EXPECT_EQ(std::string(run.ctl->firstRecord, snap("").size() + 2), "\"" + snap("") + "\"");
}

TEST_F(ShadowListTest, WalkErrorsAndNamesThatCannotBeListed)
{
  tree();
  addDir(3, "bad", 20);
  addFile(20, "lost", 21, 1);
  kovafake::fileSystem().inodes[20].readdirError = EIO;
  addFile(3, "two\nlines", 22, 1);
  // Paths of 1023 and 1022 characters: four directories of 200.
  const std::string d(200, 'd');
  for (uint32_t i = 0; i < 4; i++)
    addDir(i == 0 ? 3 : 40 + i - 1, d, 40 + i);
  const std::string deep = snap(d + "/" + d + "/" + d + "/" + d);
  const std::string longName(1023 - deep.size() - 1, 'n');
  addFile(43, longName, 23, 1);
  addFile(43, longName.substr(1), 24, 1);
  ASSERT_EQ(buildShadowList(run, "test"), 0) << said();
  const std::vector<std::string> v = shadow();
  EXPECT_EQ(v.size(), 17u) << said() << testing::PrintToString(v);
  for (const std::string &r : v)
    EXPECT_EQ(r.find("lost"), std::string::npos);
  EXPECT_EQ(run.walkError.load(), EIO);
  EXPECT_NE(said().find("dirInodeWalk: name " + deep + "/" + longName + " too long\n"), std::string::npos);
  EXPECT_NE(said().find("cannot be listed"), std::string::npos);
}

// Many directories, wide and deep, read by 24 threads: every path once,
// however the threads meet at the stack (a lost wake-up would hang the
// walk, an early end would lose directories).
TEST_F(ShadowListTest, ManyThreadsListEveryPathOnce)
{
  uint32_t next = 100;
  size_t expected = 1;
  for (int top = 0; top < 20; top++)
  {
    uint32_t parent = 3;
    for (int depth = 0; depth < 6; depth++)
    {
      const uint32_t d = next++;
      addDir(parent, "d" + std::to_string(top) + "." + std::to_string(depth), d);
      expected++;
      for (int f = 0; f < 5; f++, expected++)
        addFile(d, "f" + std::to_string(f), next++, static_cast<uint64_t>(f));
      parent = d;
    }
  }
  for (int round = 0; round < 5; round++)
  {
    ASSERT_EQ(buildShadowList(run, "test"), 0) << said();
    const std::vector<std::string> v = shadow();
    ASSERT_EQ(v.size(), expected) << round;
    EXPECT_TRUE(std::adjacent_find(v.begin(), v.end()) == v.end());
  }
  EXPECT_EQ(run.walkError.load(), 0);
}

// Nothing changed since the last run: no client runs, and the new shadow
// list becomes the reference.
TEST_F(ShadowListTest, NoChangesSendNothing)
{
  tree();
  ASSERT_EQ(buildShadowList(run, "test"), 0) << said();
  ASSERT_EQ(rename(path(".bxbuShadow").c_str(), path(".bxbuShadowCheck").c_str()), 0);
  uint8_t since[kSnapIdBytes];
  memcpy(since, run.ctl->snapId, sizeof since);
  kovafake::fileSystem().snapshots[kSnapName] = 6;
  // A file deleted since is in the change scan with no mode: not a change.
  addFile(3, "gone", 40, 1);
  kovafake::fileSystem().inodes[40].attr.ia_modsnapid = 6;
  kovafake::fileSystem().inodes[40].attr.ia_mode = 0;
  unlinkName(3, "gone");
  run.installDir = dir + "/none";  // a client started would fail the step
  ASSERT_EQ(doFSFileDeletions(run), 0) << said();
  EXPECT_EQ(doFSFileChanges(run, since), 0) << said();
  EXPECT_TRUE(exists(path(".bxbuShadowCheck")));
  EXPECT_FALSE(exists(path(".bxbuShadow")));
  EXPECT_FALSE(exists(path(".bxbuChanges")));
  EXPECT_FALSE(exists(path(".bxbuDeletions")));
  EXPECT_FALSE(exists(path(".bxbuTrans0")));
}

TEST_F(ShadowListTest, InodesBeyondTheMapAreRefused)
{
  tree();
  addFile(3, "far", kMaxInodes, 1);
  std::unique_ptr<Bitmap> map;
  EXPECT_EQ(doInodeScan(run, &map), 2);
  EXPECT_NE(said().find("inode 256000000 is beyond"), std::string::npos) << said();
}

// After the first run: a removed, h1 renamed to h9 (its inode unchanged),
// x"y changed, n added, "b c" renamed to "bc" (its files unchanged).
TEST_F(ShadowListTest, DeletionsAndChangesAgainstTheLastRun)
{
  tree();
  ASSERT_EQ(buildShadowList(run, "test"), 0) << said();
  ASSERT_EQ(rename(path(".bxbuShadow").c_str(), path(".bxbuShadowCheck").c_str()), 0);
  uint8_t since[kSnapIdBytes];
  memcpy(since, run.ctl->snapId, sizeof since);

  kovafake::FileSystem &fs = kovafake::fileSystem();
  fs.snapshots[kSnapName] = 6;
  unlinkName(3, "a");
  fs.inodes.erase(10);
  unlinkName(3, "h1");
  fs.inodes[3].entries.push_back({"h9", 13, 1, 8});
  fs.inodes[12].attr.ia_modsnapid = 6;
  fs.inodes[12].attr.ia_size = 50;
  addFile(3, "n", 30, 3);
  fs.inodes[30].attr.ia_modsnapid = 6;
  for (kovafake::Entry &e : fs.inodes[3].entries)
    if (e.name == "b c")
      e.name = "bc";
  ASSERT_EQ(buildShadowList(run, "test"), 0) << said();

  bool found = false;
  ASSERT_EQ(getFilelistDeletions(run, path(".bxbuShadowCheck"), path(".bxbuShadow"), &found, path(".bxbuDeletions")),
            0);
  ASSERT_TRUE(found);
  EXPECT_EQ(pathsOf(path(".bxbuDeletions")),
            (std::vector<std::string>{snap("a"), snap("b c"), snap("b c/.bxbuControl"), snap("b c/h2"), snap("b c/x\"y"),
                                      snap("h1")}));

  std::unique_ptr<Bitmap> map;
  ASSERT_EQ(doIncrInodeScan(run, since, &map), 0) << said();
  EXPECT_TRUE(map->test(12));
  EXPECT_FALSE(map->test(13));
  ASSERT_EQ(extractChangedFiles(run, path(".bxbuShadow"), path(".bxbuShadowCheck"), *map, &found,
                                path(".bxbuChanges")),
            0);
  ASSERT_TRUE(found);
  EXPECT_EQ(pathsOf(path(".bxbuChanges")),
            (std::vector<std::string>{snap("bc"), snap("bc/.bxbuControl"), snap("bc/h2"), snap("bc/x\"y"), snap("h9"),
                                      snap("n")}));

  // Nothing deleted: no list is left.
  ASSERT_EQ(getFilelistDeletions(run, path(".bxbuShadow"), path(".bxbuShadow"), &found, path(".bxbuDeletions")), 0);
  EXPECT_FALSE(found);
  EXPECT_FALSE(exists(path(".bxbuDeletions")));
  // A deleted inode in the change scan is not a change.
  fs.inodes[30].attr.ia_mode = 0;
  ASSERT_EQ(doIncrInodeScan(run, since, &map), 0);
  EXPECT_FALSE(map->test(30));
}

}  // namespace
