// The lock-object types of the open file (object class 2) and their token
// callbacks: the inode's change-token and revoke, the metanode's and
// DMAPI token's revokes, the SMB open and oplock objects' revokes, and
// the metanode token's calls of the open file.  The file-system layer's
// global state registers them when it is made.
#ifndef QX_FS_OPENFILEOBJTYPES_H
#define QX_FS_OPENFILEOBJTYPES_H

#include "qx/classes/basic/Errno.h"

// Registers the lock-object types of class 2 with their callbacks; the
// first refusal of the lock manager or the module, if any.
[[nodiscard]] Errno registerOpenFileObjTypes();

#endif
