// Page-in and page-out of memory-mapped files: the buffer chains the
// layer hands to kova_ops slot 4 (kovaQueueBufs), asynchronous ones
// through the pager pool (kxPager.h), synchronous ones in the calling
// thread.  A page-in is a read of the page through the module's read
// path; a page-out is written through the write path, into the cached
// block when this node caches it, else directly to the disks.
#ifndef QX_KERNEXT_KXPAGEIO_H
#define QX_KERNEXT_KXPAGEIO_H

#include "qx/cxi/cxi.h"

struct PagerKproc;

// Slot 4: a chain linked through av_forw, of one node and one direction.
// 0; every buffer is completed through IoDone, at once or later.
int kovaQueueBufs(cxibuf_t *chainP);
// `PagerKproc::processClump`: the clump's buffers done under the pager's
// record (its purge flag stops a page-in waiting for the node).
void processClump(PagerKproc *pkP, cxibuf_t *clumpP, bool pageIn);
// `cancelBufs`: every buffer of the chain completed with 6 (ENXIO) and
// counted as cancelled.
void cancelBufs(cxibuf_t *chainP);

#endif
