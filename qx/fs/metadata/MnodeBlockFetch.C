// A node that is not a file's metanode brings its cached leaf indirect
// blocks up to date from the metanode: only the partial blocks at the
// ends of a range are fetched, and only the slots asked for; the blocks
// wholly inside it are marked invalid and fetched whole if and when they
// are used.  This node's own changes the metanode has not applied yet
// are laid over every fetched copy.  The metanode's half is here too
// (FileMetadata.h; the messages are qx/fs/MNodeBlockAddrs.C's).
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/format/IndirectBlock.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/fs/metadata/IndirectUpdateChain.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/tm/Conflict.h"

namespace {

const int kMaxFetchTries = 10000;
const int kLeafLevel = 1;

}  // namespace

void FileMetadata::invalidateLeaves(int64_t firstIndex, int64_t lastIndex)
{
  OpenFile *fP = ofP.get();
  indBlockIterator it;
  fP->mutex.acquire();
  it.ibReset(indBlockListP(), &indChangeCount);
  for (indBlockDesc *ibdP = it.ibNext(); ibdP != nullptr; ibdP = it.ibNext())
  {
    const int64_t b = ibdP->getIndIndex();
    // This node became the metanode meanwhile: its blocks are its own.
    const bool stop = mnodeStatusIs(fP, MN_BECOMING | MN_ACTIVE);
    if (!stop && ibdP->getIndLevel() == kLeafLevel && b >= firstIndex && b <= lastIndex)
    {
      // Never wait for a descriptor with the file's mutex held.
      fP->mutex.release();
      ibdP->mutex.acquire();
      int got = lm_nl;
      Errno err = ibdP->lk.lock_pelix_m(ibdP, lm_lx, &got, 0, 0);
      ibdP->indLockMode = got;
      ibdP->mutex.release();
      if (err == E_OK)
      {
        ibdP->lk.obj_status = LkObj::invalid;
        ibdP->unlockInd();
      }
      fP->mutex.acquire();
    }
    if (ibdP->mutex.kAcquire() == E_OK)
      ibdP->cacheObjReleM();
    if (stop)
      break;
  }
  fP->mutex.release();
}

Errno FileMetadata::GetSomeDataBlockDiskAddrs(const ByteRange &range)
{
  OpenFile *fP = ofP.get();
  LOGASSERT_TEXT(getDataBytesPerFileBlock() != -1, "metadata.getDataBytesPerFileBlock() != -1");
  const uint64_t B = static_cast<uint64_t>(dataBytesPerFileBlock);
  const uint64_t first = range.start / B, last = range.end / B;
  const uint64_t D = static_cast<uint64_t>(dataBlocksPerIndirectBlock);
  const uint64_t innerFirst = (first + D - 1) / D;
  const uint64_t innerLast = (last + 1) / D;
  if (innerLast > innerFirst)
    invalidateLeaves(static_cast<int64_t>(innerFirst), static_cast<int64_t>(innerLast - 1));
  const int64_t ends[2] = {static_cast<int64_t>(first / D), static_cast<int64_t>(last / D)};
  for (int pass = 0; pass < 2; pass++)
  {
    const int64_t b = ends[pass];
    if (pass == 1 && b == ends[0])
      break;
    const uint64_t lo = static_cast<uint64_t>(b) * D;
    SubIndirectBlock sub;
    sub.indBlockIndex = b;
    sub.firstDataBlock = lo < first ? static_cast<int32_t>(first % D) : 0;
    sub.lastDataBlock = last < lo + D - 1 ? static_cast<int32_t>(last % D) : static_cast<int32_t>(D - 1);
    for (int k = 0;; k++)
    {
      if (mnodeStatusIs(fP, MN_ACTIVE))
        return E_OK;
      Errno err = mnGetSubIndirectBlock(sub);
      if (err == E_OK)
        break;
      if (err == E_MNODE_REDIRECT && k < kMaxFetchTries)
      {
        LOGASSERT_TEXT(__atomic_load_n(&fP->inodeLk.lock_state, __ATOMIC_ACQUIRE) != 0, "__atomic_load_n(&ofP->inodeLk.lock_state, __ATOMIC_ACQUIRE) != 0");
        err = mnTryToBecomeMnode(fP, lm_ww, 0);
        if (err == E_OK)
          continue;
      }
      // No half-refreshed copy is used.
      invalidateIndirectBlock(b);
      if (ends[1] != b)
        invalidateIndirectBlock(ends[1]);
      return err;
    }
  }
  return E_OK;
}

Errno FileMetadata::mnGetSubIndirectBlock(const SubIndirectBlock &sub)
{
  OpenFile *fP = ofP.get();
  LOGASSERT_TEXT(__atomic_load_n(&fP->inodeLk.lock_state, __ATOMIC_ACQUIRE) != 0, "__atomic_load_n(&ofP->inodeLk.lock_state, __ATOMIC_ACQUIRE) != 0");
  indBlockDesc *ibdP = nullptr;
  Errno err = getIndirectDescriptor(kLeafLevel, sub.indBlockIndex, 1, &ibdP, nullptr);
  if (err != E_OK)
    return err;
  LOGASSERT_TEXT(ibdP != nullptr, "ibdP != __null");
  fP->mutex.acquire();
  if (mnodeStatusIs(fP, MN_BECOMING | MN_ACTIVE))
  {
    fP->mutex.release();
    releaseIndirectBlock(ibdP);
    return E_MNODE_REDIRECT;
  }
  // A copy not valid, or one wanted whole, is read whole on its next use.
  if (!ibdP->isValid() || (sub.firstDataBlock == 0 && sub.lastDataBlock == dataBlocksPerIndirectBlock - 1))
  {
    ibdP->lk.obj_status = LkObj::invalid;
    fP->mutex.release();
    releaseIndirectBlock(ibdP);
    return E_OK;
  }
  fP->mutex.release();
  err = getIndirectBuffer(ibdP, 0, 1);
  bool deleted = false;
  if (err == E_OK)
    err = fetchIntoDescriptor(ibdP, sub, &deleted);
  if (deleted)
    return err;
  if (err != E_OK && err != E_RANGE && err != E_MNODE_REDIRECT)
    ibdP->lk.obj_status = LkObj::invalid;
  releaseIndirectBlock(ibdP);
  return err;
}

