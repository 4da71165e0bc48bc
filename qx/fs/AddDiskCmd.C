// The add-disk command (qxadddisk, code 6) and the addition proper that
// the replace-disk command shares: the new disks enter the descriptor as
// BeingFormatted, get their disk descriptors, room in their pools'
// allocation maps (a new pool gets its whole map), become BeingAdded, have
// their sections laid out in the maps, and end InUse.  A command that ends
// half way leaves the disks to completeDeleteDisks, which its own exit
// runs and every later disk command runs first.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdChannel.h"
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/OptionChecks.h"
#include "qx/cfgmgr/sgmgr/RunPermission.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/disk/Disk.h"
#include "qx/fs/CreateFS.h"
#include "qx/fs/DiskCmds.h"
#include "qx/fs/DiskDescWork.h"
#include "qx/fs/RepairFS.h"
#include "qx/fs/SGDiskStates.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/cfgmgr/sgmgr/SGMgrLayerCalls.h"
#include "qx/stripe/ParsedDiskDescEntry.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

// The layout reports at most this many pools.
const int LayoutPools = 9;

TriggerPoint afterAddDiskBeingFormatted("afterAddDiskBeingFormatted",
                                        "Exit qxAddDisk after adding disk descriptor in BeingFormatted state");
TriggerPoint stopAfterAddDiskBeingFormatted("stopAfterAddDiskBeingFormatted",
                                            "stop daemon in qxAddDisk after adding disk descriptor in BeingFormatted state");
TriggerPoint afterAddDiskAddSegment("afterAddDiskAddSegment", "Exit qxAddDisk after laying out alloc maps for new disks");
TriggerPoint stopAfterAddDiskAddSegment("stopAfterAddDiskAddSegment",
                                        "stop daemon in qxAddDisk after laying out alloc maps for new disks");
TriggerPoint afterAddDiskAddedToAllocMap("afterAddDiskAddedToAllocMap",
                                         "Exit qxAddDisk after changing disk desc to BeingAdded");
TriggerPoint stopAfterAddDiskAddedToAllocMap("stopAfterAddDiskAddedToAllocMap",
                                             "stop daemon in qxAddDisk after changing disk desc to BeingAdded");
TriggerPoint afterAddDiskInitAllocMap("afterAddDiskInitAllocMap", "Exit qxAddDisk after initializing new alloc maps");
TriggerPoint stopAfterAddDiskInitAllocMap("stopAfterAddDiskInitAllocMap",
                                          "stop daemon in qxAddDisk after initializing new alloc maps");

// The after point ends the command with 4; only when it did not fire may
// the stop point stop the daemon.
Errno passPoints(TriggerPoint &after, TriggerPoint &stop)
{
  if (after.goesOff())
    return E_INTR;
  if (stop.goesOff())
    stop.abort(__FILE__, __LINE__);
  return E_OK;
}

struct AddDiskArgs
{
  const char *descText = nullptr;  // the -d value, or the fetched -F text
  char *fetched = nullptr;
  int verify = 1;
};

void usageQXADDDSK(int fd, const char *progPath)
{
  (void)eprintf(fd, DiskCmdMsgSet, 25,
                "Usage: %s Device {\"DiskDesc[;DiskDesc...]\" | -F DescFile} [-a] [-r]\n"
                "                        [-v {yes | no}] [-N {all | mount | NodeName[,NodeName...]}]\n",
                diskCmdProgName(progPath));
}

Errno usageError(int fd, const char *prog, Errno err)
{
  usageQXADDDSK(fd, prog);
  return err;
}

