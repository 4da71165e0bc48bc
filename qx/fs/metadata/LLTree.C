// The indirect-block tree of a low-level open file: finding the block that
// maps a data block from its lowest cached ancestor, creating missing
// blocks and levels, stepping through the blocks of a level, removing
// blocks beyond the end; reading and storing single block addresses.
#include <stdio.h>
#include <string.h>

#include "qx/classes/basic/SectorSize.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/format/IndirectBlock.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/fs/metadata/LLMsgRecords.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/fs/alloc/FileAllocator.h"
#include "qx/log/LogFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const int MaxLevels = 64;


}  // namespace

int LLOpenFile::fanout(int level) const
{
  const int L = IB_indirectionLevel.get(inodeP->statusLevel);
  if (L == 1)
    return dataPtrsPerInode;
  if (level == L)
    return indPtrsPerInode;
  if (level == 1)
    return dataBlocksPerIndirectBlock;
  return indPtrsPerIndirectBlock;
}

int64_t LLOpenFile::capacity() const
{
  const int L = IB_indirectionLevel.get(inodeP->statusLevel);
  int64_t cap = 1;
  for (int l = 1; l <= L; l++)
  {
    int64_t f = fanout(l);
    if (cap > (INT64_C(1) << 56) / f)
      return INT64_C(1) << 56;
    cap *= f;
  }
  return cap;
}

int LLOpenFile::slotReplicas(int level) const
{
  return level == 1 ? maxDataReplicas : maxMetadataReplicas;
}

// The address entries of a locked, valid descriptor's block.
static void blockEntries(const LLOpenFile *fP, indBlockDesc *ibdP, DiskAddrContainer *dacP)
{
  const StripeGroupDesc *d = fP->sgDescP;
  int n = ibdP == fP->pseudoIbdP.get() ? d->getDiskAddrsPerInode() : d->getDiskAddrsPerIndBlock();
  dacP->init(dataOf(ibdP->bufferP.get()) + IndirectBlock::headerLen, d->diskAddrSize, n);
}

// The subblocks of an indirect block.
static int indSubblocks(const StripeGroupDesc *d)
{
  return d->subblockSize > 0 ? (d->indirectBlockSize + d->subblockSize - 1) / d->subblockSize : 0;
}

Errno LLOpenFile::strictness() const
{
  if (IB_illReplicated.get(inodeP->flagBits) || sgDescP->metaFilesIllReplicated == 2)
    return 0;
  if (IB_unbalanced.get(inodeP->flagBits) || sgDescP->metaFilesUnbalanced == 2)
    return 1;
  return 2;
}

Errno LLOpenFile::accessIndirectBlock(int64_t blockNum, int flags, indBlockDesc **ibdPP, LLMsgIndBlockUpdate *msgP)
{
  *ibdPP = nullptr;
  int L = IB_indirectionLevel.get(inodeP->statusLevel);
  LOGASSERT_TEXT(L >= INDIRECTION_DIRECT && L <= INDIRECTION_INDIRECT_MAX,
                 "inodeP->indirectionLevel >= INDIRECTION_DIRECT && inodeP->indirectionLevel <= INDIRECTION_INDIRECT_MAX");
  if (blockNum < 0)
    return E_HOLE;
  int nincr = 0;
  while (blockNum >= capacity())
  {
    if (!(flags & LLAIB_EXTEND))
      return E_HOLE;
    LOGASSERT_TEXT(nincr < INDIRECTION_INDIRECT_MAX, "nincr < INDIRECTION_INDIRECT_MAX");
    Errno err = increaseIndirectionLevel(msgP);
    if (err != E_OK)
      return err;
    nincr++;
  }
  indBlockDesc *ibdP = nullptr;
  Errno err;
  if (flags & LLAIB_CACHED_ONLY)
  {
    L = IB_indirectionLevel.get(inodeP->statusLevel);
    int64_t index = L == 1 ? 0 : blockNum / dataBlocksPerIndirectBlock;
    err = getIndirectDescriptor(1, index, LK_NOWAIT, &ibdP, nullptr);
    if (err != E_OK)
      return E_WOULDBLOCK;
  }
  else
  {
    err = accessParentIndBlock(1, blockNum, flags, &ibdP, msgP);
    if (err != E_OK)
      return err;
  }
  if (!ibdP->isValid() && (flags & LLAIB_VALID))
  {
    Buffer *b = ibdP->bufferP.get();
    if ((flags & LLAIB_CACHED_ONLY) && ibdP->assignedIndDA.isOK() &&
        (b == nullptr || b->getMemArea() != Buffer::areaPagePool))
      err = E_WOULDBLOCK;
    else
      err = makeIndBufferValid(ibdP);
  }
  if (err != E_OK)
  {
    ibdP->unlockInd();
    return err;
  }
  if (ibdP->isValid() && ibdP->bufferP.get() != nullptr && ibdP->bufferP.get()->getMemArea() == Buffer::areaPagePool)
    ibdP->bufferP.get()->setRecentlyUsed(1);
  *ibdPP = ibdP;
  return E_OK;
}

