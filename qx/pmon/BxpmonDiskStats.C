#include "qx/pmon/BxpmonDiskStats.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/disk/Disk.h"
#include "qx/pmon/BxpmonDispatch.h"
#include "qx/pmon/BxpmonIoStats.h"
#include "qx/pmon/BxpmonNodeNugget.h"
#include "qx/pmon/BxpmonNsdStats.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"

namespace {

using DiskFigures = BxpmonDiskFigures;

Errno appendAnswer(const char *request, const BxpmonNodeNugget &me, const std::string &cl, const std::string &fs,
                   const std::string &disk, const DiskFigures &d, unsigned flags, EEReply *replyP)
{
  const std::string ident = " _cl_ " + cl + " _fs_ " + fs + " _d_ " + disk;
  return bxpmonDiskAnswer(request, me, ident.c_str(), d, flags, replyP);
}

// The usable disks of one file system: present, open and up.
template <typename Fn>
void forEachDisk(StripeGroup *sgP, Fn fn)
{
  for (int i = 0; i < MAX_DISKS_PER_SG; i++)
  {
    Disk *diskP = sgP->getDisk(i);
    if (diskP != nullptr && diskP->online != 0 && sgP->getDiskAvailability(i) == DiskAvailable)
      fn(diskP);
  }
}

struct FsResult
{
  std::string fs, cl;
  std::vector<DiskFigures> disks;
  DiskFigures sum;
  int nDisks = 0;
  bool filtered = false;
};

}  // namespace

double BxpmonDiskFigures::seconds(const HiResTime &t, bool shortest)
{
  return shortest && t == *HiResTime::neverP ? kBxpmonNoTime : static_cast<double>(t);
}

void BxpmonDiskFigures::read(const char *diskName, const Bxpmon_Disk_Statistics &s)
{
  name = diskName;
  ops[0] = s.reads, ops[1] = s.writes;
  bytes[0] = s.bytesRead, bytes[1] = s.bytesWritten;
  tw[0] = seconds(s.readWaitTotal, false), tw[1] = seconds(s.writeWaitTotal, false);
  qt[0] = seconds(s.readQueueTotal, false), qt[1] = seconds(s.writeQueueTotal, false);
  stw[0] = seconds(s.shortestReadWait, true), stw[1] = seconds(s.shortestWriteWait, true);
  sqt[0] = seconds(s.shortestReadQueue, true), sqt[1] = seconds(s.shortestWriteQueue, true);
  ltw[0] = seconds(s.longestReadWait, false), ltw[1] = seconds(s.longestWriteWait, false);
  lqt[0] = seconds(s.longestReadQueue, false), lqt[1] = seconds(s.longestWriteQueue, false);
}

void BxpmonDiskFigures::combine(const BxpmonDiskFigures &o)
{
  for (int i = 0; i < 2; i++)
  {
    tw[i] += o.tw[i], qt[i] += o.qt[i], bytes[i] += o.bytes[i], ops[i] += o.ops[i];
    ltw[i] = ltw[i] > o.ltw[i] ? ltw[i] : o.ltw[i];
    lqt[i] = lqt[i] > o.lqt[i] ? lqt[i] : o.lqt[i];
    stw[i] = stw[i] < o.stw[i] ? stw[i] : o.stw[i];
    sqt[i] = sqt[i] < o.sqt[i] ? sqt[i] : o.sqt[i];
  }
}

namespace {

double shown(double v)
{
  return v >= kBxpmonNoTime ? 0.0 : v;
}

}  // namespace

