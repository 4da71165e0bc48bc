// Record and block I/O of a low-level open file: reads and writes go
// straight to the disks through the file system's replicated I/O, at the
// addresses the indirect-block tree gives (or a cached record address
// remembers); a block whose records fail validation is salvaged record by
// record from the other replica.
#include <string.h>

#include "qx/classes/basic/SectorSize.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BlockCheck.h"
#include "qx/fs/format/Inode.h"
#include "qx/disk/fserrlog.h"
#include "qx/fs/inodcksm.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/fs/metadata/PrereadRecords.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/OpenFile.h"
#include "qx/log/LogFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const uint32_t btLLData = 9;


int sectorSizeOf(const StripeGroupDesc *d)
{
  return sectorSizeOrDefault(d->sectorSize);
}

}  // namespace

// Called with the read lock held (the write lock when writeLocked).  E_OK
// with the lock still held and *retryP false: the address of a block
// whose address was cached.
// Otherwise the lock is released: *retryP true once an address that had
// to be read from its indirect blocks was fetched (the caller takes the
// lock and asks again, the file may have changed meanwhile), or the
// look-up's error.
Errno LLOpenFile::lockedBlockAddr(int64_t blockNum, RepDiskAddr *daP, bool *retryP, bool writeLocked)
{
  *retryP = false;
  Errno err = getBlockAddr(blockNum, daP, gbaCachedOnly);
  if (err == E_OK)
    return E_OK;
  if (writeLocked)
    writeLockRelease();
  else
    readLockRelease();
  if (err != E_WOULDBLOCK)
    return err;
  err = getBlockAddr(blockNum, daP, gbaMayRead);
  *retryP = err == E_OK;
  return err;
}

Errno LLOpenFile::readRecord(int recordNum, Buffer *bufP, int offset, int len, Errno (*validator)(const char *, void *),
                             void *argP, LLCachedRecAddr *recdaP)
{
  LOGASSERT_TEXT(recordSize > 0, "recordSize > 0");
  LOGASSERT_TEXT(len > 0 && len <= recordSize, "readLen > 0 && readLen <= recordSize");
  const int ss = sectorSizeOf(sgDescP);
  if (recordNum < 0 || offset < 0 || offset + len > bufP->getDataLen())
    return E_INVAL;
  const int64_t blockNum = recordNum / recordsPerBlock;
  const int64_t secOff = recordsPerBlock > 1 ? static_cast<int64_t>(recordNum % recordsPerBlock) * recordSectors : 0;
  const int n = (len + ss - 1) / ss;
  RepDiskAddr da;
  for (;;)
  {
    readLockAcquire();
    if (recdaP != nullptr && recdaP->llfP.get() != nullptr && !recdaP->recDA.isNULL())
    {
      LOGASSERT_TEXT(recdaP->llfP.get() == this, "recdaP->llfP == this");
      LOGASSERT_TEXT(recdaP->recordNum == recordNum, "recdaP->recordNum == recordNum");
      recdaP->nSectors = static_cast<int16_t>(n);
      da = recdaP->recDA;
      break;
    }
    bool retry = false;
    const Errno err = lockedBlockAddr(blockNum, &da, &retry);
    if (retry)
      continue;
    if (err != E_OK)
      return err;
    da.incSectorAddress(secOff);
    if (recdaP != nullptr)
    {
      recdaP->recordNum = recordNum;
      recdaP->recDA = da;
      recdaP->nSectors = static_cast<int16_t>(n);
      recdaP->attach(this);
    }
    break;
  }
  // Validators as the replicated read calls them: the block type that
  // registered the validator names a refusal.
  BlockCheckCall ca{validator, argP, bcOther};
  // The transfer covers whole sectors: the buffer must hold them.  A
  // record this thread read with its neighbours is taken from that run.
  Errno err = E_OK;
  if (offset + n * ss > bufP->getDataLen())
    err = E_INVAL;
  else if (!PrereadRecords::serve(this, recordNum, bufP, offset, n * ss, validator, argP))
    err = sgP->readRepDAExt(da, n, bufP, 0, offset, inodeNum, recordNum,
                            validator != nullptr ? blockCheckThrough : nullptr, validator != nullptr ? &ca : nullptr);
  if (recdaP != nullptr)
    recdaP->outOfBandUpdate = 0;
  readLockRelease();
  return err;
}

