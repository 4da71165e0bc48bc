// The module's request that has the daemon copy a file's blocks into the
// newest snapshot before a write changes them (`kPVXCopyDataOnWrite`,
// message 103).
#ifndef QX_KERNEXT_KXCOPYONWRITE_H
#define QX_KERNEXT_KXCOPYONWRITE_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/FileUID.h"

class KernelOperation;
struct ext_cred_t;

// The message type of the request.
const uint32_t MBCopyDataOnWrite = 103;

// Blocks firstBlock..lastBlock of the file go into the newest snapshot
// (the record's start and length words carry the two block numbers).  The
// caller holds no lock of the file: the daemon locks it for the copy.
[[nodiscard]] Errno kPVXCopyDataOnWrite(KernelOperation *kopP, const FileUID &fileId, int64_t firstBlock,
                                        int64_t lastBlock, const ext_cred_t *credP);

#endif
