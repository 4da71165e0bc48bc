// STAND-IN for the ACL data file's own format of its first block (a
// header, then free-space records over the rest of the block), which
// comes with access control lists.  The format must finish for the new
// file system to exist at all, so this one does not answer "not
// supported": it appends one zeroed block, and nothing reads the file
// until access control lists are built (the open that would read it is
// not built either).
#ifndef QX_FS_ACLDATAFILESTANDIN_H
#define QX_FS_ACLDATAFILESTANDIN_H

#include "qx/classes/basic/Errno.h"

class Buffer;
class LLOpenFile;
class StripeGroup;

class AclDataFile
{
 public:
  [[nodiscard]] static Errno initFile(StripeGroup *sgP, LLOpenFile *fileP, Buffer *bufP);
};

#endif
