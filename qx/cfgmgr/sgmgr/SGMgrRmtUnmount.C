// The remote unmount on the manager: the chosen mounting nodes are told
// (message 35) to unmount the file system by force.
#include <stdlib.h>
#include <string.h>

#include <new>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/sgmgr/SgmBcastDests.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/sgmgr/SGMgrStatus.h"
#include "qx/classes/qxcomm/QxcReply.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const int RmtUnmountService = 2;
const int RmtUnmountMsg = 35;
const int RmtUnmountFailure = 0x10000;

using UnmountDests = SgmBcastDests;

// The nodes of a comma-separated list that resolve, in order.
void destsOfList(ClusterConfiguration *ccP, const char *list, UnmountDests *dP)
{
  char *copy = strdup(list);
  char *save = nullptr;
  for (char *w = copy != nullptr ? strtok_r(copy, ",", &save) : nullptr; w != nullptr && dP->n < MaxNodesPerStripeGroup;
       w = strtok_r(nullptr, ",", &save))
  {
    NodeAddr a;
    if (a.parse(ccP, w) == E_OK)
      dP->addrs[dP->n++] = a;
  }
  free(copy);
}

// The mounting nodes of a cluster: "all" every one, "all_remote" those
// of other clusters, else those of the cluster of that name (this
// cluster's own, the only one with a record here).
void destsOfCluster(SGMgrData *mgrP, const char *name, UnmountDests *dP)
{
  ClusterConfiguration *ccP = mgrP->sgP->homeClusterP.get();
  const char *own = ccP != nullptr && ccP->clusterName.get() != nullptr ? ccP->clusterName.get() : "";
  const bool all = strcmp(name, "all") == 0, remote = strcmp(name, "all_remote") == 0;
  mgrP->mountListMutex.acquire();
  for (int i = 0; i < mgrP->mounts.count && dP->n < MaxNodesPerStripeGroup; i++)
  {
    const NodeAddr a = mgrP->mounts.entries.get()[i].addr;
    const bool local = ccP == nullptr || ccP->isLocalNode(a);
    if (all || (remote && !local) || (!remote && local && strcmp(name, own) == 0))
      dP->addrs[dP->n++] = a;
  }
  mgrP->mountListMutex.release();
}

}  // namespace

Errno qxUnmount(SGMgrData *mgrP, int, const char *clusterName, const char *nodeList)
{
  StripeGroup *sgP = mgrP->sgP;
  auto *dP = new (std::nothrow) UnmountDests;
  if (dP == nullptr)
    return E_NOMEM;
  if (!sgP->sgOpen)
  {
    delete dP;
    return E_OK;
  }
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  if (nodeList != nullptr)
    destsOfList(ccP, nodeList, dP);
  else if (clusterName != nullptr)
    destsOfCluster(mgrP, clusterName, dP);
  Errno err = E_OK;
  if (dP->n > 0)
  {
    const char *name = sgP->getName();
    const int result = qxcSendVa(ccP, QXC_SVC(RmtUnmountService, 1), RmtUnmountMsg, dP->n, dP->addrs, dP->replies, nullptr,
                                 static_cast<int>(strlen(name) + 1), name, QXC_PL_END);
    // Nodes that failed meanwhile count as done.
    if (result >= RmtUnmountFailure)
      for (int i = 0; i < dP->n && err == E_OK; i++)
        err = dP->replies[i].err;
    qxcFreeReplyData(dP->n, dP->replies);
  }
  delete dP;
  return err;
}
