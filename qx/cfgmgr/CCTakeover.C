// The cluster manager takeover: a node that replaces a failed cluster
// manager asks every node what it knows (message type 3) and rebuilds its
// file system records and the DMAPI session registry from the answers;
// every node that answers adopts the new manager.  With DMAPI off no node
// has dispositions or sessions to report: those parts of the answer keep
// their layout and stay empty.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/cfgmgr/MgrMsgs.h"
#include "qx/cfgmgr/MgrSGCalls.h"
#include "qx/cfgmgr/SGInfo.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/QxcReply.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/Trace.h"

namespace {

void append(std::vector<char> *bufP, const void *p, size_t n)
{
  const char *c = static_cast<const char *>(p);
  bufP->insert(bufP->end(), c, c + n);
}

}  // namespace

DmTakeoverCalls dmTakeoverCalls = {};

void ClusterConfiguration::takeover_query(RpcContext *rctxP, NodeAddr newMgr)
{
  std::vector<char> entries;
  int32_t count = 0;
  nodeTableMutex.acquire();
  if (newMgr.getClusterIdx() == clusterIdx && newMgr.value() < NODEADDR_RESERVED_MIN && addr2NodeInfo(newMgr) != nullptr)
  {
    cfgMgrAddr = newMgr;
    nodeTableCond.broadcast(E_OK);
  }
  mgrSGCalls().forEachManagedFS(
      this, [&](const char *name, const DiskUID &id, NodeAddr mgr, int32_t seq, const dmDisp *tableP) {
        uint32_t words[3] = {mgr.value(), static_cast<uint32_t>(seq), tableP != nullptr ? 1u : 0u};
        append(&entries, name, strlen(name) + 1);
        append(&entries, &id, sizeof id);
        append(&entries, words, sizeof words);
        if (tableP != nullptr)
          append(&entries, tableP, sizeof *tableP);
        count++;
      });
  nodeTableMutex.release();
  // The DMAPI sessions of this node: their count, the records and four
  // unused bytes; none without DMAPI or for another cluster.
  int32_t none[2] = {0, 0};
  char *sessP = nullptr;
  int sessLen = 0;
  if (dmTakeoverCalls.query == nullptr ||
      dmTakeoverCalls.query(&sessP, &sessLen, isLocal()) != E_OK || sessP == nullptr)
  {
    sessP = nullptr;
    sessLen = static_cast<int>(sizeof none);
  }
  qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof count), &count, static_cast<int>(entries.size()),
                 entries.data(), sessLen, sessP != nullptr ? sessP : reinterpret_cast<char *>(none), QXC_PL_END);
  free(sessP);
}

