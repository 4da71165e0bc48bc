// The upgrade to fileset metadata and its undo (see FilesetUpgrade.h).
#include "qx/fs/FilesetUpgrade.h"

#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/fs/FSOpen.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/FilesetFile.h"
#include "qx/fs/alloc/FsBlockAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

Errno PVXUpgradeToFilesets(StripeGroup *sgP, int *newInodeP, int msgDest)
{
  *newInodeP = -1;
  Errno err = E_OK;
  if (sgP->fsP.isNull())
  {
    err = PVXOpenFS(sgP, OpenForMgmnt, 0, msgDest);
    if (err != E_OK)
      return err;
  }
  err = SGMgrData::waitRecovered(sgP);
  if (err != E_OK)
    return err;
  if (sgP->sgDesc.filesetMetadataFileInode != -1)
    return E_OK;
  FileSystem *fsP = sgP->fsP.get();
  if (fsP == nullptr)
    return E_NOTREADY;
  int inodeNum = -1;
  err = CreateFilesetMetadataFile(sgP, getAllocP(sgP), &inodeNum);
  if (err != E_OK)
    return err;
  *newInodeP = inodeNum;
  err = FilesetMetadata::openFilesetMetadata(sgP, fsP->inodeFileP, 1, inodeNum);
  if (err != E_OK)
  {
    Errno delErr = DeleteFilesetMetadataFile(sgP, inodeNum);
    TRACE_X(TRACE_fs, 1, 0x32101105, "PVXUpgradeToFilesets: open of inode %d err %d, delete err %d\n", inodeNum,
            err, delErr);
  }
  return err;
}

Errno PVXUnupgradeToFilesets(StripeGroup *sgP, int inodeNum)
{
  Errno err = E_OK;
  if (inodeNum != -1)
    err = DeleteFilesetMetadataFile(sgP, inodeNum);
  FilesetMetadata::closeFilesetMetadata(sgP);
  return err;
}
