// The directory check's entry checks (Fsck.h): every entry of a directory
// against what the first directory pass recorded of the inode it names
// (allocated, same generation, a subdirectory entered only where its ".."
// names), the references of every file counted, and the directory's link
// count against 2 and its subdirectories.
#include <string.h>

#include "qx/cfgmgr/Clem.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenFile.h"
#include "qx/pfsck/DirInfo.h"
#include "qx/pfsck/DotDotArray.h"
#include "qx/pfsck/Fsck.h"
#include "qx/pfsck/FsckCache.h"
#include "qx/pfsck/FsckFileset.h"
#include "qx/pfsck/InodeProblem.h"
#include "qx/stripe/StripeGroup.h"

// The name of a directory's parent entry.
bool isDotDotName(const char *name)
{
  return strcmp(name, "..") == 0;
}

void Fsck::initDirInfo(DirInfo *diP, int iNum, int snapId, Inode *inodeP, CheckFixAction action, FsckCache *cacheP,
                       InodeProblem *problemP)
{
  diP->iNum = iNum;
  diP->snapId = snapId;
  diP->inodeP = inodeP;
  diP->action = action;
  diP->cacheP = cacheP;
  diP->problemP = problemP;
  diP->filesetId = static_cast<int>(inodeP->filesetId.get());
  diP->gen = inodeP->generation.get();
  diP->links = inodeP->nlink.get();
  diP->data = true;
  if (snapId != 0)
  {
    Errno err = E_OK;
    DirCheckEntry *eP = getDirCheckEntry(iNum, &err);
    if (eP != nullptr)
    {
      diP->data = (eP->flags & DirCheckEntry::Data) != 0;
      putDirCheckEntry(iNum);
    }
  }
}

void Fsck::deleteDirEntry(DirInfo *diP, const char *name)
{
  if (diP->blockP == nullptr)
    return;
  Errno err = diP->ddb.deleteDirEntry(diP->dirFile->descOf(diP->blockP), name);
  diP->dirModified = true;
  if (err != E_OK)
  {
    (void)printErrnoMsg(sock, err, sgP);
    setFsckStatus(FsckDamageLeft);
  }
}

// An entry naming no inode of the file system, or an inode the first pass
// found free: removed on consent, but for the directory's own "..".
void Fsck::entryNotAllocated(DirInfo *diP, const char *name)
{
  if (isDotDotName(name))
  {
    if (diP->action == Prompt)
      (void)rprintf(RemoteStderr, FsckMsgSet, 100,
                    "Directory entry \"%s\" is not an allocated inode.\nCannot allow deletion of this directory "
                    "entry.\n",
                    name);
    else if (diP->action == Check)
    {
      diP->problemP->errors.set(DirEntryBad);
      diP->problemP->flags |= ProblemNew;
    }
    return;
  }
  if (dirRepair(diP, DirEntryBad, true, 99,
                "Directory entry \"%s\" is not an allocated inode.\nPatching will delete the directory entry.\n", 170,
                "Directory entry \"%s\" in a more recent snapshot is not an allocated inode.\nIt can only be fixed "
                "while checking that snapshot.\n",
                101, "Remove directory entry? ", name))
    deleteDirEntry(diP, name);
}

// A subdirectory entry: its generation, then whether its ".." names this
// directory (which then counts it).
void Fsck::checkSubdirEntry(DirInfo *diP, DirCheckEntry *rP, const FileUID &uid, const char *name, int junction,
                            uint16_t *linksP)
{
  const int e = uid.inodeNum;
  if (isDotDotName(name))
  {
    // The parent relation is settled from the subdirectory's side, and a
    // ".." is never removed, whatever generation it carries: a directory
    // without one could neither be listed nor attached to lost+found.
    putDirCheckEntry(e);
    return;
  }
  if ((uid.gen.get() & 0xFFFF) != rP->gen())
  {
    putDirCheckEntry(e);
    if (dirRepair(diP, DirEntryBad, true, 97,
                  "Subdirectory entry \"%s\" has an incorrect generation number.\nPatching will delete the entry,\n "
                  "and further actions may move inode %d to lost+found.\n",
                  174,
                  "Subdirectory entry \"%s\" in a more recent snapshot has an incorrect generation number.\nIt can "
                  "only be fixed while checking that snapshot.\n",
                  96, "Patch directory? ", name, e))
      deleteDirEntry(diP, name);
    return;
  }
  if (static_cast<int32_t>(__atomic_load_n(&rP->word0, __ATOMIC_RELAXED)) == diP->iNum &&
      !diP->subdirsCounted.insert(e).second)
  {
    // A directory has one name: a second entry in its parent neither
    // counts in the parent's link count nor stays.
    putDirCheckEntry(e);
    if (dirRepair(diP, DotDotBad, true, 0,
                  "Subdirectory entry \"%s\" names directory %d, which another entry of this directory names.\n"
                  "Patching will delete the entry.\n",
                  0,
                  "Subdirectory entry \"%s\" in a more recent snapshot names directory %d, which another entry of "
                  "this directory names.\nIt can only be fixed while checking that snapshot.\n",
                  96, "Patch directory? ", name, e))
      deleteDirEntry(diP, name);
    return;
  }
  if (static_cast<int32_t>(__atomic_load_n(&rP->word0, __ATOMIC_RELAXED)) == diP->iNum)
  {
    if (*linksP < 0xFFFF)
      (*linksP)++;
    if (diP->action == Check)
      __atomic_or_fetch(&rP->flags, DirCheckEntry::DotDotOk, __ATOMIC_RELAXED);
    const bool root = (__atomic_load_n(&rP->flags, __ATOMIC_RELAXED) & DirCheckEntry::FilesetRoot) != 0;
    const int f = rP->filesetId;
    putDirCheckEntry(e);
    checkJunction(diP, name, root, f, junction);
    return;
  }
  putDirCheckEntry(e);
  if (dirRepair(diP, DotDotBad, true, 98,
                "Subdirectory entry \"%s\" lists a different parent directory.\nPatching will delete the entry,\n "
                "and further actions may move inode %d to lost+found.\n",
                173,
                "Subdirectory entry \"%s\" in a more recent snapshot lists a different parent directory.\nIt can only "
                "be fixed while checking that snapshot.\n",
                96, "Patch directory? ", name, e))
    deleteDirEntry(diP, name);
}

