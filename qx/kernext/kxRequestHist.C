#include "qx/kernext/kxRequestHist.h"

#include "qx/disk/BxpmonHistogram.h"
#include "qx/fs/GlobalFS.h"
#include "qx/kernext/base/kaddr.h"

namespace {

// The objects link by their kernel-form words, which are the module's
// own addresses.
template <class T>
T *at(uint32_t w)
{
  return w == 0 ? nullptr : kPtr<T>(w);
}

Bxpmon_HistogramControl *requestControl()
{
  GlobalFS *gP = gblFS();
  return gP == nullptr ? nullptr : gP->histogramControlP[0].get();
}

// Tenths of a millisecond from start to now; 0 when the clock went back.
uint64_t elapsedTenths(const cxiTimeStruc_t &start)
{
  cxiTimeStruc_t now;
  cxiGetTOD(&now);
  const int64_t ns = (static_cast<int64_t>(now.tv_sec) - static_cast<int64_t>(start.tv_sec)) * 1000000000LL +
                     (static_cast<int64_t>(now.tv_nsec) - static_cast<int64_t>(start.tv_nsec));
  return ns <= 0 ? 0 : static_cast<uint64_t>(ns) / 100000u;
}

void countInto(BxpmonRequestSizeRange *h, uint64_t bytes, uint64_t latency)
{
  if (h == nullptr || h->error != E_OK)
    return;
  const uint64_t *cuts = at<uint64_t>(h->cuts.w);
  uint64_t *counts = at<uint64_t>(h->counts.w);
  BxpmonXPtr<BxpmonLatencyRange> *lat = at<BxpmonXPtr<BxpmonLatencyRange>>(h->latency.w);
  if (cuts == nullptr || counts == nullptr || lat == nullptr)
    return;
  const int i = BxpmonRequestSizeRange::bxpmonRangeFinder(bytes, cuts, h->nRanges - 1);
  __atomic_add_fetch(&counts[i], 1, __ATOMIC_RELAXED);
  BxpmonLatencyRange *l = at<BxpmonLatencyRange>(lat[i].w);
  if (l == nullptr || l->error != E_OK)
    return;
  const uint64_t *lcuts = at<uint64_t>(l->cuts.w);
  uint64_t *lcounts = at<uint64_t>(l->counts.w);
  if (lcuts != nullptr && lcounts != nullptr)
    __atomic_add_fetch(&lcounts[BxpmonRequestSizeRange::bxpmonRangeFinder(latency, lcuts, l->nRanges - 1)], 1,
                       __ATOMIC_RELAXED);
}

// In atomic mode a sample is counted only under the control's flag, taken
// within the control's I/O wait loop; else it is dropped.
bool takeFlag(Bxpmon_HistogramControl *ctlP)
{
  for (int i = 0; i < ctlP->histogram_io_wait_loop_max; i++)
  {
    int32_t expected = 0;
    if (__atomic_compare_exchange_n(&ctlP->histogramOperation, &expected, 1, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED))
      return true;
    const int ms = ctlP->histogram_io_wait_loop_sleep_microseconds / 1000;
    cxiSleep(ms > 0 ? ms : 1);
  }
  return false;
}

}  // namespace

KxRequestTimer::KxRequestTimer(bool isRead, int64_t n, bool appCall)
{
  Bxpmon_HistogramControl *c = appCall ? requestControl() : nullptr;
  if (c == nullptr || __atomic_load_n(&c->histogramEnabled, __ATOMIC_ACQUIRE) == 0)
    return;
  ctlP = c;
  read = isRead;
  bytes = n > 0 ? static_cast<uint64_t>(n) : 0;
  cxiGetTOD(&start);
}

void KxRequestTimer::countSuccess()
{
  if (ctlP == nullptr || __atomic_load_n(&ctlP->histogramEnabled, __ATOMIC_ACQUIRE) == 0)
    return;
  const uint64_t latency = elapsedTenths(start);
  const bool atomic = __atomic_load_n(&ctlP->histogramAtomic, __ATOMIC_RELAXED) != 0;
  if (atomic && !takeFlag(ctlP))
    return;
  const uint32_t w = __atomic_load_n(read ? &ctlP->requestSizeRange_Read.w : &ctlP->requestSizeRange_Write.w,
                                     __ATOMIC_ACQUIRE);
  countInto(at<BxpmonRequestSizeRange>(w), bytes, latency);
  if (atomic)
    __atomic_store_n(&ctlP->histogramOperation, 0, __ATOMIC_RELEASE);
  ctlP = nullptr;
}
