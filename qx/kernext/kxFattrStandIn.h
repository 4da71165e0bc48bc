// STAND-INS for what the file-control entry (slot 24) runs of subsystems
// not built yet: whole attribute sets, remote stat and the application
// prefetch of the directive buffer.  Each answers "not supported".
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

// `kPVXRemoteStat`: the stat of the locked file as its metanode has it.
[[nodiscard]] Errno kPVXRemoteStat(KernelOperation *opP, OpenFile *ofP, void *dataP);
// The application-driven prefetch of the directive buffer.
[[nodiscard]] Errno multAccessRangeHint(KernelOperation *opP, kovaNode_t *nodeP, OpenInstance *oiP,
                                        kovaMultipleAccessRange_t *rP);
// `kPVXGetAttrs`, `kPVXPutAttrs`: the file's whole attribute set.
[[nodiscard]] Errno kPVXGetAttrs(KernelOperation *opP, OpenFile *ofP, uint32_t bufP, uint32_t bufLen,
                                 uint32_t retLenP);
[[nodiscard]] Errno kPVXPutAttrs(KernelOperation *opP, OpenFile *ofP, uint32_t bufP);

#endif
