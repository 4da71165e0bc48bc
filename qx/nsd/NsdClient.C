// The NSD client: opening an NSD for a disk, choosing a server for each
// request and following the servers when one fails or hands its role on,
// the waits of a mount for servers not up yet; the NSD layer's start,
// stop and recovery steps.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>
#include <vector>

#include "qx/cfgmgr/ControlCmd.h"
#include "qx/cfgmgr/DumpCommand.h"
#include "qx/cfgmgr/NodeArray.h"
#include "qx/cfgmgr/NodeInfo.h"
#include "qx/cfgmgr/PaxosDisk.h"
#include "qx/cfgmgr/NsdRecoveryCalls.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/groupsvc.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/disk/Disk.h"
#include "qx/disk/Fencing.h"
#include "qx/disk/NsdClientDisk.h"
#include "qx/nsd/NsdDiskConfig.h"
#include "qx/nsd/NsdMsg.h"
#include "qx/nsd/NsdServer.h"
#include "qx/nsd/PaxosDiskDisk.h"
#include "qx/nsd/nsd.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/SGHooks.h"
#include "qx/disk/diskdescr.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Signals.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tasking/synch.h"

namespace {

const MutexName NsdClientMutexName = 151;  // "NSD client mutex"
const MutexName NsdStateMutexName = 156;   // "NSD state mutex"
const int MaxRounds = 1000;

StaticThMutex nsdClientMutex;
StaticThMutex nsdStateMutex;
NsdClientDisk *clientDiskHeadP = nullptr;
bool nsdInitialized = false;

void sleepSeconds(int s) { sleep(static_cast<unsigned>(s)); }
// "waiting for NSD server takeover"
void takeoverPause() { usleep(500000); }

NsdDiskConfig *cfgOf(NsdClientDisk *c) { return c->configP; }

NodeAddr lastUsed(const NsdClientDisk *c) { return NodeAddr(c->lastUsedServer); }

// A reply's error: 0 for success, else the recorded error (233 for a
// failed node).
Errno replyErr(const QxcReply &r)
{
  if (r.status == QxcReply::success)
    return E_OK;
  if (r.status == QxcReply::node_failed)
    return E_NODE_FAILED;
  return r.err != E_OK ? r.err : E_IO;
}

NsdClientDisk *makeClient(NsdDiskConfig *eP)
{
  auto *c = new (std::nothrow) NsdClientDisk;
  if (c == nullptr)
    return nullptr;
  eP->clientHold();
  c->configP = eP;
  c->fenceType = eP->fenceType;
  c->nServers = eP->nServers;
  c->priServerDefined = eP->nServers > 0 ? static_cast<int32_t>(eP->servers[0].value()) : -1;
  c->amIDefinedServer = eP->isThisNodeAServer(eP->thisNode()) ? 1 : 0;
  c->localServer = eP->nServers == 0 || eP->localDevNameP != nullptr ? 1 : 0;
  memcpy(c->nsdId, eP->nsdId.b, 8);
  snprintf(c->localDevName, sizeof c->localDevName, "%s", eP->localDevNameP != nullptr ? eP->localDevNameP : "");
  snprintf(c->localDevType, sizeof c->localDevType, "%s", eP->ldevType);
  nsdClientMutex.acquire();
  c->nextP = clientDiskHeadP;
  clientDiskHeadP = c;
  nsdClientMutex.release();
  return c;
}

// The server of a request that succeeded: the first candidate of the
// next one; whether it is on this node's subnet feeds the disk layer's
// replica preference.
void setLastUsed(NsdClientDisk *clientP, ClusterConfiguration *cc, NodeAddr server)
{
  clientP->lastUsedServer = static_cast<int32_t>(server.value());
  clientP->sameSubnet = cc != nullptr ? cc->isDestSameSubnet(server) : 0;
}

// Asks `node` which node is active now: 0 and the node, or an error.
Errno queryServer(NsdDiskConfig *eP, NodeAddr node, NodeAddr *activeP)
{
  QxcReply rep = {};
  NodeAddr dest = node;
  (void)qxcSendVa(eP->clusterP, QXC_SVC(NSD_SERVICE, NSD_VERSION), nsdMsgQueryServer, 1, &dest, &rep, nullptr,
                  NSD_ID_LEN, eP->nsdId.b, QXC_PL_END);
  Errno err = replyErr(rep);
  if (err == E_OK)
  {
    rpc_nsdReplyQueryServer a;
    if (rpc_nsdReplyQueryServer::cnvmsg(rep.reply_data, rep.reply_len, rep.peer, &a) != E_OK)
      err = E_IO;
    else
      *activeP = nsdFixClusterIdx(a.activeServer, rep.peer);
  }
  qxcFreeReplyData(1, &rep);
  return err;
}

// After a round that `cand` did not serve: E_OK with the candidate of the
// next round (none: choose again), or what the caller ends with.  A failed
// node is passed over; a node no longer active names the active one.
Errno nextServer(Errno err, NsdDiskConfig *eP, ClusterConfiguration *cc, NodeAddr *candP)
{
  if (err == E_NODE_FAILED)
  {
    *candP = NodeAddr();
    return E_OK;
  }
  if (err != E_NSD_NOT_ACTIVE)
    return err;
  NodeAddr active;
  Errno qerr = queryServer(eP, *candP, &active);
  if (qerr == E_NODE_FAILED)
  {
    *candP = NodeAddr();
    return E_OK;
  }
  if (qerr != E_OK || active.isReserved())
    return E_NODEV;
  if (nsdNodeUp(cc, active))
    *candP = active;
  return E_OK;
}

}  // namespace

