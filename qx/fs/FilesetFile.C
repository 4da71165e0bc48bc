// The fileset metadata file and its handle (see FilesetFile.h).
#include "qx/fs/FilesetFile.h"

#include <string.h>

#include <new>

#include "qx/cfgmgr/DumpCommand.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BlockCheck.h"
#include "qx/fs/FilesetCache.h"
#include "qx/fs/FilesetDump.h"
#include "qx/fs/FilesetRecord.h"
#include "qx/fs/inodcksm.h"
#include "qx/fs/alloc/FsBlockAllocator.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/OpenFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/SGFilesetCalls.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Trace.h"

namespace {

uint8_t *bytesOf(Buffer *bufP)
{
  return reinterpret_cast<uint8_t *>(dataOf(bufP));
}

// One buffer of len bytes for the file's I/O; freed with its owner.
class IOBuf
{
 public:
  explicit IOBuf(int len) : b(len > 0 ? newUMALLOCBuffer(len, btMetadata) : nullptr) {}
  ~IOBuf() { delete b; }
  IOBuf(const IOBuf &) = delete;
  IOBuf &operator=(const IOBuf &) = delete;
  Buffer *get() const { return b; }
  uint8_t *data() const { return bytesOf(b); }

 private:
  Buffer *b;
};

// Fills a block of empty records numbered from firstRec on.
void fillEmptyRecords(uint8_t *p, int fromSlot, int slots, int firstRec)
{
  for (int i = fromSlot; i < slots; i++)
    filesetInitRecord(p + static_cast<ptrdiff_t>(i) * FILESET_RECORD_SIZE, firstRec + i - fromSlot, fsStatusEmpty,
                      -1, nullptr, nullptr);
}

}  // namespace

namespace {

Errno openFromDescriptor(StripeGroup *sgP)
{
  FileSystem *fsP = sgP->fsP.get();
  return FilesetMetadata::openFilesetMetadata(sgP, fsP != nullptr ? fsP->inodeFileP : nullptr, 0, -1);
}

void dropCachedObjects(StripeGroup *sgP, int snapId)
{
  if (FilesetHashTabP != nullptr)
    (void)FilesetHashTabP->cleanup(sgP, snapId, 0);
}

}  // namespace

void FilesetMetadata::classInit()
{
  registerBlockCheck(bcFilesetHeader, {"fileset header", vkOther, filesetValidateHeader, nullptr});
  registerBlockCheck(bcFilesetRecord,
                     {"fileset record", vkFilesetMetadata, filesetValidateGeneric, filesetRecordBeforeWrite});
  registerBlockReadAlias(bcFilesetRecord, filesetValidateRecord);
  registerBlockReadAlias(bcFilesetRecord, filesetValidateBlock);
  sgFilesetCalls.openMetadata = openFromDescriptor;
  sgFilesetCalls.cacheCleanup = dropCachedObjects;
  filesetsDumpP = DumpFilesets;
}

FilesetMetadata::FilesetMetadata(StripeGroup *sg, LLOpenFile *inodeFile) : sgP(sg), inodeFileP(inodeFile) {}

FilesetMetadata::~FilesetMetadata()
{
  // No cached record may outlive its file; one still in use is a bug of
  // its holder.
  if (FilesetHashTabP != nullptr)
  {
    Errno err = FilesetHashTabP->cleanup(sgP, -1, FSCLEAN_DESTROY);
    LOGASSERT_TEXT(err != E_BUSY, "FilesetHTP->cleanup: busy filesets");
  }
  FileSystem *fsP = sgP != nullptr ? sgP->fsP.get() : nullptr;
  if (fsP != nullptr && fsP->filesetMetaP == this)
  {
    fsP->filesetMetaP = nullptr;
    fsP->filesetFileP = nullptr;
  }
  delete fileP;
}

FilesetMetadata *FilesetMetadata::of(StripeGroup *sgP)
{
  FileSystem *fsP = sgP != nullptr ? sgP->fsP.get() : nullptr;
  return fsP != nullptr ? fsP->filesetMetaP : nullptr;
}

