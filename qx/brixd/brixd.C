// The daemon's process entry and the initial thread's part of the start-up
// (see brixd.h).
#include "qx/brixd/brixd.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>

#include "qx/tasking/dsBufferQ.h"
#include "qx/classes/basic/buildStamp.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/DiskUID.h"
#include "qx/cfgmgr/UidMapPrograms.h"
#include "qx/tasking/RandomInteger.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cxi/ctlFrame.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/Cleanup.h"
#include "qx/tasking/Signals.h"
#include "qx/tasking/ConfigFile.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/daemonGlobals.h"
#include "qx/tasking/linux/kovalinux.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tasking/linux/kxTransport.h"
#include "qx/tasking/linux/lowMemory.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/Mailbox.h"
#include "qx/tasking/mbTables.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/SigActionSerialize.h"
#include "qx/tasking/SigChildNotify.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tm/ClientToken.h"

namespace {

enum : unsigned
{
  HOOK_CFG_FILE = 0x305C1101,
  HOOK_INIT_DAEMON = 0x305C1102,
  HOOK_STACK_AREA = 0x305C1103,
};

const ThreadName kDaemonStartupThread = 61;
const int kWaitForever = 18439;

char *programName = nullptr;

// The page pool's address range, from InitMainProcess to the pool.
char *pagePoolStart = nullptr;
char *pagePoolEnd = nullptr;

// Holds the initial thread's part of the start-up at its n-th step for
// good, so that tests can kill the daemon there.  Thread services are not
// up yet: the thread only sleeps.
TriggerPoint earlyStartupHold("EarlyStartupHold", "Hold the daemon's first start-up steps");

void earlyStartupStep(const char *text)
{
  if (!earlyStartupHold.goesOff())
    return;
  consprintf(stdout, "EarlyStartupHold trigger at: %s\n", text);
  for (;;)
    pause();
}

// Standard output and error append, keeping nothing of their flags but the
// access mode.
void appendStdStreams()
{
  for (int fd : {1, 2})
  {
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1)
      fcntl(fd, F_SETFL, (flags & O_ACCMODE) | O_APPEND);
  }
}

// The result of a kernel call that answers -1 with errno or an error
// number of its own.
int kernelResult(int rc)
{
  if (rc == -1)
    return errno != 0 ? errno : E_IO;
  return rc;
}

// Ends before the shared segment exists: only the flag is set.
[[noreturn]] void earlyExit(int code)
{
  DaemonShuttingDown = 1;
  exit(code);
}

// One daemon per node: the daemon that holds the lock on this file is the
// node's daemon for as long as it lives.  Taken before anything else, so
// that of two daemons started at once only one goes on; the other ends
// before it touches the segment, the queue or the page pool.
const char kDaemonLockPath[] = "/var/brix/brixd.lock";
// A daemon that was just killed holds the lock until the last of its
// threads has gone, which on a busy machine may come after its host has
// already cleaned up after it: the lock is asked for again every 20 ms
// for up to 2 s before its holder counts as still running.
const int kLockTries = 100;
const long kLockPauseNs = 20 * 1000 * 1000;

