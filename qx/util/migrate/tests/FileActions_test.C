// Migrating and deleting one file against the fake user library: the
// directive buffers, the refusal texts, defer and the skip switch.
#include "qx/util/migrate/FileActions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "qx/kernext/kxDirectiveRecords.h"
#include "qx/libkova/KovaFake.h"
#include "qx/util/migrate/MigRuntime.h"

namespace {

class FileActionsTest : public testing::Test
{
 protected:
  void SetUp() override
  {
    kovafake::reset();
    char dirTemplate[] = "/tmp/migact.XXXXXX";
    dir = mkdtemp(dirTemplate);
    path = dir + "/f1";
    close(open(path.c_str(), O_CREAT | O_WRONLY, 0644));
    char real[PATH_MAX];
    ASSERT_NE(realpath(path.c_str(), real), nullptr);
    path = real;
    kovafake::files()[path] = kovafake::File{};
    migOptions() = MigOptions{};
    migOptions().verbosity = verbosityBitsFor(2);
  }
  void TearDown() override
  {
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
  // The directive buffer of the last kova_fcntl, by record type: the
  // record's bytes.
  std::string recordOf(uint32_t type)
  {
    const std::string &b = kovafake::calls().back().buffer;
    for (size_t at = sizeof(kovaFcntlHeader_t); at + 8 <= b.size();)
    {
      kovaFcntlRecordHead h;
      memcpy(&h, b.data() + at, sizeof h);
      if (h.length < 8)
        break;
      if (h.type == type)
        return b.substr(at, h.length);
      at += h.length;
    }
    return "";
  }
  uint32_t word(const std::string &rec, int i)
  {
    uint32_t v;
    memcpy(&v, rec.data() + 4 * i, 4);
    return v;
  }

  std::string dir;
  std::string path;
};

TEST_F(FileActionsTest, PoolNameLengthsGiveRecordLengths)
{
  const struct
  {
    const char *pool;
    size_t length;
  } cases[] = {{"data", 32}, {"abcdefg", 32}, {"abcdefgh", 40}, {"abcdefghijklmno", 40}, {"abcdefghijklmnop", 48}};
  for (const auto &c : cases)
  {
    testing::internal::CaptureStdout();
    ASSERT_EQ(migrateFile(nullptr, path.c_str(), c.pool, -1, -1, true), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "MIGRATED " + path + " TO POOL " + c.pool + "\n");
    const std::string pool = recordOf(FCNTL_SET_STORAGE_POOL);
    ASSERT_EQ(pool.size(), c.length) << c.pool;
    EXPECT_STREQ(pool.data() + 24, c.pool);
    EXPECT_EQ(recordOf(FCNTL_SET_REPLICATION), "");
    const std::string restripe = recordOf(FCNTL_RESTRIPE);
    ASSERT_EQ(restripe.size(), 32u);
    EXPECT_EQ(word(restripe, 2), 0x4u);
  }
}

TEST_F(FileActionsTest, ReplicationCodesDeferAndSkip)
{
  testing::internal::CaptureStdout();
  ASSERT_EQ(migrateFile(nullptr, path.c_str(), "", 5, 6, true), 0);
  const std::string repl = recordOf(FCNTL_SET_REPLICATION);
  ASSERT_EQ(repl.size(), 40u);
  EXPECT_EQ(word(repl, 2), 2u);  // metadata replicas
  EXPECT_EQ(word(repl, 3), 2u);
  EXPECT_EQ(word(repl, 4), 1u);  // data replicas
  EXPECT_EQ(word(repl, 5), 0u);
  EXPECT_EQ(word(recordOf(FCNTL_RESTRIPE), 2), 0x2u);
  EXPECT_EQ(recordOf(FCNTL_SET_STORAGE_POOL), "");
  // Defer: no restripe.
  ASSERT_EQ(migrateFile(nullptr, path.c_str(), "data", -1, -1, false), 0);
  EXPECT_EQ(recordOf(FCNTL_RESTRIPE), "");
  EXPECT_NE(recordOf(FCNTL_SET_STORAGE_POOL), "");
  // -d 0x200: nothing is sent, the file is still reported.
  const size_t calls = kovafake::calls().size();
  migOptions().skipFcntl = true;
  ASSERT_EQ(migrateFile(nullptr, path.c_str(), "data", -1, -1, true), 0);
  EXPECT_EQ(kovafake::calls().size(), calls);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("MIGRATED " + path + " REPLICATE(1,2)\n"), std::string::npos);
  EXPECT_EQ(out.substr(out.rfind("MIGRATED")), "MIGRATED " + path + " TO POOL data\n");
}

TEST_F(FileActionsTest, RefusalsAreExplainedPerDirective)
{
  kovafake::File &f = kovafake::files()[path];
  f.fcntlError = EINVAL;
  f.refusals = {{FCNTL_SET_STORAGE_POOL, 7, 0, 0}, {FCNTL_RESTRIPE, 77, 0, 0}};
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_EQ(migrateFile(nullptr, path.c_str(), "nopool", -1, -1, true), EINVAL);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Error on kova_fcntl(" + path + "): Invalid argument (offset=0)\n"), std::string::npos);
  EXPECT_NE(err.find("Error on TO POOL nopool change for " + path + ". Incorrect storage pool name 'nopool'.\n"),
            std::string::npos);
  EXPECT_NE(err.find("Error on restriping of " + path + ". (errReason=77)\n"), std::string::npos);
}

TEST_F(FileActionsTest, DeleteAndVanishedFiles)
{
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(deleteFile(nullptr, path.c_str()), 0);
  EXPECT_EQ(access(path.c_str(), F_OK), -1);
  EXPECT_EQ(deleteFile(nullptr, path.c_str()), ENOENT);
  EXPECT_EQ(migrateFile(nullptr, path.c_str(), "data", -1, -1, true), ENOENT);
  EXPECT_EQ(deleteFile(nullptr, dir.c_str()), EISDIR);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "DELETED " + path + "\n");
  const std::string err = testing::internal::GetCapturedStderr();
  // A vanished file is reported at bit 0x40 (level 2 has it); a directory
  // always.
  EXPECT_NE(err.find("Error deleting " + path + ": No such file or directory"), std::string::npos);
  EXPECT_NE(err.find("Error deleting " + dir + ": Is a directory"), std::string::npos);
  migOptions().verbosity = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(deleteFile(nullptr, path.c_str()), ENOENT);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(FormatOptionalPair, UnsetValues)
{
  char buf[64];
  const struct
  {
    int a, b;
    const char *text;
  } cases[] = {{-1, -1, ""}, {2, -1, " R(2)"}, {-1, 1, " R(,1)"}, {1, 2, " R(1,2)"}};
  for (const auto &c : cases)
  {
    EXPECT_EQ(formatOptionalPair(buf, sizeof buf, " R", c.a, c.b, -1), static_cast<int>(strlen(c.text)));
    EXPECT_STREQ(buf, c.text);
  }
  EXPECT_EQ(formatOptionalPair(buf, 1, " R", 1, 2, -1), 0);
  EXPECT_EQ(formatOptionalPair(buf, 4, " R", 1, 2, -1), 3);
  EXPECT_STREQ(buf, " R(");
}

TEST(FormatFcntlReason, KnownAndUnknownReasons)
{
  char buf[512];
  formatFcntlReason(buf, sizeof buf, "p", 3, 1, 2);
  EXPECT_STREQ(buf, "Replication parameter range error (1,2)\n");
  formatFcntlReason(buf, sizeof buf, "p", 8, 0, 0);
  EXPECT_STREQ(buf, "File cannot be assigned to storage pool 'p'.\n");
  formatFcntlReason(buf, sizeof buf, "p", 18, 0, 0);
  EXPECT_STREQ(buf, "All replicas of a data block were previously deleted.\n");
  formatFcntlReason(buf, sizeof buf, "p", 0, 0, 0);
  EXPECT_STREQ(buf, "(errReason=0)\n");
  formatFcntlReason(buf, sizeof buf, "p", 19, 0, 0);
  EXPECT_STREQ(buf, "(errReason=19)\n");
}

}  // namespace
