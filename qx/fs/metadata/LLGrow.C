// Creating, growing, shrinking and deleting a low-level open file, and
// writing its inode.  `create`, `append` and `trunc` write nothing but the
// block `append` is given; `sync` makes the new size durable: indirect
// blocks first, then the log up to the last allocation, then the inode.
#include <string.h>
#include <time.h>

#include <vector>

#include "qx/classes/basic/SectorSize.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/Direct.h"
#include "qx/fs/format/IndirectBlock.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/fs/alloc/FileAllocator.h"
#include "qx/log/LogFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/TriggerPoint.h"

TriggerPoint writeInodeBeforeendUpdate("writeInodeBeforeendUpdate", "Kill daemon before endUpdate in writeInode routine");
TriggerPoint writeInodeAfterendUpdate("writeInodeAfterendUpdate", "Kill daemon after endUpdate in writeInode routine");
TriggerPoint syncBeforeforce("syncBeforeforce", "Kill daemon before force in sync routine");
TriggerPoint syncAfterforce("syncAfterforce", "Kill daemon after force in sync routine");

namespace {

void stopAt(TriggerPoint &t, int line)
{
  if (t.goesOffStanding())
    t.abort(__FILE__, line);
}


int inodeHeaderLen(const StripeGroupDesc *d)
{
  return d->diskAddrSize == 12 ? Inode::headerLen96 : Inode::headerLen48;
}

// log2 of a block size of 1 to 128 subblocks; -1 for any other.
int blockSizeCode(int subblocks)
{
  for (int c = 0; c <= 7; c++)
    if (subblocks == 1 << c)
      return c;
  return -1;
}

}  // namespace

