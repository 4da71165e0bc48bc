// The ordered clean-up of the daemon and of the tools that clean a dead
// daemon's segment.
#include "qx/tasking/Cleanup.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/tasking/Mailbox.h"
#include "qx/tasking/MsgQueue.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Signals.h"
#include "qx/tasking/ThreadStats.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/daemonGlobals.h"
#include "qx/tasking/linux/cxiShSeg.h"
#include "qx/tasking/linux/kxcalls.h"

namespace {

enum : unsigned
{
  HOOK_REASON = 0x305C2001,
  HOOK_STEP = 0x305C2002,
  HOOK_QUEUE_REMOVED = 0x305C2003,
  HOOK_SIGTERM = 0x305C2004,
  HOOK_STEP_FAILED = 0x305C2005,
};

// Lease timers stopped at the end: 0 to 31.
const int kDmsTimers = 32;
// The wait for the segment's users: one check a second, a message at
// least every 31 seconds.
const int kMapCountChecks = 30;

// Started without fork: the clean-up starts programs after the daemon's
// other threads were parked, and fork takes the allocator's and the stdio
// list's locks, which a parked thread may hold for good.  The spawn shares
// the memory until the exec and takes neither; handlers go back to their
// defaults in the child.
pid_t startProgram(char *const argv[], bool wait)
{
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0)
    return -1;
  sigset_t none;
  sigemptyset(&none);
  pid_t pid = -1;
  if (posix_spawnattr_setsigmask(&attr, &none) != 0 ||
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK) != 0 ||
      posix_spawnp(&pid, argv[0], nullptr, &attr, argv, environ) != 0)
    pid = -1;
  posix_spawnattr_destroy(&attr);
  if (pid > 0 && wait)
  {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
  }
  return pid;
}

unsigned sleepSec(unsigned seconds)
{
  return sleep(seconds);
}

int killProcess(pid_t pid, int sig)
{
  return kill(pid, sig);
}

bool segMapped()
{
  return SharedSegmentBase != nullptr;
}

void runBxcommon(const char *first, const char *second, const char *third, bool wait)
{
  char path[256];
  snprintf(path, sizeof path, BxcommonFormat, BRIX_INSTALL_DIR);
  char *argv[] = {path, const_cast<char *>(first), const_cast<char *>(second),
                  const_cast<char *>(third), nullptr};
  cleanupPlatform.startProgram(argv, wait);
}

// Waits until no other process maps the segment.
void waitForSegmentUsers()
{
  for (;;)
  {
    cleanupPlatform.sleepSec(1);
    int count = kxGetMapCount();
    if (count <= 0)
      return;
    consprintf(stderr, CatGets(18, 23, "Waiting for %d user(s) of shared segment to release it.\n"),
               count);
    for (int i = 0; i < kMapCountChecks; i++)
    {
      cleanupPlatform.sleepSec(1);
      if (kxGetMapCount() <= 0)
        break;
    }
  }
}

}  // namespace

CleanupPlatform cleanupPlatform = {startProgram, sleepSec, killProcess};

void (*logWrapHelperClassTermP)() = nullptr;

void TraceCleanup(const char *text)
{
  bool mapped = segMapped();
  TRACE_X(TRACE_cleanup, 2, HOOK_STEP, "CleanupState: %s valid %d magic ok %d version %d", text,
          SharedSegmentValid, mapped && shSeg()->magic == SHSEG_MAGIC ? 1 : 0,
          mapped ? static_cast<int>(shSeg()->version) : -1);
}

namespace {

// A step on the kernel module's side: clean-up goes on whatever it answers,
// so that one refusal does not leave the later steps undone; a failure is
// traced.
void kernelStep(const char *what, int rc)
{
  if (rc != 0)
    TRACE_X(TRACE_cleanup, 1, HOOK_STEP_FAILED, "CleanupState: %s answered %d", what, rc);
}

}  // namespace

