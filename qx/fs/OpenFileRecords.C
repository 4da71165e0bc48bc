// Record-oriented files: fixed-size records kept in the file's blocks and
// read, written, flushed and appended one at a time (OpenFile.h,
// OpenInstance.h).  Records never cross a block; the bytes of a block
// after its last record are not used.
#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/Trace.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const StripeGroupDesc *descOf(const OpenFile *fP)
{
  const StripeGroup *sgP = fP->sgP.get();
  return sgP != nullptr ? sgP->getSGDescP() : nullptr;
}

// The last block the file holds, from its size: -1 for an empty file (a
// truncating division would put its end in block 0, and the first record
// written to an empty file would then find no block to append).
int64_t lastExistingBlock(const OpenFile *fP)
{
  const int64_t size = static_cast<int64_t>(__atomic_load_n(&fP->metadata.inode.fileSize, __ATOMIC_SEQ_CST));
  const int64_t bpb = fP->metadata.getDataBytesPerFileBlock();
  return size <= 0 ? -1 : (size - 1) / bpb;
}

// The record's block beyond the file: must be the next one.
Errno appendCheck(const OpenFile *fP, int64_t recordNum, bool *appendP)
{
  *appendP = false;
  if (fP->recordSize <= 0 || fP->recordsPerBlock <= 0 || recordNum < 0 || !fP->metadata.isInodeValid() ||
      fP->metadata.getDataBytesPerFileBlock() <= 0)
    return E_INVAL;
  const int64_t last = lastExistingBlock(fP);
  const int64_t recBlock = recordNum / fP->recordsPerBlock;
  if (recBlock <= last)
    return E_OK;
  if (last != recBlock - 1)
    return E_INVAL;
  *appendP = true;
  return E_OK;
}

// The operation's file locked in mode with its inode read; registered
// with the file system first.
Errno lockRecordFile(FSOperation *opP, OpenFile *fP, int mode)
{
  Errno err = opP->CheckSGUse(fP->sgP.get());
  if (err != E_OK)
    return err;
  err = opP->getFileLock(fP, mode, 0, 0x1000);
  if (err == E_OK && !fP->metadata.isInodeValid())
  {
    opP->relFileLock();
    err = E_VALIDATE;
  }
  return err;
}

// Whether a write of a block needs the flush flag: a block whose indirect
// block may not exist yet, or one beyond what the tree's level addresses.
bool needsFlushFlag(OpenFile *fP, int64_t block)
{
  return fP->metadata.isIndBlockPossiblyNotAllocated(block) != 0 ||
         fP->metadata.needIndirectionLevelIncrease(block) != 0;
}

// len bytes at byte off of the block replaced, the block locked lx with
// its bytes xw (and the flush flag when the block's indirect block may
// have to be made) for the span of the change.
Errno writeBlockBytes(FSOperation *opP, OpenFile *fP, int64_t block, int32_t off, const char *srcP, int32_t len)
{
  const bool flag = needsFlushFlag(fP, block);
  Errno err = opP->acquireBuffer(block, lm_lx, fP, LO_CREAT | fsoFetchBlock | fsoRangeXw | (flag ? fsoFlushFlag : 0));
  if (err != E_OK)
    return err;
  FilePosition pos;
  pos.setPosition(block * fP->metadata.getDataBytesPerFileBlock() + off, block, off);
  // No modification time: the daemon's own records.
  err = opP->bgP->modifyBuffer(opP, srcP, len, &pos, 0x10);
  opP->releaseBuffer(err == E_OK ? 0 : 1, lm_nl);
  if (flag)
    fP->ReleaseFlushFlag(0);
  return err;
}

}  // namespace

int32_t OpenFile::effBlockSize() const
{
  const StripeGroupDesc *dP = descOf(this);
  if (dP == nullptr)
    return 0;
  if (sectorAligned != 0)
    return (metadata.getSubblocksPerFileBlock() * dP->subblockSize) & ~3;
  return dP->dataBytesPerFullBlock;
}

