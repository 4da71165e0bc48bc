// The check's inode cache (InodeCache.h).
#include "qx/pfsck/InodeCache.h"

#include <stdint.h>

#include "qx/classes/basic/SectorSize.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/pfsck/FsckBuffer.h"
#include "qx/pfsck/FsckInodeFiles.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const uint32_t btInode = 8;  // the page pool's "inode" buffers

void *sizeArg(int inodeSize)
{
  return reinterpret_cast<void *>(static_cast<intptr_t>(inodeSize));
}

// Each inode of a block is checked on its own after the read (and read
// again from another replica when it is bad), so that a bad replica is
// seen and reported rather than passed over unnoticed.
Errno eachInodeCheckedAfter(const char *, void *)
{
  return E_OK;
}

}  // namespace

int64_t InodeCache::maxCacheSize(const StripeGroup *sgP)
{
  return sgP->sgDesc.fullBlockSize;
}

InodeCache::InodeCache(const FsckInodeFiles *filesP_, StripeGroup *sgP_, LLOpenFile *inodeFileP, unsigned readOnly_,
                       Errno *errP)
  : filesP(filesP_), sgP(sgP_), readOnly(readOnly_ != 0), fileP(inodeFileP)
{
  inodeSize = sgP->sgDesc.inodeSize;
  const int bytes = sgP->sgDesc.fullBlockSize;
  bufP = newFsckBuffer(bytes, btInode);
  *errP = bufP != nullptr ? E_OK : E_NOMEM;
  if (fileP != nullptr)
    snapId = fileP->snapId;
}

InodeCache::~InodeCache()
{
  delete bufP;
}

bool InodeCache::holdsInode0Alone() const
{
  return snapId == SNAPID_ROOT && firstInode == 0 && nCached == 1;
}

bool InodeCache::isHit(int inodeNum, int snap, int mode) const
{
  if (snap != snapId || nCached == 0 || inodeNum < firstInode || inodeNum >= firstInode + nCached)
    return false;
  if (mode != bufMode && bufMode != 1)
    return false;
  // The inode file's own inode is read from its open state, not from
  // the block that holds its record.
  return !(inodeNum == 0 && snap == SNAPID_ROOT && nCached > 1);
}

// The inode file of the snapshot becomes the current one.
Errno InodeCache::selectFile(int snap)
{
  if (fileP != nullptr && fileP->snapId == snap)
    return E_OK;
  if (filesP == nullptr)
    return E_LLFILE_NOT_OPEN;
  fileP = filesP->find(snap);
  snapId = fileP != nullptr ? snap : -1;
  return E_OK;
}

// Where the block is read from: the current file, or with mode 1 the
// newer file a ditto address stands for.  A ditto address read plainly
// is a hole.
Errno InodeCache::readSourceFile(int64_t blockNum, int mode, LLOpenFile **srcPP) const
{
  LLOpenFile *srcP = fileP;
  for (int hops = 0; hops <= FsckInodeFiles::MaxFiles; hops++)
  {
    RepDiskAddr da;
    Errno err = srcP->getBlockAddr(blockNum, &da, LLOpenFile::gbaMayRead);
    // A snapshot's inode file leaves the blocks it has no copy of empty,
    // as it does ditto ones: the newer version's block stands for them.
    // Past its end the snapshot holds none of the block's inodes.
    if (err == E_HOLE && mode == 1 && srcP->snapId != 0 && blockNum < srcP->nBlocks())
      da.setDITTO();
    else if (err != E_OK)
      return err;
    if (!da.isDITTO())
    {
      *srcPP = srcP;
      return E_OK;
    }
    if (mode == 0 || filesP == nullptr || (srcP = filesP->newer(srcP->snapId)) == nullptr)
      return E_HOLE;
  }
  return E_VALIDATE;  // ditto addresses that lead round
}

Errno InodeCache::fill(int inodeNum, int mode)
{
  const int64_t blockNum = inodeNum / inodesPerBlock;
  firstInode = static_cast<int>(blockNum * inodesPerBlock);
  nCached = 0;
  bufMode = mode;
  followedDitto = false;
  char *dataP = dataOf(bufP);
  if (inodeNum == 0 && snapId == SNAPID_ROOT)
  {
    fileP->getInode(reinterpret_cast<Inode *>(dataP));
    nCached = 1;
    bufMode = 0;
    readErr = E_OK;
    return E_OK;
  }
  LLOpenFile *srcP = nullptr;
  Errno err = readSourceFile(blockNum, mode, &srcP);
  if (err == E_OK && inodesPerBlock == 1)
    err = srcP->readRecord(inodeNum, bufP, 0, inodeSize, Inode::validateInode, sizeArg(inodeSize), nullptr);
  else if (err == E_OK)
    err = srcP->readBlock(blockNum, bufP, 0, eachInodeCheckedAfter, nullptr);
  if (err != E_OK && err != E_VALIDATE)
    return err;
  followedDitto = srcP != fileP;
  nCached = inodesPerBlock;
  readErr = err;
  return E_OK;
}

