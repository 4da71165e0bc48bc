// Allocation segments: the data object, life cycle, lengths, validation,
// the header refresh before a write and fresh images (AllocSegment.h).
#include "qx/fs/alloc/AllocSegment.h"

#include <string.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Checksum.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/SectorSize.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BlockCheck.h"
#include "qx/fs/alloc/AllocMsgQueues.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/LLAllocMap.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/disk/fserrlog.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

const MutexName SegmentMutexName = 196;         // "SGAllocMapSegmentMutex"
const CondvarName SegmentLoggerCondName = 61;   // "UpdateLoggerInstanceCondVar"

// Disks whose section is checked by validation.
bool statusIsTagChecked(int32_t s)
{
  return s == InUse || s == Suspended || s == BeingEmptied || s == BeingReplaced || s == Replacement;
}

TriggerPoint allocSegmentReadError("allocSegmentReadError", "Generate error reading alloc segments");
TriggerPoint allocSegmentRangeReadError("allocSegmentRangeReadError",
                                        "Generate error reading a range of alloc segments");
TriggerPoint allocSegmentWriteError("allocSegmentWriteError", "Generate error writing alloc segments");
TriggerPoint allocSegmentRangeWriteError("allocSegmentRangeWriteError",
                                         "Generate error writing a range of alloc segments");

// The range points cover regions 100 to 999.
bool fires(TriggerPoint &all, TriggerPoint &range, RegionId r)
{
  if (all.goesOffStanding())
    return true;
  return r >= 100 && r <= 999 && range.goesOffStanding();
}

}  // namespace

// ---- AllocSegmentData

AllocSegmentData::AllocSegmentData(AllocSegment *segP, Errno *errP)
  : amP(segP->amP), nDisks(segP->amP->nDisks()), bufP(nullptr), modified(0)
{
  bufP = newBuffer(segP->bufSize, btAllocSegment, AllocSegStealFunction,
                   reinterpret_cast<CacheObj *>(segP->regP), 0, 0);
  *errP = bufP == nullptr ? E_NOMEM : E_OK;
  if (bufP != nullptr)
    memset(hdrP(), 0, static_cast<size_t>(segP->bufSize));
}

AllocSegmentData::~AllocSegmentData()
{
  if (bufP != nullptr)
    delete bufP;
}

char *AllocSegmentData::hdrP() const
{
  return bufP == nullptr ? nullptr : dataOf(bufP);
}

// ---- Life cycle

AllocSegment::AllocSegment()
  : mutex(SegmentMutexName), logger(AllocSegment::write, this, SegmentLoggerCondName)
{
}

AllocSegment::~AllocSegment()
{
  recycle();
}

void AllocSegment::init(SGAllocMap *mapP, AllocRegion *regionP, RegionId r, int32_t s)
{
  amP = mapP;
  regP = regionP;
  regNo = r;
  segNo = s;
  recordNo = recordNumber(r, s, mapP->nRegions);
  calcActiveSegmentLen();
  int sector = sectorSizeOrDefault(mapP->sgP->sgDesc.sectorSize);
  bufSize = (activeBytes + sector - 1) / sector * sector;
  changeCount = 0;
  totalSpace = 0;
  unfragSpace = 0;
  unforcedFreeLsn = 0;
  dataP = nullptr;
  dataValid = 0;
}

void AllocSegment::recycle()
{
  // Never hand the same space out twice: what was taken in memory is
  // logged before the image goes (a panicked file system logs nothing).
  if (dataP != nullptr && dataValid && !uncommitted.empty() && amP != nullptr && !amP->sgP->isPanicked())
  {
    const bool held = mutex.isLockedByCaller();
    if (!held)
      mutex.acquire();
    (void)commitAllNewSpace();
    if (!held)
      mutex.release();
  }
  dropNewSpace();
  delete dataP;
  dataP = nullptr;
  logger.cleanup(amP != nullptr && amP->sgP->isPanicked() ? 1 : 0);
  recDA.setToNULL();
  regP = nullptr;
  amP = nullptr;
  dataValid = 0;
  unforcedFreeLsn = 0;
  regNo = static_cast<RegionId>(-1);
  segNo = -1;
}