Errno OpenFile::initForRecOriented(int32_t recSize, uint32_t recFlags)
{
  const StripeGroupDesc *dP = descOf(this);
  if (dP == nullptr || dP->sectorSize <= 0 || dP->subblockSize <= 0 || metadata.getSubblocksPerFileBlock() <= 0)
    return E_INVAL;
  const uint32_t aligned = recFlags != 0 ? 1 : 0;
  sectorAligned = aligned;
  const int32_t effBS = effBlockSize();
  if (recSize == -1)
    recSize = effBS;
  if (recSize <= 0 || recSize > effBS)
  {
    sectorAligned = 0;
    return E_INVAL;
  }
  recordSize = recSize;
  if (aligned != 0)
  {
    sectorsPerRecord = (recSize + dP->sectorSize - 1) / dP->sectorSize;
    recordsPerBlock = (metadata.getSubblocksPerFileBlock() * dP->subblockSize / dP->sectorSize) / sectorsPerRecord;
  }
  else
  {
    sectorsPerRecord = -1;
    recordsPerBlock = dP->dataBytesPerFullBlock / recSize;
  }
  TRACE_X(TRACE_fs, 3, 0x52454331, "initForRecOriented: inode %u recSize %d aligned %u sectors %d perBlock %d",
          getInodeNum(), recordSize, sectorAligned, sectorsPerRecord, recordsPerBlock);
  return recordsPerBlock > 0 ? E_OK : E_INVAL;
}

int32_t OpenFile::OnDiskRecSize() const
{
  LOGASSERT_TEXT(recordSize > 0, "recordSize > 0");
  if (sectorAligned != 0)
    return descOf(this)->sectorSize * sectorsPerRecord;
  return recordSize;
}

uint64_t OpenFile::GetNumRecords() const
{
  const int64_t bpb = metadata.getDataBytesPerFileBlock();
  if (recordSize <= 0 || bpb <= 0 || !metadata.isInodeValid())
    return 0;
  const uint64_t size = __atomic_load_n(&metadata.inode.fileSize, __ATOMIC_SEQ_CST);
  const uint64_t fullBlocks = size / static_cast<uint64_t>(bpb);
  const uint64_t partial = size % static_cast<uint64_t>(bpb);
  return fullBlocks * static_cast<uint64_t>(recordsPerBlock) + partial / static_cast<uint64_t>(OnDiskRecSize());
}

Errno OpenFile::PrepAccessRecord(int64_t recordNum, int32_t len, ByteRange *rangeP, int64_t *blockNumP,
                                 int32_t *offsetP) const
{
  const int64_t bpb = metadata.getDataBytesPerFileBlock();
  if (recordSize <= 0 || recordsPerBlock <= 0 || bpb <= 0 || recordNum < 0 || len <= 0 || len > recordSize)
    return E_INVAL;
  const int64_t block = recordNum / recordsPerBlock;
  const int64_t i = recordNum % recordsPerBlock;
  int64_t off = 0;
  if (sectorAligned != 0)
    off = recordsPerBlock < 2 ? 0 : i * sectorsPerRecord * descOf(this)->sectorSize;
  else
    off = i * recordSize;
  if (off + len > bpb)
    return E_INVAL;
  const uint64_t start = static_cast<uint64_t>(block * bpb + off);
  *rangeP = ByteRange{start, start + static_cast<uint64_t>(len) - 1};
  *blockNumP = block;
  *offsetP = static_cast<int32_t>(off);
  return E_OK;
}

int OpenFile::NeedAppendBlockRecords(int64_t recordNum, Errno *errP)
{
  FSOperation op;
  Errno err = lockRecordFile(&op, this, lm_rf);
  bool append = false;
  if (err == E_OK)
    err = appendCheck(this, recordNum, &append);
  op.relAllLocks();
  if (errP != nullptr)
    *errP = err;
  return err == E_OK && append ? 1 : 0;
}

Errno OpenInstance::AppendBlockOfRecords(int64_t recordNum, const char *blockP, int32_t blockLen)
{
  OpenFile *fP = ofP.get();
  FSOperation op;
  Errno err = lockRecordFile(&op, fP, lm_wf);
  if (err != E_OK)
    return err;
  bool append = false;
  err = appendCheck(fP, recordNum, &append);
  const int32_t bpb = fP->metadata.getDataBytesPerFileBlock();
  if (err == E_OK && append && (blockP == nullptr || blockLen != bpb))
    err = E_INVAL;
  if (err != E_OK || !append)
  {
    op.relAllLocks();
    return err;
  }
  const int64_t block = recordNum / fP->recordsPerBlock;
  flags |= OI_HAS_WRITTEN;
  // Whole block of its own: the size and the last block follow the copy.
  err = writeBlockBytes(&op, fP, block, 0, blockP, bpb);
  if (err == E_OK)
    fP->metadata.setInodeDirtyAndVerify(1);
  op.relAllLocks();
  TRACE_X(TRACE_fs, 3, 0x52454332, "AppendBlockOfRecords: inode %u record %lld block %lld err %d", fP->getInodeNum(),
          static_cast<long long>(recordNum), static_cast<long long>(block), err);
  return err;
}

