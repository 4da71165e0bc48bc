#include "qx/pmon/BxpmonNodeHist.h"

#include <string.h>
#include <unistd.h>

#include "qx/disk/BxpmonHistogram.h"
#include "qx/pmon/BxpmonDiskHist.h"
#include "qx/pmon/BxpmonHistResponse.h"
#include "qx/pmon/BxpmonRanges.h"

int bxpmonZapGraceMs = 2000;
int bxpmonDiskOffGraceMs = 1000;

namespace {

Errno nodeWaitFlag(Bxpmon_HistogramControl *ctlP)
{
  return ctlP->waitFor_histogramOperation(ctlP->histogram_global_wait_loop_max,
                                          ctlP->histogram_global_wait_loop_sleep_microseconds) == E_OK
           ? E_OK
           : E_BUSY;
}

using NodeHistCtx = BxpmonHistCtx;

BxpmonRequestSizeRange *newHistogram(const Bxpmon_HistogramControl *ctlP)
{
  auto *h = new BxpmonRequestSizeRange(ctlP->nSizeCuts, ctlP->sizeCuts.get(), ctlP->nLatencyCuts,
                                       ctlP->latencyCuts.get());
  if (h != nullptr && h->error != E_OK)
  {
    delete h;
    h = nullptr;
  }
  return h;
}

Errno histOn(const NodeHistCtx &c)
{
  if (nodeWaitFlag(c.ctlP) != E_OK)
    return c.answerReturning(16, 16);
  Bxpmon_HistogramControl *ctlP = c.ctlP;
  if (ctlP->requestSizeRange_Read.get() == nullptr)
  {
    ctlP->requestSizeRange_Read.set(newHistogram(ctlP));
    if (ctlP->requestSizeRange_Write.get() == nullptr)
      ctlP->requestSizeRange_Write.set(newHistogram(ctlP));
  }
  int code = 12;
  if (ctlP->requestSizeRange_Read.get() != nullptr && ctlP->requestSizeRange_Write.get() != nullptr)
  {
    __atomic_store_n(&ctlP->histogramEnabled, 1, __ATOMIC_RELEASE);
    code = 0;
  }
  ctlP->unlock_histogramOperation();
  return c.answerReturning(code, code);
}

Errno histOff(const NodeHistCtx &c)
{
  if (nodeWaitFlag(c.ctlP) != E_OK)
    return c.answerReturning(16, 16);
  __atomic_store_n(&c.ctlP->histogramEnabled, 0, __ATOMIC_RELEASE);
  c.ctlP->unlock_histogramOperation();
  return c.answerReturning(0, E_OK);
}

// Runs fn with counting paused, histogramEnabled put back after.
template <typename Fn>
Errno paused(Bxpmon_HistogramControl *ctlP, Fn fn)
{
  const int32_t was = __atomic_exchange_n(&ctlP->histogramEnabled, 0, __ATOMIC_ACQ_REL);
  Errno err = fn();
  __atomic_store_n(&ctlP->histogramEnabled, was, __ATOMIC_RELEASE);
  return err;
}

// The read histogram's lines and then the write histogram's, by `list`,
// under the control's flag; counting paused meanwhile when `pause`.
Errno bothDirections(const NodeHistCtx &c, bool pause,
                     Errno (*list)(const BxpmonRequestSizeRange &, const char *, const char *, const char *,
                                   const BxpmonDiskId *, const char *, const BxpmonNodeNugget &, EEReply *))
{
  if (nodeWaitFlag(c.ctlP) != E_OK)
    return c.answerReturning(16, 16);
  BxpmonRequestSizeRange *r = c.ctlP->requestSizeRange_Read.get();
  BxpmonRequestSizeRange *w = c.ctlP->requestSizeRange_Write.get();
  if (r == nullptr)
  {
    c.ctlP->unlock_histogramOperation();
    return c.answerReturning(1, E_OK);
  }
  auto both = [&] {
    Errno e = list(*r, c.request, c.sub, nullptr, nullptr, "r", c.me, c.replyP);
    if (e == E_OK && w != nullptr)
      e = list(*w, c.request, c.sub, nullptr, nullptr, "w", c.me, c.replyP);
    return e;
  };
  Errno err = pause ? paused(c.ctlP, both) : both();
  c.ctlP->unlock_histogramOperation();
  return err == E_OK ? E_OK : c.answerReturning(12, E_NOMEM);
}

Errno histStats(const NodeHistCtx &c)
{
  return bothDirections(c, true, bxpmonHistogramListing);
}

Errno histPattern(const NodeHistCtx &c)
{
  return bothDirections(c, false, bxpmonHistogramPatternLines);
}

Errno histDelete(const NodeHistCtx &c)
{
  if (nodeWaitFlag(c.ctlP) != E_OK)
    return c.answerReturning(16, 16);
  __atomic_store_n(&c.ctlP->histogramEnabled, 0, __ATOMIC_RELEASE);
  Errno err = bxpmonHistogramZap(c.ctlP);
  c.ctlP->unlock_histogramOperation();
  return c.answerReturning(err == E_OK ? 0 : 1, err);
}

Errno histNewRanges(const NodeHistCtx &c)
{
  BxpmonNewRanges nr;
  const int code = bxpmonTakeNewRanges(c.data, &nr, false);
  if (code != 0)
    return code < 0 ? c.answerReturning(0, E_OK) : c.answerReturning(code, code);
  if (nodeWaitFlag(c.ctlP) != E_OK)
  {
    nr.drop();
    return c.answerReturning(16, 16);
  }
  Bxpmon_HistogramControl *ctlP = c.ctlP;
  __atomic_store_n(&ctlP->histogramEnabled, 0, __ATOMIC_RELEASE);
  if (!nr.takeDefaults(BxpmonRequestRange_DefaultCuts, BxpmonRequestRanges_Default, BxpmonLatencyRange_DefaultCuts,
                       BxpmonLatencyRanges_Default))
  {
    ctlP->unlock_histogramOperation();
    return c.answerReturning(12, E_NOMEM);
  }
  (void)bxpmonHistogramZap(ctlP);
  if (nr.nSize > 0)
    bxpmonInstallRanges(nr.sizeVec, nr.nSize, &ctlP->sizeCuts.w, &ctlP->nSizeCuts);
  if (nr.nLat > 0)
    bxpmonInstallRanges(nr.latVec, nr.nLat, &ctlP->latencyCuts.w, &ctlP->nLatencyCuts);
  ctlP->unlock_histogramOperation();
  return c.answerReturning(0, E_OK);
}

Errno histShow(const NodeHistCtx &c)
{
  uint32_t sec, usec;
  bxpmon_TOD(&sec, &usec);
  const Bxpmon_HistogramControl *k = c.ctlP;
  Errno err = c.replyP->add(
      "_bxpmon::%s_ _n_ %s _nn_ %s _req_ %s _rc_ 0 _t_ %u _tu_ %u\n_histogramEnabled_ %d\n_histogramOperation_ %d\n"
      "_histogramAtomic_ %d\n_histogram_global_wait_loop_max_ %d\n_histogram_global_wait_loop_sleep_microseconds_ "
      "%d\n_histogram_io_wait_loop_max_ %d\n_histogram_io_wait_loop_sleep_microseconds_ %d\n"
      "_requestSizeRange_Read_ 0x%08lx\n_requestSizeRange_Write_ 0x%08lx\n",
      c.request, c.me.addr, c.me.name, c.sub, sec, usec, k->histogramEnabled, k->histogramOperation,
      k->histogramAtomic, k->histogram_global_wait_loop_max, k->histogram_global_wait_loop_sleep_microseconds,
      k->histogram_io_wait_loop_max, k->histogram_io_wait_loop_sleep_microseconds,
      reinterpret_cast<unsigned long>(k->requestSizeRange_Read.get()),
      reinterpret_cast<unsigned long>(k->requestSizeRange_Write.get()));
  return err == E_OK ? E_OK : c.answerReturning(12, E_NOMEM);
}

}  // namespace

