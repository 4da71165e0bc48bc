// What a file's metadata gives back when the file leaves the open-file
// cache (FileMetadata.h): the indirect updates the metanode has made
// durable, the done records this node still owes the log, and, when the
// file is only compacted, as many of its disk addresses as fit in the
// header that stays.
#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/format/IndirectBlock.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenInstance.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/fs/metadata/IndirectUpdateChain.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/log/LogFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/pools/MemorySubpool.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/TriggerPoint.h"

TriggerPoint forceDoneRecordsBeforeforce("forceDoneRecordsBeforeforce",
                                         "Kill daemon before force in forceDoneRecords routine");
TriggerPoint forceDoneRecordsAfterforce("forceDoneRecordsAfterforce",
                                        "Kill daemon after force in forceDoneRecords routine");


namespace {

void stopAt(TriggerPoint &t, int line)
{
  if (t.goesOffStanding())
    t.abort(__FILE__, line);
}

int64_t doneLsnOf(UpdateLogger &ul)
{
  return ul.doneLsn;  // under the logger class mutex, taken by the caller
}

const int addrsPerSavedBlock = 12;  // DiskAddr96 entries in one saved block
const int maxSavedBlocks = CachedInodeHeader::nAddrBlockRefs;

}  // namespace

// ---- The indirect-update chain

IndirectUpdateChunk *IndirectUpdateChunk::alloc()
{
  void *p = shSeg()->unpinnedMallocPool.shAlloc(static_cast<int>(sizeof(IndirectUpdateChunk)), mdShort, muGeneral,
                                                 nullptr, "Indirect update chunk");
  if (p == nullptr)
    return nullptr;
  memset(p, 0, sizeof(IndirectUpdateChunk));
  return static_cast<IndirectUpdateChunk *>(p);
}

void IndirectUpdateChunk::free(IndirectUpdateChunk *chP)
{
  shSeg()->unpinnedMallocPool.shFree(chP, muGeneral);
}

void FileMetadata::clean()
{
  OpenFile *fP = ofP.get();
  if (fP->cached)
  {
    StripeGroup *sg = fP->sgP.get();
    discardIndirects(0, INT64_MAX, 0);
    inodeLogger.cleanup(sg->isPanicked() ? 1 : 0);
    clearFileAllocators();
    if (dirLayoutP != 0 && sxPtr(dirLayoutP) != sg->dirLayoutP.get())
      shSeg()->unpinnedMallocPool.shFree(sxPtr(dirLayoutP), muGeneral);
    dirLayoutP = 0;
    fetchStats.reset();
    indirectUpdateMutex.acquire();
    cleanIndirectUpdates();
    indirectUpdateMutex.release();
    loggedUpdatesPresent = 0;
    mtimeUpdateSecs = 0;
    inodeDAm.setToNULL();
  }
  LOGASSERT_TEXT(indBlockListP()->nextIndBlockP.get() == indBlockListP(),
                 "indBlockListP->nextIndBlockP == indBlockListP");
  LOGASSERT_TEXT(indBlockListP()->prevIndBlockP.get() == indBlockListP(),
                 "indBlockListP->prevIndBlockP == indBlockListP");
  LOGASSERT_TEXT(pseudoIbdP.get() == nullptr, "pseudoIbdP == NULL");
  LOGASSERT_TEXT(indAccessFlag == 0, "!indAccessFlag");
  LOGASSERT_TEXT(indirectUpdateChainP == 0, "indirectUpdateChainP == NULL");
  LOGASSERT_TEXT(indirectUpdateChainTailP == 0, "indirectUpdateChainTailP == NULL");
  LOGASSERT_TEXT(dataAllocP == 0, "getDataAllocP() == NULL");
  LOGASSERT_TEXT(_MetadataAllocP == 0 || _MetadataAllocOwnerP == 0,
                 "(_MetadataAllocP == NULL) || (_MetadataAllocOwnerP == NULL)");
}

