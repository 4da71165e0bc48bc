// Kernel memory of the host: the pinned arena, the wait area and the low
// thread stacks.  Everything whose address the module may store in a
// 4-byte word lives below 4 GB: pinned memory at 0xD0000000, the wait area
// (shared with the daemon) at 0xEF000000, stacks at 0xF0000000.
#ifndef QX_CXI_MEMORY_H
#define QX_CXI_MEMORY_H

#include <stddef.h>
#include <stdint.h>

namespace cxi {

constexpr uintptr_t kPinnedBase = 0xD0000000u;
constexpr size_t kPinnedSize = 0x1F000000u;  // up to 0xEEFFFFFF
constexpr uintptr_t kStackBase = 0xF0000000u;
constexpr size_t kStackAreaSize = 0x0F000000u;  // up to 0xFEFFFFFF
constexpr size_t kStackSize = 256 * 1024;       // first page is a guard

// Maps the fixed areas; false (with a message) when they cannot be had.
bool memoryInit();

// Pinned arena: 16-byte aligned blocks; null when the arena is full.
void *pinnedAlloc(size_t len);
void pinnedFree(void *p);
size_t pinnedBytesInUse();

// The wait area: a memory file mapped here and by the daemon at the same
// address (see waitWords.h); blocks of it, 16-byte aligned, null when it
// is full.  The descriptor is handed to the daemon.
void *waitAreaAlloc(size_t len);
void waitAreaFree(void *p);
int waitAreaFd();

// Low stacks for host threads that run module code.
void *stackAlloc();  // base of a kStackSize area, or null
void stackFree(void *base);

// Starts a detached thread on a low stack; false when none is left.
bool startLowThread(void *(*fn)(void *), void *arg);

}  // namespace cxi

#endif
