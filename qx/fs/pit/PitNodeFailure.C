// A traversal's part in a node failure and in a panic of its file system
// on this node (PitManager.h).
#include <new>

#include "qx/cfgmgr/DumpCommand.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/fs/pit/PitHooks.h"
#include "qx/fs/pit/PitManager.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

namespace {

bool nodeIsDown(ClusterConfiguration *ccP, NodeAddr n)
{
  return ccP != nullptr && n != NodeAddr(-1) && ccP->getNodeStatus(n) != NodeInfo::nodeUp;
}

// The traversal of the file system, if one runs here, handles a node
// failure of its cluster.
void pitNodeFailure(StripeGroup *sgP)
{
  PitManager *pitP = sgP->pitAcquire();
  if (pitP == nullptr)
    return;
  pitP->handleNodeFailurePhase3();
  sgP->pitRelease(pitP);
}

// A panic of the file system here ends its traversal with 666.
void pitPanic(StripeGroup *sgP)
{
  PitManager *pitP = sgP->pitAcquire();
  if (pitP == nullptr)
    return;
  pitP->pitAbort(E_PIT_PANIC);
  sgP->pitRelease(pitP);
}

}  // namespace

void pitInitHooks()
{
  pitNodeFailureHookP = pitNodeFailure;
  pitPanicHookP = pitPanic;
  pitDumpP = PVXDumpPit;
}

void PitManager::handleNodeFailurePhase3()
{
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  mutex.acquire();
  if (!isMaster())
  {
    if (nodeIsDown(ccP, master))
      abort(E_PIT_MASTER_GONE);
    mutex.release();
    return;
  }
  // Every range a failed node held is handed out again.
  int nUnassigned = 0;
  for (PitWorkItem *itemP = workList.headP; itemP != nullptr; itemP = itemP->nextP)
  {
    const NodeAddr failed = itemP->node;
    if (!itemP->isAssigned() || !nodeIsDown(ccP, failed))
      continue;
    for (PitWorkItem *p = itemP; p != nullptr; p = p->nextP)
      if (p->node == failed)
      {
        p->node = NodeAddr(-1);
        nUnassigned++;
      }
    if (nNodesWorking > 1)
      nNodesWorking--;
  }
  int kept = 0;
  for (int i = 0; nodesCompleteP != nullptr && i < nNodesComplete; i++)
    if (!nodeIsDown(ccP, nodesCompleteP[i]))
      nodesCompleteP[kept++] = nodesCompleteP[i];
  for (int i = kept; nodesCompleteP != nullptr && i < nNodesComplete; i++)
    nodesCompleteP[i] = NodeAddr(-1);
  nNodesComplete = kept;
  TRACE_X(TRACE_fs, 1, 0x5049544E, "PIT node failure: %d items unassigned, %d nodes to restart\n", nUnassigned,
          nNodesComplete);
  if (nUnassigned > 0)
    cond.broadcast(E_OK);
  // The nodes that had run out of work, this one among them, are started
  // again for the same traversal: the restart path of their start
  // handler gives each a new thread.
  if (nUnassigned > 0 && nNodesComplete > 0)
  {
    NodeAddr *copyP = new (std::nothrow) NodeAddr[nNodesComplete];
    if (copyP != nullptr)
    {
      const int n = nNodesComplete;
      for (int i = 0; i < n; i++)
      {
        copyP[i] = nodesCompleteP[i];
        nodesCompleteP[i] = NodeAddr(-1);
      }
      nNodesComplete = 0;
      (void)sendStartMsg(copyP, n);
      delete[] copyP;
    }
  }
  mutex.release();
}
