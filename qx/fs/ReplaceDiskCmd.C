// The replace-disk command (qxrpldisk, code 8): a new disk is added with
// the old disk's failure group, pool and usage, the old disk's blocks are
// moved to it by a repair, and the old disk is deleted.  The pair
// BeingReplaced / Replacement in the descriptor is all that records a
// replacement in progress: the same command run again resumes it.  A new
// disk of the old disk's name needs the old one unavailable, which then
// carries its name with ".old".
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/OptionChecks.h"
#include "qx/cfgmgr/sgmgr/PitNodeChoice.h"
#include "qx/cfgmgr/sgmgr/RunPermission.h"
#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/fs/DiskCmds.h"
#include "qx/fs/RepairFS.h"
#include "qx/fs/RepairResult.h"
#include "qx/fs/SGDiskStates.h"
#include "qx/fs/alloc/RepairPlacement.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/log/LogFile.h"
#include "qx/stripe/ParsedDiskDescEntry.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const int MaxDiskName = 256;

void usageQXRPLDSK(int fd, const char *progPath)
{
  (void)eprintf(fd, DiskCmdMsgSet, 10,
                "Usage: %s Device DiskName {\"DiskDesc[;DiskDesc...]\" | -F  DescFile} [-n]\n"
                "                        [-v {yes | no}] [-N {all | mount | NodeName[,NodeName...]}]\n",
                diskCmdProgName(progPath));
}

struct RplArgs
{
  const char *oldName = nullptr;
  const char *newDesc = nullptr;
  int verify = 1;
  const char *nodeText = nullptr;
};

Errno parseRplArgs(int fd, int argc, char **argv, RplArgs *a)
{
  const char *prog = argv[0];
  unsigned seen[4] = {};
  static const char *const opts[] = {"-d", "-n", "-v", "-N"};
  for (int i = 2; i < argc; i++)
  {
    int k = 0;
    while (k < 4 && strcmp(argv[i], opts[k]) != 0)
      k++;
    if (k == 4)
    {
      (void)printCLEM(fd, CLEM_BAD_OPTION, argv[i]);
      usageQXRPLDSK(fd, prog);
      return E_INVAL;
    }
    if (dup_opt_chk(fd, &seen[k], opts[k], usageQXRPLDSK, prog, argc - i) != E_OK)
      return E_INVAL;
    const char *value = argv[++i];
    if (k == 0)
      a->oldName = value;
    else if (k == 1)
      a->newDesc = value;
    else if (k == 3)
      a->nodeText = value;
    else if (validate_and_cvt_no_yes(fd, "-v", value, &a->verify) != E_OK)
    {
      usageQXRPLDSK(fd, prog);
      return E_INVAL;
    }
  }
  if (a->oldName == nullptr || a->newDesc == nullptr)
  {
    (void)printCLEM(fd, CLEM_OPT_REQUIRED, a->oldName == nullptr ? "-d" : "-n");
    usageQXRPLDSK(fd, prog);
    return E_INVAL;
  }
  return E_OK;
}

// The checks of step 6 under the descriptor mutex: the new disk takes the
// old one's failure group and usage where it says nothing.  *resumingP
// when the old disk is BeingReplaced.
Errno checkPair(int fd, StripeGroup *sgP, int oldIdx, const char *oldName, ParsedDiskDescEntry *e, bool *resumingP)
{
  StripeGroupDesc &d = sgP->sgDesc;
  const SGDiskData *o = d.diskDataPP[oldIdx];
  *resumingP = o->status == BeingReplaced;
  if (*resumingP)
  {
    const int newIdx = sgP->getDiskIndex(e->diskName);
    if (newIdx < 0 || d.diskDataPP[newIdx] == nullptr || d.diskDataPP[newIdx]->status != Replacement)
    {
      (void)eprintf(fd, DiskCmdMsgSet, 12, "Disk %s is being replaced, so status of disk %s must be replacement.\n",
                    oldName, e->diskName);
      return E_INVAL;
    }
    e->diskIndex = newIdx;
  }
  else if (o->status != InUse && o->status != Suspended)
  {
    (void)eprintf(fd, DiskCmdMsgSet, 13, "Disk %s may not be replaced.\n", oldName);
    return E_INVAL;
  }
  for (int i = 0; i < d.nDiskDataItems && i < MAX_DISKS_PER_SG; i++)
  {
    const SGDiskData *r = d.diskDataPP[i];
    if (r == nullptr || i == oldIdx || i == e->diskIndex || (r->status != BeingReplaced && r->status != Replacement))
      continue;
    (void)eprintf(fd, DiskCmdMsgSet, 15, "Previous replace command must be completed before starting a new one.\n");
    return E_INVAL;
  }
  if (e->failureGroup == -1)
    e->failureGroup = o->failureGroupId;
  else if (e->failureGroup != o->failureGroupId)
  {
    (void)eprintf(fd, DiskCmdMsgSet, 11,
                  "Replacement disk must be in the same failure group as the disk being replaced.\n");
    return E_INVAL;
  }
  const bool inUse = o->status != NotInUse;
  if (e->hasData == -1)
    e->hasData = inUse && o->holdsData ? 1 : 0;
  if (e->hasMetadata == -1)
    e->hasMetadata = inUse && o->holdsMetadata ? 1 : 0;
  if ((o->holdsData && !e->hasData) || (o->holdsMetadata && !e->hasMetadata))
  {
    (void)eprintf(fd, DiskCmdMsgSet, 39,
                  "Disk usage for replacement disk must include all data stored on the disk being replaced.\n");
    return E_INVAL;
  }
  return E_OK;
}

