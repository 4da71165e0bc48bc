// The delete-disk command (qxdeldisk, code 7): the disks' data moved to
// the other disks by a repair of the whole file system, then the disks
// taken out of the logs, the allocation maps and the descriptor; with -p
// (the disks are lost) only the references to them are removed.  A pool
// that loses its last disks loses its map.  Up to the change to
// BeingDeleted a failure gives the disks their states back; after it the
// rest is left to the next completeDeleteDisks.  checkEtc (also the
// replace command's) refuses disks the stanza still names.
#include <stdlib.h>
#include <string.h>

#include <new>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdChannel.h"
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/OptionChecks.h"
#include "qx/cfgmgr/sgmgr/PitNodeChoice.h"
#include "qx/cfgmgr/RepositoryQueries.h"
#include "qx/cfgmgr/sgmgr/RunPermission.h"
#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/classes/basic/textParse.h"
#include "qx/disk/Disk.h"
#include "qx/fs/DiskCmds.h"
#include "qx/fs/RepairFS.h"
#include "qx/fs/RepairResult.h"
#include "qx/fs/SGDiskStates.h"
#include "qx/fs/alloc/RepairPlacement.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/stripe/SGDiskDeleteCalls.h"
#include "qx/stripe/SGLostDisks.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

const int E_DEL_USAGE = 216;
const int MaxStanzaDisks = 2048;
const int StanzaDisksLen = 1024;

TriggerPoint afterDelDiskBeingEmptied("afterDelDiskBeingEmptied",
                                      "Kill daemon after marking deleted disk BeingEmptied -or- BeingDeletedFromAllocMap_P");
TriggerPoint afterDelDiskBeingDeletedFromAllocMap("afterDelDiskBeingDeletedFromAllocMap",
                                                  "Kill daemon after marking deleted disk BeingDeletedFromAllocMap");
TriggerPoint afterDelDiskReferencesBeingRemovedP("afterDelDiskReferencesBeingRemoved_P",
                                                 "Kill daemon after marking deleted disk ReferencesBeingRemoved_P");

void stopDelAt(TriggerPoint &p)
{
  if (p.goesOff())
    p.abort(__FILE__, __LINE__);
}

void usageQXDELDSK(int fd, const char *progPath)
{
  (void)eprintf(fd, DiskCmdMsgSet, 26,
                "Usage: %s Device {-d \"DiskName[;DiskName]\" | -F FileName}\n"
                "                        [-a] [-c] [-p] [-r]\n"
                "                        [-N {all | mount | NodeName[,NodeName...]}]\n",
                diskCmdProgName(progPath));
}

struct DelDiskArgs
{
  const char *names = nullptr;
  char *fetched = nullptr;
  bool permanent = false;  // -p
  bool discard = false;    // -c
  const char *nodeText = nullptr;
};

Errno delUsageError(int fd, const char *prog, Errno err)
{
  usageQXDELDSK(fd, prog);
  return err;
}

Errno parseDelArgs(int fd, int argc, char **argv, int toolPid, DelDiskArgs *a)
{
  const char *prog = argv[0];
  unsigned seen[5] = {};
  static const char *const opts[] = {"-d", "-F", "-p", "-c", "-N"};
  for (int i = 2; i < argc; i++)
  {
    int k = 0;
    while (k < 5 && strcmp(argv[i], opts[k]) != 0)
      k++;
    if (k == 5)
    {
      (void)printCLEM(fd, CLEM_BAD_OPTION, argv[i]);
      return delUsageError(fd, prog, E_INVAL);
    }
    const bool takesValue = k == 0 || k == 1 || k == 4;
    if (dup_opt_chk(fd, &seen[k], opts[k], usageQXDELDSK, prog, takesValue ? argc - i : -1) != E_OK)
      return E_INVAL;
    if (k == 2 || k == 3)
    {
      (k == 2 ? a->permanent : a->discard) = true;
      continue;
    }
    const char *value = argv[++i];
    if (k == 4)
      a->nodeText = value;
    else if (k == 0)
    {
      if (value[0] == '\0')
      {
        (void)printCLEM(fd, CLEM_BAD_VALUE, "", "-d");
        return delUsageError(fd, prog, E_DEL_USAGE);
      }
      a->names = value;
    }
    else
    {
      if (seen[0])
      {
        (void)printCLEM(fd, CLEM_BAD_VALUE, "", "-F");
        return delUsageError(fd, prog, E_DEL_USAGE);
      }
      Errno err = getDiskDesc(fd, toolPid, &a->fetched);
      if (err == E_OK && (a->fetched == nullptr || a->fetched[0] == '\0'))
        err = E_DEL_USAGE;
      if (err != E_OK)
      {
        (void)printCLEM(fd, CLEM_BAD_VALUE, "", "-F");
        return delUsageError(fd, prog, err);
      }
      a->names = a->fetched;
    }
  }
  if (a->names == nullptr)
  {
    (void)printCLEM(fd, CLEM_OPT_REQUIRED, "-d or -F");
    return delUsageError(fd, prog, E_DEL_USAGE);
  }
  return E_OK;
}

