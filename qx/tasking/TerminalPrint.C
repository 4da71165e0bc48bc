// The thread library's print at a command's terminal (see TerminalPrint.h).
#include "qx/tasking/TerminalPrint.h"

Errno (*terminalPrintP)(int kind, int sock, int set, int number, const char *format, va_list ap) = nullptr;

Errno terminalPrintf(int kind, int sock, int set, int number, const char *format, ...)
{
  if (terminalPrintP == nullptr)
    return KovaNotSupported();
  va_list ap;
  va_start(ap, format);
  Errno err = terminalPrintP(kind, sock, set, number, format, ap);
  va_end(ap);
  return err;
}
