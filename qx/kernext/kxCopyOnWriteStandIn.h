// STAND-IN for the module's request that copies a file's blocks into the
// newest snapshot before a write changes them (`kPVXCopyDataOnWrite`,
// message 103, of the kernel inode and indirect-block access).  Snapshots
// are not built: the daemon's handler answers "not supported", and so
// does this, without a request; without snapshots no write needs it.
#ifndef QX_KERNEXT_KXCOPYONWRITESTANDIN_H
#define QX_KERNEXT_KXCOPYONWRITESTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class KernelOperation;
struct BRIXVInfo;

// Copies blocks firstBlock..lastBlock of the record's file into the
// newest snapshot: "not supported" (95).
[[nodiscard]] Errno kPVXCopyDataOnWrite(KernelOperation *kopP, BRIXVInfo *vinfoP, int64_t firstBlock,
                                        int64_t lastBlock);

#endif
