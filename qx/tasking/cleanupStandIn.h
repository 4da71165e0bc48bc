// STAND-IN until signals, shut-down and clean-up exist: EstablishSignals
// and CleanupState with their real names and signatures.
//
// EstablishSignals installs nothing yet.  CleanupState runs only the steps
// that concern the shared segment and the kernel calls that exist:
// DaemonShuttingDown; with a valid segment: the daemon unregistered (-2),
// the trace levels copied back to the private array; for a segment with
// the right magic and version: command acceptance cleared, session id -2,
// "%s is shutting down." and "Reason for shutdown: %s", the segment let go
// by the module, then deleted (magic 0xFFFFFFFF) and no longer valid;
// finally session id -1.  Threads, mailboxes, scripts, the message queue,
// record locks, timers and the wait for the segment's users come with the
// real clean-up, which replaces this file.
#ifndef QX_TASKING_CLEANUPSTANDIN_H
#define QX_TASKING_CLEANUPSTANDIN_H

void EstablishSignals();
int CleanupState(const char *reason);

#endif
