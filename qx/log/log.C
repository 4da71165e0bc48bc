// The log object, its list, the registry of record types, the log file
// descriptor's I/O and the layout arithmetic of a new log file.
#include "qx/classes/basic/SectorSize.h"
#include "qx/log/LogCodes.h"
#include "qx/log/LogFile.h"

#include <stdlib.h>
#include <string.h>

#include "qx/classes/basic/Checksum.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/log/UpdateLogger.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const MutexName LogFileClassMutexName = 48;     // "LogFile class"
const MutexName LogFileInstanceMutexName = 49;  // "LogFile instance"
const CondvarName LogWriteCondName = 33;        // "Log write"
const CondvarName LogBufferStateCondName = 34;  // "LogFile buffer state"
const CondvarName LogIOInactiveCondName = 35;   // "Physical log IO inactive"
const CondvarName LogNotFullCondName = 36;      // "Log not full"
const CondvarName LogMigrateCondName = 38;      // "Log migrate"

const int LogAlmostFullThread = 190;  // "SG Exception LogAlmostFull"
const int LogBufferFullThread = 191;  // "SG Exception LogBufferFull"

void logAlmostFullHandler(StripeGroup *sgP)
{
  sgP->handleLogAlmostFull();
}

void logBufferFullHandler(StripeGroup *sgP)
{
  sgP->handleLogBufferFull();
}

}  // namespace

LogConfig::TypeDesc LogConfig::typeDesc[MAX_LOG_RECORD_TYPE + 1];
LogFile *LogFile::listHeadP = nullptr;
StaticThMutex LogFile::classMutex;
int LogFile::ForceCountDetail[LogFile::nForceCountDetail];

// ---- The registry

void LogConfig::classInit()
{
  for (int i = 0; i <= MAX_LOG_RECORD_TYPE; i++)
  {
    // The format strings of an earlier start are not reachable any more.
    typeDesc[i] = TypeDesc{};
  }
  LogFile::classInit();
  UpdateLogger::classInit();
  StripeGroup::registerExceptionHandler(SG_EXCEPTION_LOG_ALMOST_FULL, LogAlmostFullThread, logAlmostFullHandler);
  StripeGroup::registerExceptionHandler(SG_EXCEPTION_LOG_BUFFER_FULL, LogBufferFullThread, logBufferFullHandler);
}

Errno LogConfig::registerLogRecordFormat(LogRecordType index, const char *fmtP, LogRecoverRtn rtnP, int flags)
{
  classMutex().acquire();
  LOGASSERT_TEXT(index >= 1 && index <= MAX_LOG_RECORD_TYPE, "index >= 1 && index <= MAX_LOG_RECORD_TYPE");
  TypeDesc &t = typeDesc[index];
  LOGASSERT_TEXT(t.fmtP == nullptr || strcmp(t.fmtP, fmtP) == 0,
                 "typeDesc[index].fmtP == NULL || strcmp(typeDesc[index].fmtP, fmtP) == 0");
  LOGASSERT_TEXT((flags & ~(LRF_RES_REQUIRED | LRF_NON_BLOCKING | LRF_COMPOUND)) == 0,
                 "(flags & ~(LRF_RES_REQUIRED | LRF_NON_BLOCKING | LRF_COMPOUND)) == 0");
  LOGASSERT_TEXT((flags & LRF_RES_REQUIRED) || !(flags & LRF_COMPOUND),
                 "(flags & LRF_RES_REQUIRED) || !(flags & LRF_COMPOUND)");
  LOGASSERT_TEXT(!(flags & LRF_RES_REQUIRED) || !(flags & LRF_NON_BLOCKING),
                 "!(flags & LRF_RES_REQUIRED) || !(flags & LRF_NON_BLOCKING)");
  if (t.fmtP != nullptr)
  {
    classMutex().release();
    return E_OK;
  }
  int fixedLen = LOG_RECORD_HEADER_LEN;
  bool hasVar = false;
  for (const char *p = fmtP; *p != '\0'; p++)
  {
    switch (*p)
    {
      case '2':
        fixedLen += 2;
        break;
      case '4':
      case 'g':
        fixedLen += 4;
        break;
      case '8':
        fixedLen += 8;
        break;
      case 'd':
        fixedLen += 12;
        break;
      case 'i':
        fixedLen += 128;
        break;
      case 'r':
        fixedLen += 26;
        break;
      case 'v':
        fixedLen += 2;
        hasVar = true;
        break;
      default:
        LOGASSERT_TEXT(false, "!\"Unrecognized LogRecordFormat\"");
    }
  }
  char *copyP = strdup(fmtP);
  if (copyP == nullptr)
  {
    classMutex().release();
    return E_NOMEM;
  }
  t.fmtP = copyP;
  t.recoverRtnP = rtnP;
  t.resRequired = (flags & LRF_RES_REQUIRED) != 0;
  t.nonBlocking = (flags & LRF_NON_BLOCKING) != 0;
  t.compound = (flags & LRF_COMPOUND) != 0;
  t.doneFlag = false;
  t.fixedLen = fixedLen;
  t.hasVarField = hasVar;
  classMutex().release();
  return E_OK;
}

