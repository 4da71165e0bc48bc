// Joining a file system through its manager and leaving it again: the
// node's side (`StripeGroup::SGMount`, `StripeGroup::SGUmount`) and the
// manager's admission and release of a node (`sg_mount`, `sg_unmount`).
// The manager on this node is called directly; one on another node gets
// message 1 (SGMgrJoin.C holds its records' service and installation).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <new>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/sgmgr/OpenFSForWhat.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/sgmgr/SGMountMsgs.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/sgmgr/SGMgrLayerCalls.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/QxcReply.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Trace.h"
#include "qx/tm/TokenClass.h"

namespace {

const Errno E_CHECK_REQUIRED = 230;
const Errno E_RESTRICTED_CONFLICT = 207;
const Errno E_TOO_MANY_NODES = 247;
// Room of the mount options sent to a joining node.
const int MountOptionsRoom = 4096;
// Flags of sgm_rpc_start for an unmount.
const int SgmRpcUnmount = 0x10;
const unsigned HOOK_UNMOUNT_RECOVERY = 0x4B2C0065;

Errno notSupported()
{
  return KovaErrno(ENOSYS);
}

// The request flags arrive from the requesting node: only combinations an
// open's purpose forms are served.
bool validRequestFlags(uint32_t flags)
{
  const uint32_t known = SgMountReadOnly | SgMountRestricted | SgMountWantsLog | SgMountProper | SgMountRestore |
                         SgMountNoMgrInit;
  if (flags & ~known)
    return false;
  const bool ro = flags & SgMountReadOnly, restricted = flags & SgMountRestricted, proper = flags & SgMountProper;
  if (ro && restricted)
    return false;
  if ((ro || restricted) && !proper)
    return false;
  // A restore open and the offline check's helper are never mounts.
  if (proper && (flags & (SgMountRestore | SgMountNoMgrInit)))
    return false;
  return (flags & (SgMountRestore | SgMountNoMgrInit)) != (SgMountRestore | SgMountNoMgrInit);
}

// Whether `mounts` holds a node other than the manager (mount list mutex
// held).
bool othersMount(const SGMgrData *mgrP)
{
  const NodeArray &m = mgrP->mounts;
  return m.count > (m.find(mgrP->sgP->myAddr) >= 0 ? 1 : 0);
}

void postEvent(const char *fmt, NodeAddr node, StripeGroup *sgP)
{
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  if (!sgMgrLayerCalls.eventsExporterActive() || ccP == nullptr)
    return;
  char nodeText[NODE_STRING_LEN];
  char text[512];
  (void)snprintf(text, sizeof text, fmt, ccP->getNodeString(node, nodeText), sgP->getName());
  sgMgrLayerCalls.exportEvent(text);
}

// The joining node recorded in `mounts` (a proper mount with its mode
// bits), the manager's own use begun with the first other node: true.
// False, with nothing recorded, when the online check's routing table
// changed since the node's answer was built at change count *destGenP:
// a check's broadcast may have missed the node, whose answer must then
// carry the new table.
bool recordJoin(SGMgrData *mgrP, NodeAddr node, bool proper, int bits, const uint32_t *destGenP, Errno *errP)
{
  mgrP->dispMutex.acquire();
  mgrP->mountListMutex.acquire();
  if (destGenP != nullptr && *destGenP != mgrP->allocMsgDestGen)
  {
    mgrP->mountListMutex.release();
    mgrP->dispMutex.release();
    return false;
  }
  Errno err = E_OK;
  if (proper)
    err = mgrP->mounts.update(node, bits, MountedBits, true);
  else
  {
    err = mgrP->mounts.add(node, 0, false, nullptr);
    if (err == E_ALREADY_REGISTERED)
      err = E_OK;
  }
  const bool beginUse = err == E_OK && !mgrP->didSGMgrBeginUse && othersMount(mgrP);
  mgrP->mountListMutex.release();
  mgrP->dispMutex.release();
  if (beginUse)
  {
    mgrP->didSGMgrBeginUse = 1;
    mgrP->sgP->BeginUse();
  }
  *errP = err;
  return true;
}

}  // namespace

