// The directory walk against the fake user library: what each walker
// lists, counts and collects, with one thread and with several, and how
// it meets vanished and failing directories, long paths, the inode list
// and the name stash.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qx/libkova/KovaFake.h"
#include "qx/util/migrate/Inode2Name.h"
#include "qx/util/migrate/MTDR.h"
#include "qx/util/migrate/MigRuntime.h"
#include "qx/util/migrate/NameStash.h"
#include "qx/util/migrate/SimpFileList.h"
#include "qx/util/migrate/WorkRecords.h"

namespace {

using kovafake::addInode;
using kovafake::fileSystem;

const uint32_t kDir = S_IFDIR | 0755;
const uint32_t kFile = S_IFREG | 0644;
const char *const kRoot = "/brix/fs1";

// root: a (file), d (dir: b file, e (dir: c file, l symlink)), f (empty dir)
void smallTree()
{
  kovafake::resetFileSystem();
  fileSystem().inodes[3].entries = {{".", 3, 1, 4}, {"..", 3, 1, 4}};
  addInode(3, "a", 10, 0x10001, kFile, 100, 0);
  addInode(3, "d", 11, 2, kDir);
  fileSystem().inodes[11].entries.push_back({"..", 3, 1, 4});
  addInode(11, "b", 12, 3, kFile, 5000, 1);
  addInode(11, "e", 13, 4, kDir);
  addInode(13, "c", 14, 5, kFile, 1, 1);
  addInode(13, "l", 15, 6, S_IFLNK | 0777);
  addInode(3, "f", 16, 7, kDir);
}

void setThreads(int n, int verbosity = 1)
{
  migOptions().threads = n;
  migOptions().verbosity = verbosity;
}

std::vector<std::string> sortedLines(const std::string &text)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The walk's standard output, and its result in *rcP.
std::string walkOutput(MTDR &w, int *rcP)
{
  fflush(stdout);
  testing::internal::CaptureStdout();
  *rcP = w.walk();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

std::string summary(MTDR &w)
{
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  w.printSummary(f, "Directories", false);
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

TEST(Walk, SimpleListingIsTheSameWithOneAndWithManyThreads)
{
  const std::vector<std::string> expected = {
      // An entry carries the low 16 bits of its file's generation.
      "a\ta.1 8", "d\tb.2 4", "d/b\tc.3 8", "d/e\td.4 4", "d/e/c\te.5 8", "d/e/l\tf.6 10", "f\t10.7 4",
  };
  for (int threads : {1, 4, 24})
  {
    smallTree();
    setThreads(threads);
    SimpleMTDR w(kRoot);
    int rc = -1;
    const std::string out = walkOutput(w, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(sortedLines(out), expected) << threads << " threads";
    EXPECT_EQ(summary(w), "Directories scan: 3 files, 4 directories, 1 other objects, 0 'skipped' files and/or "
                          "errors.\n");
    // Every directory read once, "." and ".." never.
    EXPECT_EQ(kovafake::walkCalls("kova_iopen"), 4);
    // Each thread its own handle and scan, every one given back.
    EXPECT_EQ(kovafake::walkCalls("kova_get_fssnaphandle_by_path"), threads);
    EXPECT_EQ(kovafake::walkCalls("kova_free_fssnaphandle"), threads);
    EXPECT_EQ(kovafake::walkCalls("kova_close_inodescan"), threads);
  }
}

TEST(Walk, RootThatIsAFileOrAbsentAndAnEmptyRoot)
{
  smallTree();
  setThreads(2);
  {
    SimpleMTDR w("/brix/fs1/a");
    testing::internal::CaptureStderr();
    EXPECT_EQ(w.walk(), ENOTDIR);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error starting directory scan(/brix/fs1/a): Not a directory\n");
  }
  {
    SimpleMTDR w("/brix/fs1/none");
    testing::internal::CaptureStderr();
    EXPECT_EQ(w.walk(), ENOENT);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Error on kova_stat(/brix/fs1/none)"), std::string::npos);
  }
  {
    SimpleMTDR w("/brix/fs1/f");
    int rc = -1;
    EXPECT_EQ(walkOutput(w, &rc), "");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(summary(w), "Directories scan: 0 files, 1 directories, 0 other objects, 0 'skipped' files and/or "
                          "errors.\n");
  }
}

TEST(Walk, VanishedDirectoriesAreSkippedAndOtherErrorsEndTheWalkWithTheirCode)
{
  struct Case
  {
    int iopenError;
    int readdirError;
    int threads;
    int verbosity;
    int result;
    bool message;
  } cases[] = {
      {ENOENT, 0, 1, 1, 0, false}, {ENOTDIR, 0, 4, 1, 0, false}, {ENOENT, 0, 1, 0x43, 0, true},
      {0, ENOENT, 1, 1, 0, false}, {EIO, 0, 1, 1, EIO, true},     {EIO, 0, 8, 1, EIO, true},
      {0, EACCES, 3, 1, EACCES, true},
  };
  for (const Case &c : cases)
  {
    smallTree();
    fileSystem().inodes[13].iopenError = c.iopenError;
    fileSystem().inodes[13].readdirError = c.readdirError;
    setThreads(c.threads, c.verbosity);
    SimpleMTDR w(kRoot);
    int rc = -1;
    testing::internal::CaptureStderr();
    const std::string out = walkOutput(w, &rc);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, c.result) << c.iopenError << "/" << c.readdirError << " " << c.threads;
    EXPECT_EQ(w.skipped.load(), 1u);
    EXPECT_EQ(err.empty(), !c.message) << err;
    if (c.result == 0)
    {
      // The rest of the tree is walked all the same.
      EXPECT_NE(out.find("f\t10.7 4"), std::string::npos) << out;
      EXPECT_EQ(out.find("d/e/c"), std::string::npos) << out;
    }
  }
}

TEST(Walk, ADirectoryWhosePathWouldPassTheLimitIsReportedAndLeftOut)
{
  kovafake::resetFileSystem();
  // 17 levels of 255-byte names: the 17th path would be 4351 bytes.
  uint32_t dir = 3;
  const std::string name(255, 'n');
  for (uint32_t level = 0; level < 17; level++)
  {
    addInode(dir, name, 100 + level, 1, kDir);
    dir = 100 + level;
  }
  addInode(dir, "deep", 200, 1, kFile);
  setThreads(2);
  SimpleMTDR w(kRoot);
  int rc = -1;
  testing::internal::CaptureStderr();
  const std::string out = walkOutput(w, &rc);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(w.skipped.load(), 1u);
  EXPECT_NE(err.find("File name too long"), std::string::npos) << err;
  // The directory is listed as an entry, but not read.
  EXPECT_EQ(out.find("deep"), std::string::npos);
  EXPECT_EQ(sortedLines(out).size(), 17u);
}

TEST(Walk, FindlsListsTheAttributesWithPoolAndFilesetNames)
{
  smallTree();
  fileSystem().pools = {{0, "system"}, {1, "data"}};
  fileSystem().filesets = {{0, "root"}};
  kova_iattr &a = fileSystem().inodes[12].attr;
  a.ia_uid = 1000;
  a.ia_gid = 100;
  a.ia_mtime[0] = 1700000000;  // 2023-11-14@22:13:20
  a.ia_atime[0] = 86400;
  a.ia_blocks = 9;  // 4.5 KB: 5 whole kilobytes
  fileSystem().inodes[14].attr.ia_datapoolid = 7;  // a pool without a name
  setThreads(3);
  FindlsMTDR w(kRoot);
  int rc = -1;
  testing::internal::CaptureStderr();
  const std::vector<std::string> lines = sortedLines(walkOutput(w, &rc));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[2], "d/b\t2023-11-14@22:13:20 1000 100 5000 data 1970-01-02@00:00:00 5 root");
  EXPECT_EQ(lines[4], "d/e/c\t1970-01-01@00:00:00 0 0 1 7 1970-01-01@00:00:00 1 root");
  EXPECT_EQ(err, "Error on kova_igetstoragepool(7): Invalid argument\n");
}

TEST(Walk, AttributesMatchOnTheEntrysGenerationBitsAndGiveTheWholeOne)
{
  smallTree();
  setThreads(1, 1);
  SimpleMTDR w(kRoot);
  ScanContext ctx;
  ctx.walker = &w;
  ctx.fsHandle = kova_get_fssnaphandle_by_path(kRoot);
  ctx.inodeScan = kova_open_inodescan(ctx.fsHandle, nullptr, nullptr);
  const kova_iattr *attrP = nullptr;
  uint32_t gen = 0x0001;
  EXPECT_EQ(w.readInodeAttributes(10, gen, "a", "", ctx, &attrP), 0);
  EXPECT_EQ(gen, 0x10001u);
  ASSERT_NE(attrP, nullptr);
  EXPECT_EQ(attrP->ia_size, 100u);
  // Reused (another generation), removed, and failing inodes: skipped.
  gen = 0x0002;
  EXPECT_EQ(w.readInodeAttributes(10, gen, "a", "", ctx, &attrP), ENOENT);
  gen = 1;
  EXPECT_EQ(w.readInodeAttributes(99, gen, "x", "d", ctx, &attrP), ENOENT);
  fileSystem().inodes[12].scanError = EIO;
  gen = 3;
  testing::internal::CaptureStderr();
  EXPECT_EQ(w.readInodeAttributes(12, gen, "b", "d", ctx, &attrP), EIO);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error on kova_next_inode([d/b],c.3): Input/output error\n");
  fileSystem().inodes[14].attr.ia_flags = IA_INVALID;
  gen = 5;
  testing::internal::CaptureStderr();
  EXPECT_EQ(w.readInodeAttributes(14, gen, "c", "d/e", ctx, &attrP), EIO);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.skipped.load(), 4u);
  EXPECT_EQ(ctx.errors, 4);
  kova_close_inodescan(ctx.inodeScan);
  kova_free_fssnaphandle(ctx.fsHandle);
}

std::string tempPath(const char *tag)
{
  return std::string("/tmp/walk_test.") + tag + "." + std::to_string(getpid());
}

TEST(Walk, TheInodeListHoldsEveryFileOnceAndReadsBackAsWritten)
{
  smallTree();
  addInode(11, "new\nline", 20, 8, kFile);
  setThreads(4);
  const std::string path = tempPath("inodelist");
  {
    SimpFileListMTDR w(kRoot, path.c_str(), '\0', true);
    int rc = -1;
    EXPECT_EQ(walkOutput(w, &rc), "");
    EXPECT_EQ(rc, 0);
    w.finish();
    SimpFileListReader r(path.c_str(), '\0');
    std::set<std::string> got;
    uint32_t ino, gen, dirIno = 1, dirGen = 1;
    std::string name, dirPath;
    uint16_t type = 0;
    EXPECT_EQ(r.rewind(0, 1), kNameNotSupported);
    ASSERT_EQ(r.rewind(0, 0), 0);
    int n = 0;
    while (r.nextWithPath(ino, gen, dirIno, dirGen, &name, &dirPath, &type) == 0)
    {
      got.insert(dirPath + "|" + name + "|" + std::to_string(ino) + "." + std::to_string(gen));
      EXPECT_EQ(dirIno, 0u);
      EXPECT_EQ(type, kEntryFile);
      n++;
    }
    EXPECT_EQ(n, 4);
    EXPECT_EQ(got, (std::set<std::string>{"|a|10.1", "d|b|12.3", "d|new\nline|20.8", "d/e|c|14.5"}));
    EXPECT_EQ(r.nextWithPath(ino, gen, dirIno, dirGen, &name, &dirPath, &type), kMigEndOfList);
    // The list carries paths: no directory is looked up.
    std::string p = "x";
    EXPECT_EQ(r.dirPathname(12, 3, p), kNameNotSupported);
    EXPECT_EQ(p, "");
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
  }
  // The writer owned the list.
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

void readOneRecord(const std::string &path)
{
  SimpFileListReader r(path.c_str(), '\0');
  uint32_t a, b, d, e;
  r.nextWithPath(a, b, d, e, nullptr, nullptr, nullptr);
  exit(0);
}

TEST(WalkDeathTest, AMalformedInodeListEndsTheRunWith71)
{
  struct Case
  {
    std::string bytes;
    int step;
  } cases[] = {
      {"0000000a:1:1!a:0!", 5},                                    // truncated: no terminator
      {"0000000a:1:1!a:0!X", 5},                                   // another terminator
      {"0000000a:1:1!a:4097!" + std::string(4097, 'p') + '\0', 3},  // a path longer than any
      {"zz", 1},
  };
  for (const Case &c : cases)
  {
    const std::string path = tempPath("bad");
    FILE *f = fopen(path.c_str(), "w");
    fwrite(c.bytes.data(), 1, c.bytes.size(), f);
    fclose(f);
    EXPECT_EXIT(readOneRecord(path), testing::ExitedWithCode(71), "Error parsing work file " + path + ": code [0-9]");
    unlink(path.c_str());
  }
}

TEST(Walk, TheStashKeepsEveryEntryAndRebuildsDirectoryPaths)
{
  smallTree();
  // A hard link of b in e.
  addInode(13, "b2", 12, 3, kFile);
  for (int threads : {1, 6})
  {
    setThreads(threads);
    pcStashWriterMap stash(threads > 1);
    StowNamesMTDR w(kRoot, &stash);
    int rc = -1;
    EXPECT_EQ(walkOutput(w, &rc), "");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(stash.entryCount(), 5);  // a, b, b2, c, l
    ASSERT_EQ(stash.sortEntries().code, 0);
    pcStashReaderMap r(stash);
    EXPECT_EQ(r.entryCount(), 5);
    std::vector<std::string> got;
    uint32_t ino, gen, dirIno, dirGen;
    std::string name, dirPath;
    uint16_t type;
    ASSERT_EQ(r.rewind(0, 0), 0);
    while (r.nextWithPath(ino, gen, dirIno, dirGen, &name, &dirPath, &type) == 0)
      got.push_back(std::to_string(ino) + " " + dirPath + "/" + name + " " + std::to_string(type));
    EXPECT_EQ(got, (std::vector<std::string>{"10 /brix/fs1/a 8", "12 /brix/fs1/d/b 8", "12 /brix/fs1/d/e/b2 8",
                                             "14 /brix/fs1/d/e/c 8", "15 /brix/fs1/d/e/l 10"}));
    EXPECT_EQ(r.next(ino, gen, dirIno, dirGen, &name, &type), kMigEndOfList);
    ASSERT_EQ(r.rewind(0, 0), 0);
    EXPECT_EQ(r.next(ino, gen, dirIno, dirGen, &name, &type), 0);
    EXPECT_EQ(ino, 10u);
  }
}

TEST(Walk, StashPathsOfUnknownAndReplacedDirectories)
{
  pcStashWriterMap stash(false);
  const uint32_t root = 3, d = 20, e = 21, lost = 30, orphan = 31, zero = 0, g = 1;
  stash.putDir(root, zero, "/brix/fs1", zero, zero);
  stash.putDir(d, g, "old", root, zero);
  stash.putDir(d, g, "d", root, zero);  // the second entry replaces the first
  stash.putDir(e, g, "e", d, g);
  stash.putDir(orphan, g, "o", lost, g);  // its parent was never entered
  stash.putFile(50, g, "x", orphan, g, 8);
  pcStashReaderMap r(stash);
  std::string p;
  EXPECT_EQ(r.dirPathname(e, g, p), 0);
  EXPECT_EQ(p, "/brix/fs1/d/e");
  EXPECT_EQ(r.dirPathname(orphan, g, p), 0);
  EXPECT_EQ(p, "?/o");
  EXPECT_EQ(r.dirPathname(99, g, p), 0);
  EXPECT_EQ(p, "?");
  uint32_t pi = 1, pg = 1;
  std::string name = "x";
  EXPECT_EQ(r.parentOf(99, 0, pi, pg, name), kNameUnknownDirectory);
  EXPECT_EQ(r.parentOf(d, 0, pi, pg, name), 0);
  EXPECT_EQ(pi, root);
  EXPECT_EQ(name, "d");
  EXPECT_EQ(stash.releaseFiles().code, 0);
  EXPECT_EQ(r.entryCount(), 0);
  // The directories stay for the execution's look-ups.
  EXPECT_EQ(r.dirPathname(e, g, p), 0);
  EXPECT_EQ(p, "/brix/fs1/d/e");
}

// A reader of a fixed table of parents, for the default path building.
class TableReader : public Inode2DirPathname
{
 public:
  struct Parent
  {
    uint32_t parent;
    const char *name;
    int rc;
  };
  std::map<uint32_t, Parent> table;
  int parentOf(uint32_t dirInode, uint32_t, uint32_t &parentInode, uint32_t &parentGen, std::string &name) override
  {
    auto it = table.find(dirInode);
    parentGen = 0;
    if (it == table.end())
    {
      parentInode = 0;
      name.clear();
      return kNameUnknownDirectory;
    }
    parentInode = it->second.parent;
    name = it->second.name;
    return it->second.rc;
  }
};

TEST(Walk, DefaultDirectoryPathsFollowTheParents)
{
  TableReader t;
  t.table = {{5, {4, "c", 0}}, {4, {3, "b", 0}}, {3, {0, "a", 0}}, {7, {6, "x", 0}}, {9, {8, "y", 0}},
             {8, {0, "z", 5}}};
  std::string p;
  EXPECT_EQ(t.dirPathname(5, 0, p), 0);
  EXPECT_EQ(p, "a/b/c");
  EXPECT_EQ(t.dirPathname(7, 0, p), 0);
  EXPECT_EQ(p, "?/x");
  // Another error is returned with what was built so far.
  EXPECT_EQ(t.dirPathname(9, 0, p), 5);
  EXPECT_EQ(p, "y");
  Inode2DirPathname none;
  uint32_t pi = 1, pg = 1;
  std::string name = "n";
  EXPECT_EQ(none.parentOf(1, 1, pi, pg, name), kNameNotSupported);
  EXPECT_EQ(pi, 0u);
  EXPECT_EQ(name, "");
  EXPECT_EQ(none.dirPathname(1, 1, p), kNameNotSupported);
  EXPECT_EQ(p, "");
}

}  // namespace
