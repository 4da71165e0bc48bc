// The daemon's access checks on a cached inode: mode bits, classic ACLs
// (mask, named users, named groups, the realm form), NFSv4 ACLs under
// either semantics, damaged and unreadable ACLs, and what a new object
// inherits from its directory.  The ACLs come from a table in place of
// the ACL data file.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <vector>

#include "qx/fs/AclAccessCheck.h"
#include "qx/fs/AclImageCodec.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/AclSource.h"
#include "qx/fs/acl-vfs/tests/aclBuilder.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/tests/indBlockTestSupport.h"
#include "qx/lockmgr/tests/lockMgrTestSupport.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/MBRemapParms.h"

using acltest::cred;
using acltest::Image;

namespace {

constexpr uint32_t kOwner = 100, kGroup = 200;

// The ACLs by index, stored big-endian as the data file keeps them; the
// retrievals and releases counted.
struct AclTable : AclSource
{
  std::map<uint32_t, std::vector<unsigned char>> images;
  int retrieves = 0;
  int releases = 0;

  Errno retrieveAcl(uint32_t index, AclAccess *aP) override
  {
    auto it = images.find(index);
    if (it == images.end())
      return 5;
    retrieves++;
    aP->aclP = reinterpret_cast<const char *>(it->second.data());
    aP->aclLen = static_cast<int32_t>(it->second.size());
    aP->otherByteOrder = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
    return E_OK;
  }
  void releaseAcl(AclAccess *) override { releases++; }
  Errno storeAcl(uint32_t, const ACL *, uint32_t *) override { return E_ACL_NOT_SUPPORTED; }
  Errno fetchAclBuffer(int64_t, int, FSOperation *) override { return E_ACL_NOT_SUPPORTED; }
};

class AclAccessTest : public LockMgrTest
{
 protected:
  void SetUp() override
  {
    LockMgrTest::SetUp();
    freshIndBlockTable();
    ofP = newTestOpenFile(&sg, 4711, 0);
    fs.aclDataFileP = &table;
    ofP->fsP = &fs;
    sg.sgDesc.AclSupport = 1;
  }
  void TearDown() override
  {
    fs.aclDataFileP = nullptr;
    ofP->fsP = nullptr;
    LockMgrTest::TearDown();
  }

  // The file: mode, owner 100:200, access ACL index.
  void file(uint32_t mode, uint32_t acl = 0, uint32_t defaultAcl = 0)
  {
    CachedInodeHeader &h = ofP->metadata.inode;
    h.mode = mode;
    h.uid = kOwner;
    h.gid = kGroup;
    h.extendedAcl = acl;
    h.defaultAcl = defaultAcl;
  }
  // Stores the image at the index in its big-endian form.
  void store(uint32_t index, Image image)
  {
    std::vector<unsigned char> b = image.bytes();
    if (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
      ASSERT_EQ(byteSwapAcl(b.data(), static_cast<uint32_t>(b.size()), nullptr), E_OK);
    }
    table.images[index] = b;
  }

  AclTable table;
  FileSystem fs;
  OpenFile *ofP = nullptr;
};

constexpr uint32_t R = 4, W = 2, X = 1, C = 8, INS = 0x10;

Image posix()
{
  return Image(aclVersionPosix);
}

}  // namespace

