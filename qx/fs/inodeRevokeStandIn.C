// The defaults of what the inode token revoke asks of parts not built
// (inodeRevokeStandIn.h).
#include "qx/fs/inodeRevokeStandIn.h"

namespace {

int noFluxarState(OpenFile *)
{
  return noFluxarMDC;
}

bool noSanMNState(OpenFile *, HiResTime *expiryP)
{
  *expiryP = *HiResTime::neverP;
  return false;
}

void nothingToClear(OpenFile *) {}

bool brtStays(FileMetadata *)
{
  return false;
}

const InodeRevokeStandIns defaultRevokeStandIns = {noFluxarState, noSanMNState,
                                                   nothingToClear, brtStays, brtStays};

}  // namespace

InodeRevokeStandIns inodeRevokeStandIns = defaultRevokeStandIns;

void resetInodeRevokeStandIns()
{
  inodeRevokeStandIns = defaultRevokeStandIns;
}

const char *FluxarOpenFileStateName(int state)
{
  switch (state)
  {
    case noFluxarMDC:
      return "noFluxarMDC";
    case enteringFluxarActiveMap:
      return "enteringActiveMap";
    case inFluxarActiveMapState:
      return "inActiveMap";
    case updatingMNState:
      return "updatingMNState";
    case exitingFluxarActiveMap:
      return "exitingActiveMap";
    default:
      return "unknown";
  }
}