Errno LLOpenFile::create(int inum, int sid, BaseAllocMap *allocP, int subblocksPerBlock, int currentReplicas,
                         int maxReplicas, int indirectionLevel, int restrictedAllocationDisk)
{
  const int code = blockSizeCode(subblocksPerBlock);
  if (code < 0)
    return E_INVAL;
  const int ss = sectorSizeOrDefault(sgDescP->sectorSize);
  subblocksPerFileBlock = subblocksPerBlock;
  sectorsPerFileBlock = sgDescP->subblockSize * subblocksPerBlock / ss;
  dataBytesPerFileBlock = sgDescP->subblockSize * subblocksPerBlock;
  if (inodeP == nullptr)
    return E_NOMEM;
  LOGASSERT_TEXT(inum >= 0, "inodeNum >= 0");
  snapId = sid;
  inodeNum = inum;
  LOGASSERT_TEXT(sid == SNAPID_ROOT || inum == INODENUM_INODE_FILE,
                 "snapId == SNAPID_ROOT || inodeNum == INODENUM_INODE_FILE");
  if (inum == INODENUM_INODE_FILE && sid == SNAPID_ROOT)
    llInode0DA = sgDescP->inode0Addr;
  LOGASSERT_TEXT(currentReplicas >= 1, "currentReplicas >= 1");
  LOGASSERT_TEXT(maxReplicas >= 1, "maxReplicas >= 1");
  LOGASSERT_TEXT(allocP != nullptr, "allocP != NULL");
  // Replica counts beyond what an address holds, and levels beyond the
  // field, are refused rather than trusted.
  if (currentReplicas > RepDiskAddr::MAX_REPLICAS || maxReplicas > RepDiskAddr::MAX_REPLICAS ||
      currentReplicas > maxReplicas || indirectionLevel < INDIRECTION_DIRECT ||
      indirectionLevel > INDIRECTION_INDIRECT_MAX)
    return E_INVAL;

  const StripeMethod method = restrictedAllocationDisk == -1 ? StripeRoundRobin : StripeRestricted;
  baseAllocP = allocP;
  Errno err = E_OK;
  // A reset keeps the allocator's restricted disk: another disk, another
  // block allocator or a switch to one disk needs a new allocator.
  if (metadataAllocP != nullptr && (method == StripeRestricted || metadataAllocP->isRestrictedAlloc() ||
                                    metadataAllocP->blockAllocP != allocP))
  {
    delete metadataAllocP;
    metadataAllocP = nullptr;
  }
  if (metadataAllocP != nullptr)
    err = metadataAllocP->reset(sgP, 0, 0, method);
  else
    metadataAllocP = newFileAllocator(allocP, sgP, 0, method, 0, restrictedAllocationDisk, &err);
  if (err != E_OK)
    return err;
  if (inum != INODENUM_INODE_FILE)
    LOGASSERT_TEXT(inode0FileP != nullptr, "inode0FileP != NULL");

  const int inodeSize = sgDescP->inodeSize;
  memset(static_cast<void *>(inodeP), 0, static_cast<size_t>(inodeSize));
  IB_indirectionLevel.set(inodeP->statusLevel, static_cast<unsigned>(indirectionLevel));
  inodeP->nlink.set(1);
  inodeP->generation.gen.set(1);
  inodeP->sealUnchecked();
  IB_fblockSize.set(inodeP->flagBits, static_cast<unsigned>(code));
  inodeP->currentMetadataReplicas = static_cast<uint8_t>(currentReplicas);
  inodeP->currentDataReplicas = static_cast<uint8_t>(currentReplicas);
  inodeP->maxMetadataReplicas = static_cast<uint8_t>(maxReplicas);
  inodeP->maxDataReplicas = static_cast<uint8_t>(maxReplicas);
  if (inum == INODENUM_ROOT_DIR)
  {
    IB_status.set(inodeP->statusLevel, INODE_USERFILE);
    inodeP->mode.set(0x41ED);
    inodeP->nlink.set(2);
    if (sgDescP->curFmtVersion > 901)
      IB_filesetRoot.set(inodeP->hashBits, 1);
  }
  else
    IB_status.set(inodeP->statusLevel, restrictedAllocationDisk == -1 ? INODE_RESERVED : INODE_LOGFILE);

  const int perInode = sgDescP->getDiskAddrsPerInode();
  const int perInd = sgDescP->getDiskAddrsPerIndBlock();
  dataPtrsPerInode = perInode / maxReplicas;
  indPtrsPerInode = perInode / maxReplicas;
  dataBlocksPerIndirectBlock = perInd / maxReplicas;
  indPtrsPerIndirectBlock = perInd / maxReplicas;
  indBlockHashKey1 = static_cast<uint32_t>(sid) << 16 | (static_cast<uint32_t>(sgP->localSGId) & 0xFFFFu);
  if (inum == INODENUM_ROOT_DIR)
    IB_dirMaxHashLevel.set(inodeP->hashBits,
                           static_cast<unsigned>(Direct::calcMaxHashLevel(
                             sgDescP, sgDescP->subblocksPerDirBlock,
                             static_cast<int64_t>(indPtrsPerInode) * dataBlocksPerIndirectBlock)) & 0x1F);

  DiskAddrContainer dac;
  dac.init(reinterpret_cast<char *>(inodeP) + inodeHeaderLen(sgDescP), sgDescP->diskAddrSize, perInode);
  for (int i = 0; i < perInode; i++)
    dac.setDA(i, *DiskAddr96::invalidDiskAddrP);

  maxDataReplicas = maxReplicas;
  maxMetadataReplicas = maxReplicas;
  err = makePseudoIndirect(indirectionLevel, inodeP->generation, 1);
  if (err != E_OK)
  {
    LOGASSERT_TEXT(err == E_NOMEM, "err == E_NOMEM");
    return err;
  }
  indBlockDesc *ibdP = pseudoIbdP.get();
  ibdP->lk.obj_status = LkObj::valid;
  LOGASSERT_TEXT(ibdP->indLockMode != lm_nl, "indLockMode != LkObj::nl");
  ibdP->unlockInd();
  recordSize = recordSectors = recordsPerBlock = 0;
  return E_OK;
}