TEST_F(AclAccessTest, ModeBitsAndClassicAclsDecideAsTheTableSays)
{
  // 1: mask read-only (group bits of 0640), named user 7 rw.
  store(1, posix().flags(aclFlagsHasMask | 0x6).user(7, R | W));
  // 2: named user 7 read only, named group 300 read and write.
  store(2, posix().user(7, R).group(300, R | W));
  // 3: named groups 50 read, 51 read and write; no mask.
  store(3, posix().group(50, R).group(51, R | W));
  // 4: the realm form: extended bits give the owning group's c.
  store(4, Image(aclVersionRealm).word(aclOffExtBits, 010u << 16).flags(0));
  // 5: damaged on disk: a named group the entries do not hold.
  store(5, posix());
  const uint32_t oneBig = htonl(1);
  memcpy(&table.images[5][aclOffNGroups], &oneBig, sizeof oneBig);
  struct Case
  {
    const char *what;
    uint32_t mode, acl;
    ext_cred_t who;
    int want;
    Errno result;
  } cases[] = {
    {"the superuser on an ACL file", S_IFREG | 0, 5, cred(0, 0), R | W, 0},
    {"the owner asking c", S_IFREG | 0600, 0, cred(kOwner, 1), C, 0},
    {"another asking c", S_IFREG | 0666, 0, cred(7, 1), C, 13},
    {"a group member inserting in a group-writable directory", S_IFDIR | 0020, 0,
     cred(7, kGroup), INS | W, 0},
    {"other bits", S_IFREG | 0604, 0, cred(7, 1), R, 0},
    {"a group member denied by the group bits before other", S_IFREG | 0604, 0, cred(7, kGroup), R, 13},
    {"the mask limits a named user's write", S_IFREG | 0640, 1, cred(7, 1), W, 13},
    {"the mask passes a named user's read", S_IFREG | 0640, 1, cred(7, 1), R, 0},
    {"a named user's own bits", S_IFREG | 0600, 2, cred(7, 1, {300}), R, 0},
    {"the first matching named user decides over a group", S_IFREG | 0600, 2, cred(7, 1, {300}), W, 13},
    {"a named group grants", S_IFREG | 0600, 2, cred(8, 1, {300}), W, 0},
    {"a later granting named group", S_IFREG | 0600, 3, cred(8, 1, {50, 51}), W, 0},
    {"an applicable denying group before other", S_IFREG | 0606, 3, cred(8, 1, {50}), W, 13},
    {"no group applies: other", S_IFREG | 0606, 3, cred(8, 1), W, 0},
    {"the owner of an ACL file", S_IFREG | 0600, 3, cred(kOwner, 1), R | W | C, 0},
    {"the realm form's extended bits", S_IFREG | 0000, 4, cred(8, kGroup), C, 0},
    {"want 0 on an ACL file", S_IFREG | 0, 3, cred(8, 1), 0, 0},
    {"a damaged ACL", S_IFREG | 0600, 5, cred(8, 1), R, E_VALIDATE},
    {"an ACL that cannot be read", S_IFREG | 0600, 9, cred(8, 1), R, 5},
    {"rights outside the six", S_IFREG | 0777, 0, cred(8, 1), 0100, E_INVAL},
  };
  for (Case &c : cases)
  {
    file(c.mode, c.acl);
    const int before = table.retrieves;
    EXPECT_EQ(FileMetadata_iaccess(ofP, c.want, 0, &c.who), c.result) << c.what;
    EXPECT_EQ(table.retrieves, table.releases) << c.what << ": every ACL read is released";
    if (c.who.uid == 0 || c.acl == 0) {
      EXPECT_EQ(table.retrieves, before) << c.what << ": no ACL read";
    }
  }
}

