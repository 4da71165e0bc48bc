// qxlsquota: installed set-user-id root, so that a user reaches the daemon
// (its segment and queue are root's) to list its own quotas.  The rights
// are the caller's while the catalogue is read, root's only for the attach
// and the exchange, and given up for good before the end.  What may be
// listed is the daemon's to decide: it reads the caller's ids from the
// tool's process, never from the request.  The program relays only this
// command, whatever name it is started under.
#include <stdio.h>

#include "qx/cfgmgr/RelayTools.h"
#include "qx/util/RootRights.h"

int main(int argc, char **argv)
{
  dropRootRights();
  relayToolStart(argc > 0 ? argv[0] : const_cast<char *>("qxlsquota"));
  // Started without set-user-id root by a user, it attaches as the user
  // and is told that the daemon cannot be reached.
  (void)takeRootRights();
  const int rc = relayListQuota(argc, argv);
  giveUpRootRights();
  fflush(stdout);
  return rc;
}
