// The check's inode allocation segment cache (InodeSegmentCache.h).
#include "qx/pfsck/InodeSegmentCache.h"

#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/AllocSegment.h"
#include "qx/fs/alloci/InodeAllocRecord.h"
#include "qx/fs/alloci/InodeAllocSegment.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/pfsck/FsckBuffer.h"
#include "qx/pfsck/FsckGeometry.h"
#include "qx/stripe/StripeGroup.h"

int64_t InodeSegmentCache::maxCacheSize(const StripeGroup *sgP)
{
  return sgP->sgDesc.fullBlockSize;
}

InodeSegmentCache::InodeSegmentCache(StripeGroup *sgP_, LLOpenFile *inodeFileP, unsigned online,
                                     unsigned readOnly_, Errno *errP)
  : sgP(sgP_), readOnly(readOnly_ != 0)
{
  maxInodesPerSegment = ::getMaxInodesPerSegment(sgP, FsckInodeAllocMap);
  bufBytes = sgP->sgDesc.fullBlockSize;
  bufP = newFsckBuffer(bufBytes, btAllocSegment);
  if (bufP == nullptr)
  {
    *errP = E_NOMEM;
    return;
  }
  Errno err = E_OK;
  mapFileP = InodeToOpenFile(sgP, INODENUM_IALLOC_FILE, 0, 0, &err);
  if (mapFileP != nullptr)
  {
    *errP = E_OK;
    return;
  }
  if (online != 0 || inodeFileP == nullptr)
  {
    *errP = E_NOENT;
    return;
  }
  mapFileP = LLOpenFile::New(sgP, &err);
  if (mapFileP == nullptr)
  {
    *errP = err != E_OK ? err : E_NOMEM;
    return;
  }
  ownsMapFile = true;
  mapFileP->inode0FileP = inodeFileP;
  if (err == E_OK)
    err = mapFileP->open(INODENUM_IALLOC_FILE, 0, -1, nullptr);
  *errP = err == E_NOMEM ? err : E_OK;
  mapFileErr = err;
}

InodeSegmentCache::~InodeSegmentCache()
{
  if (ownsMapFile)
    delete mapFileP;
  delete bufP;
}

char *InodeSegmentCache::getSegment(int n, Errno *errP)
{
  *errP = E_OK;
  if (n < 0)
  {
    *errP = E_INVAL;
    return nullptr;
  }
  if (mapFileErr != E_OK)
  {
    *errP = mapFileErr;
    return nullptr;
  }
  if (n != segNum)
  {
    if (dirty && (*errP = flushCache()) != E_OK)
      return nullptr;
    segNum = -1;
    dirty = false;
    // The check makes the read go on to another replica when one does
    // not hold a segment; when none does, the last one read is returned
    // with the error for the caller to repair.
    IAllocValidateArg arg{bufBytes};
    Errno err = mapFileP->readBlock(n, bufP, 0, InodeAllocSegment::validate, &arg);
    if (err != E_OK && err != E_VALIDATE)
    {
      *errP = err;
      return nullptr;
    }
    segNum = n;
  }
  char *dataP = dataOf(bufP);
  *errP = IAllocValidateRecord(dataP, bufBytes);
  return dataP;
}

// A segment whose header is not an inode allocation header, or whose
// length cannot be right, gets a fresh one over its state words.
void InodeSegmentCache::rebuildHeaderIfBad(char *dataP) const
{
  auto *h = reinterpret_cast<IAllocRecordHeader *>(dataP);
  const uint32_t len = h->length.get();
  if (h->magic.get() == IAllocMagic && len >= static_cast<uint32_t>(IAllocHeaderLen) &&
      len <= static_cast<uint32_t>(bufBytes))
    return;
  h->magic.set(IAllocMagic);
  h->version.set(sgP->sgDesc.curFmtVersion > 6 ? IAllocVersion2 : IAllocVersion1);
  h->length.set(static_cast<uint32_t>(IAllocCalcBytesPerSegment(maxInodesPerSegment)));
  h->objectVersion.set(0);
  memset(static_cast<void *>(h->reserved), 0, sizeof(h->reserved));
}

Errno InodeSegmentCache::flushCache()
{
  if (!dirty || readOnly || segNum < 0)
    return E_OK;
  char *dataP = dataOf(bufP);
  rebuildHeaderIfBad(dataP);
  const int len = static_cast<int>(reinterpret_cast<IAllocRecordHeader *>(dataP)->length.get());
  if (len > bufBytes)
    return E_VALIDATE;
  IAllocStoreChecksum(dataP, len);
  Errno err = mapFileP->writeBlock(segNum, bufP);
  if (err == E_OK)
    dirty = false;
  return err;
}

int InodeSegmentCache::getBytesInMap(int n) const
{
  LOGASSERT(n == segNum && segNum >= 0);
  return static_cast<int>(reinterpret_cast<const IAllocRecordHeader *>(dataOf(bufP))->length.get()) -
         IAllocHeaderLen;
}
