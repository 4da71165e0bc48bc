// Shell commands with a pipe to or from them, in the manner of popen: the
// command line runs under "/bin/ksh" -c, and the daemon reads its standard
// output (mode beginning with r) or writes its standard input (any other
// mode).  These children are not registered with SigChildNotify; its own
// pipeOpen and pipeClose are the registered variants.
//
// The command line is run as given: callers build it from fixed program
// paths, never from a client's text.
#ifndef QX_TASKING_PIPEOPEN_H
#define QX_TASKING_PIPEOPEN_H

#include <stdio.h>

#include "qx/classes/basic/Errno.h"

// Null when the pipe or the child cannot be created; the child's process
// id goes to *childPid.  A missing shell shows as a child that exits with
// 127, a shell that cannot be started as one that exits with 1.
FILE *pipeOpen(const char *command, const char *mode, int *childPid);

// Closes the stream (when given) and waits for the child while SIGHUP,
// SIGINT and SIGQUIT are ignored (SigActionSerialize).  Returns the raw
// wait status, -1 when childPid is 0 or the wait fails.
int pipeClose(FILE *stream, int childPid);

// The same without the serialisation's mutex, for code that may run while
// a signal is handled: the three signals are ignored around this wait only.
int pipeClose_Async(FILE *stream, int childPid);

// Copies a text file to standard error, line by line, through the console
// printer.  0, or the error of the open.
[[nodiscard]] Errno pipeShowErrors(char *path);

// ---- Shared with SigChildNotify's variants.

// The shell that runs command lines: "/bin/ksh".  Tests point it elsewhere.
extern const char *pipeShellPath;

// How a child is started and, when the daemon cannot use it after all,
// reaped: a fork that returns 0 in the child, -1 on failure.
struct PipeForker
{
  int (*fork)(const char *description);
  void (*reap)(int childPid);
};

// pipeOpen with the given fork.
FILE *pipeOpenWith(const PipeForker &forker, const char *command, const char *mode,
                   int *childPid);

// In a child: makes inFd its standard input and outFd its standard output
// (-1: leave it).  The descriptors may be any, even 0 or 1.  False when
// they could not be moved.
bool pipeChildStdio(int inFd, int outFd);

// In a child: runs the command line with the shell, with envP as its
// environment (null: the daemon's).  Never returns: exits 127 when the shell
// does not exist, 1 when it cannot be run.
[[noreturn]] void pipeRunShell(const char *command, char *const *envP);

// waitpid for the child, repeated while interrupted: its result (the child,
// or -1 on any other error).
int pipeWaitChild(int childPid, int *statusP);

#endif