TEST_F(AclAccessTest, AnNFSv4AclIsEvaluatedByTheFileSystemsSemantics)
{
  // Everyone may read; user 7 is denied write.
  store(1, Image(aclVersionNFSv4).ace(ace4Deny, 0, 0, 0x2, 7).ace(ace4Allow, 0, ace4ISpecial, 0x1, 3));
  // A group-writable directory.
  store(2, Image(aclVersionNFSv4).ace(ace4Allow, 0, ace4ISpecial, 0x2 | 0x20, 2));
  struct Case
  {
    const char *what;
    int32_t semantics;
    uint32_t mode, acl;
    ext_cred_t who;
    int want;
    uint32_t nfs4Mask;
    Errno result;
  } cases[] = {
    {"nfs4: a mask the ACL grants", aclSemanticsNFSv4, S_IFREG, 1, cred(8, 1), R, 0x1, 0},
    {"nfs4: want 0, a mask denied", aclSemanticsNFSv4, S_IFREG, 1, cred(7, 1), 0, 0x2, 13},
    {"all: the same", aclSemanticsAll, S_IFREG, 1, cred(7, 1), 0, 0x2, 13},
    {"posix: read from the mode the ACL implies", 1, S_IFREG, 1, cred(8, 1), R, 0x2, 0},
    {"posix: write it does not imply", 1, S_IFREG, 1, cred(8, 1), W, 0x2, 13},
    {"posix: want 0", 1, S_IFREG, 1, cred(7, 1), 0, 0x2, 0},
    {"posix: a group member inserting", 1, S_IFDIR, 2, cred(8, kGroup), INS | W, 0x2, 0},
    {"posix: the owner's c", 1, S_IFREG, 1, cred(kOwner, 1), C, 0x2, 0},
  };
  for (Case &c : cases)
  {
    sg.sgDesc.AclSupport = c.semantics;
    file(c.mode, c.acl);
    EXPECT_EQ(FileMetadata_iaccess(ofP, c.want, c.nfs4Mask, &c.who), c.result) << c.what;
    EXPECT_EQ(table.retrieves, table.releases) << c.what;
  }
  file(S_IFREG, 1);
  EXPECT_EQ(FileMetadata_getAclVersion(ofP), 4);
  file(S_IFREG, 9);
  EXPECT_EQ(FileMetadata_getAclVersion(ofP), 0);
  file(S_IFREG, 0);
  EXPECT_EQ(FileMetadata_getAclVersion(ofP), 0);
}

TEST_F(AclAccessTest, ANewObjectInheritsTheDirectorysDefaultAcl)
{
  store(1, posix().word(aclOffMode, 0750).user(7, R));
  store(2, posix().word(aclOffMode, 0750));
  store(3, Image(aclVersionNFSv4).ace(ace4Allow, 0, ace4ISpecial, 0x1, 3));
  struct Case
  {
    const char *what;
    uint32_t defaultAcl, mode;
    Errno result;
    uint32_t newMode, access, inherit;
  } cases[] = {
    {"no default ACL: the umask", 0, S_IFREG | 0666, 0, S_IFREG | 0644, 0, 0},
    {"a default ACL limits by its mode, no umask", 1, S_IFREG | 0777, 0, S_IFREG | 0750, 1, 0},
    {"a directory inherits it as its default too", 1, S_IFDIR | 0777, 0, S_IFDIR | 0750, 1, 1},
    {"no entries, no mask: no access ACL", 2, S_IFREG | 0666, 0, S_IFREG | 0640, 0, 0},
    {"no entries: a directory still inherits the default", 2, S_IFDIR | 0777, 0, S_IFDIR | 0750, 0, 2},
    {"an NFSv4 default gives its own mode", 3, S_IFREG | 0666, 0, S_IFREG | 0004, 3, 0},
    {"a default ACL that cannot be read", 9, S_IFREG | 0666, 5, S_IFREG | 0666, 0, 0},
  };
  for (Case &c : cases)
  {
    file(S_IFDIR | 0777, 0, c.defaultAcl);
    uint32_t mode = c.mode, access = 99, inherit = 99;
    EXPECT_EQ(FileMetadata_getAclParms(ofP, &mode, 022, &access, &inherit), c.result) << c.what;
    EXPECT_EQ(mode, c.newMode) << c.what;
    EXPECT_EQ(access, c.access) << c.what;
    EXPECT_EQ(inherit, c.inherit) << c.what;
    EXPECT_EQ(table.retrieves, table.releases) << c.what;
  }
  // No ACL data file open: a default ACL cannot be inherited.
  fs.aclDataFileP = nullptr;
  file(S_IFDIR | 0777, 0, 1);
  uint32_t mode = S_IFREG | 0666, access = 0, inherit = 0;
  EXPECT_EQ(FileMetadata_getAclParms(ofP, &mode, 022, &access, &inherit), E_INVAL);
}
