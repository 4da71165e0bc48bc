// The indirect-block cache of a low-level open file: its descriptors in
// the node's one table, the pseudo-indirect block of the inode's own
// addresses, reading, building and writing indirect blocks.
#include <string.h>

#include "qx/classes/basic/SectorSize.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BlockCheck.h"
#include "qx/classes/basic/GenNum.h"
#include "qx/fs/IndBlockKey.h"
#include "qx/fs/format/IndirectBlock.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/inodcksm.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/log/LogFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/TriggerPoint.h"

TriggerPoint writeIndirectBeforeendUpdate("writeIndirectBeforeendUpdate",
                                          "Kill daemon before endUpdate in writeIndirect routine");
TriggerPoint writeIndirectAfterendUpdate("writeIndirectAfterendUpdate",
                                         "Kill daemon after endUpdate in writeIndirect routine");

namespace {



bool inPagePool(const Buffer *bufP)
{
  return bufP->getMemArea() == Buffer::areaPagePool;
}

void fillInvalid(char *varP, int daSize, int from, int to)
{
  DiskAddrContainer dac;
  dac.init(varP, daSize, to);
  for (int i = from; i < to; i++)
    dac.setDA(i, *DiskAddr96::invalidDiskAddrP);
}

int pseudoSize(const StripeGroupDesc *d)
{
  return (d->getDiskAddrsPerInode() * d->diskAddrSize + IndirectBlock::headerLen + 3) / 4 * 4;
}

}  // namespace

char *LLOpenFile::pseudoEntries() const
{
  indBlockDesc *p = pseudoIbdP.get();
  if (p == nullptr || p->bufferP.get() == nullptr)
    return nullptr;
  return dataOf(p->bufferP.get()) + IndirectBlock::headerLen;
}

int LLOpenFile::indSectors() const
{
  int ss = sectorSizeOrDefault(sgDescP->sectorSize);
  return sgDescP->indirectBlockSize / ss;
}

void LLOpenFile::lockDesc(indBlockDesc *ibdP)
{
  ibdP->mutex.acquire();
  int got = lm_nl;
  Errno err = ibdP->lk.lock_pelix_m(ibdP, lm_lx, &got, 0, 0);
  ibdP->mutex.release();
  LOGASSERT_TEXT(err == E_OK, "err == E_OK");
  ibdP->indLockMode = got;
}

Errno LLOpenFile::getIndirectDescriptor(int level, int64_t index, int create, indBlockDesc **ibdPP,
                                        unsigned *createdP)
{
  *ibdPP = nullptr;
  if (createdP != nullptr)
    *createdP = 0;
  LOGASSERT_TEXT((static_cast<uint64_t>(index) & 0xFF00000000000000ULL) == 0, "(indIndex & 0xFF00000000000000ULL) == 0");
  LOGASSERT_TEXT(level > 0 && level <= 0xFF, "indLevel > 0 && indLevel <= 0xFF");
  ObjKey k = MakeIndBlockKey(indBlockHashKey1, static_cast<uint32_t>(inodeNum), level, index);
  indBlockDesc *ibdP = nullptr;
  int isNew = 0;
  Errno err = indBlockDesc::lockFromTable(k, sgP, create, &ibdP, &isNew);
  if (err != E_OK)
    return err;
  if (!isNew)
  {
    LOGASSERT_TEXT(ibdP->llfileP.get() == this, "ibdP->llfileP == this");
    *ibdPP = ibdP;
    return E_OK;
  }
  if (createdP != nullptr)
    *createdP = 1;
  ibdP->llfileP = this;
  indListMutex.acquire();
  indBlockDesc *head = LLindBlockListP();
  indBlockDesc *last = indAnchor.prevIndBlockP.get();
  ibdP->nextIndBlockP = head;
  ibdP->prevIndBlockP = last;
  last->nextIndBlockP = ibdP;
  indAnchor.prevIndBlockP = ibdP;
  LLindListChangeCount++;
  ibdP->mutex.acquire();
  ibdP->cacheObjHoldM();
  ibdP->cached = 1;
  ibdP->mutex.release();
  indListMutex.release();
  *ibdPP = ibdP;
  return E_OK;
}

