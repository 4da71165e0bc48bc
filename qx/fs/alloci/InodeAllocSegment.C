// Inode allocation segments: the cached record, its I/O and the state
// changes of its elements (InodeAllocSegment.h).
#include "qx/fs/alloci/InodeAllocSegment.h"

#include <stdio.h>
#include <string.h>

#include "qx/classes/basic/SectorSize.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/alloci/InodeAllocServer.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/lockmgr/ShHash/TokenClientCalls.h"
#include "qx/log/LogFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/KeyHistory.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

const CondvarName LoggerCondName = 61;  // "UpdateLoggerInstanceCondVar"
const MutexName IAllocCacheObjMutexName = 136;  // "IAllocCacheObj"

TriggerPoint InodeAllocAfterLogAlloc("InodeAllocAfterLogAlloc",
                                     "Kill daemon after writing catalog file and logging the alloc");
TriggerPoint InodeAllocAfterLogWouldWrap("InodeAllocAfterLogWouldWrap",
                                         "Kill daemon after getting would wrap error code from logging inode alloc");
TriggerPoint InodeAllocSegmenttoken_revokeBeforeforce(
  "InodeAllocSegmenttoken_revokeBeforeforce", "Kill daemon before force in InodeAllocSegment token_revoke routine");
TriggerPoint InodeAllocSegmenttoken_revokeAfterforce(
  "InodeAllocSegmenttoken_revokeAfterforce", "Kill daemon after force in InodeAllocSegment token_revoke routine");

// Unlocks the segment at the end of a state operation.
struct SegmentLock
{
  InodeAllocSegment *segP;
  int mode;
  ~SegmentLock() { segP->unlockIAlloc(mode); }
};

}  // namespace

Errno (*InodeAllocSegment::appendGateP)() = nullptr;

InodeAllocSegment::InodeAllocSegment()
  : CacheObj(IAllocCacheObjMutexName), lk(this, objTypeInodeAlloc),
    allocUpdate(InodeAllocSegment::writeIAlloc, this, LoggerCondName)
{
}

InodeAllocSegment::~InodeAllocSegment()
{
  recycle();
}

void InodeAllocSegment::init(SGInodeMap *mapP, int32_t r, int32_t s)
{
  imP = mapP;
  regionNo = r;
  segNo = s;
  freeBuffer();
  recda.setToNULL();
}

void InodeAllocSegment::recycle()
{
  allocUpdate.cleanup(imP != nullptr && imP->sgP != nullptr && imP->sgP->isPanicked() ? 1 : 0);
  recda.setToNULL();
  freeBuffer();
  delete inodesInTransit;
  inodesInTransit = nullptr;
  imP = nullptr;
  regionNo = segNo = -1;
  clientFree = -1;
  clientModified = 0;
}

int32_t InodeAllocSegment::recordNo() const
{
  return segNo * imP->nRegions + regionNo;
}

int InodeAllocSegment::nSectors() const
{
  int sector = sectorSizeOrDefault(imP->sgP->sgDesc.sectorSize);
  return (imP->bytesPerSegment + sector - 1) / sector;
}

void InodeAllocSegment::freeBuffer()
{
  delete mapP;
  mapP = nullptr;
  if (bufP != nullptr)
    delete bufP;
  bufP = nullptr;
  dataP = nullptr;
  modified = 0;
  // The lock manager reads the status under the object mutex.
  mutex.acquire();
  lk.obj_status = LkObj::invalid;
  mutex.release();
}

void InodeAllocSegment::downgradeHint(bool hasFree)
{
  imP->setHint(regionNo, segNo, hasFree ? ProbablyHasInodes : ProbablyNoInodes);
}

void InodeAllocSegment::setHint(int hint)
{
  imP->setHint(regionNo, segNo, hint);
}

// ---- Record I/O

