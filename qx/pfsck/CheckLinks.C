// The link count and orphan step of the directory check (Fsck.h): the
// references the file system descriptor holds (logs, reserved files, the
// allocation maps, the fileset file) counted, then every inode's entry
// settled once: directories and files no directory names go to the
// "lost+found" of their fileset under their inode number, other link
// counts that differ from the references found are corrected.
#include <stdio.h>

#include "qx/cfgmgr/Clem.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/DirUpdate.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/NamespaceFrame.h"
#include "qx/fs/NamespaceOps.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/pfsck/DirInfo.h"
#include "qx/pfsck/DotDotArray.h"
#include "qx/pfsck/Fsck.h"
#include "qx/pfsck/FsckCache.h"
#include "qx/pfsck/FsckFileset.h"
#include "qx/pfsck/FsckThreadInfo.h"
#include "qx/pfsck/InodeProblem.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const int LinkTermPollInodes = 50;

// The orphan as insertOrphan sees it: its own operation holds it locked.
class CheckOrphan : public DirOrphan
{
 public:
  CheckOrphan(FSOperation *opP, FileUID id) : opP(opP), id(id) {}
  FileUID uid() const override { return id; }
  uint32_t mode() const override { return opP->fsOfP->metadata.inode.mode; }
  Errno readInode() override { return E_OK; }
  void setLinks(int n) override { opP->fsOfP->metadata.setNlink(static_cast<uint16_t>(n)); }
  DirFile *directory() override
  {
    if ((mode() & 0xF000u) != 0x4000u)
      return nullptr;
    if (!dir)
      dir.emplace(opP);
    return &*dir;
  }

 private:
  FSOperation *opP;
  FileUID id;
  std::optional<CachedDirFile> dir;
};

}  // namespace

bool Fsck::inReservedRange(int iNum) const
{
  const int64_t first = descP->addReservedInodeNum;
  return first != -1 && descP->nAddReservedInodes > 0 && iNum >= first && iNum < first + descP->nAddReservedInodes;
}

void Fsck::countReference(int iNum, bool onlyUnnamed)
{
  if (iNum <= 5 || iNum >= nInodes)
    return;
  Errno err = E_OK;
  DirCheckEntry *eP = getDirCheckEntry(iNum, &err);
  if (eP == nullptr)
    return;
  if ((eP->flags & (DirCheckEntry::InUse | DirCheckEntry::Dir)) == DirCheckEntry::InUse &&
      (!onlyUnnamed || eP->calcLinks() == 0))
    (void)eP->addCalcLink();
  putDirCheckEntry(iNum);
}

// The files the descriptor names that no check of their own counts, one
// reference each, so that no reserved file is taken for an orphan.  (The
// logs, the block allocation maps, the extended attribute, policy and
// allocation summary files count in their own checks.)  The reference
// makes a file named, it is no link: the quota files have their names in
// the root directory, which are their links, and are counted only when
// no directory names them.
void Fsck::countDescriptorReferences()
{
  const bool pools = descP->curFmtVersion > 900 && descP->poolDataP != nullptr;
  // The fileset file of a file system with filesets counts in the fileset
  // check.
  const int32_t files[] = {descP->userQFInode, descP->groupQFInode, descP->filesetQFInode,
                           hasFilesets() ? -1 : descP->filesetMetadataFileInode, pools ? descP->sumFileInode : -1};
  for (int32_t ino : files)
    countReference(ino, true);
}

// The directory and the "lost+found" an orphan of fileset f goes to:
// fileset 0's for one whose root this check did not find.
int Fsck::orphanRootDir(int f) const
{
  if (descP->curFmtVersion < 902 || f <= 0 || f >= FilesetTableLen)
    return 3;
  const FsckFileset *fP = filesetArray != nullptr ? filesetArray[f] : nullptr;
  if (fP != nullptr && fP->rootInode() > 0 && fP->rootInode() < nInodes)
    return fP->rootInode();
  const int root = filesetRootInode[f];
  return root > 0 ? root : 3;
}