namespace {

// A disposition table some node reported for a file system: the manager's
// own view replaces any other, whatever the order of the answers; a file
// system nobody claims to manage takes the one found here.
struct TakeoverDisp
{
  DiskUID id;
  dmDisp table;
  bool fromMgr = false;  // the file system's manager reported it
};

// The table a file system's manager gets back once the records are
// rebuilt (the DMAPI message service's type 4, which the manager also
// pushes to its mounting nodes).
struct TableToManager
{
  std::string name;
  NodeAddr mgr;
  dmDisp table;
};
const int DmapiService = 14;
const int DmapiVersion = 1;
const int DmapiSgmSetDisp = 4;

// A peer's table with the unused words of its entries cleared.
void copyDisp(dmDisp *toP, const char *tableP)
{
  memcpy(toP, tableP, sizeof *toP);
  for (dmDispEntry &e : toP->entry)
    e.unused = 0;
}

bool sameId(const DiskUID &a, const DiskUID &b)
{
  return a.word[0] == b.word[0] && a.word[1] == b.word[1];
}

void noteDisp(std::vector<TakeoverDisp> *dispsP, const DiskUID &id, const char *tableP, bool fromMgr)
{
  for (TakeoverDisp &d : *dispsP)
    if (sameId(d.id, id))
    {
      if (fromMgr)
      {
        copyDisp(&d.table, tableP);
        d.fromMgr = true;
      }
      return;
    }
  TakeoverDisp d;
  d.id = id;
  copyDisp(&d.table, tableP);
  d.fromMgr = fromMgr;
  dispsP->push_back(d);
}

// The records of one node's answer: 0, 231 when this node stopped being
// the cluster manager, E_BADMSG for an answer that does not parse (what
// it held before the fault is kept).
Errno takeAnswer(ClusterConfiguration *ccP, NodeAddr replier, const QxcReply &r, std::vector<TakeoverDisp> *dispsP)
{
  rpc_ccReplyTakeoverQuery head(r.reply_data, static_cast<size_t>(r.reply_len));
  Errno err = head.cnvmsg(r.peer);
  if (err != E_OK)
    return err;
  size_t at = sizeof(int32_t);
  for (int32_t i = 0; i < head.count(); i++)
  {
    rpc_ccReplyTakeoverSgEntry e(r.reply_data + at, static_cast<size_t>(r.reply_len) - at);
    if ((err = e.cnvmsg(r.peer)) != E_OK)
      return err;
    NodeAddr mgr = setciNodeAddr(e.mgr(), r.peer);
    at += e.length();
    rpc_ccReplyTakeoverDmDisp disp(r.reply_data + at, static_cast<size_t>(r.reply_len) - at);
    if ((err = disp.cnvmsg(r.peer)) != E_OK)
      return err;
    at += disp.length();
    DiskUID id = e.id();
    if (disp.hasTable())
      noteDisp(dispsP, id, disp.table(), mgr == replier);
    SGInfo *sgiP = nullptr;
    err = ccP->acquireSGInfo(e.name(), &id, true, &sgiP, true);
    if (err == E_NOT_MANAGER)
      return err;
    if (err != E_OK)
      logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, err, 0, 0);
    if (mgr == replier)
    {
      if (sgiP->sgMgr != NONE_APPOINTED)
        // Two nodes that each say they manage the file system: the first
        // answer stands, this one is noted.
        consprintf(stderr, "Takeover: node 0x%08X also claims to manage %s; ignored.\n", replier.value(), e.name());
      else
      {
        sgiP->sgMgr = mgr;
        sgiP->mgrSeq = static_cast<uint32_t>(e.seq());
        sgiP->appointedAt = HiResTime::now();
        // The manager's own table; a node without DMAPI keeps none.
        if (disp.hasTable() && sgiP->dispP != nullptr)
          copyDisp(sgiP->dispP, disp.table());
        ccP->nodeTableMutex.acquire();
        NodeInfo *p = ccP->findNodeInfo(mgr);
        if (p != nullptr)
          p->sgsManaged++;
        ccP->nodeTableMutex.release();
      }
    }
    ccP->releaseSGInfo(sgiP);
  }
  rpc_ccReplyTakeoverDmSessions sessions(r.reply_data + at, static_cast<size_t>(r.reply_len) - at);
  if ((err = sessions.cnvmsg(r.peer)) != E_OK)
    return err;
  const char *recP = r.reply_data + at + sizeof(CCTakeoverDmSessionsHead);
  for (int32_t i = 0; i < sessions.numSessions() && dmTakeoverCalls.add != nullptr; i++)
    if ((err = dmTakeoverCalls.add(ccP, replier, recP + static_cast<size_t>(i) * sizeof(dmRecoverySessInfo))) != E_OK)
      logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, err, 0, 0);
  return E_OK;
}

