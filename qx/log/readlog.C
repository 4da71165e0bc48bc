// Reading a log for replay: records by their type's format, sectors and
// buffers in ring order from the tail, the end of the log where the
// sectors stop following each other (or where the shortest replica ends),
// and marking a log available once it needs no replay.
//
// The log is disk data written by another node, perhaps cut by its
// failure or damaged since: every header field is checked before it is
// used, a sector that cannot be right ends the log with a structure-error
// entry, and a record that cannot be right is refused with E_VALIDATE.
#include <stdarg.h>
#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/disk/fserrlog.h"
#include "qx/fs/format/Inode.h"
#include "qx/log/LogCodes.h"
#include "qx/log/LogFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"

namespace {

uint16_t convert16(uint16_t v, bool other)
{
  return other ? ByteSwap16(v) : v;
}

}  // namespace

void LogFile::reportDamage(const char *what, const LogBufDesc *d, int sector)
{
  DiskAddr96 da = d->extentP->addr.extract(0);
  da.setSector(da.getSector() + static_cast<uint64_t>(d->extentOffset + sector));
  const char *p = reinterpret_cast<const char *>(sectorOf(d, sector));
  LogFSError(FSErrValidate, sgP->getFullName(), "2 d2 r v", 0, &da, 1, &d->extentP->addr, p,
             static_cast<int>(sizeof(LogSectorHeader)));
  (void)what;
}

Errno LogFile::getNextRecordKindAndType(int *kindP, LogRecordType *typeP, int64_t *lsnP, int *eofP)
{
  LOGASSERT_TEXT(state == lfRecovering, "state == lfRecovering");
  *eofP = 0;
  *lsnP = static_cast<int64_t>(curSectorHdrP->sectorLsn.get()) + curOffset;
  unsigned char hdr[2];
  Errno err = getNextBytes(2, hdr, eofP);
  if (err != E_OK || *eofP)
    return err;
  uint16_t h = LoadBe16(hdr);
  *kindP = h >> 12;
  *typeP = h & 0xFFF;
  return E_OK;
}

Errno LogByteReader(void *ctx, unsigned *statusP, int n, void *dest)
{
  int eof = 0;
  Errno err = static_cast<LogFile *>(ctx)->getNextBytes(n, dest, &eof);
  if (eof)
    *statusP = 1;
  return err;
}

