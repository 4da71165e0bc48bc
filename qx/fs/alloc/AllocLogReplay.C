// The allocation map set's start, the log records of allocation segments
// and their replay, and the call into an online check of a pool's map
// (AllocSegment.h, SGAllocSet.h).
//
// Replay works on the segment block as the recovery buffer cache holds it
// and trusts nothing of the record: the address, the disk index, the
// section and the element bytes are checked before they are used.
#include <string.h>

#include <memory>
#include <type_traits>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/SectorSize.h"
#include "qx/classes/basic/Suballocator.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BlockCheck.h"
#include "qx/fs/alloc/AllocClientHandler.h"
#include "qx/fs/alloc/AllocSegment.h"
#include "qx/fs/alloc/AllocSummaryFile.h"
#include "qx/fs/alloc/FsBlockAllocator.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/log/LogRecovery.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/ConfigSettings.h"

const AllocSegLogFormat AllocSegLogFormats[6] = {
  {AllocSegAllocLogRec, "alloc old", "r28242", LRF_NON_BLOCKING, RecoverAllocSegment},
  {AllocSegFreeLogRec, "dealloc old", "r28242", LRF_NON_BLOCKING, RecoverAllocSegment},
  {AllocSegAlloc12LogRec, "alloc new", "r28442", LRF_NON_BLOCKING, RecoverAllocSegment},
  {AllocSegFree12LogRec, "dealloc new", "r28442", LRF_NON_BLOCKING, RecoverAllocSegment},
  {AllocSegAllocCheckLogRec, "alloc online fsck", "r284424", LRF_NON_BLOCKING, RecoverAllocSegment},
  {AllocSegDeallocLogRec, "dealloc multiple", "r2482v", LRF_RES_REQUIRED, RecoverDeallocMultiple},
};


namespace {

const Errno E_STALE_VERSION = 225;

// By index, not disk number: an index read from a log record may be any
// 32-bit value, and adding one to it could overflow.
const SGDiskData *diskAt(const StripeGroupDesc &desc, int diskIndex)
{
  return diskIndex >= 0 && diskIndex < desc.nDiskDataItems ? desc.diskDataPP[diskIndex] : nullptr;
}

// The suballocator type of a pool's sections: 1 (chunk lists) for a
// scattered map, 0 for a clustered one; -1 when the pool names no map.
int sectionType(const StripeGroupDesc &desc, int32_t poolId)
{
  int mapType = desc.blockMapType;
  if (desc.curFmtVersion > 900)
  {
    int idx = poolId & 0xFFFF;
    if (desc.poolDataP == nullptr || idx >= desc.maxSGPoolItems || desc.poolDataP[idx].poolId != poolId)
      return -1;
    mapType = desc.poolDataP[idx].blockMapType;
  }
  return mapType == 0 ? 1 : mapType == 1 ? 0 : -1;
}

// A segment block in the recovery buffer cache.
struct SegBlock
{
  char *h = nullptr;
  void *handle = nullptr;
};

// Reads the block, validated as segment segNo of the pool.  A block that
// fails validation while an offline check runs is skipped: 0 with no
// block.
Errno readSegBlock(StripeGroup *sgP, LogRecovery *recP, const RepDiskAddr &addr, int sectors, int32_t segNo,
                   int32_t poolId, SegBlock *blkP)
{
  int sectorSize = sectorSizeOrDefault(sgP->sgDesc.sectorSize);
  AllocSegValidateInfo avi{&sgP->sgDesc, sectors * sectorSize, segNo, poolId};
  Buffer *bufP = nullptr;
  RepDiskAddr noInode;
  BlockCheckCall check{AllocSegment::validateAllocRtn, &avi, bcAllocSegment};
  Errno err = recP->getData(addr, sectors, &bufP, &blkP->handle, blockCheckThrough, &check,
                            LogRecovery::DefaultFlushCB, nullptr, 0, noInode);
  if (err == E_VALIDATE && sgP->isOfflineFsckRunning())
    return E_OK;
  if (err != E_OK)
    return err;
  blkP->h = dataOf(bufP);
  return E_OK;
}

// Whether the record's change is still to be made: the block is one
// version behind.  A block at the record's version is written again as it
// is; a newer one is left alone.
Errno needsChange(StripeGroup *sgP, LogRecovery *recP, const SegBlock &blk, int64_t version, bool *applyP)
{
  *applyP = false;
  int64_t onDisk = static_cast<int64_t>(AllocSegHeader::of(blk.h)->objectVersion.get());
  if (onDisk > version)
    return E_OK;
  if (onDisk == version)
  {
    recP->makeBufDirty(blk.handle);
    return E_OK;
  }
  if (onDisk + 1 < version)
  {
    if (AssertOnStructureError && !sgP->isOfflineFsckRunning())
      logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0,
                      logAssertData("RecoverAllocSegment hdrP->objectVersion %d objectVersion %d",
                                    static_cast<int>(onDisk), static_cast<int>(version)),
                      "RecoverAllocSegment bad objectVersion");
    return E_STALE_VERSION;
  }
  *applyP = true;
  return E_OK;
}