Errno bxpmonDiskAnswer(const char *request, const BxpmonNodeNugget &me, const char *ident, const BxpmonDiskFigures &d,
                       unsigned flags, EEReply *replyP)
{
  uint32_t sec, usec;
  bxpmon_TOD(&sec, &usec);
  char text[EEReply::kMaxLine];
  int n = snprintf(text, sizeof text, "_bxpmon::%s_ _n_ %s _nn_ %s _rc_ 0 _t_ %u _tu_ %u%s\n", request, me.addr,
                   me.name, sec, usec, ident);
  const char *dir[2] = {"_r_", "_w_"};
  for (int i = 0; i < 2 && n > 0 && size_t(n) < sizeof text; i++)
  {
    if ((flags & bxpmonShortDisk) != 0)
      n += snprintf(text + n, sizeof text - size_t(n), "%s _ops_ %u _b_ %llu _tw_ %lf\n", dir[i], d.ops[i],
                    d.bytes[i], d.tw[i]);
    else
      n += snprintf(text + n, sizeof text - size_t(n),
                    "%s _ops_ %u _b_ %llu _tw_ %lf _qt_ %lf _stw_ %lf _sqt_ %lf _ltw_ %lf _lqt_ %lf\n", dir[i],
                    d.ops[i], d.bytes[i], d.tw[i], d.qt[i], shown(d.stw[i]), shown(d.sqt[i]), d.ltw[i], d.lqt[i]);
  }
  return replyP->add("%s", text);
}

Errno processBxpmon_nodeStats(int kind, const char *request, unsigned flags, EEReply *replyP,
                              const Disk_FS_Filters *filterP)
{
  if (kind < 0 || kind > 2)
    return 216;
  std::vector<FsResult> results;
  for (int i = 0; i < StripeGroupCfg::nStripeGroups && i < StripeGroupCfg::maxStripeGroups; i++)
  {
    StripeGroup *sgP = StripeGroupCfg::stripeGroupP[i];
    if (sgP == nullptr || __atomic_load_n(&sgP->mountedHere, __ATOMIC_RELAXED) == 0)
      continue;
    sgP->BeginUse();
    FsResult r;
    r.fs = sgP->getFullName();
    r.cl = bxpmonClusterNameOf(sgP);
    bool skip = filterP != nullptr && ((filterP->hasCluster && filterP->cluster != r.cl) ||
                                       (filterP->hasFs && filterP->fs != sgP->getName()));
    r.filtered = filterP != nullptr && filterP->hasDisk;
    // "test ds" makes the per-disk request answer every disk that often.
    const int passes = kind == 0 && bxpmon_synthetic_test_ds_count > 1 ? bxpmon_synthetic_test_ds_count : 1;
    for (int pass = 0; pass < passes && !skip; pass++)
      forEachDisk(sgP, [&](Disk *diskP) {
        if (r.filtered && filterP->disk != diskP->getName())
          return;
        DiskFigures d;
        d.read(diskP->getName(), diskP->pmonStats);
        if ((flags & bxpmonReset) != 0)
          diskP->pmonStats.resetCounters();
        r.sum.combine(d);
        r.nDisks++;
        r.disks.push_back(d);
      });
    sgP->EndUse();
    if (!skip)
      results.push_back(std::move(r));
  }
  BxpmonNodeNugget me;
  Errno err = E_OK;
  if (results.empty())
    return bxpmonNoOutput(request, "-", "-", replyP);
  if (kind == 2)
  {
    FsResult node;
    int nFs = 0;
    for (const FsResult &r : results)
      node.sum.combine(r.sum), node.nDisks += r.nDisks, nFs++;
    if (node.nDisks == 0)
      return bxpmonNoOutput(request, "*", "*", replyP);
    return appendAnswer(request, me, std::to_string(ClusterConfiguration::nClusters), std::to_string(nFs),
                        std::to_string(node.nDisks), node.sum, flags, replyP);
  }
  int answered = 0;
  for (const FsResult &r : results)
  {
    if (kind == 1)
      err = r.nDisks == 0 ? bxpmonNoOutput(request, r.fs.c_str(), r.cl.c_str(), replyP)
                          : appendAnswer(request, me, r.cl, r.fs, std::to_string(r.nDisks), r.sum, flags, replyP);
    else if (r.disks.empty() && !r.filtered)
      err = bxpmonNoOutput(request, r.fs.c_str(), r.cl.c_str(), replyP);
    for (size_t i = 0; kind == 0 && i < r.disks.size() && err == E_OK; i++, answered++)
      err = appendAnswer(request, me, r.cl, r.fs, r.disks[i].name, r.disks[i], flags, replyP);
    if (err != E_OK)
      return err;
  }
  if (kind == 0 && answered == 0)
    err = bxpmonNoOutput(request, "-", "-", replyP);
  return err;
}
