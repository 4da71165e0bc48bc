// The debug command (command code 14): an administrator's look into a
// running daemon and its pokes at it.  The tool sends a sub-command word
// and the rest of its line; `runQXDebug` runs it on the command thread and
// prints through that command's debug-output channel.
//
// Sub-command words are matched by their first bytes: an exact word with
// its terminating zero, a prefix word without.  The top-level words, in
// the order they are tried: "dump", "saferdump", "tokenmgr",
// "resumethread", "signalcond", "test" (the test dispatcher,
// DebugTestCommand.C), "quorum", "eventsExporter", "showCfgValue",
// "resetstats" (DebugResetStats.C).  Anything not handled prints
// "Unrecognized command: %s %s\n" and answers 22.
//
// A request of code 14 that carries its words as the routing text (the
// test tools' form, which opens no connection) runs through the same
// dispatcher, printing into the daemon's own output.
#ifndef QX_BRIXD_DEBUGCOMMAND_H
#define QX_BRIXD_DEBUGCOMMAND_H

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"

class ClusterConfiguration;

// client: the command connection; argv[0] the sub-command, argv[1] the
// rest of the line (may be absent or null).  0 handled, 22 not, 12 when
// the scratch buffers cannot be had (nothing printed).
[[nodiscard]] Errno runQXDebug(int client, int argc, char **argv);
// The routing-text form: the first word is the sub-command, the rest of
// the text its line; prints on the daemon's output.  0 or 22.
int runQXDebugWords(const char *words);

// What a sub-command answers: 0 handled, debugCmdNotHandled not handled
// (the command ends with its unrecognized-command line), debugCmdQuiet
// not handled and said so already (22 without that line).
const int debugCmdNotHandled = 22;
const int debugCmdQuiet = -22;

// The command connection of the debug command this thread runs; -1 for
// the routing-text form and outside a debug command.
int debugCommandClient();

// The test dispatcher on the text after "test".
int debugTestCommand(const char *text);
// The statistics reset of "resetstats".
void debugResetStats();

// The test words of a test tree's daemon (qx/brixd/debugTestCommands.C,
// which CMake adds to the daemon only there and which installs itself
// before main), given the text after "test "; tried when no word of the
// test dispatcher matches.  Null, the default, knows none of them.
// debugCmdNotHandled from it means not one of its words;
// debugCmdTestWordRefused one of them, not handled (the unrecognized-
// command line without the test help).
extern int (*debugTestCommandP)(const char *rest);
const int debugCmdTestWordRefused = -23;

// The node of a text in the configuration `ccP`, or false with the line
// "invalid node name/ipaddr \"%s\".\n" on the debug output.
bool debugResolveNode(ClusterConfiguration *ccP, const char *text, NodeAddr *addrP);

#endif
