// The command side of a command's printing and texts: in a command tool
// (or a stand-alone command) the shared message routines print on the
// program's own standard streams.  The stream selector is not used.  Every
// tool links this file, which puts these calls in before main.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/classes/basic/Catalog.h"

namespace {

Errno toolPrint(inMsgType kind, int, int, int set, int number, const char *format, va_list ap)
{
  const char *text = (set < 0 && number < 0) ? format : CatGets(set, number, format);
  va_list args;
  va_copy(args, ap);
  vfprintf(kind == CMD_STDERR ? stderr : stdout, text, args);
  va_end(args);
  return E_OK;
}

Errno toolNlsString(int, int item, char **textP)
{
  const char *s = new_nl_langinfo(item);
  *textP = strdup(s != nullptr ? s : "");
  return *textP != nullptr ? E_OK : E_NOMEM;
}

Errno toolStrError(int, int hostErrno, char **textP)
{
  return hostStrerror(hostErrno, textP);
}

const bool toolTerminalInstalled = [] {
  cmdTerminalCalls = {toolPrint, toolNlsString, toolStrError};
  return true;
}();

}  // namespace
