#include "qx/disk/BxpmonHistogram.h"

#include <string.h>
#include <unistd.h>

#include <initializer_list>
#include <new>

#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/synch.h"

const uint64_t BxpmonRequestRange_DefaultCuts[BxpmonRequestRanges_Default] = {
  255, 511, 1023, 2047, 4095, 8191, 16383, 32767, 65535, 131071, 262143, 524287, 1048575, 2097151,
  4194303};
const uint64_t BxpmonRequestRange_PerDisk_DefaultCuts[BxpmonRequestRanges_PerDisk_Default] = {
  255, 511, 1023, 2047, 4095, 8191, 16383, 32767, 65535, 131071, 262143, 524287, 1048575, 2097151,
  4194303};
const uint64_t BxpmonLatencyRange_DefaultCuts[BxpmonLatencyRanges_Default] = {
  10, 100, 300, 1000, 2000, 4000, 8000, 10000};
const uint64_t BxpmonLatencyRange_PerDisk_DefaultCuts[BxpmonLatencyRanges_PerDisk_Default] = {
  10, 100, 300, 1000, 2000, 4000, 8000, 10000};

Bxpmon_HistogramControl *HistogramControls[NumHistogramControls];

void *bxpmon_sharedMalloc(size_t bytes)
{
  if (SharedSegmentBase == nullptr)
    return nullptr;
  return shSeg()->unpinnedMallocPool.shAlloc(static_cast<int>(bytes), mdPermanent, muGeneral, nullptr,
                                             "Bxpmon");
}

void bxpmon_sharedFree(void *p)
{
  if (p != nullptr)
    shSeg()->unpinnedMallocPool.shFree(p, muGeneral);
}

template <class T>
T *BxpmonXPtr<T>::get() const
{
  return static_cast<T *>(synchPtr(w));
}
template <class T>
void BxpmonXPtr<T>::set(T *p)
{
  w = p == nullptr ? 0 : synchForm(p);
}
template struct BxpmonXPtr<uint64_t>;
template struct BxpmonXPtr<BxpmonLatencyRange>;
template struct BxpmonXPtr<BxpmonXPtr<BxpmonLatencyRange>>;
template struct BxpmonXPtr<BxpmonRequestSizeRange>;
template struct BxpmonXPtr<Bxpmon_HistogramControl>;

namespace {

uint64_t *copyCuts(const uint64_t *cuts, int n)
{
  auto *p = static_cast<uint64_t *>(bxpmon_sharedMalloc(sizeof(uint64_t) * (n > 0 ? n : 1)));
  if (p != nullptr && n > 0)
    memcpy(p, cuts, sizeof(uint64_t) * n);
  return p;
}

uint64_t *zeroCounts(int n)
{
  auto *p = static_cast<uint64_t *>(bxpmon_sharedMalloc(sizeof(uint64_t) * n));
  if (p != nullptr)
    memset(p, 0, sizeof(uint64_t) * n);
  return p;
}

// Sets the flag from 0 to 1: 0, or EBUSY when it was held.
[[nodiscard]] Errno casLock(int32_t *flagP)
{
  int32_t expected = 0;
  return __atomic_compare_exchange_n(flagP, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)
           ? E_OK
           : E_BUSY;
}

// Up to `tries` attempts with a sleep after each failure; a call that makes
// no attempt does not hold the flag.
[[nodiscard]] Errno casWait(int32_t *flagP, int tries, int microseconds)
{
  for (int i = 0; i < tries; i++)
  {
    if (casLock(flagP) == E_OK)
      return E_OK;
    usleep(static_cast<useconds_t>(microseconds));
  }
  return E_BUSY;
}

}  // namespace

BxpmonLatencyRange::BxpmonLatencyRange(int nCuts, const uint64_t *cutTable)
{
  nRanges = nCuts + 1;
  error = E_OK;
  counts.set(zeroCounts(nRanges));
  cuts.set(copyCuts(cutTable, nCuts));
  if (counts.get() == nullptr || cuts.get() == nullptr)
    error = E_NOMEM;
}

BxpmonLatencyRange::~BxpmonLatencyRange()
{
  bxpmon_sharedFree(counts.get());
  bxpmon_sharedFree(cuts.get());
}

void BxpmonLatencyRange::reset()
{
  if (counts.get() != nullptr)
    memset(counts.get(), 0, sizeof(uint64_t) * nRanges);
}

