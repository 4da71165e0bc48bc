// A file's indirect blocks in the descriptor cache: finding or creating
// the descriptor of one block, locked for the caller; giving it a buffer
// and an empty block; the pseudo-indirect block of the inode's own
// addresses.
#include <string.h>

#include "qx/classes/basic/SectorSize.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BlockCheck.h"
#include "qx/fs/IndBlockKey.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/fs/format/IndirectBlock.h"
#include "qx/fs/inodcksm.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"

Errno FileMetadata::getIndirectDescriptor(int indLevel, int64_t indIndex, int flags, indBlockDesc **ibdPP,
                                          unsigned *createdP)
{
  *ibdPP = nullptr;
  if (createdP != nullptr)
    *createdP = 0;
  LOGASSERT_TEXT((static_cast<uint64_t>(indIndex) & 0xFF00000000000000ULL) == 0,
                 "(indIndex & 0xFF00000000000000ULL) == 0");
  LOGASSERT_TEXT(indLevel > 0 && indLevel <= 0xFF, "indLevel > 0 && indLevel <= 0xFF");
  OpenFile *fP = ofP.get();
  ObjKey k = MakeIndBlockKey(indBlockHashKey1, fP->getInodeNum(), indLevel, indIndex);

  indBlockDesc *ibdP = nullptr;
  int isNew = 0;
  Errno err = indBlockDesc::lockFromTable(k, fP->sgP.get(), flags, &ibdP, &isNew);
  if (err != E_OK)
    return err;
  if (!isNew)
  {
    LOGASSERT_TEXT(ibdP->llfileP.get() == nullptr, "ibdP->llfileP == NULL");
    *ibdPP = ibdP;
    return E_OK;
  }
  if (createdP != nullptr)
    *createdP = 1;

  ibdP->ofP = fP;
  fP->mutex.acquire();
  indBlockDesc *head = indBlockListP();
  indBlockDesc *last = prevIndBlockP.get();
  ibdP->nextIndBlockP = head;
  ibdP->prevIndBlockP = last;
  last->nextIndBlockP = ibdP;
  prevIndBlockP = ibdP;
  indChangeCount++;
  ibdP->mutex.acquire();
  ibdP->cacheObjHoldM();
  ibdP->cached = 1;
  ibdP->mutex.release();
  fP->mutex.release();
  *ibdPP = ibdP;
  return E_OK;
}

namespace {


bool isHeapBuffer(const Buffer *bufP)
{
  return bufP->getMemArea() != Buffer::areaPagePool;
}


// Entries from `from` on: the invalid marker, or ditto.
void fillEntries(char *varP, int daSize, int from, int to, bool ditto)
{
  DiskAddrContainer dac;
  dac.init(varP, daSize, to);
  const DiskAddr96 &m = ditto ? *DiskAddr96::dittoDiskAddrP : *DiskAddr96::invalidDiskAddrP;
  for (int i = from; i < to; i++)
    dac.setDA(i, m);
}

}  // namespace

Errno FileMetadata::getIndirectBuffer(indBlockDesc *ibdP, int initMode, unsigned realBlock)
{
  (void)realBlock;
  LOGASSERT_TEXT(ibdP != nullptr, "ibdP != NULL");
  LOGASSERT_TEXT(ibdP->indLockMode != lm_nl, "ibdP->indLockMode != LkObj::nl");
  OpenFile *fP = ofP.get();
  const StripeGroupDesc *d = fP->sgP.get()->getSGDescP();
  const int len = d->indirectBlockSize;
  const int daSize = d->diskAddrSize;
  const int entries = d->getDiskAddrsPerIndBlock();
  const bool snapFile = fP->getSnapId() != 0;

  Buffer *oldP = ibdP->bufferP.get();
  Buffer *bufP = oldP;
  bool fresh = false;
  if (oldP == nullptr || isHeapBuffer(oldP))
  {
    bufP = newBuffer(len, btIndBlock, IndBlockStealIndex, ibdP, 0, 0);
    if (bufP == nullptr)
      return E_NOMEM;
    memset(dataOf(bufP), 0xEE, static_cast<size_t>(len));
    fresh = true;
  }
  char *p = dataOf(bufP);
  if (initMode == 1 || initMode == 2)
  {
    reinterpret_cast<IndirectBlock *>(p)->buildEmpty(len, daSize, inode.generation, fP->getInodeNum(),
                                                     ibdP->getIndIndex(), ibdP->getIndLevel(),
                                                     initMode == 2 && snapFile);
  }
  else if (fresh && oldP != nullptr && ibdP->isValid())
  {
    // A pseudo block becomes a real one: its header and the inode's
    // entries move over, the rest of the block is empty.
    const int inodeEntries = d->getDiskAddrsPerInode();
    memset(p + IndirectBlock::headerLen, 0, static_cast<size_t>(len - IndirectBlock::headerLen));
    memcpy(p, dataOf(oldP), IndirectBlock::headerLen);
    memcpy(p + IndirectBlock::headerLen, dataOf(oldP) + IndirectBlock::headerLen,
           static_cast<size_t>(inodeEntries * daSize));
    fillEntries(p + IndirectBlock::headerLen, daSize, inodeEntries, entries, snapFile);
  }
  if (fresh)
  {
    ibdP->bufferP = bufP;
    if (oldP != nullptr)
      delete oldP;
  }
  return E_OK;
}

