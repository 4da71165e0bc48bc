// The NSD server's requests of service 16 (reads and writes queued for
// the workers, the disk's information, the I/O check, the start, stop
// and query of a server, fences), the service's table and the server's
// entry points.
#include "qx/nsd/NsdServer.h"

#include <string.h>

#include <algorithm>
#include <new>
#include <vector>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/qxcomm/ServiceRegister.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/disk/Disk.h"
#include "qx/nsd/NsdDiskConfig.h"
#include "qx/nsd/NsdMsg.h"
#include "qx/nsd/NsdServerLimits.h"

using nsdserver::BtNsdServer;
using nsdserver::halfSecond;
using nsdserver::maxBlockSize;

// ---- Handlers

Errno NsdServerState::queueRdwr(RpcContext *rctxP, char *dataP)
{
  if (!serverStarted)
    return E_NODEV;
  rpc_nsdMsgRdwr r;
  if (rpc_nsdMsgRdwr::cnvmsg(dataP, static_cast<int>(rctxP->msgP->msg_len), rctxP->ncP, &r) != E_OK)
    return E_INVAL;
  if (!r.servable(static_cast<uint32_t>(maxBlockSize())))
    return E_INVAL;
  auto *q = new (std::nothrow) NsdRequest;
  if (q == nullptr)
    return E_NOMEM;
  q->diskNum = r.diskNum;
  q->sector = static_cast<int64_t>(r.sector);
  q->nBytes = static_cast<int32_t>(r.nBytes);
  q->bufType = r.bufType;
  q->tag32 = r.tag32;
  q->tag64 = r.tag64;
  q->header = *rctxP->msgP;
  q->sender = rctxP->sender;
  q->peer = *rctxP->ncP;
  q->cc = rctxP->ccP;
  q->nsdId = r.nsdId;
  mutex.acquire();
  if (!serverStarted || killRequested)
  {
    mutex.release();
    delete q;
    return E_NODEV;
  }
  enqueue(&reqQueue, q);
  curRequests++;
  highestReq = std::max(highestReq, curRequests);
  reqCond.signal();
  mutex.release();
  return E_NSD_REPLY_LATER;
}

Errno NsdServerState::handleGetInfo(RpcContext *rctxP, const NsdId &id)
{
  NsdServerDisk *sdP = findServerDisk(id);
  if (sdP == nullptr)
  {
    (void)NsdDiskConfig::reReadConfig();
    sdP = findServerDisk(id);
  }
  if (sdP == nullptr)
    return E_NODEV;
  mutex.acquire();
  if (sdP->status == nsdBroken || sdP->status == nsdFailed)
  {
    mutex.release();
    reOpenServerDisks(OSD_OPEN | OSD_ACTIVATE_PRIMARY | (sdP->status == nsdFailed ? OSD_BREAK_FAILED : 0));
    mutex.acquire();
  }
  if (sdP->status != nsdActive)
    waitForReOpenM();
  NsdServerDiskStatus status = sdP->status;
  mutex.release();
  if (status == nsdBroken)
  {
    NodeAddr next = sdP->config->findNextServer();
    if (!next.isReserved() && reqSetActiveServer(sdP, next, nsdMoved) == E_NODEV)
    {
      mutex.acquire();
      sdP->status = nsdFailed;
      mutex.release();
    }
  }
  mutex.acquire();
  status = sdP->status;
  NsdDiskInfo info;
  if (status == nsdActive)
    info = sdP->getDinfo();
  else if (status != nsdMoved && status != nsdReady && status != nsdError)
    printErrMsg(sdP);
  releServerDiskM(sdP);
  mutex.release();
  if (status == nsdActive)
  {
    rpc_nsdReplyGetInfo rec{info};
    qxcSendReplyVa(rctxP, nullptr, rpc_nsdReplyGetInfo::MinLen, &rec, QXC_PL_END);
    return E_OK;
  }
  return status == nsdMoved || status == nsdReady || status == nsdError ? E_NSD_NOT_ACTIVE : E_NODEV;
}

