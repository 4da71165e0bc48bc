// The module's ACL layouts and their conversions (kxAclFormats.h).
#include "qx/kernext/kxAclFormats.h"

#include <string.h>
#include <sys/stat.h>

#include "qx/fs/acl-vfs/AclLocalEndian.h"
#include "qx/fs/acl-vfs/AclPermset.h"
#include "qx/fs/acl-vfs/NFSv4Access.h"

namespace {

uint16_t ld16(const char *p, uint32_t off)
{
  uint16_t v;
  memcpy(&v, p + off, sizeof v);
  return v;
}

void st16(char *p, uint32_t off, uint16_t v)
{
  memcpy(p + off, &v, sizeof v);
}

// The bits user structures may carry in an NFSv4 entry.
constexpr uint32_t userAceFlags = 0x4b;
constexpr uint32_t userAceIFlags = ace4ISpecial;
constexpr uint32_t validAceMask = 0x1f01ff;
constexpr uint32_t nfs4OwnerKept = 0x40000 | 0x20000 | 0x100 | 0x80;

// The classic entry area's first offset and the header's length.
uint32_t classicFirst(uint16_t version)
{
  return version == aclVersionPosix ? aclHeaderV1 : version == aclVersionNFSv4 ? aclHeaderV4 : aclHeaderV2;
}

uint32_t classicHeader(uint16_t version)
{
  return version == aclVersionRealm ? aclHeaderV2 : aclHeaderV1;
}

uint8_t noMaskByte(uint16_t version)
{
  return version == aclVersionPosix ? 0x0F : 0x3F;
}

void putShortEntry(char *p, uint32_t off, uint8_t tag, uint8_t perm)
{
  st16(p, off + aceOffLength, aceShortLen);
  p[off + aceOffPerm] = static_cast<char>(perm);
  p[off + aceOffTag] = static_cast<char>(tag);
  aclStore32(p, off + aceOffId, 0);
}

bool storedHasMask(const AclLocalEndian *storedP)
{
  return storedP != nullptr && (storedP->u8(aclOffFlags) & aclFlagsHasMask) != 0;
}

}  // namespace

uint32_t calcBaseAclSize(const AclLocalEndian *storedP, uint16_t version)
{
  const uint32_t withMask = version == aclVersionPosix ? 56 : 80;
  return storedHasMask(storedP) ? withMask : withMask - aceShortLen;
}

Errno createBaseAcl(uint32_t mode, const AclLocalEndian *storedP, char *outP, uint32_t outLen, uint16_t version,
                    uint32_t secondWord)
{
  if (version != aclVersionPosix && version != aclVersionRealm)
    return E_INVAL;
  const bool hasMask = storedHasMask(storedP);
  const uint32_t size = calcBaseAclSize(storedP, version);
  if (outP == nullptr || outLen < size)
    return E_INVAL;
  memset(outP, 0, size);
  aclStore32(outP, aclOffLength, size);
  st16(outP, aclOffVersion, version);
  aclStore32(outP, aclOffMode, mode);
  const uint8_t maskByte = hasMask ? storedP->u8(aclOffFlags) : noMaskByte(version);
  outP[aclOffFlags] = static_cast<char>(maskByte);
  const uint32_t flags = storedP != nullptr ? storedP->u32(aclOffFlagsWord) & 0xE : 0;
  aclStore32(outP, aclOffFlagsWord, flags);
  if (version == aclVersionRealm)
  {
    if (storedP != nullptr && storedP->aclVersion() == aclVersionRealm)
    {
      const ext_id_t realm = storedP->realm(aclOffRealm);
      memcpy(outP + aclOffRealm, &realm, sizeof realm);
    }
    aclStore32(outP, aclOffExtBits, (secondWord & 0x1FF) << 16);
  }
  uint32_t off = classicFirst(version);
  putShortEntry(outP, off, aceTagUserObj, static_cast<uint8_t>(modeToPermset(mode, secondWord, PERM_OWNER) | 0x08));
  off += aceShortLen;
  uint32_t groupPerm = hasMask ? maskByte & 0x3F : modeToPermset(mode, secondWord, PERM_GROUP);
  putShortEntry(outP, off, aceTagGroupObj, static_cast<uint8_t>(groupPerm | ((flags & aclFlagGroupControl) ? 8 : 0)));
  off += aceShortLen;
  const uint32_t otherPerm = modeToPermset(mode, secondWord, PERM_OTHER);
  putShortEntry(outP, off, aceTagOther, static_cast<uint8_t>(otherPerm | ((flags & aclFlagOtherControl) ? 8 : 0)));
  off += aceShortLen;
  if (hasMask)
  {
    const uint32_t maskPerm = modeToPermset(mode, secondWord, PERM_GROUP) | aclMaskFromMode;
    putShortEntry(outP, off, aceTagMask, static_cast<uint8_t>(maskPerm | ((flags & aclFlagMaskControl) ? 8 : 0)));
  }
  return E_OK;
}