void lockOutOtherDaemons()
{
  int fd = open(kDaemonLockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
  {
    int err = errno;
    consprintf(stderr, "Cannot lock %s: %s\n", kDaemonLockPath, strerror(err));
    earlyExit(err);
  }
  // A record lock: it ends with the process and no child inherits it.  The
  // descriptor stays open for the daemon's life.
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  pid_t holder = 0;
  for (int i = 0; i < kLockTries; i++)
  {
    if (fcntl(fd, F_SETLK, &lock) == 0)
      return;
    if (errno != EACCES && errno != EAGAIN)
    {
      int err = errno;
      consprintf(stderr, "Cannot lock %s: %s\n", kDaemonLockPath, strerror(err));
      earlyExit(err);
    }
    // Who holds it; when it was let go in between, try again at once.
    struct flock who = lock;
    if (fcntl(fd, F_GETLK, &who) == 0 && who.l_type != F_UNLCK)
    {
      holder = who.l_pid;
      struct timespec pause = {0, kLockPauseNs};
      while (nanosleep(&pause, &pause) != 0 && errno == EINTR)
      {
      }
    }
  }
  consprintf(stderr, CatGets(18, 9, "Old server with pid %d still running.\n"), static_cast<int>(holder));
  earlyExit(EXIT_OLD_SERVER_RUNNING);
}

// A lost control device ends the daemon at once, as a fatal shut-down
// (116): without the module the clean-up has nothing to talk to, and every
// thread that waits on the module would fail on its own.  The first thread
// to see the loss ends the process; the others wait for that.
void controlDeviceLost(int err)
{
  static std::atomic<int> seen{0};
  if (seen.exchange(1) != 0)
    for (;;)
      pause();
  DaemonShuttingDown = 1;
  consprintf(stderr, "Lost the control device %s (%s); %s ends.\n", CTL_DEVICE_PATH, strerror(err),
             programName != nullptr ? programName : "brixd");
  fflush(nullptr);
  _exit(EXIT_LOG_SHUTDOWN);
}

// The host's end of the device closes when the host goes, also while no
// thread talks to the module: a watcher on a copy of the process's
// connection sees that and ends the daemon.  It takes no signal and makes
// no kernel call.
void *watchControlDevice(void *arg)
{
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  for (;;)
  {
    struct pollfd p = {fd, POLLRDHUP, 0};
    if (poll(&p, 1, -1) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
      controlDeviceLost(ECONNRESET);
  }
  return nullptr;
}

// 0 or the error that kept the watcher from starting.
int startControlDeviceWatch(int deviceFd)
{
  int fd = fcntl(deviceFd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0)
    return errno;
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  void *arg = reinterpret_cast<void *>(static_cast<intptr_t>(fd));
  int rc = pthread_create(&t, &attr, watchControlDevice, arg);
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (rc != 0)
    close(fd);
  return rc;
}

}  // namespace

[[noreturn]] void startupFailed(const char *reason, int code)
{
  CleanupState(reason);
  exitAfterCleanup(code);
}

int cxiInitDaemon()
{
  int deviceFd = kxOpenKova();
  if (deviceFd < 0)
  {
    int err = errno != 0 ? errno : E_IO;
    consprintf(stderr, "Cannot open the control device %s: %s\n", CTL_DEVICE_PATH, strerror(err));
    return err;
  }
  ctlSetLostHandler(controlDeviceLost);
  int rc = kernelResult(kxGetKernelBoundary(&KernelBoundary));
  if (rc == 0)
  {
    if (!saveStackStorage())
    {
      TRACE_X(TRACE_tasking, 1, HOOK_STACK_AREA,
              "saveStackStorage: boundary 0x%X wanted 0x%lX size 0x%lX not placed", KernelBoundary,
              static_cast<unsigned long>(StackAreaStart),
              static_cast<unsigned long>(StackAreaEnd - StackAreaStart));
      consprintf(stderr, "%s",
                 CatGets(51, 1, "Not enough memory to allocate internal data structure.\n"));
      logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, E_NOMEM, 0, 0);
    }
    LinuxPoolUpperBoundary = reinterpret_cast<char *>(0x8FFFF000);
    rc = startControlDeviceWatch(deviceFd);
  }
  if (rc == 0)
  {
    // The initial thread's kernel id: the device was not open when the
    // thread machinery first asked.
    int tid = kxGetThreadID();
    rc = pthread_setspecific(pid_key, reinterpret_cast<void *>(static_cast<intptr_t>(tid)));
    if (rc == 0 && TH.mainP != nullptr)
      TH.mainP->kThread = tid;
  }
  if (rc != 0)
    kxCloseKova();
  TRACE_X(TRACE_tasking, 1, HOOK_INIT_DAEMON, "cxiInitDaemon: kernel boundary 0x%X rc %d",
          KernelBoundary, rc);
  return rc;
}

