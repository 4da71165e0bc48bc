// STAND-IN: see allocMgrRequestStandIn.h.
#include "qx/fs/alloc/allocMgrRequestStandIn.h"

#include <errno.h>

#include "qx/fs/alloc/AllocUpdateMsg.h"
#include "qx/fs/alloc/SGAllocMap.h"

AllocMgrRequestStandInRecord allocMgrRequestStandInRecord;

namespace {

AllocMgrRequestStandInRecord &rec = allocMgrRequestStandInRecord;

Errno notSupported() { return KovaErrno(ENOSYS); }

bool scripted()
{
#ifdef KOVA_TEST_HOOKS
  return rec.scripted;
#else
  return false;
#endif
}

}  // namespace

void resetAllocMgrRequestStandIn() { rec = AllocMgrRequestStandInRecord(); }

#ifdef KOVA_TEST_HOOKS
namespace {

// A scripted answer to a region request: the call recorded, then the next
// scripted result (ENOSYS after them).  Unscripted requests go to the
// manager.
bool scriptedRequestRegion(SGAllocMap *mapP, NodeAddr mgr, int32_t change, int nWanted, int reqType,
                           int *nGrantedP, NodeAddr *shipToP, AllocRegion **regPP, Errno *errP)
{
  if (!scripted())
    return false;
  int i = rec.requestRegionCalls++;
  if (i < AllocMgrRequestStandInRecord::MaxCalls)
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
  if (i < rec.requestRegionScripted && i < AllocMgrRequestStandInRecord::MaxCalls)
  {
    *nGrantedP = rec.requestRegionGranted[i];
    *errP = rec.requestRegionAnswer[i];
  }
  return true;
}

}  // namespace

SendRequestRegionHook sendRequestRegionTestHookP = scriptedRequestRegion;
#endif

Errno SGAllocMap::sendUpdateRequest(int msgType, NodeAddr mgr, int *changeP, AllocUpdateMsg *msgP, int bufFreeLen,
                                    unsigned regionsNotPinned)
{
  int i = rec.updateCalls++;
  if (i < AllocMgrRequestStandInRecord::MaxCalls)
  {
    rec.updateType[i] = msgType;
    rec.updateN[i] = msgP->n;
    rec.updateNDisks[i] = msgP->nDisks;
    rec.updateTime[i] = msgP->amTime;
    rec.updateRoom[i] = bufFreeLen;
  }
  rec.updateMgr = mgr;
  rec.updateChange = *changeP;
  rec.updatePool[poolIndex() & 7]++;
  for (int k = 0; k < msgP->n && rec.nSent < AllocMgrRequestStandInRecord::MaxSent; k++, rec.nSent++)
  {
    rec.sentRegion[rec.nSent] = msgP->records[k].regionId;
    rec.sentStatus[rec.nSent] = msgP->records[k].status.get();
  }
  finishUpdateRequest(regionsNotPinned, *msgP, nullptr);
#ifdef KOVA_TEST_HOOKS
  if (rec.onUpdate != nullptr)
    rec.onUpdate(this, i);
  if (scripted())
    return rec.updateAnswer[poolIndex() & 7];
#endif
  return notSupported();
}

