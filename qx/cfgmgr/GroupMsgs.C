// The group protocol message records, their converters and checked views
// (see groupsvc.h).
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "qx/cfgmgr/cfgmgr.h"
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
  const size_t head = sizeof(JoinClusterCfgHead);
  size_t len = roundUp4(head + s1 + s2);
  if (buf != nullptr)
  {
    memset(buf, 0, len);
    const JoinClusterCfgHead h{static_cast<uint32_t>(c.clusterId >> 32), static_cast<uint32_t>(c.clusterId),
                               c.useDiskLeases ? 1u : 0u, c.fluxarExport ? 1u : 0u, c.leaseDuration,
                               c.leaseRecoveryWait, c.dmsTimeout};
    memcpy(buf, &h, head);
    memcpy(buf + head, c.domainSuffix, s1);
    memcpy(buf + head + s1, c.uidDomain, s2);
  }
  return len;
}

size_t encodeJoinClusterInfo(char *buf, const JoinClusterInfo &c)
{
  size_t s1 = strlen(c.name) + 1, s2 = strlen(c.cipherList) + 1;
  const size_t head = sizeof(JoinClusterInfoHead);
  size_t len = roundUp4(head + s1 + s2);
  if (buf != nullptr)
  {
    memset(buf, 0, len);
    const JoinClusterInfoHead h{static_cast<uint32_t>(len), static_cast<uint32_t>(c.clusterId >> 32),
                                static_cast<uint32_t>(c.clusterId), c.tcpPort};
    memcpy(buf, &h, head);
    memcpy(buf + head, c.name, s1);
    memcpy(buf + head + s1, c.cipherList, s2);
  }
  return len;
}

// ---- Views

Errno GroupMsgViewBase::checkMin(const NodeChar *ncP, size_t min)
{
  if (msgDataP == nullptr || msgLen < min)
    return E_BADMSG;
  senderP = ncP;
  swap = ncP != nullptr && ncP->otherByteOrder != 0;
  return E_OK;
}

bool GroupMsgViewBase::fits(size_t offset, size_t size, uint64_t count) const
{
  return msgDataP != nullptr && msgLen >= offset && count <= (msgLen - offset) / size;
}

int32_t GroupMsgViewBase::int32At(size_t offset) const
{
  return readInt32(msgDataP + offset);
}

void GroupMsgViewBase::swapWord(size_t offset)
{
  swap32(msgDataP + offset);
}

GroupChange *GroupMsgViewBase::gcAt(size_t offset) const
{
  return fits(offset, GC, 1) ? reinterpret_cast<GroupChange *>(msgDataP + offset) : nullptr;
}

Errno rpc_ccMsgGroupNull::cnvmsg(const NodeChar *ncP)
{
  Errno err = checkMin(ncP, MinLen);
  if (err == E_OK && swap)
    cnvGroupChange(gcP());
  return err;
}

Errno rpc_ccMsgGroupJoinPhaseN::cnvmsg(const NodeChar *ncP)
{
  Errno err = checkMin(ncP, MinLen);
  if (err == E_OK && swap)
  {
    cnvGroupChange(gcP());
    swapWord(GC);
  }
  return err;
}

bool rpc_ccMsgGroupJoinPhaseN::leaseGranted() const
{
  return int32At(GC) != 0;
}

Errno rpc_JoinClusterCfg::cnvmsg(const NodeChar *ncP, JoinClusterCfg *outP)
{
  Errno err = checkMin(ncP, MinLen);
  if (err != E_OK)
    return err;
  JoinClusterCfgHead h;
  memcpy(&h, msgDataP, sizeof h);
  if (!twoTexts(msgDataP + sizeof h, msgDataP + msgLen, &outP->domainSuffix, &outP->uidDomain))
    return E_BADMSG;
  if (swap)
  {
    swap32(&h.clusterIdHigh);
    swap32(&h.clusterIdLow);
    swap32(&h.useDiskLeases);
    swap32(&h.fluxarExport);
    swap32(&h.leaseDuration);
    swap32(&h.leaseRecoveryWait);
    swap32(&h.dmsTimeout);
  }
  outP->clusterId = (static_cast<uint64_t>(h.clusterIdHigh) << 32) | h.clusterIdLow;
  outP->useDiskLeases = h.useDiskLeases != 0;
  outP->fluxarExport = h.fluxarExport != 0;
  outP->leaseDuration = h.leaseDuration;
  outP->leaseRecoveryWait = h.leaseRecoveryWait;
  outP->dmsTimeout = h.dmsTimeout;
  return E_OK;
}

