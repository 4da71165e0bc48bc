// The check's fileset consistency steps (Fsck.h): the recorded root
// inodes before the directory scan, the recorded filesets against those
// the scan observed after its first pass, and after the scans every
// recorded fileset's root, status and parent against what the scan saw,
// with the file's header count last.
#include <stdio.h>
#include <string.h>

#include <vector>

#include "qx/cfgmgr/Clem.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/FilesetCommands.h"
#include "qx/fs/FilesetFile.h"
#include "qx/fs/NamespaceFrame.h"
#include "qx/fs/FilesetRecord.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenFile.h"
#include "qx/pfsck/DirInfo.h"
#include "qx/pfsck/DotDotArray.h"
#include "qx/pfsck/Fsck.h"
#include "qx/pfsck/FsckCache.h"
#include "qx/pfsck/FsckFileset.h"
#include "qx/pfsck/FsckThreadInfo.h"
#include "qx/pfsck/InodeCache.h"
#include "qx/pfsck/InodeProblem.h"
#include "qx/stripe/StripeGroup.h"

namespace {

bool isFatalRoot(InodeProblemList *listP, int iNum)
{
  const InodeProblem *pP = listP->findProblem(iNum, 0, 1);
  return pP != nullptr && pP->errors.isFatal();
}

}  // namespace

// One recorded root checked (steps 1 to 4); false when a record write
// failed (*errP).
bool Fsck::checkRecordedRoot(FsckCache *cacheP, FsckFileset *fP, Errno *errP)
{
  const int root = fP->rootInode();
  bool bad = true;
  Inode *inodeP = nullptr;
  if (isFatalRoot(problemListP, root))
    (void)rprintf(RemoteStderr, FsckMsgSet, 269, "Root inode %d of fileset '%s' has a fatal problem.\n", root,
                  fP->name());
  else
  {
    Errno err = E_OK;
    inodeP = root > 0 && root < nInodes ? cacheP->inodeCacheP->getInode(root, 0, 0, &err) : nullptr;
    if (inodeP == nullptr || (err != E_OK && err != E_VALIDATE && err != E_BAD_REPLICA_SKIPPED))
      (void)rprintf(RemoteStderr, FsckMsgSet, 271, "Error reading root inode %d of fileset '%s'.\n", root,
                    fP->name());
    else if (IB_status.get(inodeP->statusLevel) == INODE_DELETED)
      (void)rprintf(RemoteStderr, FsckMsgSet, 272, "Root inode %d of fileset '%s' has been deleted.\n", root,
                    fP->name());
    else if (!isDirectoryImage(inodeP))
      (void)rprintf(RemoteStderr, FsckMsgSet, 273, "Root inode %d of fileset '%s' is not a directory.\n", root,
                    fP->name());
    else
      bad = false;
  }
  if (bad)
  {
    if (getAnswer(FsckMsgSet, 270, "Delete the inode reference from fileset metadata? ") == 0)
    {
      setFsckStatus(FsckDamageLeft);
      return true;
    }
    fP->setRootInode(-1);
    fP->setStatus(fsStatusUnlinked);
    fP->setParent(-1);
    if ((*errP = writeFilesetMetadataRecord(fP, 0)) != E_OK)
      return false;
    noteRepair();
    return true;
  }
  const int id = static_cast<int>(inodeP->filesetId.get());
  if (id == fP->id())
    return true;
  (void)rprintf(RemoteStderr, FsckMsgSet, 274, "Root inode %d of fileset '%s' has incorrect fileset id %d\n", root,
                fP->name(), id);
  if (getAnswer(FsckMsgSet, 275, "Correct inode fileset id? ") == 0)
  {
    setFsckStatus(FsckDamageLeft);
    return true;
  }
  IB_filesetRoot.set(inodeP->hashBits, 1);
  inodeP->filesetId.set(static_cast<uint32_t>(fP->id()));
  resealInode(inodeP, cacheP);
  noteRepair();
  return true;
}

Errno Fsck::checkOrFixFilesetRootInodes()
{
  if (!hasFilesets() || filesetArray == nullptr)
    return E_OK;
  FsckCache *cacheP = threadInfoP->getFreeCache();
  LOGASSERT_TEXT(cacheP != nullptr, "cacheP != NULL");
  Errno err = E_OK;
  for (int i = 0; i <= maxFilesetId && err == E_OK; i++)
  {
    FsckFileset *fP = filesetArray[i];
    if (fP == nullptr || fP->rootInode() == -1 || !fP->live())
      continue;
    if (!checkRecordedRoot(cacheP, fP, &err))
      break;
  }
  Errno flushErr = cacheP->inodeCacheP->flushCache();
  if (flushErr != E_OK)
  {
    (void)printErrnoMsg(sock, flushErr, sgP);
    setFsckStatus(FsckDamageLeft);
  }
  cacheP->reinit();
  threadInfoP->putFreeCache(cacheP);
  return err;
}

