// The inode allocation map: where an inode number lies, and the map
// operations over its segments (SGInodeMap.h).
#include "qx/fs/BxpmonCount.h"
#include "qx/fs/alloci/SGInodeMap.h"

#include <new>

#include "qx/classes/basic/Console.h"
#include "qx/tasking/RandomInteger.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/alloci/InodeAllocHashTab.h"
#include "qx/fs/alloci/InodeAllocServer.h"
#include "qx/fs/alloci/InodeAllocSegment.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/log/LogFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/stripe/StripeGroupDesc.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/MultiThreadWork.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

const MutexName SGInodeMapMutexName = 29;       // "SGInodeMap"
const MutexName SGInodeMapHintMutexName = 142;  // "SG inode map hint mutex"
const MutexName SGInodeMapExpandMutexName = 99;  // "Expand inode files"
const CondvarName SGInodeMapExpandCondName = 56; // "wait for inode files expansion to finish"

TriggerPoint InodeAllocBeforeSegmentAlloc("InodeAllocBeforeSegmentAlloc",
                                          "Kill daemon after create cat file but before alloc inode or write cat file");

}  // namespace

Errno SGInodeMap::inode2IAllocSeg(int32_t inodeNum, const SGInodeMapLayout &layout, int32_t *regionP,
                                  int32_t *segmentP, int32_t *bitP)
{
  const int64_t R = layout.nRegions;
  const int64_t B = layout.nBitsPerSegment;
  const int64_t S = layout.nBitsPerSubsegment;
  if (inodeNum < 0 || R <= 0 || B <= 0)
    return E_INVAL;
  const int64_t W = R * B;  // the numbers one segment row covers
  const int64_t i = inodeNum;
  const int64_t q = i % W;
  int64_t r = 0;
  int64_t e = 0;
  if (layout.imType == 0)
  {
    r = q % R;
    e = q / R;
  }
  else if (layout.imType == 1)
  {
    if (S <= 0)
      return E_INVAL;
    const int64_t V = R * S;
    r = (q % V) / S;
    e = (q / V) * S + (q % V) % S;
  }
  else
    return E_INVAL;
  // Subsegments that do not divide a segment leave numbers of the last
  // row without a bit.
  if (r >= R || e >= B)
    return E_INVAL;
  *regionP = static_cast<int32_t>(r);
  *segmentP = static_cast<int32_t>(i / W);
  *bitP = static_cast<int32_t>(e);
  return E_OK;
}

Errno SGInodeMap::iAllocSeg2Inode(int32_t r, int32_t s, int32_t e, const SGInodeMapLayout &layout, int32_t *inodeP)
{
  const int64_t R = layout.nRegions;
  const int64_t B = layout.nBitsPerSegment;
  const int64_t S = layout.nBitsPerSubsegment;
  if (R <= 0 || B <= 0 || r < 0 || r >= R || s < 0 || e < 0 || e >= B)
    return E_INVAL;
  const int64_t W = R * B;
  int64_t i = 0;
  if (layout.imType == 0)
    i = s * W + e * R + r;
  else if (layout.imType == 1)
  {
    if (S <= 0)
      return E_INVAL;
    const int64_t V = R * S;
    i = s * W + (e / S) * V + r * S + e % S;
  }
  else
    return E_INVAL;
  if (i > INT32_MAX)
    return E_INVAL;
  *inodeP = static_cast<int32_t>(i);
  return E_OK;
}

int32_t SGInodeMap::ino2imapboundary(int32_t inodeNum, int32_t r, int32_t s, const SGInodeMapLayout &layout)
{
  int32_t ri = 0, si = 0, ei = 0;
  if (inode2IAllocSeg(inodeNum, layout, &ri, &si, &ei) != E_OK)
    return -1;
  if (s < si)
    return layout.nBitsPerSegment;
  if (s > si)
    return 0;
  if (layout.imType == 0)
    return r < ri ? ei + 1 : ei;
  const int32_t S = layout.nBitsPerSubsegment;
  // A subsegment size that does not divide the segment leaves the last
  // run short.
  if (r < ri)
    return S * (ei / S + 1) < layout.nBitsPerSegment ? S * (ei / S + 1) : layout.nBitsPerSegment;
  if (r > ri)
    return S * (ei / S);
  return ei;
}

// ---- The map

char IAllocHintChar(int hint)
{
  switch (hint)
  {
    case NoInodes: return 'N';
    case ProbablyNoInodes: return 'n';
    case ProbablyHasInodes: return 'i';
    case HasInodes: return 'I';
    default: return '?';
  }
}

