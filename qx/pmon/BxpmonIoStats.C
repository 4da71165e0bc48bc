#include "qx/pmon/BxpmonIoStats.h"

#include <string.h>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/fs/GlobalFS.h"
#include "qx/pmon/BxpmonDispatch.h"
#include "qx/pmon/BxpmonNodeNugget.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"

namespace {

using ULL = unsigned long long;

// Runs fn on every file system mounted here, each under a use.
template <typename Fn>
Errno forEachMounted(Fn fn)
{
  for (int i = 0; i < StripeGroupCfg::nStripeGroups && i < StripeGroupCfg::maxStripeGroups; i++)
  {
    StripeGroup *sgP = StripeGroupCfg::stripeGroupP[i];
    if (sgP == nullptr || __atomic_load_n(&sgP->mountedHere, __ATOMIC_RELAXED) == 0)
      continue;
    sgP->BeginUse();
    Errno err = fn(sgP);
    sgP->EndUse();
    if (err != E_OK)
      return err;
  }
  return E_OK;
}

}  // namespace

const char *bxpmonClusterNameOf(StripeGroup *sgP)
{
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  const char *name = ccP != nullptr ? ccP->clusterName.get() : nullptr;
  return name != nullptr && name[0] != '\0' ? name : "*";
}

Errno bxpmonIoStatsLine(const char *request, const Bxpmon_FS_Statistics &s, unsigned flags, const char *fsName,
                        const char *clusterName, int nDisks, EEReply *replyP)
{
  BxpmonNodeNugget me;
  uint32_t sec, usec;
  bxpmon_TOD(&sec, &usec);
  char fsPart[600] = "";
  if (fsName != nullptr)
    (void)snprintf(fsPart, sizeof fsPart, " _cl_ %s _fs_ %s _d_ %d", clusterName, fsName, nDisks);
  if ((flags & bxpmonLong) == 0)
    return replyP->add("_bxpmon::%s_ _n_ %s _nn_ %s _rc_ 0 _t_ %u _tu_ %u%s _br_ %llu _bw_ %llu _oc_ %u _cc_ %u "
                       "_rdc_ %u _wc_ %u _dir_ %u _iu_ %u\n",
                       request, me.addr, me.name, sec, usec, fsPart, ULL(s.bytesRead + s.bytesCached),
                       ULL(s.bytesWritten), s.opens, s.closes, s.readCalls, s.writeCalls, s.readdirCalls,
                       s.inodeUpdates);
  return replyP->add("_bxpmon::%s_ _n_ %s _nn_ %s _rc_ 0 _t_ %u _tu_ %u%s _br_ %llu _bw_ %llu _c_ %u _r_ %u _w_ %u "
                     "_oc_ %u _cc_ %u _rdc_ %u _wc_ %u _dir_ %u _iu_ %u _irc_ %u _idc_ %u _icc_ %u _bc_ %llu "
                     "_sch_ %u _scm_ %u\n",
                     request, me.addr, me.name, sec, usec, fsPart, ULL(s.bytesRead), ULL(s.bytesWritten),
                     s.cacheReads, s.reads, s.writes, s.opens, s.closes, s.readCalls, s.writeCalls, s.readdirCalls,
                     s.inodeUpdates, s.inodeReads, s.inodeDeletes, s.inodeCreates, ULL(s.bytesCached), s.statHits,
                     s.statMisses);
}

Errno processBxpmon_ioStats(const char *request, unsigned flags, EEReply *replyP)
{
  GlobalFS *gP = gblFS();
  Bxpmon_FS_Statistics s = {};
  if (gP != nullptr)
    gP->bxpmonStats.snapshot(&s);
  Errno err = bxpmonIoStatsLine(request, s, flags, nullptr, nullptr, 0, replyP);
  if ((flags & bxpmonReset) != 0 && gP != nullptr)
    gP->bxpmonStats.clear();
  return err;
}

// "reset" clears only the working total: the file systems' own counters
// stay for "fis" and the disk requests.
Errno ioStats_loop(const char *request, unsigned flags, EEReply *replyP)
{
  Bxpmon_FS_Statistics total = {};
  (void)forEachMounted([&](StripeGroup *sgP) {
    total.accumulate(sgP->bxpmonStats);
    return E_OK;
  });
  return bxpmonIoStatsLine(request, total, flags, nullptr, nullptr, 0, replyP);
}

Errno fs_ioStats_loop(const char *request, unsigned flags, EEReply *replyP)
{
  bool any = false;
  Errno err = forEachMounted([&](StripeGroup *sgP) {
    any = true;
    Bxpmon_FS_Statistics s = {};
    s.accumulate(sgP->bxpmonStats);
    return bxpmonIoStatsLine(request, s, flags, sgP->getFullName(), bxpmonClusterNameOf(sgP), sgP->sgDesc.nDiskDataItems,
                             replyP);
  });
  if (err != E_OK || any)
    return err;
  return bxpmonNoOutput(request, "-", "-", replyP);
}

Errno bxpmonNoOutput(const char *request, const char *fs, const char *cl, EEReply *replyP)
{
  BxpmonNodeNugget me;
  uint32_t sec, usec;
  bxpmon_TOD(&sec, &usec);
  return replyP->add("_bxpmon::%s_ _n_ %s _nn_ %s _rc_ %d _t_ %u _tu_ %u _cl_ %s _fs_ %s\n", request, me.addr,
                     me.name, 1, sec, usec, cl, fs);
}
