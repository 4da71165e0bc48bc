// The owner and group of a chown as the owning cluster numbers them (see
// kxRemap.h).
#include "qx/kernext/kxRemap.h"

namespace {

// Where `id` stands among the credential's ids: 0 its group, k its
// supplementary group k - 1; -1 when it is none of them.
int groupPosition(const ext_cred_t *credP, uint32_t id)
{
  if (credP->gid == id)
    return 0;
  const uint32_t n = credP->ngroups <= EXT_CRED_MAX_GROUPS ? credP->ngroups : EXT_CRED_MAX_GROUPS;
  for (uint32_t i = 0; i < n; i++)
    if (credP->groups[i] == id)
      return static_cast<int>(i) + 1;
  return -1;
}

}  // namespace

Errno kRemapChownIDs(const ext_cred_t *ownP, const ext_cred_t *mappedP, bool uidChanges, uint32_t *uidP,
                     bool gidChanges, uint32_t *gidP)
{
  if (ownP == mappedP)
    return E_OK;
  uint32_t uid = *uidP, gid = *gidP;
  if (uidChanges)
  {
    if (uid != ownP->uid)
      return E_INVAL;
    uid = mappedP->uid;
  }
  if (gidChanges)
  {
    // The remapping keeps the order of the groups it was given; a cached
    // credential of another group count may not.
    const int at = groupPosition(ownP, gid);
    if (at < 0 || (at > 0 && (ownP->ngroups != mappedP->ngroups || mappedP->ngroups > EXT_CRED_MAX_GROUPS)))
      return E_INVAL;
    gid = at == 0 ? mappedP->gid : mappedP->groups[at - 1];
  }
  *uidP = uid;
  *gidP = gid;
  return E_OK;
}
