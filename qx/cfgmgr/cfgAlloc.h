// Memory of the records a cluster configuration keeps: node records, their
// host names and the storage of node arrays.  They belong in the shared
// segment's unpinned pool; before a segment exists (the tools, the tests)
// they come from the daemon's heap, which stays below 4 GB, so that the
// stored-pointer words (SXPtr) can hold either.
#ifndef QX_CFGMGR_CFGALLOC_H
#define QX_CFGMGR_CFGALLOC_H

#include <stddef.h>

#include "qx/classes/basic/Errno.h"

// `len` zeroed bytes under the pool tag `tag`, or null with E_NOMEM.
void *cfgAlloc(size_t len, const char *tag, Errno *errP);
// Null is ignored.
void cfgFree(void *p);
// A copy of `text` in the same memory, or null (also for a null text).
char *cfgStrdup(const char *text);

#endif
