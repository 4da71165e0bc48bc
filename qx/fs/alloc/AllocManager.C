// The allocation manager's life: creation on the file system manager node,
// use references, recovery states, node records, the periodic work with
// its statistics periods, the figures it hands to clients, shutdown and
// its dump.
#include "qx/fs/alloc/AllocManager.h"

#include <string.h>

#include <algorithm>
#include <new>

#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloc/AllocMgrAssign.h"
#include "qx/fs/alloc/AllocMountDests.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/alloci/InodeAllocServer.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"

TriggerPoint forceAllocShippingAtAllocManager("ForceAllocShippingAtAllocManager",
                                              "Force AllocManager to assign next Client to ship allocations");

AMRealTime (*allocMgrClockP)() = nullptr;

namespace {

const int FsMgrGateAllocLevel = 6;
const int AllocMgrStopWait = 0;

// The nodes that mount the file system, at least 1 (this node).
int32_t mountingNodes(StripeGroup *sgP)
{
  int count = 0;
  auto *destsP = new (std::nothrow) NodeAddr[AllocMaxMountDests];
  if (destsP == nullptr || getAllMountDests(sgP, destsP, AllocMaxMountDests, &count) != E_OK)
    count = 1;
  delete[] destsP;
  return count < 1 ? 1 : count;
}

int32_t atLeastOne(int32_t n)
{
  return n < 1 ? 1 : n;
}

}  // namespace

AMRealTime allocMgrRealTime()
{
  if (allocMgrClockP != nullptr)
    return allocMgrClockP();
  return static_cast<AMRealTime>(HiResTime::now().tv_sec);
}

int32_t allocDataVersion(StripeGroup *sgP)
{
  return sgP->getAllocDataVersion(sgP->descMutex.isLockedByCaller());
}

void assertAllocManagerMutexHeld(StripeGroup *sgP)
{
  LOGASSERT_TEXT(sgP->allocMgrMutex.isLockedByCaller(), "allocMgrMutex.isLockedByCaller()");
}

const char *RecoveryStateName(int state)
{
  static const char *const names[] = {"RecoveryRequired", "RecoveryPhaseOne", "RecoveryPhaseTwo",
                                      "RecoveryComplete", "RecoveryTerminated"};
  return state >= 0 && state <= RecoveryTerminated ? names[state] : "RecoveryINVALID";
}

const char *AllocSumRecoveryStateName(int state)
{
  static const char *const names[] = {"Required", "Started", "Complete"};
  return state >= 0 && state <= 2 ? names[state] : "INVALID";
}

// ---- Creation and destruction

AllocManager::AllocManager(StripeGroup *sg, Errno *errP) : sgP(sg)
{
  *errP = E_OK;
  LOGASSERT_TEXT(sgP->homeClusterP.get() == myClusterCfg(), "sgP->getHomeClusterP() == myClusterCfg");
  const AMRealTime now = allocMgrRealTime();
  startMsg = nextTime();
  startTime = now;
  forceAllocShipNode = NodeAddr();
  recoveryState = RecoveryRequired;
  stateTime = now;
  statePeriod = 0;
  allocSumRecoveryTime = now;
  configNumber = allocDataVersion(sgP) - 1;
  freeInfoConfigNumber = configNumber;
  periodStart = now;
  hist.clear();

  if (sgServices.getMgrAddr(sgP) != sgP->myAddr)
  {
    *errP = E_NOT_MANAGER;
    return;
  }

  Errno err = E_OK;
  AllocManagerPool *poolP = new (std::nothrow) AllocManagerPool(this, 0, &err);
  if (poolP == nullptr)
  {
    *errP = E_NOMEM;
    return;
  }
  if (err != E_OK)
  {
    delete poolP;
    *errP = err;
    return;
  }
  perPoolP[0] = poolP;
  nPools = 1;

  if (sgP->sgDesc.curFmtVersion >= 901)
  {
    err = reopenPools();
    if (err != E_OK)
    {
      *errP = err;
      return;
    }
  }

  nodeList.clusterIdx = sgP->myAddr.getClusterIdx();
  err = nodeList.expand(2);
  if (err == E_OK)
    err = updateNode(sgP->myAddr, NodeUnavailable, 0, 1, 0, nullptr, nextTime());
  if (err != E_OK)
  {
    *errP = err;
    return;
  }

  closeStatPeriod();
}

