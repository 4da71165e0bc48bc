// STAND-IN until the daemon's start-up exists: the process-wide values that
// start-up owns and the shared segment's code reads or sets (the shut-down
// flag is in runtimeStandIns.h).  The start-up code defines them itself;
// this file then goes away and nothing else changes.
#ifndef QX_TASKING_STARTUPSTANDIN_H
#define QX_TASKING_STARTUPSTANDIN_H

#include "qx/classes/basic/HiResTime.h"

// End of the page pool's address range (0x8FFFF000), set when the thread
// stack area is reserved; null before.
extern char *LinuxPoolUpperBoundary;
// Kernel time of the start; the daemon generation is formed from it.
extern HiResTime launchTime;

#endif