Errno LLOpenFile::accessParentIndBlock(int parentLevel, int64_t number, int flags, indBlockDesc **ibdPP,
                                       LLMsgIndBlockUpdate *msgP)
{
  *ibdPP = nullptr;
  const int L = IB_indirectionLevel.get(inodeP->statusLevel);
  LOGASSERT_TEXT(parentLevel >= 1 && parentLevel <= L, "parentLevel >= 1 && parentLevel <= inodeP->indirectionLevel");
  int64_t e[MaxLevels + 2];
  e[parentLevel] = number;
  indBlockDesc *ibdP = nullptr;
  int l = parentLevel;
  Errno err = E_OK;
  for (;; l++)
  {
    e[l + 1] = e[l] / fanout(l);
    if (l == L)
      e[l + 1] = 0;
    err = getIndirectDescriptor(l, e[l + 1], 0, &ibdP, nullptr);
    if (err == E_OK || l >= L)
      break;
  }
  LOGASSERT_TEXT(err == E_OK && ibdP != nullptr, "err == E_OK && ibdP != NULL");

  while (l > parentLevel)
  {
    err = makeIndBufferValid(ibdP);
    if (err != E_OK)
    {
      ibdP->unlockInd();
      return err;
    }
    LOGASSERT_TEXT(ibdP->bufferP.get() != nullptr, "ibdP->bufferP != __null");
    const int ifan = fanout(l);
    int64_t ptrnum = e[l] - static_cast<int64_t>(ifan) * e[l + 1];
    LOGASSERT_TEXT(ptrnum >= 0 && ptrnum < ifan, "ptrnum < ifan");
    DiskAddrContainer dac;
    blockEntries(this, ibdP, &dac);
    fsDiskAddr next;
    next.getFromArray(&dac, static_cast<int>(ptrnum), maxMetadataReplicas);
    next.nSubblocks = static_cast<uint8_t>(next.isOK() && !next.isDITTO() ? indSubblocks(sgDescP) : 0);
    if (!next.isOK())
    {
      ibdP->unlockInd();
      if (!(flags & LLAIB_EXTEND))
        return E_HOLE;
      err = createIndirectBlock(l - 1, e[l], &next);
      if (err != E_OK)
        return err;
      err = accessParentIndBlock(l, e[l], 0, &ibdP, nullptr);
      if (err == E_OK)
      {
        err = makeIndBufferValid(ibdP);
        if (err != E_OK)
          ibdP->unlockInd();
      }
      if (err != E_OK)
      {
        indBlockDesc *childP = nullptr;
        if (getIndirectDescriptor(l - 1, e[l], 0, &childP, nullptr) == E_OK)
        {
          LOGASSERT_TEXT(childP->assignedIndDA == next, "ibdP->assignedIndDA == nextIndirect");
          (void)baseAllocP->dealloc(next, 0, 0);
          childP->assignedIndDA.setNULL();
          childP->indDirty = 0;
          deleteIndirectBlock(childP);
        }
        else
          (void)baseAllocP->dealloc(next, 0, 0);
        return err;
      }
      blockEntries(this, ibdP, &dac);
      bool updatedAddr = next.putIntoArray(&dac, static_cast<int>(ptrnum), maxMetadataReplicas);
      LOGASSERT_TEXT(updatedAddr, "updatedAddr");
      ibdP->indDirty = 1;
      if (msgP != nullptr && msgP->indLevel < l)
      {
        msgP->indLevel = l;
        msgP->indIndex = e[l + 1];
        msgP->index = static_cast<int32_t>(ptrnum);
        msgP->addr = next;
      }
    }
    ibdP->unlockInd();
    l--;
    err = getIndirectDescriptor(l, e[l + 1], LO_CREAT, &ibdP, nullptr);
    if (err != E_OK)
      return err;
    if (ibdP->assignedIndDA.isOK())
    {
      LOGASSERT_TEXT(static_cast<const RepDiskAddr &>(ibdP->assignedIndDA) == next &&
                       ibdP->assignedIndDA.nSubblocks == next.nSubblocks,
                     "ibdP->assignedIndDA == nextIndirect");
    }
    else
      ibdP->assignedIndDA = next;
  }
  *ibdPP = ibdP;
  return E_OK;
}

