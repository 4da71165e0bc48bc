// The report quota command `qxrepquota` (code 21): the usage and limits of
// every user, group and fileset with a quota entry on one or more file
// systems, as the file system's quota manager reports them.
#ifndef QX_FS_QUOTA_REPORTQUOTACMD_H
#define QX_FS_QUOTA_REPORTQUOTACMD_H

#include "qx/classes/basic/Errno.h"

[[nodiscard]] Errno runQXReportQuota(int fd, int argc, char **argv);

#endif