int IAllocRangesOutsideReserved(int32_t first, int32_t end, int32_t A, int32_t N, int32_t out[2][2])
{
  int n = 0;
  if (A < 0 || N <= 0)
  {
    if (first < end)
    {
      out[0][0] = first;
      out[0][1] = end;
      n = 1;
    }
    return n;
  }
  const int64_t reservedEnd = static_cast<int64_t>(A) + N;
  if (first < A)
  {
    out[n][0] = first;
    out[n][1] = end < A ? end : A;
    n++;
  }
  if (reservedEnd < end)
  {
    out[n][0] = static_cast<int32_t>(reservedEnd > first ? reservedEnd : first);
    out[n][1] = end;
    n++;
  }
  return n;
}

SGInodeMap::SGInodeMap()
    : mutex(SGInodeMapMutexName), hintMutex(SGInodeMapHintMutexName), expandMutex(SGInodeMapExpandMutexName),
      expandCond(&expandMutex, SGInodeMapExpandCondName)
{
}

SGInodeMap::~SGInodeMap()
{
  destroySegments();
  delete ownFileP;
}

SGInodeMap *newSGInodeMap(StripeGroup *sgP, LogFile *lfP, LLOpenFile *inodeFileP, AllocMgrServer *serverP,
                          BaseAllocMap *allocP, Errno *errP)
{
  FileSystem *fsP = sgP->fsP.get();
  const int32_t bits = sgP->sgDesc.imapLayout.nBitsPerSegment;
  if (fsP == nullptr || bits <= 0 || bits > (1 << 24))
  {
    *errP = E_INVAL;
    return nullptr;
  }
  auto *mapP = new (std::nothrow) SGInodeMap;
  Errno err = mapP == nullptr ? E_NOMEM : E_OK;
  LLOpenFile *fileP = nullptr;
  if (err == E_OK)
    fileP = LLOpenFile::New(sgP, &err);
  if (err == E_OK)
  {
    mapP->ownFileP = fileP;
    fileP->inode0FileP = inodeFileP;
    const int32_t bytes = IAllocCalcBytesPerSegment(bits);
    // A record must fit a block of the file (the descriptor says how big
    // they are; the file's inode says it again below).
    const StripeGroupDesc &d = sgP->sgDesc;
    if (d.subblocksPerIAllocMapBlock > 0 &&
        static_cast<int64_t>(bytes) > static_cast<int64_t>(d.subblockSize) * d.subblocksPerIAllocMapBlock)
      err = E_INVAL;
    sgP->llMetadataMutex.acquire();
    if (err == E_OK)
      err = fileP->open(IAllocMapInode, 0, bytes, nullptr);
    sgP->llMetadataMutex.release();
    if (err == E_OK && bytes > fileP->dataBytesPerFileBlock)
      err = E_INVAL;
    if (err == E_OK && allocP != nullptr)
      err = fileP->useAllocator(allocP);
  }
  if (err == E_OK)
    err = mapP->build(sgP, lfP, fileP);
  if (err != E_OK)
  {
    delete mapP;
    if (mapP == nullptr)
      delete fileP;
    *errP = err;
    return nullptr;
  }
  mapP->serverP = serverP;
  if (serverP != nullptr)
    serverP->imP = mapP;
  sgP->llMetadataMutex.acquire();
  fsP->inodeMapP = mapP;
  fsP->inodeAllocFileP = fileP;
  __atomic_store_n(&sgP->statInodeMgr, 1, __ATOMIC_RELAXED);
  sgP->llMetadataMutex.release();
  *errP = E_OK;
  return mapP;
}

Errno SGInodeMap::holdSegments(int32_t nSegsPerRegion, InodeAllocSegment ***tableP)
{
  *tableP = nullptr;
  SharedHashTab *htP = sharedHashTable(objClassInodeAlloc);
  const int n = nRegions * nSegsPerRegion;
  auto **table = new (std::nothrow) InodeAllocSegment *[static_cast<size_t>(n)]();
  if (htP == nullptr || table == nullptr)
  {
    delete[] table;
    return E_NOMEM;
  }
  Errno err = E_OK;
  for (int32_t s = 0; s < nSegsPerRegion && err == E_OK; s++)
    for (int32_t r = 0; r < nRegions && err == E_OK; r++)
    {
      CacheObj *cP = nullptr;
      err = htP->lookupAndHold(&cP, IAllocSegmentKey(sgP->sgDesc.uid.word, r, s), sgP, LO_CREAT);
      if (err != E_OK)
        break;
      auto *segP = static_cast<InodeAllocSegment *>(cP);
      // Bound, the segment counts as holding contents: the revoke of its
      // token then runs its callback, which writes what this node changed
      // before the next node reads the record.
      segP->cached = 1;
      segP->mutex.release();
      segP->init(this, r, s);
      table[s * nRegions + r] = segP;
    }
  if (err != E_OK)
  {
    dropSegments(table, n);
    return err;
  }
  *tableP = table;
  return E_OK;
}