void BxpmonLatencyRange::count(uint64_t value)
{
  if (error != E_OK)
    return;
  counts.get()[BxpmonRequestSizeRange::bxpmonRangeFinder(value, cuts.get(), nRanges - 1)]++;
}

BxpmonRequestSizeRange::BxpmonRequestSizeRange(int nSizeCuts, const uint64_t *sizeCuts,
                                               int nLatencyCuts, const uint64_t *latencyCuts)
{
  nRanges = nSizeCuts + 1;
  error = E_OK;
  counts.set(zeroCounts(nRanges));
  cuts.set(copyCuts(sizeCuts, nSizeCuts));
  auto *lat = static_cast<BxpmonXPtr<BxpmonLatencyRange> *>(
    bxpmon_sharedMalloc(sizeof(BxpmonXPtr<BxpmonLatencyRange>) * nRanges));
  latency.set(lat);
  if (counts.get() == nullptr || cuts.get() == nullptr || lat == nullptr)
  {
    error = E_NOMEM;
    return;
  }
  for (int i = 0; i < nRanges; i++)
    lat[i].w = 0;
  for (int i = 0; i < nRanges; i++)
  {
    auto *l = new BxpmonLatencyRange(nLatencyCuts, latencyCuts);
    if (l == nullptr || l->error != E_OK)
    {
      delete l;
      error = E_NOMEM;
      return;
    }
    lat[i].set(l);
  }
}

BxpmonRequestSizeRange::~BxpmonRequestSizeRange()
{
  bxpmon_sharedFree(counts.get());
  bxpmon_sharedFree(cuts.get());
  if (auto *lat = latency.get())
  {
    for (int i = 0; i < nRanges; i++)
      delete lat[i].get();
    bxpmon_sharedFree(lat);
  }
}

void BxpmonRequestSizeRange::reset()
{
  if (counts.get() != nullptr)
    memset(counts.get(), 0, sizeof(uint64_t) * nRanges);
  if (auto *lat = latency.get())
    for (int i = 0; i < nRanges; i++)
      if (lat[i].get() != nullptr)
        lat[i].get()->reset();
}

void BxpmonRequestSizeRange::count(uint64_t bytes, uint64_t latencyValue)
{
  if (error != E_OK)
    return;
  int i = bxpmonRangeFinder(bytes, cuts.get(), nRanges - 1);
  counts.get()[i]++;
  if (BxpmonLatencyRange *l = getLatency(i))
    l->count(latencyValue);
}

Errno BxpmonRequestSizeRange::syntheticTestPopulate()
{
  if (error != E_OK)
    return E_OK;
  for (int i = 0; i < nRanges; i++)
  {
    counts.get()[i]++;
    if (BxpmonLatencyRange *l = getLatency(i))
      for (int j = 0; j < l->nRanges; j++)
        l->counts.get()[j]++;
  }
  return E_OK;
}

Bxpmon_HistogramControl::Bxpmon_HistogramControl(int creationFlags)
{
  requestSizeRange_Read.w = requestSizeRange_Write.w = 0;
  sizeCuts.w = latencyCuts.w = 0;
  nSizeCuts = nLatencyCuts = 0;
  creationFlag = (creationFlags & 1) != 0 ? 1 : 0;
  histogramEnabled = 0;
  histogramOperation = 0;
  histogramAtomic = 0;
  histogram_global_wait_loop_max = 100;
  histogram_global_wait_loop_sleep_microseconds = 1000;
  histogram_io_wait_loop_max = 100;
  histogram_io_wait_loop_sleep_microseconds = 1000;
  histogram_final_delete_wait_loop_max = 2000;
  histogram_final_delete_wait_loop_sleep_microseconds = 1000;
  spare[0] = spare[1] = 0;
  if (creationFlags & 2)
    installDefaultRanges(BxpmonRequestRange_DefaultCuts, BxpmonRequestRanges_Default,
                         BxpmonLatencyRange_DefaultCuts, BxpmonLatencyRanges_Default);
  else if (creationFlags & 4)
    installDefaultRanges(BxpmonRequestRange_PerDisk_DefaultCuts, BxpmonRequestRanges_PerDisk_Default,
                         BxpmonLatencyRange_PerDisk_DefaultCuts, BxpmonLatencyRanges_PerDisk_Default);
}

Bxpmon_HistogramControl::~Bxpmon_HistogramControl()
{
  delete requestSizeRange_Read.get();
  delete requestSizeRange_Write.get();
  bxpmon_sharedFree(sizeCuts.get());
  bxpmon_sharedFree(latencyCuts.get());
}