Errno OpenInstance::writeRecord(int64_t recordNum, int32_t len, const char *srcP)
{
  OpenFile *fP = ofP.get();
  FSOperation op;
  Errno err = lockRecordFile(&op, fP, lm_wf);
  if (err != E_OK)
    return err;
  ByteRange r{};
  int64_t block = 0;
  int32_t off = 0;
  err = srcP == nullptr ? E_INVAL : fP->PrepAccessRecord(recordNum, len, &r, &block, &off);
  // Writing a record does not grow the file: its block must be there.
  if (err == E_OK && block > lastExistingBlock(fP))
    err = E_INVAL;
  if (err != E_OK)
  {
    op.relAllLocks();
    return err;
  }
  flags |= OI_HAS_WRITTEN;
  err = writeBlockBytes(&op, fP, block, off, srcP, len);
  op.relAllLocks();
  return err;
}

Errno OpenInstance::readRecord(int64_t recordNum, int32_t len, char *dstP, Errno (*validateP)(const char *, int))
{
  OpenFile *fP = ofP.get();
  FSOperation op;
  Errno err = lockRecordFile(&op, fP, lm_rf);
  if (err != E_OK)
    return err;
  ByteRange r{};
  int64_t block = 0;
  int32_t off = 0;
  err = dstP == nullptr ? E_INVAL : fP->PrepAccessRecord(recordNum, len, &r, &block, &off);
  if (err == E_OK && r.end >= static_cast<uint64_t>(fP->metadata.getFileSize()))
    err = E_FBIG;
  if (err == E_OK)
    err = op.acquireBuffer(block, lm_lx, fP, LO_CREAT | fsoFetchBlock | fsoRangeRo);
  if (err != E_OK)
  {
    op.relAllLocks();
    return err;
  }
  BufferDesc *bdP = op.bgP;
  err = bdP->makeBufferValid(&op, off, len, 0);
  const int32_t at = off - bdP->blockOffset;
  if (err == E_OK && (at < bdP->bufferOffset || at + len > bdP->bufferOffset + bdP->validBufferLength))
    err = E_VALIDATE;
  if (err == E_OK)
    memcpy(dstP, bdP->bufAddr() + at, static_cast<size_t>(len));
  op.releaseBuffer(err == E_OK ? 0 : 1, lm_nl);
  op.relAllLocks();
  if (err == E_OK && validateP != nullptr && (err = validateP(dstP, 0)) != E_OK)
    TRACE_X(TRACE_fs, 1, 0x52454333,
            "readRecord: validation failed: inode %u record %lld block %lld range %llu-%llu len %d size %lld err %d",
            fP->getInodeNum(), static_cast<long long>(recordNum), static_cast<long long>(block),
            static_cast<unsigned long long>(r.start), static_cast<unsigned long long>(r.end), len,
            static_cast<long long>(fP->metadata.getFileSize()), err);
  return err;
}

Errno OpenInstance::FlushRecord(int64_t recordNum)
{
  OpenFile *fP = ofP.get();
  if (fP->recordsPerBlock <= 0 || recordNum < 0)
    return E_INVAL;
  Errno err = fP->AcquireFlushFlag(0, 0);
  if (err != E_OK)
    return err;
  FSOperation op;
  const int64_t block = recordNum / fP->recordsPerBlock;
  err = op.acquireBuffer(block, lm_ww, fP, fsoFetchBlock);
  if (err == E_OK)
  {
    BufferDesc *bdP = op.bgP;
    StripeGroup *sgP = fP->sgP.get();
    if (!sgP->isPanicked() && __atomic_load_n(&bdP->dataDirty, __ATOMIC_SEQ_CST) != 0)
      err = bdP->flushBuffer(1);
    op.releaseBuffer(0, lm_nl);
  }
  else if (err == E_NOENT)
    err = E_OK;  // not cached: nothing of it is waiting to be written
  op.relAllLocks();
  fP->ReleaseFlushFlag(0);
  return err;
}
