// The change-disk command (qxchdisk, code 9) and the disk-name lists of
// the disk commands (see DiskCmds.h).
#include "qx/fs/DiskCmds.h"

#include <string.h>

#include <new>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/OptionChecks.h"
#include "qx/cfgmgr/sgmgr/PitNodeChoice.h"
#include "qx/cfgmgr/sgmgr/RunPermission.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/basic/textParse.h"
#include "qx/disk/Disk.h"
#include "qx/disk/Fencing.h"
#include "qx/fs/DaemonJobCmd.h"
#include "qx/fs/RepairResult.h"
#include "qx/fs/SGDiskStates.h"
#include "qx/fs/RepairFS.h"
#include "qx/stripe/ParsedDiskDescEntry.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/sgMgrDescHook.h"
#include "qx/tasking/linux/kxcalls.h"

namespace {

const int MsgSet = 1;
const int MaxDiskNames = 2048;
// A start repairs with the recovering disks' replicas brought up to date.
const int StartRepairFlags = 2;

enum ChDiskOp
{
  OpSuspend = 0,
  OpResume = 1,
  OpStop = 2,
  OpStart = 3,
  OpChange = 4,
};

// The number of fields a separated list holds (a trailing separator
// ends the last field rather than opening another).
int countFields(const char *text, char sep)
{
  if (text == nullptr || *text == '\0')
    return 0;
  int n = 1;
  for (const char *p = text; *p != '\0'; p++)
    if (*p == sep && p[1] != '\0')
      n++;
  return n;
}

struct ChDiskArgs
{
  int op = -1;
  const char *diskText = nullptr;
  bool all = false;
  const char *nodeText = nullptr;
};

Errno usageError(int fd, const char *prog)
{
  usageQXChangeDisk(fd, prog);
  return E_INVAL;
}

// The command's keyword and its options.
Errno parseArgs(int fd, int argc, char **argv, ChDiskArgs *a)
{
  const char *prog = argv[0];
  const char *kw = argc > 2 ? argv[2] : "";
  if (validate_and_cvt_str_choice(fd, nullptr, kw, &a->op, "suspend", "resume", "stop", "start", "change",
                                  nullptr) != E_OK ||
      a->op < 0)
    return usageError(fd, prog);
  unsigned seenD = 0, seenA = 0, seenN = 0;
  for (int i = 3; i < argc; i++)
  {
    const char *o = argv[i];
    if (strcmp(o, "-d") == 0 || strcmp(o, "-N") == 0)
    {
      bool d = o[1] == 'd';
      if (dup_opt_chk(fd, d ? &seenD : &seenN, o, usageQXChangeDisk, prog, argc - i) != E_OK)
        return E_INVAL;
      (d ? a->diskText : a->nodeText) = argv[++i];
    }
    else if (strcmp(o, "-a") == 0)
    {
      if (dup_opt_chk(fd, &seenA, o, usageQXChangeDisk, prog, -1) != E_OK)
        return E_INVAL;
      a->all = true;
    }
    else
    {
      (void)printCLEM(fd, CLEM_BAD_OPTION, o);
      return usageError(fd, prog);
    }
  }
  if (!a->all && a->diskText == nullptr)
  {
    (void)printCLEM(fd, CLEM_OPT_REQUIRED, "-d");
    return usageError(fd, prog);
  }
  if (a->all && ((a->op != OpResume && a->op != OpStart) || a->diskText != nullptr))
  {
    (void)printCLEM(fd, CLEM_BAD_OPTION, "-a");
    return usageError(fd, prog);
  }
  if (countFields(a->diskText, ';') > MaxDiskNames)
  {
    (void)printCLEM(fd, CLEM_TOO_MANY_VALUES, "-d");
    return usageError(fd, prog);
  }
  return E_OK;
}

// One "change" entry against its disk: 0, 22 after the message, or 1
// when it changes nothing (after the warning).
Errno checkChangeEntry(int fd, StripeGroup *sgP, const ParsedDiskDescEntry *e)
{
  const SGDiskData *d = sgP->sgDesc.getDiskData(e->diskIndex + 1);
  if (d == nullptr)
    return E_INVAL;
  const char *name = e->diskName != nullptr ? e->diskName : "";
  const char *driver = d->driverTypeP != nullptr ? d->driverTypeP : "";
  if (e->driverType != nullptr && strcmp(e->driverType, driver) != 0)
  {
    (void)eprintf(fd, MsgSet, 320, "Specified driver type '%s' does not match disk '%s' driver type '%s'.\n",
                  e->driverType, name, driver);
    return E_INVAL;
  }
  if (e->sectorSize != d->pSectorSize)
  {
    (void)eprintf(fd, MsgSet, 321, "Specified sector size %d does not match disk '%s' sector size %d.\n",
                  e->sectorSize, name, d->pSectorSize);
    return E_INVAL;
  }
  const char *pool = sgP->getStoragePoolName(d->storagePoolId);
  if (pool == nullptr)
    pool = "";
  if (e->storagePool != nullptr && e->storagePool[0] != '\0' && strcmp(e->storagePool, pool) != 0)
  {
    (void)eprintf(fd, MsgSet, 381,
                  "Specified storage pool '%s' does not match disk '%s' storage pool '%s'.\n"
                  "Use bxdeldisk and bxadddisk to change a disk's storage pool.\n",
                  e->storagePool, name, pool);
    return E_INVAL;
  }
  const bool dataOnly = e->hasData > 0 && e->hasMetadata <= 0;
  if (!dataOnly && (d->storagePoolId & 0xFFFF) != 0)
  {
    (void)eprintf(fd, MsgSet, 382, "Disks in storage pool '%s' must have disk usage type 'dataOnly'.\n", pool);
    return E_INVAL;
  }
  if (e->failureGroup == d->failureGroupId && (e->hasMetadata > 0) == (d->holdsMetadata != 0) &&
      (e->hasData > 0) == (d->holdsData != 0))
    (void)eprintf(fd, MsgSet, 322, "Attention: No changes for disk '%s' were specified.\n", name);
  return E_OK;
}

void warnNoRoles(int fd, StripeGroup *sgP)
{
  bool meta = false, data = false;
  sgP->descMutex.acquire();
  for (int k = 0; k < sgP->sgDesc.nDiskDataItems && k < MAX_DISKS_PER_SG; k++)
  {
    const SGDiskData *d = sgP->sgDesc.diskDataPP[k];
    if (d == nullptr || d->status == NotInUse)
      continue;
    meta = meta || d->holdsMetadata;
    data = data || d->holdsData;
  }
  sgP->descMutex.release();
  if (!meta)
    (void)eprintf(fd, MsgSet, 330, "Attention: No metadata disks remain.\n");
  if (!data)
    (void)eprintf(fd, MsgSet, 331, "Attention: No data disks remain.\n");
}

// "change": new failure groups and roles from the descriptors.
Errno changeAttributes(int fd, StripeGroup *sgP, const char *prog, const char *text)
{
  if (text == nullptr || *text == '\0')
  {
    (void)printCLEM(fd, CLEM_BAD_VALUE, "", "-d");
    return usageError(fd, prog);
  }
  const int format = strcmp(diskCmdProgName(prog), "bxchdisk") == 0 ? BX_DISK_DESCRIPTOR : QX_DISK_DESCRIPTOR;
  Errno err = E_OK;
  ParsedDiskDescEntryList list(&err);
  size_t len = strlen(text);
  char *copy = new (std::nothrow) char[len + 1];
  if (err != E_OK || copy == nullptr)
  {
    delete[] copy;
    return E_NOMEM;
  }
  memcpy(copy, text, len + 1);
  char *save = nullptr;
  for (char *piece = strtok_r(copy, ";", &save); piece != nullptr && err == E_OK; piece = strtok_r(nullptr, ";", &save))
  {
    auto *e = new (std::nothrow) ParsedDiskDescEntry(fd, list.count, sgP, piece, false, true, &err, format);
    if (e == nullptr)
      err = E_NOMEM;
    if (err == E_OK)
      list.addtoList(fd, e, &err);
    if (err != E_OK)
      delete e;
  }
  for (int i = 0; i < list.count && err == E_OK; i++)
    err = checkChangeEntry(fd, sgP, list.entries[i]);
  if (err == E_OK && (err = rearrangeDisks(sgP, &list)) != E_OK)
    (void)printErrnoMsg(fd, err, sgP);
  if (err == E_OK)
    warnNoRoles(fd, sgP);
  delete[] copy;
  return err;
}

// The listed disks that are closed, opened for a start; a disk without
// its label closes them again.
Errno openForStart(int fd, StripeGroup *sgP, const int *idx, int n, bool *openedHere)
{
  Errno err = E_OK;
  for (int i = 0; i < n && err == E_OK; i++)
  {
    Disk *diskP = sgP->getDisk(idx[i]);
    if (diskP == nullptr || diskP->isOnline())
      continue;
    err = diskP->devOpen(sgP, DOPEN_READ_DESC, StripeGroupDesc::DescIoBufferP, nullptr,
                         &StripeGroupDesc::DescIoMutex);
    if (err == E_OK && diskP->notFormatted)
    {
      (void)eprintf(fd, MsgSet, 287, "Disk(s) not started; disk %s has a bad volume label.\n", diskP->getName());
      openedHere[i] = true;
      err = 48;
    }
    else if (err == E_OK)
      openedHere[i] = true;
    else
    {
      (void)eprintf(fd, MsgSet, 286, "Cannot open disk %s.\n", diskP->getName());
      (void)printErrnoMsg(fd, err, sgP);
      return err;
    }
  }
  if (err == 48)
    for (int i = 0; i < n; i++)
      if (openedHere[i])
        (void)sgP->getDisk(idx[i])->devClose(0, 48);
  return err;
}

// The disks opened for a start that hold a fence reservation are fenced
// again before they take I/O.
Errno fenceOpened(StripeGroup *sgP, const int *idx, int n, const bool *openedHere)
{
  Disklist *listP = nullptr;
  for (int i = 0; i < n; i++)
  {
    const SGDiskData *d = sgP->sgDesc.getDiskData(idx[i] + 1);
    if (!openedHere[i] || d == nullptr || !d->isFenced)
      continue;
    if (listP == nullptr && (listP = new (std::nothrow) Disklist) == nullptr)
      return E_NOMEM;
    (void)listP->add(d->devNameHintP, Disk::driverType2val(d->driverTypeP));
  }
  if (listP == nullptr)
    return E_OK;
  // The failed nodes stay fenced off the disks; the live ones may use them.
  listP->unfence.NoNodes = FenceListLiveNodes;
  Errno err = FenceDisk(listP, sgP, 0);
  delete listP;
  return err;
}

// The failure-config-version array of the repair: for each slot the
// version of the failure it recovers from.  False when nothing recovers.
Errno makeFcvArray(StripeGroup *sgP, const int *idx, int n, bool *anyP)
{
  *anyP = false;
  sgP->descMutex.acquire();
  for (int i = 0; i < n; i++)
  {
    const SGDiskData *d = sgP->sgDesc.getDiskData(idx[i] + 1);
    *anyP = *anyP || (d != nullptr && d->availability == DiskRecovering);
  }
  Errno err = E_OK;
  if (*anyP)
  {
    LOGASSERT_TEXT(sgP->fcvP.get() == nullptr, "sgP->getFcvP() == __null");
    const int slots = sgP->sgDesc.nDiskDataItems;
    auto *fcv = static_cast<int32_t *>(sgSharedAlloc(sizeof(int32_t) * static_cast<size_t>(slots > 0 ? slots : 1)));
    if (fcv == nullptr)
      err = E_NOMEM;
    for (int k = 0; k < slots && fcv != nullptr; k++)
    {
      const SGDiskData *d = sgP->sgDesc.diskDataPP[k];
      fcv[k] = d != nullptr && d->availability == DiskRecovering ? d->failureConfigVersion : 0;
    }
    sgP->fcvP = fcv;
  }
  sgP->descMutex.release();
  return err;
}

void freeFcvArray(StripeGroup *sgP)
{
  sgP->descMutex.acquire();
  int32_t *fcv = sgP->fcvP.get();
  sgP->fcvP = nullptr;
  sgP->descMutex.release();
  if (fcv != nullptr)
    sgSharedFree(fcv);
}

// The repair of a start, and its disks marked OK unless they failed
// again meanwhile (their failure version moved).
Errno repairStarted(int fd, StripeGroup *sgP, const int *idx, int n, const NodeAddr *nodes, int nNodes)
{
  bool any = false;
  Errno err = makeFcvArray(sgP, idx, n, &any);
  if (err != E_OK)
  {
    (void)printErrnoMsg(fd, err, sgP);
    return err;
  }
  if (!any)
    return E_OK;
  SGPoolIdList pools, none;
  if ((err = pools.addToList(AllPoolsId)) == E_OK)
    err = PVXRepairFS(sgP, &pools, &none, StartRepairFlags, fd, nodes, nNodes);
  if (err != E_OK)
  {
    (void)printErrnoMsg(fd, err, sgP);
    return err;
  }
  int *done = new (std::nothrow) int[n > 0 ? n : 1];
  if (done == nullptr)
    return E_NOMEM;
  int nDone = 0;
  sgP->descMutex.acquire();
  for (int i = 0; i < n; i++)
  {
    const SGDiskData *d = sgP->sgDesc.getDiskData(idx[i] + 1);
    const int32_t *fcv = sgP->fcvP.get();
    if (d != nullptr && d->availability == DiskRecovering && fcv != nullptr && d->failureConfigVersion == fcv[idx[i]])
      done[nDone++] = idx[i];
  }
  sgP->descMutex.release();
  if (nDone > 0 && (err = changeDiskStates(sgP, nDone, done, DiskStatusUnchanged, DiskAvailable, 0)) != E_OK)
    (void)printErrnoMsg(fd, err, sgP);
  delete[] done;
  return err;
}

// A file system panicked here stays cut off from its data until it is
// unmounted and mounted again, whatever the disks' states now.
void panicAttention(int fd, StripeGroup *sgP)
{
  if (!sgP->isPanicked() || sgP->mountId == 0)
    return;
  int found = kxGetMountInfoByID(sgP->mountId, nullptr);
  if (found != 0 && found != 52)
    return;
  (void)eprintf(fd, MsgSet, 0, "\n");
  if (found == 0)
    (void)eprintf(fd, MsgSet, 329,
                  "Attention:\nDue to an earlier error normal access to this file system has been disabled.\n"
                  "Check error log for additional information.\nThe file system must be unmounted and then "
                  "mounted again to restore\nnormal data access.\n");
  else
    (void)eprintf(fd, MsgSet, 315,
                  "Attention:\nDue to an earlier error normal access to this file system has been disabled.\n"
                  "Check error log for additional information.\nThe file system must be mounted again to restore\n"
                  "normal data access.\n");
}

// suspend, resume, stop and start on the listed disks.
Errno changeStates(int fd, StripeGroup *sgP, const ChDiskArgs &a, const NodeAddr *nodes, int nNodes, bool *updatedP)
{
  int *idx = nullptr, n = 0;
  Errno err = ParseDiskList(fd, sgP, a.all ? nullptr : a.diskText, &idx, &n);
  if (err != E_OK)
    return err;
  if (a.op == OpStart)
  {
    bool *opened = new (std::nothrow) bool[n > 0 ? n : 1]();
    err = opened == nullptr ? E_NOMEM : openForStart(fd, sgP, idx, n, opened);
    if (err == E_OK)
      err = fenceOpened(sgP, idx, n, opened);
    delete[] opened;
  }
  static const int statusOf[] = {Suspended, InUse, DiskStatusUnchanged, DiskStatusUnchanged};
  static const int availOf[] = {-1, -1, DiskUnavailable, DiskRecovering};
  if (err == E_OK)
  {
    err = changeDiskStates(sgP, n, idx, statusOf[a.op], availOf[a.op], ChgDiskOnlyInService);
    if (err != E_OK)
      (void)printErrnoMsg(fd, err, sgP);
    else
      *updatedP = true;
  }
  if (err == E_OK && a.op == OpStart)
    err = repairStarted(fd, sgP, idx, n, nodes, nNodes);
  if (err == E_OK && (a.op == OpStart || a.op == OpResume))
    panicAttention(fd, sgP);
  delete[] idx;
  return err;
}

Errno changeDiskStatesService(StripeGroup *sgP, int n, const int *idx, int status, int availability, int flags)
{
  return changeDiskStates(sgP, n, idx, status, availability, flags);
}

}  // namespace

