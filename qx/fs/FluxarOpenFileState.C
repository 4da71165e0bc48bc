// A cached open file's SAN state (FluxarOpenFileState.h): its dump, and
// what the SAN controller of its file system asks of it, registered with
// the controller before main.
#include "qx/fs/FluxarOpenFileState.h"

#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/inodeRevokeStandIn.h"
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

// The metanode's SAN state of a file is not built: no file has one (its
// stand-in answers none), so none is busy and none needs clearing.
int mnStateOf(OpenFile *ofP)
{
  HiResTime expiry = *HiResTime::neverP;
  return inodeRevokeStandIns.sanMNOFState(ofP, &expiry) ? 1 : 0;
}

const SanOpenFileCalls openFileCalls = {
  [](OpenFile *ofP) { return static_cast<int>(ofP->sanOFState.sanState); },
  [](OpenFile *ofP) { return ofP->sanOFState.sanInstP.get(); },
  [](OpenFile *ofP) { ofP->sanOFState.init(); },
  [](OpenFile *ofP) { return ofP->inodeLk.obj_status != LkObj::invalid; },
  mnStateOf,
  [](OpenFile *ofP) { inodeRevokeStandIns.clearSanMNState(ofP); },
  [](OpenFile *ofP) { return mnodeStatusIs(ofP, MN_ACTIVE); },
  [](OpenFile *) { return 0u; },
};

const bool registered = [] {
  setSanOpenFileCalls(&openFileCalls);
  return true;
}();

}  // namespace