void SGInodeMap::dropSegments(InodeAllocSegment **table, int n)
{
  for (int i = 0; table != nullptr && i < n; i++)
  {
    InodeAllocSegment *segP = table[i];
    if (segP == nullptr)
      continue;
    // No one else may use it while it is unbound.
    Errno err = segP->lockLocal();
    segP->recycle();
    segP->mutex.acquire();
    segP->cached = 0;
    if (err == E_OK)
      segP->lk.unlock_pelix_m(segP, lm_lx);
    segP->cacheObjReleM();
  }
  delete[] table;
}

void SGInodeMap::destroySegments()
{
  dropSegments(segs, segs != nullptr ? nRegions * nSegmentsPerIRegion : 0);
  segs = nullptr;
  delete hintsP;
  hintsP = nullptr;
  delete allocReserved;
  allocReserved = nullptr;
}

Errno SGInodeMap::build(StripeGroup *sgArgP, LogFile *lfArgP, LLOpenFile *mapFileP)
{
  destroySegments();
  sgP = sgArgP;
  lfP = lfArgP;
  llFileP = mapFileP;
  if (mapFileP != nullptr)
    mapFileP->recordCheckType = bcInodeAllocSegment;
  const StripeGroupDesc &d = sgP->sgDesc;
  layout = d.imapLayout;
  nRegions = layout.nRegions;
  nSegmentsPerIRegion = d.nSegmentsPerIRegion;
  inodesPerSegment = layout.nBitsPerSegment;
  activeInodesPerISegment = d.activeInodesPerISegment;
  // The geometry comes from disk: refuse what the map cannot hold.
  if (nRegions <= 0 || nSegmentsPerIRegion <= 0 || inodesPerSegment <= 0 || activeInodesPerISegment <= 0 ||
      activeInodesPerISegment > inodesPerSegment || (layout.imType != 0 && layout.imType != 1) ||
      (layout.imType == 1 && layout.nBitsPerSubsegment <= 0) ||
      static_cast<int64_t>(nRegions) * nSegmentsPerIRegion > (1 << 24) || inodesPerSegment > (1 << 24))
    return E_INVAL;
  bytesPerSegment = IAllocCalcBytesPerSegment(inodesPerSegment);
  nAddReservedInodes = d.nAddReservedInodes;
  addReservedInodeNum = d.addReservedInodeNum;
  int rnd = 0;
  RandomInteger::allocBatch(1, &rnd);
  curRegion = static_cast<int32_t>(static_cast<uint32_t>(rnd) % static_cast<uint32_t>(nRegions));
  curSegment = 0;
  deallocPrefetchCursor = 0;
  Errno err = ring.init(maxInodeDeallocHistory);
  if (err != E_OK)
    return err;
  const int nSegs = nRegions * nSegmentsPerIRegion;
  hintsP = newFatBitmap(nSegs, ProbablyHasInodes, nullptr);
  if (hintsP == nullptr || hintsP->bitsP == nullptr)
  {
    destroySegments();
    return E_NOMEM;
  }
  err = holdSegments(nSegmentsPerIRegion, &segs);
  if (err != E_OK)
    destroySegments();
  return err;
}

InodeAllocSegment *SGInodeMap::segment(int32_t r, int32_t s) const
{
  if (segs == nullptr || r < 0 || r >= nRegions || s < 0 || s >= nSegmentsPerIRegion)
    return nullptr;
  return segs[s * nRegions + r];
}

Errno SGInodeMap::locate(int32_t inodeNum, InodeAllocSegment **segPP, int32_t *bitP) const
{
  int32_t r = 0, s = 0, e = 0;
  Errno err = inode2IAllocSeg(inodeNum, layout, &r, &s, &e);
  if (err != E_OK)
    return err;
  InodeAllocSegment *segP = segment(r, s);
  if (segP == nullptr || e >= activeInodesPerISegment)
    return E_INVAL;
  *segPP = segP;
  *bitP = e;
  return E_OK;
}

int SGInodeMap::getHint(int32_t r, int32_t s)
{
  FatBit v = ProbablyHasInodes;
  hintMutex.acquire();
  if (hintsP != nullptr)
    (void)hintsP->getValue(s * nRegions + r, &v);
  hintMutex.release();
  return v;
}

void SGInodeMap::setHint(int32_t r, int32_t s, int hint)
{
  FatBit old = 0;
  hintMutex.acquire();
  if (hintsP != nullptr)
    (void)hintsP->setToValue(s * nRegions + r, hint, &old);
  hintMutex.release();
}

Errno SGInodeMap::tryAlloc(int32_t r, int32_t s, int32_t *bitP, int64_t *lsnP, int exactOnly, int32_t *nFreeP)
{
  *nFreeP = 0;
  return segment(r, s)->allocInode(bitP, lsnP, nFreeP, exactOnly, 0);
}

Errno (*SGInodeMap::prefetchInodeP)(StripeGroup *sgP, int32_t inodeNum, const int32_t *alsoP, int nAlso) = nullptr;

