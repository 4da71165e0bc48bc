// The SAN metadata controller of a file system (sanMdcConfig.h).
#include "qx/stripe/sanMdcConfig.h"

#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/Trace.h"

namespace {

const MutexName MdcConfigMutexName = 162;  // "Fluxar MDC config mutex"
const CondvarName MdcConfigCondName = 107;  // "Fluxar MDC Config condvar"
const int WaitForMdcConfig = 1;
const unsigned HOOK_SAN_EXPIRED = 0x4B2F0020;

const SanOpenFileCalls *openFileCallsP = nullptr;

bool expired(const FluxarInstance *iP, HiResTime cutoff)
{
  return iP->leaseExpiration == *HiResTime::neverP || iP->leaseExpiration < cutoff;
}

bool inTransition(int state)
{
  return state == sanEnteringActiveMap || state == sanUpdatingMNState || state == sanExitingActiveMap;
}

bool FluxarListSelect(FluxarInstance *iP, HiResTime cutoff)
{
  if (!expired(iP, cutoff))
    return false;
  if (iP->ofP == nullptr)
    return true;
  // A map being entered, updated or left waits for a later pass.
  return !inTransition(sanOpenFileCalls().sanState(iP->ofP));
}

void FluxarListDealloc(FluxarInstance *iP)
{
  if (iP->ofP != nullptr && sanOpenFileCalls().sanInst(iP->ofP) == iP)
    sanOpenFileCalls().resetState(iP->ofP);
  delete iP;
}

bool FluxarMNListSelect(FluxarInstance *iP, HiResTime cutoff)
{
  if (!expired(iP, cutoff))
    return false;
  if (iP->ofP == nullptr || !sanOpenFileCalls().isValid(iP->ofP))
    return true;
  return sanOpenFileCalls().mnState(iP->ofP) != 2;
}

void FluxarMNListDealloc(FluxarInstance *iP)
{
  if (iP->ofP != nullptr && sanOpenFileCalls().isValid(iP->ofP))
    sanOpenFileCalls().clearMNState(iP->ofP);
  delete iP;
}

void displayInstance(const FluxarInstance *iP)
{
  const HiResTime now = HiResTime::now();
  const bool never = iP->leaseExpiration == *HiResTime::neverP;
  const int lease = static_cast<int>(iP->leaseExpiration.tv_sec);
  const int expireIn = static_cast<int>(iP->leaseExpiration.tv_sec - now.tv_sec);
  const int eff = expireIn + FluxarLease - FluxarLeaseLong;
  const unsigned instP = addrLowWord(iP);
  if (iP->ofP != nullptr && sanOpenFileCalls().isMetanode(iP->ofP))
  {
    const unsigned oiP = sanOpenFileCalls().mnOpenInst(iP->ofP);
    if (never)
      dprintf(" %s inode %d genNum %d instP 0x%X oiP 0x%X lease %d, unlocked.\n", "(*)", iP->inodeNum,
              static_cast<int>(iP->genNum), instP, oiP, lease);
    else
      dprintf(" %s inode %d genNum %d instP 0x%X oiP 0x%X lease %d expire in %d (eff %d) secs.\n", "(*)",
              iP->inodeNum, static_cast<int>(iP->genNum), instP, oiP, lease, expireIn, eff);
    return;
  }
  if (never)
    dprintf(" %s inode %d genNum %d instP 0x%X lease %d, unlocked.\n", "   ", iP->inodeNum,
            static_cast<int>(iP->genNum), instP, lease);
  else
    dprintf(" %s inode %d genNum %d instP 0x%X lease %d expire in %d (eff %d)secs.\n", "   ", iP->inodeNum,
            static_cast<int>(iP->genNum), instP, lease, expireIn, eff);
}

}  // namespace

const char *sanStateName(int state)
{
  switch (state)
  {
    case sanNoFluxarMDC:
      return "noFluxarMDC";
    case sanEnteringActiveMap:
      return "enteringFluxarActiveMap";
    case sanInActiveMap:
      return "inFluxarActiveMapState";
    case sanUpdatingMNState:
      return "updatingMNState";
    case sanExitingActiveMap:
      return "exitingFluxarActiveMap";
    default:
      return "??";
  }
}

void setSanOpenFileCalls(const SanOpenFileCalls *callsP)
{
  openFileCallsP = callsP;
}

const SanOpenFileCalls &sanOpenFileCalls()
{
  LOGASSERT_TEXT(openFileCallsP != nullptr, "sanOpenFileCalls registered");
  return *openFileCallsP;
}

// ---- FluxarInstanceList

FluxarInstance *FluxarInstanceList::allocItem()
{
  return new (std::nothrow) FluxarInstance;
}

void FluxarInstanceList::insert(FluxarInstance *iP)
{
  iP->next = nullptr;
  if (tail != nullptr)
    tail->next = iP;
  else
    head = iP;
  tail = iP;
  n++;
}

