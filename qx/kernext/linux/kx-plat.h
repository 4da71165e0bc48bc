// The module's view of the shared segment: its pieces, the header, and the
// conversion between the daemon's window and kernel addresses.
#ifndef QX_KERNEXT_LINUX_KX_PLAT_H
#define QX_KERNEXT_LINUX_KX_PLAT_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/cxi/cxi.h"

#define MAX_MEMORY_MAPPINGS 8
#define SHARED_SEG_MAGIC 0x62f30b4cu
#define SHARED_SEG_VERSION 7
#define SEG_MEM_MAPPINGS 2047
#define SEG_MEM_MAPPING_OFFSET 9632
#define SEG_MEM_MAPCNT_OFFSET 42384
#define SHARED_SEG_BYTES 43008  // the header record: the whole first piece

extern cxiMemoryMapping_t kxMapping[MAX_MEMORY_MAPPINGS];
extern int32_t kxMappingCount;
extern uint32_t SharedSegmentBase;
extern uint32_t SharedSegmentKernelBase;
extern uint32_t SharedSegmentKernelMax;
extern uint32_t SharedSegmentSwizzledBase;
extern uint32_t SharedSegmentSwizzledMax;
extern uint32_t SharedSegmentSwizzledSize;
extern uint32_t SharedSegmentOffset;

// Asks the daemon to make room for `size` bytes of the given duration in a
// heap pool (mailbox message 108): 0 when it did, otherwise the error.
Errno kPVXMalloc(int size, int duration);

void setMemoryMappingFree(cxiMemoryMapping_t *mP);
bool IsMemoryMappingFree(const cxiMemoryMapping_t *mP);

#endif
