// The page pool's mappings: records 1..7 of the segment's memMapping table
// describe where pool memory is mapped in the daemon.
#ifndef QX_PAGEMGR_POOLMAPPING_H
#define QX_PAGEMGR_POOLMAPPING_H

#include "qx/classes/basic/Errno.h"
#include "qx/cxi/ssBlock.h"
#include "qx/pagemgr/MemoryDesc.h"

// The first free record, cleared and given its index; 28 when all 8 are
// in use.
[[nodiscard]] Errno AllocSharedMemoryStruct(cxiMemoryMapping_t **mappingPP);
// Gives a record back.
[[nodiscard]] Errno FreeSharedMemoryStruct(cxiMemoryMapping_t *mappingP);
// The daemon address of a descriptor's memory.
char *cxiMapMemoryDesc(const cxiMemoryDesc_t *descP);

// Gives a buffer over pool memory its descriptor for kernel I/O (its own
// address: the host keeps none), and takes it back.
struct cxiIOBuffer_t;
void cxiAllocKernelIOBuffer(cxiIOBuffer_t *iobP);
void cxiFreeKernelIOBuffer(cxiIOBuffer_t *iobP);

#endif