Errno LogFile::getNextRecord(LogRecordType index, int *eofP, const char *fmtP, ...)
{
  LOGASSERT_TEXT(state == lfRecovering, "state == lfRecovering");
  LOGASSERT_TEXT(index >= 1, "index >= 1");
  LOGASSERT_TEXT(index <= MAX_LOG_RECORD_TYPE && LogConfig::typeDesc[index].fmtP != nullptr,
                 "LogConfig::typeDesc[index].fmtP != NULL");
  LOGASSERT_TEXT(strcmp(fmtP, LogConfig::typeDesc[index].fmtP) == 0,
                 "strcmp(fmtP, LogConfig::typeDesc[index].fmtP) == 0");
  bool other = writerIsLittleEndian() != !HostIsBigEndian;
  int daSize = sgP->getDiskAddrSize();
  int recLen = 0;
  Errno err = E_OK;
  *eofP = 0;
  va_list ap;
  va_start(ap, fmtP);
  for (const char *p = fmtP; *p != '\0'; p++)
  {
    int fieldLen = 0;
    switch (*p)
    {
      case '2':
      {
        uint16_t v = 0;
        err = getNextBytes(2, &v, eofP);
        v = convert16(v, other);
        memcpy(va_arg(ap, int16_t *), &v, 2);
        fieldLen = 2;
        break;
      }
      case '4':
      {
        uint32_t v = 0;
        err = getNextBytes(4, &v, eofP);
        if (other)
          v = ByteSwap32(v);
        memcpy(va_arg(ap, int32_t *), &v, 4);
        fieldLen = 4;
        break;
      }
      case '8':
      {
        uint64_t v = 0;
        err = getNextBytes(8, &v, eofP);
        if (other)
          v = ByteSwap64(v);
        memcpy(va_arg(ap, int64_t *), &v, 8);
        fieldLen = 8;
        break;
      }
      case 'g':
        err = getNextBytes(4, va_arg(ap, void *), eofP);
        fieldLen = 4;
        break;
      case 'd':
      {
        DiskAddr96 *daP = va_arg(ap, DiskAddr96 *);
        if (daSize == 12)
          err = getNextBytes(12, daP, eofP);
        else
        {
          DiskAddr48 n;
          err = getNextBytes(6, &n, eofP);
          *daP = n;
        }
        fieldLen = daSize;
        break;
      }
      case 'i':
        fieldLen = Inode::getHeaderLen(sgP);
        err = getNextBytes(fieldLen, va_arg(ap, void *), eofP);
        break;
      case 'r':
      {
        RepDiskAddr *rP = va_arg(ap, RepDiskAddr *);
        unsigned status = 0;
        err = rP->importDA(this, &status, LogByteReader, &fieldLen, daSize, other ? 1 : 0);
        if (status != 0)
          *eofP = 1;
        break;
      }
      case 'v':
      {
        uint16_t *lenP = va_arg(ap, uint16_t *);
        char *bufP = va_arg(ap, char *);
        int bufSize = va_arg(ap, int);
        uint16_t len = 0;
        err = getNextBytes(2, &len, eofP);
        if (err != E_OK || *eofP)
          break;
        len = convert16(len, other);
        *lenP = len;
        if (len > bufSize || recLen + 2 + len > MAX_LOG_RECORD_BYTES)
        {
          // Longer than the caller can take or than any record: damage.
          LogFSError(FSErrValidate, sgP->getFullName(), "2 d2 r v", 0, &curDescP->extentP->addr.da[0], 1,
                     &curDescP->extentP->addr, curSectorHdrP, static_cast<int>(sizeof(LogSectorHeader)));
          err = E_VALIDATE;
          break;
        }
        if (len > 0)
          err = getNextBytes(len, bufP, eofP);
        fieldLen = 2 + len + (len & 1);
        break;
      }
      default:
        LOGASSERT_TEXT(false, "\"invalid\" == \"log format character\"");
    }
    if (*eofP)
      break;
    if (err != E_OK)
    {
      *eofP = 1;
      break;
    }
    LOGASSERT_TEXT((fieldLen & 0x1) == 0, "(fieldLen & 0x1) == 0");
    recLen += fieldLen;
    if (recLen > MAX_LOG_RECORD_BYTES)
    {
      err = E_VALIDATE;
      *eofP = 1;
      break;
    }
  }
  va_end(ap);
  return err;
}

Errno LogFile::getNextBytes(int count, void *destP, int *eofP)
{
  char *dst = static_cast<char *>(destP);
  while (count > 0)
  {
    int end = static_cast<int>(sizeof(LogSectorHeader)) + curSectorHdrP->validLen.get();
    if (curOffset >= end)
    {
      Errno err = advanceToNextReadSector(eofP);
      if (err != E_OK || *eofP)
        return err;
      continue;
    }
    int n = end - curOffset;
    if (n > count)
      n = count;
    memcpy(dst, curPos, static_cast<size_t>(n));
    dst += n;
    count -= n;
    curOffset += n;
    curPos += n;
    if ((n & 1) != 0)
    {
      curOffset++;
      curPos++;
    }
  }
  return E_OK;
}

Errno LogFile::advanceToNextReadSector(int *eofP)
{
  int64_t nextSectorLsn = static_cast<int64_t>(curSectorHdrP->sectorLsn.get()) + sectorSize;
  if (curSector + 1 < curDescP->nSectors)
    curSector++;
  else
  {
    Errno err = advanceToNextReadBuffer(eofP);
    if (err != E_OK || *eofP)
      return err;
    LOGASSERT_TEXT(curDescP->lowLsn == nextSectorLsn, "curDescP->lowLsn == nextSectorLsn");
  }
  curSectorHdrP = sectorOf(curDescP, curSector);
  curPos = reinterpret_cast<char *>(curSectorHdrP);
  LOGASSERT_TEXT(static_cast<int64_t>(curSectorHdrP->sectorLsn.get()) == nextSectorLsn,
                 "curSectorHdrP->sectorLsn == nextSectorLsn");
  curOffset = sizeof(LogSectorHeader);
  curPos += curOffset;
  return E_OK;
}

Errno LogFile::advanceToNextReadBuffer(int *eofP)
{
  if (readEof)
  {
    *eofP = 1;
    return E_OK;
  }
  LogBufDesc *d = curDescP;
  LogBufDesc next = *d;
  d->lowLsn += static_cast<int64_t>(d->nSectors) * sectorSize;
  nextExtentAfter(&next, d);
  curSector = 0;
  Errno err = readBuffer();
  if (err != E_OK)
    return err;
  if (d->nSectors == 0)
  {
    *eofP = 1;
    readEof = true;
  }
  return E_OK;
}

