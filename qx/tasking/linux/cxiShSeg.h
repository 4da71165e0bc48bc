// The platform half of the shared segment: the first piece and the window
// on kernel memory, attaching and detaching, the pointer conversion values
// and the daemon's private token memory.
//
// Address map of the daemon (all below 4 GB):
//   0x30000000  token memory, `tokenMemLimit` bytes, private anonymous
//   0x44000000  up to LinuxPoolUpperBoundary: the page pool's range
//   0x90000000  the window on the kernel's shared memory, up to 256 MB
//   0xA8000000  thread stacks
#ifndef QX_TASKING_LINUX_CXISHSEG_H
#define QX_TASKING_LINUX_CXISHSEG_H

#include <stdint.h>

constexpr uintptr_t TOKEN_MEM_BASE = 0x30000000u;
constexpr uint32_t TOKEN_MEM_PIECE = 0x4000000u;  // mapped in pieces of 64 MB
constexpr uintptr_t PAGE_POOL_BASE = 0x44000000u;
constexpr uint32_t MAX_SWIZZLED_SIZE = 0x10000000u;  // the window: 256 MB at most

// Asks the module for the kernel range the window mirrors and sets the
// conversion values (kxcalls.h); `creating` also sets the module's.
// Returns the kernel call's error.
int initPtrSwizzling(int creating);

// The first piece of a new segment, zeroed, defined to the module and
// recorded in its own mapping table.  0, 103 (sizing, conversion set-up or
// allocation failed) or 104 (the module refused the definition).
int cxiCreateSharedMemory(int *remaining);

// Attaches to the existing segment: 0 when a valid segment is now mapped,
// -1 otherwise, with nothing mapped.
int cxiMapShSeg();
// Unmaps every piece of the attached segment; 0.
int cxiUnmapShSeg();
// Marks the segment deleted (magic 0xFFFFFFFF).
void cxiDeleteSharedMemory();

// The pools' regions: the discontiguous source (address 0, budget
// `remaining`), the page pool's range, and the token memory, which is
// mapped here.  Records the token memory in entry 1 of memMapping.
void LayoutMemoryPools(char *segment, char **pagePoolStart, char **pagePoolEnd, int remaining,
                       char **discontigStart, int *discontigSize, int tokenMemLimit,
                       char **tokenStart, int *tokenSize);

// Hooks that do nothing on this platform.
void PinSharedSeg();
void PinMaster();
void WriteOldsegbuf();
int DetachUnknownSeg();

#endif