namespace {

const ThreadName UnusedInodePrefetchThread = 22;  // "Unused inode prefetch"

// The thread owns a use of the stripe group, taken by its starter: the
// map lives as long as that use.
void unusedInodePrefetchThreadBody(void *parmP)
{
  auto *mapP = static_cast<SGInodeMap *>(parmP);
  StripeGroup *sgP = mapP->sgP;
  mapP->prefetchUnusedInodes();
  sgP->EndUse();
}

}  // namespace

bool SGInodeMap::wantPrefetch(int32_t nFreeLeft)
{
  LOGASSERT_TEXT(mutex.isLockedByCaller(), "mutex.isLockedByCaller()");
  // A refill waits until the ring is down to half: one thread then reads
  // a run of free inodes (most of them read along in one transfer) where
  // a thread per creation, each started for the one inode taken, cost
  // every second or third creation a thread's start and end.
  if (prefetchInodeP == nullptr || !ring.exists() || ring.size >= maxInodeDeallocPrefetch - prefetchThreads ||
      ring.size > maxInodeDeallocPrefetch / 2 || prefetchThreads >= nFreeLeft || deallocPrefetchCursor == 0x7FFFFFFF)
    return false;
  prefetchThreads++;
  prefetchStarts++;
  return true;
}

void SGInodeMap::startPrefetch()
{
  // The stripe group table's mutex comes before this map's (the unmount
  // checks the map with it held): the use is taken with the map's free.
  sgP->BeginUse();
  if (newThread(UnusedInodePrefetchThread, unusedInodePrefetchThreadBody, this) != nullptr)
  {
    sgP->xferUseCount(UnusedInodePrefetchThread);
    return;
  }
  sgP->EndUse();
  mutex.acquire();
  prefetchThreads--;
  mutex.release();
}

void SGInodeMap::prefetchUnusedInodes()
{
  mutex.acquire();
  for (;;)
  {
    if (getHint(curRegion, curSegment) != HasInodes ||
        ring.size >= maxInodeDeallocPrefetch - prefetchThreads + 1 || deallocPrefetchCursor == 0x7FFFFFFF)
      break;
    InodeAllocSegment *segP = segment(curRegion, curSegment);
    int32_t bit = -1, ino = -1;
    if (segP == nullptr || segP->selectInodeForPrefetch(&bit) != E_OK || bit < 0 ||
        iAllocSeg2Inode(curRegion, curSegment, bit, layout, &ino) != E_OK)
      break;
    // The free inodes that follow are read along: the threads after this
    // one take them in turn and find them read.
    int32_t also[maxReadAlong];
    const int nAlso = freeInodesAfter(segP, bit, ino, also, maxInodeDeallocPrefetch - 1);
    mutex.release();
    Errno err = prefetchInodeP(sgP, ino, also, nAlso);
    mutex.acquire();
    // A read that fails (a panicked file system, memory short) would fail
    // for the next inodes too: creation finds them itself.
    if (err != E_OK)
      break;
    ring.enqueue(ino);
  }
  prefetchThreads--;
  mutex.release();
}

int SGInodeMap::freeInodesAfter(InodeAllocSegment *segP, int32_t bit, int32_t inodeNum, int32_t *alsoP,
                                int maxN) const
{
  int n = 0;
  for (int32_t i = 1; i < readAlongWindow && n < maxN && n < maxReadAlong && inodeNum <= 0x7FFFFFFF - i; i++)
  {
    InodeAllocSegment *nextP = nullptr;
    int32_t nextBit = -1;
    FatBit state = 0;
    if (locate(inodeNum + i, &nextP, &nextBit) != E_OK || nextP != segP || nextBit <= bit)
      break;
    if (segP->queryInode(nextBit, &state) != E_OK)
      break;
    if (state == InodeFreeBit)
      alsoP[n++] = inodeNum + i;
  }
  return n;
}

Errno SGInodeMap::allocInode(int32_t *inodeP, int64_t *lsnP)
{
  for (;;)
  {
    int found = 0;
    Errno last = allocInodeOnce(inodeP, lsnP, &found);
    if (found && last == E_OK)
      bxpmonCount(sgP, &Bxpmon_FS_Statistics::inodeCreates);
    if (found || last == E_PANIC)
      return last;
    // No free inode anywhere: the file system manager grows the inode
    // file, or the last attempt's answer stands.
    Errno err = StripeGroup::addInodesP != nullptr ? StripeGroup::addInodesP(sgP, -1) : 1;
    if (err == 1)
      showLimitReached();
    if (err != E_OK)
      return last;
  }
}

void SGInodeMap::showLimitReached()
{
  const int32_t maxInodes = sgP->sgDesc.maxInodes;
  if (__atomic_exchange_n(&limitReachedShown, maxInodes, __ATOMIC_RELAXED) == maxInodes)
    return;
  consprintf(stdout,
             "File system %s has no free inode: all %d inodes, its maximum number, are in use "
             "(qxchfs -F raises the maximum).\n",
             sgP->getFullName(), maxInodes);
}

