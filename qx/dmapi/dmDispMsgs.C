// File system dispositions between daemons (dmDispMsgs.h).
#include "qx/dmapi/dmDispMsgs.h"

#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/SGInfo.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/qxcomm/QxcMsgHeader.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/dmapi/shared/dmConvert.h"
#include "qx/dmapi/dmDisp.h"
#include "qx/dmapi/dmMountinfo.h"
#include "qx/dmapi/dmService.h"
#include "qx/dmapi/dmSessionMgr.h"
#include "qx/dmapi/dmSessionsAtNode.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

const Errno E_NOT_MOUNTED = 9;
const Errno E_NO_SUCH_FS_HERE = 19;  // no stripe group here has the id

TriggerPoint dispPushLost("dmDispPushLost", "A mounting node refuses the next push of a disposition table");

// One entry of dm_getall_disp: next offset, a zero word, the handle's
// offset and length, the event set, the file system handle.
struct DispInfoEntry
{
  uint32_t next;
  uint32_t zero;
  uint32_t handleOffset;
  uint32_t handleLength;
  uint32_t events;
  DiskUID fsId;
  uint32_t inodeWords[2];
  uint32_t generation;
};
static_assert(sizeof(DispInfoEntry) == 40 && offsetof(DispInfoEntry, fsId) == 20);

// Type 20's request and the fixed part of its reply.
struct MountinfoRequest
{
  DiskUID fsId;
  dmWord64 bufLen;
};
static_assert(sizeof(MountinfoRequest) == 16);
struct MountinfoReply
{
  dmWord64 neededLen;
  int32_t numMountNodes;
};
static_assert(sizeof(MountinfoReply) == 12);

bool dispSwapped(const RpcContext *rctxP)
{
  return rctxP->ncP != nullptr && rctxP->ncP->otherByteOrder != 0;
}

uint64_t dispWord64(const char *p, bool swap)
{
  dmWord64 w;
  memcpy(&w, p, sizeof w);
  if (swap)
    dmConvert(w);
  return w.get();
}

uint32_t dispWord32(const char *p, bool swap)
{
  uint32_t v;
  memcpy(&v, p, sizeof v);
  if (swap)
    dmConvert32(v);
  return v;
}

bool hasManager(NodeAddr mgr)
{
  return mgr != NONE_APPOINTED && mgr != MGR_UNKNOWN;
}

// A received table in this node's byte order, its owners with this node's
// index of the sender's cluster.
void takeTable(RpcContext *rctxP, char *dataP, dmDisp *outP)
{
  if (dispSwapped(rctxP))
    cnvdmDisp(dataP);
  if (rctxP->ncP != nullptr)
    setcidmDisp(dataP, rctxP->ncP);
  memcpy(outP, dataP, sizeof *outP);
}

// The sender is the local cluster's cluster manager, the only node that
// changes the authoritative tables.
bool fromSessionMgr(const RpcContext *rctxP)
{
  ClusterConfiguration *ccP = myClusterCfg();
  return ccP != nullptr && rctxP->sender.addr == ccP->cfgMgrAddr;
}

// Whether the file system is mounted anywhere, asked of its manager
// without a buffer: 9 without a manager, 233 when it failed meanwhile, its
// refusal otherwise.
Errno askMountinfo(ClusterConfiguration *ccP, const dmSGInfo &info)
{
  if (!hasManager(info.sgmgr))
    return E_NOT_MOUNTED;
  MountinfoRequest req = {info.fsId, {}};
  NodeAddr mgr = info.sgmgr;
  QxcReply r;
  r.clear();
  (void)qxcSendVa(ccP, QXC_SVC(DmService, DmVersion), sgmMsgDmGetMountinfo, 1, &mgr, &r, nullptr,
                  static_cast<int>(sizeof req), &req, QXC_PL_END);
  Errno err = r.status == QxcReply::success       ? E_OK
              : r.status == QxcReply::node_failed ? E_SGMGR_FAILED
                                                  : (r.err != E_OK ? r.err : E_NOT_MOUNTED);
  if (err == E_OK && (r.reply_data == nullptr || r.reply_len < static_cast<int>(sizeof(MountinfoReply))))
    err = E_INVAL;
  qxcFreeReplyData(1, &r);
  return err;
}

