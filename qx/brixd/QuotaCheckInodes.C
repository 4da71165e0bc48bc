// The offline quota check's reader of inode images (QuotaInodeReader.h):
// the file system check's inode cache, read-only, over the inode file the
// check opened.
#include <new>

#include "qx/fs/quota/QuotaInodeReader.h"
#include "qx/pfsck/InodeCache.h"

namespace {

void *openInodeCache(StripeGroup *sgP, LLOpenFile *fileP, Errno *errP)
{
  *errP = E_OK;
  auto *cacheP = new (std::nothrow) InodeCache(nullptr, sgP, fileP, 1, errP);
  if (cacheP == nullptr)
  {
    *errP = E_NOMEM;
    return nullptr;
  }
  if (*errP != E_OK)
  {
    delete cacheP;
    return nullptr;
  }
  return cacheP;
}

const Inode *getCachedInode(void *readerP, int ino, Errno *errP)
{
  *errP = E_OK;
  const Inode *inodeP = static_cast<InodeCache *>(readerP)->getInode(ino, 0, 0, errP);
  if (inodeP != nullptr && *errP == E_BAD_REPLICA_SKIPPED)
    *errP = E_OK;
  return inodeP;
}

void closeInodeCache(void *readerP)
{
  delete static_cast<InodeCache *>(readerP);
}

bool installQuotaInodeReader()
{
  quotaInodeReader = QuotaInodeReader{openInodeCache, getCachedInode, closeInodeCache};
  return true;
}

const bool installed = installQuotaInodeReader();

}  // namespace