Errno LLOpenFile::createIndirectBlock(int level, int64_t index, fsDiskAddr *daP)
{
  Errno err = allocIndirect(daP);
  if (err != E_OK)
    return err;
  indBlockDesc *ibdP = nullptr;
  err = getIndirectDescriptor(level, index, LO_CREAT, &ibdP, nullptr);
  if (err == E_OK)
  {
    LOGASSERT_TEXT(ibdP->assignedIndDA.isNULL(), "ibdP->assignedIndDA.isNULL()");
    err = makeIndBufferValid(ibdP);
    if (err == E_OK)
    {
      ibdP->assignedIndDA = *daP;
      ibdP->indDirty = 1;
      ibdP->unlockInd();
      return E_OK;
    }
    deleteIndirectBlock(ibdP);
  }
  (void)baseAllocP->dealloc(*daP, 0, 0);
  daP->setNULL();
  return err;
}

Errno LLOpenFile::allocIndirect(fsDiskAddr *daP)
{
  LOGASSERT_TEXT(metadataAllocP != nullptr, "metadataAllocP != NULL");
  Errno err;
  for (;;)
  {
    daP->setNULL();
    int strict = strictness();
    err = metadataAllocP->alloc(inodeP->currentMetadataReplicas, indSubblocks(sgDescP), strict, daP, &lastAllocLsn);
    if ((err == E_FIRST_REPLICA_MISPLACED || err == E_NOBALAVAIL) && strict == 2)
    {
      IB_unbalanced.set(inodeP->flagBits, 1);
      continue;
    }
    break;
  }
  if (daP->isOK() && !daP->isBroken())
  {
    markWeakPlacement(err, *daP, inodeP->currentMetadataReplicas);
    return E_OK;
  }
  return err == E_OK ? E_NOSPC : err;
}

void LLOpenFile::markWeakPlacement(Errno allocErr, const fsDiskAddr &da, int wanted)
{
  if ((allocErr == E_FEWER_REPLICAS_NO_FG || allocErr == E_FEWER_REPLICAS) && da.nValidDiskAddrs < wanted)
    IB_illReplicated.set(inodeP->flagBits, 1);
}

