#include "qx/tasking/tests/toolDaemon.h"

#include <stdio.h>
#include <unistd.h>

#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/daemonGlobals.h"
#include "qx/tasking/linux/kxcalls.h"

int startToolAsDaemon(const char *name, char **ppStart, char **ppEnd, void (*between)())
{
  if (kxOpenKova() < 0)
  {
    perror("kxOpenKova");
    return 1;
  }
  CleanOldSharedMemory();
  LinuxPoolUpperBoundary = reinterpret_cast<char *>(0x8FFFF000);
  InitMainProcess(const_cast<char *>(name), ppStart, ppEnd);
  if (between != nullptr)
    between();
  if (kxRegisterBRIXDaemon(getpid()) != 0)
  {
    printf("register failed\n");
    return 1;
  }
  return 0;
}
