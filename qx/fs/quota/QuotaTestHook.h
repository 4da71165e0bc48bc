// What the daemon's test command "quota FS TYPE ID BLOCKUSAGE INODEUSAGE
// BLOCKSOFT" does to an entry of a quota manager: built into test trees
// only, the source is part of the quota library only there.
#ifndef QX_FS_QUOTA_QUOTATESTHOOK_H
#define QX_FS_QUOTA_QUOTATESTHOOK_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

// The entry of id (made when missing) in the manager of the file system
// named fsName gets the usage and the soft limit, marked modified as a
// client's report leaves it.  2 without a manager or the type, 22 for a
// type out of range.
[[nodiscard]] Errno quotaTestSetEntry(const char *fsName, int type, uint32_t id, int64_t blockUsage,
                                      int32_t inodeUsage, int64_t blockSoftLimit);

// The block grace time of id in the manager of fsName put secondsAgo into
// the past, as an administrative change does it: every client's share of
// the id called back first, in the manager's exclusive section.  2
// without a manager, the type or the entry, 22 for a type out of range.
[[nodiscard]] Errno quotaTestExpireGrace(const char *fsName, int type, uint32_t id, int32_t secondsAgo);

#endif
