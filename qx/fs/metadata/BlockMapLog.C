// The block map's log records and their replay (BlockMapLog.h).
#include "qx/fs/metadata/BlockMapLog.h"

#include <string.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/SectorSize.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BlockCheck.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/format/IndirectBlock.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/disk/fserrlog.h"
#include "qx/log/LogRecovery.h"
#include "qx/log/UpdateLogger.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"

const BlockMapLogFormat BlockMapLogFormats[12] = {
  {IndirectCreateLogRec, "indirect create", "r24rg28", LRF_RES_REQUIRED, RecoverIndirectCreate},
  {IndirectPtrChange1LogRec, "indirect ptr change 1", "r24r2842r", LRF_RES_REQUIRED | LRF_COMPOUND,
   RecoverIndirectPtrChange},
  {FilePtrChange1LogRec, "file ptr change 1", "r2842r", LRF_RES_REQUIRED | LRF_COMPOUND, RecoverFilePtrChange},
  {IndirectPtrChange2LogRec, "indirect ptr change 2", "r24r2842r", LRF_RES_REQUIRED, RecoverIndirectPtrChange},
  {FilePtrChange2LogRec, "file ptr change 2", "r2842r", LRF_RES_REQUIRED, RecoverFilePtrChange},
  {FileSizeChangeLogRec, "file size change", "r28884", LRF_RES_REQUIRED | LRF_COMPOUND, RecoverFileSizeChange},
  {SnapFileSizeChangeLogRec, "snap file size change", "r288844", LRF_RES_REQUIRED | LRF_COMPOUND,
   RecoverFileSizeChange},
  {FileIndLevelChangeLogRec, "file ind level change", "r2822r", LRF_RES_REQUIRED, RecoverFileIndLevelChange},
  {SnapIndirectCreateLogRec, "snap indirect create", "r244rg28", LRF_RES_REQUIRED, RecoverSnapIndirectCreate},
  {SnapIndirectPtrChange1LogRec, "snap indirect ptr change 1", "r244r2842r", LRF_RES_REQUIRED | LRF_COMPOUND,
   RecoverSnapIndirectPtrChange},
  {SnapIndirectPtrChange2LogRec, "snap indirect ptr change 2", "r244r2842r", LRF_RES_REQUIRED,
   RecoverSnapIndirectPtrChange},
  {SnapIndirectBatchPtrChangeLogRec, "snap indirect batch ptr change", "r244r2822v",
   LRF_RES_REQUIRED | LRF_COMPOUND, RecoverSnapIndirectBatchPtrChange},
};

const BlockMapLogFormat *blockMapLogFormat(LogRecordType type)
{
  for (const BlockMapLogFormat &f : BlockMapLogFormats)
    if (f.type == type)
      return &f;
  return nullptr;
}

Errno InitBlockMapLog()
{
  for (const BlockMapLogFormat &f : BlockMapLogFormats)
  {
    Errno err = LogConfig::registerLogRecordFormat(f.type, f.layout, f.routine, f.flags);
    if (err != E_OK)
      return err;
  }
  return E_OK;
}

Errno ValidateIndBlock(const char *dataP, void *identityP)
{
  const auto *idP = static_cast<const IndBlockIdentity *>(identityP);
  const auto *ibP = reinterpret_cast<const IndirectBlock *>(dataP);
  if (ibP->ibLevel != static_cast<uint8_t>(idP->level - 1) ||
      ibP->ibBlockNum.get() != static_cast<uint64_t>(idP->blockNum) || ibP->ibInodeNum.get() != idP->inodeNum)
    return E_VALIDATE;
  return E_OK;
}