Errno bxpmonHistogramZap(Bxpmon_HistogramControl *ctlP)
{
  BxpmonRequestSizeRange *r = ctlP->requestSizeRange_Read.get();
  BxpmonRequestSizeRange *w = ctlP->requestSizeRange_Write.get();
  ctlP->requestSizeRange_Read.set(nullptr);
  ctlP->requestSizeRange_Write.set(nullptr);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  if (r == nullptr && w == nullptr)
    return 19;
  usleep(static_cast<useconds_t>(bxpmonZapGraceMs) * 1000);
  delete r;
  delete w;
  return E_OK;
}

Errno bxpmonHistogramReset(Bxpmon_HistogramControl *ctlP, const char *request, const char *sub,
                           const BxpmonNodeNugget &me, EEReply *replyP)
{
  const NodeHistCtx c{ctlP, request, sub, nullptr, me, replyP};
  if (nodeWaitFlag(ctlP) != E_OK)
    return c.answerReturning(16, 16);
  BxpmonRequestSizeRange *r = ctlP->requestSizeRange_Read.get();
  BxpmonRequestSizeRange *w = ctlP->requestSizeRange_Write.get();
  if (r == nullptr)
  {
    ctlP->unlock_histogramOperation();
    return c.answerReturning(1, E_OK);
  }
  (void)paused(ctlP, [&] {
    r->reset();
    if (w != nullptr)
      w->reset();
    return E_OK;
  });
  ctlP->unlock_histogramOperation();
  return c.answerReturning(0, E_OK);
}

