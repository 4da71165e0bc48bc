// The ACL data file of a file system (reserved inode 4): every access
// control list its files use, stored once each.  So far the format of a
// new file's first block; the records are read and written through
// AclBlock.h.
#ifndef QX_FS_ACL_ACLDATAFILE_H
#define QX_FS_ACL_ACLDATAFILE_H

#include "qx/classes/basic/Errno.h"

class Buffer;
class LLOpenFile;
class StripeGroup;

class AclDataFile
{
 public:
  // Formats block 0 of a new ACL data file (the header and one free run)
  // in the buffer and appends it to the file.  22 for a buffer smaller
  // than the file's block or a block too small for the header.
  [[nodiscard]] static Errno initFile(StripeGroup *sgP, LLOpenFile *fileP, Buffer *bufP);
};

#endif