Errno FileMetadata::fetchIntoDescriptor(indBlockDesc *ibdP, const SubIndirectBlock &sub, bool *deletedP)
{
  OpenFile *fP = ofP.get();
  auto *ibP = reinterpret_cast<IndirectBlock *>(dataOf(ibdP->bufferP.get()));
  int64_t size = 0;
  int lbs = 0;
  indirectUpdateMutex.acquire();
  Errno err = MNodeMgr::GetSubIndirectBlock(fP, sub, ibP, &size, &lbs, &flushVersion, &synchedFileSize);
  if (err != E_MNODE_REDIRECT)
    fP->mnodeLk.revokeOnNextTry = 0;
  if (err == E_OK || err == E_RANGE)
    err = ApplyLocalUnsentUpdates(ibdP, sub, err);
  else if (err == E_HOLE)
  {
    ibdP->lk.obj_status = LkObj::invalid;
    err = ApplyLocalUnsentUpdates(ibdP, sub, err);
  }
  // No such block there and none of this node's changes in it: no copy.
  if (err == E_HOLE || (err == E_RANGE && sub.firstDataBlock == 0))
  {
    deleteIndirectBlock(ibdP);
    *deletedP = true;
    if (err == E_HOLE)
      err = E_OK;
  }
  indirectUpdateMutex.release();
  return err;
}

Errno FileMetadata::ApplyLocalUnsentUpdates(indBlockDesc *ibdP, const SubIndirectBlock &sub, Errno olderr)
{
  const int64_t lo = sub.indBlockIndex * dataBlocksPerIndirectBlock;
  const int64_t hi = lo + dataBlocksPerIndirectBlock - 1;
  SXPtr<IndirectUpdateChunk> head;
  head.setStored(indirectUpdateChainP);
  for (IndirectUpdateChunk *chP = head.get(); chP != nullptr; chP = chP->nextP.get())
  {
    const int n = chP->count < IndirectUpdateChunk::maxEntries ? chP->count : IndirectUpdateChunk::maxEntries;
    for (int i = 0; i < n; i++)
    {
      const IndirectUpdateEntry &e = chP->updates[i];
      if (e.getStatus() != IndirectUpdateEntry::unsynced || e.blockNum < lo || e.blockNum > hi)
        continue;
      if (!ibdP->isValid())
      {
        LOGASSERT_TEXT(olderr == E_HOLE, "olderr == E_HOLE");
        Errno err = getIndirectBuffer(ibdP, 1, 1);
        if (err != E_OK)
          return err;
        ibdP->lk.obj_status = LkObj::valid;
      }
      LOGASSERT_TEXT(ibdP->indLockMode != lm_nl, "ibdP->indLockMode != LkObj::nl");
      Errno err = updateDataBlockDiskAddr(e.blockNum, nullptr, e.fullAddr(), 0, ibdP);
      if (err != E_OK)
        return err;
      // The block holds data now.
      if (olderr == E_HOLE || olderr == E_RANGE)
        olderr = E_OK;
    }
  }
  return olderr;
}

Errno FileMetadata::mhGetSubIndirectBlock(SubIndirectBlock &sub, indBlockDesc **ibdPP, int64_t *fileSizeP,
                                          int *lastBlockSubblocksP)
{
  OpenFile *fP = ofP.get();
  LOGASSERT_TEXT(isInodeValid(), "ofP->isInodeValid()");
  LOGASSERT_TEXT(mnodeStatusIs(fP, MN_ACTIVE), "ofP->mnodeStatusIs(ACTIVE_MN)");
  *fileSizeP = getFileSize();
  *lastBlockSubblocksP = inode.lastBlockSubblocks;
  const int64_t D = dataBlocksPerIndirectBlock;
  const int64_t F = sub.indBlockIndex * D + sub.firstDataBlock;
  if (F > getLastDataBlock() && IB_sanHyperAllocated.get(inode.summaryBits) == 0)
    return E_RANGE;
  indBlockDesc *ibdP = nullptr;
  Errno err = accessIndirectBlock(sub.indBlockIndex * D, 1, &ibdP);
  if (err != E_OK)
    return err;
  LOGASSERT_TEXT(ibdP != nullptr, "ibdP != NULL");
  LOGASSERT_TEXT(ibdP->isValid(), "ibdP->isValid()");
  LOGASSERT_TEXT(ibdP->bufferP.get() != nullptr, "ibdP->bufferP != NULL");
  if (ibdP == pseudoIbdP.get())
  {
    // The inode's own slots are block 0's; another node can ask for no
    // other block of such a file.
    if (sub.indBlockIndex != 0 || sub.firstDataBlock >= dataPtrsPerInode)
    {
      releaseIndirectBlock(ibdP);
      return E_RANGE;
    }
    if (sub.lastDataBlock >= dataPtrsPerInode)
      sub.lastDataBlock = dataPtrsPerInode - 1;
  }
  *ibdPP = ibdP;
  return E_OK;
}
