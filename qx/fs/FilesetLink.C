// The link-fileset command (code 54, qxlinkfileset): an unlinked fileset
// made reachable by a new entry, its junction, in a directory of another
// fileset, naming the fileset's root, whose ".." then names that
// directory.  The directory's link count, the entry and the ".." change
// are one compound record; the fileset record turns beingLinked before
// the directory work and inUse after the log is forced through it, so
// that a record left beingLinked by a failed node is settled from the
// root's ".." by the manager's takeover.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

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

TriggerPoint afterLinkFileset("afterLinkFileset", "Exit LinkFileset at various points after starting");
TriggerPoint stopLinkFileset("stopLinkFileset", "Abort LinkFileset at various points after starting");

namespace {

const Errno E_LINK_TRIGGERED = 5;

// The directory work of one link: the root (its ".." changes) and the
// junction directory (it gains the entry and a link) locked together.
class Linker : public JunctionUpdate
{
 public:
  Linker(StripeGroup *sg, Fileset *fs, const char *entry, const FileUID &dirArg, LogFile *lf)
    : JunctionUpdate(sg, fs, entry, dirArg, lf), fsP(fs)
  {
  }
  Errno run();

 private:
  Errno prepare(DirOp &dop, DirOp &rootDop, DirUpdateDesc *dudP, DirUpdateDesc *dotP, int *neededP) override;
  void logAndApply(DirOp &dop, CachedDirFile &df, DirOp &rootDop, CachedDirFile &rootDf, DirUpdateDesc *dudP,
                   DirUpdateDesc *dotP) override;

