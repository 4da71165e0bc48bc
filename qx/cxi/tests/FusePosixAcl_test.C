// The host's POSIX ACL values and the module's user structure: both ways,
// the host's entry order, and the values refused.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/cxi/FusePosixAcl.h"
#include "qx/kernext/kxAclFormats.h"

namespace {

struct E
{
  uint16_t tag, perm;
  uint32_t id;
};

std::string hostValue(const std::vector<E> &entries, uint32_t version = 2)
{
  std::string v(4 + 8 * entries.size(), '\0');
  memcpy(&v[0], &version, 4);
  for (size_t i = 0; i < entries.size(); i++)
    memcpy(&v[4 + 8 * i], &entries[i], 8);
  return v;
}

std::vector<kova_ace_v1> kovaEntries(const std::string &k)
{
  kova_acl h;
  memcpy(&h, k.data(), sizeof h);
  std::vector<kova_ace_v1> v(h.acl_nace);
  memcpy(v.data(), k.data() + sizeof h, sizeof(kova_ace_v1) * h.acl_nace);
  return v;
}

}  // namespace

TEST(FusePosixAcl, NamesTellWhichAcl)
{
  EXPECT_EQ(fuseacl::aclTypeOfName("system.posix_acl_access"), 1);
  EXPECT_EQ(fuseacl::aclTypeOfName("system.posix_acl_default"), 2);
  EXPECT_EQ(fuseacl::aclTypeOfName("system.posix_acl_accessx"), 0);
  EXPECT_EQ(fuseacl::aclTypeOfName("user.color"), 0);
}

TEST(FusePosixAcl, AHostValueBecomesTheModulesEntriesAndComesBackInHostOrder)
{
  const uint32_t none = 0xFFFFFFFF;
  // setfacl -m u:1000:r on a 0600 file, in the host's order.
  const std::string host = hostValue({{0x01, 6, none}, {0x02, 4, 1000}, {0x02, 6, 7}, {0x04, 0, none},
                                      {0x08, 5, 50}, {0x10, 4, none}, {0x20, 0, none}});
  std::string kova;
  ASSERT_EQ(fuseacl::hostToKova(host.data(), host.size(), 1, &kova), 0);
  kova_acl h;
  memcpy(&h, kova.data(), sizeof h);
  EXPECT_EQ(h.acl_length, 20u + 12 * 7);
  EXPECT_EQ(h.acl_version, 1u);
  EXPECT_EQ(h.acl_type, 1u);
  EXPECT_EQ(h.acl_nace, 7u);
  const std::vector<kova_ace_v1> e = kovaEntries(kova);
  const kova_ace_v1 want[] = {{1, 0, 6}, {5, 1000, 4}, {5, 7, 6}, {2, 0, 0}, {6, 50, 5}, {4, 0, 4}, {3, 0, 0}};
  for (size_t i = 0; i < 7; i++)
  {
    EXPECT_EQ(e[i].ace_tag_type, want[i].ace_tag_type) << i;
    EXPECT_EQ(e[i].ace_qualifier, want[i].ace_qualifier) << i;
    EXPECT_EQ(e[i].ace_permissions, want[i].ace_permissions) << i;
  }

  // The module answers base entries first, the owner with control; the
  // host gets its own order, named users by id, and only rwx.
  std::vector<char> answered(20 + 12 * 7);
  const kova_acl ah = {static_cast<uint32_t>(answered.size()), 0, 1, 1, 7};
  memcpy(answered.data(), &ah, sizeof ah);
  const kova_ace_v1 mod[] = {{1, 0, 6 | 8}, {2, 0, 0}, {3, 0, 0}, {4, 0, 4}, {5, 1000, 4}, {5, 7, 6}, {6, 50, 5}};
  memcpy(answered.data() + 20, mod, sizeof mod);
  std::string back;
  ASSERT_EQ(fuseacl::kovaToHost(answered.data(), answered.size(), &back), 0);
  EXPECT_EQ(back, hostValue({{0x01, 6, none}, {0x02, 6, 7}, {0x02, 4, 1000}, {0x04, 0, none}, {0x08, 5, 50},
                             {0x10, 4, none}, {0x20, 0, none}}));
}

