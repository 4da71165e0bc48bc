// STAND-IN for the question whether another node has a file memory-mapped
// until the nodes' mappings are tracked.
#ifndef QX_FS_FILEMAPPEDSTANDIN_H
#define QX_FS_FILEMAPPEDSTANDIN_H

#include "qx/classes/basic/Errno.h"

class OpenFile;

// `PVXIsFileMapped`: 16 when another node has the file memory-mapped, 0
// when none has; "not supported".
[[nodiscard]] Errno PVXIsFileMapped(OpenFile *ofP);

#ifdef KOVA_TEST_HOOKS
// Test builds: answers in place of the stand-in (null: not supported).
extern Errno (*fileMappedTestHookP)(OpenFile *ofP);
#endif

#endif
