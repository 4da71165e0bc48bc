// Log space: reservations, the wrap that frees the ring by writing out
// what was logged before a new tail, the tail itself in the descriptor of
// every replica, the background wrap when the log is almost full, and the
// pool of wrap helper threads.
//
// Free space counts record bytes, sectorSize - 16 per sector.  The tail
// only moves forward, through setTail, one at a time, never past records
// that are not on disk.
#include <string.h>

#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/log/LogCodes.h"
#include "qx/log/LogFile.h"
#include "qx/log/UpdateLogger.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Cleanup.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

const int WaitHelperInactive = 25 * 1024 + 11;  // "wait for log wrap helper thread to become inactive"
const int WaitHelperWork = 25 * 1024 + 12;      // "waiting for log wrap work"
const int WaitWrapRunning = 25 * 1024 + 13;     // "makeFreeLogSpace wait for log wrap"
const int WaitMigrateSetTail = 25 * 1024 + 15;  // "wait for migrate in progress before setTail"
const int WaitSetTail = 25 * 1024 + 16;         // "wait for setTail in progress"

const MutexName LogWrapHelperClassMutexName = 97;   // "LogWrapWorker class mutex"
const MutexName LogWrapHelperThreadMutexName = 100; // "LogWrapWorker thread mutex"
const CondvarName LogWrapAskHelpCondName = 83;      // "wait for LogWrap to ask for help"
const ThreadName LogWrapHelperThread = 35;          // "LogWrap Helper"

TriggerPoint beforeLogWrap("beforeLogWrap", "Kill daemon just before log wrap routine is called");
TriggerPoint afterLogSettail("afterLogSettail", "Kill daemon immediately after advancing log tail");

int maxRecordLen(LogRecordType index, int varLen)
{
  const LogConfig::TypeDesc &t = LogConfig::typeDesc[index];
  return t.fixedLen + (t.hasVarField ? varLen : 0);
}

void checkReservationArgs(LogFile *lfP, LogRecordType index, int varLen)
{
  LOGASSERT_TEXT(lfP->state == LogFile::lfOpenForAppend, "state == lfOpenForAppend");
  LOGASSERT_TEXT(index >= 1 && index <= MAX_LOG_RECORD_TYPE, "index >= 1");
  LOGASSERT_TEXT(LogConfig::typeDesc[index].fmtP != nullptr, "LogConfig::typeDesc[index].fmtP != NULL");
  if (LogConfig::typeDesc[index].hasVarField)
  {
    LOGASSERT_TEXT(varLen >= 0, "varLen >= 0");
    LOGASSERT_TEXT((varLen & 0x1) == 0, "(varLen & 0x1) == 0");
  }
}

// Wakes the contenders for the append right after a reserver gave it up.
void wakeAfterReserve(LogFile *lfP)
{
  if (lfP->nReservesInProgress > 0)
    lfP->writeWaitCond.broadcast(E_OK);
  else if (lfP->nAppendsInProgress > 0)
    lfP->writeWaitCond.signal();
}

bool callerIsHelper()
{
  return Thread::currentIs(LogWrapHelperThread);
}

}  // namespace

LogWrapHelper LWH;

// ---- Reservations

Errno LogFile::reserve(LogRecordType index, int varLen, int count)
{
  mutex.acquire();
  checkReservationArgs(this, index, varLen);
  int64_t need64 = static_cast<int64_t>(count) * maxRecordLen(index, varLen);
  LOGASSERT_TEXT(need64 >= 0 && need64 <= 0x7FFFFFFF, "need >= 0");
  int need = static_cast<int>(need64);
  int seenFree = -1, seenReserved = -1;
  Errno err = E_OK;
  for (;;)
  {
    nReservesInProgress++;
    while (appendOrReserveInProgress ||
           (need > nBytesFree - nBytesReserved && !sgP->isPanicked() && nBytesFree == seenFree &&
            nBytesReserved == seenReserved))
      (void)writeWaitCond.wait(WaitAppendRight, "wait for other append/reserve threads");
    appendOrReserveInProgress = true;
    if (sgP->isPanicked())
    {
      err = E_PANIC;
      break;
    }
    if (need <= nBytesFree - nBytesReserved)
    {
      nBytesReserved += need;
      break;
    }
    appendOrReserveInProgress = false;
    nReservesInProgress--;
    wakeAfterReserve(this);
    seenFree = nBytesFree;
    seenReserved = nBytesReserved;
    (void)wrapLogInternal(wrapWaiter, 0);
  }
  appendOrReserveInProgress = false;
  nReservesInProgress--;
  wakeAfterReserve(this);
  mutex.release();
  return err;
}

