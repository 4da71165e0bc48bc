// STAND-IN for the part of the module's block fetch not built yet, under
// the name of what it stands for: `AclDataFile::fetchAclBuffer` (request
// type 6).  It answers "not supported" (the not-implemented error) and
// takes nothing.
#ifndef QX_FS_BUFFERIOSTANDIN_H
#define QX_FS_BUFFERIOSTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class AclDataFile;
class FSOperation;

[[nodiscard]] Errno AclDataFile_fetchAclBuffer(AclDataFile *aclP, int64_t block, int mode, FSOperation *opP);

#endif
