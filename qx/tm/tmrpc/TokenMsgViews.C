// Views of received token messages (see TokenMsgViews.h).
#include "qx/tm/tmrpc/TokenMsgViews.h"

#include <string.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/tm/tmrpc/TokenRequest.h"

namespace {

bool fits(const TokenMsgView *vP, int need)
{
  return vP->msgDataP != nullptr && vP->msgLen >= need;
}

bool swapNeeded(const NodeChar *ncP)
{
  return ncP != nullptr && ncP->otherByteOrder != 0;
}

// The views whose data begin with one record of `size` bytes.
Errno convertOne(TokenMsgView *vP, const NodeChar *ncP, int size, void (*cnv)(void *))
{
  if (!fits(vP, size))
    return E_INVAL;
  if (swapNeeded(ncP))
    cnv(vP->msgDataP);
  return E_OK;
}

const int kChangeCacheHead = 12;  // DiskUID and the count

}  // namespace

Errno rpc_tmMsgTellServer::cnvmsg(const NodeChar *ncP)
{
  return convertOne(this, ncP, sizeof(Request), cnvRequest);
}

Errno rpc_tmMsgRangeRequest::cnvmsg(const NodeChar *ncP)
{
  if (!fits(this, 2 * sizeof(ByteRangeData)))
    return E_INVAL;
  if (swapNeeded(ncP))
  {
    cnvByteRangeData(msgDataP);
    cnvByteRangeData(msgDataP + sizeof(ByteRangeData));
  }
  return E_OK;
}

Errno rpc_tmMsgRevoke::cnvmsg(const NodeChar *ncP)
{
  return convertOne(this, ncP, sizeof(Request), cnvRequest);
}

Errno rpc_tmMsgRevokeEntries::cnvmsg(const NodeChar *ncP)
{
  return convertOne(this, ncP, sizeof(revokeEntry), cnvrevokeEntry);
}

Errno rpc_tmMsgQueryServer::cnvmsg(const NodeChar *ncP)
{
  return convertOne(this, ncP, sizeof(Request), cnvRequest);
}

Errno rpc_tmMsgCleanup::cnvmsg(const NodeChar *ncP)
{
  return convertOne(this, ncP, sizeof(Request), cnvRequest);
}

Errno rpc_tmMsgMultiTellServer::cnvmsg(const NodeChar *ncP)
{
  return convertOne(this, ncP, sizeof(MultiRequest), cnvMultiRequest);
}

int rpc_tmMsgChangeCacheSize::nNodes() const
{
  int32_t n;
  memcpy(&n, msgDataP + 8, 4);
  return n;
}

Errno rpc_tmMsgChangeCacheSize::cnvmsg(const NodeChar *ncP)
{
  if (!fits(this, kChangeCacheHead))
    return E_INVAL;
  int32_t n = nNodes();
  if (swapNeeded(ncP))
    n = static_cast<int32_t>(ByteSwap32(static_cast<uint32_t>(n)));
  if (n < 0 || static_cast<int64_t>(n) * sizeof(ChangeCacheReq) > static_cast<uint64_t>(msgLen - kChangeCacheHead))
    return E_INVAL;
  if (!swapNeeded(ncP))
    return E_OK;
  memcpy(msgDataP + 8, &n, 4);
  for (int i = 0; i < n; i++)
    cnvChangeCacheReq(msgDataP + kChangeCacheHead + i * sizeof(ChangeCacheReq));
  return E_OK;
}

Errno rpc_tmReplyChangeCacheSize::cnvmsg(const NodeChar *ncP)
{
  return convertOne(this, ncP, sizeof(actEntry), cnvactEntry);
}

Errno rpc_tmReplyMultiTellServer::cnvmsg(const NodeChar *ncP)
{
  return convertOne(this, ncP, sizeof(int32_t), [](void *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    v = ByteSwap32(v);
    memcpy(p, &v, sizeof v);
  });
}