void LogFile::releaseReservation(LogRecordType index, int varLen, int count)
{
  mutex.acquire();
  checkReservationArgs(this, index, varLen);
  nBytesReserved -= count * maxRecordLen(index, varLen);
  LOGASSERT_TEXT(nBytesReserved >= 0, "nBytesReserved >= 0");
  if (nReservesInProgress > 0)
    writeWaitCond.broadcast(E_OK);
  mutex.release();
}

void LogFile::releaseExcess(LogRecordType reserved, LogRecordType appended)
{
  mutex.acquire();
  checkReservationArgs(this, reserved, 0);
  checkReservationArgs(this, appended, 0);
  const int excess = maxRecordLen(reserved, 0) - maxRecordLen(appended, 0);
  LOGASSERT_TEXT(excess >= 0, "excess >= 0");
  nBytesReserved -= excess;
  LOGASSERT_TEXT(nBytesReserved >= 0, "nBytesReserved >= 0");
  if (nReservesInProgress > 0 && excess > 0)
    writeWaitCond.broadcast(E_OK);
  mutex.release();
}

int64_t LogFile::getTail()
{
  mutex.acquire();
  int64_t t = static_cast<int64_t>(descriptor.tailLsn.get());
  mutex.release();
  return t;
}

// ---- The wrap

Errno LogFile::advanceLogTail(int64_t lsn)
{
  mutex.acquire();
  Errno err = wrapLogInternal(lsn == 0 ? wrapSyncTimeout : wrapSync, lsn);
  mutex.release();
  return err;
}

Errno LogFile::wrapLogInternal(WrapWhat what, int64_t lsn)
{
  LOGASSERT_TEXT(mutex.isLockedByCaller() || Thread::currentThP() == nullptr, "mutex.isLockedByCaller()");
  int64_t target;
  switch (what)
  {
    case wrapWaiter:
      nLogWrapWaiters++;
      logWrapNeeded = true;
      target = logWrapActive ? logWrapNewTailLsn : afterLastRecLsn;
      break;
    case wrapThread:
      nLogWrapThread++;
      target = logWrapActive ? logWrapNewTailLsn : afterLastRecLsn;
      break;
    case wrapSync:
      nLogWrapSync++;
      target = lsn;
      break;
    default:
      nLogWrapSyncTimeout++;
      target = afterLastRecLsn;
      break;
  }
  while (logWrapActive && static_cast<int64_t>(descriptor.tailLsn.get()) < target)
  {
    helpLogWrap(logWrapNewTailLsn);
    if (!logWrapActive)
      break;
    if (static_cast<int64_t>(descriptor.tailLsn.get()) < target)
      (void)logNotFullCond.wait(WaitWrapRunning, "makeFreeLogSpace wait for log wrap");
  }
  if (static_cast<int64_t>(descriptor.tailLsn.get()) >= target)
    return E_OK;
  LOGASSERT_TEXT(!logWrapActive, "logWrapActive == false");
  if (sgP->isPanicked())
    return E_PANIC;
  logWrapActive = true;
  logWrapNewTailLsn = target;
  LWH.startHelper(this, target);
  if (beforeLogWrap.goesOffStanding())
    beforeLogWrap.abort(__FILE__, __LINE__);
  mutex.release();
  Errno err = UpdateLogger::LogWrapRtn(this, target, wrapbufP, 0);
  mutex.acquire();
  if (err == E_OK)
    err = setTail(target);
  if (err != E_OK)
  {
    sgP->SGPanic(__FILE__, __LINE__, err, REASON_LOG_IO_FAILED, 0);
    err = E_PANIC;
  }
  logWrapActive = false;
  logNotFullCond.broadcast(E_OK);
  return err;
}

void LogFile::helpLogWrap(int64_t newTail)
{
  Buffer *bufP = LWH.newWrapBuf();
  if (bufP == nullptr)
    return;
  mutex.release();
  Errno err = UpdateLogger::LogWrapRtn(this, newTail, bufP, 1);
  mutex.acquire();
  LWH.deleteWrapBuf(bufP);
  LOGASSERT_TEXT(err != E_OK, "err != E_OK");
  if (err != E_INPROGRESS)
    sgP->SGPanic(__FILE__, __LINE__, err, REASON_LOG_IO_FAILED, 0);
}

