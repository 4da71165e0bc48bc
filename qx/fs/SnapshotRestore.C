// The restore snapshot command (see SnapshotRestore.h).
#include "qx/fs/SnapshotRestore.h"

#include <string.h>

#include <string>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/OptionChecks.h"
#include "qx/cfgmgr/sgmgr/RunPermission.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/fs/CreateMix.h"
#include "qx/fs/DaemonJobCmd.h"
#include "qx/fs/DiskCmds.h"
#include "qx/fs/FSOpen.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpsEverywhere.h"
#include "qx/fs/SnapshotCreate.h"
#include "qx/fs/metadata/FileAttrRecord.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/MultiThreadWork.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"

TriggerPoint afterRestoreSnapshotStarted("afterRestoreSnapshotStarted", "Exit qxResSnapshot after starting the restore");
TriggerPoint stopAfterRestoreSnapshotStarted("stopAfterRestoreSnapshotStarted",
                                             "stop daemon in qxResSnapshot after starting the restored");
TriggerPoint beforeRestoreSnapshotEnded("beforeRestoreSnapshotEnded", "Exit qxResSnapshot before ending the restore");
TriggerPoint stopBeforeRestoreSnapshotEnded("stopBeforeRestoreSnapshotEnded",
                                            "stop daemon in qxResSnapshot before ending the restored");
// Fails every inode the restore would change (a file of the snapshot's
// or of the active file system), so that a test sees the restore with
// "-c" go on past each.
TriggerPoint restoreInodeFails("restoreInodeFails", "Fail each inode qxResSnapshot restores");

namespace {

const int MinResFormatVersion = 700;
const Errno E_NO_RESTORE_INODE_FILE = 228;
const Errno E_INODE_FILES_DIFFER = 214;
const Errno E_RESTORE_MOUNTED = 16;
const uint32_t RestoreStartedFlag = 0x10;
const uint32_t RestoreCleanFlag = 0x100;
const ThreadName RestoreSnapshotWorkerThread = 260;  // "Restore snapshot worker"
const int RestoreThreads = 4;

void resSnapshotUsage(int fd, const char *progPath)
{
  const char *prog = diskCmdProgName(progPath != nullptr ? progPath : "qxressnapshot");
  (void)eprintf(fd, SnapMsgSet, 17, "Usage: %s Device Directory [-c]\n", prog);
}

struct InodeFiles
{
  LLOpenFile *snapP = nullptr, *activeP = nullptr;
};

Errno openInodeFiles(StripeGroup *sgP, int32_t id, InodeFiles *fP)
{
  Errno err = E_OK;
  fP->snapP = sgP->getSnapshotFileP(id, 1, &err);
  if (fP->snapP != nullptr)
    fP->activeP = sgP->getSnapshotFileP(0, 1, &err);
  if (fP->snapP == nullptr || fP->activeP == nullptr)
    return err != E_OK ? err : E_NO_RESTORE_INODE_FILE;
  return E_OK;
}

// The active file of inode n destroyed when it is a user file.
Errno destroyInode(StripeGroup *sgP, int32_t n, uint32_t gen)
{
  kova_iattr r;
  memset(&r, 0, sizeof r);
  r.ia_recversion = IATTR_RECVERSION;
  r.ia_reclength = IATTR_RECLEN;
  r.ia_inode = static_cast<uint32_t>(n);
  r.ia_generation = gen;
  return PVXCreateInode(sgP, CI_DIFFERENT, INODE_DELETED, &r, nullptr, 1);
}

const Inode *inodeAt(Buffer *bufP, const LLOpenFile *fileP, int64_t r)
{
  return reinterpret_cast<const Inode *>(dataOf(bufP) + r * fileP->recordSize);
}

class resSnapshotWork : public MultiThreadWork
{
 public:
  resSnapshotWork(StripeGroup *sgP, int fd, int32_t id, const InodeFiles &files, bool goOn)
    : MultiThreadWork(sgP, fd), fd(fd), snapId(id), files(files), continueOnError(goOn)
  {
  }

 protected:
  Errno doOneStep(int step) override;