void (*nsdSleepP)(int seconds) = sleepSeconds;
void (*nsdTakeoverPauseP)() = takeoverPause;

namespace {

// Before the same server is tried again: the pause for its takeover, and
// whether it is still up after it.  A node that went meanwhile (this one
// lost quorum) would never answer the request.
bool pausedAndStillUp(ClusterConfiguration *cc, NodeAddr cand)
{
  nsdTakeoverPauseP();
  return nsdNodeUp(cc, cand);
}

}  // namespace

// ---- Nugget

void NsdServerWaitNugget::basicInit(StripeGroup *sg)
{
  sgP = sg;
  checkInterval = nsdServerCheckingIntervalForMount;
  waitWindow = static_cast<unsigned>(nsdServerWaitTimeWindowOnMount);
  waitTimeForMount = nsdServerWaitTimeForMount < 0 ? 0 : nsdServerWaitTimeForMount;
  if (waitTimeForMount < checkInterval)
    checkInterval = waitTimeForMount;
}

NsdServerWaitNugget::NsdServerWaitNugget(const NsdServerWaitNugget *srcP)
{
  if (srcP == nullptr)
  {
    basicInit(nullptr);
    return;
  }
  sgP = srcP->sgP;
  checkInterval = srcP->checkInterval;
  waitWindow = srcP->waitWindow;
  waitTimeForMount = srcP->waitTimeForMount < 0 ? 0 : srcP->waitTimeForMount;
  if (waitTimeForMount < checkInterval)
    checkInterval = waitTimeForMount;
}

// ---- Open and close

int chooseNsdServer(ClusterConfiguration *ccP, const NodeAddr *list, int n)
{
  for (int i = 0; i < n; i++)
    if (nsdNodeUp(ccP, list[i]))
      return i;
  return -1;
}

Errno nsdOpen(ClusterConfiguration *ccP, const char *name, NsdClientDisk **clientPP, int wantLocal)
{
  if (clientPP != nullptr)
    *clientPP = nullptr;
  NsdDiskConfig *eP = NsdDiskConfig::lookupAndHold(ccP, name);
  if (eP == nullptr && ccP != nullptr && ccP->clusterIdx == 0)
  {
    (void)NsdDiskConfig::reReadConfig();
    eP = NsdDiskConfig::lookupAndHold(ccP, name);
  }
  if (eP == nullptr)
    return E_INVAL;
  Errno err = E_OK;
  if (!wantLocal)
  {
    if (eP->nServers == 0)
    {
      consprintf(stderr, CatGets(46, 1, "Global NSD disk, %s, not found.\n"), name);
      err = E_NODEV;
    }
  }
  else if (eP->localDevNameP == nullptr || clientPP == nullptr)
  {
    Errno serr = eP->setLocalDevName(clientPP == nullptr ? 1 : 0);
    if (serr != E_OK && eP->nServers == 0)
    {
      consprintf(stderr, CatGets(46, 1, "Global NSD disk, %s, not found.\n"), name);
      err = serr;
    }
    else if (clientPP == nullptr)
      err = serr;
  }
  if (err == E_OK && clientPP != nullptr)
  {
    *clientPP = makeClient(eP);
    if (*clientPP == nullptr)
      err = E_NOMEM;
  }
  eP->clientRelease();
  return err;
}