// The options, in pairs from argv[2].
Errno parseArgs(int fd, int argc, char **argv, int toolPid, AddDiskArgs *a)
{
  const char *prog = argv[0];
  unsigned seenD = 0, seenF = 0, seenV = 0;
  for (int i = 2; i < argc; i++)
  {
    const char *o = argv[i];
    const bool d = strcmp(o, "-d") == 0, f = strcmp(o, "-F") == 0, v = strcmp(o, "-v") == 0;
    if (!d && !f && !v)
    {
      (void)printCLEM(fd, CLEM_BAD_OPTION, o);
      return usageError(fd, prog, E_INVAL);
    }
    if (dup_opt_chk(fd, d ? &seenD : f ? &seenF : &seenV, o, usageQXADDDSK, prog, argc - i) != E_OK)
      return E_INVAL;
    const char *value = argv[++i];
    if (d)
    {
      if (value[0] == '\0')
      {
        (void)printCLEM(fd, CLEM_BAD_VALUE, "", "-d");
        return usageError(fd, prog, E_INVAL);
      }
      a->descText = value;  // also after -F: the -d disks are the ones
    }
    else if (f)
    {
      if (seenD)
      {
        (void)printCLEM(fd, CLEM_BAD_VALUE, "", "-F");
        return usageError(fd, prog, E_INVAL);
      }
      Errno err = getDiskDesc(fd, toolPid, &a->fetched);
      if (err == E_OK && (a->fetched == nullptr || a->fetched[0] == '\0'))
        err = E_INVAL;
      if (err != E_OK)
      {
        (void)printCLEM(fd, CLEM_BAD_VALUE, "", "-F");
        return usageError(fd, prog, err);
      }
      a->descText = a->fetched;
    }
    else if (validate_and_cvt_no_yes(fd, "-v", value, &a->verify) != E_OK)
      return usageError(fd, prog, E_INVAL);
  }
  if (a->descText == nullptr)
  {
    (void)printCLEM(fd, CLEM_OPT_REQUIRED, "-d|-F");
    return usageError(fd, prog, E_INVAL);
  }
  return E_OK;
}

// The descriptor text cut at its semicolons into the list.  A disk that
// does not say holds data; it holds metadata only in pool 0.
Errno buildAddList(int fd, StripeGroup *sgP, const char *text, ParsedDiskDescEntryList *listP)
{
  char *copy = strdup(text);
  if (copy == nullptr)
    return E_NOMEM;
  Errno err = E_OK;
  char *save = nullptr;
  for (char *piece = strtok_r(copy, ";", &save); piece != nullptr && err == E_OK;
       piece = strtok_r(nullptr, ";", &save))
  {
    auto *e = new (std::nothrow)
      ParsedDiskDescEntry(fd, listP->count, sgP, piece, true, false, &err, QX_DISK_DESCRIPTOR);
    if (e == nullptr)
      err = E_NOMEM;
    if (err != E_OK)
    {
      delete e;
      break;
    }
    if (e->hasData == -1)
      e->hasData = 1;
    if (e->hasMetadata == -1)
      e->hasMetadata =
        sgP->sgDesc.curFmtVersion <= 900 || sgP->sgDesc.getStoragePoolId(e->storagePool) == 0 ? 1 : 0;
    listP->addtoList(fd, e, &err);
    if (err != E_OK)
      delete e;
  }
  free(copy);
  return err;
}

// A new pool of data disks warns when it has fewer failure groups than the
// file system's default data replication.
void warnFewFailureGroups(int fd, StripeGroup *sgP, const ParsedDiskDescEntryList *listP)
{
  StripeGroupDesc &d = sgP->sgDesc;
  for (int s = 0; s < d.maxSGPoolItems && s < DiskCmdMaxPools && d.poolDataP != nullptr; s++)
  {
    const SGPoolData &p = d.poolDataP[s];
    if (p.poolStatus != PoolBeingAdded)
      continue;
    int groups = 0;
    int last = -1;
    for (int i = 0; i < listP->count; i++)
    {
      const ParsedDiskDescEntry *e = listP->entries[i];
      if (!e->hasData || d.getStoragePoolId(e->storagePool) != p.poolId)
        continue;
      if (groups == 0 || e->failureGroup == -1 || e->failureGroup != last)
      {
        groups++;
        last = e->failureGroup;
      }
    }
    if (groups < d.defaultDataReplicas)
      (void)eprintf(fd, DiskCmdMsgSet, 37,
                    "Storage pool '%s' being created with less than the minimum number\n"
                    "of failure groups necessary for the file system's default data replication.\n",
                    p.poolNameP != nullptr ? p.poolNameP : "");
  }
}

