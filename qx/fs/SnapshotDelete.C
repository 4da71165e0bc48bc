// The delete snapshot command (qxdelsnapshot, code 34) and the deletion
// it shares with a failed create: a state machine over the record's
// status (Valid or BeingEmptied, then BeingDeleted, then the record
// removed), each step written to the descriptor, so an interrupted
// deletion goes on from the status recorded.
//
// Emptying the snapshot hands the next older snapshot what it reads
// through this one (inode records and blocks) and frees the rest.  The
// manager's recovery finishes the deletions of records BeingAdded or
// BeingDeleted; a record BeingEmptied waits for the command.
#include <stdio.h>
#include <string.h>

#include <string>

#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/OptionChecks.h"
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/sgmgr/RunPermission.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/fs/DiskCmds.h"
#include "qx/fs/FSOpen.h"
#include "qx/fs/FilesetCommands.h"
#include "qx/fs/OpsEverywhere.h"
#include "qx/fs/SnapshotCreate.h"
#include "qx/fs/SnapshotDiscard.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/TriggerPoint.h"

TriggerPoint afterDeleteSnapshotStarted("afterDeleteSnapshotStarted", "Exit qxDelSnapshot after starting the delete");
TriggerPoint beforeSnapshotFilesDiscarded("beforeSnapshotFilesDiscarded",
                                          "Exit qxDelSnapshot BeingEmptied before its files are handed down");
TriggerPoint stopAfterDeleteSnapshotStarted("stopAfterDeleteSnapshotStarted",
                                            "Stop daemon in qxDelSnapshot after starting the delete");
// Where a daemon's death leaves a record BeingDeleted for the next manager
// recovery to finish: once every node let go of the snapshot.
TriggerPoint stopAfterSnapshotBeingDeleted("stopAfterSnapshotBeingDeleted",
                                           "Stop daemon in qxDelSnapshot once the record is BeingDeleted");
// Where a daemon's death leaves the record of a snapshot whose inode file
// is destroyed: the next manager recovery finds the file's root block
// still its own and only removes the record.
TriggerPoint stopAfterSnapshotFileDestroyed("stopAfterSnapshotFileDestroyed",
                                            "Stop daemon in qxDelSnapshot once the inode file is destroyed");