// The state of one deletion: the disks, their saved states and pools.
struct Deletion
{
  int *idx = nullptr;
  int n = 0;
  int32_t *saved = nullptr;
  SGPoolIdList affected, emptied;
  int nEmptied = 0;
  int flags = 0;
  bool marked = false, changed = false, migrated = false, complete = false;
  ~Deletion()
  {
    delete[] idx;
    delete[] saved;
  }
};

// The checks of the disks to delete, then the pools they leave: 0 or 22
// after the message.
Errno checkDisks(int fd, StripeGroup *sgP, Deletion *dP, const DelDiskArgs &a)
{
  StripeGroupDesc &d = sgP->sgDesc;
  if (dP->n == d.nDiskDataItems)
  {
    (void)eprintf(fd, DiskCmdMsgSet, 9, "Cannot delete all disks in the file system.\n");
    return E_INVAL;
  }
  int metaLeft = 0;
  sgP->descMutex.acquire();
  for (int i = 0; i < d.nDiskDataItems && i < MAX_DISKS_PER_SG; i++)
  {
    const SGDiskData *r = d.diskDataPP[i];
    if (r == nullptr || !r->holdsMetadata || (r->status != InUse && r->status != Replacement))
      continue;
    bool listed = false;
    for (int k = 0; k < dP->n && !listed; k++)
      listed = dP->idx[k] == i;
    metaLeft += listed ? 0 : 1;
  }
  int left[DiskCmdMaxPools] = {};
  const int slots = d.curFmtVersion <= 900 ? 1 : (d.maxSGPoolItems < DiskCmdMaxPools ? d.maxSGPoolItems : DiskCmdMaxPools);
  for (int s = 0; s < slots; s++)
  {
    const int32_t id = d.curFmtVersion <= 900 ? 0 : d.poolDataP[s].poolId;
    left[s] = d.curFmtVersion <= 900 || d.poolDataP[s].poolStatus != PoolNotInUse ? sgP->getNDisksInStoragePool(id) : 0;
  }
  int32_t firstPool = -1;
  Errno err = E_OK;
  for (int k = 0; k < dP->n && err == E_OK; k++)
  {
    const int32_t pool = d.diskPoolId(d.diskDataPP[dP->idx[k]]);
    firstPool = k == 0 ? pool : (firstPool != pool ? -2 : firstPool);
    err = dP->affected.addToList(pool);
    const int s = pool & 0xFFFF;
    if (err == E_OK && s < slots && --left[s] < 1)
    {
      dP->nEmptied++;
      dP->flags |= a.discard || a.permanent ? REPAIR_DELETE_POOLS_FORCED : REPAIR_DELETE_POOLS;
      err = dP->emptied.addToList(pool);
    }
  }
  sgP->descMutex.release();
  if (err != E_OK)
    return err;
  if (metaLeft == 0)
  {
    (void)eprintf(fd, DiskCmdMsgSet, 38, "Cannot delete all metadata disks in the file system.\n");
    return E_INVAL;
  }
  if ((err = checkEtc(fd, sgP, dP->n, dP->idx)) != E_OK)
    return err;
  if (dP->nEmptied > 1)
  {
    (void)eprintf(fd, DiskCmdMsgSet, 34, "Cannot delete more than one storage pool at a time.\n");
    return E_INVAL;
  }
  if (dP->nEmptied == 1 && firstPool == -2)
  {
    (void)eprintf(fd, DiskCmdMsgSet, 35,
                  "When deleting a storage pool, only disks in that pool may be deleted at one time.\n");
    return E_INVAL;
  }
  return E_OK;
}