int CleanupState(const char *reason, bool oldSegment)
{
  TRACE_X(TRACE_cleanup, 1, HOOK_REASON, "CleanupState: %s", reason);
  SharedSeg *segP = shSeg();

  if (SharedSegmentValid && segP->enableNFSCluster)
  {
    TraceCleanup("running preunmount script");
    runBxcommon("preunmount", "all", reason, true);
  }

  __atomic_store_n(&DaemonShuttingDown, 1, __ATOMIC_SEQ_CST);
  TraceCleanup("setting priority");
  setpriority(PRIO_PGRP, 0, 0);

  if (!SharedSegmentValid)
    return 0;

  TraceCleanup("calling kxRegisterBRIXDaemon(-2)");
  kernelStep("kxRegisterBRIXDaemon", kxRegisterBRIXDaemon(-2));

  bool known = segP->version == SHSEG_VERSION;
  if (known && (segP->magic == SHSEG_MAGIC || segP->magic == SHSEG_DELETED_MAGIC))
  {
    TraceCleanup("copying trace flags");
    memcpy(PrivateTraceFlagsArray, segP->traceLevels, sizeof(PrivateTraceFlagsArray));
  }
  TraceCleanup("pointing to private trace flags");
  TraceFlagsP = PrivateTraceFlagsArray;

  pid_t processToEnd = 0;
  if (known && segP->magic == SHSEG_MAGIC)
  {
    WriteOldsegbuf();
    TraceCleanup("disabling server messages");
    __atomic_store_n(&segP->acceptingNewSessions, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&segP->daemonActive, 0u, __ATOMIC_SEQ_CST);
    __atomic_store_n(&segP->daemonServing, 0, __ATOMIC_SEQ_CST);

    TraceCleanup("calling kxRegisterBRIXSessionId(-2)");
    kernelStep("kxRegisterBRIXSessionId", kxRegisterBRIXSessionId(-2));

    if (!segP->enableNFSCluster)
    {
      TraceCleanup("calling kxRecLockReset");
      kernelStep("kxRecLockReset", kxRecLockReset());
    }

    bool inDaemonGroup = getpgrp() == segP->daemonPgid;
    if (segP->daemonPid > 0 && !inDaemonGroup)
    {
      TraceCleanup("killing old daemon");
      cleanupPlatform.kill(segP->daemonPid, SIGKILL);
      segP->daemonPid = -3;
    }

    if (!oldSegment)
    {
      TraceCleanup("writing shutdown message");
      char name[sizeof segP->programName + 1];
      memcpy(name, segP->programName, sizeof segP->programName);
      name[sizeof segP->programName] = '\0';
      consprintf(stderr, CatGets(18, 2, "%s is shutting down.\n"), name);
      consprintf(stderr, "Reason for shutdown: %s\n", reason);
    }

    TraceCleanup("pointing to dummy thread stats");
    ThreadStats::statsP = DummyThreadStats;

    TraceCleanup("calling Mailbox::terminateAll");
    Mailbox::terminateAll();
    TraceCleanup("calling kxThreadInitOrTerm(1)");
    kernelStep("kxThreadInitOrTerm", kxThreadInitOrTerm(1));
    TraceCleanup("calling Mailbox::waitForTermination");
    Mailbox::waitForTermination();

    for (int timer = 0; timer < kDmsTimers; timer++)
      kernelStep("kxStopDMS", kxStopDMS(timer));
    kernelStep("kxOplockTerm", kxOplockTerm());

    TraceCleanup("calling kxSetDumpInfo");
    uint32_t noDumpInfo[2] = {0, 0};
    kernelStep("kxSetDumpInfo", kxSetDumpInfo(noDumpInfo));
    TraceCleanup("calling kxRegisterBRIXSeg");
    kernelStep("kxRegisterBRIXSeg", kxRegisterBRIXSeg(0));

    TraceCleanup("running brixdown script");
    runBxcommon("brixdown", nullptr, nullptr, false);

    TraceCleanup("destroying message queues");
    int queueId = segP->msgQueueId;
    if (queueId != -1)
    {
      int rc = msgQueuePlatform.msgctl(queueId, IPC_RMID, nullptr);
      TRACE_S(TRACE_cleanup, 1, HOOK_QUEUE_REMOVED, 3, 250, queueId, rc, rc == 0 ? 0 : errno);
      if (rc == 0)
        segP->msgQueueId = -1;
    }

    TraceCleanup("calling kxSetCommState");
    kernelStep("kxSetCommState", kxSetCommState(0));

    if (inDaemonGroup)
      PutThreadsToSleep();

    TraceCleanup("calling kxMmapControl");
    kernelStep("kxMmapControl", kxMmapControl(1, 0));

    TraceCleanup("waiting for kxGetMapCount to reach 0");
    waitForSegmentUsers();

    kernelStep("kxUnpinAllKernelIOBuffers", kxUnpinAllKernelIOBuffers());
    TraceCleanup("calling kxThreadInitOrTerm(2)");
    kernelStep("kxThreadInitOrTerm", kxThreadInitOrTerm(2));
    TraceCleanup("calling kxAtomvarInit(NULL)");
    kernelStep("kxAtomvarInit", kxAtomvarInit(0));
    TraceCleanup("calling kxFreeMailboxStorage");
    kernelStep("kxFreeMailboxStorage", kxFreeMailboxStorage());
    TraceCleanup("calling kxCleanupVinfo");
    kernelStep("kxCleanupVinfo", kxCleanupVinfo(0, -1, -1));

    processToEnd = segP->processToEnd;
    TraceCleanup("destroying shared segments");
    cxiDeleteSharedMemory();
    SharedSegmentValid = 0;
  }
  else
    DetachUnknownSeg();

  TRACE_S(TRACE_cleanup, 1, HOOK_SIGTERM, 2, 250, SIGTERM, processToEnd);
  if (processToEnd > 0)
    cleanupPlatform.kill(processToEnd, SIGTERM);

  TraceCleanup("calling kxRegisterBRIXSessionId(-1)");
  kernelStep("kxRegisterBRIXSessionId", kxRegisterBRIXSessionId(-1));
  TRACE_X(TRACE_cleanup, 1, HOOK_REASON, "CleanupState: %s", reason);
  return 0;
}
