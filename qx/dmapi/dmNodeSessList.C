// Every node's session list (dmNodeSessList.h).
#include "qx/dmapi/dmNodeSessList.h"

#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/QxcMsgHeader.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/dmapi/shared/dmConvert.h"
#include "qx/dmapi/shared/dmRecords.h"
#include "qx/dmapi/dmService.h"
#include "qx/fs/GlobalFS.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/mbTables.h"

namespace {

MemoryPool &pool()
{
  return shSeg()->unpinnedMallocPool;
}

uint32_t myNode()
{
  ClusterConfiguration *ccP = shSeg()->clusterCfg.get();
  return ccP != nullptr ? ccP->myAddr.value() : 0xFFFFFFFFu;
}

dmCachedSessionTokens *tokensOf(const dmSessionLocatorAndInfo &e)
{
  const uint32_t w = dmTokensRef(e);
  return w == 0 ? nullptr : static_cast<dmCachedSessionTokens *>(sxPtr(w));
}

// The session list's pieces, read and changed under the session mutex.
class SessList
{
 public:
  explicit SessList(GlobalFS *gP) : g(*gP) {}

  dmSessionLocatorAndInfo *at(int i) { return g.dmSessList.get() + i; }

  int find(uint64_t sid)
  {
    for (int i = 0; i < g.dmNumSess; i++)
      if (at(i)->sid.get() == sid)
        return i;
    return -1;
  }

  // Room for `more` entries beyond those in use.
  Errno reserve(int more)
  {
    if (g.dmNumAllocated >= more + g.dmNumSess)
      return E_OK;
    const int cap = g.dmNumAllocated + (more / 5 + 1) * 5;
    Errno err = E_OK;
    auto *newP = static_cast<dmSessionLocatorAndInfo *>(
      pool().shAlloc(static_cast<int>(cap * sizeof(dmSessionLocatorAndInfo)), mdLong, muGeneral, &err,
                     "dmUpdateRegForMountList dmSessionLocatorAndInfo"));
    if (newP == nullptr)
      return E_NOMEM;
    memset(newP, 0, cap * sizeof(dmSessionLocatorAndInfo));
    if (g.dmNumSess > 0)
      memcpy(newP, g.dmSessList.get(), g.dmNumSess * sizeof(dmSessionLocatorAndInfo));
    if (g.dmSessList.get() != nullptr)
      pool().shFree(g.dmSessList.get(), muGeneral);
    g.dmSessList = newP;
    g.dmNumAllocated = cap;
    return E_OK;
  }

  // Puts `e` at index i, its record (if any) told the index.
  void place(int i, const dmSessionLocatorAndInfo &e)
  {
    *at(i) = e;
    if (dmCachedSessionTokens *tP = tokensOf(e))
      tP->sessIndex = i;
  }

  // A record for a session of another node, linked into the node's list;
  // null when memory runs out.
  dmCachedSessionTokens *newTokens(int index)
  {
    if (g.dmCachedTokensList.get() == nullptr)
    {
      Errno err = E_OK;
      auto *lP = static_cast<dmCachedSessionTokensList *>(
        pool().shAlloc(sizeof(dmCachedSessionTokensList), mdLong, muGeneral, &err, "dmCachedSessionTokensList"));
      if (lP == nullptr)
        return nullptr;
      memset(lP, 0, sizeof *lP);
      g.dmCachedTokensList = lP;
    }
    Errno err = E_OK;
    auto *tP = static_cast<dmCachedSessionTokens *>(
      pool().shAlloc(sizeof(dmCachedSessionTokens), mdLong, muGeneral, &err, "dmCachedSessionTokens"));
    if (tP == nullptr)
      return nullptr;
    memset(tP, 0, sizeof *tP);
    tP->sessIndex = index;
    dmCachedSessionTokensList *lP = g.dmCachedTokensList.get();
    tP->prev = lP->recordTail.get();
    if (lP->recordTail.get() != nullptr)
      lP->recordTail.get()->next = tP;
    else
      lP->recordHead = tP;
    lP->recordTail = tP;
    lP->numRecords++;
    return tP;
  }

  void dropTokens(dmCachedSessionTokens *tP)
  {
    dmCachedSessionTokensList *lP = g.dmCachedTokensList.get();
    if (tP == nullptr || lP == nullptr)
      return;
    if (tP->prev.get() != nullptr)
      tP->prev.get()->next = tP->next.get();
    else
      lP->recordHead = tP->next.get();
    if (tP->next.get() != nullptr)
      tP->next.get()->prev = tP->prev.get();
    else
      lP->recordTail = tP->prev.get();
    lP->numRecords--;
    pool().shFree(tP, muGeneral);
  }

