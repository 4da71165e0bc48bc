// STAND-IN for the debug command (see debugCmdStandIn.h).
#include "qx/cfgmgr/debugCmdStandIn.h"

#include <string.h>

#include "qx/cfgmgr/DumpCommand.h"
#include "qx/cfgmgr/RunTimeConfig.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/tasking/DebugOutput.h"

Errno runQXDebug(int client, int argc, char **argv)
{
  const char *word = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  const char *rest = argc > 1 && argv[1] != nullptr ? argv[1] : "";
  dprintfInit(client);
  bool handled = false;
  if (strcmp(word, "dump") == 0)
    handled = DoDumpCommand(rest, nullptr, 0, 1) == 1;
  else if (strcmp(word, "saferdump") == 0)
    handled = DoDumpCommand(rest, nullptr, 1, 0) == 1;
  else if (strcmp(word, "showCfgValue") == 0)
    handled = showConfig(rest) == E_OK;
  else if (strcmp(word, "test") == 0 && strncmp(rest, "bufmgr", 6) == 0 &&
           (rest[6] == '\0' || rest[6] == ' ' || rest[6] == '\t'))
  {
    TestBufMgr(rest[6] == '\0' ? rest + 6 : rest + 7);
    handled = true;
  }
  if (!handled)
    dprintf("Unrecognized command: %s %s\n", word, rest);
  dprintfTerm();
  return handled ? E_OK : E_INVAL;
}
