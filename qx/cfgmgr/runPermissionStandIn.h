// STAND-IN until program admission exists: `StripeGroup::getPermissionToRun`
// and `StripeGroup::relPermissionToRun`, the admission of administration
// programs on a file system by their requester kind.  Without the table of
// conflicts between kinds, a program is admitted only while no program of
// any kind runs on the file system; otherwise the answer is "not
// supported" (ENOSYS), never a wait.  Counters are the stripe group's
// executingPgmsCounts, under its "QX command conflict" mutex.
#ifndef QX_CFGMGR_RUNPERMISSIONSTANDIN_H
#define QX_CFGMGR_RUNPERMISSIONSTANDIN_H

#include "qx/classes/basic/Errno.h"

class StripeGroup;

// Requester kinds the commands here use.
const int RunReqQxdelfs = 7;
const int RunReqQxcrfs = 9;

[[nodiscard]] Errno getPermissionToRun(StripeGroup *sgP, int fd, int reqId);
void relPermissionToRun(StripeGroup *sgP, int fd, int reqId);

#endif
