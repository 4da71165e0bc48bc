#include "qx/nsd/NsdRecords.h"

#include <byteswap.h>
#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/disk/DiskSched.h"
#include "qx/nsd/nsdFields.h"

namespace {

bool peerSwaps(const NodeChar *ncP) { return ncP != nullptr && ncP->otherByteOrder != 0; }

void rev(uint32_t *v) { *v = bswap_32(*v); }
void rev(int32_t *v) { *v = static_cast<int32_t>(bswap_32(static_cast<uint32_t>(*v))); }
void rev(uint64_t *v) { *v = bswap_64(*v); }
void rev(int64_t *v) { *v = static_cast<int64_t>(bswap_64(static_cast<uint64_t>(*v))); }
void rev(NodeAddr *a) { *a = NodeAddr(static_cast<int32_t>(bswap_32(a->value()))); }

// The record's bytes copied out when the data holds them.
template <class R>
bool copyOut(const char *msgDataP, int msgLen, R *outP)
{
  if (msgDataP == nullptr || msgLen < R::MinLen)
    return false;
  memcpy(static_cast<void *>(outP), msgDataP, sizeof(R));
  return true;
}

}  // namespace

bool nsdTakeId(const char *msgDataP, int msgLen, NsdId *idP)
{
  if (msgDataP == nullptr || msgLen < NSD_ID_LEN)
    return false;
  memcpy(idP->b, msgDataP, NSD_ID_LEN);
  return true;
}

Errno rpc_nsdMsgRdwr::cnvmsg(const char *msgDataP, int msgLen, const NodeChar *ncP, rpc_nsdMsgRdwr *outP)
{
  if (!copyOut(msgDataP, msgLen, outP))
    return E_INVAL;
  if (peerSwaps(ncP))
  {
    rev(&outP->sector);
    rev(&outP->nBytes);
    rev(&outP->diskNum);
    rev(&outP->bufType);
    rev(&outP->tag32);
    rev(&outP->tag64);
  }
  return E_OK;
}

bool rpc_nsdMsgRdwr::servable(uint32_t maxBytes) const
{
  return nBytes != 0 && nBytes % 512 == 0 && nBytes <= maxBytes && sector <= static_cast<uint64_t>(INT64_MAX) &&
         bufferTypeCounted(bufType);
}

Errno rpc_nsdMsgIOVerify::cnvmsg(const char *msgDataP, int msgLen, const NodeChar *ncP, rpc_nsdMsgIOVerify *outP)
{
  if (!copyOut(msgDataP, msgLen, outP))
    return E_INVAL;
  if (peerSwaps(ncP))
  {
    int64_t s = outP->sector;
    int32_t n = outP->nBytes;
    rev(&s);
    rev(&n);
    outP->sector = s;
    outP->nBytes = n;
  }
  return E_OK;
}

Errno rpc_nsdMsgStartServer::cnvmsg(const char *msgDataP, int msgLen, const NodeChar *ncP,
                                    rpc_nsdMsgStartServer *outP)
{
  if (!copyOut(msgDataP, msgLen, outP))
    return E_INVAL;
  if (peerSwaps(ncP))
    rev(&outP->serverNode);
  return E_OK;
}

Errno rpc_nsdMsgUnfenceServer::cnvmsg(const char *msgDataP, int msgLen, const NodeChar *ncP,
                                      rpc_nsdMsgUnfenceServer *outP)
{
  if (!copyOut(msgDataP, msgLen, outP))
    return E_INVAL;
  if (peerSwaps(ncP))
    rev(&outP->primary);
  return E_OK;
}

void cnvNsdDiskInfo(NsdDiskInfo *infoP)
{
  rev(&infoP->totalSectors);
  rev(&infoP->startPhysicalSector);
  rev(&infoP->sectorSize);
}

Errno rpc_nsdReplyGetInfo::cnvmsg(const char *msgDataP, int msgLen, const NodeChar *ncP, rpc_nsdReplyGetInfo *outP)
{
  if (!copyOut(msgDataP, msgLen, outP))
    return E_INVAL;
  if (peerSwaps(ncP))
    cnvNsdDiskInfo(&outP->info);
  return E_OK;
}

Errno rpc_nsdReplyQueryServer::cnvmsg(const char *msgDataP, int msgLen, const NodeChar *ncP,
                                      rpc_nsdReplyQueryServer *outP)
{
  if (!copyOut(msgDataP, msgLen, outP))
    return E_INVAL;
  if (peerSwaps(ncP))
    rev(&outP->activeServer);
  return E_OK;
}

