// The status and remote unmount commands on the file system manager.
// The mounting nodes are copied out of `mounts` under its mutex and the
// mutex is given back before anything is printed or sent.
#include "qx/cfgmgr/sgmgr/SGMgrStatus.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdChannel.h"
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/NodeInfo.h"
#include "qx/cfgmgr/SGInfo.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/sgmgr/SgmUpdateRecords.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/IpAddr.h"
#include "qx/classes/qxcomm/QxcReply.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/stripe/DiskStateText.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"

namespace {

const int StatusMsgSet = 1;
const int StatusService = 2;
const int MsgDispStatus = 28;
const int StatusReconnect = 9;

// A copy of a node list of the manager data, taken under its mutex.
struct NodeCopy
{
  NodeAddr addrs[MaxNodesPerStripeGroup];
  int n = 0;
};

void copyNodes(SGMgrData *mgrP, NodeArray &list, NodeCopy *outP)
{
  mgrP->mountListMutex.acquire();
  for (int i = 0; i < list.count && outP->n < MaxNodesPerStripeGroup; i++)
    outP->addrs[outP->n++] = list.entries.get()[i].addr;
  mgrP->mountListMutex.release();
}

// The node's address text and host name (empty when unknown).
void nodeTexts(ClusterConfiguration *ccP, NodeAddr a, char *ipP, char *nameP, size_t nameRoom)
{
  ipP[0] = nameP[0] = '\0';
  if (ccP == nullptr)
    return;
  ccP->nodeTableMutex.acquire();
  NodeInfo *p = ccP->findNodeInfo(a);
  if (p != nullptr)
  {
    (void)IpAddr::tostring(p->iaddr, ipP);
    if (p->getHostName() != nullptr)
      snprintf(nameP, nameRoom, "%s", p->getHostName());
  }
  ccP->nodeTableMutex.release();
}

const char *ownClusterName(ClusterConfiguration *ccP)
{
  return ccP != nullptr && ccP->clusterName.get() != nullptr ? ccP->clusterName.get() : "";
}

// The cluster text of a node line: empty for a node of this cluster
// (this cluster's name when showing managers only); other clusters have
// no record here yet, so "?".
const char *clusterText(ClusterConfiguration *ccP, NodeAddr a, unsigned managersOnly)
{
  if (ccP == nullptr || ccP->isLocalNode(a))
    return managersOnly ? ownClusterName(ccP) : "";
  return "?";
}

bool keptByFilter(ClusterConfiguration *ccP, const char *text, const char *filter)
{
  if (filter == nullptr)
    return true;
  const char *own = ownClusterName(ccP);
  if (strcmp(filter, "all_remote") == 0)
    return text[0] == '\0' ? false : strcmp(text, own) != 0;
  return strcmp(text, filter) == 0 || (text[0] == '\0' && strcmp(filter, own) == 0);
}

void printHeader(StripeGroup *sgP, int fd)
{
  char ip[IPADDR_STRLEN], name[64];
  nodeTexts(sgP->homeClusterP.get(), sgP->myAddr, ip, name, sizeof name);
  (void)cprintf(fd, StatusMsgSet, 195, "\nFile system %s is managed by node %s and mounted on:\n", sgP->getName(),
                ip[0] != '\0' ? ip : "?");
}

void printDisks(StripeGroup *sgP, int fd)
{
  (void)cprintf(fd, StatusMsgSet, 193,
                "    disk\n    name         status        availability\n"
                "    -----------  ------------- ---------------\n");
  sgP->descMutex.acquire();
  for (int i = 0; i < sgP->sgDesc.nDiskDataItems; i++)
  {
    const SGDiskData *d = sgP->sgDesc.getDiskData(i + 1);
    if (d == nullptr || d->status <= NotInUse)
      continue;
    const DiskStateText s = diskStatusText(d->status), a = diskAvailabilityText(d->availability);
    (void)cprintf(fd, StatusMsgSet, 194, "    %-12s ", d->devNameHintP != nullptr ? d->devNameHintP : "");
    (void)cprintf(fd, StatusMsgSet, s.number, "%s", s.text);
    (void)cprintf(fd, StatusMsgSet, a.number, "%s", a.text);
    (void)cprintf(fd, -1, -1, "\n");
  }
  sgP->descMutex.release();
}

// What follows the node lines: the panics, the options, the disks.
void printDetails(SGMgrData *mgrP, int fd, NodeCopy *bufP)
{
  StripeGroup *sgP = mgrP->sgP;
  (void)cprintf(fd, -1, -1, "\n");
  bufP->n = 0;
  copyNodes(mgrP, mgrP->panics, bufP);
  for (int i = 0; i < bufP->n; i++)
  {
    char ip[IPADDR_STRLEN], name[64];
    nodeTexts(sgP->homeClusterP.get(), bufP->addrs[i], ip, name, sizeof name);
    (void)cprintf(fd, StatusMsgSet, 201,
                  "On node %s an earlier error may have caused some\nfile system data to be inaccessible at this "
                  "time. Check error log for\nadditional information. After correcting the problem, the file "
                  "system\ncan be mounted again to restore normal data access.\n",
                  ip[0] != '\0' ? ip : "?");
  }
  (void)cprintf(fd, -1, -1, "\n");
  const char *opts = sgP->mountOptionsP.get();
  if (opts != nullptr && opts[0] != '\0')
    (void)cprintf(fd, StatusMsgSet, 180, "    Mount Options: %s\n\n", opts);
  printDisks(sgP, fd);
}

}  // namespace

