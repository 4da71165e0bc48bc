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
  NsdFence f;
  f.ids.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; i++)
    memcpy(f.ids[static_cast<size_t>(i)].b, ids[i], 8);
  f.unfenceNodes.assign(unfence, unfence + nUnfence);
  std::vector<char> rec;
  nsdEncodeFence(f, &rec);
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
    std::vector<Errno> errs;
    if (!nsdDecodeFenceReply(rep.reply_data, rep.reply_len, rep.peer != nullptr && rep.peer->otherByteOrder != 0,
                             &errs) ||
        errs.size() != static_cast<size_t>(n))
      err = E_IO;
    else
      for (int i = 0; i < n; i++)
        results[i] = errs[static_cast<size_t>(i)];
  }
  qxcFreeReplyData(1, &rep);
  return err;
}
