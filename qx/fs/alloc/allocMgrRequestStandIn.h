// STAND-IN for the update, declare and relinquish reports a pool map sends
// to the allocation manager (`SGAllocMap::sendUpdateRequest`) before that
// request exists: it records its call and answers "not supported"
// (ENOSYS); nothing reaches the manager.  It still hands its regions to
// `SGAllocMap::finishUpdateRequest`, as the real request does on every
// path, so no pin is left behind.  Test builds can script its answers and
// answer region requests in place of the manager (the request's test
// hook).
#ifndef QX_FS_ALLOC_ALLOCMGRREQUESTSTANDIN_H
#define QX_FS_ALLOC_ALLOCMGRREQUESTSTANDIN_H

#include <stdint.h>

#include "qx/fs/alloc/allocM.h"

class SGAllocMap;

struct AllocMgrRequestStandInRecord
{
  static const int MaxCalls = 16;
  static const int MaxSent = 1024;
  int requestRegionCalls = 0;
  int requestRegionType[MaxCalls] = {};
  NodeAddr requestRegionMgr;
  int requestRegionChange = 0;
  int requestRegionWanted = 0;
  int requestRegionPool[8] = {};  // calls per pool index

  // Per update call: its type, records, per-disk entries and time.
  int updateCalls = 0;
  int updateType[MaxCalls] = {};
  int updateN[MaxCalls] = {};
  int updateNDisks[MaxCalls] = {};
  AMTime updateTime[MaxCalls] = {};
  int updateRoom[MaxCalls] = {};
  NodeAddr updateMgr;
  int updateChange = 0;
  int updatePool[8] = {};  // calls per pool index
  // Every record sent, in order: region and status word.
  int nSent = 0;
  RegionId sentRegion[MaxSent] = {};
  uint32_t sentStatus[MaxSent] = {};


#ifdef KOVA_TEST_HOOKS
  // Test builds script the answers once `scripted` is set: the region
  // requests answer requestRegionAnswer[i] / requestRegionGranted[i] in
  // turn (ENOSYS after them), the updates updateAnswer[pool index], and
  // onUpdate runs after each update is recorded.
  bool scripted = false;
  int requestRegionScripted = 0;
  Errno requestRegionAnswer[MaxCalls] = {};
  int requestRegionGranted[MaxCalls] = {};
  Errno updateAnswer[8] = {};
  void (*onUpdate)(SGAllocMap *mapP, int call) = nullptr;
#endif
};

extern AllocMgrRequestStandInRecord allocMgrRequestStandInRecord;
void resetAllocMgrRequestStandIn();

#endif
