// A classic ACL shown as NFSv4 entries (kxAclNFSv4View.h).
#include "qx/kernext/kxAclNFSv4View.h"

#include <string.h>
#include <sys/stat.h>

#include "qx/fs/acl-vfs/AclLocalEndian.h"
#include "qx/fs/acl-vfs/AclPermset.h"
#include "qx/kernext/kxAclFormats.h"

namespace {

constexpr uint32_t denyOwnerBits = 0x12007f;
constexpr uint32_t denyOtherBits = 0x1e017f;
// What the owner is allowed besides its rights: write ACL, write
// attributes, write owner.
constexpr uint32_t ownerExtra = 0xc0100;
constexpr uint32_t defaultFlags = ace4FlagFileInherit | ace4FlagDirInherit | ace4FlagInheritOnly;
constexpr uint32_t baseBytes = 160;

// One classic ACL split for translation: its base entries' rights and its
// stored named entries.
struct ClassicSet
{
  uint32_t owner = 0, group = 0, other = 0, mask = 0;
  bool hasMask = false;
  const AclLocalEndian *storedP = nullptr;
  uint32_t nNamed = 0;
};

// The output being written: the cursor and the limit.
struct Out
{
  char *p;
  uint32_t used;
  uint32_t limit;
  bool isDir;
  uint32_t flags;  // 0x0b while the default ACL is translated
};

Errno put(Out *o, uint16_t type, uint32_t flags, bool special, uint32_t mask, uint32_t who)
{
  if (o->limit - o->used < aclXferEntry)
    return E_INVAL;
  const kova_ace_v4 a = {type, o->flags | flags, special ? ace4ISpecial : 0, mask, who};
  memcpy(o->p + o->used, &a, sizeof a);
  o->used += aclXferEntry;
  return E_OK;
}

Errno splitSet(uint32_t mode, const AclLocalEndian *storedP, ClassicSet *setP)
{
  if (storedP != nullptr &&
      (!storedP->isValid() || storedP->aclVersion() != aclVersionPosix || storedP->checkEntries() != E_OK))
    return E_INVAL;
  char base[baseBytes];
  Errno err = createBaseAcl(mode, storedP, base, sizeof base, aclVersionPosix, 0);
  if (err != E_OK)
    return err;
  const uint32_t first = aclHeaderV1;
  setP->owner = static_cast<uint8_t>(base[first + aceOffPerm]);
  setP->group = static_cast<uint8_t>(base[first + aceShortLen + aceOffPerm]);
  setP->other = static_cast<uint8_t>(base[first + 2 * aceShortLen + aceOffPerm]);
  setP->hasMask = calcBaseAclSize(storedP, aclVersionPosix) > first + 3 * aceShortLen;
  setP->mask = setP->hasMask ? static_cast<uint8_t>(base[first + 3 * aceShortLen + aceOffPerm]) : 0;
  setP->storedP = storedP;
  if (storedP != nullptr)
  {
    const uint64_t n = static_cast<uint64_t>(storedP->u32(aclOffNUsers)) + storedP->u32(aclOffNGroups);
    setP->nNamed = static_cast<uint32_t>(n);
    // The named entries must be short ones: the translation reads ids only.
    uint32_t off = storedP->firstEntry();
    for (uint32_t i = 0; i < setP->nNamed; off += storedP->entryLength(off), i++)
      if (storedP->entryLength(off) != aceShortLen)
        return E_INVAL;
  }
  return E_OK;
}

uint32_t entryCount(const ClassicSet &s)
{
  return s.hasMask ? 3 * s.nNamed + 7 : 2 * s.nNamed + 6;
}

uint32_t denyOf(uint32_t allow, bool owner)
{
  return ~allow & (owner ? denyOwnerBits : denyOtherBits);
}

// The named entries of one tag: allow and deny (deny pass: the groups'
// deny only).
Errno loopACE1(Out *o, const ClassicSet &s, uint8_t tag, bool denyPass)
{
  if (s.storedP == nullptr)
    return E_OK;
  const uint32_t maskDeny = denyOf(perm_to_v4mask(s.mask, o->isDir), false);
  uint32_t off = s.storedP->firstEntry();
  for (uint32_t i = 0; i < s.nNamed; off += aceShortLen, i++)
  {
    if (s.storedP->u8(off + aceOffTag) != tag)
      continue;
    const uint32_t id = s.storedP->u32(off + aceOffId);
    const uint32_t allow = perm_to_v4mask(s.storedP->u8(off + aceOffPerm), o->isDir);
    const uint32_t flags = tag == aceTagGroup ? ace4FlagGroup : 0;
    Errno err = E_OK;
    if (denyPass)
      err = put(o, ace4Deny, flags, false, denyOf(allow, false), id);
    else
    {
      if (s.hasMask)
        err = put(o, ace4Deny, flags, false, maskDeny, id);
      if (err == E_OK)
        err = put(o, ace4Allow, flags, false, allow, id);
      if (err == E_OK && tag == aceTagUser)
        err = put(o, ace4Deny, flags, false, denyOf(allow, false), id);
    }
    if (err != E_OK)
      return err;
  }
  return E_OK;
}

Errno ProcessACL1(Out *o, const ClassicSet &s)
{
  const uint32_t ownerAllow = perm_to_v4mask(s.owner, o->isDir);
  const uint32_t groupAllow = perm_to_v4mask(s.group, o->isDir);
  const uint32_t otherAllow = perm_to_v4mask(s.other, o->isDir);
  Errno err = put(o, ace4Allow, 0, true, ownerAllow | ownerExtra, ace4WhoOwner);
  if (err == E_OK)
    err = put(o, ace4Deny, 0, true, denyOf(ownerAllow, true), ace4WhoOwner);
  if (err == E_OK)
    err = loopACE1(o, s, aceTagUser, false);
  if (err == E_OK && s.hasMask)
    err = put(o, ace4Deny, 0, true, denyOf(perm_to_v4mask(s.mask, o->isDir), false), ace4WhoGroup);
  if (err == E_OK)
    err = put(o, ace4Allow, 0, true, groupAllow, ace4WhoGroup);
  if (err == E_OK)
    err = loopACE1(o, s, aceTagGroup, false);
  if (err == E_OK)
    err = put(o, ace4Deny, 0, true, denyOf(groupAllow, false), ace4WhoGroup);
  if (err == E_OK)
    err = loopACE1(o, s, aceTagGroup, true);
  if (err == E_OK)
    err = put(o, ace4Allow, 0, true, otherAllow, ace4WhoEveryone);
  if (err == E_OK)
    err = put(o, ace4Deny, 0, true, denyOf(otherAllow, false), ace4WhoEveryone);
  return err;
}

}  // namespace

