// The run state of the defragmentation command (DefragRun.h): its
// geometry and caches, the pass planning and the free-space figures.
#include "qx/defrag/DefragRun.h"

#include <algorithm>
#include <new>

#include "qx/cfgmgr/Clem.h"
#include "qx/defrag/DefragPerDisk.h"
#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloc/allocM.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/log/LogFile.h"
#include "qx/pfsck/FsckDiskInfo.h"
#include "qx/pfsck/InodeCache.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/stripe/StripeGroup.h"

int dsock = -1;

int cmpFree(const diskPassRec &a, const diskPassRec &b)
{
  return a.util >= b.util ? 1 : -1;
}

int dealDisksIntoPasses(std::vector<std::vector<diskPassRec>> *groupsP, int *passOfDisk, int nDisk)
{
  std::vector<std::vector<diskPassRec>> &groups = *groupsP;
  std::vector<size_t> next(groups.size(), 0);
  int pass = 0, inPass = 0, lastPass = -1;
  for (bool took = true; took;)
  {
    took = false;
    for (size_t g = 0; g < groups.size(); g++)
    {
      if (next[g] >= groups[g].size())
        continue;
      diskPassRec &r = groups[g][next[g]++];
      r.pass = pass;
      if (r.diskIndex >= 0 && r.diskIndex < nDisk)
        passOfDisk[r.diskIndex] = pass;
      lastPass = pass;
      took = true;
      if (++inPass == MAX_DISKS_PER_PASS)
        pass++, inPass = 0;
    }
  }
  return lastPass;
}

long double blockUtilisation(long double S, long double F, long double G)
{
  const long double used = S - F;
  return used > 0 ? (1.0L - G / used) * 100.0L : 0.0L;
}

long double freeBlockPercentage(long double S, long double F)
{
  return S > 0 ? F / S * 100.0L : 0.0L;
}

DefragRun::DefragRun(StripeGroup *sgArgP, int sockArg)
{
  sgP = sgArgP;
  sock = sockArg;
  analysisP = this;
}

DefragRun::~DefragRun()
{
  delete[] freeInfoBefore;
  delete[] freeInfoNow;
  delete[] passOfDisk;
  for (int i = 0; dPerDiskPP != nullptr && i < ndiskPerPassAllocated; i++)
    delete dPerDiskPP[i];
  delete[] dPerDiskPP;
  delete diskInfoP;
  delete inodeCacheP;
}

Errno DefragRun::openCaches()
{
  Errno err = E_OK;
  diskInfoP = new (std::nothrow) FsckDiskInfo(sgP, &err);
  if (diskInfoP == nullptr || err != E_OK)
    return E_NOMEM;
  inodeCacheP = new (std::nothrow) InodeCache(nullptr, sgP, inodeFileP, 1, &err);
  if (inodeCacheP == nullptr)
    return E_NOMEM;
  return err;
}

Errno DefragRun::defragInit()
{
  const StripeGroupDesc &d = sgP->sgDesc;
  nInode = d.nInodes;
  nDisk = std::max(d.nDiskDataItems, 0);
  nSubblkBlk = d.subblocksPerFullBlock;
  nSecSubblk = d.sectorsPerSubblock;
  const int sectorSize = d.sectorSize == -1 ? 512 : d.sectorSize;
  nByteSubblk = nSecSubblk * sectorSize;
  nInodesPerInodeBlock = d.inodesPerBlock;
  inodeSize = d.inodeSize;
  nSecIndBlk = sectorSize > 0 ? d.indirectBlockSize / sectorSize : 0;
  nSubblkIndBlk = nSecSubblk > 0 ? nSecIndBlk / nSecSubblk : 0;
  dirBlkSubblk = d.subblocksPerDirBlock;
  fullBlkBytes = nByteSubblk * nSubblkBlk;
  dirBlkBytes = dirBlkSubblk * nByteSubblk;
  indBlkBytes = d.indirectBlockSize;
  nDiskAddrsInode = d.getDiskAddrsPerInode();
  nDiskAddrsIndBlk = d.getDiskAddrsPerIndBlock();
  // The run moves the blocks of the files of the file system mounted
  // here: a command's opening of it for management is not a mount.
  FileSystem *fsP = sgP->fsP.get();
  if (!sgP->mountedHere || fsP == nullptr || fsP->inodeFileP == nullptr)
    return E_INVAL;
  inodeFileP = fsP->inodeFileP;
  Errno err = openCaches();
  if (err != E_OK)
    return err;
  int64_t freeInodes = 0;
  if (fsP->inodeMapP != nullptr && (err = fsP->inodeMapP->getTotalNumberOfFreeInodes(&freeInodes)) != E_OK)
    return err;
  nInodeInUse = static_cast<int>(nInode - freeInodes);
  minUtilAfter = 100.0;
  curInode = -1;
  curFragmFlags = NO_FRAGM;
  const int n = nDisk > 0 ? nDisk : 1;
  freeInfoBefore = new (std::nothrow) freeInfoPerDisk[n]();
  freeInfoNow = new (std::nothrow) freeInfoPerDisk[n]();
  passOfDisk = new (std::nothrow) int[n];
  if (freeInfoBefore == nullptr || freeInfoNow == nullptr || passOfDisk == nullptr)
    return E_NOMEM;
  std::fill(passOfDisk, passOfDisk + n, -1);
  initDone = true;
  return E_OK;
}

