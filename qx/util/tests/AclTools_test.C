// qxputacl and qxgetacl against the fake user library: command lines,
// the calls they make, what they print, remote mode, and the retry of a
// reading that needs a larger buffer.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "qx/libkova/KovaFake.h"
#include "qx/util/AclBuffer.h"
#include "qx/util/AclTools.h"
#include "qx/util/tests/ToolRun.h"

namespace {

const char *const kFile = "/fake/f";
const char *const kDir = "/fake/d";

class AclToolsTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    kovafake::reset();
    kovafake::File f;
    f.stat.mode = 0100644;
    kovafake::files()[kFile] = f;
    kovafake::File d;
    d.stat.mode = 040755;
    d.directory = true;
    kovafake::files()[kDir] = d;
  }
  const kovafake::Call *last(const std::string &name)
  {
    for (auto it = kovafake::calls().rbegin(); it != kovafake::calls().rend(); ++it)
      if (it->name == name)
        return &*it;
    return nullptr;
  }
  int count(const std::string &name)
  {
    int n = 0;
    for (const kovafake::Call &c : kovafake::calls())
      n += c.name == name;
    return n;
  }
  // The put's buffer as the module keeps and answers it: the mask
  // present, the mode's group bits its rights (rwx).
  std::string asModuleAnswers(std::string acl)
  {
    acl[7] = static_cast<char>(0x80);
    const uint32_t mode = 0100674;
    memcpy(&acl[8], &mode, 4);
    return acl;
  }
};

const std::string kPosixText = "user::rwxc\ngroup::r-x-\nother::r---\nmask::rwx-\nuser:1001:rw--\n";

TEST_F(AclToolsTest, PosixTextRoundTrip)
{
  ToolResult put = runTool(putAclTool, {"qxputacl", kFile}, kPosixText);
  ASSERT_EQ(put.rc, 0) << put.err;
  ASSERT_NE(last("kova_putacl"), nullptr);
  const kovafake::Call c = *last("kova_putacl");
  EXPECT_EQ(c.path, kFile);
  EXPECT_EQ(c.flags, 0);
  EXPECT_EQ(c.buffer.size(), 24u + 5 * 8);
  kovafake::files()[kFile].accessAcl = asModuleAnswers(c.buffer);
  ToolResult get = runTool(getAclTool, {"qxgetacl", kFile});
  ASSERT_EQ(get.rc, 0) << get.err;
  EXPECT_EQ(get.out, "#owner:root\n#group:root\n" + kPosixText);
  // What was printed is read back unchanged.
  kovafake::files()["/fake/g"] = kovafake::files()[kFile];
  ToolResult again = runTool(putAclTool, {"qxputacl", "/fake/g"}, get.out);
  ASSERT_EQ(again.rc, 0) << again.err;
  EXPECT_EQ(last("kova_putacl")->buffer, c.buffer);
}

TEST_F(AclToolsTest, PutCommandLinesAndStatuses)
{
  struct Case
  {
    std::vector<std::string> args;
    std::string input;
    int rc;
    const char *err;
  } cases[] = {
      {{"qxputacl"}, "", 22, "Usage: qxputacl [-d] [-i InFilename] Filename\n"},
      {{"qxputacl", "-"}, "", 22, "Usage: qxputacl"},
      {{"qxputacl", "-x", kFile}, "", 22, "Usage: qxputacl"},
      {{"qxputacl", "-i", "/no/such/input", kFile}, "", 2, "qxputacl: Cannot open /no/such/input\n"},
      {{"qxputacl", "/fake/missing"}, "", 2, "qxputacl: Cannot open /fake/missing\n"},
      {{"qxputacl", "-d", kFile}, "", 20, "qxputacl: /fake/f is not a directory (-d not valid)\n"},
      {{"qxputacl", kFile}, "user::rwx-\n", 22, "\"rwx-\" is not a valid permission set."},
      {{"qxputacl", "-d", kDir}, "#NFSv4 ACL\n", 22, "-d is not appropriate for an NFSv4 ACL"},
      // Nothing to apply: success, no call.
      {{"qxputacl", "-d", kDir}, "", 0, ""},
  };
  for (const Case &k : cases)
  {
    kovafake::calls().clear();
    ToolResult r = runTool(putAclTool, k.args, k.input);
    EXPECT_EQ(r.rc, k.rc) << k.args.back() << r.err;
    EXPECT_TRUE(contains(r.err, k.err)) << r.err;
    EXPECT_EQ(count("kova_putacl"), 0) << r.err;
  }
  // The library's refusals.
  const struct
  {
    int err;
    const char *text;
  } refusals[] = {{1, "qxputacl: Authorization failure\n"},
                  {13, "qxputacl: Authorization failure\n"},
                  {2, "qxputacl: Cannot find /fake/f\n"},
                  {22, "qxputacl: Incorrect, duplicate, or missing access control entry detected\n"},
                  {5, "qxputacl: Failure writing ACL (rc=5)\n"}};
  for (const auto &f : refusals)
  {
    kovafake::files()[kFile].putError = f.err;
    ToolResult r = runTool(putAclTool, {"qxputacl", kFile}, kPosixText);
    EXPECT_EQ(r.rc, f.err);
    EXPECT_EQ(r.err, f.text);
  }
}