// Each manager's table as rebuilt here goes back to it, and with it to
// every node mounting the file system: a mounting node that missed a
// change (a push that failed) is in step again.  Sent before the takeover
// ends, while the session manager's own handlers wait, so no later change
// overtakes it; bounded by the send time-out like the query, as a manager
// in its own recovery may be slow to answer.  A manager without DMAPI
// answers that it knows no such service.
void sendTablesToManagers(ClusterConfiguration *ccP, const std::vector<TableToManager> &tables)
{
  for (const TableToManager &t : tables)
  {
    NodeAddr mgr = t.mgr;
    QxcReply r;
    r.clear();
    HiResTime timeout(static_cast<uint32_t>(cfgSendTimeout), 0);
    (void)qxcSendVa(ccP, QXC_SVC(DmapiService, DmapiVersion), DmapiSgmSetDisp, 1, &mgr, &r, &timeout,
                    static_cast<int>(sizeof t.table), &t.table, static_cast<int>(t.name.size() + 1), t.name.c_str(),
                    QXC_PL_END);
    TRACE_X(TRACE_msg, 2, 0x30401406, "cc_mgr_takeover: table of %s to manager 0x%08X status %d err %d",
            t.name.c_str(), mgr.value(), static_cast<int>(r.status), static_cast<int>(r.err));
    qxcFreeReplyData(1, &r);
  }
}

}  // namespace

Errno ClusterConfiguration::cc_mgr_takeover()
{
  auto *dests = static_cast<NodeAddr *>(malloc(MAX_NODES * sizeof(NodeAddr)));
  auto *replies = static_cast<QxcReply *>(calloc(MAX_NODES, sizeof(QxcReply)));
  if (dests == nullptr || replies == nullptr)
    logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, E_NOMEM, 0, 0);
  int n = 0;
  getBcastDests(dests, &n, true);
  // Bounded by the send time-out: the query runs inside the recovery of
  // the failed manager, which a node of unknown status that cannot be
  // reached must not hold up.  A member answers at once.
  HiResTime timeout(static_cast<uint32_t>(cfgSendTimeout), 0);
  // What this node held of sessions as manager before is stale: the
  // answers give the sessions as they are.
  if (dmTakeoverCalls.begin != nullptr)
    dmTakeoverCalls.begin(this);
  int rc = qxcSendVa(this, QXC_SVC(CC_SERVICE, 1), ccMsgTakeoverQuery, n, dests, replies, &timeout, QXC_PL_END);
  TRACE_X(TRACE_msg, 2, 0x30401404, "cc_mgr_takeover: query sent to %d nodes rc 0x%X", n, rc);
  Errno result = E_OK;
  std::vector<TakeoverDisp> disps;
  for (int i = 0; i < n && result == E_OK; i++)
  {
    if (replies[i].status != QxcReply::success)
      continue;
    Errno err = takeAnswer(this, dests[i], replies[i], &disps);
    if (err == E_NOT_MANAGER)
      result = err;
    else if (err != E_OK)
      TRACE_X(TRACE_msg, 1, 0x30401405, "cc_mgr_takeover: answer of 0x%08X malformed, err %d", dests[i].value(), err);
  }
  qxcFreeReplyData(n, replies);
  // The file systems nobody manages wait for their next query or the
  // recovery of a failed node, within the takeover time-out.  A manager
  // that reported no table of its own takes one another node reported, as
  // a file system nobody claims does.
  std::vector<TableToManager> toManagers;
  cfgMutex.acquire();
  for (SGInfo *p = result == E_OK && isCfgMgr() ? sgiListP : nullptr; p != nullptr; p = p->next)
  {
    const bool managed = p->sgMgr != NONE_APPOINTED;
    if (!managed)
    {
      p->sgMgr = MGR_UNKNOWN;
      p->failedAt = HiResTime::now();
    }
    for (const TakeoverDisp &d : disps)
      if (p->dispP != nullptr && sameId(d.id, p->id) && !(managed && d.fromMgr))
        *p->dispP = d.table;
    if (managed && p->sgMgr != MGR_UNKNOWN && p->dispP != nullptr)
      toManagers.push_back(TableToManager{p->name, p->sgMgr, *p->dispP});
  }
  cfgMutex.release();
  free(dests);
  free(replies);
  sendTablesToManagers(this, toManagers);
  return result;
}
