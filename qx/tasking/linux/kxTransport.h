// The daemon's and the tools' side of the control device: every kx call is
// one request frame and one reply frame on "/dev/ss0".  Each thread has its
// own connection, opened on its first call, so the host can run each
// caller's commands in that caller's context.
#ifndef QX_TASKING_LINUX_KXTRANSPORT_H
#define QX_TASKING_LINUX_KXTRANSPORT_H

#include <stdint.h>

// Opens the control device for this process; returns a descriptor (>= 0)
// or -1 with errno.  Later calls from any thread use the device until
// ctlClose.  The opening waits a bounded time for the host to accept the
// connection and answer on it: ETIMEDOUT when it does not, ECONNREFUSED
// when the host refuses the connection.  Every connection, also a thread's
// own, waits that bounded time at most to be accepted.
int ctlOpen(const char *path);
void ctlClose(int fd);
bool ctlIsOpen();

// The time of day (a HiResTime at the argument), which the transport
// answers itself.
constexpr unsigned int CTL_CMD_TIME_OF_DAY = 120;

// One control command.  `blockArg`: `arg` is the address of the five-word
// argument block, which travels with the request.  Returns the handler's
// result; errno is set from the reply when it carries one.  Command 120
// (time of day) is answered here.  An interrupted wait for the reply (a
// signal whose handler does not restart calls) is passed on to the host,
// whose sleeping handler then returns 4.
int ctlIoctl(int fd, unsigned int cmd, unsigned long arg, bool blockArg);
// ctlIoctl with the five-word argument block at `blockP` in the caller's
// own memory (a call's own record on its stack): the words go with the
// request as they are, without the checked copy through the kernel that
// an address of unknown standing needs (two system calls per command).
int ctlIoctlOwnBlock(int fd, unsigned int cmd, const void *blockP);

// A connection of the caller's own for single calls (the on-demand kernel
// calls of tools that never opened the device).  It is not the process's
// opening of the device: ctlOpen and ctlClose do not touch it, and it
// changes nothing that other threads see.  A lost private connection fails
// the call with EIO without calling the lost handler.
int ctlOpenPrivate(const char *path);
int ctlIoctlPrivate(int fd, unsigned int cmd, unsigned long arg, bool blockArg);
void ctlClosePrivate(int fd);

// The descriptor the last reply on this thread carried, or -1; the caller
// owns it.
int ctlTakeReplyFd();

// Called when a connection to the host is lost or cannot be made (the
// daemon makes that fatal).  Without a handler the call fails with EIO.
void ctlSetLostHandler(void (*fn)(int err));

#endif
