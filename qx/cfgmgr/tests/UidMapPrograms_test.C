// The user-id mapping programs, with fake ones in a directory of the
// test's own: what they are given, what comes back, and the failures
// that give 22.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qx/cfgmgr/UidMapPrograms.h"
#include "qx/tasking/tests/childTestSupport.h"

namespace {

class UidMapTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    initChildren();
    char tmpl[] = "/tmp/uidmapXXXXXX";
    dir = mkdtemp(tmpl);
    saved = uidMapProgramDir;
    uidMapProgramDir = dir.c_str();
  }
  void TearDown() override
  {
    uidMapProgramDir = saved;
    (void)system(("rm -rf " + dir).c_str());
  }
  // A program that records its words and input, then runs `body`.
  void program(const char *name, const std::string &body)
  {
    std::string path = dir + "/" + name;
    std::ofstream(path) << "#!/bin/sh\necho \"$#:$1:$2:$3:$4\" >" << dir << "/" << name << ".args\ncat >" << dir
                        << "/" << name << ".in\n"
                        << body;
    chmod(path.c_str(), 0755);
  }
  std::string file(const std::string &name)
  {
    std::ifstream f(dir + "/" + name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string dir;
  const char *saved = nullptr;
};

// Numbers to names: each number a line, users first; the domain, intent
// and counts as the words; the whole output is the names text.
TEST_F(UidMapTest, NumbersGoInAndTheNamesTextComesBack)
{
  program("bxuid2name", "printf 'alice\\nstaff\\nwheel\\n'\n");
  std::string names;
  ASSERT_EQ(uid2name(RemapForCredentials, "dom.example", {1000}, {100, 10}, &names), E_OK);
  EXPECT_EQ(names, "alice\nstaff\nwheel\n");
  EXPECT_EQ(file("bxuid2name.in"), "1000\n100\n10\n");
  EXPECT_EQ(file("bxuid2name.args"), "4:dom.example:credentials:1:2\n");
  // An empty domain stays a word of its own; one with shell characters
  // is passed as it is, running nothing.
  ASSERT_EQ(uid2name(RemapForStat, "", {7}, {}, &names), E_OK);
  EXPECT_EQ(file("bxuid2name.args"), "4::stat:1:0\n");
  ASSERT_EQ(uid2name(RemapForStat, ("x'; touch " + dir + "/owned; '").c_str(), {7}, {}, &names), E_OK);
  EXPECT_EQ(access((dir + "/owned").c_str(), F_OK), -1);
  EXPECT_NE(file("bxuid2name.args").find(":stat:1:0"), std::string::npos) << file("bxuid2name.args");
}

// Names to numbers: for credentials the text as it came, for stat each
// name line with the owning cluster's number; one number a line (blanks
// around allowed).
TEST_F(UidMapTest, NamesGoInAndNumbersComeBack)
{
  program("bxname2uid", "printf '2000\\n 300 \\n\\n10\\n'\n");
  std::vector<uint32_t> nums;
  ASSERT_EQ(name2uid(RemapForCredentials, "d", "alice\nstaff\nwheel\n", {}, {}, &nums), E_OK);
  EXPECT_EQ(nums, (std::vector<uint32_t>{2000, 300, 10}));
  EXPECT_EQ(file("bxname2uid.in"), "alice\nstaff\nwheel\n");
  EXPECT_EQ(file("bxname2uid.args"), "4:d:credentials:0:0\n");
  ASSERT_EQ(name2uid(RemapForStat, "d", "alice\nstaff\n", {2000}, {300}, &nums), E_OK);
  EXPECT_EQ(file("bxname2uid.in"), "alice\n2000\nstaff\n300\n");
  EXPECT_EQ(file("bxname2uid.args"), "4:d:stat:1:1\n");
}

// A failing program, or an answer that is not numbers, gives 22 and
// leaves the caller's result as it was.
TEST_F(UidMapTest, FailuresAndNonDigitsGive22)
{
  struct Case
  {
    const char *what;
    const char *body;
  } cases[] = {
    {"exit status 3", "echo 1\nexit 3\n"},
    {"a name instead of a number", "printf '1000\\nalice\\n'\n"},
    {"a sign", "echo -5\n"},
    {"beyond 32 bits", "echo 4294967296\n"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    program("bxname2uid", c.body);
    std::vector<uint32_t> nums = {42};
    EXPECT_EQ(name2uid(RemapForCredentials, "d", "alice\n", {}, {}, &nums), E_INVAL);
    EXPECT_EQ(nums, std::vector<uint32_t>{42});
  }
  program("bxuid2name", "echo alice\nexit 1\n");
  std::string names = "kept";
  EXPECT_EQ(uid2name(RemapForStat, "d", {1}, {}, &names), E_INVAL);
  EXPECT_EQ(names, "kept");
  // No program at all.
  (void)system(("rm -f " + dir + "/bxuid2name").c_str());
  EXPECT_EQ(uid2name(RemapForStat, "d", {1}, {}, &names), E_INVAL);
  EXPECT_TRUE(isValidUid(" 12 \t"));
  EXPECT_FALSE(isValidUid("12a"));
}

}  // namespace
