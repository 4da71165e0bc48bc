#include "qx/tasking/daemonGlobals.h"

int DaemonShuttingDown = 0;
int ServerHasStarted = 0;
char *LinuxPoolUpperBoundary = nullptr;
HiResTime launchTime;
char *brixd_path = nullptr;
uint32_t KernelBoundary = 0;
void *InitialSbrk = nullptr;
StaticThMutex VGActivationMutex;
StaticThCond VGActivationCond;
