// The update logger: the write-ahead state of cached metadata blocks, the
// begin and done records of their writes, each log's list of loggers with
// logged but unwritten changes, the flush passes of a wrap and of a
// migration, and the replay of the begin and done records.
#include "qx/log/UpdateLogger.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BlockCheck.h"
#include "qx/fs/format/Inode.h"
#include "qx/log/LogFile.h"
#include "qx/log/LogRecovery.h"
#include "qx/log/LogWrapRun.h"
#include "qx/log/RecAddrCalls.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/daemonGlobals.h"

namespace {

const MutexName UpdateLoggerClassMutexName = 50;  // "UpdateLogger class"

const int WaitHoldCount = 25 * 1024 + 4;
const int WaitUpdateOrWrite = 25 * 1024 + 5;
const int WaitWrite = 25 * 1024 + 6;
const int WaitSpoolDone = 25 * 1024 + 7;
const int WaitDoneUpdate = 25 * 1024 + 8;
const int WaitLogWrapRtn = 25 * 1024 + 9;
const int WaitLLMigrate = 25 * 1024 + 10;

TriggerPoint beginWriteBeforeforce("beginWriteBeforeforce", "Kill daemon before force in beginWrite routine");
TriggerPoint beginWriteAfterforce("beginWriteAfterforce", "Kill daemon after force in beginWrite routine");
TriggerPoint doneUpdateBeforeSpool("doneUpdateBeforeSpool", "Kill daemon before spooling done log record");
TriggerPoint doneUpdateOnEWouldWrap("doneUpdateOnEWouldWrap", "Kill daemon when log wraps while spooling done record");
TriggerPoint flushForLogWrapBeforeforce("flushForLogWrapBeforeforce",
                                        "Kill daemon before force in flushForLogWrap routine");
TriggerPoint flushForLogWrapAfterforce("flushForLogWrapAfterforce",
                                       "Kill daemon after force in flushForLogWrap routine");

#define FIRE(t)                    \
  do                               \
  {                                \
    if ((t).goesOff())             \
      (t).abort(__FILE__, __LINE__); \
  } while (0)

// A wrap of the log for a record that found no space.
void wrapForSpace(LogFile *lfP)
{
  lfP->mutex.acquire();
  (void)lfP->wrapLogInternal(LogFile::wrapWaiter, 0);
  lfP->mutex.release();
}

int validReplicas(const RepDiskAddr *a)
{
  return a == nullptr || a->isBroken() ? 0 : a->nValidDiskAddrs;
}

void assertClassMutexHeld()
{
  LOGASSERT_TEXT(UpdateLogger::classMutex.isLockedByCaller() || daemonShuttingDown(),
                 "UpdateLogger::classMutex.isLockedByCaller()");
}

}  // namespace

StaticThMutex UpdateLogger::classMutex;
UpdateLogger *UpdateLogger::firstInListP = nullptr;
UpdateLoggerIterator *UpdateLogger::iteratorHeadP = nullptr;

const char *DiskBlockTypeName(int what)
{
  switch (what)
  {
    case UnknownBlock: return "UnknownBlock";
    case FileInodeBlock: return "FileInodeBlock";
    case LLInodeBlock: return "LLInodeBlock";
    case LLIndirectBlock: return "LLIndirectBlock";
    case FileDataBlock: return "FileDataBlock";
    case AllocSegmentBlock: return "AllocSegmentBlock";
    case InodeAllocSegmentBlock: return "InodeAllocSegmentBlock";
    case FileIndirectBlock: return "FileIndirectBlock";
    default: return "(unknown)";
  }
}

// ---- Construction, teardown and registration

UpdateLogger::UpdateLogger(UpdateLoggerFlushRtn flushRtnP, void *flushArgP, CondvarName condName)
    : cond(&classMutex, condName)
{
  lfP = nullptr;
  holdCount = 0;
  uintptr_t fa = reinterpret_cast<uintptr_t>(flushRtnP);
  LOGASSERT_TEXT(fa <= 0xFFFFFFFFu, "(UIntPtr)(flushRtnP) <= 0xFFFFFFFF");
  flushRtnWord = static_cast<uint32_t>(fa);
  flushArg = flushArgP;
  spoolDoneRecordPending = 0;
  forceBeforeFlush = 0;
  updateInProgress = 0;
  writeInProgress = 0;
  firstLsnSetByUpdate = 0;
  spoolDoneRecordInProgress = 0;
  beginAndDoneRecordsReserved = 0;
  writeWhat = UnknownBlock;
  writeRecAddrP = nullptr;
  writeRepDAP = nullptr;
  writeNSectors = 0;
  doneRepDAP = nullptr;
  firstUpdateLsn = 0;
  lastUpdateLsn = 0;
  doneLsn = 0;
  nextLoggedUpdateP = nullptr;
  prevLoggedUpdateP = nullptr;
  classMutex.acquire();
  prevInListP = nullptr;
  nextInListP = firstInListP;
  if (firstInListP != nullptr)
    firstInListP->prevInListP = this;
  firstInListP = this;
  classMutex.release();
}

UpdateLogger::~UpdateLogger()
{
  classMutex.acquire();
  while (holdCount != 0)
    (void)cond.wait(WaitHoldCount, "UpdateLogger::cleanup waiting for holdCount to go to zero");
  LOGASSERT_TEXT(spoolDoneRecordPending == 0, "spoolDoneRecordPending == 0");
  LOGASSERT_TEXT(!updateInProgress, "!updateInProgress");
  LOGASSERT_TEXT(!writeInProgress, "!writeInProgress");
  LOGASSERT_TEXT(!beginAndDoneRecordsReserved, "!beginAndDoneRecordsReserved");
  LOGASSERT_TEXT(!spoolDoneRecordInProgress, "!spoolDoneRecordInProgress");
  if (firstUpdateLsn != 0)
  {
    firstUpdateLsn = 0;
    removeFromLoggedUpdateList();
  }
  UpdateLogger *prev = prevInListP.get();
  UpdateLogger *next = nextInListP.get();
  if (prev != nullptr)
  {
    LOGASSERT_TEXT(prev->nextInListP.get() == this, "prevInListP->nextInListP == this");
    prev->nextInListP = next;
  }
  else
  {
    LOGASSERT_TEXT(firstInListP == this, "firstInListP == this");
    firstInListP = next;
  }
  if (next != nullptr)
  {
    LOGASSERT_TEXT(next->prevInListP.get() == this, "nextInListP->prevInListP == this");
    next->prevInListP = prev;
  }
  UpdateLoggerIterator::fix(this, next);
  classMutex.release();
}

