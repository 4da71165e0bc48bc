// The "mmap" section of the dump: the module's memory-mapping statistics
// (ioctl 63, selector 0).
#include "qx/cfgmgr/MmapStatsDump.h"

#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/MmapStats.h"
#include "qx/tasking/linux/kxcalls.h"

void DumpMmapStats()
{
  // Cleared first: a call that fails leaves zeros, not stack contents.
  MmapInfoRecord r = {};
  (void)kxMmapInfo(0, 0, static_cast<int>(sizeof r), &r);
  const MmapCounts &c = r.counts;
  const auto ll = [](uint64_t v) { return static_cast<long long>(v); };
  const double avg = c.requests != 0 ? static_cast<double>(c.queueLenSum) / static_cast<double>(c.requests) : 0.0;
  const uint64_t sumAtStart = static_cast<uint64_t>(r.lastWaitQlenHigh) << 32 | r.lastWaitQlenLow;
  const uint32_t requestsLow = static_cast<uint32_t>(c.requests);
  const double avgNow = requestsLow != r.lastRequestsLow
                          ? static_cast<double>(static_cast<int64_t>(c.queueLenSum - sumAtStart)) /
                                static_cast<double>(static_cast<int32_t>(requestsLow - r.lastRequestsLow))
                          : 0.0;
  dprintf("\nMemory-mapped file statistics:\n\n");
  dprintf("  %14lld  Requests processed\n", ll(c.requests));
  dprintf("  %14lld  Buf structs processed\n", ll(c.buffers));
  dprintf("  %14lld    Reads\n", ll(c.reads));
  dprintf("  %14lld    Writes\n", ll(c.buffers - c.reads - c.protFaults));
  dprintf("  %14lld    Protection faults\n", ll(c.protFaults));
  dprintf("  %14lld  Writes done using direct I/O\n", ll(c.directWrites));
  dprintf("  %14lld  Stores\n", ll(c.stores));
  dprintf("  %14lld  Bufs returned with EOF errors\n", ll(c.eofErrors));
  dprintf("  %14lld  Bufs returned with other errors\n", ll(c.errors - c.eofErrors));
  dprintf("  %14lld  Bufs cancelled\n\n", ll(c.cancelled));
  dprintf("  %14lld  Block boundary overlap errors\n", ll(c.overlapErrors));
  dprintf("  %14lld  Byte-range token missing errors\n\n", ll(c.tokenMissing));
  dprintf("  %14lld  All readers busy\n", ll(c.readersBusy));
  dprintf("  %14d  Current request queue length\n", r.bufCount);
  dprintf("  %14.1f  Average queue length\n", avg);
  dprintf("  %14.1f  Average queue length in current interval\n", avgNow);
  dprintf("  %14d  Largest pending queue length\n\n", static_cast<int>(c.maxQueueLen));
  dprintf("  %14d  Current number of mapped files\n", r.mappedFileCount);
  dprintf("  %14d  Current number of pager kprocs\n", r.numKprocs);
  dprintf("  %14d  Highest number of pager kprocs\n\n", static_cast<int>(c.maxKprocs));
  dprintf("  %14d  Current kprocs handling read requests\n", r.numReaders);
  dprintf("  %14d  Limit on number of kprocs handling reads\n", r.limReaders);
  dprintf("  %14d  Base number of pager kprocs\n", r.kprocBasenum);
  dprintf("  %14d  Mapped files per additional kproc\n", r.kprocFactor);
  dprintf("  %14d  Dynamic load calculation interval\n", r.kprocDynInterval);
  dprintf("  %14d  Queue length when more kprocs are started\n", r.kprocDynQthresh);
}
