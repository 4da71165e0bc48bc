// The "get" objects of the monitor protocol.
//
// STAND-IN: of the objects only "cfgmgr" and "nsddisk" are answered;
// "mountedFs", "sgmgrs", "fs" and "nodes" are refused with the error word
// "object" like an unknown one, until the management tools' state queries
// are built.
#include <string.h>

#include <string>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/nsd/NsdServerMonitor.h"
#include "qx/pmon/BxpmonDispatch.h"
#include "qx/pmon/EEPaths.h"
#include "qx/pmon/EEReply.h"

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

// One line per NSD named: the argument, then each word of the rest.
const char *getNsdDisks(const char *arg, const char *rest, EEReply *replyP, Errno *errP)
{
  std::string names = std::string(arg) + " " + (rest != nullptr ? rest : "");
  size_t at = 0;
  while (*errP == E_OK)
  {
    at = names.find_first_not_of(" \t\n", at);
    if (at == std::string::npos)
      break;
    size_t end = names.find_first_of(" \t\n", at);
    std::string name = names.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end;
    char line[EEReply::kMaxLine + 1];
    (void)eeNsdDiskInfoDump(name.c_str(), line, sizeof line);
    *errP = replyP->add("%s", line);
  }
  return nullptr;
}

}  // namespace

const char *eeGetObject(const char *object, const char *arg, const char *rest, EEReply *replyP, bool *respondP,
                        Errno *errP)
{
  if (object == nullptr)
    return "object";
  if (strcmp(object, "cfgmgr") == 0)
    return getCfgMgr(replyP, respondP, errP);
  if (strcmp(object, "fs") == 0 && arg == nullptr)
    return "fsname";
  if (strcmp(object, "nsddisk") == 0)
    return arg == nullptr ? "targetdisk" : getNsdDisks(arg, rest, replyP, errP);
  return "object";
}