Errno FilesetMetadata::repairFile(int whatToFix, unsigned *allFixedP, unsigned *metadataLostP, int cmdSock)
{
  if (fileP == nullptr || fileP->inodeP == nullptr)
    return E_LLFILE_NOT_OPEN;
  if (fileP->recordSize != FILESET_RECORD_SIZE)
    return E_INVAL;
  FilesetValidateArg arg{sgP, 0, blockBytes()};
  const int64_t records = static_cast<int64_t>(fileP->inodeP->fileSize.get()) / FILESET_RECORD_SIZE;
  LLOpenFile::LLRepairHelpers helpers{records > INT32_MAX ? INT32_MAX : static_cast<int32_t>(records),
                                      filesetValidateGeneric, &arg, &arg.number};
  int lastPct = 0;
  return fileP->repairFile(whatToFix, &helpers, allFixedP, metadataLostP, 0, 1, &lastPct, cmdSock);
}

int FilesetMetadata::blockBytes() const
{
  return fileP != nullptr ? fileP->dataBytesPerFileBlock : 0;
}

int FilesetMetadata::slotsPerBlock() const
{
  return blockBytes() / FILESET_RECORD_SIZE;
}

int64_t FilesetMetadata::nBlocks() const
{
  return fileP != nullptr ? fileP->nBlocks() : 0;
}

Errno FilesetMetadata::openFilesetMetadata(StripeGroup *sgP, LLOpenFile *inodeFileP, int explicitInode,
                                           int inodeNum)
{
  FileSystem *fsP = sgP->fsP.get();
  if (fsP == nullptr)
    return E_INVAL;
  const StripeGroupDesc &d = sgP->sgDesc;
  if (explicitInode == 0)
  {
    if (!d.isFilesetsFS())
    {
      // An older file system without filesets; a file named in its
      // descriptor cannot be one of ours.
      if (d.filesetMetadataFileInode == -1 || d.filesetMetadataFileInode == 0)
        return E_OK;
      return E_VALIDATE;
    }
    inodeNum = d.filesetMetadataFileInode;
  }
  if (inodeNum == -1 || inodeNum == 0)
    return E_NOENT;
  if (fsP->filesetMetaP != nullptr)
    return E_EXIST;
  auto *fmP = new (std::nothrow) FilesetMetadata(sgP, inodeFileP);
  if (fmP == nullptr)
    return E_NOMEM;
  Errno err = fmP->openMetadataFile(inodeNum);
  if (err == E_OK || sgP->isOfflineFsckRunning())
  {
    fsP->filesetMetaP = fmP;
    fsP->filesetFileP = fmP->fileP;
    return E_OK;
  }
  delete fmP;
  fsP->filesetMetaP = nullptr;
  return err;
}

void FilesetMetadata::closeFilesetMetadata(StripeGroup *sgP)
{
  delete of(sgP);
}

Errno FilesetMetadata::openMetadataFile(int inodeNum)
{
  if (inodeNum == -1)
    inodeNum = sgP->sgDesc.filesetMetadataFileInode;
  if (inodeNum == -1 || inodeNum == 0)
    return E_NOENT;
  if (fileP == nullptr)
  {
    Errno err = E_OK;
    fileP = LLOpenFile::New(sgP, &err);
    if (fileP == nullptr)
      return E_NOMEM;
    if (err != E_OK)
      return err;
    fileP->inode0FileP = inodeFileP;
    // The header and the records share the file: its write check tells
    // them apart.
    fileP->recordCheckType = bcFilesetRecord;
  }
  Errno err = fileP->open(inodeNum, 0, FILESET_RECORD_SIZE, nullptr);
  if (err != E_OK)
    return err;
  if (BaseAllocMap *allocP = getAllocP(sgP))
  {
    err = fileP->useAllocator(allocP);
    if (err != E_OK)
      return err;
  }
  mdFileOpen = 1;
  err = cacheAllMetadata();
  if (err != E_OK && sgP->isOfflineFsckRunning())
    err = E_OK;
  return err;
}

