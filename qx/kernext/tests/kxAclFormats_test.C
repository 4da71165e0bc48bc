// The module's ACL layouts: the user structure to the internal forms and
// back (refusals, the exact size of a short buffer), the base entries a
// mode gives, the NFSv4 entry check, the stored NFSv4 image of a transfer
// form, and the classic normalisation before a store.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>

#include <vector>

#include "qx/fs/acl-vfs/AclLocalEndian.h"
#include "qx/kernext/kxAclFormats.h"

namespace {

struct V1
{
  uint32_t tag, id, perm;
};

std::vector<char> userV1(uint32_t type, const std::vector<V1> &entries)
{
  std::vector<char> b(sizeof(kova_acl) + sizeof(kova_ace_v1) * entries.size());
  kova_acl h = {static_cast<uint32_t>(b.size()), 0, 1, type, static_cast<uint32_t>(entries.size())};
  memcpy(b.data(), &h, sizeof h);
  for (size_t i = 0; i < entries.size(); i++)
  {
    kova_ace_v1 a = {entries[i].tag, entries[i].id, entries[i].perm};
    memcpy(b.data() + sizeof h + i * sizeof a, &a, sizeof a);
  }
  return b;
}

std::vector<char> userV4(const std::vector<kova_ace_v4> &entries)
{
  std::vector<char> b(sizeof(kova_acl) + sizeof(kova_ace_v4) * entries.size());
  kova_acl h = {static_cast<uint32_t>(b.size()), 0, 4, 3, static_cast<uint32_t>(entries.size())};
  memcpy(b.data(), &h, sizeof h);
  if (!entries.empty())
    memcpy(b.data() + sizeof h, entries.data(), sizeof(kova_ace_v4) * entries.size());
  return b;
}

kova_acl header(const std::vector<char> &b)
{
  kova_acl h;
  memcpy(&h, b.data(), sizeof h);
  return h;
}

void setHeader(std::vector<char> &b, const kova_acl &h)
{
  memcpy(b.data(), &h, sizeof h);
}

// The internal form of a user structure, which must convert.
std::vector<char> internal(const std::vector<char> &user)
{
  uint32_t needed = 0;
  EXPECT_EQ(Ext2ACL(user.data(), static_cast<uint32_t>(user.size()), nullptr, 0, &needed), E_NOSPC);
  std::vector<char> out(needed);
  EXPECT_EQ(Ext2ACL(user.data(), static_cast<uint32_t>(user.size()), out.data(), needed, &needed), E_OK);
  return out;
}

uint32_t word(const std::vector<char> &b, uint32_t off)
{
  uint32_t v;
  memcpy(&v, b.data() + off, sizeof v);
  return v;
}

}  // namespace

TEST(KxAclFormats, UserStructuresThatDoNotAgreeWithThemselvesAreRefused)
{
  auto bad = [](std::vector<char> b, void (*change)(kova_acl *)) {
    kova_acl h = header(b);
    change(&h);
    setHeader(b, h);
    return b;
  };
  const std::vector<char> v1 = userV1(1, {{1, 0, 6}, {2, 0, 4}, {3, 0, 0}});
  const std::vector<char> v4 = userV4({{0, 0, 0x80000000, 0x1, 3}});
  struct Case
  {
    const char *what;
    std::vector<char> user;
  } cases[] = {
    {"version 1 of type 3", bad(v1, [](kova_acl *h) { h->acl_type = 3; })},
    {"version 4 of type 1", bad(v4, [](kova_acl *h) { h->acl_type = 1; })},
    {"a reserved word", bad(v1, [](kova_acl *h) { h->acl_reserved = 1; })},
    {"a length that is not the count's", bad(v1, [](kova_acl *h) { h->acl_length += 1; })},
    {"a count that is not the length's", bad(v4, [](kova_acl *h) { h->acl_nace = 2; })},
    {"version 2", bad(v1, [](kova_acl *h) { h->acl_version = 2; })},
    {"an audit entry", userV4({{2, 0, 0, 0x1, 7}})},
    {"an entry with a mask bit outside", userV4({{0, 0, 0, 0x200, 7}})},
    {"an entry with the no-propagate flag", userV4({{0, 0x4, 0, 0x1, 7}})},
    {"an entry with internal flags", userV4({{0, 0, 0x40000000, 0x1, 7}})},
    {"a tag that is not a byte (0x105 is not tag 5)", userV1(1, {{1, 0, 6}, {0x105, 7, 4}, {2, 0, 4}, {3, 0, 0}})},
    {"permissions that are not a byte", userV1(1, {{1, 0, 0x106}, {2, 0, 4}, {3, 0, 0}})},
  };
  for (const Case &c : cases)
  {
    uint32_t needed = 0;
    char out[256];
    EXPECT_EQ(Ext2ACL(c.user.data(), static_cast<uint32_t>(c.user.size()), out, sizeof out, &needed), E_INVAL)
      << c.what;
  }
  // A length beyond the bytes handed in.
  uint32_t needed = 0;
  char out[256];
  EXPECT_EQ(Ext2ACL(v1.data(), static_cast<uint32_t>(v1.size()) - 1, out, sizeof out, &needed), E_INVAL);
}