AllocManager::~AllocManager()
{
  for (auto &p : perPoolP)
  {
    delete p;
    p = nullptr;
  }
  delete[] freeInfoCollectP;
  delete[] freeInfoDoneP;
}

void AllocManager::setRecoveryState(RecoveryState newState)
{
  assertAllocManagerMutexHeld(sgP);
  LOGASSERT_TEXT((recoveryState != RecoveryTerminated) || (newState == RecoveryTerminated),
                 "(recoveryState != RecoveryTerminated) || (newState == RecoveryTerminated)");
  recoveryState = newState;
  stateTime = allocMgrRealTime();
  statePeriod = syncPeriod;
}

void AllocManager::shutdown()
{
  assertAllocManagerMutexHeld(sgP);
  setRecoveryState(RecoveryTerminated);
  sgP->allocMgrCond.broadcast(E_OK);
}

void AllocManager::configChange()
{
  assertAllocManagerMutexHeld(sgP);
  const int32_t version = allocDataVersion(sgP);
  if (sgP->sgDesc.curFmtVersion >= 901 && version != configNumber)
  {
    Errno err = reopenPools();
    if (err != E_OK)
    {
      sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
      return;
    }
  }
  if (configNumber == version || recoveryState == RecoveryRequired || recoveryState == RecoveryTerminated)
    return;
  for (auto *poolP : perPoolP)
    if (poolP != nullptr)
      poolP->configChange();
  nodeList.resetCursorAccess(0, 0);
  for (auto *poolP : perPoolP)
    if (poolP != nullptr)
      poolP->resetRegionCursorAccess(0, 0);
  setRecoveryState(RecoveryRequired);
  nConfigChanges++;
}

void AllocManager::adoptOwnDescChange(int32_t from, int32_t to)
{
  assertAllocManagerMutexHeld(sgP);
  if (configNumber == from)
    configNumber = to;
  if (freeInfoConfigNumber == from)
    freeInfoConfigNumber = to;
  for (auto *poolP : perPoolP)
    if (poolP != nullptr)
      poolP->adoptVersion(from, to);
}

// ---- Node records

void AllocManager::countNodeStatus(int status, int delta)
{
  switch (status)
  {
    case NodeUnavailable:
      nNodesUnava += delta;
      break;
    case NodeRecovering:
      nNodesRecov += delta;
      break;
    case NodeRecoveryComplete:
    case NodeAllocatable:
      nNodesAlloc += delta;
      break;
    case NodeAllocShipping:
      nNodesShip += delta;
      break;
    default:
      break;
  }
}

Errno AllocManager::updateNode(NodeAddr addr, int status, int active, int absolute, int nRegions,
                               const allocCStatus *csP, AMTime time)
{
  assertAllocManagerMutexHeld(sgP);
  if (status < NodeNoChange || status > NodeAllocShipping)
    return E_INVAL;
  AllocManagerNode *nodeP = nodeList.findNode(addr);
  if (nodeP == nullptr)
  {
    if (!nodeList.isClusterNode(addr))
      return E_INVAL;
    nodeP = nodeList.insertNode(addr);
    if (nodeP == nullptr)
      return E_NOMEM;
    nNodes++;
    countNodeStatus(nodeP->status, 1);
  }
  const int old = nodeP->status;
  if (recoveryState == RecoveryPhaseOne && (old == NodeRecovering || old == NodeRecoveryComplete))
  {
    // While the nodes declare their regions, a recovering node only
    // finishes or fails.
    if (status == NodeRecoveryComplete || status == NodeUnavailable)
      nodeP->status = status;
  }
  else if (status != NodeNoChange)
  {
    nodeP->status = status;
  }
  if (active && nodeP->act != syncPeriod)
  {
    nNodesAct++;
    nodeP->act = syncPeriod;
  }
  if (absolute)
    nodeP->nReg = nRegions;
  else
    nodeP->nReg += nRegions;
  if (csP != nullptr)
  {
    nodeP->free = csP->nFreeRegions;
    nodeP->dataFGs = csP->dataFGs;
    nodeP->metaFGs = csP->metaFGs;
  }
  if (time > nodeP->time)
    nodeP->time = time;
  if (nodeP->status != old)
  {
    countNodeStatus(old, -1);
    countNodeStatus(nodeP->status, 1);
  }
  return E_OK;
}

