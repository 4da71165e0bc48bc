// Daemon registration and the small control commands of the module.
#include <errno.h>

#include "qx/classes/basic/buildStamp.h"
#include "qx/cxi/cxi.h"
#include "qx/kernext/kovaops.h"
#include "qx/kernext/kx.h"
#include "qx/kernext/kxHandlers.h"
#include "qx/kernext/kxPending.h"
#include "qx/tasking/linux/traceRecord.h"
#include "qx/tasking/synch.h"

int32_t DaemonPID = -2;
int32_t BRIXSessionId = -1;
int32_t multiNode = 1;
int32_t clusterType = 1;

bool kxDaemonOrSuperUser()
{
  return cxiIsSuperUser() || (DaemonPID > 0 && cxiGetPid() == DaemonPID);
}

int kxRegisterBRIXDaemon(kxWord arg)
{
  if (!cxiIsSuperUser())
    return 1;
  int32_t pid = static_cast<int32_t>(arg);
  if (pid > 0 && DaemonPID >= 1)
    return 16;
  DaemonPID = pid;
  if (pid > 0)
    cxiRegisterCleanup();
  else
  {
    BaseMutexClass::disableMutexWaits();
    markAllDaemonUnmounted();
  }
  return 0;
}

int kxRegisterBRIXSessionId(kxWord arg)
{
  if (!cxiIsSuperUser())
  {
    cxiSetErrno(EPERM);
    return -1;
  }
  int32_t id = static_cast<int32_t>(arg);
  BRIXSessionId = id;
  if (id == -1)
    cxiIncModuleCounter(0);
  else if (id != -2)
    cxiIncModuleCounter(1);
  cxiSetErrno(0);
  return 0;
}

int kxSetTraceLevel(kxWord cls, kxWord level)
{
  if (!kxDaemonOrSuperUser())
  {
    cxiSetErrno(EPERM);
    return -1;
  }
  long l = static_cast<long>(level);
  if (l < 0)
    l = 0;
  if (l > TRACE_LEVEL_MAX)
    l = TRACE_LEVEL_MAX;
  long c = static_cast<long>(cls);
  if (c >= 0 && c < TRACE_CLASS_COUNT)
    TraceFlagsP[c] = static_cast<signed char>(l);
  bool allOff = true;
  for (int i = 0; i < TRACE_CLASS_COUNT; i++)
    allOff = allOff && TraceFlagsP[i] == 0;
  if (allOff)
    trc_fsync();
  cxiSetErrno(0);
  return 0;
}

int kxNoOp(kxWord, kxWord)
{
  return 0;
}

static int copyInStamp(kxWord userAddr, char (&buf)[64])
{
  __builtin_memset(buf, 0, sizeof(buf));
  unsigned long len = 0;
  return cxiCopyInstr(reinterpret_cast<const void *>(userAddr), buf, 63, &len);
}

int kxCheckBuildTime(kxWord dateP, kxWord timeP)
{
  char date[64], time[64];
  int rc = copyInStamp(dateP, date);
  if (rc == 0)
    rc = copyInStamp(timeP, time);
  if (rc != 0)
    return rc;
  if (__builtin_strcmp(date, kovaBuildDate) != 0 || __builtin_strcmp(time, kovaBuildTime) != 0)
    return 22;
  return 0;
}

int kovaCleanup()
{
  if (DaemonPID > 0)
  {
    kxSetCommState(0);
    DaemonPID = -2;
  }
  return 0;
}
