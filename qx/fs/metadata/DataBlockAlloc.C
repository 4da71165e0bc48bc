// Disk space for a file's data blocks: the file keeps one data allocator
// of its pool attached between allocations, files whose blocks are
// metadata borrow a system-pool allocator for one allocation, and a
// placement with fewer replicas or less balance than wanted is accepted
// only as far as the file (or every user file) is already degraded, the
// degradation recorded in the inode flags before the block is used.
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/alloc/FileAllocator.h"
#include "qx/fs/metadata/AddrUpdateRoad.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/TriggerPoint.h"

TriggerPoint unbalancedAlloc("unbalancedAlloc", "simulate E_NOBALAVAIL error in allocDataBlock");

namespace {


FileAllocator *allocOf(uint32_t word)
{
  return reinterpret_cast<FileAllocator *>(static_cast<uintptr_t>(word));
}

// The allocator pointers live in 32-bit words of the shared object; the
// daemon's heap objects must fit them.
uint32_t wordOf(FileAllocator *allocP)
{
  const uintptr_t p = reinterpret_cast<uintptr_t>(allocP);
  LOGASSERT_TEXT(p <= UINT32_MAX, "allocP fits a stored pointer");
  return static_cast<uint32_t>(p);
}

// The storage pool of the file's data: -1 when its index names none.
int32_t dataPoolId(const FileMetadata &m)
{
  const StripeGroupDesc *d = m.ofP->sgP.get()->getSGDescP();
  const int index = m.inode.dataPoolIndex;
  if (d->curFmtVersion <= 900)
    return index == 0 ? 0 : -1;
  if (index < d->getNSGPoolItems() && d->poolDataP != nullptr && index < d->maxSGPoolItems)
    return d->poolDataP[index].poolId;
  return -1;
}

}  // namespace

Errno FileMetadata::allocDataBlock(int nSubblocks, fsDiskAddr *daP, bool inMemory)
{
  OpenFile *fP = ofP.get();
  StripeGroup *sg = fP->sgP.get();
  const StripeGroupDesc *d = sg->getSGDescP();
  Errno err = E_OK;
  daP->setNULL();
  daP->nSubblocks = 0;

  FileAllocator *allocP = nullptr;
  FileAllocator *metaAllocP = nullptr;
  while (allocP == nullptr)
  {
    if (dataAllocP != 0)
    {
      allocP = allocOf(__atomic_load_n(&dataAllocP, __ATOMIC_ACQUIRE));
      if (allocP != nullptr)
        break;
    }
    if (metadataFile != 0)
    {
      metaAllocP = sg->getFileAllocator(SystemPool, 0, 0, &err);
      if (metaAllocP == nullptr)
        return err;
      LOGASSERT_TEXT(_MetadataAllocOwnerP == 0, "_MetadataAllocOwnerP == __null");
      _MetadataAllocP = wordOf(metaAllocP);
      _MetadataAllocOwnerP = static_cast<uint32_t>(LkObj::myWriterId());
      allocP = metaAllocP;
      break;
    }
    FileAllocator *newP = sg->getFileAllocator(dataPoolId(*this), 1, 0, &err);
    if (newP == nullptr)
    {
      LOGASSERT_TEXT(err != E_OK, "thisAllocP != __null");
      return err;
    }
    fP->mutex.acquire();
    const bool attached = dataAllocP == 0;
    if (attached)
      __atomic_store_n(&dataAllocP, wordOf(newP), __ATOMIC_RELEASE);
    fP->mutex.release();
    if (attached)
      allocP = newP;
    else
    {
      // Another thread attached one meanwhile: share it.
      __atomic_add_fetch(&sg->dataAllocReused, 1, __ATOMIC_SEQ_CST);
      sg->freeFileAllocator(newP);
    }
  }

  int strictness = strictAlloc();
  for (;;)
  {
    // Metadata files log their space at once but directories: their
    // blocks' allocations go with the changes that store them (a new
    // directory's first block with its create).
    err = sg->allocBlock(fP, allocP, strictness, daP, nSubblocks,
                         inMemory && (metaAllocP == nullptr || (inode.mode & 0xF000) == 0x4000));
    if (err == E_OK && unbalancedAlloc.goesOff())
    {
      // As if only an unbalanced placement had been had.
      err = E_NOBALAVAIL;
      strictness = 1;
    }
    if (daP->isOK() && !daP->isDITTO())
    {
      err = recordWeakPlacement(err, strictness, daP);
      break;
    }
    if (err == 221 || err == E_NOBALAVAIL)
    {
      LOGASSERT_TEXT(strictness >= 2, "strictness >= 2");
      strictness = 1;
      continue;
    }
    if ((err == 219 || err == 220) &&
        (d->userFilesIllReplicated == FilesStateAll || d->userFilesExposed == FilesStateAll))
    {
      LOGASSERT_TEXT(strictness >= 1, "strictness >= 1");
      strictness = 0;
      continue;
    }
    // An allocator that answers success without an address has no space.
    if (err == E_OK)
      err = E_NOSPC;
    break;
  }

  if (metaAllocP != nullptr)
  {
    LOGASSERT_TEXT(_MetadataAllocOwnerP != 0, "_MetadataAllocOwnerP != __null");
    _MetadataAllocOwnerP = 0;
    _MetadataAllocP = 0;
    sg->freeFileAllocator(metaAllocP);
  }
  return err;
}

void FileMetadata::clearFileAllocators()
{
  OpenFile *fP = ofP.get();
  StripeGroup *sg = fP->sgP.get();
  restrictedAllocationDisk = -1;
  for (uint32_t seen = __atomic_load_n(&dataAllocP, __ATOMIC_ACQUIRE); seen != 0;
       seen = __atomic_load_n(&dataAllocP, __ATOMIC_ACQUIRE))
  {
    fP->mutex.acquire();
    const bool mine = dataAllocP == seen;
    if (mine)
      __atomic_store_n(&dataAllocP, 0u, __ATOMIC_RELEASE);
    fP->mutex.release();
    if (mine)
      sg->freeFileAllocator(allocOf(seen));
    else
      __atomic_add_fetch(&sg->dataAllocReused, 1, __ATOMIC_SEQ_CST);
  }
  _MetadataAllocP = 0;
  _MetadataAllocOwnerP = 0;
}

bool FileMetadata::useDataAllocator(FileAllocator *allocP)
{
  OpenFile *fP = ofP.get();
  fP->mutex.acquire();
  const bool attached = dataAllocP == 0;
  if (attached)
    __atomic_store_n(&dataAllocP, wordOf(allocP), __ATOMIC_RELEASE);
  fP->mutex.release();
  return attached;
}

FileAllocator *FileMetadata::getDataAllocP() const
{
  return allocOf(__atomic_load_n(&dataAllocP, __ATOMIC_ACQUIRE));
}

void FileMetadata::cleanFileAllocators()
{
  FileAllocator *allocP = allocOf(__atomic_load_n(&dataAllocP, __ATOMIC_ACQUIRE));
  if (allocP != nullptr)
    allocP->clean();
}
