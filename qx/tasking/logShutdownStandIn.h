// STAND-IN until the error log exists: logShutdownCalled, the orderly fatal
// stop.  The real one runs PreClean, writes the abnormal-shutdown entry and
// then cleans up; this one prints the error text (for host error numbers)
// and "The brix daemon is shutting down abnormally.", cleans up with
// "LOGSHUTDOWN called" and exits with 116.  Same name and signature as the
// real one, which replaces this file.
#ifndef QX_TASKING_LOGSHUTDOWNSTANDIN_H
#define QX_TASKING_LOGSHUTDOWNSTANDIN_H

#include "qx/classes/basic/Errno.h"

[[noreturn]] void logShutdownCalled(unsigned flags, const char *file, unsigned line,
                                    Errno errorCode, int reasonCode, unsigned tag);

#endif