Errno Ext2ACL(const void *userP, uint32_t userLen, char *outP, uint32_t outCap, uint32_t *neededP)
{
  if (userP == nullptr || neededP == nullptr || userLen < sizeof(kova_acl))
    return E_INVAL;
  kova_acl h;
  memcpy(&h, userP, sizeof h);
  const bool v4 = h.acl_version == aclVersionNFSv4;
  const uint64_t entry = v4 ? sizeof(kova_ace_v4) : sizeof(kova_ace_v1);
  const bool typeOk = v4 ? h.acl_type == kovaAclTypeNFSv4
                         : h.acl_type == kovaAclTypeAccess || h.acl_type == kovaAclTypeDefault;
  if (h.acl_reserved != 0 || (!v4 && h.acl_version != aclVersionPosix) || !typeOk ||
      h.acl_length != sizeof(kova_acl) + entry * h.acl_nace || h.acl_length > userLen)
    return E_INVAL;
  const uint64_t needed = v4 ? aclXferHeader + uint64_t(aclXferEntry) * h.acl_nace
                             : aclHeaderV1 + uint64_t(aceShortLen) * h.acl_nace;
  if (needed > aclMaxImage)
    return E_INVAL;
  *neededP = static_cast<uint32_t>(needed);
  if (outP == nullptr || outCap < needed)
    return E_NOSPC;
  const char *in = static_cast<const char *>(userP) + sizeof(kova_acl);
  // A classic entry keeps its tag and permissions in one byte each: a
  // value that does not fit is refused, not cut to another one.
  if (!v4)
    for (uint32_t i = 0; i < h.acl_nace; i++)
    {
      kova_ace_v1 a;
      memcpy(&a, in + i * sizeof a, sizeof a);
      if (a.ace_tag_type > 0xFF || a.ace_permissions > 0xFF)
        return E_INVAL;
    }
  if (v4)
    for (uint32_t i = 0; i < h.acl_nace; i++)
    {
      kova_ace_v4 a;
      memcpy(&a, in + i * sizeof a, sizeof a);
      if ((a.aceFlags & ~userAceFlags) != 0 || (a.aceIFlags & ~userAceIFlags) != 0 || (a.aceMask & ~validAceMask) != 0 ||
          (a.aceType != ace4Allow && a.aceType != ace4Deny))
        return E_INVAL;
    }
  memset(outP, 0, static_cast<size_t>(needed));
  aclStore32(outP, aclOffLength, static_cast<uint32_t>(needed));
  st16(outP, aclOffVersion, static_cast<uint16_t>(h.acl_version));
  outP[aclOffKind] = static_cast<char>(v4 ? aclTypeInternalNFSv4 : h.acl_type & 0xFF);
  if (v4)
  {
    memcpy(outP + aclXferHeader, in, static_cast<size_t>(needed) - aclXferHeader);
    return E_OK;
  }
  for (uint32_t i = 0; i < h.acl_nace; i++)
  {
    kova_ace_v1 a;
    memcpy(&a, in + i * sizeof a, sizeof a);
    const uint32_t off = aclHeaderV1 + i * aceShortLen;
    putShortEntry(outP, off, static_cast<uint8_t>(a.ace_tag_type), static_cast<uint8_t>(a.ace_permissions));
    aclStore32(outP, off + aceOffId, a.ace_qualifier);
  }
  return E_OK;
}