// ---- Figures

int64_t AllocManager::getTotalFreeInodes() const
{
  // The inode allocation server keeps the count; it exists once the file
  // system's inode map is built, and counts only while its table does.
  FileSystem *fsP = sgP != nullptr ? sgP->fsP.get() : nullptr;
  SGInodeMap *mapP = fsP != nullptr ? fsP->inodeMapP : nullptr;
  AllocMgrServer *serverP = mapP != nullptr ? mapP->serverP : nullptr;
  if (serverP == nullptr)
    return 0;
  return __atomic_load_n(&serverP->total_free_inodes, __ATOMIC_RELAXED);
}

allocMStatus AllocManager::getAllocMStatus()
{
  assertAllocManagerMutexHeld(sgP);
  allocMStatus s = {};
  if (recoveryState == RecoveryRequired || recoveryState == RecoveryPhaseOne || recoveryState == RecoveryTerminated)
  {
    s.maxClients = s.activeClients = mountingNodes(sgP);
  }
  else
  {
    s.maxClients = nNodesAlloc + nNodesShip + nNodesRecov;
    s.activeClients = nNodesActPrior;
    s.shipClients = nNodesShip;
  }
  s.totalFreeInodes = getTotalFreeInodes();
  s.totalFreeDataSpace = totalFreeData;
  s.totalFreeMetaSpace = totalFreeMeta;
  return s;
}

allocMStatus AllocManagerPool::getAllocMStatus()
{
  assertAllocManagerMutexHeld(sgP);
  allocMStatus s = {};
  const RecoveryState state = amP->recoveryState;
  if (state == RecoveryRequired || state == RecoveryPhaseOne || state == RecoveryTerminated)
  {
    s.maxRegs = s.freeRegs = s.availRegs = s.activeRegs = nRegionsTotal;
    s.maxClients = s.activeClients = mountingNodes(sgP);
  }
  else
  {
    s.maxRegs = nRegionsTotal - nRegionsUnavailable;
    s.freeRegs = nRegionsFree + nRegionsAvailable;
    s.availRegs = nRegionsAvailable;
    s.activeRegs = nRegionsPrior;
    s.maxClients = atLeastOne(amP->nNodesAlloc + amP->nNodesShip + amP->nNodesRecov);
    s.activeClients = atLeastOne(amP->nNodesActPrior);
    s.shipClients = amP->nNodesShip;
  }
  s.maxFreeDataFGs = getMaxDataFGMask();
  s.maxFreeMetaFGs = getMaxMetaFGMask();
  s.totalFreeInodes = amP->getTotalFreeInodes();
  s.totalFreeDataSpace = freeData;
  s.totalFreeMetaSpace = freeMeta;
  return s;
}

void AllocManager::getAllocMStatusForPool(int32_t poolId, allocMStatus *statusP)
{
  AllocManagerPool *poolP = accessPoolById(poolId);
  if (poolP == nullptr)
  {
    *statusP = getAllocMStatus();
    return;
  }
  *statusP = poolP->getAllocMStatus();
  releasePool(poolP);
}

void AllocManager::getAllocStatCounters(allocStatCounters *c)
{
  assertAllocManagerMutexHeld(sgP);
  memset(c, 0, sizeof *c);
  c->totalFreeData = totalFreeData;
  c->totalFreeMeta = totalFreeMeta;
  c->freeInodes = freeInodes;
  const StripeGroupDesc &d = sgP->sgDesc;
  for (int slot = 0; slot < MaxPools; slot++)
  {
    int32_t id;
    if (d.curFmtVersion < 901)
    {
      if (slot != 0)
        break;
      id = 0;
    }
    else
    {
      if (slot >= d.maxSGPoolItems || d.poolDataP == nullptr || d.poolDataP[slot].poolStatus != PoolValid)
        continue;
      id = d.poolDataP[slot].poolId;
    }
    AllocManagerPool *poolP = accessPoolById(id);
    if (poolP == nullptr)
      continue;
    freeInfoPerPool &rec = c->pools[c->nPools++];
    rec.poolId = id;
    rec.pad = 0;
    rec.freeDataSpace = poolP->freeData;
    rec.freeMetaSpace = poolP->freeMeta;
    releasePool(poolP);
  }
}

