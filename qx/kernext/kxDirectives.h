// The hint and directive buffer of the file-control call (IO_HINTS, see
// kxDirectiveRecords.h for its records).
#ifndef QX_KERNEXT_KXDIRECTIVES_H
#define QX_KERNEXT_KXDIRECTIVES_H

#include "qx/classes/basic/Errno.h"

class KernelOperation;
class OpenInstance;
class kovaNode_t;
struct BRIXVInfo;
struct ext_cred_t;
struct kovaFcntlHeader_t;

// The user's buffer at dataP: its first word, the total length, at most
// 65536 (else 7); copied in whole, handed to kPVXFcntl and copied back
// when that asks for it (a copy error then replaces the result).
[[nodiscard]] Errno processFcntlRequest(KernelOperation *opP, kovaNode_t *nodeP, BRIXVInfo *vinfoP,
                                        OpenInstance *oiP, void *dataP, const ext_cred_t *credP);

// The records of the kernel copy bufP of the open vinfoP/oiP of nodeP, in
// their order; the first that fails ends the walk, its offset in the
// header.  *copyBackP is set when the buffer now carries results.
[[nodiscard]] Errno kPVXFcntl(KernelOperation *opP, kovaNode_t *nodeP, BRIXVInfo *vinfoP, OpenInstance *oiP,
                              kovaFcntlHeader_t *bufP, bool *copyBackP, const ext_cred_t *credP);

#endif
