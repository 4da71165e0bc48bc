// The start and stop directives of a data-shipping run (kxDataShip.h).
#include "qx/kernext/kxDataShip.h"

#include <stdint.h>

#include "qx/fs/DataShipState.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/kernext/kxDirectiveRecords.h"
#include "qx/kernext/kxRequests.h"
#include "qx/tasking/MBDataShipParms.h"

namespace {

const Errno E_MNODE_GONE = 235;     // the daemon's word for an unreachable metanode
const Errno E_DS_NO_MNODE = 233;    // what the process sees of it
const int kWaitStartHints = (20 << 10) | 8;   // "waiting for all ds start hints to be issued."
const int kWaitBegin = (20 << 10) | 9;        // "waiting for confirmation to begin data shipping."
const int kWaitStop = (20 << 10) | 10;        // "waiting for confirmation to stop data shipping."

bool sameRun(const DiskUID &a, const DiskUID &b)
{
  return a.word[0] == b.word[0] && a.word[1] == b.word[1];
}

// The instance out of any run again.  File mutex held.
void leaveRun(OpenInstance *oiP)
{
  oiP->dsOIState.dsInstanceType = nonDS;
  oiP->dsOIState.localDataShipID = DiskUID{{0, 0}};
  oiP->dsOIState.dsResultRC = -1;
}

// The end status the daemon left the instance: 52 when none.
Errno resultOf(const OpenInstance *oiP)
{
  return oiP->dsOIState.dsResultRC < 0 ? E_STALE : oiP->dsOIState.dsResultRC;
}

// The start hint (91): the run's id into *idP.
Errno sendStartHint(KernelOperation *opP, OpenFile *ofP, OpenInstance *oiP, int32_t nInstances,
                    const kovaDataShipMapVariable_t *mapP, DiskUID *idP)
{
  KernelRequest req(opP, MBDataShipStartHint);
  if (req.err != E_OK)
    return req.err;
  auto *p = req.parms<MBDataShipStartHintParms>();
  p->ofP = ofP;
  p->openFlags = oiP->dsOIState.openFlags;
  p->nInstances = nInstances;
  p->dsPartitionSize = 0;
  p->nDSAgentSlots = 0;
  p->agentNodesP = nullptr;
  p->dataShipID = DiskUID{{0, 0}};
  if (mapP != nullptr)
  {
    Errno err = E_OK;
    const int32_t n = mapP->agentCount;
    auto *nodesP = static_cast<int32_t *>(req.allocBuffer(n * static_cast<int>(sizeof(int32_t)), "DS agent list", &err));
    if (nodesP == nullptr)
      return err;
    __builtin_memcpy(nodesP, reinterpret_cast<const char *>(mapP) + sizeof *mapP,
                     static_cast<unsigned long>(n) * sizeof(int32_t));
    p->dsPartitionSize = mapP->partitionSize;
    p->nDSAgentSlots = n;
    p->agentNodesP = nodesP;
  }
  Errno err = req.sendWithReply(p->rc);
  if (err == E_OK)
    *idP = p->dataShipID;
  return err == E_MNODE_GONE ? E_DS_NO_MNODE : err;
}

// The abort of a start whose hint was taken (93, no reply).
void sendAbort(KernelOperation *opP, OpenFile *ofP, const DiskUID &id)
{
  KernelRequest req(opP, MBDataShipAbort);
  if (req.err != E_OK)
    return;
  auto *p = req.parms<MBDataShipAbortParms>();
  p->ofP = ofP;
  p->dataShipID = id;
  p->rsvd = 0;
  (void)req.sendNoReply();
}

// The waits of a start (file mutex held): phase 1 interruptibly while
// the hints are collected, phase 2 while the participants vote.
Errno waitForBegin(OpenFile *ofP, OpenInstance *oiP, const DiskUID &id)
{
  DataShipOpenFileState &s = ofP->dsOFState;
  while (s.dsMode == enteringP1DataShipping && sameRun(s.dataShipID, id))
  {
    Errno err = ofP->inodeLk.cond.kInterruptibleWait(kWaitStartHints, "waiting for all ds start hints to be issued.");
    if (err == E_INTR)
    {
      s.dsInterrupted = 1;
      return E_INTR;
    }
    if (err != E_OK)
      return err;
  }
  while (s.dsMode == enteringP2DataShipping && sameRun(s.dataShipID, id))
  {
    Errno err = ofP->inodeLk.cond.kWait(kWaitBegin, "waiting for confirmation to begin data shipping.");
    if (err != E_OK)
      return err;
  }
  if (s.dsMode == inDataShipping && sameRun(s.dataShipID, id))
    return E_OK;
  return resultOf(oiP);
}

}  // namespace

