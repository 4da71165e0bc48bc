// STAND-INS for services not built yet (see threadStandIns.h).
#include "qx/tasking/threadStandIns.h"


namespace {
const char *scriptDir = "/var/brix/etc";
}

const char *standInScriptDir()
{
  return scriptDir;
}

void standInSetScriptDir(const char *dir)
{
  scriptDir = dir;
}
