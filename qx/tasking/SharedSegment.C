#include "qx/tasking/daemonExitCodes.h"
#include "qx/tasking/SharedSegment.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/MonotonicClock.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/Cleanup.h"
#include "qx/tasking/MsgQueue.h"
#include "qx/tasking/Signals.h"
#include "qx/tasking/linux/cxiShSeg.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tasking/daemonGlobals.h"
#include "qx/tasking/xvfsSession.h"


namespace {

enum : unsigned
{
  HOOK_LAYOUT = 0x305C1011,
};

// The length kxSetDumpInfo is given for the segment.
constexpr uint32_t kDumpInfoLength = 0x200A5BC;

// The heap pools: the discontiguous source's mutex name and the bytes asked
// for each pool's first region.
constexpr MutexName kMutexMemoryPool = 30;
constexpr int kFirstRegionBytes = 0x20000;

// A permanent copy of a text in the unpinned pool; null for none.
char *copyToUnpinnedPool(const char *text, const char *tag)
{
  if (text == nullptr)
    return nullptr;
  size_t len = strlen(text) + 1;
  auto *copyP = static_cast<char *>(
    shSeg()->unpinnedMallocPool.shAlloc(static_cast<int>(len), mdPermanent, muGeneral, nullptr, tag));
  if (copyP != nullptr)
    memcpy(copyP, text, len);
  return copyP;
}

// Whether process `pid` has ended, reaped or not: the host notices a
// registered process's end when it happens, not when its parent reaps it.
bool processEnded(int pid)
{
  if (kill(pid, 0) != 0)
    return errno == ESRCH;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE *f = fopen(path, "r");
  if (f == nullptr)
    return false;
  char buf[512];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  const char *p = strrchr(buf, ')');
  return p != nullptr && p[1] == ' ' && (p[2] == 'Z' || p[2] == 'X');
}

double monotonicSeconds() { return static_cast<double>(monotonicNs()) / 1e9; }

}  // namespace

void CleanOldSharedMemory()
{
  if (cxiMapShSeg() < 0)
    return;
  SharedSeg *segP = shSeg();
  int oldPid = segP->daemonPid;
  if (oldPid > 0)
  {
    // Taking over the registration fails only while the old daemon is
    // still registered, i.e. alive.
    int rc = kxRegisterBRIXDaemon(oldPid);
    // An old daemon that has ended but is still registered: the host is
    // about to run its clean-up (it watches every registered process);
    // wait for that, a bounded time, rather than refuse to start.
    const double giveUp = monotonicSeconds() + 10;
    while (rc == E_BUSY && processEnded(oldPid) && monotonicSeconds() < giveUp)
    {
      const timespec pause = {0, 10 * 1000 * 1000};
      nanosleep(&pause, nullptr);
      rc = kxRegisterBRIXDaemon(oldPid);
    }
    if (rc == E_BUSY)
    {
      consprintf(stderr, CatGets(18, 9, "Old server with pid %d still running.\n"), oldPid);
      cxiUnmapShSeg();
      DaemonShuttingDown = 1;
      exit(EXIT_OLD_SERVER_RUNNING);
    }
    segP->daemonPid = -3;
  }
  // The daemon that made the segment ended without its clean-up (it
  // crashed or was killed): this daemon finishes that clean-up and starts.
  if (oldPid > 0)
    consprintf(stderr, "Cleaning up the shared segment of the previous daemon (pid %d), which ended without "
                       "cleaning it up.\n", oldPid);
  else
    consprintf(stderr, "Cleaning up the shared segment of the previous daemon, which ended without cleaning "
                       "it up.\n");
  CleanupState("Reset old shared segment", true);
  cxiUnmapShSeg();
  DaemonShuttingDown = 0;
}

int CreateSharedMemory(int *remaining)
{
  int rc = cxiCreateSharedMemory(remaining);
  if (rc != 0)
  {
    DaemonShuttingDown = 1;
    exit(rc);
  }

  // Threads and locks keep their lists in the root record of this daemon's
  // valid segment from now on: every mutex constructed later joins one.
  SharedSeg *segP = shSeg();
  segP->daemonPid = getpid();
  SharedSegmentValid = 1;
  BaseMutexClass::initMutexLists();

  segP->magic = SHSEG_MAGIC;
  segP->version = SHSEG_VERSION;
  segP->pinWord = -1;
  memcpy(segP->traceLevels, PrivateTraceFlagsArray, sizeof(segP->traceLevels));
  TraceFlagsP = segP->traceLevels;
  segP->ready = 0;

  if (kxRegisterBRIXSeg(1) == -1)
  {
    SharedSegmentValid = 0;
    segP->magic = 0;
    perror(CatGets(18, 14, "Could not map shared segment in kernel extension"));
    cxiDeleteSharedMemory();
    DaemonShuttingDown = 1;
    exit(EXIT_SEGMENT_MAP);
  }

  if (CrashDumpLevel > 0)
  {
    // Sends nothing on this platform; the result does not matter.
    uint32_t dumpInfo[2] = {addr32(SharedSegmentBase), kDumpInfoLength};
    (void)kxSetDumpInfo(dumpInfo);
  }
  return 0;
}

