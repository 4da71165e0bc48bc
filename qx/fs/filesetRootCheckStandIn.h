// STAND-IN for what the takeover completion of fileset changes asks of the
// namespace: whether an inode is the root directory of a fileset (a file
// locked and its inode read within an operation context) and the inode
// that ".." names in a directory (a directory lookup).  Neither operation
// contexts nor directory lookups are built yet: both answer "not
// supported" (ENOSYS) and leave a trace record.  Tests put their own in
// the seam.
#ifndef QX_FS_FILESETROOTCHECKSTANDIN_H
#define QX_FS_FILESETROOTCHECKSTANDIN_H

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

#endif
