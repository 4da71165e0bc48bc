// perfcmdtool: a command client of the performance command (code 58),
// which no tool of the system sends, for the whole-system tests:
// "perfcmdtool DEVICE SUBCOMMAND [OPTION...]" sends the words as the
// command line and exits with the command's status.
#include "qx/cfgmgr/CommandObj.h"
#include "qx/cfgmgr/DaemonAttach.h"
#include "qx/classes/basic/Catalog.h"

int main(int argc, char **argv)
{
  toolProgramName = argv[0];
  InitPelixNLS();
  connectToDaemon();
  CommandObj cmd;
  // The device routes the command to its file system's manager.
  return cmd.runCommand(58, argc > 1 ? argv[1] : "", argc, argv, nullptr, nullptr, 0);
}
