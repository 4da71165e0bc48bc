// STAND-INS for what size changes ask of the SAN file-sharing service
// until its metanode state and truncation exist: no SAN client ever holds
// a file's block map, and the step that keeps or frees blocks for SAN
// clients answers "not supported".
#ifndef QX_FS_SANTRUNCSTANDIN_H
#define QX_FS_SANTRUNCSTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class FSOperation;
class OpenFile;

// Whether SAN clients hold the file's block map under an unexpired lease
// (clearing an expired lease's state first): never, no SAN client exists.
bool sanClientsActive(OpenFile *ofP);
// `FSOperation::sanTruncFile`: the blocks between the size and the
// allocated size kept or freed for SAN clients; "not supported".
[[nodiscard]] Errno sanTruncFile(FSOperation *opP, OpenFile *ofP, int flags, int64_t target, int64_t allocSize,
                                 int clearBeyond);

#endif
