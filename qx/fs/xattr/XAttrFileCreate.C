// Making the extended-attribute file of a file system that has none
// (XAttr.h): a reserved metadata file whose blocks hold at least 16384
// bytes.
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/fs/FSOpen.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/MetaFileCreate.h"
#include "qx/fs/PVXFormat.h"
#include "qx/fs/xattr/XAttr.h"
#include "qx/fs/xvfsHandlers.h"
#include "qx/stripe/StripeGroup.h"

Errno PVXCreateXAttrFile(StripeGroup *sgP, int32_t *inodeP)
{
  *inodeP = -1;
  SGMgrData *mP = SGMgrData::of(sgP);
  if ((mP == nullptr || !mP->isSGMgr()) && !sgP->isPanicked())
    return E_NOT_MANAGER;
  if (sgP->sgDesc.xAttrFileInode >= 0)
  {
    *inodeP = sgP->sgDesc.xAttrFileInode;
    return E_OK;
  }
  Errno err = E_OK;
  if (sgP->fsP.isNull())
  {
    err = PVXOpenFS(sgP, OpenForMgmnt, 0, -1);
    if (err != E_OK)
      return err;
  }
  // The smallest multiple of the subblock that holds a whole block's
  // entries; the largest a file's block may have when none does.
  int subblocks = 0;
  if (xattrFileBlockSubblocks(sgP->sgDesc.subblockSize, &subblocks) != E_OK)
    subblocks = 128;
  FileUID id;
  OpenInstance *oiP = nullptr;
  err = PVXCreateMetaFile(sgP, -1, subblocks, &id, &oiP);
  if (err != E_OK)
    return err;
  err = PVXClose(oiP, 0);
  if (err != E_OK)
    return err;
  *inodeP = id.inodeNum;
  return E_OK;
}