char *AllocSegment::image() const
{
  return dataP == nullptr ? nullptr : dataP->hdrP();
}

// ---- Lengths and which disks live here

bool AllocSegment::hasAllocInfoForDisk(int d) const
{
  const StripeGroupDesc &desc = amP->sgP->sgDesc;
  LOGASSERT_TEXT(d >= 0 && d < desc.nDiskDataItems, "d >= 0 && d < amP->sgDescP->nDiskDataItems");
  const SGDiskData *ddP = desc.diskDataPP[d];
  if (ddP == nullptr)
    return false;
  int32_t s = ddP->status;
  if (s == BeingFormatted || s == NotInUse || s == ReferencesBeingRemoved || s == BeingDeleted || s == BeingDeletedP)
    return false;
  return amP->sgP->sgDesc.diskPoolId(ddP) == amP->poolId && static_cast<int32_t>(ddP->allocSegNum) == segNo;
}

void AllocSegment::calcActiveSegmentLen()
{
  const StripeGroupDesc &desc = amP->sgP->sgDesc;
  int64_t len = AllocSegHeaderLen;
  for (int i = 0; i < desc.nDiskDataItems; i++)
  {
    const SGDiskData *ddP = desc.diskDataPP[i];
    if (ddP == nullptr || amP->sgP->sgDesc.diskPoolId(ddP) != amP->poolId || static_cast<int32_t>(ddP->allocSegNum) != segNo)
      continue;
    if (ddP->status == NotInUse || ddP->status == ReferencesBeingRemoved || ddP->status == BeingFormatted)
      continue;
    int64_t end = static_cast<int64_t>(ddP->allocSegOffset) + ddP->allocRegionLen;
    if (end > len)
      len = end;
  }
  activeBytes = static_cast<int32_t>(len);
}

int32_t AllocSegment::calcNewSegmentDataLen() const
{
  const StripeGroupDesc &desc = amP->sgP->sgDesc;
  int64_t len = AllocSegHeaderLen;
  for (int i = 0; i < desc.nDiskDataItems; i++)
  {
    if (!hasAllocInfoForDisk(i))
      continue;
    const SGDiskData *ddP = desc.diskDataPP[i];
    int64_t end = static_cast<int64_t>(ddP->allocSegOffset) + ddP->allocRegionLen;
    if (end > len)
      len = end;
  }
  return static_cast<int32_t>(len);
}

// ---- The header

void AllocSegHeader::init(uint32_t len)
{
  memset(static_cast<void *>(this), 0, sizeof *this);
  magic.set(AllocSegMagic);
  format.set(AllocSegFormat);
  dataLen.set(len);
  checksum.set(AllocSegNoChecksum);
}

void AllocSegHeader::stampWriter(uint32_t ipNetworkOrder)
{
  memcpy(writerIp, &ipNetworkOrder, sizeof writerIp);
  writeTime.set(static_cast<uint32_t>(HiResTime::now().tv_sec));
}

void AllocSegHeader::seal()
{
  const char *p = reinterpret_cast<const char *>(this);
  checksum.set(CalcChecksum(p, static_cast<int>(dataLen.get()), offsetof(AllocSegHeader, checksum)));
}

bool AllocSegHeader::checksumOK() const
{
  const char *p = reinterpret_cast<const char *>(this);
  const uint32_t sum = checksum.get();
  return sum == AllocSegNoChecksum ||
         sum == CalcChecksum(p, static_cast<int>(dataLen.get()), offsetof(AllocSegHeader, checksum));
}

bool AllocSegHeader::sealable(int32_t activeBytes) const
{
  const uint32_t len = dataLen.get();
  return magic.get() == AllocSegMagic && format.get() == AllocSegFormat && len >= AllocSegHeaderLen &&
         activeBytes >= 0 && len <= static_cast<uint32_t>(activeBytes);
}

