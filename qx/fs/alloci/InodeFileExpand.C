// Growing the inode file and its allocation map, and the additional
// reserved inodes made past its end (SGInodeMap.h).
#include <string.h>

#include <algorithm>
#include <new>

#include "qx/tasking/RandomInteger.h"
#include "qx/classes/basic/SectorSize.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/alloci/InodeAllocRecord.h"
#include "qx/fs/alloci/InodeAllocSegment.h"
#include "qx/fs/alloci/InodeAllocServer.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/metadata/LLMsgRecords.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

TriggerPoint beforeSGDescUpdateBroadcast("beforeSGDescUpdateBroadcast",
                                         "Kill daemon before sending SGDesc update broadcast");
TriggerPoint beforeInodeFileUpdateBc("beforeInodeFileUpdateBc",
                                     "Kill daemon before sending metadata update broadcast in expandInodeFile");
TriggerPoint beforeInodeMapUpdateBc("beforeInodeMapUpdateBc",
                                    "Kill daemon before sending metadata update broadcast in addInodeSegment");

// The descriptor written and sent to the mounting nodes; the caller holds
// descMutex.
Errno writeDesc(StripeGroup *sgP)
{
  if (beforeSGDescUpdateBroadcast.goesOff())
    beforeSGDescUpdateBroadcast.abort(__FILE__, __LINE__);
  return sgServices.writeSGDescAndBcast(sgP, 0);
}

// Disks that hold metadata and are in use.
int metadataDisks(const StripeGroupDesc &d)
{
  int n = 0;
  for (int i = 1; i <= d.nDiskDataItems; i++)
  {
    const SGDiskData *dP = d.getDiskData(i);
    if (dP != nullptr && dP->holdsMetadata && dP->status != NotInUse)
      n++;
  }
  return n;
}

// Appends blocks first .. needed - 1 to the file, each a copy of bufP,
// and syncs it.
Errno appendBlocks(LLOpenFile *fileP, int64_t current, int64_t needed, Buffer *bufP)
{
  // A file opened without its allocator cannot grow.
  if (fileP->metadataAllocP == nullptr)
    return E_INVAL;
  Errno err = E_OK;
  for (int64_t b = current; b < needed && err == E_OK; b++)
    err = fileP->append(bufP, nullptr);
  Errno serr = fileP->sync();
  return err != E_OK ? err : serr;
}

}  // namespace

Errno SGInodeMap::expandInodeFile(int32_t n)
{
  LLOpenFile *fileP = llFileP != nullptr ? llFileP->inode0FileP : nullptr;
  if (fileP == nullptr || n < 0)
    return E_INVAL;
  const StripeGroupDesc &d = sgP->sgDesc;
  const int64_t blockBytes = fileP->dataBytesPerFileBlock;
  const int64_t perBlock = fileP->recordsPerBlock;
  if (blockBytes <= 0 || perBlock <= 0 || d.inodeSize <= 0 || fileP->recordSize != d.inodeSize)
    return E_INVAL;
  const int64_t current = fileP->nBlocks();
  const int64_t needed = (static_cast<int64_t>(d.nInodes) + n + perBlock - 1) / perBlock;
  if (needed <= current)
    return E_OK;
  Buffer *bufP = newBuffer(static_cast<int>(blockBytes), btMetadata, 0, nullptr, 0, 0);
  if (bufP == nullptr)
    return E_NOMEM;
  char *dataP = dataOf(bufP);
  memset(dataP, 0, static_cast<size_t>(blockBytes));
  // Blank inodes: no block behind any address slot, not checksummed.
  const int headerLen = Inode::getHeaderLen(&d);
  const int64_t addrBytes = static_cast<int64_t>(d.getDiskAddrsPerInode()) * d.diskAddrSize;
  const int64_t slot = static_cast<int64_t>(fileP->recordSectors) * sectorSizeOrDefault(d.sectorSize);
  for (int64_t i = 0; i < perBlock; i++)
  {
    char *inodeP = dataP + i * slot;
    if (addrBytes > 0 && headerLen + addrBytes <= d.inodeSize)
      memset(inodeP + headerLen, 0xFF, static_cast<size_t>(addrBytes));
    Inode::sealUnchecked(inodeP);
  }
  Errno err = appendBlocks(fileP, current, needed, bufP);
  delete bufP;
  if (err != E_OK)
    return err;
  if (beforeInodeFileUpdateBc.goesOff())
    beforeInodeFileUpdateBc.abort(__FILE__, __LINE__);
  // Every mounting node reads the new inodes through its own cached inode
  // of the file, which still has the old size and block addresses.
  return fileP->updateOrInvalidateMetadata(LLIMKeepRangeLock, 0, 0);
}