uint32_t calcStructAclLength(uint32_t len, bool nfs4)
{
  if (nfs4)
    return sizeof(kova_acl) + sizeof(kova_ace_v4) * (len >= aclXferHeader ? (len - aclXferHeader) / aclXferEntry : 0);
  return sizeof(kova_acl) + sizeof(kova_ace_v1) * (len >= aclHeaderV1 ? (len - aclHeaderV1) / aceShortLen : 0);
}

namespace {

// Counts the entries of an internal form: classic entries by their own
// lengths, transfer entries in steps of 20.  22 when they are not whole.
Errno countInternal(const char *aclP, uint32_t len, bool v4, uint32_t *countP)
{
  uint32_t n = 0;
  if (v4)
  {
    if (len < aclXferHeader || (len - aclXferHeader) % aclXferEntry != 0)
      return E_INVAL;
    *countP = (len - aclXferHeader) / aclXferEntry;
    return E_OK;
  }
  if (len < aclHeaderV1)
    return E_INVAL;
  for (uint32_t off = aclHeaderV1; off < len; n++)
  {
    if (len - off < aceShortLen)
      return E_INVAL;
    const uint32_t elen = ld16(aclP, off + aceOffLength);
    if (elen < aceShortLen || elen > len - off)
      return E_INVAL;
    off += elen;
  }
  *countP = n;
  return E_OK;
}

}  // namespace

Errno ACL2Ext(const char *aclP, uint32_t aclLen, void *outP, uint32_t outSize, uint32_t *neededP)
{
  if (aclP == nullptr || neededP == nullptr || aclLen < aclOffKind + 1)
    return E_INVAL;
  const uint32_t len = aclLoad32(aclP, aclOffLength);
  const uint16_t version = ld16(aclP, aclOffVersion);
  if ((version != aclVersionPosix && version != aclVersionNFSv4) || len > aclLen)
    return E_INVAL;
  const bool v4 = version == aclVersionNFSv4;
  uint32_t n = 0;
  Errno err = countInternal(aclP, len, v4, &n);
  if (err != E_OK)
    return err;
  const uint32_t entry = v4 ? sizeof(kova_ace_v4) : sizeof(kova_ace_v1);
  *neededP = static_cast<uint32_t>(sizeof(kova_acl)) + entry * n;
  if (outP == nullptr || outSize < *neededP)
    return E_NOSPC;
  kova_acl h = {*neededP, 0, version, v4 ? kovaAclTypeNFSv4 : static_cast<uint8_t>(aclP[aclOffKind]), n};
  char *out = static_cast<char *>(outP);
  memcpy(out, &h, sizeof h);
  uint32_t off = v4 ? aclXferHeader : aclHeaderV1;
  for (uint32_t i = 0; i < n; i++)
  {
    char *e = out + sizeof(kova_acl) + i * entry;
    if (v4)
    {
      kova_ace_v4 a;
      memcpy(&a, aclP + off, sizeof a);
      a.aceFlags &= userAceFlags;
      a.aceIFlags &= userAceIFlags;
      memcpy(e, &a, sizeof a);
      off += aclXferEntry;
      continue;
    }
    const kova_ace_v1 a = {static_cast<uint8_t>(aclP[off + aceOffTag]), aclLoad32(aclP, off + aceOffId),
                           static_cast<uint8_t>(aclP[off + aceOffPerm])};
    memcpy(e, &a, sizeof a);
    off += ld16(aclP, off + aceOffLength);
  }
  return E_OK;
}