// The block a record of version `version` changes, when it is one version
// behind; otherwise no block (blkP->h null) and 0, or the error.
Errno blockToChange(StripeGroup *sgP, LogRecovery *recP, const RepDiskAddr &addr, int sectors, int32_t segNo,
                    int32_t poolId, int64_t version, SegBlock *blkP)
{
  Errno err = readSegBlock(sgP, recP, addr, sectors, segNo, poolId, blkP);
  if (err != E_OK || blkP->h == nullptr)
    return err;
  bool apply = false;
  err = needsChange(sgP, recP, *blkP, version, &apply);
  if (!apply)
    blkP->h = nullptr;
  return err;
}

// A suballocator over disk diskIndex's section of the block: 214 when the
// section does not lie inside the block's data or does not begin with the
// disk's tag, 12 without memory.
Errno sectionOf(const StripeGroupDesc &desc, const SegBlock &blk, int diskIndex, std::unique_ptr<Suballocator> *sP)
{
  const SGDiskData *ddP = diskAt(desc, diskIndex);
  if (ddP == nullptr)
    return E_VALIDATE;
  int type = sectionType(desc, desc.diskPoolId(ddP));
  uint32_t bits = ddP->allocBitsPerRegion;
  if (type < 0 || bits > static_cast<uint32_t>(SubMaxSubblocks))
    return E_VALIDATE;
  int64_t off = ddP->allocSegOffset;
  int64_t end = off + 4 + BaseSuballocator::dataSize(static_cast<int>((bits + 31) / 32));
  if (off < AllocSegHeaderLen || end > static_cast<int64_t>(AllocSegHeader::of(blk.h)->dataLen.get()))
    return E_VALIDATE;
  if (LoadBe32(blk.h + off) != allocSegTag(diskIndex))
    return E_VALIDATE;
  sP->reset(newSuballocator(static_cast<int>(bits), type, reinterpret_cast<SuballocData *>(blk.h + off + 4)));
  return *sP == nullptr ? E_NOMEM : E_OK;
}

// The header after a change: the free and the fragmented free subblocks
// (the word at 28 holds the latter, as the segment's write stores it),
// this node as writer, the time, the record's version and a fresh
// checksum; the block is written at the end of replay.
void finishChange(StripeGroup *sgP, LogRecovery *recP, const SegBlock &blk, int64_t version, int totalDelta,
                  int fragDelta)
{
  AllocSegHeader *hP = AllocSegHeader::of(blk.h);
  hP->totalSpace.set(hP->totalSpace.get() + static_cast<uint32_t>(totalDelta));
  hP->totalUnfragSpace.set(hP->totalUnfragSpace.get() + static_cast<uint32_t>(fragDelta));
  hP->stampWriter(sgP->myIpAddr.value());
  hP->objectVersion.set(static_cast<uint64_t>(version));
  hP->seal();
  recP->makeBufDirty(blk.handle);
}

bool isAllocation(LogRecordType type)
{
  return type == AllocSegAllocLogRec || type == AllocSegAlloc12LogRec || type == AllocSegAllocCheckLogRec;
}

// The check of type 48: the routine of an online check that is active.
Errno askOnlineCheck(StripeGroup *sgP, int diskIndex, int32_t region, int32_t first, int count)
{
  SGAllocSet *setP = sgP->allocSetP.get();
  if (setP == nullptr)
    return E_OK;
  setP->setMutex.acquire();
  bool active = setP->checkPoolId != -1;
  setP->setMutex.release();
  if (!active)
    return E_OK;
  return setP->callCheckRtn(diskIndex + 1, static_cast<RegionId>(region), first, count);
}

