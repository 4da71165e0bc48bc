// The reclaim of token storage (see TokenServer.h): a thread that notices
// pressure (an allocation past the pool's hard limit, a byte-range grant)
// only measures and, at most, checks the thresholds once; when the check
// calls for it the reclaim is handed to the thread "TM monitor storage
// level", which gives back byte ranges and asks the clients to change
// their file cache shares.  One reclaim at a time: a request that arrives
// while one is in progress is dropped, not queued.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qx/pagemgr/ReclaimRequest.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tm/TokenClass.h"
#include "qx/tm/TokenServer.h"
#include "qx/tm/tmMsgQueue.h"

namespace {

const ThreadName MonitorStorageThreadName = 121;  // "TM monitor storage level"
const int WaitForWork = 0x2006;                   // REASON_WAIT_FOR_WORK

// Guarded by GlobalClassTableMutex.
int ReclaimInProgress = 0;
TmReclaimParams ReclaimParams{};
int statAgrLevel = 0;
uint64_t reclaimsDone = 0;

void monitorPause()
{
  sleep(5);  // "delayed"
}

// Reclaims at `level` in every live domain but `exceptP`.
void reclaimEverywhere(TokenClass *exceptP, int level, unsigned isClient)
{
  tcForEachDomain([&](TokenClass *tcP) {
    if (tcP != exceptP && tcP->tcRecoveryState == DOMAIN_NORMAL)
      tcP->ReclaimStorage(level, isClient);
  });
}

int checkFlags(unsigned isClient, int server, int client)
{
  return isClient ? client : server;
}

void dropHandedOver()
{
  GlobalClassTableMutex.acquire();
  ReclaimInProgress = 0;
  reclaimsDone++;
  GlobalClassTableMutex.release();
}

}  // namespace

void (*tmMonitorPauseP)() = monitorPause;

bool ScheduleTheReclaim(TokenClass *rtcP, TokenClass *tcP, int rc, int aggLevel, unsigned isClient)
{
  bool handed = false;
  // Asked from an allocation made under the hand-off's own mutex: the
  // request is dropped, as one made while a reclaim runs.
  if (GlobalClassTableMutex.isLockedByCaller())
    return false;
  GlobalClassTableMutex.acquire();
  if (!ReclaimInProgress)
  {
    ReclaimParams = TmReclaimParams{rtcP, tcP, aggLevel, isClient, rc};
    ReclaimInProgress = 1;
    GlobalClassTableCond.broadcast(E_OK);
    handed = true;
  }
  GlobalClassTableMutex.release();
  TRACE_X(TRACE_tm, 5, 0x3612800D,
          "ScheduleTheReclaim: rtcP 0x%lX tcP 0x%lX aggLevel %d isClient %d rc 0x%X handed %d",
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(rtcP)),
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(tcP)), aggLevel, isClient, rc, handed ? 1 : 0);
  return handed;
}

void tmReclaimIfNeeded(int aggLevel, int isClient)
{
  unsigned client = isClient != 0 ? 1u : 0u;
  int pct = tmPoolUsePct(client != 0);
  __atomic_store_n(&statAgrLevel, aggLevel, __ATOMIC_RELAXED);
  if (__atomic_load_n(&ReclaimInProgress, __ATOMIC_ACQUIRE))
    return;
  if (aggLevel != 0)
  {
    (void)ScheduleTheReclaim(nullptr, nullptr, 0, aggLevel, client);
    return;
  }
  // Between 70 and 79 per cent nothing would be done that the last check
  // did not do already.
  if (pct >= 70 && pct <= 79)
    return;
  TokenClass *rtcP = nullptr, *tcP = nullptr;
  int rc = CheckThresholds(&rtcP, &tcP, checkFlags(client, 0x5A, 0x38) | TM_CHECK_TRY_SLOTS);
  if (((rc & TM_CHECK_BIT_RANGES_HARD) && !(rc & TM_CHECK_BIT_NO_PROGRESS)) ||
      ((rc & TM_CHECK_BIT_LESS_URGENT) && !(rc & TM_CHECK_BIT_STEADY)) ||
      (tcP != nullptr && (rc & TM_CHECK_BIT_ROOM)))
    (void)ScheduleTheReclaim(rtcP, tcP, rc, 0, client);
}