void UpdateLogger::classInit()
{
  classMutex.init(UpdateLoggerClassMutexName);
  firstInListP = nullptr;
  iteratorHeadP = nullptr;
  struct Reg
  {
    int type;
    const char *fmt;
    LogRecoverRtn rtn;
    int flags;
  };
  static const Reg regs[] = {
    {BeginRepInodeWriteLogRec, "r24", RecoverReplicatedInodeOrLLIndBlock, LRF_NON_BLOCKING},
    {OldBeginWWInodeWriteLogRec, "r24", RecoverReplicatedInodeOrLLIndBlock, LRF_NON_BLOCKING},
    {BeginRepLLIndBlockWriteLogRec, "r2", RecoverReplicatedInodeOrLLIndBlock, LRF_NON_BLOCKING},
    {BeginRepDataWriteLogRec, "r24r2", RecoverReplicatedBlockAndInode, LRF_NON_BLOCKING},
    {BeginRepIndBlockWriteLogRec, "r24r2", RecoverReplicatedBlockAndInode, LRF_NON_BLOCKING},
    {UpdateDoneLogRec, "r", RecoverUpdateDone, 0},
    {AllocSegDoneLogRec, "r", RecoverUpdateDone, 0},
    {IAllocRegionDoneLogRec, "r", RecoverUpdateDone, 0},
    {OldBeginRepInodeWriteLogRec, "r2", RecoverReplicatedInodeOrLLIndBlock, LRF_NON_BLOCKING},
    {OldBeginRepDataWriteLogRec, "r2r2", RecoverReplicatedBlockAndInode, LRF_NON_BLOCKING},
  };
  for (const Reg &r : regs)
  {
    Errno err = LogConfig::registerLogRecordFormat(r.type, r.fmt, r.rtn, r.flags);
    LOGASSERT_TEXT(err == E_OK, "registerLogRecordFormat == 0");
  }
}

UpdateLoggerFlushRtn UpdateLogger::flushRtn() const
{
  return reinterpret_cast<UpdateLoggerFlushRtn>(static_cast<uintptr_t>(flushRtnWord));
}

void UpdateLogger::clearWriteTarget()
{
  writeWhat = UnknownBlock;
  writeRecAddrP = nullptr;
  writeRepDAP = nullptr;
  writeNSectors = 0;
  doneRepDAP = nullptr;
}

void UpdateLogger::cleanup(unsigned panicked)
{
  classMutex.acquire();
  while (holdCount != 0)
    (void)cond.wait(WaitHoldCount, "UpdateLogger::cleanup waiting for holdCount to go to zero");
  LOGASSERT_TEXT(spoolDoneRecordPending == 0, "spoolDoneRecordPending == 0");
  LOGASSERT_TEXT(!updateInProgress, "!updateInProgress");
  LOGASSERT_TEXT(!writeInProgress, "!writeInProgress");
  LOGASSERT_TEXT(!beginAndDoneRecordsReserved, "!beginAndDoneRecordsReserved");
  LOGASSERT_TEXT(!spoolDoneRecordInProgress, "!spoolDoneRecordInProgress");
  LogFile *logP = boundLog();
  bool isPanicked = panicked != 0 || (logP != nullptr && logP->sgP != nullptr && logP->sgP->isPanicked());
  if (firstUpdateLsn != 0)
  {
    LOGASSERT_TEXT(isPanicked, "isPanicked");
    firstUpdateLsn = 0;
    removeFromLoggedUpdateList();
  }
  LOGASSERT_TEXT(prevLoggedUpdateP.isNull(), "prevLoggedUpdateP == __null");
  LOGASSERT_TEXT(nextLoggedUpdateP.isNull(), "nextLoggedUpdateP == __null");
  LOGASSERT_TEXT(doneLsn >= lastUpdateLsn || panicked != 0, "doneLsn >= lastUpdateLsn || isPanicked");
  forceBeforeFlush = 0;
  firstLsnSetByUpdate = 0;
  lfP = nullptr;
  lastUpdateLsn = 0;
  doneLsn = 0;
  clearWriteTarget();
  classMutex.release();
}

// ---- The common start of updates and writes

Errno UpdateLogger::beginUpdateOrWrite(LogFile *curLfP, DiskBlockType what, LLCachedRecAddr *llRecAddrP,
                                       const RepDiskAddr *repDAP, int nSectors, unsigned noWait, unsigned mayLog)
{
  assertClassMutexHeld();
  LOGASSERT_TEXT(curLfP != nullptr, "curLfP != __null");
  if (lfP.isNull())
    lfP = curLfP;
  else
    LOGASSERT_TEXT(lfP.get() == curLfP, "lfP == NULL");
  const RepDiskAddr *addrP = nullptr;
  switch (what)
  {
    case FileInodeBlock:
    case AllocSegmentBlock:
    case InodeAllocSegmentBlock:
      LOGASSERT_TEXT(llRecAddrP != nullptr, "llRecAddrP != NULL");
      addrP = recAddrCalls.address(llRecAddrP);
      break;
    case LLInodeBlock:
    case LLIndirectBlock:
    case FileDataBlock:
    case FileIndirectBlock:
      LOGASSERT_TEXT(repDAP != nullptr, "repDAP != NULL");
      addrP = repDAP;
      break;
    default:
      logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, nullptr, "UpdateLogger::beginUpdateOrWrite: unexpected block type");
  }
  for (;;)
  {
    while (updateInProgress || writeInProgress ||
           (mayLog && spoolDoneRecordPending > 0 && validReplicas(addrP) > 1))
      (void)cond.wait(WaitUpdateOrWrite, "Waiting for UpdateLogger update/write/done to complete");
    if (mayLog && llRecAddrP != nullptr && recAddrCalls.isMigrating(llRecAddrP))
    {
      if (noWait)
        return E_STALE;
      classMutex.release();
      recAddrCalls.waitForMigrate(llRecAddrP);
      classMutex.acquire();
      continue;
    }
    break;
  }
  LOGASSERT_TEXT(!writeInProgress && !updateInProgress, "!writeInProgress && !updateInProgress");
  LOGASSERT_TEXT(lastUpdateLsn >= firstUpdateLsn, "lastUpdateLsn >= firstUpdateLsn");
  if (writeWhat != UnknownBlock)
  {
    LOGASSERT_TEXT(writeWhat == what, "writeWhat == what");
    LOGASSERT_TEXT(writeRepDAP.get() == repDAP, "writeRepDAP == repDAP");
    LOGASSERT_TEXT(writeRecAddrP.get() == llRecAddrP, "writeRecAddrP == llRecAddrP");
    LOGASSERT_TEXT(writeNSectors == nSectors, "writeNSectors == nSectors");
  }
  else
  {
    writeWhat = what;
    writeRepDAP = repDAP;
    writeRecAddrP = llRecAddrP;
    writeNSectors = nSectors;
  }
  doneRepDAP = addrP;
  return E_OK;
}

// ---- Updates

Errno UpdateLogger::beginUpdate(LogFile *curLfP, DiskBlockType what, LLCachedRecAddr *llRecAddrP,
                                const RepDiskAddr *repDAP, int nSectors, unsigned noWait)
{
  classMutex.acquire();
  Errno err = beginUpdateOrWrite(curLfP, what, llRecAddrP, repDAP, nSectors, noWait, 1);
  if (err == E_OK)
  {
    updateInProgress = 1;
    if (firstUpdateLsn == 0)
    {
      classMutex.release();
      int64_t next = curLfP->getNextLsn();
      classMutex.acquire();
      firstUpdateLsn = next;
      addToLoggedUpdateList();
      firstLsnSetByUpdate = 1;
    }
  }
  classMutex.release();
  return err;
}

void UpdateLogger::endUpdate(int64_t fuLsn, int64_t luLsn, unsigned force)
{
  LOGASSERT_TEXT(luLsn >= fuLsn, "luLsn >= fuLsn");
  if (fuLsn != 0)
  {
    LogFile *logP = boundLog();
    LOGASSERT_TEXT(logP != nullptr, "lfP != NULL");
    LOGASSERT_TEXT(fuLsn >= logP->getTail(), "fuLsn == 0 || fuLsn >= lfP->getTail()");
  }
  classMutex.acquire();
  LOGASSERT_TEXT(updateInProgress && !writeInProgress, "updateInProgress && !writeInProgress");
  LOGASSERT_TEXT(firstUpdateLsn != 0, "firstUpdateLsn != 0");
  if (firstLsnSetByUpdate && fuLsn == 0)
  {
    firstUpdateLsn = 0;
    removeFromLoggedUpdateList();
  }
  if (luLsn > lastUpdateLsn)
    lastUpdateLsn = luLsn;
  if (force)
    forceBeforeFlush = 1;
  updateInProgress = 0;
  firstLsnSetByUpdate = 0;
  cond.broadcast(E_OK);
  classMutex.release();
}