Errno InodeAllocSegment::validate(const char *dataP, void *arg)
{
  const IAllocValidateArg *a = static_cast<const IAllocValidateArg *>(arg);
  return IAllocValidateRecord(dataP, a == nullptr ? 0 : a->bufLen);
}

Errno InodeAllocSegment::accessIAlloc(int mode, int needFree, int readIfInvalid)
{
  int got = lm_nl;
  bool wasXw = false;
  if (mode != lm_nl)
  {
    mutex.acquire();
    wasXw = lk.eff_token_mode == lm_xw;
    Errno err = lk.lock_pelix_m(this, mode, &got, 0, 0);
    mutex.release();
    if (err != E_OK)
      return err;
  }
  Errno err = E_OK;
  if (bufP == nullptr)
  {
    int bytes = nSectors() * sectorSizeOrDefault(imP->sgP->sgDesc.sectorSize);
    bufP = newBuffer(bytes, btIAllocSegment, IAllocSegStealFunction, this, 0, 0);
    if (bufP != nullptr)
    {
      dataP = dataOf(bufP);
      memset(dataP, 0, static_cast<size_t>(bytes));
      LOGASSERT_TEXT(mapP == nullptr, "mapP == __null");
      mapP = newFatBitmap(imP->activeInodesPerISegment, InvalidFatBit,
                          reinterpret_cast<BigEndUInt32 *>(dataP + IAllocHeaderLen));
    }
    if (bufP == nullptr || mapP == nullptr)
    {
      freeBuffer();
      err = E_NOMEM;
    }
  }
  if (err == E_OK && !isValid() && readIfInvalid)
  {
    err = readIAlloc();
    if (err == E_OK && needFree && mapP->bitFreq[InodeFreeBit] == 0)
    {
      freeBuffer();
      err = E_NOSPC;
    }
  }
  // The node has just gained the segment for allocation: its count is
  // this node's to report from now on.
  if (err == E_OK && mode == lm_xw && !wasXw && isValid() && imP->lfP != nullptr)
    initIAllocClient();
  if (err != E_OK)
  {
    unlockIAlloc(got);
    return err;
  }
  // An upgrade of an invalid record may have been granted in lx so that
  // it could be read first.
  if (got != lm_nl && got != mode)
  {
    int out = lm_nl;
    err = lk.change_lock_pelix(this, got, mode, &out, 0, 0);
    if (err != E_OK)
      unlockIAlloc(got);
  }
  return err;
}

Errno InodeAllocSegment::lockLocal()
{
  int got = lm_nl;
  mutex.acquire();
  Errno err = lk.lock_pelix_m(this, lm_lx, &got, 0, 0);
  mutex.release();
  return err;
}

void InodeAllocSegment::unlockIAlloc(int mode)
{
  if (mode != lm_nl)
    lk.unlock_pelix(this, mode);
}

Errno InodeAllocSegment::readIAlloc()
{
  IAllocValidateArg arg{imP->bytesPerSegment};
  Errno err = imP->llFileP == nullptr ? E_LLFILE_NOT_OPEN
                                      : imP->llFileP->readRecord(recordNo(), bufP, 0, imP->bytesPerSegment,
                                                                 validate, &arg, &recda);
  if (err != E_OK)
  {
    mutex.acquire();
    lk.obj_status = LkObj::invalid;
    mutex.release();
    return err;
  }
  const StripeGroupDesc &d = imP->sgP->sgDesc;
  IAllocFixVersion1Record(dataP, imP->bytesPerSegment, d.nInodes, imP->nRegions, d.curFmtVersion);
  mapP->countBits();
  setHint(mapP->bitFreq[InodeFreeBit] > 0 ? HasInodes : NoInodes);
  mutex.acquire();
  lk.obj_status = LkObj::valid;
  mutex.release();
  modified = 0;
  if (imP->lfP != nullptr)
    initIAllocClient();
  return E_OK;
}

