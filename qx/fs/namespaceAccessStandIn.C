// STAND-INS: permission and inheritance checks without access control
// lists.
#include "qx/fs/namespaceAccessStandIn.h"

#include <errno.h>
#include <stddef.h>
#include <string.h>

#include "qx/fs/OpenFile.h"
#include "qx/tasking/MBRemapParms.h"

namespace {

// Every group counts: a credential of more groups than the record's array
// holds comes in a buffer of its full length, and a group left out would
// change what the caller may do.
bool inGroup(const ext_cred_t *credP, uint32_t gid)
{
  if (credP->gid == gid)
    return true;
  const unsigned char *g = reinterpret_cast<const unsigned char *>(credP) + offsetof(ext_cred_t, groups);
  for (unsigned i = 0; i < credP->ngroups; i++)
  {
    uint32_t v;
    memcpy(&v, g + 4 * i, sizeof v);
    if (v == gid)
      return true;
  }
  return false;
}

}  // namespace

Errno FileMetadata_iaccess(OpenFile *ofP, int accessBits, int, const ext_cred_t *credP)
{
  const FileMetadata &m = ofP->metadata;
  if (m.getExtendedAcl() != 0)
    return KovaErrno(ENOSYS);
  if (credP == nullptr || credP->uid == 0)
    return E_OK;
  uint32_t want = 0;
  if (accessBits & nsAccessSearch)
    want |= 1;
  if (accessBits & (nsAccessWrite | nsAccessAddEntry | nsAccessDeleteEntry))
    want |= 2;
  if (accessBits & nsAccessRead)
    want |= 4;
  uint32_t mode = m.getMode();
  uint32_t have = credP->uid == m.getOwnerUid() ? (mode >> 6) & 7
                  : inGroup(credP, m.getOwnerGid()) ? (mode >> 3) & 7
                                                    : mode & 7;
  return (have & want) == want ? E_OK : KovaErrno(EACCES);
}

Errno FileMetadata_getAclParms(OpenFile *parentP, uint32_t *modeP, uint32_t umask, uint32_t *accessAclP,
                               uint32_t *defaultAclP)
{
  if (parentP->metadata.getDefaultAcl() != 0)
    return KovaErrno(ENOSYS);
  *modeP &= ~(umask & 07777);
  *accessAclP = 0;
  *defaultAclP = 0;
  return E_OK;
}

int FileMetadata_getAclVersion(OpenFile *)
{
  return 0;
}

namespace {

Errno storeNotSupported(StripeGroup *, const ACL *, uint32_t *)
{
  return KovaErrno(ENOSYS);
}

}  // namespace

Errno (*AclDataFile_storeAcl)(StripeGroup *sgP, const ACL *aclP, uint32_t *indexP) = storeNotSupported;