void UpdateLogger::cancelUpdate()
{
  classMutex.acquire();
  LOGASSERT_TEXT(updateInProgress && !writeInProgress, "updateInProgress && !writeInProgress");
  if (firstLsnSetByUpdate)
  {
    firstUpdateLsn = 0;
    removeFromLoggedUpdateList();
    firstLsnSetByUpdate = 0;
    if (doneLsn >= lastUpdateLsn)
      clearWriteTarget();
  }
  updateInProgress = 0;
  cond.broadcast(E_OK);
  classMutex.release();
}

// ---- Begin and done records

bool UpdateLogger::beginOutstanding(int64_t tail) const
{
  return doneLsn < lastUpdateLsn && lastUpdateLsn >= tail;
}

int UpdateLogger::beginRecordType(DiskBlockType what)
{
  switch (what)
  {
    case FileInodeBlock:
    case LLInodeBlock:
      return BeginRepInodeWriteLogRec;
    case LLIndirectBlock:
      return BeginRepLLIndBlockWriteLogRec;
    case FileDataBlock:
      return BeginRepDataWriteLogRec;
    case FileIndirectBlock:
      return BeginRepIndBlockWriteLogRec;
    default:
      logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, nullptr, "UpdateLogger::beginRecordType: unexpected block type");
  }
}

Errno UpdateLogger::spoolBeginRecord(DiskBlockType what, int inodeNum, LLCachedRecAddr *llRecAddrP,
                                     const RepDiskAddr *repDAP, int nSectors)
{
  LogFile *logP = boundLog();
  LOGASSERT_TEXT(writeInProgress, "writeInProgress");
  const RepDiskAddr *recDAP = llRecAddrP != nullptr ? recAddrCalls.address(llRecAddrP) : nullptr;
  const int recSectors = llRecAddrP != nullptr ? recAddrCalls.sectors(llRecAddrP) : 0;
  if (llRecAddrP != nullptr)
    LOGASSERT_TEXT(recDAP->isOK() || logP->sgP->isPanicked(), "llRecAddrP->recDA.isOK()");
  if (repDAP != nullptr)
    LOGASSERT_TEXT(repDAP->isOK(), "repDAP->isOK()");
  int flags = beginAndDoneRecordsReserved ? LRF_RES_REQUIRED : 0;
  int64_t lsn = 0;
  Errno err;
  switch (what)
  {
    case FileInodeBlock:
      LOGASSERT_TEXT(repDAP == nullptr, "repDAP == NULL");
      LOGASSERT_TEXT(llRecAddrP != nullptr, "llRecAddrP != NULL");
      err = logP->append(BeginRepInodeWriteLogRec, SingleLogRec, flags, 0, &lsn, "r24", recDAP, recSectors,
                         inodeNum);
      break;
    case LLInodeBlock:
      LOGASSERT_TEXT(llRecAddrP == nullptr, "llRecAddrP == NULL");
      err = logP->append(BeginRepInodeWriteLogRec, SingleLogRec, flags, 0, &lsn, "r24", repDAP, nSectors, inodeNum);
      break;
    case LLIndirectBlock:
      LOGASSERT_TEXT(llRecAddrP == nullptr, "llRecAddrP == NULL");
      err = logP->append(BeginRepLLIndBlockWriteLogRec, SingleLogRec, flags, 0, &lsn, "r2", repDAP, nSectors);
      break;
    case FileDataBlock:
    case FileIndirectBlock:
      LOGASSERT_TEXT(llRecAddrP != nullptr && repDAP != nullptr, "llRecAddrP != NULL && repDAP != NULL");
      err = logP->append(what == FileDataBlock ? BeginRepDataWriteLogRec : BeginRepIndBlockWriteLogRec, SingleLogRec,
                         flags, 0, &lsn, "r24r2", repDAP, nSectors, inodeNum, recDAP, recSectors);
      break;
    default:
      logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, nullptr, "UpdateLogger::spoolBeginRecord: unexpected block type");
  }
  if (err == E_OK)
  {
    classMutex.acquire();
    lastUpdateLsn = lsn;
    forceBeforeFlush = 1;
    classMutex.release();
  }
  return err;
}

Errno UpdateLogger::spoolDoneRecord(unsigned reserved)
{
  assertClassMutexHeld();
  LOGASSERT_TEXT(!writeInProgress, "writeInProgress == false");
  LogFile *logP = boundLog();
  spoolDoneRecordPending++;
  bool reservationLeft = reserved != 0;
  Errno err = E_OK;
  while (doneLsn < lastUpdateLsn && err == E_OK)
  {
    LOGASSERT_TEXT(writeWhat != UnknownBlock, "writeWhat != UnknownBlock");
    LOGASSERT_TEXT(!doneRepDAP.isNull(), "doneRepDAP != NULL");
    LOGASSERT_TEXT(!updateInProgress, "!updateInProgress");
    LOGASSERT_TEXT(firstUpdateLsn == 0, "firstUpdateLsn == 0");
    if (lastUpdateLsn < static_cast<int64_t>(logP->descriptor.tailLsn.get()))
    {
      classMutex.release();
      int64_t tail = logP->getTail();
      classMutex.acquire();
      if (lastUpdateLsn < tail)
      {
        if (doneLsn < lastUpdateLsn)
          doneLsn = lastUpdateLsn;
        break;
      }
      continue;
    }
    if (spoolDoneRecordInProgress)
    {
      while (spoolDoneRecordInProgress)
        (void)cond.wait(WaitSpoolDone, "Waiting for UpdateLogger spoolDoneRecord to complete");
      continue;
    }
    spoolDoneRecordInProgress = 1;
    int type = UpdateDoneLogRec;
    int flags = reservationLeft ? LRF_RES_REQUIRED : LRF_NON_BLOCKING;
    switch (writeWhat)
    {
      case AllocSegmentBlock: type = AllocSegDoneLogRec; break;
      case InodeAllocSegmentBlock: type = IAllocRegionDoneLogRec; break;
      case FileInodeBlock: break;
      default: flags |= LRF_DONE; break;
    }
    FIRE(doneUpdateBeforeSpool);
    const RepDiskAddr *addrP = doneRepDAP.get();
    classMutex.release();
    int64_t lsn = 0;
    err = logP->append(type, SingleLogRec, flags, 0, &lsn, "r", addrP);
    classMutex.acquire();
    if (err == E_OK)
    {
      reservationLeft = false;
      if (lsn > doneLsn)
        doneLsn = lsn;
    }
    spoolDoneRecordInProgress = 0;
    cond.broadcast(E_OK);
    if (err == E_WOULDWRAP)
    {
      LOGASSERT_TEXT(!reservationLeft, "doneRecordReserved == false");
      FIRE(doneUpdateOnEWouldWrap);
      classMutex.release();
      wrapForSpace(logP);
      classMutex.acquire();
      err = E_OK;
    }
  }
  LOGASSERT_TEXT(!updateInProgress, "!updateInProgress");
  LOGASSERT_TEXT(firstUpdateLsn == 0, "firstUpdateLsn == 0");
  if (err == E_OK)
    clearWriteTarget();
  if (reservationLeft)
  {
    classMutex.release();
    logP->releaseReservation(UpdateDoneLogRec, 0, 1);
    classMutex.acquire();
  }
  LOGASSERT_TEXT(spoolDoneRecordPending > 0, "spoolDoneRecordPending > 0");
  spoolDoneRecordPending--;
  if (spoolDoneRecordPending == 0)
    cond.broadcast(E_OK);
  return err;
}