void FileMetadata::cleanIndirectUpdates()
{
  const bool panicked = ofP->sgP.get()->isPanicked();
  SXPtr<IndirectUpdateChunk> head, tail;
  head.setStored(indirectUpdateChainP);
  IndirectUpdateChunk *keptHeadP = nullptr, *keptTailP = nullptr;
  for (IndirectUpdateChunk *chP = head.get(); chP != nullptr;)
  {
    IndirectUpdateChunk *nextP = chP->nextP.get();
    int unsynced = 0;
    const int n = chP->count < IndirectUpdateChunk::maxEntries ? chP->count : IndirectUpdateChunk::maxEntries;
    for (int i = 0; i < n; i++)
    {
      IndirectUpdateEntry &e = chP->updates[i];
      if (e.getStatus() == IndirectUpdateEntry::unsynced)
        unsynced++;
      else if (e.getStatus() == IndirectUpdateEntry::shipped)
      {
        if (e.version < flushVersion)
          e.status = IndirectUpdateEntry::synced;
        else
          unsynced++;
      }
      else
        LOGASSERT_TEXT(e.getStatus() == IndirectUpdateEntry::synced,
                       "chP->updates[i].getStatus() == IndirectUpdateEntry::synced");
    }
    if (unsynced > 0 && !panicked)
    {
      chP->nextP = nullptr;
      if (keptTailP != nullptr)
        keptTailP->nextP = chP;
      else
        keptHeadP = chP;
      keptTailP = chP;
    }
    else
      IndirectUpdateChunk::free(chP);
    chP = nextP;
  }
  head = keptHeadP;
  tail = keptTailP;
  indirectUpdateChainP = head.stored();
  indirectUpdateChainTailP = tail.stored();
  if (keptHeadP == nullptr)
  {
    if (panicked)
      nDirtyIndirectUpdates = 0;
    LOGASSERT_TEXT(nDirtyIndirectUpdates == 0, "nDirtyIndirectUpdates == 0");
    dirtyIndirectUpdates = 0;
  }
}

// ---- Done records

Errno FileMetadata::forceDoneRecords(unsigned ignoreDirtyData)
{
  OpenFile *fP = ofP.get();
  StripeGroup *sg = fP->sgP.get();
  UpdateLogger::classMutex.acquire();
  int64_t lsn = doneLsnOf(inodeLogger);
  UpdateLogger::classMutex.release();
  if (static_cast<uint64_t>(lsn) < maxStolenDoneLsn)
    lsn = static_cast<int64_t>(maxStolenDoneLsn);

  fP->mutex.acquire();
  UpdateLogger::classMutex.acquire();
  for (BufferDesc *bdP = fP->firstBufferP.get(); bdP != nullptr; bdP = bdP->nextBgOnOpenFileP.get())
    if (doneLsnOf(bdP->dataUpdate) > lsn)
      lsn = doneLsnOf(bdP->dataUpdate);
  for (indBlockDesc *ibdP = nextIndBlockP.get(); ibdP != indBlockListP(); ibdP = ibdP->nextIndBlockP.get())
    if (doneLsnOf(ibdP->indLogger) > lsn)
      lsn = doneLsnOf(ibdP->indLogger);
  UpdateLogger::classMutex.release();
  fP->mutex.release();

  stopAt(forceDoneRecordsBeforeforce, __LINE__);
  Errno err = E_OK;
  LogFile *logP = sg->logFileP.get();
  if (lsn != 0 && logP != nullptr)
    err = logP->force(lsn);
  stopAt(forceDoneRecordsAfterforce, __LINE__);

  if (ignoreDirtyData == 0 && !sg->isPanicked())
  {
    LOGASSERT_TEXT(inodeDirtyCount == 0, "inodeDirtyCount == 0");
    LOGASSERT_TEXT(indirectUpdateChainP == 0, "indirectUpdateChainP == NULL");
    LOGASSERT_TEXT(indirectUpdateChainTailP == 0, "indirectUpdateChainTailP == NULL");
  }
  return err;
}

// ---- The header kept by the stat cache

