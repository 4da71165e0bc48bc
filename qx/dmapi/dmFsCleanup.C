// A file system's data-management clean-up at this node (dmFsCleanup.h).
#include "qx/dmapi/dmFsCleanup.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/sgmgr/SgmPanicRecords.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/dmapi/dmAccessRights.h"
#include "qx/dmapi/dmCachedRights.h"
#include "qx/dmapi/dmEventQueue.h"
#include "qx/dmapi/dmEventRecovery.h"
#include "qx/dmapi/dmSessionsAtNode.h"
#include "qx/fs/GlobalFS.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/SharedSeg.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"

namespace {

const int kWaitBroadcast = 34823;

// Walks every element of every session hosted here; `fn` answers
// whether to stop.
template <typename Fn>
bool forEachLocalElement(GlobalFS *gP, Fn fn)
{
  auto *regP = static_cast<dmSessionsAtNode *>(gP->dmSessionsP.get());
  if (regP == nullptr)
    return false;
  for (dmSessInfo *recP = regP->firstSession.get(); recP != nullptr; recP = recP->next.get())
  {
    dmSessLocal *localP = dmSessionsAtNode::localOf(recP);
    for (dmEventQueueElement *elP = localP != nullptr ? localP->EventQ.head() : nullptr; elP != nullptr;
         elP = elP->next)
      if (fn(recP, elP))
        return true;
  }
  return false;
}

// A right's lock changes mode without the session mutex (an upgrade):
// its entry must not go meanwhile.  Such a change asks for its lock
// without waiting for a holder, so this wait is short.
void waitForLockChanges(GlobalFS *gP)
{
  while (forEachLocalElement(gP, [](dmSessInfo *, dmEventQueueElement *elP) { return elP->rightsLockChanging; }))
    (void)gP->dmSessionCond.wait(kWaitBroadcast, "waiting for broadcast to end");
}

void addNode(dmFsCleanupLists *outP, uint32_t node)
{
  for (int32_t i = 0; i < outP->nNodes; i++)
    if (outP->nodes[i] == node)
      return;
  LOGASSERT_TEXT(outP->nNodes < NODEADDR_MAX_NODES, "j != 4096");
  outP->nodes[outP->nNodes++] = node;
}

// With the session mutex held: every element's rights on `sgP` given up,
// the open files they held into ofPs (room for `room`).
void releaseAllAR(GlobalFS *gP, StripeGroup *sgP, dmFsCleanupLists *outP, OpenFile **ofPs, int32_t room,
                  int32_t *nOfP)
{
  (void)forEachLocalElement(gP, [&](dmSessInfo *recP, dmEventQueueElement *elP) {
    AccessRights &ar = elP->rights;
    if (!ar.releaseAllARforSg(sgP, ofPs, room, nOfP))
      return false;
    for (int32_t i = 0; i < ar.numCachedNodes; i++)
      addNode(outP, ar.cachedNodes[i]);
    // An event keeps at least one right on the file system per entry.
    LOGASSERT_TEXT(outP->nTokens < room, "nTokens < numDmAccessRights");
    dmSidTokVer &t = outP->tokens[outP->nTokens++];
    t.sid = recP->sid;
    t.token = elP->event.token();
    t.version = static_cast<uint32_t>(ar.version);
    return false;
  });
}

Errno unmountCleanup(StripeGroup *sgP)
{
  dmFsCleanupLists lists;
  Errno err = dmapiCleanup(sgP, &lists);
  if (err == E_OK)
    dmSendDropFileSystem(sgP, lists.nodes, lists.nNodes, lists.tokens, lists.nTokens);
  return err;
}

Errno panicCleanup(StripeGroup *sgP, SgmPanicTokens *outP)
{
  dmFsCleanupLists lists;
  Errno err = dmapiCleanup(sgP, &lists);
  if (err != E_OK || lists.nTokens == 0)
    return err;
  outP->tokensP = new (std::nothrow) dmSidTokVer[lists.nTokens];
  outP->nodesP = new (std::nothrow) uint32_t[lists.nNodes > 0 ? lists.nNodes : 1];
  if (outP->tokensP == nullptr || outP->nodesP == nullptr)
    return E_NOMEM;
  memcpy(outP->tokensP, lists.tokens, static_cast<size_t>(lists.nTokens) * sizeof(dmSidTokVer));
  memcpy(outP->nodesP, lists.nodes, static_cast<size_t>(lists.nNodes) * sizeof(uint32_t));
  outP->nTokens = static_cast<uint32_t>(lists.nTokens);
  outP->nNodes = static_cast<uint32_t>(lists.nNodes);
  return E_OK;
}

void panicTellCopies(StripeGroup *sgP, const SgmPanicTokens &t)
{
  dmSendDropFileSystem(sgP, t.nodesP, static_cast<int32_t>(t.nNodes), t.tokensP, static_cast<int32_t>(t.nTokens));
}

void panicDropCopies(NodeAddr panicked, const DiskUID &fsId, uint32_t nTokens, const dmSidTokVer *tokensP)
{
  GlobalFS *gP = gblFS();
  if (gP == nullptr || nTokens == 0 || nTokens > static_cast<uint32_t>(INT32_MAX))
    return;
  gP->dmSessionMutex.acquire();
  dmDropCachedRightsOfFileSystem(gP, panicked.value(), fsId, tokensP, static_cast<int32_t>(nTokens));
  gP->dmSessionMutex.release();
}

}  // namespace