int mainBody(int argc, char **argv)
{
  InitialSbrk = sbrk(0);
  const char *slash = strrchr(argv[0], '/');
  programName = const_cast<char *>(slash != nullptr ? slash + 1 : argv[0]);

  InitPelixNLS();
  // Node failures, quorum loss and the dump reach the stripe group table
  // from the cluster configuration, which sits under it.
  StripeGroupCfg::registerClusterCalls();
  // Other clusters' user-id remapping requests run the mapping programs.
  installUidRemapHandlers();
  // The lock manager asks the token client, which sits above it, for
  // tokens and hands it the answers to revokes.
  ClientToken::registerLockManagerCalls();
  static char envSetting[] = "ENV=''";
  putenv(envSetting);
  appendStdStreams();

  if (getuid() != 0)
  {
    consprintf(stderr, CatGets(18, 6, "%s must run as root.\n"), programName);
    earlyExit(EXIT_NOT_ROOT);
  }

  lockOutOtherDaemons();

  int rc = cxiInitDaemon();
  if (rc != 0)
  {
    consprintf(stderr, "%s", CatGets(18, 42, "Error initializing daemon: performing shutdown\n"));
    earlyExit(rc);
  }

  rc = kernelResult(kxCheckBuildTime(kovaBuildDate, kovaBuildTime));
  if (rc != 0)
  {
    consprintf(stderr, "%s", CatGets(18, 43, "Error: daemon and kernel extension do not match.\n"));
    earlyExit(rc);
  }

  CleanOldSharedMemory();

  consprintf(stdout, CatGets(18, 1, "%s initializing. {Version: %s  Built: %s %s} ...\n"),
             programName, build_level, kovaBuildDate, kovaBuildTime);

  // "-d DIR", "-f NAME", "-ns"; later ones win, anything else is ignored.
  const char *cfgName = CFG_FILE_NAME;
  for (int i = 1; i < argc; i++)
  {
    if (strcmp(argv[i], "-d") == 0 && i + 1 < argc)
      ConfigDirP = argv[++i];
    else if (strcmp(argv[i], "-f") == 0 && i + 1 < argc)
      cfgName = argv[++i];
    else if (strcmp(argv[i], "-ns") == 0)
      cfgName = nullptr;
  }

  SigActionSerialize_Init();
  TriggerInit();
  TRACE_X(TRACE_tasking, 1, HOOK_CFG_FILE, "configuration file %s",
          cfgName != nullptr ? cfgName : "(none)");

  // The module's levels follow; as root the daemon is never refused, and a
  // level the module kept would only trace more.
  for (int c = 0; c < TRACE_CLASS_COUNT; c++)
  {
    PrivateTraceFlagsArray[c] = 0;
    (void)kxSetTraceLevel(c, 0);
  }

  if (parse_cfg(cfgName, 1) != 0)
    earlyExit(EXIT_CONFIG);

  RandomInteger::classInit();
  InitMainProcess(programName, &pagePoolStart, &pagePoolEnd);
  SharedSeg *segP = shSeg();

  if (PinDaemonKeyword)
    segP->pinWord = 0;

  // Pass 2 writes the configuration words of the segment.
  if (parse_cfg(cfgName, 2) != 0)
    startupFailed("Error reading or parsing brix.cfg", EXIT_CONFIG);
  if (check_cfg() != 0)
    startupFailed("Invalid combination of values in brix.cfg", EXIT_CONFIG);
  // Remapping that could never run its programs would fail every request.
  if (checkUidMapPrograms(segP->enableUIDremap != 0, segP->enableStatUIDremap != 0) != E_OK)
    startupFailed("UID remapping helper application cannot be executed", 109);
  // The trigger points are armed from pass 2 on.
  earlyStartupStep("segment registered");

  PageAllocator *poolP = initPagePool(pagePoolStart, pagePoolEnd);
  LOGASSERT_TEXT(poolP != nullptr, "PagePoolP != NULL");
  earlyStartupStep("page pool made");

  // Another process registered as the daemon (16) stops this one as a
  // live old daemon does.
  rc = kernelResult(kxRegisterBRIXDaemon(getpid()));
  if (rc == 0)
    rc = kernelResult(kxSetMultiNode(multiNode, clusterType));
  if (rc != 0)
    startupFailed("Could not register with the kernel extension",
                  rc == E_BUSY ? EXIT_OLD_SERVER_RUNNING : rc);
  earlyStartupStep("registered");

  if (segP->pinWord == 0)
  {
    // PinMaster: the daemon's memory is not pinned on this platform.
  }

  SigChildNotify::classInit();

  Errno err = Mailbox::initializePhase1();
  if (err == E_OK)
  {
    DiskUID::DiskUIDInit();
    registerStartupMailboxHandlers();
    err = Mailbox::initializePhase2();
  }
  if (err != E_OK)
  {
    consprintf(stderr, "%s", CatGets(18, 19, "Error initializing internal communications.\n"));
    logGenIF(ELOG_KIND_GENERIC, __FILE__, __LINE__, EXIT_MAILBOXES, err, nullptr, nullptr, 0);
    startupFailed("Could not initialize mailbox message system", EXIT_MAILBOXES);
  }

  rc = kernelResult(kxEnableIO(1));
  if (rc != 0)
    startupFailed("Could not enable kernel I/O", rc);

  dsBufferQ *queueP = new dsBufferQ();
  LOGASSERT_TEXT(queueP != nullptr, "dsBufferQueueP != __null");
  segP->dsBufferQueueP = queueP;

  rc = kernelResult(kxOplockInit());
  if (rc != 0)
    startupFailed("Error initializing oplocks", rc);

  Thread::classInit(MainThreadBody, -1);
}