// ---- Fence

Errno rpc_nsdMsgFence::cnvmsg(const NodeChar *ncP)
{
  if (msgDataP == nullptr || msgLen < MinLen)
    return E_INVAL;
  swap = peerSwaps(ncP);
  int32_t n = static_cast<int32_t>(nsdGet32(msgDataP, swap));
  // The n ids, then room for m.
  if (n < 0 || n > (msgLen - 8) / 8)
    return E_INVAL;
  int off = 4 + 8 * n;
  int32_t m = static_cast<int32_t>(nsdGet32(msgDataP + off, swap));
  if (m < 0 || m > (msgLen - off - 4) / 4)
    return E_INVAL;
  nIds = n;
  nNodes = m;
  return E_OK;
}

NsdId rpc_nsdMsgFence::nsdId(int i) const
{
  LOGASSERT(i >= 0 && i < nIds);
  NsdId id;
  memcpy(id.b, msgDataP + 4 + 8 * i, 8);
  return id;
}

NodeAddr rpc_nsdMsgFence::unFenceNode(int i) const
{
  LOGASSERT(i >= 0 && i < nNodes);
  return NodeAddr(static_cast<int32_t>(nsdGet32(msgDataP + 8 + 8 * nIds + 4 * i, swap)));
}

void rpc_nsdMsgFence::build(const std::vector<NsdId> &ids, const std::vector<NodeAddr> &unfence,
                            std::vector<char> *outP)
{
  size_t n = ids.size(), m = unfence.size();
  outP->assign(8 + 8 * n + 4 * m, 0);
  char *p = outP->data();
  nsdPut32(p, static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; i++)
    memcpy(p + 4 + 8 * i, ids[i].b, 8);
  nsdPut32(p + 4 + 8 * n, static_cast<uint32_t>(m));
  for (size_t i = 0; i < m; i++)
    nsdPut32(p + 8 + 8 * n + 4 * i, unfence[i].value());
}

Errno rpc_nsdReplyFence::cnvmsg(const NodeChar *ncP)
{
  if (msgDataP == nullptr || msgLen < MinLen)
    return E_INVAL;
  swap = peerSwaps(ncP);
  int32_t count = static_cast<int32_t>(nsdGet32(msgDataP, swap));
  if (count < 0 || count > (msgLen - 4) / 4)
    return E_INVAL;
  n = count;
  return E_OK;
}

Errno rpc_nsdReplyFence::errnoAt(int i) const
{
  LOGASSERT(i >= 0 && i < n);
  return static_cast<Errno>(nsdGet32(msgDataP + 4 + 4 * i, swap));
}

void rpc_nsdReplyFence::build(const std::vector<Errno> &errs, std::vector<char> *outP)
{
  outP->assign(4 + 4 * errs.size(), 0);
  nsdPut32(outP->data(), static_cast<uint32_t>(errs.size()));
  for (size_t i = 0; i < errs.size(); i++)
    nsdPut32(outP->data() + 4 + 4 * i, static_cast<uint32_t>(errs[i]));
}

// ---- NSD definitions for other clusters

Errno rpc_nsdRpcInfo::cnvmsg(const char *msgDataP, int msgLen, bool otherByteOrder, rpc_nsdRpcInfo *outP)
{
  if (!copyOut(msgDataP, msgLen, outP))
    return E_INVAL;
  if (otherByteOrder)
  {
    rev(&outP->recordLen);
    rev(&outP->nsdNameLen);
    rev(&outP->serverListLen);
  }
  return E_OK;
}

Errno rpc_server::cnvmsg(const char *msgDataP, int msgLen, bool otherByteOrder, rpc_server *outP)
{
  if (!copyOut(msgDataP, msgLen, outP))
    return E_INVAL;
  if (otherByteOrder)
    rev(&outP->entryLen);
  return E_OK;
}

NodeAddr nsdFixClusterIdx(NodeAddr a, const NodeChar *ncP)
{
  if (ncP == nullptr || ncP->clusterIdx < 0 || a.isReserved())
    return a;
  return NodeAddr(static_cast<int32_t>((a.value() & NODEADDR_NODE_PART) |
                                       (static_cast<uint32_t>(ncP->clusterIdx) << 24)));
}
