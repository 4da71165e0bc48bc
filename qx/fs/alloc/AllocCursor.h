// An allocation cursor of a pool map: one need (a disk or any disk, data
// or metadata, a subblock count, the failure groups wanted) that the
// allocations with that need share.  Its searchers cooperate so that one
// of them at a time asks the allocation manager, and it mirrors the
// manager's cursor for the need (amCursorId).  Every field is read and
// written under the map's alloc mutex.
#ifndef QX_FS_ALLOC_ALLOCCURSOR_H
#define QX_FS_ALLOC_ALLOCCURSOR_H

#include <stdint.h>

#include "qx/classes/basic/NodeAddr.h"
#include "qx/fs/alloc/allocM.h"
#include "qx/tasking/synch.h"

class SGAllocMap;
class StripeGroup;

class AllocCursor
{
 public:
  int32_t cId;
  int32_t inUseCount = 0;
  uint32_t stamp = 0;         // never 0 once set up
  int32_t dataVersion = -1;   // descriptor version of the last open
  AMTime createTime = 0;
  AMTime activeTime = 0;      // last open or release; the oldest idle is reused
  int32_t disk = -2;          // disk index; -1 any disk; -2 never set up
  uint32_t isData = 0;
  int32_t nSub = 0;           // serves requests of at least this many subblocks
  AllocMask fgMask;
  AMCursorId amCursorId = NoAMCursor;
  int32_t amPending = 0;      // a region request or a close is outstanding
  uint32_t amAccess = 0;      // the cursor uses the manager
  int32_t amCloseRequired = 0;
  NodeAddr allocShipNode;     // -1: none
  int32_t period = 0;
  int32_t searchCount = 0;
  int32_t searchWaitCount = 0;
  ThCond searchCond;          // "AllocCursorSearchCondVar", on the alloc mutex

  AllocCursor(SGAllocMap *mapP, int cId);
  AllocCursor(const AllocCursor &) = delete;
  AllocCursor &operator=(const AllocCursor &) = delete;

  bool ships() const { return allocShipNode != NodeAddr() && amAccess != 0; }
  // Sets amAccess to value (0 or 1), keeping *accessCountP (the map's
  // nCursorsAccessed) equal to the number of cursors with access.
  void setAmAccess(unsigned int value, int *accessCountP);
  // Moves the stamp on: never to 0.
  void changeStamp();
  void display() const;
};

// The failure-group index of disk index d for the allocation masks: -1
// when the disk does not exist, takes no allocations or has no group.
int allocFGIndex(const StripeGroup *sgP, int d);
// The failure groups of a pool's disks that take allocations and hold data
// (isData) or metadata.
AllocMask allocPoolFGMask(const StripeGroup *sgP, int32_t poolId, unsigned int isData);

#endif