FluxarInstance *FluxarInstanceList::search(int32_t inodeNum, uint32_t genNum) const
{
  for (FluxarInstance *iP = head; iP != nullptr; iP = iP->next)
    if (iP->inodeNum == inodeNum && fluxarGenMatch(iP->genNum, genNum))
      return iP;
  return nullptr;
}

int FluxarInstanceList::selectRemove(HiResTime cutoff, bool (*select)(FluxarInstance *, HiResTime),
                                     void (*release)(FluxarInstance *))
{
  int removed = 0;
  FluxarInstance *prevP = nullptr;
  for (FluxarInstance *iP = head; iP != nullptr;)
  {
    FluxarInstance *nextP = iP->next;
    if (!select(iP, cutoff))
    {
      prevP = iP;
      iP = nextP;
      continue;
    }
    (prevP != nullptr ? prevP->next : head) = nextP;
    if (tail == iP)
      tail = prevP;
    n--;
    removed++;
    release(iP);
    iP = nextP;
  }
  return removed;
}

void FluxarInstanceList::freeList(void (*release)(FluxarInstance *))
{
  while (FluxarInstance *iP = head)
  {
    head = iP->next;
    n--;
    if (release != nullptr)
      release(iP);
    else
      delete iP;
  }
  tail = nullptr;
}

void FluxarInstanceList::display(const char *title) const
{
  dprintf("%s\n", title);
  if (head != nullptr)
  {
    dprintf("[%2d] %d elems: ", 0, n);
    for (const FluxarInstance *iP = head; iP != nullptr; iP = iP->next)
      displayInstance(iP);
  }
  dprintf("  total counted = %d, total allocated = %d\n", n, n);
}

// ---- sanMdcConfig

sanMdcConfig::sanMdcConfig(StripeGroup *sgArgP)
  : sgP(sgArgP), mutex(MdcConfigMutexName), cond(&mutex, MdcConfigCondName)
{
}

sanMdcConfig::~sanMdcConfig()
{
  // Every instance goes with the controller; an open file whose state
  // names one is reset first.
  if (sanInstListP != nullptr)
    sanInstListP->freeList(FluxarListDealloc);
  delete sanInstListP;
  delete sanMNInstListP;
}

void sanMdcConfig::lockMdcConfig()
{
  mutex.acquire();
  while (sanMdcConfigLocked != 0)
    (void)cond.wait(WaitForMdcConfig, "Waiting for access to Fluxar MDC configuration");
  sanMdcConfigLocked = 1;
  mutex.release();
}

void sanMdcConfig::unlockMdcConfig()
{
  mutex.acquire();
  LOGASSERT_TEXT(sanMdcConfigLocked != 0, "sanMdcConfigLocked");
  sanMdcConfigLocked = 0;
  cond.broadcast(E_OK);
  mutex.release();
}

void sanMdcConfig::sanStartSGUse()
{
  if (sanSGInUse != 0)
    return;
  sgP->BeginUse();
  __atomic_store_n(&sanSGInUse, 1, __ATOMIC_RELEASE);
}

void sanMdcConfig::sanEndSGUse()
{
  if (sanSGInUse == 0)
    return;
  __atomic_store_n(&sanSGInUse, 0, __ATOMIC_RELEASE);
  sgP->EndUse();
}

void sanMdcConfig::sanCleanupExpired(int *releasedP)
{
  if (sanInstListP == nullptr && sanMNInstListP == nullptr)
    return;
  lockMdcConfig();
  if (sanLockOrderGateP != nullptr)
    sanLockOrderGateP(2, nullptr);
  HiResTime cutoff = HiResTime::now();
  // Where the file system is not mounted, a grant is good for the short
  // lease only.
  if (sgP->mountedHere == 0 && FluxarLeaseLong > FluxarLease)
    cutoff += HiResTime(static_cast<uint32_t>(FluxarLeaseLong - FluxarLease), 0);
  bool emptied = false;
  bool mnEmpty = true;
  if (sanMNInstListP != nullptr && !sanMNInstListP->empty())
  {
    int gone = sanMNInstListP->selectRemove(cutoff, FluxarMNListSelect, FluxarMNListDealloc);
    mnEmpty = sanMNInstListP->empty();
    emptied = mnEmpty;
    TRACE_X(TRACE_fluxar, 3, HOOK_SAN_EXPIRED, "sanCleanupExpired %s: %d metanode instances expired",
            sgP->getName(), gone);
  }
  bool instEmpty = true;
  if (sanInstListP != nullptr && !sanInstListP->empty())
  {
    int gone = sanInstListP->selectRemove(cutoff, FluxarListSelect, FluxarListDealloc);
    instEmpty = sanInstListP->empty();
    emptied = emptied || instEmpty;
    TRACE_X(TRACE_fluxar, 3, HOOK_SAN_EXPIRED, "sanCleanupExpired %s: %d instances expired", sgP->getName(), gone);
  }
  if (mnEmpty && instEmpty && emptied)
  {
    // Ending the use may close the file system, which takes the data
    // mutex: it is given up first.
    sgP->sanSGDataMutex.release();
    *releasedP = 1;
    unlockMdcConfig();
    sanEndSGUse();
    return;
  }
  unlockMdcConfig();
}

