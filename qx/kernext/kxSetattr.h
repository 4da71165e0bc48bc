// The module's attribute change of a node (slot 19): the mode, and the
// owner when the file system keeps no quotas, are changed in the kernel
// on the cached inode under the exclusive inode lock; times are set in the
// kernel as well (kPVXSettime); a size change goes to the daemon.
#ifndef QX_KERNEXT_KXSETATTR_H
#define QX_KERNEXT_KXSETATTR_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/cxi/cxi.h"
#include "qx/kernext/records/kxSetattrKinds.h"

class KernelOperation;
class kovaNode_t;
struct FileUID;
struct ext_cred_t;
struct kovaVfsData_t;

// Sets the file's times as the command (4, 8 or 16) asks, under its xw
// inode lock; the node (when given) is told the new times.  1 for a file
// of a snapshot, for explicit times (4) set by a caller who is neither the
// superuser nor the owner, and for 8 without write access; 13 for 16
// without write access; 22 for another command, a change time with 4 or
// no credential.
[[nodiscard]] Errno kPVXSettime(KernelOperation *kopP, kovaVfsData_t *vfsP, const FileUID &fileId, int cmd,
                                const cxiTimeStruc_t *atimeP, const cxiTimeStruc_t *mtimeP,
                                const cxiTimeStruc_t *ctimeP, const ext_cred_t *credP, kovaNode_t *nodeP);

// Slot 19: a host error number.  30 for a node of a snapshot, 22 for
// another type or a mode change's v2 other than 0 and SETATTR_DROP_SETIDS
// (or that drop naming other bits), 1 for a change the caller may not
// make.
int kovaSetattr(kovaVfsData_t *vfsP, kovaNode_t *nodeP, int type, long v1, long v2, long v3,
                const ext_cred_t *credP);

#endif