void fillSnapshot(const SGInfo *sgiP, dmSGInfo *outP)
{
  dmDispInit(&outP->disp);
  if (sgiP->dispP != nullptr)
    dmDispCopy(&outP->disp, sgiP->dispP);
  outP->sgmgr = sgiP->sgMgr;
  outP->fsId = sgiP->id;
  outP->fsName = sgiP->name;
}

}  // namespace

void dmUpdateDispToSend(const SGInfo *sgiP, dmSGInfoChain *chainP)
{
  if (!hasManager(sgiP->sgMgr))
    return;
  chainP->emplace_back();
  fillSnapshot(sgiP, &chainP->back());
}

void dmSendAllDisp(ClusterConfiguration *ccP, const dmSGInfoChain &chain)
{
  for (const dmSGInfo &info : chain)
  {
    TRACE_X(TRACE_dmapi, 3, 0x1E0E0101, "dmDispChanged: table of %s to manager 0x%08X", info.fsName.c_str(),
            info.sgmgr.value());
    NodeAddr mgr = info.sgmgr;
    QxcReply r;
    r.clear();
    (void)qxcSendVa(ccP, QXC_SVC(DmService, DmVersion), sgmMsgDmSetDisp, 1, &mgr, &r, nullptr,
                    static_cast<int>(sizeof info.disp), &info.disp, static_cast<int>(info.fsName.size() + 1),
                    info.fsName.c_str(), QXC_PL_END);
    qxcFreeReplyData(1, &r);
  }
}

void dmDispForEverySG(ClusterConfiguration *ccP, uint64_t sid, bool remove, NodeAddr node, dmSGInfoChain *chainP)
{
  for (SGInfo *p = ccP->sgiListP; p != nullptr; p = p->next)
  {
    if (p->dispP == nullptr)
      continue;
    p->sgiHold++;
    p->acquireAccessM();
    const bool changed = remove ? dmDispRemoveSession(p->dispP, sid) : dmDispChangeNode(p->dispP, sid, node);
    if (changed)
      dmUpdateDispToSend(p, chainP);
    p->releseAccessM();
    p->sgiHold--;
  }
}

Errno dmHandleSetDisp(RpcContext *rctxP, ClusterConfiguration *ccP, const char *dataP)
{
  const bool swap = dispSwapped(rctxP);
  const uint64_t sid = dispWord64(dataP, swap);
  DiskUID fsId;
  memcpy(&fsId, dataP + 8, sizeof fsId);
  const uint32_t events = dispWord32(dataP + 16, swap);
  uint32_t node = 0;
  dmLockSessionMgr(ccP);
  const dmSessionsAtNode *regP = dmSessMgrRegistry();
  Errno err = regP == nullptr || !ccP->isCfgMgr() ? E_INVAL : regP->GetNodeAddr(sid, &node);
  ccP->cfgMutex.release();
  if (err != E_OK)
    return err;

  SGInfo *sgiP = nullptr;
  if (ccP->acquireSGInfo(nullptr, &fsId, false, &sgiP) != E_OK)
    return E_NOT_MOUNTED;
  dmSGInfo info;
  fillSnapshot(sgiP, &info);
  ccP->releaseSGInfo(sgiP);
  err = askMountinfo(ccP, info);
  if (err != E_OK)
    return err == E_NOT_DMAPI_FS ? E_NOT_DMAPI_FS : E_NOT_MOUNTED;

  if (ccP->acquireSGInfo(nullptr, &fsId, false, &sgiP) != E_OK)
    return E_NOT_MOUNTED;
  dmSGInfoChain chain;
  if (sgiP->dispP != nullptr)
  {
    dmDispUpdate(sgiP->dispP, sid, NodeAddr(static_cast<int32_t>(node)), events);
    dmUpdateDispToSend(sgiP, &chain);
  }
  ccP->releaseSGInfo(sgiP);
  dmSessMgrSendMutex().acquire();
  dmSendAllDisp(ccP, chain);
  dmSessMgrSendMutex().release();
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END, nullptr);
  return E_OK;
}