Errno LLOpenFile::increaseIndirectionLevel(LLMsgIndBlockUpdate *msgP)
{
  const int L = IB_indirectionLevel.get(inodeP->statusLevel);
  LOGASSERT_TEXT(L != INDIRECTION_INODE, "inodeP->indirectionLevel != INDIRECTION_INODE");
  indBlockDesc *lev1IbdP = pseudoIbdP.get();
  LOGASSERT_TEXT(lev1IbdP != nullptr && lev1IbdP->isValid(), "pseudoIbdP != NULL && pseudoIbdP->isValid()");
  if (L >= INDIRECTION_INDIRECT_MAX || L >= MaxLevels)
    return E_FBIG;
  if (L == 2 && sgDescP->curFmtVersion <= 7)
    return E_FBIG;
  fsDiskAddr newDA;
  Errno err = allocIndirect(&newDA);
  if (err != E_OK)
    return err;
  const int size = sgDescP->indirectBlockSize;
  const int daSize = sgDescP->diskAddrSize;
  const int inodeEntries = sgDescP->getDiskAddrsPerInode();
  const int indEntries = sgDescP->getDiskAddrsPerIndBlock();
  Buffer *spareP = newBuffer(size, btLLIndBlock, LLIndBlockStealIndex, lev1IbdP, 0, 0);
  if (spareP == nullptr)
  {
    (void)baseAllocP->dealloc(newDA, 0, 0);
    return E_NOMEM;
  }
  indBlockDesc::GetDescriptorReservation(2);
  indBlockDesc *lev2IbdP = nullptr;
  unsigned lev2New = 0;
  bool lev1Locked = false, oldTopWritten = false;
  err = getIndirectDescriptor(L + 1, 0, LO_CREAT, &lev2IbdP, &lev2New);
  if (err == E_OK)
  {
    LOGASSERT_TEXT(lev2IbdP->bufferP.get() == nullptr, "lev2IbdP->bufferP == NULL");
    lockDesc(lev1IbdP);
    lev1Locked = true;
    LOGASSERT_TEXT(lev1IbdP->isValid(), "lev1IbdP->isValid()");
    char *np = dataOf(spareP);
    char *op = dataOf(lev1IbdP->bufferP.get());
    memset(np + IndirectBlock::headerLen, 0, static_cast<size_t>(size - IndirectBlock::headerLen));
    memcpy(np, op, IndirectBlock::headerLen);
    DiskAddrContainer src, dst;
    src.init(op + IndirectBlock::headerLen, daSize, inodeEntries);
    dst.init(np + IndirectBlock::headerLen, daSize, indEntries);
    for (int i = 0; i < indEntries; i++)
      dst.setDA(i, i < inodeEntries ? src[i] : *DiskAddr96::invalidDiskAddrP);
    lev1IbdP->assignedIndDA = newDA;
    lev2IbdP->bufferP = lev1IbdP->bufferP.get();
    lev1IbdP->bufferP = spareP;
    spareP = nullptr;
    lev1IbdP->indDirty = 1;
    err = flushIndirect(lev1IbdP);
    if (err == E_OK)
    {
      oldTopWritten = true;
      lev1IbdP->unlockInd();
      lev1Locked = false;
      pseudoIbdP = lev2IbdP;
      if (lev2New)
        __atomic_add_fetch(&indBlockDesc::pseudoCount, 1, __ATOMIC_SEQ_CST);
      __atomic_sub_fetch(&indBlockDesc::pseudoCount, 1, __ATOMIC_SEQ_CST);
      IB_indirectionLevel.set(inodeP->statusLevel, static_cast<unsigned>(L + 1));
      char *tp = dataOf(lev2IbdP->bufferP.get());
      reinterpret_cast<IndirectBlock *>(tp)->ibLevel = static_cast<uint8_t>(L);
      DiskAddrContainer top;
      top.init(tp + IndirectBlock::headerLen, daSize, inodeEntries);
      (void)newDA.putIntoArray(&top, 0, maxMetadataReplicas);
      for (int i = maxMetadataReplicas; i < inodeEntries; i++)
        top.setDA(i, *DiskAddr96::invalidDiskAddrP);
      lev2IbdP->lk.obj_status = LkObj::valid;
      lev2IbdP->indDirty = 1;
      if (msgP != nullptr && msgP->indLevel < L + 1)
      {
        msgP->indLevel = L + 1;
        msgP->indIndex = 0;
        msgP->index = 0;
        msgP->addr = newDA;
      }
    }
  }
  if (err != E_OK)
  {
    (void)baseAllocP->dealloc(newDA, 0, 0);
    if (lev1Locked)
    {
      // The old top keeps its shared-heap image again.
      if (lev2IbdP != nullptr && lev2IbdP->bufferP.get() != nullptr)
      {
        spareP = lev1IbdP->bufferP.get();
        lev1IbdP->bufferP = lev2IbdP->bufferP.get();
        lev2IbdP->bufferP = nullptr;
      }
      lev1IbdP->assignedIndDA.setNULL();
      lev1IbdP->assignedIndDA.nSubblocks = 0;
      lev1IbdP->indDirty = 0;
    }
    if (lev2IbdP != nullptr && !oldTopWritten)
    {
      deleteIndirectBlock(lev2IbdP);
      lev2IbdP = nullptr;
    }
  }
  if (spareP != nullptr)
    delete spareP;
  if (lev1Locked)
    lev1IbdP->unlockInd();
  if (lev2IbdP != nullptr)
    lev2IbdP->unlockInd();
  indBlockDesc::ReleaseDescriptorReservation(2);
  return err;
}

