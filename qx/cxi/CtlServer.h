// The control device "/dev/ss0": a SOCK_SEQPACKET socket.  One reader thread
// takes frames from every connection; each connection has a proxy thread on
// a low stack that runs the caller's commands in the caller's context.
#ifndef QX_CXI_CTLSERVER_H
#define QX_CXI_CTLSERVER_H

#include <stdint.h>
#include <sys/types.h>

#include <string>

namespace cxi {

bool ctlServerStart(const std::string &path);
int ctlClients();
// Connections refused since the start (over a limit, or no proxy to be had).
unsigned long ctlRefused();
// The small thread id of the caller thread of `pid` whose stack holds addr.
int ctlStackAddrToThreadId(pid_t pid, uint64_t addr, int *tidP);

}  // namespace cxi

#endif
