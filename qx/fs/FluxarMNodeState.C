// The metanode's SAN state of a file (FluxarMNodeState.h): the state, its
// lock and clear, its set-up and its update on a grant or renewal.
#include "qx/fs/FluxarMNodeState.h"

#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/sanMdcConfig.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Trace.h"

namespace {

const MutexName CmdMutexName = 163;     // "Fluxar Metanode command mutex"
const CondvarName CmdCondName = 109;    // "Fluxar Metanode Cmd condvar"
const int kWaitMNStateLock = (53 << 10) | 1;  // "waiting to lock FluxarMetaNodeState"
const unsigned HOOK_SAN_MN_UPDATE = 0x4B2F0070;
const unsigned HOOK_SAN_MN_CLEAR = 0x4B2F0071;

// The state of a caller that holds its lock.
FluxarMNodeState *lockedState(OpenFile *ofP)
{
  FluxarMNodeState *sP = ofP->sanMNOFStateP.get();
  LOGASSERT_TEXT(sP != nullptr, "ofP->sanMNOFStateP != NULL");
  LOGASSERT_TEXT(sP->sanMNStateLocked != 0, "sanMNOFStateP->sanMNStateLocked");
  return sP;
}

// The file's instance in its controller's metanode list, found or made
// with the lease, under the configuration lock; null without memory.
FluxarInstance *metanodeInstance(OpenFile *ofP, HiResTime lease)
{
  sanMdcConfig *cP = ofP->sgP.get()->sanMdcConfigP.get();
  LOGASSERT_TEXT(cP != nullptr && cP->sanMNInstListP != nullptr, "sgP->sanMdcConfigP != NULL");
  if (sanLockOrderGateP != nullptr)
    sanLockOrderGateP(1, ofP);
  cP->lockMdcConfig();
  const int32_t ino = static_cast<int32_t>(ofP->getInodeNum());
  const uint32_t gen = ofP->metadata.getGeneration().get();
  FluxarInstance *iP = cP->sanMNInstListP->search(ino, gen);
  if (iP != nullptr)
  {
    iP->leaseExpiration = lease;
    if (iP->ofP == nullptr)
      iP->ofP = ofP;
  }
  else if ((iP = FluxarInstanceList::allocItem()) != nullptr)
  {
    iP->ofP = ofP;
    iP->inodeNum = ino;
    iP->genNum = gen;
    iP->leaseExpiration = lease;
    cP->sanMNInstListP->insert(iP);
  }
  cP->unlockMdcConfig();
  return iP;
}

}  // namespace

const char *sanCallName(int call)
{
  static const char *const names[] = {"none",
                                      "SAN_FS_GETCOOKIES",
                                      "SAN_FS_GETLOCKEDMAP",
                                      "SAN_FS_GETMAXLEASES",
                                      "SAN_FS_GETVERSION",
                                      "SAN_FS_GETVOLBYCOOKIE",
                                      "SAN_FS_GETVOLCOOKIE",
                                      "SAN_FS_INIT",
                                      "SAN_FS_SETFILESIZES",
                                      "SAN_FS_UNLOCKMAP"};
  return call >= 0 && call <= SAN_FS_UNLOCKMAP ? names[call] : "??";
}

FluxarMNodeState::FluxarMNodeState() : cmdMutex(CmdMutexName), cmdCond(&cmdMutex, CmdCondName) {}

bool FluxarMNodeState::expired(HiResTime now) const
{
  return latestExpirationTime == *HiResTime::neverP || latestExpirationTime < now;
}

void FluxarMNodeState::dump() const
{
  dprintf("  Fluxar metanode info:\n");
  dprintf("    sanMNStateLocked %d, sanMNState '%s', nMDC %d, sanMNCall %s, sanMNConflictCmdWaiting %d\n",
          sanMNStateLocked, sanStateName(sanMNState), nMDC, sanCallName(sanMNCall), sanMNConflictCmdWaiting);
  if (latestExpirationTime == *HiResTime::neverP)
  {
    dprintf("     latestExpirationTime 'NEVER'\n");
    return;
  }
  const HiResTime now = HiResTime::now();
  const int in = static_cast<int>(latestExpirationTime.tv_sec - now.tv_sec);
  dprintf("    latestExpirationTime %d, now %d, expire in %d (eff %d) sec.\n",
          static_cast<int>(latestExpirationTime.tv_sec), static_cast<int>(now.tv_sec), in,
          in + FluxarLease - FluxarLeaseLong);
}