  // The given entry with this node's reference: none for a session of this
  // node, else a new record at `index`.  12 when none can be had.
  Errno withOwnRef(dmSessionLocatorAndInfo &e, int index)
  {
    dmSetTokensRef(e, 0);
    if (e.node == myNode())
      return E_OK;
    dmCachedSessionTokens *tP = newTokens(index);
    if (tP == nullptr)
      return E_NOMEM;
    dmSetTokensRef(e, sxForm(tP));
    return E_OK;
  }

  Errno apply(uint32_t isSet, dmSessionLocatorAndInfo e, uint32_t removeSess);

 private:
  GlobalFS &g;
};

void clearWaitFlag()
{
  int32_t expected = 1;
  const bool swapped = __atomic_compare_exchange_n(&shSeg()->dmWaitFlag, &expected, 0, false, __ATOMIC_ACQ_REL,
                                                   __ATOMIC_ACQUIRE);
  LOGASSERT(swapped || expected == 0);
}

Errno SessList::apply(uint32_t isSet, dmSessionLocatorAndInfo e, uint32_t removeSess)
{
  const int i = find(e.sid.get());
  int &nReg = g.dmNumSessRegForMount;
  int &n = g.dmNumSess;
  if (i >= 0 && removeSess == 0)
  {
    dmSessionLocatorAndInfo &found = *at(i);
    found.node = e.node;
    found.cleanupTicks = e.cleanupTicks;
    memcpy(found.info, e.info, sizeof found.info);
    memset(found.infoEnd, 0, sizeof found.infoEnd);
    if (tokensOf(found) == nullptr && e.node != myNode())
    {
      dmCachedSessionTokens *tP = newTokens(i);
      if (tP == nullptr)
        return E_NOMEM;
      dmSetTokensRef(found, sxForm(tP));
    }
    if (isSet != 0 && i >= nReg)
    {
      const dmSessionLocatorAndInfo moved = found;
      place(i, *at(nReg));
      place(nReg, moved);
      nReg++;
      clearWaitFlag();
    }
    else if (isSet == 0 && i < nReg)
    {
      const dmSessionLocatorAndInfo moved = found;
      place(i, *at(nReg - 1));
      place(nReg - 1, moved);
      nReg--;
    }
    return E_OK;
  }
  if (i >= 0)
  {
    dropTokens(tokensOf(*at(i)));
    if (i < nReg)
    {
      place(i, *at(nReg - 1));
      place(nReg - 1, *at(n - 1));
      nReg--;
    }
    else
      place(i, *at(n - 1));
    memset(at(n - 1), 0, sizeof(dmSessionLocatorAndInfo));
    n--;
    return E_OK;
  }
  if (removeSess != 0)
    return E_OK;
  if (isSet == 0)
  {
    Errno err = withOwnRef(e, n);
    if (err == E_OK)
      place(n++, e);
    return err;
  }
  Errno err = withOwnRef(e, nReg);
  if (err != E_OK)
    return err;
  place(n, *at(nReg));
  place(nReg, e);
  nReg++;
  n++;
  clearWaitFlag();
  return E_OK;
}

void HandleMBdmGetSessLocAndInfo(MailboxHeader *mbP)
{
  auto *p = reinterpret_cast<MBdmGetSessLocAndInfoParm *>(mbP);
  p->result = PVXdmGetSessLocAndInfo(p->sid.get(), &p->locAndInfo);
}

}  // namespace

Errno dmUpdateRegForMountList(GlobalFS *gP, uint32_t isSet, int num, const dmSessionLocatorAndInfo *entries,
                              uint32_t removeSess)
{
  if (num <= 0)
    return E_OK;
  TRACE_X(TRACE_dmapi, 4, 0x1E0E0102,
          "dmUpdateRegForMountList: isSet= %s, num = %d, removeSess = %s, FSP->dmNumAllocated= %d, "
          "FSP->dmNumSess = %d FSP->dmNumSessRegForMount = %d\n",
          isSet != 0 ? "true" : "false", num, removeSess != 0 ? "true" : "false", gP->dmNumAllocated,
          gP->dmNumSess, gP->dmNumSessRegForMount);
  gP->dmSessionMutex.acquire();
  SessList list(gP);
  Errno err = removeSess == 0 ? list.reserve(num) : E_OK;
  for (int k = 0; err == E_OK && k < num && (removeSess == 0 || gP->dmNumSess > 0); k++)
    err = list.apply(isSet, entries[k], removeSess);
  gP->dmSessionMutex.release();
  return err;
}