Errno FileMetadata::makePseudoIndirect(int level, GenNum gen, unsigned fill)
{
  indBlockDesc *ibdP = nullptr;
  unsigned created = 0;
  Errno err = getIndirectDescriptor(level, 0, LO_CREAT, &ibdP, &created);
  if (err != E_OK)
    return err;
  OpenFile *fP = ofP.get();
  const StripeGroupDesc *d = fP->sgP.get()->getSGDescP();
  const int entries = d->getDiskAddrsPerInode();
  const int daSize = d->diskAddrSize;
  const int size = fP->sgP.get()->getPseudoIndirectBlockSize();

  Buffer *bufP = ibdP->bufferP.get();
  if (bufP != nullptr && !isHeapBuffer(bufP))
  {
    delete bufP;
    ibdP->bufferP = nullptr;
    bufP = nullptr;
  }
  if (bufP == nullptr)
  {
    bufP = newUMALLOCBuffer(size, btIndBlock);
    if (bufP == nullptr)
    {
      // Without its buffer the descriptor leaves the file again.
      if (pseudoIbdP.get() == ibdP)
      {
        pseudoIbdP = nullptr;
        __atomic_sub_fetch(&indBlockDesc::pseudoCount, 1, __ATOMIC_SEQ_CST);
      }
      ibdP->cleanIndBlockDesc(0);
      ibdP->unlockInd();
      return E_NOMEM;
    }
    ibdP->bufferP = bufP;
  }
  char *p = dataOf(bufP);
  memset(p, 0xEE, static_cast<size_t>(size));
  pseudoIbdP = ibdP;
  if (created)
    __atomic_add_fetch(&indBlockDesc::pseudoCount, 1, __ATOMIC_SEQ_CST);

  memset(p, 0, 68);
  auto *ibP = reinterpret_cast<IndirectBlock *>(p);
  ibP->magic.set(IndBlockMagic);
  ibP->ibGeneration = gen.gen;
  ibP->ibBlockNum.set(0);
  ibP->ibInodeNum.set(fP->getInodeNum());
  ibP->seal();
  ibP->ibLevel = static_cast<uint8_t>(level - 1);
  if (fill)
    fillEntries(p + IndirectBlock::headerLen, daSize, 0, entries, fP->getSnapId() != 0);
  return E_OK;
}

Errno FileMetadata::makeIndBufferValid(indBlockDesc *ibdP)
{
  if (ibdP->isValid())
    return E_OK;
  Errno err;
  const RepDiskAddr &da = ibdP->assignedIndDA;
  if (da.isNULL() || da.isDITTO())
    err = getIndirectBuffer(ibdP, 2, 1);
  else if (da.isBroken())
    return E_DATA_LOST;
  else
  {
    err = getIndirectBuffer(ibdP, 0, 1);
    if (err != E_OK)
      return err;
    OpenFile *fP = ofP.get();
    StripeGroup *sg = fP->sgP.get();
    const StripeGroupDesc *d = sg->getSGDescP();
    IndBlockValidateArgs args{fP->getInodeNum(), inode.generation.gen, ibdP->getIndIndex(), ibdP->getIndLevel(), d};
    BlockCheckCall call{ValidateIndirectBlock, &args, bcIndirectBlock};
    err = sg->readRepDA(da, d->getSectorsPerIndBlock(), ibdP->bufferP.get(), 0, blockCheckThrough, &call);
  }
  if (err != E_OK)
    return err;
  ibdP->lk.obj_status = LkObj::valid;
  if (__atomic_exchange_n(&ibdP->indDirty, 0u, __ATOMIC_SEQ_CST) != 0)
    __atomic_sub_fetch(&dirtyIndBufs, 1, __ATOMIC_SEQ_CST);
  return E_OK;
}
