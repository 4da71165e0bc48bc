// STAND-IN for what the file-control entry (slot 24) runs of a subsystem
// not built yet: the changed ranges between two snapshots (KOVA_IREADX).
// It answers "not supported".
#ifndef QX_KERNEXT_KXFATTRSTANDIN_H
#define QX_KERNEXT_KXFATTRSTANDIN_H

#include "qx/classes/basic/Errno.h"

class KernelOperation;
class kovaNode_t;

// The by-inode command not built: `KOVA_IREADX`.
[[nodiscard]] Errno inodeScanCommand(KernelOperation *opP, kovaNode_t *nodeP, int cmd, void *dataP);

#endif
