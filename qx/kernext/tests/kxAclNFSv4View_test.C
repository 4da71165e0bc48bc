// A classic ACL shown as NFSv4 entries: the six entries of a mode, the
// ten of a named user with a mask, a directory's default ACL appended as
// inheritable, delete child for a writable directory, the exact size of a
// short buffer, stored images that cannot be shown.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>

#include <vector>

#include "qx/fs/acl-vfs/tests/aclBuilder.h"
#include "qx/kernext/kxAclFormats.h"
#include "qx/kernext/kxAclNFSv4View.h"

using acltest::Image;

namespace {

constexpr uint32_t S = 0x80000000;

std::vector<kova_ace_v4> view(uint32_t mode, const Image *accessP, const Image *defaultP, uint32_t *sizeP)
{
  uint32_t needed = 0;
  AclLocalEndian a = accessP != nullptr ? accessP->view() : AclLocalEndian(nullptr, 0, false);
  AclLocalEndian d = defaultP != nullptr ? defaultP->view() : AclLocalEndian(nullptr, 0, false);
  const AclLocalEndian *aP = accessP != nullptr ? &a : nullptr;
  const AclLocalEndian *dP = defaultP != nullptr ? &d : nullptr;
  EXPECT_EQ(classicToNFSv4(mode, aP, dP, nullptr, 0, &needed), E_NOSPC);
  std::vector<char> out(needed);
  EXPECT_EQ(classicToNFSv4(mode, aP, dP, out.data(), needed - 1, &needed), E_NOSPC) << "one byte short";
  EXPECT_EQ(out, std::vector<char>(needed, 0)) << "nothing written to a short buffer";
  EXPECT_EQ(classicToNFSv4(mode, aP, dP, out.data(), needed, &needed), E_OK);
  *sizeP = needed;
  std::vector<kova_ace_v4> e((needed - 7) / 20);
  memcpy(e.data(), out.data() + 7, e.size() * 20);
  uint32_t len;
  memcpy(&len, out.data(), 4);
  EXPECT_EQ(len, needed);
  EXPECT_EQ(out[4], 4);
  EXPECT_EQ(static_cast<uint8_t>(out[6]), 251);
  return e;
}

void expectEntries(const std::vector<kova_ace_v4> &got, const std::vector<kova_ace_v4> &want)
{
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++)
  {
    EXPECT_EQ(got[i].aceType, want[i].aceType) << i;
    EXPECT_EQ(got[i].aceFlags, want[i].aceFlags) << i;
    EXPECT_EQ(got[i].aceIFlags, want[i].aceIFlags) << i;
    EXPECT_EQ(got[i].aceMask, want[i].aceMask) << std::hex << i;
    EXPECT_EQ(got[i].aceWho, want[i].aceWho) << i;
  }
}

}  // namespace

TEST(KxAclNFSv4View, AModeAloneGivesSixEntries)
{
  uint32_t size = 0;
  expectEntries(view(S_IFREG | 0640, nullptr, nullptr, &size), {{0, 0, S, 0x1e0107, 1},
                                                                 {1, 0, S, 0x78, 1},
                                                                 {0, 0, S, 0x120001, 2},
                                                                 {1, 0, S, 0x0c017e, 2},
                                                                 {0, 0, S, 0x120000, 3},
                                                                 {1, 0, S, 0x0c017f, 3}});
  EXPECT_EQ(size, 127u);
}

TEST(KxAclNFSv4View, ANamedUserWithAMaskGivesTenEntries)
{
  // 0640 with user 1000 r--, mask r-- (the mode's group bits) and the
  // owning group's r-- in the mask byte.
  Image acl(aclVersionPosix);
  acl.flags(aclFlagsHasMask | 4).user(1000, 4);
  uint32_t size = 0;
  const uint32_t r = 0x120001, denyR = 0x0c017e;
  expectEntries(view(S_IFREG | 0640, &acl, nullptr, &size), {{0, 0, S, 0x1e0107, 1},
                                                              {1, 0, S, 0x78, 1},
                                                              {1, 0, 0, denyR, 1000},
                                                              {0, 0, 0, r, 1000},
                                                              {1, 0, 0, denyR, 1000},
                                                              {1, 0, S, denyR, 2},
                                                              {0, 0, S, r, 2},
                                                              {1, 0, S, denyR, 2},
                                                              {0, 0, S, 0x120000, 3},
                                                              {1, 0, S, 0x0c017f, 3}});
  EXPECT_EQ(size, 7u + 20 * 10);
}

