// What the takeover completion of fileset changes asks of the namespace:
// whether an inode is the root directory of a fileset (the file locked
// and its inode read within an operation context) and the inode that
// ".." names in a directory (a directory lookup).  Both live in the file
// layer above the fileset metadata, which installs them when it starts
// (installFilesetRootChecks); in a program without that layer they answer
// "not supported" (ENOSYS) and leave a trace record.  Tests put their own
// in the calls.
#ifndef QX_FS_FILESETROOTCHECKCALLS_H
#define QX_FS_FILESETROOTCHECKCALLS_H

#include "qx/classes/basic/Errno.h"

class StripeGroup;

struct FilesetRootChecks
{
  // `checkFilesetRootIno`: *isRootP 1 when the inode is a fileset root
  // carrying the fileset id; no such inode counts as 0 with success.
  Errno (*checkRootIno)(StripeGroup *sgP, int filesetId, int rootInode, int *isRootP);
  // `lookupFile` of ".." in the directory: the inode it names.
  Errno (*lookupDotDot)(StripeGroup *sgP, int filesetId, int dirInode, int *inodeP);
};
extern FilesetRootChecks filesetRootChecks;
// Puts the defaults back.
void resetFilesetRootChecks();
// The file layer's own checks (FilesetRootChecks.C), set into
// filesetRootChecks when the file layer starts.
void installFilesetRootChecks();
// `markRootDirAsFilesetRoot` (FilesetRootChecks.C): the root directory's
// fileset-root flag set and its inode written, unless it is set already;
// the first error of the lock, the inode read and the write.
[[nodiscard]] Errno markRootDirAsFilesetRoot(StripeGroup *sgP);

#endif
