// Appending records and writing full buffers behind the appenders.
//
// Records are encoded straight into the active buffer at the cursor; a
// field that crosses a sector end continues after the next sector's
// header, and one that crosses a buffer end closes the buffer, which then
// goes to write-behind.  Write-behind writes buffers strictly in ring
// order, one at a time, and drops the log mutex only around the write.
#include <stdarg.h>
#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/format/Inode.h"
#include "qx/log/LogCodes.h"
#include "qx/log/LogFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/daemonGlobals.h"

namespace {

const int WaitBufferActive = 25 * 1024 + 18; // "wait for LogFile buffer active"
const int WaitBufferUnused = 25 * 1024 + 20; // "wait for LogFile buffer unused"
const int WaitMigrateWrite = 25 * 1024 + 17; // "wait for migrate in progress before write"


TriggerPoint skipLogWrites("skipLogWrites", "Do not spool log records");
TriggerPoint forceAfterAppend("forceAfterAppend", "Force log after every append");
TriggerPoint disableLogWrap("disableLogWrap", "Disable log-wrap");
TriggerPoint skipEarlyLogWrap("skipEarlyLogWrap", "Skip moving log tail before necessary");
TriggerPoint afterLogBufferWrite("afterLogBufferWrite", "Kill daemon after a log buffer is written");

}  // namespace

void LogFile::releaseAppendRight(LogFile *lfP)
{
  int before = lfP->nAppendsInProgress;
  lfP->appendOrReserveInProgress = false;
  lfP->nAppendsInProgress--;
  if (lfP->nReservesInProgress > 0)
    lfP->writeWaitCond.broadcast(E_OK);
  else if (before >= 2)
    lfP->writeWaitCond.signal();
}

