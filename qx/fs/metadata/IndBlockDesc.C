// The indirect-block descriptor cache (IndBlockDesc.h): reservations, the
// steal of descriptors from LRU list 0, recycling, cleaning, the page
// pool's buffer steal and the write of a dirty block for a log wrap.
#include "qx/fs/metadata/IndBlockDesc.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <new>

#include "qx/classes/basic/SectorSize.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/fs/metadata/metadataNotSupported.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/KeyHistory.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/SharedSegment.h"

namespace {

const MutexName IndBlockCacheObjMutexName = 138;  // "IndBlockCacheObj"
const MutexName IndBlockClassMutexName = 92;      // "indBlockDesc class mutex"
const CondvarName DescRsvCondName = 78;           // "wait for ind block desc reservation"
const CondvarName IndLoggerCondName = 61;         // "UpdateLoggerInstanceCondVar"

HiResTime realNow()
{
  return HiResTime::now();
}

void realPause(const HiResTime &t, const char *)
{
  struct timespec ts = {static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)};
  while (nanosleep(&ts, &ts) != 0)
  {
  }
}

// The 32-bit atomic clear of indDirty: the value it had.
uint32_t takeDirty(uint32_t *p)
{
  return __atomic_exchange_n(p, 0u, __ATOMIC_SEQ_CST);
}

}  // namespace

StaticThMutex indBlockDesc::classMutex;
StaticThCond indBlockDesc::descRsvCond;
int32_t indBlockDesc::nDescRsvCur = 0;
int32_t indBlockDesc::cachedCount = 0;
int32_t indBlockDesc::cacheLimit = 512;
int32_t indBlockDesc::pseudoCount = 0;
HiResTime (*indBlockDesc::clockNow)() = realNow;
void (*indBlockDesc::pauseFor)(const HiResTime &, const char *) = realPause;
IndBlockHashTab *IndBlockHashTabP = nullptr;

// ---- Descriptors

indBlockDesc::indBlockDesc()
  : CacheObj(IndBlockCacheObjMutexName), lk(this, objTypeIndBlock),
    indLogger(writeIndForLogWrap, this, IndLoggerCondName)
{
  indLockMode = lm_nl;
  nextIndBlockP = nullptr;
  prevIndBlockP = nullptr;
  ofP = nullptr;
  llfileP = nullptr;
  indDirty = 0;
  beingFlushed = 0;
  beingDestroyed = 0;
  bufferP = nullptr;
  assignedIndDA.setNULL();
  assignedIndDA.nSubblocks = 0;
}

indBlockDesc::~indBlockDesc()
{
  LOGASSERT_TEXT(getObjList() == LRU_NONE, "getObjList() == 0x0F");
  if (bufferP.get() != nullptr)
  {
    delete bufferP.get();
    bufferP = nullptr;
  }
}

FileMetadata *indBlockDesc::ownerMetadata() const
{
  OpenFile *fP = ofP.get();
  return fP == nullptr ? nullptr : &fP->metadata;
}

bool indBlockDesc::keptForRepair(Errno writeErr) const
{
  const StripeGroup *sg = sgP.get();
  return writeErr == E_NO_REPLICA && sg != nullptr && !sg->isPanicked() && assignedIndDA.chkBroken(sg);
}

Errno indBlockDesc::lockNoWait()
{
  mutex.acquire();
  int got = lm_nl;
  Errno err = lk.lock_pelix_m(this, lm_lx, &got, LK_NOWAIT, 0);
  mutex.release();
  if (err == E_OK)
    indLockMode = got;
  return err;
}

void indBlockDesc::unlockInd()
{
  LOGASSERT_TEXT(indLockMode != lm_nl, "indLockMode != LkObj::nl");
  int m = indLockMode;
  indLockMode = lm_nl;
  lk.unlock_pelix(this, m);
}

