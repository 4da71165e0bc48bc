// The check's fileset tables (Fsck.h): the filesets the fileset metadata
// file records and those the directory scan observes, the records read and
// written, the file's header, and the small fileset services of the
// directory checks: whether a directory is a fileset root, an inode's
// fileset id, an entry's junction flag, a root's ".." made to name itself,
// and an inode's fileset-root flag.
#include <new>
#include <stdio.h>
#include <string.h>

#include "qx/cfgmgr/Clem.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/FilesetFile.h"
#include "qx/fs/FilesetRecord.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pfsck/DirInfo.h"
#include "qx/pfsck/DotDotArray.h"
#include "qx/pfsck/Fsck.h"
#include "qx/pfsck/FsckCache.h"
#include "qx/pfsck/FsckFileset.h"
#include "qx/pfsck/InodeCache.h"
#include "qx/pfsck/InodeProblem.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const int FilesetFormat = 902;

class RecordBuf
{
 public:
  explicit RecordBuf(int len) : b(len > 0 ? newUMALLOCBuffer(len, btMetadata) : nullptr) {}
  ~RecordBuf() { delete b; }
  RecordBuf(const RecordBuf &) = delete;
  RecordBuf &operator=(const RecordBuf &) = delete;
  Buffer *get() const { return b; }
  uint8_t *data() const { return reinterpret_cast<uint8_t *>(dataOf(b)); }

 private:
  Buffer *b;
};

}  // namespace

FsckFileset *FsckFileset::newObservedFileset(int id)
{
  LOGASSERT_RC(filesetIdValid(id), id, 0);
  auto *fP = new (std::nothrow) FsckFileset;
  if (fP == nullptr)
    return nullptr;
  char name[32];
  snprintf(name, sizeof name, id == 0 ? "root" : "Fileset%d", id);
  filesetInitRecord(reinterpret_cast<uint8_t *>(&fP->rec), id, fsStatusUnlinked, -1, name, "");
  return fP;
}

FsckFileset *FsckFileset::fromRecord(const uint8_t *image)
{
  auto *fP = new (std::nothrow) FsckFileset;
  if (fP != nullptr)
    memcpy(&fP->rec, image, sizeof fP->rec);
  return fP;
}

bool Fsck::hasFilesets() const
{
  return descP->curFmtVersion >= FilesetFormat;
}

Errno Fsck::initFilesetMetadata()
{
  if (!hasFilesets() || filesetArray != nullptr)
    return E_OK;
  filesetArray = new (std::nothrow) FsckFileset *[FilesetTableLen]();
  observedFilesets = new (std::nothrow) FsckFileset *[FilesetTableLen]();
  if (filesetArray == nullptr || observedFilesets == nullptr)
    return E_NOMEM;
  return E_OK;
}

void Fsck::freeFilesetTables()
{
  useActiveFilesets();
  for (FsckFileset **tableP : {filesetArray, observedFilesets})
  {
    if (tableP == nullptr)
      continue;
    for (int i = 0; i < FilesetTableLen; i++)
      delete tableP[i];
    delete[] tableP;
  }
  filesetArray = observedFilesets = nullptr;
}

// The records of one block of the file taken into filesetArray.
void Fsck::takeFilesetRecords(const uint8_t *blockP, int64_t b, int slotsPerBlock)
{
  const int first = filesetFirstRecordOfBlock(b, slotsPerBlock);
  for (int s = b == 0 ? FILESET_FIRST_RECORD_SLOT : 0; s < slotsPerBlock; s++)
  {
    const int id = first + s;
    if (!filesetIdValid(id))
      return;
    const uint8_t *recP = blockP + static_cast<size_t>(s) * FILESET_RECORD_SIZE;
    FilesetValidateArg arg = {sgP, id, 0};
    if (filesetValidateRecord(reinterpret_cast<const char *>(recP), &arg) != E_OK)
      continue;
    const FilesetRecordHeader h = decodeFilesetRecordHeader(recP);
    FilesetRec decoded;
    // A record's id is its place: one naming another id, or with a name
    // that does not end in its field, is not taken.
    if (!h.inUse || h.type != recTypeFileset || decodeFilesetRecord(recP, &decoded) != E_OK ||
        decoded.filesetId != id)
      continue;
    FsckFileset *fP = FsckFileset::fromRecord(recP);
    if (fP == nullptr)
      continue;
    delete filesetArray[id];
    filesetArray[id] = fP;
    filesetCount++;
    if (id > maxFilesetId)
      maxFilesetId = id;
  }
}