// ---- Validation

Errno AllocSegment::validateAlloc(const char *segP, int len, const AllocSegValidateInfo *infoP)
{
  if (len < AllocSegHeaderLen)
    return E_VALIDATE;
  const AllocSegHeader *hP = AllocSegHeader::of(segP);
  if (hP->magic.get() != AllocSegMagic || hP->format.get() != AllocSegFormat)
    return E_VALIDATE;
  uint32_t dataLen = hP->dataLen.get();
  if (dataLen < static_cast<uint32_t>(AllocSegHeaderLen) || dataLen > static_cast<uint32_t>(len))
    return E_VALIDATE;
  if (!hP->checksumOK())
    return E_VALIDATE;
  if (infoP == nullptr)
    return E_OK;
  const StripeGroupDesc &desc = *infoP->descP;
  for (int i = 0; i < desc.nDiskDataItems; i++)
  {
    const SGDiskData *ddP = desc.diskDataPP[i];
    if (ddP == nullptr || !statusIsTagChecked(ddP->status) || desc.diskPoolId(ddP) != infoP->poolId ||
        static_cast<int32_t>(ddP->allocSegNum) != infoP->segNo)
      continue;
    int64_t off = ddP->allocSegOffset;
    if (off + ddP->allocRegionLen > infoP->activeBytes || off + 4 > len)
      return E_VALIDATE;
    if (LoadBe32(segP + off) != allocSegTag(i))
      return E_VALIDATE;
  }
  return E_OK;
}

AllocSegValidateInfo AllocSegment::validateInfo() const
{
  return AllocSegValidateInfo{&amP->sgP->sgDesc, activeBytes, segNo, amP->poolId};
}

// ---- Before a write

Errno AllocSegment::prepareWrite()
{
  LOGASSERT_TEXT(dataP != nullptr, "dataP != __null");
  char *h = image();
  AllocSegHeader *hP = AllocSegHeader::of(h);
  if (hP->sealable(activeBytes))
  {
    int32_t total = 0, frag = 0;
    getDataFreeSpace(&total, &frag);
    totalSpace = total;
    unfragSpace = frag;
    hP->totalSpace.set(static_cast<uint32_t>(total));
    hP->totalUnfragSpace.set(static_cast<uint32_t>(frag));
    hP->stampWriter(amP->sgP->myIpAddr.value());
  }
  AllocSegValidateInfo avi = validateInfo();
  Errno err = runBlockWriteCheck(bcAllocSegment, h, &avi, amP->sgP->getFullName(), recDA.recDA.da[0]);
  if (err == E_OK)
    return E_OK;
  LogFSError(FSErrValidate, amP->sgP->getFullName(), "2 d2 r v", 6, DiskAddr96::invalidDiskAddrP, 0, &recDA.recDA,
             h, activeBytes);
  LOGASSERT_TEXT(!AssertOnStructureError, "err == E_OK");
  amP->sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
  amP->nSegIOErrors++;
  if (regP != nullptr)
    regP->status.setBits(AllocFlags::Broken);
  return err;
}

Errno AllocSegment::beforeWriteRtn(char *segP, void *infoP)
{
  const auto *avi = static_cast<const AllocSegValidateInfo *>(infoP);
  AllocSegHeader *hP = AllocSegHeader::of(segP);
  if (hP->sealable(avi->activeBytes))
    hP->seal();
  return validateAlloc(segP, avi->activeBytes, avi);
}

// ---- A fresh image

