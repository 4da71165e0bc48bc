// The unlink-fileset command (code 55, qxunlinkfileset): a fileset taken
// out of the name space.  Its junction entry goes from the directory that
// holds it, the root's ".." names the root itself again and the record
// becomes unlinked; the files inside stay.  Before, every mounting node
// holds off its kernel operations and takes the files of the fileset and
// of those linked below it out of its cache; without -f or -a a file
// still in use anywhere refuses the unlink.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/DirFileCached.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FilesetCache.h"
#include "qx/fs/FilesetCmdFrame.h"
#include "qx/fs/FilesetCommands.h"
#include "qx/fs/FilesetLookup.h"
#include "qx/fs/FilesetQuiesce.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/JunctionName.h"
#include "qx/fs/JunctionUpdate.h"
#include "qx/fs/LockTab.h"
#include "qx/fs/NamespaceFrame.h"
#include "qx/fs/NamespaceOps.h"
#include "qx/fs/OpenFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tm/Conflict.h"

TriggerPoint afterUnlinkFileset("afterUnlinkFileset", "Exit UnlinkFileset at various points after starting");
TriggerPoint stopUnlinkFileset("stopUnlinkFileset", "Abort UnlinkFileset at various points after starting");

namespace {

const Errno E_UNLINK_TRIGGERED = 5;
const Errno E_UNLINK_CANNOT = 1;
// The ".." of an unlinked fileset's root: no type bits.
const uint32_t UnlinkedDotDotMode = 0700;

class Unlinker : public JunctionUpdate
{
 public:
  Unlinker(StripeGroup *sg, Fileset *fs, const char *entry, const FileUID &dirArg, uint32_t gen, LogFile *lf)
    : JunctionUpdate(sg, fs, entry, dirArg, lf)
  {
    rootId.gen = Be32(gen);
  }
  Errno run();

