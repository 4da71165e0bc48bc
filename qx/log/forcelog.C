// Forcing the log: every record up to an LSN on disk on every replica.
// Buffers already full are waited for; the active buffer is closed early
// and its partly filled sector carried over into the next buffer.  With a
// single replica such a sector is written to the partial-sector slots in
// turn, never over its home, so a torn write cannot destroy the only copy
// of records forced before.
#include <stdint.h>
#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/log/LogFile.h"
#include "qx/log/LogKillPoint.h"
#include "qx/stripe/SGDiskDeleteCalls.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

const int WaitForceWrite = 25 * 1024 + 19;  // "force wait for write complete"

TriggerPoint noForce("noForce", "Disable log force");
TriggerPoint beforeForce("beforeForce", "Kill daemon just before log force");

int forcingThreadIndex()
{
  Thread *thP = Thread::currentThP();
  if (thP == nullptr || thP->name < 0 || thP->name >= LogFile::nForceCountDetail - 1)
    return LogFile::nForceCountDetail - 1;
  return thP->name;
}

// A disk deletion forces this node's log before the logs on the leaving
// disks go: every program that has logs has it.
struct DiskDeleteForce
{
  DiskDeleteForce()
  {
    sgDiskDeleteCalls.forceLog = [](StripeGroup *sgP) -> Errno {
      LogFile *lfP = sgP->logFileP.get();
      return lfP != nullptr ? lfP->forceIfOpen(INT64_MAX) : E_OK;
    };
  }
} diskDeleteForce;

}  // namespace

Errno LogFile::forceHaveLock(int64_t lsn)
{
  nForceCalls++;
  if (noForce.goesOffStanding())
    return E_OK;
  LOGASSERT_TEXT(state == lfOpenForAppend, "state == lfOpenForAppend");
  if (lsn <= highestForceLsn)
    return E_OK;
  if (beforeForce.goesOffStanding())
    beforeForce.abort(__FILE__, __LINE__);
  int64_t target = lsn < lastRecLsn ? lsn : lastRecLsn;
  bool startedIO = false, waited = false;
  // Every wait gives the mutex up, and meanwhile other appends and forces
  // move the buffers on: a force with a lower target may close the active
  // buffer without its last sector and carry that sector, with records of
  // ours, into the next buffer.  So the buffers are looked at afresh after
  // each wait, until none holds a record up to the target that is not on
  // disk; only then is the target forced.
  for (;;)
  {
    if (sgP->isPanicked())
      return E_PANIC;
    LogBufDesc *needP = nullptr;
    Errno err = oldestUnwrittenUpTo(target, &needP);
    if (err != E_OK)
      return err;
    if (needP == nullptr)
      break;
    // The active buffer is closed here once the one after it is free;
    // any other waits for its write (or for the one after it to end).
    if (needP->bufState == LogBufDesc::active &&
        bdesc[(curBufferIndex + 1) % nBuffers].bufState == LogBufDesc::unused)
    {
      err = forceActiveBuffer(target);
      if (err != E_OK)
        return err;
      startedIO = true;
      continue;
    }
    if (needP->bufState == LogBufDesc::full)
      LOGASSERT_TEXT(writebehindActive, "writebehindActive");
    waited = true;
    (void)bufferStateCondVar.wait(WaitForceWrite, "force wait for write complete");
  }
  // Every record up to the target is written; those written behind are
  // durable once their disks are flushed.
  Errno flushErr = flushWrittenBehind(target);
  if (flushErr != E_OK)
    return flushErr;
  if (highestForceLsn < target)
    highestForceLsn = target;
  if (startedIO)
  {
    nForceStartIO++;
    ForceCountDetail[forcingThreadIndex()]++;
  }
  else if (waited)
    nForceWaitIO++;
  return E_OK;
}

Errno LogFile::oldestUnwrittenUpTo(int64_t target, LogBufDesc **needPP)
{
  *needPP = nullptr;
  int first = (curBufferIndex + 1) % nBuffers;
  for (int k = 0; k < nBuffers; k++)
  {
    LogBufDesc *d = &bdesc[(first + k) % nBuffers];
    switch (d->bufState)
    {
      case LogBufDesc::unused:
        break;
      case LogBufDesc::active:
      case LogBufDesc::full:
      case LogBufDesc::writing:
        if (d->lowDataLsn <= target)
        {
          *needPP = d;
          return E_OK;
        }
        break;
      case LogBufDesc::error:
        return E_PANIC;
      default:
        LOGASSERT_TEXT(false, "\"nextDescP->bufState\" == \"invalid\"");
    }
  }
  return E_OK;
}