Errno ValidateNFS4Acl(const kova_ace_v4 *aceP, bool isDir)
{
  const kova_ace_v4 &a = *aceP;
  if (a.aceType != ace4Allow && a.aceType != ace4Deny)
    return E_INVAL;
  if ((a.aceFlags & ~0x7bu) != 0 || (a.aceIFlags & 0x1fffffffu) != 0 || (a.aceMask & 0xffe0fe00u) != 0)
    return E_INVAL;
  if ((a.aceFlags & (0x10 | 0x20)) != 0)  // audit flags belong to audit entries only
    return E_INVAL;
  const uint32_t inherit = a.aceFlags & (ace4FlagFileInherit | ace4FlagDirInherit);
  if (isDir ? (a.aceFlags & ace4FlagInheritOnly) != 0 && inherit == 0 : (a.aceFlags & 0x0b) != 0)
    return E_INVAL;
  if (((a.aceMask & 0x2) != 0) != ((a.aceMask & 0x4) != 0) && !(isDir && (a.aceFlags & ace4FlagFileInherit) == 0))
    return E_INVAL;
  const bool special = (a.aceIFlags & ace4ISpecial) != 0;
  if (special && a.aceType == ace4Deny && a.aceWho == ace4WhoOwner && (a.aceMask & nfs4OwnerKept) != 0)
    return E_INVAL;
  if (special && (a.aceWho < ace4WhoOwner || a.aceWho > ace4WhoEveryone))
    return E_INVAL;
  return E_OK;
}

Errno CreateInternalACL4(const char *xferP, uint32_t xferLen, char *outP, uint32_t capacity, uint32_t mode,
                         uint32_t *newModeP)
{
  if (xferP == nullptr || outP == nullptr || xferLen < aclXferHeader || xferLen > aclMaxImage ||
      capacity > aclMaxImage || (xferLen - aclXferHeader) % aclXferEntry != 0)
    return E_INVAL;
  if (aclLoad32(xferP, aclOffLength) != xferLen || ld16(xferP, aclOffVersion) != aclVersionNFSv4 ||
      static_cast<uint8_t>(xferP[aclOffKind]) != aclTypeInternalNFSv4)
    return E_INVAL;
  const uint32_t n = (xferLen - aclXferHeader) / aclXferEntry;
  if (capacity != aclHeaderV4 + ace4Len * n)
    return E_INVAL;
  memset(outP, 0, capacity);
  aclStore32(outP, aclOffLength, aclHeaderV4);
  st16(outP, aclOffVersion, aclVersionNFSv4);
  outP[aclOffKind] = static_cast<char>(aclTypeInternalNFSv4);
  const bool isDir = (mode & S_IFMT) == S_IFDIR;
  for (uint32_t i = 0; i < n; i++)
  {
    kova_ace_v4 a;
    memcpy(&a, xferP + aclXferHeader + i * aclXferEntry, sizeof a);
    if (ValidateNFS4Acl(&a, isDir) != E_OK)
      return E_INVAL;
    const uint32_t off = aclHeaderV4 + i * ace4Len;
    st16(outP, off, ace4Len);
    st16(outP, off + ace4OffType, static_cast<uint16_t>(a.aceType));
    aclStore32(outP, off + ace4OffFlags, a.aceFlags);
    aclStore32(outP, off + ace4OffIFlags, a.aceIFlags);
    aclStore32(outP, off + ace4OffMask, a.aceMask);
    aclStore32(outP, off + ace4OffWho, a.aceWho);
    aclStore32(outP, aclOffLength, off + ace4Len);
    aclStore32(outP, aclOffAceCount, i + 1);
  }
  if (newModeP != nullptr)
    *newModeP = NFSv4_getMode(AclLocalEndian(outP, static_cast<int32_t>(capacity), false), mode, 0);
  return E_OK;
}

