// The performance command of a file system (administration code 58):
// "config", "gather" and "benchmark", checked whole; the three operations
// themselves do nothing beyond succeeding.  No tool of the system sends it.
#ifndef QX_FS_PERFCOMMAND_H
#define QX_FS_PERFCOMMAND_H

#include "qx/classes/basic/Errno.h"

class StripeGroup;

[[nodiscard]] Errno runQXPerf(int fd, StripeGroup *sgP, int argc, char **argv);
void registerPerfCommand();

#endif