 public:
  // With continue-on-error: the first error of a step, which the work
  // went on past (0 when none).
  Errno firstStepError() const { return __atomic_load_n(&firstErr, __ATOMIC_ACQUIRE); }

 private:
  // The step of inode-file block `step`.
  Errno restoreBlock(int step);
  // One inode of a copied block: s its snapshot copy, a its active one.
  Errno restoreInode(int32_t n, const Inode *s, const Inode *a);
  // Every user file of a block the snapshot's inode file does not reach.
  Errno destroyBlock(int64_t first);
  Errno reported(int32_t n, Errno err, Errno *firstP);

  int fd;
  int32_t snapId;
  InodeFiles files;
  bool continueOnError;
  Errno firstErr = E_OK;
};

Errno resSnapshotWork::reported(int32_t n, Errno err, Errno *firstP)
{
  if (err == E_OK)
    return E_OK;
  // The error text is asked of the tool: one worker at a time.
  beginStepOutput();
  (void)eprintf(fd, SnapMsgSet, 210, "Error restoring inode %d, err %d\n", n, err);
  (void)printErrnoMsg(fd, err, getStripeGroup());
  endStepOutput();
  if (*firstP == E_OK)
    *firstP = err;
  return continueOnError ? E_OK : err;
}

Errno resSnapshotWork::restoreInode(int32_t n, const Inode *s, const Inode *a)
{
  StripeGroup *sgP = getStripeGroup();
  // The snapshot's quota files are rebuilt from it as its user files are
  // (the descriptor then takes their numbers).  Its extended-attribute
  // file and the other metadata files are not rebuilt here.
  if (sgP->isSnapQuotaFile(n, snapId) && IB_status.get(s->statusLevel) != INODE_DELETED)
    return PVXRestoreSnapshotFile(sgP, FileUID::anyGeneration(n, snapId, static_cast<int32_t>(s->filesetId.get())));
  if (sgP->isMetadataFileNumber(static_cast<uint32_t>(n), 0) ||
      sgP->isMetadataFileNumber(static_cast<uint32_t>(n), snapId))
    return E_OK;
  if ((IB_status.get(s->statusLevel) == INODE_USERFILE || IB_status.get(a->statusLevel) == INODE_USERFILE) &&
      restoreInodeFails.goesOffStanding())
    return E_IO;
  if (IB_status.get(s->statusLevel) == INODE_USERFILE)
  {
    const FileUID id = FileUID::anyGeneration(n, snapId, static_cast<int32_t>(s->filesetId.get()));
    return PVXRestoreSnapshotFile(sgP, id);
  }
  if (IB_status.get(a->statusLevel) == INODE_USERFILE)
    return destroyInode(sgP, n, a->generation.get());
  return E_OK;
}

Errno resSnapshotWork::destroyBlock(int64_t first)
{
  StripeGroup *sgP = getStripeGroup();
  Errno firstErr = E_OK, err = E_OK;
  for (int64_t n = first; err == E_OK && n < first + files.activeP->recordsPerBlock && n < sgP->sgDesc.nInodes; n++)
    if (!sgP->isMetadataFileNumber(static_cast<uint32_t>(n), 0))
      err = reported(static_cast<int32_t>(n), destroyInode(sgP, static_cast<int32_t>(n), 0xFFFFFFFFu), &firstErr);
  return err != E_OK ? err : firstErr;
}

// Without continue-on-error a failed step ends the work.  With it the
// other blocks go on, each inode of theirs reported as it fails, and the
// first error is the work's result: the work driver would stop at it.
Errno resSnapshotWork::doOneStep(int step)
{
  Errno err = restoreBlock(step);
  if (err == E_OK || !continueOnError)
    return err;
  Errno none = E_OK;
  (void)__atomic_compare_exchange_n(&firstErr, &none, err, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  return E_OK;
}

Errno resSnapshotWork::restoreBlock(int step)
{
  const int64_t b = step;
  const int64_t perBlock = files.snapP->recordsPerBlock;
  const int64_t first = b * perBlock;
  // Inodes made after the snapshot, past the end of its inode file.
  if (b >= files.snapP->nBlocks())
    return destroyBlock(first);
  Errno err = files.snapP->wasBlockCopied(b);
  if (err == E_HOLE)
    return E_OK;
  if (err != E_OK)
    return err;
  const int bytes = files.activeP->dataBytesPerFileBlock;
  Buffer *sBufP = newBuffer(bytes, btMetadata, 0, nullptr, 0, 0);
  Buffer *aBufP = newBuffer(bytes, btMetadata, 0, nullptr, 0, 0);
  if (sBufP == nullptr || aBufP == nullptr)
    err = E_NOMEM;
  if (err == E_OK)
    err = files.snapP->readBlock(b, sBufP, LLRB_READLOCK | LLRB_VALIDATE, nullptr, nullptr);
  if (err == E_OK)
    err = files.activeP->readBlock(b, aBufP, LLRB_READLOCK | LLRB_VALIDATE, nullptr, nullptr);
  Errno firstErr = E_OK;
  for (int64_t r = 0; err == E_OK && r < perBlock && first + r < getStripeGroup()->sgDesc.nInodes; r++)
  {
    const int32_t n = static_cast<int32_t>(first + r);
    err = reported(n, restoreInode(n, inodeAt(sBufP, files.snapP, r), inodeAt(aBufP, files.activeP, r)), &firstErr);
  }
  delete sBufP;
  delete aBufP;
  TRACE_X(TRACE_fs, 1, 0x7B140062, "resSnapshotWork: snap %d block %lld err %d first %d\n", snapId,
          static_cast<long long>(b), err, firstErr);
  return err != E_OK ? err : firstErr;
}

// The descriptor takes the snapshot's quota and extended-attribute files.
Errno takeSnapshotFiles(StripeGroup *sgP, const SGSnapInfo &info)
{
  sgP->descMutex.acquire();
  StripeGroupDesc &d = sgP->sgDesc;
  const bool differ = d.userQFInode != info.snapUserQFInode || d.groupQFInode != info.snapGroupQFInode ||
                      d.filesetQFInode != info.snapFilesetQFInode || d.xAttrFileInode != info.snapXAttrFileInode;
  Errno err = E_OK;
  if (differ)
  {
    d.userQFInode = info.snapUserQFInode;
    d.groupQFInode = info.snapGroupQFInode;
    d.filesetQFInode = info.snapFilesetQFInode;
    d.xAttrFileInode = info.snapXAttrFileInode;
    err = sgServices.writeSGDescAndBcast(sgP, 0);
  }
  sgP->descMutex.release();
  return err;
}

// The restore's end in the descriptor's flags and identity (written with
// the record made valid).
void markRestored(StripeGroup *sgP, const SGSnapInfo &info)
{
  sgP->descMutex.acquire();
  StripeGroupDesc &d = sgP->sgDesc;
  d.resIdFlags = (d.resIdFlags & ~RestoreStartedFlag) | RestoreCleanFlag;
  memcpy(d.resIdSnapId, info.resIdSnapId, sizeof d.resIdSnapId);
  d.resIdStripeId = info.resIdStripeId;
  memcpy(d.resIdTime, info.snapTime, sizeof d.resIdTime);
  sgP->descMutex.release();
}

}  // namespace

Errno restoreSnapshot(int fd, StripeGroup *sgP, int32_t id, const char *name, bool continueOnError)
{
  LOGASSERT_TEXT(sgP->getSnapStatus(id) == SnapRestoring, "snapStatus == SnapRestoring");
  InodeFiles files;
  SGSnapInfo info;
  Errno err = openInodeFiles(sgP, id, &files);
  if (err == E_OK)
    err = sgP->getSnapItemViaId(id, &info);
  if (err != E_OK)
    return printedErr(fd, err, sgP);
  if (files.activeP->nBlocks() < files.snapP->nBlocks())
    return printedErr(fd, E_INODE_FILES_DIFFER, sgP);
  (void)cprintf(fd, SnapMsgSet, 31, "Restoring snapshot files...\n");
  resSnapshotWork work(sgP, fd, id, files, continueOnError);
  work.init(0, static_cast<int>(files.activeP->nBlocks()), 0);
  Errno workErr = work.doit(RestoreThreads, RestoreSnapshotWorkerThread);
  if (workErr == E_OK)
    workErr = work.firstStepError();
  if (workErr != E_OK)
  {
    (void)printErrnoMsg(fd, workErr, sgP);
    if (!continueOnError)
      return workErr;
  }
  TRACE_X(TRACE_fs, 1, 0x7B140063, "restoreSnapshot: snap %d %s work err %d\n", id, name, workErr);
  if (afterRestoreSnapshotStarted.goesOff())
    return 4;
  if (stopAfterRestoreSnapshotStarted.goesOff())
    stopAfterRestoreSnapshotStarted.abort(__FILE__, __LINE__);
  if ((err = takeSnapshotFiles(sgP, info)) != E_OK)
    return printedErr(fd, err, sgP);
  if (sgP->sgDesc.curFmtVersion >= 902 && (err = restoreSnapshotFilesets(sgP, id)) != E_OK)
    return printedErr(fd, err, sgP);
  markRestored(sgP, info);
  if (beforeRestoreSnapshotEnded.goesOff())
    return 4;
  if (stopBeforeRestoreSnapshotEnded.goesOff())
    stopBeforeRestoreSnapshotEnded.abort(__FILE__, __LINE__);
  err = printedErr(fd, sgP->setSnapItem(id, SnapValid, RepDiskAddr::nullRepDA, nullptr, -1), sgP);
  return err != E_OK ? err : workErr;
}

namespace {

// 0 when no node mounts the file system, else message 201 and 16.  This
// node's own entry of an open for management (no mount bit) is not a
// mount: the restore itself opens the file system that way.
Errno refuseWhenMounted(int fd, StripeGroup *sgP)
{
  SGMgrData *mgrP = SGMgrData::of(sgP);
  if (mgrP == nullptr)
    return E_OK;
  int mounting = 0, inUse = 0;
  mgrP->mountListMutex.acquire();
  for (int i = 0; i < mgrP->mounts.count; i++)
  {
    const NodeEntry &e = mgrP->mounts.entries.get()[i];
    const bool mounted = (e.value & MountedBits) != 0;
    if (mounted)
      mounting++;
    if (mounted || e.addr != sgP->myAddr)
      inUse++;
  }
  mgrP->mountListMutex.release();
  if (inUse == 0)
    return E_OK;
  (void)eprintf(fd, SnapMsgSet, 201,
                "Cannot restore snapshot. \"%s\" is mounted on %d node(s) and in use on %d node(s).\n",
                sgP->getName(), mounting, inUse);
  return E_RESTORE_MOUNTED;
}

// Advice when the snapshot's quota files and the active file system's
// differ; the restore goes on.
void quotaAdvice(int fd, StripeGroup *sgP, const SGSnapInfo &info, const char *name)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  if (d.userQFInode == info.snapUserQFInode && d.groupQFInode == info.snapGroupQFInode &&
      d.filesetQFInode == info.snapFilesetQFInode)
    return;
  const bool snapHas = info.snapUserQFInode >= 0 || info.snapGroupQFInode >= 0 || info.snapFilesetQFInode >= 0;
  const bool activeHas = d.userQFInode >= 0 || d.groupQFInode >= 0 || d.filesetQFInode >= 0;
  const std::string kinds = quotasString(true, true, true);
  if (snapHas && !activeHas)
  {
    consprintf(stdout, CatGets(SnapMsgSet, 206, "Restoring snapshot %s in file system %s requires %s quotas to be enabled.\n"),
               name, sgP->getName(), kinds.c_str());
    (void)eprintf(fd, SnapMsgSet, 204, "Restoring snapshot %s requires %s quotas to be enabled.\n", name,
                  kinds.c_str());
    (void)eprintf(fd, SnapMsgSet, 205, "You must run:  bxchfs %s -Q yes\n", sgP->getName());
  }
  else if (!snapHas && activeHas)
  {
    consprintf(stdout, CatGets(SnapMsgSet, 209, "Restoring snapshot %s in file system %s requires %s quotas to be disabled.\n"),
               name, sgP->getName(), kinds.c_str());
    (void)eprintf(fd, SnapMsgSet, 207, "Restoring snapshot %s requires %s quotas to be disabled.\n", name,
                  kinds.c_str());
    (void)eprintf(fd, SnapMsgSet, 208, "You must run:  bxchfs %s -Q no\n", sgP->getName());
  }
}

// The record found, checked and set Restoring, then the restore.
Errno restoreNamed(int fd, StripeGroup *sgP, const char *name, bool continueOnError)
{
  Errno err = refuseWhenMounted(fd, sgP);
  if (err == E_OK)
    err = printedErr(fd, PVXOpenFS(sgP, OpenForRestoreFS, 0, fd), sgP);
  if (err != E_OK)
    return err;
  SGSnapInfo info;
  const int32_t id = sgP->getSnapIdViaName(name);
  err = id == -1 ? E_NOENT : sgP->getSnapItemViaId(id, &info);
  if (err != E_OK)
  {
    (void)eprintf(fd, SnapMsgSet, 202, "File system %s does not contain snapshot %s, err = %d\n", sgP->getName(),
                  name, err);
    return err;
  }
  sgP->setSnapExec(id, 1);
  int32_t other = -1;
  if (info.snapStatus != SnapValid && info.snapStatus != SnapRestoring)
  {
    err = E_INVAL;
    (void)eprintf(fd, SnapMsgSet, 203, "Cannot restore snapshot %s which is %s, err = %d\n", name,
                  SnapStatusName(info.snapStatus), err);
  }
  else
    err = checkForConflict(fd, sgP, id, SnapOpRestore, &other);
  InodeFiles files;
  if (err == E_OK)
  {
    quotaAdvice(fd, sgP, info, name);
    err = openInodeFiles(sgP, id, &files);
    if (err == E_OK && (files.snapP->dataBytesPerFileBlock != files.activeP->dataBytesPerFileBlock ||
                        files.snapP->recordsPerBlock != files.activeP->recordsPerBlock))
      err = E_INODE_FILES_DIFFER;
    if (err != E_OK)
      (void)printErrnoMsg(fd, err, sgP);
  }
  // Another record Restoring gives its mark over in the same write.
  if (err == E_OK && info.snapStatus != SnapRestoring)
    err = printedErr(fd, sgP->setSnapItem(id, SnapRestoring, RepDiskAddr::nullRepDA, nullptr, other), sgP);
  if (err == E_OK)
    err = restoreSnapshot(fd, sgP, id, name, continueOnError);
  sgP->setSnapExec(id, 0);
  return err;
}

}  // namespace

