// Permission sets and group membership (AclPermset.h).
#include "qx/fs/acl-vfs/AclPermset.h"

#include <stddef.h>
#include <string.h>

#include "qx/tasking/MBRemapParms.h"

uint32_t modeToPermset(uint32_t mode, uint32_t extBits, PermClass cls)
{
  const unsigned shift = static_cast<unsigned>(cls);
  return ((mode >> shift) & 7) | (((extBits >> shift) << 3) & 0x38);
}

void permsetToMode(uint32_t permset, uint32_t *modeP, uint32_t *extBitsP, PermClass cls)
{
  const unsigned shift = static_cast<unsigned>(cls);
  *modeP |= (permset & 7) << shift;
  *extBitsP |= ((permset >> 3) & 7) << shift;
}

bool isGroupMember(const ext_cred_t *credP, uint32_t gid)
{
  if (credP->gid == gid)
    return true;
  const unsigned char *g = reinterpret_cast<const unsigned char *>(credP) + offsetof(ext_cred_t, groups);
  for (unsigned i = 0; i < credP->ngroups; ++i)
  {
    uint32_t v;
    memcpy(&v, g + 4 * i, sizeof v);
    if (v == gid)
      return true;
  }
  return false;
}
