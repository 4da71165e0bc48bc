// STAND-IN until the user library exists: `kova_stat`, the stat of a path
// in a mounted file system with the file system's own inode number.  No
// file system can be mounted yet, and the host's stat(2) would give the
// host's inode numbers: it answers -1 with errno ENOSYS and leaves a trace
// record (class cmd, level 1).
#ifndef QX_CFGMGR_KOVASTATSTANDIN_H
#define QX_CFGMGR_KOVASTATSTANDIN_H

#include <sys/stat.h>

// 0, or -1 with errno set.
int kova_stat(const char *path, struct stat *stP);

#endif
