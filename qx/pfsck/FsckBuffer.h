// The page-pool buffers of the check's caches and comparers: a bounded
// search of the pool, then null, so that a check short of memory reports
// it (and runs with fewer threads) instead of waiting for a buffer that
// its own caches hold.
#ifndef QX_PFSCK_FSCKBUFFER_H
#define QX_PFSCK_FSCKBUFFER_H

#include <stdint.h>

class Buffer;

// Null when bytes is not positive or the pool has no room.
Buffer *newFsckBuffer(int bytes, uint32_t type);

#endif