uint32_t sgMountRequestFlags(int what, int wantsLog)
{
  uint32_t flags = 0;
  if (what == OpenForROMount)
    flags |= SgMountReadOnly;
  if (what == OpenForRestrictedMount)
    flags |= SgMountRestricted;
  if (wantsLog)
    flags |= SgMountWantsLog;
  if (what == OpenForROMount || what == OpenForRWMount || what == OpenForRestrictedMount)
    flags |= SgMountProper;
  if (what == OpenForRestoreFS)
    flags |= SgMountRestore;
  if (what == OpenForOffLineFSCKHelper)
    flags |= SgMountNoMgrInit;
  return flags;
}

Errno SGMgrData::sg_mount(int cmdHandle, NodeIncarnation requester, uint32_t flags, int *logGroupNumP,
                          RepDiskAddr *logDAP, RpcContext *rctxP)
{
  *logGroupNumP = -1;
  logDAP->setNULL();
  if (!validRequestFlags(flags))
    return E_INVAL;
  const bool proper = flags & SgMountProper;
  const bool restricted = flags & SgMountRestricted;
  // One manager operation at a time, exclusive until recovery is over.
  Errno err = acquireMgrMutex();
  bool opStarted = false;
  int exclusive = 0;
  if (err == E_OK)
    err = sgm_op_start(sgmOpPriBase, 1);
  if (err == E_OK)
  {
    opStarted = true;
    exclusive = 1;
  }
  // No proper or restricted mount while an offline check runs.
  if (err == E_OK && (proper || restricted) && offlineFsckActive)
    err = E_OFFLINE_CHECK;
  // Restricted and other mounts never mix; the number of nodes is bounded.
  if (err == E_OK)
  {
    mountListMutex.acquire();
    if (mgrRestricted ? !restricted : restricted && mounts.count > 0)
      err = E_RESTRICTED_CONFLICT;
    // The manager node itself may always join.
    else if (mounts.count >= MaxNodesPerStripeGroup && requester.addr != sgP->myAddr)
      err = E_TOO_MANY_NODES;
    mountListMutex.release();
  }
  // A node of this cluster must be in its node list.
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  const bool localRequester = (requester.addr.value() >> 24) == 0;
  if (err == E_OK && rctxP != nullptr && localRequester && (ccP == nullptr || ccP->addr2NodeInfo(requester.addr) == nullptr))
    err = E_REQUESTER_FAILED;
  // The mount options the requester is to use.
  char *optionsP = nullptr;
  if (err == E_OK && rctxP != nullptr && !sgP->beingFormatted)
  {
    optionsP = new (std::nothrow) char[MountOptionsRoom];
    err = optionsP == nullptr ? E_NOMEM : sgMountOptionsFor(this, cmdHandle, requester.addr, flags, optionsP, MountOptionsRoom);
  }
  // No mount while a quota check runs that does not allow one.
  if (err == E_OK && quotacheckRunning && !quotacheckWhileMounted)
    err = E_OFFLINE_CHECK;
  // No mount while the file system is suspended.
  if (err == E_OK && sgP->quiesceExternal != 0)
  {
    err = E_BUSY;
    consprintf(stdout, "Cannot mount while file system is suspended err %d\n", err);
  }
  // The manager takes up its role; a file system marked for a check fails.
  if (err == E_OK && !(flags & SgMountNoMgrInit))
  {
    if (restricted)
      mgrRestricted = 1;
    err = sg_mgr_init(cmdHandle, 0, static_cast<int>(flags));
    if (err == E_OK && !mgrRestricted && (sgP->sgDesc.sgState & 0x1))
    {
      (void)printErrnoMsg(cmdHandle, E_CHECK_REQUIRED, sgP);
      recoveryErr = E_CHECK_REQUIRED;
      recoveryErrStep = recoveryStepNone;
      err = E_RECOVERY_FAILED;
    }
  }
  // The offline check's helper joins a role its check initialised; a
  // request that finds none is refused rather than asserted.
  else if (err == E_OK && status == sgStateUnknown)
    err = E_INVAL;
  // Recovery, then the rest of the mount beside other mounts.
  if (err == E_OK && !(flags & SgMountNoMgrInit) && status == sgNeedsRecovery)
  {
    err = createTokenDomains(0, nullptr);
    if (err == E_OK)
      // A failure leaves sgRecoveryFailed, which the wait answers.
      (void)doRecovery(cmdHandle, 0, (flags & SgMountRestore) ? 1 : 0);
  }
  if (err == E_OK)
  {
    mgrOperationInProgress = 0;
    exclusive = 0;
    mgrCond.broadcast(E_OK);
    // A helper of the offline check reads the disks as the check does: a
    // read-only check leaves the logs unrecovered, and the helper must
    // not wait for a recovery that never comes.
    if (!((flags & SgMountNoMgrInit) && offlineFsckActive))
      err = sgm_recovery_wait(sgRecovering2);
  }
  // A log group for a node that asks for one.
  bool logAssigned = false;
  if (err == E_OK && (flags & SgMountWantsLog))
  {
    err = getLogGroup(requester, logGroupNumP, logDAP);
    logAssigned = err == E_OK;
  }
  // The disks fence nodes only nominally; the node is known to have
  // write access from now on.
  if (err == E_OK && localRequester)
  {
    Errno ferr = unfenced.add(requester.addr, 0, false, nullptr);
    if (ferr != E_OK && ferr != E_ALREADY_REGISTERED)
      err = ferr;
  }
  // A requester that failed meanwhile is not recorded.
  if (err == E_OK && requester.hasFailed(sgP->homeClusterP.get()))
    err = E_REQUESTER_FAILED;
  // The answer is built before the node is recorded, so that a node
  // whose answer cannot be built is not left in `mounts`; it is built
  // again when an online check's pass began or ended meanwhile.
  char *replyP = nullptr;
  uint32_t replySize = 0;
  bool replied = false;
  int bits = 0;
  if (proper)
    bits = MountedProper | ((flags & SgMountReadOnly) ? MountedReadOnly : 0) | (restricted ? MountedRestricted : 0);
  for (bool recorded = false; err == E_OK && !recorded;)
  {
    uint32_t destGen = 0;
    if (rctxP != nullptr)
      err = sgMountReply(this, rctxP, flags, *logGroupNumP, *logDAP, optionsP != nullptr ? optionsP : "", &replyP,
                         &replySize, &destGen);
    if (err == E_OK)
      recorded = recordJoin(this, requester.addr, proper, bits, rctxP != nullptr ? &destGen : nullptr, &err);
    if (err == E_OK && !recorded)
    {
      free(replyP);
      replyP = nullptr;
    }
  }
  if (err != E_OK && logAssigned)
  {
    releaseLog(*logGroupNumP, requester);
    *logGroupNumP = -1;
    logDAP->setNULL();
  }
  // The oldest daemon version among the nodes that mount.
  if (err == E_OK && rctxP != nullptr && rctxP->ncP != nullptr && rctxP->ncP->daemonVersion < oldestDaemonVersion)
    oldestDaemonVersion = rctxP->ncP->daemonVersion;
  // The answer goes once the node is recorded.
  if (err == E_OK && replyP != nullptr)
  {
    qxcSendReplyVa(rctxP, nullptr, static_cast<int>(replySize), replyP, QXC_PL_END);
    replied = true;
  }
  free(replyP);
  delete[] optionsP;
  // A node that mounts is no longer held as panicked; the mount counts.
  if (err == E_OK)
  {
    if (panics.count > 0)
      (void)panics.rm(requester.addr, true);
    mountCount++;
    postEvent("_event_ mount _node_ %s _fs_ %s\n", requester.addr, sgP);
    wantMoreTokenServers(requester.addr);
  }
  // A mount proper tells the cluster manager the file system's id: DMAPI's
  // requests name a file system by it.  Every such mount, not only the
  // first: a node that joined without mounting may have come first.
  const bool firstMount = err == E_OK && proper;
  if (opStarted)
    sgm_op_end(sgmOpPriBase, exclusive);
  releaseMgrMutex();
  if (firstMount)
    (void)updateSgId(sgP);
  LOGASSERT_TEXT(rctxP == nullptr || (err == E_OK) == replied, "rctxP == NULL || (err == E_OK) == replySent");
  return err;
}