Errno dmHandleGetAllDisp(RpcContext *rctxP, ClusterConfiguration *ccP, const char *dataP)
{
  const bool swap = dispSwapped(rctxP);
  const uint64_t sid = dispWord64(dataP, swap);
  const uint64_t bufLen = dispWord64(dataP + 8, swap);
  dmLockSessionMgr(ccP);
  if (!ccP->isCfgMgr())
  {
    ccP->cfgMutex.release();
    return E_INVAL;
  }
  uint64_t total = 0;
  for (const SGInfo *p = ccP->sgiListP; p != nullptr; p = p->next)
    total += sizeof(DispInfoEntry);
  // Only what the caller can take is built: a peer's length is not an
  // allocation size.
  DispInfoEntry *entriesP = nullptr;
  if (total > 0 && total <= bufLen)
  {
    entriesP = static_cast<DispInfoEntry *>(calloc(total / sizeof(DispInfoEntry), sizeof(DispInfoEntry)));
    if (entriesP == nullptr)
    {
      ccP->cfgMutex.release();
      return E_NOMEM;
    }
    size_t i = 0;
    for (SGInfo *p = ccP->sgiListP; p != nullptr; p = p->next, i++)
    {
      DispInfoEntry &e = entriesP[i];
      e.next = p->next != nullptr ? sizeof e : 0;
      e.handleOffset = offsetof(DispInfoEntry, fsId);
      e.handleLength = sizeof e - offsetof(DispInfoEntry, fsId);
      p->sgiHold++;
      p->acquireAccessM();
      e.events = p->dispP != nullptr ? dmDispEventsOf(p->dispP, sid) : 0;
      p->releseAccessM();
      p->sgiHold--;
      e.fsId = p->id;
      e.generation = 0xFFFFFFFF;
    }
  }
  ccP->cfgMutex.release();
  dmWord64 needed;
  needed.set(total);
  qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof needed), &needed,
                 entriesP != nullptr ? static_cast<int>(total) : 0, entriesP, QXC_PL_END, nullptr);
  free(entriesP);
  return E_OK;
}

Errno dmHandleSgmgrSetDisp(RpcContext *rctxP, char *dataP)
{
  const uint32_t len = rctxP->msgP->msg_len;
  const char *nameP = dataP + sizeof(dmDisp);
  if (memchr(nameP, '\0', len - sizeof(dmDisp)) == nullptr || !fromSessionMgr(rctxP))
    return E_INVAL;
  dmDisp table;
  takeTable(rctxP, dataP, &table);
  StripeGroup *sgP = nullptr;
  Errno err = StripeGroupCfg::useStripeGroupByName(&sgP, nameP, 0, nullptr, -1);
  if (err == E_NOENT || err == 19)
    return E_NOT_MANAGER;
  if (err != E_OK)
    return err;
  SGMgrData *mgrP = SGMgrData::of(sgP);
  err = mgrP->sgm_rpc_mh_check(rctxP->sender, 0);
  if (err == E_OK)
    (void)dmUpdateSgmgrDisp(mgrP, &table);
  sgP->EndUse();
  if (err != E_OK)
    return err;
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END, nullptr);
  return E_OK;
}

namespace {

// A push for a file system no stripe group here has the id of: one whose
// join to the sender is under way takes it, as its id is not known yet
// (held until it is, or at once when it became known meanwhile).  False
// when no join waits for it.
bool takeEarlyPush(NodeAddr sender, const DiskUID &fsId, const dmDisp &table)
{
  bool taken = false;
  SGTableMutex().acquire();
  for (StripeGroup *sgP : StripeGroupCfg::stripeGroupP)
  {
    if (sgP == nullptr)
      continue;
    SGMgrData *mgrP = SGMgrData::of(sgP);
    if (mgrP == nullptr)
      continue;
    mgrP->dispMutex.acquire();
    if (mgrP->dmJoinInFlight != 0 && mgrP->dmJoinMgr == sender)
    {
      const DiskUID id = sgP->sgUid;
      if (id.word[0] == fsId.word[0] && id.word[1] == fsId.word[1])
      {
        if (auto *mineP = static_cast<dmDisp *>(mgrP->dispTableLocked()))
        {
          dmDispCopy(mineP, &table);
          mgrP->dmDispChanges++;
          taken = true;
        }
      }
      else if (id.word[0] == 0 && id.word[1] == 0)
      {
        mgrP->holdEarlyDisp(fsId, &table);
        taken = true;
      }
    }
    mgrP->dispMutex.release();
  }
  SGTableMutex().release();
  return taken;
}

}  // namespace