Errno LogFile::append(LogRecordType index, int compKind, int flags, int varLen, int64_t *thisLsnP,
                      const char *fmtP, ...)
{
  LOGASSERT_TEXT(state == lfOpenForAppend, "state == lfOpenForAppend");
  LOGASSERT_TEXT(index >= 1 && index <= MAX_LOG_RECORD_TYPE, "index >= 1 && index <= 56");
  const LogConfig::TypeDesc &t = LogConfig::typeDesc[index];
  LOGASSERT_TEXT(t.fmtP != nullptr, "LogConfig::typeDesc[index].fmtP != __null");
  LOGASSERT_TEXT(strcmp(fmtP, t.fmtP) == 0, "strcmp(fmtP, LogConfig::typeDesc[index].fmtP) == 0");
  bool useReservation = t.resRequired || (flags & LRF_RES_REQUIRED) != 0;
  bool nonBlocking = t.nonBlocking || (flags & LRF_NON_BLOCKING) != 0;
  bool doneRecord = t.doneFlag || (flags & LRF_DONE) != 0;
  bool haveRight = false;
  if (compKind == ContCompoundRec || compKind == EndCompoundRec)
  {
    LOGASSERT_TEXT(appendOrReserveInProgress, "appendOrReserveInProgress");
    LOGASSERT_TEXT(nAppendsInProgress > 0, "nAppendsInProgress > 0");
    haveRight = true;
  }
  int maxLen = t.fixedLen + varLen;
  LOGASSERT_TEXT(maxLen - LOG_RECORD_HEADER_LEN <= MAX_LOG_RECORD_BYTES,
                 "maxLen-sizeof(LogRecordHeader) <= (18*1024)");

  Errno err = E_OK;
  bool rightWait = false, wrapWait = false, activeWait = false;
  mutex.acquire();
  for (;;)
  {
    if (!haveRight)
    {
      nAppendsInProgress++;
      while (appendOrReserveInProgress)
      {
        rightWait = true;
        (void)writeWaitCond.wait(WaitAppendRight, "wait for other append/reserve threads");
      }
      appendOrReserveInProgress = true;
      haveRight = true;
    }
    if (sgP->isPanicked())
    {
      err = E_PANIC;
      break;
    }
    LOGASSERT_TEXT(nBytesFree >= nBytesReserved, "nBytesFree >= nBytesReserved");
    if (useReservation)
    {
      LOGASSERT_TEXT(maxLen <= nBytesReserved, "maxLen <= nBytesReserved");
      break;
    }
    if (nBytesFree - nBytesReserved >= maxLen)
      break;
    LOGASSERT_TEXT(compKind != ContCompoundRec && compKind != EndCompoundRec,
                   "compKind != ContCompoundRec && compKind != EndCompoundRec");
    releaseAppendRight(this);
    haveRight = false;
    if (nonBlocking)
    {
      err = E_WOULDWRAP;
      break;
    }
    (void)wrapLogInternal(wrapWaiter, 0);
    wrapWait = true;
  }

  int64_t lsn = 0;
  if (err == E_OK)
  {
    while (curDescP->bufState != LogBufDesc::active && curDescP->bufState != LogBufDesc::error)
    {
      activeWait = true;
      (void)bufferStateCondVar.wait(WaitBufferActive, "wait for LogFile buffer active");
    }
    if (curDescP->bufState == LogBufDesc::error)
      err = E_PANIC;
  }
  if (err == E_OK)
  {
    LOGASSERT_TEXT(curOffset >= static_cast<int>(sizeof(LogSectorHeader)),
                   "curOffset >= (int) sizeof(LogSectorHeader)");
    lsn = static_cast<int64_t>(curSectorHdrP->sectorLsn.get()) + curOffset;
    LOGASSERT_TEXT(lsn == curDescP->lowLsn + static_cast<int64_t>(curSector) * sectorSize + curOffset,
                   "*thisLsnP == curDescP->lowLsn + curSector*sectorSize + curOffset");
    if (curSectorHdrP->firstRecOffset.get() == 0)
    {
      curSectorHdrP->firstRecOffset.set(static_cast<uint16_t>(curOffset));
      lastSectorRecLsn = lastRecLsn;
    }
    nRecordsSpooled++;
    if (rightWait)
      nAppendRightWaits++;
    if (wrapWait)
      nAppendWrapWaits++;
    if (activeWait)
      nAppendActiveWaits++;
    LOGASSERT_TEXT(sectorSize - curOffset >= LOG_RECORD_HEADER_LEN,
                   "spaceLeftInSector >= (int) sizeof(LogRecordHeader)");

    int written = 0;
    if (!skipLogWrites.goesOffStanding())
    {
      uint16_t hdr = HostToBe16(static_cast<uint16_t>((compKind << 12) | index));
      err = appendField(&hdr, 2, lsn, &written);
      int daSize = sgP->getDiskAddrSize();
      va_list ap;
      va_start(ap, fmtP);
      for (const char *p = fmtP; *p != '\0' && err == E_OK; p++)
      {
        char field[2 + 2 * 12 + 128];
        int fieldLen = 0;
        const void *srcP = field;
        switch (*p)
        {
          case '2':
          {
            int16_t v = static_cast<int16_t>(va_arg(ap, int));
            memcpy(field, &v, 2);
            fieldLen = 2;
            break;
          }
          case '4':
          {
            int32_t v = va_arg(ap, int);
            memcpy(field, &v, 4);
            fieldLen = 4;
            break;
          }
          case 'g':
          {
            uint32_t v = va_arg(ap, unsigned int);
            memcpy(field, &v, 4);
            fieldLen = 4;
            break;
          }
          case '8':
          {
            int64_t v = va_arg(ap, long long);
            memcpy(field, &v, 8);
            fieldLen = 8;
            break;
          }
          case 'd':
          {
            const DiskAddr96 *daP = va_arg(ap, const DiskAddr96 *);
            if (daSize == 6)
            {
              DiskAddr48 n;
              n = *daP;
              memcpy(field, &n, 6);
              fieldLen = 6;
            }
            else
            {
              memcpy(field, daP, 12);
              fieldLen = 12;
            }
            break;
          }
          case 'i':
          {
            srcP = va_arg(ap, const char *);
            fieldLen = Inode::getHeaderLen(sgP);
            break;
          }
          case 'r':
          {
            const RepDiskAddr *rP = va_arg(ap, const RepDiskAddr *);
            fieldLen = rP->exportDA(field, static_cast<int>(sizeof field), daSize);
            LOGASSERT_TEXT(fieldLen > 0, "fieldLen > 0");
            break;
          }
          case 'v':
          {
            int len = va_arg(ap, int);
            const char *dataP = va_arg(ap, const char *);
            LOGASSERT_TEXT(len >= 0 && len <= 0xFFFF, "len >= 0 && len <= 0xFFFF");
            uint16_t l16 = static_cast<uint16_t>(len);
            err = appendField(&l16, 2, lsn, &written);
            if (err == E_OK && len > 0)
              err = appendField(dataP, len, lsn, &written);
            if (err == E_OK && (len & 1) != 0)
            {
              char pad[2] = {0, 0};
              err = appendField(pad, 1, lsn, &written);
            }
            fieldLen = 0;
            break;
          }
          default:
            LOGASSERT_TEXT(false, "\"invalid\" == \"log format character\"");
        }
        LOGASSERT_TEXT((fieldLen & 0x1) == 0, "(fieldLen & 0x1) == 0");
        if (err == E_OK && fieldLen > 0)
          err = appendField(srcP, fieldLen, lsn, &written);
      }
      va_end(ap);
      LOGASSERT_TEXT(written <= maxLen, "recLen <= maxLen");
    }
    if (err == E_OK)
    {
      if (curOffset == sectorSize)
        err = advanceToNextWriteSector();
    }
    if (err == E_OK)
    {
      lastRecLsn = lsn;
      afterLastRecLsn = static_cast<int64_t>(curSectorHdrP->sectorLsn.get()) + curOffset;
      if (doneRecord)
        lastDoneLsn = lastRecLsn;
      if (useReservation)
      {
        nBytesReserved -= maxLen;
        LOGASSERT_TEXT(nBytesReserved >= 0, "nBytesReserved >= 0");
      }
      if (!disableLogWrap.goesOffStanding())
      {
        nBytesFree -= written;
        LOGASSERT_TEXT(nBytesFree >= 0, "nBytesFree >= 0");
        if (nReservesInProgress > 0)
          writeWaitCond.broadcast(E_OK);
        if (forceAfterAppend.goesOffStanding())
          err = forceHaveLock(lastRecLsn);
        if (err == E_OK && !skipEarlyLogWrap.goesOffStanding() && nBytesFree < wrapDelta && !logWrapActive &&
            !backgroundLogWrapStarted)
        {
          backgroundLogWrapStarted = true;
          sgP->SGRaiseException(SG_EXCEPTION_LOG_ALMOST_FULL);
        }
      }
    }
  }

  if (haveRight && (compKind == SingleLogRec || compKind == EndCompoundRec || err != E_OK))
    releaseAppendRight(this);
  mutex.release();
  if (err != E_OK)
    lsn = 0;
  *thisLsnP = lsn;
  if (err != E_OK && err != E_WOULDWRAP && err != E_PANIC)
  {
    sgP->SGPanic(__FILE__, __LINE__, err, REASON_LOG_IO_FAILED, 0);
    err = E_PANIC;
  }
  return err;
}

