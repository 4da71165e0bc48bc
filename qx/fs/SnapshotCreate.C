#include "qx/fs/SnapshotCreate.h"

#include <string.h>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/OptionChecks.h"
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/sgmgr/RunPermission.h"
#include "qx/cfgmgr/sgmgr/SGMgrLayerCalls.h"
#include "qx/fs/DaemonJobCmd.h"
#include "qx/fs/DiskCmds.h"
#include "qx/fs/FSOpen.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/FsCtlCmd.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpsEverywhere.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/fs/metadata/SnapInodeBlock.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/TriggerPoint.h"

TriggerPoint afterCreateSnapshotStarted("afterCreateSnapshotStarted", "Exit qxCrSnapshot after starting the create");

namespace {

const int MinSnapFormatVersion = 700;
const int FilesetSnapFormatVersion = 1000;
const size_t MaxSnapNameLen = 255;
const Errno NoInodeFile = 228;
const Errno SnapTableFull = 34;

void crSnapshotUsage(int fd, const char *progPath)
{
  const char *prog = diskCmdProgName(progPath != nullptr ? progPath : "qxcrsnapshot");
  (void)eprintf(fd, SnapMsgSet, 12, "Usage: %s Device Directory\n", prog);
}

const char *nameOrNull(const char *s)
{
  return s != nullptr ? s : "(NULL)";
}

Errno writeSnapInodeFile(StripeGroup *sgP, LLOpenFile *activeP, int32_t snapId, Buffer *bufP, RepDiskAddr *daP)
{
  Errno err = E_OK;
  LLOpenFile *fileP = new LLOpenFile(sgP, &err);
  if (fileP == nullptr)
    return E_NOMEM;
  const Inode *activeInodeP = activeP->inodeP;
  if (err == E_OK)
    err = fileP->create(0, snapId, activeP->baseAllocP, activeP->subblocksPerFileBlock,
                        activeInodeP->currentDataReplicas, activeP->maxDataReplicas,
                        static_cast<int>(IB_indirectionLevel.get(activeInodeP->statusLevel)), -1);
  if (err == E_OK)
    err = fileP->append(bufP, daP);
  if (err == E_OK)
  {
    fileP->inodeP->fileSize.set(activeInodeP->fileSize.get());
    err = fileP->sync();
  }
  delete fileP;
  return err;
}

}  // namespace

Errno mkSnapInodeFile(StripeGroup *sgP, int32_t snapId, RepDiskAddr *daP)
{
  daP->setNULL();
  LLOpenFile *activeP = sgP->getSnapshotFileP(0, 0, nullptr);
  if (activeP == nullptr || activeP->inodeP == nullptr || activeP->recordsPerBlock <= 0)
    return NoInodeFile;
  const int blockBytes = activeP->dataBytesPerFileBlock;
  Buffer *bufP = newBuffer(blockBytes, btMetadata, 0, nullptr, 0, 0);
  if (bufP == nullptr)
    return E_NOMEM;
  Errno err = activeP->readBlock(0, bufP, LLRB_READLOCK | LLRB_VALIDATE, nullptr, nullptr);
  if (err == E_OK)
  {
    makeInodesDitto(sgP, activeP, 0, dataOf(bufP));
    err = writeSnapInodeFile(sgP, activeP, snapId, bufP, daP);
  }
  delete bufP;
  return err;
}

Errno snapshotCommandAllowed(int fd, StripeGroup *sgP, int minFormatVersion)
{
  Errno err = E_OK;
  if (!sgP->managedHere())
    err = E_NOT_MANAGER;
  else if (sgP->isPanicked())
    err = E_PANIC;
  else if (sgP->sgDesc.curFmtVersion < minFormatVersion)
    err = 236;
  if (err != E_OK && fd >= 0)
    (void)printErrnoMsg(fd, err, sgP);
  return err;
}

Errno syncQuiesceSync(int fd, StripeGroup *sgP, int32_t snapId, int flags, bool *quiescedP)
{
  (void)cprintf(fd, SnapMsgSet, 27, "Writing dirty data to disk\n");
  Errno err = sgServices.syncFsEverywhere(sgP, 1);
  if (err != E_OK)
  {
    (void)eprintf(fd, SnapMsgSet, 194, "Unable to sync all nodes, rc=%d\n", err);
    return err;
  }
  (void)cprintf(fd, SnapMsgSet, 26, "Quiescing all file system operations\n");
  *quiescedP = true;
  err = sgServices.quiesceOperationsEverywhere(sgP, snapId, flags);
  if (err != E_OK)
  {
    (void)eprintf(fd, SnapMsgSet, 192, "Unable to quiesce all nodes, rc=%d\n", err);
    return err;
  }
  (void)cprintf(fd, SnapMsgSet, 28, "Writing dirty data to disk again\n");
  err = sgServices.syncFsEverywhere(sgP, 0);
  if (err != E_OK)
    (void)eprintf(fd, SnapMsgSet, 194, "Unable to sync all nodes, rc=%d\n", err);
  return err;
}