namespace {

const int MinDelFormatVersion = 700;

void delSnapshotUsage(int fd, const char *progPath)
{
  const char *prog = diskCmdProgName(progPath != nullptr ? progPath : "qxdelsnapshot");
  (void)eprintf(fd, SnapMsgSet, 14, "Usage: %s Device Directory\n", prog);
}

// One quiesced change of the record's status; with purge, the snapshot's cached fileset records are dropped meanwhile.
Errno quiescedStatus(int fd, StripeGroup *sgP, int32_t id, int qflags, int status, bool purge = false)
{
  Errno err = printedErr(fd, sgServices.quiesceOperationsEverywhere(sgP, id, qflags), sgP);
  if (err != E_OK)
    return err;
  Errno serr = printedErr(fd, sgP->setSnapItem(id, status, RepDiskAddr::nullRepDA, nullptr, -1), sgP);
  if (purge)
    (void)printedErr(fd, sgP->purgeFilesetFile(id), sgP);
  Errno rerr = printedErr(fd, sgServices.resumeOperationsEverywhere(sgP, id, qflags), sgP);
  return serr != E_OK ? serr : rerr;
}

// Phase A: the record BeingEmptied, then what it holds handed back.
Errno emptySnapshot(int fd, StripeGroup *sgP, int32_t id, int status)
{
  sgP->descMutex.acquire();
  const int qflags = sgP->getSnapDirLatestId(nullptr) == id ? QuiesceInvalSnapMount | QuiesceInvalSnapLatest
                                                            : QuiesceInvalSnapMount;
  sgP->descMutex.release();
  Errno err = quiescedStatus(fd, sgP, id, qflags, status == SnapValid ? SnapBeingEmptied : -1, true);
  if (err != E_OK)
    return err;
  if (fd >= 0)
    (void)cprintf(fd, SnapMsgSet, 34, "Deleting snapshot files...\n");
  // A snapshot whose inode file was lost (every replica on disks deleted
  // as lost) has nothing left to hand down or free through it: on to its
  // removal.  Any other failure to open it stops the deletion here, the
  // record BeingEmptied, since going on would lose what the older
  // snapshot reads through it; the command run again goes on.
  if (sgP->getSnapshotFileP(id, 1, &err) == nullptr)
  {
    if (err != E_DATA_LOST)
      return printedErr(fd, err != E_OK ? err : E_LLFILE_NOT_OPEN, sgP);
    if (fd >= 0)
      (void)cprintf(fd, -1, -1,
                    "The metadata of snapshot Id %d has been lost: the blocks only it held stay allocated until an "
                    "offline check frees them.\n",
                    id);
    return E_OK;
  }
  // The blocks of the snapshot's fileset metadata file that the older
  // snapshot reads through it go there (past one being emptied too), the
  // rest is freed with the file.  A failure stops the deletion here, the
  // record BeingEmptied: going on would free blocks the older snapshot
  // still reads, and the command run again hands them down.
  int beingDeleted = 0;
  int32_t older = sgP->getPrevSnapshotId(id, &beingDeleted);
  if (older != -1 && beingDeleted != 0)
    older = sgP->getPrevSnapshotId(older, &beingDeleted);
  err = printedErr(fd, sgP->destroyFilesetFile(id, older), sgP);
  if (err != E_OK)
    return err;
  if (beforeSnapshotFilesDiscarded.goesOff())
    return 4;
  // The copies give their blocks to the older snapshot or back.
  err = discardSnapshotFiles(sgP, id);
  if (err != E_OK)
    return printedErr(fd, err, sgP);
  if (afterDeleteSnapshotStarted.goesOff())
    return 4;
  if (stopAfterDeleteSnapshotStarted.goesOff())
    stopAfterDeleteSnapshotStarted.abort(__FILE__, __LINE__);
  return E_OK;
}

// Phase B: every node has let go of the snapshot.
Errno dropSnapshot(int fd, StripeGroup *sgP, int32_t id)
{
  Errno err = quiescedStatus(fd, sgP, id, QuiesceInvalSnapMount, SnapBeingDeleted);
  if (err != E_OK)
    return err;
  if (stopAfterSnapshotBeingDeleted.goesOff())
    stopAfterSnapshotBeingDeleted.abort(__FILE__, __LINE__);
  // This node's own operations once more, with the record BeingDeleted.
  err = printedErr(fd, quiesceOperationsHere(sgP, id, 0), sgP);
  if (err == E_OK)
    err = printedErr(fd, resumeOperationsHere(sgP, id, 0), sgP);
  return err;
}

// Phase C: the inode file and the record go, then the file's root block.
// The destroy keeps the root, which holds the file's deleted inode: a
// death before the record is gone leaves the next recovery a file it
// opens again with nothing left to free, and the root is freed once
// nothing names it.  A death between the two leaves only the root, to the
// offline check, never a block freed twice.
Errno removeSnapshot(int fd, StripeGroup *sgP, int32_t id, const char *name, const RepDiskAddr &inodeDA)
{
  // A lost inode file counts as a broken address: nothing to destroy.
  const bool hasFile = !inodeDA.isNULL() && !inodeDA.chkBroken(sgP);
  if (hasFile)
  {
    Errno err = printedErr(fd, dropSnapshotOpenFiles(sgP, id), sgP);
    if (err == E_OK)
      err = printedErr(fd, sgP->deleteSnapshotFile(id), sgP);
    if (err != E_OK)
      return err;
    if (stopAfterSnapshotFileDestroyed.goesOff())
      stopAfterSnapshotFileDestroyed.abort(__FILE__, __LINE__);
  }
  Errno err = sgP->delSnapItem(id, 0);
  if (err != E_OK)
  {
    if (fd >= 0)
      (void)eprintf(fd, SnapMsgSet, 190, "Unable to delete snapshot %s from file system %s, rc=%d\n", name,
                    sgP->getName(), err);
    return err;
  }
  return hasFile ? printedErr(fd, freeSnapshotInodeFileRoot(sgP, inodeDA), sgP) : E_OK;
}

}  // namespace

Errno delSnapshot(int fd, StripeGroup *sgP, int32_t id, int status, const char *name, const RepDiskAddr &inodeDA)
{
  Errno err = E_OK;
  switch (status)
  {
    case SnapValid:
    case SnapBeingEmptied:
      err = emptySnapshot(fd, sgP, id, status);
      [[fallthrough]];
    case SnapBeingDeleted:
      if (err == E_OK)
        err = dropSnapshot(fd, sgP, id);
      [[fallthrough]];
    case SnapBeingAdded:
      if (err == E_OK)
        err = removeSnapshot(fd, sgP, id, name, inodeDA);
      return err;
    default:
      // The status comes from the descriptor as read: one no deletion
      // starts from is refused.
      if (fd >= 0)
        (void)eprintf(fd, -1, -1, "Snapshot %s has status %d, from which it cannot be deleted.\n", name, status);
      return E_INVAL;
  }
}

