#include "qx/nsd/NsdMsg.h"

#include <string.h>

#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/disk/DiskSched.h"
#include "qx/nsd/nsdFields.h"

const char *nsdMsgTypeName(int type)
{
  static const char *const names[] = {"nsdMsgRead",        "nsdMsgWrite",       "nsdMsgGetInfo",
                                      "nsdMsgIOVerify",    "nsdMsgStartServer", "nsdMsgStopServer",
                                      "nsdMsgQueryServer", "nsdMsgUnfenceServer", "nsdMsgFence"};
  return type >= 0 && type < nsdMsgTypeCount ? names[type] : "??";
}

int nsdEncodeRdwr(const NsdRdwr &r, char *out)
{
  memcpy(out, r.nsdId.b, 8);
  nsdPut64(out + 8, r.sector);
  nsdPut32(out + 16, r.nBytes);
  nsdPut32(out + 20, static_cast<uint32_t>(r.diskNum));
  nsdPut32(out + 24, static_cast<uint32_t>(r.bufType));
  nsdPut32(out + 28, static_cast<uint32_t>(r.tag32));
  nsdPut64(out + 32, static_cast<uint64_t>(r.tag64));
  return NSD_RDWR_LEN;
}

bool nsdDecodeRdwr(const char *p, int len, bool swap, NsdRdwr *r)
{
  if (p == nullptr || len < NSD_RDWR_LEN)
    return false;
  memcpy(r->nsdId.b, p, 8);
  r->sector = nsdGet64(p + 8, swap);
  r->nBytes = nsdGet32(p + 16, swap);
  r->diskNum = static_cast<int32_t>(nsdGet32(p + 20, swap));
  r->bufType = static_cast<int32_t>(nsdGet32(p + 24, swap));
  r->tag32 = static_cast<int32_t>(nsdGet32(p + 28, swap));
  r->tag64 = static_cast<int64_t>(nsdGet64(p + 32, swap));
  return true;
}

bool nsdRdwrServable(const NsdRdwr &r, uint32_t maxBytes)
{
  return r.nBytes != 0 && r.nBytes % 512 == 0 && r.nBytes <= maxBytes && r.sector <= static_cast<uint64_t>(INT64_MAX) &&
         bufferTypeCounted(r.bufType);
}

int nsdEncodeIOVerify(const NsdIOVerify &r, char *out)
{
  memcpy(out, r.nsdId.b, 8);
  nsdPut64(out + 8, static_cast<uint64_t>(r.sector));
  nsdPut32(out + 16, static_cast<uint32_t>(r.nBytes));
  return NSD_IOVERIFY_LEN;
}

bool nsdDecodeIOVerify(const char *p, int len, bool swap, NsdIOVerify *r)
{
  if (p == nullptr || len < NSD_IOVERIFY_LEN)
    return false;
  memcpy(r->nsdId.b, p, 8);
  r->sector = static_cast<int64_t>(nsdGet64(p + 8, swap));
  r->nBytes = static_cast<int32_t>(nsdGet32(p + 16, swap));
  return true;
}

int nsdEncodeIdAddr(const NsdIdAddr &r, char *out)
{
  memcpy(out, r.nsdId.b, 8);
  nsdPut32(out + 8, r.node.value());
  return NSD_IDADDR_LEN;
}

bool nsdDecodeIdAddr(const char *p, int len, bool swap, NsdIdAddr *r)
{
  if (p == nullptr || len < NSD_IDADDR_LEN)
    return false;
  memcpy(r->nsdId.b, p, 8);
  r->node = NodeAddr(static_cast<int32_t>(nsdGet32(p + 8, swap)));
  return true;
}

bool nsdDecodeId(const char *p, int len, NsdId *id)
{
  if (p == nullptr || len < NSD_ID_LEN)
    return false;
  memcpy(id->b, p, 8);
  return true;
}

int nsdEncodeDiskInfo(const NsdDiskInfo &r, char *out)
{
  nsdPut64(out, static_cast<uint64_t>(r.totalSectors));
  nsdPut64(out + 8, static_cast<uint64_t>(r.startPhysicalSector));
  nsdPut32(out + 16, static_cast<uint32_t>(r.sectorSize));
  nsdPut32(out + 20, 0);
  return NSD_DISKINFO_LEN;
}

