#include "qx/kernext/linuxIO.h"

#include "qx/kernext/brix.h"
#include "qx/kernext/kxHandlers.h"
#include "qx/kernext/linux/swapd.h"

cxiBlockingMutex_t DiskSched::linuxIOLock;
int32_t DiskSched::ioEnabled = 0;

void DiskSched::initModule()
{
  cxiBlockingMutexInit(&linuxIOLock, kLockIO);
  ioEnabled = 0;
  Symbol_table.Add("DiskIOLock", &linuxIOLock);
  Symbol_table.Add("DiskIOEnable", &ioEnabled);
}

void DiskSched::termModule()
{
  cxiBlockingMutexTerm(&linuxIOLock);
}

int32_t DiskSched::isIOEnabled()
{
  BlockingLock l(&linuxIOLock);
  return ioEnabled;
}

int kxEnableIO(kxWord value)
{
  if (!cxiIsSuperUser())
    return 1;
  BlockingLock l(&DiskSched::linuxIOLock);
  DiskSched::ioEnabled = static_cast<int32_t>(value);
  return 0;
}
