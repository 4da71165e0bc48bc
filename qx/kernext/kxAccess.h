// The module's access check on nodes (slot 31) and the mode-bit check the
// lookup, open and attribute paths share.
#ifndef QX_KERNEXT_KXACCESS_H
#define QX_KERNEXT_KXACCESS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/acl-vfs/AclPermset.h"

class KernelOperation;
class kovaNode_t;
struct ext_cred_t;
struct kovaVfsData_t;

// What an access or ownership check refuses with: the caller is not the
// owner the change needs (1), or its bits do not allow the access (13).
const Errno E_NOT_PERMITTED = 1;
const Errno E_NO_ACCESS = 13;

// Access wants: read 4, write 2, execute or search 1, and 8 (the owner's
// right to change the mode); 0x10 and 0x20 add and delete a directory
// entry.
constexpr int kAccessWantMask = 0x3F;

// Mode-bit check of `amode` for the credential against a file of this
// mode (with its format bits), owner and group.  The superuser passes,
// except that an owner's missing bits still refuse a non-root owner.  The
// credential carries `ngroups` groups after its fixed part (may be more
// than the record's own 32: the caller's buffer is 12 + 4 x ngroups
// bytes).  0, 13 refused, 22 for bits outside the wants or no credential.
[[nodiscard]] Errno IaccessNoAcl(KernelOperation *kopP, uint32_t mode, uint32_t ownerUid, uint32_t ownerGid, int amode,
                                 const ext_cred_t *credP);

// Slot 31: may the credential access the node as the bits (read 4, write
// 2, execute 1, 8) ask.  A host error number: 0, 13, 22 bad bits or a
// `who` other than 0, 30 write on a read-only mount or the snapshot link
// directory, "not supported" for a file whose access an ACL decides.
int kovaAccess(kovaVfsData_t *vfsP, kovaNode_t *nodeP, int amode, int who, const ext_cred_t *credP);

#endif