 private:
  Errno prepare(DirOp &dop, DirOp &rootDop, DirUpdateDesc *dudP, DirUpdateDesc *dotP, int *neededP) override;
  void logAndApply(DirOp &dop, CachedDirFile &df, DirOp &rootDop, CachedDirFile &rootDf, DirUpdateDesc *dudP,
                   DirUpdateDesc *dotP) override;
};

Errno Unlinker::prepare(DirOp &dop, DirOp &rootDop, DirUpdateDesc *dudP, DirUpdateDesc *dotP, int *neededP)
{
  *neededP = dirOp.lockmode;
  const uint32_t fold = foldName(name);
  int64_t b = -1;
  Errno e = dop.accessHashBucket(fold, &b, neededP);
  FileUID entry;
  if (e == E_OK)
    e = dop.prepDeleteDir(name, fold, b, dudP, &entry, neededP, false);
  if (e != E_OK)
    return e;
  // The entry must be the junction of this fileset's root.
  if (entry.inodeNum != rootId.inodeNum)
    return E_NOENT;
  FileUID holder = dir;
  holder.gen = Be32(dirOfP->metadata.getGeneration().get());
  e = rootDop.prepChangeDotDot(holder, dotP, true);
  if (e != E_OK)
    return e == E_NOENT ? E_VALIDATE : e;
  if (dirOfP->metadata.getNlink() <= 2)
    return E_VALIDATE;
  e = rsv.reserve(DirEntryDeleteLogRec, -1);
  if (e == E_OK)
    e = rsv.reserve(SnapFileNlinkLogRec, -1);
  if (e == E_OK)
    e = rsv.reserve(nsInsertRecType(sgP), 2);
  if (e == E_OK)
    e = dop.lockBufDesc(dudP);
  if (e == E_OK)
    e = rootDop.lockBufDesc(dotP);
  return e;
}

void Unlinker::logAndApply(DirOp &dop, CachedDirFile &df, DirOp &rootDop, CachedDirFile &rootDf,
                           DirUpdateDesc *dudP, DirUpdateDesc *dotP)
{
  FileMetadata &dm = dirOfP->metadata;
  err = df.beginUpdates(dudP, nullptr, true);
  if (err != E_OK)
    return;
  err = rootDf.beginUpdate(dotP);
  if (err != E_OK)
  {
    df.cancelUpdates(dudP, nullptr, true);
    return;
  }
  if (afterUnlinkFileset.goesOff())
    err = E_UNLINK_TRIGGERED;
  const bool logged = err == E_OK;
  int64_t lsn = 0;
  if (err == E_OK)
    err = dop.logDeleteDir(dudP, BeginCompoundRec, &firstLsn);
  if (err == E_OK)
  {
    rsv.consumed(DirEntryDeleteLogRec);
    err = rootDop.logReplaceDir(dotP, static_cast<uint32_t>(rootId.inodeNum), UnlinkedDotDotMode,
                                rootOfP->metadata.getGeneration(), ContCompoundRec, &lsn, nullptr, 1);
  }
  if (err == E_OK)
  {
    rsv.consumed(nsInsertRecType(sgP));
    int emptied = 0;
    err = dop.applyDeleteDir(dudP, &emptied);
  }
  if (err == E_OK)
    err = rootDop.applyReplaceDir(dotP);
  if (err == E_OK)
  {
    nsKillPoint(stopUnlinkFileset, lfP, lsn, __LINE__);
    err = ChangeNlink(dirOfP, static_cast<int>(dm.getNlink()) - 1, EndCompoundRec, &lastLsn);
  }
  if (err == E_OK)
  {
    rsv.consumed(SnapFileNlinkLogRec);
    rootOfP->inodeStatusFieldChangeLSN = static_cast<uint64_t>(lastLsn);
    rootDf.endUpdate(dotP, firstLsn, lastLsn);
    df.endUpdates(dudP, firstLsn, lastLsn, nullptr, true);
    (void)rootOfP->invalidateVFSReference(0x80000);
    FileUID id = dir;
    id.gen = dm.inode.generation.gen;
    (void)kxInvalidateOSNode(sgKernelForm(sgP), &id, 0x20000);
    return;
  }
  if (logged)
    err = nsPanicAfterRecords(sgP, err, __LINE__);
  rootDf.cancelUpdate(dotP);
  df.cancelUpdates(dudP, nullptr, true);
}

Errno Unlinker::run()
{
  lt.add(new DirLTE(dir, 1, lm_wf, &dirOp, &dirOfP, nsDirEntryFlags), LockTab::addPermanent);
  lt.add(new DirLTE(rootId, 2, lm_wf, &rootOp, &rootOfP, nsDirEntryFlags), LockTab::addPermanent);
  while (round())
  {
  }
  rsv.releaseAll();
  lt.releaseAll();
  return err;
}

// The root locked xw and read: 730 when it is no fileset's root; its
// generation.
Errno rootGeneration(StripeGroup *sgP, const Fileset *fsP, uint32_t *genP)
{
  FSOperation op;
  OpenFile *ofP = nullptr;
  Errno err = op.createLockedFile(sgP, FileUID::anyGeneration(fsP->rootInodeNum, 0, fsP->filesetId), 0, lm_xw,
                                  &ofP, nullptr, 0);
  if (err == E_OK)
    err = ofP->metadata.getInode(GenNum(0xFFFFFFFFu), 0, nullptr);
  if (err == E_OK && !ofP->metadata.isFilesetRoot())
    err = E_FSET_NOT_ROOT;
  if (err == E_OK)
    *genP = ofP->metadata.getGeneration().get();
  op.relAllLocks();
  return err;
}

}  // namespace

Errno PVXUnLinkFileset(StripeGroup *sgP, Fileset *fsP, int *heldP, char *junctionPath, const FileUID &dir,
                       int targetStatus)
{
  if (fsP->status == fsStatusUnlinked)
    return E_OK;
  if (fsP->status != fsStatusInUse)
    return E_NOTREADY;
  if (fsP->filesetId == 0)
    return E_INVAL;
  int oldStatus = fsStatusInUse;
  Errno err = fsP->beginUnLink(&oldStatus);
  if (err != E_OK)
    return err;
  (void)relockFilesetObj(fsP, heldP, lm_ro);
  std::string entry;
  if (junctionPath != nullptr)
  {
    char *slash = strrchr(junctionPath, '/');
    entry = slash != nullptr ? slash + 1 : junctionPath;
    if (slash != nullptr)
      *slash = '\0';
  }
  uint32_t gen = 0;
  err = rootGeneration(sgP, fsP, &gen);
  char found[MAX_DIR_NAME + 1];
  if (err == E_OK && entry.empty())
  {
    err = searchDirByInode(sgP, dir, fsP->rootInodeNum, gen, found, sizeof found);
    entry = found;
  }
  LogFile *lfP = sgP->logFileP.get();
  LOGASSERT_TEXT(lfP != nullptr, "lfP != NULL");
  int64_t lsn = 0;
  if (err == E_OK)
  {
    Unlinker unlinker(sgP, fsP, entry.c_str(), dir, gen, lfP);
    err = unlinker.run();
    lsn = unlinker.compoundLsn();
  }
  // A record that cannot be locked again stays beingUnLinked: the
  // takeover settles it from the root's "..".
  if (relockFilesetObj(fsP, heldP, lm_xw) != E_OK)
    return err;
  if (err != E_OK)
  {
    (void)fsP->cancelUpdate(oldStatus);
    return err;
  }
  nsKillPoint(stopUnlinkFileset, lfP, lsn, __LINE__);
  err = nsForceLog(lfP, lsn);
  nsKillPoint(stopUnlinkFileset, lfP, lsn, __LINE__);
  if (err == E_OK && targetStatus == fsStatusUnlinked)
    err = fsP->finishUnLink();
  return err;
}