void DriveReclaimStorage()
{
  GlobalClassTableMutex.acquire();
  TmReclaimParams p = ReclaimParams;
  GlobalClassTableMutex.release();
  const int F = checkFlags(p.isClient, 0x41, 0x21);
  const int G = checkFlags(p.isClient, 0x44, 0x24);
  TRACE_X(TRACE_tm, 2, 0x3612800E, "DriveReclaimStorage: rtcP = 0x%lX tcP = 0x%lX aggLevel %d isClient %d",
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p.rtcP)),
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p.tcP)), p.aggLevel, p.isClient);
  TokenClass *rtcP = nullptr, *tcP = nullptr;
  switch (p.aggLevel)
  {
    case 1:
    case 2:
      (void)CheckThresholds(&rtcP, &tcP, F);
      if (rtcP != nullptr)
      {
        rtcP->ReclaimStorage(p.aggLevel, p.isClient);
        (void)CheckThresholds(&rtcP, &tcP, F);
      }
      break;
    case 3:
      reclaimEverywhere(nullptr, 3, p.isClient);
      (void)CheckThresholds(&rtcP, &tcP, F);
      break;
    case 0:
      if (p.rtcP != nullptr && (p.rc & TM_CHECK_BIT_RANGES))
      {
        TokenClass *lastP = p.rtcP;
        lastP->ReclaimStorage(1, p.isClient);
        int rc = CheckThresholds(&rtcP, &tcP, G);
        if ((rc & TM_CHECK_BIT_RANGES) && rtcP != nullptr)
        {
          lastP = rtcP;
          lastP->ReclaimStorage(2, p.isClient);
          rc = CheckThresholds(&rtcP, &tcP, G);
        }
        if (rc != 0)
          reclaimEverywhere(lastP, 3, p.isClient);
      }
      break;
    default:
      // Levels 4 and 5 reclaim nothing: only the monitor's follow-up runs.
      break;
  }
  dropHandedOver();
}

void monitorStorageLevel(void *)
{
  for (;;)
  {
    GlobalClassTableMutex.acquire();
    {
      ExpectedWait idle;
      while (!ReclaimInProgress)
        (void)GlobalClassTableCond.wait(WaitForWork, "REASON_WAIT_FOR_WORK");
    }
    unsigned isClient = ReclaimParams.isClient;
    GlobalClassTableMutex.release();
    DriveReclaimStorage();
    TokenClass *rtcP = nullptr, *tcP = nullptr;
    int rc = CheckThresholds(&rtcP, &tcP, checkFlags(isClient, 0x46, 0x24));
    // A client's result never asks for a change of cache share.
    if ((rc & TM_CHECK_BIT_LESS) && tcP != nullptr && tcP->tcRecoveryState == DOMAIN_NORMAL)
      (void)sendChangeCacheSize(tcP, -5);
    else if ((rc & TM_CHECK_BIT_ROOM) && tcP != nullptr)
      (void)sendChangeCacheSize(tcP, 5);
    __atomic_store_n(&statAgrLevel, 0, __ATOMIC_RELAXED);
    tmMonitorPauseP();
  }
}

Errno tmStartStorageMonitor()
{
  reclaimIfNeededHookP = tmReclaimIfNeeded;
  return newThread(MonitorStorageThreadName, monitorStorageLevel, nullptr) == nullptr ? E_NOMEM : E_OK;
}

TmReclaimState tmReclaimState()
{
  GlobalClassTableMutex.acquire();
  TmReclaimState s{ReclaimInProgress, reclaimsDone, __atomic_load_n(&statAgrLevel, __ATOMIC_RELAXED)};
  GlobalClassTableMutex.release();
  return s;
}

void DoTokenMgrCmd(const char *text)
{
  const char *p = text != nullptr ? text : "";
  int client = strncmp(p, "reclaim", 7) == 0 ? 0 : strncmp(p, "client", 6) == 0 ? 1 : -1;
  if (client >= 0)
  {
    if (!multiNode)
      return;
    const char *rest = p + (client ? 6 : 7);
    char *endP = nullptr;
    long level = strtol(rest, &endP, 10);
    // A missing or unknown level is a normal check.
    if (endP == rest || level < 0 || level > 5)
      level = 0;
    ReclaimIfNeeded(static_cast<int>(level), client);
    return;
  }
  if (strncmp(p, "migrate", 7) == 0)
  {
    dprintf("brixadm tokenmgr migrate not implemented.\n");
    return;
  }
  while (*p == ' ' || *p == '\t')
    p++;
  if (*p != '\0')
    dprintf("Unknown tokenmgr option %s\n", p);
  else
    dprintf("A tokenmgr option is required\n");
}
