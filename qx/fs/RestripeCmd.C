// The restripe command (qxrestripefs, code 13): the file system repair
// with the work the descriptor's state fields and the chosen option call
// for, then the retirement of the disks whose references it removed.
#include <string.h>

#include <new>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/OptionChecks.h"
#include "qx/cfgmgr/sgmgr/RunPermission.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/disk/Disk.h"
#include "qx/fs/DiskCmds.h"
#include "qx/fs/RepairResult.h"
#include "qx/fs/SGDiskStates.h"
#include "qx/fs/RepairFS.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const int RestripeMsgSet = 1;
const int PoolFormatVersion = 900;

// Repair flags.
const int RepairRemoveRefs = 0x1;
const int RepairMetaExposed = 0x4;
const int RepairUserExposed = 0x8;
const int RepairReplicate = 0x10;
const int RepairRebalance = 0x30;
const int RepairByPlacement = 0x8000;

void usage(int fd, const char *progPath)
{
  (void)eprintf(fd, RestripeMsgSet, 41,
                "Usage: %s Device {-m | -r | -b | -p}  [-P poolName] [-N {all | mount | NodeName[,NodeName...]}]\n",
                diskCmdProgName(progPath));
}

struct RestripeArgs
{
  char work = 0;  // 'm', 'r', 'b' or 'p'
  int nWork = 0;
  SGPoolId poolId = AllPoolsId;
  const char *nodeText = nullptr;
};

Errno noPools(int fd, StripeGroup *sgP)
{
  (void)eprintf(fd, RestripeMsgSet, 374, "Storage pools have not been enabled for file system '%s'.\n", sgP->getFullName());
  return 236;
}

Errno parseArgs(int fd, StripeGroup *sgP, int argc, char **argv, RestripeArgs *a)
{
  const char *prog = argv[0];
  unsigned seen[6] = {};
  static const char *const opts[] = {"-m", "-r", "-b", "-p", "-P", "-N"};
  for (int i = 2; i < argc; i++)
  {
    int k = 0;
    while (k < 6 && strcmp(argv[i], opts[k]) != 0)
      k++;
    if (k == 6)
    {
      (void)printCLEM(fd, CLEM_BAD_OPTION, argv[i]);
      usage(fd, prog);
      return E_INVAL;
    }
    if (dup_opt_chk(fd, &seen[k], opts[k], usage, prog, k >= 4 ? argc - i : -1) != E_OK)
      return E_INVAL;
    if ((k == 3 || k == 4) && sgP->sgDesc.curFmtVersion <= PoolFormatVersion)
      return noPools(fd, sgP);
    if (k < 4)
    {
      a->work = opts[k][1];
      a->nWork++;
    }
    else if (k == 4)
    {
      const char *name = argv[++i];
      if ((a->poolId = sgP->sgDesc.getStoragePoolId(name)) == InvalidPoolId)
      {
        (void)printCLEM(fd, CLEM_BAD_VALUE, name, "-P");
        return E_INVAL;
      }
    }
    else
      a->nodeText = argv[++i];
  }
  if (a->nWork == 0)
  {
    usage(fd, prog);
    return E_INVAL;
  }
  if (a->nWork > 1)
  {
    (void)printCLEM(fd, CLEM_TOO_MANY_ARGS);
    usage(fd, prog);
    return E_INVAL;
  }
  return E_OK;
}

int repairFlags(const StripeGroupDesc &d, char work)
{
  int flags = 0;
  if (d.metaFilesExposed != 0)
    flags |= RepairMetaExposed;
  if (d.userFilesExposed != 0)
    flags |= RepairUserExposed;
  if (work == 'r' && (d.userFilesIllReplicated != 0 || d.metaFilesIllReplicated != 0))
    flags |= RepairReplicate;
  if (work == 'b' && (d.userFilesUnbalanced != 0 || d.metaFilesUnbalanced != 0))
    flags |= RepairRebalance;
  if (work == 'p')
    flags |= RepairByPlacement;
  return flags;
}

