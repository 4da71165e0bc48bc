// The free-inode figures of the inode allocation segments
// (InodeAllocServer.h) and their exchange with the allocation manager.
#include "qx/fs/alloci/InodeAllocServer.h"

#include <string.h>

#include <new>

#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/alloc/allocM.h"
#include "qx/fs/alloci/InodeAllocSegment.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/MultiThreadWork.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/Trace.h"

// The module's statfs reads the activity from the stripe group: it starts
// with the server and ends with it.
AllocMgrServer::AllocMgrServer(StripeGroup *sgArgP, Errno *errP) : sgP(sgArgP)
{
  *errP = E_OK;
  if (sgP != nullptr)
    __atomic_store_n(&sgP->statLocalInodeActivity, 0, __ATOMIC_RELAXED);
}

AllocMgrServer::~AllocMgrServer()
{
  deallocISSI();
  delete[] imodified_segs;
  if (sgP != nullptr)
    __atomic_store_n(&sgP->statLocalInodeActivity, 0, __ATOMIC_RELAXED);
}

Errno AllocMgrServer::ensureForFileSystem(FileSystem *fsP)
{
  StripeGroup *groupP = fsP != nullptr ? fsP->sgP.get() : nullptr;
  if (groupP == nullptr)
    return E_INVAL;
  groupP->allocMgrMutex.acquire();
  Errno err = E_OK;
  if (fsP->allocMgrServerP == nullptr)
  {
    void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(AllocMgrServer), mdPermanent, muGeneral, nullptr,
                                                  "AllocMgrServer");
    if (p == nullptr)
      err = E_NOMEM;
    else
    {
      auto *serverP = new (p) AllocMgrServer(groupP, &err);
      if (err == E_OK)
        fsP->allocMgrServerP = serverP;
      else
      {
        serverP->~AllocMgrServer();
        shSeg()->unpinnedMallocPool.shFree(p, muGeneral);
      }
    }
  }
  groupP->allocMgrMutex.release();
  return err;
}

void AllocMgrServer::deleteOfFileSystem(FileSystem *fsP)
{
  AllocMgrServer *serverP = fsP != nullptr ? fsP->allocMgrServerP : nullptr;
  if (serverP == nullptr)
    return;
  if (fsP->inodeMapP != nullptr && fsP->inodeMapP->serverP == serverP)
    fsP->inodeMapP->serverP = nullptr;
  fsP->allocMgrServerP = nullptr;
  serverP->~AllocMgrServer();
  shSeg()->unpinnedMallocPool.shFree(serverP, muGeneral);
}

Errno AllocMgrServer::Iinit(int32_t region, int32_t seg)
{
  int32_t n = 0;
  Errno err = imP->segment(region, seg)->getNumberOfFreeInodes(&n);
  if (err != E_OK)
    return err;
  ISegCount &c = sisiP[seg * nCols + region];
  c.freeInodes = n;
  c.time = HiResTime::now();
  __atomic_add_fetch(&total_free_inodes, n, __ATOMIC_RELAXED);
  return E_OK;
}

namespace {

const ThreadName IAllocMgrInitWorker = 249;  // "Ialloc mgr init worker"
const int IAllocMgrInitThreads = 8;

}  // namespace

// Unit u counts region u mod nRegions of segment u / nRegions.  While an
// offline check runs a segment that fails validation counts as counted:
// the check repairs it.
class IAllocMgrWork : public MultiThreadWork
{
 public:
  IAllocMgrWork(AllocMgrServer *serverP, int32_t regions)
    : MultiThreadWork(serverP->sgP, -1), almsvP(serverP), nRegions(regions)
  {
  }

 protected:
  Errno doOneStep(int unit) override
  {
    LOGASSERT_TEXT(almsvP != nullptr, "almsvP != __null");
    Errno err = almsvP->Iinit(unit % nRegions, unit / nRegions);
    if (err == E_VALIDATE && almsvP->sgP->isOfflineFsckRunning())
      err = E_OK;
    return err;
  }

 private:
  AllocMgrServer *almsvP;
  int32_t nRegions;
};