void InodeAllocSegment::initIAllocClient()
{
  clientFree = mapP->bitFreq[InodeFreeBit];
  clientModified = 1;
  clientTime = HiResTime::now();
  if (imP->serverP != nullptr)
    imP->serverP->add_to_interesting_list(segNo, regionNo, 0);
}

void InodeAllocSegment::updateClientDelta(int32_t delta)
{
  if (clientFree < 0)
    return;
  clientModified = 1;
  clientFree += delta;
  LOGASSERT_TEXT(clientFree >= 0, "icsi.free_inodes >= 0");
  clientTime = HiResTime::now();
  if (imP->serverP != nullptr)
  {
    imP->serverP->addLocalActivity(delta);
    imP->serverP->add_to_interesting_list(segNo, regionNo, 0);
  }
}

Errno InodeAllocSegment::writeIAlloc()
{
  if (imP->llFileP == nullptr)
    return E_LLFILE_NOT_OPEN;
  IAllocStoreChecksum(dataP, imP->bytesPerSegment);
  Errno err = imP->llFileP->writeRecord(recordNo(), bufP, imP->bytesPerSegment, &recda, nullptr, UnknownBlock, 0);
  if (err == E_OK)
    modified = 0;
  return err;
}

Errno InodeAllocSegment::writeIAlloc(void *segP, Buffer *)
{
  return static_cast<InodeAllocSegment *>(segP)->writeIAlloc();
}

Errno InodeAllocSegment::flushIAlloc(int64_t *doneLsnP)
{
  Errno err = E_OK;
  if (isValid())
  {
    if (modified)
    {
      if (imP->lfP != nullptr)
        err = allocUpdate.beginWrite(imP->lfP, InodeAllocSegmentBlock, 2, 0, 0, &recda, &recda.recDA, nSectors());
      if (err == E_OK)
      {
        Errno we = writeIAlloc();
        if (imP->lfP != nullptr)
        {
          Errno ee = allocUpdate.endWrite(we, 0);
          if (we == E_OK)
            we = ee;
        }
        err = we;
      }
    }
    if (err == E_OK)
      err = allocUpdate.doneUpdate(1);
  }
  if (doneLsnP != nullptr)
    *doneLsnP = allocUpdate.doneLsn;
  return err;
}

Errno InodeAllocSegment::flushAndDiscard()
{
  int64_t done = 0;
  Errno err = flushIAlloc(&done);
  if (err != E_OK)
    return err;
  if (imP->lfP != nullptr && done != 0)
  {
    err = imP->lfP->force(done);
    if (err != E_OK)
      return err;
  }
  freeBuffer();
  // In a cluster the token goes back with the record.  A segment that
  // was used without tokens (an open for the offline check, which no
  // other node shares) has no token class and holds none.
  if (table() != nullptr && table()->need_token && get_stcP() != nullptr)
  {
    mutex.acquire();
    int mode = lm_nl;
    (void)tokenClient().acquire(&lk.token, this, lm_nl, &mode, 0, nullptr);
    lk.setTokenModes(lm_nl);
    mutex.release();
  }
  return E_OK;
}

// ---- Token revoke and page-pool steal