TEST(FusePosixAcl, ValuesThatAreNotWholeAreRefused)
{
  struct Case
  {
    const char *what;
    std::string value;
  } cases[] = {
    {"no header", std::string(3, '\0')},
    {"a part of an entry", hostValue({{0x01, 6, 0}}) + std::string(3, '\0')},
    {"another version", hostValue({{0x01, 6, 0}}, 1)},
    {"an unknown tag", hostValue({{0x40, 6, 0}})},
    {"rights beyond rwx", hostValue({{0x01, 8, 0}})},
  };
  for (const Case &c : cases)
  {
    std::string kova;
    EXPECT_EQ(fuseacl::hostToKova(c.value.data(), c.value.size(), 1, &kova), EINVAL) << c.what;
  }
  // A module answer with a realm entry or a length that is not its count's.
  std::vector<char> answered(20 + 12);
  kova_acl ah = {32, 0, 1, 1, 1};
  memcpy(answered.data(), &ah, sizeof ah);
  const kova_ace_v1 realm = {9, 7, 4};
  memcpy(answered.data() + 20, &realm, sizeof realm);
  std::string back;
  EXPECT_EQ(fuseacl::kovaToHost(answered.data(), answered.size(), &back), EIO);
  ah.acl_nace = 2;
  memcpy(answered.data(), &ah, sizeof ah);
  EXPECT_EQ(fuseacl::kovaToHost(answered.data(), answered.size(), &back), EIO);
}

namespace {

// The module's answers for the host's calls: a file whose access ACL is
// `stored` (empty: none) and that is or is not a directory.
struct AclSlotsFake
{
  std::string stored;
  bool isDir = false;
  std::vector<std::string> puts;  // each put request as the module got it

  fuseacl::AclRunner runner()
  {
    return [this](bool put, int flags, void *bufP) {
      uint32_t len;
      memcpy(&len, bufP, sizeof len);
      const uint8_t type = static_cast<const uint8_t *>(bufP)[6];
      if (put)
      {
        puts.emplace_back(static_cast<const char *>(bufP), len);
        return flags == 0x20 || type == 252 || type == 253 ? 0 : EINVAL;
      }
      if (flags != (0x04 | 0x10 | 0x20))
        return EINVAL;
      if (type == 2)
        return isDir ? ENOENT : ENOTDIR;
      if (stored.empty())
        return ENODATA;
      if (len < stored.size())
        return ENOSPC;
      memcpy(bufP, stored.data(), stored.size());
      return 0;
    };
  }
};

}  // namespace

