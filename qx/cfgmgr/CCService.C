// Service 1, the cluster configuration service: its type table, the
// dispatcher of the types that share `CCHandleMsg`, and the propagation of
// the three settings it carries (see cfgmgr.h).
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/CCMsgs.h"
#include "qx/cfgmgr/HungThreadReports.h"
#include "qx/cfgmgr/MgrMsgs.h"
#include "qx/cfgmgr/UIDDomain.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/Trace.h"

Errno (*uidRemapMsgHandlerP)(RpcContext *rctxP, char *dataP, UIDDomain *domP) = nullptr;

// The remote command handler (RemoteCmd.C).
[[nodiscard]] Errno handleBXRemote(RpcContext *rctxP, char *dataP);

namespace {

const int CC_NTYPES = 32;

// Types 28 and 29 answered in the configuration's UID domain, held
// through the call: the answers' caches are there.
Errno answerInDomain(ClusterConfiguration *ccP, RpcContext *rctxP, char *dataP)
{
  UIDDomain *domP = ccP->uidDomain.get();
  if (domP == nullptr)
    return E_NOT_MANAGER;
  domP->incUseCount();
  Errno err = uidRemapMsgHandlerP(rctxP, dataP, domP);
  UIDDomain::EndUse(domP);
  return err;
}

enum CCMsgType
{
  ccMsgPing = 0,
  ccMsgBXRemote = 12,
  ccMsgDiskLease = 14,
  ccMsgChangeDiskLease = 15,
  ccMsgSetFluxarExport = 16,
  ccMsgSetwait4RWexd = 17,
  ccMsgSetmaxFeatureLevelAllowed = 18,
  ccMsgUidRemap = 28,
  ccMsgUidReverseMap = 29,
  ccMsgExpelPrintMsg = 30,
};

const QxcMsgDesc ccTable[CC_NTYPES] = {
  {ClusterConfiguration::CCHandleMsg, "ccMsgPing", 0},
  {ClusterConfiguration::CCHandleMsg, "ccMsgQuerySGMgr", 0},
  {ClusterConfiguration::CCHandleMsg, "ccMsgResignSGMgr", 0},
  {ClusterConfiguration::CCHandleMsg, "ccMsgTakeoverQuery", 0},
  {ClusterConfiguration::CCHandleMsg, "ccMsgNoMgr", 0},
  {ClusterConfiguration::CCHandleMsg, "ccMsgGetAllSGNames", 0},
  {ClusterConfiguration::CCHandleMsg, "ccMsgSGMgrRecovered", 0},
  {ClusterConfiguration::CCHandleMsg, "ccMsgUpdateSgId", 0},
  {ClusterConfiguration::CCHandleMsg, "ccMsgNewHomeForSg", 0},
  {ClusterConfiguration::CCHandleMsg, "ccMsgNewHomeLocate", 0},
  {ClusterConfiguration::CCHandleCmd, "ccMsgCfgClientCmd", 0},
  {ClusterConfiguration::CCHandleMsg, "ccMsgUpdateSgStats", 0},
  {ClusterConfiguration::CCHandleMsg, "ccMsgBXRemote", 0x6},
  {ClusterConfiguration::CCHandleMsg, "ccMsgUpdateHTInfo", 0},
  {ClusterConfiguration::CCHandleMsg, "ccMsgDiskLease", 0x6},
  {ClusterConfiguration::CCHandleMsg, "ccMsgChangeDiskLease", 0},
  {ClusterConfiguration::CCHandleMsg, "ccMsgSetFluxarExport", 0},
  {ClusterConfiguration::CCHandleMsg, "ccMsgSetwait4RWexd", 0},
  {ClusterConfiguration::CCHandleMsg, "ccMsgSetmaxFeatureLevelAllowed", 0},
  {ClusterConfiguration::CCHandleAssert, "ccMsgAssert", 0},
  {ClusterConfiguration::CCHandleProbeCluster, "ccMsgProbeCluster", 0x6},
  {ClusterConfiguration::CCHandleExpelRequest, "ccMsgExpelRequest", 0},
  {ClusterConfiguration::CCHandleFailureNotify, "ccMsgFailureNotify", 0x4},
  {ClusterConfiguration::CCHandleGroupMsg, "ccMsgGroupNull", 0x4},
  {ClusterConfiguration::CCHandleGroupMsg, "ccMsgGroupJoinPhase0", 0x6},
  {ClusterConfiguration::CCHandleGroupMsg, "ccMsgGroupJoinPhaseN", 0x6},
  {ClusterConfiguration::CCHandleGroupLeave, "ccMsgGroupLeave", 0x6},
  {ClusterConfiguration::CCHandleMsg, "ccMsgNodeChange", 0},
  {ClusterConfiguration::CCHandleMsg, "ccMsgUidRemap", 0},
  {ClusterConfiguration::CCHandleMsg, "ccMsgUidReverseMap", 0},
  {ClusterConfiguration::CCHandleMsg, "ccMsgExpelPrintMsg", 0},
  {ClusterConfiguration::CCHandleInfoChange, "ccMsgInfoChange", 0},
};

// Sends a setting to every up or unknown node of `ccP`, this one included.
int propagate(ClusterConfiguration *ccP, int type, int32_t value)
{
  auto *dests = static_cast<NodeAddr *>(malloc(MAX_NODES * sizeof(NodeAddr)));
  auto *replies = static_cast<QxcReply *>(calloc(MAX_NODES, sizeof(QxcReply)));
  int rc = E_NOMEM;
  if (dests != nullptr && replies != nullptr)
  {
    int n = 0;
    ccP->getBcastDests(dests, &n, true);
    rc = qxcSendVa(ccP, QXC_SVC(CC_SERVICE, 1), type, n, dests, replies, nullptr,
                   static_cast<int>(sizeof value), &value, QXC_PL_END);
    qxcFreeReplyData(n, replies);
  }
  free(dests);
  free(replies);
  return rc;
}

}  // namespace

