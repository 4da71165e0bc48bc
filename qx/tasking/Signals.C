// The daemon's signal handlers, the orderly shut-down and the first steps
// of every fatal ending.
#include "qx/tasking/Signals.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <initializer_list>

#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/Cleanup.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/MsgQueue.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/Traceback.h"
#include "qx/tasking/daemonGlobals.h"
#include "qx/tasking/linux/kxPrivateSynch.h"
#include "qx/tasking/linux/kxcalls.h"

int DaemonPrecleaning = 0;
int HaveEnteredShutdownHandler = 0;
int ShutdownOrderedByMaster = 0;
int ShutdownOrderedByNonMaster = 0;
int TracebackPrinted = 0;
pthread_t MainThreadID;
void (*preCleanHookP)(unsigned flag) = nullptr;
void (*nsdTermP)() = nullptr;
void (*eventsExporterTermP)() = nullptr;
void (*shutdownFSHookP)() = nullptr;
void (*stopChgThreadHookP)() = nullptr;
bool (*isCfgMgrHookP)(const ClusterConfiguration *cfgP) = nullptr;
void (*printInternalDataStructuresHookP)(ucontext_t *ctx, const char *reason, const char *dir,
                                         unsigned cede) = nullptr;

namespace {

enum : unsigned
{
  HOOK_SIGNAL_ERROR = 0x305C3001,
  HOOK_SHUTDOWN_SIGNAL = 0x305C3002,
  HOOK_FATAL_SIGNAL = 0x305C3003,
  HOOK_SIGUSR1 = 0x305C3004,
  HOOK_NOOP_SIGNAL = 0x305C3005,
  HOOK_PRECLEAN = 0x305C3006,
  HOOK_SLEEP = 0x305C3007,
  HOOK_SIGABRT_FAILED = 0x305C3008,
};

// A parked thread's naps: 5 seconds, at most 60 of them.
const unsigned kParkNapSeconds = 5;
const int kParkNaps = 60;

// "Signal 31": the fault that asks for a traceback beside the usual ones.
const int kSignal31 = 31;

const int exitSignals[] = {SIGINT, SIGTERM, SIGUSR2, SIGUSR1, SIGQUIT, SIGILL,
                           SIGABRT, SIGFPE, SIGSEGV, SIGHUP, SIGPIPE, SIGCHLD};

bool flagSet(const int &flag)
{
  return __atomic_load_n(&flag, __ATOMIC_SEQ_CST) != 0;
}

void setFlag(int &flag)
{
  __atomic_store_n(&flag, 1, __ATOMIC_SEQ_CST);
}

// Sets the flag; true for the caller that set it first.
bool takeFlag(int &flag)
{
  return __atomic_exchange_n(&flag, 1, __ATOMIC_SEQ_CST) == 0;
}

bool shutdownOrdered()
{
  return flagSet(ShutdownOrderedByMaster) || flagSet(ShutdownOrderedByNonMaster);
}

void install(int sig, void (*handler)(int), void (*action)(int, siginfo_t *, void *))
{
  struct sigaction sa = {};
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGUSR1);
  if (action != nullptr)
  {
    sa.sa_sigaction = action;
    sa.sa_flags = SA_SIGINFO;
  }
  else
  {
    sa.sa_handler = handler;
    sa.sa_flags = 0;
  }
  if (sigaction(sig, &sa, nullptr) != 0)
    TRACE_S(TRACE_tasking, 0, HOOK_SIGNAL_ERROR, 2, 250, sig, errno);
}

// The instruction address of the context; x86_64 has no link register,
// so the second value is 0.
void segAcceptNoCommands()
{
  if (SharedSegmentValid && SharedSegmentBase != nullptr)
  {
    __atomic_store_n(&shSeg()->acceptingNewSessions, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&shSeg()->daemonActive, 0u, __ATOMIC_SEQ_CST);
  }
}