Errno SendNewMountDisp(int numRegistered, int num, const dmSessionLocatorAndInfo *entries, uint32_t removeSess)
{
  ClusterConfiguration *ccP = shSeg()->clusterCfg.get();
  if (ccP == nullptr)
    return E_NOTREADY;
  auto *dests = static_cast<NodeAddr *>(malloc(MAX_NODES * sizeof(NodeAddr)));
  auto *replies = static_cast<QxcReply *>(calloc(MAX_NODES, sizeof(QxcReply)));
  Errno err = E_NOMEM;
  if (dests != nullptr && replies != nullptr)
  {
    int n = 0;
    ccP->getLocalBcastDests(dests, &n, true);
    TRACE_X(TRACE_dmapi, 3, 0x1E0E0103, "SendNewMountDisp: numRegistered %d num %d dests %d removeSess %s",
            numRegistered, num, n, removeSess != 0 ? "true" : "false");
    const int32_t reg = numRegistered;
    const int32_t count = num;
    const uint32_t remove = removeSess != 0 ? 1 : 0;
    (void)qxcSendVa(ccP, QXC_SVC(DmService, DmVersion), dmMsgBcastMountDisp, n, dests, replies, nullptr,
                    static_cast<int>(sizeof reg), &reg, static_cast<int>(sizeof count), &count,
                    static_cast<int>(num * sizeof(dmSessionLocatorAndInfo)), entries,
                    static_cast<int>(sizeof remove), &remove, QXC_PL_END);
    qxcFreeReplyData(n, replies);
    err = E_OK;
  }
  free(dests);
  free(replies);
  return err;
}

Errno dmHandleBcastMountDisp(RpcContext *rctxP, char *dataP)
{
  ClusterConfiguration *ccP = shSeg()->clusterCfg.get();
  GlobalFS *gP = gblFS();
  if (ccP == nullptr || gP == nullptr)
    return E_NOTREADY;
  // Only the session manager keeps the lists: a change from another node
  // is refused.
  if (rctxP->sender.addr != ccP->cfgMgrAddr && rctxP->sender.addr != ccP->myAddr)
    return E_INVAL;
  const bool swap = rctxP->ncP != nullptr && rctxP->ncP->otherByteOrder != 0;
  const uint32_t len = rctxP->msgP->msg_len;
  int32_t numRegistered, num;
  memcpy(&numRegistered, dataP, 4);
  memcpy(&num, dataP + 4, 4);
  if (swap)
  {
    dmConvert32(numRegistered);
    dmConvert32(num);
  }
  const uint32_t room = (len - 12) / sizeof(dmSessionLocatorAndInfo);
  if (num < 0 || static_cast<uint32_t>(num) > room || numRegistered < 0 || numRegistered > num ||
      len - 12 != static_cast<uint32_t>(num) * sizeof(dmSessionLocatorAndInfo))
    return E_INVAL;
  uint32_t remove;
  memcpy(&remove, dataP + 8 + num * sizeof(dmSessionLocatorAndInfo), 4);
  TRACE_X(TRACE_dmapi, 3, 0x1E0E0104, "dmHandleBcastMountDisp: msgLen %u numRegistered %d num %d", len,
          numRegistered, num);
  auto *copyP = num > 0 ? static_cast<dmSessionLocatorAndInfo *>(calloc(num, sizeof(dmSessionLocatorAndInfo)))
                        : nullptr;
  if (num > 0 && copyP == nullptr)
    logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, E_NOMEM, 0, 0);
  for (int k = 0; k < num; k++)
  {
    dmSessionLocatorAndInfo &e = copyP[k];
    memcpy(&e, dataP + 8 + k * sizeof e, sizeof e);
    if (swap)
      dmConvert(e);
    NodeAddr a(static_cast<int32_t>(e.node));
    if (!a.isReserved() && rctxP->ncP != nullptr && rctxP->ncP->clusterIdx >= 0)
      e.node = (a.getNodePart() | static_cast<uint32_t>(rctxP->ncP->clusterIdx) << 24);
    memset(e.infoEnd, 0, sizeof e.infoEnd);
    memset(e.local, 0, sizeof e.local);
  }
  if (swap)
    remove = remove != 0 ? 1 : 0;
  const uint32_t removeSess = remove != 0 ? 1 : 0;
  Errno err = dmUpdateRegForMountList(gP, 1, numRegistered, copyP, removeSess);
  if (err == E_OK)
    err = dmUpdateRegForMountList(gP, 0, num - numRegistered, copyP + numRegistered, removeSess);
  if (err != E_OK)
    logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, err, 0, 0);
  free(copyP);
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END, nullptr);
  return E_OK;
}

Errno PVXdmGetSessLocAndInfo(uint64_t sid, dmSessionLocatorAndInfo *outP)
{
  GlobalFS *gP = gblFS();
  if (gP == nullptr)
    return E_NOTREADY;
  gP->dmSessionMutex.acquire();
  SessList list(gP);
  const int i = gP->dmSessList.get() != nullptr ? list.find(sid) : -1;
  if (i >= 0 && outP != nullptr)
    *outP = *list.at(i);
  gP->dmSessionMutex.release();
  return i >= 0 ? E_OK : E_INVAL;
}

void dmRegisterNodeSessListRequests()
{
  dmRequestHooks[kDmGetSessLocAndInfo] = HandleMBdmGetSessLocAndInfo;
}
