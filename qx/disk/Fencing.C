// Fencing the disks of a file system (see Fencing.h).
#include "qx/disk/Fencing.h"

#include <new>
#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/disk/Disk.h"
#include "qx/stripe/SGHooks.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Trace.h"

namespace {

const int ClusterTypeLc = 3;
const Errno E_NOSYS = 38;
const int MarkDownLine = 1824;

void noOpenPhase() {}

Errno sendFenceNone(NodeAddr, int, const uint8_t (*)[8], int, const NodeAddr *, Errno *)
{
  return E_NOSYS;
}

void failedLocalNodesDefault(NodeAddr *out, int *countP)
{
  ClusterConfiguration *ccP = myClusterCfg();
  *countP = 0;
  if (ccP != nullptr)
    ccP->getFailedLocalNodes(out, countP);
}

void liveLocalNodesDefault(NodeAddr *out, int *countP)
{
  ClusterConfiguration *ccP = myClusterCfg();
  *countP = 0;
  if (ccP != nullptr)
    ccP->getBcastDestsHelper(out, countP, true);
}

bool anyRemoteNodeFailedDefault()
{
  ClusterConfiguration *ccP = myClusterCfg();
  return ccP != nullptr && ccP->anyRemoteNodeFailed();
}

NodeAddr myAddrDefault()
{
  ClusterConfiguration *ccP = myClusterCfg();
  return ccP != nullptr ? ccP->myAddr : NodeAddr();
}

// A node selection into a fence list: the table may hold provisional
// records too, so it is gathered in room for both kinds first.
void fillList(FenceList *fl, void (*pick)(NodeAddr *, int *))
{
  NodeAddr *tmp = new (std::nothrow) NodeAddr[2 * MAX_NODES];
  int n = 0;
  if (tmp != nullptr)
    pick(tmp, &n);
  LOGASSERT(n >= 0 && n < MaxFenceNodes);
  for (int i = 0; i < n; i++)
    fl->NodeAddrs[i] = tmp[i];
  fl->NoNodes = n;
  delete[] tmp;
}

bool allZero(const uint8_t id[8])
{
  for (int i = 0; i < 8; i++)
    if (id[i] != 0)
      return false;
  return true;
}

// The working record of one disk of lcFence.
struct FenceDiskRec
{
  Disk *diskP = nullptr;
  bool owned = false;
  bool inWexdList = false;
  bool fenced = false;
  bool priTried = false;
  bool backupTried = false;
};

}  // namespace

FenceNsdOps fenceNsdOps = {noOpenPhase, noOpenPhase, sendFenceNone};
FenceClusterOps fenceClusterOps = {failedLocalNodesDefault, liveLocalNodesDefault, anyRemoteNodeFailedDefault,
                                   myAddrDefault};

void resetFenceNsdOps()
{
  fenceNsdOps = {noOpenPhase, noOpenPhase, sendFenceNone};
}

void resetFenceClusterOps()
{
  fenceClusterOps = {failedLocalNodesDefault, liveLocalNodesDefault, anyRemoteNodeFailedDefault, myAddrDefault};
}

Errno nWexdfence(Disklist *, FenceList *, FenceList *, int, StripeGroup *)
{
  return E_NO_WEXD;
}

Errno Wexdfence(Disklist *, FenceList *, FenceList *, int, StripeGroup *)
{
  return E_NO_WEXD;
}

Errno getMinorNumber(const char *, const char *, StripeGroup *, int32_t *out)
{
  *out = -1;
  return E_OK;
}

Errno FenceDisk(Disklist *list, StripeGroup *sgP, int mode)
{
  if (list->ndisks == 0)
    return E_OK;
  LOGASSERT(list->ndisks > 0 && list->ndisks <= MaxFenceDisks);
  LOGASSERT(list->fence.NoNodes == FenceListUnfilled);
  fillList(&list->fence, fenceClusterOps.failedLocalNodes);
  if (list->unfence.NoNodes == FenceListLiveNodes || list->unfence.NoNodes == FenceListAllLiveNodes)
    fillList(&list->unfence, fenceClusterOps.liveLocalNodes);
  LOGASSERT(list->unfence.NoNodes >= 0 && list->unfence.NoNodes < MaxFenceNodes);
  if (clusterType != ClusterTypeLc)
    return E_OK;
  if (list->fence.NoNodes > 0 || list->unfence.NoNodes > 0)
    return lcFence(list, &list->fence, &list->unfence, mode, sgP);
  if (sgP != nullptr && fenceClusterOps.anyRemoteNodeFailed())
    sgSetFenceIncompleteHookP(sgP, 1);
  return E_OK;
}

