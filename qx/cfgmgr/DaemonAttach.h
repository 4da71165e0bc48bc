// A command tool's hold on the daemon: the control device and the shared
// segment, mapped only while the tool needs the segment's words (the
// queue, the daemon generation, the trace levels).
#ifndef QX_CFGMGR_DAEMONATTACH_H
#define QX_CFGMGR_DAEMONATTACH_H

#include "qx/classes/basic/Errno.h"

// Opens the trace device (once per process), the control device and maps
// the segment; 2 when the daemon cannot be reached, also when the segment
// is left from a daemon whose process has ended.
[[nodiscard]] Errno attachDaemon();
// Keeps a copy of the trace levels and lets the segment and the device go.
void detachDaemon();
bool daemonAttached();
// Why the last attachDaemon failed, for a message ("" when it did not).
const char *attachFailure();
// A descriptor that turns readable when the attached segment's daemon
// ends; -1 when the segment names no daemon or its process has already
// ended (a zombie counts as ended).  The caller closes it.
int watchSegmentDaemon();
// attachDaemon, or "Failed to connect to file system daemon: ..." and
// exit 50.
void connectToDaemon();

// How a tool attaches and lets go; tests that play the daemon replace
// them.
struct DaemonAttachPlatform
{
  Errno (*attach)();
  void (*detach)();
};
extern DaemonAttachPlatform daemonAttachPlatform;

// The tool's program name (argv[0]) for messages and error-log entries.
extern const char *toolProgramName;

#endif
