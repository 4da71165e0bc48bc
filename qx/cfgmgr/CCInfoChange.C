// The clusters that have nodes in a configuration (its member-cluster
// list): the cluster manager takes their keys and cipher lists from the
// key list, tells the other nodes of its cluster what changed (the
// info-change message, service 1, type 31) and expels the nodes of a
// cluster whose key is no longer authorised.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "qx/cfgmgr/InfoChange.h"
#include "qx/cfgmgr/NodeInfo.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Trace.h"

namespace {

const int ccMsgInfoChange = 31;

}  // namespace

Errno ClusterConfiguration::addLocalMemberCluster()
{
  const char *name = clusterName.get();
  nodeTableMutex.acquire();
  Errno err = memberClusters.add(name != nullptr ? name : "", clusterId, qxcTcpPort, -1, 0, nullptr, -1, 0,
                                 nullptr, nullptr);
  nodeTableMutex.release();
  return err;
}

Errno ClusterConfiguration::RunInfoChangeProtocol(const ClusterInfo *headP)
{
  uint8_t *records = nullptr;
  uint32_t len = 0;
  Errno err = infoChangeBuild(headP, &records, &len);
  if (err != E_OK)
    return err;
  std::vector<NodeAddr> dests(MAX_NODES);
  int n = 0;
  getBcastDests(dests.data(), &n, false);
  if (n > 0)
  {
    HiResTime timeout(static_cast<uint32_t>(cfgSendTimeout), 0);
    // No reply is awaited: a node that misses the change learns it at the
    // next one, or from the manager after its own next join.
    (void)qxcSendVa(this, QXC_SVC(CC_SERVICE, 1), ccMsgInfoChange, n, dests.data(), nullptr, &timeout,
                    static_cast<int>(sizeof len), &len, static_cast<int>(len), records, QXC_PL_END);
  }
  delete[] records;
  return E_OK;
}

Errno ClusterConfiguration::CCHandleInfoChange(RpcContext *rctxP, char *dataP)
{
  ClusterConfiguration *ccP = rctxP->ccP;
  if (ccP == nullptr)
    return E_NOTREADY;
  LOGASSERT_TEXT(rctxP->msgP->msg_type == ccMsgInfoChange, "rctxP->msgP->msg_type == 31");
  // Only this cluster's manager spreads cluster settings.
  if (rctxP->msgP->sender != ccP->cfgMgrAddr)
    return E_NOT_MANAGER;
  ccP->nodeTableMutex.acquire();
  Errno err = infoChangeApply(reinterpret_cast<const uint8_t *>(dataP), rctxP->msgP->msg_len,
                              rctxP->ncP->otherByteOrder, &ccP->memberClusters);
  ccP->nodeTableMutex.release();
  if (err != E_OK)
  {
    TRACE_X(TRACE_msg, 1, 0x30401450, "CCHandleInfoChange: refused, err %d len %u", err,
            rctxP->msgP->msg_len);
    return err;
  }
  return E_NO_REPLY;
}

Errno ClusterConfiguration::spreadMemberKeys_m()
{
  // Step one: each member cluster's record takes its keys and cipher list
  // from the key list; the changed ones go to the other nodes.
  ClusterInfoList changed;
  Errno err = E_OK;
  nodeTableMutex.acquire();
  for (ClusterInfo *r = memberClusters.getHead(); r != nullptr && err == E_OK; r = r->nextP)
  {
    ClusterInfo *a = keyList.find(r->clusterId);
    if (a == nullptr)
      continue;
    r->changed = false;
    if (a->clusterNameP != nullptr)
      err = r->setClusterName(a->clusterNameP);
    if (err == E_OK)
      err = r->setCommittedKey(a->committedKeyP, a->committedKeyLen, a->committedKeyGenNumber);
    if (err == E_OK)
      err = r->setNewKey(a->newKeyP, a->newKeyLen, a->newKeyGenNumber);
    if (err == E_OK)
      err = r->setCipherList(a->cipherListP);
    if (err == E_OK && r->changed)
    {
      auto *copy = new (std::nothrow) ClusterInfo(*r);
      if (copy == nullptr || !copy->ok())
      {
        delete copy;
        err = E_NOMEM;
      }
      else
        changed.insert(copy);
    }
  }
  nodeTableMutex.release();
  // Not under the security mutex: a connection the send has to make
  // takes it for its handshake.
  if (err == E_OK && !changed.isEmpty())
  {
    securityMutex.release();
    (void)RunInfoChangeProtocol(changed.getHead());
    securityMutex.acquire();
  }
  if (err != E_OK)
    return err;
  // A cluster that asks for no authentication registers no keys: the
  // nodes of other clusters are members without one.
  if (defaultCipherListP == nullptr || !authIsRequiredM())
    return E_OK;

  // Step two: the nodes of a cluster whose key is no longer registered
  // are expelled.  The local cluster is never one of them: its own key
  // missing from the file would otherwise expel every node, this one too.
  std::vector<uint64_t> rejected;
  nodeTableMutex.acquire();
  for (ClusterInfo *r = memberClusters.getHead(); r != nullptr; r = r->nextP)
  {
    bool committedOk = keyList.contains(r->committedKeyGenNumber, r->committedKeyLen, r->committedKeyP);
    bool newOk = r->newKeyGenNumber != -1 && keyList.contains(r->newKeyGenNumber, r->newKeyLen, r->newKeyP);
    if (r->clusterId != clusterId && !committedOk && !newOk)
      rejected.push_back(r->clusterId);
  }
  std::vector<NodeAddr> expel;
  for (NodeInfo *p = nodeListHead.get(); p != nullptr && !rejected.empty(); p = p->next.get())
    for (uint64_t id : rejected)
      if (p->hclusterID == id)
        expel.push_back(p->naddr);
  nodeTableMutex.release();
  if (!expel.empty())
  {
    consprintf(stderr, "Expelling %d nodes of clusters whose keys are no longer authorized\n",
               static_cast<int>(expel.size()));
    securityMutex.release();
    gpdMutex.acquire();
    NodeFailedM(groupSeq, static_cast<int>(expel.size()), expel.data());
    gpdMutex.release();
    securityMutex.acquire();
  }
  return E_OK;
}