TEST(KxAclNFSv4View, ADirectorysDefaultAclFollowsAsInheritable)
{
  Image access(aclVersionPosix);
  access.flags(aclFlagsHasMask | 7).group(50, 6);
  Image inherit(aclVersionPosix);
  inherit.flags(aclFlagsHasMask | 5).group(60, 4);
  uint32_t size = 0;
  const std::vector<kova_ace_v4> e = view(S_IFDIR | 0770, &access, &inherit, &size);
  ASSERT_EQ(e.size(), 20u);
  // Write on a directory allows delete child; on a file it does not.
  EXPECT_EQ(e[0].aceMask & 0x40, 0x40u);
  EXPECT_EQ(perm_to_v4mask(2, false) & 0x40, 0u);
  for (size_t i = 0; i < 10; i++)
    EXPECT_EQ(e[i].aceFlags & 0x0b, 0u) << i;
  for (size_t i = 10; i < 20; i++)
    EXPECT_EQ(e[i].aceFlags, e[i].aceWho == 60 ? 0x4bu : 0x0bu) << i;
  // A file shows no default ACL; a default ACL on a file is ignored.
  EXPECT_EQ(view(S_IFREG | 0770, &access, &inherit, &size).size(), 10u);
}

TEST(KxAclNFSv4View, ADefaultAclShowsTheBaseEntriesOfItsOwnModeWord)
{
  // The directory is rwxrwx---; what it hands on is rwxr-x---.
  Image inherit(aclVersionPosix);
  inherit.word(aclOffMode, 0750);
  uint32_t size = 0;
  const std::vector<kova_ace_v4> e = view(S_IFDIR | 0770, nullptr, &inherit, &size);
  ASSERT_EQ(e.size(), 12u);
  const uint32_t rwxDir = 0x1 | 0x46 | 0x20 | 0x120000;
  EXPECT_EQ(e[2].aceMask, rwxDir) << "the directory's own owning group: rwx";
  EXPECT_EQ(e[6].aceFlags, 0x0bu);
  EXPECT_EQ(e[6].aceMask, rwxDir | 0x40000 | 0xc0100) << "inherited owner: rwx and control";
  EXPECT_EQ(e[8].aceWho, 2u);
  EXPECT_EQ(e[8].aceMask, 0x1u | 0x20 | 0x120000) << std::hex << e[8].aceMask << " inherited owning group: r-x";
  EXPECT_EQ(e[10].aceMask, 0x120000u) << "inherited everyone: nothing";
}

TEST(KxAclNFSv4View, StoredImagesThatCannotBeShownAreRefused)
{
  Image realm(aclVersionRealm);
  Image longEntry(aclVersionPosix);
  longEntry.entry(aceTagLongUser, 4, 7, true, false).flags(aclFlagsHasMask);
  for (const Image *iP : {&realm, &longEntry})
  {
    const AclLocalEndian v = iP->view();
    uint32_t needed = 0;
    char out[512];
    EXPECT_EQ(classicToNFSv4(S_IFREG | 0600, &v, nullptr, out, sizeof out, &needed), E_INVAL);
  }
}

TEST(KxAclNFSv4View, AStoredNFSv4AclIsShownAsTheObjectSeesIt)
{
  Image acl(aclVersionNFSv4);
  acl.ace(0, 0, S, 0x1, 3)                           // for everything
    .ace(0, 0x8 | 0x1, 0, 0x2, 7)                    // only inherited by files beneath
    .ace(0, 0x2, ace4INotDirs, 0x20, 8)              // derived: not for the directory itself
    .ace(1, 0x1 | 0x80, ace4INotFiles, 0x4, 9);      // derived: not for a file; a flag beyond 0x7b
  struct Case
  {
    bool isDir;
    std::vector<uint32_t> who;
  } cases[] = {{false, {3, 8}}, {true, {3, 7, 9}}};
  for (const Case &c : cases)
  {
    const AclLocalEndian v = acl.view();
    uint32_t needed = 0;
    std::vector<char> out(7 + 20 * 4);
    EXPECT_EQ(storedNFSv4ToXfer(v, c.isDir, out.data(), 7, &needed), E_NOSPC);
    EXPECT_EQ(needed, 7 + 20 * c.who.size()) << c.isDir;
    ASSERT_EQ(storedNFSv4ToXfer(v, c.isDir, out.data(), static_cast<uint32_t>(out.size()), &needed), E_OK);
    for (size_t i = 0; i < c.who.size(); i++)
    {
      kova_ace_v4 a;
      memcpy(&a, out.data() + 7 + 20 * i, sizeof a);
      EXPECT_EQ(a.aceWho, c.who[i]) << c.isDir << " " << i;
      EXPECT_EQ(a.aceFlags & ~0x7bu, 0u);
    }
  }
  // Not whole: a length that is not whole entries, more than counted.
  std::vector<unsigned char> b = acl.bytes();
  b.resize(b.size() + 8);
  uint32_t len = static_cast<uint32_t>(b.size());
  memcpy(b.data(), &len, 4);
  uint32_t needed = 0;
  char out[256];
  EXPECT_EQ(storedNFSv4ToXfer(AclLocalEndian(b.data(), static_cast<int32_t>(b.size()), false), false, out, sizeof out,
                              &needed),
            E_VALIDATE);
  Image over = acl;
  over.put32(aclOffAceCount, 2);
  EXPECT_EQ(storedNFSv4ToXfer(over.view(), false, out, sizeof out, &needed), E_VALIDATE);
}
