// ACL images: the hash of the stored form, the byte-order conversion (its
// round trip, its refusals), the realm's text form and the view's checks
// of damaged images.
#include <gtest/gtest.h>

#include <vector>

#include "qx/fs/AclImageCodec.h"
#include "qx/fs/acl-vfs/AclLocalEndian.h"
#include "qx/fs/acl-vfs/tests/aclBuilder.h"

using acltest::Image;

TEST(AclImage, TheHashSumsBigEndianWordsOfTheStoredForm)
{
  EXPECT_EQ(hashAcl(3, "abc"), 0x00D10DECu);
  // Zero padding: a trailing zero byte does not change the sum.
  EXPECT_EQ(hashAcl(4, "abc\0"), hashAcl(3, "abc"));
  EXPECT_NE(hashAcl(3, "abd"), hashAcl(3, "abc"));
}

TEST(AclImage, TheRealmReadsAsTextInItsFieldOrder)
{
  ext_id_t r;
  unsigned char raw[16];
  for (int i = 0; i < 16; i++)
    raw[i] = static_cast<unsigned char>(i);
  memcpy(&r, raw, sizeof r);
  char buf[aclRealmTextLen];
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  EXPECT_STREQ(ext_id_as_string(&r, buf), "03020100-0504-0706-0809-0A0B0C0D0E0F");
#else
  EXPECT_STREQ(ext_id_as_string(&r, buf), "00010203-0405-0607-0809-0A0B0C0D0E0F");
#endif
}

TEST(AclImage, ConvertingTwiceGivesTheImageBack)
{
  struct Case
  {
    const char *what;
    Image image;
  } cases[] = {
    {"posix", Image(aclVersionPosix).flags(0x86).word(aclOffMode, 0100640).user(1000, 6).group(50, 4)},
    {"realm", Image(aclVersionRealm).word(aclOffExtBits, 0x01230000).entry(aceTagLongUser, 7, 7, true, false)},
    {"nfs4", Image(aclVersionNFSv4).ace(ace4Allow, 0x40, 0, 0x1, 50).ace(ace4Deny, 0, ace4ISpecial, 0x2, 3)},
  };
  for (Case &c : cases)
  {
    const std::vector<unsigned char> start = c.image.bytes();
    std::vector<unsigned char> other(start.size());
    ASSERT_EQ(byteSwapAcl(start.data(), static_cast<uint32_t>(start.size()), other.data()), E_OK) << c.what;
    EXPECT_NE(other, start) << c.what;
    // The converted image reads the same through a view of the other order.
    AclLocalEndian v(other.data(), static_cast<int32_t>(other.size()), true);
    ASSERT_TRUE(v.isValid()) << c.what;
    EXPECT_EQ(v.checkEntries(), E_OK) << c.what;
    EXPECT_EQ(v.aclLength(), start.size()) << c.what;
    EXPECT_EQ(v.u32(v.firstEntry() + aceOffId), c.image.view().u32(v.firstEntry() + aceOffId)) << c.what;
    // Back again, in place.
    ASSERT_EQ(byteSwapAcl(other.data(), static_cast<uint32_t>(other.size()), nullptr), E_OK) << c.what;
    EXPECT_EQ(other, start) << c.what;
  }
}

TEST(AclImage, ImagesThatAreNotWholeAreRefused)
{
  auto tooShort = [](Image i) {
    i.put16(aclHeaderV4, 8);
    return i;
  };
  auto zeroLength = [](Image i) {
    i.put16(aclHeaderV1, 0);
    return i;
  };
  auto moreThanCounted = [](Image i) {
    i.put32(aclOffAceCount, 1);
    return i;
  };
  auto unknownVersion = [](Image i) {
    i.put16(aclOffVersion, 3);
    return i;
  };
  auto pastTheEnd = [](Image i) {
    i.put16(aclHeaderV1, 16);
    return i;
  };
  auto namedMissing = [](Image i) {
    i.put32(aclOffNGroups, 2);
    return i;
  };
  auto shortLong = [](Image i) {
    i.put16(aclHeaderV2, aceShortLen);
    i.put16(aclHeaderV2 + aceShortLen, aceShortLen);
    return i;
  };
  struct Case
  {
    const char *what;
    Image image;
    bool viewValid;
  } cases[] = {
    {"an NFSv4 entry shorter than 24 bytes", tooShort(Image(aclVersionNFSv4).ace(0, 0, 0, 1, 1)), true},
    {"an entry of length 0", zeroLength(Image(aclVersionPosix).user(1, 4)), true},
    {"more NFSv4 entries than the count", moreThanCounted(Image(aclVersionNFSv4).ace(0, 0, 0, 1, 1).ace(0, 0, 0, 1, 2)),
     true},
    {"an unknown version", unknownVersion(Image(aclVersionPosix)), false},
    {"an entry past the end", pastTheEnd(Image(aclVersionPosix).user(1, 4)), true},
    {"named entries the counts name missing", namedMissing(Image(aclVersionPosix).group(1, 4)), true},
    {"a short long-form entry", shortLong(Image(aclVersionRealm).entry(aceTagLongGroup, 4, 1, false, true)), true},
  };
  for (Case &c : cases)
  {
    std::vector<unsigned char> &b = c.image.bytes();
    AclLocalEndian v(b.data(), static_cast<int32_t>(b.size()), false);
    EXPECT_EQ(v.isValid(), c.viewValid) << c.what;
    if (c.viewValid) {
      EXPECT_EQ(v.checkEntries(), E_VALIDATE) << c.what;
    }
    const std::vector<unsigned char> before = b;
    EXPECT_EQ(byteSwapAcl(b.data(), static_cast<uint32_t>(b.size()), nullptr), E_INVAL) << c.what;
    EXPECT_EQ(b, before) << c.what << ": nothing written";
  }
  // A length word beyond the bytes at hand, a null image.
  Image i(aclVersionPosix);
  AclLocalEndian cut(i.bytes().data(), aclHeaderV1 - 1, false);
  EXPECT_FALSE(cut.isValid());
  EXPECT_EQ(byteSwapAcl(i.bytes().data(), aclHeaderV1 - 1, nullptr), E_INVAL);
  EXPECT_EQ(byteSwapAcl(nullptr, 100, nullptr), E_INVAL);
  EXPECT_FALSE(AclLocalEndian(nullptr, 100, false).isValid());
}