void displayStatus(SGMgrData *mgrP, int fd, unsigned managersOnly, const char *clusterFilter, unsigned *shownP)
{
  *shownP = 0;
  StripeGroup *sgP = mgrP->sgP;
  if (!sgP->sgOpen)
    return;
  auto *nodesP = new (std::nothrow) NodeCopy;
  if (nodesP == nullptr)
    return;
  if (!managersOnly)
    printHeader(sgP, fd);
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  copyNodes(mgrP, mgrP->mounts, nodesP);
  for (int i = 0; i < nodesP->n; i++)
  {
    const NodeAddr a = nodesP->addrs[i];
    if (a == sgP->myAddr && !sgP->mountedHere)
      continue;
    const char *cluster = clusterText(ccP, a, managersOnly);
    if (!keptByFilter(ccP, cluster, clusterFilter))
      continue;
    if (managersOnly && !*shownP)
      printHeader(sgP, fd);
    char ip[IPADDR_STRLEN], name[256];
    nodeTexts(ccP, a, ip, name, sizeof name);
    const char *sep = strlen(name) >= 32 || cluster[0] == '\0' ? " " : "";
    (void)cprintf(fd, StatusMsgSet, 196, "  %-15s %-32s%s%s\n", ip, name, sep, cluster);
    *shownP = 1;
  }
  if (!managersOnly)
    printDetails(mgrP, fd, nodesP);
  delete nodesP;
}

Errno listAllSGMgr(ClusterConfiguration *ccP, int *fdP, const struct sockaddr_in &toolAddr, int toolPid,
                   unsigned managersOnly)
{
  // The records' names and managers, taken under the configuration mutex.
  int n = 0;
  char **names = nullptr;
  NodeAddr *mgrs = nullptr;
  ccP->cfgMutex.acquire();
  for (SGInfo *p = ccP->isCfgMgr() ? ccP->sgiListP : nullptr; p != nullptr; p = p->next)
    n++;
  names = static_cast<char **>(calloc(static_cast<size_t>(n) + 1, sizeof(char *)));
  mgrs = static_cast<NodeAddr *>(calloc(static_cast<size_t>(n) + 1, sizeof(NodeAddr)));
  int k = 0;
  for (SGInfo *p = ccP->isCfgMgr() ? ccP->sgiListP : nullptr; p != nullptr && names != nullptr && mgrs != nullptr;
       p = p->next)
    if (p->migrateResult != E_SGINFO_GONE && !p->sgMgr.isReserved() && (names[k] = strdup(p->name)) != nullptr)
      mgrs[k++] = p->sgMgr;
  ccP->cfgMutex.release();
  Errno result = names == nullptr || mgrs == nullptr ? E_NOMEM : E_OK;
  unsigned printed = 0;
  for (int i = 0; i < k; i++)
  {
    if (mgrs[i] == ccP->myAddr)
    {
      if (*fdP == -1 && socketConnect(toolAddr, toolPid, fdP) != E_OK)
        *fdP = -1;
      StripeGroup *sgP = nullptr;
      result = StripeGroupCfg::useStripeGroupByName(&sgP, names[i], SG_USE_WAIT_CLEANUP, ccP, -1);
      if (result == E_OK)
      {
        unsigned shown = 0;
        if (*fdP != -1)
          displayStatus(SGMgrData::of(sgP), *fdP, managersOnly, nullptr, &shown);
        printed |= shown;
        sgP->EndUse();
      }
      continue;
    }
    // The manager connects to the tool itself.
    if (*fdP != -1)
    {
      (void)resetConnection(*fdP, toolPid, StatusReconnect, E_OK);
      *fdP = -1;
    }
    const uint32_t len = sgmDispStatusSize(names[i]);
    char *bufP = static_cast<char *>(malloc(len));
    if (bufP == nullptr)
      continue;
    (void)encodeDispStatus(bufP, toolPid, toolAddr, managersOnly, names[i]);
    QxcReply r;
    r.clear();
    NodeAddr dest = mgrs[i];
    (void)qxcSendVa(ccP, QXC_SVC(StatusService, 1), MsgDispStatus, 1, &dest, &r, nullptr, static_cast<int>(len), bufP,
                    QXC_PL_END);
    if (r.status == QxcReply::success)
      printed = 1;
    qxcFreeReplyData(1, &r);
    free(bufP);
  }
  if (*fdP == -1 && socketConnect(toolAddr, toolPid, fdP) != E_OK)
    *fdP = -1;
  for (int i = 0; names != nullptr && i < k; i++)
    free(names[i]);
  free(names);
  free(mgrs);
  return result;
}

