// STAND-INS for services not built yet (see threadStandIns.h).
#include "qx/tasking/threadStandIns.h"


#include "qx/classes/basic/idToString.h"

namespace {
const char *scriptDir = "/var/brix/etc";
}

const char *qxcMsgName(int msgType, int service)
{
  // The generic codes of every service are named once, under service 0.
  if (msgType >= 251 && msgType <= 255)
    service = 0;
  return qxcMsgToString(msgType * 256 + service);
}

void cxiThreadTraceDump(pthread_t, void *)
{
}

const char *standInScriptDir()
{
  return scriptDir;
}

void standInSetScriptDir(const char *dir)
{
  scriptDir = dir;
}
