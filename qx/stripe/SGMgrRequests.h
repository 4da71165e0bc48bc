// The requests a node makes of its file system manager for its recovery
// log and its failed disks: a spare log file, its release, a change or
// the dissolution of the node's log group, the report of failed disks,
// and the removal of log files from deleted disks.  The manager library
// installs its own before main (qx/cfgmgr/sgmgr/SGMgrClient.C); in a program
// without it every request answers "not supported".  Tests replace
// entries and put the installed ones back with resetSGMgrRequests.
#ifndef QX_STRIPE_SGMGRREQUESTS_H
#define QX_STRIPE_SGMGRREQUESTS_H

#include "qx/classes/basic/Errno.h"
#include "qx/disk/fsDiskAddr.h"

class StripeGroup;

// Flags of a spare log file request: a new log file may be made (8), and
// disks that are unavailable may hold it (16).
const int SpareMayCreate = 8;
const int SpareMayBeUnavailable = 16;

// Kinds of remove_logs: the files on disks being deleted or no longer in
// use (0), every file of the groups whose replay failed (1).
const int logsOnDeletedDisks = 0;
const int logsFailedRecovery = 1;

struct SGMgrRequestCalls
{
  // A spare log file's inode address into *outP (the invalid address when
  // the manager has none); oldAddr is the replica it is to replace (the
  // invalid address: one to add).
  Errno (*getSpareLogFile)(StripeGroup *sgP, int flags, DiskAddr96 oldAddr, DiskAddr96 *outP);
  // Gives the held spare back.
  Errno (*releaseSpareLogFile)(StripeGroup *sgP, DiskAddr96 spare);
  // Adds (oldAddr invalid), replaces or removes (newAddr invalid) one
  // replica of this node's log group.
  Errno (*changeLogGroup)(StripeGroup *sgP, DiskAddr96 oldAddr, DiskAddr96 newAddr);
  // Dissolves a log group (isRecovery: the manager's own recovery of a
  // failed node's group).
  Errno (*dissolveLogGroup)(StripeGroup *sgP, int logGroupNum, int isRecovery);
  // Reports disks whose I/O failed with errs: 0 when the file system goes
  // on (the disks are marked down), else the error it must panic with.
  Errno (*diskFailed)(StripeGroup *sgP, int count, const int *diskIndices, const Errno *errs);
  // The manager's remove_logs (kind above).
  Errno (*removeLogs)(StripeGroup *sgP, int kind);
  // This node's log group as the manager assigned it (empty when none).
  RepDiskAddr (*logGroupAddr)(StripeGroup *sgP);
};

extern SGMgrRequestCalls sgMgrRequests;
// The manager library's, set before main; they become the current ones.
void installSGMgrRequests(const SGMgrRequestCalls &calls);
// The installed ones back (the "not supported" ones without the library).
void resetSGMgrRequests();

#endif
