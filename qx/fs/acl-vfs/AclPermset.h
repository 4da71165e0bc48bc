// Permission sets (the six rights of one class of users as ACL entries
// store them) and group membership, shared by the daemon's and the
// module's access checks.
#ifndef QX_FS_ACLVFS_ACLPERMSET_H
#define QX_FS_ACLVFS_ACLPERMSET_H

#include <stdint.h>

struct ext_cred_t;

// Class of a permission set: the shift of its bits in the mode word.
enum PermClass : int
{
  PERM_OWNER = 6,
  PERM_GROUP = 3,
  PERM_OTHER = 0,
};

// The rights: x 1, w 2, r 4, c 8 (the owner always holds it), insert 16
// and delete 32 (the directory rights that write implies).
constexpr uint32_t permExec = 0x01;
constexpr uint32_t permWrite = 0x02;
constexpr uint32_t permRead = 0x04;
constexpr uint32_t permControl = 0x08;
constexpr uint32_t permDirRights = 0x30;
constexpr uint32_t permAll = 0x3F;

// The permission set of a class from the mode and the extended mode bits.
uint32_t modeToPermset(uint32_t mode, uint32_t extBits, PermClass cls);
// Adds a permission set to a class of the mode and the extended bits.
void permsetToMode(uint32_t permset, uint32_t *modeP, uint32_t *extBitsP, PermClass cls);
// A set holding write on a directory also holds insert and delete.
inline uint32_t expandForDir(uint32_t permset, bool isDir)
{
  return isDir && (permset & permWrite) != 0 ? permset | permDirRights : permset;
}

// Whether the credential's groups (primary and supplementary, however
// many) hold gid.  The groups are read one by one from the caller's
// buffer, which may be longer than the record's own array.
bool isGroupMember(const ext_cred_t *credP, uint32_t gid);

#endif