namespace {

// A refused record: its entry in the error log, and 214.
Errno refuse(StripeGroup *sgP, LogRecordType type, int64_t lsn, int why)
{
  LogFSError(FSErrValidate, sgP->getFullName(), "2 8 4 4", 1, lsn, type, why);
  return E_VALIDATE;
}

bool isAllocated(const RepDiskAddr &a)
{
  return a.isOK() && !a.isDITTO();
}

int sectorBytes(const StripeGroup *sgP)
{
  return sectorSizeOrDefault(sgP->sgDesc.sectorSize);
}

int daSizeOf(const StripeGroup *sgP)
{
  return sgP->sgDesc.diskAddrSize;
}

// Address entries of an indirect block and of an inode.
int indEntries(const StripeGroup *sgP)
{
  return sgP->sgDesc.getDiskAddrsPerIndBlock();
}

int inodeEntries(const StripeGroup *sgP)
{
  return sgP->sgDesc.getDiskAddrsPerInode();
}

// A pointer of `replicas` entries at slot `slot` lies inside an area of
// `entries` entries.
bool pointerFits(int64_t slot, int replicas, int entries)
{
  return slot >= 0 && (replicas == 1 || replicas == 2) && slot < entries / replicas;
}

// A new address fits the pointer's entries.
bool addrFits(const RepDiskAddr &v, int replicas)
{
  return v.isBroken() || v.nValidDiskAddrs <= replicas;
}

void addToInodeList(LogRecovery *recP, const RepDiskAddr &blockAddr, uint32_t inodeNum, uint32_t snapId,
                    const RepDiskAddr &inodeAddr, Errno *errP)
{
  if (blockAddr.nValidDiskAddrs <= 1 || inodeAddr.nValidDiskAddrs <= 1)
    return;
  auto *listP = static_cast<InodeRecoveryList *>(recP->callerArgP);
  if (listP == nullptr)
  {
    *errP = E_INVAL;
    return;
  }
  *errP = listP->addInode(static_cast<int>(inodeNum), static_cast<int>(snapId), inodeAddr,
                          InodeRecoveryList::setNoFlag);
}

// An indirect block read for a change: its identity checked.
Errno getIndBlock(LogRecovery *recP, const RepDiskAddr &addr, int sectors, IndBlockIdentity *idP,
                  const RepDiskAddr &inodeAddr, char **dataPP, void **handleP)
{
  Buffer *bufP = nullptr;
  BlockCheckCall check{ValidateIndBlock, idP, bcIndirectBlock};
  Errno err = recP->getData(addr, sectors, &bufP, handleP, blockCheckThrough, &check, UpdateLogger::RepBlockFlushCallback,
                            reinterpret_cast<void *>(1), static_cast<int>(idP->inodeNum), inodeAddr);
  if (err != E_OK)
    return err;
  *dataPP = dataOf(bufP);
  return E_OK;
}

// ---- Indirect-block creation (30, 39)

Errno doRecoverIndirectCreate(StripeGroup *sgP, LogRecovery *recP, LogFile *lfP, LogRecordType type, int64_t lsn,
                              int pass, int *eofP)
{
  RepDiskAddr addr, inodeAddr;
  int16_t sectors = 0, level = 0;
  int32_t inodeNum = 0, snapId = 0;
  uint32_t gen = 0;
  int64_t blockNum = 0;
  Errno err;
  if (type == SnapIndirectCreateLogRec)
    err = lfP->getNextRecord(type, eofP, "r244rg28", &addr, &sectors, &inodeNum, &snapId, &inodeAddr, &gen, &level,
                             &blockNum);
  else
    err = lfP->getNextRecord(type, eofP, "r24rg28", &addr, &sectors, &inodeNum, &inodeAddr, &gen, &level,
                             &blockNum);
  if (err != E_OK || *eofP)
    return err;
  const int blockSize = sgP->sgDesc.indirectBlockSize;
  if (!isAllocated(addr))
    return refuse(sgP, type, lsn, 1);
  if (level < 1 || level > INDIRECTION_INDIRECT_MAX || blockNum < 0 || blockNum >= (int64_t(1) << 56))
    return refuse(sgP, type, lsn, 2);
  if (static_cast<int>(sectors) * sectorBytes(sgP) != blockSize)
    return refuse(sgP, type, lsn, 3);
  if (pass == 1 || lsn <= recP->getDoneLsn(addr))
    return E_OK;

  Buffer *bufP = nullptr;
  void *handle = nullptr;
  err = recP->getData(addr, sectors, &bufP, &handle, LogRecovery::takeAsItStands, nullptr,
                      UpdateLogger::RepBlockFlushCallback, reinterpret_cast<void *>(1), inodeNum, inodeAddr);
  if (err != E_OK)
    return err;
  // The generation as stored: its bytes are the disk's.
  GenNum g;
  memcpy(static_cast<void *>(&g), &gen, sizeof g);
  reinterpret_cast<IndirectBlock *>(dataOf(bufP))
    ->buildEmpty(blockSize, daSizeOf(sgP), g, static_cast<uint32_t>(inodeNum), blockNum, level, snapId != 0);
  recP->makeBufDirty(handle);
  addToInodeList(recP, addr, static_cast<uint32_t>(inodeNum), static_cast<uint32_t>(snapId), inodeAddr, &err);
  return err;
}

// ---- Pointer changes in an indirect block (31, 33, 40, 41)

Errno doRecoverIndirectPtrChange(StripeGroup *sgP, LogRecovery *recP, LogFile *lfP, LogRecordType type, int64_t lsn,
                                 int pass, int *eofP)
{
  RepDiskAddr addr, inodeAddr, newAddr;
  int16_t sectors = 0, level = 0, replicas = 0;
  int32_t inodeNum = 0, snapId = 0, slot = 0;
  int64_t blockNum = 0;
  Errno err;
  if (type == SnapIndirectPtrChange1LogRec || type == SnapIndirectPtrChange2LogRec)
    err = lfP->getNextRecord(type, eofP, "r244r2842r", &addr, &sectors, &inodeNum, &snapId, &inodeAddr, &level,
                             &blockNum, &slot, &replicas, &newAddr);
  else
    err = lfP->getNextRecord(type, eofP, "r24r2842r", &addr, &sectors, &inodeNum, &inodeAddr, &level, &blockNum,
                             &slot, &replicas, &newAddr);
  if (err != E_OK || *eofP)
    return err;
  if (!isAllocated(addr))
    return refuse(sgP, type, lsn, 1);
  if (level < 1 || level > INDIRECTION_INDIRECT_MAX || blockNum < 0 || blockNum >= (int64_t(1) << 56))
    return refuse(sgP, type, lsn, 2);
  if (!pointerFits(slot, replicas, indEntries(sgP)) || !addrFits(newAddr, replicas))
    return refuse(sgP, type, lsn, 4);
  if (pass == 1 || lsn <= recP->getDoneLsn(addr))
    return E_OK;

  IndBlockIdentity id{static_cast<uint32_t>(inodeNum), level, blockNum};
  char *dataP = nullptr;
  void *handle = nullptr;
  err = getIndBlock(recP, addr, sectors, &id, inodeAddr, &dataP, &handle);
  if (err != E_OK)
    return err;
  newAddr.putIntoArray(reinterpret_cast<DiskAddr96 *>(dataP + IndirectBlock::headerLen), slot, replicas,
                       daSizeOf(sgP));
  recP->makeBufDirty(handle);
  addToInodeList(recP, addr, static_cast<uint32_t>(inodeNum), static_cast<uint32_t>(snapId), inodeAddr, &err);
  return err;
}

// ---- Changes of the inode (32, 34, 35, 43, 36)

enum InodeChange
{
  ChangePtr,
  ChangeSize,
  ChangeLevel,
};

struct InodeRecord
{
  RepDiskAddr inodeAddr, newAddr;
  int16_t sectors = 0, replicas = 0, level = 0;
  int32_t slot = 0, lastSubblocks = 0, modSnapId = 0;
  int64_t version = 0, fileSize = 0, nFullBlocks = 0;
};

Errno applyToInode(StripeGroup *sgP, LogRecovery *recP, LogRecordType type, int64_t lsn, InodeChange what,
                   const InodeRecord &r)
{
  if (lsn <= recP->getDoneLsn(r.inodeAddr))
    return E_OK;
  const int inodeSize = sgP->sgDesc.inodeSize;
  Buffer *bufP = nullptr;
  void *handle = nullptr;
  BlockCheckCall check{Inode::validateInode, reinterpret_cast<void *>(static_cast<intptr_t>(inodeSize)), bcInode};
  Errno err = recP->getData(r.inodeAddr, r.sectors, &bufP, &handle, blockCheckThrough, &check,
                            LogRecovery::DefaultFlushCB, nullptr, -1, RepDiskAddr::nullRepDA);
  if (err != E_OK)
    return err;
  char *dataP = dataOf(bufP);
  auto *inodeP = reinterpret_cast<Inode *>(dataP);
  uint64_t onDisk = inodeP->objectVersion.get();
  uint64_t logged = static_cast<uint64_t>(r.version);
  if (onDisk > logged)
    return E_OK;
  if (onDisk < logged)
  {
    auto *slotsP = reinterpret_cast<DiskAddr96 *>(dataP + Inode::getHeaderLen(sgP));
    const int daSize = daSizeOf(sgP);
    switch (what)
    {
      case ChangePtr:
        r.newAddr.putIntoArray(slotsP, r.slot, r.replicas, daSize);
        break;
      case ChangeSize:
        inodeP->fileSize.set(static_cast<uint64_t>(r.fileSize));
        inodeP->nFullBlocks.set(static_cast<uint64_t>(r.nFullBlocks));
        inodeP->lastBlockSubblocks = static_cast<uint8_t>(r.lastSubblocks);
        if (type == SnapFileSizeChangeLogRec)
          inodeP->fileModifiedSnapId.set(static_cast<uint32_t>(r.modSnapId));
        break;
      case ChangeLevel:
      {
        r.newAddr.putIntoArray(slotsP, 0, r.replicas, daSize);
        DiskAddrContainer dac;
        dac.init(slotsP, daSize, inodeEntries(sgP));
        for (int i = r.replicas; i < inodeEntries(sgP); i++)
          dac.setDA(i, *DiskAddr96::invalidDiskAddrP);
        IB_indirectionLevel.set(inodeP->statusLevel, static_cast<unsigned>(r.level));
        break;
      }
    }
    inodeP->objectVersion.set(logged);
    Inode::seal(dataP, inodeSize);
  }
  recP->makeBufDirty(handle);
  return E_OK;
}

}  // namespace

