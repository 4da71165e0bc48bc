// What the metadata layer answers for a write or a request whose code is
// not built: the host's ENOSYS (109).
#ifndef QX_FS_METADATA_METADATANOTSUPPORTED_H
#define QX_FS_METADATA_METADATANOTSUPPORTED_H

#include "qx/classes/basic/Errno.h"

const Errno E_METADATA_NOT_SUPPORTED = 109;

#endif