// Step 7: the new disk in the old disk's pool, data only outside pool 0.
Errno checkPool(int fd, StripeGroup *sgP, int oldIdx, ParsedDiskDescEntry *e, int32_t *poolIdP)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  *poolIdP = d.diskPoolId(d.diskDataPP[oldIdx]);
  const char *oldPool = sgP->getStoragePoolName(*poolIdP & 0xFFFF);
  if (oldPool == nullptr)
    oldPool = "system";
  if (e->storagePool[0] != '\0' && strcmp(e->storagePool, oldPool) != 0)
  {
    (void)eprintf(fd, DiskCmdMsgSet, 31,
                  "Replacement disk must be in the same storage pool as the disk being replaced.\n");
    return E_INVAL;
  }
  e->storagePool = oldPool;
  if (*poolIdP != 0 && (e->hasMetadata || !e->hasData))
  {
    (void)eprintf(fd, DiskCmdMsgSet, 32, "Disks in storage pool '%s' must have disk usage type 'dataOnly'.\n",
                  oldPool);
    return E_INVAL;
  }
  return E_OK;
}

// Step 9's name checks under the descriptor mutex; the old disk renamed
// with ".old" when the new disk takes its name.
Errno checkNames(int fd, StripeGroup *sgP, int oldIdx, const char *oldName, const ParsedDiskDescEntry *e)
{
  StripeGroupDesc &d = sgP->sgDesc;
  auto nameTaken = [&](const char *name) {
    for (int i = 0; i < d.nDiskDataItems && i < MAX_DISKS_PER_SG; i++)
    {
      const SGDiskData *r = d.diskDataPP[i];
      if (r != nullptr && r->status != NotInUse && r->status != ReferencesBeingRemoved && r->devNameHintP != nullptr &&
          strcmp(r->devNameHintP, name) == 0)
        return true;
    }
    return false;
  };
  if (strcmp(e->diskName, oldName) != 0)
  {
    if (!nameTaken(e->diskName))
      return E_OK;
    (void)eprintf(fd, DiskCmdMsgSet, 14, "Disk name %s already in file system.\n", e->diskName);
    return E_INVAL;
  }
  if (d.diskDataPP[oldIdx]->availability != DiskUnavailable)
  {
    (void)eprintf(fd, DiskCmdMsgSet, 16, "Cannot replace a disk that is in use.\n");
    return E_INVAL;
  }
  char oldNew[MaxDiskName];
  if (snprintf(oldNew, sizeof oldNew, "%s.old", oldName) >= static_cast<int>(sizeof oldNew))
    return E_INVAL;
  if (nameTaken(oldNew))
  {
    (void)eprintf(fd, DiskCmdMsgSet, 14, "Disk name %s already in file system.\n", oldNew);
    return E_INVAL;
  }
  Errno err = sgP->setDiskName(oldIdx, oldNew);
  if (err != E_OK)
    (void)printErrnoMsg(fd, err, sgP);
  return err;
}

