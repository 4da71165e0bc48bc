// The module's side of the daemon's disk I/O: the switch by which the
// daemon allows kernel I/O, and the mutex that guards it together with the
// completion queues (members of the shared DiskSched that only the module
// has, qx/disk/DiskSched.h).
#ifndef QX_KERNEXT_LINUXIO_H
#define QX_KERNEXT_LINUXIO_H

#include <stdint.h>

#include "qx/cxi/cxi.h"
#include "qx/disk/DiskSched.h"

#endif
