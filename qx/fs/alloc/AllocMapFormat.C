// Writing a pool's map afresh, bringing every segment to the current
// layout, and growing the map file (SGAllocMap.h, SGAllocSet.h).  Format
// and rewrite run region by region on up to 8 threads; each step locks its
// own region, so steps of different regions never meet.
#include "qx/tasking/RandomInteger.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/LLAllocMap.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloci/InodeMapFile.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/MultiThreadWork.h"

namespace {

const ThreadName AllocMapFormatWorker = 251;   // "Alloc map format worker"
const ThreadName AllocMapRewriteWorker = 252;  // "Alloc map rewrite worker"
const int MaxMapWorkers = 8;

// A random batch for the segments built in list form, on every thread
// that works (the caller's slot must be free).
class AllocMapWork : public MultiThreadWork
{
 public:
  AllocMapWork(SGAllocMap *mapP, int outFd) : MultiThreadWork(mapP->sgP, outFd), amP(mapP) {}

 protected:
  void initWorker() override { RandomInteger::initBatch(); }
  void termWorker() override { RandomInteger::terminateBatch(); }
  SGAllocMap *amP;
};

class AllocFormatWork : public AllocMapWork
{
 public:
  AllocFormatWork(SGAllocMap *mapP, LLAllocMap *allocP, int outFd) : AllocMapWork(mapP, outFd), allocP(allocP) {}

 protected:
  Errno doOneStep(int regNo) override
  {
    AllocRegion *regP = nullptr;
    Errno err = amP->initRegion(static_cast<RegionId>(regNo), 0, SGAllocMap::PurposeMgmt, nullptr, nullptr, &regP);
    if (err != E_OK)
      return err;
    err = regP->format(allocP);
    LOGASSERT_TEXT(regP->isMagic(), "isMagic()");
    LOGASSERT_TEXT(regP->isLocked(), "allocRegLockMode != LkObj::nl");
    regP->unlock();
    return err;
  }

 private:
  LLAllocMap *allocP;
};

class AllocRewriteWork : public AllocMapWork
{
 public:
  using AllocMapWork::AllocMapWork;

 protected:
  Errno doOneStep(int regNo) override
  {
    AllocRegion *regP = nullptr;
    Errno err = amP->acquireRegionOwnership(static_cast<RegionId>(regNo), &regP);
    if (err != E_OK)
      return err;
    LOGASSERT_TEXT(regP != nullptr, "regP != __null");
    LOGASSERT_TEXT(regP->regNo == static_cast<RegionId>(regNo), "regP->getRegionId() == regNo");
    LOGASSERT_TEXT(regP->isLocked(), "regP->isLocked()");
    Errno rewriteErr = regP->rewrite();
    Errno delErr = amP->unlockAndDeleteRegion(regP, rewriteErr, 0);
    return rewriteErr != E_OK ? rewriteErr : delErr;
  }
};

int mapWorkers(int32_t nRegions) { return nRegions < MaxMapWorkers ? nRegions : MaxMapWorkers; }

// Whether the calling thread holds the map in exclusive use.
bool exclusiveUseHeld(SGAllocMap *mapP)
{
  SGAllocSet *setP = mapP->sgP->allocSetP.get();
  int i = mapP->poolIndex();
  if (setP == nullptr || i >= MaxAllocPools)
    return false;
  setP->setMutex.acquire();
  bool held = setP->poolMapP[i] == mapP && setP->poolAccess[i].exclusiveInUse > 0;
  setP->setMutex.release();
  return held;
}

}  // namespace

Errno SGAllocMap::format(LLAllocMap *allocP, int outFd)
{
  AllocFormatWork work(this, allocP, outFd);
  LOGASSERT_TEXT(exclusiveUseHeld(this), "accessMode == fExclusive");
  // The formatting allocator works in blocks of 32 subblocks and answers
  // for the disks it was made with: a file system of another geometry, or
  // more disks than it knows, is refused before it is asked anything.
  if (allocP != nullptr &&
      (sgP->sgDesc.subblocksPerFullBlock != LLAllocMap::ChunkSize ||
       allocP->subblocksPerFullBlock != LLAllocMap::ChunkSize || allocP->sectorsPerSubblock != sectorsPerSubblock ||
       allocP->diskInfo == nullptr || allocP->nDisks < nDisks()))
    return E_INVAL;
  if (nRegions <= 0)
    return E_OK;
  work.init(0, nRegions, 0);
  return work.doit(mapWorkers(nRegions), AllocMapFormatWorker);
}

