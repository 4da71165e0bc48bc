// The SAN service's start (sanInit.h).
#include "qx/fluxar/sanInit.h"

#include "qx/fluxar/sanRequests.h"
#include "qx/stripe/sanMdcConfig.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Thread.h"

namespace {

const ThreadName CleanupThreadName = 232;  // "Fluxar Instance list cleanup thread"
const int WaitForCleanupPeriod = 1;

void cleanSanInstLists(void *)
{
  for (;;)
  {
    sanCleanupAllExpired();
    Thread::delayFor(HiResTime(static_cast<uint32_t>(FluxarLease), 0), WaitForCleanupPeriod,
                     "Fluxar instance list cleanup");
  }
}

}  // namespace

Thread *(*sanNewThreadP)(ThreadName name, ThreadBody body, void *parm, ThreadPoolName pool) = newThread;

Errno sanInitFluxar()
{
  sanRegisterRequestOps();
  static bool started = false;
  if (started)
    return E_OK;
  if (sanNewThreadP(CleanupThreadName, cleanSanInstLists, nullptr, ThPoolNonCritical) == nullptr)
    return E_NOMEM;
  started = true;
  return E_OK;
}