Errno LogFile::setTail(int64_t newTail)
{
  LOGASSERT_TEXT(mutex.isLockedByCaller() || Thread::currentThP() == nullptr, "mutex.isLockedByCaller()");
  Errno err = E_OK;
  bool setHere = false;
  if (newTail > static_cast<int64_t>(descriptor.tailLsn.get()))
  {
    LOGASSERT_TEXT(state == lfOpenForAppend, "state == lfOpenForAppend");
    err = forceHaveLock(newTail);
    if (err == E_OK)
    {
      while (migrateInProgress || setTailInProgress)
      {
        if (migrateInProgress)
          (void)migrateCond.wait(WaitMigrateSetTail, "wait for migrate in progress before setTail");
        else
          (void)noLogIOInProgressCond.wait(WaitSetTail, "wait for setTail in progress");
      }
      setTailInProgress = true;
      setHere = true;
      int64_t oldTail = static_cast<int64_t>(descriptor.tailLsn.get());
      if (newTail > oldTail)
      {
        LogFileDescriptor nd = descriptor;
        nd.lastUpdateTime.now();
        nd.tailLsn.set(static_cast<uint64_t>(newTail));
        int64_t oldSector = oldTail / sectorSize, newSector = newTail / sectorSize;
        uint32_t ring = descriptor.nLogDataSectorsInUse.get();
        uint32_t off = static_cast<uint32_t>(
          (static_cast<uint64_t>(descriptor.tailSectorOffset.get()) + static_cast<uint64_t>(newSector - oldSector)) %
          ring);
        nd.tailSectorOffset.set(off);
        for (int r = 0; r < nReplicas && err == E_OK; r++)
        {
          err = writeLogFileDescriptor(&nd, r, whichDesc);
          if (err == E_OK)
            continue;
          // The replica set may have changed: write every replica again.
          // A replica that was not dropped would fail again, so its error
          // stands.
          int before = nReplicas;
          err = handleIOError(r, err, errSetTail);
          if (err == E_OK && nReplicas == before)
            err = E_DISK_UNAVAIL;
          r = -1;
        }
        if (err == E_OK)
        {
          if (afterLogSettail.goesOffStanding())
            afterLogSettail.abort(__FILE__, __LINE__);
          descriptor = nd;
          nBytesFree += static_cast<int>((newSector - oldSector) * (sectorSize - static_cast<int>(sizeof(LogSectorHeader))));
          if (nReservesInProgress > 0)
            writeWaitCond.broadcast(E_OK);
          if (nReplicas == 1)
            whichDesc = 1 - whichDesc;
        }
      }
    }
  }
  if (setHere)
  {
    setTailInProgress = false;
    noLogIOInProgressCond.broadcast(E_OK);
  }
  if (err == E_OK && logWrapNeeded)
  {
    nLogWrapNeeded++;
    logWrapNeeded = false;
  }
  return err;
}

void StripeGroup::handleLogAlmostFull()
{
  LogFile *lfP = logFileP.get();
  if (lfP == nullptr)
    return;
  lfP->mutex.acquire();
  LOGASSERT_TEXT(lfP->backgroundLogWrapStarted, "backgroundLogWrapStarted");
  (void)lfP->wrapLogInternal(LogFile::wrapThread, 0);
  lfP->backgroundLogWrapStarted = false;
  lfP->mutex.release();
}

// ---- Helper threads

void LogFile::wraparoundHelperThreadBody(void *argP)
{
  int helpId = static_cast<int>(reinterpret_cast<intptr_t>(argP));
  for (;;)
  {
    int64_t newTail = 0;
    LogFile *lfP = LWH.waitForWork(helpId, &newTail);
    lfP->mutex.acquire();
    lfP->helpLogWrap(newTail);
    lfP->mutex.release();
  }
}

namespace {

void classTermEntry()
{
  LogWrapHelper::classTerm();
}

}  // namespace

