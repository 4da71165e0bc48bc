// A cached open file's SAN state (FluxarOpenFileState.h): its dump, and
// what the SAN controller of its file system asks of it, registered with
// the controller before main.
#include "qx/fs/FluxarOpenFileState.h"

#include "qx/fs/FluxarMNodeState.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/stripe/sanMdcConfig.h"
#include "qx/tasking/DebugOutput.h"

void FluxarOpenFileState::dump() const
{
  dprintf("  OpenFile Fluxar state: sanState '%s'\n", sanStateName(sanState));
  if (const FluxarInstance *iP = sanInstP.get())
    dprintf("    FluxarInstance: sanInstP 0x%X ofP 0x%X lease %d cntAdded %d\n", addrLowWord(iP),
            addrLowWord(iP->ofP), static_cast<int>(iP->leaseExpiration.tv_sec), cntAdded);
}

namespace {

// The metanode state of a file for the controller's cleanup: 0 none, 2
// one in a command or pinned, 1 one that may go.
int mnStateOf(OpenFile *ofP)
{
  ofP->mutex.acquire();
  const FluxarMNodeState *sP = ofP->sanMNOFStateP.get();
  int answer = 0;
  if (sP != nullptr)
    answer = __atomic_load_n(&sP->sanMNCmdInProgress, __ATOMIC_ACQUIRE) != 0 || sP->sanMNStatePin != 0 ? 2 : 1;
  ofP->mutex.release();
  return answer;
}

// The cleanup removes the file's metanode instance: the state goes with
// it unless a command pins it, which then no longer names the instance.
void clearMNStateOf(OpenFile *ofP)
{
  if (ofP->lockSanMNodeState() == E_OK)
  {
    ofP->doSanClearMNState();
    if (FluxarMNodeState *sP = ofP->sanMNOFStateP.get())
      sP->sanMNInstP = nullptr;
  }
  ofP->unlockSanMNodeState();
}

uint32_t mnOpenInstOf(OpenFile *ofP)
{
  const FluxarMNodeState *sP = ofP->sanMNOFStateP.get();
  return sP != nullptr ? addrLowWord(sP->sanMNOpenInstP) : 0u;
}

const SanOpenFileCalls openFileCalls = {
  [](OpenFile *ofP) { return static_cast<int>(ofP->sanOFState.sanState); },
  [](OpenFile *ofP) { return ofP->sanOFState.sanInstP.get(); },
  [](OpenFile *ofP) { ofP->sanOFState.init(); },
  [](OpenFile *ofP) { return ofP->inodeLk.obj_status != LkObj::invalid; },
  mnStateOf,
  clearMNStateOf,
  [](OpenFile *ofP) { return mnodeStatusIs(ofP, MN_ACTIVE); },
  mnOpenInstOf,
};

const bool registered = [] {
  setSanOpenFileCalls(&openFileCalls);
  return true;
}();

}  // namespace
