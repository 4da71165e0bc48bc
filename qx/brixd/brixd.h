// The daemon program `brixd`: its start-up from `main` until every
// subsystem runs and the daemon is ready.
//
// Two threads do the work.  The initial thread (main, mainBody) checks
// root and the module's build stamp, cleans an old segment, reads the
// configuration around the creation of the shared segment, builds the page
// pool, registers with the module and sets up the mailboxes; then
// Thread::classInit turns it into the main thread (MainThreadBody), which
// starts "Daemon startup" and sleeps for good with the asynchronous
// signals its own.  "Daemon startup" (CreateThreads) brings the other
// subsystems up in a fixed order and ends with TryServerReady, which calls
// ServerReady once the cluster manager is known.
//
// Every failure ends the process with its own exit code (DaemonExitCode),
// the contract with the scripts that start the daemon.
#ifndef QX_BRIXD_BRIXD_H
#define QX_BRIXD_BRIXD_H

#include "qx/classes/basic/NodeAddr.h"
#include "qx/tasking/daemonExitCodes.h"

class ClusterConfiguration;

// The process entry's work: never returns (Thread::classInit or exit).
int mainBody(int argc, char **argv);

// Opens the control device, reads the kernel boundary, reserves the thread
// stack area and records the initial thread's kernel thread id; 0 or the
// host error number.
int cxiInitDaemon();

// The main thread: starts "Daemon startup" and sleeps for ever with the
// asynchronous signals unblocked.
void MainThreadBody(int arg);

// Body of "Daemon startup": the subsystems in their order.
void CreateThreads(void *arg);
// The SAN repair command (code 42) registered with the dispatcher.
void registerSanRepairCommand();

// A trace entry of class tasking at level 1 naming the step about to run.
void TraceStartup(const char *text);

// The last start-up work once the cluster manager is known.  `arg` is a
// ServerReadyArg allocated with new, freed here.
struct ServerReadyArg
{
  ClusterConfiguration *cfgP;
  NodeAddr mgrAddr;
};
void ServerReady(void *arg);

// Clean-up with `reason`, then exit with `code`.
[[noreturn]] void startupFailed(const char *reason, int code);

#endif