// Step 4 of the reconciliation for fileset id i; false when a record
// write failed (*errP).
bool Fsck::reconcileFileset(int i, Errno *errP)
{
  FsckFileset *oP = observedFilesets[i];
  FsckFileset *rP = filesetArray[i];
  if (oP != nullptr && rP != nullptr)
  {
    if (rP->status() == fsStatusDeleted)
    {
      (void)rprintf(RemoteStderr, FsckMsgSet, 284, "References found to fileset with status deleted\n");
      setFsckStatus(FsckUncorrectable);
    }
    return true;
  }
  if (oP != nullptr)
  {
    (void)rprintf(RemoteStderr, FsckMsgSet, 234,
                  "Fileset with id %d is referenced in the file system\nbut is not recorded in the fileset metadata "
                  "file. \n",
                  i);
    if (getAnswer(FsckMsgSet, 235, "Correct the metadata file? ") == 0)
    {
      delete oP;
      observedFilesets[i] = nullptr;
      setFsckStatus(FsckDamageLeft);
      return true;
    }
    if (oP->rootInode() != -1)
      if (InodeProblem *pP = problemListP->findProblem(oP->rootInode(), 0, 1))
      {
        pP->fixed.set(BadFilesetRoot);
        pP->flags &= ~ProblemNew;
      }
    observedFilesets[i] = nullptr;
    filesetArray[i] = oP;
    if (i > maxFilesetId)
      maxFilesetId = i;
    if ((*errP = writeFilesetMetadataRecord(oP, 0)) != E_OK)
      return false;
    noteRepair();
    return true;
  }
  if (rP == nullptr || !rP->live())
    return true;
  (void)rprintf(RemoteStderr, FsckMsgSet, 276,
                "Fileset '%s' with id %d is present in the fileset metadata\nfile, and has status '%s', but is not "
                "referenced by any file\n",
                rP->name(), i, rP->statusName());
  if (getAnswer(FsckMsgSet, 277, "Mark fileset as empty? ") != 0)
  {
    rP->rec.common.flags &= static_cast<uint8_t>(~0x08);
    rP->setStatus(fsStatusEmpty);
    rP->setRootInode(-1);
    rP->setParent(-1);
    if ((*errP = writeFilesetMetadataRecord(rP, 1)) != E_OK)
      return false;
    delete rP;
    filesetArray[i] = nullptr;
    noteRepair();
    return true;
  }
  if (getAnswer(FsckMsgSet, 256, "Mark fileset as unlinked? ") == 0)
  {
    setFsckStatus(FsckDamageLeft);
    return true;
  }
  rP->setRootInode(-1);
  rP->setStatus(fsStatusUnlinked);
  rP->setParent(-1);
  if ((*errP = writeFilesetMetadataRecord(rP, 0)) != E_OK)
    return false;
  noteRepair();
  return true;
}

Errno Fsck::reconcileFilesetMetadata()
{
  if (!hasFilesets() || filesetArray == nullptr)
    return E_OK;
  if (createFilesetMetadata != 0)
  {
    Errno err = recreateFilesetMetadataFile();
    if (err != E_OK)
    {
      setFsckStatus(FsckDamageLeft);
      return err;
    }
  }
  for (int i = 0; i < FilesetTableLen; i++)
  {
    FsckFileset *oP = observedFilesets[i];
    DirCheckEntry root, parent;
    if (oP == nullptr || oP->rootInode() == -1 || !readDirCheckEntry(oP->rootInode(), &root))
      continue;
    const int p = static_cast<int32_t>(root.word0);
    if (p == -1 || p == oP->rootInode() || !readDirCheckEntry(p, &parent))
      continue;
    oP->setParent(parent.filesetId);
    if (parent.filesetId != -1)
      oP->setStatus(fsStatusInUse);
  }
  LOGASSERT_TEXT(observedFilesets[0] != nullptr, "observedFilesets[0] != NULL");
  observedFilesets[0]->setStatus(fsStatusInUse);
  Errno err = E_OK;
  for (int i = 0; i < FilesetTableLen; i++)
    if (!reconcileFileset(i, &err))
      break;
  if (err != E_OK)
    setFsckStatus(FsckDamageLeft);
  return err;
}