Errno SGInodeMap::allocInodeOnce(int32_t *inodeP, int64_t *lsnP, int *foundP)
{
  *inodeP = -1;
  *foundP = 0;
  mutex.acquire();
  Errno last = E_OK;
  int32_t fr = -1, fs = -1, fe = -1;
  int32_t nFree = 0;  // left in the segment of the last attempt
  int source = -1;
  // Recently freed or pre-read inodes first: their tokens and inode
  // blocks are likely cached here.
  int32_t e = -1;
  for (int32_t ino = ring.dequeue(); ino >= 0; ino = ring.dequeue())
  {
    int32_t r = 0, s = 0;
    if (inode2IAllocSeg(ino, layout, &r, &s, &e) != E_OK || segment(r, s) == nullptr)
      continue;
    if (InodeAllocBeforeSegmentAlloc.goesOff())
      InodeAllocBeforeSegmentAlloc.abort(__FILE__, __LINE__);
    int32_t bit = e;
    last = tryAlloc(r, s, &bit, lsnP, 1, &nFree);
    if (last == E_PANIC)
      break;
    if (bit >= 0)
    {
      fr = r, fs = s, fe = bit, source = 4;
      break;
    }
    stats[5]++;
    e = -1;
  }
  if (source < 0 && last != E_PANIC && getHint(curRegion, curSegment) == HasInodes)
  {
    int32_t bit = deallocPrefetchCursor - prefetchThreads;
    if (bit < 0)
      bit = 0;
    last = tryAlloc(curRegion, curSegment, &bit, lsnP, 0, &nFree);
    if (bit >= 0)
      fr = curRegion, fs = curSegment, fe = bit, source = 3;
    e = -1;
  }
  const int nSegs = nRegions * nSegmentsPerIRegion;
  const int phases[3] = {HasInodes, ProbablyHasInodes, ProbablyNoInodes};
  for (int p = 0; p < 3 && source < 0 && last != E_PANIC; p++)
  {
    for (int attempt = 0; attempt < nSegs && source < 0; attempt++)
    {
      hintMutex.acquire();
      int idx = hintsP->findRandomFatBit(phases[p]);
      hintMutex.release();
      if (idx < 0)
        break;
      int32_t bit = p == 0 ? 0 : e;
      last = tryAlloc(idx % nRegions, idx / nRegions, &bit, lsnP, 0, &nFree);
      if (last == E_PANIC)
        break;
      if (bit >= 0)
      {
        fr = idx % nRegions, fs = idx / nRegions, fe = bit, source = 2 - p;
        break;
      }
      e = -1;
    }
  }
  if (source >= 0)
  {
    Errno err = iAllocSeg2Inode(fr, fs, fe, layout, inodeP);
    LOGASSERT_TEXT(err == E_OK, "err == E_OK");
    stats[source]++;
    if (fr != curRegion || fs != curSegment)
    {
      curRegion = fr;
      curSegment = fs;
      deallocPrefetchCursor = 0;
    }
    last = E_OK;
    *foundP = 1;
  }
  const bool prefetch = source >= 0 && wantPrefetch(nFree);
  mutex.release();
  if (prefetch)
    startPrefetch();
  return last;
}

Errno SGInodeMap::allocLogInode(int32_t *inodeP, int32_t *recordNoP)
{
  *inodeP = -1;
  *recordNoP = -1;
  mutex.acquire();
  if (segs == nullptr)
  {
    mutex.release();
    return E_NOSPC;
  }
  int rnd[2] = {0, 0};
  RandomInteger::allocBatch(2, rnd);
  const int32_t r0 = static_cast<int32_t>(static_cast<uint32_t>(rnd[0]) % static_cast<uint32_t>(nRegions));
  const int32_t s0 = static_cast<int32_t>(static_cast<uint32_t>(rnd[1]) % static_cast<uint32_t>(nSegmentsPerIRegion));
  Errno err = E_NOSPC;
  for (int32_t i = 0; i < nRegions && err == E_NOSPC; i++)
    for (int32_t j = 0; j < nSegmentsPerIRegion && err == E_NOSPC; j++)
    {
      const int32_t r = (r0 + i) % nRegions;
      const int32_t s = (s0 + j) % nSegmentsPerIRegion;
      int32_t bit = -1;
      Errno ferr = segment(r, s)->findFreeInode(&bit);
      if (ferr != E_OK)
        err = ferr;
      else if (bit >= 0 && iAllocSeg2Inode(r, s, bit, layout, inodeP) == E_OK)
      {
        *recordNoP = s * nRegions + r;
        curRegion = r;
        curSegment = s;
        deallocPrefetchCursor = 0;
        err = E_OK;
      }
    }
  if (err != E_OK)
    *inodeP = -1;
  mutex.release();
  return err;
}

