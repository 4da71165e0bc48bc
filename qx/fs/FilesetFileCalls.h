// What creating and deleting the fileset metadata file on a mounted file
// system ask of the file layer above the fileset metadata: a new reserved
// inode through `PVXCreateMetaFile` (its instance closed and the file
// taken out of the open-file cache), and the deletion of an inode through
// an operation context.  The file layer installs both when its handlers
// are registered (installFilesetFileCalls); in a program without that
// layer they answer "not supported" (ENOSYS) and leave a trace record.
// Tests put their own in the calls.
#ifndef QX_FS_FILESETFILECALLS_H
#define QX_FS_FILESETFILECALLS_H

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
// The file layer's own (FilesetFileOps.C), set into filesetFileSeam when
// the file layer's handlers are registered.
void installFilesetFileCalls();

#endif
