// infecttool: a client of the fault injector (command code 28), which no
// command tool sends, for the whole-system tests: "infecttool DEVICE
// [WORDS...]" runs the dialogue on this terminal as the relay tools run a
// command, the device as the routing text, and exits with its status.
#include "qx/cfgmgr/CommandObj.h"
#include "qx/cfgmgr/DaemonAttach.h"
#include "qx/classes/basic/Catalog.h"

int main(int argc, char **argv)
{
  toolProgramName = argv[0];
  InitPelixNLS();
  connectToDaemon();
  CommandObj cmd;
  return cmd.runCommand(28, argc > 1 ? argv[1] : "", argc, argv, nullptr, nullptr, 0);
}
