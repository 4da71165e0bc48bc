// The module's request that the daemon grow a heap pool of the segment:
// only the daemon adds regions to a pool, so a module allocation that
// finds no room asks it and then tries again.
#ifndef QX_KERNEXT_BASE_KPOOLGROWTH_H
#define QX_KERNEXT_BASE_KPOOLGROWTH_H

#include "qx/classes/basic/Errno.h"

// Asks the daemon to make room for `size` bytes of the given duration in a
// heap pool (mailbox message 108): 0 when it did, otherwise the error.
[[nodiscard]] Errno kPVXMalloc(int size, int duration);

#endif
