// The traversal's entry and the master's loop (PitManager.h).
#include <new>

#include "qx/fs/FileIdSearch.h"
#include "qx/fs/pit/PitManager.h"
#include "qx/fs/pit/PitMsgs.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

Errno ParallelInodeTraverse(StripeGroup *sgP, const SGPoolIdList &repairPools, const SGPoolIdList &deletePools,
                            int pitWhat, int userWhat, const NodeAddr *nodes, int nNodes, int priority,
                            ErrorDetails *totErrorsP, int cmdSock, const PitWorkerPacket *packetP,
                            uint32_t filesetId)
{
  if (sgP == nullptr || nNodes < 0 || nNodes > PitMaxNodesWorking || (nNodes > 0 && nodes == nullptr) ||
      ((userWhat & PitFileIdRun) != 0 && packetP == nullptr))
    return E_INVAL;
  for (int i = 0; i < nNodes; i++)
    if (nodes[i] == sgP->myAddr)
      return E_INVAL;
  const HiResTime now = HiResTime::now();
  PitManager *pitP = nullptr;
  Errno err = sgP->pitCreate(cmdSock, sgP->myAddr, now, repairPools, deletePools, pitWhat,
                             userWhat | PitUnderTraversal, priority, nNodes + 1, totErrorsP, &pitP, filesetId);
  if (err != E_OK)
    return err;
  TRACE_X(TRACE_fs, 2, 0x50495405, "ParallelInodeTraverse: purpose %d flags 0x%x nodes %d priority %d\n", pitWhat,
          userWhat, nNodes, priority);
  err = pitP->pitMaster(nodes, nNodes, packetP);
  sgP->pitRelease(pitP);
  return err;
}

Errno PitManager::pitMaster(const NodeAddr *nodes, int nNodes, const PitWorkerPacket *packetP)
{
  // The node array and the packet are copied: a late request or a node
  // failure may need them after the caller has gone.
  auto *nodesP = nNodes > 0 ? new (std::nothrow) NodeAddr[nNodes] : nullptr;
  auto *copyP = packetP != nullptr ? new (std::nothrow) PitWorkerPacket(*packetP) : nullptr;
  Errno setupErr = (nNodes > 0 && nodesP == nullptr) || (packetP != nullptr && copyP == nullptr) ? E_NOMEM : E_OK;
  for (int i = 0; i < nNodes && nodesP != nullptr; i++)
    nodesP[i] = nodes[i];
  mutex.acquire();
  if ((userWhat & PitFileIdRun) != 0)
    runFileId = 1;
  workerPacketP = copyP;
  startedNodesP = nodesP;
  nStartedNodes = nodesP != nullptr ? nNodes : 0;
  mutex.release();
  if (setupErr == E_OK && startWatcher() != E_OK)
    setupErr = E_NOMEM;
  mutex.acquire();
  nNodesWorking = 1;
  if (setupErr == E_OK && sendStartMsg(startedNodesP, nStartedNodes) != E_OK)
    setupErr = E_NOMEM;
  while (setupErr == E_OK)
  {
    nWorkThreads++;
    mutex.release();
    const Errno werr = pitWorker();
    mutex.acquire();
    if (werr != E_OK && werr != E_PIT_NO_WORK)
    {
      // The master's own thread could not go on: the work cannot end.
      if (error == E_OK)
        abort(werr);
      break;
    }
    if (workList.isEmpty() || error != E_OK || sgP->isPanicked())
      break;
    // New work may come meanwhile: a failed node's ranges, a returned
    // file, an item given back.
    (void)cond.wait(0, "Waiting until pit work is complete");
  }
  if (totErrorsP != nullptr)
    (void)totErrorsP->merge(nodeErrors);
  nodeErrors = ErrorDetails();
  if (!runFileId)
    printPercentage(true);
  Errno result = error;
  if (result == E_PIT_NO_WORK)
    result = E_OK;
  if (result == E_OK)
    result = setupErr;
  if (result != E_OK)
    abort(result);
  stopWatcher();
  awaitWorkers();
  // The caller's totals and connection end with this call; every node's
  // counts came with the completions the loop waited for.
  totErrorsP = nullptr;
  cmdSock = -1;
  mutex.release();
  TRACE_X(TRACE_fs, 2, 0x50495406, "PitManager::pitMaster: result %d inodes %d of %d\n", result, inodesComp,
          nInodesTotal);
  return result;
}
