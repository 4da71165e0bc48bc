// The data-shipping runs of a file system settled after a node failed or
// a file system panicked (DataShipRun.h): every open file once, from this
// node's point of view.
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/DataShipRun.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

namespace {

enum class Involvement
{
  none,
  runHolding,  // this node holds the file's run state
  involved,    // the file is in a run here, or has an agent instance
};

Involvement classify(OpenFile *ofP)
{
  ofP->mutex.acquire();
  Involvement v = Involvement::none;
  if (ofP->dsMNStateP.get() != nullptr)
    v = Involvement::runHolding;
  else if (ofP->dsOFState.dsMode != notDataShipping || !ofP->dsOFState.dsAgentOiP.isNull())
    v = Involvement::involved;
  ofP->mutex.release();
  return v;
}

bool failedSince(StripeGroup *sgP, NodeAddr a, int32_t count)
{
  return sgP->getNodeFailurePlusSGPanicCount(a) != count;
}

// A run whose holder failed leaves this node's file, and an agent
// instance of no current run is taken out.  Inode lock xw held.
OpenInstance *settleInvolved(StripeGroup *sgP, OpenFile *ofP)
{
  OpenInstance *agentP = nullptr;
  ofP->mutex.acquire();
  const DataShipOpenFileState s = ofP->dsOFState;
  const bool holderFailed = ofP->dsMNStateP.get() == nullptr && s.dsMode != notDataShipping &&
                            failedSince(sgP, s.dsMNodeAddr, s.dsMNodeFailCount);
  ofP->mutex.release();
  if (holderFailed)
  {
    Errno err = ofP->processDSChangeMode(notDataShipping, nullptr, &agentP);
    LOGASSERT_RC(err == E_OK, err, 0);
    ofP->mutex.acquire();
    for (OpenInstance *oiP = ofP->firstoiP.get(); oiP != nullptr; oiP = oiP->nextoiP.get())
      oiP->dsOIState.dsStale = 1;
    ofP->mutex.release();
  }
  ofP->mutex.acquire();
  DataShipOpenFileState &now = ofP->dsOFState;
  if (OpenInstance *leftP = now.dsAgentOiP.get())
  {
    const DiskUID &id = leftP->dsOIState.localDataShipID;
    if (now.dsMode == notDataShipping || id.word[0] != now.dataShipID.word[0] ||
        id.word[1] != now.dataShipID.word[1])
    {
      LOGASSERT_TEXT(agentP == nullptr, "one agent instance per file");
      agentP = leftP;
      now.dsAgentOiP = nullptr;
    }
  }
  ofP->inodeLk.cond.broadcast(E_OK);
  ofP->mutex.release();
  return agentP;
}

// The failed participants of the run this node holds: an agent ends the
// run with 233, a node of clients only takes its instances off the
// count (the last of them stops the run).
void settleRun(StripeGroup *sgP, OpenFile *ofP)
{
  ofP->lockDSMNodeState();
  DataShipMetaNodeState *mnP = ofP->dsMNStateP.get();
  for (int i = 0; mnP != nullptr && i < mnP->nParticipants && i < DS_MAX_PARTICIPANTS; i++)
  {
    DataShipParticipant &p = mnP->participants[i];
    if (p.nodeAddr == sgP->myAddr || !failedSince(sgP, p.nodeAddr, p.failCount))
      continue;
    if (p.isAgent != 0)
    {
      ofP->doDSAbortM(1, E_DS_AGENT_FAILED);
      break;
    }
    mnP->totalHints -= p.nInstances;
    p.nInstances = 0;
    if (mnP->totalHints <= 0)
    {
      (void)ofP->stopDS();
      break;
    }
  }
  ofP->unlockDSMNodeState();
}

void settleFile(StripeGroup *sgP, OpenFile *ofP)
{
  const Involvement v = classify(ofP);
  if (v == Involvement::runHolding)
  {
    settleRun(sgP, ofP);
    return;
  }
  if (v != Involvement::involved)
    return;
  // A local lock: no token moves while the state is looked at.
  ofP->mutex.acquire();
  int got = lm_nl;
  Errno err = ofP->inodeLk.lock_pelix_m(ofP, lm_xw, &got, LK_NO_TOKEN_CHANGE, 0);
  ofP->mutex.release();
  // The caller takes the mutex again to drop its hold.
  if (err == E_DAEMON_DEATH)
    return;
  LOGASSERT_RC(err == E_OK, err, 0);
  OpenInstance *agentP = settleInvolved(sgP, ofP);
  ofP->mutex.acquire();
  ofP->inodeLk.unlock_pelix_m(ofP, got);
  ofP->mutex.release();
  dsCloseAgent(agentP);
}

}  // namespace

void dsNodeFailureOrPanic(StripeGroup *sgP)
{
  FileSystem *fsP = sgP->fsP.get();
  if (fsP == nullptr)
    return;
  FileListIterator it(fsP);
  int n = 0;
  while (OpenFile *ofP = it.getNextAndHold())
  {
    settleFile(sgP, ofP);
    ofP->mutex.acquire();
    ofP->cacheObjReleM();
    n++;
  }
  TRACE_X(TRACE_fs, 2, 0x44534601, "ds node failure or panic of %s: %d files", sgP->getFullName(), n);
}