Errno AllocMgrServer::initISSI()
{
  if (imP == nullptr || imP->segs == nullptr || sgP == nullptr)
    return E_INVAL;
  sgP->allocMgrMutex.acquire();
  Errno err = E_OK;
  // Only the file system manager keeps the table.
  if (sgP->isPanicked())
    err = E_PANIC;
  else if (sgServices.getMgrAddr(sgP) != sgP->myAddr)
    err = E_NOT_MANAGER;
  else
  {
    while (initializing)
      (void)sgP->allocMgrCond.wait(0, "waiting for SISI initialization termination");
    if (sisiP != nullptr)
    {
      // Built already, or by the thread this one waited for.
      sgP->allocMgrMutex.release();
      return E_OK;
    }
    initializing = 1;
    const int32_t rows = imP->nSegmentsPerIRegion;
    const int32_t cols = imP->nRegions;
    sisiP = rows > 0 && cols > 0
              ? new (std::nothrow) ISegCount[static_cast<size_t>(rows) * static_cast<size_t>(cols)]
              : nullptr;
    if (sisiP == nullptr)
      err = E_NOMEM;
    else
    {
      memset(static_cast<void *>(sisiP), 0,
             sizeof(ISegCount) * static_cast<size_t>(rows) * static_cast<size_t>(cols));
      nRows = rows;
      nCols = cols;
      total_free_inodes = 0;
      // The segments are counted without the manager mutex: no segment is
      // read under it.
      sgP->allocMgrMutex.release();
      IAllocMgrWork work(this, cols);
      work.init(0, rows * cols, 0);
      err = work.doit(IAllocMgrInitThreads, IAllocMgrInitWorker);
      sgP->allocMgrMutex.acquire();
    }
    initializing = 0;
    sgP->allocMgrCond.broadcast(E_OK);
  }
  sgP->allocMgrMutex.release();
  if (err != E_OK)
  {
    // A table that counts only some segments would misreport the total.
    if (err != E_PANIC)
      deallocISSI();
    sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
  }
  return err;
}

Errno AllocMgrServer::initServerDataStructures(int lockMap)
{
  if (imP == nullptr)
    return E_INVAL;
  if (lockMap)
    imP->mutex.acquire();
  Errno err;
  do
    err = initISSI();
  while (err == E_AGAIN);
  if (lockMap)
    imP->mutex.release();
  return err;
}

void AllocMgrServer::deallocISSI()
{
  if (sgP == nullptr)
    return;
  sgP->allocMgrMutex.acquire();
  while (initializing)
    (void)sgP->allocMgrCond.wait(0, "waiting for SISI initialization/destruction termination");
  delete[] sisiP;
  sisiP = nullptr;
  nRows = nCols = 0;
  sgP->allocMgrCond.broadcast(E_OK);
  sgP->allocMgrMutex.release();
}

void AllocMgrServer::add_to_interesting_list(int32_t seg, int32_t region, int mutexHeld)
{
  if (!mutexHeld)
    sgP->allocMgrMutex.acquire();
  LOGASSERT_TEXT(num_elements <= defined_num_elements, "*num_elements <= *defined_num_elements");
  bool listed = false;
  for (int i = 0; i < num_elements && !listed; i++)
    listed = imodified_segs[i][0] == seg && imodified_segs[i][1] == region;
  if (!listed && num_elements == defined_num_elements)
  {
    int32_t(*grown)[2] = new (std::nothrow) int32_t[defined_num_elements + 50][2];
    if (grown != nullptr)
    {
      if (num_elements > 0)
        memcpy(grown, imodified_segs, sizeof(int32_t[2]) * static_cast<size_t>(num_elements));
      delete[] imodified_segs;
      imodified_segs = grown;
      defined_num_elements += 50;
    }
  }
  if (!listed && num_elements < defined_num_elements)
  {
    imodified_segs[num_elements][0] = seg;
    imodified_segs[num_elements][1] = region;
    num_elements++;
  }
  if (!mutexHeld)
    sgP->allocMgrMutex.release();
}

void AllocMgrServer::rm_from_interesting_list(int32_t seg, int32_t region)
{
  sgP->allocMgrMutex.acquire();
  for (int i = 0; i < num_elements; i++)
    if (imodified_segs[i][0] == seg && imodified_segs[i][1] == region)
    {
      imodified_segs[i][0] = imodified_segs[num_elements - 1][0];
      imodified_segs[i][1] = imodified_segs[num_elements - 1][1];
      num_elements--;
      break;
    }
  sgP->allocMgrMutex.release();
}

void AllocMgrServer::addLocalActivity(int32_t delta)
{
  __atomic_add_fetch(&local_inode_activity, delta, __ATOMIC_RELAXED);
  if (sgP != nullptr)
    __atomic_add_fetch(&sgP->statLocalInodeActivity, delta, __ATOMIC_RELAXED);
}