// A bad image is read again from another replica of the inode file.
Errno InodeCache::validateOne(int inodeNum, int flags)
{
  const int off = (inodeNum - firstInode) * inodeSize;
  if (Inode::validateInode(dataOf(bufP) + off, sizeArg(inodeSize)) == E_OK)
    return E_OK;
  if (fileP->maxMetadataReplicas <= 1 || bufMode != 0)
    return E_VALIDATE;
  Errno err = fileP->readRecord(inodeNum, bufP, off, inodeSize, Inode::validateInode, sizeArg(inodeSize), nullptr);
  if (err != E_OK)
    return E_VALIDATE;
  return (flags & InodeCacheReportReread) != 0 ? E_BAD_REPLICA_SKIPPED : E_OK;
}

Inode *InodeCache::getInode(int inodeNum, int snap, int flags, Errno *errP)
{
  *errP = E_OK;
  const int mode = (flags & InodeCacheFollowDitto) != 0 ? 1 : 0;
  if (inodeNum < 0)
  {
    *errP = E_INVAL;
    return nullptr;
  }
  Errno err = E_OK;
  if (isHit(inodeNum, snap, mode))
    err = mode == 0 && bufMode == 1 ? E_HOLE : readErr;
  else
  {
    if (dirty && (err = flushCache()) != E_OK)
    {
      *errP = err;
      return nullptr;
    }
    reinit();
    if ((err = selectFile(snap)) != E_OK || fileP == nullptr)
    {
      *errP = err;
      return nullptr;
    }
    inodesPerBlock = fileP->recordsPerBlock;
    if (inodesPerBlock <= 0 || inodeSize <= 0 ||
        static_cast<int64_t>(inodesPerBlock) * inodeSize > bufP->getDataLen())
    {
      *errP = E_VALIDATE;
      return nullptr;
    }
    if ((err = fill(inodeNum, mode)) != E_OK)
    {
      *errP = err;
      return nullptr;
    }
    err = readErr;
  }
  if (err == E_OK || err == E_VALIDATE)
  {
    const Errno v = validateOne(inodeNum, flags);
    if (v != E_OK)
      err = v;
  }
  *errP = err;
  return reinterpret_cast<Inode *>(dataOf(bufP) + static_cast<size_t>(inodeNum - firstInode) * inodeSize);
}

Errno InodeCache::flushCache()
{
  if (!dirty || readOnly || nCached == 0 || bufMode == 1)
    return E_OK;
  Errno err;
  if (holdsInode0Alone())
  {
    Inode::seal(dataOf(bufP), inodeSize);
    const int ss = sectorSizeOrDefault(sgP->sgDesc.sectorSize);
    err = sgP->writeRepDA(fileP->llInode0DA, (inodeSize + ss - 1) / ss, bufP, 0);
    if (err == E_DISK_UNAVAIL)
      err = E_OK;
  }
  else if (inodesPerBlock == 1)
    err = fileP->writeRecord(firstInode, bufP, inodeSize, nullptr, nullptr, UnknownBlock, 0);
  else
    err = fileP->writeBlock(firstInode / inodesPerBlock, bufP);
  if (err == E_OK)
    dirty = false;
  return err;
}

void InodeCache::reinit()
{
  nCached = 0;
  firstInode = 0;
  dirty = false;
  readErr = E_OK;
  bufMode = 0;
  followedDitto = false;
}

unsigned InodeCache::isDataAlloc(const Inode *inodeP) const
{
  if (snapId == SNAPID_ROOT)
    return 1;
  if (followedDitto || sgP == nullptr || bufP == nullptr || inodeP == nullptr)
    return 0;
  DiskAddrContainer dac;
  // A view for reading only.
  dac.init(const_cast<Inode *>(inodeP), sgP);
  for (int i = 0; i <= dac.maxIndex; i++)
  {
    const DiskAddr96 da = dac[i];
    if (da != realInvDiskAddr96 && da != realDittoDiskAddr96 && da != realBrknDiskAddr96)
      return 1;
  }
  return 0;
}