Errno RecoverIndirectCreate(StripeGroup *sgP, LogRecovery *recP, LogFile *lfP, LogRecordType type, int64_t lsn,
                            int pass, int *eofP)
{
  LOGASSERT_TEXT(type == IndirectCreateLogRec, "recType == IndirectCreateLogRec");
  return doRecoverIndirectCreate(sgP, recP, lfP, type, lsn, pass, eofP);
}

Errno RecoverSnapIndirectCreate(StripeGroup *sgP, LogRecovery *recP, LogFile *lfP, LogRecordType type, int64_t lsn,
                                int pass, int *eofP)
{
  LOGASSERT_TEXT(type == SnapIndirectCreateLogRec, "recType == SnapIndirectCreateLogRec");
  return doRecoverIndirectCreate(sgP, recP, lfP, type, lsn, pass, eofP);
}

Errno RecoverIndirectPtrChange(StripeGroup *sgP, LogRecovery *recP, LogFile *lfP, LogRecordType type, int64_t lsn,
                               int pass, int *eofP)
{
  LOGASSERT_TEXT(type == IndirectPtrChange1LogRec || type == IndirectPtrChange2LogRec,
                 "recType == IndirectPtrChange1LogRec || recType == IndirectPtrChange2LogRec");
  return doRecoverIndirectPtrChange(sgP, recP, lfP, type, lsn, pass, eofP);
}

