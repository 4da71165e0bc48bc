// STAND-IN until the command dispatcher exists: `RunClientCmd`, which on the
// node that runs a command fetches the argument vector, calls the handler
// of the command code and ends the connection with the final status.  Here
// no handler exists: the command is answered with the error of an
// operation that is not implemented (the tool exits with ENOSYS), unless a
// test has put its own handler in cmdHandlerStandInP.
#ifndef QX_CFGMGR_CMDRELAYSTANDIN_H
#define QX_CFGMGR_CMDRELAYSTANDIN_H

#include "qx/cfgmgr/CmdRecords.h"
#include "qx/classes/basic/Errno.h"

struct RpcContext;
class StripeGroup;

// fd is the open call-back connection, or -1 to connect to the request's
// address.  Always ends the connection with the final status.
[[nodiscard]] Errno RunClientCmd(InitMessage *msgP, int fd, StripeGroup *sgP, RpcContext *rctxP);

// The handler the stand-in calls in place of the command's; null: none.
extern Errno (*cmdHandlerStandInP)(int code, int fd, int argc, char **argv);

// Commands run so far; tests read it.
extern int relayedCommands;

#endif
