// The mount's extended-attribute calls against a stand-in of the module's
// file-control commands that keeps the attributes by kind and stored name
// and reads the records as the module does (32-bit addresses).
#include "qx/cxi/FuseXattr.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <sys/xattr.h>

#include <map>
#include <string>
#include <utility>

#include "qx/kernext/records/kxFattrRecords.h"

namespace {

template <class T>
T *at32(uint32_t a)
{
  return reinterpret_cast<T *>(static_cast<uintptr_t>(a));
}

// The attributes of one file, as the module answers for them.
class FakeModule
{
 public:
  std::map<std::pair<int, std::string>, std::string> attrs;
  int calls = 0;

  int operator()(int cmd, void *dataP)
  {
    calls++;
    const auto *h = static_cast<const qxxattrs *>(dataP);
    auto *rec = at32<qxxattr>(h->recsP);
    const int kind = static_cast<int>(h->kind & 0xFF);
    if (cmd == XATTR_LIST)
      return list(kind, rec);
    const std::string name(at32<char>(rec->nameP), static_cast<size_t>(rec->nameLen));
    auto it = attrs.find({kind, name});
    if (cmd == XATTR_SET)
    {
      if (rec->valueLen < 0)
        attrs.erase({kind, name});
      else
        attrs[{kind, name}] = std::string(at32<char>(rec->valueP), static_cast<size_t>(rec->valueLen));
      return 0;
    }
    const int room = rec->valueLen;
    rec->valueLen = it == attrs.end() ? -1 : static_cast<int32_t>(it->second.size());
    if (rec->valueLen > room)
      return room != 0 ? ERANGE : 0;
    if (rec->valueLen > 0)
      memcpy(at32<char>(rec->valueP), it->second.data(), it->second.size());
    return 0;
  }