// The slots whose references the repair removes.
int collectRemoved(StripeGroup *sgP, int *slots)
{
  int n = 0;
  sgP->descMutex.acquire();
  for (int k = 0; k < sgP->sgDesc.nDiskDataItems && k < MAX_DISKS_PER_SG; k++)
  {
    const SGDiskData *d = sgP->sgDesc.diskDataPP[k];
    if (d != nullptr && d->status == ReferencesBeingRemoved)
      slots[n++] = k;
  }
  sgP->descMutex.release();
  return n;
}

// After every node dropped its queued frees on them, the slots are free
// and their disks go.
Errno retireRemoved(StripeGroup *sgP, const SGPoolIdList *pools, const int *slots, int n)
{
  Errno err = sgP->flushDeallocQueues(*pools);
  if (err != E_OK)
    return err;
  (void)changeDiskStates(sgP, n, slots, NotInUse, DiskUnavailable, 0);
  for (int i = 0; i < n; i++)
  {
    sgP->descMutex.acquire();
    const SGDiskData *d = sgP->sgDesc.diskDataPP[slots[i]];
    Disk *diskP = d != nullptr && d->status == NotInUse ? sgP->diskPP[slots[i]].get() : nullptr;
    if (diskP != nullptr)
      sgP->diskPP[slots[i]] = nullptr;
    sgP->descMutex.release();
    if (diskP != nullptr && diskP->isOnline())
      (void)diskP->devClose(0, E_OK);
    delete diskP;
  }
  return E_OK;
}

Errno restripe(int fd, StripeGroup *sgP, const RestripeArgs &a, const NodeAddr *nodes, int nNodes)
{
  sgP->descMutex.acquire();
  int flags = repairFlags(sgP->sgDesc, a.work);
  const int slotsRoom = sgP->sgDesc.nDiskDataItems > 0 ? sgP->sgDesc.nDiskDataItems : 1;
  sgP->descMutex.release();
  int *slots = new (std::nothrow) int[slotsRoom];
  if (slots == nullptr)
  {
    (void)printErrnoMsg(fd, E_NOMEM, sgP);
    return E_NOMEM;
  }
  const int nRemoved = collectRemoved(sgP, slots);
  if (nRemoved > 0)
    flags |= RepairRemoveRefs;
  SGPoolIdList pools, none;
  Errno err = pools.addToList(a.poolId);
  if (err == E_OK)
    err = PVXRepairFS(sgP, &pools, &none, flags, fd, nodes, nNodes);
  if (nRemoved > 0 && !IsSevereRepairError(flags, err))
    err = retireRemoved(sgP, &pools, slots, nRemoved);
  delete[] slots;
  return err;
}

}  // namespace

Errno runQXRestripeFS(int fd, StripeGroup *sgP, int argc, char **argv)
{
  const char *prog = argc > 0 ? argv[0] : "qxrestripefs";
  // Too few words are 22 here, not 216.
  Errno err = deviceArgsCheck(fd, sgP, argc, 3, usage, prog);
  if (err != E_OK)
    return err == 216 ? E_INVAL : err;
  RestripeArgs a;
  err = parseArgs(fd, sgP, argc, argv, &a);
  if (err != E_OK)
    return err;
  if ((err = getPermissionToRun(sgP, fd, RunReqQxrestripefs)) != E_OK)
    return err;
  NodeAddr *nodes = new (std::nothrow) NodeAddr[MaxNodesPerStripeGroup];
  int nNodes = 0;
  err = nodes == nullptr ? E_NOMEM : chooseRepairNodes(fd, sgP, a.nodeText, nodes, MaxNodesPerStripeGroup, &nNodes);
  if (err == E_INVAL)
    usage(fd, prog);
  if (err == E_OK)
    err = restripe(fd, sgP, a, nodes, nNodes);
  relPermissionToRun(sgP, fd, RunReqQxrestripefs);
  delete[] nodes;
  return err;
}
