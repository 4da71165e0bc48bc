// A double of the file system manager for the log's tests, which run
// without the manager: per stripe group the log group as the manager
// would record it and a pool of spare log files the test hands in.  It
// takes the log's requests in the stripe group's table of manager
// requests (SGMgrRequests.h); a test puts it in with installLogMgrDouble.
#ifndef QX_LOG_TESTS_LOGMGRDOUBLE_H
#define QX_LOG_TESTS_LOGMGRDOUBLE_H

#include "qx/classes/basic/Errno.h"
#include "qx/disk/fsDiskAddr.h"

class StripeGroup;

void installLogMgrDouble();
// The log group as the manager knows it.
RepDiskAddr logMgrAssignedLogAddr(StripeGroup *sgP);
void logMgrAssignLog(StripeGroup *sgP, const RepDiskAddr &addr);
// Hands a spare log file (its inode address) to the pool; 12 when full.
Errno logMgrAddSpare(StripeGroup *sgP, DiskAddr96 spare);
// The manager's list no longer holds a file of the group (its disk was
// deleted as lost): a spare asked for in its place is refused with 223,
// and its leaving the group is found made; 12 when full.
Errno logMgrDropFile(StripeGroup *sgP, DiskAddr96 file);
// Forgets the stripe group (it is being destroyed).
void logMgrForget(StripeGroup *sgP);

#endif
