// The fatal assertion of code built into both the daemon and the module:
// the module's report in the module, the error log's in the daemon.
#ifndef QX_FS_METADATA_VFS_VFSASSERT_H
#define QX_FS_METADATA_VFS_VFSASSERT_H

#ifdef KOVA_KERNEL
#define VFS_ASSERT(expr, text)                               \
  do                                                         \
  {                                                          \
    if (!(expr))                                             \
      kAssertFailed("qx/fs/metadata-vfs", __LINE__, text);   \
  } while (0)
#else
#include "qx/classes/basic/logAssert.h"
#define VFS_ASSERT(expr, text) LOGASSERT_TEXT(expr, text)
#endif

#endif
