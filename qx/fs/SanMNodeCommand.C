// The command protocol of the metanode's SAN handlers on a file's state
// (FluxarMNodeState.h): pin, serialise, refuse while a conflicting
// command waits, and the clean-up that always runs.
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/FluxarMNodeState.h"
#include "qx/fs/OpenFile.h"
#include "qx/stripe/sanMdcConfig.h"
#include "qx/tasking/Trace.h"

namespace {

const int kWaitConflictingCmd = (8 << 10) | 64;  // "waiting for conflicting fluxar command to finish"
const unsigned HOOK_SAN_MN_CMD = 0x4B2F0072;

// A state still entering the active map and pinned by nobody cleared;
// the state lock held.
void clearIfEntering(OpenFile *ofP)
{
  const FluxarMNodeState *sP = ofP->sanMNOFStateP.get();
  if (sP != nullptr && sP->sanMNState == sanEnteringActiveMap && sP->sanMNStatePin == 0)
    ofP->doSanClearMNState();
}

}  // namespace

void sanUnpinMnodeState(OpenFile *ofP, bool clearEntering)
{
  if (ofP->lockSanMNodeState() == E_OK)
  {
    FluxarMNodeState *sP = ofP->sanMNOFStateP.get();
    if (sP->sanMNStatePin > 0)
      sP->sanMNStatePin--;
    if (clearEntering)
      clearIfEntering(ofP);
  }
  ofP->unlockSanMNodeState();
}

Errno sanMNBeginCommand(OpenFile *ofP, int call, FluxarMNodeState **statePP, bool *createdP)
{
  *statePP = nullptr;
  *createdP = false;
  FluxarMNodeState *sP = nullptr;
  while (sP == nullptr)
  {
    if (ofP->lockSanMNodeState() == E_OK)
    {
      sP = ofP->sanMNOFStateP.get();
      LOGASSERT_TEXT(sP->sanMNStateLocked != 0, "ofP->sanMNOFStateP->sanMNStateLocked == true");
      sP->sanMNStatePin++;
      ofP->unlockSanMNodeState();
      break;
    }
    ofP->unlockSanMNodeState();
    // Made here: its set-up's pin is this command's.
    Errno err = sanSetupMnodeState(ofP);
    if (err != E_OK)
      return err;
    *createdP = true;
    ofP->mutex.acquire();
    sP = ofP->sanMNOFStateP.get();
    ofP->mutex.release();
    LOGASSERT_TEXT(sP != nullptr, "ofP->sanMNOFStateP != NULL");
  }
  *statePP = sP;
  // The command mutex guards the mark only: a command in progress holds
  // the mark, not the mutex, so that the next one waits on the condition.
  sP->cmdMutex.acquire();
  while (sP->sanMNCmdInProgress != 0)
    (void)sP->cmdCond.wait(kWaitConflictingCmd, "waiting for conflicting fluxar command to finish");
  sP->sanMNCmdInProgress = 1;
  sP->sanMNCall = call;
  sP->cmdMutex.release();
  if (sP->sanMNConflictCmdWaiting != 0)
  {
    TRACE_X(TRACE_fluxar, 2, HOOK_SAN_MN_CMD, "SAN command %s on inode %u refused: a conflicting command waits",
            sanCallName(call), ofP->getInodeNum());
    return E_SAN_CMD_CONFLICT;
  }
  return E_OK;
}

void sanMNEndCommand(OpenFile *ofP, FluxarMNodeState *sP, bool clearEntering)
{
  if (sP == nullptr)
    return;
  // The command ended first (the command mutex is never taken under the
  // file's mutex), then the pin undone: pinned by this command until
  // here, the state cannot have gone.
  sP->cmdMutex.acquire();
  if (sP->sanMNCmdInProgress != 0)
  {
    sP->sanMNCmdInProgress = 0;
    sP->sanMNCall = SAN_FS_NONE;
    sP->cmdCond.broadcast(E_OK);
  }
  sP->cmdMutex.release();
  Errno err = ofP->lockSanMNodeState();
  LOGASSERT_TEXT(err == E_OK && ofP->sanMNOFStateP.get() == sP, "sanMNOFStateP->sanMNStateLocked == true");
  if (sP->sanMNStatePin > 0)
    sP->sanMNStatePin--;
  if (clearEntering)
    clearIfEntering(ofP);
  ofP->unlockSanMNodeState();
}