Errno SGInodeMap::buildAllocReserved()
{
  allocReserved = newBitmap(nAddReservedInodes, OneBit);
  if (allocReserved == nullptr || allocReserved->bitsP == nullptr)
  {
    delete allocReserved;
    allocReserved = nullptr;
    return E_NOMEM;
  }
  // The system files' inodes in the range are never handed out.
  const StripeGroupDesc &d = sgP->sgDesc;
  auto keep = [&](int32_t inodeNum) {
    if (isAddReserved(inodeNum))
    {
      Bit old = ZeroBit;
      (void)allocReserved->setToZero(inodeNum - addReservedInodeNum, &old);
    }
  };
  if (d.curFmtVersion > 900 && d.poolDataP != nullptr)
  {
    for (int i = 0; i < d.maxSGPoolItems && i < 8; i++)
      if (d.poolDataP[i].poolStatus == PoolValid)
      {
        keep(i == 0 ? 1 : d.poolDataP[i].allocMapInode);
        keep(d.poolDataP[i].allocSumInode);
      }
  }
  else
  {
    keep(1);
    keep(d.sumFileInode);
  }
  if (d.curFmtVersion > 901)
    keep(d.filesetMetadataFileInode);
  if (d.curFmtVersion > 900)
    keep(d.policyInode);
  keep(d.xAttrFileInode);
  return E_OK;
}

Errno SGInodeMap::allocReservedInode(int32_t *inodeP, int64_t *lsnP)
{
  *inodeP = -1;
  if (sgP->sgDesc.curFmtVersion <= 900)
    return allocInode(inodeP, lsnP);
  mutex.acquire();
  if (nAddReservedInodes <= 0)
  {
    mutex.release();
    Errno err = createReservedInodes(4000);
    if (err != E_OK)
      return err;
    mutex.acquire();
  }
  Errno err = allocReserved == nullptr ? buildAllocReserved() : E_OK;
  int bit = err == E_OK ? allocReserved->findNextOneBit(0) : -1;
  if (err == E_OK && bit < 0)
    err = E_NOSPC;
  if (err == E_OK)
  {
    stats[6]++;
    Bit old = OneBit;
    (void)allocReserved->setToZero(bit, &old);
    const int32_t inodeNum = addReservedInodeNum + bit;
    InodeAllocSegment *segP = nullptr;
    int32_t e = -1;
    int32_t nFree = 0;
    err = locate(inodeNum, &segP, &e);
    if (err == E_OK)
      err = segP->allocInode(&e, lsnP, &nFree, 1, 1);
    if (err == E_OK && e < 0)
      err = E_BUSY;  // the element is neither free nor in use
    if (err == E_OK)
      *inodeP = inodeNum;
    else
      (void)allocReserved->setToOne(bit, &old);
  }
  mutex.release();
  return err;
}

Errno SGInodeMap::finishAllocation(int32_t inodeNum, int64_t callerLsn)
{
  mutex.acquire();
  InodeAllocSegment *segP = nullptr;
  int32_t bit = 0;
  Errno err = locate(inodeNum, &segP, &bit);
  if (err == E_OK)
    err = segP->finishAllocation(bit, callerLsn, 0);
  mutex.release();
  return err;
}

Errno SGInodeMap::markAllocated(int32_t inodeNum, int64_t lsn)
{
  mutex.acquire();
  InodeAllocSegment *segP = nullptr;
  int32_t bit = 0;
  Errno err = locate(inodeNum, &segP, &bit);
  if (err == E_OK)
    err = segP->finishAllocation(bit, lsn, 1);
  mutex.release();
  return err;
}

Errno (*inodeMapDeallocHookP)(int32_t inodeNum, int acceptFree, int *wasFreeP) = nullptr;

Errno SGInodeMap::deallocInode(int32_t inodeNum, int acceptFree, int *wasFreeP)
{
  *wasFreeP = 0;
  if (inodeMapDeallocHookP != nullptr)
    return inodeMapDeallocHookP(inodeNum, acceptFree, wasFreeP);
  mutex.acquire();
  InodeAllocSegment *segP = nullptr;
  int32_t bit = 0;
  Errno err = locate(inodeNum, &segP, &bit);
  if (err == E_OK && isAddReserved(inodeNum))
  {
    // An additional reserved inode stays in use while it waits to be
    // handed out again.
    err = segP->finishAllocation(bit, 0, 1);
    if (err == E_OK && allocReserved != nullptr)
    {
      Bit old = ZeroBit;
      (void)allocReserved->setToOne(inodeNum - addReservedInodeNum, &old);
    }
  }
  else if (err == E_OK)
  {
    err = segP->markInode(bit, InodeFreeBit, 0, acceptFree, wasFreeP);
    if (err == E_OK)
      ring.enqueue(inodeNum);
  }
  mutex.release();
  if (err == E_OK)
    bxpmonCount(sgP, &Bxpmon_FS_Statistics::inodeDeletes);
  return err;
}

