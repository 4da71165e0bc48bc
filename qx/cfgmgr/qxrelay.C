// Every relay tool: the program runs the tool its name names.
#include "qx/cfgmgr/RelayTools.h"

int main(int argc, char **argv)
{
  return relayToolMain(argc, argv);
}
