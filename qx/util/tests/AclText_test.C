// The ACL text grammars, the printers and the buffer layouts, without a
// file system: what a text builds, what a buffer prints, and that the
// printed text builds the same buffer again.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "qx/util/AclBuffer.h"
#include "qx/util/AclText.h"
#include "qx/util/tests/ToolRun.h"

namespace {

const uint32_t kFileMode = 0100644;
const uint32_t kDirMode = 040755;

struct Parsed
{
  int rc = -1;
  std::string acl;   // the buffer's bytes up to its length
  std::string err;
  bool nfs4 = false;
};

Parsed parse(const std::string &text, bool dir = false, bool dflt = false)
{
  AclBuffer buf(dflt ? kAclDefault : kAclAccess);
  char *errText = nullptr;
  size_t errLen = 0;
  FILE *err = open_memstream(&errText, &errLen);
  FILE *in = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
  AclTextParser p(buf, dir, dflt, "qxputacl", err);
  Parsed r;
  r.rc = text.empty() ? 0 : p.parse(in);
  r.nfs4 = p.sawNFSv4();
  if (in != nullptr)
    fclose(in);
  fclose(err);
  r.err.assign(errText, errLen);
  free(errText);
  r.acl.assign(buf.data(), buf.length());
  return r;
}

std::string printed(const std::string &acl, uint32_t mode, bool dflt = false, int *rcP = nullptr)
{
  char *text = nullptr;
  size_t len = 0;
  FILE *out = open_memstream(&text, &len);
  AclListing l;
  l.progName = "qxgetacl";
  l.out = out;
  l.err = out;
  l.mode = mode;
  l.uid = 0;
  l.gid = 0;
  l.defaultAcl = dflt;
  const int rc = printAcl(acl.data(), static_cast<uint32_t>(acl.size()), l);
  if (rcP != nullptr)
    *rcP = rc;
  fclose(out);
  std::string s(text, len);
  free(text);
  return s;
}

// A classic entry's bytes.
std::string entry(uint8_t tag, uint8_t perms, uint32_t id)
{
  char e[8] = {8, 0, static_cast<char>(perms), static_cast<char>(tag)};
  memcpy(e + 4, &id, 4);
  return std::string(e, 8);
}

// The classic header of an ACL as the module answers it: the mask
// present, its rights the mode's group bits.
std::string moduleHeader(uint32_t entries, uint32_t mode, bool mask = true)
{
  std::string h(24, '\0');
  const uint32_t len = 24 + 8 * entries;
  memcpy(&h[0], &len, 4);
  h[4] = 1;
  h[6] = 1;
  h[7] = static_cast<char>(mask ? 0x80 : 0x05);
  memcpy(&h[8], &mode, 4);
  return h;
}

const std::string kBlockAll =
    " (X)READ/LIST (X)WRITE/CREATE (X)MKDIR (X)SYNCHRONIZE (X)READ_ACL  (X)READ_ATTR  (X)READ_NAMED\n"
    " (X)DELETE    (X)DELETE_CHILD (X)CHOWN (X)EXEC/SEARCH (X)WRITE_ACL (X)WRITE_ATTR (X)WRITE_NAMED\n";

// A block with each mark as the string gives it, in template order.
std::string block(const std::string &marks)
{
  return nfs4BlockOfMarks(marks.c_str());
}

uint32_t maskOfEntry(const std::string &acl, int i)
{
  uint32_t m;
  memcpy(&m, acl.data() + 7 + 20 * i + 12, 4);
  return m;
}

// The classic entries in input order, each 8 bytes, after a 24-byte header
// of version 1; the owner must keep control; names resolve by the user
// database or as numbers of up to nine digits.
TEST(AclTextTest, ClassicEntriesBuildTheBufferInInputOrder)
{
  Parsed p = parse("user::rwxc\ngroup::r-x-\nother::r---\nmask::rwx-\nuser:1001:rw--  # a comment\n"
                   "userobj:anything:rwxc\n\n# only a comment\ngroup:root:r---\nuser:root:---c\n");
  ASSERT_EQ(p.rc, 0) << p.err;
  const std::string want = std::string("\x58\0\0\0\x01\0\x01\0", 8) + std::string(16, '\0') + entry(1, 0xF, 0) +
                           entry(2, 5, 0) + entry(3, 4, 0) + entry(4, 7, 0) + entry(5, 6, 1001) + entry(1, 0xF, 0) +
                           entry(6, 4, 0) + entry(5, 8, 0);
  EXPECT_EQ(p.acl, want);
  EXPECT_TRUE(p.err.empty()) << p.err;
  Parsed d = parse("group::r-x-\n", true, true);
  EXPECT_EQ(d.acl[6], 2);
}

struct BadText
{
  const char *text;
  const char *message;  // besides "Incorrect ACL entry:" and the line
  bool dir;
};

TEST(AclTextTest, RefusedTextsNameWhatIsWrongAndTheLine)
{
  const BadText cases[] = {
      {"user::rwx-\n", "\"rwx-\" is not a valid permission set.", false},
      {"user:1234567890:rw--\n", "\"1234567890\" is not a valid user name.", false},
      {"user:no-such-user-here:rw--\n", "\"no-such-user-here\" is not a valid user name.", false},
      {"group:no-such-group-here:r---\n", "\"no-such-group-here\" is not a valid group name.", false},
      {"usr::rwxc\n", "\"usr\" is not a valid ACL entry type.", false},
      {"mask::rwx\n", "\"rwx\" is not a valid permission set.", false},
      {"other::wr--\n", "\"wr--\" is not a valid permission set.", false},
      {"other:r---\n", "", false},
      {"user:1001:rw--:x\n", "", false},
      {"#NFSv4 ACL\nspecial:owner@:rwxc:allow:FileInherit\n", "\"FileInherit\" is not a valid NFSv4 flag.", false},
      {"#NFSv4 ACL\nspecial:owner@:rwxc:allow:Sometimes\n", "\"Sometimes\" is not a valid NFSv4 flag.", true},
      {"#NFSv4 ACL\nspecial:nobody@:rwxc:allow\n", "\"nobody@\" is not a valid special name.", false},
      {"#NFSv4 ACL\nspecial:owner@:rwxc:allowed\n", "\"allowed\" is not a valid NFSv4 type.", false},
      {"#NFSv4 ACL\nspecial:owner@:rwyc:allow\n", "\"rwyc\" is not a valid permission set.", false},
      {"#NFSv4 ACL\nother:owner@:rwxc:allow\n", "\"other\" is not a valid ACL entry type.", false},
      {"#NFSv4 ACL\nspecial:owner@:rwxc\n", "", false},
      {"#NFSv4 ACL\nuser:0:rwxc:allow:a:b:c:d:e:f\n", "", true},
      {"user:1001:rw--\n#NFSv4 ACL\n", "", false},
  };
  for (const BadText &c : cases)
  {
    Parsed p = parse(c.text, c.dir);
    EXPECT_EQ(p.rc, 22) << c.text;
    EXPECT_TRUE(contains(p.err, c.message)) << c.text << p.err;
    EXPECT_TRUE(contains(p.err, "qxputacl: Incorrect ACL entry:\n")) << c.text << p.err;
  }
  // The line as read follows.
  EXPECT_TRUE(contains(parse("  user::rwx-\n").err, "Incorrect ACL entry:\n  user::rwx-\n"));
  // -d and an NFSv4 text.
  Parsed d = parse("#NFSv4 ACL\n", true, true);
  EXPECT_EQ(d.rc, 22);
  EXPECT_EQ(d.err, "qxputacl: -d is not appropriate for an NFSv4 ACL\n");
}

// The NFSv4 entries: 20 bytes each after the 7-byte header; the mask from
// the block's marks; WRITE/CREATE and MKDIR made equal where the entry
// applies to files.
TEST(AclTextTest, NFSv4EntriesAndTheirBlocks)
{
  const std::string text = "#NFSv4 ACL\n#owner:root\n#group:root\nspecial:owner@:rwxc:allow\n" + kBlockAll + "\n" +
                           "group:1002:r---:deny\n" + block("X-------------") + "\n" +
                           "user:1003:-w--:allow\n" + block("-X------------") + "\n" + "user:1004:-w--:allow\n" +
                           block("--X-----------");
  Parsed p = parse(text);
  ASSERT_EQ(p.rc, 0) << p.err;
  EXPECT_TRUE(p.nfs4);
  ASSERT_EQ(p.acl.size(), 7u + 4 * 20);
  uint32_t len;
  memcpy(&len, p.acl.data(), 4);
  EXPECT_EQ(len, 87u);
  EXPECT_EQ(p.acl[4], 4);
  EXPECT_EQ(static_cast<uint8_t>(p.acl[6]), 251);
  kova_ace_v4 e[4];
  memcpy(e, p.acl.data() + 7, sizeof e);
  EXPECT_EQ(e[0].aceType, 0u);
  EXPECT_EQ(e[0].aceIFlags, 0x80000000u);
  EXPECT_EQ(e[0].aceWho, 1u);
  EXPECT_EQ(e[0].aceMask, 0x1F01FFu);
  EXPECT_EQ(e[1].aceType, 1u);
  EXPECT_EQ(e[1].aceFlags, 0x40u);
  EXPECT_EQ(e[1].aceWho, 1002u);
  EXPECT_EQ(e[1].aceMask, 0x1u);
  // On a file WRITE/CREATE alone gains MKDIR, MKDIR alone is cleared.
  EXPECT_EQ(maskOfEntry(p.acl, 2), 0x6u);
  EXPECT_EQ(maskOfEntry(p.acl, 3), 0x0u);
  // A directory entry without FileInherit keeps them; with FileInherit
  // alone they follow WRITE/CREATE; with both inheritances it is refused.
  Parsed d = parse("#NFSv4 ACL\nuser:7:-w--:allow\n" + block("-X------------") + "user:7:-w--:allow:FileInherit\n" +
                       block("-X------------") + "user:7:-w--:allow:DirInherit:InheritOnly\n" + block("--X-----------"),
                   true);
  ASSERT_EQ(d.rc, 0) << d.err;
  EXPECT_EQ(maskOfEntry(d.acl, 0), 0x2u);
  EXPECT_EQ(maskOfEntry(d.acl, 1), 0x6u);
  EXPECT_EQ(maskOfEntry(d.acl, 2), 0x4u);
  kova_ace_v4 last;
  memcpy(&last, d.acl.data() + 7 + 40, sizeof last);
  EXPECT_EQ(last.aceFlags, 10u);
  Parsed both = parse("#NFSv4 ACL\nuser:7:-w--:allow:FileInherit:DirInherit\n" + block("-X------------"), true);
  EXPECT_EQ(both.rc, 22);
  EXPECT_TRUE(contains(both.err, "Combining FileInherit and DirInherit makes the mask ambiguous."));
  // An entry line at the end without its block is dropped.
  Parsed end = parse("#NFSv4 ACL\nspecial:everyone@:r---:allow\n");
  EXPECT_EQ(end.rc, 0);
  EXPECT_EQ(end.acl.size(), 7u);
}

TEST(AclTextTest, PermissionBlocksAreCheckedMarkByMark)
{
  const std::string entryLine = "#NFSv4 ACL\nspecial:owner@:rwxc:deny\n";
  // READ_ACL denied to the owner; the same entry allowed is taken.
  Parsed denied = parse(entryLine + block("----X---------"));
  EXPECT_EQ(denied.rc, 22);
  EXPECT_TRUE(contains(denied.err, "ACL permissions cannot be denied to the file owner."));
  EXPECT_EQ(parse("#NFSv4 ACL\nspecial:owner@:rwxc:allow\n" + block("----X---------")).rc, 0);
  // A mark that is not X, x or -.
  Parsed y = parse(entryLine + block("y-------------"));
  EXPECT_EQ(y.rc, 22);
  EXPECT_TRUE(contains(y.err, "Incorrect ACL entry:")) << y.err;
  EXPECT_FALSE(contains(y.err, "Missing permissions"));
  // A mark missing.
  std::string missing = block("--------------");
  missing.replace(missing.find("(-)MKDIR"), 3, "()");
  Parsed m = parse(entryLine + missing);
  EXPECT_EQ(m.rc, 22);
  EXPECT_TRUE(contains(m.err, "Missing permissions (13 found, 14 are required).")) << m.err;
  // A label changed.
  std::string label = block("--------------");
  label.replace(label.find("CHOWN"), 5, "CHOWM");
  EXPECT_EQ(parse(entryLine + label).rc, 22);
  // Blanks do not matter; lower-case x sets the bit.
  std::string spaced = block("x-------------");
  spaced.insert(1, "   \t");
  Parsed s = parse("#NFSv4 ACL\nspecial:everyone@:r---:allow\n" + spaced);
  ASSERT_EQ(s.rc, 0) << s.err;
  EXPECT_EQ(maskOfEntry(s.acl, 0), 0x1u);
}

// With the mask r-x a named group holding rw- shows its effective rights;
// entries inside the mask and the owner, other and mask entries show none.
TEST(AclTextTest, ClassicListingWithMaskAndEffectiveRights)
{
  const uint32_t mode = 0100650;  // group bits r-x: the mask
  const std::string acl = moduleHeader(6, mode) + entry(1, 0xF, 0) + entry(2, 0x4, 0) + entry(6, 0x6, 1002) +
                          entry(5, 0x5, 1001) + entry(4, 0x5, 0) + entry(3, 0x7, 0);
  EXPECT_EQ(printed(acl, kFileMode),
            "#owner:root\n#group:root\nuser::rwxc\ngroup::r---\ngroup:1002:rw--  #effective: r---\n"
            "user:1001:r-x-\nmask::r-x-\nother::rwx-\n");
  // The printed text builds the same entries again.
  Parsed back = parse(printed(acl, kFileMode));
  ASSERT_EQ(back.rc, 0) << back.err;
  EXPECT_EQ(back.acl.substr(24), acl.substr(24));
}

TEST(AclTextTest, RealmAndOddBuffersPrintWithoutNamesOrOverruns)
{
  // Version 2: the cell, numbers only, the insert and delete rights.
  std::string v2(48, '\0');
  const uint32_t len2 = 48 + 8;
  memcpy(&v2[0], &len2, 4);
  v2[4] = 2;
  v2[6] = 1;
  v2[7] = 0x3F;
  const uint32_t cell = 0x01020304;
  memcpy(&v2[32], &cell, 4);
  v2 += entry(5, 0x3F, 0);
  EXPECT_EQ(printed(v2, kFileMode),
            "#This is a DFS ACL and can only be put via DFS ACL commands.\n#cell:01020304-0000-0000-0000-000000000000\n"
            "#owner:0\n#group:0\nuser:0:rwxcid\n");
  // An entry whose length runs past the buffer ends the walk.
  std::string past = moduleHeader(2, 0100644, false) + entry(1, 0xF, 0) + entry(3, 4, 0);
  past[24 + 8] = static_cast<char>(200);
  EXPECT_EQ(printed(past, kFileMode), "#owner:root\n#group:root\nuser::rwxc\n");
  // A length field beyond the bytes at hand is not followed.
  std::string longer = moduleHeader(1, 0100644, false) + entry(1, 0xF, 0);
  const uint32_t big = 4096;
  memcpy(&longer[0], &big, 4);
  EXPECT_EQ(printed(longer, kFileMode), "#owner:root\n#group:root\nuser::rwxc\n");
  // An entry of length 0 is refused.
  std::string zero = moduleHeader(1, 0100644, false) + entry(1, 0xF, 0);
  zero[24] = 0;
  int rc = 0;
  EXPECT_TRUE(contains(printed(zero, kFileMode, false, &rc), "ACL entry of length 0"));
  EXPECT_EQ(rc, 22);
}

TEST(AclTextTest, NFSv4ListingReadsBackUnchanged)
{
  const std::string text = "#NFSv4 ACL\n#owner:root\n#group:root\nspecial:owner@:rwxc:allow\n" + kBlockAll + "\n" +
                           "group:1002:r---:deny:FileInherit:InheritOnly\n" + block("X-------------") + "\n";
  Parsed p = parse(text, true);
  ASSERT_EQ(p.rc, 0) << p.err;
  EXPECT_EQ(printed(p.acl, kDirMode), text);
  // On a plain file no inheritance shows and MKDIR is always "-".
  kova_ace_v4 e = {0, 0x1 | 0x10, 0x80000000u, 0x7, 3};
  std::string acl(7, '\0');
  const uint32_t len = 27;
  memcpy(&acl[0], &len, 4);
  acl[4] = 4;
  acl[6] = static_cast<char>(251);
  acl.append(reinterpret_cast<const char *>(&e), sizeof e);
  const std::string file = printed(acl, kFileMode);
  EXPECT_TRUE(contains(file, "special:everyone@:rw--:allow:Success\n (X)READ/LIST (X)WRITE/CREATE (-)MKDIR")) << file;
  EXPECT_FALSE(contains(file, "FileInherit"));
  int rc = 0;
  EXPECT_EQ(printed(acl, kDirMode, true, &rc), "qxgetacl: -d is not appropriate for an NFSv4 ACL\n");
  EXPECT_EQ(rc, 2);
}

// The buffer starts at 4096 bytes and doubles, keeping what it held.
TEST(AclTextTest, BufferGrowsByDoubling)
{
  AclBuffer buf(kAclAccess);
  ASSERT_TRUE(buf.ok());
  EXPECT_EQ(buf.capacity(), 4096u);
  for (uint32_t i = 0; i < 509; i++)
    ASSERT_TRUE(buf.addClassic(5, 4, i));
  EXPECT_EQ(buf.capacity(), 4096u);
  ASSERT_TRUE(buf.addClassic(5, 4, 509));
  EXPECT_EQ(buf.capacity(), 8192u);
  EXPECT_EQ(buf.length(), 24u + 510 * 8);
  uint32_t id;
  memcpy(&id, buf.data() + 24 + 8 * 300 + 4, 4);
  EXPECT_EQ(id, 300u);
}

}  // namespace