Errno SGInodeMap::markToBeDeleted(int32_t inodeNum)
{
  mutex.acquire();
  InodeAllocSegment *segP = nullptr;
  int32_t bit = 0;
  int wasFree = 0;
  Errno err = locate(inodeNum, &segP, &bit);
  if (err == E_OK)
    err = segP->markInode(bit, ToBeDeletedBit, isAddReserved(inodeNum) ? 1 : 0, 0, &wasFree);
  mutex.release();
  if (err == E_BUSY)
    sgP->SGPanic(__FILE__, __LINE__, E_BUSY, 0, 0);
  return err;
}

Errno SGInodeMap::queryInode(int32_t inodeNum, FatBit *stateP)
{
  mutex.acquire();
  InodeAllocSegment *segP = nullptr;
  int32_t bit = 0;
  Errno err = locate(inodeNum, &segP, &bit);
  if (err == E_OK)
    err = segP->queryInode(bit, stateP);
  mutex.release();
  return err;
}

Errno SGInodeMap::findNextToBeDeleted(int32_t *inodeP, FatBit *stateP)
{
  mutex.acquire();
  int32_t r = 0, s = 0, e = 0;
  Errno err = E_OK;
  if (*inodeP != -1)
  {
    err = inode2IAllocSeg(*inodeP, layout, &r, &s, &e);
    if (err == E_OK && segment(r, s) == nullptr)
      err = E_INVAL;
    e++;
  }
  *inodeP = -1;
  // Map order: region by region, each region's segments in turn.
  for (; err == E_OK && r < nRegions; r++, s = 0)
  {
    for (; s < nSegmentsPerIRegion; s++, e = 0)
    {
      int32_t bit = -1;
      err = segment(r, s)->findToBeDeleted(e, &bit, stateP);
      if (err != E_OK)
        break;
      if (bit >= 0)
      {
        err = iAllocSeg2Inode(r, s, bit, layout, inodeP);
        mutex.release();
        return err;
      }
    }
  }
  mutex.release();
  return err;
}

Errno SGInodeMap::IsInTransit(int32_t inodeNum)
{
  mutex.acquire();
  InodeAllocSegment *segP = nullptr;
  int32_t bit = 0;
  Errno err = locate(inodeNum, &segP, &bit);
  if (err == E_OK)
    err = segP->IsInTransit(bit);
  mutex.release();
  return err;
}

Errno SGInodeMap::getTotalNumberOfFreeInodes(int64_t *nP)
{
  *nP = 0;
  mutex.acquire();
  Errno err = E_OK;
  for (int i = 0; segs != nullptr && i < nRegions * nSegmentsPerIRegion && err == E_OK; i++)
  {
    int32_t n = 0;
    err = segs[i]->getNumberOfFreeInodes(&n);
    *nP += n;
  }
  mutex.release();
  return err;
}

namespace {

const ThreadName IAllocMapFormatWorker = 254;  // "Ialloc map format worker"
const int IAllocMapFormatThreads = 8;

}  // namespace

// Formatting or freeing a range of inodes, one segment a step: unit u is
// region u mod nRegions of segment u / nRegions, over the elements of the
// segment whose inodes lie in [first, end).
class IAllocFormatWork : public MultiThreadWork
{
 public:
  IAllocFormatWork(SGInodeMap *mapP, bool formatArg, int32_t firstArg, int32_t endArg)
    : MultiThreadWork(mapP->sgP, -1), imP(mapP), format(formatArg), first(firstArg), end(endArg)
  {
  }

 protected:
  Errno doOneStep(int unit) override
  {
    const int32_t r = unit % imP->nRegions;
    const int32_t s = unit / imP->nRegions;
    int32_t lo = first <= 0 ? 0 : SGInodeMap::ino2imapboundary(first, r, s, imP->layout);
    int32_t hi = SGInodeMap::ino2imapboundary(end, r, s, imP->layout);
    if (lo < 0 || hi < 0)
      return E_INVAL;
    if (hi > imP->activeInodesPerISegment)
      hi = imP->activeInodesPerISegment;
    if (!format && lo >= hi)
      return E_OK;
    InodeAllocSegment *segP = imP->segment(r, s);
    return format ? segP->formatIAlloc(lo, hi) : segP->markInodeRangeFree(lo, hi);
  }

 private:
  SGInodeMap *imP;
  bool format;
  int32_t first, end;
};

Errno SGInodeMap::rangeWork(int32_t first, int32_t end, bool format)
{
  const int steps = nRegions * nSegmentsPerIRegion;
  if (steps <= 0)
    return E_OK;
  IAllocFormatWork work(this, format, first, end);
  work.init(0, steps, 0);
  return work.doit(IAllocMapFormatThreads, IAllocMapFormatWorker);
}

