// The DMAPI dump (dmDump.h).
#include "qx/dmapi/dmDump.h"

#include "qx/cfgmgr/DumpCommand.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/IpAddr.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/SharedSegment.h"

const char *const DmapiVersionString = "Kova DMAPI 2.20";

namespace {

void dumpSessionManager(ClusterConfiguration *cfgP)
{
  char buf[IPADDR_STRLEN + 16];
  NodeAddr mgr = cfgP != nullptr ? cfgP->cfgMgrAddr : NodeAddr();
  if (cfgP == nullptr || mgr == NodeAddr())
  {
    dprintf("  There is no session manager\n");
    return;
  }
  dprintf("  Session manager is %s (%s node)\n", mgr.tostring(buf), mgr == myNodeAddr ? "this" : "other");
}

}  // namespace

void DmapiDump(unsigned)
{
  SharedSeg *segP = shSeg();
  const bool enabled = segP->dmapiEnable != 0;
  dprintf("  DMAPI is %s at this node (Shared.EnableDmapi==%s)\n\n", enabled ? "enabled" : "disabled",
          enabled ? "true" : "false");
  dprintf("  DMAPI version string at this node: %s \n\n", DmapiVersionString);
  if (!enabled || segP->gblFSP.get() == nullptr)
    return;
  // No session is kept at any node yet.
  char buf[IPADDR_STRLEN + 16];
  dprintf("  No sessions created at this node (%s)\n\n", myNodeAddr.tostring(buf));
  dprintf("  No sessions known at this node\n");
  dprintf("\n");
  dumpSessionManager(segP->clusterCfg.get());
}

void dmRegisterDump()
{
  dmapiDumpP = DmapiDump;
}