Errno LLOpenFile::readRecordRun(int firstRecord, int nRecords, Buffer *bufP)
{
  const int ss = sectorSizeOf(sgDescP);
  // Inode records only, each filling its sectors: the run is checked as
  // the inodes of a block are.
  if (inodeNum != INODENUM_INODE_FILE || recordSize <= 0 || recordsPerBlock <= 0 || recordSectors <= 0 ||
      recordSectors * ss != recordSize || firstRecord < 0 || nRecords <= 0 ||
      firstRecord % recordsPerBlock + nRecords > recordsPerBlock)
    return E_INVAL;
  const int n = nRecords * recordSectors;
  if (n * ss > bufP->getDataLen())
    return E_INVAL;
  const int64_t blockNum = firstRecord / recordsPerBlock;
  if (blockNum >= nBlocks())
    return E_HOLE;
  const int64_t secOff = recordsPerBlock > 1 ? static_cast<int64_t>(firstRecord % recordsPerBlock) * recordSectors : 0;
  RepDiskAddr da;
  for (;;)
  {
    readLockAcquire();
    bool retry = false;
    const Errno err = lockedBlockAddr(blockNum, &da, &retry);
    if (retry)
      continue;
    if (err != E_OK)
      return err;
    break;
  }
  // A run with a bad record is refused whole (after the other replica):
  // its records are then read one by one, each salvaged on its own.
  InodeBlockValidateArgs inodeArgs{recordSize, nRecords};
  BlockCheckCall ca{ValidateInodeBlock, &inodeArgs, bcOther};
  Errno err = E_OK;
  if (da.isNULL() || da.isDITTO())
    err = E_HOLE;
  else
  {
    da.incSectorAddress(secOff);
    err = sgP->readRepDAExt(da, n, bufP, 0, 0, inodeNum, firstRecord, blockCheckThrough, &ca);
  }
  readLockRelease();
  return err;
}

Errno LLOpenFile::writeRecord(int recordNum, Buffer *bufP, int len, LLCachedRecAddr *recdaP, UpdateLogger *loggerP,
                              DiskBlockType what, unsigned reserved, bool behind)
{
  LOGASSERT_TEXT(len > 0 && len <= recordSize, "writeLen > 0 && writeLen <= recordSize");
  const int ss = sectorSizeOf(sgDescP);
  const int n = (len + ss - 1) / ss;
  // The sectors written are zeroed past len: the caller's buffer must
  // hold them.
  LOGASSERT_TEXT(bufP->getDataLen() >= n * ss, "bufP->getDataLen() >= nSectors*sectorSize");
  if (recordNum < 0)
    return E_INVAL;
  const int64_t blockNum = recordNum / recordsPerBlock;
  const int64_t secOff = recordsPerBlock > 1 ? static_cast<int64_t>(recordNum % recordsPerBlock) * recordSectors : 0;
  RepDiskAddr da;
  for (;;)
  {
    writeLockAcquire(recordNum, recordNum);
    if (recdaP != nullptr && recdaP->llfP.get() != nullptr)
    {
      LOGASSERT_TEXT(recdaP->llfP.get() == this, "recdaP->llfP == this");
      LOGASSERT_TEXT(recdaP->recordNum == recordNum, "recdaP->recordNum == recordNum");
      if (recdaP->outOfBandUpdate)
      {
        writeLockRelease();
        return E_STALE;
      }
      da = recdaP->recDA;
      LOGASSERT_TEXT(!da.isNULL() || sgP->isPanicked(), "blkDA.isNULL() == false || sgP->isPanicked()");
      break;
    }
    bool retry = false;
    const Errno err = lockedBlockAddr(blockNum, &da, &retry, true);
    if (retry)
    {
      LOGASSERT_TEXT(!da.isNULL(), "blkDA.isNULL() == false");
      continue;
    }
    if (err != E_OK)
      return err;
    da.incSectorAddress(secOff);
    if (recdaP != nullptr)
    {
      recdaP->recordNum = recordNum;
      recdaP->recDA = da;
      recdaP->outOfBandUpdate = 0;
      recdaP->nSectors = static_cast<int16_t>(n);
      recdaP->attach(this);
    }
    break;
  }
  memset(dataOf(bufP) + len, 0, static_cast<size_t>(n * ss - len));
  // A record goes out sealed and as its read check will take it back.
  const BlockCheckType checkType = what == FileInodeBlock || what == LLInodeBlock ? bcInode : recordCheckType;
  if (checkType != bcOther)
  {
    Errno checkErr = runBlockWriteCheck(checkType, dataOf(bufP), reinterpret_cast<void *>(static_cast<intptr_t>(len)),
                                        sgP->getName(), da.da[0]);
    if (checkErr != E_OK)
    {
      writeLockRelease();
      return checkErr;
    }
  }
  LogFile *lfP = sgP->logFileP.get();
  const bool logged = loggerP != nullptr && lfP != nullptr;
  Errno err = E_OK;
  if (logged)
  {
    if (what == FileInodeBlock)
    {
      LOGASSERT_TEXT(recdaP != nullptr, "recdaP != NULL");
      err = loggerP->beginWrite(lfP, what, recordNum, 1, reserved, recdaP, nullptr, n);
    }
    else
    {
      LOGASSERT_TEXT(what == LLInodeBlock, "what == LLInodeBlock");
      err = loggerP->beginWrite(lfP, what, recordNum, 1, reserved, nullptr, &da, n);
    }
  }
  if (err == E_OK)
  {
    err = sgP->writeRepDAExt(da, n, bufP, behind ? RIO_WRITE_BEHIND : 0, 0, inodeNum, recordNum);
    if (err == E_DISK_UNAVAIL)
      err = E_OK;
    if (logged)
    {
      Errno e2 = loggerP->endWrite(err, 1);
      if (err == E_OK)
        err = e2;
    }
  }
  writeLockRelease();
  return err;
}

