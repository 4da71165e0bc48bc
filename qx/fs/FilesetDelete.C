// The delete-fileset command (code 53, qxdelfileset): an unlinked
// fileset's files destroyed, then its root directory, and its record
// freed, or kept as deleted while a snapshot taken after the fileset was
// made still shows it.  A deletion that stopped half way (the record
// beingDeleted) is finished by running the command again.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/FilesetCache.h"
#include "qx/fs/FilesetCmdFrame.h"
#include "qx/fs/FilesetCommands.h"
#include "qx/fs/FilesetLookup.h"
#include "qx/fs/FilesetRecord.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/NamespaceOps.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/RepairFS.h"
#include "qx/fs/RepairResult.h"
#include "qx/fs/pit/PitManager.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tm/Conflict.h"

TriggerPoint afterDeleteFileset("afterDeleteFileset", "Exit DeleteFileset at various points after starting");
TriggerPoint stopDeleteFileset("stopDeleteFileset", "Abort DeleteFileset at various points after starting");
TriggerPoint FilesetDeleteDelay("FilesetDeleteDelay", "Delay if PVXDeleteFileset before last step");


namespace {

const Errno E_DELETE_TRIGGERED = 5;
// Room for every node of a cluster.
const int MaxPitNodes = 4096;
const Errno E_DELETE_CANNOT = 1;

// Whether the root directory holds nothing but "..".
bool rootIsEmpty(StripeGroup *sgP, const Fileset *fsP)
{
  FSOperation op;
  OpenFile *ofP = nullptr;
  Errno err = op.createLockedFile(sgP, FileUID::anyGeneration(fsP->rootInodeNum, 0, fsP->filesetId), 0, lm_xw,
                                  &ofP, nullptr, 0);
  if (err == E_OK)
    err = ofP->metadata.getInode(GenNum(0xFFFFFFFFu), 0, nullptr);
  bool empty = false;
  if (err == E_OK && ofP->metadata.getInodeStatus() == INODE_USERFILE &&
      ofP->metadata.getFilesetId() == fsP->filesetId && ofP->metadata.isFilesetRoot())
    empty = checkDeleteDir(&op, ofP, fsP->rootInodeNum) == E_OK;
  op.relAllLocks();
  return empty;
}

// The files of the fileset destroyed by a traversal over every mounting
// node: 0 with *failedP the files that could not be (*worstP the most
// severe of their results), else what ended the traversal.
Errno deleteFilesOf(int fd, StripeGroup *sgP, int32_t filesetId, int *failedP, Errno *worstP)
{
  *failedP = 0;
  NodeAddr *nodes = new (std::nothrow) NodeAddr[MaxPitNodes];
  if (nodes == nullptr)
    return E_NOMEM;
  int nNodes = 0;
  Errno err = StripeGroup::mgrMountDestsP != nullptr && sgP->sgMgrDataP != nullptr
                  ? StripeGroup::mgrMountDestsP(sgP->sgMgrDataP, nodes, MaxPitNodes, &nNodes, false)
                  : E_OK;
  // Files other nodes made are in the inode file on disk first.
  if (err == E_OK)
    err = waitForReplicatedWritesAndFlushNewInodes(sgP);
  SGPoolIdList all, none;
  if (err == E_OK)
    err = all.addToList(AllPoolsId);
  ErrorDetails details;
  if (err == E_OK)
    err = ParallelInodeTraverse(sgP, all, none, PitForDelFileset, 0, nodes, nNodes, 1, &details, fd, nullptr,
                                static_cast<unsigned>(filesetId));
  delete[] nodes;
  *failedP = details.total - details.ok;
  *worstP = details.err != E_OK ? details.err : E_IO;
  return err;
}

void reportDelete(int fd, StripeGroup *sgP, Errno err, const std::string &name)
{
  switch (err)
  {
    case E_DELETE_CANNOT:
      (void)eprintf(fd, FilesetMsgSet, 242, "Fileset '%s' cannot be deleted.\n", name.c_str());
      break;
    case E_NOENT:
    case E_INVAL:
      (void)eprintf(fd, FilesetMsgSet, 227, "Incorrect fileset name '%s'.\n", name.c_str());
      break;
    case E_VALIDATE:
      (void)eprintf(fd, FilesetMsgSet, 237, "Fileset information is not available.\n");
      break;
    default:
      (void)printErrnoMsg(fd, err, sgP);
  }
}

// Steps 3 to 7: the files of a fileset that holds any, with -f.
Errno deleteUserFiles(int fd, StripeGroup *sgP, Fileset *fsP, int *heldP, bool force, const std::string &name,
                      bool *printedP)
{
  if (rootIsEmpty(sgP, fsP))
    return E_OK;
  if (!force)
  {
    (void)eprintf(fd, FilesetMsgSet, 236,
                  "Fileset '%s' contains user files,\nbut can be deleted with the \"-f\" option.\n", name.c_str());
    *printedP = true;
    return E_BUSY;
  }
  int failed = 0;
  Errno err = PVXUnlinkAllChildFilesets(fd, sgP, fsP, &failed);
  if (err != E_OK)
    return err;
  if (failed > 0)
  {
    (void)eprintf(fd, FilesetMsgSet, 241, "Fileset '%s' cannot be deleted while other filesets are linked to it.\n",
                  name.c_str());
    *printedP = true;
    return E_BUSY;
  }
  if (afterDeleteFileset.goesOff())
    return E_DELETE_TRIGGERED;
  if (fsP->status != fsStatusBeingDeleted)
  {
    err = relockFilesetObj(fsP, heldP, lm_xw);
    if (err == E_OK)
      err = fsP->beginDelete(fsStatusBeingDeleted, nullptr);
    if (err != E_OK)
      return err;
    (void)relockFilesetObj(fsP, heldP, lm_ro);
  }
  if (afterDeleteFileset.goesOff())
    return E_DELETE_TRIGGERED;
  (void)cprintf(fd, FilesetMsgSet, 99, "Deleting user files ...\n");
  Errno worst = E_OK;
  err = deleteFilesOf(fd, sgP, fsP->filesetId, &failed, &worst);
  // A file left behind keeps the record: freed, the file would belong to
  // the next fileset made in it.  The record stays beingDeleted, and the
  // command given again finishes the deletion.
  if (err == E_OK && failed > 0)
  {
    (void)eprintf(fd, -1, -1, "%d files of fileset '%s' could not be deleted.\n", failed, name.c_str());
    err = worst;
  }
  return err;
}

// Steps 8 to 11: the root and the record.
Errno deleteRootAndRecord(StripeGroup *sgP, Fileset *fsP, int *heldP)
{
  const int finalStatus = fsP->getDeletedFilesetStatus();
  Errno err = relockFilesetObj(fsP, heldP, lm_xw);
  if (err != E_OK)
    return err;
  if (fsP->status != fsStatusDeleted)
  {
    err = fsP->beginDelete(fsStatusBeingDeleted, nullptr);
    if (err != E_OK)
      return err;
    if (FilesetDeleteDelay.goesOff())
    {
      fprintf(stderr, "Delaying in PVXDeleteFileset\n");
      sleep(30);
    }
    err = PVXDeleteFile(sgP, FileUID::anyGeneration(fsP->rootInodeNum, 0, fsP->filesetId));
    if (err != E_OK && err != E_NOENT)
      return err;
  }
  LogFile *lfP = sgP->logFileP.get();
  if (stopDeleteFileset.goesOff())
    stopDeleteFileset.abort("qx/fs/fileset", __LINE__);
  err = lfP != nullptr ? lfP->force(lfP->getLastLsn()) : E_OK;
  if (err != E_OK)
    return err;
  if (afterDeleteFileset.goesOff())
    return E_DELETE_TRIGGERED;
  if (stopDeleteFileset.goesOff())
    stopDeleteFileset.abort("qx/fs/fileset", __LINE__);
  return fsP->finishDelete(finalStatus);
}

}  // namespace