 private:
  int list(int kind, qxxattr *rec)
  {
    std::string names;
    for (const auto &[key, value] : attrs)
      if (key.first == kind)
        names += key.second;
    const int room = rec->valueLen;
    rec->valueLen = static_cast<int32_t>(names.size());
    if (room != 0 && names.size() > static_cast<size_t>(room))
      return ERANGE;
    memcpy(at32<char>(rec->valueP), names.data(), names.size());
    return 0;
  }
};

TEST(FuseXattr, NamesMapOntoKinds)
{
  struct Case
  {
    std::string name;
    bool root;
    int rc, kind;
    std::string stored;
  } cases[] = {
      {"user.color", false, 0, kXAttrUserKind, std::string("color\0", 6)},
      {"trusted.t", true, 0, kXAttrSystemKind, std::string("trusted.t\0", 10)},
      {"security.s", true, 0, kXAttrSystemKind, std::string("security.s\0", 11)},
      {"trusted.t", false, EPERM, -1, ""},
      {"security.selinux", false, EPERM, -1, ""},
      {"system.posix_acl_access", true, EOPNOTSUPP, -1, ""},
      {"system.other", true, EOPNOTSUPP, -1, ""},
      {"other.name", true, EOPNOTSUPP, -1, ""},
      {"user.", false, EINVAL, -1, ""},
      // With its NUL at most 254 bytes.
      {"user." + std::string(253, 'n'), false, 0, kXAttrUserKind, std::string(253, 'n') + '\0'},
      {"user." + std::string(254, 'n'), false, ERANGE, -1, ""},
      {"trusted." + std::string(246, 'n'), true, ERANGE, -1, ""},
  };
  for (const Case &c : cases)
  {
    int kind = -1;
    std::string stored;
    EXPECT_EQ(fusexattr::mapName(c.name.c_str(), c.root, &kind, &stored), c.rc) << c.name;
    if (c.rc == 0) {
      EXPECT_EQ(kind, c.kind) << c.name;
    }
    EXPECT_EQ(stored, c.stored) << c.name;
  }
}

TEST(FuseXattr, GetSetAndRemoveFollowTheHostsRules)
{
  FakeModule m;
  fusexattr::FattrRunner run = [&](int cmd, void *p) { return m(cmd, p); };
  ASSERT_EQ(fusexattr::set(run, "user.color", false, "blue", 4, 0), 0);
  EXPECT_EQ(m.attrs.at({kXAttrUserKind, std::string("color\0", 6)}), "blue");
  std::string value;
  size_t len = 0;
  // The size probe, a buffer too short, one that fits.
  EXPECT_EQ(fusexattr::get(run, "user.color", false, 0, &value, &len), 0);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(value, "");
  EXPECT_EQ(fusexattr::get(run, "user.color", false, 3, &value, &len), ERANGE);
  EXPECT_EQ(fusexattr::get(run, "user.color", false, 100000, &value, &len), 0);
  EXPECT_EQ(value, "blue");
  EXPECT_EQ(fusexattr::get(run, "user.none", false, 10, &value, &len), ENODATA);
  // Create and replace.
  EXPECT_EQ(fusexattr::set(run, "user.color", false, "red", 3, XATTR_CREATE), EEXIST);
  EXPECT_EQ(fusexattr::set(run, "user.none", false, "red", 3, XATTR_REPLACE), ENODATA);
  EXPECT_EQ(fusexattr::set(run, "user.color", false, "red", 3, XATTR_CREATE | XATTR_REPLACE), EINVAL);
  EXPECT_EQ(fusexattr::set(run, "user.color", false, "red", 3, XATTR_REPLACE), 0);
  EXPECT_EQ(fusexattr::set(run, "user.new", false, "", 0, XATTR_CREATE), 0);
  EXPECT_EQ(fusexattr::set(run, "user.big", false, std::string(1023, 'x').data(), 1023, 0), E2BIG);
  EXPECT_EQ(fusexattr::set(run, "user.big", false, std::string(1022, 'x').data(), 1022, 0), 0);
  // Remove.
  EXPECT_EQ(fusexattr::remove(run, "user.color", false), 0);
  EXPECT_EQ(fusexattr::remove(run, "user.color", false), ENODATA);
  EXPECT_EQ(m.attrs.count({kXAttrUserKind, std::string("color\0", 6)}), 0u);
  // A refused name never reaches the module.
  const int before = m.calls;
  EXPECT_EQ(fusexattr::set(run, "trusted.t", false, "1", 1, 0), EPERM);
  EXPECT_EQ(fusexattr::get(run, "system.posix_acl_access", true, 10, &value, &len), EOPNOTSUPP);
  EXPECT_EQ(m.calls, before);
}

TEST(FuseXattr, ListShowsTheCallersNamespaces)
{
  FakeModule m;
  m.attrs[{kXAttrUserKind, std::string("a\0", 2)}] = "1";
  m.attrs[{kXAttrUserKind, std::string("bb\0", 3)}] = "2";
  m.attrs[{kXAttrSystemKind, std::string("trusted.t\0", 10)}] = "3";
  m.attrs[{kXAttrSystemKind, std::string("security.s\0", 11)}] = "4";
  // A data-management attribute of the system kind, stored by other code.
  m.attrs[{kXAttrSystemKind, std::string("dmattr1\0", 8)}] = "5";
  // The direct-I/O attribute's kind is not the user's.
  m.attrs[{3, "DIRECTIO"}] = "6";
  fusexattr::FattrRunner run = [&](int cmd, void *p) { return m(cmd, p); };
  std::string out;
  size_t len = 0;
  const std::string user = std::string("user.a\0user.bb\0", 15);
  const std::string all = user + std::string("security.s\0trusted.t\0", 21);
  EXPECT_EQ(fusexattr::list(run, false, 0, &out, &len), 0);
  EXPECT_EQ(len, user.size());
  EXPECT_EQ(fusexattr::list(run, false, 100, &out, &len), 0);
  EXPECT_EQ(out, user);
  EXPECT_EQ(fusexattr::list(run, true, 100, &out, &len), 0);
  EXPECT_EQ(out, all);
  EXPECT_EQ(fusexattr::list(run, true, all.size() - 1, &out, &len), ERANGE);
  EXPECT_EQ(len, all.size());
}

}  // namespace