// The junction flag of a subdirectory entry against whether it names a
// fileset's root (root, of fileset f).
void Fsck::checkJunction(DirInfo *diP, const char *name, bool root, int f, int junction)
{
  if (!hasFilesets() || root == (junction != 0))
    return;
  if (!root)
  {
    if (dirRepair(diP, DirBadJunctionBit, false, 261,
                  "Subdirectory entry \"%s\" does not point to a fileset root directory, but the junction bit is "
                  "set\n",
                  0, nullptr, 262, "Clear the junction bit? ", name))
      (void)setDirEntryJunctionBit(diP, name, 0);
    return;
  }
  if (dirRepair(diP, DirBadJunctionBit, false, 259,
                "Subdirectory entry \"%s\" points to the root directory of the fileset '%s', but the junction bit is "
                "not set\n",
                0, nullptr, 260, "Set the junction bit? ", name, recordedFilesetName(f)))
    (void)setDirEntryJunctionBit(diP, name, 1);
}

// The entry's inode in a fileset other than the directory's: true when
// the entry's checks end here (the entry is gone or left for a fileset
// root), *errP a failed repair of the inode's fileset id.
bool Fsck::checkEntryFileset(DirInfo *diP, const DirCheckEntry &r, int e, const char *name, Errno *errP)
{
  if (!hasFilesets() || r.filesetId < 0 || r.filesetId >= FilesetTableLen || r.filesetId == diP->filesetId ||
      (r.flags & DirCheckEntry::FilesetRoot) != 0)
    return false;
  if (isDotDotName(name) && isFilesetRootDir(diP->iNum, diP->filesetId))
    return false;
  if ((r.flags & DirCheckEntry::Dir) == 0)
  {
    if (dirRepair(diP, BadFilesetId, false, 250,
                  "Directory entry \"%s\" has a fileset id that does not match fileset id of the directory.\nPatching "
                  "will reset fileset id of inode %d to the the fileset id of the directory, %d\n",
                  0, nullptr, 252, "Correct fileset id? ", name, e, diP->filesetId) &&
        (*errP = changeInodeFilesetId(e, diP->snapId, diP->filesetId, diP->cacheP)) != E_OK)
      setFsckStatus(FsckDamageLeft);
    return false;
  }
  if (dirRepair(diP, BadFilesetId, false, 251,
                "Subdirectory entry \"%s\" has a fileset id that does not match fileset id of the directory.\n"
                "Patching will delete the entry, and further actions may move inode %d to lost+found of fileset "
                "'%s'\n",
                0, nullptr, 96, "Patch directory? ", name, e, recordedFilesetName(r.filesetId)))
    deleteDirEntry(diP, name);
  return true;
}

const char *Fsck::recordedFilesetName(int f) const
{
  const FsckFileset *fP = filesetArray != nullptr && f >= 0 && f < FilesetTableLen ? filesetArray[f] : nullptr;
  return fP != nullptr ? fP->name() : "unknown";
}