void indBlockDesc::dump(const char *prefix) const
{
  char da[128];
  assignedIndDA.toString(da, sizeof da);
  printf("%sindBlockDesc %p lev %d ind %lld hold %d cached %d list %d %s%s%s%s da%s\n", prefix,
         static_cast<const void *>(this), getIndLevel(), static_cast<long long>(getIndIndex()), holdCount, cached,
         getObjList(), isValid() ? "Valid" : "", indDirty ? "Dirty" : "", beingFlushed ? "Flush" : "",
         beingDestroyed ? "Destroy" : "", da);
}

// ---- Reservations

void indBlockDesc::classInit()
{
  classMutex.init(IndBlockClassMutexName);
  descRsvCond.init(&classMutex, DescRsvCondName);
  nDescRsvCur = 0;
}

void indBlockDesc::GetDescriptorReservation(int n)
{
  classMutex.acquire();
  while (nDescRsvCur + n > MaxDescRsv)
    (void)descRsvCond.wait(0, "waiting for ind block desc reservation");
  nDescRsvCur += n;
  classMutex.release();
}

void indBlockDesc::ReleaseDescriptorReservation(int n)
{
  classMutex.acquire();
  LOGASSERT_TEXT(nDescRsvCur >= n, "nDescRsvCur >= n");
  nDescRsvCur -= n;
  descRsvCond.broadcast(E_OK);
  classMutex.release();
}

// ---- Stealing and recycling

Errno indBlockDesc::lockFromTable(const ObjKey &k, StripeGroup *sgP, int flags, indBlockDesc **ibdPP, int *newP)
{
  *ibdPP = nullptr;
  *newP = 0;
  CacheObj *cP = nullptr;
  Errno err = IndBlockHashTabP->lookupAndHold(&cP, k, sgP, flags);
  if (err != E_OK)
    return err;
  // The lookup returns with the descriptor's mutex held.
  auto *ibdP = static_cast<indBlockDesc *>(cP);
  int got = lm_nl;
  err = ibdP->lk.lock_pelix_m(ibdP, lm_lx, &got, flags & ~LO_CREAT, 0);
  if (err != E_OK)
  {
    ibdP->cacheObjReleM();
    return err;
  }
  // The lock holds the descriptor now; the lookup's hold goes.
  ibdP->holdCount--;
  ibdP->mutex.release();
  ibdP->indLockMode = got;

  if (ibdP->cached)
  {
    *ibdPP = ibdP;
    return E_OK;
  }
  if (!(flags & LO_CREAT))
  {
    ibdP->unlockInd();
    return E_NOENT;
  }
  int32_t n = __atomic_add_fetch(&cachedCount, 1, __ATOMIC_SEQ_CST);
  if (n > cacheLimit + __atomic_load_n(&pseudoCount, __ATOMIC_SEQ_CST))
  {
    err = stealDescriptor();
    if (err != E_OK)
    {
      __atomic_sub_fetch(&cachedCount, 1, __ATOMIC_SEQ_CST);
      ibdP->unlockInd();
      return err;
    }
  }
  *newP = 1;
  *ibdPP = ibdP;
  return E_OK;
}