// ---- Periodic work

void AllocManager::closeStatPeriod()
{
  allocMStatus s = getAllocMStatus();
  int32_t *e = hist.current();
  e[HistClients] = s.maxClients;
  e[HistActiveClients] = s.activeClients;
  e[HistShipClients] = s.shipClients;
  hist.advance(allocMgrRealTime());
}

void AllocManager::endSyncPeriod()
{
  sgP->allocMgrMutex.acquire();
  periodStart = std::min(periodStart, allocMgrRealTime() - SyncPeriodSeconds);
  sgP->allocMgrMutex.release();
}

void AllocManager::sync()
{
  sgP->allocMgrMutex.acquire();
  const AMRealTime now = allocMgrRealTime();
  // However long the gap, one new period.
  if (now - periodStart < SyncPeriodSeconds)
  {
    sgP->allocMgrMutex.release();
    return;
  }
  syncPeriod++;
  periodStart = now;
  nNodesActPrior = nNodesAct;
  nNodesAct = 0;
  closeStatPeriod();
  for (auto *poolP : perPoolP)
    if (poolP != nullptr)
      poolP->newStatPeriod();

  // A configuration change since the last recovery starts a new one.
  if (recoveryState > RecoveryPhaseOne && recoveryState != RecoveryTerminated &&
      configNumber != allocDataVersion(sgP))
    (void)startRecovery(NodeAddr());

  bool waiting = false;
  for (auto *poolP : perPoolP)
    if (poolP != nullptr && !poolP->recoverList.isEmpty())
      waiting = true;
  if (recoveryState == RecoveryPhaseTwo && !waiting)
  {
    setRecoveryState(RecoveryComplete);
    nRecoveriesCompleted++;
    recoveryEnded = now;
  }
  else if (recoveryState == RecoveryComplete && waiting)
  {
    setRecoveryState(RecoveryPhaseTwo);
  }
  else if (recoveryState == RecoveryPhaseTwo && syncPeriod - statePeriod >= 2)
  {
    // Regions nobody reported for two periods: a few are asked of this
    // node, many of every mounting node.
    for (int i = 0; i < MaxPools; i++)
    {
      AllocManagerPool *poolP = accessPoolByIndex(i);
      if (poolP == nullptr)
        continue;
      const int n = poolP->recoverList.countItems(poolP->regionsP, poolP->nRegionsTotal);
      if (n > 0)
        (void)recoverRegions(n < 9 ? sgP->myAddr : NodeAddr(), poolP->poolId, 0);
      releasePool(poolP);
    }
  }
  if (recoveryState == RecoveryComplete)
  {
    freeInodes = getTotalFreeInodes();
    doRegionControl();
  }

  // A collection whose working nodes are all gone must look again.
  if (freeInfoRunning && cursors.freeInfoWorkingNodes == 0)
    sgP->allocMgrCond.broadcast(E_OK);

  // Collected figures of another configuration or older than four periods
  // are dropped.
  bool haveFreeInfo = freeInfoDoneP != nullptr;
  for (auto *poolP : perPoolP)
    if (poolP != nullptr && (poolP->freeInfoDoneP != nullptr || poolP->freeInfoAccP != nullptr))
      haveFreeInfo = true;
  if (!freeInfoRunning && haveFreeInfo &&
      (freeInfoConfigNumber != allocDataVersion(sgP) || syncPeriod - freeInfoDonePeriod > 4))
    deleteFreeInfoData();

  // The summaries are written with the mutex released; the pool stays
  // referenced meanwhile.
  if (recoveryState == RecoveryComplete)
  {
    for (int i = 0; i < MaxPools; i++)
    {
      AllocManagerPool *poolP = accessPoolByIndex(i);
      if (poolP == nullptr)
        continue;
      if (poolP->sumWritePending && poolP->sumFileP != nullptr)
      {
        poolP->sumWritePending = 0;
        sgP->allocMgrMutex.release();
        Errno err = poolP->sumFileP->writeAllocSumFile();
        sgP->allocMgrMutex.acquire();
        if (err != E_OK)
          TRACE_X(TRACE_allocmgr, 1, 0x416D5301, "AllocManager::sync: summary of pool %d not written, err %d",
                  poolP->poolId, err);
      }
      releasePool(poolP);
    }
  }
  sgP->allocMgrMutex.release();
}