Errno PVXDeleteFile(StripeGroup *sgP, const FileUID &fid)
{
  if (fid.inodeNum == -1)
    return E_OK;
  FSOperation op;
  OpenInstance *oiP = nullptr;
  Errno err = op.createOpenInstance(&oiP, sgP, fid, 0, lm_xw, 0, oiDeleteById, nullptr, 0, 0, 0);
  if (err != E_OK)
    return err;
  OpenFile *ofP = oiP->ofP.get();
  ofP->metadata.setNlink(0);
  ofP->mutex.acquire();
  ofP->destroyOnLastClose = 1;
  ofP->mutex.release();
  (void)ofP->invalidateVFSReference(0x80000);
  op.relFileLock();
  op.fsOfP = nullptr;
  // The last use destroys the file and frees its inode; one still open
  // elsewhere goes with that close.
  (void)oiP->deleteOpenInstance();
  return E_OK;
}

Errno PVXDeleteFileset(int fd, StripeGroup *sgP, Fileset *fsP, bool force)
{
  int held = lm_ro;
  std::string name = fsP->name();
  Errno err = E_OK;
  bool printed = false;
  if (fsP->filesetId == 0)
    err = E_DELETE_CANNOT;
  else if (fsP->status == fsStatusDeleted)
    name = "(id " + std::to_string(fsP->filesetId) + ")";
  else if (fsP->status != fsStatusUnlinked && fsP->status != fsStatusBeingDeleted)
  {
    (void)eprintf(fd, FilesetMsgSet, 234, "Fileset %s must be unlinked to be deleted.\n", name.c_str());
    printed = true;
    err = E_BUSY;
  }
  if (err == E_OK && fsP->status != fsStatusDeleted)
    err = deleteUserFiles(fd, sgP, fsP, &held, force, name, &printed);
  if (err == E_OK)
    err = deleteRootAndRecord(sgP, fsP, &held);
  if (err == E_OK)
    (void)cprintf(fd, FilesetMsgSet, 75, "Fileset '%s' deleted.\n", name.c_str());
  fsP->release(held);
  if (err != E_OK && !printed)
    reportDelete(fd, sgP, err, name);
  return err;
}