TEST(KxAclFormats, UserStructuresRoundTripAndAShortBufferLearnsTheExactSize)
{
  const std::vector<char> v1 = userV1(2, {{1, 0, 0x0e}, {2, 0, 4}, {3, 0, 0}, {4, 0, 6}, {5, 1000, 6}});
  const std::vector<char> in1 = internal(v1);
  ASSERT_EQ(in1.size(), 24u + 8 * 5);
  EXPECT_EQ(in1[aclOffKind], 2);
  const std::vector<char> v4 = userV4({{0, 0x41, 0x80000000, 0x1f01ff, 3}, {1, 0, 0, 0x2, 1000}});
  const std::vector<char> in4 = internal(v4);
  ASSERT_EQ(in4.size(), 7u + 20 * 2);
  EXPECT_EQ(static_cast<uint8_t>(in4[aclOffKind]), aclTypeInternalNFSv4);
  for (const auto &[user, in] : {std::pair{v1, in1}, std::pair{v4, in4}})
  {
    uint32_t needed = 0;
    std::vector<char> out(user.size() - 1);
    EXPECT_EQ(ACL2Ext(in.data(), static_cast<uint32_t>(in.size()), out.data(), static_cast<uint32_t>(out.size()),
                      &needed),
              E_NOSPC);
    EXPECT_EQ(needed, user.size());
    EXPECT_EQ(calcStructAclLength(static_cast<uint32_t>(in.size()), in.size() == in4.size()), user.size());
    out.resize(needed);
    ASSERT_EQ(ACL2Ext(in.data(), static_cast<uint32_t>(in.size()), out.data(), needed, &needed), E_OK);
    EXPECT_EQ(out, user);
  }
  // A version 2 image has no user structure; a classic entry past the end.
  std::vector<char> v2 = in1;
  v2[aclOffVersion] = 2;
  uint32_t needed = 0;
  char out[512];
  EXPECT_EQ(ACL2Ext(v2.data(), static_cast<uint32_t>(v2.size()), out, sizeof out, &needed), E_INVAL);
  std::vector<char> last = in1;
  const uint32_t lastOff = 24 + 8 * 4;
  last[lastOff] = 16;
  EXPECT_EQ(ACL2Ext(last.data(), static_cast<uint32_t>(last.size()), out, sizeof out, &needed), E_INVAL);
}

TEST(KxAclFormats, BaseEntriesStandForTheMode)
{
  char out[128];
  ASSERT_EQ(createBaseAcl(0640, nullptr, out, sizeof out, 1, 0), E_OK);
  std::vector<char> b(out, out + 48);
  EXPECT_EQ(word(b, aclOffLength), 48u);
  EXPECT_EQ(static_cast<uint8_t>(b[aclOffFlags]), 0x0F);
  struct
  {
    uint8_t tag, perm;
  } want[] = {{1, 6 | 8}, {2, 4}, {3, 0}};
  for (int i = 0; i < 3; i++)
  {
    EXPECT_EQ(static_cast<uint8_t>(b[24 + 8 * i + aceOffTag]), want[i].tag) << i;
    EXPECT_EQ(static_cast<uint8_t>(b[24 + 8 * i + aceOffPerm]), want[i].perm) << i;
  }
  // With a stored mask: the owning group from the stored byte, then the mask.
  char stored[24] = {};
  const uint32_t len = 24;
  memcpy(stored, &len, 4);
  stored[aclOffVersion] = 1;
  stored[aclOffFlags] = static_cast<char>(0x80 | 0x05);
  const AclLocalEndian view(stored, sizeof stored, false);
  EXPECT_EQ(calcBaseAclSize(&view, 1), 56u);
  ASSERT_EQ(createBaseAcl(0670, &view, out, sizeof out, 1, 0), E_OK);
  EXPECT_EQ(static_cast<uint8_t>(out[24 + 8 + aceOffPerm]), 5);
  EXPECT_EQ(static_cast<uint8_t>(out[24 + 24 + aceOffTag]), 4);
  EXPECT_EQ(static_cast<uint8_t>(out[24 + 24 + aceOffPerm]), 0x80 | 7);
  EXPECT_EQ(createBaseAcl(0640, &view, out, 55, 1, 0), E_INVAL);
  EXPECT_EQ(createBaseAcl(0640, nullptr, out, sizeof out, 4, 0), E_INVAL);
}