Errno InodeAllocSegment::token_revoke(CacheObj *cP, LkObj *loP, RevokeParms *, int *newModeP, uint8_t *)
{
  auto *segP = static_cast<InodeAllocSegment *>(cP);
  SGInodeMap *imP = segP->imP;
  if (imP == nullptr)
    return E_OK;
  const int newMode = newModeP != nullptr ? *newModeP : lm_nl;
  const bool cached = segP->bufP != nullptr && segP->isValid();
  const bool losesBits = (loP->eff_token_mode & ~newMode & 0x3F) != 0;
  Errno err = E_OK;
  if (!cached || losesBits)
  {
    segP->mutex.release();
    if (!cached)
    {
      // What was known of the record here becomes a likelihood.
      imP->hintMutex.acquire();
      if (imP->hintsP != nullptr)
      {
        const int idx = segP->segNo * imP->nRegions + segP->regionNo;
        FatBit h = ProbablyHasInodes;
        (void)imP->hintsP->getValue(idx, &h);
        FatBit old = 0;
        (void)imP->hintsP->setToValue(idx, h >= ProbablyHasInodes ? ProbablyHasInodes : ProbablyNoInodes, &old);
      }
      imP->hintMutex.release();
    }
    else
    {
      int64_t done = 0;
      err = segP->flushIAlloc(&done);
      if (err == E_OK && newMode == lm_nl)
      {
        // The next holder reads the record from disk: the log must hold
        // everything the record carries.
        if (imP->lfP != nullptr)
        {
          if (InodeAllocSegmenttoken_revokeBeforeforce.goesOff())
            InodeAllocSegmenttoken_revokeBeforeforce.abort(__FILE__, __LINE__);
          if (done != 0)
            err = imP->lfP->force(done);
        }
        if (err == E_OK)
        {
          if (InodeAllocSegmenttoken_revokeAfterforce.goesOff())
            InodeAllocSegmenttoken_revokeAfterforce.abort(__FILE__, __LINE__);
          segP->downgradeHint(segP->mapP->bitFreq[InodeFreeBit] > 0);
          segP->freeBuffer();
        }
      }
    }
    if (segP->inodesInTransit != nullptr && segP->inodesInTransit->numberOfOnes == 0)
    {
      delete segP->inodesInTransit;
      segP->inodesInTransit = nullptr;
    }
    segP->mutex.acquire();
  }
  if (newMode != lm_xw)
  {
    // The count is the next holder's to report.
    segP->clientFree = -1;
    segP->clientModified = 0;
    if (imP->serverP != nullptr)
      imP->serverP->rm_from_interesting_list(segP->segNo, segP->regionNo);
  }
  return err;
}

Errno InodeAllocSegment::recycleIAllocBuffer(Buffer *stolenP, int force, unsigned short *tagP)
{
  int got = lm_nl;
  mutex.acquire();
  Errno err = lk.lock_pelix_m(this, lm_lx, &got, LK_NOWAIT, 0);
  mutex.release();
  if (err != E_OK)
    return err;
  if (imP == nullptr || stolenP == nullptr || stolenP != bufP)
    err = E_NOENT;
  else
  {
    uint32_t key = ReaccessKey(imP->sgP->sgDesc.uid.word[0], GenNum(), IAllocMapInode, recordNo());
    stolenP->reaccessKey = key;
    if (!force && PagePoolP != nullptr && PagePoolP->history() != nullptr &&
        PagePoolP->history()->find(key, 0, tagP) != 0)
      err = E_BUSY;
    else
    {
      err = flushIAlloc(nullptr);
      if (err == E_PANIC)
        err = E_OK;
      if (err == E_OK)
      {
        // The page pool reuses the buffer: only the references go.
        bufP = nullptr;
        freeBuffer();
      }
    }
  }
  unlockIAlloc(lm_lx);
  return err;
}

// ---- Logged changes

Errno InodeAllocSegment::append(LogRecordType type, int64_t newVersion, int32_t bit, int64_t *lsnP)
{
  if (appendGateP != nullptr)
  {
    const Errno refused = appendGateP();
    if (refused != E_OK)
      return refused;
  }
  LOGASSERT_TEXT(recda.recDA.isOK(), "recda.getDiskAddr().isOK()");
  int16_t sectors = static_cast<int16_t>(nSectors());
  long long v = newVersion;
  if (type == IAllocCreateLogRec)
    return imP->lfP->append(type, SingleLogRec, LRF_NON_BLOCKING, 0, lsnP, "r2844", &recda.recDA, sectors, v, bit,
                            recordNo());
  return imP->lfP->append(type, SingleLogRec, LRF_NON_BLOCKING, 0, lsnP, "r284", &recda.recDA, sectors, v, bit);
}

