// What the module's fetch of an inode (the inode lock object of a file)
// is for, which the daemon reads from the fetch's request: the module's
// own use of a file (opened, looked up, by handle), or its reader of a
// file's extended attributes, which alone may have the attribute file of
// the file system or of a snapshot.  Our own module is the only sender.
#ifndef QX_FS_FETCH_VFS_INODEFETCH_H
#define QX_FS_FETCH_VFS_INODEFETCH_H

#include <stdint.h>

enum InodeFetchPurpose : uint8_t
{
  kFetchForFile = 0,
  kFetchForAttrReader = 1,
};

#endif
