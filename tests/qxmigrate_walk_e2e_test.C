// qxmigrate's listing modes on one node, fs1 of two pools (d1 in system,
// d2 in data, data only): -d 0x40 lists every entry with its inode and
// generation, -d 0x80 with its attributes read from an inode scan and
// its pool and fileset names; both walk by inode through the user
// library's handles, scans and by-inode directory reads, with one thread
// or many.  A root that is a file, an empty root, a root named by its
// device.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/FuseFsTest.h"

namespace {

class QxmigrateWalkTest : public FuseMountedTest
{
 protected:
  QxmigrateWalkTest() : FuseMountedTest("qxmigwalk")
  {
    diskFiles = {"d1", "d2"};
    diskDescs = "d1:file::1:1:1;d2:file::2:0:1:data";
  }
  RunResult migrate(const std::string &args)
  {
    return run("timeout 300 " + TestNode::bin("qxmigrate") + " " + args + " 2>&1");
  }
  // The inode number of a path in the mount.
  unsigned long inode(const std::string &path) { return strtoul(run("stat -c %i " + path).out.c_str(), nullptr, 10); }
  // The lines of a listing that name entries (one tab in them; the pool
  // table's lines have three), sorted.
  static std::vector<std::string> entries(const std::string &out)
  {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
      if (std::count(l.begin(), l.end(), '\t') == 1)
        lines.push_back(l);
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  // The listing's line of one entry: what follows its tab.
  static std::string lineOf(const std::string &out, const std::string &name)
  {
    for (const std::string &l : entries(out))
      if (l.compare(0, name.size() + 1, name + "\t") == 0)
        return l.substr(name.size() + 1);
    return "";
  }
  // a (file), d/ (b, e/ (c, l -> c)), f/ (empty).
  void smallTree()
  {
    ASSERT_EQ(run("cd /brix/fs1 && mkdir -p d/e f && head -c 5000 /dev/urandom > a && echo hi > d/b && "
                  "echo there > d/e/c && ln -s c d/e/l && chown 1000:100 a && echo ok")
                  .out,
              "ok\n");
  }
};

// Every entry once, "." and ".." never, each with its own inode number in
// hex and its type (8 file, 4 directory, 10 link); entries of the root
// without a path; one thread and 24 give the same lines.
TEST_F(QxmigrateWalkTest, SimpleListingNamesEveryEntryWithItsInode)
{
  smallTree();
  RunResult one = migrate("/brix/fs1 -d 0x40 -m 1");
  ASSERT_EQ(one.rc, 0) << one.out;
  const std::vector<std::string> lines = entries(one.out);
  ASSERT_EQ(lines.size(), 7u) << one.out;
  const std::map<std::string, int> types = {{"a", 8}, {"d", 4}, {"d/b", 8}, {"d/e", 4},
                                            {"d/e/c", 8}, {"d/e/l", 10}, {"f", 4}};
  for (const auto &[name, type] : types)
  {
    const std::string rest = lineOf(one.out, name);
    unsigned long ino = 0, gen = 0;
    int t = -1;
    ASSERT_EQ(sscanf(rest.c_str(), "%lx.%lx %d", &ino, &gen, &t), 3) << name << ": " << one.out;
    EXPECT_EQ(ino, inode("/brix/fs1/" + name)) << name;
    EXPECT_EQ(t, type) << name;
  }
  EXPECT_TRUE(one.contains("Directories scan: 3 files, 4 directories, 1 other objects, 0 'skipped' files and/or "
                           "errors."))
      << one.out;
  RunResult many = migrate("/brix/fs1 -d 0x40 -m 24");
  ASSERT_EQ(many.rc, 0) << many.out;
  EXPECT_EQ(entries(many.out), lines);
  // The device names the same file system.
  RunResult byName = migrate("fs1 -d 0x40 -m 3");
  ASSERT_EQ(byName.rc, 0) << byName.out;
  EXPECT_EQ(entries(byName.out), lines);
}

// The attributes of the #110 format: modification time, owner, group,
// size, pool, access time, KB allocated and fileset, the pool as the
// file's data lies (a file moved to data by qxchattr -P shows data).
TEST_F(QxmigrateWalkTest, FindListingShowsAttributesWithPoolAndFilesetNames)
{
  smallTree();
  ASSERT_EQ(run("touch -d 2024-02-03T04:05:06Z /brix/fs1/a && head -c 3000000 /dev/urandom > /brix/fs1/d/big && "
                "sync && " + TestNode::bin("qxchattr") + " -P data /brix/fs1/d/big && echo ok")
                .out,
            "ok\n");
  RunResult r = migrate("/brix/fs1 -d 0x80 -m 4");
  ASSERT_EQ(r.rc, 0) << r.out;
  const std::string a = lineOf(r.out, "a");
  char mtime[64], pool[64], atime[64], fileset[64];
  int uid = -1, gid = -1;
  long long size = -1, kb = -1;
  ASSERT_EQ(sscanf(a.c_str(), "%63s %d %d %lld %63s %63s %lld %63s", mtime, &uid, &gid, &size, pool, atime, &kb,
                   fileset),
            8)
      << r.out;
  EXPECT_STREQ(mtime, "2024-02-03@04:05:06");
  EXPECT_EQ(uid, 1000);
  EXPECT_EQ(gid, 100);
  EXPECT_EQ(size, 5000);
  EXPECT_STREQ(pool, "system");
  EXPECT_EQ(kb, atoll(run("du -k /brix/fs1/a").out.c_str()));
  EXPECT_STREQ(fileset, "root");
  EXPECT_NE(lineOf(r.out, "d/big").find(" 3000000 data "), std::string::npos) << r.out;
  EXPECT_NE(lineOf(r.out, "d/b").find(" system "), std::string::npos) << r.out;
  EXPECT_EQ(entries(r.out).size(), 8u) << r.out;
}

// An inode scan over many inode-file blocks, read in the walk's order
// (not inode order) by several threads: every file's own size.
TEST_F(QxmigrateWalkTest, FindListingOfManyFilesGivesEachItsOwnAttributes)
{
  ASSERT_EQ(run("mkdir -p /brix/fs1/m/n && cd /brix/fs1/m && for i in $(seq 1 300); do head -c $i /dev/zero > f$i; "
                "done && for i in $(seq 1 40); do head -c $((i*7)) /dev/zero > n/g$i; done && echo ok")
                .out,
            "ok\n");
  RunResult r = migrate("/brix/fs1 -d 0x80 -m 8");
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(entries(r.out).size(), 342u);
  int seen = 0;
  for (const std::string &l : entries(r.out))
  {
    unsigned i = 0;
    long long size = -1;
    char rest[32];
    if (sscanf(l.c_str(), "m/f%u\t%31s %*d %*d %lld", &i, rest, &size) == 3)
    {
      EXPECT_EQ(size, static_cast<long long>(i)) << l;
      seen++;
    }
    else if (sscanf(l.c_str(), "m/n/g%u\t%31s %*d %*d %lld", &i, rest, &size) == 3)
    {
      EXPECT_EQ(size, static_cast<long long>(i) * 7) << l;
      seen++;
    }
  }
  EXPECT_EQ(seen, 340);
  EXPECT_TRUE(r.contains("Directories scan: 340 files, 3 directories, 0 other objects, 0 'skipped' files and/or "
                         "errors."))
      << r.out;
}

// A root that is a file ends the walk with 20 after #157; an empty root
// counts itself as the one directory.
TEST_F(QxmigrateWalkTest, RootThatIsAFileAndAnEmptyRoot)
{
  smallTree();
  RunResult file = migrate("/brix/fs1/a -d 0x40");
  EXPECT_EQ(file.rc, 20) << file.out;
  EXPECT_TRUE(file.contains("Error starting directory scan(/brix/fs1/a): Not a directory")) << file.out;
  RunResult empty = migrate("/brix/fs1/f/ -d 0x80");
  EXPECT_EQ(empty.rc, 0) << empty.out;
  EXPECT_TRUE(empty.contains("Directories scan: 0 files, 1 directories, 0 other objects, 0 'skipped' files and/or "
                             "errors."))
      << empty.out;
  EXPECT_TRUE(entries(empty.out).empty()) << empty.out;
}

}  // namespace