Errno InodeAllocSegment::wrapLog()
{
  imP->lfP->mutex.acquire();
  Errno err = imP->lfP->wrapLogInternal(LogFile::wrapWaiter, 0);
  imP->lfP->mutex.release();
  return err == E_WOULDWRAP ? E_OK : err;
}

void InodeAllocSegment::clearInTransit(int32_t bit)
{
  if (inodesInTransit == nullptr || bit < 0 || bit >= inodesInTransit->size)
    return;
  Bit old = ZeroBit;
  (void)inodesInTransit->setToZero(bit, &old);
  // The current allocation segment keeps its bitmap for the next one.
  if (inodesInTransit->numberOfOnes == 0 && !(imP->curRegion == regionNo && imP->curSegment == segNo))
  {
    delete inodesInTransit;
    inodesInTransit = nullptr;
  }
}

Errno InodeAllocSegment::allocInode(int32_t *bitP, int64_t *lsnP, int32_t *nFreeP, int exactOnly, int reservedInode)
{
  const int32_t want = *bitP;
  *bitP = -1;
  if (imP->lfP == nullptr)
    return 224;
  Errno err = accessIAlloc(lm_xw, 1, 1);
  if (err == E_NOSPC && !reservedInode)
    return E_OK;
  if (err == E_NOSPC)
    err = accessIAlloc(lm_xw, 0, 1);
  if (err != E_OK)
    return err;
  SegmentLock held{this, lm_xw};
  if (inodesInTransit == nullptr)
  {
    inodesInTransit = newBitmap(imP->activeInodesPerISegment, ZeroBit);
    if (inodesInTransit == nullptr)
      return E_NOMEM;
  }
  const int32_t n = imP->activeInodesPerISegment;
  int32_t chosen = -1;
  for (;;)
  {
    err = allocUpdate.beginUpdate(imP->lfP, InodeAllocSegmentBlock, &recda, &recda.recDA, nSectors(), 0);
    if (err != E_OK)
      return err;
    chosen = -1;
    FatBit cur = InodeUsedBit;
    bool inRange = want >= 0 && want < n && mapP->getValue(want, &cur) == E_OK;
    if (reservedInode)
      // An additional reserved inode stays in use while it is available.
      chosen = inRange && (cur == InodeFreeBit || cur == InodeUsedBit) ? want : -1;
    else if (want == -1)
      chosen = imP->layout.imType == 1 ? mapP->findOneBit(0) : mapP->findOneBit(-1);
    else if (inRange && cur == InodeFreeBit)
      chosen = want;
    else if (!exactOnly)
      chosen = (want >= 0 && want < n) ? (want + 1 < n ? mapP->findOneBit(want + 1) : -1) : mapP->findOneBit(-1);
    if (chosen < 0)
    {
      allocUpdate.cancelUpdate();
      return E_OK;
    }
    FatBit old = InodeUsedBit;
    (void)mapP->getValue(chosen, &old);
    LOGASSERT_TEXT(old == InodeFreeBit || (reservedInode && old == InodeUsedBit),
                   "(oldVal == InodeFreeBit) || (reservedInode && (oldVal == InodeUsedBit))");
    IAllocRecordHeader *h = reinterpret_cast<IAllocRecordHeader *>(dataP);
    int64_t newVersion = static_cast<int64_t>(h->objectVersion.get()) + 1;
    int64_t lsn = 0;
    Errno ae = append(IAllocCreateLogRec, newVersion, chosen, &lsn);
    if (ae == E_OK && InodeAllocAfterLogAlloc.goesOff())
      InodeAllocAfterLogAlloc.abort(__FILE__, __LINE__);
    if (ae == E_WOULDWRAP)
    {
      if (InodeAllocAfterLogWouldWrap.goesOff())
        InodeAllocAfterLogWouldWrap.abort(__FILE__, __LINE__);
      allocUpdate.cancelUpdate();
      err = wrapLog();
      if (err != E_OK)
        return err;
      continue;
    }
    if (ae == E_PANIC)
    {
      allocUpdate.cancelUpdate();
      return E_PANIC;
    }
    LOGASSERT_TEXT(ae == E_OK, "err == E_PANIC");
    (void)mapP->setToValue(chosen, BeingCreatedBit, &old);
    Bit oldBit = ZeroBit;
    (void)inodesInTransit->setToOne(chosen, &oldBit);
    modified = 1;
    h->objectVersion.set(static_cast<uint64_t>(newVersion));
    allocUpdate.endUpdate(lsn, lsn, 1);
    *nFreeP = mapP->bitFreq[InodeFreeBit];
    *lsnP = lsn;
    if (mapP->bitFreq[InodeFreeBit] == 0)
      setHint(NoInodes);
    break;
  }
  if (!reservedInode)
    updateClientDelta(-1);
  *bitP = chosen;
  return E_OK;
}

