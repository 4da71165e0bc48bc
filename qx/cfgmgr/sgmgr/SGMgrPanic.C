// A file system panic on one node told to the others.  The node whose
// file system panicked reports it to the manager (message 8) once its
// local clean-up is done; the manager prints that the node unmounted,
// tells every other mounting node (message 29) and unmounts the node as a
// panicked one, which replays its log and gives up its tokens.  A node
// told counts the panic against the node (a file whose metanode it was
// elects another) and runs its remote-failure handling on the exception
// thread.  Both messages carry the data-management tokens whose rights on
// the file system the node's sessions gave up: the manager and every node
// told drop their copies of those rights.
#include "qx/cfgmgr/sgmgr/SGMgr.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "qx/cfgmgr/sgmgr/SgmBcastDests.h"
#include "qx/cfgmgr/sgmgr/SgmPanicRecords.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/Trace.h"

namespace {

const int SgmService = 2;
const int SgmVersion = 1;
const int MsgPanicLocal = 8;
const int MsgPanicNotify = 29;
const unsigned HOOK_PANIC_FROM_NODE = 0x4B2C0060;
const unsigned HOOK_PANIC_FROM_NODE_DONE = 0x4B2C0061;
const unsigned HOOK_PANIC_NOTIFY_FAILED = 0x4B2C0062;
const unsigned HOOK_REMOTE_FAILURE = 0x4B2C0063;
const unsigned HOOK_PANIC_REPORT_FAILED = 0x4B2C0064;

bool knownMgr(NodeAddr a)
{
  return a != NodeAddr(-1) && a != NodeAddr(-2);
}

// The report's results after which the local panic is complete: 212 no
// manager will be found, 248 the manager counts this node as failed (or
// is not ready yet), 668 this node lost quorum.
bool reportSettled(Errno err)
{
  return err == E_OK || err == E_NO_MGR || err == E_REQUESTER_FAILED || err == E_SG_MOUNT_LOST;
}

// The tokens of a record in this node's byte order (null for none, or
// without memory: *errP 12).
dmSidTokVer *tokensOf(const SgmPanicRec &rec, Errno *errP)
{
  *errP = E_OK;
  if (rec.nTokens == 0)
    return nullptr;
  auto *tokensP = new (std::nothrow) dmSidTokVer[rec.nTokens];
  if (tokensP == nullptr)
  {
    *errP = E_NOMEM;
    return nullptr;
  }
  for (uint32_t i = 0; i < rec.nTokens; i++)
    tokensP[i] = sgmPanicToken(rec, i);
  return tokensP;
}

// The copies this node keeps of the rights the panicked node's sessions
// gave up on the file system dropped.
void dropCopiesOfPanic(NodeAddr panicked, const DiskUID &fsId, uint32_t nTokens, const dmSidTokVer *tokensP)
{
  if (nTokens > 0 && dmPanicDropCopiesHookP != nullptr)
    dmPanicDropCopiesHookP(panicked, fsId, nTokens, tokensP);
}

Errno dropCopiesOfPanic(NodeAddr panicked, const SgmPanicRec &rec)
{
  Errno err = E_OK;
  dmSidTokVer *tokensP = tokensOf(rec, &err);
  if (err == E_OK)
    dropCopiesOfPanic(panicked, rec.uid, rec.nTokens, tokensP);
  delete[] tokensP;
  return err;
}

}  // namespace

Errno (*dmUnmountCleanupHookP)(StripeGroup *sgP) = nullptr;
Errno (*dmPanicCleanupHookP)(StripeGroup *sgP, SgmPanicTokens *outP) = nullptr;
void (*dmPanicTellCopiesHookP)(StripeGroup *sgP, const SgmPanicTokens &t) = nullptr;
void (*dmPanicDropCopiesHookP)(NodeAddr panicked, const DiskUID &fsId, uint32_t nTokens,
                               const dmSidTokVer *tokensP) = nullptr;

