// Monitor statistics of a disk and the request-size / latency histograms
// behind them.  A range table is an ascending array of u64 cuts; k cuts
// make k + 1 ranges, a value equal to a cut belonging to the range the cut
// closes.  Every request-size range holds a latency histogram.  Everything
// lives in the shared heap and links by kernel-form pointers, so the
// module's build can count into the same objects; structural changes are
// serialised by two compare-and-swap flags, control before disk.
#ifndef QX_DISK_BXPMONHISTOGRAM_H
#define QX_DISK_BXPMONHISTOGRAM_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"

void *bxpmon_sharedMalloc(size_t bytes);
void bxpmon_sharedFree(void *p);

const int BxpmonRequestRanges_Default = 15;
const int BxpmonRequestRanges_PerDisk_Default = 15;
const int BxpmonLatencyRanges_Default = 8;
const int BxpmonLatencyRanges_PerDisk_Default = 8;
extern const uint64_t BxpmonRequestRange_DefaultCuts[BxpmonRequestRanges_Default];
extern const uint64_t BxpmonRequestRange_PerDisk_DefaultCuts[BxpmonRequestRanges_PerDisk_Default];
extern const uint64_t BxpmonLatencyRange_DefaultCuts[BxpmonLatencyRanges_Default];
extern const uint64_t BxpmonLatencyRange_PerDisk_DefaultCuts[BxpmonLatencyRanges_PerDisk_Default];

// A 4-byte pointer to a shared object.
template <class T>
struct BxpmonXPtr
{
  uint32_t w;
  T *get() const;
  void set(T *p);
};

class BxpmonLatencyRange
{
 public:
  BxpmonXPtr<uint64_t> cuts;
  BxpmonXPtr<uint64_t> counts;
  int32_t nRanges;
  Errno error;

  BxpmonLatencyRange(int nCuts, const uint64_t *cutTable);
  ~BxpmonLatencyRange();
  void reset();
  void count(uint64_t value);
  uint64_t getCount(int i) const { return counts.get()[i]; }
  static void *operator new(size_t n) noexcept { return bxpmon_sharedMalloc(n); }
  static void operator delete(void *p) { bxpmon_sharedFree(p); }
};

class BxpmonRequestSizeRange
{
 public:
  BxpmonXPtr<uint64_t> cuts;
  BxpmonXPtr<uint64_t> counts;
  BxpmonXPtr<BxpmonXPtr<BxpmonLatencyRange>> latency;
  int32_t nRanges;
  Errno error;

  BxpmonRequestSizeRange(int nSizeCuts, const uint64_t *sizeCuts, int nLatencyCuts,
                         const uint64_t *latencyCuts);
  ~BxpmonRequestSizeRange();
  void reset();
  // Counts one request of `bytes` whose latency is `latency`.
  void count(uint64_t bytes, uint64_t latency);
  uint64_t getCount(int i) const { return counts.get()[i]; }
  BxpmonLatencyRange *getLatency(int i) const { return latency.get()[i].get(); }
  // Adds 1 to every size range and to every latency range of each: the
  // test pattern of the disk request "populate".  Returns 0.
  Errno syntheticTestPopulate();
  // The range index of value among the first n cuts: the first cut >= value.
  // Inline: the module's request counting uses it too.
  static int bxpmonRangeFinder(uint64_t value, const uint64_t *cuts, int n)
  {
    int lo = 0, hi = n - 1;
    while (lo <= hi)
    {
      int mid = (lo + hi) / 2;
      if (value > cuts[mid])
        lo = mid + 1;
      else if (value < cuts[mid])
        hi = mid - 1;
      else
        return mid;
    }
    return lo;
  }
  static void *operator new(size_t n) noexcept { return bxpmon_sharedMalloc(n); }
  static void operator delete(void *p) { bxpmon_sharedFree(p); }
};