Errno InodeAllocSegment::markInode(int32_t bit, FatBit newValue, int noServerUpdate, int freeAllowed, int *wasFreeP)
{
  *wasFreeP = 0;
  if (imP->lfP == nullptr)
    return 224;
  if (newValue != ToBeDeletedBit && newValue != InodeFreeBit)
    return E_INVAL;
  Errno err = accessIAlloc(lm_xw, 0, 1);
  if (err != E_OK)
    return err;
  SegmentLock held{this, lm_xw};
  if (bit < 0 || bit >= imP->activeInodesPerISegment)
    return E_INVAL;
  IAllocRecordHeader *h = reinterpret_cast<IAllocRecordHeader *>(dataP);
  for (;;)
  {
    err = allocUpdate.beginUpdate(imP->lfP, InodeAllocSegmentBlock, &recda, &recda.recDA, nSectors(), 0);
    if (err != E_OK)
      return err;
    FatBit old = InodeUsedBit;
    (void)mapP->setToValue(bit, newValue, &old);
    if (old == InodeFreeBit)
    {
      *wasFreeP = 1;
      FatBit ignored = InodeUsedBit;
      (void)mapP->setToValue(bit, old, &ignored);
      allocUpdate.cancelUpdate();
      return freeAllowed ? E_OK : E_BUSY;
    }
    int64_t newVersion = static_cast<int64_t>(h->objectVersion.get()) + 1;
    int64_t lsn = 0;
    Errno ae = append(newValue == InodeFreeBit ? IAllocFreeLogRec : IAllocToBeDeletedLogRec, newVersion, bit, &lsn);
    if (ae != E_OK)
    {
      // The log does not hold the change: the element gets its old value
      // back, so that no write carries it.
      FatBit ignored = InodeUsedBit;
      (void)mapP->setToValue(bit, old, &ignored);
      allocUpdate.cancelUpdate();
      if (ae == E_WOULDWRAP)
      {
        err = wrapLog();
        if (err != E_OK)
          return err;
        continue;
      }
      LOGASSERT_TEXT(ae == E_PANIC, "err == E_PANIC");
      return E_PANIC;
    }
    modified = 1;
    h->objectVersion.set(static_cast<uint64_t>(newVersion));
    // Forced before the segment's next write: an inode free on disk while a
    // death took the records before its free (the file's destroy) would go
    // out again with the file still in it.
    allocUpdate.endUpdate(lsn, lsn, 1);
    // An inode this node was creating is no longer in transit.
    if (old == BeingCreatedBit)
      clearInTransit(bit);
    if (newValue == InodeFreeBit && !noServerUpdate)
      updateClientDelta(1);
    if (mapP->bitFreq[InodeFreeBit] > 0)
      setHint(HasInodes);
    return E_OK;
  }
}