// ---- Dump

void AllocManager::display(int level)
{
  bool locked = sgP->allocMgrMutex.tryAcquire();
  char t1[64], t2[64], a[40];
  dprintf("\nAllocation Manager for stripe group %s:%s\n", sgP->getName(), locked ? "" : " (mutex busy)");
  dprintf("  useCount %d start %s amTime %lld startMsg %lld\n", useCount, printAMRealTime(startTime, t1, sizeof t1),
          static_cast<long long>(amTime), static_cast<long long>(startMsg));
  dprintf("  %s at %s period %d config %d (sg %d)\n", RecoveryStateName(recoveryState),
          printAMRealTime(stateTime, t1, sizeof t1), statePeriod, configNumber, allocDataVersion(sgP));
  dprintf("  Recovery started %s ended %s\n", printAMRealTime(recoveryStarted, t1, sizeof t1),
          printAMRealTime(recoveryEnded, t2, sizeof t2));
  dprintf("  Summary File recovery %s at %s\n", AllocSumRecoveryStateName(allocSumRecoveryState),
          printAMRealTime(allocSumRecoveryTime, t1, sizeof t1));
  dprintf("  totals data %lld meta %lld inodes %lld\n", static_cast<long long>(totalFreeData),
          static_cast<long long>(totalFreeMeta), static_cast<long long>(freeInodes));
  dprintf("  region control %d period %d syncPeriod %d since %s\n", regionControlRunning, regionControlPeriod,
          syncPeriod, printAMRealTime(periodStart, t1, sizeof t1));
  dprintf("  Trigger forceAllocShipNode %s\n", forceAllocShipNode.tostring(a));
  dprintf("  nNodes %d alloc %d ship %d unava %d recov %d act %d prior %d\n", nNodes, nNodesAlloc, nNodesShip,
          nNodesUnava, nNodesRecov, nNodesAct, nNodesActPrior);
  // The node list, the cursor slots, the free-space results and the pools
  // with their region lists change and are freed under the manager mutex:
  // while another thread holds it only the figures are read.
  auto requests = [this] {
    dprintf("  nRegionReqs %d inval %d eAgain %d allocShip %d noSpace %d recoveries %d configChanges %d\n",
            nRegionReqs, nRegionInval, nRegionEAgain, nRegionAllocShip, nRegionNoSpace, nRecoveriesCompleted,
            nConfigChanges);
  };
  if (!locked)
  {
    requests();
    dprintf("  allocMgrMutex busy: nodes, cursors, free space and pools not shown\n");
    return;
  }
  for (int i = 0; i < nodeList.count; i++)
  {
    const AllocManagerNode *n = nodeList.perNodePP[i];
    if (n == nullptr)
      continue;
    char d[12], m[12], ca[12], cc[12];
    dprintf("    node %s %s nReg %d free %d act %d FG %s %s active %d ship %d time %lld work %d cAct %s cAcc %s\n",
            n->addr.tostring(a), NodeStatusName(n->status), n->nReg, n->free, n->act, n->dataFGs.printValue(d, sizeof d),
            n->metaFGs.printValue(m, sizeof m), n->active, n->ship, static_cast<long long>(n->time), n->working,
            n->cAct.printValue(ca, sizeof ca), n->cAcc.printValue(cc, sizeof cc));
  }
  requests();
  cursors.display();
  displayFreeInfo();
  for (auto *poolP : perPoolP)
    if (poolP != nullptr)
      poolP->display(level);
  if (locked)
    sgP->allocMgrMutex.release();
}

// ---- Hooks of the stripe group

Errno startAllocManager(StripeGroup *sgP)
{
  sgP->allocMgrMutex.acquire();
  Errno err = E_OK;
  if (sgP->allocManagerP.get() == nullptr)
  {
    auto *amP = new (std::nothrow) AllocManager(sgP, &err);
    if (amP == nullptr)
      err = E_NOMEM;
    else if (err != E_OK)
      delete amP;
    else
      sgP->allocManagerP = amP;
  }
  sgP->allocMgrMutex.release();
  return err;
}