// ---- Writes

Errno UpdateLogger::intendWrite(LogFile *curLfP, DiskBlockType what, int inodeNum, LLCachedRecAddr *llRecAddrP,
                                const RepDiskAddr *repDAP, int nSectors)
{
  for (;;)
  {
    int64_t tail = curLfP->getTail();
    classMutex.acquire();
    if (beginOutstanding(tail))
    {
      classMutex.release();
      return E_OK;
    }
    Errno err = beginUpdateOrWrite(curLfP, what, llRecAddrP, repDAP, nSectors, 0, 1);
    LOGASSERT_TEXT(err == E_OK, "beginUpdateOrWrite == 0");
    writeInProgress = 1;
    bool outstanding = beginOutstanding(tail);
    classMutex.release();
    if (!outstanding)
      err = spoolBeginRecord(what, inodeNum, llRecAddrP, repDAP, nSectors);
    classMutex.acquire();
    writeInProgress = 0;
    cond.broadcast(E_OK);
    classMutex.release();
    if (err != E_WOULDWRAP)
      return err;
    wrapForSpace(curLfP);
  }
}

Errno UpdateLogger::beginWrite(LogFile *curLfP, DiskBlockType what, int inodeNum, unsigned replicatedWrite,
                               unsigned reserved, LLCachedRecAddr *llRecAddrP, const RepDiskAddr *repDAP,
                               int nSectors)
{
  Errno err = E_OK;
  bool beginResLeft = false;
  for (;;)
  {
    classMutex.acquire();
    err = beginUpdateOrWrite(curLfP, what, llRecAddrP, repDAP, nSectors, 0, replicatedWrite);
    LOGASSERT_TEXT(err == E_OK, "beginUpdateOrWrite == 0");
    writeInProgress = 1;
    LOGASSERT_TEXT(beginAndDoneRecordsReserved == 0, "beginAndDoneRecordsReserved == 0");
    beginAndDoneRecordsReserved = reserved ? 1 : 0;
    beginResLeft = reserved != 0;
    int nValid = validReplicas(doneRepDAP.get());
    classMutex.release();
    if (!replicatedWrite || nValid < 2)
      break;
    int64_t tail = curLfP->getTail();
    classMutex.acquire();
    bool outstanding = beginOutstanding(tail);
    classMutex.release();
    if (outstanding)
      break;
    err = spoolBeginRecord(what, inodeNum, llRecAddrP, repDAP, nSectors);
    if (err == E_OK)
      beginResLeft = false;
    if (err != E_WOULDWRAP)
      break;
    classMutex.acquire();
    writeInProgress = 0;
    beginAndDoneRecordsReserved = 0;
    cond.broadcast(E_OK);
    classMutex.release();
    wrapForSpace(curLfP);
  }
  if (beginResLeft)
  {
    curLfP->releaseReservation(beginRecordType(what), 0, 1);
    beginResLeft = false;
  }
  if (err == E_OK)
  {
    classMutex.acquire();
    bool force = forceBeforeFlush;
    int64_t lsn = lastUpdateLsn;
    classMutex.release();
    if (force)
    {
      FIRE(beginWriteBeforeforce);
      if (lsn != 0)
        err = curLfP->force(lsn);
      FIRE(beginWriteAfterforce);
    }
  }
  if (err != E_OK)
  {
    classMutex.acquire();
    bool wasReserved = beginAndDoneRecordsReserved != 0;
    writeInProgress = 0;
    beginAndDoneRecordsReserved = 0;
    cond.broadcast(E_OK);
    classMutex.release();
    if (wasReserved)
      curLfP->releaseReservation(UpdateDoneLogRec, 0, 1);
  }
  return err;
}

Errno UpdateLogger::endWrite(Errno writeErr, unsigned spoolDone)
{
  classMutex.acquire();
  LogFile *logP = boundLog();
  LOGASSERT_TEXT((writeInProgress && !updateInProgress) || (logP != nullptr && logP->sgP->isPanicked()),
                 "writeInProgress && !updateInProgress || lfP->sgP->isPanicked()");
  if (writeErr == E_OK)
  {
    forceBeforeFlush = 0;
    if (firstUpdateLsn != 0)
    {
      firstUpdateLsn = 0;
      removeFromLoggedUpdateList();
    }
  }
  bool reserved = beginAndDoneRecordsReserved != 0;
  writeInProgress = 0;
  beginAndDoneRecordsReserved = 0;
  cond.broadcast(E_OK);
  if (spoolDone && firstUpdateLsn == 0)
  {
    Errno err = spoolDoneRecord(reserved ? 1 : 0);
    classMutex.release();
    return err;
  }
  classMutex.release();
  if (reserved)
    logP->releaseReservation(UpdateDoneLogRec, 0, 1);
  return E_OK;
}

Errno UpdateLogger::doneUpdate(unsigned clean)
{
  classMutex.acquire();
  while (updateInProgress || writeInProgress)
    (void)cond.wait(WaitDoneUpdate, "doneUpdate waiting for UpdateLogger update/write to complete");
  if (clean)
  {
    forceBeforeFlush = 0;
    if (firstUpdateLsn != 0)
    {
      firstUpdateLsn = 0;
      removeFromLoggedUpdateList();
    }
  }
  Errno err = E_OK;
  if (firstUpdateLsn == 0)
    err = spoolDoneRecord(0);
  classMutex.release();
  return err;
}

void UpdateLogger::waitForWrites()
{
  classMutex.acquire();
  while (writeInProgress)
    (void)cond.wait(WaitWrite, "Waiting for UpdateLogger write to complete");
  classMutex.release();
}

// ---- Log space

Errno UpdateLogger::reserveLogSpace(LogFile *lfP, DiskBlockType what)
{
  int beginType = beginRecordType(what);
  Errno err = lfP->reserve(beginType, 0, 1);
  if (err != E_OK)
    return err;
  err = lfP->reserve(UpdateDoneLogRec, 0, 1);
  if (err != E_OK)
    lfP->releaseReservation(beginType, 0, 1);
  return err;
}

void UpdateLogger::releaseLogSpace(LogFile *lfP, DiskBlockType what)
{
  lfP->releaseReservation(beginRecordType(what), 0, 1);
  lfP->releaseReservation(UpdateDoneLogRec, 0, 1);
}

// ---- Inspection

int64_t UpdateLogger::getUpdateLsnSafe()
{
  classMutex.acquire();
  int64_t v = lastUpdateLsn;
  classMutex.release();
  return v;
}

bool UpdateLogger::isUnused() const
{
  return holdCount == 0 && spoolDoneRecordPending == 0 && !updateInProgress && !writeInProgress &&
         !spoolDoneRecordInProgress && !beginAndDoneRecordsReserved && firstUpdateLsn == 0 && lastUpdateLsn == 0 &&
         doneLsn == 0 && writeWhat == UnknownBlock;
}

