// Watches the processes that registered a clean-up with the module (the
// daemon); when one dies, the module's clean-up entry runs, then what
// unregistering the daemon does, so kernel sleepers never wait for a dead
// daemon.
#ifndef QX_CXI_PROCWATCH_H
#define QX_CXI_PROCWATCH_H

#include <sys/types.h>

namespace cxi {

bool procWatchStart();
// A descriptor that names process `pid` for as long as it is open, unlike
// its number, which a later process may be given once it ended; -1 when
// it has ended already (or cannot be named).
int openProcessFd(pid_t pid);
// Whether the process of a descriptor from openProcessFd has ended (also
// when it waits, a zombie, to be reaped).
bool processFdEnded(int fd);
void watchProcess(pid_t pid);
bool isWatchedProcess(pid_t pid);
// Stops watching `pid`; false when it was not watched.
bool endWatch(pid_t pid);
int cleanupsRun();
// Kills the process groups of the watched processes (on a panic).
void killWatchedProcesses();

}  // namespace cxi

#endif
