// STAND-IN until the command dispatcher exists: `RunClientCmd`, which on the
// node that runs a command fetches the argument vector, calls the handler
// of the command code and ends the connection with the final status.  Here
// only the control command (code 26, `runQXControl`) and the debug command
// (code 14, through the daemon's stand-in of it, qx/brixd/debugCmdStandIn.h)
// have handlers;
// any other command is answered with the error of an
// operation that is not implemented (the tool exits with ENOSYS), unless a
// test has put its own handler in cmdHandlerStandInP, or a test build
// (CMake option KOVA_TEST_HOOKS) of the daemon runs with
// KOVA_CMD_TEST_HOOK=1 in its environment: then argv[1] of every
// command picks what the command's terminal I/O does, for the tests that
// drive the real tools:
//
//   print WORD      "%s has %d disks\n" with WORD and argc on standard
//                   output, "%ld|%lld|%.1f|%x%%\n" of -1, 1<<40, 2.5 and 255
//                   on standard error
//   ask             a yes/no question; prints "answer N"
//   gets            a prompt for a line of at most 64 bytes; prints it
//   read N          N bytes of the tool's input; prints them
//   status N        ends with N
//   wait            ends with 0 once the tool has gone (50)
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

// The debug command's code and the stand-in of its handler, which the
// daemon registers (qx/brixd/debugCmdStandIn.C): a request of that code
// first runs its routing text as the handler's words, with the output on
// the daemon's own (runDebugStandIn, called by the command thread).
const int CMD_DEBUG = 14;
extern int (*standInDebugCommand)(const char *words);
// The same stand-in's handler of the tool's argument vector (word 0 the
// sub-command, word 1 the rest of the line), printing to the command client;
// RunClientCmd calls it for code 14.
extern Errno (*standInDebugHandler)(int client, int argc, char **argv);
void runDebugStandIn(const InitMessage *msgP);

// Commands run so far; tests read it.
extern int relayedCommands;

#endif