Errno LogFile::appendField(const void *bytesP, int len, int64_t recLsn, int *writtenP)
{
  const char *src = static_cast<const char *>(bytesP);
  while (len > 0)
  {
    // A buffer whose write failed stays in error: the file system has
    // panicked and the record cannot be placed.
    if (curDescP->bufState == LogBufDesc::error)
      return E_PANIC;
    LOGASSERT_TEXT(curDescP->bufState == LogBufDesc::active, "curDescP->bufState == LogBufDesc::active");
    if (curOffset == sectorSize)
    {
      Errno err = advanceToNextWriteSector();
      if (err != E_OK)
        return err;
    }
    if (curSector == 0 && recLsn < curDescP->lowDataLsn)
      curDescP->lowDataLsn = recLsn;
    int n = sectorSize - curOffset;
    if (n > len)
      n = len;
    memcpy(curPos, src, static_cast<size_t>(n));
    curOffset += n;
    curPos += n;
    src += n;
    len -= n;
    *writtenP += n;
  }
  return E_OK;
}

Errno LogFile::advanceToNextWriteSector()
{
  curSectorHdrP->validLen.set(static_cast<uint16_t>(sectorSize - sizeof(LogSectorHeader)));
  int64_t nextSectorLsn = static_cast<int64_t>(curSectorHdrP->sectorLsn.get()) + sectorSize;
  if (curSector + 1 < curDescP->nSectors)
    curSector++;
  else
  {
    curDescP->bufState = LogBufDesc::full;
    startBufferWrite(curBufferIndex, curDescP);
    Errno err = advanceToNextWriteBuffer();
    if (err != E_OK)
      return err;
    LOGASSERT_TEXT(curDescP->lowLsn == nextSectorLsn, "curDescP->lowLsn == nextSectorLsn");
  }
  curSectorHdrP = sectorOf(curDescP, curSector);
  curPos = reinterpret_cast<char *>(curSectorHdrP);
  curSectorHdrP->sectorLsn.set(static_cast<uint64_t>(nextSectorLsn));
  curSectorHdrP->firstRecOffset.set(0);
  curSectorHdrP->validLen.set(0);
  curSectorHdrP->reserved.set(0);
  curOffset = sizeof(LogSectorHeader);
  curPos += curOffset;
  return E_OK;
}