namespace {

struct UnlinkArgs
{
  const char *name = nullptr;
  char *junction = nullptr;  // the path of the junction form
  int32_t junctionIno = -1;
  bool force = false, leaveOpen = false;
};

Errno unlinkArgs(int fd, StripeGroup *sgP, int argc, char **argv, UnlinkArgs *aP)
{
  if (argc <= 2 || argc > 6)
  {
    (void)printCLEM(fd, argc <= 2 ? CLEM_TOO_FEW_ARGS : CLEM_TOO_MANY_ARGS);
    usageQXUnlinkFileset(fd, argv[0]);
    return E_INVAL;
  }
  int i = 3;
  const char *rest = nullptr;
  if (argc > 3 && strcmp(argv[2], "-J") == 0 && parseJuncName(argv[3], &aP->junctionIno, &rest) == E_OK)
  {
    aP->junction = argv[3] + (rest - argv[3]);
    i = 4;
  }
  else
    aP->name = argv[2];
  unsigned seenF = 0, seenA = 0;
  for (; i < argc; i++)
  {
    const bool f = strcmp(argv[i], "-f") == 0;
    const bool a = strcmp(argv[i], "-a") == 0 && sgP->sgDesc.curFmtVersion >= FilesetPerFilesetFormat;
    if (!f && !a)
    {
      (void)printCLEM(fd, CLEM_BAD_OPTION, argv[i]);
      usageQXUnlinkFileset(fd, argv[0]);
      return E_INVAL;
    }
    Errno err = dup_opt_chk(fd, f ? &seenF : &seenA, argv[i], usageQXUnlinkFileset, argv[0], -1);
    if (err != E_OK)
      return err;
    (f ? aP->force : aP->leaveOpen) = true;
  }
  return E_OK;
}

void reportUnlink(int fd, StripeGroup *sgP, Errno err, const UnlinkArgs &a, const char *recName)
{
  const char *name = recName != nullptr && recName[0] != '\0' ? recName : a.name;
  switch (err)
  {
    case E_OK:
      (void)cprintf(fd, FilesetMsgSet, 74, "Fileset '%s' unlinked.\n", orNULL(name));
      break;
    case E_UNLINK_CANNOT:
      if (a.name != nullptr)
        (void)eprintf(fd, FilesetMsgSet, 238, "Fileset '%s' cannot be unlinked.\n", a.name);
      else
        (void)eprintf(fd, FilesetMsgSet, 239, "Fileset at '%s' cannot be unlinked.\n", orNULL(a.junction));
      break;
    case E_NOENT:
    case E_INVAL:
      if (a.name != nullptr)
        (void)eprintf(fd, FilesetMsgSet, 227, "Incorrect fileset name '%s'.\n", a.name);
      else
        (void)eprintf(fd, FilesetMsgSet, 229, "Incorrect fileset junction name '%s'.\n", orNULL(a.junction));
      break;
    case E_BUSY:
    case E_NOTREADY:
      (void)eprintf(fd, FilesetMsgSet, 244, "Fileset %s has open files.\n",
                    orNULL(name != nullptr ? name : a.junction));
      break;
    case E_FSET_LINKED:
      (void)cprintf(fd, FilesetMsgSet, 135, "Fileset '%s' was unlinked.\n", orNULL(name));
      break;
    case E_VALIDATE:
      (void)eprintf(fd, FilesetMsgSet, 237, "Fileset information is not available.\n");
      break;
    default:
      (void)printErrnoMsg(fd, err, sgP);
  }
}

// The fileset to unlink, held ro, and the directory of its junction.
Errno findTarget(StripeGroup *sgP, const UnlinkArgs &a, Fileset **fsPP, FileUID *dirP)
{
  Errno err = E_OK;
  int32_t ino = a.junctionIno;
  if (a.name != nullptr)
  {
    err = findFilesetByName(sgP, a.name, lm_ro, fsPP, 1);
    if (err != E_OK)
      return err;
    if ((*fsPP)->status == fsStatusUnlinked)
      return E_FSET_LINKED;
    if ((*fsPP)->status != fsStatusInUse || (*fsPP)->filesetId == 0)
      return E_UNLINK_CANNOT;
    ino = (*fsPP)->rootInodeNum;
  }
  else if (ino == -1)
    return E_INVAL;
  else if (ino == FsRootDirInode)
    return E_UNLINK_CANNOT;
  FSOperation op;
  OpenFile *ofP = nullptr;
  err = op.createLockedFile(sgP, FileUID::anyGeneration(ino, 0, -1), 0, lm_xw, &ofP, nullptr, 0);
  if (err == E_OK)
    err = ofP->metadata.getInode(GenNum(0xFFFFFFFFu), 0, nullptr);
  const int32_t id = err == E_OK && ofP->metadata.isFilesetRoot() ? ofP->metadata.getFilesetId() : -1;
  op.relAllLocks();
  if (err != E_OK || id == -1)
    return a.name != nullptr ? E_VALIDATE : E_INVAL;
  FileUID dotdot;
  err = lookupFile(FileUID::anyGeneration(ino, 0, id), "..", sgP, &dotdot);
  if (err != E_OK)
    return E_VALIDATE;
  if (a.name == nullptr)
  {
    err = findFilesetById(sgP, id, 0, lm_ro, fsPP);
    if (err != E_OK)
      return err;
    if ((*fsPP)->status == fsStatusUnlinked)
      return E_FSET_LINKED;
    if ((*fsPP)->status != fsStatusInUse || id == 0)
      return E_UNLINK_CANNOT;
  }
  *dirP = FileUID::anyGeneration(dotdot.inodeNum, 0, (*fsPP)->parentFilesetId);
  return E_OK;
}

}  // namespace