Errno Fsck::readFilesetMetadata(unsigned report)
{
  if (!hasFilesets())
    return E_OK;
  FilesetMetadata *fmP = FilesetMetadata::of(sgP);
  Errno err = E_OK;
  if (fmP == nullptr || !fmP->mdFileOpen || fmP->fileP == nullptr)
    err = E_INVAL;
  const int len = err == E_OK ? fmP->blockBytes() : 0;
  const int perBlock = len / FILESET_RECORD_SIZE;
  if (err == E_OK && perBlock <= FILESET_FIRST_RECORD_SLOT)
    err = E_VALIDATE;
  RecordBuf buf(err == E_OK ? len : 0);
  if (err == E_OK && buf.get() == nullptr)
    err = E_NOMEM;
  const int64_t n = err == E_OK ? fmP->nBlocks() : 0;
  if (err == E_OK && n < 1)
    err = E_NOSPC;
  for (int64_t b = 0; b < n && err == E_OK; b++)
  {
    FilesetValidateArg arg = {sgP, 0, len};
    err = fmP->fileP->readBlock(b, buf.get(), 0, filesetValidateBlock, &arg);
    if (err == E_OK)
      takeFilesetRecords(buf.data(), b, perBlock);
  }
  if (err == E_OK || report == 0)
    return err;
  createFilesetMetadata = 1;
  (void)rprintf(RemoteStderr, FsckMsgSet, 236, "Fileset metadata file could not be accessed.\n");
  return E_OK;
}

bool Fsck::isFilesetRootDir(int iNum, int filesetId) const
{
  if (!hasFilesets() || filesetId < 0 || filesetId >= FilesetTableLen)
    return false;
  if (iNum == 3)
    return true;
  LOGASSERT_TEXT(filesetArray != nullptr, "filesetArray != NULL");
  const FsckFileset *fP = filesetId <= maxFilesetId ? filesetArray[filesetId] : nullptr;
  return fP != nullptr && fP->rootInode() == iNum;
}

Errno Fsck::registerFileset(int iNum, const Inode *inodeP)
{
  const uint32_t f = inodeP->filesetId.get();
  if (!hasFilesets() || f >= static_cast<uint32_t>(FilesetTableLen) || observedFilesets == nullptr)
    return E_OK;
  const int id = static_cast<int>(f);
  const bool root = isDirectoryImage(inodeP) && (IB_filesetRoot.get(inodeP->hashBits) != 0 || iNum == 3);
  // Nearly every inode names a fileset the scan has met already and is no
  // root: the scan's threads then pass without taking the table's mutex.
  if (!root && __atomic_load_n(&observedFilesets[id], __ATOMIC_ACQUIRE) != nullptr)
    return E_OK;
  filesetMutex.acquire();
  FsckFileset *oP = observedFilesets[id];
  if (oP == nullptr)
  {
    oP = FsckFileset::newObservedFileset(id);
    if (oP == nullptr)
    {
      filesetMutex.release();
      return E_NOMEM;
    }
    __atomic_store_n(&observedFilesets[id], oP, __ATOMIC_RELEASE);
  }
  if (root)
  {
    const FsckFileset *rP = filesetArray != nullptr ? filesetArray[id] : nullptr;
    if (oP->rootInode() == -1)
      oP->setRootInode(iNum);
    else if (rP != nullptr && rP->rootInode() == iNum)
    {
      // The file's root wins over the first one the scan met.
      oP->setRootInode(iNum);
      oP->rec.ctime.sec = inodeP->ctimeSecs;
      oP->rec.ctime.nsec = inodeP->ctimeNsecs;
      oP->rec.mtime = oP->rec.ctime;
    }
  }
  filesetMutex.release();
  return E_OK;
}

