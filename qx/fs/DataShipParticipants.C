// The participant table of a run, one node's entry into shipping and the
// close of its agent instance (DataShipRun.h).
#include <algorithm>
#include <memory>
#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/DataShipRun.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/MBXVFSParms.h"

int dsFindParticipant(const DataShipMetaNodeState *mnP, NodeAddr addr)
{
  for (int i = 0; i < mnP->nParticipants && i < DS_MAX_PARTICIPANTS; i++)
    if (mnP->participants[i].nodeAddr == addr)
      return i;
  return -1;
}

Errno dsAddParticipant(DataShipMetaNodeState *mnP, NodeAddr addr, int32_t failCount)
{
  int i = dsFindParticipant(mnP, addr);
  if (i < 0)
  {
    if (mnP->nParticipants >= DS_MAX_PARTICIPANTS)
      return E_INVAL;
    i = mnP->nParticipants++;
    mnP->participants[i] = DataShipParticipant{addr, failCount, 0, 0};
  }
  mnP->participants[i].nInstances++;
  mnP->nHintsRemaining--;
  return E_OK;
}

Errno dsAddAgentParticipants(DataShipMetaNodeState *mnP, const NodeAddr *slotsP, uint32_t n,
                             int32_t (*failCountOf)(void *arg, NodeAddr a), void *arg)
{
  if (slotsP == nullptr && n != 0)
    return E_NOMEM;
  std::unique_ptr<uint32_t[]> sorted(new (std::nothrow) uint32_t[n == 0 ? 1 : n]);
  if (!sorted)
    return E_NOMEM;
  for (uint32_t i = 0; i < n; i++)
    sorted[i] = slotsP[i].value();
  std::sort(sorted.get(), sorted.get() + n);
  for (uint32_t i = 0; i < n; i++)
  {
    if (i > 0 && sorted[i] == sorted[i - 1])
      continue;
    if (mnP->nParticipants >= DS_MAX_PARTICIPANTS)
      return E_INVAL;
    const NodeAddr a(static_cast<int32_t>(sorted[i]));
    mnP->participants[mnP->nParticipants++] = DataShipParticipant{a, failCountOf(arg, a), 0, 1};
  }
  return E_OK;
}

Errno dsEnterShipping(OpenFile *ofP, const DataShipMapping *mapP)
{
  DataShipOpenFileState &s = ofP->dsOFState;
  if (s.dsMode == inDataShipping)
    return E_OK;
  LOGASSERT_TEXT(s.dsAgentMapP.isNull(), "dsOFState.dsAgentMapP == NULL");
  LOGASSERT_TEXT(mapP != nullptr, "dsMapP != NULL");
  auto *copyP = new DataShipMapping(mapP->dsPartitionSize, mapP->nDSMapSlots, mapP->dsAgentListP.get());
  if (copyP == nullptr || (copyP->dsAgentListP.isNull() && mapP->nDSMapSlots != 0))
  {
    delete copyP;
    s.dsAgentMapP = nullptr;
    return E_NOMEM;
  }
  s.dsAgentMapP = copyP;
  s.dsMode = inDataShipping;
  const NodeAddr me = ofP->sgP.get()->myAddr;
  bool serves = false;
  for (uint32_t i = 0; i < copyP->nDSMapSlots && !serves; i++)
    serves = copyP->dsAgentListP.get()[i] == me;
  if (!serves)
    return E_OK;
  LOGASSERT_TEXT(s.dsAgentOiP.isNull(), "dsOFState.dsAgentOiP == NULL");
  const DiskUID run = s.dataShipID;
  ofP->mutex.release();
  OpenInstance *oiP = nullptr;
  Errno err = NewOpenInstance(&oiP, ofP, 0);
  ofP->mutex.acquire();
  if (err != E_OK)
    return err;
  oiP->dsOIState.dsInstanceType = dsAgent;
  oiP->dsOIState.localDataShipID = run;
  oiP->dsOIState.openFlags = KOPEN_READ | KOPEN_WRITE;
  s.dsAgentOiP = oiP;
  return E_OK;
}

void dsCloseAgent(OpenInstance *agentP)
{
  if (agentP == nullptr)
    return;
  (void)agentP->closeInst(0, 0);
  (void)agentP->deleteOpenInstance();
}