Errno rpc_JoinClusterInfo::cnvmsg(const NodeChar *ncP, JoinClusterInfo *outP, size_t *lenP)
{
  Errno err = checkMin(ncP, MinLen);
  if (err != E_OK)
    return err;
  JoinClusterInfoHead h;
  memcpy(&h, msgDataP, sizeof h);
  if (swap)
  {
    swap32(&h.len);
    swap32(&h.clusterIdHigh);
    swap32(&h.clusterIdLow);
    swap32(&h.tcpPort);
  }
  size_t len = h.len;
  if (len < MinLen || len > msgLen || !twoTexts(msgDataP + sizeof h, msgDataP + len, &outP->name, &outP->cipherList))
    return E_BADMSG;
  outP->clusterId = (static_cast<uint64_t>(h.clusterIdHigh) << 32) | h.clusterIdLow;
  outP->tcpPort = h.tcpPort;
  *lenP = len;
  return E_OK;
}

Errno rpc_JoinNodeInfo::cnvmsg(const NodeChar *ncP, JNIEntry *outP, size_t *lenP)
{
  Errno err = checkMin(ncP, MinLen);
  if (err != E_OK)
    return err;
  // Converted as a copy, so that walking the section again reads the same.
  memcpy(&outP->fixed, msgDataP, sizeof outP->fixed);
  if (swap)
    cnvJNIFixed(&outP->fixed);
  size_t len = outP->fixed.entryLen;
  size_t nx = outP->fixed.nXaddrs;
  if (nx > JNI_MAX_XADDRS || len > msgLen || len < sizeof(JNIFixed) + 4 * nx + 1)
    return E_BADMSG;
  const char *name = msgDataP + sizeof(JNIFixed) + 4 * nx;
  if (textLen(name, msgDataP + len) == 0)
    return E_BADMSG;
  outP->xaddrs = reinterpret_cast<const uint32_t *>(msgDataP + sizeof(JNIFixed));
  outP->name = name;
  *lenP = len;
  return E_OK;
}

Errno rpc_ccMsgGroupJoinPhase0_groupFormationTimeDelta::cnvmsg(const NodeChar *ncP)
{
  Errno err = checkMin(ncP, MinLen);
  if (err == E_OK && swap)
  {
    swapWord(0);
    swapWord(4);
  }
  return err;
}

HiResTime rpc_ccMsgGroupJoinPhase0_groupFormationTimeDelta::delta() const
{
  HiResTime t;
  if (fits(0, sizeof t, 1))
    memcpy(&t, msgDataP, sizeof t);
  return t;
}

Errno rpc_ccMsgGroupJoinPhase0::lengthAt(size_t offset, size_t *lenP) const
{
  if (!fits(offset, I32, 1))
    return E_BADMSG;
  int32_t len = int32At(offset);
  if (len < 0 || static_cast<size_t>(len) > msgLen - offset - I32)
    return E_BADMSG;
  *lenP = static_cast<size_t>(len);
  return E_OK;
}

Errno rpc_ccMsgGroupJoinPhase0::ccfgLen(size_t *lenP) const
{
  return lengthAt(GC, lenP);
}

Errno rpc_ccMsgGroupJoinPhase0::clustersLen(size_t *lenP) const
{
  size_t c;
  Errno err = ccfgLen(&c);
  return err != E_OK ? err : lengthAt(GC + I32 + c, lenP);
}

Errno rpc_ccMsgGroupJoinPhase0::nodesLen(size_t *lenP) const
{
  size_t c, k;
  Errno err = ccfgLen(&c);
  if (err == E_OK)
    err = clustersLen(&k);
  return err != E_OK ? err : lengthAt(GC + I32 + c + I32 + k, lenP);
}

Errno rpc_ccMsgGroupJoinPhase0::section(Section which, char **startP, size_t *lenP) const
{
  size_t off = GC;
  for (int i = 0;; i++)
  {
    size_t len;
    Errno err = lengthAt(off, &len);
    if (err != E_OK)
      return err;
    if (i == which)
    {
      *startP = msgDataP + off + I32;
      *lenP = len;
      return E_OK;
    }
    off += I32 + len;
  }
}

Errno rpc_ccMsgGroupJoinPhase0::cnvmsg(const NodeChar *ncP)
{
  Errno err = checkMin(ncP, MinLen);
  if (err != E_OK || !swap)
    return err;
  // The head and the three length words, each only once its offset is
  // known to lie inside the message.
  cnvGroupChange(gcP());
  size_t off = GC;
  for (int i = 0; i < 3; i++)
  {
    if (!fits(off, I32, 1))
      return E_BADMSG;
    swapWord(off);
    size_t len;
    if ((err = lengthAt(off, &len)) != E_OK)
      return err;
    off += I32 + len;
  }
  // A message that ends before the delta reads as delta 0.
  rpc_ccMsgGroupJoinPhase0_groupFormationTimeDelta d(msgDataP + off, msgLen - off);
  (void)d.cnvmsg(ncP);
  return E_OK;
}