void Bxpmon_HistogramControl::installDefaultRanges(const uint64_t *sizeCutTable, int nSize,
                                                   const uint64_t *latencyCutTable, int nLatency)
{
  if (sizeCuts.get() == nullptr)
  {
    sizeCuts.set(copyCuts(sizeCutTable, nSize));
    nSizeCuts = sizeCuts.get() != nullptr ? nSize : 0;
  }
  if (latencyCuts.get() == nullptr)
  {
    latencyCuts.set(copyCuts(latencyCutTable, nLatency));
    nLatencyCuts = latencyCuts.get() != nullptr ? nLatency : 0;
  }
}

Errno Bxpmon_HistogramControl::lock_histogramOperation() { return casLock(&histogramOperation); }
Errno Bxpmon_HistogramControl::waitFor_histogramOperation(int tries, int microseconds)
{
  return casWait(&histogramOperation, tries, microseconds);
}
void Bxpmon_HistogramControl::unlock_histogramOperation()
{
  __atomic_store_n(&histogramOperation, 0, __ATOMIC_RELEASE);
}
void Bxpmon_HistogramControl::force_set_histogramOperation()
{
  __atomic_store_n(&histogramOperation, 1, __ATOMIC_RELEASE);
}

Bxpmon_Disk_Statistics::Bxpmon_Disk_Statistics()
{
  resetCounters();
  control.w = 0;
  diskReadHistogram.w = diskWriteHistogram.w = 0;
  diskHistogramEnabled = 0;
  diskHistogramOperation = 0;
  pending[0] = pending[1] = pending[2] = 0;
}

void Bxpmon_Disk_Statistics::resetCounters()
{
  reads = writes = 0;
  bytesRead = bytesWritten = 0;
  readWaitTotal = writeWaitTotal = readQueueTotal = writeQueueTotal = HiResTime();
  shortestReadWait = shortestWriteWait = shortestReadQueue = shortestWriteQueue = *HiResTime::neverP;
  longestReadWait = longestWriteWait = longestReadQueue = longestWriteQueue = HiResTime();
}

void Bxpmon_Disk_Statistics::resetTimes()
{
  readWaitTotal = writeWaitTotal = readQueueTotal = writeQueueTotal = HiResTime();
  resetExtremes();
}

void Bxpmon_Disk_Statistics::resetExtremes()
{
  shortestReadWait = shortestWriteWait = shortestReadQueue = shortestWriteQueue = *HiResTime::neverP;
  longestReadWait = longestWriteWait = longestReadQueue = longestWriteQueue = HiResTime();
}

Bxpmon_Disk_Statistics::~Bxpmon_Disk_Statistics()
{
  Bxpmon_HistogramControl *ctlP = control.get();
  if (ctlP != nullptr)
  {
    Errno got = ctlP->waitFor_histogramOperation(ctlP->histogram_final_delete_wait_loop_max,
                                                 ctlP->histogram_final_delete_wait_loop_sleep_microseconds);
    resetCounters();
    if (got == E_OK)
    {
      delete diskReadHistogram.get();
      delete diskWriteHistogram.get();
      ctlP->unlock_histogramOperation();
    }
  }
  diskReadHistogram.w = diskWriteHistogram.w = 0;
}

void Bxpmon_Disk_Statistics::initializeDiskHistograms(Bxpmon_HistogramControl *ctlP)
{
  control.set(ctlP);
  diskHistogramEnabled = ctlP->histogramEnabled;
  diskHistogramOperation = 0;
  for (auto *slot : {&diskReadHistogram, &diskWriteHistogram})
  {
    auto *h = new BxpmonRequestSizeRange(ctlP->nSizeCuts, ctlP->sizeCuts.get(), ctlP->nLatencyCuts,
                                         ctlP->latencyCuts.get());
    if (h != nullptr && h->error != E_OK)
    {
      delete h;
      h = nullptr;
    }
    slot->set(h);
  }
}

void Bxpmon_Disk_Statistics::resetDiskHistograms()
{
  if (diskReadHistogram.get() != nullptr)
    diskReadHistogram.get()->reset();
  if (diskWriteHistogram.get() != nullptr)
    diskWriteHistogram.get()->reset();
}

void Bxpmon_Disk_Statistics::zapDiskHistograms(BxpmonRequestSizeRange *outP[2])
{
  outP[0] = diskReadHistogram.get();
  outP[1] = diskWriteHistogram.get();
  diskReadHistogram.w = diskWriteHistogram.w = 0;
}

