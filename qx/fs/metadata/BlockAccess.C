// The one entry to a data block's place in the block map: the level-1
// indirect block that covers it, locked for the caller, read or fetched
// on request.  On the metanode the walk goes down from the inode,
// creating what is missing and raising the level when the caller
// allocates; elsewhere the block comes from the metanode, and when there
// is none this node tries to become it and starts over.  Also the file's
// access flag and the ends of a descriptor's use.
#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/format/IndirectBlock.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/metadata/AddrUpdateRoad.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const int AIB_VALID = 0x01;
const int AIB_ALLOCATE = 0x02;
const int AIB_BECOMING_MN = 0x04;
const int AIB_NOWAIT = 0x08;
const int AIB_KEEP_MISSING = 0x40;
const int APIB_ALLOCATE = 0x02;
const Errno E_NO_MNODE = 235;
const Errno E_MN_NO_BLOCK = 34;


}  // namespace

int StealIndBlockBufferCallback(Buffer *bufP, CacheObj *ownerP, int cleanOnly, int noHistory, unsigned short *seqP)
{
  return static_cast<indBlockDesc *>(ownerP)->stealIndirect(bufP, cleanOnly, noHistory, seqP);
}

// The flag is 0 when free, 1 when held, and 2 when held while a thread
// may be waiting for it.  Taking a free flag and giving back one nobody
// waits for are one atomic operation each; the open file's mutex and
// condition variable are used only when threads meet.  A waiter marks the
// flag 2 under the mutex before it sleeps, so a holder that gives back a
// flag marked 2 takes the mutex (which the waiter keeps until it sleeps)
// and wakes everyone.
void FileMetadata::waitForIndAccessFlag()
{
  OpenFile *fP = ofP.get();
  fP->mutex.acquire();
  for (;;)
  {
    int32_t v = __atomic_load_n(&indAccessFlag, __ATOMIC_RELAXED);
    // Taken under the mutex it stays marked: others may still sleep.
    if (v == 0)
    {
      if (__atomic_compare_exchange_n(&indAccessFlag, &v, 2, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        break;
      continue;
    }
    if (v == 1 && !__atomic_compare_exchange_n(&indAccessFlag, &v, 2, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
      continue;
    (void)metadataCond.wait(0, "Waiting for access to indirect block");
  }
  fP->mutex.release();
}

void FileMetadata::releasedIndAccessFlagSeen(int32_t was)
{
  LOGASSERT_TEXT(was != 0, "indAccessFlag");
  OpenFile *fP = ofP.get();
  fP->mutex.acquire();
  metadataCond.broadcast(E_OK);
  fP->mutex.release();
}

int64_t FileMetadata::levelCapacity(int L) const
{
  if (L <= 0)
    return 1;
  if (L == 1)
    return dataPtrsPerInode;
  // Past 2^62 every block number a file can have fits: the product stops
  // there instead of overflowing.
  const int64_t cap = INT64_C(1) << 62;
  // Every lookup asks: an overflow test instead of a division per level.
  int64_t n = static_cast<int64_t>(indPtrsPerInode) * dataBlocksPerIndirectBlock;
  const int64_t f = indPtrsPerIndirectBlock;
  for (int l = 3; l <= L && n < cap; l++)
    if (f <= 0 || __builtin_mul_overflow(n, f, &n) || n > cap)
      n = cap;
  return n;
}

int FileMetadata::needIndirectionLevelIncrease(int64_t blockNum) const
{
  return blockNum >= levelCapacity(inode.getIndirectionLevel()) ? 1 : 0;
}

void FileMetadata::markIndDirty(indBlockDesc *ibdP)
{
  if (__atomic_fetch_or(&ibdP->indDirty, 1u, __ATOMIC_SEQ_CST) == 0)
    __atomic_add_fetch(&dirtyIndBufs, 1, __ATOMIC_SEQ_CST);
  LOGASSERT_TEXT(ofP.get() == nullptr || pseudoIbdP.get() == ibdP || ibdP->isAddrALLOC(),
                 "(ofP == __null) || (getPseudoIbdP() == ibdP) || (ibdP->assignedIndDA.isALLOC())");
}

Errno FileMetadata::fillIndBlockContents(indBlockDesc **ibdPP, int64_t blockNum, int options, bool metanodeRoad,
                                         bool takeFlag, bool *gaveBackP)
{
  indBlockDesc *ibdP = *ibdPP;
  OpenFile *fP = ofP.get();
  Errno err;
  if ((options & AIB_NOWAIT) != 0)
    err = E_NEED_IO;
  else if (metanodeRoad)
    err = makeIndBufferValid(ibdP);
  else
  {
    err = getIndirectBuffer(ibdP, 0, 1);
    if (err == E_OK)
    {
      const int64_t m = blockNum / dataBlocksPerIndirectBlock;
      const SubIndirectBlock sub = {m, 0, dataBlocksPerIndirectBlock - 1};
      int64_t size = 0;
      int lbs = 0;
      indirectUpdateMutex.acquire();
      err = MNodeMgr::GetSubIndirectBlock(fP, sub, reinterpret_cast<IndirectBlock *>(dataOf(ibdP->bufferP.get())),
                                          &size, &lbs, &flushVersion, &synchedFileSize);
      if (err == E_NO_MNODE)
      {
        indirectUpdateMutex.release();
        if (takeFlag)
          releaseIndAccessFlag();
        releaseIndirectBlock(ibdP);
        *ibdPP = nullptr;
        *gaveBackP = true;
        return mnTryToBecomeMnode(fP, lm_ww, 0);
      }
      // No such block on the metanode: the image is an empty block, built
      // here rather than trusted to the reply.
      if (err == E_MN_NO_BLOCK && getIndirectBuffer(ibdP, 1, 1) != E_OK)
        err = E_NOMEM;
      if (err == E_OK || err == E_MN_NO_BLOCK)
        ibdP->lk.obj_status = LkObj::valid;
      if (err == E_OK || err == E_MN_NO_BLOCK || err == E_HOLE)
        err = ApplyLocalUnsentUpdates(ibdP, sub, err);
      indirectUpdateMutex.release();
      if (err == E_HOLE || err == E_MN_NO_BLOCK)
      {
        if ((options & (AIB_ALLOCATE | AIB_KEEP_MISSING)) != 0)
          err = ibdP->isValid() ? E_OK : getIndirectBuffer(ibdP, 1, 1);
        else
        {
          deleteIndirectBlock(ibdP);
          *ibdPP = nullptr;
          return E_HOLE;
        }
      }
      if (err == E_OK)
      {
        // The image is the metanode's: nothing is left to write here.
        ibdP->lk.obj_status = LkObj::valid;
        if (__atomic_exchange_n(&ibdP->indDirty, 0u, __ATOMIC_SEQ_CST) != 0)
          __atomic_sub_fetch(&dirtyIndBufs, 1, __ATOMIC_SEQ_CST);
      }
    }
  }
  return err;
}

Errno FileMetadata::accessIndirectBlock(int64_t blockNum, int options, indBlockDesc **ibdPP)
{
  *ibdPP = nullptr;
  OpenFile *fP = ofP.get();
  if (blockNum < 0)
    return E_HOLE;
  if ((options & AIB_VALID) != 0 && !isInodeValid())
  {
    if ((options & AIB_NOWAIT) != 0)
      return E_NEED_IO;
    Errno err = getInode(inode.generation, 0x02, nullptr);
    if (err != E_OK)
      return err;
  }

  const bool takeFlag = (options & (AIB_BECOMING_MN | AIB_NOWAIT)) == 0;
  for (;;)
  {
    if (inode.getIndirectionLevel() == INDIRECTION_INODE)
      return E_HOLE;
    if (takeFlag)
      acquireIndAccessFlag();
    indBlockDesc *ibdP = nullptr;
    Errno err = E_OK;
    const bool metanodeRoad =
      (options & AIB_BECOMING_MN) != 0 || mnodeStatusIs(fP, MN_ACTIVE);
    // The metanode road finds the block from its parent: the number of
    // the level-1 block is computed only on the other roads.
    if ((options & AIB_NOWAIT) != 0)
      err = getIndirectDescriptor(1, blockNum / dataBlocksPerIndirectBlock, LK_NOWAIT, &ibdP, nullptr);
    else if (!metanodeRoad)
      err = getIndirectDescriptor(1, blockNum / dataBlocksPerIndirectBlock, LO_CREAT, &ibdP, nullptr);
    else
    {
      const int L = inode.getIndirectionLevel();
      LOGASSERT_TEXT(L >= INDIRECTION_DIRECT && L <= INDIRECTION_INDIRECT_MAX,
                     "inode.indirectionLevel >= INDIRECTION_DIRECT && inode.indirectionLevel <= "
                     "INDIRECTION_INDIRECT_MAX");
      int nincr = 0;
      while (err == E_OK && needIndirectionLevelIncrease(blockNum))
      {
        if ((options & AIB_ALLOCATE) == 0)
          err = E_HOLE;
        else
        {
          err = increaseIndirectionLevel();
          nincr++;
          LOGASSERT_TEXT(nincr < INDIRECTION_INDIRECT_MAX, "nincr < INDIRECTION_INDIRECT_MAX");
        }
      }
      if (err == E_OK)
        err = accessParentIndBlock(1, blockNum, (options & AIB_ALLOCATE) != 0 ? APIB_ALLOCATE : 0, &ibdP);
    }
    if (err != E_OK)
    {
      if (takeFlag)
        releaseIndAccessFlag();
      return err;
    }

    // A cached block with valid contents, the lookup's usual case, stays
    // on this short road; reading or fetching the contents is elsewhere.
    if (!ibdP->isValid() && (options & AIB_VALID) != 0)
    {
      // Given back: the flag and the descriptor, to become the metanode;
      // when that worked, the access starts over.
      bool gaveBack = false;
      err = fillIndBlockContents(&ibdP, blockNum, options, metanodeRoad, takeFlag, &gaveBack);
      if (gaveBack)
      {
        if (err != E_OK)
          return err;
        continue;
      }
    }

    if (err == E_OK)
    {
      Buffer *bufP = ibdP->bufferP.get();
      if (ibdP->isValid() && bufP != nullptr)
      {
        // The caller reads the block's slot next: its line is fetched
        // while the buffer moves in the pool's queue.
        const int64_t slot = blockNum - ibdP->getIndIndex() * static_cast<int64_t>(dataBlocksPerIndirectBlock);
        if (slot >= 0 && slot < dataBlocksPerIndirectBlock)
          __builtin_prefetch(dataOf(bufP) + IndirectBlock::headerLen +
                             slot * inode.maxDataReplicas * fP->sgP.get()->getSGDescP()->diskAddrSize);
        if (bufP->getMemArea() == Buffer::areaPagePool)
          bufP->setRecentlyUsed(1);
      }
      *ibdPP = ibdP;
    }
    else if (ibdP != nullptr)
      ibdP->unlockInd();
    if (takeFlag)
      releaseIndAccessFlag();
    return err;
  }
}

void FileMetadata::releaseIndirectBlock(indBlockDesc *ibdP)
{
  LOGASSERT_TEXT(ibdP->indLockMode != lm_nl, "ibdP->indLockMode != LkObj::nl");
  ibdP->unlockInd();
}

void FileMetadata::deleteIndirectBlock(indBlockDesc *ibdP)
{
  LOGASSERT_TEXT(ibdP->indLockMode != lm_nl, "ibdP->indLockMode != LkObj::nl");
  LOGASSERT_TEXT(ibdP->assignedIndDA.isNULL(), "ibdP->assignedIndDA.isNULL()");
  ibdP->cleanIndBlockDesc(1);
  if (pseudoIbdP.get() == ibdP)
  {
    pseudoIbdP = nullptr;
    __atomic_sub_fetch(&indBlockDesc::pseudoCount, 1, __ATOMIC_SEQ_CST);
  }
  ibdP->unlockInd();
}

void FileMetadata::invalidateIndirectBlock(int64_t indIndex)
{
  indBlockDesc *ibdP = nullptr;
  if (getIndirectDescriptor(1, indIndex, 0, &ibdP, nullptr) != E_OK)
    return;
  ibdP->lk.obj_status = 1;
  ibdP->unlockInd();
}