Errno SGMgrData::sg_unmount(NodeIncarnation node, int entirely, int panic)
{
  // A panicked node's unmount goes ahead of other manager operations.
  const int level = panic ? 0 : 8;
  Errno err = acquireMgrMutex();
  if (err == E_OK)
    err = sgm_op_start(level, panic ? 1 : 0);
  if (err != E_OK)
  {
    releaseMgrMutex();
    return err;
  }
  // A panicked node stays listed until it mounts again.
  if (panic)
  {
    Errno aerr = panics.add(node.addr, 0, false, nullptr);
    if (aerr != E_OK && aerr != E_ALREADY_REGISTERED)
      err = aerr;
    mountCount++;
  }
  // Leaving entirely gives up the node's log; otherwise only its mode goes.
  bool mustRecover = false;
  bool servedTokens = false;
  NodeAddr servers[MaxTokenServerList];
  int nServers = 0;
  if (entirely)
  {
    mountListMutex.acquire();
    if (mounts.count > 0)
      (void)mounts.rm(node.addr, true);
    mountListMutex.release();
    mustRecover = releaseLog(node, panic == 0);
    // A server leaving: its slot is emptied and token service moves.
    if (node.addr != sgP->myAddr && tokenDomain != nullptr)
    {
      int change = 0;
      nServers = tokenDomain->tcGetServerList(servers, 0, &change);
      if (nServers < 0 || nServers > MaxTokenServerList)
        nServers = 0;
      for (int i = 0; i < nServers; i++)
        if (servers[i] == node.addr)
        {
          servers[i] = NodeAddr();
          servedTokens = true;
        }
    }
  }
  else
  {
    mountListMutex.acquire();
    // A node not in `mounts` is no error.
    (void)mounts.update(node.addr, 0, MountedBits, false);
    mountListMutex.release();
    postEvent("_event_ unmount _node_ %s _fs_ %s\n", node.addr, sgP);
  }
  // The log of a node that panicked is replayed and its tokens given up,
  // as a failed node's.
  if (mustRecover && err == E_OK)
  {
    char text[32];
    TRACE_X(TRACE_fs, 1, HOOK_UNMOUNT_RECOVERY, "Unmount from %s. About to start recovery for %s",
            node.addr.tostring(text), sgP->getFullName());
    err = doLogAndTMRecovery();
  }
  else if (servedTokens && err == E_OK)
  {
    bool anyLeft = false;
    for (int i = 0; i < nServers; i++)
      anyLeft = anyLeft || servers[i] != NodeAddr();
    if (!anyLeft)
    {
      servers[0] = mgrAddr;
      nServers = 1;
    }
    err = sg_migrate_tm(nServers, servers, false);
  }
  // The last mount's end stops wide token service and the manager's use.
  bool endUse = false;
  mountListMutex.acquire();
  const bool anyMounted = mounts.getNByFlag(MountedBits).first > 0;
  const bool others = othersMount(this);
  mountListMutex.release();
  if (multiTMWanted && !anyMounted)
  {
    multiTMWanted = 0;
    sgP->SGRaiseException(sgExceptionAdjustServeTM);
  }
  if (didSGMgrBeginUse && !others)
  {
    didSGMgrBeginUse = 0;
    endUse = true;
  }
  sgm_op_end(level, panic ? 1 : 0);
  releaseMgrMutex();
  // The manager's own use ends outside the manager mutex: it may be the
  // last one, whose close leaves through this very unmount.
  if (endUse)
    sgP->EndUse();
  return err;
}

