// qxchattr and qxrestripefile against the fake user library: the
// directive buffers they send, their command-line errors, the messages of
// the reasons a refusal carries, and the count of failures as the status.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qx/kernext/kxDirectiveRecords.h"
#include "qx/libkova/KovaFake.h"
#include "qx/util/AttrTools.h"
#include "qx/util/tests/ToolRun.h"

namespace {

class AttrToolsTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    kovafake::reset();
    char tmpl[] = "/tmp/attrtools-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    for (const char *n : {"f", "g", "h"})
    {
      const std::string p = dir + "/" + n;
      FILE *f = fopen(p.c_str(), "w");
      ASSERT_NE(f, nullptr);
      fclose(f);
      kovafake::files()[p] = kovafake::File{};
    }
  }
  void TearDown() override { (void)!system(("rm -rf " + dir).c_str()); }
  std::string path(const char *n) { return dir + "/" + n; }
  std::vector<const kovafake::Call *> callsOf(const std::string &name)
  {
    std::vector<const kovafake::Call *> v;
    for (const kovafake::Call &c : kovafake::calls())
      if (c.name == name)
        v.push_back(&c);
    return v;
  }
  // The words of a directive buffer.
  static std::vector<uint32_t> words(const std::string &b)
  {
    std::vector<uint32_t> w(b.size() / 4);
    memcpy(w.data(), b.data(), w.size() * 4);
    return w;
  }
  std::string dir;
};

TEST_F(AttrToolsTest, ChattrBuildsTheRecordsAsked)
{
  ToolResult r = runTool(chattrTool, {"qxchattr", "-m", "2", path("f")});
  ASSERT_EQ(r.rc, 0) << r.err;
  auto calls = callsOf("kova_fcntl");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]->path, path("f"));
  EXPECT_EQ(words(calls[0]->buffer),
            (std::vector<uint32_t>{88, 1, 0, 0, 40, 2005, 2, 0, 0, 0, 0, 0, 0, 0, 32, 2007, 2, 0, 0, 0, 0, 0}));
  // -I yes alone: the restripe record only, balance.
  kovafake::calls().clear();
  r = runTool(chattrTool, {"qxchattr", "-I", "yes", path("f")});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(words(callsOf("kova_fcntl")[0]->buffer), (std::vector<uint32_t>{48, 1, 0, 0, 32, 2007, 8, 0, 0, 0, 0, 0}));
  // -P with a 4-character name: a 32-byte pool record, 80 in all.
  kovafake::calls().clear();
  r = runTool(chattrTool, {"qxchattr", "-P", "abcd", path("f")});
  ASSERT_EQ(r.rc, 0) << r.err;
  const std::string b = callsOf("kova_fcntl")[0]->buffer;
  ASSERT_EQ(b.size(), 80u);
  std::vector<uint32_t> w = words(b);
  EXPECT_EQ(w[0], 80u);
  EXPECT_EQ(w[4], 32u);
  EXPECT_EQ(w[5], 2006u);
  EXPECT_EQ(std::string(b.data() + 16 + 24, 8), std::string("abcd\0\0\0\0", 8));
  EXPECT_EQ(w[12], 32u);
  EXPECT_EQ(w[13], 2007u);
  EXPECT_EQ(w[14], 4u);
  // -I defer: no restripe record; all four replication values.
  kovafake::calls().clear();
  r = runTool(chattrTool, {"qxchattr", "-m", "1", "-M", "2", "-r", "2", "-R", "1", "-I", "defer", path("f")});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(words(callsOf("kova_fcntl")[0]->buffer),
            (std::vector<uint32_t>{56, 1, 0, 0, 40, 2005, 1, 2, 2, 1, 0, 0, 0, 0}));
  // The largest buffer: a 255-character pool name with everything else.
  kovafake::calls().clear();
  r = runTool(chattrTool, {"qxchattr", "-m", "2", "-P", std::string(255, 'p'), path("f")});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(callsOf("kova_fcntl")[0]->buffer.size(), 368u);
}

TEST_F(AttrToolsTest, ChattrDirectIoAloneSetsOnlyTheAttribute)
{
  ToolResult r = runTool(chattrTool, {"qxchattr", "-D", "no", path("f"), path("g")});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_TRUE(callsOf("kova_fcntl").empty());
  auto calls = callsOf("qxfattr");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]->flags, 14);
  EXPECT_EQ(calls[0]->buffer, std::string("3:DIRECTIO=\0", 12));
  kovafake::calls().clear();
  kovafake::files()[path("g")].fattrError = 1;
  r = runTool(chattrTool, {"qxchattr", "-D", "yes", path("f"), path("g")});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(callsOf("qxfattr")[0]->buffer, "3:DIRECTIO=\x01");
  EXPECT_EQ(r.err, path("g") + ": Set DIRECTIO failed: Operation not permitted\n");
}