Errno NsdServerState::handleIOVerify(RpcContext *rctxP, char *dataP)
{
  rpc_nsdMsgIOVerify v;
  if (rpc_nsdMsgIOVerify::cnvmsg(dataP, static_cast<int>(rctxP->msgP->msg_len), rctxP->ncP, &v) != E_OK)
    return E_INVAL;
  NsdServerDisk *sdP = findServerDisk(v.nsdId);
  if (sdP == nullptr)
    return E_INVAL;
  mutex.acquire();
  NsdServerDiskStatus s = sdP->status;
  mutex.release();
  if (s == nsdBroken)
    openServerDisks();
  if (s != nsdReady && s != nsdActive)
    waitForReOpen();
  mutex.acquire();
  s = sdP->status;
  mutex.release();
  Errno err = E_OK;
  if (s != nsdReady && s != nsdActive)
    err = E_NODEV;
  else if (v.nBytes > 0)
  {
    int ss = sdP->sectorSize();
    if (v.nBytes % ss != 0 || v.nBytes > maxBlockSize())
      err = E_INVAL;
    for (int tries = 0; err == E_OK; tries++)
    {
      mutex.acquire();
      activeThreads++;
      highestActive = std::max(highestActive, activeThreads);
      NsdBuffer *bP = getNsdBuff(v.nBytes);
      if (bP == nullptr)
      {
        activeThreads--;
        mutex.release();
        if (tries >= 500)
        {
          err = E_NOMEM;
          break;
        }
        halfSecond();
        continue;
      }
      sdP->ioCount++;
      mutex.release();
      err = sdoIO(sdP, 0, -1, v.sector, v.nBytes / ss, bP->buf, static_cast<int>(BtNsdServer), nullptr, nullptr, 0,
                  IOF_NSD_SERVER, -1, 0);
      mutex.acquire();
      if (sdP->ioCount > 0)
        sdP->ioCount--;
      freeNsdBuff(bP);
      activeThreads--;
      if ((activeThreads == 0 && activeWaiters > 0) || (sdP->ioCount == 0 && sdP->suspended > 0))
        thCond.broadcast(E_OK);
      mutex.release();
      break;
    }
  }
  releServerDisk(sdP);
  if (err != E_OK)
    return err;
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
  return E_OK;
}

// The active role of an NSD moves between its servers only: a sender
// outside its server list, or one naming a node outside it, could take
// the disk away from every client.  A node that is not a server is
// refused with a console line naming it and the NSD.
bool NsdServerState::mayMoveActiveServer(const NsdServerDisk *sdP, NodeAddr sender, NodeAddr newActive) const
{
  const NsdDiskConfig *cfg = sdP->config;
  if (sender != cfg->thisNode() && cfg->isThisNodeAServer(sender) && cfg->isThisNodeAServer(newActive))
    return true;
  char from[64], to[64];
  consprintf(stdout, "NSD %s: %s asked to make %s its active server and was refused: only its other server may\n",
             cfg->name, sender.tostring(from), newActive.tostring(to));
  return false;
}

Errno NsdServerState::handleStartServer(RpcContext *rctxP, char *dataP)
{
  rpc_nsdMsgStartServer m;
  if (rpc_nsdMsgStartServer::cnvmsg(dataP, static_cast<int>(rctxP->msgP->msg_len), rctxP->ncP, &m) != E_OK)
    return E_INVAL;
  m.serverNode = nsdFixClusterIdx(m.serverNode, rctxP->ncP);
  NsdServerDisk *sdP = findServerDisk(m.nsdId);
  if (sdP == nullptr)
    return E_INVAL;
  waitForReOpen();
  mutex.acquire();
  NsdServerDiskStatus s = sdP->status;
  NodeAddr active = sdP->activeServer;
  mutex.release();
  NodeAddr self = me(sdP);
  if (s == nsdBroken)
  {
    reOpenServerDisks(OSD_OPEN | OSD_ACTIVATE_PRIMARY);
    waitForReOpen();
    mutex.acquire();
    s = sdP->status;
    active = sdP->activeServer;
    mutex.release();
  }
  Errno err = E_OK;
  if (s == nsdActive)
    err = m.serverNode == self ? E_OK : E_NODEV;
  else if (s == nsdReady && !mayMoveActiveServer(sdP, rctxP->msgP->sender, m.serverNode))
    err = E_INVAL;
  else if (s == nsdReady)
  {
    if (!active.isReserved() && active != rctxP->msgP->sender && m.serverNode == self)
    {
      QxcReply rep = {};
      (void)qxcSendVa(sdP->config->clusterP, QXC_SVC(NSD_SERVICE, NSD_VERSION), nsdMsgStopServer, 1, &active,
                      &rep, nullptr, NSD_ID_LEN, m.nsdId.b, QXC_PL_END);
      qxcFreeReplyData(1, &rep);
    }
    mutex.acquire();
    if (m.serverNode == self)
    {
      sdP->activeServer = self;
      sdP->status = nsdActive;
    }
    else if (nsdNodeUp(sdP->config->clusterP, m.serverNode))
      sdP->activeServer = m.serverNode;
    else
      err = E_NODE_FAILED;
    mutex.release();
  }
  else
    err = E_NODEV;
  releServerDisk(sdP);
  if (err != E_OK)
    return err;
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
  return E_OK;
}

