#include "qx/pc/fc/fcRC.h"

void (*fcRC::rc_handleRCFcn)(int) = nullptr;
const char *(*fcRC::rc_getRCNameFcn)(int) = fcRC::defaultGetRCName;

void fcRC::registerCallbacks(void (*handler)(int), const char *(*namer)(int))
{
  rc_handleRCFcn = handler;
  rc_getRCNameFcn = namer != nullptr ? namer : defaultGetRCName;
}

void fcRC::unRegisterCallbacks()
{
  registerCallbacks(nullptr, nullptr);
}

const char *fcRC::defaultGetRCName(int)
{
  return "";
}

int fcRC::Map_Errno(int hostErrno)
{
  if (hostErrno == 0)
    return 0;
  // 28 is ENOSPC on the platform whose errno values the engine reports.
  return hostErrno == 28 ? RC_OutOfSpace : RC_OtherOSError;
}
