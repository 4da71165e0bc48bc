// The join request and the manager's answer: written in this node's byte
// order, read field by field in the sender's, every count checked against
// the bytes left before what it counts is read.
#include "qx/cfgmgr/sgmgr/SGMountMsgs.h"

#include <string.h>

#include "qx/cfgmgr/RecordCursor.h"
#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/qxcomm/RpcContext.h"

namespace {

bool otherOrder(const NodeChar *ncP)
{
  return ncP != nullptr && ncP->otherByteOrder != 0;
}

uint32_t round4(uint32_t n)
{
  return (n + 3u) & ~3u;
}

using Cursor = RecordCursor;

// The write position of the answer (this node's order).
class Writer
{
 public:
  Writer(char *p, uint32_t size) : p_(p), end_(p + size) {}
  void put(const void *srcP, uint32_t n)
  {
    if (n > 0)
      memcpy(p_, srcP, n);
    p_ += n;
  }
  void u32(uint32_t v) { put(&v, 4); }
  void zeros(uint32_t n)
  {
    memset(p_, 0, n);
    p_ += n;
  }
  bool full() const { return p_ == end_; }

 private:
  char *p_;
  char *end_;
};

NodeAddr peerAddr(uint32_t v, const NodeChar *ncP)
{
  return rewriteNodeAddr(NodeAddr(static_cast<int32_t>(v)), ncP);
}

uint32_t optionsBytes(const char *optionsP)
{
  return round4(static_cast<uint32_t>(strlen(optionsP)) + 1);
}

Errno readHead(Cursor &c, const SGMountReplyForm &form, SGMountAnswer *outP)
{
  if (!c.i32(&outP->logGroupNum))
    return E_INVAL;
  outP->logDA.setNULL();
  if (form.oldHead)
    return E_OK;
  int32_t n;
  if (!c.i32(&n) || n < 0 || n > SGMountMaxLogReplicas)
    return E_INVAL;
  for (int32_t i = 0; i < n; i++)
  {
    char *p;
    if (!c.bytes(sizeof(DiskAddr96), &p))
      return E_INVAL;
    DiskAddr96 da;
    memcpy(&da, p, sizeof da);
    outP->logDA.append(da);
  }
  return E_OK;
}

Errno readFsParts(Cursor &c, const NodeChar *ncP, SGMountAnswer *outP)
{
  uint32_t n;
  char *p;
  if (!c.u32(&n) || !c.bytes(static_cast<uint64_t>(n) * sizeof(SGMountFsPart), &p))
    return E_INVAL;
  auto *partsP = reinterpret_cast<SGMountFsPart *>(p);
  for (uint32_t i = 0; i < n; i++)
  {
    SGMountFsPart part;
    memcpy(&part, &partsP[i], sizeof part);
    if (c.swapped())
    {
      part.firstRegion = ByteSwap32(part.firstRegion);
      part.lastRegion = ByteSwap32(part.lastRegion);
      part.host = ByteSwap32(part.host);
      part.poolId = ByteSwap32(part.poolId);
    }
    part.host = peerAddr(part.host, ncP).value();
    memcpy(&partsP[i], &part, sizeof part);
  }
  outP->nFsParts = n;
  outP->fsPartsP = n > 0 ? partsP : nullptr;
  return E_OK;
}

Errno readFreeSpace(Cursor &c, SGMountAnswer *outP)
{
  allocStatCounters &s = outP->freeSpace;
  if (!c.u64(&s.totalFreeData) || !c.u64(&s.totalFreeMeta) || !c.u64(&s.freeInodes) || !c.i32(&s.zero) ||
      !c.i32(&s.nPools))
    return E_INVAL;
  if (s.nPools < 0 || s.nPools > SGMountMaxPools ||
      c.left() < static_cast<uint32_t>(s.nPools) * static_cast<uint32_t>(sizeof(freeInfoPerPool)))
    return E_INVAL;
  for (int i = 0; i < s.nPools; i++)
  {
    freeInfoPerPool &pool = s.pools[i];
    char *padP;
    if (!c.i32(&pool.poolId) || !c.bytes(4, &padP) || !c.u64(&pool.freeDataSpace) || !c.u64(&pool.freeMetaSpace))
      return E_INVAL;
  }
  outP->hasFreeSpace = true;
  return E_OK;
}

Errno readDmapi(Cursor &c, const NodeChar *ncP, SGMountAnswer *outP)
{
  char *p;
  if (c.left() < sizeof(SGMountDmapi))
    return E_INVAL;
  SGMountDmapi &d = outP->dmapi;
  for (SGMountDmDisp &disp : d.disp)
  {
    int64_t session;
    uint32_t node;
    if (!c.u64(&session) || !c.u32(&node) || !c.bytes(4, &p))
      return E_INVAL;
    memcpy(disp.session, &session, sizeof disp.session);
    disp.node = peerAddr(node, ncP).value();
    memcpy(&disp.unused, p, 4);
  }
  if (!c.bytes(sizeof d.attrName, &p) || !c.u32(&d.attrEnabled))
    return E_INVAL;
  memcpy(d.attrName, p, sizeof d.attrName);
  outP->hasDmapi = true;
  return E_OK;
}

// The options string with its NUL and zero bytes up to a multiple of 4.
Errno readOptions(Cursor &c, SGMountAnswer *outP)
{
  const void *nul = memchr(c.at(), 0, c.left());
  if (nul == nullptr)
    return E_INVAL;
  const uint32_t len = static_cast<uint32_t>(static_cast<const char *>(nul) - c.at());
  char *p;
  if (!c.bytes(round4(len + 1), &p))
    return E_INVAL;
  outP->optionsP = p;
  return E_OK;
}

Errno readTmServers(Cursor &c, const NodeChar *ncP, SGMountAnswer *outP)
{
  uint16_t n, reserved;
  if (!c.u16(&n) || !c.u16(&reserved) || n > SGMountMaxTmServers ||
      c.left() < static_cast<uint32_t>(n) * static_cast<uint32_t>(sizeof(uint32_t)))
    return E_INVAL;
  for (int i = 0; i < n; i++)
  {
    uint32_t a;
    if (!c.u32(&a))
      return E_INVAL;
    outP->tmServers[i] = peerAddr(a, ncP);
  }
  outP->nTmServers = n;
  return E_OK;
}

Errno readNsd(Cursor &c, SGMountAnswer *outP)
{
  uint32_t n;
  char *p;
  if (!c.u32(&n) || !c.bytes(n, &p))
    return E_INVAL;
  outP->nsdLen = n;
  outP->nsdP = n > 0 ? p : nullptr;
  return E_OK;
}

}  // namespace