Errno LLOpenFile::append(Buffer *bufP, RepDiskAddr *daP)
{
  const int ss = sectorSizeOrDefault(sgDescP->sectorSize);
  LOGASSERT_TEXT(bufP == nullptr || bufP->getDataLen() >= sectorsPerFileBlock * ss,
                 "bufP == NULL || bufP->getDataLen() >= sectorsPerFileBlock*sgDescP->sectorSize");
  appendTruncMutex.acquire();
  const int64_t blockNum = static_cast<int64_t>(inodeP->fileSize.get()) / dataBytesPerFileBlock;
  LOGASSERT_TEXT(metadataAllocP != nullptr, "metadataAllocP != NULL");
  fsDiskAddr newDA;
  Errno err = metadataAllocP->alloc(inodeP->currentDataReplicas, subblocksPerFileBlock, strictness(), &newDA,
                                    &lastAllocLsn);
  if (!newDA.isOK())
  {
    if (daP != nullptr)
    {
      daP->setNULL();
      daP->broken = 1;
    }
    appendTruncMutex.release();
    return err == E_OK ? E_NOSPC : err;
  }
  if (daP != nullptr)
    *daP = newDA;
  const bool wasIll = IB_illReplicated.get(inodeP->flagBits) != 0;
  // Fewer replicas than the file wants (219, 220: too few failure groups
  // or too little space, accepted at strictness 0): the flag makes the
  // block a candidate of the next restripe, which a descriptor state of
  // "all" lowered after the file's scan would otherwise leave out.
  markWeakPlacement(err, newDA, inodeP->currentDataReplicas);
  err = E_OK;
  if (bufP != nullptr)
  {
    err = writeFreshBlock(&newDA, sectorsPerFileBlock, bufP, 2, blockNum);
  }
  if (err == E_OK)
    err = putBlockAddr(blockNum, newDA, nullptr);
  if (err != E_OK)
  {
    (void)baseAllocP->dealloc(newDA, 0, 0);
    if (daP != nullptr)
    {
      daP->setNULL();
      daP->broken = 1;
    }
    appendTruncMutex.release();
    return err;
  }
  if (snapId != SNAPID_ROOT)
  {
    LOGASSERT_TEXT(inodeNum == INODENUM_INODE_FILE, "inodeNum == INODENUM_INODE_FILE");
    if (blockNum == 0)
      llInode0DA = newDA;
  }
  inodeP->fileSize.set(inodeP->fileSize.get() + static_cast<uint64_t>(dataBytesPerFileBlock));
  inodeP->nFullBlocks.set(inodeP->nFullBlocks.get() + newDA.nValidDiskAddrs);
  inodeP->lastBlockSubblocks = static_cast<uint8_t>(subblocksPerFileBlock);
  if (daP != nullptr)
    *daP = newDA;
  appendTruncMutex.release();
  // A replica left out: the caller's sync writes the flag; the manager
  // tells the other nodes, whose inode writes would otherwise drop it.
  if (!wasIll && IB_illReplicated.get(inodeP->flagBits) != 0 && sgP->managedHere())
    return sendInodeStatUpdate();
  return E_OK;
}

Errno LLOpenFile::trunc()
{
  appendTruncMutex.acquire();
  int64_t n = static_cast<int64_t>(inodeP->fileSize.get()) / dataBytesPerFileBlock;
  Errno err = E_OK;
  if (n >= 1)
  {
    // The size goes down first: a lookup failing below leaves the block
    // outside the file rather than a counted block without an address.
    inodeP->fileSize.set(inodeP->fileSize.get() - static_cast<uint64_t>(dataBytesPerFileBlock));
    fsDiskAddr old;
    err = getBlockAddr(n - 1, &old, gbaMayRead);
    // The count goes down by the replicas the block has, as the append
    // and the repair count them: one appended while a disk was down has
    // fewer than the file wants.  A block whose address cannot be read
    // takes off what the file wants; the count never goes below 0.
    const uint64_t reps = err == E_OK ? old.nValidDiskAddrs : static_cast<uint64_t>(inodeP->currentDataReplicas);
    const uint64_t counted = inodeP->nFullBlocks.get();
    inodeP->nFullBlocks.set(counted > reps ? counted - reps : 0);
    // An empty file counts no blocks, whatever the inode read said.
    if (inodeP->fileSize.get() == 0)
    {
      inodeP->nFullBlocks.set(0);
      inodeP->lastBlockSubblocks = 0;
    }
    if (err == E_OK)
      err = clearBlockAddr(n - 1, RepDiskAddr::nullRepDA);
    if (err == E_OK)
    {
      old.nSubblocks = static_cast<uint8_t>(subblocksPerFileBlock);
      err = baseAllocP->dealloc(old, 0, 0);
    }
  }
  appendTruncMutex.release();
  return err;
}

