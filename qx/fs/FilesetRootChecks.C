// The namespace checks of the takeover completion of fileset changes:
// whether an inode is a fileset's root directory, and what its ".."
// names; and the mark of the root directory as the root fileset's root
// (FilesetRootCheckCalls.h).
#include <errno.h>

#include "qx/fs/FSOperation.h"
#include "qx/fs/FileFlush.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/FilesetRootCheckCalls.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/NamespaceOps.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/tm/Conflict.h"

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

Errno markRootDirAsFilesetRoot(StripeGroup *sgP)
{
  FileUID id;
  id.inodeNum = INODENUM_ROOT_DIR;
  id.gen = Be32(1);
  id.snapId = 0;
  id.filesetId = 0;
  FSOperation op;
  OpenFile *ofP = nullptr;
  Errno err = op.createLockedFile(sgP, id, 0, lm_xw, &ofP, nullptr, 0);
  if (err == E_OK)
    err = ofP->metadata.getInode(GenNum(1), 0, nullptr);
  // The inode is written by the file's metanode.
  if (err == E_OK && !mnodeStatusIs(ofP, MN_ACTIVE))
    (void)mnTryToBecomeMnode(ofP, lm_xw, 0);
  if (err == E_OK && !mnodeStatusIs(ofP, MN_ACTIVE))
    err = E_NO_MNODE;
  // The root directory counts as a fileset root whatever its flag says:
  // the flag itself is what is asked about here.
  if (err == E_OK && IB_filesetRoot.get(ofP->metadata.inode.hashBits) == 0)
  {
    IB_filesetRoot.set(ofP->metadata.inode.hashBits, 1);
    ofP->metadata.setInodeDirtyAndVerify(1);
    err = ofP->metadata.flushFile(0, WholeFileRange, nullptr, nullptr, nullptr);
  }
  op.relAllLocks();
  return err;
}