// A 16- or 32-bit field of an element, turned around when the writer's
// byte order was the other one, as a signed value.
template <class T>
int32_t elementField(const char *src, bool swap)
{
  T v;
  memcpy(&v, src, sizeof v);
  if (swap)
    v = sizeof v == 2 ? static_cast<T>(ByteSwap16(static_cast<uint16_t>(v))) : static_cast<T>(ByteSwap32(v));
  return static_cast<std::make_signed_t<T>>(v);
}

// Elements of a record 38 in this node's order and 12 bytes wide: 8-byte
// ones are widened in place, the last first, so that none is overwritten
// before it was read.
void widenElements(char *p, int n, int elemLen, bool swap)
{
  for (int k = n - 1; k >= 0; k--)
  {
    const char *src = p + k * elemLen;
    deallocFuncshipElement e;
    if (elemLen == static_cast<int>(sizeof(deallocCompactElement)))
      e = {elementField<uint16_t>(src + offsetof(deallocCompactElement, diskIndex), swap),
           elementField<uint16_t>(src + offsetof(deallocCompactElement, nSubblocks), swap),
           static_cast<uint32_t>(elementField<uint32_t>(src + offsetof(deallocCompactElement, allocSubblock), swap))};
    else
      e = {elementField<uint32_t>(src + offsetof(deallocFuncshipElement, diskIndex), swap),
           elementField<uint32_t>(src + offsetof(deallocFuncshipElement, nSubblocks), swap),
           static_cast<uint32_t>(elementField<uint32_t>(src + offsetof(deallocFuncshipElement, allocSubblock), swap))};
    memcpy(p + k * sizeof e, &e, sizeof e);
  }
}

}  // namespace

// ---- Start

void SGAllocSet::registerLogRecords()
{
  for (const AllocSegLogFormat &f : AllocSegLogFormats)
    (void)LogConfig::registerLogRecordFormat(f.type, f.layout, f.routine, f.flags);
}

Errno SGAllocSet::classInit()
{
  (void)classMutex();
  registerLogRecords();
  allocDumpClassInit();
  // The page pool steals the buffers of allocation segments through their
  // own routine, as it does those of every other owner.
  AllocSegmentClassInit();
  allocSumClassInit();
  deallocHelperRunningP = [](StripeGroup *sg) {
    SGAllocSet *setP = sg->allocSetP.get();
    return setP != nullptr && setP->isDeallocHelperRunning();
  };
  // The allocation message service is registered last and gives the
  // result.
  return init_alm_comm();
}

int SGAllocSet::callCheckRtn(int diskNum, RegionId regNo, int64_t subblock, int n)
{
  const int pool = diskPoolId(sgP, diskNum);
  if (pool < 0)
    return E_INVAL;
  Errno err = E_OK;
  SGAllocMap *mapP = accessAllocMapByIndex(pool & 0xFFFF, fSharedPriority, &err);
  if (mapP == nullptr)
    return err;
  // The check may end meanwhile: read its routine under the alloc mutex.
  mapP->allocMutex.acquire();
  AllocCheckRtn rtn = mapP->checkRtnP;
  NodeAddr node = mapP->checkNode;
  mapP->allocMutex.release();
  int rc = rtn == nullptr ? 0 : rtn(node, sgP, diskNum, regNo, static_cast<int>(subblock), n);
  releaseAllocMap(mapP);
  return rc;
}

// ---- Replay

Errno readAllocSegRecord(LogFile *lfP, LogRecordType type, int *eofP, AllocSegRecord *rP)
{
  AllocSegRecord &r = *rP;
  int16_t disk16 = 0;
  Errno err;
  switch (type)
  {
    case AllocSegAllocLogRec:
    case AllocSegFreeLogRec:
      err = lfP->getNextRecord(type, eofP, "r28242", &r.addr, &r.sectors, &r.version, &disk16, &r.first, &r.count);
      r.disk = disk16;
      return err;
    case AllocSegAlloc12LogRec:
    case AllocSegFree12LogRec:
      return lfP->getNextRecord(type, eofP, "r28442", &r.addr, &r.sectors, &r.version, &r.disk, &r.first, &r.count);
    case AllocSegAllocCheckLogRec:
      return lfP->getNextRecord(type, eofP, "r284424", &r.addr, &r.sectors, &r.version, &r.disk, &r.first, &r.count,
                                &r.region);
    default:
      return E_VALIDATE;
  }
}

