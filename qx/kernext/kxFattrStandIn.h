// STAND-INS for what the file-control entry (slot 24) runs of subsystems
// not built yet: the application prefetch of the directive buffer, and
// the changed ranges between two snapshots (KOVA_IREADX).  Each answers
// "not supported".
#ifndef QX_KERNEXT_KXFATTRSTANDIN_H
#define QX_KERNEXT_KXFATTRSTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class KernelOperation;
class OpenFile;
class OpenInstance;
class kovaNode_t;
struct ext_cred_t;
struct kovaMultipleAccessRange_t;

// The application-driven prefetch of the directive buffer.
[[nodiscard]] Errno multAccessRangeHint(KernelOperation *opP, kovaNode_t *nodeP, OpenInstance *oiP,
                                        kovaMultipleAccessRange_t *rP);
// The by-inode command not built: `KOVA_IREADX`.
[[nodiscard]] Errno inodeScanCommand(KernelOperation *opP, kovaNode_t *nodeP, int cmd, void *dataP);

#endif
