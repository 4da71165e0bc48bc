// debugcmdtool: the administration tool's side of the debug command
// (command code 14) for the whole-system tests, as the relay tools run a
// command: "debugcmdtool WORD [REST]" sends the sub-command word and the
// rest of the line as the command's two arguments and exits with the
// command's status.
#include "qx/cfgmgr/CommandObj.h"
#include "qx/cfgmgr/DaemonAttach.h"
#include "qx/classes/basic/Catalog.h"

int main(int argc, char **argv)
{
  toolProgramName = argv[0];
  InitPelixNLS();
  if (argc < 2)
    return 22;
  connectToDaemon();
  char *v[] = {argv[1], argc > 2 ? argv[2] : nullptr, nullptr};
  CommandObj cmd;
  return cmd.runCommand(14, "", argc > 2 ? 2 : 1, v, nullptr, nullptr, 0);
}