void LogFile::nextExtentAfter(LogBufDesc *fromP, LogBufDesc *toP) const
{
  int left = fromP->extentP->nSectors - fromP->extentOffset - fromP->nSectors;
  LOGASSERT_TEXT(left >= 0, "sectorsLeftInCurExtent >= 0");
  if (left > 0)
  {
    toP->extentNum = fromP->extentNum;
    toP->extentP = fromP->extentP;
    toP->extentOffset = fromP->extentOffset + fromP->nSectors;
    toP->nSectors = left < sectorsPerBuffer ? left : sectorsPerBuffer;
    return;
  }
  int e = fromP->extentNum;
  do
    e = (e + 1) % nExtents;
  while (extentTab[e].nSectors == 0);
  toP->extentNum = e;
  toP->extentP = &extentTab[e];
  toP->extentOffset = 0;
  toP->nSectors = extentTab[e].nSectors < sectorsPerBuffer ? extentTab[e].nSectors : sectorsPerBuffer;
}

Errno LogFile::advanceToNextWriteBuffer()
{
  int next = (curBufferIndex + 1) % nBuffers;
  LogBufDesc *nextP = &bdesc[next];
  bool waited = false;
  while (nextP->bufState != LogBufDesc::unused && nextP->bufState != LogBufDesc::error)
  {
    waited = true;
    (void)bufferStateCondVar.wait(WaitBufferUnused, "wait for LogFile buffer unused");
  }
  if (curDescP->bufState == LogBufDesc::error)
    return E_PANIC;
  nextP->lowLsn = curDescP->lowLsn + static_cast<int64_t>(curDescP->nSectors) * sectorSize;
  nextP->lowDataLsn = maxLsn;
  nextExtentAfter(curDescP, nextP);
  nextP->partialSec = nextP->forced = nextP->rewritesForcedSector = false;
  curDescP = nextP;
  curBufferIndex = next;
  curSector = 0;
  if (waited)
    nAppendIOWaits++;
  if (nextP->bufState == LogBufDesc::error)
    return E_PANIC;
  nextP->bufState = LogBufDesc::active;
  return E_OK;
}

void LogFile::startBufferWrite(int index, LogBufDesc *descP)
{
  LOGASSERT_TEXT(descP->bufState == LogBufDesc::full, "descP->bufState == LogBufDesc::full");
  if (!writebehindActive)
  {
    firstWritebehindBufferIndex = index;
    writebehindActive = true;
    sgP->SGRaiseException(SG_EXCEPTION_LOG_BUFFER_FULL);
  }
}