// The host's get, set, remove and list through the module's ACL slots:
// the size probe, a short buffer, missing ACLs as ENODATA, removals as
// the module's request types.
TEST(FusePosixAcl, HostCallsGoThroughTheModulesAclSlots)
{
  const std::string value = hostValue({{0x01, 6, 0xFFFFFFFF}, {0x02, 4, 1000}, {0x04, 0, 0xFFFFFFFF},
                                       {0x10, 4, 0xFFFFFFFF}, {0x20, 0, 0xFFFFFFFF}});
  AclSlotsFake mod;
  const fuseacl::AclRunner run = mod.runner();
  std::string got;
  size_t len = 0;
  EXPECT_EQ(fuseacl::get(run, 1, 0, &got, &len), ENODATA);
  EXPECT_EQ(fuseacl::get(run, 2, 0, &got, &len), ENODATA);
  std::string names = "x";
  EXPECT_EQ(fuseacl::names(run, &names), 0);
  EXPECT_EQ(names, "");
  EXPECT_EQ(fuseacl::remove(run, 1), ENODATA);
  EXPECT_TRUE(mod.puts.empty());

  ASSERT_EQ(fuseacl::set(run, 1, value.data(), value.size()), 0);
  ASSERT_EQ(mod.puts.size(), 1u);
  mod.stored = mod.puts[0];
  EXPECT_EQ(fuseacl::get(run, 1, 0, &got, &len), 0);
  EXPECT_EQ(len, value.size());
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(fuseacl::get(run, 1, value.size() - 1, &got, &len), ERANGE);
  EXPECT_EQ(fuseacl::get(run, 1, value.size(), &got, &len), 0);
  EXPECT_EQ(got, value);
  EXPECT_EQ(fuseacl::names(run, &names), 0);
  EXPECT_EQ(names, std::string("system.posix_acl_access").append(1, '\0'));
  mod.isDir = true;
  EXPECT_EQ(fuseacl::remove(run, 2), ENODATA);

  ASSERT_EQ(fuseacl::remove(run, 1), 0);
  ASSERT_EQ(mod.puts.size(), 2u);
  EXPECT_EQ(mod.puts[1].size(), 24u);
  EXPECT_EQ(static_cast<uint8_t>(mod.puts[1][6]), 252);
  // A value that is not whole never reaches the module.
  EXPECT_EQ(fuseacl::set(run, 1, value.data(), value.size() - 1), EINVAL);
  EXPECT_EQ(mod.puts.size(), 2u);
}

namespace {

// A user structure of NFSv4 entries.
std::string v4Kova(const std::vector<kova_ace_v4> &aces)
{
  std::string k(sizeof(kova_acl) + aces.size() * sizeof(kova_ace_v4), '\0');
  const kova_acl h = {static_cast<uint32_t>(k.size()), 0, 4, 3, static_cast<uint32_t>(aces.size())};
  memcpy(&k[0], &h, sizeof h);
  if (!aces.empty())
    memcpy(&k[sizeof h], aces.data(), aces.size() * sizeof(kova_ace_v4));
  return k;
}

// A user structure of classic entries.
std::string classicKova(const std::vector<kova_ace_v1> &aces)
{
  std::string k(sizeof(kova_acl) + aces.size() * sizeof(kova_ace_v1), '\0');
  const kova_acl h = {static_cast<uint32_t>(k.size()), 0, 1, 1, static_cast<uint32_t>(aces.size())};
  memcpy(&k[0], &h, sizeof h);
  if (!aces.empty())
    memcpy(&k[sizeof h], aces.data(), aces.size() * sizeof(kova_ace_v1));
  return k;
}

// The classic entries of a user structure as text: tag:id:rwx, in order.
std::string entriesText(const std::string &k)
{
  std::string out;
  for (const kova_ace_v1 &a : kovaEntries(k))
    out += std::to_string(a.ace_tag_type) + ":" + std::to_string(a.ace_qualifier) + ":" +
           std::to_string(a.ace_permissions) + " ";
  return out;
}

constexpr uint32_t kSpecial = 0x80000000;
constexpr uint32_t kGroup = 0x40;

}  // namespace