Errno SGInodeMap::markInodeRangeFree(int32_t first, int32_t end)
{
  if (first < 0 || end < first)
    return E_INVAL;
  mutex.acquire();
  int32_t ranges[2][2];
  int n = IAllocRangesOutsideReserved(first, end, addReservedInodeNum, nAddReservedInodes, ranges);
  Errno err = E_OK;
  for (int i = 0; i < n && err == E_OK; i++)
    err = rangeWork(ranges[i][0], ranges[i][1], false);
  mutex.release();
  return err;
}

Errno SGInodeMap::formatIAlloc(int32_t firstFree)
{
  if (firstFree < 0)
    return E_INVAL;
  mutex.acquire();
  Errno err = lfP != nullptr ? E_INVAL : rangeWork(firstFree, sgP->sgDesc.nInodes, true);
  mutex.release();
  return err;
}

Errno SGInodeMap::flushIAlloc()
{
  mutex.acquire();
  Errno last = E_OK;
  for (int i = 0; segs != nullptr && i < nRegions * nSegmentsPerIRegion; i++)
  {
    Errno err = segs[i]->lockLocal();
    if (err == E_OK)
    {
      err = segs[i]->flushIAlloc(nullptr);
      segs[i]->unlockIAlloc(lm_lx);
    }
    if (err != E_OK)
      last = err;
  }
  mutex.release();
  return last;
}

Errno SGInodeMap::relinquishAll()
{
  mutex.acquire();
  Errno err = E_OK;
  for (int i = 0; segs != nullptr && i < nRegions * nSegmentsPerIRegion && err == E_OK; i++)
  {
    err = segs[i]->lockLocal();
    LOGASSERT_TEXT(err == E_OK, "e == E_OK");
    err = segs[i]->flushAndDiscard();
    segs[i]->unlockIAlloc(lm_lx);
  }
  mutex.release();
  return err;
}

bool SGInodeMap::isClean()
{
  mutex.acquire();
  bool clean = true;
  int64_t forced = lfP != nullptr ? lfP->getForceLsn() : 0;
  for (int i = 0; segs != nullptr && i < nRegions * nSegmentsPerIRegion && clean; i++)
  {
    if (segs[i]->modified || segs[i]->lk.lock_flags != 0)
      clean = false;
    else if (lfP != nullptr && static_cast<int64_t>(segs[i]->allocUpdate.doneLsn) > forced)
      clean = false;
  }
  mutex.release();
  return clean;
}

void SGInodeMap::display(int level)
{
  // Only tried: the segments and the ring change under the mutex, and the
  // dump must not wait for a thread that is stuck holding it.
  const bool took = mutex.tryAcquire();
  const StripeGroupDesc &d = sgP->sgDesc;
  dprintf("Inode allocation dump for stripe group %s:\n", sgP->getFullName());
  if (!took)
  {
    dprintf("  mutex busy: inode allocation map not shown\n");
    return;
  }
  dprintf("  total inodes %d nRegions %d nSegmentsPerIRegion %d\n", d.nInodes, nRegions, nSegmentsPerIRegion);
  dprintf("  additional reserved inodes %d inodeNum %d\n", nAddReservedInodes, addReservedInodeNum);
  dprintf("  curRegion %d curSegment %d deallocPrefetchCursor %d\n", curRegion, curSegment, deallocPrefetchCursor);
  dprintf("  %d inodes on list of prefetched/deleted inodes that were not free\n", stats[5]);
  static const char *const sources[5] = {"list of prefetched/deleted inodes", "current ialloc segment",
                                         "random 'HasInodes' segment", "random 'ProbablyHasInodes' segment",
                                         "random 'ProbablyNoInodes' segment"};
  for (int i = 0; i < 5; i++)
    dprintf("  %d inodes allocated from %s\n", stats[4 - i], sources[i]);
  dprintf("  %d inodes allocated from additional reserved range\n", stats[6]);
  dprintf("  %lld prefetch threads started\n", static_cast<long long>(prefetchStarts));
  if (allocReserved != nullptr)
  {
    dprintf("  allocReserved: ");
    allocReserved->display(0);
  }
  dprintf("  IAlloc segment status:");
  const int nSegs = nRegions * nSegmentsPerIRegion;
  for (int i = 0; hintsP != nullptr && i < nSegs; i++)
  {
    if (i % 50 == 0)
      dprintf("\n    %3d: ", i);
    else if (i % 10 == 0)
      dprintf(" ");
    FatBit v = 0;
    (void)hintsP->getValue(i, &v);
    dprintf("%c", IAllocHintChar(v));
  }
  dprintf("\n  Recently deallocated or prefetched inodes:\n");
  ring.display(prefetchThreads);
  if (level >= 1)
    for (int i = 0; segs != nullptr && i < nSegs; i++)
      segs[i]->display(level);
  mutex.release();
}