// The pools of the list: "system" for a disk without one, data only in the
// others, each found or made.  The ids go into *poolsP.
Errno preparePools(int fd, StripeGroup *sgP, ParsedDiskDescEntryList *listP, SGPoolIdList *poolsP)
{
  StripeGroupDesc &d = sgP->sgDesc;
  const char *systemName = sgP->getStoragePoolName(0);
  if (systemName == nullptr)
    systemName = "system";
  for (int i = 0; i < listP->count; i++)
  {
    ParsedDiskDescEntry *e = listP->entries[i];
    if (e->storagePool[0] == '\0')
      e->storagePool = systemName;
    if (strcmp(e->storagePool, systemName) != 0 && (e->hasMetadata || !e->hasData))
    {
      (void)eprintf(fd, DiskCmdMsgSet, 32, "Disks in storage pool '%s' must have disk usage type 'dataOnly'.\n",
                    e->storagePool);
      return E_INVAL;
    }
  }
  for (int i = 0; i < listP->count; i++)
  {
    int poolId = -1;
    sgP->descMutex.acquire();
    Errno err = d.createStoragePool(sgP, listP->entries[i]->storagePool, &poolId);
    sgP->descMutex.release();
    if (err != E_OK || poolId < 0)
    {
      (void)eprintf(fd, DiskCmdMsgSet, 33, "Maximum of %d storage pools allowed.\n", DiskCmdMaxPools);
      return E_INVAL;
    }
    if ((err = poolsP->addToList(poolId)) != E_OK)
      return err;
  }
  warnFewFailureGroups(fd, sgP, listP);
  return E_OK;
}

// The sector size of the first disk in use, 512 when it does not know;
// -1 without one.
int sectorSizeInUse(StripeGroup *sgP)
{
  for (int i = 0; i < sgP->sgDesc.nDiskDataItems && i < MAX_DISKS_PER_SG; i++)
  {
    const SGDiskData *r = sgP->sgDesc.diskDataPP[i];
    if (r == nullptr || r->status != InUse)
      continue;
    const Disk *dk = sgP->getDisk(i);
    if (dk == nullptr)
      continue;
    return dk->getSectorSize() == -1 ? 512 : dk->getSectorSize();
  }
  return -1;
}

// The disk descriptors and the descriptor copy on every new disk.
Errno writeNewDescs(int fd, StripeGroup *sgP, ParsedDiskDescEntryList *listP, Buffer *copyP, int copyLen)
{
  WriteDiskDescWork work(sgP, fd);
  Errno err = work.init(listP, copyP, copyLen);
  if (err == E_OK)
    err = work.doit(DiskDescWorkThreads, WriteDiskDescWorkerThread);
  if (err != E_OK)
    (void)printErrnoMsg(fd, err, sgP);
  return err;
}

// The reported pools' map files grown, then the new disks BeingAdded.
Errno extendMaps(int fd, StripeGroup *sgP, const ParsedDiskDescEntryList *listP, int nPools, const int32_t *poolIds,
                 const int32_t *segs, SGPoolIdList *newPoolsP)
{
  SGAllocSet *setP = sgP->allocSetP.get();
  for (int k = 0; k < nPools; k++)
  {
    Errno err = setP->addSegmentToAllocMapFile(poolIds[k], segs[k]);
    if (err != E_OK)
    {
      (void)printErrnoMsg(fd, err, sgP);
      return err;
    }
  }
  Errno err = passPoints(afterAddDiskAddSegment, stopAfterAddDiskAddSegment);
  if (err != E_OK)
    return err;
  int *idx = new (std::nothrow) int[listP->count > 0 ? listP->count : 1];
  if (idx == nullptr)
    return E_NOMEM;
  sgP->descMutex.acquire();
  for (int i = 0; i < listP->count && err == E_OK; i++)
  {
    idx[i] = listP->entries[i]->diskIndex;
    const SGDiskData *r = sgP->sgDesc.diskDataPP[idx[i]];
    err = newPoolsP->addToList(sgP->sgDesc.diskPoolId(r));
  }
  sgP->descMutex.release();
  if (err == E_OK)
    err = changeDiskStates(sgP, listP->count, idx, BeingAdded, -1, 0);
  delete[] idx;
  return err;
}

