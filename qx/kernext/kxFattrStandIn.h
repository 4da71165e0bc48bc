// STAND-INS for what the file-control entry (slot 24) runs of subsystems
// not built yet: whole attribute sets, remote stat, and the by-inode
// creates (a name other than "." of SET_DIR_ENTRY, a KOVA_IOPEN with
// create), the changed ranges (KOVA_IREADX) and the scan's fileset and
// pool look-ups.  Each answers "not supported".
#ifndef QX_KERNEXT_KXFATTRSTANDIN_H
#define QX_KERNEXT_KXFATTRSTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class KernelOperation;
class OpenFile;
class OpenInstance;
class kovaNode_t;
struct ext_cred_t;

// `kPVXRemoteStat`: the stat of the locked file as its metanode has it.
[[nodiscard]] Errno kPVXRemoteStat(KernelOperation *opP, OpenFile *ofP, void *dataP);
// `kPVXGetAttrs`, `kPVXPutAttrs`: the file's whole attribute set.
[[nodiscard]] Errno kPVXGetAttrs(KernelOperation *opP, OpenFile *ofP, uint32_t bufP, uint32_t bufLen,
                                 uint32_t retLenP);
[[nodiscard]] Errno kPVXPutAttrs(KernelOperation *opP, OpenFile *ofP, uint32_t bufP);
// The by-inode commands not built: `KOVA_IPUT_ATTRS`,
// `KOVA_IGET_FILESET`, `KOVA_IGET_STORAGEPOOL` and `KOVA_IREADX`.
[[nodiscard]] Errno inodeScanCommand(KernelOperation *opP, kovaNode_t *nodeP, int cmd, void *dataP);

#endif
