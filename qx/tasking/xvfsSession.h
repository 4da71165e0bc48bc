// The daemon's session with the kernel module's request handlers.
#ifndef QX_TASKING_XVFSSESSION_H
#define QX_TASKING_XVFSSESSION_H

// Registers this daemon's session id (the daemon generation of the shared
// segment's root record) with the kernel module; returns 0 or the call's
// Errno, which is traced.  Called once, while the root record is filled.
int createXVFSsessionId();

#endif
