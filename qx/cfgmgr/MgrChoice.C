// The cluster manager's choice of a file system manager: the candidates
// (the nodes of this cluster's own node list), their order, their grades
// by load, and the appointment message to the chosen node (service 2,
// type 26), which takes the role in SGMgrData::sg_manage.
//
// One choice or best-node search runs per configuration at a time
// (chooseNewInProgress, under the node table mutex, cleared on every path
// with the node table condition broadcast); the node table mutex is given
// up around every message sent.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/SGInfo.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/RandomDraw.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/QxcReply.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/tasking/Trace.h"

namespace {

const int SgmService = 2;
const int sgmMsgManage = 26;
const int GradeWord = offsetof(newHomeStats, grade) / sizeof(int32_t);

newHomeStats statsOf(const NodeInfo *p)
{
  newHomeStats s;
  memcpy(&s, p->loadStats, sizeof s);
  return s;
}

uint32_t gradeOf(const NodeInfo *p)
{
  return static_cast<uint32_t>(p->loadStats[GradeWord]);
}

// The node index as a signed 16-bit number; -1 for a provisional address.
int nodeNumberKey(const NodeInfo *p)
{
  if (p->naddr.isProvisional())
    return -1;
  return static_cast<int16_t>(p->naddr.value() & 0xFFFF);
}

int cmpInt(long long a, long long b)
{
  return a < b ? -1 : a > b ? 1 : 0;
}

int cmpCandidates(const void *a, const void *b, bool gradeFirst)
{
  const NodeInfo *x = *static_cast<NodeInfo *const *>(a);
  const NodeInfo *y = *static_cast<NodeInfo *const *>(b);
  int c = cmpInt(x->candidateMark, y->candidateMark);
  if (c == 0)
    c = cmpInt(y->quorumNode != 0, x->quorumNode != 0);
  if (c == 0)
    c = cmpInt(y->manager != 0, x->manager != 0);
  int managed = cmpInt(x->sgsManaged, y->sgsManaged), grade = cmpInt(gradeOf(x), gradeOf(y));
  if (c == 0)
    c = gradeFirst ? grade : managed;
  if (c == 0)
    c = gradeFirst ? managed : grade;
  if (c == 0)
    c = cmpInt(nodeNumberKey(x), nodeNumberKey(y));
  return c;
}

}  // namespace

int choose_new_mgr_cmp(const void *a, const void *b)
{
  return cmpCandidates(a, b, false);
}

int choose_new_mgr_cmp_stat(const void *a, const void *b)
{
  return cmpCandidates(a, b, true);
}

// ---- Grades

void ClusterConfiguration::setNodeGrade(SGInfo *sgiP)
{
  const SgNewHomeStats &s = sgiP->sgStats;
  for (NodeInfo *p = nodeListHead.get(); p != nullptr; p = p->next.get())
  {
    if (p->status != NodeInfo::nodeUp || p->manager == 0)
      continue;
    newHomeStats l = statsOf(p);
    uint32_t grade = l.grade;
    if (s.tmSpace != 0)
    {
      // The hundredth is taken to 32 bits and widened with its sign, as
      // the peers of this protocol compute it.
      uint64_t hundredth = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(s.freeSpace / 100)));
      if (l.freeSpace - s.tmSpace - hundredth < s.freeSpace)
        grade++;
      if (s.tmRequests + l.totalTmRequests + s.totalTmRequests / 100 > s.totalTmRequests)
        grade++;
      else if (l.cpuUsage > s.cpuUsage / 2)
        grade++;
    }
    else
    {
      if (l.cpuUsage > 50)
        grade++;
      if (l.pctFreeSpace <= 49)
        grade++;
    }
    p->loadStats[GradeWord] = static_cast<int32_t>(grade);
  }
}

void ClusterConfiguration::findNodeStats(SGInfo *sgiP, Errno reason)
{
  LOGASSERT_TEXT(chooseNewInProgress, "chooseNewInProgress");
  if (reason == E_OK)
  {
    auto *dests = static_cast<NodeAddr *>(malloc(MAX_NODES * sizeof(NodeAddr)));
    auto *replies = static_cast<QxcReply *>(calloc(MAX_NODES, sizeof(QxcReply)));
    if (dests == nullptr || replies == nullptr)
    {
      free(dests);
      free(replies);
      return;
    }
    nodeTableMutex.release();
    int n = 0;
    getBcastDestsPreferred(dests, &n);
    int32_t request = 1;
    int rc = qxcSendVa(this, QXC_SVC(CC_SERVICE, 1), ccMsgNewHomeLocate, n, dests, replies, nullptr,
                       static_cast<int>(sizeof request), &request, QXC_PL_END);
    nodeTableMutex.acquire();
    // A node that cannot answer keeps the figures it gave before.
    if ((rc & ~0xFFFF) != 0)
      TRACE_X(TRACE_msg, 1, 0x30402201, "findNodeStats: statistics query rc 0x%X", rc);
    for (int i = 0; i < n; i++)
    {
      NodeInfo *p = addr2NodeInfo(dests[i]);
      if (replies[i].status != QxcReply::success || p == nullptr ||
          replies[i].reply_len != static_cast<int>(sizeof(newHomeStats)))
        continue;
      if (replies[i].peer != nullptr && replies[i].peer->otherByteOrder)
        cnvnewHomeStats(replies[i].reply_data);
      memcpy(p->loadStats, replies[i].reply_data, sizeof(newHomeStats));
    }
    qxcFreeReplyData(n, replies);
    free(dests);
    free(replies);
  }
  setNodeGrade(sgiP);
}

// ---- The choice