Errno LLOpenFile::accessNextIndBlock(int level, int64_t start, int d, indBlockDesc **ibdPP)
{
  *ibdPP = nullptr;
  const int L = IB_indirectionLevel.get(inodeP->statusLevel);
  if (L == 0 || level > L)
    return E_OK;
  int64_t cap[MaxLevels + 2];
  cap[L] = 1;
  // Indices stay below 2^56: a deep tree read from disk cannot overflow
  // the products.
  const int64_t limit = INT64_C(1) << 56;
  for (int l = L; l > level; l--)
    cap[l - 1] = cap[l] > limit / fanout(l) ? limit : cap[l] * fanout(l);
  int c = level;
  int64_t s = start;
  int p = level - 1;
  int64_t e[MaxLevels + 2] = {};
  fsDiskAddr remembered;
  for (;;)
  {
    if (s < 0 || s >= cap[c])
      return E_OK;
    indBlockDesc *ibdP = nullptr;
    for (;;)
    {
      Errno err = getIndirectDescriptor(c, s, 0, &ibdP, nullptr);
      if (err == E_OK)
        break;
      if (remembered.isOK())
      {
        err = getIndirectDescriptor(c, s, LO_CREAT, &ibdP, nullptr);
        if (err != E_OK)
          return err;
        LOGASSERT_TEXT(ibdP->assignedIndDA.isNULL() && !ibdP->isValid(),
                       "ibdP->assignedIndDA.isNULL() && !ibdP->isValid()");
        ibdP->assignedIndDA = remembered;
        break;
      }
      e[c] = s;
      s = s / fanout(c + 1);
      c++;
      LOGASSERT_TEXT(c <= L, "err == E_OK && ibdP != NULL");
    }
    if (c == level)
    {
      *ibdPP = ibdP;
      return E_OK;
    }
    Errno err = makeIndBufferValid(ibdP);
    if (err != E_OK)
    {
      ibdP->unlockInd();
      return err;
    }
    const int ifan = fanout(c);
    int64_t startSlot;
    if (p < c)
    {
      startSlot = e[c - 1] - static_cast<int64_t>(ifan) * s;
      LOGASSERT_TEXT(startSlot >= 0 && startSlot < ifan, "startingPtrnum >= 0 && startingPtrnum < ifan");
    }
    else
    {
      startSlot = d > 0 ? 0 : ifan - 1;
      e[c - 1] = static_cast<int64_t>(ifan) * s + startSlot;
      p = c - 1;
    }
    DiskAddrContainer dac;
    blockEntries(this, ibdP, &dac);
    int64_t k = startSlot;
    remembered.setNULL();
    for (; k >= 0 && k < ifan; k += d)
    {
      fsDiskAddr a;
      a.getFromArray(&dac, static_cast<int>(k), maxMetadataReplicas);
      if (a.isOK())
      {
        a.nSubblocks = static_cast<uint8_t>(a.isDITTO() ? 0 : indSubblocks(sgDescP));
        remembered = a;
        break;
      }
    }
    ibdP->unlockInd();
    if (k >= 0 && k < ifan)
    {
      c = c - 1;
      s = e[c] + k - startSlot;
      if (k != startSlot)
        p = c;
    }
    else
    {
      s = s + d;
      p = c;
    }
  }
}

Errno LLOpenFile::fixIndirects()
{
  const int L = IB_indirectionLevel.get(inodeP->statusLevel);
  if (L <= 1)
    return E_OK;
  int64_t fileSize = static_cast<int64_t>(inodeP->fileSize.get());
  int64_t last = fileSize <= 0 ? -1 : ((fileSize - 1) / dataBytesPerFileBlock) / dataBlocksPerIndirectBlock;
  for (int l = 1; l <= L - 1; l++)
  {
    for (;;)
    {
      indBlockDesc *ibdP = nullptr;
      Errno err = accessNextIndBlock(l, last + 1, 1, &ibdP);
      if (err != E_OK)
        return err;
      if (ibdP == nullptr)
        break;
      int64_t index = ibdP->getIndIndex();
      fsDiskAddr kept;
      if (ibdP->assignedIndDA.isOK())
        kept = ibdP->assignedIndDA;
      ibdP->assignedIndDA.setNULL();
      ibdP->assignedIndDA.nSubblocks = 0;
      ibdP->indDirty = 0;
      deleteIndirectBlock(ibdP);
      err = updateChildPointer(l, index, RepDiskAddr::nullRepDA);
      if (err == E_OK)
        err = l < L - 1 ? flushIndirects() : writeInode(0);
      if (err != E_OK)
        return err;
      if (kept.isOK())
        (void)baseAllocP->dealloc(kept, 0, 0);
    }
    if (last >= 0)
      last = last / fanout(l + 1);
  }
  return E_OK;
}

// ---- Single addresses