Errno checkForConflict(int fd, StripeGroup *sgP, int32_t skipId, int op, int32_t *restoringIdP)
{
  if (op == SnapOpRestore)
    *restoringIdP = -1;
  for (int i = 0;; i++)
  {
    SGSnapInfo info;
    Errno err = sgP->getSnapItemViaIndex(i, &info);
    if (err == E_NOENT)
      return E_OK;
    if (err != E_OK)
      return err;
    if (info.snapId == skipId)
      continue;
    const char *name = nameOrNull(info.snapDirNameP);
    const int st = info.snapStatus;
    if (op == SnapOpCreate && st == SnapBeingAdded)
    {
      (void)eprintf(fd, SnapMsgSet, 212,
                    "Previous snapshot %s is not valid and must be deleted before a new snapshot may be created.\n",
                    name);
      return 313;
    }
    if (op == SnapOpCreate && st == SnapRestoring)
    {
      (void)eprintf(fd, SnapMsgSet, 213,
                    "Previous snapshot %s must be restored before a new snapshot may be created.\n", name);
      return 312;
    }
    if (op == SnapOpDelete && (st == SnapBeingAdded || st == SnapBeingEmptied || st == SnapBeingDeleted))
    {
      (void)eprintf(fd, SnapMsgSet, 214,
                    "Previous snapshot %s is not valid and must be deleted before another snapshot may be deleted.\n",
                    name);
      return 313;
    }
    if (op == SnapOpRestore && st == SnapBeingAdded)
    {
      (void)eprintf(fd, SnapMsgSet, 215,
                    "Previous snapshot %s is not valid and must be deleted before another snapshot may be restored.\n",
                    name);
      return 313;
    }
    if (op == SnapOpRestore && st == SnapRestoring)
    {
      if (*restoringIdP != -1)
      {
        (void)eprintf(fd, SnapMsgSet, 216, "More than one snapshot is marked for restore.\n");
        return 312;
      }
      *restoringIdP = info.snapId;
    }
  }
}