Errno RecoverSnapIndirectPtrChange(StripeGroup *sgP, LogRecovery *recP, LogFile *lfP, LogRecordType type,
                                   int64_t lsn, int pass, int *eofP)
{
  LOGASSERT_TEXT(type == SnapIndirectPtrChange1LogRec || type == SnapIndirectPtrChange2LogRec,
                 "recType == SnapIndirectPtrChange1LogRec || recType == SnapIndirectPtrChange2LogRec");
  return doRecoverIndirectPtrChange(sgP, recP, lfP, type, lsn, pass, eofP);
}

Errno RecoverSnapIndirectBatchPtrChange(StripeGroup *sgP, LogRecovery *recP, LogFile *lfP, LogRecordType type,
                                        int64_t lsn, int pass, int *eofP)
{
  LOGASSERT_TEXT(type == SnapIndirectBatchPtrChangeLogRec, "recType == SnapIndirectBatchPtrChangeLogRec");
  RepDiskAddr addr, inodeAddr;
  int16_t sectors = 0, level = 0, replicas = 0, nEntries = 0;
  int32_t inodeNum = 0, snapId = 0;
  int64_t blockNum = 0;
  uint16_t varLen = 0;
  char var[BLOCKMAP_BATCH_MAX_BYTES];
  Errno err = lfP->getNextRecord(type, eofP, "r244r2822v", &addr, &sectors, &inodeNum, &snapId, &inodeAddr, &level,
                                 &blockNum, &replicas, &nEntries, &varLen, var, static_cast<int>(sizeof var));
  if (err != E_OK || *eofP)
    return err;
  const int entries = indEntries(sgP);
  if (!isAllocated(addr))
    return refuse(sgP, type, lsn, 1);
  if (level < 1 || level > INDIRECTION_INDIRECT_MAX || blockNum < 0 || blockNum >= (int64_t(1) << 56))
    return refuse(sgP, type, lsn, 2);
  if (nEntries < 0 || nEntries > entries || (replicas != 1 && replicas != 2) || varLen > BLOCKMAP_BATCH_MAX_BYTES)
    return refuse(sgP, type, lsn, 5);
  if (pass == 1 || lsn <= recP->getDoneLsn(addr))
    return E_OK;

  IndBlockIdentity id{static_cast<uint32_t>(inodeNum), level, blockNum};
  char *dataP = nullptr;
  void *handle = nullptr;
  err = getIndBlock(recP, addr, sectors, &id, inodeAddr, &dataP, &handle);
  if (err != E_OK)
    return err;
  // The entries are applied to a copy of the block first, so a batch that
  // fails a check leaves the block as it was.
  const int blockSize = sgP->sgDesc.indirectBlockSize;
  const int daSize = daSizeOf(sgP);
  const bool otherOrder = lfP->writerIsLittleEndian() == HostIsBigEndian;
  char *copyP = new char[blockSize];
  memcpy(copyP, dataP, static_cast<size_t>(blockSize));
  int pos = 0;
  for (int i = 0; i < nEntries; i++)
  {
    if (varLen - pos < 4)
    {
      delete[] copyP;
      return refuse(sgP, type, lsn, 6);
    }
    uint32_t slot;
    memcpy(&slot, var + pos, 4);
    if (otherOrder)
      slot = __builtin_bswap32(slot);
    pos += 4;
    RepDiskAddr a;
    if (a.importDA(var + pos, varLen - pos, daSize, otherOrder ? 1 : 0) != E_OK)
    {
      delete[] copyP;
      return refuse(sgP, type, lsn, 7);
    }
    pos += 2 + (a.isBroken() ? 0 : a.nValidDiskAddrs) * daSize;
    if (!pointerFits(static_cast<int32_t>(slot), replicas, entries) || !addrFits(a, replicas))
    {
      delete[] copyP;
      return refuse(sgP, type, lsn, 8);
    }
    a.putIntoArray(reinterpret_cast<DiskAddr96 *>(copyP + IndirectBlock::headerLen), static_cast<int>(slot), replicas,
                   daSize);
  }
  if (pos != varLen)
  {
    delete[] copyP;
    return refuse(sgP, type, lsn, 9);
  }
  memcpy(dataP, copyP, static_cast<size_t>(blockSize));
  delete[] copyP;
  recP->makeBufDirty(handle);
  addToInodeList(recP, addr, static_cast<uint32_t>(inodeNum), static_cast<uint32_t>(snapId), inodeAddr, &err);
  return err;
}

