// The user and group numbers named inside an ACL of another cluster's
// file system (see kxRemap.h): the walk over the named entries of the
// module's internal forms, and a caller's own ids put in as the owning
// cluster numbers them.
#include "qx/fs/acl-vfs/AclLocalEndian.h"
#include "qx/kernext/kxAclFormats.h"
#include "qx/kernext/kxRemap.h"

namespace {

uint16_t load16(const char *p, uint32_t off)
{
  uint16_t v;
  memcpy(&v, p + off, sizeof v);
  return v;
}

// A classic image: its header, then entries that each give their length.
Errno classicIds(char *aclP, uint32_t len, AclIdFn fn, void *ctxP)
{
  if (len < aclHeaderV1)
    return E_INVAL;
  const uint32_t header = load16(aclP, aclOffVersion) == aclVersionRealm ? aclHeaderV2 : aclHeaderV1;
  if (len < header)
    return E_INVAL;
  for (uint32_t off = header; off < len;)
  {
    if (len - off < aceShortLen)
      return E_INVAL;
    const uint32_t entryLen = load16(aclP, off + aceOffLength);
    if (entryLen < aceShortLen || entryLen > len - off)
      return E_INVAL;
    const uint8_t tag = static_cast<uint8_t>(aclP[off + aceOffTag]);
    const bool user = tag == aceTagUser || tag == aceTagLongUser;
    const bool group = tag == aceTagGroup || tag == aceTagLongGroup;
    if (user || group)
    {
      uint32_t id = aclLoad32(aclP, off + aceOffId);
      Errno err = fn(ctxP, group, &id);
      if (err != E_OK)
        return err;
      aclStore32(aclP, off + aceOffId, id);
    }
    off += entryLen;
  }
  return E_OK;
}

// The NFSv4 transfer form: fixed entries; a special who (owner, group,
// everyone) names no number.
Errno xferIds(char *aclP, uint32_t len, AclIdFn fn, void *ctxP)
{
  if (len < aclXferHeader || (len - aclXferHeader) % aclXferEntry != 0)
    return E_INVAL;
  for (uint32_t off = aclXferHeader; off < len; off += aclXferEntry)
  {
    kova_ace_v4 a;
    memcpy(&a, aclP + off, sizeof a);
    if ((a.aceIFlags & ace4ISpecial) != 0)
      continue;
    Errno err = fn(ctxP, (a.aceFlags & ace4FlagGroup) != 0, &a.aceWho);
    if (err != E_OK)
      return err;
    memcpy(aclP + off + offsetof(kova_ace_v4, aceWho), &a.aceWho, sizeof a.aceWho);
  }
  return E_OK;
}

struct OwnIds
{
  const ext_cred_t *ownP;
  const ext_cred_t *mappedP;
};

Errno ownId(void *ctxP, bool group, uint32_t *idP)
{
  const auto *c = static_cast<const OwnIds *>(ctxP);
  uint32_t uid = *idP, gid = *idP;
  Errno err = kRemapChownIDs(c->ownP, c->mappedP, !group, &uid, group, &gid);
  if (err == E_OK)
    *idP = group ? gid : uid;
  return err;
}

}  // namespace

Errno kForEachAclId(char *aclP, uint32_t len, bool xfer, AclIdFn fn, void *ctxP)
{
  if (aclP == nullptr)
    return E_INVAL;
  return xfer ? xferIds(aclP, len, fn, ctxP) : classicIds(aclP, len, fn, ctxP);
}

Errno kRemapAclIdsIn(const ext_cred_t *ownP, const ext_cred_t *mappedP, char *aclP, uint32_t len, bool xfer)
{
  OwnIds c = {ownP, mappedP};
  return kForEachAclId(aclP, len, xfer, ownId, &c);
}
