// Storing a file's access control list (NamespaceOps.h).
#include "qx/fs/AclImage.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/NamespaceFrame.h"
#include "qx/fs/NamespaceOps.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/acl-vfs/AclLocalEndian.h"
#include "qx/fs/metadata/FlushOptions.h"
#include "qx/fs/AclStore.h"

#include <sys/stat.h>

Errno makeDefaultAcl(ACL *aclP)
{
  if (aclP == nullptr || aclP->version != AclVersionNFSv4 || aclP->type != AclTypeStored)
    return E_INVAL;
  const uint32_t n = aclP->nEntries;
  // The count comes from the caller: the length must follow from it.
  if (n > (UINT32_MAX - sizeof(ACL)) / sizeof(AclEntryV4) || aclP->totalLen != sizeof(ACL) + n * sizeof(AclEntryV4))
    return E_INVAL;
  auto *entries = reinterpret_cast<AclEntryV4 *>(aclP + 1);
  for (uint32_t i = 0; i < n; i++)
    if (entries[i].len != sizeof(AclEntryV4) || entries[i].type == AclAudit || entries[i].type == AclAlarm)
      return E_INVAL;
  aclP->totalLen = sizeof(ACL);
  aclP->nEntries = 0;
  aclP->word28 = 0;
  uint32_t out = 0;
  for (uint32_t i = 0; i < n; i++)
  {
    AclEntryV4 e = entries[i];
    if ((e.flags & (AclFileInherit | AclDirInherit | AclInheritOnly)) == 0)
      continue;
    if ((e.flags & AclFileInherit) == 0)
      e.iflags |= AclNotForFiles;
    if ((e.flags & AclDirInherit) == 0)
      e.iflags |= AclNotForDirs;
    e.last = 0;
    e.flags &= ~AclInheritOnly;
    entries[out++] = e;
    aclP->nEntries++;
    aclP->totalLen += sizeof(AclEntryV4);
  }
  return E_OK;
}

Errno PVXPutACL(StripeGroup *sgP, GenNum gen, OpenFile *ofP, ACL *aclP)
{
  if (ofP->getSnapId() != 0)
    return E_SNAPSHOT_CHANGE;
  // The view below checks the header its version needs: a classic image
  // may be its 24-byte header alone.
  if (aclP == nullptr || aclP->totalLen < aclHeaderV1 || aclP->totalLen > aclMaxImage)
    return E_INVAL;
  // The image comes from a caller (its length is the request's): it must
  // be whole before it is stored, or every later read would refuse it.
  const AclLocalEndian view(aclP, static_cast<int32_t>(aclP->totalLen), false);
  if (!view.isValid() || view.checkEntries() != E_OK)
    return E_INVAL;
  Errno err = nsReadInode(ofP, gen.get(), nsReadExactGen);
  if (err != E_OK)
    return err;
  FileMetadata &m = ofP->metadata;
  if (aclP->version == AclVersionNFSv4)
  {
    aclP->type = AclTypeStored;
    uint32_t access = 0, inherit = 0;
    err = AclDataFile_storeAcl(sgP, aclP, &access);
    if (err != E_OK)
      return err;
    if (S_ISDIR(m.getMode()))
    {
      err = makeDefaultAcl(aclP);
      if (err == E_OK && aclP->nEntries > 0)
        err = AclDataFile_storeAcl(sgP, aclP, &inherit);
      if (err != E_OK)
        return err;
    }
    m.inode.extendedAcl = access;
    m.newCtime();
    m.inode.defaultAcl = inherit;
    m.newCtime();
  }
  else
  {
    const bool accessList = aclP->type == AclTypePosixAccess;
    aclP->type = AclTypeStored;
    uint32_t index = 0;
    err = AclDataFile_storeAcl(sgP, aclP, &index);
    if (err != E_OK)
      return err;
    if (accessList)
      m.inode.extendedAcl = index;
    else
      m.inode.defaultAcl = index;
    m.newCtime();
  }
  m.setTimes(FileMetadata::ST_ctime, nullptr);
  m.setInodeDirty();
  // The caller was told the list is set: the inode that names it is
  // written now, as the record it names already is.
  const ByteRange whole = {0, ~0ULL};
  return m.flushFile(FLUSH_INODE_ONLY, whole, nullptr, nullptr, nullptr);
}
