// STAND-IN for direct I/O of the read and write paths (`dioRdWr`, of the
// memory-mapping and direct-I/O layer): answers "not supported" (the
// internal number of the host's EOPNOTSUPP), so
// that a direct open's transfer falls back to the buffer cache, as it does
// after any failed direct transfer.
#ifndef QX_KERNEXT_RDWRSTANDIN_H
#define QX_KERNEXT_RDWRSTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/cxi/cxi.h"

class KernelOperation;
class OpenFile;

// Moves the request between the caller and the disks, bypassing the
// cache; maxFileSize 0 for a read.
[[nodiscard]] Errno dioRdWr(KernelOperation *kopP, OpenFile *ofP, int rdwrOptions, cxiUio_t *uioP, int64_t maxFileSize,
                            int quotaFlags);

#endif