void nsdClose(NsdClientDisk *clientP)
{
  if (clientP == nullptr)
    return;
  nsdClientMutex.acquire();
  NsdClientDisk **pp = &clientDiskHeadP;
  while (*pp != nullptr && *pp != clientP)
    pp = &(*pp)->nextP;
  if (*pp != nullptr)
    *pp = clientP->nextP;
  nsdClientMutex.release();
  if (clientP->configP != nullptr)
    clientP->configP->clientRelease();
  delete clientP;
}

// ---- Transfers

Errno nsdDoIO(NsdClientDisk *clientP, int op, int diskNum, int64_t sector, int nBytes, Buffer *bufP, char *dataP,
              uint32_t xmem, int bufOffset, int tag32, int64_t tag64, uint32_t *serverP)
{
  *serverP = 0xFFFFFFFFu;
  if (op != 0 && op != 1)
    return E_INVAL;
  if (nBytes <= 0 || sector < 0)
    return E_INVAL;
  NsdDiskConfig *eP = cfgOf(clientP);
  ClusterConfiguration *cc = eP->clusterP;
  char *data = bufP != nullptr ? dataOf(bufP) + bufOffset
                               : nullptr;
  if (bufP == nullptr && bufOffset != 0)
    return E_INVAL;
  NodeAddr cand = lastUsed(clientP), lastTried;
  for (int round = 0; round < MaxRounds; round++)
  {
    if (!cand.isReserved() && !nsdNodeUp(cc, cand))
      cand = NodeAddr();
    if (cand.isReserved())
    {
      int i = chooseNsdServer(cc, eP->servers, eP->nServers);
      if (i < 0)
        return E_NODEV;
      cand = eP->servers[i];
    }
    if (cand == lastTried && !pausedAndStillUp(cc, cand))
    {
      cand = NodeAddr();
      continue;
    }
    lastTried = cand;
    Errno err;
    if (cand == eP->thisNode())
    {
      *serverP = 0xFFFFFFFFu;
      err = theNsdServer != nullptr
                ? theNsdServer->nsdLocalIO(eP->nsdId, op, diskNum, sector, nBytes, bufP,
                                           bufP != nullptr ? nullptr : dataP, nullptr, bufOffset, tag32, tag64)
                : E_NODEV;
    }
    else
    {
      *serverP = cand.value();
      rpc_nsdMsgRdwr r;
      r.nsdId = eP->nsdId;
      r.sector = static_cast<uint64_t>(sector);
      r.nBytes = static_cast<uint32_t>(nBytes);
      r.diskNum = diskNum;
      r.bufType = bufP != nullptr ? static_cast<int32_t>(bufP->getBufferType()) : 6;
      r.tag32 = tag32;
      r.tag64 = tag64;
      QxcReply rep = {};
      NodeAddr dest = cand;
      char *staging = nullptr;
      char *target = data;
      if (target == nullptr)
      {
        // Caller memory: staged here, moved through the cross-memory
        // descriptor when there is one.
        staging = static_cast<char *>(malloc(static_cast<size_t>(nBytes)));
        if (staging == nullptr)
          return E_NOMEM;
        target = staging;
        if (op == 1)
        {
          if (xmem != 0)
            (void)kxXmemXfer(staging, static_cast<unsigned long>(nBytes), 0,
                             reinterpret_cast<void *>(static_cast<uintptr_t>(xmem)), 0);
          else
            memcpy(staging, dataP, static_cast<size_t>(nBytes));
        }
      }
      if (op == 0)
      {
        rep.reply_len = nBytes;
        rep.reply_data = target;
        (void)qxcSendWithReplyBuf(cc, QXC_SVC(NSD_SERVICE, NSD_VERSION), nsdMsgRead, 1, &dest, &rep, nullptr, 0,
                                  rpc_nsdMsgRdwr::MinLen, &r, QXC_PL_END);
        err = replyErr(rep);
        // A reply of another length is no read of these sectors.
        if (err == E_OK && rep.reply_len != nBytes)
          err = E_IO;
        if (err == E_OK && staging != nullptr)
        {
          if (xmem != 0)
            (void)kxXmemXfer(staging, static_cast<unsigned long>(nBytes), 0,
                             reinterpret_cast<void *>(static_cast<uintptr_t>(xmem)), 1);
          else
            memcpy(dataP, staging, static_cast<size_t>(nBytes));
        }
      }
      else
      {
        (void)qxcSendWithSrcAddr(cc, QXC_SVC(NSD_SERVICE, NSD_VERSION), nsdMsgWrite, 1, &dest, &rep, target,
                                 nBytes, rpc_nsdMsgRdwr::MinLen, &r, QXC_PL_END);
        err = replyErr(rep);
        qxcFreeReplyData(1, &rep);
      }
      free(staging);
    }
    if (err == E_OK)
    {
      setLastUsed(clientP, cc, cand);
      return E_OK;
    }
    if ((err = nextServer(err, eP, cc, &cand)) != E_OK)
      return err;
  }
  return E_NODEV;
}

