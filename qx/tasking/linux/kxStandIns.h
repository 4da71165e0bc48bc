// STAND-INS, to be replaced by the real classes when they land: the error
// codes (cxiSetErrno, E_NOSYS), the message catalogue and console printer
// (CatGets, consprintf), the time class (HiResTime) and assertion reports
// (logAssertFailed).  Each declares only what the kernel calls, the trace
// writers and the trace command use; nothing else may include this file.
#ifndef QX_TASKING_LINUX_KXSTANDINS_H
#define QX_TASKING_LINUX_KXSTANDINS_H

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "qx/classes/basic/Errno.h"

// Error codes: 109 is "function not implemented", the host's ENOSYS.
const Errno E_NOSYS = 109;

inline void cxiSetErrno(Errno err)
{
  errno = err == E_NOSYS ? ENOSYS : KovaToSystemErrno(err);
}

// Time: the kernel calls only pass its address.
class HiResTime;

// Message catalogue: no catalogue yet, so always the built-in text.
inline const char *CatGets(int set, int num, const char *defText)
{
  return defText;
}

// Console output: the local time in ctime form, ": ", then the message.
inline int consprintf(FILE *f, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
inline int consprintf(FILE *f, const char *fmt, ...)
{
  char stamp[32];
  time_t now = time(nullptr);
  ctime_r(&now, stamp);
  stamp[strcspn(stamp, "\n")] = '\0';
  fprintf(f, "%s: ", stamp);
  va_list ap;
  va_start(ap, fmt);
  int rc = vfprintf(f, fmt, ap);
  va_end(ap);
  return rc;
}

// Assertion reports: print and abort.
[[noreturn]] inline void logAssertFailed(const char *file, int line, int rc, int reason,
                                         int tag, const char *detail, const char *expr)
{
  fprintf(stderr, "Assert exp(%s) in %s:%d rc %d reason %d tag %d %s\n", expr, file, line, rc,
          reason, tag, detail != nullptr ? detail : "");
  fflush(stderr);
  abort();
}

#endif