TEST(KxAclFormats, NFSv4EntriesAreCheckedForTheirObject)
{
  const uint32_t S = 0x80000000;
  struct Case
  {
    const char *what;
    kova_ace_v4 ace;
    bool isDir;
    Errno result;
  } cases[] = {
    {"allow read to everyone", {0, 0, S, 0x1, 3}, false, 0},
    {"an audit type", {2, 0, 0, 0x1, 7}, false, E_INVAL},
    {"the no-propagate flag", {0, 0x4, 0, 0x1, 7}, true, E_INVAL},
    {"a successful-access flag", {0, 0x10, 0, 0x1, 7}, false, E_INVAL},
    {"a mask bit outside", {0, 0, 0, 0x200, 7}, false, E_INVAL},
    {"internal flag bits below 29", {0, 0, 0x1, 0x1, 7}, false, E_INVAL},
    {"a deny for the owner of read ACL", {1, 0, S, 0x20000, 1}, false, E_INVAL},
    {"an allow for the owner of read ACL", {0, 0, S, 0x20000, 1}, false, 0},
    {"write without append", {0, 0, 0, 0x2, 7}, false, E_INVAL},
    {"write and append", {0, 0, 0, 0x6, 7}, false, 0},
    {"directory inherit only, write without append", {0, 0x2, 0, 0x2, 7}, true, 0},
    {"file inherit, write without append", {0, 0x1, 0, 0x2, 7}, true, E_INVAL},
    {"inherit only without inheritance", {0, 0x8, 0, 0x1, 7}, true, E_INVAL},
    {"an inherit flag on a file", {0, 0x1, 0, 0x1, 7}, false, E_INVAL},
    {"a special identity of no meaning", {0, 0, S, 0x1, 4}, false, E_INVAL},
    {"a special identity of no meaning on a directory", {0, 0x2, S, 0x1, 4}, true, E_INVAL},
  };
  for (const Case &c : cases)
    EXPECT_EQ(ValidateNFS4Acl(&c.ace, c.isDir), c.result) << c.what;
}

TEST(KxAclFormats, ATransferFormBecomesTheStoredImageAndItsMode)
{
  char xfer[7] = {7, 0, 0, 0, 4, 0, static_cast<char>(aclTypeInternalNFSv4)};
  char out[32];
  uint32_t mode = 0;
  ASSERT_EQ(CreateInternalACL4(xfer, sizeof xfer, out, sizeof out, S_IFREG | 0777, &mode), E_OK);
  const AclLocalEndian v(out, sizeof out, false);
  ASSERT_TRUE(v.isValid());
  EXPECT_EQ(v.aclLength(), 32u);
  EXPECT_EQ(v.v4aceCount(), 0u);
  EXPECT_EQ(mode, static_cast<uint32_t>(S_IFREG)) << "grants nothing";

  const std::vector<char> in = internal(userV4({{0, 0, 0x80000000, 0x1, 3}, {0, 0, 0x80000000, 0x6, 1}}));
  std::vector<char> img(32 + 48);
  ASSERT_EQ(CreateInternalACL4(in.data(), static_cast<uint32_t>(in.size()), img.data(),
                               static_cast<uint32_t>(img.size()), S_IFREG | 0777, &mode),
            E_OK);
  EXPECT_EQ(mode, static_cast<uint32_t>(S_IFREG | 0204));
  const AclLocalEndian w(img.data(), static_cast<int32_t>(img.size()), false);
  EXPECT_EQ(w.checkEntries(), E_OK);
  EXPECT_EQ(w.aceMask(56), 0x6u);
  // A capacity that is not the entries', an entry refused.
  EXPECT_EQ(CreateInternalACL4(in.data(), static_cast<uint32_t>(in.size()), img.data(), 56, S_IFREG, &mode), E_INVAL);
  const std::vector<char> dirOnly = internal(userV4({{0, 0x2, 0, 0x1, 7}}));
  std::vector<char> one(56);
  EXPECT_EQ(CreateInternalACL4(dirOnly.data(), static_cast<uint32_t>(dirOnly.size()), one.data(), 56, S_IFREG, &mode),
            E_INVAL);
}