namespace {

// What the walk of a full-shape classic ACL found.
struct ClassicWalk
{
  uint16_t version = 0;
  int formatVersion = 0;
  bool seen[5] = {};  // tags 1 to 4
  uint32_t mode = 0, second = 0, flags = 0;
  uint8_t groupPerm = 0;
  uint8_t maskPerm = 0;
  bool seenRealmNoBytes = false;
  uint32_t nUsers = 0, nGroups = 0, nRealms = 0;
};

enum NamedClass : int
{
  NAMED_USER = 0,
  NAMED_GROUP = 1,
  NAMED_REALM = 2,
};

NamedClass classOf(uint8_t tag)
{
  return tag == aceTagUser || tag == aceTagLongUser ? NAMED_USER
         : tag == aceTagGroup || tag == aceTagLongGroup ? NAMED_GROUP
                                                        : NAMED_REALM;
}

// The sort key of a named entry: its class, id and realm (zero when it
// carries none).
int compareNamed(const char *a, const char *b)
{
  const NamedClass ca = classOf(static_cast<uint8_t>(a[aceOffTag]));
  const NamedClass cb = classOf(static_cast<uint8_t>(b[aceOffTag]));
  if (ca != cb)
    return ca < cb ? -1 : 1;
  const uint32_t ia = aclLoad32(a, aceOffId), ib = aclLoad32(b, aceOffId);
  if (ia != ib)
    return ia < ib ? -1 : 1;
  unsigned char ra[16] = {}, rb[16] = {};
  if (ld16(a, aceOffLength) >= aceLongLen)
    memcpy(ra, a + aceOffRealm, sizeof ra);
  if (ld16(b, aceOffLength) >= aceLongLen)
    memcpy(rb, b + aceOffRealm, sizeof rb);
  return memcmp(ra, rb, sizeof ra);
}

// One base entry: folded into the mode word, the flags and the mask.
Errno baseEntry(ClassicWalk *w, uint8_t tag, uint8_t perm)
{
  if (w->seen[tag])
    return E_INVAL;
  w->seen[tag] = true;
  const bool control = (perm & permControl) != 0;
  switch (tag)
  {
    case aceTagUserObj:
      if (w->version == aclVersionRealm && !control)
        return E_INVAL;
      permsetToMode(perm & permAll, &w->mode, &w->second, PERM_OWNER);
      return E_OK;
    case aceTagGroupObj:
      w->groupPerm = perm;
      w->flags |= control ? aclFlagGroupControl : 0;
      return E_OK;
    case aceTagOther:
      w->flags |= control ? aclFlagOtherControl : 0;
      permsetToMode(perm & permAll, &w->mode, &w->second, PERM_OTHER);
      return E_OK;
    default:
      w->maskPerm = perm;
      w->flags |= control ? aclFlagMaskControl : 0;
      return E_OK;
  }
}

// One entry of the copy at e (its length checked): a base entry, or a
// named or realm entry whose offset joins the list.
Errno walkEntry(ClassicWalk *w, char *e, uint32_t elen, uint32_t *namedP, uint32_t *nNamedP, uint32_t off)
{
  const uint8_t tag = static_cast<uint8_t>(e[aceOffTag]);
  const uint8_t perm = static_cast<uint8_t>(e[aceOffPerm]);
  const bool v2 = w->version == aclVersionRealm;
  if (w->version == aclVersionPosix && tag != aceTagUserObj && (perm & permControl) != 0 &&
      w->formatVersion < aclControlFormatVersion)
    return E_INVAL;
  if (tag >= aceTagUserObj && tag <= aceTagMask)
    return baseEntry(w, tag, perm);
  const bool longOk = v2 && elen >= aceLongLen;
  if (tag == aceTagUser || (tag == aceTagLongUser && longOk))
    w->nUsers++;
  else if (tag == aceTagGroup || (tag == aceTagLongGroup && longOk))
    w->nGroups++;
  else if ((tag == aceTagRealm && longOk) || (tag == 8 && v2 && !w->seenRealmNoBytes))
  {
    w->seenRealmNoBytes = w->seenRealmNoBytes || tag == 8;
    aclStore32(e, aceOffId, 0);
    w->nRealms++;
  }
  else
    return E_INVAL;
  namedP[(*nNamedP)++] = off;
  return E_OK;
}

// Sorts the named entries' offsets into the copy; 22 for two the same.
Errno sortNamed(const char *copyP, uint32_t *namedP, uint32_t n)
{
  for (uint32_t i = 1; i < n; i++)
  {
    const uint32_t x = namedP[i];
    uint32_t j = i;
    for (; j > 0; j--)
    {
      const int c = compareNamed(copyP + namedP[j - 1], copyP + x);
      if (c == 0)
        return E_INVAL;
      if (c < 0)
        break;
      namedP[j] = namedP[j - 1];
    }
    namedP[j] = x;
  }
  return E_OK;
}

// The stored shape's header from what the walk found.
void storedHeader(char *aclP, const ClassicWalk &w, uint32_t len)
{
  const bool hasMask = w.seen[aceTagMask];
  uint32_t mode = w.mode, second = w.second;
  permsetToMode((hasMask ? w.maskPerm : w.groupPerm) & permAll, &mode, &second, PERM_GROUP);
  aclStore32(aclP, aclOffLength, len);
  aclStore32(aclP, aclOffMode, (aclLoad32(aclP, aclOffMode) & ~0777u) | (mode & 0777));
  aclP[aclOffFlags] = static_cast<char>(hasMask ? (w.groupPerm & permAll) | aclFlagsHasMask : noMaskByte(w.version));
  aclStore32(aclP, aclOffNUsers, w.nUsers);
  aclStore32(aclP, aclOffNGroups, w.nGroups);
  aclStore32(aclP, aclOffFlagsWord, aclLoad32(aclP, aclOffFlagsWord) | w.flags);
  if (w.version == aclVersionRealm)
  {
    aclStore32(aclP, aclOffExtBits, (aclLoad32(aclP, aclOffExtBits) & ~(0x1FFu << 16)) | (second & 0x1FF) << 16);
    st16(aclP, aclOffV2Count, static_cast<uint16_t>(w.nRealms));
  }
}

}  // namespace