void LogFile::writebehind()
{
  mutex.acquire();
  // A stopping daemon gives up contended mutexes instead of waiting: the
  // write-behind then has nothing to do (the log is replayed at restart).
  if (daemonShuttingDown() && !mutex.isLockedByCaller())
    return;
  writebehindInternal();
  mutex.release();
}

void StripeGroup::handleLogBufferFull()
{
  LogFile *lfP = logFileP.get();
  if (lfP != nullptr)
    lfP->writebehind();
}

void LogFile::writebehindInternal()
{
  LOGASSERT_TEXT(mutex.isLockedByCaller(), "mutex.isLockedByCaller()");
  if (!writebehindActive)
    return;
  int i = firstWritebehindBufferIndex;
  while (bdesc[i].bufState == LogBufDesc::full)
  {
    LogBufDesc *d = &bdesc[i];
    d->bufState = LogBufDesc::writing;
    while (migrateInProgress)
      (void)migrateCond.wait(WaitMigrateWrite, "wait for migrate in progress before write");
    LOGASSERT_TEXT(!writebehindLogIOInProgress, "!writebehindLogIOInProgress");
    writebehindLogIOInProgress = true;
    BufferWrite w;
    w.bufP = d->bufP;
    w.target = d->extentP->addr;
    w.target.incSectorAddress(d->extentOffset);
    w.slot = partialAddr[whichPartial];
    w.nSectors = d->nSectors;
    w.partial = d->partialSec;
    w.behind = !d->forced && !d->rewritesForcedSector && !w.partial;
    mutex.release();
    if (ioSizeHistogram != nullptr && w.nSectors <= ioSizeHistogramMax)
      ioSizeHistogram[w.nSectors]++;
    Errno err = writeBuffer(&w);
    if (afterLogBufferWrite.goesOffStanding())
      afterLogBufferWrite.abort(__FILE__, __LINE__);
    mutex.acquire();
    // A replica skipped on an unavailable disk leaves the log; the write
    // counts as done on the replicas that remain.
    if (err == E_DISK_UNAVAIL && handleIOError(-1, err, errLogWrite) == E_OK)
      err = E_OK;
    writebehindLogIOInProgress = false;
    noLogIOInProgressCond.broadcast(E_OK);
    if (err != E_OK)
    {
      d->bufState = LogBufDesc::error;
      sgP->SGPanic(__FILE__, __LINE__, err, REASON_LOG_IO_FAILED, 0);
      bufferStateCondVar.broadcast(E_OK);
      break;
    }
    noteBufferWritten(d, w);
    d->bufState = LogBufDesc::unused;
    if (w.partial)
    {
      whichPartial = 1 - whichPartial;
      d->partialSec = false;
    }
    bufferStateCondVar.broadcast(E_OK);
    i = (i + 1) % nBuffers;
  }
  writebehindActive = false;
}

int64_t LogFile::getLastLsn()
{
  mutex.acquire();
  LOGASSERT_TEXT(state == lfOpenForAppend, "state == lfOpenForAppend");
  int64_t v = lastRecLsn;
  mutex.release();
  return v;
}

int64_t LogFile::getLastDoneLsn()
{
  mutex.acquire();
  LOGASSERT_TEXT(state == lfOpenForAppend, "state == lfOpenForAppend");
  int64_t v = lastDoneLsn;
  mutex.release();
  return v;
}

int64_t LogFile::getNextLsn()
{
  mutex.acquire();
  LOGASSERT_TEXT(state == lfOpenForAppend, "state == lfOpenForAppend");
  int64_t v = afterLastRecLsn;
  mutex.release();
  return v;
}

int64_t LogFile::getForceLsn()
{
  mutex.acquire();
  LOGASSERT_TEXT(state == lfOpenForAppend, "state == lfOpenForAppend");
  int64_t v = highestForceLsn;
  mutex.release();
  return v;
}
