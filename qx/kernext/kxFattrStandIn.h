// STAND-INS for what the file-control entry (slot 24) runs of subsystems
// not built yet: the application prefetch of the directive buffer, and
// the by-inode creates (a name other than "." of SET_DIR_ENTRY, a
// KOVA_IOPEN with create), the changed ranges (KOVA_IREADX) and the
// scan's fileset and pool look-ups.  Each answers "not supported".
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
// The by-inode commands not built: `KOVA_IGET_FILESET`,
// `KOVA_IGET_STORAGEPOOL` and `KOVA_IREADX`.
[[nodiscard]] Errno inodeScanCommand(KernelOperation *opP, kovaNode_t *nodeP, int cmd, void *dataP);

#endif
