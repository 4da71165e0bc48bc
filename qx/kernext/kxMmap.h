// The memory-mapping entries of kova_ops: a mapping of a node made
// (slot 48) and ended (slot 23).  The memory-mapping service does not run
// yet: both answer ENOSYS and change nothing.
#ifndef QX_KERNEXT_KXMMAP_H
#define QX_KERNEXT_KXMMAP_H

#include <stdint.h>

struct ext_cred_t;

struct kovaVfsData_t;
class kovaNode_t;

// A mapping of a node: setUp 1 for one the layer sets up (it raises the
// data-management event and gives the node's mappings their open), 0
// for one more reference to a mapping set up before; a host errno.
int kovaMmap(kovaVfsData_t *vfsP, kovaNode_t *nodeP, void *osNodeP, const ext_cred_t *credP, void *kopMMapP,
             uint32_t writable, uint32_t setUp, int64_t offset, int64_t length);
// The end of a mapping (flags 0x1000: one without write access); a host
// errno.
int kovaUnmap(kovaVfsData_t *vfsP, kovaNode_t *nodeP, int flags);

#endif