Errno rpc_ccMsgGroupJoinPhase0::ccfg(JoinClusterCfg *outP) const
{
  char *p;
  size_t len;
  Errno err = section(CcfgSection, &p, &len);
  return err != E_OK ? err : rpc_JoinClusterCfg(p, len).cnvmsg(senderP, outP);
}

HiResTime rpc_ccMsgGroupJoinPhase0::formationTimeDelta() const
{
  char *nodes;
  size_t len;
  if (section(NodesSection, &nodes, &len) != E_OK)
    return HiResTime();
  size_t off = static_cast<size_t>(nodes - msgDataP) + len;
  return rpc_ccMsgGroupJoinPhase0_groupFormationTimeDelta(msgDataP + off, msgLen - off).delta();
}

Errno rpc_ccMsgGroupLeave::cnvmsg(const NodeChar *ncP)
{
  Errno err = checkMin(ncP, MinLen);
  if (err != E_OK)
    return err;
  if (swap)
  {
    swapWord(0);
    cnvGroupChange(gcP());
  }
  // The list is checked against its converted count before any element
  // of it is touched.
  size_t count;
  NodeAddr *nodes = nodesP(&count);
  if (nodes == nullptr)
    return E_BADMSG;
  if (swap)
    for (size_t i = 0; i < count; i++)
      swapWord(MinLen + 4 * i);
  return E_OK;
}

int32_t rpc_ccMsgGroupLeave::failedLeaseAge() const
{
  return int32At(0);
}

NodeAddr *rpc_ccMsgGroupLeave::nodesP(size_t *countP) const
{
  const GroupChange *gc = gcP();
  if (gc == nullptr || gc->nSame < 0 || gc->nChange < 0)
    return nullptr;
  uint64_t count = static_cast<uint64_t>(gc->nSame) + static_cast<uint64_t>(gc->nChange);
  if (!fits(MinLen, sizeof(NodeAddr), count))
    return nullptr;
  *countP = static_cast<size_t>(count);
  return reinterpret_cast<NodeAddr *>(msgDataP + MinLen);
}

Errno rpc_ccMsgExpelRequest::cnvmsg(const NodeChar *ncP)
{
  Errno err = checkMin(ncP, MinLen);
  if (err != E_OK)
    return err;
  if (swap)
    for (size_t off = 0; off < MinLen; off += 4)
      swapWord(off);
  size_t count;
  if (nodesP(&count) == nullptr)
    return E_BADMSG;
  if (swap)
    for (size_t i = 0; i < count; i++)
      swapWord(MinLen + 4 * i);
  return E_OK;
}

GroupId rpc_ccMsgExpelRequest::gid() const
{
  GroupId g;
  memcpy(&g, msgDataP, sizeof g);
  return g;
}

uint32_t rpc_ccMsgExpelRequest::seqNo() const
{
  return static_cast<uint32_t>(int32At(8));
}

uint32_t rpc_ccMsgExpelRequest::nNodes() const
{
  return static_cast<uint32_t>(int32At(12));
}

NodeAddr *rpc_ccMsgExpelRequest::nodesP(size_t *countP) const
{
  if (!fits(0, MinLen, 1) || !fits(MinLen, sizeof(NodeAddr), nNodes()))
    return nullptr;
  *countP = nNodes();
  return reinterpret_cast<NodeAddr *>(msgDataP + MinLen);
}

Errno rpc_ccMsgNodeChange::cnvmsg(const NodeChar *ncP)
{
  Errno err = checkMin(ncP, MinLen);
  if (err != E_OK)
    return err;
  if (swap)
    swapWord(0);
  size_t count;
  NodeChangeInfo *nodes = nodesP(&count);
  if (nodes == nullptr)
    return E_BADMSG;
  if (swap)
    for (size_t i = 0; i < count; i++)
      cnvNodeChangeInfo(&nodes[i]);
  return E_OK;
}

uint32_t rpc_ccMsgNodeChange::nNodes() const
{
  return static_cast<uint32_t>(int32At(0));
}

NodeChangeInfo *rpc_ccMsgNodeChange::nodesP(size_t *countP) const
{
  if (!fits(0, MinLen, 1) || !fits(MinLen, sizeof(NodeChangeInfo), nNodes()))
    return nullptr;
  *countP = nNodes();
  return reinterpret_cast<NodeChangeInfo *>(msgDataP + MinLen);
}

Errno rpc_ccMsgExpelPrintMsg::cnvmsg(const NodeChar *ncP)
{
  Errno err = checkMin(ncP, MinLen);
  if (err == E_OK && swap)
    swapWord(0);
  return err;
}

NodeAddr rpc_ccMsgExpelPrintMsg::requester() const
{
  return NodeAddr(int32At(0));
}

void setciNodeChangeInfo(NodeChangeInfo *p, const NodeChar *ncP)
{
  NodeAddr a(p->nodeAddr);
  setSenderClusterIndex(ncP, &a, 1);
  p->nodeAddr = static_cast<int32_t>(a.value());
}
