// Creating and deleting the fileset metadata file on a mounted file system
// through the file layer (FilesetFileCalls.h).
#include <stdio.h>

#include "qx/fs/FSOperation.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/FilesetFileCalls.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/MetaFileCreate.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/xvfsHandlers.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

namespace {

// The reserved file's inode: removed with its blocks as the last close of
// a file without links removes it.  22 for an inode that is not one of the
// file system's own reserved files (a user's file is never deleted here);
// the open's errors.
Errno deleteFilesetFileOfFileLayer(StripeGroup *sgP, int inodeNum)
{
  if (inodeNum < 0)
    return E_INVAL;
  return PVXDeleteMetaFile(sgP, FileUID::anyGeneration(inodeNum), INODE_RESERVED, -1);
}

// A new reserved file of the geometry the fileset file is formatted with;
// its instance closed and the file out of the open-file cache, so that the
// low-level file that formats it is the only one that names it.
Errno createFilesetFileOfFileLayer(StripeGroup *sgP, int *inodeP)
{
  *inodeP = -1;
  const StripeGroupDesc &d = sgP->sgDesc;
  const int spb = d.subblocksPerInodeBlock > 0 ? d.subblocksPerInodeBlock : d.subblocksPerFullBlock;
  FileUID id;
  OpenInstance *oiP = nullptr;
  Errno err = PVXCreateMetaFile(sgP, -1, spb, &id, &oiP);
  if (err != E_OK)
    return err;
  err = PVXCloseMetaFile(oiP);
  if (err != E_OK)
  {
    (void)deleteFilesetFileOfFileLayer(sgP, id.inodeNum);
    return err;
  }
  *inodeP = id.inodeNum;
  return E_OK;
}

}  // namespace

void installFilesetFileCalls()
{
  filesetFileSeam.createMetaFile = createFilesetFileOfFileLayer;
  filesetFileSeam.deleteMetaFile = deleteFilesetFileOfFileLayer;
}