Bxpmon_HistogramControl *bxpmonHistogramControl(const char *name)
{
  static const char *const names[NumHistogramControls] = {"rh", "nh", "nsd_nh", "dh", "nsd_dh"};
  for (int i = 0; i < NumHistogramControls; i++)
    if (name != nullptr && strcmp(name, names[i]) == 0)
      return HistogramControls[i];
  return nullptr;
}

Errno processBxpmon_histogram(Bxpmon_HistogramControl *ctlP, const char *request, const char *sub,
                              const char *data, EEReply *replyP)
{
  BxpmonNodeNugget me;
  const NodeHistCtx c{ctlP, request, sub, data, me, replyP};
  if (sub == nullptr)
    return c.answerReturning(216, 216);
  static const char *const known[] = {"on", "off", "reset", "s", "nr", "del", "p", "l", "ul", "cl", "sl", "show"};
  bool isKnown = false;
  for (const char *k : known)
    isKnown = isKnown || strcmp(sub, k) == 0;
  if (!isKnown)
    return c.answerReturning(216, 216);
  const bool takesData = strcmp(sub, "nr") == 0;
  if (!takesData && data != nullptr)
    return 216;
  if (ctlP == nullptr)
    return c.answerReturning(12, E_NOMEM);
  if (strcmp(sub, "on") == 0)
    return histOn(c);
  if (strcmp(sub, "off") == 0)
    return histOff(c);
  if (strcmp(sub, "reset") == 0)
    return bxpmonHistogramReset(ctlP, request, sub, me, replyP);
  if (strcmp(sub, "s") == 0)
    return histStats(c);
  if (strcmp(sub, "nr") == 0)
    return histNewRanges(c);
  if (strcmp(sub, "del") == 0)
    return histDelete(c);
  if (strcmp(sub, "p") == 0)
    return histPattern(c);
  if (strcmp(sub, "l") == 0 || strcmp(sub, "ul") == 0)
  {
    if (nodeWaitFlag(ctlP) != E_OK)
      return c.answerReturning(16, 16);
    ctlP->histogramAtomic = strcmp(sub, "l") == 0 ? 1 : 0;
    ctlP->unlock_histogramOperation();
    return c.answerReturning(0, E_OK);
  }
  if (strcmp(sub, "cl") == 0)
    ctlP->unlock_histogramOperation();
  else if (strcmp(sub, "sl") == 0)
    ctlP->force_set_histogramOperation();
  else
    return histShow(c);
  return c.answerReturning(0, E_OK);
}

Errno processBxpmon_allHistograms(const char *request, const char *sub, const char *data, EEReply *replyP)
{
  if (sub == nullptr)
  {
    BxpmonNodeNugget me;
    return histogramSimpleResponse(request, nullptr, nullptr, me, 216, replyP) != E_OK ? E_NOMEM : 216;
  }
  Errno first = E_OK;
  for (const char *name : {"rh", "nh", "nsd_nh", "dh", "nsd_dh"})
  {
    const bool disk = name[0] == 'd' || strcmp(name, "nsd_dh") == 0;
    Errno err = disk ? processBxpmon_diskHistogram(bxpmonHistogramControl(name), name, sub, data, replyP)
                     : processBxpmon_histogram(bxpmonHistogramControl(name), name, sub, data, replyP);
    if (first == E_OK)
      first = err;
  }
  return first;
}
