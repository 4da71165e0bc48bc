// `kova_stat` of the user library: stat(2) of a path that lies in a
// mounted Kova file system, whose inode numbers are the file system's own
// (the mount answers with them).  A path on any other file system is
// refused: its inode number would name nothing in a Kova file system.
#ifndef QX_CFGMGR_KOVASTAT_H
#define QX_CFGMGR_KOVASTAT_H

#include <sys/stat.h>

// 0, or -1 with errno set: stat(2)'s, or EINVAL for a path that is not in
// a Kova mount.
int kova_stat(const char *path, struct stat *stP);

// Whether a mount table line in /proc/PID/mountinfo form is of a Kova
// mount with the device number dev.
bool kovaMountLineMatches(const char *line, unsigned long long dev);

#endif