Errno SGInodeMap::addInodeSegment()
{
  if (llFileP == nullptr)
    return E_INVAL;
  const int64_t blockBytes = llFileP->dataBytesPerFileBlock;
  const int64_t perBlock = llFileP->recordsPerBlock;
  if (blockBytes <= 0 || perBlock <= 0 || llFileP->recordSize < bytesPerSegment)
    return E_INVAL;
  const int64_t current = llFileP->nBlocks();
  const int64_t firstRecord = static_cast<int64_t>(nRegions) * sgP->sgDesc.nSegmentsPerIRegion;
  const int64_t records = firstRecord + nRegions;
  const int64_t needed = (records + perBlock - 1) / perBlock;
  if (records > INT32_MAX)
    return E_INVAL;
  Buffer *bufP = newBuffer(static_cast<int>(blockBytes), btIAllocSegment, 0, nullptr, 0, 0);
  if (bufP == nullptr)
    return E_NOMEM;
  char *dataP = dataOf(bufP);
  memset(dataP, 0, static_cast<size_t>(blockBytes));
  // Every record slot of the block a valid record whose elements are all
  // in use until the expansion marks them free.
  const int64_t slot = static_cast<int64_t>(llFileP->recordSectors) *
                       sectorSizeOrDefault(sgP->sgDesc.sectorSize);
  for (int64_t i = 0; i < perBlock; i++)
    IAllocFormatRecord(dataP + i * slot, bytesPerSegment, inodesPerSegment, 0, 0);
  // The new records that fall into blocks the file already has (several
  // records share a block) are written one by one, the others come with
  // the blocks appended.
  Errno err = E_OK;
  for (int64_t rec = firstRecord; rec < records && rec / perBlock < current && err == E_OK; rec++)
    err = llFileP->writeRecord(static_cast<int>(rec), bufP, bytesPerSegment, nullptr, nullptr, UnknownBlock, 0);
  if (err == E_OK && needed > current)
    err = appendBlocks(llFileP, current, needed, bufP);
  delete bufP;
  if (err != E_OK)
    return err;
  if (beforeInodeMapUpdateBc.goesOff())
    beforeInodeMapUpdateBc.abort(__FILE__, __LINE__);
  return llFileP->updateOrInvalidateMetadata(LLIMKeepRangeLock, 0, 0);
}