Errno LLOpenFile::getBlockAddr(int64_t blockNum, RepDiskAddr *daP, GbaOption option)
{
  daP->setNULL();
  __atomic_add_fetch(&nLookups, 1, __ATOMIC_SEQ_CST);
  indBlockDesc *ibdP = nullptr;
  Errno err = accessIndirectBlock(blockNum, option == gbaCachedOnly ? 17 : 1, &ibdP, nullptr);
  if (err != E_OK)
    return err;
  if (ibdP->isValid())
  {
    LOGASSERT_TEXT(ibdP->bufferP.get() != nullptr, "ibdP->bufferP != NULL");
    const bool pseudo = ibdP == pseudoIbdP.get();
    if (!(pseudo && IB_indirectionLevel.get(inodeP->statusLevel) == 1 && blockNum >= dataPtrsPerInode))
    {
      DiskAddrContainer dac;
      blockEntries(this, ibdP, &dac);
      int64_t slot = blockNum - ibdP->getIndIndex() * dataBlocksPerIndirectBlock;
      daP->getFromArray(&dac, static_cast<int>(slot), maxDataReplicas);
    }
  }
  ibdP->unlockInd();
  if (sgP->isPanicked())
  {
    daP->setNULL();
    return E_PANIC;
  }
  if (daP->isNULL())
    return E_HOLE;
  return E_OK;
}

Errno LLOpenFile::getBlockAddrs(int64_t firstBlock, int64_t *indIndexP, int count, RepDiskAddr *addrsP)
{
  indBlockDesc *ibdP = nullptr;
  Errno err = accessIndirectBlock(firstBlock, 1, &ibdP, nullptr);
  if (err != E_OK)
    return err;
  if (!ibdP->isValid())
  {
    ibdP->unlockInd();
    return E_INVAL;
  }
  *indIndexP = ibdP->getIndIndex();
  int64_t s0 = firstBlock - ibdP->getIndIndex() * dataBlocksPerIndirectBlock;
  int64_t limit = ibdP == pseudoIbdP.get() ? dataPtrsPerInode : dataBlocksPerIndirectBlock;
  if (count < 0 || s0 + count > limit)
  {
    ibdP->unlockInd();
    return E_INVAL;
  }
  DiskAddrContainer dac;
  blockEntries(this, ibdP, &dac);
  for (int i = 0; i < count; i++)
    addrsP[i].getFromArray(&dac, static_cast<int>(s0 + i), maxDataReplicas);
  ibdP->unlockInd();
  return E_OK;
}

Errno LLOpenFile::putBlockAddr(int64_t blockNum, const RepDiskAddr &da, LLMsgIndBlockUpdate *msgP)
{
  indCacheMutex.acquire();
  indBlockDesc *ibdP = nullptr;
  Errno err = accessIndirectBlock(blockNum, 3, &ibdP, msgP);
  if (err != E_OK)
  {
    indCacheMutex.release();
    return err;
  }
  int64_t slot = blockNum - ibdP->getIndIndex() * dataBlocksPerIndirectBlock;
  LogFile *lfP = sgP->logFileP.get();
  const bool logged = lfP != nullptr && ibdP != pseudoIbdP.get();
  if (logged)
  {
    LOGASSERT_TEXT(ibdP->assignedIndDA.isOK(), "ibdP->assignedIndDA.isOK()");
    err = ibdP->indLogger.beginUpdate(lfP, LLIndirectBlock, nullptr, &ibdP->assignedIndDA, indSectors(), 0);
    LOGASSERT_TEXT(err == E_OK, "err == E_OK");
  }
  DiskAddrContainer dac;
  blockEntries(this, ibdP, &dac);
  (void)da.putIntoArray(&dac, static_cast<int>(slot), maxDataReplicas);
  ibdP->indDirty = 1;
  if (logged)
    ibdP->indLogger.endUpdate(0, lastAllocLsn, 1);
  ibdP->unlockInd();
  indCacheMutex.release();
  return E_OK;
}

Errno LLOpenFile::clearBlockAddr(int64_t blockNum, const RepDiskAddr &da)
{
  indCacheMutex.acquire();
  indBlockDesc *ibdP = nullptr;
  Errno err = accessIndirectBlock(blockNum, 1, &ibdP, nullptr);
  if (err != E_OK)
  {
    indCacheMutex.release();
    return err;
  }
  int64_t slot = blockNum - ibdP->getIndIndex() * dataBlocksPerIndirectBlock;
  DiskAddrContainer dac;
  blockEntries(this, ibdP, &dac);
  (void)da.putIntoArray(&dac, static_cast<int>(slot), maxDataReplicas);
  ibdP->indDirty = 1;
  ibdP->unlockInd();
  (void)fixIndirects();
  indCacheMutex.release();
  return E_OK;
}

