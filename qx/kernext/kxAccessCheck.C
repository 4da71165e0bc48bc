// The mode-bit access check.
#include "qx/kernext/kxAccess.h"

#include <errno.h>
#include <sys/stat.h>

#include "qx/tasking/MBRemapParms.h"

Errno IaccessNoAcl(KernelOperation *, uint32_t mode, uint32_t ownerUid, uint32_t ownerGid, int amode,
                   const ext_cred_t *credP)
{
  // Wants beyond the six bits come from no caller of ours: refused, never
  // silently dropped.
  if (credP == nullptr || amode < 0 || (amode & ~kAccessWantMask) != 0)
    return E_INVAL;
  const uint32_t want = static_cast<uint32_t>(amode);
  const bool isDir = S_ISDIR(mode);
  if (credP->uid == ownerUid)
  {
    uint32_t set = modeToPermset(mode, 0, PERM_OWNER) | 0x8;
    if (isDir && (set & 0x2) != 0)
      set |= 0x38;
    if ((set & want) == want || credP->uid == 0)
      return E_OK;
    return KovaErrno(EACCES);
  }
  if (credP->uid == 0 || want == 0)
    return E_OK;
  if (isGroupMember(credP, ownerGid))
  {
    uint32_t set = modeToPermset(mode, 0, PERM_GROUP);
    if (isDir && (set & 0x2) != 0)
      set |= 0x30;
    const uint32_t limit = isDir ? 0x3F : 0x0F;
    return (set & want & limit) == want ? E_OK : KovaErrno(EACCES);
  }
  uint32_t set = modeToPermset(mode, 0, PERM_OTHER);
  if (isDir && (set & 0x2) != 0)
    set |= 0x30;
  return (set & want) == want ? E_OK : KovaErrno(EACCES);
}