void MainThreadBody(int)
{
  sigset_t asyncSignals, savedMask;
  sigemptyset(&asyncSignals);
  for (int s : {SIGUSR2, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE, SIGCHLD, SIGIO, SIGALRM})
    sigaddset(&asyncSignals, s);
  int rc = pthread_sigmask(SIG_BLOCK, &asyncSignals, &savedMask);
  LOGASSERT_RC(rc == 0, rc, 0);

  // "Daemon startup" and every thread after it inherit this mask: the
  // asynchronous signals reach the main thread alone.
  if (newThread(kDaemonStartupThread, CreateThreads, nullptr) == nullptr)
    logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, E_NOMEM, kDaemonStartupThread, 0);

  sigset_t mainMask = savedMask;
  for (int s : {SIGIO, SIGALRM, SIGUSR1})
    sigaddset(&mainMask, s);
  rc = pthread_sigmask(SIG_SETMASK, &mainMask, nullptr);
  LOGASSERT_RC(rc == 0, rc, 0);

  Thread::delayUntil(*HiResTime::neverP, kWaitForever, "main thread wait forever", nullptr);
  LOGASSERT_TEXT(false, "main thread wait ended");
}

int main(int argc, char **argv)
{
  // The heap of this non-PIE image may start anywhere in the first
  // gigabyte when the kernel randomises it, over the token memory at
  // 0x30000000: run without that randomisation.
  keepHeapStartFixed(argv);
  // The re-executed image is named after /proc/self/exe; keep the
  // program's own name for ps and kill by name.
  const char *base = strrchr(argv[0], '/');
  prctl(PR_SET_NAME, base != nullptr ? base + 1 : argv[0]);

  TraceDevOpen();
  // Debug output goes to a dump file or a command's client, never to the
  // daemon's own standard output.
  dprintfSetDefaultFile(nullptr);

  // The executable's path, for the crash traceback's symbols.
  const char *first = argv[0];
  if (first[0] != '/')
  {
    const char *underscore = getenv("_");
    if (underscore != nullptr)
      first = underscore;
  }
  size_t room = strlen(first) + 32 + 1;
  brixd_path = static_cast<char *>(malloc(room));
  if (brixd_path != nullptr)
    snprintf(brixd_path, room, "%s", first);

  return Thread::runInitialThread(mainBody, argc, argv);
}
