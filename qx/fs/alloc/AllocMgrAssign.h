// What the allocation manager's region assignment asks of other nodes:
// one small interface, so that the exchanges with region owners can be
// scripted and carried by any transport.  The request kinds and sizes of
// region requests.
#ifndef QX_FS_ALLOC_ALLOCMGRASSIGN_H
#define QX_FS_ALLOC_ALLOCMGRASSIGN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/alloc/allocM.h"

class StripeGroup;

// Kinds of region requests ("remote" 32 is not served by the manager).
enum AllocRegionType : int
{
  AllocRegionData = 1,
  AllocRegionMetadata = 2,
  AllocRegionDisk = 4,
  AllocRegionRecovery = 8,
  AllocRegionForFreeSpace = 16,
};
// Block sizes of region requests.
enum AllocRegionSize : int
{
  AllocSizeFullBlocks = 1,
  AllocSizeSubblocks = 2,
  AllocSizeUnbal = 4,
};
// Most entries of one request, query or report.
const int AllocMaxRegionsPerMsg = 128;

// Refusal of a report from a node that does not own the region.
const Errno E_ALLOC_NOT_OWNER = 13;

class AllocMgrRemote
{
 public:
  virtual ~AllocMgrRemote() = default;
  // Whether the cluster configuration reports the node as up.
  virtual bool isNodeUp(StripeGroup *sgP, NodeAddr addr);
  // Asks owner to give region regNo of pool poolId back (the older
  // message, region number alone, when oldForm) stamped with time, and
  // waits for the answer.  Called without the manager mutex.  The owner's
  // answer, or 233 when it could not be reached.
  virtual Errno revokeOwnership(StripeGroup *sgP, NodeAddr owner, RegionId regNo, int32_t poolId, int oldForm,
                                AMTime time);
  // Asks the n nodes of destsP to give regions back as the pool's status
  // *statusP suggests (the older message, status alone, when oldForm),
  // stamped with time; called without the manager mutex.  For each node
  // its answer in errsP and, when 0, its status and reply time.
  virtual void reduceRegions(StripeGroup *sgP, const NodeAddr *destsP, int n, const allocMStatus *statusP,
                             int32_t poolId, int oldForm, AMTime time, Errno *errsP, allocCStatus *statusesP,
                             AMTime *timesP);
};

// No node answered a request to give regions back.
const Errno E_ALLOC_NO_ANSWER = 218;
// Most nodes a request to give regions back goes to.
const int AllocMaxMountDests = 4096;

// The interface in use.
AllocMgrRemote *allocMgrRemote();
// Another interface in place of the default (the tests script the
// exchanges); null restores the default.
void setAllocMgrRemote(AllocMgrRemote *remoteP);

#endif