Errno SGPanicLocal(StripeGroup *sgP, int nTokens, const dmSidTokVer *tokensP)
{
  if (nTokens < 0 || static_cast<uint32_t>(nTokens) > SgmMaxPanicTokens)
    return E_INVAL;
  const uint32_t n = static_cast<uint32_t>(nTokens);
  // The record after the file system's id, which the request loop puts
  // first.
  const uint32_t size = sgmPanicRecordSize(n);
  auto *bufP = new (std::nothrow) char[size];
  if (bufP == nullptr)
    return E_NOMEM;
  (void)encodePanicRecord(bufP, sgP->sgUid, static_cast<uint32_t>(sgP->panicReason), n, tokensP);
  SgmRequest req;
  req.msgType = MsgPanicLocal;
  req.recP = bufP + sizeof(DiskUID);
  req.recLen = static_cast<int>(size - sizeof(DiskUID));
  // Sent although the file system panicked here.  The manager is never
  // this node: a panicked manager resigns before it reports, so finding
  // itself the manager means the report has nobody to go to (22).
  req.rpcFlags = SgmRpcEvenIfPanicked;
  req.localP = [](SGMgrData *, NodeIncarnation, void *) { return E_INVAL; };
  Errno err = sgmRequestLoop(sgP, req, nullptr);
  delete[] bufP;
  return err;
}

bool reportLocalPanic(StripeGroup *sgP, uint32_t nTokens, const dmSidTokVer *tokensP)
{
  SGMgrData *mgrP = SGMgrData::of(sgP);
  mgrP->clientMutex.acquire();
  const NodeAddr mgr = mgrP->mgrAddr;
  mgrP->clientMutex.release();
  DiskUID none;
  memset(&none, 0, sizeof none);
  if (!knownMgr(mgr) || memcmp(&sgP->sgUid, &none, sizeof none) == 0)
    return false;
  const Errno err = SGPanicLocal(sgP, static_cast<int>(nTokens), tokensP);
  if (reportSettled(err))
    return err == E_OK;
  // The manager refused the report in a way it never should; this node's
  // panic is complete all the same, and the manager finds the node's
  // state at its next recovery.
  TRACE_X(TRACE_fs, 1, HOOK_PANIC_REPORT_FAILED, "SGPanicLocal %s err %d", sgP->getFullName(), err);
  consprintf(stdout, "The panic of file system %s could not be reported to its manager: error %d\n",
             sgP->getFullName(), err);
  return false;
}

void notePanicOfNode(StripeGroup *sgP, NodeAddr node)
{
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  if (ccP != nullptr && !node.isReserved() && node.getClusterIdx() == ccP->clusterIdx &&
      node.getNodePart() < static_cast<uint32_t>(SG_MAX_NODES) && ccP->addr2NodeInfo(node) != nullptr)
    (void)__atomic_add_fetch(&sgP->panicCountByNode[node.getNodePart()], 1, __ATOMIC_SEQ_CST);
  sgP->SGRaiseException(sgExceptionRemoteFailure);
}

// The manager's part: every mounting node but the panicked one told; a
// node that fails meanwhile is the next recovery's.
void SGMgrData::notifyPanic(NodeAddr panicked, uint32_t nTokens, const dmSidTokVer *tokensP)
{
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  auto *d = new (std::nothrow) SgmBcastDests;
  const uint32_t size = sgmPanicRecordSize(nTokens);
  auto *bufP = new (std::nothrow) char[size];
  Errno err = d != nullptr && bufP != nullptr ? getMountDests(d->addrs, MaxNodesPerStripeGroup, &d->n, false) : E_NOMEM;
  int k = 0;
  for (int i = 0; err == E_OK && i < d->n; i++)
    if (d->addrs[i] != panicked)
      d->addrs[k++] = d->addrs[i];
  if (err == E_OK)
    d->n = k;
  if (err == E_OK && d->n > 0)
  {
    (void)encodePanicRecord(bufP, sgP->sgUid, panicked.value(), nTokens, tokensP);
    (void)qxcSendVa(ccP, QXC_SVC(SgmService, SgmVersion), MsgPanicNotify, d->n, d->addrs, d->replies, nullptr,
                    static_cast<int>(size), bufP, QXC_PL_END);
    for (int i = 0; i < d->n; i++)
    {
      const QxcReply &r = d->replies[i];
      if (r.err == E_OK || sgmDestGone(ccP, d->addrs[i]))
        continue;
      // The node keeps the panicked node's old count: what it holds of the
      // node's files is settled by the node's next failure or mount.
      char text[NODE_STRING_LEN];
      TRACE_X(TRACE_fs, 1, HOOK_PANIC_NOTIFY_FAILED, "sgmMsgSGPanicNotify to %s err %d", d->addrs[i].tostring(text),
              r.err);
      consprintf(stdout, "Node %s was not told of the panic of file system %s: error %d\n",
                 ccP->getNodeString(d->addrs[i], text), sgP->getFullName(), r.err);
    }
    qxcFreeReplyData(d->n, d->replies);
  }
  if (err != E_OK)
    consprintf(stdout, "The panic of file system %s on a node was not told to the other nodes: error %d\n",
               sgP->getFullName(), err);
  delete d;
  delete[] bufP;
  // The manager's own mount learns of it as every other does.
  mountListMutex.acquire();
  const bool mountedHere = mounts.find(sgP->myAddr) >= 0;
  mountListMutex.release();
  if (mountedHere && panicked != sgP->myAddr)
    notePanicOfNode(sgP, panicked);
}

