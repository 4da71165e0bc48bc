// The namespace checks of the takeover completion of fileset changes:
// whether an inode is a fileset's root directory, and what its ".."
// names (FilesetRootCheckCalls.h).
#include <errno.h>

#include "qx/fs/FSOperation.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/FilesetRootCheckCalls.h"
#include "qx/fs/NamespaceOps.h"
#include "qx/fs/OpenFile.h"

namespace {

// The file locked ro and its inode read; is-root 1 when it is a fileset
// root that carries the fileset's id.  A number no inode can have, like
// a free inode, is no such inode (2).
Errno checkRootInoOfFileLayer(StripeGroup *sgP, int filesetId, int rootInode, int *isRootP)
{
  *isRootP = 0;
  if (rootInode < 0 || filesetId < 0)
    return E_NOENT;
  FSOperation op;
  OpenFile *ofP = nullptr;
  Errno err = op.createLockedFile(sgP, FileUID::anyGeneration(rootInode, 0, filesetId), 0, lm_ro, &ofP, nullptr, 0);
  if (err == E_OK)
    err = ofP->metadata.getInode(GenNum(0xFFFFFFFFu), 0, nullptr);
  if (err == E_OK)
    *isRootP = ofP->metadata.isFilesetRoot() && ofP->metadata.getFilesetId() == filesetId ? 1 : 0;
  op.relAllLocks();
  return err;
}

Errno lookupDotDotOfFileLayer(StripeGroup *sgP, int filesetId, int dirInode, int *inodeP)
{
  *inodeP = -1;
  FileUID found;
  Errno err = lookupFile(FileUID::anyGeneration(dirInode, 0, filesetId), "..", sgP, &found);
  if (err == E_OK)
    *inodeP = found.inodeNum;
  return err;
}

}  // namespace

void installFilesetRootChecks()
{
  filesetRootChecks.checkRootIno = checkRootInoOfFileLayer;
  filesetRootChecks.lookupDotDot = lookupDotDotOfFileLayer;
}
