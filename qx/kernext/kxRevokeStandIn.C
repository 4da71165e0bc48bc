// Stand-in for the kernel's hand-back of a revoke request
// (`RevokeTab::disposeRevokeRequest` on the daemon's revoke table under
// `RevokeTab::revokeMutexP`): the revoke table's queue is not laid out for
// the module yet, so this answers "not supported" and the lock object
// keeps the request; the daemon's own next release of a mode on the
// object hands it back.  Revoke requests wait on lock objects only on a
// cluster of several nodes.
#include "qx/kernext/ShHashV.h"

Errno RevokeTab::disposeRevokeRequest(int, uint32_t, int)
{
  return 109;
}