Errno AllocSegment::markAllFree()
{
  LOGASSERT_TEXT(dataP != nullptr && dataP->bufP != nullptr, "dataP->bufP != __null");
  char *h = image();
  AllocSegHeader::of(h)->init(static_cast<uint32_t>(calcNewSegmentDataLen()));
  AllocSegHeader::of(h)->stampWriter(amP->sgP->myIpAddr.value());
  Errno result = E_OK;
  const StripeGroupDesc &desc = amP->sgP->sgDesc;
  for (int i = 0; i < dataP->nDisks; i++)
  {
    if (!hasAllocInfoForDisk(i))
      continue;
    SGDiskData *ddP = desc.diskDataPP[i];
    LOGASSERT_TEXT(segNo == static_cast<int32_t>(ddP->allocSegNum), "segmentNo == ddP->allocSegNum");
    StoreBe32(h + ddP->allocSegOffset, allocSegTag(i));
    Errno e = ddP->suballoc.reinit(amP->blockMapType == 0 ? 1 : 0, reinterpret_cast<SuballocData *>(h));
    if (e != E_OK)
      result = e;
  }
  dataValid = 1;
  dataP->modified = 1;
  return result;
}

// ---- Reading, writing, flushing

Errno AllocSegment::validateAllocRtn(const char *segP, void *infoP)
{
  const auto *avi = static_cast<const AllocSegValidateInfo *>(infoP);
  return validateAlloc(segP, avi->activeBytes, avi);
}

Errno AllocSegment::readRecordIO()
{
  if (amP->allocFileP == nullptr)
    return E_LLFILE_NOT_OPEN;
  AllocSegValidateInfo avi = validateInfo();
  return amP->allocFileP->readRecord(recordNo, dataP->bufP, 0, activeBytes, validateAllocRtn, &avi, &recDA);
}

Errno AllocSegment::writeRecordIO()
{
  if (amP->allocFileP == nullptr)
    return E_LLFILE_NOT_OPEN;
  return amP->allocFileP->writeRecord(recordNo, dataP->bufP, activeBytes, &recDA, nullptr, UnknownBlock, 0);
}

void AllocSegment::countIOError()
{
  amP->nSegIOErrors++;
  if (regP != nullptr)
    regP->status.setBits(AllocFlags::Broken);
}

void AllocSegment::assertNoMapMutex() const
{
  LOGASSERT_TEXT(!amP->allocMutex.isLockedByCaller(), "!amP->allocMutex.isLockedByCaller()");
  LOGASSERT_TEXT(!amP->deallocMutex.isLockedByCaller(), "!amP->deallocMutex.isLockedByCaller()");
}

void AllocSegment::assertImageValid() const
{
  if (!AssertOnStructureError)
    return;
  AllocSegValidateInfo avi = validateInfo();
  Errno err = validateAlloc(image(), activeBytes, &avi);
  LOGASSERT_TEXT(err == E_OK, "err == E_OK");
}

Errno AllocSegment::read()
{
  LOGASSERT_TEXT(dataP != nullptr, "dataP != __null");
  assertNoMapMutex();
  Errno err = fires(allocSegmentReadError, allocSegmentRangeReadError, regNo) ? E_INTR : readRecordIO();
  if (err != E_OK)
  {
    dataValid = 0;
    countIOError();
    if (AssertOnStructureError)
      LOGASSERT_TEXT(err != E_VALIDATE, "err != E_VALIDATE");
    return err;
  }
  dataValid = 1;
  dataP->modified = 0;
  changeCount = amP->sgP->nDiskStatusChanges;
  amP->nSegReads++;
  return E_OK;
}

