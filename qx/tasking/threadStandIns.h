// STAND-INS for services of other subsystems that threads and locks call
// but that are not built yet.  Each entry names what it stands for; when
// that service exists, its callers switch to it and the entry goes away.
#ifndef QX_TASKING_THREADSTANDINS_H
#define QX_TASKING_THREADSTANDINS_H

#include <pthread.h>

#include "qx/classes/basic/Errno.h"

// Crash traceback, `cxiThreadTraceDump`: the stack traceback of a thread
// into the debug output.  Here nothing is printed.
void cxiThreadTraceDump(pthread_t thread, void *ctx);

// Shell commands through a pipe: runs a command line through the shell and
// answers its exit status (-1 when it could not run).
int standInRunShell(const char *cmdLine);

// Shared segment header: the script directory it names.
const char *standInScriptDir();
void standInSetScriptDir(const char *dir);

#endif