  Fileset *fsP;
};

Errno Linker::prepare(DirOp &dop, DirOp &rootDop, DirUpdateDesc *dudP, DirUpdateDesc *dotP, int *neededP)
{
  *neededP = dirOp.lockmode;
  if (!S_ISDIR(dirOfP->metadata.getMode()))
    return E_INVAL;
  const uint32_t fold = foldName(name);
  int64_t b = -1;
  FileUID found;
  Errno e = dop.accessHashBucket(fold, &b, neededP);
  if (e == E_OK)
  {
    e = dop.lookupDirEntry(name, fold, b, &found, neededP, nullptr);
    if (e == E_OK)
      return E_EXIST;
    if (e != E_NOENT)
      return e;
  }
  else
    return e;
  // The link is the superuser's: no permission of the directory decides.
  e = nsReadInode(rootOfP, 0xFFFFFFFFu, 0);
  if (e != E_OK)
    return e;
  FileMetadata &rm = rootOfP->metadata;
  if (rm.getInodeStatus() != INODE_USERFILE || !rm.isFilesetRoot() || rm.getFilesetId() != fsP->filesetId ||
      !S_ISDIR(rm.getMode()))
    return E_VALIDATE;
  if (rm.getNlink() >= static_cast<uint32_t>(MAX_NLINK))
    return KovaErrno(EMLINK);
  e = dop.prepInsertDir(name, fold, b, dudP, neededP, false);
  if (e != E_OK)
    return e;
  FileUID self = rootId;
  self.gen = Be32(rm.getGeneration().get());
  e = rootDop.prepChangeDotDot(self, dotP, true);
  if (e == E_NOENT)
    return E_VALIDATE;
  if (e != E_OK)
    return e;
  if (dirOfP->metadata.getNlink() >= static_cast<uint32_t>(MAX_NLINK))
    return KovaErrno(EMLINK);
  const LogRecordType insType = nsInsertRecType(sgP);
  e = rsv.reserve(insType, nsNameVarLen(name));
  if (e == E_OK)
    e = rsv.reserve(SnapFileNlinkLogRec, -1);
  if (e == E_OK)
    e = rsv.reserve(insType, 2);
  if (e == E_OK)
    e = dop.lockBufDesc(dudP);
  if (e == E_OK)
    e = rootDop.lockBufDesc(dotP);
  if (e == E_OK && afterLinkFileset.goesOff())
    e = E_LINK_TRIGGERED;
  return e;
}

void Linker::logAndApply(DirOp &dop, CachedDirFile &df, DirOp &rootDop, CachedDirFile &rootDf, DirUpdateDesc *dudP,
                         DirUpdateDesc *dotP)
{
  FileMetadata &dm = dirOfP->metadata;
  FileMetadata &rm = rootOfP->metadata;
  err = df.beginUpdates(dudP, nullptr, true);
  if (err != E_OK)
    return;
  err = rootDf.beginUpdate(dotP);
  if (err != E_OK)
  {
    df.cancelUpdates(dudP, nullptr, true);
    return;
  }
  const LogRecordType insType = nsInsertRecType(sgP);
  err = ChangeNlink(dirOfP, static_cast<int>(dm.getNlink()) + 1, BeginCompoundRec, &firstLsn);
  int64_t lsn = 0;
  if (err == E_OK)
  {
    rsv.consumed(SnapFileNlinkLogRec);
    err = dop.logInsertDir(dudP, static_cast<uint32_t>(rootId.inodeNum), rm.getMode(), rm.getGeneration(),
                           ContCompoundRec, &lsn, nullptr, 1);
  }
  if (err == E_OK)
  {
    rsv.consumed(insType);
    nsKillPoint(stopLinkFileset, lfP, lsn, __LINE__);
    err = rootDop.logReplaceDir(dotP, static_cast<uint32_t>(dir.inodeNum), dm.getMode(), dm.getGeneration(),
                                EndCompoundRec, &lastLsn, nullptr, 0);
  }
  if (err == E_OK)
  {
    rsv.consumed(insType);
    err = dop.applyInsertDir(dudP);
  }
  if (err == E_OK)
    err = rootDop.applyReplaceDir(dotP);
  if (err == E_OK)
  {
    rootOfP->inodeStatusFieldChangeLSN = static_cast<uint64_t>(lastLsn);
    rootDf.endUpdate(dotP, firstLsn, lastLsn);
    df.endUpdates(dudP, firstLsn, lastLsn, nullptr, true);
    // The module forgets what it knew of the directory: "name" was not
    // there a moment ago.
    FileUID id = dir;
    id.gen = dm.inode.generation.gen;
    (void)kxInvalidateOSNode(sgKernelForm(sgP), &id, 0x20000);
  }
  else
  {
    err = nsPanicAfterRecords(sgP, err, __LINE__);
    rootDf.cancelUpdate(dotP);
    df.cancelUpdates(dudP, nullptr, true);
  }
}

Errno Linker::run()
{
  lt.add(new FileLTE(rootId, &rootOp, &rootOfP, nsExistingFileFlags), LockTab::addPermanent);
  lt.add(new DirLTE(dir, 2, lm_wf, &dirOp, &dirOfP, nsDirEntryFlags), LockTab::addPermanent);
  while (round())
  {
  }
  rsv.releaseAll();
  lt.releaseAll();
  return err;
}

// The directory the junction argument names: its id with the fileset its
// inode says, or 22 (314 for a snapshot's).
Errno junctionDir(StripeGroup *sgP, int32_t ino, FileUID *dirP)
{
  if (ino == -1)
    return E_INVAL;
  FSOperation op;
  OpenFile *ofP = nullptr;
  Errno err = op.createLockedFile(sgP, FileUID::anyGeneration(ino, 0, -1), 0, lm_ro, &ofP, nullptr, 0);
  if (err == E_OK)
    err = ofP->metadata.getInode(GenNum(0xFFFFFFFFu), 0, nullptr);
  if (err != E_OK)
  {
    op.relAllLocks();
    return E_INVAL;
  }
  const FileMetadata &m = ofP->metadata;
  if (ofP->getSnapId() != 0)
    err = E_FSET_SNAPSHOT;
  else if (m.getInodeStatus() != INODE_USERFILE || !S_ISDIR(m.getMode()))
    err = E_INVAL;
  *dirP = FileUID::anyGeneration(ino, 0, m.getFilesetId());
  dirP->gen = m.inode.generation.gen;
  op.relAllLocks();
  return err;
}

void reportLink(int fd, StripeGroup *sgP, Errno err, const char *name, const char *path)
{
  switch (err)
  {
    case E_OK:
      (void)cprintf(fd, FilesetMsgSet, 73, "Fileset '%s' linked at '%s'.\n", name, path);
      break;
    case E_NOENT:
      (void)eprintf(fd, FilesetMsgSet, 227, "Incorrect fileset name '%s'.\n", name);
      break;
    case E_EXIST:
      (void)eprintf(fd, FilesetMsgSet, 248, "Fileset junction '%s' already exists.\n", path);
      break;
    case E_INVAL:
      (void)eprintf(fd, FilesetMsgSet, 228, "Incorrect path to fileset junction '%s'.\n", path);
      break;
    case 31:
      (void)eprintf(fd, FilesetMsgSet, 249, "Directory '%s' for junction has too many links.\n", path);
      break;
    case E_NOTREADY:
      (void)eprintf(fd, FilesetMsgSet, 247, "Fileset '%s' cannot be linked.\n", name);
      break;
    case E_FSET_LINKED:
      (void)cprintf(fd, FilesetMsgSet, 246, "Fileset '%s' is already linked.\n", name);
      break;
    case E_VALIDATE:
      (void)eprintf(fd, FilesetMsgSet, 237, "Fileset information is not available.\n");
      break;
    case E_FSET_SNAPSHOT:
      (void)eprintf(fd, FilesetMsgSet, 245, "Fileset '%s' cannot be linked into a snapshot at '%s'.\n", name, path);
      break;
    default:
      (void)printErrnoMsg(fd, err, sgP);
  }
}

// The command line's checks: 0 with the fileset name, the directory's
// inode, the path and the entry name, or the printed refusal.
Errno linkArgs(int fd, int argc, char **argv, int32_t *inoP, const char **pathP, const char **entryP)
{
  if (argc <= 3)
  {
    (void)printCLEM(fd, CLEM_TOO_FEW_ARGS);
    usageQXLinkFileset(fd, argv[0]);
    return 216;
  }
  if (argc > 5)
  {
    (void)printCLEM(fd, CLEM_TOO_MANY_ARGS);
    usageQXLinkFileset(fd, argv[0]);
    return E_INVAL;
  }
  if (!goodFilesetName(argv[2]))
  {
    (void)eprintf(fd, FilesetMsgSet, 227, "Incorrect fileset name '%s'.\n", orNULL(argv[2]));
    return E_INVAL;
  }
  const char *path = nullptr;
  if (parseJuncName(argv[3], inoP, &path) != E_OK)
  {
    (void)eprintf(fd, FilesetMsgSet, 228, "Incorrect path to fileset junction '%s'.\n", argv[3]);
    return E_INVAL;
  }
  const size_t len = strnlen(path, JunctionPathMax + 1);
  if (len == 0 || len > static_cast<size_t>(JunctionPathMax))
  {
    (void)eprintf(fd, FilesetMsgSet, 228, "Incorrect path to fileset junction '%s'.\n", path);
    return E_INVAL;
  }
  const char *entry = strrchr(path, '/') + 1;
  if (entry[0] == '\0' || strnlen(entry, MAX_DIR_NAME + 1) > static_cast<size_t>(MAX_DIR_NAME))
  {
    (void)eprintf(fd, FilesetMsgSet, 229, "Incorrect fileset junction name '%s'.\n", entry);
    return E_INVAL;
  }
  *pathP = path;
  *entryP = entry;
  return E_OK;
}

}  // namespace

