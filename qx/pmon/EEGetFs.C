// The "get" object "fs": one file system's disks, mounting nodes and
// state, answered by its manager.  The figures are read without locking
// the stripe group, so they are a snapshot that may mix moments; one use
// keeps the object from being cleaned up meanwhile.
#include <stdint.h>
#include <string.h>

#include <memory>
#include <new>

#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/disk/Disk.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloci/InodeAllocServer.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/pmon/BxpmonDispatch.h"
#include "qx/pmon/exporter/EEReply.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/stripe/SGServices.h"

namespace {

const char *replicationStateName(int v)
{
  switch (v)
  {
    case 0: return "none";
    case 1: return "some";
    case 2: return "all";
    default: return "??";
  }
}

const char *recoveryStateName(int v)
{
  static const char *const names[] = {"state unknown",      "needs recovery",  "recovering phase 1",
                                      "recovering phase 2", "recovering phase 3", "recovery failed",
                                      "recovered"};
  return v >= 0 && v <= sgRecovered ? names[v] : "??";
}

// Subblocks as KB, in 64 bits even for a huge count.
long long subblocksToKB(int64_t subblocks, int32_t subblockSize)
{
  __int128 kb = static_cast<__int128>(subblocks) * subblockSize / 1024;
  return kb > INT64_MAX ? INT64_MAX : kb < 0 ? 0 : static_cast<long long>(kb);
}

// The sums the state line carries after the disk lines.
struct FsTotals
{
  long long spaceKB = 0, fullKB = 0, fragKB = 0;
  int64_t freeSubblocks = 0;  // full blocks and fragments, over the disks
};

// One line per disk of the descriptor that is in use in any way.
Errno addDiskLines(StripeGroup *sgP, EEReply *replyP, FsTotals *totP)
{
  const StripeGroupDesc &g = sgP->sgDesc;
  SGAllocSet *setP = sgP->allocSetP.get();
  int nSlots = g.nDiskDataItems;
  if (nSlots < 0 || nSlots > MAX_DISKS_PER_SG)
    nSlots = 0;
  Errno err = E_OK;
  for (int i = 0; i < nSlots && err == E_OK; i++)
  {
    const SGDiskData *d = g.diskDataPP[i];
    if (d == nullptr || d->status == NotInUse)
      continue;
    freeInfoPerDisk f = {};
    if (setP != nullptr)
      (void)setP->getFreeInfoForOneDisk(i, &f);
    // A sector size above 1 KB, or none, would divide by zero: such a
    // disk's size is counted in whole KB of its sectors instead.
    const int32_t sectorSize = d->pSectorSize;
    const int64_t perKB = sectorSize > 0 && sectorSize <= 1024 ? 1024 / sectorSize : 0;
    const long long sizeKB = perKB > 0 ? d->nSectors / perKB : d->nSectors * (sectorSize > 0 ? sectorSize / 1024 : 0);
    const long long fullKB = subblocksToKB(f.fullblocks, g.subblockSize);
    const long long fragKB = subblocksToKB(f.subblocks, g.subblockSize);
    Disk *diskP = sgP->getDisk(i);
    const char *name = diskP != nullptr && diskP->getName() != nullptr ? diskP->getName() : "";
    err = replyP->add("_disk_ '%s' _status_ '%s' _availability_ '%s' _fg_ %d _meta_ '%s' _data_ '%s' _diskwait_ %d "
                      "_totalspace_ %lld _fullblockfreespace_ %lld _fragfreespace_ %lld\n",
                      name, DiskConfigStatusName(d->status), DiskAvailabilityName(d->availability),
                      d->failureGroupId, d->holdsMetadata ? "y" : "n", d->holdsData ? "y" : "n", 0, sizeKB, fullKB,
                      fragKB);
    totP->spaceKB += sizeKB;
    totP->fullKB += fullKB;
    totP->fragKB += fragKB;
    if (f.fullblocks > 0)
      totP->freeSubblocks += f.fullblocks;
    if (f.subblocks > 0)
      totP->freeSubblocks += f.subblocks;
  }
  return err;
}

// The other nodes that mount the file system, as its manager counts them,
// then this node when it mounts it.
Errno addNodeLines(StripeGroup *sgP, EEReply *replyP)
{
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  int n = 0;
  std::unique_ptr<NodeAddr[]> dests(new (std::nothrow) NodeAddr[MaxNodesPerStripeGroup]);
  if (dests == nullptr)
    return E_NOMEM;
  if (StripeGroup::mgrMountDestsP != nullptr && sgP->sgMgrDataP != nullptr)
    (void)StripeGroup::mgrMountDestsP(sgP->sgMgrDataP, dests.get(), MaxNodesPerStripeGroup, &n, false);
  if (__atomic_load_n(&sgP->mountedHere, __ATOMIC_RELAXED) != 0 && n < MaxNodesPerStripeGroup)
    dests[n++] = sgP->myAddr;
  Errno err = E_OK;
  for (int i = 0; i < n && err == E_OK; i++)
  {
    char text[NODE_STRING_LEN];
    if (ccP != nullptr)
      (void)ccP->getNodeString(dests[i], text);
    else
      (void)dests[i].tostring(text);
    err = replyP->add("_node_ '%s' _mounted_ yes _threadwait_ %d\n", text, 0);
  }
  return err;
}

Errno addStateLine(StripeGroup *sgP, const FsTotals &tot, EEReply *replyP)
{
  const StripeGroupDesc &g = sgP->sgDesc;
  const SGMgrData *mgrP = sgP->sgMgrDataP;
  char xstatus[4] = {sgP->sgOpen ? 'O' : '_', sgP->formatted ? 'F' : '_', sgP->isMountableRW() ? 'W' : '_', '\0'};
  double readSec = 0, writeSec = 0;
  sgP->updateFullBlockIOTimeEstimates(&readSec, &writeSec);
  int nPgms = 0;
  for (const int32_t &c : sgP->executingPgmsCounts)
    nPgms += __atomic_load_n(&c, __ATOMIC_RELAXED);
  // The free space in whole blocks.
  long long freeKB = 0;
  if (g.subblocksPerFullBlock > 0)
    freeKB = static_cast<long long>(static_cast<__int128>(tot.freeSubblocks / g.subblocksPerFullBlock) *
                                    g.fullBlockSize / 1024);
  FileSystem *fsP = sgP->fsP.get();
  SGInodeMap *mapP = fsP != nullptr ? fsP->inodeMapP : nullptr;
  AllocMgrServer *serverP = mapP != nullptr ? mapP->serverP : nullptr;
  const int freeInodes = serverP != nullptr ? __atomic_load_n(&serverP->total_free_inodes, __ATOMIC_RELAXED) : 0;
  return replyP->add(
      "_fsstate_ _unbalanced_ _user_ '%s' _meta_ '%s' _illreplicated_ _user_ '%s' _meta_ '%s' _exposed_ _user_ '%s' "
      "_meta_ '%s' _mgrchangecnt_ %d _status_ '%s' _xstatus_ '%s' _readduration_ %d _writeduration_ %d _nsysmgt_ %d "
      "_command_ '%s' _totalspace_ %lld _totalinodes_ %d _freespace_ %lld _freeinodes_ %d _fullblockfreespace_ %lld "
      "_fragfreespace_ %lld _threadwait_ '%s' _diskwait_ '%s'\n",
      replicationStateName(g.userFilesUnbalanced), replicationStateName(g.metaFilesUnbalanced),
      replicationStateName(g.userFilesIllReplicated), replicationStateName(g.metaFilesIllReplicated),
      replicationStateName(g.userFilesExposed), replicationStateName(g.metaFilesExposed),
      mgrP != nullptr ? mgrP->mgrChangeCount : 0, recoveryStateName(mgrP != nullptr ? mgrP->status : -1), xstatus,
      static_cast<int>(readSec * 1000), static_cast<int>(writeSec * 1000), nPgms, nPgms != 0 ? "unknown" : "none",
      tot.spaceKB, g.nInodes, freeKB, freeInodes, tot.fullKB, tot.fragKB, "no", "no");
}

}  // namespace

const char *eeGetFs(const char *name, EEReply *replyP, Errno *errP)
{
  if (name == nullptr)
    return "fsname";
  // One use, taken only of an object that is in use already: a first use
  // belongs to whoever opens the file system.
  SGTableMutex().acquire();
  StripeGroup *sgP = StripeGroupCfg::getStripeGroup(name);
  const NodeAddr mgr = sgP != nullptr ? sgServices.getMgrAddr(sgP) : NodeAddr();
  if (sgP == nullptr || mgr == NodeAddr() || mgr != sgP->myAddr)
  {
    SGTableMutex().release();
    return "targetnode";
  }
  const bool used = sgP->useCount > 0;
  if (used)
    sgP->incrUseCount();
  SGTableMutex().release();
  if (!used || !sgP->formatted || !sgP->sgOpen || sgP->allocSetP.isNull())
    *errP = replyP->add("_notmounted_\n");
  else
  {
    FsTotals tot;
    *errP = addDiskLines(sgP, replyP, &tot);
    if (*errP == E_OK)
      *errP = addNodeLines(sgP, replyP);
    if (*errP == E_OK)
      *errP = addStateLine(sgP, tot, replyP);
  }
  if (used)
    sgP->EndUse();
  return nullptr;
}