Errno OpenFile::lockSanMNodeState()
{
  mutex.acquire();
  for (;;)
  {
    FluxarMNodeState *sP = sanMNOFStateP.get();
    if (sP == nullptr)
      return E_NOENT;
    if (sP->sanMNStateLocked == 0)
    {
      sP->sanMNStateLocked = 1;
      return E_OK;
    }
    // The state may be cleared meanwhile: looked up again after the wake.
    (void)sanOFStateCond.wait(kWaitMNStateLock, "waiting to lock FluxarMetaNodeState");
  }
}

void OpenFile::unlockSanMNodeState()
{
  if (FluxarMNodeState *sP = sanMNOFStateP.get())
  {
    LOGASSERT_TEXT(sP->sanMNStateLocked != 0, "sanMNOFStateP->sanMNStateLocked");
    sP->sanMNStateLocked = 0;
  }
  sanOFStateCond.broadcast(E_OK);
  mutex.release();
}

void OpenFile::doSanClearMNState()
{
  FluxarMNodeState *sP = sanMNOFStateP.get();
  if (sP == nullptr)
    return;
  LOGASSERT_TEXT(sP->sanMNStateLocked != 0, "sanMNOFStateP->sanMNStateLocked");
  if (sP->sanMNStatePin != 0)
  {
    TRACE_X(TRACE_fluxar, 3, HOOK_SAN_MN_CLEAR, "doSanClearMNState: inode %u pinned, kept", getInodeNum());
    return;
  }
  if (sP->sanMNInstP != nullptr)
  {
    sP->sanMNInstP->ofP = nullptr;
    sP->sanMNInstP = nullptr;
  }
  if (OpenInstance *oiP = sP->sanMNOpenInstP)
  {
    // Deleting the instance may release the file: done without the mutex,
    // the state still marked locked so that nobody else changes it.
    mutex.release();
    (void)oiP->deleteOpenInstance();
    mutex.acquire();
    sP->sanMNOpenInstP = nullptr;
  }
  TRACE_X(TRACE_fluxar, 3, HOOK_SAN_MN_CLEAR, "doSanClearMNState: inode %u cleared", getInodeNum());
  sanMNOFStateP = nullptr;
  delete sP;
  sanOFStateCond.broadcast(E_OK);
}

bool sanMNStateLease(const OpenFile *ofP, HiResTime *expiryP)
{
  const FluxarMNodeState *sP = ofP->sanMNOFStateP.get();
  *expiryP = sP != nullptr ? sP->latestExpirationTime : *HiResTime::neverP;
  return sP != nullptr;
}

Errno sanSetupMnodeState(OpenFile *ofP)
{
  Errno err = ofP->lockSanMNodeState();
  LOGASSERT_TEXT(err == E_NOENT, "ofP->sanMNOFStateP == NULL");
  auto *sP = new (std::nothrow) FluxarMNodeState;
  if (sP == nullptr)
  {
    ofP->unlockSanMNodeState();
    return E_NOMEM;
  }
  sP->sanMNStateLocked = 1;
  sP->sanMNStatePin = 1;
  sP->sanMNState = sanEnteringActiveMap;
  ofP->sanMNOFStateP = sP;
  ofP->sanOFState.sanState = enteringFluxarActiveMap;
  ofP->unlockSanMNodeState();
  return E_OK;
}

