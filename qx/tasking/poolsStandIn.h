// STAND-IN until the shared memory pools exist: the steps of filling the
// shared segment that set up the heap pools and their region sources.
// Until then the records stay zero (the segment is zeroed when created) and
// nothing can be allocated in the pools.  Each function names the call that
// replaces it.
#ifndef QX_TASKING_POOLSSTANDIN_H
#define QX_TASKING_POOLSSTANDIN_H

struct SharedSeg;

// The discontiguous region source at byte 7784: its static mutex (name 30),
// contiguous flag 0, budget `remaining`, bytes assigned 0, shared with the
// kernel.
void standInInitDiscontigSource(SharedSeg *segP, int remaining);

// MemoryPool::initPool of ephemeralMallocPool (id 1) and unpinnedMallocPool
// (id 2) over the discontiguous source; ContigMemoryPoolAllocator::
// initContigPool over the token memory; MemoryPool::initPool of
// tmMallocPool (id 3) over it; every pool with the size 0x20000.
void standInInitPools(SharedSeg *segP, char *tokenStart, int tokenSize);

// A permanent copy of `text` in unpinnedMallocPool (use tag 0, name
// "configDirP"); null while the pools do not exist.
char *standInCopyToUnpinnedPool(const char *text);

// MemoryPool::initTrigger of the three pools.
void standInInitPoolTriggers(SharedSeg *segP);

#endif
