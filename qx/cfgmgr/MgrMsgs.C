// The views and converters of the manager messages (see MgrMsgs.h).
#include "qx/cfgmgr/MgrMsgs.h"

#include <string.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/qxcomm/RpcContext.h"

namespace {

bool swapped(const NodeChar *ncP)
{
  return ncP != nullptr && ncP->otherByteOrder != 0;
}

}  // namespace

void swap32At(char *p)
{
  uint32_t w;
  memcpy(&w, p, sizeof w);
  w = ByteSwap32(w);
  memcpy(p, &w, sizeof w);
}

void swap64At(char *p)
{
  uint64_t w;
  memcpy(&w, p, sizeof w);
  w = ByteSwap64(w);
  memcpy(p, &w, sizeof w);
}

void cnvSgNewHomeStats(char *p)
{
  swap64At(p + offsetof(SgNewHomeStats, tmSpace));
  swap64At(p + offsetof(SgNewHomeStats, freeSpace));
  swap32At(p + offsetof(SgNewHomeStats, tmRequests));
  swap32At(p + offsetof(SgNewHomeStats, cpuUsage));
  swap32At(p + offsetof(SgNewHomeStats, totalTmRequests));
}

void cnvnewHomeStats(char *p)
{
  swap64At(p + offsetof(newHomeStats, freeSpace));
  swap32At(p + offsetof(newHomeStats, pctFreeSpace));
  swap32At(p + offsetof(newHomeStats, cpuUsage));
  swap32At(p + offsetof(newHomeStats, totalTmRequests));
  swap32At(p + offsetof(newHomeStats, grade));
  swap64At(p + offsetof(newHomeStats, totalTmSpace));
}

void cnvdmDisp(char *p)
{
  for (int i = 0; i < DM_DISP_EVENTS; i++)
  {
    char *e = p + i * sizeof(dmDispEntry);
    swap64At(e + offsetof(dmDispEntry, sessionId));
    swap32At(e + offsetof(dmDispEntry, owner));
  }
}

void cnvdmRecoverySessInfo(char *p)
{
  swap64At(p + offsetof(dmRecoverySessInfo, sid));
  uint32_t reg;
  memcpy(&reg, p + offsetof(dmRecoverySessInfo, regForMount), sizeof reg);
  reg = reg != 0 ? 1 : 0;
  memcpy(p + offsetof(dmRecoverySessInfo, regForMount), &reg, sizeof reg);
  swap32At(p + offsetof(dmRecoverySessInfo, cleanupTicks));
  swap32At(p + offsetof(dmRecoverySessInfo, state));
}

NodeAddr setciNodeAddr(NodeAddr a, const NodeChar *ncP)
{
  if (ncP == nullptr || ncP->clusterIdx < 0 || a.isReserved())
    return a;
  return NodeAddr(static_cast<int32_t>(a.getNodePart() | static_cast<uint32_t>(ncP->clusterIdx) << 24));
}

void setcidmDisp(char *p, const NodeChar *ncP)
{
  for (int i = 0; i < DM_DISP_EVENTS; i++)
  {
    char *o = p + i * sizeof(dmDispEntry) + offsetof(dmDispEntry, owner);
    uint32_t w;
    memcpy(&w, o, sizeof w);
    w = setciNodeAddr(NodeAddr(static_cast<int32_t>(w)), ncP).value();
    memcpy(o, &w, sizeof w);
  }
}

// ---- The base view

bool CCMgrMsgView::textAt(size_t offset) const
{
  return msgDataP != nullptr && offset < msgLen && memchr(msgDataP + offset, '\0', msgLen - offset) != nullptr;
}

uint32_t CCMgrMsgView::word(size_t offset) const
{
  uint32_t w;
  memcpy(&w, msgDataP + offset, sizeof w);
  return w;
}

void CCMgrMsgView::setWord(size_t offset, uint32_t v)
{
  memcpy(msgDataP + offset, &v, sizeof v);
}

void CCMgrMsgView::swapWord(size_t offset)
{
  swap32At(msgDataP + offset);
}

void CCMgrMsgView::normaliseBool(size_t offset)
{
  setWord(offset, word(offset) != 0 ? 1 : 0);
}

// ---- The messages

Errno rpc_ccMsgQuerySGMgr::cnvmsg(const NodeChar *ncP)
{
  if (!reaches(MinLen) || !textAt(4))
    return E_BADMSG;
  if (swapped(ncP))
    normaliseBool(0);
  return E_OK;
}

Errno rpc_ccReplyQuerySGMgr::cnvmsg(const NodeChar *ncP)
{
  if (!reaches(MinLen))
    return E_BADMSG;
  if (swapped(ncP))
  {
    swapWord(0);
    swapWord(4);
  }
  return E_OK;
}

Errno rpc_ccMsgResignSGMgr::cnvmsg(const NodeChar *ncP)
{
  if (!reaches(MinLen) || !textAt(8))
    return E_BADMSG;
  if (swapped(ncP))
  {
    normaliseBool(0);
    swapWord(4);
  }
  return E_OK;
}

Errno rpc_ccMsgNoMgr::cnvmsg(const NodeChar *ncP)
{
  if (!reaches(MinLen) || !textAt(12))
    return E_BADMSG;
  if (swapped(ncP))
  {
    normaliseBool(0);
    swapWord(4);
    swapWord(8);
  }
  return E_OK;
}