Errno PVXUnlinkAllChildFilesets(int fd, StripeGroup *sgP, Fileset *parentP, int *failedP)
{
  *failedP = 0;
  FilesetList all;
  Errno err = getAllFilesets(sgP, lm_ro, &all, 1, nullptr);
  if (err != E_OK)
    return err;
  for (FilesetList::entry *e = all.head; e != nullptr; e = e->next)
  {
    auto *childP = static_cast<Fileset *>(e->fsetMDObjP);
    if (childP == nullptr || childP->status == fsStatusUnlinked || childP->filesetId == 0 ||
        childP->parentFilesetId != parentP->filesetId)
      continue;
    FileUID dotdot;
    Errno cerr = lookupFile(FileUID::anyGeneration(childP->rootInodeNum, 0, childP->filesetId), "..", sgP, &dotdot);
    if (cerr == E_OK)
      cerr = relockFilesetObj(childP, &e->lockMode, lm_xw);
    if (cerr == E_OK)
      cerr = PVXUnLinkFileset(sgP, childP, &e->lockMode, nullptr,
                              FileUID::anyGeneration(dotdot.inodeNum, 0, parentP->filesetId), fsStatusUnlinked);
    if (cerr != E_OK)
    {
      (void)eprintf(fd, FilesetMsgSet, 240, "Failed to unlink fileset '%s' from '%s'.\n", childP->name(),
                    parentP->name());
      (*failedP)++;
    }
    else
      (void)cprintf(fd, FilesetMsgSet, 136, "Fileset '%s' unlinked from '%s'.\n", childP->name(), parentP->name());
    e->releaseObject();
  }
  return E_OK;
}

namespace {

// A record kept as deleted whose snapshots are all gone (or no longer
// valid, being emptied or restored).
class DeletedAndUnneeded : public FilesetPredicate
{
 public:
  explicit DeletedAndUnneeded(StripeGroup *sg) : sgP(sg) {}
  int select(const uint8_t *rec) override
  {
    FilesetRec r;
    return decodeFilesetRecord(rec, &r) == E_OK && r.inUse && r.status == fsStatusDeleted &&
           Fileset::getDeletedFilesetStatus(sgP, r.beforeSnapId, r.lastSnapId) == fsStatusEmpty;
  }

 private:
  StripeGroup *sgP;
};

}  // namespace

void PurgeDeletedFilesets(StripeGroup *sgP)
{
  if (sgP->sgDesc.curFmtVersion <= FilesetLastFormatWithout)
    return;
  FilesetList list;
  DeletedAndUnneeded unneeded(sgP);
  if (getAllFilesets(sgP, lm_ro, &list, 1, &unneeded) != E_OK)
    return;
  for (FilesetList::entry *e = list.head; e != nullptr; e = e->next)
  {
    auto *fsP = static_cast<Fileset *>(e->fsetMDObjP);
    if (fsP == nullptr)
      continue;
    // The deletion gives the object's lock back itself.
    e->fsetMDObjP = nullptr;
    (void)PVXDeleteFileset(-1, sgP, fsP, false);
  }
}

Errno runQXDelFileset(int fd, StripeGroup *sgP, int argc, char **argv)
{
  Errno err = filesetCmdChecks(fd, sgP, argc, argv[0], usageQXDelFileset);
  if (err != E_OK)
    return err;
  if (argc <= 2 || argc > 4)
  {
    (void)printCLEM(fd, argc <= 2 ? CLEM_TOO_FEW_ARGS : CLEM_TOO_MANY_ARGS);
    usageQXDelFileset(fd, argv[0]);
    return argc <= 2 ? 216 : E_INVAL;
  }
  if (argc == 4 && strcmp(argv[3], "-f") != 0)
  {
    (void)printCLEM(fd, CLEM_BAD_OPTION, argv[3]);
    usageQXDelFileset(fd, argv[0]);
    return 216;
  }
  if (!goodFilesetName(argv[2]))
  {
    (void)eprintf(fd, FilesetMsgSet, 227, "Incorrect fileset name '%s'.\n", orNULL(argv[2]));
    return E_INVAL;
  }
  FilesetCmdFrame frame(fd, sgP);
  err = frame.begin();
  if (err != E_OK)
  {
    (void)printErrnoMsg(fd, err, sgP);
    return err;
  }
  Fileset *fsP = nullptr;
  err = findFilesetByName(sgP, argv[2], lm_ro, &fsP, 1);
  if (err == E_NOENT)
    err = E_INVAL;
  if (err != E_OK)
  {
    (void)printErrnoMsg(fd, err, sgP);
    return err;
  }
  return PVXDeleteFileset(fd, sgP, fsP, argc == 4);
}