const char *diskCmdProgName(const char *path)
{
  const char *slash = path != nullptr ? strrchr(path, '/') : nullptr;
  return slash != nullptr ? slash + 1 : path != nullptr ? path : "";
}

Errno ParseDiskList(int fd, StripeGroup *sgP, const char *names, int **indicesPP, int *countP)
{
  *indicesPP = nullptr;
  *countP = 0;
  const int slots = sgP->sgDesc.nDiskDataItems < MAX_DISKS_PER_SG ? sgP->sgDesc.nDiskDataItems : MAX_DISKS_PER_SG;
  if (names == nullptr)
  {
    int *idx = new (std::nothrow) int[slots > 0 ? slots : 1];
    if (idx == nullptr)
      return E_NOMEM;
    int n = 0;
    sgP->descMutex.acquire();
    for (int k = 0; k < slots; k++)
      if (sgP->sgDesc.diskDataPP[k] != nullptr && sgP->sgDesc.diskDataPP[k]->status != NotInUse)
        idx[n++] = k;
    sgP->descMutex.release();
    *indicesPP = idx;
    *countP = n;
    return E_OK;
  }
  if (countFields(names, ';') > MaxDiskNames)
  {
    (void)printCLEM(fd, CLEM_TOO_MANY_VALUES, "-d");
    return E_INVAL;
  }
  size_t len = strlen(names);
  char *copy = new (std::nothrow) char[len + 1];
  char **fields = new (std::nothrow) char *[MaxDiskNames];
  int *idx = new (std::nothrow) int[MaxDiskNames];
  Errno err = copy == nullptr || fields == nullptr || idx == nullptr ? E_NOMEM : E_OK;
  int n = 0;
  if (err == E_OK)
  {
    memcpy(copy, names, len + 1);
    n = parseList(copy, ';', MaxDiskNames, fields);
  }
  for (int i = 0; i < n; i++)
  {
    idx[i] = sgP->getDiskIndex(fields[i]);
    if (idx[i] < 0)
    {
      (void)printCLEM(fd, CLEM_BAD_DISK, fields[i]);
      err = E_INVAL;
      continue;
    }
    for (int j = 0; j < i; j++)
      if (idx[j] == idx[i])
      {
        (void)printCLEM(fd, CLEM_DISK_TWICE, fields[i]);
        err = E_INVAL;
      }
  }
  delete[] copy;
  delete[] fields;
  if (err != E_OK)
  {
    delete[] idx;
    return err;
  }
  *indicesPP = idx;
  *countP = n;
  return E_OK;
}

