// STAND-INS for services not built yet (see threadStandIns.h).
#include "qx/tasking/threadStandIns.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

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

void logShutdownCalled(const char *file, int line, Errno err, int reason)
{
  fprintf(stderr, "Shutdown called from %s line %d: error %d reason %d\n", file, line, err, reason);
  fflush(stderr);
  exit(116);
}

void cxiThreadTraceDump(pthread_t, void *)
{
}

int standInRunShell(const char *cmdLine)
{
  int st = system(cmdLine);
  if (st == -1 || !WIFEXITED(st))
    return -1;
  return WEXITSTATUS(st);
}

const char *standInScriptDir()
{
  return scriptDir;
}

void standInSetScriptDir(const char *dir)
{
  scriptDir = dir;
}

const char *standInNodeAddrText(NodeAddr addr, char *buf, int bufLen)
{
  snprintf(buf, bufLen, "%u", addr.value());
  return buf;
}