void initSegmentPools(SharedSeg *segP, int discontigBudget, char *tokenStart, int tokenSize)
{
  DiscontigMemoryPoolAllocator &discontig = segP->discontigSource;
  new (&discontig.base.mutex) ThMutex(kMutexMemoryPool);
  discontig.base.contiguous = 0;
  discontig.base.absoluteMaxBytes = discontigBudget;
  discontig.base.totalBytesAssigned = 0;
  discontig.base.sharedWithKernel = 1;
  segP->ephemeralMallocPool.initPool(1, &discontig.base, kFirstRegionBytes);
  segP->unpinnedMallocPool.initPool(2, &discontig.base, kFirstRegionBytes);
  segP->contigSource.initContigPool(tokenStart, tokenSize, 0);
  segP->tmMallocPool.initPool(3, &segP->contigSource.base, kFirstRegionBytes);
}

void initSegmentPoolTriggers(SharedSeg *segP)
{
  segP->ephemeralMallocPool.initTrigger();
  segP->unpinnedMallocPool.initTrigger();
  segP->tmMallocPool.initTrigger();
}

void InitMainProcess(char *programName, char **pagePoolStart, char **pagePoolEnd)
{
  int remaining = 0;
  char *discontigStart = nullptr;
  int discontigSize = 0;
  char *tokenStart = nullptr;
  int tokenSize = 0;

  CreateSharedMemory(&remaining);
  LayoutMemoryPools(SharedSegmentBase, pagePoolStart, pagePoolEnd, remaining, &discontigStart,
                    &discontigSize, TokenMemLimit, &tokenStart, &tokenSize);
  TRACE_X(TRACE_shared, 1, HOOK_LAYOUT,
          "InitMainProcess: base 0x%lX page pool 0x%lX-0x%lX token memory 0x%lX size 0x%X",
          reinterpret_cast<unsigned long>(SharedSegmentBase),
          reinterpret_cast<unsigned long>(*pagePoolStart),
          reinterpret_cast<unsigned long>(*pagePoolEnd),
          reinterpret_cast<unsigned long>(tokenStart), tokenSize);

  SharedSeg *segP = shSeg();
  segP->acceptingNewSessions = 0;
  launchTime = HiResTime::now();
  segP->daemonGeneration =
    (static_cast<uint32_t>(getpid()) << 16) | (launchTime.tv_sec & 0xFFFF);
  createXVFSsessionId();

  segP->daemonPid = getpid();
  segP->daemonPgid = getpgrp();
  segP->msgQueueId = -1;
  segP->word468 = 0;
  segP->pinDataKB = 4096;
  segP->pinStackKB = 256;
  PinSharedSeg();

  segP->processToEnd = -1;
  segP->daemonActive = 0;
  segP->watchdogtimeout = 20;
  segP->maxblocksize = 0x100000;
  segP->writebehindThreshhold = 0x80000;
  segP->seqDiscardThreshhold = 0x100000;
  segP->gblFSP = nullptr;

  initSegmentPools(segP, discontigSize, tokenStart, tokenSize);
  segP->configDirP = copyToUnpinnedPool(ConfigDirP, "configDirP");

  segP->clusterCfg = nullptr;
  segP->errLogEnabled = 1;
  segP->errLogWritten = 0;
  segP->errLogRefused = 0;
  snprintf(segP->programName, sizeof(segP->programName), "%s", programName);
  // Off until the configuration's dmapiEnable line turns it on.
  segP->dmapiEnable = 0;

  CreateMsgQueue();
  EstablishSignals();

  for (KPtr<void> &a : segP->anchors)
    a = nullptr;
  for (KPtr<void> &a : segP->revokeAnchors)
    a = nullptr;
  initSegmentPoolTriggers(segP);

  segP->IgnoreReplicaSpaceOnStat = 0;
  segP->enableTreeBasedQuotas = 0;
  segP->nfsPrefetchStrategy = 0;
  segP->enableNFSCluster = 0;
  segP->enableUIDremap = 0;
  segP->enableStatUIDremap = 0;
  segP->uidExpiration = 36000;
  segP->debugValue = 0;
  segP->readReplicaPolicy = 0;
  segP->maxNFSDelegationTimeout = 60;
}
