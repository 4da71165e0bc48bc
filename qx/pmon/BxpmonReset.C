#include "qx/pmon/BxpmonReset.h"

#include <stdint.h>

#include "qx/disk/BxpmonHistogram.h"
#include "qx/disk/Disk.h"
#include "qx/fs/GlobalFS.h"
#include "qx/nsd/NsdServer.h"
#include "qx/nsd/NsdServerMonitor.h"
#include "qx/pmon/BxpmonDiskHist.h"
#include "qx/pmon/BxpmonHistResponse.h"
#include "qx/pmon/BxpmonNodeHist.h"
#include "qx/pmon/BxpmonNodeNugget.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/synch.h"

namespace {

void resetDisk(Bxpmon_Disk_Statistics *sP, unsigned flags)
{
  if ((flags & bxpmonResetExtremes) != 0)
    sP->resetExtremes();
  else if ((flags & bxpmonResetTimes) != 0)
    sP->resetTimes();
  else
    sP->resetCounters();
}

// Operations 4, 5 and 6 of the stripe group's monitor statistics: the
// file I/O record is cleared by the full reset only.
void resetStripeGroup(StripeGroup *sgP, unsigned flags)
{
  if ((flags & (bxpmonResetTimes | bxpmonResetExtremes)) == 0)
    sgP->bxpmonStats.clear();
  for (int i = 0; i < MAX_DISKS_PER_SG; i++)
  {
    Disk *diskP = sgP->getDisk(i);
    if (diskP != nullptr && diskP->online != 0 && sgP->getDiskAvailability(i) == DiskAvailable)
      resetDisk(&diskP->pmonStats, flags);
  }
}

}  // namespace

Errno bxpmonResetResponse(const char *request, unsigned flags, int code, EEReply *replyP)
{
  BxpmonNodeNugget me;
  uint32_t sec = 0, usec = 0;
  bxpmon_TOD(&sec, &usec);
  const char *suffix = (flags & bxpmonResetTimes) != 0 ? " l" : (flags & bxpmonResetExtremes) != 0 ? " lp" : "";
  return replyP->add("_bxpmon::%s%s_ _n_ %s _nn_ %s _rc_ %d _t_ %u _tu_ %u\n", request, suffix, me.addr, me.name,
                     code, sec, usec);
}

Errno processBxpmon_fsReset(const char *request, unsigned flags, EEReply *replyP)
{
  for (int i = 0; i < StripeGroupCfg::nStripeGroups && i < StripeGroupCfg::maxStripeGroups; i++)
  {
    StripeGroup *sgP = StripeGroupCfg::stripeGroupP[i];
    if (sgP == nullptr || __atomic_load_n(&sgP->mountedHere, __ATOMIC_RELAXED) == 0)
      continue;
    sgP->BeginUse();
    resetStripeGroup(sgP, flags);
    sgP->EndUse();
  }
  return bxpmonResetResponse(request, flags, 0, replyP);
}

Errno processBxpmon_nsdReset(const char *request, unsigned flags, EEReply *replyP)
{
  NsdBxpmonInfo info;
  int code = 19;
  if (nsdServerPmonInfo(&info) != nullptr && info.serverStartedP != nullptr && *info.serverStartedP &&
      info.allDisksP != nullptr && info.mutexP != nullptr)
  {
    info.mutexP->acquire();
    for (NsdServerDisk *sdP = info.allDisksP->listNext; sdP != nullptr && sdP != info.allDisksP;
         sdP = sdP->listNext)
      if (sdP->disk != nullptr)
      {
        resetDisk(&sdP->disk->pmonStats, flags);
        code = 0;
      }
    info.mutexP->release();
  }
  Errno err = bxpmonResetResponse(request, flags, code, replyP);
  return code != 0 ? Errno(code) : err;
}

Errno processBxpmon_resetAll(const char *request, const char *word, EEReply *replyP)
{
  if (GlobalFS *gP = gblFS())
    gP->bxpmonStats.clear();
  Errno first = E_OK;
  auto step = [&](Errno rc) {
    if (first == E_OK && rc != E_OK)
      first = rc;
    return rc != E_NOMEM;
  };
  BxpmonNodeNugget me;
  bool room = step(processBxpmon_fsReset("ns", 0, replyP)) && step(processBxpmon_nsdReset("nsd_reset", 0, replyP));
  // The controls exist from the daemon's start on; none, nothing to reset.
  for (const char *name : {"rh", "nh", "nsd_nh"})
    if (Bxpmon_HistogramControl *ctlP = bxpmonHistogramControl(name))
      room = room && step(bxpmonHistogramReset(ctlP, name, "reset", me, replyP));
  for (const char *name : {"dh", "nsd_dh"})
    if (Bxpmon_HistogramControl *ctlP = bxpmonHistogramControl(name))
      room = room && step(processBxpmon_diskHistogram(ctlP, name, "reset", nullptr, replyP));
  if (!room)
    return E_NOMEM;
  if (histogramSimpleResponse(request, word, nullptr, me, first, replyP) != E_OK)
    return E_NOMEM;
  return first;
}