// From the open for management to the old disk BeingDeleted and the new
// one InUse.  *cleanUpP: the exit must run completeDeleteDisks.
Errno replaceDisk(int fd, StripeGroup *sgP, const RplArgs &a, const NodeAddr *nodes, int nNodes, bool *cleanUpP)
{
  Errno err = RepairOpenRecovered(sgP, OpenForMgmnt, fd);
  if (err != E_OK)
    return err;
  const int oldIdx = sgP->getDiskIndex(a.oldName);
  if (oldIdx < 0)
  {
    (void)printCLEM(fd, CLEM_BAD_DISK, a.oldName);
    return E_INVAL;
  }
  ParsedDiskDescEntryList list(&err);
  auto *e = err == E_OK ? new (std::nothrow)
                            ParsedDiskDescEntry(fd, 0, sgP, a.newDesc, false, false, &err, QX_DISK_DESCRIPTOR)
                        : nullptr;
  if (e == nullptr && err == E_OK)
    err = E_NOMEM;
  if (err == E_OK)
    list.addtoList(fd, e, &err);
  if (err != E_OK)
  {
    delete e;
    return err;
  }
  if ((err = chk_for_client_term(fd)) != E_OK)
    return err;
  bool resuming = false;
  int32_t poolId = 0;
  sgP->descMutex.acquire();
  err = checkPair(fd, sgP, oldIdx, a.oldName, e, &resuming);
  sgP->descMutex.release();
  if (err == E_OK)
    err = checkPool(fd, sgP, oldIdx, e, &poolId);
  if (err == E_OK)
    err = RepairOpenRecovered(sgP, OpenForMgmnt, fd);
  if (err == E_OK)
    err = checkEtc(fd, sgP, 1, &oldIdx);
  if (err == E_OK)
    err = sgP->completeDeleteDisks(1);
  if (err == E_OK)
    err = chk_for_client_term(fd);
  if (err == E_OK && !resuming)
  {
    sgP->descMutex.acquire();
    err = checkNames(fd, sgP, oldIdx, a.oldName, e);
    sgP->descMutex.release();
    if (err == E_OK)
    {
      *cleanUpP = true;
      err = addDisk(fd, sgP, &list, a.verify);
    }
  }
  if (err == E_OK)
    err = chk_for_client_term(fd);
  int pair[2] = {oldIdx, e->diskIndex};
  if (err == E_OK)
  {
    int32_t states[2] = {BeingReplaced, Replacement};
    err = changeDiskStates(sgP, 2, pair, states, nullptr, 0);
  }
  if (err == E_OK)
    err = chk_for_client_term(fd);
  if (err != E_OK)
    return err;
  // The pair is recorded: a failure from here on is resumed by a rerun.
  *cleanUpP = false;
  SGPoolIdList pools, none;
  if ((err = pools.addToList(poolId)) != E_OK)
    return err;
  err = PVXRepairFS(sgP, &pools, &none, REPAIR_REPLACE_DISKS, fd, nodes, nNodes);
  if (IsSevereRepairError(REPAIR_REPLACE_DISKS, err))
    return err;
  // The frees of the moved blocks settle before the old disk's regions
  // are rewritten, as a deletion's do.
  if ((err = sgP->flushDeallocQueues(pools)) != E_OK)
    return err;
  if (SGAllocSet *setP = sgP->allocSetP.get())
  {
    if ((err = setP->settleQueuedFrees()) == E_OK)
      err = setP->flush();
    if (err == E_OK && sgP->logFileP.get() != nullptr)
      err = sgP->logFileP.get()->forceIfOpen(INT64_MAX);
    if (err != E_OK)
      return err;
  }
  int32_t states[2] = {BeingDeleted, InUse};
  const int32_t avail[2] = {DiskUnavailable, -1};
  err = changeDiskStates(sgP, 2, pair, states, avail, ChgDiskInvalidate);
  if (err != E_OK)
  {
    (void)printCLEM(fd, CLEM_UPDATE_DESC, err, sgP);
    return err;
  }
  *cleanUpP = true;
  return E_OK;
}

}  // namespace

Errno runQXReplaceDisk(int fd, StripeGroup *sgP, int argc, char **argv)
{
  const char *prog = argc > 0 ? argv[0] : "qxrpldisk";
  if (sgP == nullptr)
  {
    if (argc < 2)
      (void)printCLEM(fd, CLEM_NO_DEVICE);
    usageQXRPLDSK(fd, prog);
    return DiskCmdNoDevice;
  }
  RplArgs a;
  Errno err = parseRplArgs(fd, argc, argv, &a);
  if (err != E_OK)
    return err;
  NodeAddr *nodes = new (std::nothrow) NodeAddr[PitMaxNodes];
  int nNodes = 0;
  err = nodes == nullptr ? E_NOMEM : chooseRepairNodes(fd, sgP, a.nodeText, nodes, PitMaxNodes, &nNodes);
  if (err == E_OK && (err = getPermissionToRun(sgP, fd, RunReqQxrpldisk)) == E_OK)
  {
    bool cleanUp = false;
    err = replaceDisk(fd, sgP, a, nodes, nNodes, &cleanUp);
    // The old disk now BeingDeleted, or a half-added new disk, goes.
    if (cleanUp)
    {
      Errno e = sgP->completeDeleteDisks(1);
      if (err == E_OK)
        err = e;
    }
    relPermissionToRun(sgP, fd, RunReqQxrpldisk);
  }
  delete[] nodes;
  return err;
}
