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
  EXPECT_EQ(names, std::string("system.posix_acl_access") + '\0');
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

// A file whose ACL is an NFSv4 one shows no POSIX ACL, whether the module
// answers its NFSv4 form or refuses the caller the reading of it: the
// kernel keeps what one caller's fetch got for all callers.
TEST(FusePosixAcl, AnNFSv4AclIsNoPosixAclForAnyCaller)
{
  AclSlotsFake mod;
  std::vector<char> v4(20 + 20);
  const kova_acl h = {40, 0, 4, 3, 1};
  memcpy(v4.data(), &h, sizeof h);
  mod.stored.assign(v4.data(), v4.size());
  std::string got;
  size_t len = 0;
  EXPECT_EQ(fuseacl::get(mod.runner(), 1, 0, &got, &len), ENODATA);
  std::string names = "x";
  EXPECT_EQ(fuseacl::names(mod.runner(), &names), 0);
  EXPECT_EQ(names, "");
  const fuseacl::AclRunner refusing = [](bool, int, void *) { return EACCES; };
  EXPECT_EQ(fuseacl::get(refusing, 1, 0, &got, &len), ENODATA);
}
