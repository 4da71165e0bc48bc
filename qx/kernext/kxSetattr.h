// The module's attribute change of a node (slot 19): the mode, and the
// owner when the file system keeps no quotas, are changed in the kernel
// on the cached inode under the exclusive inode lock; times are set in the
// kernel as well (kPVXSettime); a size change goes to the daemon.
#ifndef QX_KERNEXT_KXSETATTR_H
#define QX_KERNEXT_KXSETATTR_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/cxi/cxi.h"

class KernelOperation;
class kovaNode_t;
struct FileUID;
struct ext_cred_t;
struct kovaVfsData_t;

// Kinds of change (slot 19's third argument), the time kinds also the
// command bits of kPVXSettime.
enum : int
{
  SETATTR_MODE = 1,       // v1: the new mode (its low 12 bits); v2 below
  SETATTR_OWNER = 2,      // v1: flags (below), v2: uid, v3: gid
  SETATTR_TIMES = 4,      // v1, v2: access and modification time (null: kept)
  SETATTR_STIME = 8,      // v1, v2, v3: access, modification and change time
  SETATTR_TIMES_NOW = 16, // all three times now
  SETATTR_SIZE = 32,      // v1: points to the new 64-bit size
};
// Flags of an owner change: the owner, the group left as it is.
const int SETATTR_KEEP_UID = 0x4;
const int SETATTR_KEEP_GID = 0x20;
// v2 of a mode change that is the drop of set-user-id and set-group-id
// a write or a size change of a caller without the right to keep them
// brings: v1 names the bits to clear (others in it are refused with 22).
// The writer's right to write was checked with the write itself, so no
// owner is needed; a regular file loses the bits it has of those named,
// set-group-id only while the group may execute the file (without that
// bit it marks mandatory locking, not a privilege).  Nothing changes,
// the change time neither, when the file has none of them.
const long SETATTR_DROP_SETIDS = 0x1;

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
