// Token messages being sent (see tmMessage.h).
#include "qx/tm/tmMessage.h"

#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/tm/TokenServer.h"

Message::Message(ClusterConfiguration *ccP, int n, int cnt, int len, char *callerBuf, int callerBufLen, Errno *errP)
  : cluster(ccP), length(len), count(cnt), node(static_cast<int16_t>(n))
{
  rpHdr = static_cast<QxcReply *>(calloc(static_cast<size_t>(cnt > 0 ? cnt : 1), sizeof(QxcReply)));
  if (rpHdr == nullptr)
  {
    if (*errP == E_OK)
      *errP = E_NOMEM;
    return;
  }
  for (int i = 0; i < cnt; i++)
    rpHdr[i].clear();
  size_t need = static_cast<size_t>((len + 3) & ~3) + 4 * static_cast<size_t>(cnt);
  if (callerBuf != nullptr && need < static_cast<size_t>(callerBufLen))
    buffer = callerBuf;
  else
  {
    buffer = static_cast<char *>(malloc(need == 0 ? 1 : need));
    if (buffer == nullptr)
    {
      if (*errP == E_OK)
        *errP = E_NOMEM;
      return;
    }
    ownsBuffer = true;
  }
}

Message::~Message()
{
  if (ownsBuffer)
    free(buffer);
  if (rpHdr != nullptr)
  {
    qxcFreeReplyData(count, rpHdr);
    free(rpHdr);
  }
}

Errno Message::Send(int type)
{
  if (node < 0)
    return 82;
  NodeAddr dest(static_cast<int32_t>(static_cast<uint32_t>(cluster->clusterIdx) << 24 | static_cast<uint16_t>(node)));
  dests()[0] = dest;
  (void)qxcSendVa(cluster, QXC_SVC(TM_SERVICE, TM_VERSION), type, 1, &dests()[0], rpHdr, nullptr, length, buffer,
                  QXC_PL_END);
  firstReplyData = rpHdr[0].reply_data;
  if (rpHdr[0].status == QxcReply::success)
    return rpHdr[0].err;
  if (rpHdr[0].status == QxcReply::handler_error)
    return rpHdr[0].err != E_OK ? rpHdr[0].err : 82;
  return 82;
}

Errno Message::SendRevoke(int type)
{
  (void)qxcSendVa(cluster, QXC_SVC(TM_SERVICE, TM_VERSION), type, count, dests(), rpHdr, nullptr, length, buffer,
                  QXC_PL_END);
  for (int i = 0; i < count; i++)
    if (dests()[i] != NodeAddr() && rpHdr[i].status == QxcReply::node_failed)
      return 82;
  return E_OK;
}

Errno Message::SendRevokeWithCallback(int type, QxcCallback cb, void *arg)
{
  return qxcSendWithCallback(cluster, QXC_SVC(TM_SERVICE, TM_VERSION), type, count, dests(), rpHdr, cb, arg, length,
                             buffer, QXC_PL_END);
}

Errno Message::SendWithCallback(int type, QxcCallback cb, void *arg)
{
  LOGASSERT_TEXT(dests()[0] != NodeAddr(), "destP[0] != NODE_NONE");
  return qxcSendWithCallback(cluster, QXC_SVC(TM_SERVICE, TM_VERSION), type, 1, dests(), rpHdr, cb, arg, length,
                             buffer, QXC_PL_END);
}