Errno AllocSegment::write()
{
  LOGASSERT_TEXT(dataP != nullptr, "dataP != __null");
  assertNoMapMutex();
  if (fires(allocSegmentWriteError, allocSegmentRangeWriteError, regNo))
  {
    countIOError();
    return E_INTR;
  }
  // Another node checking this region learns of the allocations queued
  // for it before they reach the disk.  The check's fields are read as
  // the allocation under this segment's mutex reads them: the alloc
  // mutex is never taken while a segment is held.
  const bool checked = amP->checkRtnP == AllocMsgQueues::onlineAllocRmt && amP->checkCovers(regNo);
  const NodeAddr checker = amP->checkNode;
  if (checked)
  {
    Errno fe = AllocMsgQueues::Flush(amP->sgP, checker);
    if (fe != E_OK)
      return fe;
  }
  // The disk gets the segment as its records explain it: space taken in
  // memory only is left out of the copy written.
  const bool masked = !uncommitted.empty();
  if (masked)
    maskNewSpace(true);
  Errno err = prepareWrite();
  if (err == E_OK)
  {
    err = writeRecordIO();
    if (err != E_OK)
      countIOError();
  }
  if (err == E_OK && AssertOnStructureError)
  {
    AllocSegValidateInfo avi = validateInfo();
    LOGASSERT_TEXT(validateAlloc(image(), activeBytes, &avi) == E_OK,
                   "validateAlloc(dataP->bufP->getDataAddr(), (void*)&avi) == E_OK");
  }
  if (masked)
  {
    maskNewSpace(false);
    getDataFreeSpace(&totalSpace, &unfragSpace);
  }
  if (err != E_OK)
    return err;  // a failed check is counted, logged and panicked there
  dataP->modified = 0;
  amP->nSegWrites++;
  return E_OK;
}

Errno AllocSegment::write(void *segP, Buffer *)
{
  return static_cast<AllocSegment *>(segP)->write();
}

Errno AllocSegment::flush(int64_t *doneLsnP)
{
  LOGASSERT(mutex.isLockedByCaller());
  Errno err = E_OK;
  if (dataValid && dataP != nullptr && dataP->modified)
  {
    int nSectors = bufSize / LogFile::sgSectorSize(amP->sgP);
    // No begin record: none exists for a segment, whose replicas are
    // made whole again by replaying its own allocation records.
    if (amP->lfP != nullptr)
      err = logger.beginWrite(amP->lfP, AllocSegmentBlock, amP->allocMapInode, 0, 0, &recDA, &recDA.recDA,
                              nSectors);
    if (err == E_OK)
    {
      Errno we = write();
      if (amP->lfP != nullptr)
      {
        Errno ee = logger.endWrite(we, 0);
        if (we == E_OK)
          we = ee;
      }
      err = we;
    }
  }
  if (err == E_OK && dataValid && dataP != nullptr)
    err = logger.doneUpdate(1);
  if (doneLsnP != nullptr)
    *doneLsnP = logger.doneLsn;
  return err;
}

Errno AllocSegment::flushAndDiscardData()
{
  int64_t lsn = 0;
  Errno err = commitAllNewSpace();
  if (err == E_OK)
    err = flush(&lsn);
  if (err == E_OK && amP->lfP != nullptr && lsn != 0)
    err = amP->lfP->force(lsn);
  if (err != E_OK)
    return err;
  dataValid = 0;
  delete dataP;
  dataP = nullptr;
  return E_OK;
}

bool AllocSegment::isClean(int64_t lsn) const
{
  return dataP == nullptr && logger.doneLsn <= lsn;
}

// ---- Formatting and rewriting

Errno AllocSegment::format(const LLAllocMap *allocP)
{
  Errno err = access(AllocRegion::lkXW, 0, 1, nullptr);
  if (err != E_OK)
    return err;
  err = markAllFree();
  for (int i = 0; err == E_OK && i < dataP->nDisks; i++)
  {
    if (!hasAllocInfoForDisk(i))
      continue;
    err = markReserved(i);
    if (err != E_OK || allocP == nullptr)
      continue;
    // The metadata written while the file system was created: the blocks
    // handed out on this disk are in use, the free tails of the partly
    // used ones free again.  The map's caller checked the allocator's
    // geometry against the file system's, so these cannot fail.
    int64_t start, n;
    allocP->getSectorRangeInUse(i, &start, &n);
    Errno e = n > 0 ? markSectorRange(i, start, n, 0) : E_OK;
    LOGASSERT_TEXT(e == E_OK, "e == E_OK");
    int listPos = 0;
    const LLAllocMap::HoleInfo *entryP = nullptr;
    while (allocP->getNextHole(i, &listPos, &entryP, &start, &n) == E_OK)
    {
      e = markSectorRange(i, start, n, 1);
      LOGASSERT_TEXT(e == E_OK, "e == E_OK");
    }
  }
  if (err == E_OK)
    err = flushAndDiscardData();
  mutex.release();
  return err;
}

