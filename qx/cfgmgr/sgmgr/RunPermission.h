// Admission of administration programs on one file system.  Before a
// program's daemon-side command does its real work it asks the stripe
// group for permission to run under its kind; a fixed table says, for the
// kind asking and each kind already running on this node, whether it runs
// at once, waits for the running one to end, or is refused.  Restricted
// mounts and suspended file systems refuse most kinds outright.
#ifndef QX_CFGMGR_SGMGR_RUNPERMISSION_H
#define QX_CFGMGR_SGMGR_RUNPERMISSION_H

#include "qx/classes/basic/Errno.h"
#include "qx/stripe/StripeGroup.h"

// The kind of an administration program.
enum RunRequester
{
  RunReqMount = 0,
  RunReqQxchfs = 1,
  RunReqQxchdisk = 2,
  RunReqQxadddisk = 3,
  RunReqQxdeldisk = 4,
  RunReqQxrpldisk = 5,
  RunReqQxrestripefs = 6,
  RunReqQxdelfs = 7,
  RunReqQxfsck = 8,
  RunReqQxcrfs = 9,
  RunReqUnmount = 10,
  RunReqQxfsckOnline = 11,
  RunReqQxdf = 12,
  RunReqQxcheckquota = 13,
  RunReqQxcheckquotaOnline = 14,
  RunReqQxquotaon = 15,
  RunReqQxquotaoff = 16,
  RunReqQxdefragfs = 17,
  RunReqSnapshot = 18,
  RunReqQxrestorefs = 19,
  RunReqQxlssnapshot = 20,
  RunReqDefquota = 21,
  RunReqQxdefedquota = 22,
  RunReqQxsanrepairfs = 23,
  RunReqQxfileid = 24,
  RunReqQxfsctl = 25,
  RunReqPolicy = 26,
  RunReqFileset = 27,
  RunReqQxperf = 28,
  RRMax = 29
};
static_assert(RRMax == SG_N_RUN_REQUESTERS);

// The display name of a kind, used in every admission message ("?" out of
// range).
const char *RunRequesterName(int reqId);

// What the kind asking (row) does facing a running kind (column): 0 run,
// 1 wait until it ends, 2 refuse.
extern const signed char actionsMatrix[RRMax][RRMax];

// Asks for permission to run as reqId.  The messages go to the command
// connection `fd` (1 and 2 the daemon's own output, -1 none).  0 with the
// kind's counter raised; 16 when refused (restricted mount, suspended file
// system, or a conflicting program), nothing held then.  Waits without a
// time limit while a program it must wait for runs.
[[nodiscard]] Errno getPermissionToRun(StripeGroup *sgP, int fd, int reqId);
// Ends one granted permission: every caller whose request returned 0 calls
// it exactly once.
void relPermissionToRun(StripeGroup *sgP, int fd, int reqId);
// Adds updateVal (-1, 0 or 1) to the counter of reqId and returns the
// counter; the caller holds cmdConflictMutex.
int updateExecutingProgramCount(StripeGroup *sgP, int reqId, int updateVal);

#endif
