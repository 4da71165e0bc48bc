// The defaults of what the inode token revoke asks of parts not built
// (inodeRevokeStandIn.h).
#include "qx/fs/inodeRevokeStandIn.h"

namespace {

bool brtStays(FileMetadata *)
{
  return false;
}

const InodeRevokeStandIns defaultRevokeStandIns = {brtStays, brtStays};

}  // namespace

InodeRevokeStandIns inodeRevokeStandIns = defaultRevokeStandIns;

void resetInodeRevokeStandIns()
{
  inodeRevokeStandIns = defaultRevokeStandIns;
}
