#include "qx/pmon/BxpmonDiskHist.h"

#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "qx/disk/BxpmonHistogram.h"
#include "qx/disk/Disk.h"
#include "qx/nsd/NsdServer.h"
#include "qx/nsd/NsdServerMonitor.h"
#include "qx/pmon/BxpmonHistResponse.h"
#include "qx/pmon/BxpmonIoStats.h"
#include "qx/pmon/BxpmonNodeHist.h"
#include "qx/pmon/BxpmonRanges.h"
#include "qx/pmon/DiskFSFilters.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/synch.h"

namespace {

// A disk filter of "s" and "p", with what the walk learnt of it.
struct DiskFilter
{
  Disk_FS_Filters f;
  std::string text;
  int matched = 0;
  bool patternShown = false;
};

using DiskOp = std::function<Errno(const BxpmonDiskId &)>;

struct DiskHistCtx : BxpmonHistCtx
{
  // One disk's answer: its code, or 12 when there was no room for it.
  Errno diskAnswer(const BxpmonDiskId &d, int code) const
  {
    return diskHistogramSimpleResponse(request, sub, data, me, d, code, replyP) != E_OK ? E_NOMEM : Errno(code);
  }
  bool isNsd() const { return ctlP->creationFlag != 0; }
};

Errno visitServedDisks(const DiskOp &op)
{
  NsdBxpmonInfo info;
  if (nsdServerPmonInfo(&info) == nullptr || info.serverStartedP == nullptr || !*info.serverStartedP ||
      info.allDisksP == nullptr || info.mutexP == nullptr)
    return 19;
  Errno result = 19;
  info.mutexP->acquire();
  for (NsdServerDisk *sdP = info.allDisksP->listNext; sdP != nullptr && sdP != info.allDisksP; sdP = sdP->listNext)
  {
    if (sdP->disk == nullptr)
      continue;
    BxpmonDiskId id;
    id.nsdDiskP = sdP;
    id.diskP = sdP->disk;
    // Every served disk is visited even after a failure.
    result = op(id);
  }
  info.mutexP->release();
  return result;
}

Errno visitFsDisks(const DiskFilter *filterP, const DiskOp &op)
{
  bool visited = false, skipped = false;
  for (int i = 0; i < StripeGroupCfg::nStripeGroups && i < StripeGroupCfg::maxStripeGroups; i++)
  {
    StripeGroup *sgP = StripeGroupCfg::stripeGroupP[i];
    if (sgP == nullptr || __atomic_load_n(&sgP->mountedHere, __ATOMIC_RELAXED) == 0)
      continue;
    sgP->BeginUse();
    const bool skip = filterP != nullptr && ((filterP->f.hasCluster && filterP->f.cluster != bxpmonClusterNameOf(sgP)) ||
                                             (filterP->f.hasFs && filterP->f.fs != sgP->getName()));
    Errno err = E_OK;
    for (int d = 0; !skip && err == E_OK && d < MAX_DISKS_PER_SG; d++)
    {
      Disk *diskP = sgP->getDisk(d);
      if (diskP == nullptr || diskP->online == 0 || sgP->getDiskAvailability(d) != DiskAvailable)
        continue;
      BxpmonDiskId id;
      id.sgP = sgP;
      id.diskP = diskP;
      visited = true;
      err = op(id);
    }
    sgP->EndUse();
    skipped = skipped || skip;
    if (err != E_OK)
      return err;
  }
  return !visited && !skipped ? Errno(19) : E_OK;
}

Errno bxpmonDiskHistogramLoop(const DiskHistCtx &c, DiskFilter *filterP, const DiskOp &op)
{
  if (c.isNsd() && filterP != nullptr && (filterP->f.hasCluster || filterP->f.hasFs))
    return 216;
  Errno err = c.isNsd() ? visitServedDisks(op) : visitFsDisks(filterP, op);
  if (err == E_OK && filterP != nullptr && !filterP->text.empty() && filterP->matched == 0)
    return diskHistogramSimpleResponse(c.request, c.sub, filterP->text.c_str(), c.me, BxpmonDiskId(), 678, c.replyP) ==
               E_OK
             ? E_OK
             : E_NOMEM;
  return err;
}

// A filter disk test of "s" and "p": whether the disk is the one named.
bool filterTakes(DiskFilter *filterP, const BxpmonDiskId &d)
{
  if (filterP == nullptr)
    return true;
  if (filterP->f.hasDisk && filterP->f.disk != d.filterName())
    return false;
  filterP->matched++;
  return true;
}

Errno diskWaitFlag(Bxpmon_HistogramControl *ctlP)
{
  return ctlP->waitFor_histogramOperation(ctlP->histogram_global_wait_loop_max,
                                          ctlP->histogram_global_wait_loop_sleep_microseconds);
}

// Switches every disk off, waits, detaches their histograms, waits for the
// recorders, then frees them.  0, or 19 for no disks.
Errno bxpmon_diskHistogramZapBody(const DiskHistCtx &c)
{
  __atomic_store_n(&c.ctlP->histogramEnabled, 0, __ATOMIC_RELEASE);
  int count = 0;
  Errno err = bxpmonDiskHistogramLoop(c, nullptr, [&](const BxpmonDiskId &d) {
    __atomic_store_n(&d.diskP->pmonStats.diskHistogramEnabled, 0, __ATOMIC_RELEASE);
    count++;
    return E_OK;
  });
  if (count == 0)
    return 19;
  if (err != E_OK)
    return err;
  // A disk may appear between the passes: the table holds no more than
  // the disks counted, and a later one keeps its histograms.
  std::vector<BxpmonRequestSizeRange *> table;
  table.reserve(static_cast<size_t>(count) * 2);
  usleep(static_cast<useconds_t>(bxpmonDiskOffGraceMs) * 1000);
  err = bxpmonDiskHistogramLoop(c, nullptr, [&](const BxpmonDiskId &d) {
    __atomic_store_n(&d.diskP->pmonStats.diskHistogramEnabled, 0, __ATOMIC_RELEASE);
    if (table.size() + 2 > static_cast<size_t>(count) * 2)
      return E_OK;
    BxpmonRequestSizeRange *pair[2];
    d.diskP->pmonStats.zapDiskHistograms(pair);
    table.push_back(pair[0]);
    table.push_back(pair[1]);
    return c.diskAnswer(d, 0);
  });
  bool any = false;
  for (BxpmonRequestSizeRange *h : table)
    any = any || h != nullptr;
  if (any)
  {
    usleep(static_cast<useconds_t>(bxpmonZapGraceMs) * 1000);
    for (BxpmonRequestSizeRange *h : table)
      delete h;
  }
  return err;
}

Errno diskShow(const DiskHistCtx &c, const BxpmonDiskId &d)
{
  uint32_t sec, usec;
  bxpmon_TOD(&sec, &usec);
  const Bxpmon_HistogramControl *k = c.ctlP;
  const Bxpmon_Disk_Statistics &s = d.diskP->pmonStats;
  Errno err = c.replyP->add(
      "_bxpmon::%s_ _n_ %s _nn_ %s _req_ %s _rc_ 0 _t_ %u _tu_ %u%s\n_histogramEnabled_ %d\n"
      "_histogramOperation_ %d\n_histogramAtomic_ %d\n_histogram_global_wait_loop_max_ %d\n"
      "_histogram_global_wait_loop_sleep_microseconds_ %d\n_histogram_io_wait_loop_max_ %d\n"
      "_histogram_io_wait_loop_sleep_microseconds_ %d\n_histogram_final_delete_wait_loop_max_ %d\n"
      "_histogram_final_delete_wait_loop_sleep_microseconds_ %d\n_diskHistogramEnabled_ %d\n"
      "_diskHistogramOperation()_ %d\n_diskReadHistogram()_ 0x%08lx\n_diskWriteHistogram()_ 0x%08lx\n",
      c.request, c.me.addr, c.me.name, c.sub, sec, usec, d.text().c_str(), k->histogramEnabled,
      k->histogramOperation, k->histogramAtomic, k->histogram_global_wait_loop_max,
      k->histogram_global_wait_loop_sleep_microseconds, k->histogram_io_wait_loop_max,
      k->histogram_io_wait_loop_sleep_microseconds, k->histogram_final_delete_wait_loop_max,
      k->histogram_final_delete_wait_loop_sleep_microseconds, s.diskHistogramEnabled, s.diskHistogramOperation,
      reinterpret_cast<unsigned long>(s.diskReadHistogram.get()),
      reinterpret_cast<unsigned long>(s.diskWriteHistogram.get()));
  return err == E_OK ? E_OK : c.diskAnswer(d, 12);
}

// Runs fn with the disk's counting paused, its switch put back after.
template <typename Fn>
Errno diskPaused(Bxpmon_Disk_Statistics *sP, Fn fn)
{
  const int32_t was = __atomic_exchange_n(&sP->diskHistogramEnabled, 0, __ATOMIC_ACQ_REL);
  Errno err = fn();
  __atomic_store_n(&sP->diskHistogramEnabled, was, __ATOMIC_RELEASE);
  return err;
}

Errno diskStats(const DiskHistCtx &c, DiskFilter *filterP, const BxpmonDiskId &d)
{
  if (!filterTakes(filterP, d))
    return E_OK;
  Bxpmon_Disk_Statistics *sP = &d.diskP->pmonStats;
  BxpmonRequestSizeRange *r = sP->diskReadHistogram.get();
  BxpmonRequestSizeRange *w = sP->diskWriteHistogram.get();
  if (r == nullptr)
    return c.diskAnswer(d, 1) == E_NOMEM ? E_NOMEM : E_OK;
  Errno err = diskPaused(sP, [&] {
    Errno e = bxpmonHistogramListing(*r, c.request, c.sub, c.data, &d, "r", c.me, c.replyP);
    if (e == E_OK && w != nullptr)
      e = bxpmonHistogramListing(*w, c.request, c.sub, c.data, &d, "w", c.me, c.replyP);
    return e;
  });
  return err == E_OK ? E_OK : (c.diskAnswer(d, 12) == E_NOMEM ? E_NOMEM : E_OK);
}

Errno diskPattern(const DiskHistCtx &c, DiskFilter *filterP, const BxpmonDiskId &d)
{
  if (!filterTakes(filterP, d) || filterP->patternShown)
    return E_OK;
  filterP->patternShown = true;
  BxpmonRequestSizeRange *r = d.diskP->pmonStats.diskReadHistogram.get();
  BxpmonRequestSizeRange *w = d.diskP->pmonStats.diskWriteHistogram.get();
  if (r == nullptr)
    return c.diskAnswer(d, 1) == E_NOMEM ? E_NOMEM : E_OK;
  Errno err = bxpmonHistogramPatternLines(*r, c.request, c.sub, c.data, &d, "r", c.me, c.replyP);
  if (err == E_OK && w != nullptr)
    err = bxpmonHistogramPatternLines(*w, c.request, c.sub, c.data, &d, "w", c.me, c.replyP);
  return err == E_OK ? E_OK : (c.diskAnswer(d, 12) == E_NOMEM ? E_NOMEM : E_OK);
}

Errno diskOn(const DiskHistCtx &c, const BxpmonDiskId &d)
{
  Bxpmon_Disk_Statistics *sP = &d.diskP->pmonStats;
  if (sP->diskReadHistogram.get() == nullptr)
    sP->initializeDiskHistograms(c.ctlP);
  int code = 12;
  if (sP->diskReadHistogram.get() != nullptr && sP->diskWriteHistogram.get() != nullptr)
  {
    __atomic_store_n(&sP->diskHistogramEnabled, 1, __ATOMIC_RELEASE);
    code = 0;
  }
  return c.diskAnswer(d, code);
}

Errno diskReset(const DiskHistCtx &c, const BxpmonDiskId &d)
{
  Bxpmon_Disk_Statistics *sP = &d.diskP->pmonStats;
  if (sP->diskReadHistogram.get() == nullptr)
    return c.diskAnswer(d, 1);
  (void)diskPaused(sP, [&] {
    sP->resetDiskHistograms();
    return E_OK;
  });
  return c.diskAnswer(d, 0);
}

Errno diskPopulate(const DiskHistCtx &c, const BxpmonDiskId &d)
{
  Bxpmon_Disk_Statistics *sP = &d.diskP->pmonStats;
  if (sP->diskReadHistogram.get() == nullptr)
    return c.diskAnswer(d, 1);
  sP->diskReadHistogram.get()->syntheticTestPopulate();
  if (sP->diskWriteHistogram.get() != nullptr)
    sP->diskWriteHistogram.get()->syntheticTestPopulate();
  return c.diskAnswer(d, 0);
}

Errno diskNewRanges(const DiskHistCtx &c)
{
  BxpmonNewRanges nr;
  const int code = bxpmonTakeNewRanges(c.data, &nr, true);
  if (code != 0)
    return code < 0 ? c.answerReturning(0, E_OK) : c.answerReturning(code, code);
  if (diskWaitFlag(c.ctlP) != E_OK)
  {
    nr.drop();
    return c.answerReturning(16, 16);
  }
  if (!nr.takeDefaults(BxpmonRequestRange_PerDisk_DefaultCuts, BxpmonRequestRanges_PerDisk_Default,
                       BxpmonLatencyRange_PerDisk_DefaultCuts, BxpmonLatencyRanges_PerDisk_Default))
  {
    c.ctlP->unlock_histogramOperation();
    return c.answerReturning(12, E_NOMEM);
  }
  // The per-disk answers of the deletion are not this request's: it ends
  // with exactly one answer.
  EEReply scratch;
  const DiskHistCtx quiet{{c.ctlP, c.request, c.sub, c.data, c.me, &scratch}};
  Errno err = bxpmon_diskHistogramZapBody(quiet);
  if (err == E_OK || err == 19)
  {
    if (nr.nSize > 0)
      bxpmonInstallRanges(nr.sizeVec, nr.nSize, &c.ctlP->sizeCuts.w, &c.ctlP->nSizeCuts);
    if (nr.nLat > 0)
      bxpmonInstallRanges(nr.latVec, nr.nLat, &c.ctlP->latencyCuts.w, &c.ctlP->nLatencyCuts);
    err = E_OK;
  }
  else
    nr.drop();
  c.ctlP->unlock_histogramOperation();
  return c.answerReturning(err, err);
}

// The operations that hold the control's flag around one visit.
Errno underFlag(const DiskHistCtx &c, const std::function<Errno()> &body, bool noDisksIsOk)
{
  if (diskWaitFlag(c.ctlP) != E_OK)
    return c.answerReturning(16, 16);
  Errno err = body();
  c.ctlP->unlock_histogramOperation();
  if (err == 19 && noDisksIsOk)
    return c.answerReturning(0, E_OK);
  return err == E_OK ? E_OK : c.answerReturning(err, err);
}

Errno withFilter(const DiskHistCtx &c, DiskFilter *filterP)
{
  if (c.data == nullptr)
    return E_OK;
  filterP->text = c.data;
  return filterP->f.populate(c.data) == E_OK ? E_OK : c.answerReturning(216, 216);
}

}  // namespace

