// STAND-IN for the buffer cache's block fetch, until it exists, under the
// name of what it stands for: `BufferHashTab::fetch` (the module's fetch
// requests 18 and 106).  It answers "not supported" (the not-implemented
// error) and changes nothing.
#ifndef QX_FS_BUFFERIOSTANDIN_H
#define QX_FS_BUFFERIOSTANDIN_H

#include "qx/fs/BufferDesc.h"

#endif
