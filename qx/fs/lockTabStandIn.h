// STAND-IN for what the lock table of a namespace operation asks of
// snapshots until those exist.
#ifndef QX_FS_LOCKTABSTANDIN_H
#define QX_FS_LOCKTABSTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/FileUID.h"

class StripeGroup;

// `PVXCopyDataOnWrite`: copies a file's data in [start, end] into the
// newest snapshot before it changes.  Real for a file no snapshot is
// older than (every snapshot deleted): its inode is marked copied and
// modified up to the newest id.  The copy into an existing snapshot is
// "not supported".
[[nodiscard]] Errno PVXCopyDataOnWrite(StripeGroup *sgP, const FileUID &fileId, int flags, int64_t start,
                                       int64_t end);
#ifdef KOVA_TEST_HOOKS
// Test builds: answers in place of the snapshot copy (null: not
// supported).
extern Errno (*copyDataOnWriteTestHookP)(StripeGroup *sgP, const FileUID &fileId, int flags, int64_t start,
                                         int64_t end);
#endif

#endif