// Remote mode: the file record and the text in, "success.", the length and
// the buffer out; a text without entries answers length 0.
TEST_F(AclToolsTest, PutRemoteModeAnswersTheBuffer)
{
  const std::string stat(28, '\0');
  ToolResult r = runTool(putAclTool, {"bxputacl", "-r"}, stat + kPosixText);
  ASSERT_EQ(r.rc, 0) << r.err;
  ASSERT_GE(r.out.size(), 13u);
  EXPECT_EQ(r.out.substr(0, 9), "success.\n");
  uint32_t len;
  memcpy(&len, r.out.data() + 9, 4);
  EXPECT_EQ(len, 64u);
  EXPECT_EQ(r.out.size(), 13u + 64);
  EXPECT_EQ(count("kova_putacl"), 0);
  EXPECT_EQ(count("qxattr"), 0);
  r = runTool(putAclTool, {"bxputacl", "-r"}, stat + "# nothing\n");
  EXPECT_EQ(r.out, std::string("success.\n\0\0\0\0", 13));
  r = runTool(putAclTool, {"bxputacl", "-r"}, stat + "#NFSv4 ACL\n");
  EXPECT_EQ(r.out, std::string("success.\n\x07\0\0\0\x07\0\0\0\x04\0\xFB", 20));
  r = runTool(putAclTool, {"bxputacl", "-r"}, std::string(10, '\0'));
  EXPECT_NE(r.rc, 0);
  EXPECT_TRUE(contains(r.err, "rsbuf read"));
}

TEST_F(AclToolsTest, GetRetriesWithTheSizeReportedAndMapsErrors)
{
  // An ACL of 5000 bytes: read again with exactly that size.
  std::string big(5000, '\0');
  const uint32_t len = 24 + 8 * 622;
  big.resize(len);
  memcpy(&big[0], &len, 4);
  big[4] = 1;
  big[6] = 1;
  big[7] = 0x0F;
  for (uint32_t off = 24; off < len; off += 8)
  {
    big[off] = 8;
    big[off + 2] = 4;
    big[off + 3] = 3;
  }
  kovafake::files()[kFile].accessAcl = big;
  ToolResult r = runTool(getAclTool, {"qxgetacl", kFile});
  ASSERT_EQ(r.rc, 0) << r.err;
  ASSERT_EQ(count("kova_getacl"), 2);
  uint32_t sizes[2];
  int i = 0;
  for (const kovafake::Call &c : kovafake::calls())
    if (c.name == "kova_getacl")
      memcpy(&sizes[i++], c.buffer.data(), 4);
  EXPECT_EQ(sizes[0], 4096u);
  EXPECT_EQ(sizes[1], len);
  EXPECT_EQ(r.out.size(), std::string("#owner:root\n#group:root\n").size() + 622 * std::string("other::r---\n").size());

  // -d on a directory without a default ACL: the two header lines.
  r = runTool(getAclTool, {"qxgetacl", "-d", kDir});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "#owner:root\n#group:root\n");
  const struct
  {
    std::vector<std::string> args;
    int getError;
    int rc;
    const char *err;
  } cases[] = {
      {{"qxgetacl"}, 0, 22, "Usage: qxgetacl [-d] [-k {posix | nfs4 | native}] [-o OutFilename] Filename\n"},
      {{"qxgetacl", "-"}, 0, 22, "Usage: qxgetacl"},
      {{"qxgetacl", "-k", "posx", kFile}, 0, 22,
       "qxgetacl: Keyword 'posx' is incorrect.  Valid values are 'posix', 'nfs4', 'native'.\n"},
      {{"qxgetacl", "-d", kFile}, 0, 20, "qxgetacl: /fake/f is not a directory (-d not valid)\n"},
      {{"qxgetacl", "/fake/missing"}, 0, 2, "qxgetacl: Cannot open /fake/missing\n"},
      {{"qxgetacl", kFile}, 13, 13, "qxgetacl: Authorization failure\n"},
      {{"qxgetacl", kFile}, 2, 2, "qxgetacl: Cannot find /fake/f\n"},
      {{"qxgetacl", kFile}, 5, 5, "qxgetacl: Failure reading ACL (rc=5)\n"},
      {{"qxgetacl", "-o", "/no/such/dir/out", kFile}, 0, 2, "qxgetacl: Cannot open /no/such/dir/out\n"},
  };
  for (const auto &k : cases)
  {
    kovafake::files()[kFile].getError = k.getError;
    r = runTool(getAclTool, k.args);
    EXPECT_EQ(r.rc, k.rc) << k.args.back() << r.err;
    EXPECT_TRUE(contains(r.err, k.err)) << r.err;
  }
}