Errno dmHandleMountSetDisp(RpcContext *rctxP, char *dataP)
{
  // A push that does not reach this node: the manager sees it fail.
  if (dispPushLost.goesOff())
    return E_NOTREADY;
  DiskUID fsId;
  memcpy(&fsId, dataP + sizeof(dmDisp), sizeof fsId);
  dmDisp table;
  takeTable(rctxP, dataP, &table);
  StripeGroup *sgP = nullptr;
  Errno err = StripeGroupCfg::useStripeGroup(&sgP, nullptr, &fsId, 0, 0, -1);
  if (err == E_NO_SUCH_FS_HERE && takeEarlyPush(rctxP->sender.addr, fsId, table))
  {
    qxcSendReplyVa(rctxP, nullptr, QXC_PL_END, nullptr);
    return E_OK;
  }
  if (err != E_OK)
    return err;
  SGMgrData *mgrP = SGMgrData::of(sgP);
  // The manager keeps the copy it sent; only the manager's tables are
  // taken.
  if (!mgrP->isSGMgr())
  {
    if (rctxP->sender.addr != mgrP->mgrAddr)
      err = E_INVAL;
    else
      err = dmSetDisp(mgrP, &table);
  }
  sgP->EndUse();
  if (err != E_OK)
    return err;
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END, nullptr);
  return E_OK;
}

Errno dmHandleSgmgrGetMountinfo(RpcContext *rctxP, char *dataP)
{
  MountinfoRequest req;
  memcpy(&req, dataP, sizeof req);
  if (dispSwapped(rctxP))
    dmConvert(req.bufLen);
  if (!fromSessionMgr(rctxP))
    return E_INVAL;
  StripeGroup *sgP = nullptr;
  Errno err = StripeGroupCfg::useStripeGroup(&sgP, nullptr, &req.fsId, 0, 0, -1);
  if (err == E_NOENT || err == 19)
    return E_NOT_MANAGER;
  if (err != E_OK)
    return err;
  SGMgrData *mgrP = SGMgrData::of(sgP);
  err = mgrP->sgm_rpc_mh_check(rctxP->sender, 0);
  int count = 0;
  if (err == E_OK && sgP->sgOpen == 0)
    err = E_NOT_MOUNTED;
  else if (err == E_OK && !sgP->dmapiIsEnabled())
    err = E_NOT_DMAPI_FS;
  else if (err == E_OK)
  {
    auto *dests = static_cast<NodeAddr *>(malloc(MAX_NODES * sizeof(NodeAddr)));
    err = dests == nullptr ? E_NOMEM : mgrP->getMountDests(dests, MAX_NODES, &count, true);
    free(dests);
    if (err == E_OK && count == 0)
      err = E_NOT_MOUNTED;
  }
  // The record only when the caller takes it; a peer's length is no
  // allocation size, and a record is far smaller than the largest.
  uint32_t len = 0;
  uint8_t *recP = nullptr;
  if (err == E_OK && req.bufLen.get() != 0)
  {
    dmBuildMountRecord(sgP, nullptr, 0, &len);
    if (len <= req.bufLen.get() && len <= DM_MOUNTINFO_MAX)
    {
      recP = static_cast<uint8_t *>(malloc(len));
      if (recP == nullptr)
        err = E_NOMEM;
      else
        dmBuildMountRecord(sgP, recP, len, &len);
    }
  }
  sgP->EndUse();
  if (err != E_OK)
    return err;
  MountinfoReply reply = {{}, count};
  reply.neededLen.set(len);
  qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof reply), &reply, recP != nullptr ? static_cast<int>(len) : 0,
                 recP, QXC_PL_END, nullptr);
  free(recP);
  return E_OK;
}

Errno dmSetDisp(SGMgrData *mgrP, const dmDisp *tableP)
{
  mgrP->dispMutex.acquire();
  auto *mineP = static_cast<dmDisp *>(mgrP->dispTableLocked());
  if (mineP == nullptr)
  {
    mgrP->dispMutex.release();
    return E_NOMEM;
  }
  dmDispCopy(mineP, tableP);
  mgrP->dmDispChanges++;
  mgrP->dispMutex.release();
  return E_OK;
}

