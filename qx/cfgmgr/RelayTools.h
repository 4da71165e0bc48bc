// The relay tools: each administration command that runs in the daemon
// has a program of its own, named as the command, which turns its command
// line into one exchange with the daemon and exits with its result.  One
// table gives every tool its command code and the text the daemon routes
// by; a few tools check or rewrite their operands first.  Every tool is
// the one program `qxrelay` under its own name, but `qxlsquota`, which
// users run too.
#ifndef QX_CFGMGR_RELAYTOOLS_H
#define QX_CFGMGR_RELAYTOOLS_H

// Runs the tool that argv[0] names; the process's exit code.
int relayToolMain(int argc, char **argv);

// What every tool does first: its name for messages, and the catalogue.
void relayToolStart(char *argv0);
// `qxlsquota` after the start, whatever argv[0] says: the caller's user
// id and groups appended, one exchange; its exit code.  The program of
// its own that a user runs set-user-id root calls it (qx/util/qxlsquota.C).
int relayListQuota(int argc, char **argv);

// The name of relay tool i, null past the last.
const char *relayToolName(int i);

#endif