Errno InodeAllocSegment::finishAllocation(int32_t bit, int64_t callerLsn, int markAllocated)
{
  if (imP->lfP == nullptr)
    return 224;
  Errno err = accessIAlloc(lm_xw, 0, 1);
  if (err != E_OK)
    return err;
  SegmentLock held{this, lm_xw};
  if (bit < 0 || bit >= imP->activeInodesPerISegment)
    return E_INVAL;
  IAllocRecordHeader *h = reinterpret_cast<IAllocRecordHeader *>(dataP);
  for (;;)
  {
    err = allocUpdate.beginUpdate(imP->lfP, InodeAllocSegmentBlock, &recda, &recda.recDA, nSectors(), 0);
    if (err != E_OK)
      break;
    FatBit old = InodeUsedBit;
    err = mapP->setToValue(bit, InodeUsedBit, &old);
    if (err != E_OK)
    {
      allocUpdate.cancelUpdate();
      break;
    }
    if (!markAllocated)
    {
      if (old != ToBeDeletedBit && old != BeingCreatedBit)
      {
        // Only an element this node handed out can be finished.
        FatBit ignored = InodeUsedBit;
        (void)mapP->setToValue(bit, old, &ignored);
        allocUpdate.cancelUpdate();
        err = E_BUSY;
        break;
      }
      int64_t last = allocUpdate.lastUpdateLsn;
      int64_t done = allocUpdate.doneLsn;
      if (recda.recDA.nValidDiskAddrs < 2 || (last > done && last >= imP->lfP->getTail()))
      {
        // The caller's own record makes the allocation final: the segment
        // is written only after the log is forced past it.
        modified = 1;
        allocUpdate.endUpdate(0, callerLsn, 1);
        break;
      }
    }
    int64_t newVersion = static_cast<int64_t>(h->objectVersion.get()) + 1;
    int64_t lsn = 0;
    Errno ae = append(IAllocUsedLogRec, newVersion, bit, &lsn);
    if (ae != E_OK)
    {
      FatBit ignored = InodeUsedBit;
      (void)mapP->setToValue(bit, old, &ignored);
      allocUpdate.cancelUpdate();
      if (ae == E_WOULDWRAP)
      {
        err = wrapLog();
        if (err != E_OK)
          break;
        continue;
      }
      LOGASSERT_TEXT(ae == E_PANIC, "err == E_PANIC");
      // The element keeps its old state, in transit bit included.
      return E_PANIC;
    }
    modified = 1;
    h->objectVersion.set(static_cast<uint64_t>(newVersion));
    allocUpdate.endUpdate(lsn, lsn, 1);
    break;
  }
  if (err == E_OK)
    clearInTransit(bit);
  return err;
}

Errno InodeAllocSegment::markInodeRangeFree(int32_t first, int32_t end)
{
  bool wasValid = isValid();
  Errno err = accessIAlloc(lm_xw, 0, 1);
  if (err != E_OK)
    return err;
  SegmentLock held{this, lm_xw};
  if (first < 0)
    first = 0;
  if (end > imP->activeInodesPerISegment)
    end = imP->activeInodesPerISegment;
  for (int32_t i = first; i < end; i++)
  {
    FatBit old = InodeUsedBit;
    (void)mapP->setToValue(i, InodeFreeBit, &old);
  }
  modified = 1;
  if (end > first)
  {
    updateClientDelta(end - first);
    setHint(HasInodes);
  }
  return wasValid ? flushIAlloc(nullptr) : flushAndDiscard();
}

Errno InodeAllocSegment::formatIAlloc(int32_t first, int32_t end)
{
  LOGASSERT_TEXT(imP->lfP == nullptr, "imP->lfP == NULL");
  Errno err = accessIAlloc(lm_lx, 0, 0);
  if (err != E_OK)
    return err;
  SegmentLock held{this, lm_lx};
  IAllocFormatRecord(dataP, imP->bytesPerSegment, imP->activeInodesPerISegment, first, end);
  mapP->countBits();
  mutex.acquire();
  lk.obj_status = LkObj::valid;
  mutex.release();
  modified = 1;
  return flushAndDiscard();
}