Errno LLOpenFile::setCachedRecAddr(int recordNum, int len, unsigned cookie, LLCachedRecAddr *recdaP)
{
  LOGASSERT_TEXT(recdaP != nullptr, "recdaP != __null");
  if (recordNum < 0 || recordsPerBlock <= 0)
    return E_INVAL;
  const int ss = sectorSizeOf(sgDescP);
  readLockAcquire();
  RepDiskAddr da;
  int n = (len + ss - 1) / ss;
  Errno err = getBlockAddr(recordNum / recordsPerBlock, &da, gbaMayRead);
  if (err == E_OK)
  {
    if (recordsPerBlock > 1)
      da.incSectorAddress(static_cast<int64_t>(recordNum % recordsPerBlock) * recordSectors);
  }
  else if (err == E_HOLE && snapId != SNAPID_ROOT)
  {
    da.setNULL();
    n = 0;
  }
  else
  {
    readLockRelease();
    return err;
  }
  // Whether it is attached is decided under the mutex: readers of the
  // file under a shared lock may fill the same address at once.
  rangeLockMutex.acquire();
  if (recdaP->llfP.get() == nullptr)
  {
    recdaP->recDA = da;
    recdaP->nSectors = static_cast<int16_t>(n);
    recdaP->recordNum = recordNum;
    recdaP->linkLocked(this);
  }
  else
  {
    LOGASSERT_TEXT(recdaP->llfP.get() == this, "recdaP->llfP == this");
    LOGASSERT_TEXT(recdaP->recordNum == recordNum, "recdaP->recordNum == recordNum");
    // A snapshot's record known without an address (read through a newer
    // version) takes its own once the snapshot has its copy.
    if (recdaP->recDA.isNULL())
      recdaP->recDA = da;
    LOGASSERT_TEXT(recdaP->recDA == da || recdaP->isMigrating(), "recdaP->recDA == blkDA || recdaP->isMigrating()");
    recdaP->nSectors = static_cast<int16_t>(n);
  }
  recdaP->outOfBandUpdate = cookie != 0 && cookie < lastOutOfBandUpdateTick ? 1 : 0;
  rangeLockMutex.release();
  readLockRelease();
  return E_OK;
}

Errno LLOpenFile::readBlock(int64_t blockNum, Buffer *bufP, int options, Errno (*validator)(const char *, void *),
                            void *argP)
{
  if (blockNum < 0 || blockNum >= nBlocks())
    return E_HOLE;
  const int ss = sectorSizeOf(sgDescP);
  if (bufP->getDataLen() < sectorsPerFileBlock * ss)
    return E_INVAL;
  const bool locked = (options & LLRB_READLOCK) != 0;
  RepDiskAddr da;
  Errno err;
  for (;;)
  {
    if (!locked)
    {
      err = getBlockAddr(blockNum, &da, gbaMayRead);
      break;
    }
    readLockAcquire();
    bool retry = false;
    err = lockedBlockAddr(blockNum, &da, &retry);
    if (!retry)
      break;
  }
  // Holes of a snapshot's files are followed into newer versions with the
  // snapshots (the lock is released on an error).
  if (err != E_OK)
    return err;
  LOGASSERT_TEXT(!da.isNULL(), "!blkDA.isNULL()");

  InodeBlockValidateArgs inodeArgs{recordSize, recordsPerBlock};
  if (validator == nullptr && (options & LLRB_VALIDATE) && inodeNum == INODENUM_INODE_FILE)
  {
    validator = ValidateInodeBlock;
    argP = &inodeArgs;
  }
  BlockCheckCall ca{validator, argP, bcOther};
  err = sgP->readRepDAExt(da, sectorsPerFileBlock, bufP, 0, 0, inodeNum, blockNum,
                          validator != nullptr ? blockCheckThrough : nullptr, validator != nullptr ? &ca : nullptr);
  if (err == E_VALIDATE && recordsPerBlock > 1 && validator == ValidateInodeBlock)
  {
    LOGASSERT_TEXT(recordSize > 0, "recordSize > 0");
    BlockRecordsValidateArgs bra{recordsPerBlock, recordSize, Inode::validateInode,
                                 reinterpret_cast<void *>(static_cast<intptr_t>(recordSize))};
    err = readAndValidateBlock(da, bufP, &bra);
  }
  if (locked)
    readLockRelease();
  return err;
}