void UpdateLogger::dump(const char *prefix) const
{
  unsigned long self = reinterpret_cast<uintptr_t>(this);
  unsigned long condA = reinterpret_cast<uintptr_t>(&cond);
  if (isUnused())
  {
    dprintf("%sUpdateLogger 0x%08lX cond 0x%08lX is clean\n", prefix, self, condA);
    return;
  }
  dprintf("%sUpdateLogger 0x%08lX cond 0x%08lX holdCount %d\n", prefix, self, condA, holdCount);
  dprintf("%s  writeInProgress %d updateInProgress %d spoolDoneRecord %d%s\n", prefix, int(writeInProgress),
          int(updateInProgress), int(spoolDoneRecordPending), spoolDoneRecordInProgress ? "P" : "");
  dprintf("%s  firstUpdateLsn 0x%llX lastUpdateLsn 0x%llX doneLsn 0x%llX forceBeforeFlush %d\n", prefix,
          static_cast<unsigned long long>(firstUpdateLsn), static_cast<unsigned long long>(lastUpdateLsn),
          static_cast<unsigned long long>(doneLsn), int(forceBeforeFlush));
  dprintf("%s  writeWhat %d writeRecAddrP 0x%08lX writeRepDAP 0x%08lX writeNSectors %d doneRepDAP 0x%08lX\n", prefix,
          int(writeWhat), static_cast<unsigned long>(writeRecAddrP.stored()),
          static_cast<unsigned long>(writeRepDAP.stored()), int(writeNSectors),
          static_cast<unsigned long>(doneRepDAP.stored()));
}

void UpdateLogger::dumpAll()
{
  // The dump may be taken while other threads are stuck holding the class
  // mutex: walk without it, as a debugging aid.
  dprintf("\nAll active UpdateLogger instances:\n");
  for (UpdateLogger *p = firstInListP; p != nullptr; p = p->nextInListP.get())
    if (!p->isUnused())
      p->dump("  ");
}

// ---- The logged-update list

void UpdateLogger::addToLoggedUpdateList()
{
  assertClassMutexHeld();
  LogFile *logP = boundLog();
  LOGASSERT_TEXT(firstUpdateLsn != 0 && logP != nullptr, "firstUpdateLsn != 0 && lfP != NULL");
  UpdateLogger *prevP = logP->loggedUpdatesTailP;
  while (prevP != nullptr && prevP->firstUpdateLsn > firstUpdateLsn)
    prevP = prevP->prevLoggedUpdateP.get();
  logP->nLoggedUpdates++;
  if (prevP != nullptr)
  {
    UpdateLogger *nextP = prevP->nextLoggedUpdateP.get();
    prevLoggedUpdateP = prevP;
    nextLoggedUpdateP = nextP;
    prevP->nextLoggedUpdateP = this;
    if (nextP == nullptr)
    {
      LOGASSERT_TEXT(logP->loggedUpdatesTailP == prevP, "lfP->loggedUpdatesTailP == prevP");
      logP->loggedUpdatesTailP = this;
    }
    else
    {
      LOGASSERT_TEXT(nextP->prevLoggedUpdateP.get() == prevP, "nextLoggedUpdateP->prevLoggedUpdateP == prevP");
      nextP->prevLoggedUpdateP = this;
    }
  }
  else
  {
    UpdateLogger *nextP = logP->loggedUpdatesHeadP;
    prevLoggedUpdateP = nullptr;
    nextLoggedUpdateP = nextP;
    logP->loggedUpdatesHeadP = this;
    if (nextP == nullptr)
    {
      LOGASSERT_TEXT(logP->loggedUpdatesTailP == nullptr, "lfP->loggedUpdatesTailP == __null");
      logP->loggedUpdatesTailP = this;
    }
    else
    {
      LOGASSERT_TEXT(nextP->prevLoggedUpdateP.isNull(), "nextLoggedUpdateP->prevLoggedUpdateP == __null");
      nextP->prevLoggedUpdateP = this;
    }
  }
}

void UpdateLogger::removeFromLoggedUpdateList()
{
  assertClassMutexHeld();
  LogFile *logP = boundLog();
  LOGASSERT_TEXT(firstUpdateLsn == 0 && logP != nullptr, "firstUpdateLsn == 0 && lfP != NULL");
  UpdateLogger *prevP = prevLoggedUpdateP.get();
  UpdateLogger *nextP = nextLoggedUpdateP.get();
  if (prevP != nullptr)
  {
    LOGASSERT_TEXT(prevP->nextLoggedUpdateP.get() == this, "prevLoggedUpdateP->nextLoggedUpdateP == this");
    prevP->nextLoggedUpdateP = nextP;
  }
  else
  {
    LOGASSERT_TEXT(logP->loggedUpdatesHeadP == this, "lfP->loggedUpdatesHeadP == this");
    logP->loggedUpdatesHeadP = nextP;
  }
  if (nextP != nullptr)
  {
    LOGASSERT_TEXT(nextP->prevLoggedUpdateP.get() == this, "nextLoggedUpdateP->prevLoggedUpdateP == this");
    nextP->prevLoggedUpdateP = prevP;
  }
  else
  {
    LOGASSERT_TEXT(logP->loggedUpdatesTailP == this, "lfP->loggedUpdatesTailP == this");
    logP->loggedUpdatesTailP = prevP;
  }
  prevLoggedUpdateP = nullptr;
  nextLoggedUpdateP = nullptr;
  logP->nLoggedUpdates--;
}

// ---- Flush passes

namespace {

// The log forced, when asked, up to the last update of what a flush
// writes next (nothing to force at LSN 0).
Errno forceForFlush(LogFile *lfP, bool force, int64_t lsn)
{
  if (!force)
    return E_OK;
  FIRE(flushForLogWrapBeforeforce);
  Errno err = lsn != 0 ? lfP->force(lsn) : E_OK;
  FIRE(flushForLogWrapAfterforce);
  return err;
}

}  // namespace

// Steps shared by the wrap and the migration: the logger is marked
// writing, the class mutex released around the force and the owner's
// flush routine.  Class mutex held on entry and on return.
Errno UpdateLogger::flushLocked(Buffer *bufP, bool checkPanic)
{
  LogFile *logP = boundLog();
  writeInProgress = 1;
  bool force = forceBeforeFlush;
  int64_t lsn = lastUpdateLsn;
  classMutex.release();
  Errno err = forceForFlush(logP, force, lsn);
  if (err == E_OK)
  {
    if (checkPanic && logP->sgP->isPanicked())
      err = E_PANIC;
    else
      err = flushRtn()(flushArg.get(), bufP);
  }
  classMutex.acquire();
  writeInProgress = 0;
  cond.broadcast(E_OK);
  if (err != E_OK)
    return err;
  forceBeforeFlush = 0;
  firstUpdateLsn = 0;
  removeFromLoggedUpdateList();
  return E_OK;
}

Errno UpdateLogger::flushForLogWrap(LogFile *wrapLFP, int64_t newTailLsn, Buffer *bufP)
{
  assertClassMutexHeld();
  LOGASSERT_TEXT(lfP.get() == wrapLFP, "lfP == wrapLFP");
  LOGASSERT_TEXT(firstUpdateLsn != 0 && firstUpdateLsn < newTailLsn,
                 "firstUpdateLsn != 0 && firstUpdateLsn < newTailLsn");
  LOGASSERT_TEXT(!updateInProgress && !writeInProgress, "!updateInProgress && !writeInProgress");
  return flushLocked(bufP, true);
}

