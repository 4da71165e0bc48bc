// The dump command's hooks that subsystems of the run-time library set:
// they are defined here, in the run-time library, so that the lock manager
// can set them without linking the dump command's library.
#include "qx/cfgmgr/DumpCommand.h"

void (*lockTablesDumpP)(const char *which, int cede, int level) = nullptr;
void (*brtDumpP)() = nullptr;
void (*lkObjLockStatDumpP)() = nullptr;
