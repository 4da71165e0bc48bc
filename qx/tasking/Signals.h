// The daemon's signals: an administrator's SIGINT, SIGTERM or SIGUSR2
// becomes a shut-down message on the daemon's own queue, so that the
// orderly shut-down (CloseFS) runs on a thread of its own; a fatal signal
// prints one traceback and hands the ending to the main thread; SIGUSR1
// wakes single threads while the daemon runs and parks them for good while
// it ends, so that nothing touches the segment after it is gone.
//
// Only the main thread takes the asynchronous signals (every other thread
// descends from the start-up thread, which blocks them); the faults are
// taken on the thread that caused them.
#ifndef QX_TASKING_SIGNALS_H
#define QX_TASKING_SIGNALS_H

#include <pthread.h>
#include <signal.h>
#include <ucontext.h>

#include "qx/tasking/daemonExitCodes.h"

class ClusterConfiguration;

// Process-wide flags, 0 or 1 (DaemonShuttingDown is in daemonGlobals.h).
extern int DaemonPrecleaning;           // PreClean has run
extern int HaveEnteredShutdownHandler;  // a shut-down signal was taken
extern int ShutdownOrderedByMaster;     // the ending was decided on the main thread
extern int ShutdownOrderedByNonMaster;  // a fault on another thread asked for it
extern int TracebackPrinted;            // the one traceback is out
extern pthread_t MainThreadID;

// Records the calling thread as the main thread and installs the handlers.
void EstablishSignals();

// The complete internal dump that a fatal signal writes when
// "datastructuredumponerror" is set (`PrintInternalDataStructures`): the
// dump (qx/cfgmgr/DumpCommand.C) sets the hook before main in every
// program that has it; a program without the dump writes none.
extern void (*printInternalDataStructuresHookP)(ucontext_t *ctx, const char *reason, const char *dir,
                                                unsigned cede);

void ShutdownHandler(int sig);
void SignalHandler(int sig, siginfo_t *infoP, void *contextP);
void SigUsr1Handler(int sig, siginfo_t *infoP, void *contextP);
void NoopDDA(int sig);

// The orderly shut-down, body of "Daemon shutdown"; never returns.
[[noreturn]] void CloseFS(void *arg);

// The first steps of every fatal ending; runs once.  `flag` 1: park the
// other threads even when a shut-down signal was taken.
void PreClean(unsigned flag);

// Sends SIGUSR1 to every other daemon thread, with it blocked here.
void PutThreadsToSleep();

// Ends the process after the clean-up with `status`.  Once other threads
// are parked they may hold any lock, the allocator's and a stdio stream's
// included: then nothing here takes a lock that might be held (stdout and
// stderr are flushed only when their locks are free, and no exit handler
// or destructor runs).  Without parked threads every stream is flushed;
// no exit handler or destructor runs either, as other threads may still
// use what they would destroy.
[[noreturn]] void exitAfterCleanup(int status);

// Resets the daemon's signals to their default actions and exits.
[[noreturn]] void linux_exit(int status);

// Test seam: called first by PreClean when set.
extern void (*preCleanHookP)(unsigned flag);

// The NSD layer's stop (nsdTerm), set when it starts: the tasking library
// does not link it.  Null: no NSD layer runs.
extern void (*nsdTermP)();

// The events exporter's stop (EventsExporterAnchor::term: its socket file
// goes), set when it starts: the tasking library does not link it.  Null:
// no exporter runs.
extern void (*eventsExporterTermP)();

// The file system layer's stop (PVXShutdownFS: no sync cycle starts any
// more, every file system mounted here is unmounted), set by its start:
// the tasking library does not link it.  Null: no file system layer runs.
extern void (*shutdownFSHookP)();

// The group leader's step down at shut-down (GroupLeader::stopChgThread
// of the local configuration), set by the election's start: the tasking
// library does not link it.  Null: no election runs.
extern void (*stopChgThreadHookP)();

// Whether this node is the manager of the configuration `cfgP`
// (ClusterConfiguration::isCfgMgr), set by the configuration's own object
// (ClusterConfiguration.C), which every program that makes a configuration
// links: the tasking library does not link it.  Null: no configuration is
// ever made.
extern bool (*isCfgMgrHookP)(const ClusterConfiguration *cfgP);

#endif
