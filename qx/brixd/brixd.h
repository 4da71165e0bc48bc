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
// Every failure ends the process with its own exit code (BrixdExitCode),
// the contract with the scripts that start the daemon.
#ifndef QX_BRIXD_BRIXD_H
#define QX_BRIXD_BRIXD_H

#include "qx/classes/basic/NodeAddr.h"

class ClusterConfiguration;

enum BrixdExitCode : int
{
  EXIT_NORMAL_SHUTDOWN = 0,
  EXIT_NOT_ROOT = 100,
  EXIT_OLD_SERVER_RUNNING = 101,
  EXIT_CONFIG = 102,
  EXIT_SEGMENT_SIZE = 103,
  EXIT_SEGMENT_DEFINE = 104,
  EXIT_MSG_QUEUE = 106,
  EXIT_SIGNAL_AGAIN = 108,
  EXIT_SIGNALLED = 109,
  EXIT_TRIGGER = 114,
  EXIT_MAILBOXES = 115,
  EXIT_LOG_SHUTDOWN = 116,
  EXIT_NODE_MSG = 118,
  EXIT_SHARED_HASH = 119,
  EXIT_CLUSTER_CFG = 120,
  EXIT_STRIPE_GROUP_CFG = 121,
  EXIT_CONFIG_MGR = 122,
  EXIT_SHUTDOWN_QUEUE = 123,
  EXIT_BYTE_RANGE = 124,
  EXIT_FCNTL = 125,
  EXIT_TOKEN_MGR = 126,
  EXIT_PAGER = 127,
  EXIT_SEGMENT_MAP = 128,
  EXIT_DMAPI = 129,
  EXIT_BR_CLASSES = 131,
  EXIT_NSD = 132,
  EXIT_FLUXAR = 133,
  EXIT_SECURITY = 135,
  EXIT_BXPMON = 136,
};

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
