// What the format fills two of its reserved files with: the root
// directory's first block and the ACL data file's first block.
#ifndef QX_FS_FORMATFILES_H
#define QX_FS_FORMATFILES_H

#include "qx/classes/basic/Errno.h"

class Buffer;
class LLOpenFile;
class StripeGroup;

const int INODENUM_ACLDATA_FILE = 4;
const int INODENUM_XATTR_FILE = 5;

// Builds the root directory's first block in bufP (at least one block of
// the file) and appends it to the new root directory file: an empty
// directory whose ".." names the root itself.  No log record.
[[nodiscard]] Errno PVXInitRootDir(StripeGroup *sgP, LLOpenFile &f, Buffer *bufP);

#include "qx/fs/acl/AclDataFile.h"

#endif
