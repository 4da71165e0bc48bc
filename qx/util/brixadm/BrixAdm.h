// brixadm, the daemon administration tool: one command line, or commands
// read from standard input, each looked up in one table that says
// whether the command attaches to the daemon first and whether only the
// superuser (real user id 0) may run it.  Some commands are relayed to
// the daemon as its debug command, some read or write the daemon's shared
// segment while attached, two talk to the module through the control
// device, and `cleanup` and `shutdown` tear a daemon's leftovers down
// with the daemon's own clean-up.
#ifndef QX_UTIL_BRIXADM_BRIXADM_H
#define QX_UTIL_BRIXADM_BRIXADM_H

#include <stddef.h>

// The longest command line and command word the tool takes.
const size_t kAdmMaxLine = 1023;
const size_t kAdmMaxWord = 267;

// The tool's state: its base name for messages and whether it runs for
// the superuser.
struct AdmContext
{
  const char *progName = "brixadm";
  bool root = false;
};

// A command's work on its argument text (leading and trailing white space
// removed).  `name` is the command as it was typed.
typedef void (*AdmHandler)(const AdmContext &ctx, const char *name, const char *args);

const unsigned kAdmAttach = 0x1;  // attached to the daemon while it runs
const unsigned kAdmRoot = 0x2;    // only for real user id 0

struct AdmCommand
{
  const char *name;
  AdmHandler handler;
  unsigned flags;
};

// The table's row of a command name, or null.
const AdmCommand *findAdmCommand(const char *name);

// Runs one command line: unknown commands, commands the caller may not
// run and lines or words too long for the tool are refused with a
// message on standard error.
void runAdmLine(const AdmContext &ctx, const char *line);

// The help text, with the trace classes and the superuser's commands for
// the superuser.
void printAdmHelp(const AdmContext &ctx);
// The list of trace class names (and "or all") as help prints it: on
// lines indented by 22 columns, shorter than 80.
void printTraceClassList();

// The handlers (one file each group).
void admHelp(const AdmContext &ctx, const char *name, const char *args);
void admQuit(const AdmContext &ctx, const char *name, const char *args);
void admRelay(const AdmContext &ctx, const char *name, const char *args);
void admShowTrace(const AdmContext &ctx, const char *name, const char *args);
void admShowProcs(const AdmContext &ctx, const char *name, const char *args);
void admShowCfgValue(const AdmContext &ctx, const char *name, const char *args);
void admTrace(const AdmContext &ctx, const char *name, const char *args);
void admErrlog(const AdmContext &ctx, const char *name, const char *args);
void admCommState(const AdmContext &ctx, const char *name, const char *args);
void admDumpMem(const AdmContext &ctx, const char *name, const char *args);
void admVfsStats(const AdmContext &ctx, const char *name, const char *args);
void admDebugHook(const AdmContext &ctx, const char *name, const char *args);
void admSleep(const AdmContext &ctx, const char *name, const char *args);
void admCleanup(const AdmContext &ctx, const char *name, const char *args);
void admShutdown(const AdmContext &ctx, const char *name, const char *args);

// Attaches as the table's attach flag asks: false, after the message the
// tool prints for a daemon it cannot reach, when that failed.
bool admAttach(const AdmContext &ctx);

// What dumpmem reads: the address, the length (default 256) and the width
// (default 1; other than 1, 2, 4 or 8 it becomes 15).  False for a text
// without a valid address or with a length that is not above 0.
bool parseDumpMemArgs(const char *args, unsigned long *addrP, int *lenP, int *widthP);
// The vfsstats keywords as the module's flags (enable 1, disable 2, reset
// 4, show 8; none: show) and whether "all" asked for entries without
// calls; false with the unknown word in *badP (its text valid while args
// is).
bool parseVfsStatsArgs(const char *args, int *flagsP, bool *allP, const char **badP, size_t *badLenP);

#endif