namespace {

// The candidates: every node of this cluster's own list, into `out`
// (room for nodeCount); their number.
int collectCandidates(ClusterConfiguration *ccP, NodeInfo **out)
{
  int n = 0;
  for (NodeInfo *p = ccP->nodeListHead.get(); p != nullptr; p = p->next.get())
  {
    if (p->local == 0)
      continue;
    LOGASSERT_TEXT(n < ccP->nodeCount, "numNodes < myClusterCfg->nNodes");
    out[n++] = p;
  }
  return n;
}

}  // namespace

Errno SGInfo::choose_new_mgr(uint32_t flags, NodeAddr prevMgr, Errno reason, SGInfo *gradedP, NodeAddr *answerP)
{
  if (answerP == nullptr)
  {
    doneRecovery = 0;
    appointedAt = *HiResTime::neverP;
  }
  ccP->nodeTableMutex.acquire();
  while (ccP->chooseNewInProgress)
    (void)ccP->nodeTableCond.wait(WaitChooseNewMgr, "waiting for choose_new_mgr");
  ccP->chooseNewInProgress = 1;
  Errno result = E_NO_MGR;
  char text[NODE_STRING_LEN];
  auto **cands = static_cast<NodeInfo **>(malloc((ccP->nodeCount + 1) * sizeof(NodeInfo *)));
  if (cands == nullptr)
    result = E_NOMEM;
  int n = cands != nullptr ? collectCandidates(ccP, cands) : 0;
  for (int i = 0; i < n; i++)
  {
    cands[i]->candidateMark = cands[i]->naddr == prevMgr ? 1 : 0;
    if (moveUnderWay() && cands[i]->naddr == migrateTarget)
      cands[i]->candidateMark = -1;
  }
  if (cands != nullptr)
    ccP->findNodeStats(gradedP, reason);
  if (n > 0)
    qsort(cands, static_cast<size_t>(n), sizeof(NodeInfo *), choose_new_mgr_cmp);
  for (int i = 0; i < n; i++)
  {
    cands[i]->candidateMark = 0;
    cands[i]->loadStats[GradeWord] = 0;
  }
  for (int i = 0; i < n; i++)
  {
    NodeInfo *p = cands[i];
    NodeAddr cand = p->naddr;
    if (p->status == NodeInfo::nodeDown || p->status == NodeInfo::nodeFailed)
    {
      result = E_NODE_FAILED;
      continue;
    }
    if (cand == prevMgr && reason != E_OK)
    {
      result = reason;
      continue;
    }
    if (answerP != nullptr)
    {
      *answerP = cand;
      result = E_OK;
      break;
    }
    ccP->nodeTableMutex.release();
    Errno err = appoint_mgr(cand, flags, prevMgr);
    ccP->nodeTableMutex.acquire();
    if (err != E_OK)
    {
      result = err;
      if (cand == migrateTarget && moveUnderWay())
      {
        (void)eprintf(migrateClient, 1, 234, "Failed to appoint node %s as manager for %s.\n",
                      ccP->getNodeString(cand, text), name);
        (void)printErrnoMsg(migrateClient, err, nullptr);
      }
      continue;
    }
    // The node may have left the table while the mutex was free.
    if ((p = ccP->addr2NodeInfo(cand)) != nullptr)
      p->sgsManaged++;
    lastMgr = cand;
    result = E_OK;
    break;
  }
  // With every candidate refusing, the file system has no manager.
  if (result != E_OK && result != E_NOMEM && answerP == nullptr)
    result = E_NO_MGR;
  free(cands);
  if (result == E_OK && answerP == nullptr)
  {
    appointedAt = HiResTime::now();
    if (migrateState != mrsNone)
      doneRecovery = 1;
  }
  if (answerP == nullptr && moveUnderWay())
  {
    if (result != E_OK)
      (void)eprintf(migrateClient, 1, 235, "Failed to appoint new manager for %s.\n", name);
    else
      (void)cprintf(migrateClient, 1, 233, "Node %s appointed as manager for %s.\n", ccP->getNodeString(sgMgr, text),
                    name);
    completeMove(result);
  }
  ccP->chooseNewInProgress = 0;
  ccP->nodeTableCond.broadcast(E_OK);
  ccP->nodeTableMutex.release();
  return result;
}

Errno SGInfo::appoint_mgr(NodeAddr newMgr, uint32_t flags, NodeAddr prevMgr)
{
  uint32_t seq = static_cast<uint32_t>(randomDraw());
  uint32_t word = 0;
  if (flags != 0)
    word |= APPOINT_FIND_BY_NAME;
  if (prevMgr != NONE_APPOINTED)
    word |= APPOINT_TAKEOVER;
  if (prevMgr != NONE_APPOINTED && prevMgr != MGR_UNKNOWN && ccP->getNodeStatus(prevMgr) != NodeInfo::nodeFailed)
    word |= APPOINT_START_TAKEOVER;
  QxcReply r;
  r.clear();
  (void)qxcSendVa(ccP, QXC_SVC(SgmService, 1), sgmMsgManage, 1, &newMgr, &r, nullptr, 4, &word,
                  static_cast<int>(strlen(name) + 1), name, 4, &seq, QXC_PL_END);
  Errno err;
  if (r.status == QxcReply::success)
    // The appointment is answered without data; anything else is no
    // appointment this node understands.
    err = r.reply_len == 0 ? E_OK : E_BADMSG;
  else if (r.status == QxcReply::node_failed)
    err = E_NODE_FAILED;
  else
    err = r.err != E_OK ? r.err : E_IO;
  qxcFreeReplyData(1, &r);
  if (err != E_OK)
    return err;
  sgMgr = newMgr;
  mgrSeq = seq;
  char text[NODE_STRING_LEN];
  consprintf(stdout, CatGets(1, 233, "Node %s appointed as manager for %s.\n"), ccP->getNodeString(newMgr, text),
             name);
  return E_OK;
}