Errno AllocSegment::rewrite()
{
  const bool existing = segNo < amP->validSegments;
  Errno err = access(AllocRegion::lkXW, 0, 1, nullptr);
  if (err != E_OK)
    return err;
  const bool wasValid = dataValid != 0;
  if (wasValid)
    err = commitAllNewSpace();
  if (err != E_OK)
  {
    mutex.release();
    return err;
  }
  if (existing && !dataValid)
  {
    // An existing record that cannot be read is left as it is on disk:
    // laying it out afresh would write over the damage with a valid
    // checksum, or write whatever the buffer held.
    err = read();
    if (err != E_OK)
    {
      dataValid = 0;
      delete dataP;
      dataP = nullptr;
      mutex.release();
      return err;
    }
    dataValid = 1;
  }
  if (existing)
    err = flush(nullptr);
  else if (amP->allocFileP == nullptr)
    err = E_LLFILE_NOT_OPEN;
  else
  {
    err = amP->allocFileP->setCachedRecAddr(recordNo, activeBytes, 0, &recDA);
    if (err == E_HOLE)
    {
      // The file has no block for the record yet: fine only when no disk
      // lives in this segment.
      bool anyDisk = false;
      for (int i = 0; i < dataP->nDisks; i++)
        anyDisk = anyDisk || hasAllocInfoForDisk(i);
      err = anyDisk ? E_VALIDATE : E_OK;
      dataValid = 0;
      delete dataP;
      dataP = nullptr;
      mutex.release();
      return err;
    }
  }
  bool begun = false;
  if (err == E_OK && amP->lfP != nullptr)
  {
    err = logger.beginUpdate(amP->lfP, AllocSegmentBlock, &recDA, &recDA.recDA,
                             bufSize / LogFile::sgSectorSize(amP->sgP), 0);
    begun = err == E_OK;
  }
  char *h = image();
  if (err == E_OK)
  {
    if (!existing)
      AllocSegHeader::of(h)->init(0);
    AllocSegHeader::of(h)->dataLen.set(static_cast<uint32_t>(calcNewSegmentDataLen()));
    const StripeGroupDesc &desc = amP->sgP->sgDesc;
    for (int i = 0; err == E_OK && i < dataP->nDisks; i++)
    {
      SGDiskData *ddP = desc.diskDataPP[i];
      if (ddP == nullptr || ddP->status != BeingAdded || !hasAllocInfoForDisk(i))
        continue;
      StoreBe32(h + ddP->allocSegOffset, allocSegTag(i));
      err = ddP->suballoc.reinit(amP->blockMapType == 0 ? 1 : 0, reinterpret_cast<SuballocData *>(h));
      if (err == E_OK)
        err = markReserved(i);
    }
  }
  if (begun)
    logger.cancelUpdate();
  if (err == E_OK)
  {
    dataValid = 1;
    dataP->modified = 1;
    AllocSegHeader *hP = AllocSegHeader::of(h);
    hP->objectVersion.set(hP->objectVersion.get() + 1);
    err = wasValid ? flush(nullptr) : flushAndDiscardData();
  }
  // A failed rewrite drops the image, unless it holds logged changes that
  // never reached the disk: the disk's older copy would hand their space
  // out again, and the image stays dirty so that the region is kept.
  const bool loggedChanges = wasValid && static_cast<int64_t>(logger.firstUpdateLsn) != 0;
  if (err != E_OK && dataP != nullptr && !loggedChanges)
  {
    dataValid = 0;
    delete dataP;
    dataP = nullptr;
  }
  mutex.release();
  return err;
}
