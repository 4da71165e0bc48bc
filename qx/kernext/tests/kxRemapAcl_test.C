// The numbers named inside an ACL of a file system whose user ids are
// remapped: the walk finds the named user and group entries of a classic
// image and of the NFSv4 transfer form (never the owner, group, other,
// mask or special entries), and a put turns the caller's own ids into
// the owning cluster's, refusing any other.
#include <gtest/gtest.h>

#include <stddef.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "qx/fs/acl-vfs/AclLocalEndian.h"
#include "qx/kernext/kxAclFormats.h"
#include "qx/kernext/kxRemap.h"

namespace {

struct Entry
{
  uint8_t tag;
  uint32_t id;
  bool longForm;
};

// A classic image in this node's order: the header of `version`, then
// the entries.
std::string classic(const std::vector<Entry> &entries, uint16_t version = aclVersionPosix)
{
  std::string img(version == aclVersionRealm ? aclHeaderV2 : aclHeaderV1, '\0');
  memcpy(&img[aclOffVersion], &version, 2);
  for (const Entry &e : entries)
  {
    std::string a(e.longForm ? aceLongLen : aceShortLen, '\0');
    const uint16_t len = static_cast<uint16_t>(a.size());
    memcpy(&a[aceOffLength], &len, 2);
    a[aceOffPerm] = 7;
    a[aceOffTag] = static_cast<char>(e.tag);
    memcpy(&a[aceOffId], &e.id, 4);
    img += a;
  }
  const uint32_t total = static_cast<uint32_t>(img.size());
  memcpy(&img[aclOffLength], &total, 4);
  return img;
}

std::vector<uint32_t> ids(const std::string &img, size_t header)
{
  std::vector<uint32_t> out;
  for (size_t off = header; off + aceShortLen <= img.size();)
  {
    uint16_t len;
    memcpy(&len, &img[off], 2);
    uint32_t id;
    memcpy(&id, &img[off + aceOffId], 4);
    out.push_back(id);
    off += len;
  }
  return out;
}

ext_cred_t aclCredOf(uint32_t uid, uint32_t gid, std::initializer_list<uint32_t> groups)
{
  ext_cred_t c = {};
  c.uid = uid;
  c.gid = gid;
  c.ngroups = static_cast<uint16_t>(groups.size());
  size_t i = 0;
  for (uint32_t g : groups)
    c.groups[i++] = g;
  return c;
}

// Records what the walk hands out and adds 100 to it.
Errno record(void *ctxP, bool group, uint32_t *idP)
{
  static_cast<std::vector<std::pair<bool, uint32_t>> *>(ctxP)->emplace_back(group, *idP);
  *idP += 100;
  return E_OK;
}

TEST(KxRemapAcl, TheWalkVisitsTheNamedEntriesOfAClassicImageOnly)
{
  for (uint16_t version : {aclVersionPosix, aclVersionRealm})
  {
    SCOPED_TRACE(version);
    std::string img = classic({{aceTagUserObj, 0, false},
                               {aceTagUser, 1000, false},
                               {aceTagLongUser, 1001, true},
                               {aceTagGroupObj, 0, false},
                               {aceTagGroup, 50, false},
                               {aceTagLongGroup, 51, true},
                               {aceTagMask, 0, false},
                               {aceTagOther, 0, false}},
                              version);
    std::vector<std::pair<bool, uint32_t>> seen;
    ASSERT_EQ(kForEachAclId(img.data(), static_cast<uint32_t>(img.size()), false, record, &seen), E_OK);
    EXPECT_EQ(seen, (std::vector<std::pair<bool, uint32_t>>{{false, 1000}, {false, 1001}, {true, 50}, {true, 51}}));
    EXPECT_EQ(ids(img, version == aclVersionRealm ? aclHeaderV2 : aclHeaderV1),
              (std::vector<uint32_t>{0, 1100, 1101, 0, 150, 151, 0, 0}));
  }
}

TEST(KxRemapAcl, ImagesWhoseEntriesDoNotFitAreRefused)
{
  std::string img = classic({{aceTagUser, 1000, false}, {aceTagGroup, 50, false}});
  std::vector<std::pair<bool, uint32_t>> seen;
  const uint32_t n = static_cast<uint32_t>(img.size());
  EXPECT_EQ(kForEachAclId(img.data(), n - 1, false, record, &seen), E_INVAL);
  EXPECT_EQ(kForEachAclId(img.data(), aclHeaderV1 - 1, false, record, &seen), E_INVAL);
  std::string zero = img;
  const uint16_t none = 0, huge = 0xFFFF;
  memcpy(&zero[aclHeaderV1], &none, 2);
  EXPECT_EQ(kForEachAclId(zero.data(), n, false, record, &seen), E_INVAL);
  memcpy(&zero[aclHeaderV1], &huge, 2);
  EXPECT_EQ(kForEachAclId(zero.data(), n, false, record, &seen), E_INVAL);
  std::string xfer(aclXferHeader + aclXferEntry + 3, '\0');
  EXPECT_EQ(kForEachAclId(xfer.data(), static_cast<uint32_t>(xfer.size()), true, record, &seen), E_INVAL);
  EXPECT_EQ(kForEachAclId(nullptr, 0, false, record, &seen), E_INVAL);
}

TEST(KxRemapAcl, TheTransferFormsSpecialWhoIsNoNumber)
{
  const kova_ace_v4 aces[] = {
      {ace4Allow, 0, ace4ISpecial, 7, ace4WhoOwner},
      {ace4Allow, 0, 0, 7, 1000},
      {ace4Deny, ace4FlagGroup, 0, 2, 50},
      {ace4Allow, ace4FlagGroup, ace4ISpecial, 7, ace4WhoEveryone},
  };
  std::string xfer(aclXferHeader, '\0');
  xfer.append(reinterpret_cast<const char *>(aces), sizeof aces);
  std::vector<std::pair<bool, uint32_t>> seen;
  ASSERT_EQ(kForEachAclId(xfer.data(), static_cast<uint32_t>(xfer.size()), true, record, &seen), E_OK);
  EXPECT_EQ(seen, (std::vector<std::pair<bool, uint32_t>>{{false, 1000}, {true, 50}}));
  kova_ace_v4 after[4];
  memcpy(after, xfer.data() + aclXferHeader, sizeof after);
  EXPECT_EQ(after[0].aceWho, ace4WhoOwner);
  EXPECT_EQ(after[1].aceWho, 1100u);
  EXPECT_EQ(after[2].aceWho, 150u);
  EXPECT_EQ(after[3].aceWho, ace4WhoEveryone);
}

TEST(KxRemapAcl, APutTakesTheCallersOwnIdsAndRefusesOthers)
{
  const ext_cred_t own = aclCredOf(1000, 1000, {50, 60});
  const ext_cred_t mapped = aclCredOf(2000, 3000, {3050, 3060});
  std::string img = classic({{aceTagUserObj, 0, false},
                             {aceTagUser, 1000, false},
                             {aceTagGroup, 1000, false},
                             {aceTagGroup, 60, false},
                             {aceTagOther, 0, false}});
  ASSERT_EQ(kRemapAclIdsIn(&own, &mapped, img.data(), static_cast<uint32_t>(img.size()), false), E_OK);
  EXPECT_EQ(ids(img, aclHeaderV1), (std::vector<uint32_t>{0, 2000, 3000, 3060, 0}));
  for (Entry other : {Entry{aceTagUser, 1001, false}, Entry{aceTagGroup, 70, false}, Entry{aceTagUser, 50, false}})
  {
    SCOPED_TRACE(other.id);
    std::string bad = classic({{aceTagUser, 1000, false}, other});
    EXPECT_EQ(kRemapAclIdsIn(&own, &mapped, bad.data(), static_cast<uint32_t>(bad.size()), false), E_INVAL);
  }
}

}  // namespace