Errno LLOpenFile::destroy()
{
  const int L = IB_indirectionLevel.get(inodeP->statusLevel);
  const int ptrs = L == 1 ? dataPtrsPerInode : dataBlocksPerIndirectBlock;
  const int reps = maxDataReplicas;
  appendTruncMutex.acquire();
  const int daSize = sgDescP->diskAddrSize;
  std::vector<DiskAddr96> scratch;
  Errno err = E_OK;
  indBlockDesc *ibdP = nullptr;
  for (int64_t index = 0;;)
  {
    err = accessNextIndBlock(1, index, 1, &ibdP);
    if (err != E_OK || ibdP == nullptr)
      break;
    err = makeIndBufferValid(ibdP);
    if (err != E_OK)
      break;
    index = ibdP->getIndIndex();
    DiskAddrContainer dac;
    int nEntries = ibdP == pseudoIbdP.get() ? sgDescP->getDiskAddrsPerInode() : sgDescP->getDiskAddrsPerIndBlock();
    dac.init(dataOf(ibdP->bufferP.get()) + IndirectBlock::headerLen, daSize, nEntries);
    std::vector<RepDiskAddr> blocks(static_cast<size_t>(ptrs));
    for (int i = 0; i < ptrs; i++)
      blocks[static_cast<size_t>(i)].getFromArray(&dac, i, reps);
    if (L == 1)
    {
      LOGASSERT_TEXT(ibdP == pseudoIbdP.get(), "ibdP == pseudoIbdP");
      for (int i = 0; i < nEntries; i++)
        dac.setDA(i, *DiskAddr96::invalidDiskAddrP);
      ibdP->unlockInd();
      ibdP = nullptr;
      err = writeInode(0);
    }
    else
    {
      fsDiskAddr fsda = ibdP->assignedIndDA;
      LOGASSERT_TEXT(!fsda.isNULL(), "!fsda.isNULL()");
      ibdP->assignedIndDA.setNULL();
      ibdP->assignedIndDA.nSubblocks = 0;
      ibdP->indDirty = 0;
      deleteIndirectBlock(ibdP);
      ibdP = nullptr;
      err = updateChildPointer(1, index, RepDiskAddr::nullRepDA);
      if (err == E_OK)
        err = L == 2 ? writeInode(0) : flushIndirects();
      if (err == E_OK)
        (void)baseAllocP->dealloc(fsda, 0, 0);
    }
    if (err != E_OK)
      break;
    for (RepDiskAddr &a : blocks)
    {
      if (!a.isOK())
        continue;
      if (a == llInode0DA && inodeNum == INODENUM_INODE_FILE && snapId != SNAPID_ROOT)
      {
        deferInode0BlockFree = 1;
        continue;
      }
      fsDiskAddr f;
      static_cast<RepDiskAddr &>(f) = a;
      f.nSubblocks = static_cast<uint8_t>(a.isDITTO() ? 0 : subblocksPerFileBlock);
      (void)baseAllocP->dealloc(f, 0, 0);
    }
    index++;
  }
  if (err == E_OK)
  {
    inodeP->fileSize.set(0);
    inodeP->nFullBlocks.set(0);
    err = fixIndirects();
    if (err == E_OK)
    {
      inodeP->nlink.set(0);
      IB_status.set(inodeP->statusLevel, INODE_DELETED);
      inodeP->sealUnchecked();
      err = writeInode(0);
    }
  }
  if (ibdP != nullptr)
    ibdP->unlockInd();
  appendTruncMutex.release();
  // The cleared pointers are on disk, the frees only in the log: they go
  // to disk before the caller lets go of what names the file (a pool's
  // entry, a snapshot's record, the inode), else a death in between
  // leaves the blocks owned by no file, the file found again then holding
  // nothing to free.
  LogFile *lfP = sgP->logFileP.get();
  if (err == E_OK && lfP != nullptr)
    err = lfP->forceIfOpen(lfP->getLastLsn());
  return err;
}

void LLOpenFile::getInode(Inode *outP) const
{
  const int inodeSize = sgDescP->inodeSize;
  memcpy(outP, inodeP, static_cast<size_t>(inodeSize));
  char *entries = pseudoEntries();
  LOGASSERT_TEXT(entries != nullptr, "indP != NULL");
  memcpy(reinterpret_cast<char *>(outP) + inodeHeaderLen(sgDescP), entries,
         static_cast<size_t>(sgDescP->getDiskAddrsPerInode() * sgDescP->diskAddrSize));
  outP->reseal(inodeSize);
}

