// The daemon's own lookup of a name in a directory (NamespaceOps.h).
#include <errno.h>

#include "qx/fs/DirFileCached.h"
#include "qx/fs/Direct.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/NamespaceOps.h"
#include "qx/fs/OpenFile.h"

Errno lookupFile(const FileUID &dirId, const char *name, StripeGroup *sgP, FileUID *uidP)
{
  // "." and ".." are names the daemon's callers look up on purpose.
  if (name == nullptr || name[0] == 0)
    return E_INVAL;
  if (__builtin_strnlen(name, MAX_DIR_NAME + 1) > static_cast<size_t>(MAX_DIR_NAME))
    return KovaErrno(ENAMETOOLONG);
  FSOperation op;
  OpenFile *ofP = nullptr;
  Errno err = op.createLockedFile(sgP, dirId, 0, lm_xw, &ofP, nullptr, 0);
  if (err != E_OK)
    return err;
  err = ofP->metadata.getInode(GenNum(0xFFFFFFFFu), 0, nullptr);
  FileUID found;
  if (err == E_OK)
  {
    CachedDirFile df(&op);
    DirOp dop(&df);
    uint32_t fold = foldName(name);
    int needed = op.lockmode;
    int64_t b = -1;
    err = dop.accessHashBucket(fold, &b, &needed);
    if (err == E_OK)
      err = dop.lookupDirEntry(name, fold, b, &found, &needed, nullptr);
    dop.releaseAll();
  }
  op.relAllLocks();
  if (err == E_OK)
    *uidP = found;
  return err;
}