Errno indBlockDesc::stealDescriptor()
{
  IndBlockHashTab *htP = IndBlockHashTabP;
  HiResTime start = clockNow();
  int attempt = 0;
  htP->htMutex.acquire();
  for (;;)
  {
    for (int i = 0; i < __atomic_load_n(&cachedCount, __ATOMIC_SEQ_CST); i++)
    {
      BaseCacheObj *p = htP->lruOldest(0);
      if (p == &htP->lruListHead[0])
        break;
      // The list rotates: the visited object goes to the tail.
      htP->unlinkLRU(p);
      htP->appendLRU(p, 0);
      auto *ibdP = static_cast<indBlockDesc *>(static_cast<CacheObj *>(p));
      ibdP->mutex.acquire();
      bool linked = ibdP->cached != 0;
      if (linked)
        ibdP->cacheObjHoldM();
      ibdP->mutex.release();
      if (linked)
      {
        htP->htMutex.release();
        ibdP->recycleIndBlockDesc(attempt);
        ibdP->mutex.acquire();
        ibdP->cacheObjReleM();
        htP->htMutex.acquire();
      }
      if (__atomic_load_n(&cachedCount, __ATOMIC_SEQ_CST) <= cacheLimit + __atomic_load_n(&pseudoCount, __ATOMIC_SEQ_CST))
      {
        htP->htMutex.release();
        return E_OK;
      }
    }
    attempt++;
    if (attempt >= 6 && htP->lruCount[0] == 0)
    {
      htP->htMutex.release();
      return E_NOMEM;
    }
    if (attempt >= 5 && attempt < 100)
      pauseFor(HiResTime(0, 50000000), "StealIndBlockDesc loop wrapping, short sleep");
    else if (attempt >= 100)
    {
      HiResTime elapsed = clockNow() - start;
      bool tooLong = elapsed.tv_sec > 1320 || (elapsed.tv_sec == 1320 && elapsed.tv_nsec > 0);
      LOGASSERT_TEXT(!tooLong, "More than 22 minutes searching for an indirect block descriptor to steal");
      pauseFor(HiResTime(1, 0), "StealIndBlockDesc loop wrapping, long sleep");
    }
  }
}

Errno indBlockDesc::writeThroughOwner()
{
  if (llfileP.get() != nullptr)
    return llfileP.get()->writeIndirect(this, 0);
  return ownerMetadata()->writeIndirect(this, 0);
}

void indBlockDesc::clearDirtyAfterWrite()
{
  if (llfileP.get() != nullptr)
  {
    indDirty = 0;
    return;
  }
  if (takeDirty(&indDirty) != 0)
  {
    FileMetadata *fmP = ownerMetadata();
    if (fmP != nullptr)
      __atomic_sub_fetch(&fmP->dirtyIndBufs, 1, __ATOMIC_SEQ_CST);
  }
}

void indBlockDesc::recycleIndBlockDesc(int attempt)
{
  (void)attempt;
  LOGASSERT_TEXT(ofP.get() == nullptr || llfileP.get() == nullptr, "ofP == NULL || llfileP == NULL");
  if (lockNoWait() != E_OK)
    return;

  Buffer *bP = bufferP.get();
  FileMetadata *fmP = ownerMetadata();
  bool isPseudo = fmP != nullptr && fmP->pseudoIbdP.get() == this;
  if (cached && !beingFlushed && !beingDestroyed && (bP == nullptr || bP->getMemArea() == Buffer::areaPagePool) &&
      !isPseudo)
  {
    bool clean = true;
    if (indDirty != 0)
    {
      LOGASSERT_TEXT(isAddrALLOC(), "assignedIndDA.isALLOC()");
      if (writeThroughOwner() != E_OK)
        clean = false;
      else
        clearDirtyAfterWrite();
    }
    if (clean)
      cleanIndBlockDesc(0);
  }
  unlockInd();
}

void indBlockDesc::cleanIndBlockDesc(unsigned option)
{
  StripeGroup *sg = sgP.get();
  bool panicked = sg != nullptr && sg->isPanicked();
  LOGASSERT_TEXT(!indDirty || panicked, "!indDirty || isPanicked");

  FileMetadata *fmP = ownerMetadata();
  if (fmP != nullptr && !panicked && !indLogger.lfP.isNull())
  {
    // The done record; a failure is the file system's panic, which the
    // logger has reported.
    (void)indLogger.doneUpdate(option);
    int64_t done = indLogger.doneLsn;
    if (static_cast<int64_t>(fmP->maxStolenDoneLsn) < done)
      fmP->maxStolenDoneLsn = static_cast<uint64_t>(done);
  }

  lk.obj_status = LkObj::invalid;
  indDirty = 0;
  beingFlushed = 0;
  beingDestroyed = 0;
  assignedIndDA.setNULL();
  assignedIndDA.nSubblocks = 0;
  indLogger.cleanup(panicked ? 1 : 0);
  if (bufferP.get() != nullptr)
  {
    delete bufferP.get();
    bufferP = nullptr;
  }
  if (cached)
    unlinkFromFile();
}