Errno sanUpdateMnodeState(OpenFile *ofP, HiResTime lease, int add)
{
  const HiResTime never = *HiResTime::neverP;
  Errno err = ofP->lockSanMNodeState();
  LOGASSERT_TEXT(err == E_OK, "ofP->sanMNOFStateP != NULL");
  FluxarMNodeState *sP = lockedState(ofP);
  switch (sP->sanMNState)
  {
    case sanEnteringActiveMap:
      sP->sanMNState = sanInActiveMap;
      break;
    case sanNoFluxarMDC:
      LOGASSERT_TEXT(sP->latestExpirationTime == never, "sanMNStateP->latestExpirationTime == NEVER");
      sP->sanMNState = sanInActiveMap;
      break;
    case sanInActiveMap:
      break;
    default:
      ofP->unlockSanMNodeState();
      return E_SAN_STATE_MOVING;
  }
  if (add != 0)
    sP->nMDC++;
  if (sP->sanMNInstP == nullptr && lease != never)
  {
    sP->sanMNInstP = metanodeInstance(ofP, lease);
    if (sP->sanMNInstP == nullptr)
    {
      ofP->unlockSanMNodeState();
      return E_NOMEM;
    }
  }
  else if (sP->sanMNInstP != nullptr)
  {
    if (sP->sanMNInstP->ofP == nullptr && lease != never)
      sP->sanMNInstP->ofP = ofP;
    sP->sanMNInstP->leaseExpiration = lease;
  }
  if (sP->sanMNOpenInstP == nullptr)
  {
    // The open keeps the file cached while the state exists; it may block.
    ofP->unlockSanMNodeState();
    OpenInstance *oiP = nullptr;
    err = NewOpenInstance(&oiP, ofP, 0);
    if (err == E_OK)
      __atomic_store_n(&oiP->kind, OI_KIND_SAN_CLIENT, __ATOMIC_RELEASE);
    Errno lockErr = ofP->lockSanMNodeState();
    if (lockErr != E_OK)
    {
      // Cleared meanwhile (never while pinned): the open goes again.
      ofP->unlockSanMNodeState();
      if (oiP != nullptr)
        (void)oiP->deleteOpenInstance();
      return err != E_OK ? err : E_NOENT;
    }
    sP = lockedState(ofP);
    if (err != E_OK)
    {
      ofP->unlockSanMNodeState();
      return err;
    }
    if (sP->sanMNOpenInstP == nullptr)
      sP->sanMNOpenInstP = oiP;
    else
    {
      // Another update opened it meanwhile.
      ofP->unlockSanMNodeState();
      (void)oiP->deleteOpenInstance();
      if (ofP->lockSanMNodeState() != E_OK)
      {
        ofP->unlockSanMNodeState();
        return E_NOENT;
      }
      sP = lockedState(ofP);
    }
  }
  HiResTime newExpiry = never;
  if (lease != never)
    newExpiry = HiResTime::now() + HiResTime(static_cast<uint32_t>(FluxarLeaseLong), 0);
  else if (sP->nMDC > 0)
    sP->nMDC--;
  if (sP->latestExpirationTime == never || sP->latestExpirationTime < newExpiry || newExpiry == never)
    sP->latestExpirationTime = newExpiry;
  TRACE_X(TRACE_fluxar, 3, HOOK_SAN_MN_UPDATE, "sanUpdateMnodeState: inode %u add %d nMDC %d lease %u",
          ofP->getInodeNum(), add, sP->nMDC, lease.tv_sec);
  ofP->unlockSanMNodeState();
  return E_OK;
}

void sanForgetOpenFile(OpenFile *ofP)
{
  FluxarMNodeState *sP = ofP->sanMNOFStateP.get();
  FluxarInstance *iP = ofP->sanOFState.sanInstP.get();
  if (sP == nullptr && iP == nullptr)
    return;
  sanMdcConfig *cP = ofP->sgP.get() != nullptr ? ofP->sgP.get()->sanMdcConfigP.get() : nullptr;
  if (cP != nullptr)
    cP->lockMdcConfig();
  if (iP != nullptr && iP->ofP == ofP)
    iP->ofP = nullptr;
  if (sP != nullptr)
  {
    if (sP->sanMNInstP != nullptr && sP->sanMNInstP->ofP == ofP)
      sP->sanMNInstP->ofP = nullptr;
    delete sP;
  }
  if (cP != nullptr)
    cP->unlockMdcConfig();
  ofP->sanMNOFStateP = nullptr;
  ofP->sanOFState.init();
}