Errno InodeAllocSegment::selectInodeForPrefetch(int32_t *bitP)
{
  *bitP = -1;
  Errno err = accessIAlloc(lm_xw, 1, 1);
  if (err != E_OK)
    return err;
  SegmentLock held{this, lm_xw};
  int32_t c = imP->deallocPrefetchCursor;
  int32_t found = c >= 0 && c < imP->activeInodesPerISegment ? mapP->findOneBit(c) : mapP->findOneBit(-1);
  if (found < 0)
  {
    imP->deallocPrefetchCursor = 0x7FFFFFFF;
    return E_NOSPC;
  }
  imP->deallocPrefetchCursor = found + 1;
  *bitP = found;
  return E_OK;
}

Errno InodeAllocSegment::IsInTransit(int32_t bit) const
{
  if (inodesInTransit == nullptr || bit < 0 || bit >= inodesInTransit->size)
    return E_OK;
  return inodesInTransit->testBit(bit) ? E_BUSY : E_OK;
}

Errno InodeAllocSegment::getNumberOfFreeInodes(int32_t *nP)
{
  Errno err = accessIAlloc(lm_ro, 0, 1);
  if (err != E_OK)
    return err;
  SegmentLock held{this, lm_ro};
  *nP = mapP->bitFreq[InodeFreeBit];
  return E_OK;
}

Errno InodeAllocSegment::findFreeInode(int32_t *bitP)
{
  *bitP = -1;
  Errno err = accessIAlloc(lm_ro, 0, 1);
  if (err != E_OK)
    return err;
  SegmentLock held{this, lm_ro};
  *bitP = mapP->findOneBit(-1);
  return E_OK;
}

Errno InodeAllocSegment::findToBeDeleted(int32_t start, int32_t *bitP, FatBit *stateP)
{
  *bitP = -1;
  Errno err = accessIAlloc(lm_ro, 0, 1);
  if (err != E_OK)
    return err;
  SegmentLock held{this, lm_ro};
  if (start >= 0 && start < imP->activeInodesPerISegment)
    *bitP = mapP->findNextSlimOrWideBit(start, stateP);
  return E_OK;
}

Errno InodeAllocSegment::queryInode(int32_t bit, FatBit *stateP)
{
  Errno err = accessIAlloc(lm_ro, 0, 1);
  if (err != E_OK)
    return err;
  SegmentLock held{this, lm_ro};
  (void)mapP->getValue(bit, stateP);
  return E_OK;
}

void InodeAllocSegment::display(int level) const
{
  dprintf("  IAlloc segment region %d segment %d record %d valid %d modified %d inTransit %d\n", regionNo, segNo,
          imP == nullptr ? -1 : segNo * imP->nRegions + regionNo, isValid() ? 1 : 0, modified,
          inodesInTransit == nullptr ? 0 : inodesInTransit->numberOfOnes);
  if (mapP != nullptr && isValid())
  {
    dprintf("    free %d toBeDeleted %d beingCreated %d used %d\n", mapP->bitFreq[InodeFreeBit],
            mapP->bitFreq[ToBeDeletedBit], mapP->bitFreq[BeingCreatedBit], mapP->bitFreq[InodeUsedBit]);
    if (level > 1)
      mapP->display(level);
  }
  // The count this node reports for the segment, and when it last changed.
  char secs[24], when[HIRES_DATE_LEN];
  snprintf(secs, sizeof secs, "%u.%09u", clientTime.tv_sec, clientTime.tv_nsec);
  dprintf("    iAllocMgr: free_inodes %d modified %d AST %s %s\n", clientFree, clientModified, secs,
          sPrintHiResTime(when, clientTime, "(zero-time)", "(never)"));
}
