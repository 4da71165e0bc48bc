// Watches the processes that registered a clean-up with the module (the
// daemon); when one dies, the module's clean-up entry runs, then what
// unregistering the daemon does, so kernel sleepers never wait for a dead
// daemon.
#ifndef QX_CXI_PROCWATCH_H
#define QX_CXI_PROCWATCH_H

#include <sys/types.h>

namespace cxi {

bool procWatchStart();
void watchProcess(pid_t pid);
bool isWatchedProcess(pid_t pid);
// Stops watching `pid`; false when it was not watched.
bool endWatch(pid_t pid);
int cleanupsRun();
// Kills the process groups of the watched processes (on a panic).
void killWatchedProcesses();

}  // namespace cxi

#endif