// The roots of the filesets as the first directory pass found them.
void Fsck::findFilesetRoots()
{
  for (int &r : filesetRootInode)
    r = -1;
  for (int i = 6; i < nInodes && descP->curFmtVersion > 901; i++)
  {
    Errno err = E_OK;
    DirCheckEntry *eP = getDirCheckEntry(i, &err);
    if (eP == nullptr)
      return;
    const DirCheckEntry e = *eP;
    putDirCheckEntry(i);
    const uint32_t want = DirCheckEntry::InUse | DirCheckEntry::Dir | DirCheckEntry::FilesetRoot;
    if ((e.flags & want) == want && e.filesetId > 0 && e.filesetId < FilesetTableLen &&
        filesetRootInode[e.filesetId] == -1)
      filesetRootInode[e.filesetId] = i;
  }
}

// "lost+found" of the root directory root found or made: its id, or the
// error (reported).
Errno Fsck::lostAndFound(int root, int f, FileUID *idP)
{
  const int slot = f > 0 && f < FilesetTableLen && root != 3 ? f : 0;
  if (lostFound[slot].inodeNum > 0)
  {
    *idP = lostFound[slot];
    return E_OK;
  }
  FSOperation op;
  OpenFile *ofP = nullptr;
  const int fileset = root == 3 ? 0 : f;
  Errno err = op.createLockedFile(sgP, FileUID::anyGeneration(root, 0, fileset), 0, lm_xw, &ofP, nullptr, 0);
  if (err == E_OK)
    err = nsReadInode(ofP, AnyGeneration, 0);
  if (err != E_OK)
  {
    (void)rprintf(RemoteStderr, FsckMsgSet, 230, "Error accessing root directory of fileset '%s'.\n",
                  root == 3 ? "root" : filesetName(f));
    (void)printErrnoMsg(sock, err, sgP);
    discardOpenFile(&op);
    return err;
  }
  FileUID id = FileUID::anyGeneration(-1);
  err = findOrCreateLostAndFound(sgP, 0, &op, &id);
  if (err != E_OK)
    (void)rprintf(RemoteStderr, FsckMsgSet, 232,
                  "Error finding or creating lost+found directory for fileset '%s'.\n",
                  root == 3 ? "root" : filesetName(f));
  if (err != E_OK)
    (void)printErrnoMsg(sock, err, sgP);
  discardOpenFile(&op);
  if (err == E_OK)
    lostFound[slot] = *idP = id;
  return err;
}

const char *Fsck::filesetName(int f)
{
  if (filesetArray != nullptr && f >= 0 && f < FilesetTableLen && filesetArray[f] != nullptr)
    return filesetArray[f]->name();
  snprintf(nameBuf[1], sizeof nameBuf[1], f == 0 ? "root" : "Fileset%d", f);
  return nameBuf[1];
}

