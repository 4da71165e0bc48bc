// While one or more threads wait for a child that runs a command through a
// pipe, the terminal's signals (SIGHUP, SIGINT and SIGQUIT) are ignored, so
// that a key pressed at the daemon's terminal, which reaches the child too,
// does not also stop the daemon.  The calls nest across threads: the first
// Save sets the signals to be ignored and the last Restore puts back what
// was there before.
#ifndef QX_TASKING_SIGACTIONSERIALIZE_H
#define QX_TASKING_SIGACTIONSERIALIZE_H

#include <signal.h>

// Once, before any thread saves: the mutex and a nesting count of 0.
void SigActionSerialize_Init();
void SigActionSerialize_Save();
// Each Restore ends one Save; more Restores than Saves fail a check.
void SigActionSerialize_Restore();

// The same three signals set to be ignored, or put back, directly: for
// callers that may run while a signal is being handled and so must not
// wait for the mutex (their previous actions go into saved).
void ignoreTerminalSignals(struct sigaction saved[3]);
void restoreTerminalSignals(const struct sigaction saved[3]);

#endif
