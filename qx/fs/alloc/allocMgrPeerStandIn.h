// STAND-IN for what region assignment asks of the manager's own parts that
// are built beside it, under their real names (`AllocManager::...`,
// `AllocManagerPool::...`), as free functions of namespace allocMgrPeer:
//
// - the manager's cursor table and working nodes: `findCursorId`,
//   `doOpenCursor`, `doCloseCursor`, whether a cursor id is live, the
//   cursor id of a slot, `updateNodeCursorAccess`,
//   `checkRegionCursorAccess`, `checkNodeCursorAccess`, `addWorkingNode`,
//   `removeWorkingNode`;
// - the manager's recovery: `startRecovery`;
// - its free-space collection: `updateTotalFreeSpace`,
//   `findRegionForFreeInfo`, `freeInfoRunning`, `updateFreeInfo`;
// - the revoke message to a region's owner and the request to give
//   regions back (`AllocMgrRemote`'s default `revokeOwnership` and
//   `reduceRegions`).
//
// Each records its call (allocMgrPeerStandInRecord).  No cursor is live
// and opening one answers "not supported" (ENOSYS), as do recovery, the
// revoke and every node asked to give regions back; no collection runs and no region is found for one; the
// free-space totals are left alone.  Test builds script the answers.
#ifndef QX_FS_ALLOC_ALLOCMGRPEERSTANDIN_H
#define QX_FS_ALLOC_ALLOCMGRPEERSTANDIN_H

#include <stdint.h>

#include "qx/fs/alloc/allocM.h"

class AllocManager;
class AllocManagerPool;
struct AllocManagerNode;
struct AllocManagerRegion;

struct AllocMgrPeerStandInRecord
{
  int openCalls = 0;
  AMCursorId lastOpened = 0;
  int closeCalls = 0;
  AMCursorId lastClosed = 0;
  int nodeAccessCalls = 0;
  int regionAccessCalls = 0;
  int nodeCheckCalls = 0;
  int addWorking = 0;
  int removeWorking = 0;
  int recoveryCalls = 0;
  int totalCalls = 0;
  int64_t totalData = 0;  // the differences passed on, summed
  int64_t totalMeta = 0;
  int freeInfoCalls = 0;
  int revokeCalls = 0;
  int reduceCalls = 0;
#ifdef KOVA_TEST_HOOKS
  // Scripted: doOpenCursor answers openId (0: "not supported"), and that
  // id is live from then on (liveId); startRecovery answers
  // recoveryAnswer.
  AMCursorId openId = 0;
  AMCursorId liveId = 0;
  Errno recoveryAnswer = -1;  // -1: "not supported"
#endif
};
extern AllocMgrPeerStandInRecord allocMgrPeerStandInRecord;

namespace allocMgrPeer {

AMCursorId findCursorId(AllocManager *amP, int disk, int type, int size, AllocMask fgMask, int32_t poolId);
[[nodiscard]] Errno doOpenCursor(AllocManager *amP, NodeAddr node, int disk, int type, int size, AllocMask fgMask,
                                 int32_t poolId, AMCursorId *cursorIdP);
void doCloseCursor(AllocManager *amP, AllocManagerNode *nodeP, AMCursorId cursorId, int keepAccess);
bool isLiveCursor(AllocManager *amP, AMCursorId cursorId);
// The id of the live cursor in slot (0 to 31), 0 when none.
AMCursorId cursorIdOfSlot(AllocManager *amP, int slot);
void updateNodeCursorAccess(AllocManager *amP, NodeAddr node, AllocMask regionAccess);
void checkRegionCursorAccess(AllocManager *amP, int32_t poolId, RegionId regNo, AllocManagerRegion *regP);
void checkNodeCursorAccess(AllocManager *amP, NodeAddr node, AllocMask dataFGs, AllocMask metaFGs);
void addWorkingNode(AllocManager *amP, NodeAddr node);
void removeWorkingNode(AllocManager *amP, NodeAddr node);

[[nodiscard]] Errno startRecovery(AllocManager *amP, NodeAddr node);

void updateTotalFreeSpace(AllocManager *amP, AllocManagerPool *poolP, int64_t deltaData, int64_t deltaMeta);
// A region taken off its list for a free-space collection, or null.
AllocManagerRegion *findRegionForFreeInfo(AllocManagerPool *poolP, NodeAddr node, int first);
bool freeInfoRunning(AllocManagerPool *poolP);
void updateFreeInfo(AllocManagerPool *poolP, NodeAddr node, RegionId regNo, int nDisks,
                    const freeInfoPerDisk *disksP, int broken);

}  // namespace allocMgrPeer

#endif