Errno SGMgrData::sg_panic_report(NodeIncarnation node, const SgmPanicRec &rec)
{
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  if (ccP == nullptr || node.addr == sgP->myAddr)
    return E_INVAL;
  // Only a node that mounts the file system through this manager reports.
  mountListMutex.acquire();
  const bool listed = mounts.find(node.addr) >= 0;
  mountListMutex.release();
  if (!listed)
    return E_REQUESTER_FAILED;
  Errno err = E_OK;
  dmSidTokVer *tokensP = tokensOf(rec, &err);
  if (err != E_OK)
    return err;
  // The manager is told by no type 29: it drops its copies of the
  // node's released rights here.
  dropCopiesOfPanic(node.addr, sgP->sgUid, rec.nTokens, tokensP);
  char text[NODE_STRING_LEN];
  TRACE_X(TRACE_fs, 1, HOOK_PANIC_FROM_NODE, "SGPanic from node %s started.", node.addr.tostring(text));
  consprintf(stdout, CatGets(1, 241, "File system %s unmounted by node %s\n"), sgP->getFullName(),
             ccP->getNodeString(node.addr, text));
  notifyPanic(node.addr, rec.nTokens, tokensP);
  delete[] tokensP;
  err = sg_unmount(node, 1, 1);
  TRACE_X(TRACE_fs, 1, HOOK_PANIC_FROM_NODE_DONE, "%s %s %s %d", "SGPanic from node", node.addr.tostring(text),
          "finished with err =", err);
  if (err == E_OK)
    return E_OK;
  sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
  return E_PANIC;
}

Errno handlePanicNotify(RpcContext *rctxP, const char *dataP, uint32_t len)
{
  SgmPanicRec rec;
  const bool swap = rctxP->ncP != nullptr && rctxP->ncP->otherByteOrder != 0;
  Errno err = decodePanicRecord(dataP, len, swap, &rec);
  if (err != E_OK)
    return err;
  const NodeAddr panicked = rewriteNodeAddr(NodeAddr(static_cast<int32_t>(rec.word)), rctxP->ncP);
  if (panicked.isReserved())
    return E_INVAL;
  StripeGroup *sgP = nullptr;
  err = StripeGroupCfg::useStripeGroup(&sgP, nullptr, &rec.uid, 0, 0, -1);
  if (err == E_OK)
  {
    // Told only by the manager this node knows, when it knows one.
    SGMgrData *mgrP = SGMgrData::of(sgP);
    mgrP->clientMutex.acquire();
    const NodeAddr mgr = mgrP->mgrAddr;
    mgrP->clientMutex.release();
    if (knownMgr(mgr) && mgr != rctxP->sender.addr)
      err = E_NOT_MANAGER;
    else if (panicked != sgP->myAddr)
    {
      err = dropCopiesOfPanic(panicked, rec);
      if (err == E_OK)
        notePanicOfNode(sgP, panicked);
    }
    sgP->EndUse();
    if (err != E_OK)
      return err;
  }
  // Record-lock requests waiting behind the panicked node try again.
  (void)StripeGroupCfg::kernel.retryRecover(1);
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
  return E_OK;
}

void (*dsNodeFailureOrPanicHookP)(StripeGroup *sgP) = nullptr;
void (*pitNodeFailureHookP)(StripeGroup *sgP) = nullptr;
void (*pitPanicHookP)(StripeGroup *sgP) = nullptr;

void handleNodeFailureOrPanic(StripeGroup *sgP)
{
  // The online check's allocation messages, which end here for the
  // failed or panicked node, are not built: no check runs, so nothing is
  // waiting on the node.
  TRACE_X(TRACE_fs, 1, HOOK_REMOTE_FAILURE, "SG Exception RemoteFailure %s mounted %d", sgP->getFullName(),
          sgP->mountedHere);
  if (sgP->mountedHere != 0 && dsNodeFailureOrPanicHookP != nullptr)
    dsNodeFailureOrPanicHookP(sgP);
  // Raised on every node of the cluster, so that a traversal's master and
  // its workers each learn of the failure, whether or not they manage the
  // file system.
  if (pitNodeFailureHookP != nullptr)
    pitNodeFailureHookP(sgP);
}