// The kinds asked for: -k flags add up; flag 8 when the owner's primary
// group is the file's group (root's is root's).
TEST_F(AclToolsTest, GetPassesTheKindsAsked)
{
  kovafake::files()[kFile].accessAcl = std::string("\x18\0\0\0\x01\0\x01\x0F", 8) + std::string(16, '\0');
  ToolResult r = runTool(getAclTool, {"qxgetacl", "-k", "nfs4", "-k", "native", kFile});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(last("kova_getacl")->flags, 1 | 4 | 8);
  kovafake::files()[kFile].stat.gid = 4242;
  r = runTool(getAclTool, {"qxgetacl", "-k", "posix", kFile});
  EXPECT_EQ(last("kova_getacl")->flags, 2);
  EXPECT_EQ(r.out, "#owner:root\n#group:4242\n");
}

// Remote mode: the buffer and its record from the input; a length that
// disagrees with the buffer's field is refused.
TEST_F(AclToolsTest, GetRemoteModeChecksTheLength)
{
  std::string acl = std::string("\x20\0\0\0\x01\0\x01\x0F", 8) + std::string(16, '\0') + std::string("\x08\0\x0F\x01\0\0\0\0", 8);
  std::string stat(28, '\0');
  const uint32_t mode = 0100600, uid = 0, gid = 0;
  memcpy(&stat[16], &mode, 4);
  memcpy(&stat[20], &uid, 4);
  memcpy(&stat[24], &gid, 4);
  const std::string piece = acl + stat;
  ToolResult r = runTool(getAclTool, {"bxgetacl", "-r", std::to_string(piece.size())}, piece);
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "#owner:root\n#group:root\n# NOTE: this command is running on a remote node, "));
  EXPECT_TRUE(contains(r.out, "\nuser::rwxc\n")) << r.out;
  EXPECT_EQ(count("kova_getacl"), 0);
  r = runTool(getAclTool, {"bxgetacl", "-r", std::to_string(piece.size() + 8)}, piece + std::string(8, '\0'));
  EXPECT_EQ(r.rc, 22);
  r = runTool(getAclTool, {"bxgetacl", "-r", std::to_string(piece.size() + 1)}, piece);
  EXPECT_EQ(r.rc, 32);
  EXPECT_TRUE(contains(r.err, "error reading remote ACL buffer"));
}

TEST_F(AclToolsTest, RemoteStatArgumentIsBothIdWords)
{
  kova_remote_stat s = {};
  s.sgId[0] = 0xC0A80001;
  s.sgId[1] = 0x1F;
  EXPECT_EQ(remoteStatArgument(&s), "C0A80001:0000001F");
}

}  // namespace
