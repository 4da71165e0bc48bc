// STAND-INS for the buffer cache's block I/O, until reading, fetching and
// writing blocks exist, under the names of what they stand for:
// `BufferHashTab::fetch` (the module's fetch requests 18 and 106),
// `BufferDesc::flushBuffer` (writing a dirty buffer) and
// `BufferDesc::writeForLogWrap` (the data-update logger's write for a log
// wrap).  Each answers "not supported" (the not-implemented error) and
// changes nothing: no buffer can be read or made dirty yet, so none is
// ever written.
#ifndef QX_FS_BUFFERIOSTANDIN_H
#define QX_FS_BUFFERIOSTANDIN_H

#include "qx/fs/BufferDesc.h"

#endif
