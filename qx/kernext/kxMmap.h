// The memory-mapping entries of kova_ops: a mapping of a node made
// (slot 48) and ended (slot 23), and the end of a node's mapping when its
// last use goes.  All of a node's mappings count as one open of the node
// and share one open of their own, made through the daemon with a copy of
// the first mapper's credentials; the daemon points the open file's
// mapping word at the node for it.  Under FUSE the layer never calls the
// two entries (the kernel maps pages without telling it): test builds
// drive them through the host's admin hooks.
#ifndef QX_KERNEXT_KXMMAP_H
#define QX_KERNEXT_KXMMAP_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

struct ext_cred_t;

struct kovaVfsData_t;
class kovaNode_t;

// A mapping of a node: setUp 1 for one the layer sets up (it marks the
// open file and gives the node's mappings their open), 0 for one more
// reference to a mapping set up before; a host errno (ENOSYS while the
// memory-mapping service does not run).  Each mapping takes a reference
// on the OS inode, which the layer drops when the mapping goes.
int kovaMmap(kovaVfsData_t *vfsP, kovaNode_t *nodeP, void *osNodeP, const ext_cred_t *credP, void *kopMMapP,
             uint32_t writable, uint32_t setUp, int64_t offset, int64_t length);
// The end of a mapping (flags 0x1000: one without write access); a host
// errno (22 for a kind the node has no mapping of).
int kovaUnmap(kovaVfsData_t *vfsP, kovaNode_t *nodeP, int flags);
// Slots 5 and 6: the node's flush lock for the layer (mmap lock bit 0x4,
// which page reads and flushes take); always 0.
int kovaMmapFlushLock(kovaNode_t *nodeP);
int kovaMmapFlushUnlock(kovaNode_t *nodeP);
// `terminateMmap`: the caller holds the node's mmap lock bit 0x1 and has
// just dropped its open count to 0: the mapping's open, when it has one,
// is closed (a record cut loose or of a stale mount is discarded: 52),
// its fields and credential copy cleared, the count of mapped files
// lowered.  The close's error.
[[nodiscard]] Errno terminateMmap(kovaNode_t *nodeP);

#endif