Errno chooseRepairNodes(int fd, StripeGroup *sgP, const char *choice, NodeAddr *nodes, int room, int *countP)
{
  *countP = 0;
  if (choice != nullptr && *choice == '\0')
  {
    (void)printCLEM(fd, CLEM_BAD_VALUE, choice, "-N");
    return E_INVAL;
  }
  // The node choice fills an array for every node of a cluster.
  if (room < PitMaxNodes)
    return E_INVAL;
  int which = PitListedNodes;
  if (choice == nullptr || strcmp(choice, "all") == 0)
    which = PitClusterNodes;
  else if (strcmp(choice, "mount") == 0)
    which = PitMountedNodes;
  return PIT_getNodes(sgP, which, countP, nodes, choice, fd);
}

void usageQXChangeDisk(int fd, const char *progPath)
{
  const char *b = diskCmdProgName(progPath);
  (void)eprintf(fd, MsgSet, 18,
                "Usage: %s Device {resume | start} -a [-N {all | mount | NodeName[,NodeName...]}]\n"
                "          or\n"
                "       %s Device {suspend | resume | stop | start | change}\n"
                "                       -d \"DiskDesc[;DiskDesc...]\"\n"
                "                       [-N | {all | mount | NodeName[,NodeName...]}]\n",
                b, b);
}