StaticThMutex &LogConfig::classMutex()
{
  return LogFile::classMutex;
}

// ---- The object

void *LogFile::operator new(size_t n) noexcept
{
  return sgSharedAlloc(n);
}

void LogFile::operator delete(void *p)
{
  sgSharedFree(p);
}

void LogFile::classInit()
{
  classMutex.init(LogFileClassMutexName);
  listHeadP = nullptr;
  resetGlobalStats();
}

LogFile::LogFile()
  : mutex(LogFileInstanceMutexName),
    writeWaitCond(&mutex, LogWriteCondName),
    bufferStateCondVar(&mutex, LogBufferStateCondName),
    noLogIOInProgressCond(&mutex, LogIOInactiveCondName),
    migrateCond(&mutex, LogMigrateCondName),
    logNotFullCond(&mutex, LogNotFullCondName)
{
  nextLogFileP = prevLogFileP = nullptr;
  sgP = nullptr;
  state = lfNone;
  appendOrReserveInProgress = false;
  nAppendsInProgress = nReservesInProgress = 0;
  sectorSize = 0;
  nExtents = 0;
  extentTab = nullptr;
  for (auto &d : bdesc)
  {
    memset(static_cast<void *>(&d), 0, sizeof d);
    d.bufState = LogBufDesc::invalid;
  }
  nBuffers = sectorsPerBuffer = 0;
  curBufferIndex = 0;
  curDescP = nullptr;
  curSector = 0;
  curSectorHdrP = nullptr;
  curOffset = 0;
  curPos = nullptr;
  whichPartial = whichDesc = 0;
  nReplicas = 0;
  logGroupInconsistent = false;
  inodeAddr.setNULL();
  lfd0Addr.setNULL();
  partialAddr[0].setNULL();
  partialAddr[1].setNULL();
  replicaDataSectors[0] = replicaDataSectors[1] = 0;
  wrapbufP = migBufferP = lfdBufferP = nullptr;
  memset(static_cast<void *>(&descriptor), 0, sizeof descriptor);
  loggedUpdatesHeadP = loggedUpdatesTailP = nullptr;
  nLoggedUpdates = 0;
  writebehindActive = false;
  firstWritebehindBufferIndex = 0;
  setTailInProgress = writebehindLogIOInProgress = false;
  migrateStarted = migrateInProgress = false;
  lastRecLsn = afterLastRecLsn = lastSectorRecLsn = lastDoneLsn = highestForceLsn = 0;
  behindLowLsn = behindEndLsn = 0;
  nBehindReplicas = 0;
  for (int r = 0; r < RepDiskAddr::MAX_REPLICAS; r++)
  {
    behindScheds[r] = nullptr;
    behindUpTo[r] = 0;
  }
  nBytesFree = nBytesReserved = 0;
  logWrapActive = false;
  logWrapNewTailLsn = 0;
  logWrapNeeded = backgroundLogWrapStarted = false;
  wrapDelta = 0;
  nRecordsSpooled = 0;
  statsStartLsn = 0;
  ioSizeHistogramMax = 0;
  ioSizeHistogram = nullptr;
  nAppendIOWaits = nAppendRightWaits = nAppendWrapWaits = nAppendActiveWaits = 0;
  nForceCalls = nForceWaitIO = nForceStartIO = 0;
  nLogWrapWaiters = nLogWrapThread = nLogWrapSync = nLogWrapSyncTimeout = nLogWrapNeeded = 0;
  cmpDescP = nullptr;
  readEof = false;

  classMutex.acquire();
  nextLogFileP = listHeadP;
  if (listHeadP != nullptr)
    listHeadP->prevLogFileP = this;
  listHeadP = this;
  classMutex.release();
}

LogFile::~LogFile()
{
  // A helper still finishing its pass on this log holds no use of it.
  LWH.waitNotHelping(this);
  mutex.acquire();
  classMutex.acquire();
  if (prevLogFileP != nullptr)
    prevLogFileP->nextLogFileP = nextLogFileP;
  else if (listHeadP == this)
    listHeadP = nextLogFileP;
  if (nextLogFileP != nullptr)
    nextLogFileP->prevLogFileP = prevLogFileP;
  nextLogFileP = prevLogFileP = nullptr;
  classMutex.release();
  LOGASSERT_TEXT(writeWaitCond.waitCount == 0, "!writeWaitCond.hasWaiters()");
  LOGASSERT_TEXT(bufferStateCondVar.waitCount == 0, "!bufferStateCondVar.hasWaiters()");
  LOGASSERT_TEXT(noLogIOInProgressCond.waitCount == 0, "!noLogIOInProgressCond.hasWaiters()");
  LOGASSERT_TEXT(!logWrapActive, "!logWrapActive");
  LOGASSERT_TEXT(!migrateStarted, "!migrateStarted");
  LOGASSERT_TEXT(!migrateInProgress, "!migrateInProgress");
  free(extentTab);
  extentTab = nullptr;
  for (auto &d : bdesc)
  {
    delete d.bufP;
    d.bufP = nullptr;
  }
  delete migBufferP;
  delete wrapbufP;
  delete lfdBufferP;
  free(ioSizeHistogram);
  mutex.release();
}

