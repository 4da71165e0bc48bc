// NFSv4 evaluation: the walk's order, the owner's own rights, the
// superuser, applicability by identity, type and object, damaged images,
// and the mode an ACL implies.
#include <gtest/gtest.h>

#include <stddef.h>
#include <sys/stat.h>

#include <functional>

#include "qx/fs/acl-vfs/NFSv4Access.h"
#include "qx/fs/acl-vfs/tests/aclBuilder.h"
#include "qx/tasking/MBRemapParms.h"

using acltest::cred;
using acltest::Image;

namespace {

constexpr uint32_t kRead = 0x1, kWrite = 0x2, kExec = 0x20, kAll = 0xFFFFFFFF;
constexpr uint32_t kOwnerUid = 100, kOwnerGid = 200;

Image nfs4()
{
  return Image(aclVersionNFSv4);
}

}  // namespace

TEST(NFSv4Access, TheWalkDecidesByOrderIdentityAndObject)
{
  auto damagedAa = [](Image i) {
    i.put32(aclOffAaList, aclHeaderV4);
    return i;
  };
  struct Case
  {
    const char *what;
    Image acl;
    ext_cred_t who;
    uint32_t mask;
    bool isDir;
    Errno want;
  } cases[] = {
    {"deny before allow denies", nfs4().ace(ace4Deny, 0, 0, kRead, 7).ace(ace4Allow, 0, 0, kRead, 7), cred(7, 1), kRead,
     false, 13},
    {"allow before deny grants", nfs4().ace(ace4Allow, 0, 0, kRead, 7).ace(ace4Deny, 0, 0, kRead, 7), cred(7, 1),
     kRead, false, 0},
    {"bits granted by two entries", nfs4().ace(ace4Allow, 0, 0, kRead, 7).ace(ace4Allow, 0, 0, kWrite, 7), cred(7, 1),
     kRead | kWrite, false, 0},
    {"a bit no entry grants", nfs4().ace(ace4Allow, 0, 0, kRead, 7), cred(7, 1), kRead | kWrite, false, 13},
    {"the owner's attribute and ACL rights under a deny-all ACL", nfs4().ace(ace4Deny, 0, ace4ISpecial, kAll, 3),
     cred(kOwnerUid, 1), nfs4OwnerAlways, false, 0},
    {"another's attribute rights under a deny-all ACL", nfs4().ace(ace4Deny, 0, ace4ISpecial, kAll, 3), cred(7, 1),
     0x80, false, 13},
    {"mask 0 under a deny-all ACL", nfs4().ace(ace4Deny, 0, ace4ISpecial, kAll, 3), cred(7, 1), 0, false, 0},
    {"the superuser under a deny-all ACL", nfs4().ace(ace4Deny, 0, ace4ISpecial, kAll, 3), cred(0, 0), kAll, false, 0},
    {"audit and alarm entries in the list", nfs4().ace(ace4Audit, 0, 0, kRead, 7).ace(ace4Alarm, 0, 0, kRead, 7)
                                              .ace(ace4Allow, 0, 0, kRead, 7), cred(7, 1), kRead, false, 0},
    {"an unknown entry type", nfs4().ace(5, 0, 0, kRead, 7).ace(ace4Allow, 0, 0, kRead, 7), cred(7, 1), kRead, false,
     E_VALIDATE},
    {"an audit list", damagedAa(nfs4().ace(ace4Allow, 0, 0, kRead, 7)), cred(7, 1), kRead, false, E_VALIDATE},
    {"a group entry for a member", nfs4().ace(ace4Allow, ace4FlagGroup, 0, kRead, 55), cred(7, 1, {55}), kRead, false,
     0},
    {"a group entry for a user of that id", nfs4().ace(ace4Allow, ace4FlagGroup, 0, kRead, 55), cred(55, 1), kRead,
     false, 13},
    {"owner@", nfs4().ace(ace4Allow, 0, ace4ISpecial, kRead, 1), cred(kOwnerUid, 1), kRead, false, 0},
    {"owner@ for another", nfs4().ace(ace4Allow, 0, ace4ISpecial, kRead, 1), cred(7, 1), kRead, false, 13},
    {"group@ for a member of the owning group", nfs4().ace(ace4Allow, 0, ace4ISpecial, kRead, 2), cred(7, kOwnerGid),
     kRead, false, 0},
    {"a special identity of no meaning", nfs4().ace(ace4Allow, 0, ace4ISpecial, kRead, 9), cred(7, 1), kRead, false,
     13},
    {"an inherit-only entry", nfs4().ace(ace4Allow, ace4FlagInheritOnly, 0, kRead, 7), cred(7, 1), kRead, false, 13},
    {"an entry not for files, on a file", nfs4().ace(ace4Allow, 0, ace4INotFiles, kRead, 7), cred(7, 1), kRead, false,
     13},
    {"an entry not for files, on a directory", nfs4().ace(ace4Allow, 0, ace4INotFiles, kRead, 7), cred(7, 1), kRead,
     true, 0},
    {"an entry not for directories, on a directory", nfs4().ace(ace4Allow, 0, ace4INotDirs, kRead, 7), cred(7, 1),
     kRead, true, 13},
    {"a classic image", Image(aclVersionPosix).user(7, 4), cred(7, 1), kRead, false, E_INVAL},
    {"an entry of length 0", nfs4().ace(ace4Allow, 0, 0, kRead, 7).word(aclHeaderV4, 0), cred(7, 1), kRead, false,
     E_VALIDATE},
    {"more entries than the count", nfs4().ace(ace4Allow, 0, 0, kRead, 7).word(aclOffAceCount, 0), cred(7, 1), kRead,
     false, E_VALIDATE},
    {"a damaged image, the superuser asking", nfs4().ace(ace4Allow, 0, 0, kRead, 7).word(aclOffAceCount, 0),
     cred(0, 0), kRead, false, E_VALIDATE},
  };
  for (Case &c : cases)
    EXPECT_EQ(NFSv4_iaccess(1, 2, c.mask, c.acl.view(), kOwnerUid, kOwnerGid, c.isDir, &c.who), c.want) << c.what;
  const ext_cred_t anyone = cred(7, 1);
  EXPECT_EQ(NFSv4_iaccess(1, 2, kRead, AclLocalEndian(nullptr, 0, false), kOwnerUid, kOwnerGid, false, &anyone),
            E_INVAL);
}

