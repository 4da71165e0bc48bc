// See scriptedAllocMgr.h.
#include "qx/fs/alloc/tests/scriptedAllocMgr.h"

#include <errno.h>

#include "qx/fs/alloc/AllocUpdateMsg.h"
#include "qx/fs/alloc/SGAllocMap.h"

ScriptedAllocMgrRecord scriptedAllocMgrRecord;

namespace {

ScriptedAllocMgrRecord &rec = scriptedAllocMgrRecord;

Errno notSupported() { return KovaErrno(ENOSYS); }

bool scriptedRequestRegion(SGAllocMap *mapP, NodeAddr mgr, int32_t change, int nWanted, int reqType,
                           int *nGrantedP, NodeAddr *shipToP, AllocRegion **regPP, Errno *errP)
{
  if (!rec.scripted)
    return false;
  int i = rec.requestRegionCalls++;
  if (i < ScriptedAllocMgrRecord::MaxCalls)
    rec.requestRegionType[i] = reqType;
  rec.requestRegionMgr = mgr;
  rec.requestRegionChange = change;
  rec.requestRegionWanted = nWanted;
  rec.requestRegionPool[mapP->poolIndex() & 7]++;
  *nGrantedP = 0;
  if (shipToP != nullptr)
    *shipToP = NodeAddr();
  if (regPP != nullptr)
    *regPP = nullptr;
  *errP = notSupported();
  if (i < rec.requestRegionScripted && i < ScriptedAllocMgrRecord::MaxCalls)
  {
    *nGrantedP = rec.requestRegionGranted[i];
    *errP = rec.requestRegionAnswer[i];
  }
  return true;
}

bool scriptedUpdate(SGAllocMap *mapP, int msgType, NodeAddr mgr, int *changeP, AllocUpdateMsg *msgP, int bufFreeLen,
                    unsigned regionsNotPinned, Errno *errP)
{
  int i = rec.updateCalls++;
  if (i < ScriptedAllocMgrRecord::MaxCalls)
  {
    rec.updateType[i] = msgType;
    rec.updateN[i] = msgP->n;
    rec.updateNDisks[i] = msgP->nDisks;
    rec.updateTime[i] = msgP->amTime;
    rec.updateRoom[i] = bufFreeLen;
  }
  rec.updateMgr = mgr;
  rec.updateChange = *changeP;
  rec.updatePool[mapP->poolIndex() & 7]++;
  for (int k = 0; k < msgP->n && rec.nSent < ScriptedAllocMgrRecord::MaxSent; k++, rec.nSent++)
  {
    rec.sentRegion[rec.nSent] = msgP->records[k].regionId;
    rec.sentOwner[rec.nSent] = msgP->records[k].owner;
    rec.sentStatus[rec.nSent] = msgP->records[k].status.get();
  }
  mapP->finishUpdateRequest(regionsNotPinned, *msgP, nullptr);
  if (rec.onUpdate != nullptr)
    rec.onUpdate(mapP, i);
  *errP = rec.scripted ? rec.updateAnswer[mapP->poolIndex() & 7] : notSupported();
  for (int k = 0; k < msgP->n && k < AllocUpdateMsg::MaxRecords && rec.updateTakesNothing; k++)
    msgP->taken[k] = false;
  return true;
}

}  // namespace

// Only test builds have the hooks.
void resetScriptedAllocMgr()
{
  scriptedAllocMgrRecord = ScriptedAllocMgrRecord();
  regionRequestSenderP = scriptedRequestRegion;
  updateReportSenderP = scriptedUpdate;
}

void unhookScriptedAllocMgr()
{
  regionRequestSenderP = nullptr;
  updateReportSenderP = nullptr;
}
