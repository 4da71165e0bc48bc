#include "qx/pmon/BxpmonNsdStats.h"

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "qx/disk/Disk.h"
#include "qx/nsd/NsdDiskConfig.h"
#include "qx/nsd/NsdServer.h"
#include "qx/nsd/NsdServerMonitor.h"
#include "qx/pmon/BxpmonDiskStats.h"
#include "qx/pmon/BxpmonDispatch.h"
#include "qx/pmon/BxpmonNodeNugget.h"
#include "qx/tasking/synch.h"

int bxpmon_synthetic_test_ds_count = 0;

namespace {

// `nsdNoOutputError`.
Errno nsdNoOutputError(const char *request, const BxpmonNodeNugget &me, const char *dev, int code, EEReply *replyP)
{
  uint32_t sec = 0, usec = 0;
  bxpmon_TOD(&sec, &usec);
  return replyP->add("_bxpmon::%s_ _n_ %s _nn_ %s _rc_ %d _t_ %u _tu_ %u _dev_ %s\n", request, me.addr, me.name,
                     code, sec, usec, dev);
}

struct ServedDisk
{
  BxpmonDiskFigures figures;
  std::string nsdName;
};

bool serverStarted(NsdBxpmonInfo *infoP)
{
  return nsdServerPmonInfo(infoP) != nullptr && infoP->serverStartedP != nullptr && *infoP->serverStartedP &&
         infoP->allDisksP != nullptr && infoP->mutexP != nullptr;
}

// The served disks with a local disk object, `passes` times over, under
// the server's mutex; each cleared after it was read with bxpmonReset.
std::vector<ServedDisk> readServedDisks(const NsdBxpmonInfo &info, unsigned flags, int passes)
{
  std::vector<ServedDisk> out;
  info.mutexP->acquire();
  for (int pass = 0; pass < passes; pass++)
    for (NsdServerDisk *sdP = info.allDisksP->listNext; sdP != nullptr && sdP != info.allDisksP;
         sdP = sdP->listNext)
    {
      if (sdP->disk == nullptr)
        continue;
      ServedDisk d;
      d.figures.read(sdP->disk->getName(), sdP->disk->pmonStats);
      d.nsdName = sdP->config != nullptr && sdP->config->name != nullptr ? sdP->config->name : "?";
      if ((flags & bxpmonReset) != 0)
        sdP->disk->pmonStats.resetCounters();
      out.push_back(std::move(d));
    }
  info.mutexP->release();
  return out;
}

}  // namespace

Errno processBxpmon_nsd_ds_Stats(const char *request, unsigned flags, EEReply *replyP)
{
  BxpmonNodeNugget me;
  NsdBxpmonInfo info;
  if (!serverStarted(&info))
    return nsdNoOutputError(request, me, "-", 1, replyP);
  const int passes = bxpmon_synthetic_test_ds_count > 1 ? bxpmon_synthetic_test_ds_count : 1;
  std::vector<ServedDisk> disks = readServedDisks(info, flags, passes);
  if (disks.empty())
    return nsdNoOutputError(request, me, "-", 1, replyP);
  for (const ServedDisk &d : disks)
  {
    const std::string ident = " _dev_ " + d.figures.name + " _d_ " + d.nsdName;
    if (bxpmonDiskAnswer(request, me, ident.c_str(), d.figures, flags, replyP) != E_OK)
      return E_NOMEM;
  }
  return E_OK;
}

Errno processBxpmon_nsd_ns_Stats(const char *request, unsigned flags, EEReply *replyP)
{
  BxpmonNodeNugget me;
  NsdBxpmonInfo info;
  if (!serverStarted(&info))
    return nsdNoOutputError(request, me, "-", 1, replyP) != E_OK ? E_NOMEM : Errno(19);
  std::vector<ServedDisk> disks = readServedDisks(info, flags, 1);
  if (disks.empty())
    return nsdNoOutputError(request, me, "-", 1, replyP) != E_OK ? E_NOMEM : Errno(19);
  BxpmonDiskFigures sum;
  for (const ServedDisk &d : disks)
    sum.combine(d.figures);
  char ident[512];
  const int n = static_cast<int>(disks.size());
  snprintf(ident, sizeof ident,
           " _dev_ %d _d_ %d _nmu_ %d _hmu_ %d _crq_ %d _hrq_ %d _trq_ %lld _nth_ %d _sth_ %d _dth_ %d _ath_ %d "
           "_hac_ %d _ali_ %d _awt_ %d _spc_ %d",
           n, n, static_cast<int>(info.nsdMemUse), static_cast<int>(info.highMemUse), info.curRequests,
           info.highestReq, static_cast<long long>(info.totRequests), info.nThreads, info.startedThreads,
           info.desiredThreads, info.activeThreads, info.highestActive, info.activeLocalIO, info.activeWaiters,
           info.suspendCount);
  return bxpmonDiskAnswer(request, me, ident, sum, flags & ~unsigned(bxpmonShortDisk), replyP);
}
