// Stand-ins for what a mount's information needs of parts not built: the
// root directory's kernel node with its attributes and the invalidation of
// a stripe group's OS nodes (`kovaNode_t::findOrCreateWithAttrs`,
// `kovaNode_t::invalidateAllOSNode`, declared with the node), the layer's
// record of the mount's identity and root (`cxiSetMountInfo`) and the
// DMAPI mount event (`dmGenerateMountEvent`).  Each answers "not
// supported" (38), so the daemon's mount information cannot make a mount
// active yet.  And the layer's test for its periodic sync thread
// (`cxiIsKupdateThread`): the layer runs none yet, so no caller is it.
#ifndef QX_KERNEXT_MOUNTSTANDIN_H
#define QX_KERNEXT_MOUNTSTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class KernelOperation;
class kovaNode_t;
class StripeGroup;
struct kovaVfsData_t;

const Errno E_MOUNT_NOT_SUPPORTED = 38;

// The layer records the mount's device words and its root; *dropRefP 1
// when the root's extra OS-node reference is to go.  A host errno.
int cxiSetMountInfo(void *osFileSysP, uint32_t devLow, uint32_t devHigh, int mountWord, void *rootOSNodeP,
                    void *rootNodeP, void *prevRootNodeP, int *dropRootRefP);
int cxiIsKupdateThread(void);
[[nodiscard]] Errno dmGenerateMountEvent(KernelOperation *kopP, kovaVfsData_t *vfsP, StripeGroup *sgP);

#endif