Errno Fsck::writeFilesetMetadataRecord(FsckFileset *fP, unsigned notInUse)
{
  LOGASSERT_TEXT(hasFilesets(), "curFmtVersion >= 902");
  const int id = fP->id();
  LOGASSERT_RC(filesetIdValid(id), id, 0);
  FilesetMetadata *fmP = FilesetMetadata::of(sgP);
  Errno err = fmP != nullptr && fmP->fileP != nullptr ? E_OK : E_INVAL;
  // The file grows until it holds id + 10 records: the record's own slot
  // (id + 5) and five beyond it.
  while (err == E_OK && fmP->nBlocks() * fmP->slotsPerBlock() < filesetRecordSlot(id) + 5)
    err = fmP->expandMetadataFile();
  if (err == E_OK && fmP->nBlocks() < 1)
    err = E_INVAL;
  RecordBuf buf(FILESET_RECORD_SIZE);
  if (err == E_OK && buf.get() == nullptr)
    err = E_NOMEM;
  // A snapshot reading the record through the active file keeps what it
  // read: the record is the active file system's.
  if (err == E_OK)
    err = keepSnapshotFilesetRecord(filesetRecordSlot(id));
  if (err == E_OK)
  {
    fP->rec.common.magic.set(FILESET_RECORD_MAGIC);
    fP->rec.common.version.set(FILESET_FORMAT_VERSION);
    fP->rec.common.recordLen.set(FILESET_RECORD_SIZE);
    if (notInUse == 0)
      fP->rec.common.flags |= 0x08;
    fP->rec.common.flags &= static_cast<uint8_t>(~0x07);
    const FilesetTime now = filesetTimeNow();
    fP->rec.mtime.sec.set(static_cast<uint32_t>(now.sec));
    fP->rec.mtime.nsec.set(static_cast<uint32_t>(now.nsec));
    filesetSetRecordChecksum(reinterpret_cast<uint8_t *>(&fP->rec));
    memcpy(buf.data(), &fP->rec, FILESET_RECORD_SIZE);
    err = fmP->fileP->writeRecord(filesetRecordSlot(id), buf.get(), FILESET_RECORD_SIZE, nullptr, nullptr,
                                  UnknownBlock, 0);
  }
  if (err == E_OK)
    err = fmP->fileP->sync();
  if (err != E_OK)
  {
    (void)rprintf(RemoteStderr, FsckMsgSet, 244, "Error writing to the fileset metadata file\n");
    setFsckStatus(FsckDamageLeft);
  }
  return err;
}

Errno Fsck::checkAndFixFilesetMetadataFileHeader(int nFound)
{
  LOGASSERT_TEXT(createFilesetMetadata == 0, "!createFilesetMetadata");
  FilesetMetadata *fmP = FilesetMetadata::of(sgP);
  LOGASSERT_TEXT(fmP != nullptr && fmP->mdFileOpen, "fmP->mdFileOpen");
  RecordBuf buf(FILESET_RECORD_SIZE);
  if (buf.get() == nullptr)
    return E_NOMEM;
  FilesetValidateArg arg = {sgP, 0, 0};
  Errno err =
      fmP->fileP->readRecord(0, buf.get(), 0, FILESET_HEADER_SIZE, filesetValidateHeader, &arg, nullptr);
  int yes = 0;
  if (err == E_VALIDATE)
  {
    (void)rprintf(RemoteStderr, FsckMsgSet, 242, "Fileset metadata file header is corrupted.\n");
    yes = getAnswer(FsckMsgSet, 243, "Rewrite the header? ");
  }
  else if (err == E_OK)
  {
    const uint32_t recorded = decodeFilesetFileHeader(buf.data()).nFilesets;
    if (recorded == static_cast<uint32_t>(nFound))
      return E_OK;
    (void)rprintf(RemoteStderr, FsckMsgSet, 245,
                  "The number of filesets recorded in the fileset metadata (%d)\nfile header differs from the "
                  "actual number (%d).\n",
                  static_cast<int>(recorded), nFound);
    // A count left wrong is damage left: the run must not end "clean".
    yes = getAnswer(FsckMsgSet, 246, "Correct the recorded number? ");
    if (yes == 0)
    {
      setFsckStatus(FsckDamageLeft);
      return E_OK;
    }
  }
  if (yes != 0)
  {
    fmP->nFilesets = static_cast<uint32_t>(nFound);
    fmP->headerIsStale = 0;
    err = keepSnapshotFilesetRecord(0);
    if (err == E_OK)
      err = fmP->writeHeader();
    if (err == E_OK)
      err = fmP->fileP->sync();
    if (err != E_OK)
      (void)rprintf(RemoteStderr, FsckMsgSet, 244, "Error writing to the fileset metadata file\n");
    else
      noteRepair();
  }
  if (err != E_OK)
    setFsckStatus(FsckDamageLeft);
  return err;
}