// One logger flushed on its own, held across the flush.  Class mutex held
// on entry and on return.
Errno UpdateLogger::flushHeldForLogWrap(LogFile *wrapLFP, int64_t newTailLsn, Buffer *bufP)
{
  holdCount++;
  Errno err = flushForLogWrap(wrapLFP, newTailLsn, bufP);
  holdCount--;
  cond.broadcast(E_OK);
  return err;
}

// A block whose every replica lies on a disk deleted as lost can never be
// written again: its logged changes went with the disk, and replay would
// meet the same lost address.  Such a logger leaves the list as if its
// block had been written, so that the wrap moves the tail on instead of
// panicking the file system at every wrap.  A block on a disk that is
// only down keeps its place: its changes are replayed once the disk is
// back.  Class mutex held.
bool UpdateLogger::dropIfBlockLost(Errno flushErr)
{
  assertClassMutexHeld();
  if (flushErr != E_NO_REPLICA && flushErr != E_DATA_LOST)
    return false;
  LogFile *logP = boundLog();
  const RepDiskAddr *addrP = doneRepDAP.get();
  if (logP == nullptr || addrP == nullptr || !addrP->chkBroken(logP->sgP))
    return false;
  forceBeforeFlush = 0;
  firstUpdateLsn = 0;
  removeFromLoggedUpdateList();
  return true;
}

namespace {

// What a flush pass dropped is told once per pass, after the class mutex
// was let go.
void reportLostBlocks(LogFile *lfP, int nLost)
{
  if (nLost > 0)
    consprintf(stdout,
               "Logged changes of %d blocks of file system %s are lost: every replica of those blocks "
               "was on a disk deleted as lost.\n",
               nLost, lfP->sgP->getFullName());
}

struct StageRtnEntry
{
  UpdateLoggerFlushRtn flushRtnP;
  UpdateLoggerStageRtn stageRtnP;
};
const int maxStageRtns = 4;
StageRtnEntry stageRtns[maxStageRtns];
int nStageRtns = 0;

// The loggers one run pass takes at most; a run writes out as it fills.
const int maxRunLoggers = 1024;

}  // namespace

void UpdateLogger::registerStageRtn(UpdateLoggerFlushRtn flushRtnP, UpdateLoggerStageRtn stageRtnP)
{
  for (int i = 0; i < nStageRtns; i++)
    if (stageRtns[i].flushRtnP == flushRtnP)
    {
      stageRtns[i].stageRtnP = stageRtnP;
      return;
    }
  LOGASSERT_TEXT(nStageRtns < maxStageRtns, "nStageRtns < maxStageRtns");
  stageRtns[nStageRtns++] = StageRtnEntry{flushRtnP, stageRtnP};
}

UpdateLoggerStageRtn UpdateLogger::stageRtnOf(const UpdateLogger *ulP)
{
  const UpdateLoggerFlushRtn f = ulP->flushRtn();
  for (int i = 0; i < nStageRtns; i++)
    if (stageRtns[i].flushRtnP == f)
      return stageRtns[i].stageRtnP;
  return nullptr;
}

// One pass over the list from startP (not busy, with a staging form) for
// blocks of its kind below the new tail: each marked writing and held, the
// log forced once up to the latest of their last updates, the images
// staged and written as runs, those that cannot be staged flushed on
// their own; then each logger whose block reached the disk leaves the
// list, and the others stay on it with their force flag.  Class mutex
// held on entry and on return; released for the force and the writes.
Errno UpdateLogger::flushRunForLogWrap(LogFile *lfP, UpdateLogger *startP, int64_t newTailLsn, Buffer *bufP,
                                       int *nLostP)
{
  struct Item
  {
    UpdateLogger *ulP;
    Errno result;
    bool alone;
  };
  auto *items = static_cast<Item *>(malloc(sizeof(Item) * maxRunLoggers));
  if (items == nullptr)
  {
    Errno err = startP->flushHeldForLogWrap(lfP, newTailLsn, bufP);
    if (err != E_OK && startP->dropIfBlockLost(err))
    {
      (*nLostP)++;
      err = E_OK;
    }
    return err;
  }
  const UpdateLoggerStageRtn stageRtnP = stageRtnOf(startP);
  int n = 0;
  bool force = false;
  int64_t forceLsn = 0;
  for (UpdateLogger *ulP = startP; ulP != nullptr && ulP->firstUpdateLsn < newTailLsn && n < maxRunLoggers;
       ulP = ulP->nextLoggedUpdateP.get())
  {
    if (ulP->updateInProgress || ulP->writeInProgress || stageRtnOf(ulP) != stageRtnP)
      continue;
    LOGASSERT_TEXT(ulP->lfP.get() == lfP, "lfP == wrapLFP");
    LOGASSERT_TEXT(ulP->firstUpdateLsn != 0, "firstUpdateLsn != 0 && firstUpdateLsn < newTailLsn");
    ulP->holdCount++;
    ulP->writeInProgress = 1;
    if (ulP->forceBeforeFlush)
    {
      force = true;
      if (ulP->lastUpdateLsn > forceLsn)
        forceLsn = ulP->lastUpdateLsn;
    }
    // Written only when a write says so.
    items[n++] = Item{ulP, E_INPROGRESS, false};
  }
  classMutex.release();
  Errno err = forceForFlush(lfP, force, forceLsn);
  if (err == E_OK && lfP->sgP->isPanicked())
    err = E_PANIC;
  if (err == E_OK)
  {
    LogWrapRun run(lfP->sgP);
    for (int i = 0; i < n; i++)
    {
      const Errno e = stageRtnP(items[i].ulP->flushArg.get(), &run, &items[i].result);
      if (e == E_WOULDBLOCK)
        items[i].alone = true;
      else if (e != E_OK)
        items[i].result = e;
    }
    (void)run.writeOut();
    for (int i = 0; i < n; i++)
      if (items[i].alone)
        items[i].result = items[i].ulP->flushRtn()(items[i].ulP->flushArg.get(), bufP);
  }
  else
    for (int i = 0; i < n; i++)
      items[i].result = err;
  classMutex.acquire();
  Errno first = E_OK;
  for (int i = 0; i < n; i++)
  {
    UpdateLogger *ulP = items[i].ulP;
    ulP->writeInProgress = 0;
    if (items[i].result == E_OK)
    {
      ulP->forceBeforeFlush = 0;
      ulP->firstUpdateLsn = 0;
      ulP->removeFromLoggedUpdateList();
    }
    else if (ulP->dropIfBlockLost(items[i].result))
      (*nLostP)++;
    else if (first == E_OK)
      first = items[i].result;
    ulP->holdCount--;
    ulP->cond.broadcast(E_OK);
  }
  free(items);
  return first;
}