Errno Bxpmon_Disk_Statistics::lock_diskHistogramOperation() { return casLock(&diskHistogramOperation); }
Errno Bxpmon_Disk_Statistics::waitFor_diskHistogramOperation(int tries, int microseconds)
{
  return casWait(&diskHistogramOperation, tries, microseconds);
}
void Bxpmon_Disk_Statistics::unlock_diskHistogramOperation()
{
  __atomic_store_n(&diskHistogramOperation, 0, __ATOMIC_RELEASE);
}
void Bxpmon_Disk_Statistics::force_set_diskHistogramOperation()
{
  __atomic_store_n(&diskHistogramOperation, 1, __ATOMIC_RELEASE);
}

void Bxpmon_Disk_Statistics::countRequest(Bxpmon_HistogramControl *ctlP, const HiResTime &start,
                                          const HiResTime &end, const HiResTime *queueP, uint64_t bytes,
                                          int op)
{
  HiResTime wait = end - start;  // zero when the end lies before the start
  HiResTime queue = queueP != nullptr ? *queueP : wait;
  bool isRead = op == 0;
  (isRead ? reads : writes)++;
  (isRead ? bytesRead : bytesWritten) += bytes;
  (isRead ? readWaitTotal : writeWaitTotal) += wait;
  (isRead ? readQueueTotal : writeQueueTotal) += queue;
  HiResTime &sw = isRead ? shortestReadWait : shortestWriteWait;
  HiResTime &lw = isRead ? longestReadWait : longestWriteWait;
  HiResTime &sq = isRead ? shortestReadQueue : shortestWriteQueue;
  HiResTime &lq = isRead ? longestReadQueue : longestWriteQueue;
  if (wait < sw)
    sw = wait;
  if (wait > lw)
    lw = wait;
  if (queue < sq)
    sq = queue;
  if (queue > lq)
    lq = queue;
  if (ctlP == nullptr)
    return;

  uint64_t latency = bxpmonLatencyValue(wait);
  if (ctlP->histogramEnabled)
  {
    BxpmonRequestSizeRange *g = (isRead ? ctlP->requestSizeRange_Read : ctlP->requestSizeRange_Write).get();
    if (!ctlP->histogramAtomic)
    {
      if (g != nullptr)
        g->count(bytes, latency);
    }
    else if (ctlP->waitFor_histogramOperation(ctlP->histogram_io_wait_loop_max,
                                              ctlP->histogram_io_wait_loop_sleep_microseconds) == E_OK)
    {
      g = (isRead ? ctlP->requestSizeRange_Read : ctlP->requestSizeRange_Write).get();
      if (g != nullptr)
        g->count(bytes, latency);
      ctlP->unlock_histogramOperation();
    }
  }
  if (!diskHistogramEnabled)
    return;

  auto diskHist = [&] { return (isRead ? diskReadHistogram : diskWriteHistogram).get(); };
  if (!ctlP->histogramAtomic)
  {
    if (diskHist() != nullptr)
    {
      diskHist()->count(bytes, latency);
      return;
    }
  }
  else if (waitFor_diskHistogramOperation(ctlP->histogram_io_wait_loop_max,
                                          ctlP->histogram_io_wait_loop_sleep_microseconds) == E_OK)
  {
    bool counted = diskHist() != nullptr;
    if (counted)
      diskHist()->count(bytes, latency);
    unlock_diskHistogramOperation();
    if (counted)
      return;
  }

  // Lazy creation: both flags, control first.
  if (ctlP->lock_histogramOperation() != E_OK)
    return;
  if (lock_diskHistogramOperation() != E_OK)
  {
    ctlP->unlock_histogramOperation();
    return;
  }
  if (diskHist() == nullptr)
  {
    initializeDiskHistograms(ctlP);
    diskHistogramOperation = 1;  // initializeDiskHistograms cleared it; still ours
  }
  if (diskHist() != nullptr)
    diskHist()->count(bytes, latency);
  unlock_diskHistogramOperation();
  ctlP->unlock_histogramOperation();
}

[[nodiscard]] Errno createHistogramControls()
{
  static const int flags[NumHistogramControls] = {2, 2, 3, 4, 5};
  for (int i = 0; i < NumHistogramControls; i++)
  {
    if (HistogramControls[i] != nullptr)
      continue;
    HistogramControls[i] = new Bxpmon_HistogramControl(flags[i]);
    if (HistogramControls[i] == nullptr)
      return E_NOMEM;
  }
  return E_OK;
}
