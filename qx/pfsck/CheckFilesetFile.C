// The fileset metadata file of a check that could not read it (Fsck.h):
// opened again, and when that does not give its records, a new file made
// on consent in its place.  The records the check did read go into the new
// file, so that the reconciliation finds them recorded there as well.
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/FilesetFile.h"
#include "qx/fs/alloc/FsBlockAllocator.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/pfsck/DotDotArray.h"
#include "qx/pfsck/Fsck.h"
#include "qx/pfsck/FsckFileset.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

namespace {

bool namesFile(int32_t ino)
{
  return ino != -1 && ino != 0;
}

}  // namespace

void Fsck::forgetInode(int iNum)
{
  if (iNum <= 5 || iNum >= nInodes)
    return;
  Errno err = E_OK;
  DirCheckEntry *eP = getDirCheckEntry(iNum, &err);
  if (eP == nullptr)
    return;
  __atomic_and_fetch(&eP->flags, ~DirCheckEntry::InUse, __ATOMIC_RELAXED);
  putDirCheckEntry(iNum);
}

void Fsck::dropFilesetRecords()
{
  for (int i = 0; i < FilesetTableLen; i++)
  {
    delete filesetArray[i];
    filesetArray[i] = nullptr;
  }
  maxFilesetId = -1;
  filesetCount = 0;
}

Errno Fsck::createFilesetMetadataFile()
{
  if (getAnswer(FsckMsgSet, 238, "Create a new metadata file? ") == 0)
  {
    (void)rprintf(RemoteStderr, FsckMsgSet, 239, "Unable to create a new fileset metadata file.\n");
    setFsckStatus(FsckUncorrectable);
    return 2;
  }
  FileSystem *fsP = sgP->fsP.get();
  LOGASSERT_TEXT(fsP != nullptr, "sgP->fsP != NULL");
  const int32_t oldIno = descP->filesetMetadataFileInode;
  int ino = -1;
  Errno err = CreateFilesetMetadataFile(sgP, getAllocP(sgP), &ino);
  if (err == E_OK)
    err = changeDescriptor(&descP->filesetMetadataFileInode, ino == 0 ? -1 : ino, nullptr);
  if (SGInodeMap *mapP = fsP->inodeMapP; ino > 0 && mapP != nullptr)
  {
    // The inode stays "being created" until the descriptor names it.
    if (err != E_OK)
      (void)DeleteFilesetMetadataFile(sgP, ino);
    else
      (void)mapP->finishAllocation(ino, 0);
  }
  if (err == E_OK)
  {
    FilesetMetadata::closeFilesetMetadata(sgP);
    // The old file goes (a number that names no reserved file is refused
    // there); the link check must not take it for an orphan afterwards.
    if (namesFile(oldIno) && oldIno != ino && oldIno > 0 && oldIno < nInodes)
    {
      const Errno delErr = DeleteFilesetMetadataFile(sgP, oldIno);
      TRACE_X(TRACE_fs, 1, 0x38000239, "createFilesetMetadataFile: old file %d deleted, err %d", oldIno,
              delErr);
      forgetInode(oldIno);
    }
    err = FilesetMetadata::openFilesetMetadata(sgP, fsP->inodeFileP, 1, ino);
  }
  FilesetMetadata *fmP = FilesetMetadata::of(sgP);
  if (err == E_OK && (fmP == nullptr || !fmP->mdFileOpen))
    err = E_INVAL;
  if (err == E_OK)
    createFilesetMetadata = 0;
  // What was read of the old file is recorded in the new one.
  for (int i = 0; i < FilesetTableLen && err == E_OK; i++)
    if (filesetArray[i] != nullptr)
      err = writeFilesetMetadataRecord(filesetArray[i], 0);
  flushMapsOfFileSystem();
  if (err != E_OK)
  {
    (void)rprintf(RemoteStderr, FsckMsgSet, 239, "Unable to create a new fileset metadata file.\n");
    if (fmP != nullptr)
      fmP->mdFileOpen = 0;
    createFilesetMetadata = 1;
    setFsckStatus(FsckUncorrectable);
    return err;
  }
  noteRepair();
  return E_OK;
}

Errno Fsck::recreateFilesetMetadataFile()
{
  FileSystem *fsP = sgP->fsP.get();
  LOGASSERT_TEXT(fsP != nullptr, "sgP->fsP != NULL");
  const int32_t ino = descP->filesetMetadataFileInode;
  if (namesFile(ino))
  {
    // An inode the prompting pass repaired may read now: the records are
    // read again from the start.
    FilesetMetadata::closeFilesetMetadata(sgP);
    Errno err = FilesetMetadata::openFilesetMetadata(sgP, fsP->inodeFileP, 1, ino);
    const FilesetMetadata *fmP = FilesetMetadata::of(sgP);
    if (err == E_OK && fmP != nullptr && fmP->mdFileOpen)
    {
      dropFilesetRecords();
      if (readFilesetMetadata(0) == E_OK)
      {
        createFilesetMetadata = 0;
        return E_OK;
      }
    }
    (void)rprintf(RemoteStderr, FsckMsgSet, 236, "Fileset metadata file could not be accessed.\n");
  }
  else
    (void)rprintf(RemoteStderr, FsckMsgSet, 237, "Inode number for the fileset metadata file is invalid.\n");
  return createFilesetMetadataFile();
}