TEST_F(AttrToolsTest, ChattrCommandLineErrors)
{
  const struct
  {
    std::vector<std::string> args;
    const char *err;
    bool usage;
  } cases[] = {
      {{"qxchattr", "-m", "0", "f"}, "Value '0' for option '-m' is incorrect.\n", false},
      {{"qxchattr", "-r", "0", "f"}, "Value '0' for option '-r' is incorrect.\n", false},
      {{"qxchattr", "-M", "3", "f"}, "Value '3' for option '-M' is out of range.  Valid values are 1 through 2.\n",
       false},
      {{"qxchattr", "-m", "two", "f"}, "Value 'two' for option '-m' is incorrect.\n", false},
      {{"qxchattr", "-m", "1", "-m", "2", "f"}, "Option '-m' specified more than once.\n", true},
      {{"qxchattr", "-D", "maybe", "f"}, "Value for option '-D' is incorrect.", false},
      {{"qxchattr", "-I", "later", "f"}, "-I", false},
      {{"qxchattr", "-P", std::string(256, 'p'), "f"}, "-P: File name too long\n", false},
      {{"qxchattr", "f"}, "Too few arguments specified.\n", true},
      {{"qxchattr", "-m", "2"}, "Too few arguments specified.\n", true},
      {{"qxchattr", "-x", "f"}, "Usage: qxchattr", true},
  };
  for (const auto &c : cases)
  {
    ToolResult r = runTool(chattrTool, c.args);
    EXPECT_EQ(r.rc, 1) << c.args[1];
    EXPECT_TRUE(contains(r.err, c.err)) << r.err;
    EXPECT_EQ(contains(r.err, "Usage: qxchattr [ -m MetadataReplicas ]"), c.usage) << r.err;
  }
  EXPECT_TRUE(kovafake::calls().empty());
}

TEST_F(AttrToolsTest, ChattrReportsReasonsAndCountsFailures)
{
  kovafake::File &g = kovafake::files()[path("g")];
  g.fcntlError = EINVAL;
  g.refusals = {{FCNTL_SET_STORAGE_POOL, 7, 0, 0}};
  kovafake::files()[path("h")] = g;
  ToolResult r = runTool(chattrTool, {"qxchattr", "-P", "nosuch", path("g"), path("h"), path("missing")});
  EXPECT_EQ(r.rc, 3);
  EXPECT_EQ(r.err, path("g") + ": Incorrect storage pool name 'nosuch'.\n" + path("h") +
                       ": Incorrect storage pool name 'nosuch'.\n" + path("missing") +
                       ": Open failed: No such file or directory\n");
  // Three files, one missing: the other two changed, status 1.
  kovafake::calls().clear();
  r = runTool(chattrTool, {"qxchattr", "-r", "2", path("f"), path("missing"), path("h")});
  EXPECT_EQ(r.rc, 2);
  kovafake::files()[path("h")] = kovafake::File{};
  kovafake::calls().clear();
  r = runTool(chattrTool, {"qxchattr", "-r", "2", path("f"), path("missing"), path("h")});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(callsOf("kova_fcntl").size(), 2u);
}

struct ReasonCase
{
  uint32_t type;
  int32_t reason, v1, v2;
  std::vector<std::string> options;
  const char *message;
};

TEST_F(AttrToolsTest, ChattrReasonMessages)
{
  const ReasonCase cases[] = {
      {FCNTL_SET_REPLICATION, 1, 1, 2, {"-m", "3"}, "Value '3' for option '-m' is out of range.  Valid values are 1 through 2.\n"},
      {FCNTL_SET_REPLICATION, 4, 1, 2, {"-R", "2"}, "Value '2' for option '-R' is out of range.  Valid values are 1 through 2.\n"},
      {FCNTL_SET_REPLICATION, 5, 0, 0, {"-M", "2"}, "-M and -R are only valid for zero length files.\n"},
      {FCNTL_SET_REPLICATION, 6, 1, 2, {"-m", "2"}, "'-m 2' exceeds number of failure groups for metadata '1'.\n"},
      {FCNTL_SET_REPLICATION, 6, 2, 1, {"-r", "2"}, "'-r 2' exceeds number of failure groups for data '1'.\n"},
      {FCNTL_SET_REPLICATION, 6, 2, 2, {"-r", "2"}, "File replication exceeds number of failure groups in destination storage pool.\n"},
      {FCNTL_SET_STORAGE_POOL, 12, 0, 0, {"-P", "p"}, "Storage pools have not been enabled for this file system.\n"},
      {FCNTL_RESTRIPE, 15, 0, 0, {"-r", "2"}, "Insufficient space in one of the replica failure groups.\n"},
      {FCNTL_RESTRIPE, 0, 0, 0, {"-r", "2"}, "bxchattr failed: Input/output error\n"},
  };
  for (const ReasonCase &c : cases)
  {
    kovafake::File &f = kovafake::files()[path("f")];
    f.fcntlError = EIO;
    f.refusals = {{c.type, c.reason, c.v1, c.v2}};
    std::vector<std::string> args = {"qxchattr"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(path("f"));
    ToolResult r = runTool(chattrTool, args);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, path("f") + ": " + c.message);
  }
  // A reason the table does not know ends the run at that file.
  kovafake::File &f = kovafake::files()[path("f")];
  f.refusals = {{FCNTL_SET_STORAGE_POOL, 40, 0, 0}};
  kovafake::calls().clear();
  ToolResult r = runTool(chattrTool, {"qxchattr", "-P", "p", path("f"), path("g")});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, path("f") + ": Set storage pool failed: " + strerror(40) + "\n");
  EXPECT_EQ(callsOf("kova_fcntl").size(), 1u);
}