// The reported pools' segments per region, where they grew, into the
// descriptor (in memory: the maps read again next must know the segments
// the new disks' sections lie in).
void growSegments(StripeGroup *sgP, int nPools, const int32_t *poolIds, const int32_t *segs)
{
  sgP->descMutex.acquire();
  StripeGroupDesc &d = sgP->sgDesc;
  for (int k = 0; k < nPools; k++)
  {
    if (d.curFmtVersion <= 900)
    {
      if (d.nSegmentsPerRegion < segs[k])
        d.nSegmentsPerRegion = segs[k];
      continue;
    }
    SGPoolData *p = SGAllocSet::poolEntry(d, poolIds[k]);
    LOGASSERT_TEXT(p != nullptr, "poolId valid");
    if (p->nSegmentsPerRegion < segs[k])
      p->nSegmentsPerRegion = segs[k];
  }
  sgP->descMutex.release();
}

// The grown descriptor written and sent.
Errno recordSegments(StripeGroup *sgP)
{
  sgP->descMutex.acquire();
  sgP->sgDesc.diskDataVersion++;
  Errno err = sgServices.writeSGDescAndBcast(sgP, 0);
  sgP->descMutex.release();
  return err;
}

}  // namespace

void exportDiskEvent(const char *kind, StripeGroup *sgP, const char *disk)
{
  if (!sgMgrLayerCalls.eventsExporterActive())
    return;
  char node[IPADDR_STRLEN];
  char text[1100];
  (void)snprintf(text, sizeof text, "_event_ %s _node_ %s _fs_ %s _disk_ %s\n", kind, sgP->myAddr.tostring(node),
                 sgP->getFullName(), disk);
  sgMgrLayerCalls.exportEvent(text);
}

Errno InitAllocMapsForAddedDisks(int fd, StripeGroup *sgP, const SGPoolIdList *pools)
{
  Errno err = sgServices.reinitAllocMaps(sgP, 1, pools);
  SGAllocSet *setP = sgP->allocSetP.get();
  if (err == E_OK && setP == nullptr)
    err = E_NOTREADY;
  if (err == E_OK)
    err = setP->rewriteAllocMaps(pools, -1);
  if (err == E_OK)
    err = setP->flush();
  if (err != E_OK)
    (void)printErrnoMsg(fd, err, sgP);
  return err;
}

Errno addDisk(int fd, StripeGroup *sgP, ParsedDiskDescEntryList *listP, int verify)
{
  if (sgP->allocSetP.get() == nullptr)
    return E_NOTREADY;
  int sectorSize = sectorSizeInUse(sgP);
  Buffer *copyP = nullptr;
  int copyLen = 0;
  Errno err = makeSGDescCopy(sgP, &copyP, &copyLen);
  if (err != E_OK)
  {
    (void)printErrnoMsg(fd, err, sgP);
    return err;
  }
  if ((err = sgP->makeDisks(fd, listP, &sectorSize, 1, verify)) != E_OK)
    (void)eprintf(fd, DiskCmdMsgSet, 5, "I/O error accessing disks.\n");
  if (err == E_OK)
    err = passPoints(afterAddDiskBeingFormatted, stopAfterAddDiskBeingFormatted);
  if (err == E_OK)
    err = chk_for_client_term(fd);
  if (err == E_OK)
    err = bcastAddedNsdInfoToRemotes(sgP);
  if (err == E_OK)
  {
    PrintDiskFormatMsg(sgP, listP, fd);
    err = writeNewDescs(fd, sgP, listP, copyP, copyLen);
  }
  delete copyP;
  if (err == E_OK)
    err = chk_for_client_term(fd);
  if (err != E_OK)
    return err;
  (void)cprintf(fd, DiskCmdMsgSet, 23, "Extending Allocation Map\n");
  int32_t poolIds[LayoutPools] = {}, segs[LayoutPools] = {};
  int nPools = 0;
  if ((err = sgP->allocSetP.get()->layoutAllocMapsForAddedDisks(fd, &nPools, poolIds, segs)) != E_OK)
    return err;
  SGPoolIdList newPools;
  if ((err = extendMaps(fd, sgP, listP, nPools, poolIds, segs, &newPools)) != E_OK)
    return err;
  if ((err = passPoints(afterAddDiskAddedToAllocMap, stopAfterAddDiskAddedToAllocMap)) != E_OK)
    return err;
  growSegments(sgP, nPools, poolIds, segs);
  if ((err = InitAllocMapsForAddedDisks(fd, sgP, &newPools)) != E_OK)
    return err;
  if ((err = recordSegments(sgP)) != E_OK)
    return err;
  (void)cprintf(fd, DiskCmdMsgSet, 24, "Completed adding disks to file system %s.\n", sgP->getFullName());
  return passPoints(afterAddDiskInitAllocMap, stopAfterAddDiskInitAllocMap);
}

