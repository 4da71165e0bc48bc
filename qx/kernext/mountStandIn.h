// Stand-ins for what a mount's information needs of parts not built: the
// invalidation of a stripe group's OS nodes
// (`kovaNode_t::invalidateAllOSNode`, declared with the node) and the
// DMAPI mount event
// (`dmGenerateMountEvent`).  Each answers "not supported" (109, the host's ENOSYS).
#ifndef QX_KERNEXT_MOUNTSTANDIN_H
#define QX_KERNEXT_MOUNTSTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class KernelOperation;
class kovaNode_t;
class StripeGroup;
struct kovaVfsData_t;

const Errno E_MOUNT_NOT_SUPPORTED = 109;

[[nodiscard]] Errno dmGenerateMountEvent(KernelOperation *kopP, kovaVfsData_t *vfsP, StripeGroup *sgP);

#endif
