// Direct I/O of the read and write paths: a request moves between the
// caller's pinned buffer and the disks without the buffer cache, up to a
// whole FUSE request a pass.  The module moves the blocks it can itself
// (kDoDirectio.C: allocated blocks of one replica, or read from any
// available replica, on disks this node opened); from the first it cannot
// the daemon's pass (request 40) goes on with the rest: it gives a hole a
// block when one write covers it whole and logs a replicated write.  What
// neither can do directly ends the call with an error after the request
// record was advanced exactly over the bytes moved, and the caller
// finishes the rest through the buffer cache.
#ifndef QX_KERNEXT_KXDIRECTIO_H
#define QX_KERNEXT_KXDIRECTIO_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/cxi/cxi.h"
#include "qx/tasking/MBXVFSParms.h"

class DiskSched;
class KernelOperation;
class OpenFile;
class RepDiskAddr;
class StripeGroup;
class fsDiskAddr;

// The most vectors of one direct request.
const int kDioMaxVectors = 1024;

// A pinned user range: the attachment handed to the disk I/O (the pinned
// range's first byte) and the pin.
struct cxiXmem_t
{
  uint32_t attachment;
  uint32_t handle;
};

// One transfer of the module's direct I/O made ready on a disk
// (StripeGroup::kDirectioFSDA): the disk's scheduler, which counts it in
// flight, its bytes, and the layer's request.
struct KDioTransfer
{
  DiskSched *schedP;
  uint32_t bytes;
  cxiKIOReq_t req;
};

// Whether this node's cache holds a buffer of a block of the range (also
// when the lookup cannot tell).
bool dioRangeCached(OpenFile *ofP, StripeGroup *sgP, const MBByteRange &range);
// The toss (request 36) of the range before a direct transfer, asked
// only when this node's cache holds a buffer of one of its blocks.
[[nodiscard]] Errno dioTossCached(KernelOperation *kopP, OpenFile *ofP, const MBByteRange &range);

// Moves the request; bit 0 of rdwrOptions set for a read.  fslim bounds a
// write (the file size limit; 0 for a read).  credWord: bit 0 the caller's
// user id is 0, bit 1 its group id.  The request record tells exactly what
// was moved, also after an error.
[[nodiscard]] Errno dioRdWr(KernelOperation *kopP, OpenFile *ofP, int rdwrOptions, cxiUio_t *uioP, int64_t fslim,
                            int credWord);

// The page-outs the daemon's pass wrote (operation 2) and those it sent
// back to the cache because this node caches their block valid (697);
// the daemon tells which only for the blocks the module cannot write
// itself.
struct DioPageOutCounts
{
  uint64_t daemonPasses;
  uint64_t cachedAnswers;
};
DioPageOutCounts dioPageOutCounts();

#ifdef KOVA_TEST_HOOKS
// Tests: page-outs written directly even over a block this node caches,
// no toss first, so that the daemon finds the block cached.
extern int dioTestPageOutPastCache;
#endif

// After the daemon died: waits until no disk I/O it started is moving data
// (the counters of the mailbox area), so that pinned pages are not reused
// under a transfer.
void dioWaitForTermination();

// The module's start and end: direct I/O keeps no state of its own between
// calls (each pass pins, moves and unpins), so there is nothing to set up
// or tear down.
inline void dioInitModule() {}
inline void dioTermModule() {}

#endif
