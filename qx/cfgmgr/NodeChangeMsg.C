// The group leader's node attribute changes (message 27): the nodes of
// other clusters joined here learn which of this cluster's nodes are
// quorum nodes now.  This cluster's own nodes read the change from the
// node list themselves.
#include <vector>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Trace.h"

namespace {

const Errno E_HOSTDOWN = 80;

}  // namespace

bool ClusterConfiguration::nodeAttrsChanged_m()
{
  for (NodeInfo *p = nodeListHead.get(); p != nullptr; p = p->next.get())
    if (p->attrChanged)
      return true;
  return false;
}

Errno ClusterConfiguration::sendNodeChangeMsg()
{
  std::vector<NodeAddr> dests;
  std::vector<NodeChangeInfo> changes;
  nodeTableMutex.acquire();
  for (NodeInfo *p = nodeListHead.get(); p != nullptr; p = p->next.get())
  {
    if (p->attrChanged)
    {
      changes.push_back(NodeChangeInfo{static_cast<int32_t>(p->naddr.value()), p->quorumNode ? NCI_QUORUM : 0u});
      p->attrChanged = 0;
    }
    if (!p->local && p != myNodeInfoP.get() && p->status == NodeInfo::nodeUp)
      dests.push_back(p->naddr);
  }
  nodeTableMutex.release();
  if (changes.empty() || dests.empty())
    return E_OK;
  std::vector<QxcReply> replies(dests.size());
  const uint32_t count = static_cast<uint32_t>(changes.size());
  HiResTime timeout(static_cast<uint32_t>(cfgSendTimeout), 0);
  const int failed = qxcSendVa(this, QXC_SVC(CC_SERVICE, 1), ccMsgNodeChange, static_cast<int>(dests.size()),
                               dests.data(), replies.data(), &timeout, static_cast<int>(sizeof count), &count,
                               static_cast<int>(count * sizeof(NodeChangeInfo)), changes.data(), QXC_PL_END);
  qxcFreeReplyData(static_cast<int>(dests.size()), replies.data());
  if (failed != 0)
    TRACE_X(TRACE_msg, 1, 0x302010A3, "node change to %d nodes of other clusters: some did not answer",
            static_cast<int>(dests.size()));
  return failed != 0 ? E_HOSTDOWN : E_OK;
}

Errno ClusterConfiguration::RunAttrProtocol()
{
  // The group mutex is held on entry and exit; no other instance runs
  // while the nodes are told.
  gpdStatus = gpdAttr;
  gpdPhase = 0;
  gpdMutex.release();
  Errno err = sendNodeChangeMsg();
  gpdMutex.acquire();
  gpdStatus = gpdIdle;
  return err;
}
