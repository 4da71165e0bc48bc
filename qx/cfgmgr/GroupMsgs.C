// The group protocol message records, their converters and checked views
// (see groupsvc.h).
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "qx/cfgmgr/groupsvc.h"
#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/qxcomm/RpcContext.h"

namespace {

void swap32(void *p)
{
  uint32_t w;
  memcpy(&w, p, sizeof w);
  w = ByteSwap32(w);
  memcpy(p, &w, sizeof w);
}

int32_t readInt32(const char *p)
{
  int32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// A NUL-terminated text starting at p inside [p, end): its length with
// the NUL, or 0 when no NUL is found.
size_t textLen(const char *p, const char *end)
{
  const void *nul = memchr(p, 0, static_cast<size_t>(end - p));
  return nul == nullptr ? 0 : static_cast<size_t>(static_cast<const char *>(nul) - p) + 1;
}

// n words at p, in this node's order.
void readWords(const char *p, uint32_t *w, size_t n, bool swap)
{
  memcpy(w, p, 4 * n);
  if (swap)
    for (size_t i = 0; i < n; i++)
      w[i] = ByteSwap32(w[i]);
}

// Two NUL-terminated texts one after the other from p inside [p, end);
// false when either lacks its NUL.
bool twoTexts(const char *p, const char *end, const char **firstP, const char **secondP)
{
  size_t s1 = textLen(p, end);
  if (s1 == 0 || textLen(p + s1, end) == 0)
    return false;
  *firstP = p;
  *secondP = p + s1;
  return true;
}

size_t roundUp4(size_t n)
{
  return (n + 3) & ~size_t(3);
}

const size_t GC = sizeof(GroupChange);
const size_t I32 = sizeof(int32_t);

}  // namespace

const char *BallotNum::tostring(char *buf) const
{
  snprintf(buf, 24, "<%d:%u>", node, seq);
  return buf;
}

void cnvGroupId(GroupId *p)
{
  p->formTime = ByteSwap32(p->formTime);
  p->leaderAddr = ByteSwap32(p->leaderAddr);
}

void cnvBallotNum(BallotNum *p)
{
  p->node = static_cast<int32_t>(ByteSwap32(static_cast<uint32_t>(p->node)));
  p->seq = ByteSwap32(p->seq);
}

void cnvGroupChange(GroupChange *p)
{
  cnvGroupId(&p->gid);
  cnvBallotNum(&p->ballot);
  for (size_t off = offsetof(GroupChange, protocolSeqNo); off < sizeof *p; off += 4)
    swap32(reinterpret_cast<char *>(p) + off);
}

void cnvJNIFixed(JNIFixed *p)
{
  char *b = reinterpret_cast<char *>(p);
  for (size_t off : {0, 8, 12, 20, 24, 28})
    swap32(b + off);
  p->entryLen = ByteSwap16(p->entryLen);
}

void cnvNodeChangeInfo(NodeChangeInfo *p)
{
  swap32(&p->nodeAddr);
  swap32(&p->attrs);
}

size_t jniEntryLen(size_t nameLen, int nXaddrs)
{
  return roundUp4(sizeof(JNIFixed) + 4 * static_cast<size_t>(nXaddrs) + nameLen + 1);
}

void jniEncode(char *buf, const JNIFixed &fixed, const uint32_t *xaddrs, int nXaddrs, const char *name)
{
  size_t nameLen = strlen(name);
  size_t len = jniEntryLen(nameLen, nXaddrs);
  memset(buf, 0, len);
  JNIFixed f = fixed;
  f.entryLen = static_cast<uint16_t>(len);
  f.nXaddrs = static_cast<uint8_t>(nXaddrs);
  f.zero = 0;
  memcpy(buf, &f, sizeof f);
  if (nXaddrs > 0)
    memcpy(buf + sizeof f, xaddrs, 4 * static_cast<size_t>(nXaddrs));
  memcpy(buf + sizeof f + 4 * static_cast<size_t>(nXaddrs), name, nameLen + 1);
}

size_t encodeJoinClusterCfg(char *buf, const JoinClusterCfg &c)
{
  size_t s1 = strlen(c.domainSuffix) + 1, s2 = strlen(c.uidDomain) + 1;
  size_t len = roundUp4(28 + s1 + s2);
  if (buf != nullptr)
  {
    memset(buf, 0, len);
    uint32_t w[7] = {static_cast<uint32_t>(c.clusterId >> 32), static_cast<uint32_t>(c.clusterId),
                     c.useDiskLeases ? 1u : 0u, c.fluxarExport ? 1u : 0u,
                     static_cast<uint32_t>(c.leaseDuration), static_cast<uint32_t>(c.leaseRecoveryWait),
                     static_cast<uint32_t>(c.dmsTimeout)};
    memcpy(buf, w, sizeof w);
    memcpy(buf + 28, c.domainSuffix, s1);
    memcpy(buf + 28 + s1, c.uidDomain, s2);
  }
  return len;
}

size_t encodeJoinClusterInfo(char *buf, const JoinClusterInfo &c)
{
  size_t s1 = strlen(c.name) + 1, s2 = strlen(c.cipherList) + 1;
  size_t len = roundUp4(16 + s1 + s2);
  if (buf != nullptr)
  {
    memset(buf, 0, len);
    uint32_t w[4] = {static_cast<uint32_t>(len), static_cast<uint32_t>(c.clusterId >> 32),
                     static_cast<uint32_t>(c.clusterId), static_cast<uint32_t>(c.tcpPort)};
    memcpy(buf, w, sizeof w);
    memcpy(buf + 16, c.name, s1);
    memcpy(buf + 16 + s1, c.cipherList, s2);
  }
  return len;
}

// ---- Views

size_t GroupMsgView::minLen() const
{
  switch (kind)
  {
    case GroupNull: return GC;
    case JoinPhase0: return GC + 3 * I32;
    case JoinPhaseN: return GC + I32;
    case Leave: return I32 + GC;
    case ExpelRequest: return sizeof(GroupId) + 8;
    case NodeChange: return 4;
    case ExpelPrintMsg: return sizeof(NodeAddr);
  }
  return SIZE_MAX;
}

size_t GroupMsgView::listOffset() const
{
  return kind == Leave ? I32 + GC : kind == ExpelRequest ? 16 : 4;
}

Errno GroupMsgView::cnvmsg(const NodeChar *ncP)
{
  if (msgDataP == nullptr || msgLen < minLen())
    return E_BADMSG;
  swap = ncP != nullptr && ncP->otherByteOrder != 0;
  size_t count = 0;
  if (!swap)
  {
    if ((kind == Leave || kind == ExpelRequest) && nodesP(&count) == nullptr)
      return E_BADMSG;
    if (kind == NodeChange && nodeChangesP(&count) == nullptr)
      return E_BADMSG;
    return E_OK;
  }
  // A list is checked against its converted count before any element of
  // it is touched.
  switch (kind)
  {
    case GroupNull:
    case JoinPhaseN:
      cnvGroupChange(gcP());
      if (kind == JoinPhaseN)
        swap32(msgDataP + GC);
      break;
    case JoinPhase0:
    {
      // The head and the three length words, each only once its offset is
      // known to lie inside the message.
      cnvGroupChange(gcP());
      size_t off = GC;
      for (int i = 0; i < 3; i++)
      {
        if (msgLen - off < I32)
          return E_BADMSG;
        swap32(msgDataP + off);
        int32_t len = readInt32(msgDataP + off);
        if (len < 0 || static_cast<size_t>(len) > msgLen - off - I32)
          return E_BADMSG;
        off += I32 + static_cast<size_t>(len);
      }
      if (msgLen - off >= sizeof(HiResTime))
      {
        swap32(msgDataP + off);
        swap32(msgDataP + off + 4);
      }
      break;
    }
    case Leave:
    {
      swap32(msgDataP);
      cnvGroupChange(gcP());
      const NodeAddr *nodes = nodesP(&count);
      if (nodes == nullptr)
        return E_BADMSG;
      for (size_t i = 0; i < count; i++)
        swap32(msgDataP + listOffset() + 4 * i);
      break;
    }
    case ExpelRequest:
      cnvGroupId(reinterpret_cast<GroupId *>(msgDataP));
      swap32(msgDataP + 8);
      swap32(msgDataP + 12);
      if (nodesP(&count) == nullptr)
        return E_BADMSG;
      for (size_t i = 0; i < count; i++)
        swap32(msgDataP + 16 + 4 * i);
      break;
    case NodeChange:
      swap32(msgDataP);
      if (nodeChangesP(&count) == nullptr)
        return E_BADMSG;
      for (size_t i = 0; i < count; i++)
        cnvNodeChangeInfo(reinterpret_cast<NodeChangeInfo *>(msgDataP + 4 + 8 * i));
      break;
    case ExpelPrintMsg:
      swap32(msgDataP);
      break;
  }
  return E_OK;
}

GroupChange *GroupMsgView::gcP() const
{
  size_t off = kind == Leave ? I32 : 0;
  if (msgDataP == nullptr || msgLen < off + GC || kind == ExpelRequest || kind == NodeChange ||
      kind == ExpelPrintMsg)
    return nullptr;
  return reinterpret_cast<GroupChange *>(msgDataP + off);
}

int32_t GroupMsgView::failedLeaseAge() const
{
  return readInt32(msgDataP);
}

const NodeAddr *GroupMsgView::nodesP(size_t *countP) const
{
  if (msgDataP == nullptr || msgLen < minLen())
    return nullptr;
  int64_t count;
  if (kind == Leave)
  {
    const GroupChange *gc = gcP();
    if (gc->nSame < 0 || gc->nChange < 0)
      return nullptr;
    count = static_cast<int64_t>(gc->nSame) + gc->nChange;
  }
  else if (kind == ExpelRequest)
  {
    uint32_t n;
    memcpy(&n, msgDataP + 12, sizeof n);
    count = n;
  }
  else
    return nullptr;
  size_t off = listOffset();
  if (count < 0 || static_cast<uint64_t>(count) > (msgLen - off) / sizeof(NodeAddr))
    return nullptr;
  *countP = static_cast<size_t>(count);
  return reinterpret_cast<const NodeAddr *>(msgDataP + off);
}

bool GroupMsgView::leaseGranted() const
{
  return readInt32(msgDataP + GC) != 0;
}

GroupId GroupMsgView::expelGid() const
{
  GroupId g;
  memcpy(&g, msgDataP, sizeof g);
  return g;
}

uint32_t GroupMsgView::expelSeq() const
{
  return static_cast<uint32_t>(readInt32(msgDataP + 8));
}

const NodeChangeInfo *GroupMsgView::nodeChangesP(size_t *countP) const
{
  if (kind != NodeChange || msgDataP == nullptr || msgLen < 4)
    return nullptr;
  uint32_t n;
  memcpy(&n, msgDataP, sizeof n);
  if (n > (msgLen - 4) / sizeof(NodeChangeInfo))
    return nullptr;
  *countP = n;
  return reinterpret_cast<const NodeChangeInfo *>(msgDataP + 4);
}

NodeAddr GroupMsgView::requester() const
{
  return NodeAddr(readInt32(msgDataP));
}

Errno GroupMsgView::section(int which, const char **startP, size_t *lenP) const
{
  if (kind != JoinPhase0 || msgDataP == nullptr || msgLen < minLen())
    return E_BADMSG;
  size_t off = GC;
  for (int i = 0;; i++)
  {
    if (msgLen - off < I32)
      return E_BADMSG;
    int32_t len = readInt32(msgDataP + off);
    if (len < 0 || static_cast<size_t>(len) > msgLen - off - I32)
      return E_BADMSG;
    if (i == which)
    {
      *startP = msgDataP + off + I32;
      *lenP = static_cast<size_t>(len);
      return E_OK;
    }
    off += I32 + static_cast<size_t>(len);
  }
}

HiResTime GroupMsgView::formationTimeDelta() const
{
  const char *nodes;
  size_t len;
  HiResTime t;
  if (section(2, &nodes, &len) != E_OK)
    return t;
  size_t off = static_cast<size_t>(nodes - msgDataP) + len;
  if (msgLen - off >= sizeof t)
    memcpy(&t, msgDataP + off, sizeof t);
  return t;
}

Errno GroupMsgView::ccfg(JoinClusterCfg *outP) const
{
  const char *p;
  size_t len;
  Errno err = section(0, &p, &len);
  if (err != E_OK)
    return err;
  if (len < 30)
    return E_BADMSG;
  uint32_t w[7];
  readWords(p, w, 7, swap);
  if (!twoTexts(p + 28, p + len, &outP->domainSuffix, &outP->uidDomain))
    return E_BADMSG;
  outP->clusterId = (static_cast<uint64_t>(w[0]) << 32) | w[1];
  outP->useDiskLeases = w[2] != 0;
  outP->fluxarExport = w[3] != 0;
  outP->leaseDuration = static_cast<int32_t>(w[4]);
  outP->leaseRecoveryWait = static_cast<int32_t>(w[5]);
  outP->dmsTimeout = static_cast<int32_t>(w[6]);
  return E_OK;
}

Errno parseClusterRecord(const char *p, size_t left, bool swap, JoinClusterInfo *outP, size_t *lenP)
{
  if (left < 18)
    return E_BADMSG;
  uint32_t w[4];
  readWords(p, w, 4, swap);
  size_t len = w[0];
  if (len < 18 || len > left || !twoTexts(p + 16, p + len, &outP->name, &outP->cipherList))
    return E_BADMSG;
  outP->clusterId = (static_cast<uint64_t>(w[1]) << 32) | w[2];
  outP->tcpPort = static_cast<int32_t>(w[3]);
  *lenP = len;
  return E_OK;
}

Errno GroupMsgView::clusterAt(const char *p, size_t left, JoinClusterInfo *outP, size_t *lenP) const
{
  return parseClusterRecord(p, left, swap, outP, lenP);
}

Errno GroupMsgView::nodeAt(const char *p, size_t left, JNIEntry *outP, size_t *lenP) const
{
  if (left < sizeof(JNIFixed) + 1)
    return E_BADMSG;
  // Converted as a copy, so that walking the section again reads the same.
  memcpy(&outP->fixed, p, sizeof outP->fixed);
  if (swap)
    cnvJNIFixed(&outP->fixed);
  size_t len = outP->fixed.entryLen;
  size_t nx = outP->fixed.nXaddrs;
  if (nx > JNI_MAX_XADDRS || len > left || len < sizeof(JNIFixed) + 4 * nx + 1)
    return E_BADMSG;
  const char *name = p + sizeof(JNIFixed) + 4 * nx;
  if (textLen(name, p + len) == 0)
    return E_BADMSG;
  outP->xaddrs = reinterpret_cast<const uint32_t *>(p + sizeof(JNIFixed));
  outP->name = name;
  *lenP = len;
  return E_OK;
}
