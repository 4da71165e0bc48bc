#include "qx/fs/alloc/tests/scriptedShipping.h"

#include <errno.h>

#include "qx/fs/alloc/DeallocQueue.h"
#include "qx/fs/alloc/SGAllocMap.h"

ScriptedShippingRecord scriptedShippingRecord;

namespace {

bool scriptedShip(SGAllocMap *, NodeAddr target, DiskAddr96 *, Errno *errP)
{
  ScriptedShippingRecord &rec = scriptedShippingRecord;
  rec.shipCalls++;
  rec.shipTarget = target;
  if (rec.shipAnswer != E_OK)
  {
    *errP = rec.shipAnswer;
    rec.shipAnswer = E_OK;
  }
  else if (rec.shipAgain > 0)
  {
    rec.shipAgain--;
    *errP = E_AGAIN;
  }
  else
    *errP = KovaErrno(ENOSYS);
  return true;
}

bool scriptedRelay(SGAllocMap *, RegionId regNo, NodeAddr owner, const DeallocQueue *batchP, Errno *errP)
{
  ScriptedShippingRecord &rec = scriptedShippingRecord;
  rec.relayCalls++;
  rec.relayRegion = regNo;
  rec.relayOwner = owner;
  rec.relaySubblocks = batchP->totSubblocksQueued;
  *errP = rec.relayAnswer;
  return true;
}

}  // namespace

void resetScriptedShipping()
{
  scriptedShippingRecord = ScriptedShippingRecord();
  shipAllocSenderP = scriptedShip;
  shipDeallocSenderP = scriptedRelay;
}

void unhookScriptedShipping()
{
  shipAllocSenderP = nullptr;
  shipDeallocSenderP = nullptr;
}
