// STAND-INS for the parts of the module's block fetch not built yet, under
// the names of what they stand for: the write half of the fetch through
// an open instance (`OpenInstance::fetchBufferM`, request type 2) and of
// `OpenFile::fetchRandomBuffer` (type 3), and
// `AclDataFile::fetchAclBuffer` (type 6).  Each answers "not supported"
// (the not-implemented error) and takes nothing.
#ifndef QX_FS_BUFFERIOSTANDIN_H
#define QX_FS_BUFFERIOSTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class AclDataFile;
class FSOperation;
class OpenFile;
class OpenInstance;

[[nodiscard]] Errno OpenInstance_fetchBufferM(OpenInstance *oiP, int64_t block, int mode, int64_t fileOffset,
                                              int32_t nBytes, bool isRead, FSOperation *opP);
[[nodiscard]] Errno OpenFile_fetchRandomBuffer(OpenFile *ofP, int64_t block, int mode, int64_t fileOffset,
                                               int32_t nBytes, bool isRead, FSOperation *opP);
[[nodiscard]] Errno AclDataFile_fetchAclBuffer(AclDataFile *aclP, int64_t block, int mode, FSOperation *opP);

#endif