void indBlockDesc::unlinkFromFile()
{
  ThMutex *listMutexP;
  int32_t *changeCountP;
  LLOpenFile *llfP = llfileP.get();
  if (llfP != nullptr)
  {
    LOGASSERT_TEXT(ofP.get() == nullptr, "ofP == NULL");
    listMutexP = &llfP->indListMutex;
    changeCountP = &llfP->LLindListChangeCount;
  }
  else
  {
    OpenFile *fP = ofP.get();
    listMutexP = &fP->mutex;
    changeCountP = &fP->metadata.indChangeCount;
  }

  listMutexP->acquire();
  LOGASSERT_TEXT(nextIndBlockP.get() != nullptr, "nextIndBlockP != NULL");
  indBlockDesc *next = nextIndBlockP.get();
  indBlockDesc *prev = prevIndBlockP.get();
  prev->nextIndBlockP = next;
  next->prevIndBlockP = prev;
  nextIndBlockP = nullptr;
  prevIndBlockP = nullptr;
  (*changeCountP)++;
  listMutexP->release();
  ofP = nullptr;
  llfileP = nullptr;
  cached = 0;
  __atomic_sub_fetch(&cachedCount, 1, __ATOMIC_SEQ_CST);
  mutex.acquire();
  cacheObjReleM();
}

// ---- The page pool's steal

Errno indBlockDesc::stealIndirect(Buffer *bufP, int cleanOnly, int noHistory, uint16_t *seqP)
{
  if (beingFlushed || beingDestroyed)
    return E_WOULDBLOCK;
  Errno err = lockNoWait();
  if (err != E_OK)
    return err;

  FileMetadata *fmP = ownerMetadata();
  OpenFile *fP = ofP.get();
  if (bufP != bufferP.get())
    err = E_NOENT;
  else if (beingFlushed || beingDestroyed || (fmP != nullptr && fmP->pseudoIbdP.get() == this) ||
           (fP != nullptr && getIndLevel() == 1 && fP->mappedRW != 0))
    err = E_WOULDBLOCK;
  else if (cleanOnly && indDirty)
    err = E_BUSY;
  else
  {
    StripeGroup *sg = sgP.get();
    GenNum gen = fmP != nullptr ? fmP->getGeneration() : GenNum(0);
    // The file system's identity: the local id in the low half of key word 0.
    uint32_t id = key.w[0] & 0xFFFFu;
    bufP->reaccessKey = ReaccessKey(id, gen, static_cast<int>(key.w[1]), getIndIndex() | (static_cast<int64_t>(getIndLevel()) << 56));
    KeyHistory *hP = PagePoolP != nullptr ? PagePoolP->history() : nullptr;
    if (!noHistory && hP != nullptr && hP->find(bufP->reaccessKey, 0, seqP) != 0)
      err = E_BUSY;
    else
    {
      if (indDirty)
      {
        LOGASSERT_TEXT(isAddrALLOC(), "assignedIndDA.isALLOC()");
        Errno werr = writeThroughOwner();
        if (werr == E_PANIC)
          werr = E_OK;
        // The buffer is then the block's one copy: never given up.
        if (keptForRepair(werr))
          werr = E_BUSY;
        else if (werr != E_OK && !cleanOnly && sg != nullptr)
        {
          sg->SGPanic(__FILE__, __LINE__, werr, 0, 0);
          werr = E_OK;
        }
        if (werr == E_OK)
          clearDirtyAfterWrite();
        else
          err = werr;
      }
      if (err == E_OK && !indDirty)
      {
        bufferP = nullptr;
        lk.obj_status = LkObj::invalid;
      }
    }
  }
  unlockInd();
  return err;
}