Errno ClusterConfiguration::init_cc_comm()
{
  // Reports may come as soon as the service is there.
  HungThreadReports::classInit();
  Errno err = qxcRegisterService(CC_SERVICE, 1, CC_NTYPES, ccTable);
  if (err == E_OK && clusterIdx == 0)
    err = GroupLeader::init();
  if (err != E_OK)
    TRACE_X(TRACE_msg, 1, 0x30401401, "init_cc_comm: qxcRegisterService err %d", err);
  return err;
}

Errno ClusterConfiguration::CCHandleMsg(RpcContext *rctxP, char *dataP)
{
  if (rctxP->ccP == nullptr)
    return E_NOTREADY;
  return rctxP->ccP->handleCCMsg(rctxP, dataP);
}

Errno ClusterConfiguration::handleCCMsg(RpcContext *rctxP, char *dataP)
{
  int32_t value;
  Errno err;
  switch (rctxP->msgP->msg_type)
  {
    case ccMsgPing:
      qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
      return E_OK;

    case ccMsgTakeoverQuery:
      takeover_query(rctxP, rctxP->msgP->sender);
      return E_OK;

    case ccMsgQuerySGMgr:
    case ccMsgResignSGMgr:
    case ccMsgNoMgr:
    case ccMsgGetAllSGNames:
    case ccMsgSGMgrRecovered:
    case ccMsgUpdateSgId:
    case ccMsgNewHomeForSg:
    case ccMsgNewHomeLocate:
    case ccMsgUpdateSgStats:
      return handleMgrMsg(rctxP, dataP);

    case ccMsgBXRemote:
      return handleBXRemote(rctxP, dataP);

    case ccMsgUpdateHTInfo:
      return handleCCMsgUpdateHTInfo(rctxP, dataP);

    case ccMsgDiskLease:
      return handleDiskLease(rctxP, dataP);

    case ccMsgChangeDiskLease:
      return handleChangeDiskLease(rctxP, dataP);

    case ccMsgSetFluxarExport:
      if ((err = ccMsgWord(rctxP, dataP, true, &value)) != E_OK)
        return err;
      ccFluxarExport = value;
      qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
      return E_OK;

    case ccMsgSetwait4RWexd:
    {
      if ((err = ccMsgWord(rctxP, dataP, true, &value)) != E_OK)
        return err;
      wait4RWexd = value;
      int32_t zero = 0;
      qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof zero), &zero, QXC_PL_END);
      return E_OK;
    }

    case ccMsgSetmaxFeatureLevelAllowed:
      if ((err = decodeFeatureLevel(dataP, rctxP->msgP->msg_len, rctxP->ncP->otherByteOrder != 0, &value)) != E_OK)
        return err;
      maxFeatureLevelAllowed = value;
      qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
      return E_OK;

    case ccMsgNodeChange:
      return handleNodeChange(rctxP, dataP);

    case ccMsgUidRemap:
    case ccMsgUidReverseMap:
      // The owning cluster answers in its own configuration.
      if (!isLocal() || uidRemapMsgHandlerP == nullptr)
        return E_NOT_MANAGER;
      return answerInDomain(this, rctxP, dataP);

    case ccMsgExpelPrintMsg:
    {
      rpc_ccMsgExpelPrintMsg v(dataP, rctxP->msgP->msg_len);
      if ((err = v.cnvmsg(rctxP->ncP)) != E_OK)
        return err;
      uint32_t w = v.requester().value();
      NodeAddr expeller(static_cast<int32_t>(w));
      if (!expeller.isReserved() && rctxP->ncP->clusterIdx >= 0)
        expeller = NodeAddr(static_cast<int32_t>((w & NODEADDR_NODE_PART) |
                                                 static_cast<uint32_t>(rctxP->ncP->clusterIdx) << 24));
      // Only the leader of the group this node has joined expels it; a
      // notice from anyone else, or while this node is in no group,
      // concerns nothing here.
      NodeAddr sender = rctxP->msgP->sender;
      gpdMutex.acquire();
      bool fromMyLeader = IHaveJoined && gpdLeader == sender;
      gpdMutex.release();
      if (!fromMyLeader)
      {
        TRACE_X(TRACE_msg, 1, 0x3020109C, "expel notice from 0x%08X ignored: not this node's group leader",
                sender.value());
        return E_NO_REPLY;
      }
      char text[NODE_STRING_LEN];
      if (expeller.isReserved() || expeller.getClusterIdx() == clusterIdx)
        getNodeString(expeller, text);
      else
        expeller.tostring(text);
      consprintf(stdout, CatGets(1, 359, "This node will be expelled from cluster %s due to expel msg from %s\n"),
                 clusterName.isNull() ? "" : clusterName.get(), text);
      return E_NO_REPLY;
    }

    default:
      return KovaErrno(ENOSYS);
  }
}

int PropagateCCFluxarExport(ClusterConfiguration *ccP, bool value)
{
  int rc = propagate(ccP, ccMsgSetFluxarExport, value ? 1 : 0);
  if ((rc & ~0xFFFF) != 0)
    consprintf(stderr, "Error in propagating ccFluxarExport variable rc %d\n", rc);
  return rc;
}

int Propagatewait4RWexd(bool value)
{
  int rc = propagate(myClusterCfg(), ccMsgSetwait4RWexd, value ? 1 : 0);
  if ((rc & ~0xFFFF) != 0)
    consprintf(stderr, "Error in propagating wait4RWexd variable rc %d\n", rc);
  return rc;
}

[[nodiscard]] Errno PropagatemaxFeatureLevelAllowed(int value)
{
  int rc = propagate(myClusterCfg(), ccMsgSetmaxFeatureLevelAllowed, value);
  if ((rc & ~0xFFFF) != 0)
  {
    consprintf(stderr, "Error propagating maxFeatureLevelAllowed variable, qxcSend() rc = 0x%x \n", rc);
    return 715;
  }
  return E_OK;
}
