// STAND-IN (see kovaStatStandIn.h).
#include "qx/cfgmgr/kovaStatStandIn.h"

int kova_stat(const char *path, struct stat *stP)
{
  return stat(path, stP);
}
