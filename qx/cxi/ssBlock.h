// Records that cross the control device.  The argument block of a control
// command: five words.  The original 32-bit
// words are widened to 64 bits; both ends of the device are ours.  Kept
// apart from cxi.h so that the daemon's kernel calls can fill a block
// without seeing the layer's own service declarations.
#ifndef QX_CXI_SSBLOCK_H
#define QX_CXI_SSBLOCK_H

#include <stdint.h>

#define SS_BLOCK_WORDS 5
typedef uint64_t ssWord_t;

// One piece of kernel shared memory as daemon, module and layer exchange it
// (commands 83, 84, 106, 107).
typedef struct cxiMemoryMapping_t
{
  uint32_t vaddr;   // address in the daemon
  uint32_t kvaddr;  // address in the kernel
  uint32_t kBytes;  // size in KB; 0: a free entry
  int16_t vindex;   // mapping slot, -1: none
  uint16_t unused;
} cxiMemoryMapping_t;

#ifdef __cplusplus
static_assert(sizeof(cxiMemoryMapping_t) == 16);
static_assert(__builtin_offsetof(cxiMemoryMapping_t, kvaddr) == 4);
static_assert(__builtin_offsetof(cxiMemoryMapping_t, kBytes) == 8);
static_assert(__builtin_offsetof(cxiMemoryMapping_t, vindex) == 12);
#endif

#endif
