// What the completion of a disk deletion (StripeGroup::completeDeleteDisks)
// asks of the layers above the stripe group: the allocation library's
// rewrite of the pools' maps, the flush of the deallocation queues of every
// mounting node and the deletion of emptied pools' maps, set before main in
// every program that makes allocation map sets (SGAllocSetAccess.C); this
// node's recovery log forced through its last record, set by the log
// library before main (forcelog.C); and the destruction of a log file that
// lies on a leaving disk, set at daemon start with the log's other calls of
// the manager (makelog.C).  Only a file system open read-write here reaches
// them, and no program opens one without those layers: an unset call is a
// program's fault.  Tests put their own in.
#ifndef QX_STRIPE_SGDISKDELETECALLS_H
#define QX_STRIPE_SGDISKDELETECALLS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class SGPoolIdList;
class StripeGroup;

struct SGDiskDeleteCalls
{
  // `SGAllocSet::rewriteAllocMaps` of the listed pools (the flag is the
  // command connection for progress, -1 none).
  Errno (*rewriteAllocMaps)(StripeGroup *sgP, int flag, const SGPoolIdList *pools);
  // `StripeGroup::flushDeallocQueues` on every node mounting the file system.
  Errno (*flushDeallocQueues)(StripeGroup *sgP, const SGPoolIdList *pools);
  // `SGAllocSet::completeDeletePools` of the stripe group's set (0 without one).
  Errno (*completeDeletePools)(StripeGroup *sgP);
  // This node's log forced through its last record (0 when no log is open
  // for appends).
  Errno (*forceLog)(StripeGroup *sgP);
  // `LogFile::destroy` of the log file with that inode and generation.
  Errno (*destroyLogFile)(StripeGroup *sgP, int inodeNum, const uint8_t genNum[4]);
};

extern SGDiskDeleteCalls sgDiskDeleteCalls;

#endif
