// STAND-IN for what the control command
// calls in a subsystem not built yet, under the name of what it stands
// for.  It counts its calls for the tests and answers "not supported": no
// remapping cache exists, so a success would be false.
//
// - `uidRemapCacheInvalidate` (user-id remapping).
#ifndef QX_CFGMGR_RUNTIMESTANDIN_H
#define QX_CFGMGR_RUNTIMESTANDIN_H

#include "qx/classes/basic/Errno.h"

[[nodiscard]] Errno uidRemapCacheInvalidate(int client, int argc, char **argv);

extern int otherControlCalls;  // the one above

#endif