void LogWrapHelper::classInit()
{
  LogWrapHelper &h = LWH;
  h.classMutex.init(LogWrapHelperClassMutexName);
  h.classMutex.acquire();
  for (int i = 0; i < nWrapBufs; i++)
  {
    h.logWrapHelperBuf[i] = newBuffer(wrapBufSize, btLogWrap, 0, nullptr, 0, 0);
    LOGASSERT_TEXT(h.logWrapHelperBuf[i] != nullptr, "logWrapHelperBuf[i] != __null");
  }
  h.nextWrapBuf = 0;
  for (int i = 0; i < nHelpers; i++)
  {
    HelperStuff &s = h.helpers[i];
    s.hMutexP = new ThMutex(LogWrapHelperThreadMutexName);
    s.hCondP = s.hMutexP != nullptr ? new ThCond(s.hMutexP, LogWrapAskHelpCondName) : nullptr;
    s.hLfP = nullptr;
    s.hThP = nullptr;
    if (s.hMutexP != nullptr && s.hCondP != nullptr)
    {
      s.hMutexP->acquire();
      s.hThP = newThread(LogWrapHelperThread, LogFile::wraparoundHelperThreadBody,
                         reinterpret_cast<void *>(static_cast<intptr_t>(i)));
      s.hMutexP->release();
    }
  }
  h.running = true;
  h.classMutex.release();
  logWrapHelperClassTermP = classTermEntry;
}

void LogWrapHelper::classTerm()
{
  LogWrapHelper &h = LWH;
  if (!h.running)
    return;
  LOGASSERT_TEXT(shSeg() == nullptr || shSeg()->acceptingNewSessions == 0,
                 "server_state.acceptingNewSessions != ACCEPTING_MESSAGES");
  for (int i = 0; i < nHelpers; i++)
  {
    HelperStuff &s = h.helpers[i];
    if (s.hMutexP == nullptr)
      continue;
    s.hMutexP->acquire();
    while (s.hThP != nullptr && s.hLfP != nullptr)
    {
      s.hMutexP->release();
      Thread::delayFor(HiResTime(0.2), WaitHelperInactive, "wait for log wrap helper thread to become inactive");
      s.hMutexP->acquire();
    }
    s.hThP = nullptr;
    s.hMutexP->release();
  }
  h.classMutex.acquire();
  h.running = false;
  for (int i = h.nextWrapBuf; i < nWrapBufs; i++)
  {
    delete h.logWrapHelperBuf[i];
    h.logWrapHelperBuf[i] = nullptr;
  }
  h.nextWrapBuf = nWrapBufs;
  h.classMutex.release();
}

Buffer *LogWrapHelper::newWrapBuf()
{
  classMutex.acquire();
  LOGASSERT_TEXT(nextWrapBuf <= nWrapBufs, "nextWrapBuf <= 16");
  nHelpTries++;
  Buffer *bufP = nullptr;
  if (nextWrapBuf < nWrapBufs)
  {
    bufP = logWrapHelperBuf[nextWrapBuf];
    LOGASSERT_TEXT(bufP != nullptr, "bufP != __null");
    logWrapHelperBuf[nextWrapBuf] = nullptr;
    nextWrapBuf++;
  }
  bool helper = callerIsHelper();
  if (bufP != nullptr)
  {
    nBufObtained++;
    if (nextWrapBuf > bufHWM)
      bufHWM = nextWrapBuf;
    if (!helper)
      nAssistLogWrap++;
  }
  else
  {
    nBufUnavail++;
    if (!helper)
      nWaitLogWrap++;
  }
  LOGASSERT_TEXT(running || bufP == nullptr, "running || !bufP");
  classMutex.release();
  return bufP;
}

void LogWrapHelper::deleteWrapBuf(Buffer *bufP)
{
  LOGASSERT_TEXT(bufP != nullptr, "bufP != __null");
  classMutex.acquire();
  LOGASSERT_TEXT(nextWrapBuf > 0 && nextWrapBuf <= nWrapBufs, "nextWrapBuf > 0 && nextWrapBuf <= 16");
  if (running)
  {
    nextWrapBuf--;
    LOGASSERT_TEXT(logWrapHelperBuf[nextWrapBuf] == nullptr, "logWrapHelperBuf[nextWrapBuf] == __null");
    logWrapHelperBuf[nextWrapBuf] = bufP;
  }
  else
    delete bufP;
  classMutex.release();
}

void LogWrapHelper::startHelper(LogFile *lfP, int64_t newTail)
{
  int started = 0;
  for (int i = 0; i < nHelpers; i++)
  {
    HelperStuff &s = helpers[i];
    LOGASSERT_TEXT(s.hMutexP != nullptr && s.hCondP != nullptr, "(HelperStuff[i].hMutexP) && (HelperStuff[i].hCondP)");
    s.hMutexP->acquire();
    if (s.hThP != nullptr && s.hLfP == nullptr)
    {
      s.hLfP = lfP;
      s.hNewTailLsn = newTail;
      s.hCondP->signal();
      started++;
    }
    s.hMutexP->release();
  }
  classMutex.acquire();
  LOGASSERT_TEXT(running || started == 0, "running || (nHelpersStarted == 0)");
  nLogWraps++;
  if (started == 0)
    nThreadUnavail++;
  if (started > threadHWM)
    threadHWM = started;
  classMutex.release();
}