Errno dataShipStartDirective(KernelOperation *opP, kovaNode_t *, OpenInstance *oiP, int32_t nInstances,
                             const kovaDataShipMapVariable_t *mapP)
{
  OpenFile *ofP = oiP->ofP.get();
  Errno err = ofP->mutex.kAcquire();
  if (err != E_OK)
    return err;
  if (oiP->dsOIState.dsInstanceType != nonDS)
  {
    ofP->mutex.release();
    return E_INVAL;
  }
  oiP->dsOIState.dsInstanceType = dsClient;
  ofP->mutex.release();
  DiskUID id{{0, 0}};
  err = sendStartHint(opP, ofP, oiP, nInstances, mapP, &id);
  Errno lockErr = ofP->mutex.kAcquire();
  if (lockErr != E_OK)
    return lockErr;
  if (err != E_OK)
  {
    leaveRun(oiP);
    ofP->mutex.release();
    return err;
  }
  oiP->dsOIState.localDataShipID = id;
  err = waitForBegin(ofP, oiP, id);
  if (err != E_OK)
    leaveRun(oiP);
  ofP->mutex.release();
  if (err != E_OK)
    sendAbort(opP, ofP, id);
  return err;
}

namespace {

// The stop hint (92) for run s of the file; the metanode's answer.
Errno sendStopHint(KernelOperation *opP, OpenFile *ofP, const DataShipOpenFileState &s)
{
  KernelRequest req(opP, MBDataShipStopHint);
  if (req.err != E_OK)
    return req.err;
  auto *p = req.parms<MBDataShipStopHintParms>();
  p->ofP = ofP;
  p->dataShipID = s.dataShipID;
  p->dsMNodeAddr = s.dsMNodeAddr;
  return req.sendWithReply(p->rc);
}

}  // namespace

Errno dataShipCloseStop(KernelOperation *opP, OpenInstance *oiP)
{
  OpenFile *ofP = oiP->ofP.get();
  Errno err = ofP->mutex.kAcquire();
  if (err != E_OK)
    return err;
  if (oiP->dsOIState.dsInstanceType != dsClient)
  {
    ofP->mutex.release();
    return E_OK;
  }
  const DataShipOpenFileState s = ofP->dsOFState;
  const bool sameKey = s.dsMode != notDataShipping && sameRun(s.dataShipID, oiP->dsOIState.localDataShipID);
  ofP->mutex.release();
  // Without this the run would wait for good for an instance that is gone.
  if (sameKey)
    (void)sendStopHint(opP, ofP, s);
  err = ofP->mutex.kAcquire();
  if (err != E_OK)
    return err;
  leaveRun(oiP);
  ofP->mutex.release();
  return sameKey ? E_INVAL : E_STALE;
}

Errno dataShipStopDirective(KernelOperation *opP, kovaNode_t *, OpenInstance *oiP)
{
  OpenFile *ofP = oiP->ofP.get();
  Errno err = ofP->mutex.kAcquire();
  if (err != E_OK)
    return err;
  if (oiP->dsOIState.dsInstanceType != dsClient)
  {
    ofP->mutex.release();
    return E_INVAL;
  }
  const DiskUID id = oiP->dsOIState.localDataShipID;
  const DataShipOpenFileState s = ofP->dsOFState;
  if (s.dsMode != inDataShipping || !sameRun(s.dataShipID, id))
    err = E_STALE;
  ofP->mutex.release();
  // The blocks this instance still wanted prefetched are nobody's now; the
  // "Prefetch list" mutex is taken without the file mutex.
  if (err == E_OK && gblFS()->prefetchListMutex.kAcquire() == E_OK)
  {
    oiP->clearDSPrefetchesM();
    gblFS()->prefetchListMutex.release();
  }
  if (err == E_OK)
    err = sendStopHint(opP, ofP, s);
  Errno lockErr = ofP->mutex.kAcquire();
  if (lockErr != E_OK)
    return lockErr;
  while (err == E_OK && (ofP->dsOFState.dsMode == inDataShipping || ofP->dsOFState.dsMode == exitingDataShipping) &&
         sameRun(ofP->dsOFState.dataShipID, id))
    err = ofP->inodeLk.cond.kInterruptibleWait(kWaitStop, "waiting for confirmation to stop data shipping.");
  if (err == E_OK)
    err = resultOf(oiP);
  leaveRun(oiP);
  ofP->mutex.release();
  return err;
}