// Ends the calling thread without unwinding its stack.  A fault may sit
// in a frame that may not be unwound (a destructor, a noexcept function,
// the runtime's own terminate path): the unwinding of pthread_exit would
// end there in std::terminate, whose abort comes back to the handler and
// ends the same way again.  The main thread ends the process; nothing of
// this thread's stack is used again.
[[noreturn]] void endFaultedThread()
{
  for (;;)
    (void)syscall(SYS_exit, 0);
}

}  // namespace

void EstablishSignals()
{
  MainThreadID = pthread_self();
  for (int sig : {SIGINT, SIGTERM, SIGUSR2})
    install(sig, ShutdownHandler, nullptr);
  install(SIGUSR1, nullptr, SigUsr1Handler);
  for (int sig : {SIGQUIT, SIGILL, SIGABRT, SIGFPE, SIGSEGV})
    install(sig, nullptr, SignalHandler);
  for (int sig : {SIGHUP, SIGPIPE})
    install(sig, NoopDDA, nullptr);
}

void ShutdownHandler(int sig)
{
  if (kxSynchDeferSignal(sig, false))
    return;
  TRACE_S(TRACE_tasking, 0, HOOK_SHUTDOWN_SIGNAL, 1, 250, sig);
  if (flagSet(HaveEnteredShutdownHandler) || daemonShuttingDown())
  {
    CleanupState("Shutdown signal handler entered again");
    exitAfterCleanup(EXIT_SIGNAL_AGAIN);
  }
  setFlag(HaveEnteredShutdownHandler);
  MessageHeader msg = {};
  msg.kind = MSG_KIND_SHUTDOWN;
  msg.code = 0;
  if (SendMessage(&msg, sizeof msg) != 0)
  {
    CleanupState("Error in shutdown");
    exitAfterCleanup(EXIT_SHUTDOWN_QUEUE);
  }
  segAcceptNoCommands();
}

void CloseFS(void *)
{
  segAcceptNoCommands();
  // A shut-down may come while start-up has not yet made the cluster
  // configuration; then there is no group leader to stop.
  ClusterConfiguration *cfgP = shSeg()->clusterCfg.get();
  if (cfgP != nullptr && isCfgMgrHookP != nullptr && isCfgMgrHookP(cfgP) &&
      stopChgThreadHookP != nullptr)
    stopChgThreadHookP();
  if (ServerHasStarted)
  {
    if (shutdownFSHookP != nullptr)
      shutdownFSHookP();
    if (logWrapHelperClassTermP != nullptr)
      logWrapHelperClassTermP();
  }
  setFlag(ShutdownOrderedByMaster);
  if (nsdTermP != nullptr)
    nsdTermP();
  PreClean(1);
  CleanupState("Normal shutdown");
  if (eventsExporterTermP != nullptr)
    eventsExporterTermP();
  exitAfterCleanup(0);
}

void SignalHandler(int sig, siginfo_t *, void *contextP)
{
  unsigned long iar, lr;
  GetIARegisters(contextP, &iar, &lr);
  TRACE_S(TRACE_errlog, 0, HOOK_FATAL_SIGNAL, 3, 250, sig, iar, lr);
  consprintf(stderr, "Signal %d at location 0x%lX in process %d, link reg 0x%lX.\n", sig, iar,
             static_cast<int>(getpid()), lr);
  if (DumpBanner[0] == '\0')
    snprintf(DumpBanner, DUMP_BANNER_LEN, "Signal %d at location 0x%lX, link reg 0x%lX\n", sig, iar,
             lr);

  bool due = sig == SIGILL || sig == SIGFPE || sig == SIGSEGV || sig == kSignal31 ||
             (sig == SIGABRT && !shutdownOrdered());
  if (due && takeFlag(TracebackPrinted))
  {
    PrintRegisters(contextP);
    PrintTraceback(contextP);
    PreClean(0);
    if (DumpDataStructuresOnError && printInternalDataStructuresHookP != nullptr)
      printInternalDataStructuresHookP(static_cast<ucontext_t *>(contextP), "signal",
                                  DumpDataStructuresOnErrorDir, 0);
    fflush(stderr);
    fflush(stdout);
    fsync(STDERR_FILENO);
    fsync(STDOUT_FILENO);
  }

  if (pthread_equal(pthread_self(), MainThreadID))
  {
    if (!shutdownOrdered())
      setFlag(ShutdownOrderedByMaster);
    CleanupState("Signal handler entered");
    exitAfterCleanup(PELIX_EXIT_SIGNALLED);
  }
  if (!shutdownOrdered())
  {
    setFlag(ShutdownOrderedByNonMaster);
    int rc = pthread_kill(MainThreadID, SIGABRT);
    if (rc != 0)
      TRACE_S(TRACE_errlog, 0, HOOK_SIGABRT_FAILED, 1, 250, rc);
  }
  endFaultedThread();
}

