// The calling thread's host errno in Errno terms, for the daemon and the
// tools.  The module has its own cxiSetErrno (a layer service taking a host
// number, qx/cxi/cxi.h); the two must never meet in one source file.
#ifndef QX_CLASSES_BASIC_ERRNOHOST_H
#define QX_CLASSES_BASIC_ERRNOHOST_H

#if defined(KOVA_KERNEL) || defined(QX_CXI_CXI_H)
#error "ErrnoHost.h is for the daemon and the tools, not for module code"
#endif

#include <errno.h>

#include "qx/classes/basic/Errno.h"

// The thread's current errno as an Errno.
[[nodiscard]] inline Errno cxiErrno()
{
  return KovaErrno(errno);
}

// Sets the thread's errno to the host number of `err`.
inline void cxiSetErrno(Errno err)
{
  errno = KovaToSystemErrno(err);
}

// The thread's errno, unconverted.
inline int cxiLocalErrno()
{
  return errno;
}

// Writing from an alarm context is not supported on this platform.
inline int cxiAlarmWrite(int fd, ...)
{
  return -1;
}

#endif
