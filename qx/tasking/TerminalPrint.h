// Where the thread library's services print at a command's terminal (a
// debug channel's text, the progress lines of work spread over threads, a
// piped program's error lines): the command layer's print, which puts
// itself in when a program links it (cmdTerminalInstall of
// qx/cfgmgr/CmdTerminal.h, whose kinds and connection values these are).
#ifndef QX_TASKING_TERMINALPRINT_H
#define QX_TASKING_TERMINALPRINT_H

#include <stdarg.h>

#include "qx/classes/basic/Errno.h"

// What a print goes to: the tool's standard output or standard error.
enum : int
{
  TERMINAL_STDOUT = 1,
  TERMINAL_STDERR = 2,
};

// The command layer's print of catalogue message (set, number), `format`
// its default text, at connection `sock`; null until put in.
extern Errno (*terminalPrintP)(int kind, int sock, int set, int number, const char *format, va_list ap);

// Through terminalPrintP: its result, or "not supported" with nothing
// printed while none is put in.
[[nodiscard]] Errno terminalPrintf(int kind, int sock, int set, int number, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

#endif  // QX_TASKING_TERMINALPRINT_H
