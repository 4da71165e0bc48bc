#include "qx/brixd/TryServerReady.h"

#include <stdio.h>
#include <stdlib.h>

#include <new>

#include "qx/brixd/brixd.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/nsd/nsd.h"
#include "qx/tasking/ConfigFile.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/SharedSegment.h"

// The readiness step once this node joined the group (membership calls
// it on its own thread).
static void serverReadyOnJoin(ClusterConfiguration *cfgP, NodeAddr mgr)
{
  auto *argP = new (std::nothrow) ServerReadyArg{cfgP, mgr};
  if (argP == nullptr)
    logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, E_NOMEM, 0, 0);
  ServerReady(argP);
}

void TryServerReady()
{
  ClusterConfiguration *cfgP = shSeg()->clusterCfg.get();
  NodeAddr mgr;
  if (clusterType == 0)
  {
    mgr = myNodeAddr;
    // For the scripts the daemon runs.
    setenv("BXMODE", "single", 1);
  }
  else
  {
    if (qxcPrimary.isNone() || qxcPrimary.value() == 0)
      return;
    mgr = cfgP != nullptr ? cfgP->findIpAddr(qxcPrimary) : NodeAddr();
    if (mgr == NodeAddr())
    {
      char text[IPADDR_STRLEN];
      consprintf(stderr, CatGets(1, 400, "Configuration manager node %s not found in the node list\n"),
                 IpAddr::tostring(qxcPrimary, text));
      cfg_error(nullptr, 0);
      startupFailed("Could not initialize config manager", EXIT_CONFIG_MGR);
    }
  }
  // A single node is ready once its probe has formed its group: before,
  // its file system commands would find no usable cluster and answer 46.
  if (clusterType == 0 && cfgP != nullptr)
  {
    cfgP->gpdMutex.acquire();
    while (!cfgP->IHaveJoined)
      (void)cfgP->gpdIdleCond.wait(0, "waiting for the group of a single node");
    cfgP->gpdMutex.release();
  }
  // The manager is known at start: this node counts as joined for its NSD
  // server too.
  nsdThisNodeJoined();
  auto *argP = new (std::nothrow) ServerReadyArg{cfgP, mgr};
  if (argP == nullptr)
    logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, E_NOMEM, 0, 0);
  ServerReady(argP);
}

void (*serverReadyOnJoinHook())(ClusterConfiguration *, NodeAddr)
{
  return serverReadyOnJoin;
}