Errno runQXResSnapshot(int fd, StripeGroup *sgP, int argc, char **argv)
{
  const char *prog = argc > 0 ? argv[0] : nullptr;
  Errno err = deviceArgsCheck(fd, sgP, argc, 3, resSnapshotUsage, prog);
  if (err != E_OK)
    return err;
  if (argc > 4)
  {
    (void)printCLEM(fd, CLEM_TOO_MANY_ARGS);
    resSnapshotUsage(fd, prog);
    return E_INVAL;
  }
  if (argc == 4 && strcmp(argv[3], "-c") != 0)
  {
    (void)printCLEM(fd, CLEM_BAD_OPTION, argv[3]);
    resSnapshotUsage(fd, prog);
    return 216;
  }
  err = snapshotCommandAllowed(fd, sgP, MinResFormatVersion);
  if (err != E_OK)
    return err;
  if ((err = getPermissionToRun(sgP, fd, RunReqQxrestorefs)) != E_OK)
    return printedErr(fd, err, sgP);
  err = restoreNamed(fd, sgP, argv[2], argc == 4);
  (void)cprintf(fd, SnapMsgSet, 32, "Restore snapshot %s complete, err = %d\n", argv[2], err);
  relPermissionToRun(sgP, fd, RunReqQxrestorefs);
  return err;
}

void registerSnapshotRestoreCommand()
{
  setCmdHandler(35, daemonJobCmd<sgCmdHandler<runQXResSnapshot>>);
}