// The disks' saved states, or their ownership marks.
void markDisks(StripeGroup *sgP, Deletion *dP, int mark)
{
  sgP->descMutex.acquire();
  for (int k = 0; k < dP->n; k++)
    if (SGDiskData *r = sgP->sgDesc.diskDataPP[dP->idx[k]])
    {
      if (mark)
        dP->saved[k] = r->status;
      r->deleteDiskMark = mark;
    }
  sgP->descMutex.release();
  dP->marked = mark != 0;
}

// The disks leave the logs, the maps and the deallocation queues, and the
// descriptor: NotInUse.
Errno retireDisks(StripeGroup *sgP, Deletion *dP)
{
  Errno err = sgP->removeLogsFromDisks(1);
  if (err == E_OK && sgP->allocSetP.get() != nullptr)
    err = sgP->allocSetP.get()->rewriteAllocMaps(&dP->affected, -1);
  if (err == E_OK)
    err = sgServices.reinitAllocMaps(sgP, 1, &dP->affected);
  if (err == E_OK)
    err = sgP->flushDeallocQueues(dP->affected);
  if (err == E_OK)
    err = changeDiskStates(sgP, dP->n, dP->idx, NotInUse, DiskUnavailable, 0);
  return err;
}

// Without -p: the data migrated, then BeingDeleted (the point of no
// return) and the retirement.  *failedP: the failure path is to run.
Errno migrateAndDelete(int fd, StripeGroup *sgP, Deletion *dP, const NodeAddr *nodes, int nNodes, bool *failedP)
{
  dP->flags |= REPAIR_EXPOSED;
  dP->migrated = true;
  Errno err = PVXRepairFS(sgP, &dP->affected, &dP->emptied, dP->flags, fd, nodes, nNodes);
  if (IsSevereRepairError(dP->flags, err) || (err = sgP->flushDeallocQueues(dP->affected)) != E_OK)
  {
    *failedP = true;
    return err;
  }
  err = changeDiskStates(sgP, dP->n, dP->idx, BeingDeleted, DiskUnavailable, ChgDiskInvalidate);
  if (err == E_INVALIDATE_FAILED)
  {
    (void)eprintf(fd, DiskCmdMsgSet, 19, "Could not invalidate disk(s).\n");
    err = E_OK;
  }
  if (err != E_OK)
  {
    (void)printCLEM(fd, CLEM_UPDATE_DESC, err, sgP);
    *failedP = true;
    return err;
  }
  stopDelAt(afterDelDiskBeingDeletedFromAllocMap);
  err = retireDisks(sgP, dP);
  dP->complete = err == E_OK;
  return err;
}

// With -p: the references removed; failures of the steps a later
// completion repeats end with 0.
// A deletion of damaged disks that cannot go on now ends with status 0,
// its disks left BeingDeleted-p for a later run to finish: the user is
// told why, which a bare "completed" would hide.
void sayLeftBeingDeleted(int fd, Errno err)
{
  char *text = nullptr;
  if (get_strerror(fd, KovaToSystemErrno(err), &text) != E_OK)
    text = nullptr;
  (void)eprintf(fd, -1, -1,
                "Attention: the references to the disks could not be removed now: %s.\n"
                "         The disks stay BeingDeleted-p until the deletion is run again.\n",
                text != nullptr ? text : "error");
  free(text);
}

// The references could not be removed because metadata they need had
// its only replicas on the disks deleted: no later run can do better,
// so the command fails, naming what was lost, instead of promising one.
Errno sayReferencesLost(int fd, const char *what)
{
  (void)eprintf(fd, -1, -1,
                "Some unreplicated file system metadata has been lost with the deleted disks: %s had "
                "blocks whose only replica was on them.\n"
                "The references to the disks cannot be removed; the disks stay BeingDeleted-p.\n",
                what);
  return E_DATA_LOST;
}