Errno LLOpenFile::writeInode(unsigned reserved)
{
  const int L = IB_indirectionLevel.get(inodeP->statusLevel);
  LOGASSERT_TEXT(L > 0 && L <= INDIRECTION_INDIRECT_MAX,
                 "inodeP->indirectionLevel > 0 && inodeP->indirectionLevel <= INDIRECTION_INDIRECT_MAX");
  const int daSize = sgDescP->diskAddrSize;
  const int perInode = sgDescP->getDiskAddrsPerInode();
  const int reps = L == 1 ? maxDataReplicas : maxMetadataReplicas;
  // A size that ends inside its last block (a file written whole but for
  // its last bytes, such as the policy file) still counts that block.
  const int64_t blocks =
    (static_cast<int64_t>(inodeP->fileSize.get()) + dataBytesPerFileBlock - 1) / dataBytesPerFileBlock;
  char *entries = pseudoEntries();
  LOGASSERT_TEXT(entries != nullptr, "indP != NULL");
  DiskAddrContainer dacIb;
  dacIb.init(entries, daSize, perInode);
  for (int64_t i = static_cast<int64_t>(reps) * blocks; i < perInode; i++)
      LOGASSERT_TEXT(dacIb[static_cast<int>(i)] == *DiskAddr96::invalidDiskAddrP, "dacIb[i] == NULL_DISKADDR");
  const int inodeSize = sgDescP->inodeSize;
  memcpy(reinterpret_cast<char *>(inodeP) + inodeHeaderLen(sgDescP), entries, static_cast<size_t>(perInode * daSize));
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  inodeP->atimeSecs.set(static_cast<uint32_t>(now.tv_sec));
  inodeP->atimeNsecs.set(static_cast<uint32_t>(now.tv_nsec));
  inodeP->mtimeSecs.set(static_cast<uint32_t>(now.tv_sec));
  inodeP->mtimeNsecs.set(static_cast<uint32_t>(now.tv_nsec));
  inodeP->reseal(inodeSize);

  Errno err;
  if (inodeNum != INODENUM_INODE_FILE)
    err = inode0FileP->writeRecord(inodeNum, inodeBufP, inodeSize, &inodeRecAddr, &inodeUpdateLogger,
                                   LLInodeBlock, reserved);
  else
  {
    const int ss = sectorSizeOrDefault(sgDescP->sectorSize);
    const int nSectors = (inodeSize + ss - 1) / ss;
    LogFile *lfP = sgP->logFileP.get();
    err = E_OK;
    if (lfP != nullptr)
      err = inodeUpdateLogger.beginWrite(lfP, LLInodeBlock, 0, 1, reserved, nullptr, &llInode0DA, nSectors);
    if (err == E_OK)
    {
      err = sgP->writeRepDA(llInode0DA, nSectors, inodeBufP, 0);
      if (err == E_DISK_UNAVAIL)
        err = E_OK;
      if (lfP != nullptr)
      {
        stopAt(writeInodeBeforeendUpdate, __LINE__);
        Errno e2 = inodeUpdateLogger.endWrite(err, 1);
        stopAt(writeInodeAfterendUpdate, __LINE__);
        if (err == E_OK)
          err = e2;
      }
    }
  }
  // The image's addresses are stale from here on: the pseudo-indirect
  // block holds the file's addresses.
  memset(reinterpret_cast<char *>(inodeP) + inodeHeaderLen(sgDescP), 0xEE, static_cast<size_t>(perInode * daSize));
  return err;
}

Errno LLOpenFile::sync()
{
  Errno err = flushIndirects();
  if (err != E_OK)
    return err;
  LogFile *lfP = sgP->logFileP.get();
  if (lfP == nullptr)
    return writeInode(0);
  stopAt(syncBeforeforce, __LINE__);
  if (lastAllocLsn != 0)
  {
    err = lfP->force(lastAllocLsn);
    if (err != E_OK)
      return err;
  }
  stopAt(syncAfterforce, __LINE__);
  return writeInode(0);
}
