// The host's admin socket (root only): module load and unload, status,
// the trace, mounts and unmounts, and in a test build the test hooks of the layer
// (HostTestHooks.h).  One text request, one text reply: "ok\n<body>" or
// "error <errno> <text>\n".
#ifndef QX_CXI_ADMINSERVER_H
#define QX_CXI_ADMINSERVER_H

#include <string>

#define CXI_ADMIN_PATH "/dev/cxiadm"

namespace cxi {

bool adminServerStart(const std::string &path);
// Runs one admin request; sets `stop` when the host should end.
std::string adminRequest(const std::string &req, bool &stop);
// A reply: "ok MSG\n" and the body, or "error ERR MSG\n" when err is not 0.
std::string adminReply(int err, const std::string &msg, const std::string &body = "");
// A whole word as a number (decimal, 0x hex or 0 octal); false when it is
// not one.
bool adminParseInt(const std::string &s, long &v);

}  // namespace cxi

#endif
