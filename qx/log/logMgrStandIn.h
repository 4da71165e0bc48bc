// STAND-IN until the file system manager: the three requests the log's
// migration makes of it, `StripeGroup::SGGetSpareLogFile`,
// `StripeGroup::SGReleaseSpareLogFile` and `StripeGroup::SGChangeLogGroup`,
// answered in process for this one node.  It keeps, per stripe group, the
// log group as the manager would record it (the assigned log address, one
// first-block address per replica) and a pool of spare log files that
// whoever creates them hands in.  Nothing is sent to another node and
// nothing is written to the file system descriptor.
#ifndef QX_LOG_LOGMGRSTANDIN_H
#define QX_LOG_LOGMGRSTANDIN_H

#include "qx/classes/basic/Errno.h"
#include "qx/fs/fsDiskAddr.h"

class StripeGroup;

// No spare log file is left.
const Errno E_NO_SPARE_LOG = 224;

// Flags of SGGetSpareLogFile: a spare is asked for by log migration (8),
// and at least one kept replica is reachable (16).
const int SpareForMigrate = 8;
const int SpareKeptReachable = 16;

// A spare for the replica at oldAddr (the invalid address: one to add):
// the first pooled spare on a disk other than those of the log group.  0,
// or 224 when there is none.
Errno SGGetSpareLogFile(StripeGroup *sgP, int flags, DiskAddr96 oldAddr, DiskAddr96 *newP);
// Puts a spare back into the pool.
Errno SGReleaseSpareLogFile(StripeGroup *sgP, DiskAddr96 spare);
// Replaces oldAddr by newAddr in the log group; an invalid oldAddr adds a
// replica, an invalid newAddr removes one.  223 when oldAddr is not in the
// group (or a replica is to be added to a full one), 22 when both are
// invalid.
Errno SGChangeLogGroup(StripeGroup *sgP, DiskAddr96 oldAddr, DiskAddr96 newAddr);

// The log group as the manager knows it, read and set under the stripe
// group's descMutex (the caller must not hold it).
RepDiskAddr logMgrAssignedLogAddr(StripeGroup *sgP);
void logMgrAssignLog(StripeGroup *sgP, const RepDiskAddr &addr);
// Hands a spare log file (its first-block address) to the pool; 12 when the
// pool is full.
Errno logMgrAddSpare(StripeGroup *sgP, DiskAddr96 spare);
// Forgets the stripe group (it is being destroyed).
void logMgrForget(StripeGroup *sgP);

#endif