Errno LLOpenFile::writeBlock(int64_t blockNum, Buffer *bufP)
{
  const int ss = sectorSizeOf(sgDescP);
  LOGASSERT_TEXT(bufP->getDataLen() >= sectorsPerFileBlock * ss,
                 "bufP->getDataLen() >= sectorsPerFileBlock*sgDescP->sectorSize");
  LOGASSERT_TEXT(blockNum >= 0 && blockNum <= nBlocks(),
                 "dataBlockNum <= inodeP->fileSize/dataBytesPerFileBlock");
  const int first = static_cast<int>(static_cast<int32_t>(blockNum * recordsPerBlock));
  RepDiskAddr da;
  Errno err;
  for (;;)
  {
    writeLockAcquire(first, first + recordsPerBlock - 1);
    bool retry = false;
    err = lockedBlockAddr(blockNum, &da, &retry, true);
    if (retry)
      continue;
    if (err != E_OK)
      return err;
    break;
  }
  err = sgP->writeRepDAExt(da, sectorsPerFileBlock, bufP, 0, 0, inodeNum, blockNum);
  if (err == E_DISK_UNAVAIL)
    err = E_OK;
  writeLockRelease();
  return err;
}

Errno LLOpenFile::readAndValidateBlock(const RepDiskAddr &blkDA, Buffer *bufP, void *argP)
{
  auto *a = static_cast<BlockRecordsValidateArgs *>(argP);
  const int ss = sectorSizeOf(sgDescP);
  const int nRep = blkDA.nValidDiskAddrs;
  if (nRep < 1 || nRep > RepDiskAddr::MAX_REPLICAS || a->nRecords < 1 || a->recordLen < 1 ||
      static_cast<int64_t>(a->nRecords) * a->recordLen > bufP->getDataLen())
    return E_INVAL;
  const uint32_t c = sgP->getLatestFailureConfigVersion(blkDA);
  const int k = nRep > 1 ? sgP->getDiskIndexForRead(blkDA) : 0;
  auto usable = [&](int r) {
    DiskAddr96 d = blkDA.extract(r);
    if (d.isMarker())
      return false;
    const SGDiskData *dd = sgDescP->getDiskData(d.getDiskNum());
    if (dd == nullptr)
      return false;
    if (c == 0)
      return dd->availability == DiskAvailable;
    return dd->availability == DiskRecovering && static_cast<uint32_t>(dd->failureConfigVersion) == c;
  };
  Errno err = E_NO_REPLICA;
  int readFrom = -1;
  for (int i = 0; i < nRep && readFrom < 0; i++)
  {
    int r = (k + i) % nRep;
    if (!usable(r))
    {
      err = E_NO_REPLICA;
      continue;
    }
    err = sgP->readDA(blkDA.extract(r), sectorsPerFileBlock, bufP, 0);
    if (err == E_OK)
      readFrom = r;
  }
  if (readFrom < 0)
    return err;

  const ValidatorKind kind = validatorKind(a->validator);
  Buffer *spareP = nullptr;
  bool noSpare = false;
  int bad = 0;
  char *data = dataOf(bufP);
  const int recSectors = (a->recordLen + ss - 1) / ss;
  for (int rec = 0; rec < a->nRecords; rec++)
  {
    char *recP = data + static_cast<size_t>(rec) * a->recordLen;
    auto number = [&] {
      if (a->recordNumberP != nullptr)
        *a->recordNumberP = static_cast<int32_t>(a->firstRecord + rec);
    };
    number();
    if (a->validator(recP, a->argP) == E_OK)
      continue;
    LogFSError(FSErrValidate, sgP->getName(), "2 d2 r v", static_cast<int>(kind), &blkDA.da[readFrom],
               a->recordLen, &blkDA, static_cast<const void *>(recP), static_cast<int32_t>(a->recordLen));
    blockCheckRefused(blockCheckTypeOf(a->validator), sgP->getName(), blkDA.da[readFrom], false);
    if (spareP == nullptr && !noSpare)
    {
      spareP = newUMALLOCBuffer(recSectors * ss, btLLData);
      noSpare = spareP == nullptr;
    }
    bool fixed = false;
    for (int i = 1; i < nRep && spareP != nullptr && !fixed; i++)
    {
      int r = (readFrom + i) % nRep;
      if (!usable(r))
        continue;
      DiskAddr96 d = blkDA.extract(r);
      d.setSector(d.getSector() + static_cast<uint64_t>(rec) * recSectors);
      if (sgP->readDA(d, recSectors, spareP, 0) != E_OK)
        continue;
      number();
      if (a->validator(dataOf(spareP), a->argP) == E_OK)
      {
        memcpy(recP, dataOf(spareP), static_cast<size_t>(a->recordLen));
        fixed = true;
      }
      else
      {
        LogFSError(FSErrValidate, sgP->getName(), "2 d2 r v", static_cast<int>(kind), &blkDA.da[r], a->recordLen,
                   &blkDA, static_cast<const void *>(dataOf(spareP)), static_cast<int32_t>(a->recordLen));
        blockCheckRefused(blockCheckTypeOf(a->validator), sgP->getName(), blkDA.da[r], false);
      }
    }
    if (!fixed)
      bad++;
  }
  if (spareP != nullptr)
    delete spareP;
  if (noSpare)
    return E_NOMEM;
  if (bad == a->nRecords)
    return E_NO_REPLICA;
  return bad > 0 ? E_VALIDATE : E_OK;
}