class Bxpmon_HistogramControl
{
 public:
  BxpmonXPtr<BxpmonRequestSizeRange> requestSizeRange_Read;
  BxpmonXPtr<BxpmonRequestSizeRange> requestSizeRange_Write;
  BxpmonXPtr<uint64_t> sizeCuts;
  BxpmonXPtr<uint64_t> latencyCuts;
  int32_t nSizeCuts;
  int32_t nLatencyCuts;
  int32_t creationFlag;
  int32_t histogramEnabled;
  int32_t histogramOperation;
  int32_t histogramAtomic;
  int32_t histogram_global_wait_loop_max;
  int32_t histogram_global_wait_loop_sleep_microseconds;
  int32_t histogram_io_wait_loop_max;
  int32_t histogram_io_wait_loop_sleep_microseconds;
  int32_t histogram_final_delete_wait_loop_max;
  int32_t histogram_final_delete_wait_loop_sleep_microseconds;
  int32_t spare[2];

  explicit Bxpmon_HistogramControl(int creationFlags);
  ~Bxpmon_HistogramControl();
  void installDefaultRanges(const uint64_t *sizeCutTable, int nSize, const uint64_t *latencyCutTable,
                            int nLatency);
  [[nodiscard]] Errno lock_histogramOperation();
  [[nodiscard]] Errno waitFor_histogramOperation(int tries, int microseconds);
  void unlock_histogramOperation();
  void force_set_histogramOperation();
  static void *operator new(size_t n) noexcept { return bxpmon_sharedMalloc(n); }
  static void operator delete(void *p) { bxpmon_sharedFree(p); }
};

class Bxpmon_Disk_Statistics
{
 public:
  uint32_t reads;
  uint32_t writes;
  uint64_t bytesRead;
  uint64_t bytesWritten;
  HiResTime readWaitTotal, writeWaitTotal;
  HiResTime readQueueTotal, writeQueueTotal;
  HiResTime shortestReadWait, shortestWriteWait;
  HiResTime longestReadWait, longestWriteWait;
  HiResTime shortestReadQueue, shortestWriteQueue;
  HiResTime longestReadQueue, longestWriteQueue;
  BxpmonXPtr<Bxpmon_HistogramControl> control;
  BxpmonXPtr<BxpmonRequestSizeRange> diskReadHistogram;
  BxpmonXPtr<BxpmonRequestSizeRange> diskWriteHistogram;
  int32_t diskHistogramEnabled;
  int32_t diskHistogramOperation;
  // Set when the histograms could not be built at set-up (control busy).
  int32_t pending[3];

  Bxpmon_Disk_Statistics();
  ~Bxpmon_Disk_Statistics();
  // Everything; the times only ("l": operations and bytes stay); the
  // extremes only ("lp": the longest and shortest times).
  void resetCounters();
  void resetTimes();
  void resetExtremes();
  void initializeDiskHistograms(Bxpmon_HistogramControl *ctlP);
  void resetDiskHistograms();
  void zapDiskHistograms(BxpmonRequestSizeRange *outP[2]);
  [[nodiscard]] Errno lock_diskHistogramOperation();
  [[nodiscard]] Errno waitFor_diskHistogramOperation(int tries, int microseconds);
  void unlock_diskHistogramOperation();
  void force_set_diskHistogramOperation();
  // One completed request (the body of Disk::calcPerMonStats).
  void countRequest(Bxpmon_HistogramControl *ctlP, const HiResTime &start, const HiResTime &end,
                    const HiResTime *queueP, uint64_t bytes, int op);
};

// The five controls of the file-system layer's global state (creation
// flags 2, 2, 3, 4, 5); the I/O path counts into [1] for disks of a
// stripe group and into [2] for the others.
const int NumHistogramControls = 5;
extern Bxpmon_HistogramControl *HistogramControls[NumHistogramControls];
[[nodiscard]] Errno createHistogramControls();

// The latency value of a wait: tenths of a millisecond, truncated.
inline uint64_t bxpmonLatencyValue(const HiResTime &wait)
{
  return static_cast<uint64_t>(wait.tv_sec) * 10000 + wait.tv_nsec / 100000;
}

#endif
