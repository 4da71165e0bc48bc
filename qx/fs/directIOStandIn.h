// STAND-IN for `OpenFile::doDirectio`, the daemon's part of a direct read
// or write the module could not finish alone, until direct I/O exists:
// nothing is moved (*bytesDoneP 0) and the answer is "not supported", so
// the module finishes the transfer through the buffer cache, as after any
// failed direct transfer.
#ifndef QX_FS_DIRECTIOSTANDIN_H
#define QX_FS_DIRECTIOSTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class OpenFile;

[[nodiscard]] Errno doDirectio(OpenFile *ofP, int32_t dioOperation, int64_t offset, uint32_t length,
                               uint32_t userBuf, uint32_t xmem, uint32_t *bytesDoneP);

#endif
