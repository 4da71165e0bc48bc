// The user-id mapping programs, with fake ones in a directory of the
// test's own: what they are given, what comes back, and the failures
// that give 22.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "qx/cfgmgr/UidMapPrograms.h"
#include "qx/cfgmgr/UidRemapMsgs.h"
#include "qx/tasking/MBRemapParms.h"
#include "qx/tasking/tests/childTestSupport.h"

namespace {

class UidMapTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    // The daemon's threads keep SIGPIPE blocked, so writing to a program
    // that exited without reading (the missing program's case) fails with
    // EPIPE instead of ending the process: the test runs the same way.
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &savedMask);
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
    // A SIGPIPE left pending from the missing program's write is dropped
    // before the mask goes back.
    struct timespec none = {0, 0};
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    while (sigtimedwait(&pipeOnly, nullptr, &none) == SIGPIPE)
    {
    }
    pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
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
  sigset_t savedMask;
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

// ---- The remapping messages

std::string swapped(std::string m, std::initializer_list<size_t> offsets)
{
  for (size_t off : offsets)
  {
    uint32_t w;
    memcpy(&w, m.data() + off, 4);
    w = __builtin_bswap32(w);
    memcpy(&m[off], &w, 4);
  }
  return m;
}

// Requests built here are read back by a node of either byte order.
TEST(UidRemapMsgTest, RequestsCrossInBothByteOrders)
{
  std::string m = buildUidRemap(3, "alice\nstaff\nwheel\nusers\n");
  for (bool swap : {false, true})
  {
    SCOPED_TRACE(swap);
    std::string in = swap ? swapped(m, {4, 8}) : m;
    UidRemapRequest r;
    ASSERT_EQ(readUidRemap(in.data(), uint32_t(in.size()), swap, &r), E_OK);
    EXPECT_EQ(r.args.intent, 0);
    EXPECT_EQ(r.args.nUids, 1u);
    EXPECT_EQ(r.args.nGids, 3u);
    EXPECT_STREQ(r.namesP, "alice\nstaff\nwheel\nusers\n");
  }
  std::string rv = buildUidReverseMap({2000}, {300});
  EXPECT_EQ(rv.size(), 20u);
  for (bool swap : {false, true})
  {
    SCOPED_TRACE(swap);
    std::string in = swap ? swapped(rv, {4, 8, 12, 16}) : rv;
    UidReverseMapRequest r;
    ASSERT_EQ(readUidReverseMap(in.data(), uint32_t(in.size()), swap, &r), E_OK);
    EXPECT_EQ(r.args.intent, 1);
    EXPECT_EQ(r.uids, std::vector<uint32_t>{2000});
    EXPECT_EQ(r.gids, std::vector<uint32_t>{300});
  }
  UidReverseMapRequest g;
  std::string onlyGroup = buildUidReverseMap({}, {7});
  ASSERT_EQ(readUidReverseMap(onlyGroup.data(), uint32_t(onlyGroup.size()), false, &g), E_OK);
  EXPECT_TRUE(g.uids.empty());
  EXPECT_EQ(g.gids, std::vector<uint32_t>{7});
}

// What a peer may send that does not hold what it claims: 22, never read
// past the message.
TEST(UidRemapMsgTest, ShortRequestsAndTextsWithoutTheirNulAreRefused)
{
  std::string m = buildUidRemap(1, "alice\nstaff\n");
  UidRemapRequest r;
  EXPECT_EQ(readUidRemap(m.data(), 12, false, &r), E_INVAL);                       // no text at all
  EXPECT_EQ(readUidRemap(m.data(), uint32_t(m.size() - 1), false, &r), E_INVAL);   // text without its NUL
  EXPECT_EQ(readUidRemap(nullptr, 0, false, &r), E_INVAL);
  UidReverseMapRequest v;
  std::string rv = buildUidReverseMap({1}, {2});
  EXPECT_EQ(readUidReverseMap(rv.data(), 11, false, &v), E_INVAL);
  EXPECT_EQ(readUidReverseMap(rv.data(), 16, false, &v), E_INVAL);  // the group number missing
  std::string many = swapped(rv, {});
  uint32_t two = 2;
  memcpy(&many[4], &two, 4);
  EXPECT_EQ(readUidReverseMap(many.data(), uint32_t(many.size()), false, &v), E_INVAL);
  uint32_t huge = 0x40000001;
  memcpy(&many[4], &huge, 4);
  EXPECT_EQ(readUidReverseMap(many.data(), uint32_t(many.size()), false, &v), E_INVAL);
}

// The reply's numbers go into the credential: fewer than two fail, more
// than 32 supplementary groups keep the first 32.
TEST(UidRemapMsgTest, RepliesFillTheCredential)
{
  std::vector<uint32_t> nums;
  std::string reply;
  auto put = [&](uint32_t w) { reply.append(reinterpret_cast<const char *>(&w), 4); };
  put(42);
  for (uint32_t i = 0; i < 42; i++)
    put(1000 + i);
  ASSERT_EQ(readUidRemapReply(reply.data(), uint32_t(reply.size()), false, &nums), E_OK);
  ext_cred_t cred = {};
  ASSERT_EQ(applyRemappedIds(nums, &cred), E_OK);
  EXPECT_EQ(cred.uid, 1000u);
  EXPECT_EQ(cred.gid, 1001u);
  EXPECT_EQ(cred.ngroups, 32);
  EXPECT_EQ(cred.groups[31], 1033u);
  EXPECT_EQ(readUidRemapReply(reply.data(), uint32_t(reply.size() - 1), false, &nums), E_INVAL);
  std::string swappedReply = swapped(reply.substr(0, 12), {0, 4, 8});
  uint32_t two = __builtin_bswap32(2u);
  memcpy(&swappedReply[0], &two, 4);
  ASSERT_EQ(readUidRemapReply(swappedReply.data(), 12, true, &nums), E_OK);
  EXPECT_EQ(nums, (std::vector<uint32_t>{1000, 1001}));
  ext_cred_t kept = {5, 6, 1, 0, {7}};
  EXPECT_EQ(applyRemappedIds({1000}, &kept), E_INVAL);
  EXPECT_EQ(kept.uid, 5u);
  EXPECT_EQ(kept.ngroups, 1);
}

}  // namespace
