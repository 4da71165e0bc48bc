// Decision lists in work files: the outside sort orders them by weight,
// several writers never interleave records, a malformed list ends the
// process with 71, and owned files go at every end unless kept.
#include "qx/util/migrate/PDRFileList.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "qx/util/migrate/MigRuntime.h"

namespace {

class PDRFileListTest : public testing::Test
{
 protected:
  void SetUp() override
  {
    migOptions() = MigOptions{};
    char t[] = "/tmp/migfl.XXXXXX";
    dir = mkdtemp(t);
    path = dir + "/qxmigrate.wghtdlist.1";
  }
  void TearDown() override
  {
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
  static bool exists(const std::string &p)
  {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
  }
  std::string dir;
  std::string path;
};

PdrRecord record(uint32_t inode, double weight, const std::string &name)
{
  PdrRecord r;
  r.inode = inode;
  r.generation = 1;
  r.name = name;
  r.ruleType = kRuleMigrate;
  r.weight = weight;
  r.currentPool = "system";
  r.targetPool = "data";
  return r;
}

TEST_F(PDRFileListTest, OutsideSortOrdersByDescendingWeightThenInode)
{
  {
    PDRFileListWriter w(path.c_str(), false, true, '\0');
    const double weights[] = {0, -1, 1, INFINITY, 1, 2.5};
    uint32_t inode = 20;
    for (double wt : weights)
      ASSERT_EQ(w.write(record(inode--, wt, "n\nl")), 0);
    w.close();
  }
  ASSERT_EQ(sort_file(path.c_str(), "LC_ALL=C /bin/sort -z", "", dir.c_str()), 0);
  PDRFileListReader r(path.c_str(), true, '\0');
  std::vector<std::pair<double, uint32_t>> got;
  PdrRecord rec;
  while (r.read(rec) == 0)
    got.emplace_back(rec.weight, rec.inode);
  const std::vector<std::pair<double, uint32_t>> want = {{INFINITY, 17}, {2.5, 15}, {1, 16}, {1, 18}, {0, 20}, {-1, 19}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(r.recordsRead, 6u);
}

TEST_F(PDRFileListTest, NewlineTerminatedListsWorkLineByLine)
{
  {
    PDRFileListWriter w(path.c_str(), false, true, '\n');
    ASSERT_EQ(w.write(record(2, 1, "b")), 0);
    ASSERT_EQ(w.write(record(1, 3, "a")), 0);
  }
  ASSERT_EQ(sort_file(path.c_str(), "LC_ALL=C /bin/sort", "", ""), 0);
  PDRFileListReader r(path.c_str(), true, '\n');
  PdrRecord rec;
  ASSERT_EQ(r.read(rec), 0);
  EXPECT_EQ(rec.name, "a");
  ASSERT_EQ(r.read(rec), 0);
  EXPECT_EQ(rec.name, "b");
  EXPECT_EQ(r.read(rec), kMigEndOfList);
}

TEST_F(PDRFileListTest, ConcurrentWritersKeepRecordsWhole)
{
  {
    PDRFileListWriter w(path.c_str(), false, true, '\0');
    std::vector<std::thread> threads;
    const std::string longName(200, 'x');
    for (int t = 0; t < 8; t++)
      threads.emplace_back([&w, t, &longName] {
        for (uint32_t i = 0; i < 500; i++)
          (void)w.write(record(static_cast<uint32_t>(t) * 1000 + i, i, longName));
      });
    for (std::thread &t : threads)
      t.join();
    EXPECT_EQ(w.written(), 4000u);
  }
  PDRFileListReader r(path.c_str(), true, '\0');
  PdrRecord rec;
  int n = 0;
  while (r.read(rec) == 0)
    n++;
  EXPECT_EQ(n, 4000);
}

TEST_F(PDRFileListTest, TruncatedListEndsTheProcessWith71)
{
  {
    PDRFileListWriter w(path.c_str(), false, true, '\0');
    ASSERT_EQ(w.write(record(1, 1, "a")), 0);
  }
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  ASSERT_EQ(truncate(path.c_str(), st.st_size - 1), 0);
  EXPECT_EXIT(
      {
        PDRFileListReader r(path.c_str(), true, '\0');
        PdrRecord rec;
        (void)r.read(rec);
        exit(0);
      },
      testing::ExitedWithCode(71), "Error parsing work file .*qxmigrate.wghtdlist.1: code 90");
}

TEST_F(PDRFileListTest, OwnedFilesGoAtExitUnlessKept)
{
  const std::string kept = dir + "/kept";
  EXPECT_EXIT(
      {
        Laundry::classInit();
        atexit(cleanLaundryAtExit);
        auto *w = new PDRFileListWriter(path.c_str(), true, true, '\0');
        // Registered again by its creator: still cleaned.
        Laundry::instance().add(w);
        exit(3);
      },
      testing::ExitedWithCode(3), "");
  EXPECT_FALSE(exists(path));
  EXPECT_EXIT(
      {
        Laundry::classInit();
        atexit(cleanLaundryAtExit);
        migOptions().keepWorkFiles = true;
        new PDRFileListWriter(kept.c_str(), true, true, '\0');
        exit(3);
      },
      testing::ExitedWithCode(3), "");
  EXPECT_TRUE(exists(kept));
  unlink(kept.c_str());
  {
    PDRFileListWriter w(path.c_str(), true, true, '\0');
    EXPECT_TRUE(exists(path));
  }
  EXPECT_FALSE(exists(path));
}

TEST(SortFile, QuotesEveryOperand)
{
  EXPECT_EQ(shellQuote("/tmp/a b"), "'/tmp/a b'");
  EXPECT_EQ(shellQuote("x';rm -rf /;'"), "'x'\\'';rm -rf /;'\\'''");
  migOptions() = MigOptions{};
  testing::internal::CaptureStderr();
  EXPECT_NE(sort_file("/no/such/dir/f", "LC_ALL=C /bin/sort -z", "", ""), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Error on system("), std::string::npos);
}

}  // namespace