Errno Fsck::fixNotReferenced(FsckCache *cacheP, int n, int snapId)
{
  Errno err = E_OK;
  DirCheckEntry *eP = getDirCheckEntry(n, &err);
  if (eP == nullptr)
    return err;
  const DirCheckEntry e = *eP;
  putDirCheckEntry(n);
  if (snapId != 0)
  {
    setFsckStatus(FsckDamageLeft);
    return E_OK;
  }
  const int f = e.filesetId >= 0 && e.filesetId < FilesetTableLen ? e.filesetId : 0;
  const int root = orphanRootDir(f);
  FileUID lf;
  if ((err = lostAndFound(root, f, &lf)) != E_OK)
  {
    setFsckStatus(FsckDamageLeft);
    return err;
  }
  FileUID orphan = FileUID::anyGeneration(n, 0, e.filesetId);
  // The new entry of "lost+found", a directory's ".." naming it and a
  // file's link count are the active file system's alone: a snapshot
  // reading either file through it keeps what it read.
  err = keepSnapshotFile(lf);
  if (err == E_OK)
    err = (e.flags & DirCheckEntry::Dir) != 0 ? keepSnapshotFile(orphan) : keepSnapshotInode(n, snapId);
  if (err != E_OK)
  {
    (void)rprintf(RemoteStderr, FsckMsgSet, 120, "Unable to move inode %s to lost+found.\n", inodeName(0, n, 0));
    (void)printErrnoMsg(sock, err, sgP);
    setFsckStatus(FsckDamageLeft);
    return err;
  }
  // Both the orphan and "lost+found", each in an operation of its own.
  FSOperation lfOp, orphanOp;
  OpenFile *lfP = nullptr, *orphanP = nullptr;
  err = lfOp.createLockedFile(sgP, lf, 0, lm_xw, &lfP, nullptr, 0);
  if (err == E_OK)
    err = nsReadInode(lfP, lf.gen.get(), 0);
  if (err != E_OK)
  {
    (void)rprintf(RemoteStderr, FsckMsgSet, 16, "Error accessing inode %s.\n", inodeName(1, lf.inodeNum, 0));
    (void)printErrnoMsg(sock, err, sgP);
  }
  if (err == E_OK && (err = orphanOp.createLockedFile(sgP, orphan, 0, lm_xw, &orphanP, nullptr, 0)) == E_OK)
    err = nsReadInode(orphanP, AnyGeneration, 0x02);
  if (err == E_OK)
  {
    orphan.gen = orphanP->metadata.getGeneration().gen;
    CheckOrphan o(&orphanOp, orphan);
    CachedDirFile df(&lfOp);
    DirOp dop(&df);
    err = dop.insertOrphan(&o, df.uid());
    dop.releaseAll();
    if (err == E_OK)
      err = df.flushDir();
    if (err == E_OK)
      err = orphanP->metadata.flushFile(1, WholeFileRange, nullptr, nullptr, nullptr);
    if (err == E_OK)
      err = lfP->metadata.flushFile(1, WholeFileRange, nullptr, nullptr, nullptr);
  }
  if (err != E_OK && lfP != nullptr)
  {
    (void)rprintf(RemoteStderr, FsckMsgSet, 120, "Unable to move inode %s to lost+found.\n", inodeName(0, n, 0));
    (void)printErrnoMsg(sock, err, sgP);
  }
  discardOpenFile(&orphanOp);
  discardOpenFile(&lfOp);
  if (err == E_OK)
  {
    stats.add(FsckStats::InodesAttached, 1);
    noteRepair();
  }
  else
    setFsckStatus(FsckDamageLeft);
  return err;
}

// A directory no directory names (step 3).  In a snapshot every problem
// is only reported (see the directory checks): nothing is asked, the
// damage is left.
void Fsck::dirNotReferenced(FsckCache *cacheP, int i, const DirCheckEntry &e, int snapId, Errno *resultP)
{
  const char *name = inodeName(0, i, snapId);
  if (hasFilesets() && (e.flags & DirCheckEntry::FilesetRoot) != 0 &&
      (isFilesetRootDir(i, e.filesetId) || maxFilesetId < 0))
  {
    // Never moved: the fileset check made an unlinked fileset's root
    // count as named, so this one was left linked on a no.
    if (maxFilesetId < 0)
      return;
    (void)rprintf(RemoteStderr, 0, 0, "\n");
    (void)rprintf(RemoteStderr, FsckMsgSet, 255,
                  "Directory inode %s is not referenced in any directory, and it is the root directory of the fileset "
                  "'%s'.\nCannot move the directory to lost+found\n",
                  name, recordedFilesetName(e.filesetId));
    setFsckStatus(FsckDamageLeft);
    return;
  }
  (void)rprintf(RemoteStderr, 0, 0, "\n");
  if ((e.flags & DirCheckEntry::Data) == 0)
  {
    (void)rprintf(RemoteStderr, FsckMsgSet, 167,
                  "Directory inode %s in a more recent snapshot is not referenced in any directory.\nIt can only be "
                  "fixed while checking that snapshot.\n",
                  name);
    setFsckStatus(FsckDamageLeft);
    return;
  }
  stats.add(FsckStats::InodesOrphaned, 1);
  (void)rprintf(RemoteStderr, FsckMsgSet, 116, "Directory inode %s is not referenced in any directory.\n", name);
  if (snapId != 0 || getAnswer(FsckMsgSet, 118, "Reattach inode to lost+found? ") == 0)
  {
    setFsckStatus(FsckDamageLeft);
    return;
  }
  Errno err = fixNotReferenced(cacheP, i, snapId);
  if (err != E_OK)
    *resultP = err;
}

