// The parallel check's state (ParallelFsck.h).
#include "qx/pfsck/ParallelFsck.h"

#include <stdint.h>

#include <new>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/IpAddr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/pfsck/Fsck.h"
#include "qx/pfsck/FsckStats.h"
#include "qx/pfsck/InodeProblem.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"

void pfsckWorkInfoReceived::dump(int client) const
{
  dcprintf(client, "  pfsckWorkInfoReceived:\n");
  dcprintf(client, "    step..............%d\n", step);
  dcprintf(client, "    dupFrags..........%d\n", (flags & DupFragsRcvd) != 0 ? 1 : 0);
  dcprintf(client, "    problemList.......%d\n", (flags & ProblemListRcvd) != 0 ? 1 : 0);
  dcprintf(client, "    stats.............%d\n", (flags & StatsRcvd) != 0 ? 1 : 0);
  dcprintf(client, "    inodeMap..........%d\n", (flags & InodeMapRcvd) != 0 ? 1 : 0);
  dcprintf(client, "    subblockMap.......%d\n", (flags & SubblockMapRcvd) != 0 ? 1 : 0);
  dcprintf(client, "    startInode........%d\n", startInode);
  dcprintf(client, "    endInode..........%d\n", endInode);
  dcprintf(client, "    poolId............%d\n", poolId);
  dcprintf(client, "    startRegion.......%d\n", startRegion);
  dcprintf(client, "    endRegion.........%d\n", endRegion);
}

bool pfsckWorkInfoReceived::takeItem(uint8_t flag)
{
  if ((flags & flag) != 0)
    return false;
  flags |= flag;
  return true;
}

namespace {

// The rule of both maps: a part new to the record continues the received
// range [*lowP, *highP] exactly; one that ends inside it was received.
Errno takeRange(bool received, int64_t first, int64_t last, int32_t *lowP, int32_t *highP, bool *mergeP)
{
  *mergeP = false;
  if (first < 0 || last < first || last > INT32_MAX)
    return E_INVAL;
  if (received && first >= *lowP && first <= *highP)
    return last <= *highP ? E_OK : E_INVAL;
  if (received && first != static_cast<int64_t>(*highP) + 1)
    return E_INVAL;
  if (!received)
    *lowP = static_cast<int32_t>(first);
  *highP = static_cast<int32_t>(last);
  *mergeP = true;
  return E_OK;
}

}  // namespace

Errno pfsckWorkInfoReceived::takeInodeMapPart(int64_t first, int64_t last, bool *mergeP)
{
  const Errno err = takeRange((flags & InodeMapRcvd) != 0, first, last, &startInode, &endInode, mergeP);
  if (*mergeP)
    flags |= InodeMapRcvd;
  return err;
}

Errno pfsckWorkInfoReceived::takeSubblockMapPart(int32_t pool, int32_t first, int32_t last, bool *mergeP)
{
  const bool received = (flags & SubblockMapRcvd) != 0;
  *mergeP = false;
  if (received && pool != poolId)
    return E_INVAL;
  const Errno err = takeRange(received, first, last, &startRegion, &endRegion, mergeP);
  if (*mergeP)
  {
    flags |= SubblockMapRcvd;
    poolId = pool;
  }
  return err;
}

Errno ParallelFsck::clientRegionsFit(int64_t memPerPass, int64_t segmentBytes, int64_t segsPerRegion,
                                     int32_t lowRegion, int32_t highRegion)
{
  if (segmentBytes <= 0 || segsPerRegion <= 0 || lowRegion < 0 || highRegion < lowRegion ||
      segmentBytes > INT64_MAX / segsPerRegion)
    return E_INVAL;
  const int64_t fit = memPerPass / (segmentBytes * segsPerRegion);
  return fit < static_cast<int64_t>(highRegion) - lowRegion + 1 ? E_NOMEM : E_OK;
}

int ParallelFsck::msgLengthFor(const StripeGroup *sgP)
{
  // The first part of a step's results carries the fragment list (at most
  // a block's worth of entries), the whole problem list and both
  // statistics: with large blocks a block alone leaves them no room.
  const int64_t lists = static_cast<int64_t>(Fsck::ProblemCapacity) * InodeProblem::ExchangeLen +
                        RepStats::ExchangeLen + FsckStats::ExchangeLen;
  const int64_t firstPart = static_cast<int64_t>(sgP->sgDesc.fullBlockSize) + lists + MsgHeaderLen;
  return firstPart > MinMsgDataLength ? static_cast<int>(firstPart) : MinMsgDataLength;
}

ParallelFsck::ParallelFsck(Fsck *fsckP_, StripeGroup *sgP_, Errno *errP)
    : sgP(sgP_), fsckP(fsckP_), waitToSend(errP)
{
  LOGASSERT_TEXT(sgP->homeClusterP.get() == myClusterCfg(), "sgP->getHomeClusterP() == myClusterCfg");
  msgDataLength = msgLengthFor(sgP);
  msgBufP = *errP == E_OK ? new (std::nothrow) char[msgDataLength] : nullptr;
  if (msgBufP == nullptr)
  {
    *errP = E_NOMEM;
    return;
  }
  *errP = E_OK;
}

ParallelFsck::~ParallelFsck()
{
  delete[] msgBufP;
  delete[] nodeListP;
  while (receivedP != nullptr)
  {
    pfsckWorkInfoReceived *nextP = receivedP->nextP;
    delete receivedP;
    receivedP = nextP;
  }
}

void ParallelFsck::dump(int client)
{
  char node[IPADDR_STRLEN + 16];
  mutex.acquire();
  const char *pool = poolId >= 0 ? sgP->getStoragePoolName(poolId) : nullptr;
  dcprintf(client, "  ParallelFsck:\n");
  dcprintf(client, "    sgP................%s\n", sgP->getFullName());
  dcprintf(client, "    msgDataLength......%d\n", msgDataLength);
  dcprintf(client, "    phase..............%d\n", phase);
  dcprintf(client, "    storage pool.......%s\n", pool != nullptr ? pool : "NULL");
  dcprintf(client, "    lowRegion..........%d\n", lowRegion);
  dcprintf(client, "    highRegion.........%d\n", highRegion);
  dcprintf(client, "    nInodesPerStep.....%d\n", nInodesPerStep);
  dcprintf(client, "    nodeInfoIntransit..%s\n", nodeInfoIntransit.tostring(node));
  dcprintf(client, "    waitIndex..........%d\n", waitToSend.lastIndex());
  for (int i = 0; i <= waitToSend.lastIndex(); i++)
    dcprintf(client, "    waitToSend[%d].....%s\n", i, waitToSend.at(i).tostring(node));
  for (const pfsckWorkInfoReceived *p = receivedP; p != nullptr; p = p->nextP)
    p->dump(client);
  mutex.release();
  work.dump(client);
}

void ParallelFsck::wakeExportWaiters()
{
  mutex.acquire();
  exportWait = 0;
  cond.broadcast(E_OK);
  mutex.release();
}