LogFile *LogWrapHelper::waitForWork(int helpId, int64_t *newTailP)
{
  LOGASSERT_TEXT(helpId >= 0 && helpId < nHelpers && newTailP != nullptr, "helpId < 8 && newTailLsnP");
  HelperStuff &s = helpers[helpId];
  s.hMutexP->acquire();
  LOGASSERT_TEXT(s.hThP == nullptr || s.hThP == Thread::currentThP(),
                 "HelperStuff[helpId].hThP == Thread::currentThP()");
  s.hLfP = nullptr;
  Thread *me = Thread::currentThP();
  if (me != nullptr)
    me->status = Thread::statIdle;
  while (s.hLfP == nullptr)
    (void)s.hCondP->wait(WaitHelperWork, "waiting for log wrap work");
  if (me != nullptr)
    me->status = Thread::statRunning;
  *newTailP = s.hNewTailLsn;
  LogFile *lfP = s.hLfP;
  s.hMutexP->release();
  classMutex.acquire();
  LOGASSERT_TEXT(running, "running");
  nHelpersStarted++;
  classMutex.release();
  return lfP;
}

void LogWrapHelper::display()
{
  classMutex.acquire();
  if (!running)
  {
    classMutex.release();
    return;
  }
  dprintf("\nDump of LogWrapHelper: Anchor 0x%lX\n", reinterpret_cast<unsigned long>(this));
  dprintf("  LogWraps %d helpLogWrapTries %d AssistLogWrap %d WaitLogWrap %d\n", nLogWraps, nHelpTries,
          nAssistLogWrap, nWaitLogWrap);
  int bufPerWrap = nLogWraps == 0 ? 0 : (nBufObtained + nLogWraps / 2) / nLogWraps;
  dprintf("  Buffers: Max %d HWM %d Obtained %d Unavail %d PerWrap %d nextBuffer %d\n", nWrapBufs, bufHWM,
          nBufObtained, nBufUnavail, bufPerWrap, nextWrapBuf);
  int thrPerWrap = nLogWraps == 0 ? 0 : (nHelpersStarted + nLogWraps / 2) / nLogWraps;
  dprintf("  Threads: Max %d HWM %d Started  %d Unavail %d PerWrap %d MaxPerWrap %d\n", nHelpers, threadHWM,
          nHelpersStarted, nThreadUnavail, thrPerWrap, nHelpers);
  for (int i = 0; i < nWrapBufs; i++)
  {
    dprintf("  %c Buffer%d 0x%.8lX", i == nextWrapBuf ? '>' : ' ', i,
            reinterpret_cast<unsigned long>(logWrapHelperBuf[i]));
    if (i < nHelpers && helpers[i].hMutexP != nullptr)
    {
      HelperStuff &s = helpers[i];
      s.hMutexP->acquire();
      const char *what = s.hLfP != nullptr && s.hLfP->sgP != nullptr ? s.hLfP->sgP->getFullName() : "inactive";
      dprintf(" Thread%d 0x%lX %s", i, reinterpret_cast<unsigned long>(s.hThP), what);
      s.hMutexP->release();
    }
    dprintf("\n");
  }
  classMutex.release();
}

void LogWrapHelper::waitNotHelping(LogFile *lfP)
{
  for (int i = 0; i < nHelpers; i++)
  {
    HelperStuff &s = helpers[i];
    if (s.hMutexP == nullptr)
      continue;
    s.hMutexP->acquire();
    while (s.hLfP == lfP)
    {
      s.hMutexP->release();
      Thread::delayFor(HiResTime(0.01), WaitHelperInactive, "wait for log wrap helper thread to become inactive");
      s.hMutexP->acquire();
    }
    s.hMutexP->release();
  }
}

void LogWrapHelper::resetStats()
{
  nLogWraps = nHelpTries = nBufObtained = nBufUnavail = nWaitLogWrap = nAssistLogWrap = bufHWM = 0;
  nHelpersStarted = nThreadUnavail = threadHWM = 0;
}