Errno LogFile::readBuffer()
{
  LogBufDesc *d = curDescP;
  int first = -1;
  for (int i = 0; i < nReplicas; i++)
  {
    DiskAddr96 da = d->extentP->addr.extract(i);
    da.setSector(da.getSector() + static_cast<uint64_t>(d->extentOffset));
    Errno err = sgP->readDA(da, d->nSectors, d->bufP, 0);
    if (err == E_PANIC)
      return err;
    if (err == E_OK)
    {
      first = i;
      break;
    }
  }
  if (first < 0)
  {
    readEof = true;
    d->nSectors = 0;
    return E_IO;
  }
  const int hdrLen = static_cast<int>(sizeof(LogSectorHeader));
  for (int k = 0; k < d->nSectors; k++)
  {
    LogSectorHeader *h = sectorOf(d, k);
    int64_t expected = d->lowLsn + static_cast<int64_t>(k) * sectorSize;
    if (static_cast<int64_t>(h->sectorLsn.get()) != expected)
    {
      d->nSectors = k;
      readEof = true;
      break;
    }
    int vl = h->validLen.get();
    int fro = h->firstRecOffset.get();
    if (vl > sectorSize - hdrLen || (vl & 1) != 0 ||
        (fro != 0 && (fro < hdrLen || fro >= hdrLen + vl || (fro & 1) != 0)))
    {
      // The sector is in sequence but its lengths cannot be right.
      reportDamage("sector header", d, k);
      d->nSectors = k;
      readEof = true;
      break;
    }
    if (vl + hdrLen < sectorSize)
    {
      d->nSectors = k + 1;
      readEof = true;
      break;
    }
  }
  for (int j = first + 1; j < nReplicas && d->nSectors > 0; j++)
  {
    LogBufDesc *c = cmpDescP;
    DiskAddr96 da = d->extentP->addr.extract(j);
    da.setSector(da.getSector() + static_cast<uint64_t>(d->extentOffset));
    Errno err = sgP->readDA(da, d->nSectors, c->bufP, 0);
    if (err == E_PANIC)
      return err;
    if (err != E_OK)
      continue;
    for (int k = 0; k < d->nSectors; k++)
    {
      LogSectorHeader *h = sectorOf(d, k);
      LogSectorHeader *o = sectorOf(c, k);
      int64_t expected = d->lowLsn + static_cast<int64_t>(k) * sectorSize;
      if (static_cast<int64_t>(o->sectorLsn.get()) != expected)
      {
        d->nSectors = k;
        readEof = true;
        break;
      }
      if (o->validLen.get() < h->validLen.get())
      {
        d->nSectors = k + 1;
        h->validLen = o->validLen;
        // The first record offset must lie inside the shorter sector.
        if (h->firstRecOffset.get() >= hdrLen + o->validLen.get())
          h->firstRecOffset.set(0);
        readEof = true;
        break;
      }
    }
  }
  return E_OK;
}

Errno LogFile::markAvailable(LFState currentState)
{
  LOGASSERT_TEXT(state == currentState, "state == currentState");
  descriptor.lastUpdateTime.now();
  descriptor.status.set(logAvailable);
  for (int r = 0; r < nReplicas; r++)
    for (int copy = 0; copy < 2; copy++)
    {
      Errno err = writeLogFileDescriptor(&descriptor, r, copy);
      // A panicked file system wrote nothing: the log still needs replay.
      if (err == E_PANIC)
        return E_PANIC;
      if (err != E_OK)
      {
        DiskAddr96 da = lfd0Addr.extract(r);
        if (sgP->getDiskAvailability(da.getDiskNum() - 1) != DiskUnavailable)
          logGroupInconsistent = true;
      }
    }
  if (logGroupInconsistent)
  {
    Errno err =
      sgP->SGDissolveLogGroup(static_cast<int>(descriptor.lastLogGroupNum.get()), state == lfRecovering ? 1 : 0);
    if (err != E_OK)
    {
      sgP->SGPanic(__FILE__, __LINE__, err, REASON_LOG_IO_FAILED, 0);
      return E_PANIC;
    }
  }
  return E_OK;
}