Errno NsdServerState::handleStopServer(RpcContext *rctxP, const NsdId &id)
{
  NsdServerDisk *sdP = findServerDisk(id);
  if (sdP == nullptr)
    return E_INVAL;
  // Only the NSD's other server takes the active role over.
  NodeAddr sender = rctxP->msgP->sender;
  if (!mayMoveActiveServer(sdP, sender, sender))
  {
    releServerDisk(sdP);
    return E_INVAL;
  }
  waitForReOpen();
  mutex.acquire();
  bool active = sdP->status == nsdActive;
  mutex.release();
  Errno err = E_OK;
  if (!active)
    err = E_NSD_NOT_ACTIVE;
  else
  {
    suspendIO(sdP);
    ReturnServerReq(sender);
    mutex.acquire();
    if (nsdNodeUp(sdP->config->clusterP, sender))
    {
      sdP->activeServer = sender;
      sdP->status = nsdReady;
    }
    else
      err = E_NODE_FAILED;
    mutex.release();
    resumeIO(sdP);
  }
  releServerDisk(sdP);
  if (err != E_OK)
    return err;
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
  return E_OK;
}

Errno NsdServerState::handleQueryServer(RpcContext *rctxP, const NsdId &id)
{
  NodeAddr answer;
  NsdServerDisk *sdP = findServerDisk(id);
  if (sdP != nullptr)
  {
    waitForReOpen();
    mutex.acquire();
    answer = sdP->activeServer;
    NsdServerDiskStatus s = sdP->status;
    mutex.release();
    if (s == nsdMoved || s == nsdError)
    {
      NodeAddr cand = answer.isReserved() ? sdP->config->findNextServer() : answer;
      if (!cand.isReserved() && reqSetActiveServer(sdP, cand, s) != E_OK)
        answer = NodeAddr();
      else if (!cand.isReserved())
        answer = cand;
    }
    releServerDisk(sdP);
  }
  rpc_nsdReplyQueryServer rec{answer};
  qxcSendReplyVa(rctxP, nullptr, rpc_nsdReplyQueryServer::MinLen, &rec, QXC_PL_END);
  return E_OK;
}

Errno NsdServerState::handleFence(RpcContext *rctxP, char *dataP)
{
  rpc_nsdMsgFence f(dataP, static_cast<int>(rctxP->msgP->msg_len));
  if (f.cnvmsg(rctxP->ncP) != E_OK)
    return E_INVAL;
  std::vector<Errno> results(static_cast<size_t>(f.nNsdIds()), E_OK);
  bool anyDisk = false;
  NsdDiskConfig::beginOpen();
  for (size_t i = 0; i < results.size(); i++)
  {
    NsdId id = f.nsdId(static_cast<int>(i));
    NsdServerDisk *sdP = id.isZero() ? nullptr : findServerDisk(id);
    if (sdP == nullptr || strcmp(sdP->config->ldevType, "wexd") != 0)
    {
      results[i] = E_NODEV;
      if (sdP != nullptr)
        releServerDisk(sdP);
      continue;
    }
    mutex.acquire();
    if (sdP->status != nsdActive)
      waitForReOpenM();
    NsdServerDiskStatus s = sdP->status;
    mutex.release();
    if (s == nsdMoved || s == nsdError)
      results[i] = E_NSD_NOT_ACTIVE;
    else if (s == nsdBroken && sdP->config->setLocalDevName(0) != E_OK)
      results[i] = E_NODEV;
    else if (s == nsdReady || s == nsdActive || s == nsdBroken)
      anyDisk = true;
    else
      results[i] = E_NODEV;
    releServerDisk(sdP);
  }
  NsdDiskConfig::endOpen();
  // The virtual-shared-disk fence does not exist on this platform.
  if (anyDisk)
    std::fill(results.begin(), results.end(), E_NSD_WEXD_FENCE);
  std::vector<char> rep;
  rpc_nsdReplyFence::build(results, &rep);
  qxcSendReplyVa(rctxP, nullptr, static_cast<int>(rep.size()), rep.data(), QXC_PL_END);
  return E_OK;
}

// ---- Service 16

