// STAND-INS for what the lock table of a namespace operation asks of
// snapshots and SMB opportunistic locks until those exist.
#ifndef QX_FS_LOCKTABSTANDIN_H
#define QX_FS_LOCKTABSTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/FileUID.h"

class OpenFile;
class OpenInstance;
class StripeGroup;

// `PVXCopyDataOnWrite`: copies a file's data in [start, end] into the
// newest snapshot before it changes; "not supported" (no snapshot can be
// taken yet, so a directory is never older than the newest one).
[[nodiscard]] Errno PVXCopyDataOnWrite(StripeGroup *sgP, const FileUID &fileId, int flags, int64_t start,
                                       int64_t end);
// `SMBOpLkLkObj::oplockOpenNonBlockingM` (the open file's mutex held):
// whether the instance may open the file with the access mode without
// breaking an SMB client's opportunistic lock.  0: no oplock is granted
// yet, so none is in the way.
[[nodiscard]] Errno SMBOpLkLkObj_oplockOpenNonBlockingM(OpenFile *ofP, OpenInstance *oiP, int accessMode);
// `SMBOpLkLkObj::oplockOpenM` (the open file's mutex held): waits for the
// break of the oplocks in the way; "not supported".
[[nodiscard]] Errno SMBOpLkLkObj_oplockOpenM(OpenFile *ofP, OpenInstance *oiP, int accessMode);

#ifdef KOVA_TEST_HOOKS
// Test builds: answer in place of the check and of the wait (null: the
// answers above).
extern Errno (*oplockCheckTestHookP)(OpenFile *ofP);
extern Errno (*oplockBreakTestHookP)(OpenFile *ofP);
// Test builds: answers in place of the snapshot copy (null: not
// supported).
extern Errno (*copyDataOnWriteTestHookP)(StripeGroup *sgP, const FileUID &fileId, int flags, int64_t start,
                                         int64_t end);
#endif

#endif
