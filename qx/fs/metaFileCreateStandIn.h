// STAND-IN for creating and deleting a reserved metadata file on a mounted
// file system, which need `PVXCreateMetaFile` (a new inode through an open
// instance, then the instance closed and the file taken out of the
// open-file cache) and the deletion of an inode through an operation
// context.  Neither is built yet: both answer "not supported" (ENOSYS) and
// leave a trace record.  Tests put their own in the seam.
#ifndef QX_FS_METAFILECREATESTANDIN_H
#define QX_FS_METAFILECREATESTANDIN_H

#include "qx/classes/basic/Errno.h"

class StripeGroup;

struct FilesetFileSeam
{
  // `PVXCreateMetaFile`: the new inode.
  Errno (*createMetaFile)(StripeGroup *sgP, int *inodeP);
  // Frees the inode and its blocks.
  Errno (*deleteMetaFile)(StripeGroup *sgP, int inodeNum);
};
extern FilesetFileSeam filesetFileSeam;
// Puts the defaults back.
void resetFilesetFileSeam();

#endif
