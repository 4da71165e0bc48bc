// The daemon's access checks (AclAccessCheck.h).
#include "qx/fs/AclAccessCheck.h"

#include <errno.h>
#include <sys/stat.h>

#include "qx/fs/AclSource.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/acl-vfs/AclLocalEndian.h"
#include "qx/fs/acl-vfs/AclPermset.h"
#include "qx/fs/acl-vfs/NFSv4Access.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/MBRemapParms.h"

namespace {

#ifndef KOVA_KERNEL
// The daemon reads ACLs from the ACL data file its mount opened.
AclSource *aclFileOf(OpenFile *ofP)
{
  FileSystem *fsP = ofP->fsP.get();
  return fsP != nullptr ? fsP->aclDataFileP : nullptr;
}

int32_t aclSemanticsOf(OpenFile *ofP)
{
  const StripeGroup *sgP = ofP->sgP.get();
  return sgP != nullptr ? sgP->getSGDescP()->AclSupport : 0;
}

// One ACL read from the ACL data file for a check, released when the
// check ends.
class HeldAcl final : public AclImageReader
{
 public:
  explicit HeldAcl(OpenFile *ofP) : fileP_(aclFileOf(ofP)) {}
  ~HeldAcl()
  {
    if (held_)
      fileP_->releaseAcl(&a_);
  }
  HeldAcl(const HeldAcl &) = delete;
  HeldAcl &operator=(const HeldAcl &) = delete;

  [[nodiscard]] Errno read(uint32_t index, AclLocalEndian *viewP) override
  {
    if (fileP_ == nullptr)
      return E_ACL_NOT_SUPPORTED;
    if (held_)
      return E_INVAL;
    Errno err = fileP_->retrieveAcl(index, &a_);
    if (err != E_OK)
      return err;
    held_ = true;
    *viewP = AclLocalEndian(a_.aclP, a_.aclLen, a_.otherByteOrder);
    return viewP->isValid() && viewP->checkEntries() == E_OK ? E_OK : E_VALIDATE;
  }

 private:
  AclSource *fileP_;
  AclAccess a_;
  bool held_ = false;
};

#endif

bool holds(uint32_t have, uint32_t want)
{
  return (have & want) == want;
}

// What a check knows of the file and the caller.
struct Check
{
  uint32_t want;
  uint32_t mode;
  bool isDir;
  const ext_cred_t *credP;
  uint32_t ownerGid;
  // Classic ACL state: the mask, the extended mode bits, whether write
  // still widens to the directory rights.
  uint32_t mask = 0x0F;
  uint32_t extBits = 0;
  bool dirExpand = true;

  uint32_t expand(uint32_t set) const { return expandForDir(set, isDir && dirExpand); }
  uint32_t classSet(PermClass cls) const { return modeToPermset(mode, extBits, cls); }
};

// The owning group, the named groups of an ACL, then the other class.
Errno groupCheck(const Check &c, const AclLocalEndian *aclP)
{
  bool groupDenied = false;
  if (isGroupMember(c.credP, c.ownerGid))
  {
    const bool hasMask = aclP != nullptr && (aclP->u8(aclOffFlags) & aclFlagsHasMask) != 0;
    const uint32_t set = hasMask ? aclP->u8(aclOffFlags) & permAll : c.classSet(PERM_GROUP);
    if (holds(c.expand(set) & c.mask, c.want))
      return E_OK;
    groupDenied = true;
  }
  if (aclP != nullptr)
  {
    const uint32_t nUsers = aclP->u32(aclOffNUsers);
    const uint32_t nGroups = aclP->u32(aclOffNGroups);
    uint32_t off = aclP->firstEntry();
    for (uint32_t i = 0; i < nUsers; i++)
      off += aclP->entryLength(off);
    for (uint32_t i = 0; i < nGroups; off += aclP->entryLength(off), i++)
    {
      if (!isGroupMember(c.credP, aclP->u32(off + aceOffId)))
        continue;
      if (holds(c.expand(aclP->u8(off + aceOffPerm)) & c.mask, c.want))
        return E_OK;
      groupDenied = true;
    }
  }
  if (groupDenied)
    return KovaErrno(EACCES);
  return holds(c.expand(c.classSet(PERM_OTHER)), c.want) ? E_OK : KovaErrno(EACCES);
}

Errno classicCheck(Check c, const AclLocalEndian &acl, uint32_t ownerUid)
{
  if (acl.aclVersion() == aclVersionRealm)
  {
    c.mask = permAll;
    c.extBits = (acl.u32(aclOffExtBits) >> 16) & 0x1FF;
    c.dirExpand = false;
  }
  if (c.credP->uid == ownerUid)
    return holds(c.expand(c.classSet(PERM_OWNER) | permControl), c.want) ? E_OK : KovaErrno(EACCES);
  if ((acl.u8(aclOffFlags) & aclFlagsHasMask) != 0)
    c.mask = c.classSet(PERM_GROUP);
  c.mask = c.expand(c.mask);
  const uint32_t nUsers = acl.u32(aclOffNUsers);
  uint32_t off = acl.firstEntry();
  for (uint32_t i = 0; i < nUsers; off += acl.entryLength(off), i++)
    if (acl.u32(off + aceOffId) == c.credP->uid)
      return holds(c.expand(acl.u8(off + aceOffPerm)) & c.mask, c.want) ? E_OK : KovaErrno(EACCES);
  return groupCheck(c, &acl);
}

// An NFSv4 ACL on a file system of POSIX semantics: the mode it implies.
Errno nfs4AsModeCheck(const Check &c, const AclLocalEndian &acl, uint32_t ownerUid)
{
  if (c.want == 0)
    return E_OK;
  const bool isOwner = c.credP->uid == ownerUid;
  const bool inGroup = isGroupMember(c.credP, c.ownerGid);
  const int widen = isOwner && inGroup ? nfs4WidenEveryone | nfs4WidenGroup : nfs4WidenEveryone;
  const uint32_t mode = NFSv4_getMode(acl, c.mode, widen);
  uint32_t have;
  if (isOwner)
    have = c.expand(modeToPermset(mode, 0, PERM_OWNER) | permControl);
  else if (inGroup)
    have = c.expand(modeToPermset(mode, 0, PERM_GROUP)) & (c.isDir ? permAll : 0x0F);
  else
    have = c.expand(modeToPermset(mode, 0, PERM_OTHER));
  return holds(have, c.want) ? E_OK : KovaErrno(EACCES);
}

}  // namespace