TEST(NFSv4Access, TheModeIsWhatTheFirstSpecialEntryOfEachBitDecides)
{
  struct Case
  {
    const char *what;
    Image acl;
    uint32_t mode;
    int flags;
    uint32_t want;
  } cases[] = {
    {"read to everyone, widened", nfs4().ace(ace4Allow, 0, ace4ISpecial, kRead, 3), S_IFREG | 0777, nfs4WidenEveryone,
     S_IFREG | 0444},
    {"read to everyone", nfs4().ace(ace4Allow, 0, ace4ISpecial, kRead, 3), S_IFREG | 0777, 0, S_IFREG | 0004},
    {"the group's bits for the owner", nfs4().ace(ace4Allow, 0, ace4ISpecial, kWrite, 2), S_IFREG, 
     nfs4WidenEveryone | nfs4WidenGroup, S_IFREG | 0220},
    {"a deny first decides", nfs4().ace(ace4Deny, 0, ace4ISpecial, kRead, 1).ace(ace4Allow, 0, ace4ISpecial, kAll, 1),
     S_IFREG, 0, S_IFREG | 0300},
    {"named entries do not count", nfs4().ace(ace4Allow, 0, 0, kAll, 100), S_IFREG | 0777, 0, S_IFREG},
    {"execute to owner@ on a directory", nfs4().ace(ace4Allow, 0, ace4ISpecial | ace4INotFiles, kExec, 1),
     S_IFDIR | 0700, 0, S_IFDIR | 0100},
    {"an inherit-only entry", nfs4().ace(ace4Allow, ace4FlagInheritOnly, ace4ISpecial, kRead, 1), S_IFREG, 0,
     S_IFREG},
    {"an entry not for files, on a file", nfs4().ace(ace4Allow, 0, ace4ISpecial | ace4INotFiles, kRead, 1), S_IFREG,
     0, S_IFREG},
    {"an entry not for directories, on a directory",
     nfs4().ace(ace4Allow, 0, ace4ISpecial | ace4INotDirs, kRead, 1), S_IFDIR, 0, S_IFDIR},
    {"a damaged image keeps the mode", nfs4().ace(ace4Allow, 0, ace4ISpecial, kRead, 1).word(aclOffAceCount, 0),
     S_IFREG | 0640, 0, S_IFREG | 0640},
    {"a classic image keeps the mode", Image(aclVersionPosix), S_IFREG | 0640, 0, S_IFREG | 0640},
  };
  for (Case &c : cases)
    EXPECT_EQ(NFSv4_getMode(c.acl.view(), c.mode, c.flags), c.want) << c.what;
}