// An NFSv4 ACL shown as the POSIX ACL the kernel checks with: every entry
// grants what the NFSv4 ACL grants all the callers it stands for, so the
// kernel, where it alone decides, never grants what the module's own
// evaluation refuses.  Entries are {type, flags, internal flags, mask,
// who}; the answer is owner, named users, owning group, named groups,
// mask (with named entries), other, as tag:id:rwx.
TEST(FusePosixAcl, AnNFSv4AclShowsWhatItGrantsEachClass)
{
  const struct
  {
    const char *what;
    std::vector<kova_ace_v4> aces;
    const char *want;
  } cases[] = {
    {"a named deny the mode bits do not show",
     {{1, 0, 0, 0x1, 1001}, {0, 0, kSpecial, 0x7, 1}, {0, 0, kSpecial, 0x1, 3}},
     "1:0:6 5:1001:0 2:0:4 4:0:4 3:0:4 "},
    {"a named user and a named group granted what the mode bits refuse",
     {{0, 0, kSpecial, 0x7, 1}, {0, 0, 0, 0x1, 1003}, {0, kGroup, 0, 0x21, 2000}},
     "1:0:6 5:1003:4 2:0:0 6:2000:5 4:0:5 3:0:0 "},
    {"a named user's deny is not the owner's", {{1, 0, 0, 0x6, 1000}, {0, 0, kSpecial, 0x7, 3}},
     "1:0:6 5:1000:4 2:0:6 4:0:6 3:0:6 "},
    {"a named group's deny may apply to the owning group's members",
     {{1, kGroup, 0, 0x1, 2000}, {0, 0, kSpecial, 0x1, 2}}, "1:0:0 2:0:0 6:2000:0 4:0:0 3:0:0 "},
    {"a group's allow grants no named user or other group, who may not be in it",
     {{0, kGroup, 0, 0x1, 2000}, {0, 0, 0, 0x20, 1003}, {0, 0, kSpecial, 0x1, 2}},
     "1:0:0 5:1003:1 2:0:4 6:2000:4 4:0:5 3:0:0 "},
    {"a deny that applies to all comes first",
     {{1, 0, kSpecial, 0x27, 3}, {0, 0, 0, 0x27, 1003}, {0, 0, kSpecial, 0x27, 1}},
     "1:0:0 5:1003:0 2:0:0 4:0:0 3:0:0 "},
    {"inherit-only entries, and entries of other types, decide nothing",
     {{0, 0x8 | 0x1, kSpecial, 0x7, 3}, {2, 0, kSpecial, 0x7, 3}, {0, 0x8, 0, 0x7, 1003}, {0, 0, kSpecial, 0x20, 3}},
     "1:0:1 2:0:1 3:0:1 "},
    {"write is write data and append data", {{0, 0, kSpecial, 0x6, 3}}, "1:0:2 2:0:2 3:0:2 "},
    {"write data, append data or delete a child alone is no write",
     {{0, 0, kSpecial, 0x2, 1}, {0, 0, kSpecial, 0x4, 2}, {0, 0, kSpecial, 0x40, 3}}, "1:0:0 2:0:0 3:0:0 "},
    {"a deny of append data takes write away", {{1, 0, 0, 0x4, 1003}, {0, 0, kSpecial, 0x6, 3}},
     "1:0:2 5:1003:0 2:0:2 4:0:2 3:0:2 "},
    {"no entries grant nothing", {}, "1:0:0 2:0:0 3:0:0 "},
  };
  for (const auto &c : cases)
  {
    const std::string v4 = v4Kova(c.aces);
    std::string k;
    ASSERT_EQ(fuseacl::nfs4ToKova(v4.data(), v4.size(), &k), 0) << c.what;
    EXPECT_EQ(entriesText(k), c.want) << c.what;
    kova_acl h;
    memcpy(&h, k.data(), sizeof h);
    EXPECT_EQ(h.acl_length, k.size()) << c.what;
    EXPECT_EQ(h.acl_version, 1u) << c.what;
    // The host takes it.
    std::string host;
    EXPECT_EQ(fuseacl::kovaToHost(k.data(), k.size(), &host), 0) << c.what;
  }
  // A structure that is not whole.
  const std::string v4 = v4Kova({{0, 0, kSpecial, 0x1, 3}});
  std::string k;
  EXPECT_EQ(fuseacl::nfs4ToKova(v4.data(), v4.size() - 1, &k), EIO);
  EXPECT_EQ(fuseacl::nfs4ToKova(v4.data(), 12, &k), EIO);
  std::string longer = v4 + std::string(20, '\0');
  EXPECT_EQ(fuseacl::nfs4ToKova(longer.data(), longer.size(), &k), 0) << "the stated length counts";
  std::string wrongCount = v4;
  wrongCount[16] = 2;
  EXPECT_EQ(fuseacl::nfs4ToKova(wrongCount.data(), wrongCount.size(), &k), EIO);
}