namespace {

// Sync, quiesce, sync, the inode file, the record valid; *insertedP stays
// set while the record is still half-made, *quiescedP from the quiesce on.
Errno makeSnapshot(int fd, StripeGroup *sgP, int32_t id, int qflags, RepDiskAddr *inodeDAP, bool *insertedP,
                   bool *quiescedP)
{
  Errno err = syncQuiesceSync(fd, sgP, id, qflags, quiescedP);
  if (err != E_OK)
    return err;
  err = mkSnapInodeFile(sgP, id, inodeDAP);
  if (err == E_OK)
    err = sgP->setSnapItem(id, -1, *inodeDAP, nullptr, -1);
  if (err == E_OK && sgP->getSnapshotFileP(id, 1, &err) == nullptr && err == E_OK)
    err = NoInodeFile;
  if (err != E_OK)
    return printedErr(fd, err, sgP);
  // The record stays half-made, the nodes are resumed.
  if (afterCreateSnapshotStarted.goesOff())
  {
    *insertedP = false;
    return E_OK;
  }
  (void)cprintf(fd, SnapMsgSet, 29, "Creating snapshot.\n");
  err = printedErr(fd, sgP->setSnapItem(id, SnapValid, RepDiskAddr::nullRepDA, nullptr, -1), sgP);
  if (err == E_OK)
  {
    *insertedP = false;
    (void)cprintf(fd, SnapMsgSet, 30, "Resuming operations.\n");
  }
  return err;
}

Errno createSnapshot(int fd, StripeGroup *sgP, const char *name)
{
  sgP->descMutex.acquire();
  const int n = sgP->sgDesc.nSGSnapItems;
  const int limit = sgP->sgDesc.maxSGSnapItems;
  const bool restoreStarted = (sgP->sgDesc.resIdFlags & 0x10) != 0;
  const bool latestNamed = sgP->sgDesc.snapDirLatestP != nullptr && sgP->sgDesc.snapDirLatestP[0] != '\0';
  sgP->descMutex.release();
  if (n >= limit)
  {
    (void)eprintf(fd, SnapMsgSet, 188,
                  "Cannot create a new snapshot until an existing one is deleted.\n"
                  "File system \"%s\" has a limit of %d online snapshots.\n",
                  sgP->getName(), limit);
    return SnapTableFull;
  }
  int32_t unused = -1;
  Errno err = checkForConflict(fd, sgP, -1, SnapOpCreate, &unused);
  if (err != E_OK)
    return err;
  if (restoreStarted)
  {
    (void)eprintf(fd, SnapMsgSet, 217, "Offline snapshot being restored.\n");
    return 312;
  }
  if ((err = printedErr(fd, PVXOpenFS(sgP, OpenForMgmnt, 0, fd), sgP)) != E_OK)
    return err;
  int32_t id = -1;
  err = sgP->addSnapItem(name, &id);
  if (err != E_OK)
  {
    (void)printErrnoMsg(fd, err, sgP);
    if (err == E_EXIST)
      (void)eprintf(fd, SnapMsgSet, 189, "Snapshot directory %s already exists.\n", name);
    return err;
  }
  sgP->setSnapExec(id, 1);
  bool inserted = true, quiesced = false;
  RepDiskAddr inodeDA = RepDiskAddr::nullRepDA;
  const int qflags = latestNamed ? QuiesceInvalSnapLatest : 0;
  err = makeSnapshot(fd, sgP, id, qflags, &inodeDA, &inserted, &quiesced);
  if (quiesced)
  {
    Errno rerr = sgServices.resumeOperationsEverywhere(sgP, id, qflags);
    if (rerr != E_OK)
    {
      (void)eprintf(fd, SnapMsgSet, 193, "Unable to resume all nodes, rc=%d\n", rerr);
      if (err == E_OK)
        err = rerr;
    }
  }
  if (err != E_OK && inserted && !sgP->isPanicked())
    (void)delSnapshot(fd, sgP, id, SnapBeingAdded, name, inodeDA);
  // A record the removal could not take shows that it needs deleting.
  sgP->setSnapExec(id, 0);
  return err;
}

bool badName(const char *name)
{
  return strnlen(name, MaxSnapNameLen + 1) > MaxSnapNameLen || strchr(name, '/') != nullptr;
}

// The checks before the run permission: 0 or the printed refusal.
Errno createAllowed(int fd, StripeGroup *sgP, int argc, char **argv)
{
  const char *prog = argc > 0 ? argv[0] : nullptr;
  Errno err = deviceArgsCheck(fd, sgP, argc, 3, crSnapshotUsage, prog);
  if (err != E_OK)
    return err;
  if (badName(argv[2]))
    return printedErr(fd, E_INVAL, sgP);
  if (argc > 3)
  {
    (void)printCLEM(fd, CLEM_TOO_MANY_ARGS);
    crSnapshotUsage(fd, prog);
    return E_INVAL;
  }
  err = snapshotCommandAllowed(fd, sgP, MinSnapFormatVersion);
  // Snapshots kept with their filesets' records have no creation path here.
  if (err == E_OK && sgP->sgDesc.curFmtVersion >= FilesetSnapFormatVersion)
    err = printedErr(fd, KovaNotSupported(), sgP);
  return err;
}

}  // namespace

Errno runQXCrSnapshot(int fd, StripeGroup *sgP, int argc, char **argv)
{
  Errno err = createAllowed(fd, sgP, argc, argv);
  if (err != E_OK)
    return err;
  if ((err = getPermissionToRun(sgP, fd, RunReqSnapshot)) != E_OK)
  {
    (void)eprintf(fd, SnapMsgSet, 191, "Unable to get permission to create snapshot, rc=%d\n", err);
    return err;
  }
  if (sgP->sgDesc.EnableDmapi != 0)
  {
    (void)eprintf(fd, SnapMsgSet, 122, "Cannot create a snapshot in a DMAPI-enabled file system, rc=%d\n", 109);
    err = 109;
  }
  else
    err = createSnapshot(fd, sgP, argv[2]);
  relPermissionToRun(sgP, fd, RunReqSnapshot);
  return err;
}

void registerSnapshotCommands()
{
  installOpsEverywhere();
  sgServices.fsInodeFile = [](StripeGroup *sgP) -> LLOpenFile * {
    return sgP->fsP.get() != nullptr ? sgP->fsP->inodeFileP : nullptr;
  };
  setCmdHandler(33, daemonJobCmd<sgCmdHandler<runQXCrSnapshot>>);
  setCmdHandler(41, daemonJobCmd<sgCmdHandler<runQXSnapDir>>);
  setCmdHandler(40, daemonJobCmd<sgCmdHandler<runQXSnapLatest>>);
  setCmdHandler(34, daemonJobCmd<sgCmdHandler<runQXDelSnapshot>>);
  setCmdHandler(36, daemonJobCmd<sgCmdHandler<runQXLsSnapshot>>);
  registerFsCtlCommand();
  sgMgrLayerCalls.completeDeleteSnapItems = PVXCompleteDeleteSnapItems;
}