bool nsdDecodeDiskInfo(const char *p, int len, bool swap, NsdDiskInfo *r)
{
  if (p == nullptr || len < NSD_DISKINFO_LEN)
    return false;
  r->totalSectors = static_cast<int64_t>(nsdGet64(p, swap));
  r->startPhysicalSector = static_cast<int64_t>(nsdGet64(p + 8, swap));
  r->sectorSize = static_cast<int32_t>(nsdGet32(p + 16, swap));
  return true;
}

int nsdEncodeNodeAddr(NodeAddr a, char *out)
{
  nsdPut32(out, a.value());
  return NSD_NODEADDR_LEN;
}

bool nsdDecodeNodeAddr(const char *p, int len, bool swap, NodeAddr *a)
{
  if (p == nullptr || len < NSD_NODEADDR_LEN)
    return false;
  *a = NodeAddr(static_cast<int32_t>(nsdGet32(p, swap)));
  return true;
}

void nsdEncodeFence(const NsdFence &r, std::vector<char> *out)
{
  size_t n = r.ids.size(), m = r.unfenceNodes.size();
  out->assign(8 + 8 * n + 4 * m, 0);
  char *p = out->data();
  nsdPut32(p, static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; i++)
    memcpy(p + 4 + 8 * i, r.ids[i].b, 8);
  nsdPut32(p + 4 + 8 * n, static_cast<uint32_t>(m));
  for (size_t i = 0; i < m; i++)
    nsdPut32(p + 8 + 8 * n + 4 * i, r.unfenceNodes[i].value());
}

bool nsdDecodeFence(const char *p, int len, bool swap, NsdFence *r)
{
  if (p == nullptr || len < NSD_FENCE_MIN)
    return false;
  int32_t n = static_cast<int32_t>(nsdGet32(p, swap));
  // The ids, then room for m.
  if (n < 0 || n > (len - 8) / 8)
    return false;
  int off = 4 + 8 * n;
  int32_t m = static_cast<int32_t>(nsdGet32(p + off, swap));
  off += 4;
  if (m < 0 || m > (len - off) / 4)
    return false;
  r->ids.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; i++)
    memcpy(r->ids[static_cast<size_t>(i)].b, p + 4 + 8 * i, 8);
  r->unfenceNodes.resize(static_cast<size_t>(m));
  for (int i = 0; i < m; i++)
    r->unfenceNodes[static_cast<size_t>(i)] = NodeAddr(static_cast<int32_t>(nsdGet32(p + off + 4 * i, swap)));
  return true;
}

void nsdEncodeFenceReply(const std::vector<Errno> &errs, std::vector<char> *out)
{
  out->assign(4 + 4 * errs.size(), 0);
  nsdPut32(out->data(), static_cast<uint32_t>(errs.size()));
  for (size_t i = 0; i < errs.size(); i++)
    nsdPut32(out->data() + 4 + 4 * i, static_cast<uint32_t>(errs[i]));
}

bool nsdDecodeFenceReply(const char *p, int len, bool swap, std::vector<Errno> *errs)
{
  if (p == nullptr || len < NSD_FENCE_REPLY_MIN)
    return false;
  int32_t n = static_cast<int32_t>(nsdGet32(p, swap));
  if (n < 0 || n > (len - 4) / 4)
    return false;
  errs->resize(static_cast<size_t>(n));
  for (int i = 0; i < n; i++)
    (*errs)[static_cast<size_t>(i)] = static_cast<Errno>(nsdGet32(p + 4 + 4 * i, swap));
  return true;
}

NodeAddr nsdFixClusterIdx(NodeAddr a, const NodeChar *ncP)
{
  if (ncP == nullptr || ncP->clusterIdx < 0 || a.isReserved())
    return a;
  return NodeAddr(static_cast<int32_t>((a.value() & NODEADDR_NODE_PART) |
                                       (static_cast<uint32_t>(ncP->clusterIdx) << 24)));
}
