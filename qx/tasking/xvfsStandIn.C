// STAND-IN until the kernel request handlers exist (see xvfsStandIn.h).
#include "qx/tasking/xvfsStandIn.h"

#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/linux/kxcalls.h"

int createXVFSsessionId()
{
  return kxRegisterBRIXSessionId(static_cast<int>(shSeg()->daemonGeneration));
}
