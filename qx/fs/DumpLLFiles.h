// The dump of the reserved files of every file system: per stripe group a
// header, the inode file and the two allocation map files when the file
// system is open here, then the snapshots' files.
#ifndef QX_FS_DUMPLLFILES_H
#define QX_FS_DUMPLLFILES_H

void PVXDumpLLFiles();

#endif