TEST(KxAclFormats, AClassicAclIsCheckedAndFoldedIntoItsStoredShape)
{
  struct Case
  {
    const char *what;
    std::vector<V1> entries;
    int formatVersion;
    Errno result;
  } cases[] = {
    {"base entries only", {{1, 0, 7}, {2, 0, 4}, {3, 0, 0}}, 1000, 0},
    {"a named user without a mask", {{1, 0, 7}, {2, 0, 4}, {3, 0, 0}, {5, 7, 6}}, 1000, E_INVAL},
    {"a named user with a mask", {{1, 0, 7}, {2, 0, 4}, {3, 0, 0}, {4, 0, 6}, {5, 7, 6}}, 1000, 0},
    {"the same uid twice", {{1, 0, 7}, {2, 0, 4}, {3, 0, 0}, {4, 0, 6}, {5, 7, 6}, {5, 7, 4}}, 1000, E_INVAL},
    {"the same gid as a uid", {{1, 0, 7}, {2, 0, 4}, {3, 0, 0}, {4, 0, 6}, {5, 7, 6}, {6, 7, 4}}, 1000, 0},
    {"two owners", {{1, 0, 7}, {1, 0, 7}, {2, 0, 4}, {3, 0, 0}}, 1000, E_INVAL},
    {"no other", {{1, 0, 7}, {2, 0, 4}}, 1000, E_INVAL},
    {"an unknown tag", {{1, 0, 7}, {2, 0, 4}, {3, 0, 0}, {9, 7, 4}}, 1000, E_INVAL},
    {"control on the group, an old format", {{1, 0, 7}, {2, 0, 0xc}, {3, 0, 0}}, 699, E_INVAL},
    {"control on the group", {{1, 0, 7}, {2, 0, 0xc}, {3, 0, 0}}, 700, 0},
  };
  for (const Case &c : cases)
  {
    std::vector<char> acl = internal(userV1(1, c.entries));
    std::vector<char> scratch(verifyQXAclScratch(static_cast<uint32_t>(acl.size())));
    EXPECT_EQ(verifyQXAcl(acl.data(), static_cast<uint32_t>(acl.size()), scratch.data(),
                          static_cast<uint32_t>(scratch.size()), c.formatVersion),
              c.result)
      << c.what;
  }
  // The stored shape: named users sorted, then groups; the mask as the
  // mode's group bits, the owning group in the mask byte.
  std::vector<char> acl =
    internal(userV1(1, {{6, 50, 4}, {1, 0, 7}, {5, 9, 4}, {2, 0, 4}, {3, 0, 1}, {4, 0, 6}, {5, 3, 6}}));
  std::vector<char> scratch(verifyQXAclScratch(static_cast<uint32_t>(acl.size())));
  ASSERT_EQ(verifyQXAcl(acl.data(), static_cast<uint32_t>(acl.size()), scratch.data(),
                        static_cast<uint32_t>(scratch.size()), 1000),
            E_OK);
  const AclLocalEndian v(acl.data(), static_cast<int32_t>(acl.size()), false);
  ASSERT_TRUE(v.isValid());
  EXPECT_EQ(v.aclLength(), 24u + 3 * 8);
  EXPECT_EQ(v.u32(aclOffMode), 0761u);
  EXPECT_EQ(v.u8(aclOffFlags), 0x80 | 4);
  EXPECT_EQ(v.u32(aclOffNUsers), 2u);
  EXPECT_EQ(v.u32(aclOffNGroups), 1u);
  EXPECT_EQ(v.checkEntries(), E_OK);
  const uint32_t ids[] = {3, 9, 50};
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(v.u32(24 + 8 * i + aceOffId), ids[i]) << i;
  // Header only; an entry shorter than 8 bytes; an entry past the end.
  std::vector<char> hdr = internal(userV1(1, {}));
  EXPECT_EQ(verifyQXAcl(hdr.data(), static_cast<uint32_t>(hdr.size()), nullptr, 0, 1000), E_OK);
  EXPECT_EQ(static_cast<uint8_t>(hdr[aclOffFlags]), 0x0F);
  for (uint16_t elen : {4, 16})
  {
    std::vector<char> a = internal(userV1(1, {{1, 0, 7}, {2, 0, 4}, {3, 0, 0}}));
    memcpy(a.data() + 24 + 16, &elen, sizeof elen);
    std::vector<char> s(verifyQXAclScratch(static_cast<uint32_t>(a.size())));
    EXPECT_EQ(verifyQXAcl(a.data(), static_cast<uint32_t>(a.size()), s.data(), static_cast<uint32_t>(s.size()), 1000),
              E_INVAL)
      << elen;
  }
}
