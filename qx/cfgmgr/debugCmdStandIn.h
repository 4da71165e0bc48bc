// STAND-IN for the debug command (command code 14), `runQXDebug`, until it
// is built: it binds the thread's debug output to the command client and
// runs only the sub-commands whose handlers exist: "dump" and "saferdump"
// (the dump command), "showCfgValue" and "test bufmgr ..." (the page
// pool's test command).  Anything else prints "Unrecognized command: %s
// %s\n" and returns 22, as the debug command does for what it does not
// know.
#ifndef QX_CFGMGR_DEBUGCMDSTANDIN_H
#define QX_CFGMGR_DEBUGCMDSTANDIN_H

#include "qx/classes/basic/Errno.h"

// argv[0] the sub-command, argv[1] the rest of the line or null.
[[nodiscard]] Errno runQXDebug(int client, int argc, char **argv);

#endif
