// Process-wide values of the daemon that start-up sets and the rest of the
// daemon reads: the shut-down flag, the started flag, the launch time and
// the address boundaries fixed before any thread exists.
#ifndef QX_TASKING_DAEMONGLOBALS_H
#define QX_TASKING_DAEMONGLOBALS_H

#include <stdint.h>

#include "qx/classes/basic/HiResTime.h"
#include "qx/tasking/synch.h"

// Set before every exit of start-up and first thing by clean-up; from then
// on threads do not start their bodies, lock operations return at once and
// condition waits park their thread for good.
extern int DaemonShuttingDown;
// Set once the ready work (remount included) is done; the orderly
// shut-down unmounts file systems only when it is set.
extern int ServerHasStarted;
// End of the page pool's address range (0x8FFFF000), set when the thread
// stack area is reserved; null before.
extern char *LinuxPoolUpperBoundary;
// Kernel time of the start; the daemon generation is formed from it.
extern HiResTime launchTime;
// Path of the daemon's executable (the crash traceback reads its symbols).
extern char *brixd_path;
// First kernel address, as the module reports it.
extern uint32_t KernelBoundary;
// Program break when start-up began (memory statistics).
extern void *InitialSbrk;

// Serialise runs of the volume-group activation program; initialised by
// the start-up thread (mutex name 146, condition variable name 94).
extern StaticThMutex VGActivationMutex;
extern StaticThCond VGActivationCond;

// Read by any thread while another may set it.
inline bool daemonShuttingDown()
{
  return __atomic_load_n(&DaemonShuttingDown, __ATOMIC_RELAXED) != 0;
}

#endif