// ---- The log wrap

Errno indBlockDesc::writeIndForLogWrap(void *ibdP, Buffer *)
{
  return static_cast<indBlockDesc *>(ibdP)->writeIndForLogWrap();
}

Errno indBlockDesc::writeIndForLogWrap()
{
  LOGASSERT_TEXT(isValid() && indDirty, "isValid() && indDirty");
  LOGASSERT_TEXT(isAddrALLOC(), "assignedIndDA.isALLOC()");
  StripeGroup *sg = sgP.get();
  const StripeGroupDesc *d = sg->getSGDescP();
  int nSectors = d->indirectBlockSize / sectorSizeOrDefault(d->sectorSize);
  Errno err = sg->writeRepDA(assignedIndDA, nSectors, bufferP.get(), 0);
  if (err == E_DISK_UNAVAIL || err == E_NO_REPLICA)
  {
    // A metadata file's block has no file metadata to carry the flag.
    FileMetadata *fmP = ownerMetadata();
    Errno lerr = fmP != nullptr ? fmP->logMissingUpdate(IF_metaUpdateMiss, 1) : E_METADATA_NOT_SUPPORTED;
    if (lerr != E_OK)
    {
      LOGASSERT_TEXT(lerr == E_PANIC, "err == E_PANIC");
      return lerr;
    }
    if (err == E_DISK_UNAVAIL)
      err = E_OK;
  }
  if (err == E_OK)
    clearDirtyAfterWrite();
  return err;
}

// ---- Iteration

void indBlockIterator::ibReset(indBlockDesc *head, int32_t *changeCount)
{
  headP = head;
  currIbdP = head->nextIndBlockP.get();
  changeCountP = changeCount;
  seenChangeCount = *changeCount;
}

indBlockDesc *indBlockIterator::ibNext()
{
  LOGASSERT_TEXT(currIbdP != nullptr, "currIbdP != __null");
  if (*changeCountP != seenChangeCount)
  {
    currIbdP = headP->nextIndBlockP.get();
    seenChangeCount = *changeCountP;
  }
  if (currIbdP == headP)
    return nullptr;
  indBlockDesc *p = currIbdP;
  currIbdP = p->nextIndBlockP.get();
  p->mutex.acquire();
  p->cacheObjHoldM();
  p->mutex.release();
  return p;
}

// ---- The table

IndBlockHashTab::IndBlockHashTab(int n) : SharedHashTab(objClassIndBlock, 0, 2 * n, 32, 0) {}

Errno IndBlockHashTab::fetch(CacheObj *, int, int, int, void *, int)
{
  LOGASSERT_TEXT(false, "IndBlockHashTab::fetch called");
  return E_INVAL;
}

// In the segment's unpinned heap while a segment is mapped (the module
// reads descriptors), the C heap otherwise.
CacheObj *IndBlockHashTab::new_entry()
{
  SharedSeg *segP = shSeg();
  void *p = segP != nullptr ? segP->unpinnedMallocPool.shAlloc(static_cast<int>(sizeof(indBlockDesc)), mdPermanent,
                                                               muFsIndBlockDesc, nullptr, "indBlockDesc")
                            : malloc(sizeof(indBlockDesc));
  if (p == nullptr)
    return nullptr;
  return new (p) indBlockDesc();
}

void IndBlockHashTab::delete_entry(CacheObj *cP)
{
  if (cP == nullptr)
    return;
  auto *ibdP = static_cast<indBlockDesc *>(cP);
  ibdP->~indBlockDesc();
  if (SharedSeg *segP = shSeg())
    segP->unpinnedMallocPool.shFree(ibdP, muFsIndBlockDesc);
  else
    free(ibdP);
}
