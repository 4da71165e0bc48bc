// An access control list as a caller hands it in to be stored (in
// memory, host byte order): a 32-byte header and its entries.  An NFSv4
// list (version 4) has entries of 24 bytes.  Daemon only.
#ifndef QX_FS_ACLIMAGE_H
#define QX_FS_ACLIMAGE_H

#include <stddef.h>
#include <stdint.h>

#include "qx/fs/acl-vfs/AclLocalEndian.h"

struct ACL
{
  uint32_t totalLen;  // bytes, the header included
  uint16_t version;   // 4: NFSv4; other values: POSIX
  uint8_t type;       // POSIX: 1 the access list, else the default list; 255 once stored
  uint8_t reserved7[17];
  uint32_t nEntries;
  uint32_t word28;
};
static_assert(sizeof(ACL) == 32);
static_assert(offsetof(ACL, version) == 4 && offsetof(ACL, type) == 6);
static_assert(offsetof(ACL, nEntries) == 24 && offsetof(ACL, word28) == 28);

// An NFSv4 entry (its fields as acl-vfs/AclLocalEndian.h lays them out).
struct AclEntryV4
{
  uint16_t len;
  uint16_t type;    // AclEntryType
  uint32_t flags;   // NFSv4 flags: inheritance, identifier is a group
  uint32_t iflags;  // internal: special identity, not for files, not for directories
  uint32_t mask;    // NFSv4 access mask
  uint32_t who;
  uint32_t last;
};
static_assert(sizeof(AclEntryV4) == ace4Len);
static_assert(offsetof(AclEntryV4, type) == ace4OffType && offsetof(AclEntryV4, flags) == ace4OffFlags);
static_assert(offsetof(AclEntryV4, iflags) == ace4OffIFlags && offsetof(AclEntryV4, mask) == ace4OffMask);
static_assert(offsetof(AclEntryV4, who) == ace4OffWho && offsetof(AclEntryV4, last) == 20);

enum AclEntryType : uint16_t
{
  AclAllow = ace4Allow,
  AclDeny = ace4Deny,
  AclAudit = ace4Audit,
  AclAlarm = ace4Alarm,
};
const uint16_t AclVersionNFSv4 = aclVersionNFSv4;
const uint8_t AclTypeStored = 255;
const uint8_t AclTypePosixAccess = 1;
// Inheritance flags of an NFSv4 entry.
const uint32_t AclFileInherit = ace4FlagFileInherit;
const uint32_t AclDirInherit = ace4FlagDirInherit;
const uint32_t AclInheritOnly = ace4FlagInheritOnly;
// Internal flags of an inherited entry: not for files, not for directories.
const uint32_t AclNotForFiles = ace4INotFiles;
const uint32_t AclNotForDirs = ace4INotDirs;

#endif
