// The run-time configuration commands: one setting shown, settings changed
// while the daemon runs (with the follow-up each change needs), and every
// setting dumped.  They work on the settings the configuration reader
// fills (qx/tasking/ConfigSettings.h) and read a value with the same
// parsers, so a value given here reads exactly like one in the file.
// Everything prints through the calling thread's debug output (dprintf).
//
// Settings are plain words written without a lock: readers in other
// threads see the old or the new value.
#ifndef QX_CFGMGR_RUNTIMECONFIG_H
#define QX_CFGMGR_RUNTIMECONFIG_H

#include "qx/classes/basic/Errno.h"

// Longest setting name either command takes.
const int CFG_MAX_RUNTIME_NAME = 63;

// A lower-case copy of `name` into buf (CFG_MAX_RUNTIME_NAME + 1 bytes);
// false, with buf untouched, when the name is longer than that.
bool cfgLowerName(const char *name, char *buf);

// Prints the value of one setting; 0, or 22 without output for a name
// that is too long or cannot be shown.
[[nodiscard]] Errno showConfig(const char *name);

// Changes the settings of the name and value pairs argv[2], argv[3], ...
// (argv[0] and argv[1] are the command and its sub-command).  Every pair
// is tried, in order; 0 when every pair succeeded, else the code of the
// last pair that failed.
[[nodiscard]] Errno setConfig(int argc, char **argv);

// Prints every setting and the trace levels.
void dumpConfig();

// The body of the sync watchdog thread that a change of "syncInterval"
// from 0 starts (PVXSyncWatchdogMain of the file system layer, which sets
// it at its start; null: no thread is started).
extern void (*syncWatchdogMainP)(void *parm);

#endif
