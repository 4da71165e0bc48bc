// Stand-in: the scan of one pass (defragScanStandIn.h).
#include "qx/defrag/defragScanStandIn.h"

#include "qx/cfgmgr/Clem.h"

Errno defragInodeTraversal(DefragRun *runP)
{
  const Errno err = KovaNotSupported();
  (void)printErrnoMsg(runP->sock, err, runP->sgP);
  return err;
}