AllocManager *accessAllocManager(StripeGroup *sgP, int enterGate, Errno *errP)
{
  *errP = E_OK;
  if (sgP->allocManagerP.get() == nullptr)
  {
    *errP = E_NOT_MANAGER;
    return nullptr;
  }
  if (enterGate)
  {
    *errP = sgMgrOpStart(sgP, FsMgrGateAllocLevel);
    if (*errP != E_OK)
      return nullptr;
  }
  sgP->allocMgrMutex.acquire();
  AllocManager *amP = sgP->allocManagerP.get();
  if (amP == nullptr || amP->recoveryState == RecoveryTerminated)
  {
    *errP = E_NOT_MANAGER;
    amP = nullptr;
  }
  else
  {
    amP->useCount++;
  }
  sgP->allocMgrMutex.release();
  if (amP == nullptr && enterGate)
    sgMgrOpEnd(sgP, FsMgrGateAllocLevel);
  return amP;
}

void releaseAllocManager(StripeGroup *sgP, int leaveGate)
{
  sgP->allocMgrMutex.acquire();
  AllocManager *amP = sgP->allocManagerP.get();
  LOGASSERT_TEXT(amP != nullptr, "amP != __null");
  LOGASSERT_TEXT(amP->isInUse(), "amP->isInUse()");
  amP->useCount--;
  if (amP->recoveryState == RecoveryTerminated && amP->useCount == 0)
  {
    sgP->allocManagerP = nullptr;
    delete amP;
    // A stop waits for this.
    sgP->allocMgrCond.broadcast(E_OK);
  }
  sgP->allocMgrMutex.release();
  if (leaveGate)
    sgMgrOpEnd(sgP, FsMgrGateAllocLevel);
}

Errno stopAllocManager(StripeGroup *sgP)
{
  Errno err;
  AllocManager *amP = accessAllocManager(sgP, 0, &err);
  if (amP == nullptr)
    return E_OK;
  sgP->allocMgrMutex.acquire();
  amP->shutdown();
  sgP->allocMgrMutex.release();
  releaseAllocManager(sgP, 0);
  return E_OK;
}

void waitForStoppedAllocManager(StripeGroup *sgP)
{
  // A stopped manager takes no new users: it goes once its last one lets go.
  sgP->allocMgrMutex.acquire();
  while (!sgP->allocManagerP.isNull() && sgP->allocManagerP.get()->recoveryState == RecoveryTerminated)
    (void)sgP->allocMgrCond.wait(AllocMgrStopWait, "waiting for the stopped allocation manager's users");
  sgP->allocMgrMutex.release();
}

Errno syncAllocManager(StripeGroup *sgP)
{
  Errno err;
  AllocManager *amP = accessAllocManager(sgP, 0, &err);
  if (amP == nullptr)
    return E_OK;
  amP->sync();
  releaseAllocManager(sgP, 0);
  return E_OK;
}

int32_t AllocMgrBrokenRegions(StripeGroup *sgP, int32_t poolId, int32_t *totalP)
{
  int32_t n = 0;
  *totalP = 0;
  sgP->allocMgrMutex.acquire();
  AllocManager *amP = sgP->allocManagerP.get();
  if (AllocManagerPool *poolP = amP != nullptr ? amP->accessPoolById(poolId) : nullptr; poolP != nullptr)
  {
    *totalP = poolP->nRegionsTotal;
    n = poolP->brokenList.countItems(poolP->regionsP, poolP->nRegionsTotal);
    amP->releasePool(poolP);
  }
  sgP->allocMgrMutex.release();
  return n;
}

bool endAllocManagerPeriod(StripeGroup *sgP)
{
  Errno err;
  AllocManager *amP = accessAllocManager(sgP, 0, &err);
  if (amP == nullptr)
    return false;
  amP->endSyncPeriod();
  releaseAllocManager(sgP, 0);
  return true;
}

Errno getAllocManagerStatCounters(StripeGroup *sgP, allocStatCounters *countersP)
{
  memset(countersP, 0, sizeof *countersP);
  sgP->allocMgrMutex.acquire();
  AllocManager *amP = sgP->allocManagerP.get();
  if (amP != nullptr)
    amP->getAllocStatCounters(countersP);
  sgP->allocMgrMutex.release();
  return E_OK;
}