Errno runQXUnlinkFileset(int fd, StripeGroup *sgP, int argc, char **argv)
{
  Errno err = filesetCmdChecks(fd, sgP, argc, argv[0], usageQXUnlinkFileset);
  if (err != E_OK)
    return err;
  UnlinkArgs a;
  err = unlinkArgs(fd, sgP, argc, argv, &a);
  if (err != E_OK)
    return err;
  FilesetCmdFrame frame(fd, sgP);
  err = frame.begin();
  Fileset *fsP = nullptr;
  int held = lm_ro;
  FileUID dir;
  if (err == E_OK)
    err = findTarget(sgP, a, &fsP, &dir);
  std::vector<FsetMsgRpc> list;
  if (err == E_OK)
    err = bldChildFsetTab(sgP, fsP, &list);
  bool quiesced = false;
  if (err == E_OK)
  {
    int inUse = 0;
    err = quiesceFilesetEverywhere(sgP, a.force, list, &inUse);
    quiesced = err == E_OK;
    if (err != E_OK)
      (void)eprintf(fd, FilesetMsgSet, 243, "Unable to quiesce fileset at all nodes.\n");
    else if (inUse && !a.force && !a.leaveOpen)
      err = E_BUSY;
  }
  if (err == E_OK && (err = relockFilesetObj(fsP, &held, lm_xw)) == E_OK)
  {
    std::string path = a.junction != nullptr ? a.junction : "";
    err = PVXUnLinkFileset(sgP, fsP, &held, a.junction != nullptr ? path.data() : nullptr, dir, fsStatusUnlinked);
  }
  if (quiesced)
    (void)resumeFilesetEverywhere(sgP, list);
  const std::string recName = fsP != nullptr && fsP->dataValid() ? fsP->name() : "";
  reportUnlink(fd, sgP, err, a, recName.c_str());
  if (err == E_FSET_LINKED)
    err = E_OK;
  if (fsP != nullptr)
    fsP->release(held);
  return err;
}
