// The debug command's "resetstats": the statistics the dumps print start
// again from zero, and the dumps say when (DebugCommand.h).  Limits,
// counts in use and the state of what is counted are left alone; counts
// taken while the reset runs may be lost, as their writers do not stop.
#include "qx/brixd/DebugCommand.h"

#include <time.h>

#include "qx/cfgmgr/DumpCommand.h"
#include "qx/disk/Disk.h"
#include "qx/disk/DiskIOHistory.h"
#include "qx/disk/DiskSched.h"
#include "qx/fs/InodeScanInstance.h"
#include "qx/fs/ResetStatsFS.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/log/LogFile.h"
#include "qx/nsd/NsdServer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/Mailbox.h"
#include "qx/tasking/SharedSeg.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/ThreadStats.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tasking/synch.h"
#include "qx/tm/token/PointerArrayAllocator.h"

namespace {

// Each stripe group's read and write counts, disks and allocation set,
// under the table's mutex so that none goes away while it is reset.
void resetStripeGroups()
{
  SGTableMutex().acquire();
  for (int i = 0; i < StripeGroupCfg::nStripeGroups && i < StripeGroupCfg::maxStripeGroups; i++)
  {
    StripeGroup *sgP = StripeGroupCfg::stripeGroupP[i];
    if (sgP == nullptr)
      continue;
    for (int d = 0; d < MAX_DISKS_PER_SG; d++)
      if (Disk *diskP = sgP->getDisk(d))
        diskP->resetStats();
    if (SGAllocSet *setP = sgP->allocSetP.get())
      setP->resetStats();
    // The read and write counts of its dump; the node's record, which
    // the monitor reads as a whole, keeps counting.
    sgP->bxpmonStats.clearReadWriteCounts();
    sgP->zeroPerfMonItems();
  }
  SGTableMutex().release();
}

// The segment's pools and the counts of its fixed subpools.
void resetSegmentPools()
{
  SharedSeg *segP = shSeg();
  segP->ephemeralMallocPool.resetStats();
  segP->unpinnedMallocPool.resetStats();
  segP->tmMallocPool.resetStats();
  for (MemorySubpool &sp : segP->subpools)
  {
    __atomic_store_n(&sp.nAllocs, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&sp.nFrees, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&sp.nFailLimit, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&sp.nFailMem, 0, __ATOMIC_RELAXED);
  }
}

}  // namespace

void debugResetStats()
{
  statsResetTime = time(nullptr);
  (void)kxNoOp(1, 0);
  resetStripeGroups();
  nsdStatsReset();
  (void)DiskSched::resetIOCountDetail();
  if (DiskIOHistory::theHistoryP != nullptr)
    DiskIOHistory::theHistoryP->emptyQueue();
  (void)kxVFSStatCtl(4, nullptr, 0);
  Mailbox::resetStats();
  if (SharedSegmentValid)
    resetSegmentPools();
  PVXResetStatsFS();
  InodeScanInstance::ResetStats();
  LogFile::resetStatsAll();
  if (PagePoolP != nullptr)
    PagePoolP->resetStats();
  BaseMutexClass::resetLockStat();
  LkObj::resetLockStat();
  ThreadStats::resetStats();
  PAA.paaResetStats();
}