Errno LLOpenFile::makePseudoIndirect(int level, GenNum gen, unsigned fill)
{
  indBlockDesc *ibdP = nullptr;
  unsigned created = 0;
  Errno err = getIndirectDescriptor(level, 0, LO_CREAT, &ibdP, &created);
  if (err != E_OK)
    return err;
  const int size = pseudoSize(sgDescP);
  Buffer *bufP = ibdP->bufferP.get();
  if (bufP != nullptr && inPagePool(bufP))
  {
    delete bufP;
    ibdP->bufferP = nullptr;
    bufP = nullptr;
  }
  if (bufP == nullptr)
  {
    bufP = newUMALLOCBuffer(size, btLLIndBlock);
    if (bufP == nullptr)
    {
      deleteIndirectBlock(ibdP);
      return E_NOMEM;
    }
    ibdP->bufferP = bufP;
  }
  char *p = dataOf(bufP);
  memset(p, 0xEE, static_cast<size_t>(size));
  pseudoIbdP = ibdP;
  if (created)
    __atomic_add_fetch(&indBlockDesc::pseudoCount, 1, __ATOMIC_SEQ_CST);
  memset(p, 0, 68 < size ? 68 : static_cast<size_t>(size));
  auto *ibP = reinterpret_cast<IndirectBlock *>(p);
  ibP->magic.set(IndBlockMagic);
  ibP->ibGeneration = gen.gen;
  ibP->ibBlockNum.set(0);
  ibP->ibInodeNum.set(static_cast<uint32_t>(inodeNum));
  ibP->seal();
  ibP->ibLevel = static_cast<uint8_t>(level - 1);
  if (fill)
    fillInvalid(p + IndirectBlock::headerLen, sgDescP->diskAddrSize, 0, sgDescP->getDiskAddrsPerInode());
  return E_OK;
}

void LLOpenFile::initIndCache()
{
  Errno err = flushIndirects();
  LOGASSERT_TEXT(err == E_OK, "err == E_OK");
  // A block kept dirty for a lost disk's repair is its only copy: the
  // discard would drop it without a word.  The file system stops instead.
  if (anyIndirectKeptForRepair())
  {
    sgP->SGPanic(__FILE__, __LINE__, E_DATA_LOST, 0, 0);
    return;
  }
  discardIndirects();
  const int level = IB_indirectionLevel.get(inodeP->statusLevel);
  LOGASSERT_TEXT(level >= INDIRECTION_DIRECT, "inodeP->indirectionLevel >= INDIRECTION_DIRECT");
  if (pseudoIbdP.get() == nullptr)
  {
    err = makePseudoIndirect(level, inodeP->generation, 1);
    if (err != E_OK)
    {
      sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
      return;
    }
  }
  else
    lockDesc(pseudoIbdP.get());
  indBlockDesc *ibdP = pseudoIbdP.get();
  const int daSize = sgDescP->diskAddrSize;
  const int hdr = daSize == 12 ? Inode::headerLen96 : Inode::headerLen48;
  memcpy(pseudoEntries(), reinterpret_cast<char *>(inodeP) + hdr,
         static_cast<size_t>(sgDescP->getDiskAddrsPerInode() * daSize));
  ibdP->lk.obj_status = LkObj::valid;
  ibdP->indDirty = 0;
  ibdP->unlockInd();
}

bool LLOpenFile::anyIndirectKeptForRepair()
{
  // A look, no lock: the caller resets the cache with the file to itself.
  bool kept = false;
  indBlockIterator it;
  indListMutex.acquire();
  it.ibReset(LLindBlockListP(), &LLindListChangeCount);
  for (indBlockDesc *ibdP = it.ibNext(); ibdP != nullptr && !kept; ibdP = it.ibNext())
  {
    indListMutex.release();
    kept = ibdP->cached && ibdP->indDirty != 0 && ibdP->keptForRepair(E_NO_REPLICA);
    ibdP->mutex.acquire();
    ibdP->cacheObjReleM();
    indListMutex.acquire();
  }
  indListMutex.release();
  return kept;
}

void LLOpenFile::discardIndirects()
{
  indBlockIterator it;
  indListMutex.acquire();
  it.ibReset(LLindBlockListP(), &LLindListChangeCount);
  for (indBlockDesc *ibdP = it.ibNext(); ibdP != nullptr; ibdP = it.ibNext())
  {
    indListMutex.release();
    lockDesc(ibdP);
    bool cleaned = false;
    if (ibdP->cached)
    {
      bool wasPseudo = pseudoIbdP.get() == ibdP;
      ibdP->indDirty = 0;
      ibdP->cleanIndBlockDesc(0);
      cleaned = true;
      if (wasPseudo)
      {
        __atomic_sub_fetch(&indBlockDesc::pseudoCount, 1, __ATOMIC_SEQ_CST);
        pseudoIbdP = nullptr;
      }
    }
    ibdP->unlockInd();
    indListMutex.acquire();
    if (cleaned)
      LLindListChangeCount--;
    ibdP->mutex.acquire();
    ibdP->cacheObjReleM();
  }
  indListMutex.release();
}