bool DefragRun::isEligible(int diskIndex) const
{
  const SGDiskData *ddP = sgP->sgDesc.getDiskData(diskIndex + 1);
  return ddP != nullptr && (ddP->status == InUse || ddP->status == Replacement) &&
         ddP->availability == DiskAvailable;
}

int DefragRun::isThisPass(int diskIndex) const
{
  return diskInPass(diskIndex) ? 1 : 0;
}

defragDataPerDisk *DefragRun::getdPerDiskPP(int diskIndex) const
{
  for (int i = 0; dPerDiskPP != nullptr && i < ndiskPerPassAllocated; i++)
    if (dPerDiskPP[i] != nullptr && dPerDiskPP[i]->diskIndex == diskIndex)
      return dPerDiskPP[i];
  return nullptr;
}

long double DefragRun::getDiskUtil(const freeInfoPerDisk *infoP, int diskIndex) const
{
  if (infoP == nullptr || diskInfoP == nullptr || diskIndex < 0 || diskIndex >= nDisk)
    return 0;
  const long double S = static_cast<long double>(diskInfoP->getSubblocks(diskIndex + 1));
  return blockUtilisation(S, static_cast<long double>(infoP[diskIndex].fullblocks),
                          static_cast<long double>(infoP[diskIndex].subblocks));
}

long double DefragRun::getPctFreeBlks(const freeInfoPerDisk *infoP, int diskIndex) const
{
  if (infoP == nullptr || diskInfoP == nullptr || diskIndex < 0 || diskIndex >= nDisk)
    return 0;
  const long double S = static_cast<long double>(diskInfoP->getSubblocks(diskIndex + 1));
  return freeBlockPercentage(S, static_cast<long double>(infoP[diskIndex].fullblocks));
}

double DefragRun::diskProcessingPass(double target)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  // A disk whose failure-group index lies beyond the unsuspended groups
  // the descriptor counts gets a group of its own rather than none.
  int nGroups = std::max(d.nFailureGroups, 1);
  for (int j = 0; j < nDisk; j++)
    if (isEligible(j))
      nGroups = std::max(nGroups, sgP->sgDesc.getDiskData(j + 1)->fgIndex + 1);
  std::vector<std::vector<diskPassRec>> groups(static_cast<size_t>(nGroups));
  double lowest = 100.0;
  for (int j = 0; j < nDisk; j++)
  {
    passOfDisk[j] = -1;
    if (!isEligible(j))
      continue;
    const int g = std::max(sgP->sgDesc.getDiskData(j + 1)->fgIndex, 0);
    const double u = static_cast<double>(getDiskUtil(freeInfoBefore, j));
    groups[static_cast<size_t>(g)].push_back(diskPassRec{j, 0, u});
    // A disk with every block free has no utilisation and lowers nothing.
    const long double S = static_cast<long double>(diskInfoP->getSubblocks(j + 1));
    if (S > static_cast<long double>(freeInfoBefore[j].fullblocks) && u < lowest)
      lowest = u;
  }
  for (auto &g : groups)
    std::stable_sort(g.begin(), g.end(),
                     [](const diskPassRec &a, const diskPassRec &b) { return cmpFree(a, b) < 0; });
  lastPass = dealDisksIntoPasses(&groups, passOfDisk, nDisk);
  return target == -1 ? target : lowest;
}

void DefragRun::defrag_getFreeSpaceInfo(freeInfoPerDisk *infoP) const
{
  for (int j = 0; j < nDisk; j++)
    infoP[j] = freeInfoPerDisk{0, 0};
  SGPoolIdList pools;
  Errno err = pools.addToList(-2);
  SGAllocSet *setP = sgP->allocSetP.get();
  if (err == E_OK && setP == nullptr)
    err = E_INVAL;
  int n = nDisk;
  AMRealTime when{};
  int32_t broken = 0;
  // The frees waiting on this node's queues and the regions' changes are
  // reported first, and the manager asked for its figures afresh: held
  // figures would not show what the run just moved.
  if (err == E_OK)
    err = settleFrees();
  if (err == E_OK)
    err = setP->sync(0);
  if (err == E_OK)
    err = setP->getFreeInfoForAllDisks(pools, &n, infoP, &when, &broken, 1, 0);
  if (err != E_OK)
  {
    (void)printErrnoMsg(sock, err, sgP);
    for (int j = 0; j < nDisk; j++)
      infoP[j] = freeInfoPerDisk{0, 0};
  }
}

Errno DefragRun::settleFrees() const
{
  SGAllocSet *setP = sgP->allocSetP.get();
  LogFile *lfP = sgP->logFileP.get();
  if (setP == nullptr)
    return E_INVAL;
  SGPoolIdList pools;
  Errno err = pools.addToList(-2);
  // The block map changes first: a queued free is applied only once the
  // change that made the space unused is in the log.
  if (err == E_OK && lfP != nullptr)
    err = lfP->force(lfP->getLastLsn());
  if (err == E_OK)
    err = setP->flushDeallocQueue(pools, 0);
  if (err == E_OK && lfP != nullptr)
    err = lfP->force(lfP->getLastLsn());
  return err;
}
