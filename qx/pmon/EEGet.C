// The "get" objects of the monitor protocol ("fs" in EEGetFs.C).
#include <string.h>

#include <memory>
#include <string>

#include "qx/cfgmgr/NodeInfo.h"
#include "qx/cfgmgr/SGInfo.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/nsd/NsdServerMonitor.h"
#include "qx/pmon/BxpmonDispatch.h"
#include "qx/pmon/exporter/EEPaths.h"
#include "qx/pmon/exporter/EEReply.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/synch.h"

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

// The file systems mounted here, in table order, as one entry of lines
// that together stay within a line's 1023 characters.
const char *getMountedFs(EEReply *replyP, Errno *errP)
{
  const size_t room = 1023;
  std::string text;
  SGTableMutex().acquire();
  for (int i = 0; i < StripeGroupCfg::nStripeGroups; i++)
  {
    StripeGroup *sgP = StripeGroupCfg::stripeGroupP[i];
    if (sgP == nullptr || !sgP->mountedHere)
      continue;
    std::string line = std::string("_event_ mountedFs _sg_ ") + sgP->getFullName() + "\n";
    if (text.size() + line.size() > room)
      break;
    text += line;
  }
  SGTableMutex().release();
  if (text.empty())
    text = "_event_ mountedFs _no_mounted_fs_\n";
  *errP = replyP->add("%s", text.c_str());
  return nullptr;
}

// On the cluster manager: every file system it knows with its manager.
const char *getSgMgrs(EEReply *replyP, Errno *errP)
{
  ClusterConfiguration *ccP = myClusterCfg();
  if (ccP == nullptr || !ccP->isCfgMgr())
    return "targetnode";
  const int maxNames = 32;
  std::string names[maxNames];
  NodeAddr mgrs[maxNames];
  int n = 0;
  ccP->cfgMutex.acquire();
  for (SGInfo *p = ccP->sgiListP; p != nullptr && n < maxNames; p = p->next)
    if (p->migrateResult != E_SGINFO_GONE && p->name != nullptr)
    {
      names[n] = p->name;
      mgrs[n++] = p->sgMgr;
    }
  ccP->cfgMutex.release();
  if (n == 0)
    *errP = replyP->add("_sgmgr_ _none_\n");
  for (int i = 0; i < n && *errP == E_OK; i++)
  {
    char addr[32];
    *errP = replyP->add("_sgmgr_ _fs_ '%s' _addr_ %s\n", names[i].c_str(), mgrs[i].tostring(addr));
  }
  return nullptr;
}

// The nodes that are up or of unknown status, this one included.
const char *getNodes(EEReply *replyP, bool *respondP, Errno *errP)
{
  ClusterConfiguration *ccP = myClusterCfg();
  int n = 0;
  std::unique_ptr<NodeAddr[]> dests(new (std::nothrow) NodeAddr[MAX_NODES]);
  if (dests == nullptr)
    return "storage";
  if (ccP != nullptr)
    ccP->getBcastDests(dests.get(), &n, true);
  if (n == 0)
    *respondP = false;
  for (int i = 0; i < n && *errP == E_OK; i++)
  {
    const NodeAddr a = dests[i];
    const bool known = ccP->findNodeInfo(a) != nullptr;
    const int index = known ? static_cast<int16_t>(a.getNodePart()) : -1;
    const int status = ccP->getNodeStatus(a);
    static const char *const statusNames[] = {"unk", "down", "up", "failed"};
    const char *statusText = status >= NodeInfo::nodeUnknown && status <= NodeInfo::nodeFailed
                                 ? statusNames[status]
                                 : "??";
    char addr[32];
    *errP = replyP->add(
        "_node_ _addr_ %s _index_ %d _admin_ '%s' _status_ '%s' _failures_ %d _threadwait_ %d _healthy_ '%s' "
        "_diagnosis_ '%s'\n",
        a.tostring(addr), index, ccP->isPreferredAdminNode(a) ? "yes" : "no", statusText,
        ccP->getNodeFailureCount(a), 0, "yes", "none");
  }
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
  if (strcmp(object, "mountedFs") == 0)
    return getMountedFs(replyP, errP);
  if (strcmp(object, "sgmgrs") == 0)
    return getSgMgrs(replyP, errP);
  if (strcmp(object, "nodes") == 0)
    return getNodes(replyP, respondP, errP);
  if (strcmp(object, "fs") == 0)
    return eeGetFs(arg, replyP, errP);
  if (strcmp(object, "nsddisk") == 0)
    return arg == nullptr ? "targetdisk" : getNsdDisks(arg, rest, replyP, errP);
  return "object";
}