Errno lcFence(Disklist *list, FenceList *fence, FenceList *unfence, int mode, StripeGroup *sgP)
{
  if (sgP != nullptr)
    sgSetFenceIncompleteHookP(sgP, 1);
  int n = list->ndisks;
  FenceDiskRec *recs = new (std::nothrow) FenceDiskRec[n];
  uint8_t(*ids)[8] = static_cast<uint8_t(*)[8]>(calloc(static_cast<size_t>(n), 8));
  int *index = static_cast<int *>(calloc(static_cast<size_t>(n), sizeof(int)));
  Errno *replies = static_cast<Errno *>(calloc(static_cast<size_t>(n), sizeof(Errno)));
  Disklist *wexd = new (std::nothrow) Disklist;
  if (recs == nullptr || ids == nullptr || index == nullptr || replies == nullptr || wexd == nullptr)
  {
    delete[] recs;
    free(ids);
    free(index);
    free(replies);
    delete wexd;
    return E_NOMEM;
  }

  Errno status = E_OK;
  bool anyDlease = false;
  int toFence = 0;
  char rawName[1024];
  fenceNsdOps.beginOpen();
  for (int i = 0; i < n; i++)
  {
    Errno err = E_OK;
    Disk *d = new Disk(list->names[i], "nsd", 512, nullptr, -1, &err, -1, ftUnknown);
    if (d == nullptr || err != E_OK)
    {
      delete d;
      status = d == nullptr ? E_NOMEM : err;
      goto done;
    }
    recs[i].diskP = d;
    recs[i].owned = true;
    err = d->devOpen(nullptr, DOPEN_DEVICE_ONLY, nullptr, nullptr, nullptr);
    if (err == E_NODEV || err == E_INVAL)
      list->results[i] = err;
    else if (err != E_OK)
    {
      status = err;
      goto done;
    }
  }

  wexd->markDown = list->markDown;
  for (int i = 0; i < n; i++)
  {
    Disk *d = recs[i].diskP;
    if (list->results[i] != E_OK || d->lanAttached)
      continue;
    int ft = d->getNsdDiskType();
    LOGASSERT(ft != ftPR);
    if (ft != ftWEXD)
      continue;
    d->getRawDevNameP(rawName, sizeof rawName);
    LOGASSERT(rawName[0] != '\0');
    // The list's names are borrowed: keep the raw name in the disk's own
    // record until the call ends.
    char *copy = strdup(rawName);
    if (copy == nullptr || !wexd->add(copy, list->driverTypes[i]))
    {
      free(copy);
      status = E_NOMEM;
      goto done;
    }
    recs[i].inWexdList = true;
  }
  if (wexd->ndisks > 0)
  {
    status = trelmWexd ? Wexdfence(wexd, fence, unfence, mode, sgP) : nWexdfence(wexd, fence, unfence, mode, sgP);
    if (status == E_WEXD_PER_DISK)
    {
      int k = 0;
      for (int i = 0; i < n; i++)
        if (recs[i].inWexdList)
        {
          if (wexd->results[k] != E_OK)
            recs[i].inWexdList = false;
          k++;
        }
      status = E_OK;
    }
  }

  for (int i = 0; i < n; i++)
  {
    if (list->results[i] != E_OK)
      continue;
    int ft = recs[i].diskP->getNsdDiskType();
    LOGASSERT(ft != ftUnknown && ft != ftPR);
    if (ft == ftDLEASE)
      anyDlease = true;
    if (ft == ftDLEASE || (recs[i].inWexdList && status == E_OK))
    {
      recs[i].fenced = true;
      continue;
    }
    recs[i].diskP->getNsdId(ids[toFence]);
    LOGASSERT(!allZero(ids[toFence]));
    index[toFence] = i;
    toFence++;
  }

  {
    int nIds = toFence;
    int remaining = toFence;
    NodeAddr me = fenceClusterOps.myAddr();
    while (remaining > 0)
    {
      int server = -1;
      for (int k = 0; k < nIds && server < 0; k++)
      {
        if (allZero(ids[k]))
          continue;
        FenceDiskRec &r = recs[index[k]];
        if (!r.priTried)
        {
          server = r.diskP->getPriServer();
          r.priTried = true;
          if (server >= 0 && NodeAddr(server) == me)
            server = -1;
        }
        if (server < 0 && !r.backupTried)
        {
          server = r.diskP->getBackupServer();
          r.backupTried = true;
          if (server >= 0 && NodeAddr(server) == me)
            server = -1;
        }
      }
      if (server < 0)
      {
        TRACE_X(TRACE_disk, 1, 0x305C3701, "lcFence: no server left for %d disks\n", remaining);
        break;
      }
      for (int k = 0; k < nIds; k++)
        replies[k] = E_IO;
      status = fenceNsdOps.sendFence(NodeAddr(server), nIds, ids, unfence->NoNodes, unfence->NodeAddrs, replies);
      if (status != E_OK)
        continue;
      int settled = 0;
      for (int k = 0; k < nIds; k++)
        if (!allZero(ids[k]) && replies[k] == E_OK)
        {
          memset(ids[k], 0, 8);
          recs[index[k]].fenced = true;
          settled++;
        }
      remaining = remaining > settled ? remaining - settled : 0;
    }
    if (remaining > 0)
      for (int i = 0; i < n; i++)
        if (!recs[i].fenced && list->results[i] == E_OK)
          list->results[i] = E_NODEV;
    // A disk that could not even be opened here is not fenced either:
    // only a pass that fenced every disk confirms the fence.
    bool allFenced = remaining == 0;
    for (int i = 0; i < n && allFenced; i++)
      allFenced = recs[i].fenced;
    if (!anyDlease && allFenced && sgP != nullptr && !fenceClusterOps.anyRemoteNodeFailed())
      sgSetFenceIncompleteHookP(sgP, 0);
  }
  if (list->markDown)
    MarkDiskDown(list, sgP, 1);

done:
  for (int i = 0; i < n; i++)
    if (recs[i].owned && recs[i].diskP != nullptr)
    {
      // A device-only open leaves the disk offline but holding its NSD.
      (void)recs[i].diskP->devClose(0, E_OK);
      delete recs[i].diskP;
    }
  for (int k = 0; k < wexd->ndisks; k++)
    free(const_cast<char *>(wexd->names[k]));
  delete wexd;
  delete[] recs;
  free(ids);
  free(index);
  free(replies);
  fenceNsdOps.endOpen();
  return status;
}

void MarkDiskDown(Disklist *list, StripeGroup *sgP, int flag)
{
  if (sgP == nullptr || flag == 0)
    return;
  int *indices = static_cast<int *>(calloc(MaxFenceDisks, sizeof(int)));
  Errno *errs = static_cast<Errno *>(calloc(MaxFenceDisks, sizeof(Errno)));
  if (indices == nullptr || errs == nullptr)
  {
    free(indices);
    free(errs);
    return;
  }
  int count = 0;
  for (int i = 0; i < list->ndisks && count < MaxFenceDisks; i++)
  {
    if (list->results[i] == E_OK)
      continue;
    int idx = sgDiskIndexHookP(sgP, list->names[i]);
    if (idx < 0)
    {
      TRACE_X(TRACE_disk, 1, 0x305C3702, "MarkDiskDown: disk %s not in the file system\n", list->names[i]);
      continue;
    }
    indices[count] = idx;
    errs[count] = list->results[i];
    count++;
  }
  if (count > 0)
  {
    Errno err = sgDiskFailedHookP(sgP, count, indices, errs);
    if (err != E_OK)
      sgPanicHookP(sgP, "qx/disk/fencing", MarkDownLine, err, 0, 0);
  }
  free(indices);
  free(errs);
}
