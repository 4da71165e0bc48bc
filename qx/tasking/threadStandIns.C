// STAND-INS for services not built yet (see threadStandIns.h).
#include "qx/tasking/threadStandIns.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

namespace {
const char *scriptDir = "/var/brix/etc";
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
