// The evaluation of NFSv4 ACLs (entry types, flags and mask bits of NFS
// version 4): whether a credential gets the access it asks, and which mode
// bits an ACL implies.  Shared by the daemon and the module.
#ifndef QX_FS_ACLVFS_NFSV4ACCESS_H
#define QX_FS_ACLVFS_NFSV4ACCESS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class AclLocalEndian;
struct ext_cred_t;

// Mask bits the owner always holds: read and write the attributes and the
// ACL.
constexpr uint32_t nfs4OwnerAlways = 0x80 | 0x100 | 0x20000 | 0x40000;
// Widening of NFSv4_getMode: everyone's bits count for the group and the
// owner (2); with 8 as well, the group's bits count for the owner.
constexpr int nfs4WidenEveryone = 2;
constexpr int nfs4WidenGroup = 8;

// Whether the entry at off applies to the credential on this object.
bool isAceApplicable(const AclLocalEndian &acl, uint32_t off, const ext_cred_t *credP, bool isDir, bool isOwner,
                     bool inOwningGroup);

// 0 granted, 13 denied, 22 not a valid NFSv4 view, 214 a damaged image
// (an entry not whole, an unknown entry type, an audit/alarm list).  The
// object id and inode number are for the trace only.
[[nodiscard]] Errno NFSv4_iaccess(uint64_t objId, int64_t inodeNum, uint32_t mask, const AclLocalEndian &acl,
                                  uint32_t ownerUid, uint32_t ownerGid, bool isDir, const ext_cred_t *credP);

// The mode bits the ACL implies: mode's low nine bits replaced by what the
// first entry of a special identity naming each bit decides.  mode itself
// for a view that is not a whole NFSv4 image.
uint32_t NFSv4_getMode(const AclLocalEndian &acl, uint32_t mode, int flags);

#endif