Errno LogFile::force(int64_t lsn)
{
  mutex.acquire();
  Errno err = forceHaveLock(lsn);
  mutex.release();
  return err;
}

Errno LogFile::forceIfOpen(int64_t lsn)
{
  mutex.acquire();
  Errno err = state == lfOpenForAppend ? forceHaveLock(lsn) : E_OK;
  mutex.release();
  return err;
}

Errno LogFile::forceActiveBuffer(int64_t lsn)
{
  LOGASSERT_TEXT(curOffset > static_cast<int>(sizeof(LogSectorHeader)) || curSector > 0,
                 "curOffset > (int) sizeof(LogSectorHeader) || curSector > 0");
  int next = (curBufferIndex + 1) % nBuffers;
  LogBufDesc *nextP = &bdesc[next];
  LOGASSERT_TEXT(nextP->bufState == LogBufDesc::unused, "nextDescP->bufState == LogBufDesc::unused");
  LOGASSERT_TEXT(curOffset < sectorSize, "curOffset < sectorSize");
  LogBufDesc *d = curDescP;

  // The partly filled sector continues at the start of the next buffer.
  LogSectorHeader *copyP = sectorOf(nextP, 0);
  memcpy(copyP, curSectorHdrP, static_cast<size_t>(sectorSize));
  copyP->validLen.set(0);
  nextP->extentNum = d->extentNum;
  nextP->extentP = d->extentP;
  nextP->extentOffset = d->extentOffset + curSector;
  int left = d->extentP->nSectors - nextP->extentOffset;
  nextP->nSectors = left < sectorsPerBuffer ? left : sectorsPerBuffer;
  LOGASSERT_TEXT(nextP->nSectors > 0, "nextDescP->nSectors > 0");
  nextP->lowLsn = static_cast<int64_t>(curSectorHdrP->sectorLsn.get());
  nextP->lowDataLsn = maxLsn;
  nextP->partialSec = nextP->forced = nextP->rewritesForcedSector = false;

  curSectorHdrP->validLen.set(static_cast<uint16_t>(curOffset - sizeof(LogSectorHeader)));
  d->partialSec = false;
  d->forced = true;
  if (curOffset == static_cast<int>(sizeof(LogSectorHeader)))
    d->nSectors = curSector;
  else
  {
    d->nSectors = curSector + 1;
    if (nReplicas == 1)
    {
      if (lastSectorRecLsn > lsn && curSector > 0)
      {
        d->nSectors = curSector;
        nextP->lowDataLsn = lastSectorRecLsn;
      }
      else
        d->partialSec = true;
    }
  }
  // The partly filled sector written in place: the next buffer writes it
  // again there, over the only copy of what this force made durable.
  nextP->rewritesForcedSector = d->nSectors == curSector + 1 && !d->partialSec;
  d->bufState = LogBufDesc::full;
  startBufferWrite(curBufferIndex, d);

  curBufferIndex = next;
  curDescP = nextP;
  curSector = 0;
  curSectorHdrP = copyP;
  curPos = reinterpret_cast<char *>(copyP) + curOffset;
  nextP->bufState = LogBufDesc::active;

  while (d->bufState == LogBufDesc::full || d->bufState == LogBufDesc::writing)
    (void)bufferStateCondVar.wait(WaitForceWrite, "force wait for write complete");
  return d->bufState == LogBufDesc::error ? E_PANIC : E_OK;
}

void LogFile::resetGlobalStats()
{
  memset(ForceCountDetail, 0, sizeof ForceCountDetail);
}

void LogFile::displayGlobalStats()
{
  dprintf("\nForce start I/Os by thread:\n");
  char buf[ThreadNameBufLen];
  for (int i = 0; i < nForceCountDetail; i++)
  {
    if (ForceCountDetail[i] == 0)
      continue;
    const char *name = i == nForceCountDetail - 1 ? "MsgHandlers" : ThreadName2String(i, buf);
    dprintf("  %6d %s\n", ForceCountDetail[i], name);
  }
}

void logForceAndAbort(StripeGroup *sgP, TriggerPoint &tp, const char *file, int line)
{
  if (LogFile *lfP = sgP->logFileP.get(); lfP != nullptr)
    (void)lfP->force(lfP->getLastLsn());
  tp.abort(file, line);
}