namespace {

// The map file of a storage pool other than pool 0, as the allocation set
// holds it open: a second open file for the same inode would share (and
// fight over) the first one's indirect-block descriptors.
LLOpenFile *otherPoolMapFile(StripeGroup *sgP, int inodeNum)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  if (poolMapFileHookP == nullptr || d.curFmtVersion <= 900 || d.poolDataP == nullptr)
    return nullptr;
  for (int i = 1; i < d.maxSGPoolItems; i++)
    if (d.poolDataP[i].poolStatus != PoolNotInUse && d.poolDataP[i].allocMapInode == inodeNum)
    {
      LLOpenFile *fP = poolMapFileHookP(sgP, i);
      return fP != nullptr && fP->getInodeNum() == inodeNum ? fP : nullptr;
    }
  return nullptr;
}

}  // namespace

LLOpenFile *(*poolMapFileHookP)(StripeGroup *sgP, int poolSlot) = nullptr;

LLOpenFile *InodeToOpenFile(StripeGroup *sgP, int inodeNum, int snapId, int open, Errno *errP)
{
  FileSystem *fsP = sgP == nullptr ? nullptr : sgP->fsP.get();
  LLOpenFile *fP = nullptr;
  // A snapshot's own fileset metadata file (also while the snapshot is
  // being emptied, whose blocks still move down).
  if (fsP != nullptr && snapId != SNAPID_ROOT && inodeNum == sgP->sgDesc.filesetMetadataFileInode &&
      sgP->sgDesc.curFmtVersion >= 902)
  {
    Errno err = E_OK;
    fP = sgP->getFilesetFileP(snapId, open != 0 ? 2 : 0, &err);
    *errP = fP != nullptr ? E_OK : err != E_OK ? err : E_NOENT;
    return fP;
  }
  if (fsP != nullptr && snapId == SNAPID_ROOT)
  {
    if (inodeNum == INODENUM_INODE_FILE)
      fP = fsP->inodeFileP;
    else if (inodeNum == INODENUM_BLOCKALLOC_FILE)
      fP = fsP->blockAllocFileP;
    else if (inodeNum == INODENUM_IALLOC_FILE)
      fP = fsP->inodeAllocFileP;
    else if (inodeNum == sgP->sgDesc.filesetMetadataFileInode && sgP->sgDesc.curFmtVersion >= 902)
      fP = fsP->filesetFileP;
    else
      fP = otherPoolMapFile(sgP, inodeNum);
  }
  *errP = fP != nullptr ? E_OK : inodeNum == INODENUM_INODE_FILE ? E_LLFILE_NOT_OPEN : E_NOENT;
  LOGASSERT_TEXT(fP == nullptr || inodeNum == fP->getInodeNum(), "ofP == __null || inodeNum == ofP->getInodeNum()");
  return fP;
}
