// The quota check command (code 23, tool qxcheckquota): the recount form
// "[-v] {Device[ Device...] | -a}", which asks each file system's manager
// for a check and prints the differences it found, and the replacement
// form "{-u|-g|-j} File ... Device", which the manager refuses with 309 on
// a mounted file system and otherwise answers "not supported" (installing
// named files as quota files is not built).  The command gives up its connection to the tool for the
// check, because the manager prints its progress to the tool itself, and
// connects again for the answer.
#ifndef QX_FS_QUOTA_CHECKQUOTACMD_H
#define QX_FS_QUOTA_CHECKQUOTACMD_H

#include "qx/classes/basic/Errno.h"

struct CmdRun;

// argv[1] the tool's call-back address, argv[2] its pid, the command's
// own arguments from argv[3] on.
[[nodiscard]] Errno runQXCheckQuota(CmdRun &run);
void installCheckQuotaCommand();

#endif