Errno Fsck::checkAndFixFilesetRoot(int id)
{
  LOGASSERT_RC(id >= 0 && id < FilesetTableLen, id, 0);
  FsckFileset *fP = filesetArray[id];
  if (!fP->live())
    return E_OK;
  DirCheckEntry e;
  const uint32_t want = DirCheckEntry::InUse | DirCheckEntry::FilesetRoot;
  if (fP->rootInode() != -1 && readDirCheckEntry(fP->rootInode(), &e) && (e.flags & want) == want)
    return E_OK;
  (void)rprintf(RemoteStderr, FsckMsgSet, 247, "Root directory of fileset '%s' (inode %d) is invalid\n", fP->name(),
                fP->rootInode());
  Errno err = E_INVAL;
  if (getAnswer(FsckMsgSet, 248, "Recreate fileset root inode and directory? ") != 0)
  {
    NsNewInode ni{sgP};
    int64_t lsn = 0;
    err = ni.alloc();
    if (err == E_OK)
      err = PVXCreateFilesetRoot(sgP, ni, id, &lsn);
    if (err == E_OK)
    {
      fP->setRootInode(ni.ino);
      fP->setStatus(fsStatusUnlinked);
      fP->setParent(-1);
      err = writeFilesetMetadataRecord(fP, 0);
    }
    // The root made is kept once the record names it (a failed record
    // write leaves a directory the next check finds unreferenced).
    ni.inUse = fP->rootInode() == ni.ino && ni.ino >= 0;
    ni.giveBack(err, lsn);
    flushMapsOfFileSystem();
  }
  if (err == E_OK)
  {
    noteRepair();
    return E_OK;
  }
  (void)rprintf(RemoteStderr, FsckMsgSet, 249, "Unable to repair fileset root directory\n");
  setFsckStatus(FsckDamageLeft);
  return err;
}

// The recorded status changed to the scan's on consent.
void Fsck::correctFilesetStatus(FsckFileset *fP, int status)
{
  if (getAnswer(FsckMsgSet, 279, "Correct recorded fileset status? ") == 0)
  {
    setFsckStatus(FsckDamageLeft);
    return;
  }
  fP->setStatus(status);
  if (writeFilesetMetadataRecord(fP, 0) == E_OK)
    noteRepair();
}

void Fsck::correctFilesetParent(FsckFileset *fP, int parent)
{
  (void)rprintf(RemoteStderr, FsckMsgSet, 281,
                "Fileset '%s' has recorded parent fileset id %d, but according\nto the results of the file system "
                "scan, the parent fileset id should be %d\n",
                fP->name(), fP->parent(), parent);
  if (getAnswer(FsckMsgSet, 282, "Correct recorded parent fileset id? ") == 0)
  {
    setFsckStatus(FsckDamageLeft);
    return;
  }
  fP->setParent(parent);
  if (writeFilesetMetadataRecord(fP, 0) == E_OK)
    noteRepair();
}

void Fsck::checkAndFixFilesetStatus(int id)
{
  FsckFileset *fP = filesetArray[id];
  LOGASSERT_RC(fP->rootInode() != -1, id, fP->rootInode());
  if (id == 0)
  {
    if (fP->status() == fsStatusInUse)
      return;
    (void)rprintf(RemoteStderr, FsckMsgSet, 280, "The status of the root fileset is '%s', while it must be 'inUse'\n",
                  fP->statusName());
    correctFilesetStatus(fP, fsStatusInUse);
    return;
  }
  if (!fP->live())
    return;
  DirCheckEntry root, parent;
  bool linked = false;
  if (readDirCheckEntry(fP->rootInode(), &root) && (root.flags & DirCheckEntry::DotDotOk) != 0)
  {
    const int p = static_cast<int32_t>(root.word0);
    linked = p != -1 && readDirCheckEntry(p, &parent) && (parent.flags & DirCheckEntry::InUse) != 0;
  }
  static const char ShouldBe[] =
      "Fileset '%s' has recorded status '%s', but according to\nthe results of the file system scan, the status "
      "should be '%s'\n";
  if (linked)
  {
    if (fP->status() != fsStatusInUse)
    {
      (void)rprintf(RemoteStderr, FsckMsgSet, 278, ShouldBe, fP->name(), fP->statusName(), "inUse");
      correctFilesetStatus(fP, fsStatusInUse);
    }
    if (fP->parent() != parent.filesetId)
      correctFilesetParent(fP, parent.filesetId);
    return;
  }
  if (fP->status() != fsStatusUnlinked)
  {
    (void)rprintf(RemoteStderr, FsckMsgSet, 278, ShouldBe, fP->name(), fP->statusName(), "unlinked");
    if (getAnswer(FsckMsgSet, 279, "Correct recorded fileset status? ") == 0)
      setFsckStatus(FsckDamageLeft);
    else
      (void)unlinkUnreferencedFileset(id);
  }
  else if (fP->parent() != -1)
    correctFilesetParent(fP, -1);
}