Errno dmGetDispForEvent(SGMgrData *mgrP, int type, dmDispEntry *outP)
{
  if (type <= static_cast<int>(DM_EVENT_INVALID) || type >= static_cast<int>(DM_EVENT_MAX) || outP == nullptr)
    return E_INVAL;
  mgrP->dispMutex.acquire();
  const auto *mineP = static_cast<const dmDisp *>(mgrP->dmDispP);
  if (mineP != nullptr)
    *outP = mineP->entry[type];
  else
    *outP = dmDispEntry{0, NodeAddr(-1), 0};
  mgrP->dispMutex.release();
  return E_OK;
}

Errno dmUpdateSgmgrDisp(SGMgrData *mgrP, const dmDisp *tableP)
{
  auto *dests = static_cast<NodeAddr *>(malloc(MAX_NODES * sizeof(NodeAddr)));
  auto *replies = static_cast<QxcReply *>(calloc(MAX_NODES, sizeof(QxcReply)));
  if (dests == nullptr || replies == nullptr)
  {
    free(dests);
    free(replies);
    return E_NOMEM;
  }
  Errno err = mgrP->acquireMgrMutex();
  if (err == E_OK)
    err = dmSetDisp(mgrP, tableP);
  mgrP->releaseMgrMutex();
  int n = 0;
  if (err == E_OK && mgrP->getMountDests(dests, MAX_NODES, &n, false) == E_OK && n > 0)
  {
    StripeGroup *sgP = mgrP->sgP;
    TRACE_X(TRACE_dmapi, 3, 0x1E0E0102, "dmUpdateSgmgrDisp: %s to %d mounting nodes", sgP->getFullName(), n);
    (void)qxcSendVa(sgP->homeClusterP.get(), QXC_SVC(DmService, DmVersion), mountMsgDmSetDisp, n, dests, replies,
                    nullptr, static_cast<int>(sizeof *tableP), tableP, static_cast<int>(sizeof(DiskUID)),
                    &sgP->sgUid, QXC_PL_END);
    qxcFreeReplyData(n, replies);
  }
  free(dests);
  free(replies);
  // A node that is no longer the manager (or a panicked file system)
  // changes nothing.
  return err == E_NOMEM ? err : E_OK;
}

void dmDumpSgmgrDisp(SGMgrData *mgrP)
{
  mgrP->dispMutex.acquire();
  if (const auto *mineP = static_cast<const dmDisp *>(mgrP->dmDispP))
    dmDispDump(mineP);
  mgrP->dispMutex.release();
}

Errno dmSetDispAtMgr(ClusterConfiguration *ccP, uint64_t sid, const DiskUID &fsId, uint32_t events)
{
  struct __attribute__((packed))
  {
    dmWord64 sid;
    DiskUID fsId;
    uint32_t events;
  } rec = {{}, fsId, events};
  static_assert(sizeof rec == 20);
  rec.sid.set(sid);
  QxcReply r;
  Errno err = dmToSessionMgr(ccP, ccMsgDmSetDisp, &r, static_cast<int>(sizeof rec), &rec);
  if (err == E_OK)
    qxcFreeReplyData(1, &r);
  return err;
}

Errno dmGetAllDispAtMgr(ClusterConfiguration *ccP, uint64_t sid, char *buf, uint64_t buflen, uint64_t *rlenP)
{
  struct __attribute__((packed))
  {
    dmWord64 sid;
    dmWord64 bufLen;
  } rec = {};
  rec.sid.set(sid);
  rec.bufLen.set(buflen);
  QxcReply r;
  Errno err = dmToSessionMgr(ccP, ccMsgDmGetAllDisp, &r, static_cast<int>(sizeof rec), &rec);
  if (err != E_OK)
    return err;
  const bool swap = r.peer != nullptr && r.peer->otherByteOrder != 0;
  if (r.reply_data == nullptr || r.reply_len < 8)
    err = E_INVAL;
  else
  {
    const uint64_t needed = dispWord64(r.reply_data, swap);
    const uint64_t carried = static_cast<uint64_t>(r.reply_len) - 8;
    *rlenP = needed;
    // Entries come only when they fit, and then whole.
    if (needed <= buflen && needed != 0)
    {
      if (carried != needed)
        err = E_INVAL;
      else
        memcpy(buf, r.reply_data + 8, needed);
    }
  }
  qxcFreeReplyData(1, &r);
  return err;
}
