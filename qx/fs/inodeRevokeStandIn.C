// The defaults of what the inode token revoke asks of parts not built
// (inodeRevokeStandIn.h).
#include "qx/fs/inodeRevokeStandIn.h"

namespace {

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

const InodeRevokeStandIns defaultRevokeStandIns = {noSanMNState, nothingToClear, brtStays, brtStays};

}  // namespace

InodeRevokeStandIns inodeRevokeStandIns = defaultRevokeStandIns;

void resetInodeRevokeStandIns()
{
  inodeRevokeStandIns = defaultRevokeStandIns;
}