Errno Fsck::unlinkUnreferencedFileset(int id)
{
  FsckFileset *fP = filesetArray[id];
  LOGASSERT_RC(fP != nullptr, id, 0);
  if (updateRootDotDot(fP->rootInode(), id) != E_OK)
  {
    (void)rprintf(RemoteStderr, FsckMsgSet, 283, "Error fixing '..' entry of directory %d\n", fP->rootInode());
    setFsckStatus(FsckDamageLeft);
  }
  fP->setStatus(fsStatusUnlinked);
  fP->setParent(-1);
  Errno err = writeFilesetMetadataRecord(fP, 0);
  if (err != E_OK)
  {
    (void)rprintf(RemoteStderr, FsckMsgSet, 257, "Error marking unreferenced fileset '%s' as unlinked\n", fP->name());
    setFsckStatus(FsckDamageLeft);
  }
  else
    noteRepair();
  return err;
}

void Fsck::checkAndFixFilesets(int)
{
  LOGASSERT_TEXT(filesetArray != nullptr, "filesetArray != NULL");
  const int mdInode = descP->filesetMetadataFileInode;
  LOGASSERT_RC(mdInode != -1 && mdInode != 0, mdInode, 0);
  countReference(mdInode);
  if ((getFsckStatus() & FsckDamageLeft) != 0 && maxFilesetId == -1)
    return;
  if (createFilesetMetadata != 0 || maxFilesetId < 0)
  {
    // No record to hold the scan against (reported by the reconciliation).
    setFsckStatus(FsckDamageLeft);
    return;
  }
  LOGASSERT_RC(maxFilesetId < FilesetTableLen, maxFilesetId, 0);
  int count = 0;
  for (int i = 0; i <= maxFilesetId; i++)
  {
    FsckFileset *fP = filesetArray[i];
    if (fP == nullptr)
      continue;
    count++;
    if (checkAndFixFilesetRoot(i) != E_OK || fP->rootInode() == -1)
      continue;
    checkAndFixFilesetStatus(i);
    if (fP->status() == fsStatusUnlinked || fP->status() == fsStatusBeingDeleted)
      changeDirCheckFlags(fP->rootInode(), DirCheckEntry::DotDotOk, 0);
  }
  if (checkAndFixFilesetMetadataFileHeader(count) != E_OK)
    setFsckStatus(FsckDamageLeft);
}

// The ".." of block 0 of a fileset's root made to name the root itself:
// the root of an unlinked fileset.
Errno Fsck::updateRootDotDot(int root, int id)
{
  FsckCache *cacheP = threadInfoP->getFreeCache();
  LOGASSERT_TEXT(cacheP != nullptr, "cacheP != NULL");
  Errno err = E_OK;
  std::vector<char> image(static_cast<size_t>(inodeSize));
  Inode *inodeP = root > 0 && root < nInodes ? cacheP->inodeCacheP->getInode(root, 0, 0, &err) : nullptr;
  if (inodeP == nullptr || (err != E_OK && err != E_VALIDATE && err != E_BAD_REPLICA_SKIPPED))
    err = err != E_OK ? err : E_INVAL;
  else
  {
    err = E_OK;
    memcpy(image.data(), inodeP, image.size());
  }
  cacheP->reinit();
  // The root's ".." naming itself is the active file system's change
  // alone: a snapshot reading the root's block through it keeps what it
  // read (there the fileset may still be linked).
  if (err == E_OK)
    err = keepSnapshotFile(FileUID::anyGeneration(root, 0, id));
  DirInfo di;
  if (err == E_OK)
  {
    auto *imgP = reinterpret_cast<Inode *>(image.data());
    initDirInfo(&di, root, 0, imgP, Fix, cacheP, nullptr);
    di.filesetId = id;
    err = openDir(&di);
  }
  if (err == E_OK)
    err = fetchDirBlock(&di, 0);
  FileUID self = FileUID::anyGeneration(root, 0, id);
  uint32_t mode = 0;
  int64_t ov = -1;
  FileUID old;
  if (err == E_OK)
    err = di.ddb.dsearch("..", foldName(".."), &old, &mode, &ov, nullptr, 0);
  if (err == E_OK)
  {
    // As the fileset unlink leaves an unlinked root's "..": the root with
    // the generation its inode carries, and the junction flag.
    self.gen = reinterpret_cast<const Inode *>(image.data())->generation.gen;
    err = di.ddb.dupdate("..", foldName(".."), self, 0x4000, 1, 0, 0);
  }
  if (err == E_OK)
    markDirBlockChanged(&di);
  releaseDirBlock(&di);
  if (di.dirModified && di.ofP != nullptr)
  {
    const Errno flushErr = di.dirFile->flushDir();
    if (err == E_OK)
      err = flushErr;
  }
  discardOpenFile(&di.fsOp);
  threadInfoP->putFreeCache(cacheP);
  if (err != E_OK)
    (void)printErrnoMsg(sock, err, sgP);
  return err;
}