void LLOpenFile::deleteIndirectBlock(indBlockDesc *ibdP)
{
  LOGASSERT_TEXT(ibdP->llfileP.get() != nullptr && ibdP->ofP.get() == nullptr,
                 "ibdP->llfileP != NULL && ibdP->ofP == NULL");
  LOGASSERT_TEXT(ibdP->indLockMode != lm_nl, "ibdP->indLockMode != LkObj::nl");
  LOGASSERT_TEXT(ibdP->assignedIndDA.isNULL(), "ibdP->assignedIndDA.isNULL()");
  bool wasPseudo = pseudoIbdP.get() == ibdP;
  ibdP->cleanIndBlockDesc(0);
  if (wasPseudo)
  {
    pseudoIbdP = nullptr;
    __atomic_sub_fetch(&indBlockDesc::pseudoCount, 1, __ATOMIC_SEQ_CST);
  }
  ibdP->unlockInd();
}

Errno LLOpenFile::getIndirectBuffer(indBlockDesc *ibdP, unsigned init, unsigned regular)
{
  LOGASSERT_TEXT(ibdP != nullptr && ibdP->indLockMode != lm_nl, "ibdP != NULL && ibdP->indLockMode != LkObj::nl");
  const int daSize = sgDescP->diskAddrSize;
  int size, entries;
  Buffer *oldP = ibdP->bufferP.get();
  Buffer *bufP = oldP;
  if (regular)
  {
    size = sgDescP->indirectBlockSize;
    entries = sgDescP->getDiskAddrsPerIndBlock();
    if (oldP == nullptr || !inPagePool(oldP))
      bufP = newBuffer(size, btLLIndBlock, LLIndBlockStealIndex, ibdP, 0, 0);
  }
  else
  {
    LOGASSERT_TEXT(ibdP == pseudoIbdP.get(), "ibdP == pseudoIbdP");
    size = pseudoSize(sgDescP);
    entries = sgDescP->getDiskAddrsPerInode();
    if (oldP == nullptr || inPagePool(oldP))
      bufP = newUMALLOCBuffer(size, btLLIndBlock);
  }
  if (bufP == nullptr)
    return E_NOMEM;
  if (bufP != oldP)
    memset(dataOf(bufP), 0xEE, static_cast<size_t>(size));
  if (init)
  {
    LOGASSERT_TEXT(!ibdP->isValid() && !ibdP->indDirty, "!ibdP->isValid() && !ibdP->indDirty");
    char *p = dataOf(bufP);
    memset(p, 0, static_cast<size_t>(size));
    auto *ibP = reinterpret_cast<IndirectBlock *>(p);
    ibP->magic.set(IndBlockMagic);
    ibP->ibGeneration = inodeP->generation.gen;
    ibP->ibBlockNum.set(static_cast<uint64_t>(ibdP->getIndIndex()));
    ibP->ibInodeNum.set(static_cast<uint32_t>(inodeNum));
    ibP->seal();
    ibP->ibLevel = static_cast<uint8_t>(ibdP->getIndLevel() - 1);
    fillInvalid(p + IndirectBlock::headerLen, daSize, 0, entries);
  }
  if (bufP != oldP)
  {
    ibdP->bufferP = bufP;
    if (oldP != nullptr)
      delete oldP;
  }
  return E_OK;
}

Errno LLOpenFile::makeIndBufferValid(indBlockDesc *ibdP)
{
  if (ibdP->isValid())
    return E_OK;
  Errno err;
  if (!ibdP->assignedIndDA.isNULL())
  {
    err = getIndirectBuffer(ibdP, 0, 1);
    if (err != E_OK)
      return err;
    IndBlockValidateArgs args{static_cast<uint32_t>(inodeNum), inodeP->generation.gen, ibdP->getIndIndex(),
                              ibdP->getIndLevel(), sgDescP};
    BlockCheckCall call{ValidateIndirectBlock, &args, bcIndirectBlock};
    err = sgP->readRepDA(ibdP->assignedIndDA, indSectors(), ibdP->bufferP.get(), 0, blockCheckThrough, &call);
  }
  else
  {
    Buffer *b = ibdP->bufferP.get();
    err = getIndirectBuffer(ibdP, 1, b == nullptr || inPagePool(b) ? 1 : 0);
  }
  if (err != E_OK)
    return err;
  ibdP->lk.obj_status = LkObj::valid;
  ibdP->indDirty = 0;
  return E_OK;
}