Errno PVXLinkFileset(StripeGroup *sgP, const char *filesetName, const char *entryName, const FileUID &dir)
{
  Errno err = checkEntryName(entryName);
  if (err != E_OK)
    return err;
  Fileset *fsP = nullptr;
  err = findFilesetByName(sgP, filesetName, lm_xw, &fsP, 1);
  if (err != E_OK)
    return err;
  int held = lm_xw;
  bool begun = false;
  int64_t lsn = 0;
  if (fsP->status == fsStatusInUse)
    err = E_FSET_LINKED;
  else if (fsP->status != fsStatusUnlinked)
    err = E_NOTREADY;
  FileUID found;
  if (err == E_OK)
  {
    err = lookupFile(dir, entryName, sgP, &found);
    err = err == E_OK ? E_EXIST : err == E_NOENT ? E_OK : err;
  }
  if (err == E_OK && (dir.inodeNum == -1 || fsP->rootInodeNum == -1))
    err = E_VALIDATE;
  if (err == E_OK && dir.snapId != 0)
    err = E_FSET_SNAPSHOT;
  int oldStatus = fsStatusUnlinked;
  if (err == E_OK)
    err = fsP->beginLink(dir.filesetId, &oldStatus);
  if (err == E_OK)
  {
    begun = true;
    (void)relockFilesetObj(fsP, &held, lm_ro);
    LogFile *lfP = sgP->logFileP.get();
    LOGASSERT_TEXT(lfP != nullptr, "lfP != NULL");
    Linker linker(sgP, fsP, entryName, dir, lfP);
    err = linker.run();
    lsn = linker.compoundLsn();
    nsKillPoint(stopLinkFileset, lfP, lsn, __LINE__);
    if (err == E_OK)
      err = nsForceLog(lfP, lsn);
    nsKillPoint(stopLinkFileset, lfP, lsn, __LINE__);
  }
  // A record that cannot be locked again stays beingLinked: the takeover
  // settles it from the root's "..".
  if (begun && relockFilesetObj(fsP, &held, lm_xw) == E_OK)
  {
    Errno serr = err == E_OK ? fsP->finishLink() : fsP->cancelUpdate(oldStatus);
    if (err == E_OK)
      err = serr;
  }
  fsP->release(held);
  return err;
}

Errno runQXLinkFileset(int fd, StripeGroup *sgP, int argc, char **argv)
{
  Errno err = filesetCmdChecks(fd, sgP, argc, argv[0], usageQXLinkFileset);
  if (err != E_OK)
    return err;
  int32_t ino = -1;
  const char *path = nullptr, *entry = nullptr;
  err = linkArgs(fd, argc, argv, &ino, &path, &entry);
  if (err != E_OK)
    return err;
  FilesetCmdFrame frame(fd, sgP);
  err = frame.begin();
  FileUID dir;
  if (err == E_OK && junctionInSnapshot(sgP, path))
    err = E_FSET_SNAPSHOT;
  if (err == E_OK)
    err = junctionDir(sgP, ino, &dir);
  if (err == E_OK)
    err = PVXLinkFileset(sgP, argv[2], entry, dir);
  frame.end();
  reportLink(fd, sgP, err, argv[2], path);
  return err;
}
