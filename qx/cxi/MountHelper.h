// The daemon's mount helper program, which the host starts for every mount:
// it relays the mount to the daemon, which prints what its mount finds on
// the helper's terminal.  The host gives the helper a pipe for its output,
// so that the reasons of a failed mount reach the one who asked for it.
#ifndef QX_CXI_MOUNTHELPER_H
#define QX_CXI_MOUNTHELPER_H

#include <sys/types.h>

#include <string>

namespace cxi {

struct MountHelper
{
  pid_t pid = -1;
  int outFd = -1;  // the read end of the helper's standard output and error
};

// The program the host starts (default: brixmount beside the host).
void mountHelperSetPath(const std::string &path);
// Starts the helper for file system `dev`; false with `msg` saying why.
bool mountHelperStart(const std::string &dev, MountHelper &h, std::string &msg);
// After a mount that succeeded: the helper ends by itself once the daemon
// ended its command; what it prints goes to the host's log.
void mountHelperRelease(MountHelper &h);
// After a mount that failed: what the helper printed.  It ends by itself
// once the daemon answered the mount; one that has not ended within
// kMountHelperGraceSeconds (it still waits for a mount request that never
// came) is ended.  The text goes to the host's log as well.
std::string mountHelperFinish(MountHelper &h);
constexpr int kMountHelperGraceSeconds = 5;
// The most of the helper's text a mount's answer carries.
constexpr size_t kMountHelperTextMax = 2048;

}  // namespace cxi

#endif