Errno SGAllocSet::format(LLAllocMap *allocP, int outFd)
{
  Errno first = E_OK;
  for (int i = 0; i < MaxAllocPools; i++)
  {
    Errno err = E_OK;
    SGAllocMap *mapP = accessAllocMapByIndex(i, fExclusive, &err);
    if (mapP == nullptr)
      continue;
    err = mapP->format(allocP, outFd);
    releaseAllocMap(mapP);
    if (first == E_OK)
      first = err;
  }
  if (first != E_OK)
    return first;
  StripeGroupDesc &d = sgP->sgDesc;
  sgP->descMutex.acquire();
  if (d.curFmtVersion > 900 && d.poolDataP != nullptr)
    for (int i = 0; i < d.maxSGPoolItems; i++)
      if (d.poolDataP[i].poolStatus != PoolNotInUse)
        d.poolDataP[i].poolStatus = PoolValid;
  sgP->descMutex.release();
  return E_OK;
}

Errno SGAllocMap::rewriteAllocMaps(int outFd)
{
  AllocRewriteWork work(this, outFd);
  if (nRegions <= 0)
    return E_OK;
  work.init(0, nRegions, 0);
  Errno err = work.doit(mapWorkers(nRegions), AllocMapRewriteWorker);
  return err == E_NOENT ? E_OK : err;
}

Errno SGAllocMap::addSegmentToAllocMapFile(int32_t newSegsPerRegion)
{
  int32_t regions, segs, segBytes;
  SGAllocSet::poolMapGeometry(sgP->sgDesc, poolId, &regions, &segs, &segBytes);
  LLOpenFile *fileP = allocFileP;
  if (fileP == nullptr || fileP->inodeP == nullptr)
    return E_LLFILE_NOT_OPEN;
  if (newSegsPerRegion < 0 || regions <= 0)
    return E_INVAL;
  int64_t need;
  Errno err = SGAllocSet::mapFileBlocks(sgP->sgDesc, fileP->subblocksPerFileBlock,
                                        static_cast<int64_t>(regions) * newSegsPerRegion, segBytes, &need);
  if (err != E_OK)
    return err;
  int64_t have = fileP->nBlocks();
  if (have >= need)
    return E_OK;
  int64_t appended = 0;
  Errno appendErr = E_OK;
  while (have + appended < need)
  {
    appendErr = fileP->append(nullptr, nullptr);
    if (appendErr != E_OK)
      break;
    appended++;
  }
  if (appendErr == E_OK)
    return fileP->sync();
  // All or nothing: what this call appended goes again.
  for (; appended > 0; appended--)
  {
    err = fileP->trunc();
    if (err != E_OK)
      return err;
  }
  (void)fileP->sync();
  return appendErr;
}

void SGAllocSet::poolMapGeometry(const StripeGroupDesc &desc, int32_t poolId, int32_t *regionsP, int32_t *segsP,
                                 int32_t *segBytesP)
{
  *regionsP = *segsP = *segBytesP = 0;
  if (desc.curFmtVersion <= 900)
  {
    if ((poolId & 0xFFFF) != 0)
      return;
    *regionsP = desc.nAllocRegions;
    *segsP = desc.nSegmentsPerRegion;
    *segBytesP = desc.bytesPerAllocSegment;
    return;
  }
  int idx = poolId & 0xFFFF;
  if (desc.poolDataP == nullptr || idx >= desc.maxSGPoolItems)
    return;
  const SGPoolData &p = desc.poolDataP[idx];
  if (p.poolId != poolId || p.poolStatus == PoolNotInUse)
    return;
  *regionsP = p.nAllocRegions;
  *segsP = p.nSegmentsPerRegion;
  *segBytesP = p.bytesPerAllocSegment;
}

Errno SGAllocSet::mapFileBlocks(const StripeGroupDesc &desc, int subblocksPerFileBlock, int64_t nRecords,
                                int32_t recordBytes, int64_t *blocksP)
{
  return mapFileBlocksFor(desc, subblocksPerFileBlock, nRecords, recordBytes, blocksP);
}

Errno SGAllocSet::allocFile(StripeGroup *sgP, int32_t poolId, LLOpenFile *fileP, Buffer *bufP)
{
  int32_t regions, segs, segBytes;
  poolMapGeometry(sgP->sgDesc, poolId, &regions, &segs, &segBytes);
  if (regions == 0 || segs == 0)
    return E_OK;
  return preallocMapFile(sgP->sgDesc, fileP, static_cast<int64_t>(regions) * segs, segBytes, bufP);
}
