// The authentication command (code 45, the qxauth tool): this node takes
// up the keys and key lists now on disk, without a restart.  Run on each
// node after a key was registered, made new or committed.
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/qxcomm/SecurityImp.h"

Errno runQXAuth(CmdRun &)
{
  // Without the library no connection authenticates: nothing to reload.
  if (secImpP == nullptr || !secImpP->isLoaded())
    return E_OK;
  // This node's own keys first: a committed new key moves its contexts
  // over, so that connections made meanwhile keep working.
  Errno err = secImpP->loadKeys();
  ClusterConfiguration *ccP = ClusterConfiguration::ClusterTablePP[0];
  Errno kerr = ccP != nullptr ? ccP->refreshAuthorizedKeys() : E_OK;
  // The other clusters this node uses: their known keys as now on disk.
  Errno rerr = ClusterConfiguration::refreshAllKnownClusters();
  return err != E_OK ? err : kerr != E_OK ? kerr : rerr;
}