namespace {

Errno nsdMsgHandler(RpcContext *rctxP, char *dataP)
{
  if (rctxP->ccP != myClusterCfg())
    return E_NSD_FOREIGN;
  NsdServerState *s = theNsdServer;
  int type = rctxP->msgP->msg_type;
  if (s == nullptr)
    return E_NODEV;
  int len = static_cast<int>(rctxP->msgP->msg_len);
  NsdId id;
  switch (type)
  {
    case nsdMsgRead:
    case nsdMsgWrite:
      return s->queueRdwr(rctxP, dataP);
    case nsdMsgGetInfo:
      if (!nsdTakeId(dataP, len, &id))
        return E_INVAL;
      return s->isStarted() ? s->handleGetInfo(rctxP, id) : E_NODEV;
    case nsdMsgFence:
      return s->handleFence(rctxP, dataP);
    default:
      return E_INVAL;
  }
}

Errno nsdHndlCntlMsg(RpcContext *rctxP, char *dataP)
{
  if (rctxP->ccP != myClusterCfg())
    return E_NSD_FOREIGN;
  NsdServerState *s = theNsdServer;
  int type = rctxP->msgP->msg_type;
  int len = static_cast<int>(rctxP->msgP->msg_len);
  NsdId id;
  if (type < nsdMsgIOVerify || type > nsdMsgUnfenceServer)
    return E_INVAL;
  if (type == nsdMsgUnfenceServer)
  {
    rpc_nsdMsgUnfenceServer m;
    if (rpc_nsdMsgUnfenceServer::cnvmsg(dataP, len, rctxP->ncP, &m) != E_OK)
      return E_INVAL;
    qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
    return E_OK;
  }
  if (s == nullptr || !s->isStarted())
  {
    if (type == nsdMsgQueryServer)
    {
      if (!nsdTakeId(dataP, len, &id))
        return E_INVAL;
      rpc_nsdReplyQueryServer rec{NodeAddr()};
      qxcSendReplyVa(rctxP, nullptr, rpc_nsdReplyQueryServer::MinLen, &rec, QXC_PL_END);
      return E_OK;
    }
    return type == nsdMsgIOVerify || type == nsdMsgStartServer || type == nsdMsgStopServer ? E_INVAL : E_NODEV;
  }
  switch (type)
  {
    case nsdMsgIOVerify:
      return s->handleIOVerify(rctxP, dataP);
    case nsdMsgStartServer:
      return s->handleStartServer(rctxP, dataP);
    case nsdMsgStopServer:
      if (!nsdTakeId(dataP, len, &id))
        return E_INVAL;
      return s->handleStopServer(rctxP, id);
    default:
      if (!nsdTakeId(dataP, len, &id))
        return E_INVAL;
      return s->handleQueryServer(rctxP, id);
  }
}

const QxcMsgDesc msgHandlers[nsdMsgTypeCount] = {
  {nsdMsgHandler, "nsdMsgRead", QXC_HANDLE_DIRECTLY},
  {nsdMsgHandler, "nsdMsgWrite", QXC_HANDLE_DIRECTLY},
  {nsdMsgHandler, "nsdMsgGetInfo", 0},
  {nsdHndlCntlMsg, "nsdMsgIOVerify", 0},
  {nsdHndlCntlMsg, "nsdMsgStartServer", 0},
  {nsdHndlCntlMsg, "nsdMsgStopServer", 0},
  {nsdHndlCntlMsg, "nsdMsgQueryServer", 0},
  {nsdHndlCntlMsg, "nsdMsgUnfenceServer", 0},
  {nsdMsgHandler, "nsdMsgFence", 0},
};

bool serverStartedCall() { return isNsdServerStarted(); }
Errno addCall(NsdDiskConfig *e) { return theNsdServer != nullptr ? theNsdServer->addServerDisk(e) : E_OK; }
void removeCall(NsdDiskConfig *e)
{
  if (theNsdServer != nullptr)
    theNsdServer->removeServerDisk(e);
}
Errno startCall() { return nsdServerStart(); }
void reopenCall(int bits)
{
  if (theNsdServer != nullptr && theNsdServer->isStarted())
    theNsdServer->reOpenServerDisks(bits);
}

}  // namespace

Errno nsdServerInit()
{
  if (theNsdServer == nullptr)
  {
    theNsdServer = new (std::nothrow) NsdServerState;
    if (theNsdServer == nullptr)
      return E_NOMEM;
  }
  nsdServerCalls = {serverStartedCall, addCall, removeCall, startCall, reopenCall};
  return qxcRegisterService(NSD_SERVICE, NSD_VERSION, nsdMsgTypeCount, msgHandlers);
}

Errno nsdServerStart() { return theNsdServer != nullptr ? theNsdServer->start() : E_NODEV; }

void nsdServerStop()
{
  if (theNsdServer != nullptr)
    theNsdServer->stop();
}

bool isNsdServerStarted() { return theNsdServer != nullptr && theNsdServer->isStarted(); }