// Through the host's calls: an NFSv4 ACL is the access ACL the kernel
// reads and lists, never a default ACL; a module that refuses the read
// shows no ACL.
TEST(FusePosixAcl, AnNFSv4AclIsTheAccessAclTheKernelReads)
{
  AclSlotsFake mod;
  mod.isDir = true;
  mod.stored = v4Kova({{0, 0, kSpecial, 0x7, 1}, {0, 0, 0, 0x1, 1003}});
  std::string got;
  size_t len = 0;
  ASSERT_EQ(fuseacl::get(mod.runner(), 1, 0, &got, &len), 0);
  EXPECT_EQ(fuseacl::get(mod.runner(), 1, len, &got, &len), 0);
  EXPECT_EQ(got, hostValue({{0x01, 6, 0xFFFFFFFF}, {0x02, 4, 1003}, {0x04, 0, 0xFFFFFFFF}, {0x10, 4, 0xFFFFFFFF},
                            {0x20, 0, 0xFFFFFFFF}}));
  EXPECT_EQ(fuseacl::get(mod.runner(), 2, 0, &got, &len), ENODATA);
  std::string names;
  EXPECT_EQ(fuseacl::names(mod.runner(), &names), 0);
  EXPECT_EQ(names, std::string("system.posix_acl_access").append(1, '\0'));
  const fuseacl::AclRunner refusing = [](bool, int, void *) { return EACCES; };
  EXPECT_EQ(fuseacl::get(refusing, 1, 0, &got, &len), ENODATA);
}

// The group bits a mode without any shows: the mask of the POSIX ACL the
// kernel checks with, else its owning group's entry; none without an ACL
// or where the ACL grants the group class nothing; a read that fails
// shows nothing and says so.
TEST(FusePosixAcl, AModeWithoutGroupBitsShowsThoseOfTheAclsView)
{
  const struct
  {
    const char *what;
    std::string stored;
    int rc;
    uint32_t bits;
  } cases[] = {
    {"no ACL", "", 0, 0},
    {"an NFSv4 grant to a named user", v4Kova({{0, 0, kSpecial, 0x7, 1}, {0, 0, 0, 0x1, 1003}}), 0, 4},
    {"an NFSv4 grant to a named group and a named user",
     v4Kova({{0, 0, 0, 0x1, 1003}, {0, kGroup, 0, 0x7, 2000}}), 0, 6},
    {"everyone's read reaches the owning group", v4Kova({{0, 0, kSpecial, 0x21, 3}}), 0, 5},
    {"nothing granted to the group class", v4Kova({{0, 0, kSpecial, 0x7, 1}}), 0, 0},
    {"a classic ACL whose mask is empty", classicKova({{1, 0, 6}, {5, 1003, 4}, {2, 0, 4}, {4, 0, 0}, {3, 0, 0}}),
     0, 0},
    {"a classic ACL without a mask", classicKova({{1, 0, 6}, {2, 0, 0}, {3, 0, 0}}), 0, 0},
    {"a stored structure that is not whole", std::string(8, '\0'), EIO, 0},
  };
  for (const auto &c : cases)
  {
    AclSlotsFake mod;
    mod.stored = c.stored;
    uint32_t bits = 99;
    EXPECT_EQ(fuseacl::groupBitsShown(mod.runner(), &bits), c.rc) << c.what;
    EXPECT_EQ(bits, c.bits) << c.what;
  }
  const fuseacl::AclRunner failing = [](bool, int, void *) { return EIO; };
  uint32_t bits = 99;
  EXPECT_EQ(fuseacl::groupBitsShown(failing, &bits), EIO);
  EXPECT_EQ(bits, 0u);
}