Errno verifyQXAcl(char *aclP, uint32_t bufLen, char *scratchP, uint32_t scratchLen, int formatVersion)
{
  if (aclP == nullptr || bufLen < aclOffMode)
    return E_INVAL;
  ClassicWalk w;
  w.version = ld16(aclP, aclOffVersion);
  w.formatVersion = formatVersion;
  const uint32_t len = aclLoad32(aclP, aclOffLength);
  const uint8_t type = static_cast<uint8_t>(aclP[aclOffKind]);
  if (w.version < aclVersionPosix || w.version > aclVersionNFSv4 ||
      (type != kovaAclTypeAccess && type != kovaAclTypeDefault) || len > aclMaxImage || len > bufLen ||
      len < classicHeader(w.version))
    return E_INVAL;
  if (len == classicHeader(w.version))
  {
    aclStore32(aclP, aclOffMode, 0);
    aclStore32(aclP, aclOffNUsers, 0);
    aclStore32(aclP, aclOffNGroups, 0);
    aclP[aclOffFlags] = static_cast<char>(noMaskByte(w.version));
    return E_OK;
  }
  const uint32_t first = classicFirst(w.version);
  if (len < first || scratchP == nullptr || scratchLen < verifyQXAclScratch(len))
    return E_INVAL;
  // The entries are copied first: the stored shape is written over them.
  const uint32_t area = len - first;
  char *copyP = scratchP;
  memcpy(copyP, aclP + first, area);
  auto *namedP = reinterpret_cast<uint32_t *>(scratchP + ((area + 3) & ~3u));
  uint32_t nNamed = 0;
  for (uint32_t off = 0; off < area;)
  {
    if (area - off < aceShortLen)
      return E_INVAL;
    const uint32_t elen = ld16(copyP, off + aceOffLength);
    if (elen < aceShortLen || elen > area - off)
      return E_INVAL;
    Errno err = walkEntry(&w, copyP + off, elen, namedP, &nNamed, off);
    if (err != E_OK)
      return err;
    off += elen;
  }
  if (!w.seen[aceTagUserObj] || !w.seen[aceTagGroupObj] || !w.seen[aceTagOther] ||
      (w.nUsers + w.nGroups > 0 && !w.seen[aceTagMask]))
    return E_INVAL;
  Errno err = sortNamed(copyP, namedP, nNamed);
  if (err != E_OK)
    return err;
  uint32_t out = first;
  for (uint32_t i = 0; i < nNamed; i++)
  {
    const uint32_t elen = ld16(copyP, namedP[i] + aceOffLength);
    memcpy(aclP + out, copyP + namedP[i], elen);
    out += elen;
  }
  storedHeader(aclP, w, out);
  return E_OK;
}