namespace {

Errno deleteNamed(int fd, StripeGroup *sgP, const char *name)
{
  Errno err = printedErr(fd, PVXOpenFS(sgP, OpenForMgmnt, 0, fd), sgP);
  if (err != E_OK)
    return err;
  SGSnapInfo info;
  const int32_t id = sgP->getSnapIdViaName(name);
  err = id == -1 ? E_NOENT : sgP->getSnapItemViaId(id, &info);
  if (err != E_OK)
  {
    (void)eprintf(fd, SnapMsgSet, 198, "File system %s does not contain snapshot %s, err = %d\n", sgP->getName(),
                  name, err);
    return err;
  }
  sgP->setSnapExec(id, 1);
  int32_t unused = -1;
  if (info.snapStatus == SnapRestoring)
  {
    err = 312;
    (void)eprintf(fd, SnapMsgSet, 199, "Cannot delete snapshot %s which is %s, err = %d\n", name, "Restoring", err);
  }
  else
    err = checkForConflict(fd, sgP, id, SnapOpDelete, &unused);
  if (err == E_OK)
    err = delSnapshot(fd, sgP, id, info.snapStatus, name, info.snapInodeDA);
  // The filesets kept as deleted for this snapshot alone go with it.
  if (err == E_OK)
    PurgeDeletedFilesets(sgP);
  // A record left behind shows what it needs (a removed one has no mark).
  sgP->setSnapExec(id, 0);
  return err;
}

}  // namespace

Errno PVXCompleteDeleteSnapItems(int, StripeGroup *sgP)
{
  // Records are removed as the loop goes: the count is read again on
  // each pass, and an index that moved past the end ends it.
  for (int i = 0;; i++)
  {
    SGSnapInfo info;
    if (sgP->getSnapItemViaIndex(i, &info) != E_OK)
      break;
    // A record a snapshot command is working on is that command's to
    // finish or remove: the recovery may run beside the command whose
    // open started it.
    if ((info.snapStatus != SnapBeingAdded && info.snapStatus != SnapBeingDeleted) || info.snapExec != 0)
      continue;
    const std::string name = info.snapDirNameP != nullptr ? info.snapDirNameP : "(NULL)";
    consprintf(stdout, CatGets(SnapMsgSet, 33, "Snapshot %s is being deleted before %s is mounted.\n"), name.c_str(),
               sgP->getName());
    Errno err = delSnapshot(-1, sgP, info.snapId, info.snapStatus, name.c_str(), info.snapInodeDA);
    if (err == E_OK)
      PurgeDeletedFilesets(sgP);
    if (err != E_OK)
    {
      consprintf(stdout, CatGets(SnapMsgSet, 211, "Error deleting snapshot %s in file system %s, err %d\n"),
                 name.c_str(), sgP->getName(), err);
      consprintf(stdout, "%s\n", strerror(KovaToSystemErrno(err)));
      continue;
    }
    // The record went: the next one moved to this index.
    i--;
  }
  return E_OK;
}

Errno runQXDelSnapshot(int fd, StripeGroup *sgP, int argc, char **argv)
{
  const char *prog = argc > 0 ? argv[0] : nullptr;
  Errno err = deviceArgsCheck(fd, sgP, argc, 3, delSnapshotUsage, prog);
  if (err != E_OK)
    return err;
  if (argc > 3)
  {
    (void)printCLEM(fd, CLEM_TOO_MANY_ARGS);
    delSnapshotUsage(fd, prog);
    return E_INVAL;
  }
  err = snapshotCommandAllowed(fd, sgP, MinDelFormatVersion);
  if (err != E_OK)
    return err;
  if ((err = getPermissionToRun(sgP, fd, RunReqSnapshot)) != E_OK)
    return err;
  err = deleteNamed(fd, sgP, argv[2]);
  (void)cprintf(fd, SnapMsgSet, 35, "Delete snapshot %s complete, err = %d\n", argv[2], err);
  relPermissionToRun(sgP, fd, RunReqSnapshot);
  return err;
}
