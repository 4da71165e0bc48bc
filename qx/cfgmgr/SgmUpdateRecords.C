// The decoders and encoders of the update and manager-role records.
#include "qx/cfgmgr/SgmUpdateRecords.h"

#include <string.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/qxcomm/RpcContext.h"

namespace {

// Reads the fields of one record in order: every read checks that the
// field lies inside the data first, and a failed read stays failed.
class FieldReader
{
 public:
  FieldReader(const char *p, uint32_t n, bool swapOrder) : dataP(p), len(n), swap(swapOrder) {}
  bool u32(uint32_t *vP)
  {
    uint32_t v = 0;
    if (!take(&v, 4))
      return false;
    *vP = swap ? ByteSwap32(v) : v;
    return true;
  }
  bool u64(uint64_t *vP)
  {
    uint64_t v = 0;
    if (!take(&v, 8))
      return false;
    *vP = swap ? ByteSwap64(v) : v;
    return true;
  }
  bool raw(void *dstP, uint32_t n) { return take(dstP, n); }
  // n bytes as they stand, left in place.
  const char *span(uint32_t n)
  {
    if (!ok || len - off < n)
      return fail();
    const char *p = dataP + off;
    off += n;
    return p;
  }
  // A non-empty name whose NUL lies inside the data.
  const char *name()
  {
    if (!ok || off >= len)
      return fail();
    const void *nulP = memchr(dataP + off, 0, len - off);
    if (nulP == nullptr || nulP == dataP + off)
      return fail();
    const char *p = dataP + off;
    off = static_cast<uint32_t>(static_cast<const char *>(nulP) - dataP) + 1;
    return p;
  }
  uint32_t left() const { return ok ? len - off : 0; }
  bool good() const { return ok; }

 private:
  bool take(void *dstP, uint32_t n)
  {
    const char *p = span(n);
    if (p != nullptr)
      memcpy(dstP, p, n);
    return p != nullptr;
  }
  const char *fail()
  {
    ok = false;
    return nullptr;
  }
  const char *dataP;
  uint32_t len;
  uint32_t off = 0;
  bool swap;
  bool ok = true;
};

// A count of `width`-byte entries that the rest of the data holds.
bool countFits(const FieldReader &r, uint32_t n, uint32_t width)
{
  return r.good() && r.left() / width >= n;
}

NodeAddr nodeAt(const char *p, uint32_t i, bool swap, const NodeChar *ncP)
{
  uint32_t v;
  memcpy(&v, p + 4 * i, 4);
  return rewriteNodeAddr(NodeAddr(static_cast<int32_t>(swap ? ByteSwap32(v) : v)), ncP);
}

}  // namespace

Errno decodeDescUpdate(const char *recP, uint32_t len, bool swap, SgmDescUpdateRec *outP)
{
  FieldReader r(recP, len, swap);
  if (!r.u32(&outP->flags) || r.left() == 0)
    return E_INVAL;
  outP->descLen = r.left();
  outP->descP = r.span(outP->descLen);
  return E_OK;
}

Errno decodeReinitAllocMap(const char *recP, uint32_t len, bool swap, SgmReinitAllocMapRec *outP)
{
  FieldReader r(recP, len, swap);
  uint64_t ino = 0;
  if (!r.u64(&ino) || !r.u32(&outP->nPools))
    return E_INVAL;
  if (outP->nPools > static_cast<uint32_t>(SGPoolIdList::MaxPools) || !countFits(r, outP->nPools, 4))
    return E_INVAL;
  outP->inodeNum = static_cast<int64_t>(ino);
  for (uint32_t i = 0; i < outP->nPools; i++)
  {
    uint32_t id = 0;
    (void)r.u32(&id);
    outP->pools[i] = static_cast<SGPoolId>(id);
  }
  return E_OK;
}

uint32_t sgmReinitAllocMapSize(uint32_t nPools)
{
  return static_cast<uint32_t>(sizeof(DiskUID)) + 12 + 4 * nPools;
}

uint32_t encodeReinitAllocMap(char *bufP, const DiskUID &uid, int64_t inodeNum, const SGPoolIdList &pools)
{
  memcpy(bufP, &uid, sizeof uid);
  uint32_t off = sizeof uid;
  memcpy(bufP + off, &inodeNum, 8);
  off += 8;
  const uint32_t n = static_cast<uint32_t>(pools.nPools);
  memcpy(bufP + off, &n, 4);
  off += 4;
  for (uint32_t i = 0; i < n; i++, off += 4)
    memcpy(bufP + off, &pools.poolIdsP[i], 4);
  return off;
}