Errno removeReferences(int fd, StripeGroup *sgP, Deletion *dP)
{
  Errno err = RepairOpenRecovered(sgP, OpenForMgmnt, fd);
  if (err != E_OK)
    return err;
  const char *what = "the recovery logs";
  err = sgP->removeLogsFromDisks(1);
  if (err == E_OK && sgP->allocSetP.get() != nullptr)
  {
    what = "the allocation map";
    err = sgP->allocSetP.get()->rewriteAllocMaps(&dP->affected, -1);
  }
  if (err == E_OK)
    err = sgServices.reinitAllocMaps(sgP, 1, &dP->affected);
  if ((err == E_NO_REPLICA || err == E_DATA_LOST) && unreachableOnlyOnLostDisks(sgP))
    return sayReferencesLost(fd, what);
  if (err != E_OK)
  {
    sayLeftBeingDeleted(fd, err);
    return E_OK;
  }
  if ((err = changeDiskStates(sgP, dP->n, dP->idx, ReferencesBeingRemoved, -1, 0)) != E_OK)
    return err;
  stopDelAt(afterDelDiskReferencesBeingRemovedP);
  err = PVXRepairFS(sgP, &dP->affected, &dP->emptied, dP->flags, fd, nullptr, 0);
  if (IsSevereRepairError(dP->flags, err))
    return E_OK;
  if ((err = sgP->flushDeallocQueues(dP->affected)) != E_OK)
    return err;
  dP->complete = changeDiskStates(sgP, dP->n, dP->idx, NotInUse, DiskUnavailable, 0) == E_OK;
  return E_OK;
}

// The deleted disks' events and Disk objects; the emptied pool's map.
Errno finishDeletion(int fd, StripeGroup *sgP, Deletion *dP)
{
  for (int k = 0; k < dP->n; k++)
  {
    sgP->descMutex.acquire();
    const SGDiskData *r = sgP->sgDesc.diskDataPP[dP->idx[k]];
    Disk *diskP = r != nullptr && r->status == NotInUse ? sgP->diskPP[dP->idx[k]].get() : nullptr;
    const char *name = r != nullptr && r->devNameHintP != nullptr ? r->devNameHintP : "";
    exportDiskEvent("deldisk", sgP, name);
    if (diskP != nullptr)
      sgP->diskPP[dP->idx[k]] = nullptr;
    sgP->descMutex.release();
    if (diskP != nullptr && diskP->isOnline())
      (void)diskP->devClose(0, E_OK);
    delete diskP;
  }
  if (dP->nEmptied != 1 || sgP->allocSetP.get() == nullptr)
    return E_OK;
  const char *name = sgP->getStoragePoolName(dP->emptied.poolIdsP[0] & 0xFFFF);
  (void)cprintf(fd, DiskCmdMsgSet, 36, "Deleting Allocation Map for storage pool '%s'\n", name != nullptr ? name : "");
  return sgP->allocSetP.get()->completeDeletePools();
}

