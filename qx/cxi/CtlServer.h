// The control device "/dev/ss0": a SOCK_SEQPACKET socket.  One reader thread
// takes frames from every connection; each connection has a proxy thread on
// a low stack that runs the caller's commands in the caller's context.
#ifndef QX_CXI_CTLSERVER_H
#define QX_CXI_CTLSERVER_H

#include <string>

namespace cxi {

bool ctlServerStart(const std::string &path);
int ctlClients();

}  // namespace cxi

#endif