Errno runQXChangeDisk(int fd, StripeGroup *sgP, int argc, char **argv)
{
  const char *prog = argc > 0 ? argv[0] : "qxchdisk";
  Errno err = deviceArgsCheck(fd, sgP, argc, 0, usageQXChangeDisk, prog);
  if (err != E_OK)
    return err;
  ChDiskArgs a;
  err = parseArgs(fd, argc, argv, &a);
  if (err != E_OK)
    return err;
  NodeAddr *nodes = new (std::nothrow) NodeAddr[MaxNodesPerStripeGroup];
  if (nodes == nullptr)
    return E_NOMEM;
  int nNodes = 0;
  err = chooseRepairNodes(fd, sgP, a.nodeText, nodes, MaxNodesPerStripeGroup, &nNodes);
  if (err == E_INVAL)
    usageQXChangeDisk(fd, prog);
  if (err == E_OK && a.op != OpStop)
    err = getPermissionToRun(sgP, fd, RunReqQxchdisk);
  if (err != E_OK)
  {
    delete[] nodes;
    return err;
  }
  bool updated = false;
  if (a.op == OpChange)
    err = changeAttributes(fd, sgP, prog, a.diskText);
  else
    err = changeStates(fd, sgP, a, nodes, nNodes, &updated);
  freeFcvArray(sgP);
  if (a.op != OpStop)
    relPermissionToRun(sgP, fd, RunReqQxchdisk);
  if (updated && err != E_OK)
    (void)eprintf(fd, MsgSet, 336,
                  "Disk state was updated successfully, but a subsequent metadata\n"
                  "update could not be completed at this time.\n");
  delete[] nodes;
  return err;
}

void registerDiskCommands()
{
  setCmdHandler(CMD_CHANGE_DISK, daemonJobCmd<sgCmdHandler<runQXChangeDisk>>);
  setCmdHandler(CMD_RESTRIPE, daemonJobCmd<sgCmdHandler<runQXRestripeFS>>);
  setCmdHandler(CMD_FILE_ID, daemonJobCmd<sgCmdHandlerToolPid<runQXFileIDCmd>>);
  setCmdHandler(CMD_ADD_DISK, daemonJobCmd<sgCmdHandlerToolPid<runQXAddDisk>>);
  setCmdHandler(CMD_DEL_DISK, daemonJobCmd<sgCmdHandlerToolPid<runQXDelDisk>>);
  setCmdHandler(CMD_REPLACE_DISK, daemonJobCmd<sgCmdHandler<runQXReplaceDisk>>);
  sgMgrChangeDiskStatesP = changeDiskStatesService;
}