namespace {

// Manager answers that say it cannot bring the file system up: the join
// ends with "no manager" after they are printed.
bool managerCannotServe(Errno err)
{
  return err == 214 || err == 218 || err == E_RECOVERY_FAILED || err == 228;
}

}  // namespace

Errno StripeGroup::SGMount(int what, int wantsLog, int *statsDeliveredP, allocStatCounters *statsP, int msgDest)
{
  // One mount request of this node at a time.
  *statsDeliveredP = 0;
  SGMgrData *mgrP = SGMgrData::of(this);
  if (mgrP == nullptr)
    return notSupported();
  if (!SGMountRPCBegin(mgrP))
    return E_INPROGRESS;
  const uint32_t flags = sgMountRequestFlags(what, wantsLog);
  Errno err = E_OK;
  Errno prevErr = E_OK;
  int32_t changeCount = 0;
  int groupNum = -1;
  RepDiskAddr da;
  NodeAddr mgr;
  QxcReply reply;
  reply.clear();
  // Asked again of each new manager until an answer stands.
  for (;;)
  {
    mgrP->clientMutex.acquire();
    err = mgrP->sgm_rpc_start(&mgr, &changeCount, prevErr, 0);
    mgrP->clientMutex.release();
    if (err != E_OK)
      break;
    if (mgr == myAddr)
    {
      NodeIncarnation self;
      self.init(homeClusterP.get(), myAddr);
      err = mgrP->sg_mount(msgDest, self, flags, &groupNum, &da, nullptr);
    }
    else
    {
      err = sgMountAsk(this, mgr, flags, &reply);
      if (err != E_OK)
      {
        qxcFreeReplyData(1, &reply);
        reply.clear();
        if (managerCannotServe(err))
        {
          printRemoteErr(this, msgDest, mgr, err);
          err = E_NO_MGR;
          break;
        }
      }
    }
    if (err != E_OK)
    {
      prevErr = err;
      continue;
    }
    mgrP->clientMutex.acquire();
    if (mgrP->mgrChangeCount == changeCount)
      break;
    // The manager changed while the request was under way: its answer is
    // not installed.
    mgrP->clientMutex.release();
    qxcFreeReplyData(1, &reply);
    reply.clear();
    prevErr = E_OK;
  }
  // The answer is installed with clientMutex held.
  if (err == E_OK)
  {
    mgrP->mountFlags = flags;
    int nServers = 0;
    NodeAddr servers[MaxTokenServerList];
    if (mgr != myAddr)
    {
      err = sgMountInstall(this, mgr, reply, flags, what, wantsLog, msgDest, statsDeliveredP, statsP, &groupNum, &da,
                           &nServers, servers);
      if (err != E_OK)
        SGPanic(__FILE__, __LINE__, err, 0, 0);
    }
    if (err == E_OK)
    {
      if (wantsLog)
      {
        mgrP->logGroupNum = groupNum;
        mgrP->logGroupDA = da;
      }
      sgUid = sgDesc.uid;
      // Pushes find the file system by its id from here on.
      mgrP->endJoinDisp(true);
      dmapiEnabled = sgDesc.EnableDmapi != 0 && dmapiIsEnabled() ? 1 : 0;
      fluxarEnabled = sgDesc.EnableFluxar != 0 ? 1 : 0;
      err = mgrP->createTokenDomains(nServers, servers);
      if (err != E_OK)
        SGPanic(__FILE__, __LINE__, err, 0, 0);
    }
    mgrP->clientMutex.release();
  }
  mgrP->endJoinDisp(false);
  qxcFreeReplyData(1, &reply);
  SGMountRPCEnd(mgrP);
  return err;
}

