// The records of the memory-mapping statistics the module's ioctl 63
// copies out, as the module keeps them and the daemon's dump reads them.
#ifndef QX_TASKING_MMAPSTATS_H
#define QX_TASKING_MMAPSTATS_H

#include <stddef.h>
#include <stdint.h>

// `mcounts`: the statistics of page I/O (112 bytes, as ioctl 63 copies
// them out).
struct MmapCounts
{
  uint64_t requests;       // clumps processed
  uint64_t buffers;        // buffers processed
  uint64_t reads;          // page-ins
  uint64_t protFaults;     // protection faults
  uint64_t stores;
  uint64_t directWrites;   // page-outs written directly
  uint64_t errors;         // buffers returned with an error
  uint64_t eofErrors;      // ... with the end-of-file error
  uint64_t cancelled;
  uint64_t overlapErrors;  // page-outs crossing their block's end
  uint64_t tokenMissing;   // page-outs without their byte-range token
  uint64_t readersBusy;    // a page-in waited: every reader busy
  uint64_t queueLenSum;    // queue lengths summed at each clump taken
  uint32_t maxQueueLen;
  uint32_t maxKprocs;
};
static_assert(sizeof(MmapCounts) == 112);
static_assert(offsetof(MmapCounts, queueLenSum) == 96 && offsetof(MmapCounts, maxQueueLen) == 104 &&
              offsetof(MmapCounts, maxKprocs) == 108);

// Selector 0 of ioctl 63 (164 bytes): the counters, then the pool's state.
struct __attribute__((packed, aligned(4))) MmapInfoRecord
{
  MmapCounts counts;
  int32_t mappedFileCount;
  int32_t numKprocs;
  int32_t numReaders;
  int32_t limReaders;
  uint32_t lastRequestsLow, lastRequestsHigh;
  uint32_t lastWaitQlenLow, lastWaitQlenHigh;
  int32_t bufCount;
  int32_t kprocBasenum;
  int32_t kprocFactor;
  int32_t kprocDynInterval;
  int32_t kprocDynQthresh;
};
static_assert(sizeof(MmapInfoRecord) == 164);
static_assert(offsetof(MmapInfoRecord, mappedFileCount) == 112 && offsetof(MmapInfoRecord, bufCount) == 144 &&
              offsetof(MmapInfoRecord, kprocDynQthresh) == 160);

// Selector 1 of ioctl 63 (32 bytes): a node's mappings.
struct MmapNodeRecord
{
  int32_t zero;
  int32_t mapRdCount;
  int32_t mapWrCount;
  int32_t lockBits;  // the node's memory-mapping lock byte
  // What follows the lock byte in this node: whether it was mapped for
  // writing, its open count, its references for the layer, its type.
  int32_t mapped;
  int32_t openCount;
  int32_t osRefs;
  int32_t nType;
};
static_assert(sizeof(MmapNodeRecord) == 32);

#endif
