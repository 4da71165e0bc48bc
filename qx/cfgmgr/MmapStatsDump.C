// The "mmap" section of the dump: the module's memory-mapping statistics
// (ioctl 63, selector 0).
#include "qx/cfgmgr/MmapStatsDump.h"

#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/MmapStats.h"
#include "qx/tasking/linux/kxcalls.h"

void DumpMmapStats()
{
  MmapInfoRecord r = {};
  const int rc = kxMmapInfo(0, 0, static_cast<int>(sizeof r), &r);
  dprintf("Memory-mapped file statistics:\n");
  if (rc != 0)
  {
    dprintf("  not available (%d)\n", rc);
    return;
  }
  const MmapCounts &c = r.counts;
  const auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  dprintf("  requests processed %llu, buffers processed %llu\n", u(c.requests), u(c.buffers));
  dprintf("  reads %llu, protection faults %llu, stores %llu, writes done using direct I/O %llu\n", u(c.reads),
          u(c.protFaults), u(c.stores), u(c.directWrites));
  dprintf("  buffers returned with errors %llu, with end-of-file errors %llu, cancelled %llu\n", u(c.errors),
          u(c.eofErrors), u(c.cancelled));
  dprintf("  block boundary overlap errors %llu, byte-range token missing errors %llu, all readers busy %llu\n",
          u(c.overlapErrors), u(c.tokenMissing), u(c.readersBusy));
  dprintf("  sum of queue lengths %llu, largest pending queue %u, highest number of pagers %u\n",
          u(c.queueLenSum), c.maxQueueLen, c.maxKprocs);
  dprintf("  mapped files %d, pagers %d, readers %d of %d, queued buffers %d\n", r.mappedFileCount, r.numKprocs,
          r.numReaders, r.limReaders, r.bufCount);
  dprintf("  base pagers %d, mapped files per pager %d, load looked at every %d requests against %d\n",
          r.kprocBasenum, r.kprocFactor, r.kprocDynInterval, r.kprocDynQthresh);
}
