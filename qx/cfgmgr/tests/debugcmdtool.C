// debugcmdtool: the administration tool's side of the debug command
// (command code 14) for the whole-system tests, as the relay tools run a
// command: "debugcmdtool WORD [REST...]" sends the sub-command word and the
// rest of the line as the command's two arguments and exits with the
// command's status.  The rest of the line is every later word, joined by
// single blanks, so "dump thread all" and "dump 'thread all'" send the
// same: taking only the first of them would run another dump silently.
#include <string>

#include "qx/cfgmgr/CommandObj.h"
#include "qx/cfgmgr/DaemonAttach.h"
#include "qx/classes/basic/Catalog.h"

int main(int argc, char **argv)
{
  toolProgramName = argv[0];
  InitPelixNLS();
  if (argc < 2)
    return 22;
  std::string rest;
  for (int i = 2; i < argc; i++)
  {
    if (i > 2)
      rest += ' ';
    rest += argv[i];
  }
  connectToDaemon();
  char *v[] = {argv[1], argc > 2 ? rest.data() : nullptr, nullptr};
  CommandObj cmd;
  return cmd.runCommand(14, "", argc > 2 ? 2 : 1, v, nullptr, nullptr, 0);
}