Errno SGInodeMap::reinitMap()
{
  mutex.acquire();
  Errno err = E_OK;
  const int nOld = segs != nullptr ? nRegions * nSegmentsPerIRegion : 0;
  for (int i = 0; i < nOld && err == E_OK; i++)
  {
    err = segs[i]->lockLocal();
    if (err != E_OK)
      break;
    err = segs[i]->flushAndDiscard();
    segs[i]->unlockIAlloc(lm_lx);
  }
  const StripeGroupDesc &d = sgP->sgDesc;
  const int32_t nSegsNew = d.nSegmentsPerIRegion;
  if (err == E_OK && (d.activeInodesPerISegment <= 0 || d.activeInodesPerISegment > inodesPerSegment ||
                      nSegsNew <= 0 || static_cast<int64_t>(nRegions) * nSegsNew > (1 << 24)))
    err = E_INVAL;
  if (err == E_OK)
    activeInodesPerISegment = d.activeInodesPerISegment;
  if (err == E_OK && nSegsNew != nSegmentsPerIRegion)
  {
    const bool manager = serverP != nullptr && serverP->sisiP != nullptr;
    if (serverP != nullptr)
      serverP->deallocISSI();
    const int nSegs = nRegions * nSegsNew;
    // The segments that stay are found again in the node's table.
    dropSegments(segs, nOld);
    segs = nullptr;
    InodeAllocSegment **newSegs = nullptr;
    FatBitmap *newHints = newFatBitmap(nSegs, ProbablyHasInodes, nullptr);
    if (newHints == nullptr || newHints->bitsP == nullptr)
      err = E_NOMEM;
    else
      err = holdSegments(nSegsNew, &newSegs);
    if (err != E_OK)
    {
      delete newHints;
      hintMutex.acquire();
      delete hintsP;
      hintsP = nullptr;
      hintMutex.release();
      nSegmentsPerIRegion = 0;
    }
    else
    {
      hintMutex.acquire();
      delete hintsP;
      hintsP = newHints;
      hintMutex.release();
      segs = newSegs;
      nSegmentsPerIRegion = nSegsNew;
      int rnd = 0;
      RandomInteger::allocBatch(1, &rnd);
      curRegion = static_cast<int32_t>(static_cast<uint32_t>(rnd) % static_cast<uint32_t>(nRegions));
      curSegment = 0;
      deallocPrefetchCursor = 0;
      if (manager)
        err = serverP->initISSI();
    }
  }
  mutex.release();
  if (err != E_OK)
    sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
  return err;
}

Errno SGInodeMap::Expand(int wait, int force, int32_t target, int marked)
{
  StripeGroupDesc &d = sgP->sgDesc;
  if (static_cast<int64_t>(d.maxInodes) - d.nInodes < 1 || d.curFmtVersion <= 6)
    return 1;
  if (marked)
    LOGASSERT_TEXT(inodeFileExpansionRunning, "inodeFileExpansionRunning");
  else
  {
    expandMutex.acquire();
    if (inodeFileExpansionRunning)
    {
      // Someone else grows the file: what they add is what this caller
      // wanted.
      while (wait && inodeFileExpansionRunning)
        (void)expandCond.wait(0, "wait for inode files expansion to finish");
      expandMutex.release();
      return E_OK;
    }
    inodeFileExpansionRunning = 1;
    expandMutex.release();
  }

  Errno err = E_OK;
  const int64_t R = d.imapLayout.nRegions;
  const int64_t B = d.imapLayout.nBitsPerSegment;
  const int64_t maxI = d.maxInodes;
  const int64_t oldN = d.nInodes;
  const int64_t unit = static_cast<int64_t>(metadataDisks(d)) * d.inodesPerBlock;
  int64_t newN = oldN;
  if (R <= 0 || B <= 0 || unit <= 0 || oldN < 0)
    err = E_INVAL;
  int64_t inc = 0;
  if (err == E_OK)
  {
    inc = std::min({oldN / 4, maxI / 16, B * R});
    if (target >= 0 && target >= maxI && force)
      err = 1;
    else if (target >= 0)
      inc = std::max(inc, static_cast<int64_t>(target) + 1 - oldN);
  }
  if (err == E_OK)
  {
    inc = std::max(inc, 32 * R);
    inc = (inc + unit - 1) / unit * unit;
    if (oldN + inc > maxI)
      inc = maxI - oldN;
  }
  bool skip = false;
  if (err == E_OK && !force)
  {
    const int64_t M = (oldN + 3) / 4;
    if (serverP != nullptr && serverP->sisiP != nullptr &&
        static_cast<int64_t>(__atomic_load_n(&serverP->total_free_inodes, __ATOMIC_RELAXED)) +
                __atomic_load_n(&serverP->local_inode_activity, __ATOMIC_RELAXED) >=
            M)
      skip = true;
    int64_t F = 0;
    if (!skip)
      err = getTotalNumberOfFreeInodes(&F);
    if (err == E_OK && !skip && F >= M)
      skip = true;
    if (err == E_OK && !skip && inc < M - F)
    {
      inc = unit * ((oldN / 3 + 4 * (F / 3) + unit + 4) / unit);
      if (oldN + inc > maxI)
        inc = maxI - oldN;
    }
  }
  if (err == E_OK && !skip)
  {
    inc = std::min(inc, maxI - oldN);
    newN = oldN + inc;
    err = expandInodeFile(static_cast<int32_t>(inc));
  }
  int64_t capacity = 0;
  if (err == E_OK && !skip)
  {
    capacity = std::min<int64_t>(R * B * d.nSegmentsPerIRegion, INT32_MAX);
    while (err == E_OK && capacity < newN)
    {
      err = addInodeSegment();
      if (err != E_OK)
        break;
      capacity = std::min<int64_t>(R * B * (d.nSegmentsPerIRegion + 1), INT32_MAX);
      sgP->descMutex.acquire();
      d.nInodes = static_cast<int32_t>(std::min(capacity, newN));
      d.surplusInodes = static_cast<int32_t>(capacity - d.nInodes);
      d.nSegmentsPerIRegion++;
      d.calcActiveInodesPerISegment();
      Errno werr = writeDesc(sgP);
      sgP->descMutex.release();
      if (werr != E_OK)
      {
        sgP->SGPanic(__FILE__, __LINE__, werr, 0, 0);
        err = werr;
        break;
      }
      err = sgServices.reinitAllocMaps(sgP, 2, nullptr);
    }
  }
  if (err == E_OK && !skip && d.nInodes < newN)
  {
    sgP->descMutex.acquire();
    d.nInodes = static_cast<int32_t>(newN);
    d.surplusInodes = static_cast<int32_t>(capacity - d.nInodes);
    LOGASSERT_TEXT(d.surplusInodes >= 0, "sgDescP->surplusInodes >= 0");
    d.calcActiveInodesPerISegment();
    Errno werr = writeDesc(sgP);
    sgP->descMutex.release();
    if (werr != E_OK)
    {
      sgP->SGPanic(__FILE__, __LINE__, werr, 0, 0);
      err = werr;
    }
    else
      err = sgServices.reinitAllocMaps(sgP, 2, nullptr);
  }
  if (err == E_OK && !skip && d.nInodes > oldN)
    err = markInodeRangeFree(static_cast<int32_t>(oldN), d.nInodes);

  expandMutex.acquire();
  inodeFileExpansionRunning = 0;
  expandCond.broadcast(E_OK);
  expandMutex.release();
  return err;
}