uint32_t perm_to_v4mask(uint32_t perm, bool isDir)
{
  uint32_t m = 0x20000 | 0x100000;
  if (perm & permRead)
    m |= 0x1;
  if (perm & permWrite)
    m |= isDir ? 0x46 : 0x6;
  if (perm & permExec)
    m |= 0x20;
  if (perm & permControl)
    m |= 0x40000;
  return m;
}

Errno classicToNFSv4(uint32_t mode, const AclLocalEndian *accessP, const AclLocalEndian *defaultP, char *outP,
                     uint32_t outSize, uint32_t *neededP)
{
  const bool isDir = (mode & S_IFMT) == S_IFDIR;
  ClassicSet access, inherit;
  Errno err = splitSet(mode, accessP, &access);
  if (err != E_OK)
    return err;
  const bool withDefault = isDir && defaultP != nullptr;
  // The default ACL's base entries are those its own mode word keeps,
  // which is what new files beneath inherit, not the directory's mode.
  if (withDefault && defaultP->isValid() && defaultP->aclVersion() == aclVersionPosix)
    err = splitSet((mode & ~0777u) | (defaultP->u32(aclOffMode) & 0777u), defaultP, &inherit);
  else if (withDefault)
    err = E_INVAL;
  if (err != E_OK)
    return err;
  const uint64_t n = entryCount(access) + (withDefault ? entryCount(inherit) : 0);
  const uint64_t size = aclXferHeader + n * aclXferEntry;
  if (size > aclMaxImage)
    return E_INVAL;
  *neededP = static_cast<uint32_t>(size);
  if (outP == nullptr || outSize < size)
    return E_NOSPC;
  const uint32_t len = static_cast<uint32_t>(size);
  memcpy(outP + aclOffLength, &len, sizeof len);
  const uint16_t version = aclVersionNFSv4;
  memcpy(outP + aclOffVersion, &version, sizeof version);
  outP[aclOffKind] = static_cast<char>(aclTypeInternalNFSv4);
  Out o = {outP, aclXferHeader, len, isDir, 0};
  err = ProcessACL1(&o, access);
  if (err == E_OK && withDefault)
  {
    o.flags = defaultFlags;
    err = ProcessACL1(&o, inherit);
  }
  return err == E_OK && o.used == len ? E_OK : E_INVAL;
}

namespace {

bool shownOn(const AclLocalEndian &acl, uint32_t off, bool isDir)
{
  const uint32_t flags = acl.aceFlags(off), iflags = acl.aceIFlags(off);
  if (isDir)
    return !((iflags & ace4INotDirs) != 0 && (flags & ace4FlagFileInherit) == 0);
  return (iflags & ace4INotFiles) == 0 && (flags & ace4FlagInheritOnly) == 0;
}

}  // namespace

Errno storedNFSv4ToXfer(const AclLocalEndian &acl, bool isDir, char *outP, uint32_t outSize, uint32_t *neededP)
{
  if (!acl.isValid() || acl.aclVersion() != aclVersionNFSv4 || (acl.aclLength() - aclHeaderV4) % ace4Len != 0 ||
      acl.checkEntries() != E_OK)
    return E_VALIDATE;
  const uint32_t len = acl.aclLength();
  uint32_t shown = 0;
  for (uint32_t off = aclHeaderV4; off < len; off += ace4Len)
    shown += shownOn(acl, off, isDir) ? 1 : 0;
  const uint32_t size = aclXferHeader + aclXferEntry * shown;
  *neededP = size;
  if (outP == nullptr || outSize < size)
    return E_NOSPC;
  memcpy(outP + aclOffLength, &size, sizeof size);
  const uint16_t version = aclVersionNFSv4;
  memcpy(outP + aclOffVersion, &version, sizeof version);
  outP[aclOffKind] = static_cast<char>(aclTypeInternalNFSv4);
  uint32_t at = aclXferHeader;
  for (uint32_t off = aclHeaderV4; off < len; off += ace4Len)
  {
    if (!shownOn(acl, off, isDir))
      continue;
    const kova_ace_v4 a = {acl.aceType(off), acl.aceFlags(off) & 0x7b, acl.aceIFlags(off), acl.aceMask(off),
                           acl.aceWho(off)};
    memcpy(outP + at, &a, sizeof a);
    at += aclXferEntry;
  }
  return E_OK;
}
