// The file system manager's quiesce, resume and sync of every node that
// mounts a file system (`quiesceOperationsEverywhere`,
// `resumeOperationsEverywhere`, `syncFsEverywhere`), and what one
// mounting node does for each of them.  The manager is one of the mounting
// nodes and does its own part here directly; the other nodes get the
// manager's message (service 2, types 21 to 23) all at once, and the
// manager waits for all of them before its own part.
#ifndef QX_FS_OPSEVERYWHERE_H
#define QX_FS_OPSEVERYWHERE_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class StripeGroup;

// Quiesce flag bits.
const int QuiesceInvalSnapMount = 0x01;  // drop the module's mount of the snapshot
const int QuiesceInvalSnapLatest = 0x02; // drop the cached nodes of the latest-snapshot entry
const int QuiesceMarkSuspended = 0x04;   // the node's suspended mark, cleared by every resume
// The disk I/O kinds suspended after the quiesce and resumed by the resume
// (StripeGroup::suspendIO: the log tail, normal and benchmark I/O).
const int QuiesceSuspendIOKinds = 0x38;
const int QuiesceKnownFlags = QuiesceInvalSnapMount | QuiesceInvalSnapLatest | QuiesceMarkSuspended |
                              QuiesceSuspendIOKinds;
// The suspend command's two quiesces and its resume.
const int QuiesceSuspended = QuiesceMarkSuspended;
const int QuiesceSuspendIO = QuiesceMarkSuspended | QuiesceSuspendIOKinds;

// 0, 12 without memory, 46 when a mounting node could not take part, 22
// for unknown flag bits.  A failed quiesce is not undone:
// the caller resumes.
[[nodiscard]] Errno quiesceOperationsEverywhere(StripeGroup *sgP, int32_t snapId, int flags);
// 0, 12 or 46; on 46 the file system is panicked here.
[[nodiscard]] Errno resumeOperationsEverywhere(StripeGroup *sgP, int32_t snapId, int flags);
// 0, 12, 46 or the sync's error.
[[nodiscard]] Errno syncFsEverywhere(StripeGroup *sgP, int firstPass);

// One mounting node's part.
[[nodiscard]] Errno quiesceOperationsHere(StripeGroup *sgP, int32_t snapId, int flags);
[[nodiscard]] Errno resumeOperationsHere(StripeGroup *sgP, int32_t snapId, int flags);
[[nodiscard]] Errno syncFsHere(StripeGroup *sgP, int firstPass);

// `err`, printed first to the command client `fd` (none when negative)
// when it is an error: how the commands that run these end.
[[nodiscard]] Errno printedErr(int fd, Errno err, StripeGroup *sgP);

// Puts the three into the stripe group's services.
void installOpsEverywhere();

#endif