Errno decodeExeTMPhase(const char *recP, uint32_t len, bool swap, SgmExeTMPhaseRec *outP)
{
  FieldReader r(recP, len, swap);
  uint32_t phase = 0;
  outP->swap = swap;
  if (!r.u32(&phase) || !r.u32(&outP->nNodes))
    return E_INVAL;
  outP->phase = static_cast<int32_t>(phase);
  if (outP->nNodes > SgmMaxPhaseNodes || !countFits(r, outP->nNodes, 4))
    return E_INVAL;
  outP->nodesP = r.span(4 * outP->nNodes);
  if (!r.u32(&outP->nServers))
    return E_INVAL;
  if (outP->nServers > SgmMaxPhaseServers || !countFits(r, outP->nServers, 4))
    return E_INVAL;
  outP->serversP = r.span(4 * outP->nServers);
  return E_OK;
}

NodeAddr sgmPhaseNode(const SgmExeTMPhaseRec &r, uint32_t i, const NodeChar *ncP)
{
  return nodeAt(r.nodesP, i, r.swap, ncP);
}

NodeAddr sgmPhaseServer(const SgmExeTMPhaseRec &r, uint32_t i, const NodeChar *ncP)
{
  return nodeAt(r.serversP, i, r.swap, ncP);
}

Errno decodeLengthBytes(const char *recP, uint32_t len, bool swap, bool nonEmpty, SgmBytesRec *outP)
{
  FieldReader r(recP, len, swap);
  if (!r.u32(&outP->len) || (nonEmpty && outP->len == 0))
    return E_INVAL;
  outP->bytesP = r.span(outP->len);
  return outP->bytesP != nullptr || outP->len == 0 ? E_OK : E_INVAL;
}

Errno decodeQuiesceOps(const char *recP, uint32_t len, bool swap, SgmQuiesceRec *outP)
{
  FieldReader r(recP, len, swap);
  uint32_t snap = 0;
  if (!r.u32(&snap) || !r.u32(&outP->flags))
    return E_INVAL;
  outP->snapId = static_cast<int32_t>(snap);
  return E_OK;
}

Errno decodeWord(const char *recP, uint32_t len, bool swap, uint32_t *outP)
{
  FieldReader r(recP, len, swap);
  return r.u32(outP) ? E_OK : E_INVAL;
}

Errno decodeDispStatus(const char *dataP, uint32_t len, bool swap, SgmDispStatusRec *outP)
{
  FieldReader r(dataP, len, swap);
  uint32_t pid = 0, flag = 0;
  // The address and port travel in network order; only the family is
  // this node's to set.
  if (!r.u32(&pid) || !r.raw(&outP->toolAddr, sizeof outP->toolAddr) || !r.u32(&flag))
    return E_INVAL;
  outP->toolAddr.sin_family = AF_INET;
  outP->toolPid = static_cast<int32_t>(pid);
  outP->flag = flag != 0 ? 1 : 0;
  outP->nameP = r.name();
  return outP->nameP != nullptr ? E_OK : E_INVAL;
}

uint32_t sgmDispStatusSize(const char *name)
{
  return 24 + static_cast<uint32_t>(strlen(name)) + 1;
}

uint32_t encodeDispStatus(char *bufP, int32_t toolPid, const struct sockaddr_in &addr, uint32_t flag, const char *name)
{
  static_assert(sizeof(struct sockaddr_in) == 16);
  memcpy(bufP, &toolPid, 4);
  memcpy(bufP + 4, &addr, 16);
  memcpy(bufP + 20, &flag, 4);
  const uint32_t n = static_cast<uint32_t>(strlen(name)) + 1;
  memcpy(bufP + 24, name, n);
  return 24 + n;
}

Errno decodeFsetOps(const char *dataP, uint32_t len, bool swap, SgmFsetOpsRec *outP)
{
  FieldReader r(dataP, len, swap);
  if (!r.raw(&outP->uid, sizeof outP->uid) || !r.u32(&outP->flags) || !r.u32(&outP->nEntries))
    return E_INVAL;
  if (!countFits(r, outP->nEntries, 16))
    return E_INVAL;
  outP->entriesP = r.span(16 * outP->nEntries);
  return E_OK;
}

Errno decodeNameRecord(const char *dataP, uint32_t len, const char **nameP)
{
  FieldReader r(dataP, len, false);
  *nameP = r.name();
  return *nameP != nullptr ? E_OK : E_INVAL;
}