dmFsCleanupLists::~dmFsCleanupLists()
{
  free(nodes);
  free(tokens);
}

Errno dmapiCleanup(StripeGroup *sgP, dmFsCleanupLists *outP)
{
  GlobalFS *gP = gblFS();
  if (gP == nullptr)
    return E_OK;
  gP->dmSessionMutex.acquire();
  waitForLockChanges(gP);
  const int32_t held = __atomic_load_n(&sgP->nDmAccessRights, __ATOMIC_SEQ_CST);
  OpenFile **ofPs = nullptr;
  int32_t nOf = 0;
  if (held > 0 && gP->dmSessionsP.get() != nullptr)
  {
    outP->nodes = static_cast<uint32_t *>(malloc(NODEADDR_MAX_NODES * sizeof(uint32_t)));
    outP->tokens = static_cast<dmSidTokVer *>(calloc(static_cast<size_t>(held), sizeof(dmSidTokVer)));
    ofPs = static_cast<OpenFile **>(malloc(static_cast<size_t>(held) * sizeof(OpenFile *)));
    if (outP->nodes == nullptr || outP->tokens == nullptr || ofPs == nullptr)
    {
      gP->dmSessionMutex.release();
      free(ofPs);
      return E_NOMEM;
    }
    releaseAllAR(gP, sgP, outP, ofPs, held, &nOf);
  }
  gP->dmSessionMutex.release();
  // What the rights held on their files goes without the mutex: the last
  // close of a file may write.
  for (int32_t i = 0; i < nOf; i++)
    dmCleanupAccessRight(ofPs[i]);
  free(ofPs);
  TRACE_X(TRACE_dmapi, 1, 0x1E0E1001, "dmapiCleanup %s: %d rights, %d tokens, %d nodes", sgP->getFullName(), nOf,
          outP->nTokens, outP->nNodes);
  // The events of the file system waiting here are failed.
  if (shSeg()->dmapiEnable != 0)
    (void)dmActivateClientEventRecovery(dmRecoverFail | dmRecoverMatchFs, 0, sgP->myAddr.value(), sgP->sgUid);
  return E_OK;
}

void dmRegisterFsCleanup()
{
  dmUnmountCleanupHookP = unmountCleanup;
  dmPanicCleanupHookP = panicCleanup;
  dmPanicTellCopiesHookP = panicTellCopies;
  dmPanicDropCopiesHookP = panicDropCopies;
}