// ---- Geometry and the waits of a mount

Errno generalizedWaitForServer(NsdClientDisk *clientP, NsdServerWaitNugget *nuggetP)
{
  int step = nuggetP->checkInterval;
  int remaining = nuggetP->waitTimeForMount;
  int waited = 0;
  Errno result = E_NODEV;
  ClusterConfiguration *cc = cfgOf(clientP)->clusterP;
  while (remaining > 0)
  {
    StripeGroup *sg = nuggetP->sgP;
    if ((sg != nullptr && sgIsPanickedHookP(sg)) || (cc != nullptr && cc->gpdStatus == gpdLeave))
    {
      nuggetP->waitTimeForMount = 0;
      return E_PANIC;
    }
    if (step > remaining)
      step = remaining;
    if (step <= 0)
      step = 1;
    nsdSleepP(step);
    waited += step;
    remaining -= step;
    if (cfgOf(clientP)->isServerIsUpNow() == E_OK)
    {
      result = E_OK;
      break;
    }
  }
  nuggetP->waitTimeForMount = std::max(0, nuggetP->waitTimeForMount - waited);
  return result;
}

Errno waitOnServersThatFailed(NsdClientDisk *clientP, NsdServerWaitNugget *nuggetP)
{
  HiResTime when;
  int allFailed = cfgOf(clientP)->findMostRecentLastFailedServerTime(&when);
  if (when == *HiResTime::neverP)
    return E_OK;
  HiResTime now = HiResTime::now();
  double age = static_cast<double>(now - when) + 0.5;
  if (static_cast<unsigned>(age) > nuggetP->waitWindow)
    return allFailed ? 16 : 2;
  return generalizedWaitForServer(clientP, nuggetP) == E_PANIC ? 16 : E_OK;
}

Errno waitOnServersIfClusterJustStarted(NsdClientDisk *clientP, NsdServerWaitNugget *nuggetP)
{
  ClusterConfiguration *cc = cfgOf(clientP)->clusterP;
  if (cc == nullptr)
    return 2;
  HiResTime formed = cc->groupFormationTime;
  if (formed.tv_sec == 0 && formed.tv_nsec == 0)
    return 2;
  double age = static_cast<double>(HiResTime::now() - formed) + 0.5;
  if (static_cast<unsigned>(age) > nuggetP->waitWindow)
    return 2;
  return generalizedWaitForServer(clientP, nuggetP) == E_PANIC ? 2 : E_OK;
}