Errno LLOpenFile::flushIndirect(indBlockDesc *ibdP)
{
  if (ibdP == nullptr || !ibdP->indDirty)
    return E_OK;
  auto *ibP = reinterpret_cast<IndirectBlock *>(dataOf(ibdP->bufferP.get()));
  ibP->seal();
  LOGASSERT_TEXT(ibP->ibLevel == ibdP->getIndLevel() - 1, "indP->ibLevel == (ibdP->getIndLevel() -1)");
  LOGASSERT_TEXT(static_cast<int64_t>(ibP->ibBlockNum.get()) == ibdP->getIndIndex(),
                 "indP->ibBlockNum == ibdP->getIndIndex()");
  LOGASSERT_TEXT(genSame(ibP->ibGeneration.get(), inodeP->generation.get()),
                 "indP->ibGeneration == inodeP->generation");
  LOGASSERT_TEXT(ibP->ibInodeNum.get() == static_cast<uint32_t>(inodeNum), "indP->ibInodeNum == inodeNum");
  LOGASSERT_TEXT(ibdP->assignedIndDA.isOK(), "ibdP->assignedIndDA.isOK()");
  Errno err = writeIndirect(ibdP, 0);
  if (err == E_OK)
    ibdP->indDirty = 0;
  return err;
}

Errno LLOpenFile::flushIndirects()
{
  indBlockIterator it;
  indListMutex.acquire();
  it.ibReset(LLindBlockListP(), &LLindListChangeCount);
  for (indBlockDesc *ibdP = it.ibNext(); ibdP != nullptr; ibdP = it.ibNext())
  {
    if (ibdP == pseudoIbdP.get())
    {
      // Reaches the disk with the inode.
      ibdP->indDirty = 0;
      ibdP->mutex.acquire();
      ibdP->cacheObjReleM();
      continue;
    }
    indListMutex.release();
    lockDesc(ibdP);
    ibdP->mutex.acquire();
    ibdP->cacheObjReleM();
    Errno err = E_OK;
    if (ibdP->indDirty)
    {
      err = flushIndirect(ibdP);
      // Every replica on disks deleted as lost: the buffer is the block's
      // one copy, kept dirty for the repair that places it anew.
      if (ibdP->keptForRepair(err))
        err = E_OK;
    }
    else if (ibdP->isValid() && ibdP->assignedIndDA.isNULL() && ibdP->bufferP.get() != nullptr)
    {
      DiskAddrContainer dac;
      int n = sgDescP->getDiskAddrsPerIndBlock();
      dac.init(dataOf(ibdP->bufferP.get()) + IndirectBlock::headerLen, sgDescP->diskAddrSize, n);
      for (int k = 0; k < n; k++)
        LOGASSERT_TEXT(dac[k] == *DiskAddr96::invalidDiskAddrP, "dac[k] == NULL_DISKADDR");
    }
    ibdP->unlockInd();
    if (err != E_OK)
      return err;
    indListMutex.acquire();
  }
  indListMutex.release();
  return E_OK;
}

Errno LLOpenFile::writeIndirect(indBlockDesc *ibdP, unsigned reserved)
{
  LogFile *lfP = sgP->logFileP.get();
  const RepDiskAddr &da = ibdP->assignedIndDA;
  if (lfP != nullptr)
  {
    Errno err = ibdP->indLogger.beginWrite(lfP, LLIndirectBlock, 0, da.nValidDiskAddrs > 1 ? 1 : 0, reserved,
                                           nullptr, &da, indSectors());
    if (err != E_OK)
      return err;
  }
  Errno err = sgP->writeRepDA(da, indSectors(), ibdP->bufferP.get(), 0);
  if (err == E_DISK_UNAVAIL)
    err = E_OK;
  if (lfP != nullptr)
  {
    if (writeIndirectBeforeendUpdate.goesOffStanding())
      writeIndirectBeforeendUpdate.abort(__FILE__, __LINE__);
    Errno e2 = ibdP->indLogger.endWrite(err, 1);
    if (writeIndirectAfterendUpdate.goesOffStanding())
      writeIndirectAfterendUpdate.abort(__FILE__, __LINE__);
    if (err == E_OK)
      err = e2;
  }
  return err;
}