void SigUsr1Handler(int sig, siginfo_t *, void *contextP)
{
  if (!daemonShuttingDown() && !flagSet(DaemonPrecleaning))
  {
    TRACE_S(TRACE_tasking, 3, HOOK_SIGUSR1, 1, 250, sig);
    return;
  }
  Thread *thP = Thread::currentThP();
  if (thP == nullptr || kxSynchDeferSignal(sig, true))
    return;
  // Parked for good: whatever locks this thread holds are never used
  // again, and the process ends long before the naps are over.
  thP->sigContextP = contextP;
  TRACE_S(TRACE_tasking, 2, HOOK_SLEEP, 1, 250, thP->handle);
  for (int i = 0; i < kParkNaps; i++)
    sleep(kParkNapSeconds);
  linux_exit(0);
}

void NoopDDA(int sig)
{
  TRACE_S(TRACE_tasking, 1, HOOK_NOOP_SIGNAL, 1, 250, sig);
}

void PreClean(unsigned flag)
{
  if (preCleanHookP != nullptr)
    preCleanHookP(flag);
  if (!takeFlag(DaemonPrecleaning))
  {
    TRACE_X(TRACE_cleanup, 1, HOOK_PRECLEAN, "PreClean exitting early");
    return;
  }
  // The daemon is ending: a refusal of either call changes nothing that
  // follows.
  (void)kxRegisterBRIXDaemon(-2);
  if (!daemonShuttingDown() && (!flagSet(HaveEnteredShutdownHandler) || flag != 0))
    PutThreadsToSleep();
  __atomic_store_n(&DaemonShuttingDown, 1, __ATOMIC_SEQ_CST);
  (void)kxMmapControl(2, 0);
}

namespace {
// Set once other threads may have been parked at any point of their code.
int ThreadsParked = 0;
}  // namespace

void PutThreadsToSleep()
{
  __atomic_store_n(&ThreadsParked, 1, __ATOMIC_SEQ_CST);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  TRACE_X(TRACE_cleanup, 1, HOOK_PRECLEAN, "PutThreadsToSleep: sending SIGUSR1 to all threads");
  // No lock: the thread that holds the state mutex may be the one that
  // faulted.  Threads are never removed from the list.
  pthread_t self = pthread_self();
  for (Thread *t = __atomic_load_n(&TH.allThreads, __ATOMIC_ACQUIRE); t != nullptr; t = t->next)
    if (t->pthread != 0 && !pthread_equal(t->pthread, self))
      (void)t->wakeup();  // a thread already gone needs no waking
}

void exitAfterCleanup(int status)
{
  // Other threads may still run even when none was parked (a second
  // shut-down signal, a failed start-up): exit handlers and static
  // destructors would destroy what they use under them.  Every stream is
  // flushed by hand instead; its lock is only briefly held by a running
  // thread.
  if (__atomic_load_n(&ThreadsParked, __ATOMIC_SEQ_CST) == 0)
  {
    fflush(nullptr);
    _exit(status);
  }
  for (FILE *f : {stdout, stderr})
    if (ftrylockfile(f) == 0)
    {
      fflush_unlocked(f);
      funlockfile(f);
    }
  _exit(status);
}

void linux_exit(int status)
{
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig : exitSignals)
    sigaction(sig, &dfl, nullptr);
  exit(status);
}