void AllocMgrServer::dump() const
{
  dprintf("\ntotal_free_inodes: %d local_inode_activity: %d\n", total_free_inodes, local_inode_activity);
  dprintf("List of modified ialloc segments:\n");
  for (int i = 0; i < num_elements; i++)
    dprintf("  seg(%d,%d)\n", imodified_segs[i][0], imodified_segs[i][1]);
}

// ---- The exchange, on the map

Errno SGInodeMap::gatherInodeInfo(int maxCount, InodeSegmentInfo *infoP, int *countP)
{
  *countP = 0;
  mutex.acquire();
  AllocMgrServer *svP = serverP;
  if (svP == nullptr || segs == nullptr)
  {
    mutex.release();
    return E_OK;
  }
  svP->sgP->allocMgrMutex.acquire();
  int written = 0;
  int taken = 0;
  for (; taken < svP->num_elements && written < maxCount; taken++)
  {
    int32_t s = svP->imodified_segs[taken][0];
    int32_t r = svP->imodified_segs[taken][1];
    InodeAllocSegment *segP = segment(r, s);
    if (segP == nullptr)
      continue;
    InodeSegmentInfo &i = infoP[written++];
    i.iRegionId = static_cast<RegionId>(r);
    i.iSegmentId = static_cast<SegmentId>(s);
    i.nFreeInodes = segP->clientFree;
    i.updateTime = segP->clientTime;
  }
  // As many pairs leave the front of the list as records were written.
  int drop = written < svP->num_elements ? written : svP->num_elements;
  if (taken == svP->num_elements)
    drop = svP->num_elements;
  memmove(svP->imodified_segs, svP->imodified_segs + drop,
          sizeof(int32_t[2]) * static_cast<size_t>(svP->num_elements - drop));
  svP->num_elements -= drop;
  svP->sgP->allocMgrMutex.release();
  mutex.release();
  *countP = written;
  return E_OK;
}

Errno SGInodeMap::updateInodeInfo(int count, const InodeSegmentInfo *infoP, int32_t *totalP)
{
  *totalP = 0;
  mutex.acquire();
  AllocMgrServer *svP = serverP;
  if (svP == nullptr)
  {
    mutex.release();
    return E_OK;
  }
  svP->sgP->allocMgrMutex.acquire();
  if (svP->sisiP != nullptr)
  {
    for (int k = 0; k < count; k++)
    {
      const InodeSegmentInfo &i = infoP[k];
      int64_t r = static_cast<int64_t>(i.iRegionId);
      int64_t s = static_cast<int64_t>(i.iSegmentId);
      // A peer with another layout: its record is left out.
      if (r < 0 || r >= svP->nCols || s < 0 || s >= svP->nRows || i.nFreeInodes < 0)
      {
        TRACE_X(TRACE_allocmgr, 1, 0x49414901, "updateInodeInfo: region %lld segment %lld outside the table",
                static_cast<long long>(r), static_cast<long long>(s));
        continue;
      }
      ISegCount &c = svP->sisiP[s * svP->nCols + r];
      svP->total_free_inodes += static_cast<int32_t>(i.nFreeInodes - c.freeInodes);
      c.freeInodes = i.nFreeInodes;
      c.time = i.updateTime;
    }
    *totalP = svP->total_free_inodes;
  }
  svP->sgP->allocMgrMutex.release();
  mutex.release();
  return E_OK;
}

void SGInodeMap::checkInodeLimit()
{
  if (inodeLimitWarned || sgP == nullptr)
    return;
  AllocMgrServer *svP = serverP;
  if (svP == nullptr || svP->sisiP == nullptr)
    return;
  const StripeGroupDesc &d = sgP->sgDesc;
  if (d.nInodes <= 0 || d.nInodes != d.maxInodes)
    return;
  double freeShare = (static_cast<double>(__atomic_load_n(&svP->total_free_inodes, __ATOMIC_RELAXED)) +
                      __atomic_load_n(&svP->local_inode_activity, __ATOMIC_RELAXED)) /
                     d.nInodes;
  if (freeShare > 0.05)
    return;
  char msg[200];
  snprintf(msg, sizeof msg, CatGets(8, 121, "File system %s is approaching the limit for the maximum number of inodes/files."),
           sgP->getFullName());
  consprintf(stdout, "%s\n", msg);
  (void)LOGSPECIFIC(1, BRIX_SYSTEM_WARNING, logGetTag(), "File system warning. Volume %64s. Reason: %156s",
                    sgP->getFullName(), msg);
  inodeLimitWarned = 1;
}