Errno Fsck::changeInodeFilesetId(int iNum, int snapId, int filesetId, FsckCache *cacheP)
{
  Errno err = E_OK;
  Inode *inodeP = cacheP->inodeCacheP->getInode(iNum, snapId, 0, &err);
  if (inodeP == nullptr || (err != E_OK && err != E_VALIDATE && err != E_BAD_REPLICA_SKIPPED))
  {
    err = err != E_OK ? err : E_INVAL;
    (void)rprintf(RemoteStderr, FsckMsgSet, 16, "Error accessing inode %s.\n", inodeName(1, iNum, snapId));
    (void)printErrnoMsg(sock, err, sgP);
    return err;
  }
  inodeP->filesetId.set(static_cast<uint32_t>(filesetId));
  resealInode(inodeP, cacheP);
  return cacheP->inodeCacheP->flushCache();
}

Errno Fsck::setDirEntryJunctionBit(DirInfo *diP, const char *name, int junction)
{
  const uint32_t fold = foldName(name);
  FileUID uid;
  uint32_t mode = 0;
  int64_t ov = -1;
  Errno err = diP->blockP == nullptr ? E_INVAL : E_OK;
  if (err == E_OK)
    err = diP->ddb.dsearch(name, fold, &uid, &mode, &ov, nullptr, 0);
  // Rewritten in place: its target, generation and mode kept.
  if (err == E_OK)
    err = diP->ddb.dupdate(name, fold, uid, 0, junction, 0, 0);
  if (err == E_OK)
  {
    markDirBlockChanged(diP);
    return E_OK;
  }
  (void)rprintf(RemoteStderr, FsckMsgSet, 258, "Error setting junction bit for directory entry %s\n", name);
  setFsckStatus(FsckDamageLeft);
  return err;
}

void Fsck::checkOrFixFilesetRootBit(int iNum, int snapId, Inode *inodeP, CheckFixAction action, FsckCache *cacheP,
                                    InodeProblem *problemP)
{
  const uint32_t f = inodeP->filesetId.get();
  // A snapshot's roots are those its own fileset file records (they may
  // be of filesets deleted since): while its directories are checked the
  // table is that one, when it could be read.
  if (!hasFilesets() || f >= static_cast<uint32_t>(FilesetTableLen) || filesetArray == nullptr ||
      (snapId != 0 && !snapshotFilesetsRead))
    return;
  LOGASSERT_TEXT(iNum != -1, "diP->iNum != INVALID_INODE_NUMBER");
  const FsckFileset *fP = filesetArray[f];
  if (fP != nullptr && fP->status() == fsStatusBeingDeleted)
    return;
  const int root = fP != nullptr ? fP->rootInode() : -1;
  const bool flag = IB_filesetRoot.get(inodeP->hashBits) != 0;
  const bool dir = isDirectoryImage(inodeP);
  if ((flag && dir && iNum == root) || (!flag && iNum != root) || (!flag && f == 0))
    return;
  if (action == Check)
  {
    problemP->errors.set(BadFilesetRoot);
    problemP->flags |= ProblemNew;
    return;
  }
  const char *name = inodeName(0, iNum, snapId);
  // A snapshot is never written: its flag is named, nothing asked.
  if (action == Prompt || snapId != 0)
  {
    int yes = 0;
    if (flag && dir)
    {
      (void)rprintf(RemoteStderr, FsckMsgSet, 266,
                    "Directory inode %s has fileset root bit set, but it is not a fileset root directory\n", name);
      yes = snapId != 0 ? 0 : getAnswer(FsckMsgSet, 265, "Clear fileset root bit? ");
    }
    else if (flag)
    {
      (void)rprintf(RemoteStderr, FsckMsgSet, 264, "Regular file inode %s has fileset root bit set\n", name);
      yes = snapId != 0 ? 0 : getAnswer(FsckMsgSet, 265, "Clear fileset root bit? ");
    }
    else
    {
      (void)rprintf(RemoteStderr, FsckMsgSet, 267,
                    "Directory inode %s does not have fileset root bit set, but it is a root directory of fileset "
                    "'%s'\n",
                    name, fP->name());
      yes = snapId != 0 ? 0 : getAnswer(FsckMsgSet, 268, "Set fileset root bit? ");
    }
    if (yes == 0)
    {
      setFsckStatus(FsckDamageLeft);
      return;
    }
  }
  IB_filesetRoot.set(inodeP->hashBits, flag ? 0 : 1);
  resealInode(inodeP, cacheP);
  if (cacheP->inodeCacheP->flushCache() != E_OK)
  {
    setFsckStatus(FsckDamageLeft);
    return;
  }
  changeDirCheckFlags(iNum, flag ? 0 : DirCheckEntry::FilesetRoot, flag ? DirCheckEntry::FilesetRoot : 0);
  problemP->fixed.set(BadFilesetRoot);
  noteRepair();
}
