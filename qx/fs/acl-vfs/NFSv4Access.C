// The evaluation of NFSv4 ACLs (NFSv4Access.h).
#include "qx/fs/acl-vfs/NFSv4Access.h"

#include <errno.h>
#include <sys/stat.h>

#include "qx/fs/acl-vfs/AclLocalEndian.h"
#include "qx/fs/acl-vfs/AclPermset.h"
#include "qx/tasking/MBRemapParms.h"

namespace {

bool ACE4_Matches(const AclLocalEndian &acl, uint32_t off, const ext_cred_t *credP, bool isOwner, bool inOwningGroup)
{
  const uint32_t who = acl.aceWho(off);
  if ((acl.aceIFlags(off) & ace4ISpecial) != 0)
    return who == ace4WhoOwner ? isOwner : who == ace4WhoGroup ? inOwningGroup : who == ace4WhoEveryone;
  if ((acl.aceFlags(off) & ace4FlagGroup) != 0)
    return isGroupMember(credP, who);
  return credP->uid == who;
}

// Whether the entry concerns an object of this kind at all.
bool aceForObject(const AclLocalEndian &acl, uint32_t off, bool isDir)
{
  if ((acl.aceFlags(off) & ace4FlagInheritOnly) != 0)
    return false;
  return (acl.aceIFlags(off) & (isDir ? ace4INotDirs : ace4INotFiles)) == 0;
}

bool wholeNFSv4(const AclLocalEndian &acl)
{
  return acl.isValid() && acl.aclVersion() == aclVersionNFSv4 && acl.checkEntries() == E_OK;
}

// The mode bits of one special identity's entry.
uint32_t aceModeBits(uint32_t mask, uint32_t who, int flags)
{
  uint32_t rwx = 0;
  if (mask & 0x1)
    rwx |= 4;
  if (mask & (0x2 | 0x4))
    rwx |= 2;
  if (mask & 0x20)
    rwx |= 1;
  uint32_t bits = who == ace4WhoOwner ? rwx << 6 : who == ace4WhoGroup ? rwx << 3 : who == ace4WhoEveryone ? rwx : 0;
  if (flags & nfs4WidenEveryone)
  {
    bits |= (bits & 07) << 3 | (bits & 07) << 6;
    if (flags & nfs4WidenGroup)
      bits |= (bits & 070) << 3;
  }
  return bits;
}

}  // namespace

bool isAceApplicable(const AclLocalEndian &acl, uint32_t off, const ext_cred_t *credP, bool isDir, bool isOwner,
                     bool inOwningGroup)
{
  return aceForObject(acl, off, isDir) && ACE4_Matches(acl, off, credP, isOwner, inOwningGroup);
}

Errno NFSv4_iaccess(uint64_t, int64_t, uint32_t mask, const AclLocalEndian &acl, uint32_t ownerUid, uint32_t ownerGid,
                    bool isDir, const ext_cred_t *credP)
{
  const bool isOwner = credP->uid == ownerUid;
  const bool inOwningGroup = isGroupMember(credP, ownerGid);
  uint32_t remaining = isOwner ? mask & ~nfs4OwnerAlways : mask;
  if (mask == 0)
    return E_OK;
  if (!acl.isValid() || acl.aclVersion() != aclVersionNFSv4)
    return E_INVAL;
  // A damaged image is refused whoever asks: the walk below relies on
  // whole entries.
  if (acl.checkEntries() != E_OK)
    return E_VALIDATE;
  if (credP->uid == 0)
    remaining = 0;
  const uint32_t len = acl.aclLength();
  for (uint32_t off = acl.firstEntry(); off < len && remaining != 0; off += acl.entryLength(off))
  {
    const uint16_t type = acl.aceType(off);
    if (type == ace4Audit || type == ace4Alarm)
      continue;
    if (type != ace4Allow && type != ace4Deny)
      return E_VALIDATE;
    if (!isAceApplicable(acl, off, credP, isDir, isOwner, inOwningGroup))
      continue;
    if (type == ace4Deny && (acl.aceMask(off) & remaining) != 0)
      break;
    if (type == ace4Allow)
      remaining &= ~acl.aceMask(off);
  }
  const uint32_t aa = acl.v4aaListOffset();
  if (aa != 0 && aa < len)
    return E_VALIDATE;
  return remaining != 0 ? KovaErrno(EACCES) : E_OK;
}

uint32_t NFSv4_getMode(const AclLocalEndian &acl, uint32_t mode, int flags)
{
  if (!wholeNFSv4(acl))
    return mode;
  const bool isDir = (mode & S_IFMT) == S_IFDIR;
  uint32_t result = mode & ~0777u;
  uint32_t undecided = 0777;
  const uint32_t len = acl.aclLength();
  for (uint32_t off = acl.firstEntry(); off < len && undecided != 0; off += acl.entryLength(off))
  {
    const uint16_t type = acl.aceType(off);
    if ((acl.aceIFlags(off) & ace4ISpecial) == 0 || !aceForObject(acl, off, isDir) ||
        (type != ace4Allow && type != ace4Deny))
      continue;
    const uint32_t bits = aceModeBits(acl.aceMask(off), acl.aceWho(off), flags) & undecided;
    if (type == ace4Allow)
      result |= bits;
    undecided &= ~bits;
  }
  return result;
}