Errno LLOpenFile::updateChildPointer(int indLevel, int64_t indIndex, const RepDiskAddr &da)
{
  LOGASSERT_TEXT(indLevel < IB_indirectionLevel.get(inodeP->statusLevel), "indLevel < inodeP->indirectionLevel");
  indBlockDesc *ibdP = nullptr;
  Errno err = accessParentIndBlock(indLevel + 1, indIndex, 0, &ibdP, nullptr);
  if (err != E_OK)
    return err;
  err = makeIndBufferValid(ibdP);
  if (err != E_OK)
  {
    ibdP->unlockInd();
    return err;
  }
  const int parentFanout = fanout(indLevel + 1);
  int64_t ptrnum = indIndex - ibdP->getIndIndex() * parentFanout;
  LOGASSERT_TEXT(ptrnum >= 0 && ptrnum < parentFanout, "ptrnum >= 0 && ptrnum < parentFanout");
  DiskAddrContainer dac;
  blockEntries(this, ibdP, &dac);
  if (da.putIntoArray(&dac, static_cast<int>(ptrnum), maxMetadataReplicas) && ibdP != pseudoIbdP.get())
  {
    ibdP->indDirty = 1;
    LOGASSERT_TEXT(ibdP->assignedIndDA.isOK(), "ibdP->assignedIndDA.isOK()");
  }
  ibdP->unlockInd();
  return E_OK;
}

void LLOpenFile::patchCachedIndBlock(int level, int64_t index, int nUpdates, const LLAddrUpdate *updatesP)
{
  indBlockDesc *ibdP = nullptr;
  if (getIndirectDescriptor(level, index, 0, &ibdP, nullptr) != E_OK || ibdP == nullptr)
    return;
  if (ibdP->isValid() && ibdP->bufferP.get() != nullptr)
  {
    DiskAddrContainer dac;
    blockEntries(this, ibdP, &dac);
    const int replicas = level == 1 ? maxDataReplicas : maxMetadataReplicas;
    for (int i = 0; i < nUpdates; i++)
      (void)updatesP[i].addr.putIntoArray(&dac, updatesP[i].index, replicas);
  }
  ibdP->unlockInd();
}

void LLOpenFile::moveCachedChildren(int level, int64_t index, int nUpdates, const LLAddrUpdate *updatesP)
{
  const int64_t base = index * fanout(level);
  for (int i = 0; i < nUpdates; i++)
  {
    indBlockDesc *childP = nullptr;
    if (getIndirectDescriptor(level - 1, base + updatesP[i].index, 0, &childP, nullptr) != E_OK || childP == nullptr)
      continue;
    static_cast<RepDiskAddr &>(childP->assignedIndDA) = updatesP[i].addr;
    childP->unlockInd();
  }
}

Errno LLOpenFile::traverseIndBlock(AddrMatchFn matchP, void *ctxP)
{
  const int L = IB_indirectionLevel.get(inodeP->statusLevel);
  const int ss = sectorSizeOrDefault(sgDescP->sectorSize);
  for (int l = 1; l <= L; l++)
  {
    int nEntries = fanout(l) * (l == 1 ? maxDataReplicas : maxMetadataReplicas);
    int sectorsPerAddr = l == 1 ? sgDescP->fullBlockSize / ss : indSectors();
    int64_t next = 0;
    for (;;)
    {
      indBlockDesc *ibdP = nullptr;
      Errno err = accessNextIndBlock(l, next, 1, &ibdP);
      if (err != E_OK)
        return err;
      if (ibdP == nullptr)
        break;
      err = makeIndBufferValid(ibdP);
      if (err == E_OK)
        err = matchP(ctxP, inodeNum, snapId, nEntries, sectorsPerAddr,
                     dataOf(ibdP->bufferP.get()) + IndirectBlock::headerLen, sgDescP->diskAddrSize);
      next = ibdP->getIndIndex() + 1;
      ibdP->unlockInd();
      if (err != E_OK)
        return err;
    }
  }
  return E_OK;
}
