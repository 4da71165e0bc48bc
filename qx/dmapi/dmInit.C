// DMAPI start-up (dmInit.h).
#include "qx/dmapi/dmInit.h"

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/dmapi/dmEventRecovery.h"
#include "qx/dmapi/dmDump.h"
#include "qx/dmapi/dmFileCalls.h"
#include "qx/dmapi/dmMountinfo.h"
#include "qx/dmapi/dmReturnOnDestroy.h"
#include "qx/dmapi/dmSGEventList.h"
#include "qx/dmapi/dmCloseRequest.h"
#include "qx/dmapi/dmDaemonEvents.h"
#include "qx/dmapi/dmRightCalls.h"
#include "qx/dmapi/dmEventBox.h"
#include "qx/dmapi/dmEventCalls.h"
#include "qx/dmapi/dmFileEventBox.h"
#include "qx/dmapi/dmFsCleanup.h"
#include "qx/dmapi/dmFsDumpSessions.h"
#include "qx/dmapi/dmNodeSessList.h"
#include "qx/dmapi/shared/dmSeqGen.h"
#include "qx/dmapi/dmService.h"
#include "qx/dmapi/dmSessionCalls.h"
#include "qx/dmapi/dmSessionMgr.h"
#include "qx/dmapi/dmTokenCalls.h"
#include "qx/dmapi/dmUserEventBox.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/dmapiTicks.h"

Errno dmInitDmapi()
{
  SharedSeg *segP = shSeg();
  // The node number is known once the configuration knows this node;
  // until then events carry -1.
  int nodeNo = -1;
  ClusterConfiguration *cfgP = segP->clusterCfg.get();
  if (cfgP == nullptr || cfgP->getNodeNo(myNodeAddr, &nodeNo, false) != E_OK)
    nodeNo = -1;
  dmInitSeqCounters(segP, nodeNo);

  dmapiSetAllTimers(segP);
  segP->dmMountTimeoutOpCount = 0;
  __atomic_store_n(&segP->dmWaitFlag, 1, __ATOMIC_SEQ_CST);
  dmRegisterDump();
  dmRegisterFsDumpSessions();
  dmRegisterSessionRequests();
  dmRegisterEventCalls();
  dmRegisterEventBoxes();
  dmRegisterTokenCalls();
  dmRegisterUserEventBoxes();
  dmRegisterFileEventBoxes();
  dmRegisterNodeSessListRequests();
  dmRegisterRightCalls();
  dmRegisterFsCleanup();
  dmRegisterFileRequests();
  dmRegisterMountinfoRequest();
  dmRegisterReturnOnDestroyRequest();
  dmRegisterSGEventListCalls();
  dmRegisterDaemonEvents();
  dmRegisterCloseRequest();
  dmSessMgrRegister();

  if (segP->dmapiEnable != 0)
  {
    Errno err = dmInitComm();
    if (err != E_OK)
      return err;
  }
  return dmStartTimeoutWatchdog();
}
