// The "get" objects of the monitor protocol.
//
// STAND-IN: of the objects only "cfgmgr" is answered; "mountedFs",
// "sgmgrs", "fs", "nodes" and "nsddisk" are refused with the error word
// "object" like an unknown one, until the management tools' state queries
// are built.
#include <string.h>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/pmon/BxpmonDispatch.h"
#include "qx/pmon/EEPaths.h"

namespace {

const char *getCfgMgr(EEReply *replyP, bool *respondP, Errno *errP)
{
  ClusterConfiguration *ccP = myClusterCfg();
  if (ccP == nullptr || ccP->cfgMgrAddr == NodeAddr())
  {
    *respondP = false;
    return nullptr;
  }
  char addr[32];
  *errP = replyP->add("_config_ _addr_ %s _port_ %s\n", ccP->cfgMgrAddr.tostring(addr),
                      eventsExporterNamedSocketFile);
  return nullptr;
}

}  // namespace

const char *eeGetObject(const char *object, const char *arg, EEReply *replyP, bool *respondP, Errno *errP)
{
  if (object == nullptr)
    return "object";
  if (strcmp(object, "cfgmgr") == 0)
    return getCfgMgr(replyP, respondP, errP);
  if (strcmp(object, "fs") == 0 && arg == nullptr)
    return "fsname";
  if (strcmp(object, "nsddisk") == 0 && arg == nullptr)
    return "targetdisk";
  return "object";
}
