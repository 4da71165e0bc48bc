// STAND-IN until the kernel request handlers exist: createXVFSsessionId,
// which registers the daemon's session id (the daemon generation in the
// shared segment) with the kernel module and returns the call's Errno.
// The real function has the same name and signature; this file then goes.
#ifndef QX_TASKING_XVFSSTANDIN_H
#define QX_TASKING_XVFSSTANDIN_H

int createXVFSsessionId();

#endif
