// The relay tools: each administration command that runs in the daemon
// has a program of its own, named as the command, which turns its command
// line into one exchange with the daemon and exits with its result.  One
// table gives every tool its command code and the text the daemon routes
// by; a few tools check or rewrite their operands first.  Every tool is
// the one program `qxrelay` under its own name.
#ifndef QX_CFGMGR_RELAYTOOLS_H
#define QX_CFGMGR_RELAYTOOLS_H

// Runs the tool that argv[0] names; the process's exit code.
int relayToolMain(int argc, char **argv);

// The name of relay tool i, null past the last.
const char *relayToolName(int i);

#endif