Errno StripeGroup::SGUmount(int giveUpLog)
{
  SGMgrData *mgrP = SGMgrData::of(this);
  if (mgrP == nullptr)
    return notSupported();
  // The manager to tell.
  NodeAddr mgr;
  int32_t changeCount = 0;
  mgrP->clientMutex.acquire();
  Errno err = mgrP->sgm_rpc_start(&mgr, &changeCount, E_OK, SgmRpcUnmount);
  if (err != E_OK)
  {
    mgrP->clientMutex.release();
    return err;
  }
  // Giving up the log forgets the log group and the spare log file.
  if (giveUpLog)
  {
    mgrP->logGroupNum = -1;
    mgrP->logGroupDA.setNULL();
    mgrP->spareLogFileDA = *DiskAddr96::invalidDiskAddrP;
    mgrP->mountFlags = 0;
  }
  mgrP->clientMutex.release();
  // A manager on this node is called directly.
  if (mgr == myAddr)
  {
    NodeIncarnation self;
    self.init(homeClusterP.get(), myAddr);
    (void)mgrP->sg_unmount(self, giveUpLog != 0 ? 1 : 0, 0);
    return E_OK;
  }
  // Sent once; a manager that failed or is changing learns this
  // node's state from the takeover.
  struct UmountRecord
  {
    uint32_t giveUpLog;
  } rec{giveUpLog != 0 ? 1u : 0u};
  SgmRequest req;
  req.msgType = 2;
  req.recP = &rec;
  req.recLen = static_cast<int>(sizeof rec);
  bool answered = false;
  err = sgmSendToMgr(this, mgr, req, &answered);
  if (err == E_PANIC || err == E_NOT_MANAGER || err == E_NODE_FAILED || err == 215 || err == 323)
    return E_OK;
  return err;
}
