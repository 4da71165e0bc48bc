// Stand-in for what a mount's information needs of parts not built: the
// DMAPI mount event (`dmGenerateMountEvent`).  It answers "not
// supported" (109, the host's ENOSYS).
#ifndef QX_KERNEXT_MOUNTSTANDIN_H
#define QX_KERNEXT_MOUNTSTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class KernelOperation;
class StripeGroup;
struct kovaVfsData_t;

const Errno E_MOUNT_NOT_SUPPORTED = 109;

[[nodiscard]] Errno dmGenerateMountEvent(KernelOperation *kopP, kovaVfsData_t *vfsP, StripeGroup *sgP);

#endif
