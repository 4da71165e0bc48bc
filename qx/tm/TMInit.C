// The token manager's start-up, once per daemon that runs with other
// nodes: the subpools of token objects, byte-range trees and holder sets,
// the pointer-array allocator, the class table, the global locks and
// queues, the prefetch tables, service 13, the server-side revoke
// thread, the token storage monitor and the resource monitor.
#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"
#include "qx/tm/TokenClass.h"
#include "qx/tm/TokenServer.h"
#include "qx/tm/tmMsgQueue.h"
#include "qx/tm/token/BRTree.h"
#include "qx/tm/token/HolderBitmap.h"
#include "qx/tm/token/PointerArrayAllocator.h"

int TMInitialized = 0;

void tmTablesInit(SharedSeg *segP, MemoryPool *tmP, MemoryPool *clientRangesP)
{
  segP->subpools[spClientBRTree].spInit(sizeof(BRTree), "Client BRTree", clientRangesP, muTmClientRanges);
  segP->subpools[spClientBRTreeNode].spInit(sizeof(BRTreeNode), "Client BRTreeNode", clientRangesP,
                                            muTmClientRanges);
  segP->subpools[spServerSuperToken].spInit(sizeof(SuperToken), "SuperToken", tmP, muTmTokenSubpool);
  segP->subpools[spServerBRTree].spInit(sizeof(BRTree), "Server BRTree", tmP, muTmByteRanges);
  segP->subpools[spServerBRTreeNode].spInit(sizeof(BRTreeNode), "Server BRTreeNode", tmP, muTmByteRanges);
  segP->subpools[spServerHolderBitmap].spInit(sizeof(HolderBitmap), "HolderBitmap", tmP, muTmBitmapSubpool);
  segP->subpools[spServerHolderList].spInit(sizeof(HolderList), "HolderList", tmP, muTmBitmapSubpool);
  segP->subpools[spServerClientObject].spInit(sizeof(ClientNode), "ClientNode", tmP, muTmTokenSubpool);
  PAA.paaInit(11);
  tmQueuesInit();
  InitOptReqTab();
}

Errno TMInit()
{
  LOGASSERT_TEXT(TMInitialized == 0, "TMInitialized == 0");
  TMInitialized = 1;
  SharedSeg *segP = shSeg();
  tmTablesInit(segP, &segP->tmMallocPool, &segP->unpinnedMallocPool);
  TokenClassSlotsUsed = 0;
  Errno err = tmIpcInit();
  if (err == E_OK)
    err = tcTableInit();
  if (err == E_OK)
    err = tmStartThreads();
  if (err == E_OK)
    err = tmStartStorageMonitor();
  if (err == E_OK)
    err = tmStartResourceMonitor();
  if (err == E_OK)
    tmInstallLoadFigures();
  return err;
}