Errno SGInodeMap::createReservedInodes(int32_t n)
{
  if (n <= 0)
    return E_INVAL;
  StripeGroupDesc &d = sgP->sgDesc;
  expandMutex.acquire();
  while (inodeFileExpansionRunning)
    (void)expandCond.wait(0, "wait for inode files expansion to finish");
  inodeFileExpansionRunning = 1;
  expandMutex.release();

  Errno err = E_OK;
  const int64_t oldN = d.nInodes;
  const int64_t sum = oldN + n;
  if (sum >= d.maxInodes)
  {
    if (sum > 0x7FFFFFFD)
      err = E_NOSPC;
    else
    {
      sgP->descMutex.acquire();
      d.maxInodes = static_cast<int32_t>(sum);
      d.qxchfsVersion++;
      err = writeDesc(sgP);
      sgP->descMutex.release();
    }
  }
  if (err == E_OK)
  {
    // The expansion that follows leaves the range in use.
    mutex.acquire();
    addReservedInodeNum = static_cast<int32_t>(oldN);
    nAddReservedInodes = n;
    delete allocReserved;
    allocReserved = nullptr;
    mutex.release();
    err = Expand(0, 1, static_cast<int32_t>(sum - 1), 1);
    if (err == E_OK && d.nInodes < sum)
      err = E_NOSPC;
    if (err == E_OK)
    {
      sgP->descMutex.acquire();
      d.nAddReservedInodes = n;
      d.addReservedInodeNum = static_cast<int32_t>(oldN);
      d.qxchfsVersion++;
      err = writeDesc(sgP);
      sgP->descMutex.release();
    }
    if (err != E_OK)
    {
      mutex.acquire();
      addReservedInodeNum = -1;
      nAddReservedInodes = 0;
      mutex.release();
    }
  }
  expandMutex.acquire();
  inodeFileExpansionRunning = 0;
  expandCond.broadcast(E_OK);
  expandMutex.release();
  return err;
}