Errno getNsdInfo(NsdClientDisk *clientP, int64_t *totalSectorsP, int64_t *startPhysicalSectorP, int *sectorSizeP,
                 int waitForServer, NsdServerWaitNugget *nuggetP)
{
  NsdServerWaitNugget own(static_cast<StripeGroup *>(nullptr));
  if (nuggetP == nullptr)
    nuggetP = &own;
  NsdDiskConfig *eP = cfgOf(clientP);
  ClusterConfiguration *cc = eP->clusterP;
  NodeAddr cand = lastUsed(clientP), lastTried;
  bool waitedOnce = false, lastChance = false;
  for (int round = 0; round < MaxRounds; round++)
  {
    if (!cand.isReserved() && !nsdNodeUp(cc, cand))
      cand = NodeAddr();
    if (cand.isReserved())
    {
      int i = chooseNsdServer(cc, eP->servers, eP->nServers);
      if (i < 0)
      {
        if (!waitForServer || waitedOnce || lastChance || nsdServerWaitConfig == 0 ||
            nuggetP->waitTimeForMount == 0)
          return E_NODEV;
        waitedOnce = true;
        if (waitOnServersIfClusterJustStarted(clientP, nuggetP) == E_OK)
        {
          round--;
          continue;
        }
        if (nsdServerWaitConfig != 2)
          return E_NODEV;
        Errno w = waitOnServersThatFailed(clientP, nuggetP);
        if (w == E_OK)
        {
          round--;
          continue;
        }
        if (w == 16)
        {
          lastChance = true;
          continue;
        }
        return E_NODEV;
      }
      cand = eP->servers[i];
    }
    if (cand == lastTried && !pausedAndStillUp(cc, cand))
    {
      cand = NodeAddr();
      continue;
    }
    lastTried = cand;
    QxcReply rep = {};
    NodeAddr dest = cand;
    (void)qxcSendVa(cc, QXC_SVC(NSD_SERVICE, NSD_VERSION), nsdMsgGetInfo, 1, &dest, &rep, nullptr, NSD_ID_LEN,
                    eP->nsdId.b, QXC_PL_END);
    Errno err = replyErr(rep);
    if (err == E_OK)
    {
      rpc_nsdReplyGetInfo r;
      if (rpc_nsdReplyGetInfo::cnvmsg(rep.reply_data, rep.reply_len, rep.peer, &r) != E_OK)
        err = E_NSD_SHORT_INFO;
      else
      {
        *totalSectorsP = r.info.totalSectors;
        *startPhysicalSectorP = r.info.startPhysicalSector;
        *sectorSizeP = r.info.sectorSize;
        setLastUsed(clientP, cc, cand);
      }
    }
    qxcFreeReplyData(1, &rep);
    if (err == E_OK || err == E_NSD_SHORT_INFO)
      return err;
    if ((err = nextServer(err, eP, cc, &cand)) != E_OK)
      return err;
  }
  return E_NODEV;
}

// ---- The disk layer's table of calls

namespace {

Errno opsOpen(ClusterConfiguration *ccP, const char *name, int wantLocal, NsdClientDisk **clientPP)
{
  return nsdOpen(ccP != nullptr ? ccP : myClusterCfg(), name, clientPP, wantLocal);
}

Errno opsGetInfo(NsdClientDisk *c, int wait, int64_t *totalP, int64_t *startP, int *ssP)
{
  return getNsdInfo(c, totalP, startP, ssP, wait, nullptr);
}

}  // namespace

void ncDump(const NsdClientDisk *clientP)
{
  if (clientP->configP != nullptr)
    clientP->configP->cfgDump();
  if (clientP->lastUsedServer != -1)
  {
    char node[64];
    dprintf("  Active NSD server: %s sameSubnet %d\n", lastUsed(clientP).tostring(node), clientP->sameSubnet);
  }
}

// ---- Start, stop, recovery

Errno nsdInit()
{
  LOGASSERT(!nsdInitialized);
  nsdStateMutex.init(NsdStateMutexName);
  nsdClientMutex.init(NsdClientMutexName);
  NsdDiskConfig::classInit();
  Errno err = Disk::classInit();
  if (err != E_OK)
    return err;
  DiskDescReadersInit();
  newTiebreakerDiskP = PaxosDiskDisk::create;
  unfenceQuorumDisksP = PaxosDiskDisk::unfence;
  err = nsdServerInit();
  if (err != E_OK)
    return err;
  int serves = 0;
  err = NsdDiskConfig::readConfig(&serves);
  if (err != E_OK)
    return err;
  if (serves)
  {
    err = nsdServerStart();
    if (err != E_OK)
      return err;
  }
  nsdClientOps = {opsOpen,
                  nsdClose,
                  nsdDoIO,
                  opsGetInfo,
                  NsdDiskConfig::isLocalNsd,
                  NsdDiskConfig::acquireConfigLock,
                  NsdDiskConfig::releaseConfigLock,
                  ncDump};
  fenceNsdOps = {NsdDiskConfig::beginOpen, NsdDiskConfig::endOpen, nsdSendFence};
  nsdDumpP = nsdDump;
  nodeAddrChangeHookP = NsdDiskConfig::changeAddr;
  nsdTermP = nsdTerm;
  nsdServerTakeoverP = doNsdServerTakeover;
  nsdNodeLeavePhaseOneP = NsdNodeLeavePhaseOne;
  nsdReReadConfigP = NsdDiskConfig::reReadConfig;
  nsdNodeJoinP = [](const NodeArray *joined) { (void)NsdNodeJoinSinglePhase(joined); };
  nsdInitialized = true;
  return E_OK;
}

