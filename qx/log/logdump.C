// What the dump command prints of every log (displayAll), the statistics
// reset, and the debugger's dump of a log file as it lies on disk.
#include <string.h>

#include "qx/classes/basic/DumpMemory.h"
#include "qx/log/LogFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"

namespace {

const char *stateText(int s)
{
  switch (s)
  {
    case LogFile::lfInTransition:
      return "in transition";
    case LogFile::lfOpenForAppend:
      return "open for append";
    case LogFile::lfRecovering:
      return "recovering";
    default:
      return "unknown";
  }
}

const char *bufStateText(int s)
{
  static const char *const names[] = {"invalid", "unused", "active", "full", "writing", "activeRecovery", "error"};
  return s >= 0 && s <= 6 ? names[s] : "unknown";
}

const char *statusText(uint32_t s)
{
  switch (s)
  {
    case logNeedsRecovery:
      return "needs recovery";
    case logNeedsTokenUnblock:
      return "needs token unblock";
    case logAvailable:
      return "available";
    default:
      return "unknown";
  }
}

void printRepDiskAddr(const RepDiskAddr &a, const char *trailer)
{
  if (a.nValidDiskAddrs == 1 || a.nValidDiskAddrs == 2)
    for (int i = 0; i < a.nValidDiskAddrs; i++)
    {
      DiskAddr96 da = a.extract(i);
      dprintf("%d:%lld ", da.getDiskNum(), static_cast<long long>(da.getSector()));
    }
  else if (a.nValidDiskAddrs > 2)
    dprintf("(nValidDiskAddrs %d) ", a.nValidDiskAddrs);
  dprintf("%s", trailer);
}

// The stored IPv4 address of the last appender.
void userText(const LogFileDescriptor &d, char *buf, size_t len)
{
  unsigned char b[4];
  memcpy(b, &d.lastLogUser, 4);
  if (b[0] == 0xFF && b[1] == 0xFF && b[2] == 0xFF && b[3] == 0xFF)
    snprintf(buf, len, "none");
  else
    snprintf(buf, len, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

void hexLine(void *, const char *line)
{
  dprintf("%s\n", line);
}

}  // namespace

// The size suffix of the bytes spooled: bytes up to 102399, rounded KiB up
// to 104857599, rounded MiB above.
void LogSpoolSize(int64_t bytes, int64_t *valueP, const char **suffixP)
{
  if (bytes <= 102399)
  {
    *valueP = bytes;
    *suffixP = "";
  }
  else if (bytes <= 104857599)
  {
    *valueP = (bytes + 512) / 1024;
    *suffixP = "k";
  }
  else
  {
    *valueP = (bytes + 524288) / 1048576;
    *suffixP = "M";
  }
}

void LogFile::displayAll()
{
  for (LogFile *lfP = listHeadP; lfP != nullptr; lfP = lfP->nextLogFileP)
    lfP->display();
  LWH.display();
  displayGlobalStats();
}

void LogFile::resetStatsAll()
{
  for (LogFile *lfP = listHeadP; lfP != nullptr; lfP = lfP->nextLogFileP)
    lfP->resetStats();
  LWH.resetStats();
  resetGlobalStats();
}

void LogFile::resetStats()
{
  nRecordsSpooled = 0;
  nAppendIOWaits = nAppendRightWaits = nAppendWrapWaits = nAppendActiveWaits = 0;
  nForceCalls = nForceWaitIO = nForceStartIO = 0;
  nLogWrapWaiters = nLogWrapThread = nLogWrapSync = nLogWrapSyncTimeout = nLogWrapNeeded = 0;
  if (ioSizeHistogram != nullptr)
    for (int i = 1; i <= ioSizeHistogramMax; i++)
      ioSizeHistogram[i] = 0;
  statsStartLsn = afterLastRecLsn;
}

void LogFile::display() const
{
  dprintf("\nDump of LogFile at 0x%lX stripe group %s state '%s':\n", reinterpret_cast<unsigned long>(this),
          sgP != nullptr ? sgP->getFullName() : "", stateText(state));
  dprintf("  inodeAddr: ");
  printRepDiskAddr(inodeAddr, "\n");
  dprintf("  lfd0Addr: ");
  printRepDiskAddr(lfd0Addr, "\n");
  dprintf("   appendOrReserveInProgress %d nReservesInProgress %d nAppendsInProgress %d\n",
          appendOrReserveInProgress, nReservesInProgress, nAppendsInProgress);
  dprintf("  nExtents %d\n", nExtents);
  dprintf("  buffers:\n");
  for (int i = 0; i < nBuffers; i++)
  {
    const LogBufDesc &d = bdesc[i];
    dprintf("    [%d]: state '%s' bufP 0x%lX lowLsn 0x%llX lowDataLsn 0x%llX\n", i, bufStateText(d.bufState),
            reinterpret_cast<unsigned long>(d.bufP), static_cast<unsigned long long>(d.lowLsn),
            static_cast<unsigned long long>(d.lowDataLsn));
    dprintf("         extentNum %d extentOffset %d nSectors %d partialSec %d\n", d.extentNum, d.extentOffset,
            d.nSectors, d.partialSec);
    dprintf("         forced %d rewritesForcedSector %d\n", d.forced, d.rewritesForcedSector);
  }
  dprintf("  curBufferIndex %d curSector %d curOffset %d sectorsPerBuffer %d\n", curBufferIndex, curSector,
          curOffset, sectorsPerBuffer);
  dprintf("  whichPartial %d whichDesc %d nReplicas %d logGroupInconsistent %d\n", whichPartial, whichDesc,
          nReplicas, logGroupInconsistent);
  dprintf("  writebehindActive %d firstWritebehindBufferIndex %d\n", writebehindActive,
          firstWritebehindBufferIndex);
  dprintf("  setTailInProgress %d writebehindLogIOInProgress %d waitingForLogIODone %d\n", setTailInProgress,
          writebehindLogIOInProgress, noLogIOInProgressCond.waitCount > 0);
  dprintf("  lastRecLsn 0x%llX afterLastRecLsn 0x%llX lastSectorRecLsn 0x%llX\n",
          static_cast<unsigned long long>(lastRecLsn), static_cast<unsigned long long>(afterLastRecLsn),
          static_cast<unsigned long long>(lastSectorRecLsn));
  dprintf("  lastDoneLsn 0x%llX highestForceLsn 0x%llX\n", static_cast<unsigned long long>(lastDoneLsn),
          static_cast<unsigned long long>(highestForceLsn));
  dprintf("  written behind, not yet flushed: 0x%llX to 0x%llX on %d replicas\n",
          static_cast<unsigned long long>(behindLowLsn), static_cast<unsigned long long>(behindEndLsn),
          nBehindReplicas);
  dprintf("  nBytesFree %d nBytesReserved %d wrapDelta %d\n", nBytesFree, nBytesReserved,
          static_cast<int>(static_cast<uint32_t>(wrapDelta)));
  dprintf("  logWrapActive %d logWrapNewTailLsn 0x%llX\n", logWrapActive,
          static_cast<unsigned long long>(logWrapNewTailLsn));
  dprintf("  waitingForBuffer %d\n", bufferStateCondVar.waitCount > 0);
  dprintf("  migrateStarted %d migrateInProgress %d waitingForMigrate %d\n", migrateStarted, migrateInProgress,
          migrateCond.waitCount > 0);
  dprintf("  wrapbufP 0x%lX migBufferP 0x%lX lfdBufferP 0x%lX\n", reinterpret_cast<unsigned long>(wrapbufP),
          reinterpret_cast<unsigned long>(migBufferP), reinterpret_cast<unsigned long>(lfdBufferP));
  dprintf("  loggedUpdatesHeadP 0x%lX loggedUpdatesTailP 0x%lX nLoggedUpdates %d\n",
          reinterpret_cast<unsigned long>(static_cast<void *>(loggedUpdatesHeadP)),
          reinterpret_cast<unsigned long>(static_cast<void *>(loggedUpdatesTailP)),
          nLoggedUpdates);
  char user[24];
  userText(descriptor, user, sizeof user);
  dprintf("  descriptor: status '%s' nLogDataSectorsInUse %d tailSectorOffset %d\n",
          statusText(descriptor.status.get()), static_cast<int>(descriptor.nLogDataSectorsInUse.get()),
          static_cast<int>(descriptor.tailSectorOffset.get()));
  dprintf("    tailLsn 0x%016llX lastLogGroupNum %d lastLogUser %s\n",
          static_cast<unsigned long long>(descriptor.tailLsn.get()),
          static_cast<int>(descriptor.lastLogGroupNum.get()), user);
  int64_t spooled = state == lfOpenForAppend ? afterLastRecLsn - statsStartLsn : 0;
  int64_t shown = 0;
  const char *suffix = "";
  LogSpoolSize(spooled, &shown, &suffix);
  dprintf("  nRecordsSpooled %d nBytesSpooled %d%s (%d bytes per record)\n", nRecordsSpooled,
          static_cast<int>(shown), suffix, nRecordsSpooled == 0 ? 0 : static_cast<int>(spooled / nRecordsSpooled));
  if (ioSizeHistogram != nullptr)
  {
    dprintf("  Histogram of I/O sizes:\n");
    for (int i = 1; i <= ioSizeHistogramMax; i++)
      if (ioSizeHistogram[i] != 0)
        dprintf("    %3d: %d\n", i, ioSizeHistogram[i]);
  }
  dprintf("  nAppendRightWaits %d nAppendWrapWaits %d nAppendActiveWaits %d\n", nAppendRightWaits,
          nAppendWrapWaits, nAppendActiveWaits);
  dprintf("  nAppendIOWaits %d nForceCalls %d nForceWaitIO %d nForceStartIO %d\n", nAppendIOWaits, nForceCalls,
          nForceWaitIO, nForceStartIO);
  dprintf("  nLogWrap %d (thread) + %d (sync) + %d (sync timeout) nLogWrapNeeded %d nLogWrapWaiters %d\n",
          nLogWrapThread, nLogWrapSync, nLogWrapSyncTimeout, nLogWrapNeeded, nLogWrapWaiters);
}

void LogFile::dump(int, StripeGroup *sgP, int inodeNum, const char *inodeP, int flags)
{
  const StripeGroupDesc &sd = sgP->sgDesc;
  int ss = sgSectorSize(sgP);
  int blockSize = sd.fullBlockSize;
  int S = blockSize / ss;
  Buffer *bufP = newBuffer(blockSize, btLogData, 1, nullptr, 0, 0);
  if (bufP == nullptr)
  {
    dprintf("Error: Could not allocate a data buffer\n");
    return;
  }
  char *data = dataOf(bufP);
  dprintf("\n==== Dump of log file, inode %d ====\n\n", inodeNum);
  DiskAddrContainer dac;
  dac.init(const_cast<Inode *>(reinterpret_cast<const Inode *>(inodeP)), sgP);
  int slots = sd.getDiskAddrsPerInode();
  int curBlock = -1;
  // Enters block b: false when the dump must end.
  auto enter = [&](int b) -> bool {
    if (b == curBlock)
      return true;
    if (b >= slots)
    {
      dprintf("Error: Invalid log data\n");
      return false;
    }
    DiskAddr96 da = dac[b];
    if (da.isMarker())
    {
      dprintf("Error: NULL disk address in inode\n");
      return false;
    }
    Errno err = sgP->readDA(da, S, bufP, 0);
    if (err != E_OK)
    {
      dprintf("RC=%d reading block at %d:%lld\n", err, da.getDiskNum(), static_cast<long long>(da.getSector()));
      return false;
    }
    dprintf("Block %d, disk address %d:%lld\n", b, da.getDiskNum(), static_cast<long long>(da.getSector()));
    curBlock = b;
    return true;
  };
  auto printSector = [&](int sectorInBlock) {
    const LogSectorHeader *h = reinterpret_cast<const LogSectorHeader *>(data + sectorInBlock * ss);
    dprintf("%02d: Lsn 0x%016llX firstRecOffset %d validLen %d\n", sectorInBlock,
            static_cast<unsigned long long>(h->sectorLsn.get()), h->firstRecOffset.get(), h->validLen.get());
    if (flags == 0)
      DumpMemory(hexLine, nullptr, h, ss, 0, 0);
  };
  int I = sd.inodeSize / ss;
  int64_t pos = 0;  // sector index from the file start
  if (!enter(0))
  {
    delete bufP;
    return;
  }
  dprintf("Copy of inode:\n");
  DumpMemory(hexLine, nullptr, data, sd.inodeSize, 0, 0);
  dprintf("\n");
  pos = I;
  LogFileDescriptor kept;
  memset(static_cast<void *>(&kept), 0, sizeof kept);
  for (int c = 0; c < 2; c++, pos++)
  {
    LogFileDescriptor d;
    memcpy(static_cast<void *>(&d), data + pos * ss, sizeof d);
    char user[24];
    userText(d, user, sizeof user);
    char when[32];
    snprintf(when, sizeof when, "%u.%09u", d.lastUpdateTime.seconds.get(), d.lastUpdateTime.nanoseconds.get());
    dprintf("Descriptor, copy %d:\n", c + 1);
    dprintf("  magic 0x%X formatVersion %d lastUpdateTime %s\n", d.magic.get(), static_cast<int>(d.formatVersion.get()),
            when);
    dprintf("  status '%s' nLogDataSectorsInUse %d tailSectorOffset %d\n", statusText(d.status.get()),
            static_cast<int>(d.nLogDataSectorsInUse.get()), static_cast<int>(d.tailSectorOffset.get()));
    dprintf("  tailLsn 0x%016llX lastLogGroupNum %d lastLogUser %s\n\n",
            static_cast<unsigned long long>(d.tailLsn.get()), static_cast<int>(d.lastLogGroupNum.get()), user);
    uint64_t t = (static_cast<uint64_t>(d.lastUpdateTime.seconds.get()) << 32) | d.lastUpdateTime.nanoseconds.get();
    uint64_t k = (static_cast<uint64_t>(kept.lastUpdateTime.seconds.get()) << 32) |
                 kept.lastUpdateTime.nanoseconds.get();
    if (c == 0 || t >= k)
      kept = d;
  }
  for (int j = 0; j < 2; j++, pos++)
  {
    if (!enter(static_cast<int>(pos / S)))
    {
      delete bufP;
      return;
    }
    dprintf("Partial sector buffer %d:\n", j + 1);
    printSector(static_cast<int>(pos % S));
    dprintf("\n");
  }
  dprintf("Log data:\n");
  int64_t ring = kept.nLogDataSectorsInUse.get();
  int64_t tailOff = kept.tailSectorOffset.get();
  int64_t dataStart = I + 4;
  int64_t prevLsn = -1;
  for (int64_t n = 0; ring > 0 && tailOff < ring && n < ring; n++)
  {
    int64_t idx = (tailOff + n) % ring;
    int64_t fpos = dataStart + idx;
    if (!enter(static_cast<int>(fpos / S)))
      break;
    const LogSectorHeader *h = reinterpret_cast<const LogSectorHeader *>(data + (fpos % S) * ss);
    int64_t lsn = static_cast<int64_t>(h->sectorLsn.get());
    if (h->validLen.get() == 0 || lsn < prevLsn ||
        (idx == 0 && tailOff == 0 && lsn < static_cast<int64_t>(kept.tailLsn.get())))
      break;
    printSector(static_cast<int>(fpos % S));
    prevLsn = lsn;
  }
  dprintf("==== End of log ====\n");
  delete bufP;
}
