// The decoders and encoders of the update and manager-role records.
#include "qx/cfgmgr/sgmgr/SgmUpdateRecords.h"

#include <string.h>

#include "qx/cfgmgr/RecordCursor.h"
#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/qxcomm/RpcContext.h"

namespace {

// The decoders only read the received bytes.
RecordCursor cursorOn(const char *p, uint32_t len, bool swap)
{
  return RecordCursor(const_cast<char *>(p), len, swap);
}

bool raw(RecordCursor &c, void *dstP, uint32_t n)
{
  char *p = nullptr;
  if (!c.bytes(n, &p))
    return false;
  memcpy(dstP, p, n);
  return true;
}

// A count of `width`-byte entries that the rest of the data holds.
bool countFits(const RecordCursor &c, uint32_t n, uint32_t width)
{
  return c.left() / width >= n;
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
  RecordCursor c = cursorOn(recP, len, swap);
  if (!c.u32(&outP->flags) || c.left() == 0)
    return E_INVAL;
  outP->descLen = c.left();
  outP->descP = c.at();
  return E_OK;
}

Errno decodeReinitAllocMap(const char *recP, uint32_t len, bool swap, SgmReinitAllocMapRec *outP)
{
  RecordCursor c = cursorOn(recP, len, swap);
  if (!c.u64(&outP->inodeNum) || !c.u32(&outP->nPools))
    return E_INVAL;
  if (outP->nPools > static_cast<uint32_t>(SGPoolIdList::MaxPools) || !countFits(c, outP->nPools, 4))
    return E_INVAL;
  for (uint32_t i = 0; i < outP->nPools; i++)
    (void)c.i32(&outP->pools[i]);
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
  RecordCursor c = cursorOn(recP, len, swap);
  char *p = nullptr;
  outP->swap = swap;
  if (!c.i32(&outP->phase) || !c.u32(&outP->nNodes))
    return E_INVAL;
  if (outP->nNodes > SgmMaxPhaseNodes || !c.bytes(4ull * outP->nNodes, &p))
    return E_INVAL;
  outP->nodesP = p;
  if (!c.u32(&outP->nServers))
    return E_INVAL;
  if (outP->nServers > SgmMaxPhaseServers || !c.bytes(4ull * outP->nServers, &p))
    return E_INVAL;
  outP->serversP = p;
  return E_OK;
}

uint32_t sgmExeTMPhaseSize(uint32_t n, uint32_t m)
{
  return static_cast<uint32_t>(sizeof(DiskUID)) + 12 + 4 * n + 4 * m;
}

uint32_t encodeExeTMPhase(char *bufP, const DiskUID &uid, int32_t phase, uint32_t n, const NodeAddr *nodesP, uint32_t m,
                          const NodeAddr *serversP)
{
  memcpy(bufP, &uid, sizeof uid);
  uint32_t off = sizeof uid;
  auto word = [&](uint32_t v) {
    memcpy(bufP + off, &v, 4);
    off += 4;
  };
  word(static_cast<uint32_t>(phase));
  word(n);
  for (uint32_t i = 0; i < n; i++)
    word(nodesP[i].value());
  word(m);
  for (uint32_t i = 0; i < m; i++)
    word(serversP[i].value());
  return off;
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
  RecordCursor c = cursorOn(recP, len, swap);
  char *p = nullptr;
  if (!c.u32(&outP->len) || (nonEmpty && outP->len == 0) || !c.bytes(outP->len, &p))
    return E_INVAL;
  outP->bytesP = p;
  return E_OK;
}

Errno decodeQuiesceOps(const char *recP, uint32_t len, bool swap, SgmQuiesceRec *outP)
{
  RecordCursor c = cursorOn(recP, len, swap);
  return c.i32(&outP->snapId) && c.u32(&outP->flags) ? E_OK : E_INVAL;
}

Errno decodeWord(const char *recP, uint32_t len, bool swap, uint32_t *outP)
{
  RecordCursor c = cursorOn(recP, len, swap);
  return c.u32(outP) ? E_OK : E_INVAL;
}

Errno decodeDispStatus(const char *dataP, uint32_t len, bool swap, SgmDispStatusRec *outP)
{
  RecordCursor c = cursorOn(dataP, len, swap);
  uint32_t flag = 0;
  char *nameP = nullptr;
  // The address and port travel in network order; only the family is
  // this node's to set.
  if (!c.i32(&outP->toolPid) || !raw(c, &outP->toolAddr, sizeof outP->toolAddr) || !c.u32(&flag) || !c.name(&nameP))
    return E_INVAL;
  outP->toolAddr.sin_family = AF_INET;
  outP->flag = flag != 0 ? 1 : 0;
  outP->nameP = nameP;
  return E_OK;
}

uint32_t sgmDispStatusSize(const char *name)
{
  return static_cast<uint32_t>(sizeof(SgmDispStatusHead) + strlen(name) + 1);
}

uint32_t encodeDispStatus(char *bufP, int32_t toolPid, const struct sockaddr_in &addr, uint32_t flag, const char *name)
{
  const SgmDispStatusHead head = {toolPid, addr, flag};
  memcpy(bufP, &head, sizeof head);
  const uint32_t n = static_cast<uint32_t>(strlen(name)) + 1;
  memcpy(bufP + sizeof head, name, n);
  return static_cast<uint32_t>(sizeof head) + n;
}

Errno decodeFsetOps(const char *dataP, uint32_t len, bool swap, SgmFsetOpsRec *outP)
{
  RecordCursor c = cursorOn(dataP, len, swap);
  char *p = nullptr;
  if (!raw(c, &outP->uid, sizeof outP->uid) || !c.u32(&outP->flags) || !c.u32(&outP->nEntries))
    return E_INVAL;
  if (!c.bytes(16ull * outP->nEntries, &p))
    return E_INVAL;
  outP->entriesP = p;
  return E_OK;
}

Errno decodeNameRecord(const char *dataP, uint32_t len, const char **nameP)
{
  RecordCursor c = cursorOn(dataP, len, false);
  char *p = nullptr;
  *nameP = c.name(&p) ? p : nullptr;
  return *nameP != nullptr ? E_OK : E_INVAL;
}