Errno UpdateLogger::LogWrapRtn(LogFile *lfP, int64_t newTailLsn, Buffer *bufP, unsigned helperMode)
{
  Errno err = E_OK;
  int nLost = 0;
  classMutex.acquire();
  if (!helperMode)
  {
    LOGASSERT_TEXT(bufP == lfP->wrapbufP, "bufP == lfP->wrapbufP");
    for (;;)
    {
      UpdateLogger *ulP = lfP->loggedUpdatesHeadP;
      if (ulP == nullptr || ulP->firstUpdateLsn >= newTailLsn || err != E_OK)
        break;
      if (!ulP->updateInProgress && !ulP->writeInProgress && stageRtnOf(ulP) != nullptr)
      {
        err = flushRunForLogWrap(lfP, ulP, newTailLsn, bufP, &nLost);
        continue;
      }
      ulP->holdCount++;
      if (ulP->updateInProgress || ulP->writeInProgress)
        (void)ulP->cond.wait(WaitLogWrapRtn, "LogWrapRtn waiting for UpdateLogger update/write to complete");
      else
      {
        err = ulP->flushForLogWrap(lfP, newTailLsn, bufP);
        if (err != E_OK && ulP->dropIfBlockLost(err))
        {
          nLost++;
          err = E_OK;
        }
      }
      ulP->holdCount--;
      ulP->cond.broadcast(E_OK);
    }
    if (err == E_OK)
      for (UpdateLogger *ulP = firstInListP; ulP != nullptr; ulP = ulP->nextInListP.get())
        if (ulP->lfP.get() == lfP)
          LOGASSERT_TEXT(ulP->firstUpdateLsn == 0 || ulP->firstUpdateLsn >= newTailLsn,
                         "ulP->firstUpdateLsn >= newTailLsn");
    classMutex.release();
    reportLostBlocks(lfP, nLost);
    return err;
  }
  LOGASSERT_TEXT(bufP != lfP->wrapbufP, "bufP != lfP->wrapbufP");
  UpdateLogger *ulP = lfP->loggedUpdatesHeadP;
  while (ulP != nullptr && ulP->firstUpdateLsn < newTailLsn)
  {
    if (ulP->updateInProgress || ulP->writeInProgress)
    {
      ulP = ulP->nextLoggedUpdateP.get();
      continue;
    }
    if (stageRtnOf(ulP) != nullptr)
      err = flushRunForLogWrap(lfP, ulP, newTailLsn, bufP, &nLost);
    else
    {
      err = ulP->flushHeldForLogWrap(lfP, newTailLsn, bufP);
      if (err != E_OK && ulP->dropIfBlockLost(err))
      {
        nLost++;
        err = E_OK;
      }
    }
    if (err != E_OK)
      break;
    ulP = lfP->loggedUpdatesHeadP;
  }
  classMutex.release();
  reportLostBlocks(lfP, nLost);
  return err != E_OK ? err : E_INPROGRESS;
}

Errno UpdateLogger::flushForLLMigrate(Buffer *bufP, int64_t *forceLsnP)
{
  assertClassMutexHeld();
  LLCachedRecAddr *recP = writeRecAddrP.get();
  if (recP == nullptr || !recAddrCalls.isMigrating(recP))
    return E_OK;
  if (updateInProgress || doneLsn < lastUpdateLsn)
  {
    while (updateInProgress || writeInProgress)
      (void)cond.wait(WaitLLMigrate, "LLMigrate waiting for UpdateLogger update/write to complete");
    if (firstUpdateLsn != 0)
    {
      // A block whose every replica lies on a disk deleted as lost keeps
      // its changes in its owner's cached copy, which the repair of the
      // deletion places anew: the move of the records goes on without it.
      Errno err = flushLocked(bufP, false);
      if (err != E_OK && !dropIfBlockLost(err))
        return err;
    }
    if (doneLsn < lastUpdateLsn)
    {
      Errno err = spoolDoneRecord(0);
      if (err != E_OK)
        return err;
    }
  }
  LOGASSERT_TEXT(doneLsn >= lastUpdateLsn, "doneLsn >= lastUpdateLsn");
  if (doneLsn > *forceLsnP)
    *forceLsnP = doneLsn;
  return E_OK;
}

Errno UpdateLogger::LLMigrateRtn(LogFile *lfP, Buffer *bufP, int64_t *forceLsnP)
{
  *forceLsnP = lfP->getLastLsn();
  Errno err = E_OK;
  classMutex.acquire();
  UpdateLoggerIterator it;
  for (UpdateLogger *ulP = it.getFirst(); ulP != nullptr && err == E_OK; ulP = it.getNext())
  {
    ulP->holdCount++;
    err = ulP->flushForLLMigrate(bufP, forceLsnP);
    ulP->holdCount--;
    ulP->cond.broadcast(E_OK);
  }
  it.end();
  classMutex.release();
  return err;
}

// ---- The iterator

UpdateLoggerIterator::~UpdateLoggerIterator()
{
  LOGASSERT_TEXT(!listed, "listed == false");
}

UpdateLogger *UpdateLoggerIterator::getFirst()
{
  assertClassMutexHeld();
  if (!listed)
  {
    nextIterP = UpdateLogger::iteratorHeadP;
    UpdateLogger::iteratorHeadP = this;
    listed = true;
  }
  nextUlP = UpdateLogger::firstInListP;
  return getNext();
}

UpdateLogger *UpdateLoggerIterator::getNext()
{
  assertClassMutexHeld();
  LOGASSERT_TEXT(listed, "listed");
  UpdateLogger *ulP = nextUlP;
  if (ulP != nullptr)
    nextUlP = ulP->nextInListP.get();
  return ulP;
}

void UpdateLoggerIterator::end()
{
  assertClassMutexHeld();
  if (!listed)
    return;
  UpdateLoggerIterator **iPP = &UpdateLogger::iteratorHeadP;
  while (*iPP != nullptr && *iPP != this)
    iPP = &(*iPP)->nextIterP;
  LOGASSERT_TEXT(*iPP != nullptr, "*iPP != NULL");
  *iPP = nextIterP;
  nextIterP = nullptr;
  listed = false;
}

void UpdateLoggerIterator::fix(UpdateLogger *removedP, UpdateLogger *nextP)
{
  for (UpdateLoggerIterator *i = UpdateLogger::iteratorHeadP; i != nullptr; i = i->nextIterP)
    if (i->nextUlP == removedP)
      i->nextUlP = nextP;
}

// ---- Replay of begin and done records

Errno UpdateLogger::RecoverUpdateDone(StripeGroup *, LogRecovery *recP, LogFile *lfP, int recType, int64_t lsn,
                                      int pass, int *eofP)
{
  RepDiskAddr addr;
  Errno err = lfP->getNextRecord(recType, eofP, "r", &addr);
  if (err != E_OK || *eofP)
    return err;
  if (!addr.isOK())
    return E_VALIDATE;
  if (pass == 2)
    return E_OK;
  return recP->setDoneLsn(addr, lsn);
}

Errno UpdateLogger::RecoverReplicatedInodeOrLLIndBlock(StripeGroup *sgP, LogRecovery *recP, LogFile *lfP,
                                                       int recType, int64_t lsn, int pass, int *eofP)
{
  RepDiskAddr addr;
  int16_t nSectors = 0;
  int32_t inodeNum = 0;
  Errno err;
  switch (recType)
  {
    case OldBeginRepInodeWriteLogRec:
    case BeginRepLLIndBlockWriteLogRec:
      err = lfP->getNextRecord(recType, eofP, "r2", &addr, &nSectors);
      break;
    case OldBeginWWInodeWriteLogRec:
    case BeginRepInodeWriteLogRec:
      err = lfP->getNextRecord(recType, eofP, "r24", &addr, &nSectors, &inodeNum);
      break;
    default:
      logAssertFailed(2, __FILE__, __LINE__, 0, 0, 0, nullptr, "unexpected recType in RecoverReplicatedInodeOrLLIndBlock");
  }
  if (err != E_OK || *eofP)
    return err;
  // A sector count that does not fit a block is damage of the log.
  if (!addr.isOK() || nSectors <= 0 || nSectors > sgP->sgDesc.getSectorsPerFullBlock())
    return E_VALIDATE;
  if (pass == 1)
    return E_OK;
  if (recP->getDoneLsn(addr) >= lsn)
    return E_OK;
  Buffer *bufP = nullptr;
  void *handle = nullptr;
  bool inodeBlock = recType != BeginRepLLIndBlockWriteLogRec;
  void *inodeSizeArg = reinterpret_cast<void *>(static_cast<intptr_t>(sgP->sgDesc.inodeSize));
  // An inode is read with its type's check, which names a refusal.
  BlockCheckCall inodeCheck{Inode::validateInode, inodeSizeArg, bcInode};
  err = recP->getData(addr, nSectors, &bufP, &handle, inodeBlock ? blockCheckThrough : LogRecovery::takeAsItStands,
                      inodeBlock ? &inodeCheck : nullptr, LogRecovery::DefaultFlushCB, nullptr, 0,
                      RepDiskAddr::nullRepDA);
  if (err != E_OK)
    return E_OK;
  if (addr.nValidDiskAddrs > 1)
    recP->makeBufDirty(handle);
  else
    LOGASSERT_TEXT(recType == OldBeginWWInodeWriteLogRec, "recType == OldBeginWWInodeWriteLogRec");
  return E_OK;
}