void nsdTerm()
{
  if (!nsdInitialized)
    return;
  nsdServerStop();
  nsdInitialized = false;
}

Errno NsdNodeJoinPhaseOne(const NodeArray *nodes)
{
  NsdServerState *s = theNsdServer;
  if (s == nullptr || !s->isStarted())
    return E_OK;
  ClusterConfiguration *cc = myClusterCfg();
  bool selfJoins = false;
  for (int i = 0; i < nodes->count; i++)
  {
    NodeAddr a = nodes->entries.get()[i].addr;
    s->ReturnServerReq(a);
    if (cc != nullptr && a == cc->myAddr)
      selfJoins = true;
  }
  if (selfJoins)
    s->reOpenServerDisks(OSD_OPEN);
  s->activatePrimary();
  return E_OK;
}

void NsdNodeJoinPhaseTwo(const NodeArray *nodes)
{
  NsdServerState *s = theNsdServer;
  ClusterConfiguration *cc = myClusterCfg();
  if (s == nullptr || !s->isStarted() || cc == nullptr)
    return;
  for (int i = 0; i < nodes->count; i++)
    if (nodes->entries.get()[i].addr == cc->myAddr)
    {
      s->reOpenServerDisks(OSD_ACTIVATE_PRIMARY | OSD_SETTLE_BACKUP);
      s->nsdJoined();
      return;
    }
}

Errno NsdNodeJoinSinglePhase(const NodeArray *nodes)
{
  Errno err = NsdNodeJoinPhaseOne(nodes);
  NsdNodeJoinPhaseTwo(nodes);
  return err;
}

void NsdNodeLeavePhaseOne(const NodeArray *nodes)
{
  NsdServerState *s = theNsdServer;
  ClusterConfiguration *cc = myClusterCfg();
  if (s == nullptr || !s->isStarted())
    return;
  for (int i = 0; i < nodes->count; i++)
  {
    NodeAddr a = nodes->entries.get()[i].addr;
    if (cc != nullptr && a == cc->myAddr)
      continue;
    s->PurgeServerReq(a);
    s->doNsdServerTakeover(a);
  }
}

void doNsdServerTakeover(NodeAddr failed)
{
  if (theNsdServer != nullptr && theNsdServer->isStarted())
    theNsdServer->doNsdServerTakeover(failed);
}

void nsdThisNodeJoined()
{
  NsdServerState *s = theNsdServer;
  if (s == nullptr)
    return;
  // The table was read before this node had its final address: the disks
  // it serves are settled again now.
  bool serves = false;
  std::vector<NsdDiskConfig *> add, remove;
  NsdDiskConfig::acquireConfigLock();
  for (NsdDiskConfig *p = NsdDiskConfig::nonatomicGetStartOfList(); p != nullptr; p = p->nextP)
  {
    bool server = p->isThisNodeAServer(p->thisNode());
    serves = serves || server;
    if (!s->isStarted())
      continue;
    bool served = s->isServed(p->nsdId);
    if (server && !served)
      add.push_back(p);
    else if (!server && served)
      remove.push_back(p);
  }
  for (NsdDiskConfig *p : add)
    (void)s->addServerDisk(p);
  for (NsdDiskConfig *p : remove)
    s->removeServerDisk(p);
  NsdDiskConfig::releaseConfigLock();
  if (!s->isStarted())
  {
    if (!serves || nsdServerStart() != E_OK)
      return;
  }
  s->reOpenServerDisks(OSD_OPEN | OSD_ACTIVATE_PRIMARY | OSD_SETTLE_BACKUP);
  s->nsdJoined();
}

void nsdDump()
{
  NsdDiskConfig::cfgAllDump();
  if (theNsdServer != nullptr)
    theNsdServer->nsdServerDump();
}