// After the permission: the checks, the states, the migration or the
// references, the retirement; the failure path gives the states back.
Errno deleteDisks(int fd, StripeGroup *sgP, const DelDiskArgs &a, const NodeAddr *nodes, int nNodes)
{
  Deletion del;
  Errno err = RepairOpenRecovered(sgP, OpenForMgmnt, fd);
  if (err == E_OK)
  {
    err = sgP->completeDeleteDisks(1);
    // An earlier deletion that cannot be finished for what the disks
    // took with them is named, not left as a bare status.
    if ((err == E_NO_REPLICA || err == E_DATA_LOST) && unreachableOnlyOnLostDisks(sgP))
      return sayReferencesLost(fd, "the recovery logs or the allocation map");
  }
  if (err == E_OK)
    err = ParseDiskList(fd, sgP, a.names, &del.idx, &del.n);
  if (err == E_OK && (del.saved = new (std::nothrow) int32_t[del.n > 0 ? del.n : 1]) == nullptr)
    err = E_NOMEM;
  if (err == E_OK)
    err = checkDisks(fd, sgP, &del, a);
  if (err != E_OK)
    return err;
  if (a.discard)
    del.flags |= REPAIR_DISCARD_UNREADABLE;
  markDisks(sgP, &del, 1);
  err = a.permanent ? changeDiskStates(sgP, del.n, del.idx, BeingDeletedP, DiskUnavailable, 0)
                    : changeDiskStates(sgP, del.n, del.idx, BeingEmptied, -1, 0);
  bool failed = false;
  if (err != E_OK)
    (void)printCLEM(fd, CLEM_UPDATE_DESC, err, sgP);
  else
  {
    stopDelAt(afterDelDiskBeingEmptied);
    del.flags |= REPAIR_DELETED_DISKS | REPAIR_REPORT_ATTENTION;
    del.changed = true;
    err = a.permanent ? removeReferences(fd, sgP, &del) : migrateAndDelete(fd, sgP, &del, nodes, nNodes, &failed);
  }
  if (err == E_OK && del.complete)
    err = finishDeletion(fd, sgP, &del);
  if (failed)
  {
    if (del.migrated)
      (void)eprintf(fd, DiskCmdMsgSet, 3,
                    "Attention: No disks were deleted, but some data was migrated.\n"
                    "         The file system may no longer be properly balanced.\n");
    if (del.changed)
      (void)changeDiskStates(sgP, del.n, del.idx, del.saved, nullptr, 0);
  }
  markDisks(sgP, &del, 0);
  return err;
}

}  // namespace

Errno checkEtc(int fd, StripeGroup *sgP, int n, const int *indices)
{
  char disks[StanzaDisksLen + 1] = {};
  Errno err = getEFDiskList(sgP->getName(), disks, fd);
  if (err != E_OK)
    return err;
  char **items = new (std::nothrow) char *[MaxStanzaDisks];
  if (items == nullptr)
    return E_NOMEM;
  const int nItems = parseList(disks, ';', MaxStanzaDisks, items);
  int found = 0;
  for (int i = 0; i < nItems; i++)
  {
    char *item = const_cast<char *>(bypassDevPrefix(items[i]));
    if (char *colon = strchr(item, ':'))
      *colon = '\0';
    for (int k = 0; k < n; k++)
    {
      const int slot = indices[k];
      if (slot < 0 || slot >= sgP->sgDesc.nDiskDataItems || slot >= MAX_DISKS_PER_SG)
        continue;
      const Disk *diskP = sgP->getDisk(slot);
      const SGDiskData *r = sgP->sgDesc.diskDataPP[slot];
      const char *name = diskP != nullptr ? diskP->getName() : r != nullptr ? r->devNameHintP : nullptr;
      if (name == nullptr || strcmp(name, item) != 0)
        continue;
      (void)eprintf(fd, DiskCmdMsgSet, 2,
                    "Disk %s must be removed from the /etc/filesystems stanza before it can be deleted.\n", name);
      found++;
    }
  }
  delete[] items;
  return found > 0 ? E_INVAL : E_OK;
}

Errno runQXDelDisk(int fd, StripeGroup *sgP, int argc, char **argv, int toolPid)
{
  const char *prog = argc > 0 ? argv[0] : "qxdeldisk";
  if (sgP == nullptr)
  {
    if (argc < 2)
      (void)printCLEM(fd, CLEM_NO_DEVICE);
    usageQXDELDSK(fd, prog);
    return DiskCmdNoDevice;
  }
  DelDiskArgs a;
  Errno err = parseDelArgs(fd, argc, argv, toolPid, &a);
  NodeAddr *nodes = new (std::nothrow) NodeAddr[PitMaxNodes];
  int nNodes = 0;
  if (err == E_OK)
    err = nodes == nullptr ? E_NOMEM : chooseRepairNodes(fd, sgP, a.nodeText, nodes, PitMaxNodes, &nNodes);
  if (err == E_OK && (err = getPermissionToRun(sgP, fd, RunReqQxdeldisk)) == E_OK)
  {
    err = deleteDisks(fd, sgP, a, nodes, nNodes);
    relPermissionToRun(sgP, fd, RunReqQxdeldisk);
  }
  (void)cprintf(fd, DiskCmdMsgSet, 8, "%s completed.\n", diskCmdProgName(prog));
  delete[] nodes;
  free(a.fetched);
  return err;
}