// A file's references (step 4).
void Fsck::fileReferences(FsckCache *cacheP, int i, const DirCheckEntry &e, int snapId, Errno *resultP)
{
  const char *name = inodeName(0, i, snapId);
  Errno err = E_OK;
  const bool log = (e.flags & DirCheckEntry::DotDotOk) != 0;
  if (e.calcLinks() == 0 && !log)
  {
    stats.add(FsckStats::InodesOrphaned, 1);
    (void)rprintf(RemoteStderr, 0, 0, "\n");
    (void)rprintf(RemoteStderr, FsckMsgSet, 117, "File inode %s is not referenced by any directory.\n", name);
    if (snapId != 0 || getAnswer(FsckMsgSet, 118, "Reattach inode to lost+found? ") == 0)
      setFsckStatus(FsckDamageLeft);
    else
      err = fixNotReferenced(cacheP, i, snapId);
  }
  else if (e.calcLinks() == 0)
  {
    if (snapId != 0)
      return;
    (void)rprintf(RemoteStderr, 0, 0, "\n");
    (void)rprintf(RemoteStderr, FsckMsgSet, 111, "Log inode %s is not referenced in the file system descriptor.\n",
                  name);
    if (getAnswer(FsckMsgSet, 115, "Delete log? ") == 0)
      setFsckStatus(FsckDamageLeft);
    else
      err = deallocInode(cacheP, i, snapId, 0);
  }
  else if (e.links() != e.calcLinks())
  {
    (void)rprintf(RemoteStderr, 0, 0, "\n");
    if ((e.flags & DirCheckEntry::Data) == 0)
    {
      (void)rprintf(RemoteStderr, FsckMsgSet, 164,
                    "File inode %s in a more recent snapshot has an incorrect link count of %d.\nCorrected link "
                    "count would be %d.\nIt can only be fixed while checking that snapshot.\n",
                    name, e.links(), e.calcLinks());
      setFsckStatus(FsckDamageLeft);
      return;
    }
    (void)rprintf(RemoteStderr, FsckMsgSet, 105,
                  "File inode %s has an incorrect link count of %d.\nCorrected link count would be %d.\n", name,
                  e.links(), e.calcLinks());
    if (snapId != 0 || getAnswer(FsckMsgSet, 106, "Correct link count? ") == 0)
      setFsckStatus(FsckDamageLeft);
    else if ((err = fixLinkCount(cacheP, i, snapId, e.calcLinks())) == E_OK)
      noteRepair();
  }
  if (err != E_OK)
    *resultP = err;
}

Errno Fsck::checkAndFixLinkAndOrphans(int snapId)
{
  FsckCache *cacheP = threadInfoP->getFreeCache();
  LOGASSERT_TEXT(cacheP != nullptr, "cacheP != NULL");
  if (snapId == 0)
    countDescriptorReferences();
  findFilesetRoots();
  Errno term = E_OK;
  Errno result = E_OK;
  for (int i = 6; i < nInodes; i++)
  {
    if (i % LinkTermPollInodes == 0 && (term = checkTerminated()) != E_OK)
      break;
    if (inReservedRange(i))
      continue;
    Errno err = E_OK;
    DirCheckEntry *eP = getDirCheckEntry(i, &err);
    if (eP == nullptr)
      break;
    const DirCheckEntry e = *eP;
    putDirCheckEntry(i);
    if ((e.flags & DirCheckEntry::InUse) == 0)
      continue;
    // The inode cache may hold a block an earlier repair wrote around.
    cacheP->reinit();
    if ((e.flags & DirCheckEntry::Dir) != 0)
    {
      if ((e.flags & DirCheckEntry::DotDotOk) == 0)
        dirNotReferenced(cacheP, i, e, snapId, &result);
    }
    else
      fileReferences(cacheP, i, e, snapId, &result);
  }
  cacheP->reinit();
  threadInfoP->putFreeCache(cacheP);
  return term != E_OK ? term : result;
}