void sanMdcConfig::sanDumpFluxar() const
{
  const char *name = sgP->getName();
  if (sanInstListP == nullptr)
  {
    dprintf("\nFluxar MDC is not currently active for '%s'\n", name);
    return;
  }
  if (sanInstListP->empty())
    dprintf("No Fluxar instance is currently defined for '%s' (nitem %d)\n", name, sanInstListP->count());
  else
  {
    dprintf("Fluxar MDC instance list for '%s' (nitem %d)\n", name, sanInstListP->count());
    sanInstListP->display("sanDumpInstances");
  }
  if (sanMNInstListP == nullptr)
    return;
  if (sanMNInstListP->empty())
    dprintf("No Fluxar metanode instance is currently defined for '%s' (nitem %d)\n", name,
            sanMNInstListP->count());
  else
  {
    dprintf("Fluxar MDC metanode instance list for '%s' (nitem %d)\n", name, sanMNInstListP->count());
    sanMNInstListP->display("sanDumpMNInstances");
  }
}

// ---- The stripe group's side

Errno StripeGroup::startFluxarMdc()
{
  if (sanMdcConfigP.get() != nullptr)
    return 56;
  void *p = sgSharedAlloc(sizeof(sanMdcConfig));
  if (p == nullptr)
    return E_NOMEM;
  auto *cP = new (p) sanMdcConfig(this);
  cP->sanInstListP = new (std::nothrow) FluxarInstanceList;
  cP->sanMNInstListP = new (std::nothrow) FluxarInstanceList;
  if (cP->sanInstListP == nullptr || cP->sanMNInstListP == nullptr)
  {
    cP->~sanMdcConfig();
    sgSharedFree(p);
    return E_NOMEM;
  }
  sanMdcConfigP = cP;
  return E_OK;
}

int fluxarActiveAnswer = 0;
void (*sanLockOrderGateP)(int where, OpenFile *ofP) = nullptr;

int StripeGroup::isFluxarActive()
{
  const sanMdcConfig *cP = sanMdcConfigP.get();
  if (cP != nullptr && __atomic_load_n(&cP->sanSGInUse, __ATOMIC_ACQUIRE) != 0)
    return 1;
  // A test build may say that SAN clients are active (the debug command's
  // test word).
  return __atomic_load_n(&fluxarActiveAnswer, __ATOMIC_ACQUIRE) != 0 ? 1 : 0;
}

void destroyFluxarMdc(StripeGroup *sgP)
{
  sanMdcConfig *cP = sgP->sanMdcConfigP.get();
  sgP->sanMdcConfigP = nullptr;
  if (cP == nullptr)
    return;
  cP->~sanMdcConfig();
  sgSharedFree(cP);
}

namespace {

// A file system whose controller has instances to expire.
bool cleanable(StripeGroup *sgP)
{
  return sgP != nullptr && sgP->sgDesc.EnableFluxar != 0 && sgP->sgOpen != 0 && sgP->FluxarExport != 0 &&
         sgP->sanMdcConfigP.get() != nullptr;
}

}  // namespace

void sanCleanupAllExpired()
{
  // A use of each is taken under the table's mutex, so that none goes
  // away during its pass; ending it may close the file system.
  StripeGroup *found[StripeGroupCfg::maxStripeGroups];
  int n = 0;
  forEachOpenFileSystem([&](StripeGroup *sgP) {
    if (cleanable(sgP) && n < StripeGroupCfg::maxStripeGroups)
    {
      sgP->incrUseCount();
      found[n++] = sgP;
    }
  });
  for (int i = 0; i < n; i++)
  {
    StripeGroup *sgP = found[i];
    sgP->sanSGDataMutex.acquire();
    int released = 0;
    if (sanMdcConfig *cP = sgP->sanMdcConfigP.get())
      cP->sanCleanupExpired(&released);
    if (released == 0)
      sgP->sanSGDataMutex.release();
    sgP->EndUse();
  }
}

void sanDumpAllFluxar()
{
  forEachOpenFileSystem([](StripeGroup *sgP) {
    if (sgP->FluxarExport == 0)
      return;
    if (const sanMdcConfig *cP = sgP->sanMdcConfigP.get())
      cP->sanDumpFluxar();
    else
      dprintf("\nFluxar MDC is not currently active for '%s'\n", sgP->getName());
  });
}