SGMountReplyForm sgMountReplyForm(int32_t headWriterVersion, uint32_t flags, bool dmapiOn, int32_t fmtVersion)
{
  SGMountReplyForm f;
  f.oldHead = headWriterVersion <= SGMountOldFormVersion;
  // A mount proper (8) that is not restricted (2).
  f.freeSpace = (flags & 0x8) != 0 && (flags & 0x2) == 0;
  f.dmapi = f.freeSpace && dmapiOn;
  f.policy = fmtVersion > SGMountPolicyFmtVersion;
  return f;
}

uint32_t sgMountReplySize(const SGMountReplyParts &parts)
{
  const SGMountReplyForm &f = parts.form;
  if (parts.optionsP == nullptr || parts.nTmServers < 0 || parts.nTmServers > SGMountMaxTmServers ||
      (parts.descLen & 3u) != 0 || (f.freeSpace && parts.freeSpaceP == nullptr) ||
      (f.dmapi && parts.dmapiP == nullptr) || parts.logDA.nValidDiskAddrs > SGMountMaxLogReplicas ||
      parts.nFsParts > SGMountMaxFsParts || (parts.nFsParts > 0 && parts.fsPartsP == nullptr))
    return 0;
  if (f.freeSpace && (parts.freeSpaceP->nPools < 0 || parts.freeSpaceP->nPools > SGMountMaxPools))
    return 0;
  uint64_t size = f.oldHead ? 4 : sizeof(SGMountReplyHead) + parts.logDA.nValidDiskAddrs * sizeof(DiskAddr96);
  size += 4 + static_cast<uint64_t>(parts.nFsParts) * sizeof(SGMountFsPart) + 4;  // routing table; lock mask
  if (f.freeSpace)
    size += SGMountFreeSpaceHeadLen + static_cast<uint64_t>(parts.freeSpaceP->nPools) * sizeof(freeInfoPerPool);
  if (f.dmapi)
    size += sizeof(SGMountDmapi);
  size += 4 + optionsBytes(parts.optionsP);
  size += sizeof(SGMountTmHead) + 4 * static_cast<uint64_t>(parts.nTmServers);
  size += 4 + static_cast<uint64_t>(parts.nsdLen) + parts.descLen;
  if (f.policy)
    size += 4 + (parts.policyLen <= 0 ? 4 : round4(static_cast<uint32_t>(parts.policyLen)));
  return size > 0x7FFFFFFFu ? 0 : static_cast<uint32_t>(size);
}

