// The copy of one block between replicated addresses, for the repair of
// a file's data blocks.
#ifndef QX_FS_BUFFERREPAIR_H
#define QX_FS_BUFFERREPAIR_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/fsDiskAddr.h"

class Buffer;
class StripeGroup;

// The block at from (its subblocks, replicas tried in turn) read into
// *scratchPP and written to every replica of to; the scratch buffer, a
// full block, is made on first use (12 without memory) and kept for the
// caller, who frees it.  *readErrP the read's error (0 when the read
// succeeded); 22 when the two addresses' lengths differ or exceed a
// block.  inodeNum and blockNum tag the disk requests.
[[nodiscard]] Errno copyReplicas(StripeGroup *sgP, const fsDiskAddr &from, const fsDiskAddr &to, Buffer **scratchPP,
                                 Errno *readErrP, int inodeNum, int64_t blockNum);

#endif
