// Appointing a file system's manager: a node that does not know the
// manager asks the cluster manager, which names one and tells that node
// with an appointment message (service 2, type 26); the appointed node
// takes the role in `sg_manage`.  On the cluster manager of a cluster of
// one node the only candidate is the cluster manager itself, and the
// appointment reaches it through local delivery.
#include <stdio.h>
#include <string.h>

#include "qx/cfgmgr/SGMgr.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/sgMgrStandIn.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/basicStandIns.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/QxcReply.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"

namespace {

const int MsgManage = 26;
// Appointment flags.
const uint32_t ManageFindByName = 0x1;
const uint32_t ManageTakeover = 0x2;
const uint32_t ManageStartTakeoverThread = 0x4;
// Newest descriptor format a manager of this version can take on.
const int32_t MaxManagedFmtVersion = 903;
const Errno E_INCOMPATIBLE_FORMAT = 236;

// The cluster manager appoints `target` for the file system: the
// appointment message, and on success the console line.
Errno appointMgr(ClusterConfiguration *ccP, StripeGroup *sgP, NodeAddr target, uint32_t flags, int32_t *seqP)
{
  int32_t seq = standInRandom();
  const char *name = sgP->getName();
  QxcReply r;
  r.clear();
  (void)qxcSendVa(ccP, QXC_SVC(2, 1), MsgManage, 1, &target, &r, nullptr, 4, &flags,
                  static_cast<int>(strlen(name) + 1), name, 4, &seq, QXC_PL_END);
  Errno err;
  if (r.status == QxcReply::success)
    err = E_OK;
  else if (r.status == QxcReply::node_failed)
    err = E_NODE_FAILED;
  else
    err = r.err != E_OK ? r.err : E_IO;
  qxcFreeReplyData(1, &r);
  if (err != E_OK)
    return err;
  *seqP = seq;
  char nodeText[NODE_STRING_LEN];
  consprintf(stdout, "Node %s appointed as manager for %s.\n", ccP->getNodeString(target, nodeText), name);
  return E_OK;
}

}  // namespace

Errno querySGMgr(StripeGroup *sgP, int flag)
{
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  if (ccP == nullptr)
    return E_NO_MGR;
  ccP->cfgMutex.acquire();
  NodeAddr cfgMgr = ccP->cfgMgrAddr;
  int32_t nodes = ccP->nodeCount;
  ccP->cfgMutex.release();
  if (cfgMgr == NodeAddr(-1))
    return E_NO_MGR;
  if (cfgMgr != ccP->myAddr)
    return sgMgrStandIns.askCfgMgr(sgP, flag);
  if (nodes > 1)
    return sgMgrStandIns.chooseNewMgr(sgP, flag);
  int32_t seq = 0;
  Errno err = appointMgr(ccP, sgP, ccP->myAddr, flag != 0 ? ManageFindByName : 0, &seq);
  if (err != E_OK)
    return err;
  SGMgrData *mgrP = SGMgrData::of(sgP);
  mgrP->clientMutex.acquire();
  mgrP->mgrAddr = ccP->myAddr;
  mgrP->mgrSeq = seq;
  mgrP->clientMutex.release();
  return E_OK;
}

Errno SGMgrData::sg_manage(NodeIncarnation sender, int flags, int32_t seq)
{
  if (sgP->isPanicked())
    return E_PANIC;
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  // Only the local cluster's manager appoints, and only for its own file
  // systems.
  if (ccP == nullptr || ccP->clusterIdx != 0 || sender.addr != ccP->cfgMgrAddr || sender.hasFailed(ccP))
    return E_NOT_MANAGER;
  // Taking over at once needs the takeover thread, which comes with node
  // failure recovery; refused before anything changes.
  if ((flags & ManageTakeover) && (flags & ManageStartTakeoverThread))
    return sgMgrStandIns.startTakeover(this);
  SGTableMutex().acquire();
  sgP->keepObject = 1;
  SGTableMutex().release();
  clientMutex.acquire();
  if (sgP->sgDesc.curFmtVersion != 0 && sgP->sgDesc.curFmtVersion > MaxManagedFmtVersion)
  {
    clientMutex.release();
    return E_INCOMPATIBLE_FORMAT;
  }
  // A repeated appointment is refused rather than taken twice.
  if (isSGMgr())
  {
    clientMutex.release();
    return E_ALREADY_REGISTERED;
  }
  mgrAddr = sgP->myAddr;
  mgrChangeCount++;
  mgrSeq = seq;
  mgrRecoveryReported = 0;
  Errno err = acquireMgrMutex();
  if (err == E_OK && (flags & ManageTakeover))
  {
    LOGASSERT_TEXT(mgrTakeover == noTakeover, "mgrTakeover == noTakeover");
    // The takeover runs with the next manager operation that needs it.
    sgP->BeginUse();
    mgrTakeover = takeoverNeeded;
  }
  clientCond.broadcast(E_OK);
  releaseMgrMutex();
  clientMutex.release();
  return err;
}
