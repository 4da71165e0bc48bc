// The control command, the daemon's side of `qxctl` (command code 26):
// the quorum state, node information, configuration values shown and set
// at run time, and re-reads of configuration data by other subsystems.
#ifndef QX_CFGMGR_CONTROLCMD_H
#define QX_CFGMGR_CONTROLCMD_H

#include "qx/classes/basic/Errno.h"

// The command's result when quorum is not reached.
const int E_QUORUM_NOT_REACHED = 668;

// argv[0] the command, argv[1] the sub-command, argv[2] on its arguments.
// Everything printed goes to command client `client`; the result is the
// tool's exit status.
[[nodiscard]] Errno runQXControl(int client, int argc, char **argv);

// The reread of the NSD table ("rereadnsd"), set by the NSD layer when it
// starts: this library does not link it.  Null: no NSD layer runs, and the
// command answers 19.
extern Errno (*nsdReReadConfigP)();
// "resetefoptions <device>": the file system manager reloads the file
// system's mount options at its next mount (invalidateEFOptions), set by
// the manager's library before main.  Null: no file system is known here,
// and the command answers 19.
extern Errno (*resetEFOptionsP)(int client, int argc, char **argv);

#endif