Errno FilesetMetadata::cacheAllMetadata()
{
  const int len = blockBytes();
  // A block must hold the header and at least one record past slot 4.
  if (len < (FILESET_FIRST_RECORD_SLOT + 1) * FILESET_RECORD_SIZE || len % FILESET_RECORD_SIZE != 0)
    return E_VALIDATE;
  IOBuf buf(len);
  if (buf.get() == nullptr)
    return E_NOMEM;
  const int64_t n = nBlocks();
  if (n < 1)
    return E_VALIDATE;
  for (int64_t b = 0; b < n; b++)
  {
    FilesetValidateArg arg = {sgP, 0, len};
    Errno err = fileP->readBlock(b, buf.get(), 0, filesetValidateBlock, &arg);
    if (err != E_OK)
      return err;
    if (b == 0)
    {
      arg.number = 0;
      err = filesetValidateHeader(reinterpret_cast<const char *>(buf.data()), &arg);
      if (err != E_OK)
        return err;
      nFilesets = decodeFilesetFileHeader(buf.data()).nFilesets;
      headerIsStale = 0;
    }
  }
  return E_OK;
}

Errno FilesetMetadata::readHeader()
{
  IOBuf buf(FILESET_RECORD_SIZE);
  if (buf.get() == nullptr)
    return E_NOMEM;
  FilesetValidateArg arg = {sgP, 0, 0};
  Errno err = fileP->readRecord(0, buf.get(), 0, FILESET_HEADER_SIZE, filesetValidateHeader, &arg, nullptr);
  if (err != E_OK)
    return err;
  nFilesets = decodeFilesetFileHeader(buf.data()).nFilesets;
  headerIsStale = 0;
  return E_OK;
}

Errno FilesetMetadata::writeHeader()
{
  IOBuf buf(FILESET_RECORD_SIZE);
  if (buf.get() == nullptr)
    return E_NOMEM;
  filesetFormatFileHeader(buf.data(), FILESET_HEADER_SIZE, nFilesets);
  return fileP->writeRecord(0, buf.get(), FILESET_HEADER_SIZE, nullptr, nullptr, UnknownBlock, 0);
}

Errno FilesetMetadata::incNFilesets()
{
  // The count came from disk: a stale or impossible one is refused rather
  // than written on.
  if (headerIsStale || nFilesets >= FILESET_MAX_RECORDS)
    return E_INVAL;
  nFilesets++;
  Errno err = writeHeader();
  if (err != E_OK)
    nFilesets--;
  return err;
}

Errno FilesetMetadata::decNFilesets()
{
  // The root fileset always counts.
  if (headerIsStale || nFilesets <= 1 || nFilesets > FILESET_MAX_RECORDS)
    return E_INVAL;
  nFilesets--;
  Errno err = writeHeader();
  if (err != E_OK)
    nFilesets++;
  return err;
}

Errno FilesetMetadata::expandMetadataFile()
{
  const int len = blockBytes();
  const int r = slotsPerBlock();
  if (r < 1)
    return E_VALIDATE;
  IOBuf buf(len);
  if (buf.get() == nullptr)
    return E_NOMEM;
  memset(buf.data(), 0, static_cast<size_t>(len));
  fillEmptyRecords(buf.data(), 0, r, filesetFirstRecordOfBlock(nBlocks(), r));
  Errno err = fileP->append(buf.get(), nullptr);
  if (err == E_OK)
    err = fileP->sync();
  return err;
}

void FilesetMetadata::dump() const
{
  dprintf("  Fileset metadata file at 0x%lX, nFilesets %d headerIsStale %d\n",
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)), static_cast<int>(nFilesets),
          headerIsStale);
  if (fileP != nullptr)
    fileP->dump();
  dprintf("\n");
}