Errno RecoverAllocSegment(StripeGroup *sgP, LogRecovery *recP, LogFile *lfP, LogRecordType type, int64_t lsn,
                          int pass, int *eofP)
{
  AllocSegRecord rec;
  Errno err = readAllocSegRecord(lfP, type, eofP, &rec);
  if (err != E_OK || *eofP)
    return err;
  const RepDiskAddr &addr = rec.addr;
  const int32_t disk = rec.disk, first = rec.first, count = rec.count;
  const int64_t version = rec.version;
  const StripeGroupDesc &desc = sgP->sgDesc;
  const SGDiskData *ddP = diskAt(desc, disk);
  if (!addr.isOK() || ddP == nullptr)
    return E_VALIDATE;
  if (pass == 1 || lsn <= recP->getDoneLsn(addr))
    return E_OK;
  if (type == AllocSegAllocCheckLogRec)
  {
    Errno ce = askOnlineCheck(sgP, disk, rec.region, first, count);
    if (ce != E_OK)
      return ce;
  }

  SegBlock blk;
  err = blockToChange(sgP, recP, addr, rec.sectors, static_cast<int32_t>(ddP->allocSegNum), desc.diskPoolId(ddP),
                      version, &blk);
  if (err != E_OK || blk.h == nullptr)
    return err;
  std::unique_ptr<Suballocator> subP;
  err = sectionOf(desc, blk, disk, &subP);
  if (err != E_OK)
    return err;
  int fragDelta = 0;
  bool alloc = isAllocation(type);
  SuballocData *area = subP->dataP;
  err = alloc ? subP->markInUse(first, count, area, nullptr, &fragDelta)
              : subP->subDealloc(first, count, area, nullptr, &fragDelta);
  if (err != E_OK)
    return err;
  finishChange(sgP, recP, blk, version, alloc ? -count : count, fragDelta);
  return E_OK;
}

Errno RecoverDeallocMultiple(StripeGroup *sgP, LogRecovery *recP, LogFile *lfP, LogRecordType type, int64_t lsn,
                             int pass, int *eofP)
{
  RepDiskAddr addr;
  int16_t sectors = 0, nElems = 0;
  int32_t segNo = 0;
  int64_t version = 0;
  uint16_t len = 0;
  alignas(4) char elems[AllocSegMaxFreeElemBytes];
  Errno err = lfP->getNextRecord(type, eofP, "r2482v", &addr, &sectors, &segNo, &version, &nElems, &len, elems,
                                 static_cast<int>(sizeof elems));
  if (err != E_OK || *eofP)
    return err;
  const StripeGroupDesc &desc = sgP->sgDesc;
  int elemLen = deallocLogElementLen(desc.diskAddrSize);
  const int wide = static_cast<int>(sizeof(deallocFuncshipElement));
  if (!addr.isOK() || nElems < 0 || len != nElems * elemLen || nElems * wide > AllocSegMaxFreeElemBytes)
    return E_VALIDATE;
  widenElements(elems, nElems, elemLen, lfP->writerIsLittleEndian() == HostIsBigEndian);
  if (pass == 1 || lsn <= recP->getDoneLsn(addr))
    return E_OK;

  deallocFuncshipElement e[AllocSegMaxFreeElemBytes / sizeof(deallocFuncshipElement)];
  memcpy(e, elems, static_cast<size_t>(nElems) * sizeof(deallocFuncshipElement));
  int32_t poolId = -1;
  for (int k = 0; k < nElems && poolId == -1; k++)
  {
    const SGDiskData *ddP = diskAt(desc, e[k].diskIndex);
    if (ddP != nullptr)
      poolId = desc.diskPoolId(ddP);
  }
  if (poolId == -1)
    return E_VALIDATE;

  SegBlock blk;
  err = blockToChange(sgP, recP, addr, sectors, segNo, poolId, version, &blk);
  if (err != E_OK || blk.h == nullptr)
    return err;
  int totalDelta = 0, fragDelta = 0;
  for (int k = 0; k < nElems; k++)
  {
    if (e[k].diskIndex == -1)
      continue;
    std::unique_ptr<Suballocator> subP;
    err = sectionOf(desc, blk, e[k].diskIndex, &subP);
    if (err != E_OK)
      return err;
    int change = 0;
    err = subP->subDealloc(static_cast<int>(e[k].allocSubblock), e[k].nSubblocks, subP->dataP, nullptr, &change);
    if (err != E_OK)
      return err;
    totalDelta += e[k].nSubblocks;
    fragDelta += change;
  }
  finishChange(sgP, recP, blk, version, totalDelta, fragDelta);
  return E_OK;
}
