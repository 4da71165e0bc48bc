// The directory "lost+found" of a fileset's root (NamespaceOps.h).
#include <string.h>

#include "qx/fs/DirFileCached.h"
#include "qx/fs/Direct.h"
#include "qx/fs/NamespaceFrame.h"
#include "qx/fs/NamespaceOps.h"
#include "qx/fs/OpenFile.h"
#include "qx/tasking/MBRemapParms.h"

namespace {

const char lostAndFound[] = "lost+found";
// Owner 0, the owner's permissions alone.
const uint32_t lostAndFoundMode = 040700;
// The root's generation on file systems older than format 902.
const uint32_t oldRootGen = 0x1000000;

Errno lookupIn(FSOperation *opP, FileUID *uidP)
{
  CachedDirFile df(opP);
  DirOp dop(&df);
  const uint32_t fold = foldName(lostAndFound);
  int needed = opP->lockmode;
  int64_t b = -1;
  Errno err = dop.accessHashBucket(fold, &b, &needed);
  if (err == E_OK)
    err = dop.lookupDirEntry(lostAndFound, fold, b, uidP, &needed, nullptr);
  dop.releaseAll();
  return err;
}

}  // namespace

Errno findOrCreateLostAndFound(StripeGroup *sgP, int, FSOperation *opP, FileUID *idP)
{
  const int32_t expected = idP->inodeNum;
  const FileUID failed = FileUID::anyGeneration(-1, -1);
  OpenFile *ofP = opP->fsOfP;
  if (ofP == nullptr)
  {
    *idP = failed;
    return E_INVAL;
  }
  FileUID found;
  Errno err = lookupIn(opP, &found);
  if (err == E_OK)
  {
    if (expected > 0 && found.inodeNum != expected)
    {
      *idP = failed;
      return E_BADF;
    }
    *idP = found;
    return E_OK;
  }
  if (expected > 0)
  {
    *idP = failed;
    return err;
  }
  FileUID parent;
  parent.inodeNum = static_cast<int32_t>(ofP->getInodeNum());
  parent.gen = Be32(sgP->sgDesc.curFmtVersion < 902 ? oldRootGen : 0xFFFFFFFFu);
  parent.snapId = ofP->getSnapId();
  parent.filesetId = ofP->metadata.getFilesetId();
  const uint32_t parentGen = ofP->metadata.getGeneration().get();
  opP->relAllLocks();
  ext_cred_t root;
  memset(&root, 0, sizeof root);
  err = PVXMkdir(sgP, parent, lostAndFound, 1, lostAndFoundMode, 0, nullptr, nullptr, nullptr, &root, 0);
  if (err != E_OK)
  {
    *idP = failed;
    return err;
  }
  // The parent locked again as the caller held it, the same directory.
  parent.gen = Be32(parentGen);
  err = opP->createLockedFile(sgP, parent, 0, lm_xw, &ofP, nullptr, 0);
  if (err == E_OK)
    err = nsReadInode(ofP, parentGen, nsReadExactGen);
  if (err == E_OK)
    err = lookupIn(opP, &found);
  *idP = err == E_OK ? found : failed;
  return err;
}
