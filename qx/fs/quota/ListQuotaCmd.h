// The list quota command `qxlsquota` (code 20): the usage, limits,
// in-doubt amounts and grace state of the caller's user, groups or a
// fileset, or a type's default limits, on one or more file systems.  The
// tool appends its caller's user, groups and their count to the words;
// they must be those of the tool process, and a caller other than root
// lists only its own ids.
#ifndef QX_FS_QUOTA_LISTQUOTACMD_H
#define QX_FS_QUOTA_LISTQUOTACMD_H

#include <netinet/in.h>

#include "qx/classes/basic/Errno.h"

struct ToolCredentials;

// `credP` is the proven credentials of the tool process, or null when it
// could not be proven (then only the words are checked, and a caller
// claiming anything is refused with 1).
[[nodiscard]] Errno runQXListQuota(int fd, int argc, char **argv, const ToolCredentials *credP);

// Codes 20 and 21 behind the dispatcher: at daemon start.
void installListQuotaCommands();

#endif