// ---- Descriptor I/O

int LogFile::sgSectorSize(const StripeGroup *sgP)
{
  return sectorSizeOrDefault(sgP->sgDesc.sectorSize);
}

bool logDescChecksumOK(const char *sectorP, int sectorSize)
{
  const uint32_t stored = LoadBe32(sectorP + LOG_DESC_CHECKSUM_OFFSET);
  return stored == NoChecksumWord || stored == CalcChecksum(sectorP, sectorSize, LOG_DESC_CHECKSUM_OFFSET);
}

void sealLogDesc(char *sectorP, int sectorSize)
{
  StoreBe32(sectorP + LOG_DESC_CHECKSUM_OFFSET, CalcChecksum(sectorP, sectorSize, LOG_DESC_CHECKSUM_OFFSET));
}

Errno LogFile::readLogFileDescriptor(int replica, int copy, LogFileDescriptor *outP)
{
  DiskAddr96 da = lfd0Addr.extract(replica);
  da.setSector(da.getSector() + static_cast<uint64_t>(copy));
  Errno err = sgP->readDA(da, 1, lfdBufferP, 0);
  if (err != E_OK)
    return err;
  const char *p = reinterpret_cast<const char *>(dataOf(lfdBufferP));
  if (!logDescChecksumOK(p, sectorSize))
    return E_INVAL;
  memcpy(static_cast<void *>(outP), p, sizeof *outP);
  return E_OK;
}

Errno LogFile::writeLogFileDescriptor(const LogFileDescriptor *descP, int replica, int copy)
{
  char *p = dataOf(lfdBufferP);
  memset(p, 0, static_cast<size_t>(sectorSize));
  memcpy(p, static_cast<const void *>(descP), sizeof *descP);
  sealLogDesc(p, sectorSize);
  DiskAddr96 da = lfd0Addr.extract(replica);
  da.setSector(da.getSector() + static_cast<uint64_t>(copy));
  return sgP->writeDA(da, 1, lfdBufferP, 0);
}

// ---- Layout

int LogFile::calcLogHeaderSize(const StripeGroup *sgP)
{
  return sgP->sgDesc.inodeSize + 4 * sgSectorSize(sgP);
}

Errno LogFile::layoutLogFile(const StripeGroup *sgP, int64_t requestedBytes, int *nBlocksP, int64_t *dataBytesP)
{
  int s = sgSectorSize(sgP);
  int b = sgP->sgDesc.fullBlockSize;
  int h = calcLogHeaderSize(sgP);
  if (b < h)
  {
    *nBlocksP = 0;
    *dataBytesP = -h;
    return 59;
  }
  int64_t r = (requestedBytes + s - 1) / s;
  int64_t p = b / s;
  int64_t needed = (r + h / s + p - 1) / p;
  int64_t slots = sgP->sgDesc.getDiskAddrsPerInode();
  int64_t n = needed < slots ? needed : slots;
  *nBlocksP = static_cast<int>(n);
  *dataBytesP = n * p * s - h;
  return E_OK;
}

int64_t LogFile::getLogSize() const
{
  int s = sectorSize != 0 ? sectorSize : (sgP != nullptr ? sgSectorSize(sgP) : DefaultSectorSize);
  return static_cast<int64_t>(descriptor.nLogDataSectorsInUse.get()) * s;
}

int LogFile::ringIndexOf(int64_t sectorLsn) const
{
  int64_t n = descriptor.nLogDataSectorsInUse.get();
  // Whole sectors from the tail's sector: the tail may lie inside its
  // sector (a wrap moves it to the end of the last record).
  int64_t steps = sectorLsn / sectorSize - static_cast<int64_t>(descriptor.tailLsn.get()) / sectorSize;
  int64_t idx = (static_cast<int64_t>(descriptor.tailSectorOffset.get()) + steps) % n;
  if (idx < 0)
    idx += n;
  return static_cast<int>(idx);
}

bool LogFile::locateRingIndex(int ringIndex, int *extentP, int *offsetP) const
{
  int left = ringIndex;
  for (int i = 0; i < nExtents; i++)
  {
    if (left < extentTab[i].nSectors)
    {
      *extentP = i;
      *offsetP = left;
      return true;
    }
    left -= extentTab[i].nSectors;
  }
  return false;
}

char *LogFile::bufData(const LogBufDesc *d) const
{
  return dataOf(d->bufP);
}

LogSectorHeader *LogFile::sectorOf(const LogBufDesc *d, int sector) const
{
  return reinterpret_cast<LogSectorHeader *>(bufData(d) + static_cast<size_t>(sector) * sectorSize);
}