Errno Fsck::checkDirEntry(DirInfo *diP, const FileUID &uid, const char *name, int junction, uint16_t *linksP)
{
  const int e = uid.inodeNum;
  if (e < 0 || e >= nInodes)
  {
    // Never an index into the entry array: a damaged entry.
    entryNotAllocated(diP, name);
    return E_OK;
  }
  Errno err = E_OK;
  DirCheckEntry *rP = getDirCheckEntry(e, &err);
  if (rP == nullptr)
    return E_OK;
  const uint32_t flags = __atomic_load_n(&rP->flags, __ATOMIC_RELAXED);
  if ((flags & DirCheckEntry::InUse) != 0)
  {
    // Only an allocated inode's fileset is known.
    const DirCheckEntry r = *rP;
    putDirCheckEntry(e);
    Errno fixErr = E_OK;
    if (checkEntryFileset(diP, r, e, name, &fixErr))
      return fixErr;
    if (fixErr != E_OK)
      return fixErr;
    if ((rP = getDirCheckEntry(e, &err)) == nullptr)
      return E_OK;
  }
  if ((flags & DirCheckEntry::Dir) != 0 && (flags & DirCheckEntry::InUse) != 0)
  {
    checkSubdirEntry(diP, rP, uid, name, junction, linksP);
    return E_OK;
  }
  if ((flags & DirCheckEntry::InUse) == 0)
  {
    putDirCheckEntry(e);
    entryNotAllocated(diP, name);
    return E_OK;
  }
  if ((uid.gen.get() & 0xFFFF) != rP->gen())
  {
    putDirCheckEntry(e);
    if (dirRepair(diP, DirEntryBad, true, 102,
                  "File entry \"%s\" has an incorrect generation number.\nPatching will delete the entry,\n and "
                  "further actions may move inode %d to lost+found.\n",
                  168,
                  "File entry \"%s\" in a more recent snapshot has an incorrect generation number.\nIt can only be "
                  "fixed while checking that snapshot.\n",
                  96, "Patch directory? ", name, e))
      deleteDirEntry(diP, name);
    return E_OK;
  }
  if (diP->action == Check && !rP->addCalcLink())
  {
    // 65535 references counted already: the count cannot grow.
    diP->problemP->errors.set(DirEntryMaxLinks);
    diP->problemP->flags |= ProblemNew;
    putDirCheckEntry(e);
    return E_OK;
  }
  putDirCheckEntry(e);
  if (hasFilesets() && junction != 0 &&
      dirRepair(diP, DirBadJunctionBit, false, 263, "File entry \"%s\" has junction bit set\n", 0, nullptr, 262,
                "Clear the junction bit? ", name))
    (void)setDirEntryJunctionBit(diP, name, 0);
  return E_OK;
}

// Whether the recording pass goes on past block b, which ended with r: a
// damaged block that the repair will replace by an empty one (past block
// 0, of a level its buddies give, the directory not given up).  The names
// of the directory's other blocks are counted then: they stay, and their
// files are no orphans.  The directory's link count is not compared (the
// walk missed the block's subdirectories).
bool Fsck::countPastDamagedBlock(DirInfo *diP, int64_t b, Errno r)
{
  return r == E_VALIDATE && diP->action == Check && diP->ofP != nullptr && dirBlockEmptiable(diP, b) &&
         diP->problemP->errors.get(CorruptDir) == 0 && findHashLevel(&*diP->dirFile, b) >= 0;
}

void Fsck::checkOrFixDirEntries(int iNum, int snapId, Inode *inodeP, CheckFixAction action, FsckCache *cacheP,
                                InodeProblem *problemP)
{
  if ((inodeP->mode.get() & 0xF000u) != 0x4000u || problemP->errors.isFatal())
    return;
  DirInfo di;
  initDirInfo(&di, iNum, snapId, inodeP, action, cacheP, problemP);
  if (startDir(&di, -1) != E_OK)
    return;
  uint16_t links = 2;
  bool complete = true;
  for (int64_t b = 0; b >= 0;)
  {
    const Errno r = fixDirBlock(&di, b, &links);
    if (r != E_OK || di.ofP == nullptr)
    {
      complete = false;
      if (!countPastDamagedBlock(&di, b, r))
        break;
    }
    // A snapshot's directory reads the blocks it holds no copy of from
    // the newer version: their entries are its entries too.
    b = di.ofP->metadata.nextDataBlock(b, snapId != 0);
  }
  LOGASSERT_TEXT(di.blockP == nullptr, "bufDescP == __null");
  const uint16_t recorded = di.links;
  discardOpenFile(&di.fsOp);
  di.ofP = nullptr;
  if (!complete || links == recorded)
    return;
  // The open directory is gone before its inode is written directly, so
  // that no cached copy of the old count outlives the repair.
  if (dirRepair(&di, DirLinkCountBad, true, 104,
                "Directory has an incorrect link count of %d.\nCorrected link count would be %d\n", 163,
                "Directory in a more recent snapshot has an incorrect link count of %d.\nCorrected link count would "
                "be %d\nIt can only be fixed while checking that snapshot.\n",
                106, "Correct link count? ", static_cast<int>(recorded), static_cast<int>(links)))
  {
    // The cached inode block is read again: the directory's own writes
    // may have changed it since.
    (void)cacheP->inodeCacheP->flushCache();
    cacheP->inodeCacheP->reinit();
    (void)fixLinkCount(cacheP, iNum, snapId, links);
  }
}