Errno rpc_ccMsgSGMgrRecovered::cnvmsg(const NodeChar *)
{
  return reaches(MinLen) && textAt(0) ? E_OK : E_BADMSG;
}

Errno rpc_ccMsgUpdateSgId::cnvmsg(const NodeChar *)
{
  return reaches(MinLen) && textAt(sizeof(DiskUID)) ? E_OK : E_BADMSG;
}

DiskUID rpc_ccMsgUpdateSgId::id() const
{
  DiskUID id;
  memcpy(&id, msgDataP, sizeof id);
  return id;
}

Errno rpc_ccReplySGMgrRecovered::cnvmsg(const NodeChar *ncP)
{
  if (!reaches(MinLen))
    return E_BADMSG;
  if (swapped(ncP))
    cnvdmDisp(msgDataP);
  setcidmDisp(msgDataP, ncP);
  return E_OK;
}

Errno rpc_ccMsgNewHomeForSg::cnvmsg(const NodeChar *ncP)
{
  if (!reaches(MinLen))
    return E_BADMSG;
  if (swapped(ncP))
    cnvSgNewHomeStats(msgDataP);
  return E_OK;
}

SgNewHomeStats rpc_ccMsgNewHomeForSg::stats() const
{
  SgNewHomeStats s;
  memcpy(&s, msgDataP, sizeof s);
  return s;
}

Errno rpc_ccMsgNewHomeLocate::cnvmsg(const NodeChar *ncP)
{
  if (!reaches(MinLen))
    return E_BADMSG;
  if (swapped(ncP))
    swapWord(0);
  return E_OK;
}

Errno rpc_ccMsgUpdateSgStats::cnvmsg(const NodeChar *ncP)
{
  if (!reaches(MinLen))
    return E_BADMSG;
  if (swapped(ncP))
  {
    swapWord(0);
    cnvSgNewHomeStats(msgDataP + offsetof(CCUpdateSgStatsLayout, sgStats));
    cnvnewHomeStats(msgDataP + offsetof(CCUpdateSgStatsLayout, nodeStats));
  }
  return E_OK;
}

SgNewHomeStats rpc_ccMsgUpdateSgStats::sgStats() const
{
  SgNewHomeStats s;
  memcpy(&s, msgDataP + offsetof(CCUpdateSgStatsLayout, sgStats), sizeof s);
  return s;
}

newHomeStats rpc_ccMsgUpdateSgStats::nodeStats() const
{
  newHomeStats s;
  memcpy(&s, msgDataP + offsetof(CCUpdateSgStatsLayout, nodeStats), sizeof s);
  return s;
}

// ---- The takeover answer

Errno rpc_ccReplyTakeoverQuery::cnvmsg(const NodeChar *ncP)
{
  if (!reaches(MinLen))
    return E_BADMSG;
  if (swapped(ncP))
    swapWord(0);
  return count() >= 0 ? E_OK : E_BADMSG;
}

size_t rpc_ccReplyTakeoverSgEntry::mgrOffset() const
{
  return strlen(msgDataP) + 1 + sizeof(DiskUID);
}

Errno rpc_ccReplyTakeoverSgEntry::cnvmsg(const NodeChar *ncP)
{
  if (!reaches(MinLen) || !textAt(0))
    return E_BADMSG;
  size_t offset = mgrOffset();
  if (msgLen < offset || msgLen - offset < sizeof(NodeAddr) || msgLen - offset - sizeof(NodeAddr) < sizeof(int32_t))
    return E_BADMSG;
  if (swapped(ncP))
  {
    swapWord(offset);
    swapWord(offset + sizeof(NodeAddr));
  }
  return E_OK;
}

DiskUID rpc_ccReplyTakeoverSgEntry::id() const
{
  DiskUID id;
  memcpy(&id, msgDataP + strlen(msgDataP) + 1, sizeof id);
  return id;
}

Errno rpc_ccReplyTakeoverDmDisp::cnvmsg(const NodeChar *ncP)
{
  if (!reaches(MinLen))
    return E_BADMSG;
  if (swapped(ncP))
    normaliseBool(0);
  else
    setWord(0, word(0) != 0 ? 1 : 0);
  if (!hasTable())
    return E_OK;
  if (msgLen < sizeof(CCTakeoverDmDispLayout))
    return E_BADMSG;
  char *tableP = msgDataP + offsetof(CCTakeoverDmDispLayout, table);
  if (swapped(ncP))
    cnvdmDisp(tableP);
  setcidmDisp(tableP, ncP);
  return E_OK;
}

Errno rpc_ccReplyTakeoverDmSessions::cnvmsg(const NodeChar *ncP)
{
  if (!reaches(MinLen))
    return E_BADMSG;
  if (swapped(ncP))
    swapWord(0);
  int32_t n = numSessions();
  const size_t head = sizeof(CCTakeoverDmSessionsHead);
  if (n < 0 || (msgLen - head) / sizeof(dmRecoverySessInfo) < static_cast<size_t>(n))
    return E_BADMSG;
  if (swapped(ncP))
    for (int32_t i = 0; i < n; i++)
      cnvdmRecoverySessInfo(msgDataP + head + static_cast<size_t>(i) * sizeof(dmRecoverySessInfo));
  return E_OK;
}