Errno processBxpmon_diskHistogram(Bxpmon_HistogramControl *ctlP, const char *request, const char *sub,
                                  const char *data, EEReply *replyP)
{
  BxpmonNodeNugget me;
  const DiskHistCtx c{{ctlP, request, sub, data, me, replyP}};
  static const char *const known[] = {"on", "off", "reset", "s",  "nr", "del",  "p",
                                      "l",  "ul",  "cl",    "sl", "show", "populate"};
  bool isKnown = false;
  for (const char *k : known)
    isKnown = isKnown || (sub != nullptr && strcmp(sub, k) == 0);
  if (!isKnown)
    return c.answerReturning(216, 216);
  const bool dataAllowed = strcmp(sub, "s") == 0 || strcmp(sub, "p") == 0 || strcmp(sub, "nr") == 0;
  if (!dataAllowed && data != nullptr)
    return 216;
  if (ctlP == nullptr)
    return c.answerReturning(12, E_NOMEM);
  auto visit = [&](DiskFilter *filterP, std::function<Errno(const BxpmonDiskId &)> op) {
    return bxpmonDiskHistogramLoop(c, filterP, op);
  };
  const std::string s = sub;
  if (s == "on" || s == "off")
    return underFlag(c, [&] {
      const int32_t on = s == "on" ? 1 : 0;
      __atomic_store_n(&ctlP->histogramEnabled, on, __ATOMIC_RELEASE);
      return visit(nullptr, [&](const BxpmonDiskId &d) {
        if (on)
          return diskOn(c, d);
        __atomic_store_n(&d.diskP->pmonStats.diskHistogramEnabled, 0, __ATOMIC_RELEASE);
        return c.diskAnswer(d, 0);
      });
    }, true);
  if (s == "reset")
    return underFlag(c, [&] { return visit(nullptr, [&](const BxpmonDiskId &d) { return diskReset(c, d); }); }, false);
  if (s == "populate")
    return underFlag(c, [&] { return visit(nullptr, [&](const BxpmonDiskId &d) { return diskPopulate(c, d); }); },
                     false);
  if (s == "s" || s == "p")
  {
    DiskFilter filter;
    Errno err = withFilter(c, &filter);
    if (err != E_OK)
      return err;
    const bool stats = s == "s";
    return underFlag(c, [&] {
      return visit(&filter, [&](const BxpmonDiskId &d) {
        return stats ? diskStats(c, &filter, d) : diskPattern(c, &filter, d);
      });
    }, false);
  }
  if (s == "del")
    return underFlag(c, [&] { return bxpmon_diskHistogramZapBody(c); }, false);
  if (s == "nr")
    return diskNewRanges(c);
  if (s == "l" || s == "ul")
  {
    if (diskWaitFlag(ctlP) != E_OK)
      return c.answerReturning(16, 16);
    ctlP->histogramAtomic = s == "l" ? 1 : 0;
    ctlP->unlock_histogramOperation();
    return c.answerReturning(0, E_OK);
  }
  if (s == "cl" || s == "sl")
  {
    const bool set = s == "sl";
    if (set)
      ctlP->force_set_histogramOperation();
    else
      ctlP->unlock_histogramOperation();
    Errno err = visit(nullptr, [&](const BxpmonDiskId &d) {
      __atomic_store_n(&d.diskP->pmonStats.diskHistogramOperation, set ? 1 : 0, __ATOMIC_RELEASE);
      return c.diskAnswer(d, 0);
    });
    return err == 19 ? c.answerReturning(0, E_OK) : (err == E_OK ? E_OK : c.answerReturning(err, err));
  }
  Errno err = visit(nullptr, [&](const BxpmonDiskId &d) { return diskShow(c, d); });
  return err == E_OK ? E_OK : c.answerReturning(err, err);
}