Errno SGHandleDispStatus(RpcContext *rctxP, char *dataP)
{
  SgmDispStatusRec rec;
  Errno err = decodeDispStatus(dataP, rctxP->msgP->msg_len, rctxP->ncP != nullptr && rctxP->ncP->otherByteOrder != 0,
                               &rec);
  if (err != E_OK)
    return err;
  StripeGroup *sgP = nullptr;
  err = StripeGroupCfg::useStripeGroupByName(&sgP, rec.nameP, SG_USE_WAIT_CLEANUP, rctxP->ccP, -1);
  if (err != E_OK)
    return err;
  int fd = -1;
  unsigned shown = 0;
  err = socketConnect(rec.toolAddr, rec.toolPid, &fd);
  if (err == E_OK)
  {
    displayStatus(SGMgrData::of(sgP), fd, rec.flag, nullptr, &shown);
    (void)resetConnection(fd, rec.toolPid, StatusReconnect, E_OK);
  }
  sgP->EndUse();
  if (err != E_OK)
    return err;
  if (!shown)
    return E_NOENT;
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
  return E_OK;
}

namespace {

// Code 24: "-m" shows the managers only; "-C <cluster>" (with at least 5
// arguments) the nodes of one cluster ("." this one); "-1" alone only
// whether the daemon runs.
Errno runQXStatus(CmdRun &run)
{
  const int argc = run.argc;
  char **argv = run.argv;
  const unsigned managersOnly = argc > 1 && strcmp(argv[1], "-m") == 0 ? 1 : 0;
  const char *filter = nullptr;
  ClusterConfiguration *ccP = myClusterCfg();
  if (argc >= 5 && strcmp(argv[3], "-C") == 0)
    filter = strcmp(argv[4], ".") == 0 ? ownClusterName(ccP) : argv[4];
  if (!managersOnly)
    (void)cprintf(*run.fdP, StatusMsgSet, 197, "The file system daemon is running.\n");
  if (argc == 2 && strcmp(argv[1], "-1") == 0)
    return E_OK;
  if (run.sgP != nullptr)
  {
    unsigned shown = 0;
    displayStatus(SGMgrData::of(run.sgP), *run.fdP, managersOnly, filter, &shown);
    return shown ? E_OK : E_NOENT;
  }
  if (ccP == nullptr)
    return E_NOTREADY;
  return listAllSGMgr(ccP, run.fdP, run.toolAddr, run.toolPid, managersOnly);
}

// Code 59: "<fs> -n <nodes>" or "<fs> -C <cluster>" ("." this one).
Errno runQXUnmount(CmdRun &run)
{
  if (run.argc != 4 || run.sgP == nullptr)
    return E_INVAL;
  const char *how = run.argv[2], *what = run.argv[3];
  SGMgrData *mgrP = SGMgrData::of(run.sgP);
  if (strcmp(how, "-n") == 0)
    return qxUnmount(mgrP, *run.fdP, nullptr, what);
  if (strcmp(how, "-C") != 0)
    return E_INVAL;
  ClusterConfiguration *ccP = run.sgP->homeClusterP.get();
  return qxUnmount(mgrP, *run.fdP, strcmp(what, ".") == 0 ? ownClusterName(ccP) : what, nullptr);
}

}  // namespace

void registerStatusCommands()
{
  setCmdHandler(24, runQXStatus);
  setCmdHandler(59, runQXUnmount);
}
