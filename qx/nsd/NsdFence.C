// The fence message of the disk fencing (qx/disk/Fencing.h): one NSD fence
// request to a server of the NSDs, its per-NSD results taken from the
// reply.  The NSD layer installs it when it starts.
#include <string.h>

#include <vector>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/disk/Fencing.h"
#include "qx/nsd/NsdMsg.h"
#include "qx/nsd/nsd.h"

Errno nsdSendFence(NodeAddr server, int n, const uint8_t (*ids)[8], int nUnfence, const NodeAddr *unfence,
                   Errno *results)
{
  ClusterConfiguration *ccP = myClusterCfg();
  if (ccP == nullptr || n < 0 || n > MaxFenceDisks || nUnfence < 0 || nUnfence > MaxFenceNodes)
    return E_INVAL;
  std::vector<NsdId> idList(static_cast<size_t>(n));
  for (int i = 0; i < n; i++)
    memcpy(idList[static_cast<size_t>(i)].b, ids[i], 8);
  std::vector<char> rec;
  rpc_nsdMsgFence::build(idList, std::vector<NodeAddr>(unfence, unfence + nUnfence), &rec);
  QxcReply rep = {};
  NodeAddr dest = server;
  (void)qxcSendVa(ccP, QXC_SVC(NSD_SERVICE, NSD_VERSION), nsdMsgFence, 1, &dest, &rep, nullptr,
                  static_cast<int>(rec.size()), rec.data(), QXC_PL_END);
  Errno err = E_OK;
  if (rep.status == QxcReply::node_failed)
    err = E_NODE_FAILED;
  else if (rep.status != QxcReply::success)
    err = rep.err != E_OK ? rep.err : E_IO;
  else
  {
    rpc_nsdReplyFence r(rep.reply_data, rep.reply_len);
    if (r.cnvmsg(rep.peer) != E_OK || r.nerrnos() != n)
      err = E_IO;
    else
      for (int i = 0; i < n; i++)
        results[i] = r.errnoAt(i);
  }
  qxcFreeReplyData(1, &rep);
  return err;
}