Errno aclIaccess(const FileMetadata &m, uint32_t inodeNum, int32_t semantics, AclImageReader *readerP,
                 int accessBits, uint32_t nfs4Mask, const ext_cred_t *credP)
{
  if (accessBits < 0 || (accessBits & ~static_cast<int>(permAll)) != 0)
    return E_INVAL;
  if (credP == nullptr || credP->uid == 0)
    return E_OK;
  Check c{static_cast<uint32_t>(accessBits), m.inode.mode, S_ISDIR(m.inode.mode), credP, m.inode.gid};
  const uint32_t ownerUid = m.inode.uid;
  const uint32_t aclIndex = m.inode.extendedAcl;
  if (aclIndex == 0 && credP->uid == ownerUid)
    return holds(c.expand(c.classSet(PERM_OWNER) | permControl), c.want) ? E_OK : KovaErrno(EACCES);
  if (c.want == 0 && !(aclIndex != 0 && nfs4Mask != 0))
    return E_OK;
  if (aclIndex == 0)
  {
    c.mask = c.expand(c.mask);
    return groupCheck(c, nullptr);
  }
  AclLocalEndian acl(nullptr, 0, false);
  Errno err = readerP->read(aclIndex, &acl);
  if (err != E_OK)
    return err;
  if (acl.aclVersion() != aclVersionNFSv4)
    return classicCheck(c, acl, ownerUid);
  if (semantics == aclSemanticsNFSv4 || semantics == aclSemanticsAll)
    return NFSv4_iaccess(0, inodeNum, nfs4Mask, acl, ownerUid, c.ownerGid, c.isDir, credP);
  return nfs4AsModeCheck(c, acl, ownerUid);
}

#ifndef KOVA_KERNEL
Errno FileMetadata_iaccess(OpenFile *ofP, int accessBits, uint32_t nfs4Mask, const ext_cred_t *credP)
{
  HeldAcl held(ofP);
  return aclIaccess(ofP->metadata, ofP->getInodeNum(), aclSemanticsOf(ofP), &held, accessBits, nfs4Mask, credP);
}

Errno FileMetadata_getAclParms(OpenFile *parentP, uint32_t *modeP, uint32_t umask, uint32_t *accessAclP,
                               uint32_t *defaultAclP)
{
  *accessAclP = 0;
  *defaultAclP = 0;
  const uint32_t index = parentP->metadata.getDefaultAcl();
  if (index == 0)
  {
    *modeP &= ~(umask & 07777);
    return E_OK;
  }
  if (aclFileOf(parentP) == nullptr)
    return E_INVAL;
  HeldAcl held(parentP);
  AclLocalEndian acl(nullptr, 0, false);
  Errno err = held.read(index, &acl);
  if (err != E_OK)
    return err;
  const uint16_t version = acl.aclVersion();
  *modeP &= acl.u32(aclOffMode) | ~0777u;
  const uint32_t header = version == aclVersionPosix ? aclHeaderV1 : aclHeaderV2;
  if (acl.aclLength() > header || (acl.u8(aclOffFlags) & aclFlagsHasMask) != 0 || version == aclVersionRealm)
  {
    *accessAclP = index;
    if (version == aclVersionNFSv4)
      *modeP = NFSv4_getMode(acl, *modeP, 0);
  }
  if ((*modeP & S_IFMT) == S_IFDIR)
    *defaultAclP = index;
  return E_OK;
}

int FileMetadata_getAclVersion(OpenFile *ofP)
{
  const uint32_t index = ofP->metadata.getExtendedAcl();
  if (index == 0)
    return 0;
  HeldAcl held(ofP);
  AclLocalEndian acl(nullptr, 0, false);
  if (held.read(index, &acl) != E_OK)
    return 0;
  return acl.aclVersion();
}
#endif

uint32_t nfs4MaskOf(int accessBits)
{
  uint32_t mask = 0;
  if ((accessBits & nsAccessRead) != 0)
    mask |= 0x1;
  if ((accessBits & nsAccessWrite) != 0)
    mask |= 0x6;
  if ((accessBits & nsAccessSearch) != 0)
    mask |= 0x20;
  if ((accessBits & nsAccessControl) != 0)
    mask |= 0x40000;
  return mask;
}