TEST_F(AttrToolsTest, RestripeFileCommandLines)
{
  const struct
  {
    std::vector<std::string> args;
    const char *err;
  } cases[] = {
      {{"qxrestripefile", "-m", "-r", "f"}, "Too many arguments specified.\n"},
      {{"qxrestripefile", "-b"}, "Too few arguments specified.\n"},
      {{"qxrestripefile"}, "Too few arguments specified.\n"},
      {{"qxrestripefile", "f"}, "Too few arguments specified.\n"},
      {{"qxrestripefile", "-m", "-m", "f"}, "Option '-m' specified more than once.\n"},
      {{"qxrestripefile", "-m", "f", "-m"}, "Option '-m' is incorrect.\n"},
      {{"qxrestripefile", "-m", "-F"}, "Required value for option '-F' is missing.\n"},
      {{"qxrestripefile", "-m", "-F", "a", "-F", "b"}, "Option '-F' specified more than once.\n"},
      {{"qxrestripefile", "-m", "-F", "a", "f"}, "Too many arguments specified.\n"},
      {{"qxrestripefile", "-m", "-q", "f"}, "Option '-q' is incorrect.\n"},
      {{"qxrestripefile", "--help"}, ""},
  };
  for (const auto &c : cases)
  {
    ToolResult r = runTool(restripeFileTool, c.args);
    EXPECT_EQ(r.rc, 1) << c.args.back();
    EXPECT_TRUE(contains(r.err, c.err)) << r.err;
    EXPECT_TRUE(contains(r.err, "Usage: qxrestripefile {-m | -r | -p | -b}{[ -F FilenameFile] | Filename[ Filename...]}\n"))
        << r.err;
  }
  EXPECT_TRUE(kovafake::calls().empty());
}

TEST_F(AttrToolsTest, RestripeFileSendsOneRecordPerFile)
{
  const struct
  {
    const char *option;
    uint32_t goal;
  } goals[] = {{"-m", 1}, {"-r", 2}, {"-p", 4}, {"-b", 8}};
  for (const auto &g : goals)
  {
    kovafake::calls().clear();
    ToolResult r = runTool(restripeFileTool, {"qxrestripefile", g.option, path("f"), path("g")});
    ASSERT_EQ(r.rc, 0) << r.err;
    auto calls = callsOf("kova_fcntl");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(words(calls[1]->buffer), (std::vector<uint32_t>{48, 1, 0, 0, 32, 2007, g.goal, 0, 0, 0, 0, 0}));
  }
  // The names from a file; one missing, one refused.
  const std::string names = path("names");
  FILE *n = fopen(names.c_str(), "w");
  fprintf(n, "%s\n%s\n%s\n", path("f").c_str(), path("missing").c_str(), path("g").c_str());
  fclose(n);
  kovafake::File &g = kovafake::files()[path("g")];
  g.fcntlError = EOPNOTSUPP;
  g.refusals = {{FCNTL_RESTRIPE, 17, 0, 0}};
  kovafake::calls().clear();
  ToolResult r = runTool(restripeFileTool, {"qxrestripefile", "-r", "-F", names});
  EXPECT_EQ(r.rc, 2);
  EXPECT_EQ(r.err, path("missing") + ": Open failed: No such file or directory\n" + path("g") +
                       ": Too many disks unavailable to properly balance file.\n");
  // A reason without a message of its own: the error's text.
  g.refusals.clear();
  r = runTool(restripeFileTool, {"qxrestripefile", "-r", path("g")});
  EXPECT_EQ(r.rc, 1);
  EXPECT_TRUE(contains(r.err, path("g") + ": Restripe file data failed: ")) << r.err;
  // 300 failures: the status stops at 255 rather than wrap to success.
  n = fopen(names.c_str(), "w");
  for (int i = 0; i < 300; i++)
    fprintf(n, "%s\n", path("missing").c_str());
  fclose(n);
  r = runTool(restripeFileTool, {"qxrestripefile", "-r", "-F", names});
  EXPECT_EQ(r.rc, 255);
  // A names file that cannot be opened.
  r = runTool(restripeFileTool, {"qxrestripefile", "-r", "-F", path("none")});
  EXPECT_EQ(r.rc, 22);
  EXPECT_EQ(r.err, path("none") + ": Open failed: No such file or directory\nValue '" + path("none") +
                       "' for option '-F' is incorrect.\n");
}

}  // namespace