Errno RecoverFilePtrChange(StripeGroup *sgP, LogRecovery *recP, LogFile *lfP, LogRecordType type, int64_t lsn,
                           int pass, int *eofP)
{
  LOGASSERT_TEXT(type == FilePtrChange1LogRec || type == FilePtrChange2LogRec,
                 "recType == FilePtrChange1LogRec || recType == FilePtrChange2LogRec");
  InodeRecord r;
  Errno err = lfP->getNextRecord(type, eofP, "r2842r", &r.inodeAddr, &r.sectors, &r.version, &r.slot, &r.replicas,
                                 &r.newAddr);
  if (err != E_OK || *eofP)
    return err;
  if (!isAllocated(r.inodeAddr))
    return refuse(sgP, type, lsn, 1);
  if (!pointerFits(r.slot, r.replicas, inodeEntries(sgP)) || !addrFits(r.newAddr, r.replicas))
    return refuse(sgP, type, lsn, 4);
  if (pass == 1)
    return E_OK;
  return applyToInode(sgP, recP, type, lsn, ChangePtr, r);
}

Errno RecoverFileSizeChange(StripeGroup *sgP, LogRecovery *recP, LogFile *lfP, LogRecordType type, int64_t lsn,
                            int pass, int *eofP)
{
  LOGASSERT_TEXT(type == FileSizeChangeLogRec || type == SnapFileSizeChangeLogRec,
                 "unexpected recType in RecoverFileSizeChange");
  InodeRecord r;
  Errno err;
  if (type == SnapFileSizeChangeLogRec)
    err = lfP->getNextRecord(type, eofP, "r288844", &r.inodeAddr, &r.sectors, &r.version, &r.fileSize, &r.nFullBlocks,
                             &r.lastSubblocks, &r.modSnapId);
  else
    err = lfP->getNextRecord(type, eofP, "r28884", &r.inodeAddr, &r.sectors, &r.version, &r.fileSize, &r.nFullBlocks,
                             &r.lastSubblocks);
  if (err != E_OK || *eofP)
    return err;
  if (!isAllocated(r.inodeAddr))
    return refuse(sgP, type, lsn, 1);
  if (r.fileSize < 0 || r.nFullBlocks < 0 || r.lastSubblocks < 0 || r.lastSubblocks > BLOCKMAP_MAX_SUBBLOCKS)
    return refuse(sgP, type, lsn, 10);
  if (pass == 1)
    return E_OK;
  return applyToInode(sgP, recP, type, lsn, ChangeSize, r);
}

Errno RecoverFileIndLevelChange(StripeGroup *sgP, LogRecovery *recP, LogFile *lfP, LogRecordType type, int64_t lsn,
                                int pass, int *eofP)
{
  LOGASSERT_TEXT(type == FileIndLevelChangeLogRec, "recType == FileIndLevelChangeLogRec");
  InodeRecord r;
  Errno err = lfP->getNextRecord(type, eofP, "r2822r", &r.inodeAddr, &r.sectors, &r.version, &r.level, &r.replicas,
                                 &r.newAddr);
  if (err != E_OK || *eofP)
    return err;
  if (!isAllocated(r.inodeAddr))
    return refuse(sgP, type, lsn, 1);
  if (r.level < 0 || r.level > INDIRECTION_INDIRECT_MAX || !pointerFits(0, r.replicas, inodeEntries(sgP)) ||
      !addrFits(r.newAddr, r.replicas))
    return refuse(sgP, type, lsn, 11);
  if (pass == 1)
    return E_OK;
  return applyToInode(sgP, recP, type, lsn, ChangeLevel, r);
}