namespace {

// From the open for management to the disks in use.  *cleanUpP: the exit
// must complete what the addition left.
Errno addDisks(int fd, StripeGroup *sgP, const AddDiskArgs &a, bool *cleanUpP)
{
  Errno err = RepairOpenRecovered(sgP, OpenForMgmnt, fd);
  if (err == E_OK)
    err = sgP->completeDeleteDisks(1);
  if (err != E_OK)
    return err;
  auto *listP = new (std::nothrow) ParsedDiskDescEntryList(&err);
  if (listP == nullptr)
    return E_NOMEM;
  SGPoolIdList pools;
  if (err == E_OK)
    err = buildAddList(fd, sgP, a.descText, listP);
  if (err == E_OK)
    err = chk_for_client_term(fd);
  if (err == E_OK && sgP->sgDesc.curFmtVersion > 900)
    err = preparePools(fd, sgP, listP, &pools);
  if (err == E_OK)
  {
    *cleanUpP = true;
    err = addDisk(fd, sgP, listP, a.verify);
  }
  if (err == E_OK)
    err = chk_for_client_term(fd);
  int *idx = new (std::nothrow) int[listP->count > 0 ? listP->count : 1];
  if (err == E_OK && idx == nullptr)
    err = E_NOMEM;
  for (int i = 0; err == E_OK && i < listP->count; i++)
    idx[i] = listP->entries[i]->diskIndex;
  if (err == E_OK && (err = changeDiskStates(sgP, listP->count, idx, InUse, -1, 0)) == E_OK)
    *cleanUpP = false;
  delete[] idx;
  if (err == E_OK && sgP->allocSetP.get() != nullptr)
    (void)sgP->allocSetP.get()->reInitialize(&pools);
  for (int i = 0; err == E_OK && i < listP->count; i++)
    exportDiskEvent("adddisk", sgP, listP->entries[i]->diskName);
  delete listP;
  return err;
}

}  // namespace

Errno runQXAddDisk(int fd, StripeGroup *sgP, int argc, char **argv, int toolPid)
{
  const char *prog = argc > 0 ? argv[0] : "qxadddisk";
  if (sgP == nullptr)
  {
    if (argc < 2)
      (void)printCLEM(fd, CLEM_NO_DEVICE);
    usageQXADDDSK(fd, prog);
    return DiskCmdNoDevice;
  }
  AddDiskArgs a;
  Errno err = parseArgs(fd, argc, argv, toolPid, &a);
  if (err == E_OK && (err = getPermissionToRun(sgP, fd, RunReqQxadddisk)) == E_OK)
  {
    bool cleanUp = false;
    err = addDisks(fd, sgP, a, &cleanUp);
    TRACE_X(TRACE_disk, 1, 0x41444453, "runQXAddDisk: err %d\n", err);
    // The disks left BeingFormatted or BeingAdded go again.
    if (cleanUp)
      (void)sgP->completeDeleteDisks(1);
    relPermissionToRun(sgP, fd, RunReqQxadddisk);
  }
  free(a.fetched);
  return err;
}
