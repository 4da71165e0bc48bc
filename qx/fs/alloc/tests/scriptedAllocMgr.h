// Tests that script the allocation manager's answers without node
// messaging: the pool map's region requests and update reports are
// answered through their senders (SGAllocMap.h) and recorded here.
// Region requests are answered only once `scripted` is set (else they go
// to the manager); update reports are always recorded and answered, "not
// supported" (ENOSYS) unless scripted, with their regions finished as a
// real report finishes them.
#ifndef QX_FS_ALLOC_TESTS_SCRIPTEDALLOCMGR_H
#define QX_FS_ALLOC_TESTS_SCRIPTEDALLOCMGR_H

#include <stdint.h>

#include "qx/fs/alloc/allocM.h"

class SGAllocMap;

struct ScriptedAllocMgrRecord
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
  // Every record sent, in order: region, owner and status word.
  int nSent = 0;
  RegionId sentRegion[MaxSent] = {};
  NodeAddr sentOwner[MaxSent] = {};
  uint32_t sentStatus[MaxSent] = {};

  // The region requests answer requestRegionAnswer[i] /
  // requestRegionGranted[i] in turn (ENOSYS after them), the updates
  // updateAnswer[pool index], and onUpdate runs after each update is
  // recorded.
  bool scripted = false;
  int requestRegionScripted = 0;
  Errno requestRegionAnswer[MaxCalls] = {};
  int requestRegionGranted[MaxCalls] = {};
  Errno updateAnswer[8] = {};
  // A successful answer that takes no record's figures, as a manager
  // yet to recover its regions gives.
  bool updateTakesNothing = false;
  void (*onUpdate)(SGAllocMap *mapP, int call) = nullptr;
};

extern ScriptedAllocMgrRecord scriptedAllocMgrRecord;

// Clears the record and puts the senders in place.
void resetScriptedAllocMgr();
// Takes the senders away: the requests reach the manager.
void unhookScriptedAllocMgr();

#endif
