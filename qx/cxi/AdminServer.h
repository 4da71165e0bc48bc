// The host's admin socket (root only): module load and unload, status, and
// the test hooks of the layer.  One text request, one text reply:
// "ok\n<body>" or "error <errno> <text>\n".
#ifndef QX_CXI_ADMINSERVER_H
#define QX_CXI_ADMINSERVER_H

#include <string>

#define CXI_ADMIN_PATH "/dev/cxiadm"

namespace cxi {

bool adminServerStart(const std::string &path);
// Runs one admin request; sets `stop` when the host should end.
std::string adminRequest(const std::string &req, bool &stop);

}  // namespace cxi

#endif