Errno formatFilesetMetadataFile(StripeGroup *, LLOpenFile *fileP, Buffer *bufP)
{
  const int len = fileP->dataBytesPerFileBlock;
  if (len < (FILESET_FIRST_RECORD_SLOT + 1) * FILESET_RECORD_SIZE || len % FILESET_RECORD_SIZE != 0 ||
      bufP->getDataLen() < len)
    return E_INVAL;
  uint8_t *p = bytesOf(bufP);
  memset(p, 0, static_cast<size_t>(len));
  filesetFormatFileHeader(p, FILESET_HEADER_SIZE, 1);
  filesetFormatRecoveryList(p + FILESET_RECLIST_OFFSET);
  uint8_t *first = p + FILESET_FIRST_RECORD_SLOT * FILESET_RECORD_SIZE;
  filesetInitRecord(first, 0, fsStatusInUse, INODENUM_ROOT_DIR, "root", "root fileset");
  fillEmptyRecords(p, FILESET_FIRST_RECORD_SLOT + 1, len / FILESET_RECORD_SIZE, 1);
  Errno err = fileP->append(bufP, nullptr);
  if (err == E_OK)
    err = fileP->sync();
  return err;
}

namespace {
// The file at the inode, created with the file system's metadata block
// size and replication, and its first block written.
Errno makeFile(int inodeNum, StripeGroup *sgP, LLOpenFile *inodeFileP, BaseAllocMap *allocP, Buffer *bufP)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  Errno err = E_OK;
  LLOpenFile *fP = LLOpenFile::New(sgP, &err);
  if (fP == nullptr)
    return E_NOMEM;
  if (err == E_OK)
  {
    fP->inode0FileP = inodeFileP;
    int spb = d.subblocksPerInodeBlock > 0 ? d.subblocksPerInodeBlock : d.subblocksPerFullBlock;
    int cur = d.defaultMetadataReplicas > 0 ? d.defaultMetadataReplicas : 1;
    int max = d.defaultMaxMetadataReplicas > cur ? d.defaultMaxMetadataReplicas : cur;
    err = fP->create(inodeNum, 0, allocP, spb, cur, max, 1, -1);
  }
  if (err == E_OK)
    err = formatFilesetMetadataFile(sgP, fP, bufP);
  delete fP;
  return err;
}
}  // namespace

Errno ConstructFilesetMetadataFile(int inodeNum, StripeGroup *sgP, LLOpenFile *inodeFileP, BaseAllocMap *allocP,
                                   int, Buffer *bufP)
{
  if (inodeNum <= INODENUM_ROOT_DIR)
    return E_INVAL;
  return makeFile(inodeNum, sgP, inodeFileP, allocP, bufP);
}

Errno CreateFilesetMetadataFile(StripeGroup *sgP, BaseAllocMap *allocP, int *inodeP)
{
  *inodeP = -1;
  int inodeNum = -1;
  Errno err = filesetFileSeam.createMetaFile(sgP, &inodeNum);
  if (err != E_OK)
    return err;
  if (inodeNum <= INODENUM_ROOT_DIR)
    return E_INVAL;
  FileSystem *fsP = sgP->fsP.get();
  const StripeGroupDesc &d = sgP->sgDesc;
  int spb = d.subblocksPerInodeBlock > 0 ? d.subblocksPerInodeBlock : d.subblocksPerFullBlock;
  IOBuf buf(d.subblockSize * spb);
  if (buf.get() == nullptr)
    err = E_NOMEM;
  LLOpenFile *fP = nullptr;
  if (err == E_OK)
    err = LLOpenFile::openWithAllocator(sgP, fsP != nullptr ? fsP->inodeFileP : nullptr, inodeNum,
                                        FILESET_RECORD_SIZE, allocP, &fP);
  if (err == E_OK)
    err = formatFilesetMetadataFile(sgP, fP, buf.get());
  delete fP;
  if (err != E_OK)
  {
    (void)DeleteFilesetMetadataFile(sgP, inodeNum);
    return err;
  }
  *inodeP = inodeNum;
  return E_OK;
}

Errno DeleteFilesetMetadataFile(StripeGroup *sgP, int inodeNum)
{
  if (inodeNum == -1)
    return E_OK;
  return filesetFileSeam.deleteMetaFile(sgP, inodeNum);
}