Errno encodeSGMountReply(const SGMountReplyParts &parts, char *bufP, uint32_t size)
{
  if (size == 0 || size != sgMountReplySize(parts))
    return E_INVAL;
  const SGMountReplyForm &f = parts.form;
  Writer w(bufP, size);
  w.u32(static_cast<uint32_t>(parts.logGroupNum));
  if (!f.oldHead)
  {
    w.u32(parts.logDA.nValidDiskAddrs);
    w.put(parts.logDA.da, parts.logDA.nValidDiskAddrs * static_cast<uint32_t>(sizeof(DiskAddr96)));
  }
  w.u32(parts.nFsParts);
  w.put(parts.fsPartsP, parts.nFsParts * static_cast<uint32_t>(sizeof(SGMountFsPart)));
  w.u32(parts.llLockMask);
  if (f.freeSpace)
    w.put(parts.freeSpaceP, SGMountFreeSpaceHeadLen +
                                static_cast<uint32_t>(parts.freeSpaceP->nPools) * sizeof(freeInfoPerPool));
  if (f.dmapi)
    w.put(parts.dmapiP, sizeof(SGMountDmapi));
  w.u32(parts.sanExport != 0 ? 1 : 0);
  const uint32_t optLen = static_cast<uint32_t>(strlen(parts.optionsP));
  w.put(parts.optionsP, optLen);
  w.zeros(optionsBytes(parts.optionsP) - optLen);
  const SGMountTmHead tm{static_cast<uint16_t>(parts.nTmServers), 0};
  w.put(&tm, sizeof tm);
  for (int i = 0; i < parts.nTmServers; i++)
    w.u32(parts.tmServersP[i].value());
  w.u32(parts.nsdLen);
  w.put(parts.nsdP, parts.nsdLen);
  w.put(parts.descP, parts.descLen);
  if (f.policy)
  {
    w.u32(static_cast<uint32_t>(parts.policyLen));
    if (parts.policyLen <= 0)
      w.u32(0);
    else
    {
      const uint32_t n = static_cast<uint32_t>(parts.policyLen);
      w.put(parts.policyP, n);
      w.zeros(round4(n) - n);
    }
  }
  return w.full() ? E_OK : E_INVAL;
}

Errno decodeSGMountRequest(const char *dataP, uint32_t len, const NodeChar *ncP, uint32_t *flagsP, const char **nameP)
{
  if (dataP == nullptr || len < SGMountRequestMin || dataP[4] == '\0' || memchr(dataP + 4, 0, len - 4) == nullptr)
    return E_INVAL;
  memcpy(flagsP, dataP, 4);
  if (otherOrder(ncP))
    *flagsP = ByteSwap32(*flagsP);
  *nameP = dataP + 4;
  return E_OK;
}

Errno decodeSGMountAnswer(char *dataP, uint32_t len, const NodeChar *ncP, const SGMountReplyForm &form,
                          SGMountAnswer *outP)
{
  if (dataP == nullptr)
    return E_INVAL;
  Cursor c(dataP, len, ncP);
  Errno err = readHead(c, form, outP);
  if (err == E_OK)
    err = readFsParts(c, ncP, outP);
  if (err == E_OK && !c.u32(&outP->llLockMask))
    err = E_INVAL;
  if (err == E_OK && form.freeSpace)
    err = readFreeSpace(c, outP);
  if (err == E_OK && form.dmapi)
    err = readDmapi(c, ncP, outP);
  // The SAN export flag is a Boolean: any non-zero word is on.
  if (err == E_OK && !c.u32(&outP->sanExport))
    err = E_INVAL;
  if (err == E_OK)
  {
    outP->sanExport = outP->sanExport != 0 ? 1 : 0;
    err = readOptions(c, outP);
  }
  if (err == E_OK)
    err = readTmServers(c, ncP, outP);
  if (err == E_OK)
    err = readNsd(c, outP);
  if (err == E_OK)
  {
    outP->descP = c.at();
    outP->descLen = c.left();
  }
  return err;
}

Errno decodeSGMountPolicy(const char *dataP, uint32_t len, const NodeChar *ncP, int32_t *policyLenP,
                          const char **textP)
{
  Cursor c(const_cast<char *>(dataP), dataP == nullptr ? 0 : len, ncP);
  int32_t n;
  if (!c.i32(&n))
    return E_INVAL;
  char *p;
  // An empty text is followed by one zero word; the padding of a text is
  // not read.
  if (!c.bytes(n <= 0 ? 4 : static_cast<uint32_t>(n), &p))
    return E_INVAL;
  *policyLenP = n < 0 ? 0 : n;
  *textP = n > 0 ? p : nullptr;
  return E_OK;
}