Errno UpdateLogger::RecoverReplicatedBlockAndInode(StripeGroup *sgP, LogRecovery *recP, LogFile *lfP, int recType,
                                                   int64_t lsn, int pass, int *eofP)
{
  RepDiskAddr addr, inodeAddr;
  int16_t nSectors = 0, nInodeSectors = 0;
  int32_t inodeNum = -1;
  Errno err;
  if (recType == OldBeginRepDataWriteLogRec)
    err = lfP->getNextRecord(recType, eofP, "r2r2", &addr, &nSectors, &inodeAddr, &nInodeSectors);
  else
    err = lfP->getNextRecord(recType, eofP, "r24r2", &addr, &nSectors, &inodeNum, &inodeAddr, &nInodeSectors);
  if (err != E_OK || *eofP)
    return err;
  if (!addr.isOK() || !inodeAddr.isOK() || nSectors <= 0 || nSectors > sgP->sgDesc.getSectorsPerFullBlock())
    return E_VALIDATE;
  // The inode's sector count comes from the log: one that does not fit the
  // file system is damage, not a reason to stop the daemon.
  if (nInodeSectors != sgP->sgDesc.getSectorsPerInode())
    return E_VALIDATE;
  if (pass == 1)
    return E_OK;
  if (recP->getDoneLsn(addr) >= lsn)
    return E_OK;
  Buffer *bufP = nullptr;
  void *handle = nullptr;
  void *isIndBlock = reinterpret_cast<void *>(static_cast<intptr_t>(recType == BeginRepIndBlockWriteLogRec));
  err = recP->getData(addr, nSectors, &bufP, &handle, LogRecovery::takeAsItStands, nullptr, RepBlockFlushCallback, isIndBlock, inodeNum,
                      inodeAddr);
  if (err != E_OK)
    return err;
  recP->makeBufDirty(handle);
  if (inodeAddr.nValidDiskAddrs > 1 && inodeNum > 0)
  {
    auto *listP = static_cast<InodeRecoveryList *>(recP->callerArgP);
    if (listP == nullptr)
      return E_INVAL;
    return listP->addInode(inodeNum, 0, inodeAddr, InodeRecoveryList::setNoFlag);
  }
  return E_OK;
}

Errno UpdateLogger::RepBlockFlushCallback(StripeGroup *, LogRecovery *recP, LogRecovery::FlushCBReason reason,
                                          Buffer *, void *handle, Errno writeErr, void *isIndBlock)
{
  if (reason != LogRecovery::flushAfterWrite || writeErr != E_DISK_UNAVAIL)
    return writeErr;
  int inodeNum = 0;
  const RepDiskAddr *inodeDAP = nullptr;
  recP->getBufAuxData(handle, &inodeNum, &inodeDAP);
  // Old data-write records carry no inode number: the partial write
  // counts as done, and no inode can be marked.
  if (inodeNum <= 0)
    return E_OK;
  LOGASSERT_TEXT(inodeDAP->isOK(), "inodeDAP->isOK()");
  auto *listP = static_cast<InodeRecoveryList *>(recP->callerArgP);
  if (listP == nullptr)
    return E_INVAL;
  return listP->addInode(inodeNum, 0, *inodeDAP,
                         isIndBlock != nullptr ? InodeRecoveryList::setMetaMissed : InodeRecoveryList::setDataMissed);
}

// ---- The inode recovery list

InodeRecoveryList::~InodeRecoveryList()
{
  free(entriesP);
}

const InodeRecoveryList::Entry *InodeRecoveryList::find(int inodeNum, int snapId) const
{
  for (int i = 0; i < count; i++)
    if (entriesP[i].inodeNum == inodeNum && entriesP[i].snapId == snapId)
      return &entriesP[i];
  return nullptr;
}

Errno InodeRecoveryList::addInode(int inodeNum, int snapId, const RepDiskAddr &addr, FlagsToSet flags)
{
  if (Entry *e = const_cast<Entry *>(find(inodeNum, snapId)))
  {
    if (e->addr != addr)
      return E_VALIDATE;
    if (flags == setDataMissed)
      e->dataMissed = true;
    else if (flags == setMetaMissed)
      e->metaMissed = true;
    return E_OK;
  }
  if (count == capacity)
  {
    auto *n = static_cast<Entry *>(malloc(sizeof(Entry) * static_cast<size_t>(capacity + 64)));
    if (n == nullptr)
      return E_NOMEM;
    if (count > 0)
      memcpy(static_cast<void *>(n), entriesP, sizeof(Entry) * static_cast<size_t>(count));
    free(entriesP);
    entriesP = n;
    capacity += 64;
  }
  Entry *e = new (&entriesP[count]) Entry();
  e->inodeNum = inodeNum;
  e->snapId = snapId;
  e->addr = addr;
  e->dataMissed = flags == setDataMissed;
  e->metaMissed = flags == setMetaMissed;
  count++;
  return E_OK;
}

Errno InodeRecoveryList::processInodes(StripeGroup *sgP)
{
  if (count == 0)
    return E_OK;
  int inodeSize = sgP->sgDesc.inodeSize;
  Buffer *bufP = newBuffer(inodeSize, btLogRecov, 1, nullptr, 0, 0);
  if (bufP == nullptr)
    return E_NOMEM;
  char *dataP = dataOf(bufP);
  int nSectors = sgP->sgDesc.getSectorsPerInode();
  BlockCheckCall inodeCheck{Inode::validateInode, reinterpret_cast<void *>(static_cast<intptr_t>(inodeSize)), bcInode};
  Errno err = E_OK;
  // The record locks on the inode file that keep other nodes away from the
  // inodes come with the metadata files' lock service; until then the
  // manager replays with no other node using these inodes.
  for (int i = 0; i < count && err == E_OK; i++)
  {
    Entry &e = entriesP[i];
    err = sgP->readRepDAExt(e.addr, nSectors, bufP, 0, 0, e.inodeNum, 0, blockCheckThrough, &inodeCheck);
    if (err != E_OK)
      break;
    auto *inodeP = reinterpret_cast<Inode *>(dataP);
    if (e.dataMissed)
      IB_dataUpdateMiss.set(inodeP->flagBits, 1);
    if (e.metaMissed)
      IB_metaUpdateMiss.set(inodeP->flagBits, 1);
    inodeP->seal(inodeSize);
    err = sgP->writeRepDAExt(e.addr, nSectors, bufP, 0, 0, e.inodeNum, 0);
    if (err == E_DISK_UNAVAIL)
      err = E_OK;
  }
  delete bufP;
  return err;
}