void FileMetadata::saveInodePtrs()
{
  OpenFile *fP = ofP.get();
  StripeGroup *sg = fP->sgP.get();
  const StripeGroupDesc *d = sg->getSGDescP();
  LOGASSERT_TEXT(inode.hdrComplete != civCompleteX, "inode.hdrComplete != civCompleteX");

  // R: the replicas of the inode file's records, whose address the header
  // keeps in its last R entries.
  Errno ferr = E_OK;
  LLOpenFile *inodeFileP = inodeDAm.llfP.get() != nullptr ? inodeDAm.llfP.get() : inodeFileOf(&ferr);
  const int recReplicas = inodeFileP != nullptr ? inodeFileP->maxMetadataReplicas : 0;
  if (recReplicas < 1 || recReplicas > RepDiskAddr::MAX_REPLICAS)
  {
    // Nowhere to say where the record lies: only the header is kept.
    inode.updateCookie = inodeDAm.getOutOfBandUpdateCookie();
    inode.hdrComplete = civHeader;
    countDiskAddrBuff(&GlobalFS::daBufCompactStats, civHeader);
    return;
  }
  const int nInline = CachedInodeHeader::nInlineAddrs - recReplicas;

  int state = civComplete;
  int nBlocks = 0;
  bool copyInline = false;
  DiskAddrContainer src;
  const int nSlots = d->getDiskAddrsPerInode();
  if (inode.isDevice())
    state = civComplete;
  else if (mnodeStatusIs(fP, MN_NOT | MN_BECOMING) || pseudoIbdP.get() == nullptr ||
           IB_sanHyperAllocated.get(inode.summaryBits) != 0)
    state = civHeader;
  else if (inode.getStatus() == INODE_DELETED)
    state = civComplete;
  else
  {
    LOGASSERT_TEXT(inode.getIndirectionLevel() != 0, "inode.indirectionLevel != 0");
    Buffer *pbP = pseudoIbdP->bufferP.get();
    src.init(reinterpret_cast<IndirectBlock *>(dataOf(pbP)), d->diskAddrSize);
    copyInline = true;
    const int64_t used = (lastDataBlock + 1) * static_cast<int64_t>(inode.maxDataReplicas);
    if (!(inode.getIndirectionLevel() == 1 && used <= nInline))
    {
      for (int i = nInline; i < nSlots;)
      {
        if (src[i] == *DiskAddr96::invalidDiskAddrP)
        {
          i++;
          continue;
        }
        int b = (recReplicas + i) / addrsPerSavedBlock + 1;
        if (b > maxSavedBlocks)
        {
          state = civHeader;
          break;
        }
        state = civCompleteX;
        nBlocks = b;
        i = addrsPerSavedBlock * b - recReplicas;
      }
    }
  }

  DiskAddr96 *recAddrsP = &inode.var.inlineAddrs[nInline];
  if (state == civCompleteX)
  {
    voidSXPtr refs[maxSavedBlocks];
    memset(refs, 0, sizeof refs);
    MemorySubpool *poolP = &shSeg()->subpools[spDiskAddrBuff];
    if (poolP->spGetObjSize() < static_cast<int>(addrsPerSavedBlock * sizeof(DiskAddr96)) ||
        poolP->spAllocM(nBlocks, refs) != E_OK)
      state = civHeader;
    else
    {
      for (int b = 0; b < nBlocks; b++)
      {
        auto *blkP = static_cast<DiskAddr96 *>(refs[b].get());
        for (int p = 0; p < addrsPerSavedBlock; p++)
        {
          int slot = addrsPerSavedBlock * b + p - recReplicas;
          blkP[p] = slot >= 0 && slot < nSlots ? src[slot] : *DiskAddr96::invalidDiskAddrP;
        }
      }
      for (int b = 0; b < maxSavedBlocks; b++)
        inode.var.addrBlockRefs[b] = refs[b].stored();
      recAddrsP = static_cast<DiskAddr96 *>(refs[0].get());
    }
  }
  else if (state == civComplete && copyInline)
  {
    for (int i = 0; i < nInline; i++)
      inode.var.inlineAddrs[i] = i < nSlots ? src[i] : *DiskAddr96::invalidDiskAddrP;
  }
  if (state == civHeader)
    recAddrsP = &inode.var.inlineAddrs[nInline];
  (void)inodeDAm.recDA.putIntoArray96(recAddrsP, 0, recReplicas);

  inode.updateCookie = inodeDAm.getOutOfBandUpdateCookie();
  inode.hdrComplete = state;
  countDiskAddrBuff(&GlobalFS::daBufCompactStats, state);
}
