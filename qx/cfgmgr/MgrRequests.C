// The cluster manager's side of what file system managers and the
// resource monitor ask it: which node manages a file system (appointing
// one when none does), a manager's resignation, its completed takeover,
// a new file system id, the names of the file systems, load statistics
// and the search for a better manager node.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/MgrSGCalls.h"
#include "qx/cfgmgr/RepositoryQueries.h"
#include "qx/cfgmgr/SGInfo.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/QxcReply.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

// Resignation reasons after which no successor is appointed: metadata
// inconsistent, log recovery failed, vital metadata unreachable.
const Errno ResignRecoveryFailed = 225;
const Errno ResignVitalMetadata = 228;
const Errno E_FS_DELETED = 253;
const Errno E_FS_RENAMED = 725;

// Once armed, a resignation is held here once it is recorded, before a
// successor is chosen, until disarmed, so that a test can make this node
// fail between a move's resignation and its appointment.
TriggerPoint holdMoveAfterResign("holdMoveAfterResign",
                                 "Hold a resignation before the successor is chosen until disarmed");

void holdAfterResign()
{
  if (!holdMoveAfterResign.goesOffStanding())
    return;
  while (holdMoveAfterResign.isEnabled())
    Thread::delayFor(HiResTime(0u, 10000000u), 0, "holdMoveAfterResign trigger");
}

// The empty disposition table: no session for any event.
void emptyDisp(dmDisp *tableP)
{
  for (dmDispEntry &e : tableP->entry)
  {
    e.sessionId = 0;
    e.owner = NodeAddr(-1);
    e.unused = 0;
  }
}

}  // namespace

NodeAddr ClusterConfiguration::awaitCfgMgr(NodeAddr last)
{
  nodeTableMutex.acquire();
  while (cfgMgrAddr == last && last != NODE_NONE)
    (void)nodeTableCond.wait(WaitNewCCMgr, "waiting for new cc mgr");
  NodeAddr mgr = cfgMgrAddr;
  nodeTableMutex.release();
  return mgr;
}

int ClusterConfiguration::bcastNoMgr(uint32_t flag, NodeAddr lastMgr, Errno err, const char *name)
{
  auto *dests = static_cast<NodeAddr *>(malloc(MAX_NODES * sizeof(NodeAddr)));
  auto *replies = static_cast<QxcReply *>(calloc(MAX_NODES, sizeof(QxcReply)));
  int rc = QXC_FAILED_OTHER;
  if (dests != nullptr && replies != nullptr)
  {
    int n = 0;
    getBcastDests(dests, &n, true);
    uint32_t words[3] = {flag, lastMgr.value(), static_cast<uint32_t>(err)};
    rc = qxcSendVa(this, QXC_SVC(CC_SERVICE, 1), ccMsgNoMgr, n, dests, replies, nullptr,
                   static_cast<int>(sizeof words), words, static_cast<int>(strlen(name) + 1), name, QXC_PL_END);
    qxcFreeReplyData(n, replies);
  }
  free(dests);
  free(replies);
  // Node failures are the nodes' own business; a node that refused the
  // notice only misses it.
  if ((rc & ~0xFFFF) != 0)
    TRACE_X(TRACE_msg, 1, 0x30402202, "bcastNoMgr %s: rc 0x%X", name, rc);
  return rc >> 16;
}

Errno ClusterConfiguration::query_sgmgr(const char *name, uint32_t flag, uint32_t senderIsLocal, NodeAddr *mgrP,
                                        int32_t *seqP)
{
  SGInfo *sgiP = nullptr;
  Errno err = acquireSGInfo(name, nullptr, senderIsLocal != 0, &sgiP);
  if (err == E_NOENT && !senderIsLocal)
  {
    // A node of another cluster asks only about a file system this
    // cluster has.
    char options[REPO_LINE_LEN];
    err = getEFOptions(name, sizeof options, options, -1, 1, nullptr);
    if (err == E_OK)
      err = acquireSGInfo(name, nullptr, true, &sgiP);
  }
  if (err != E_OK)
    return err;
  if (sgiP->sgMgr == NONE_APPOINTED || sgiP->sgMgr == MGR_UNKNOWN)
  {
    if (sgiP->sgMgr == NONE_APPOINTED)
      sgiP->failedAt = HiResTime::now();
    err = sgiP->choose_new_mgr(flag, sgiP->sgMgr, E_OK, sgiP, nullptr);
  }
  if (err == E_OK)
  {
    *mgrP = sgiP->sgMgr;
    *seqP = static_cast<int32_t>(sgiP->mgrSeq);
  }
  releaseSGInfo(sgiP);
  return err;
}

Errno ClusterConfiguration::resign_sgmgr(const char *name, NodeAddr sender, uint32_t newMgrNeeded, NodeAddr *mgrP,
                                         int32_t *seqP, Errno reason)
{
  SGInfo *sgiP = nullptr;
  Errno err = acquireSGInfo(name, nullptr, false, &sgiP);
  if (err != E_OK)
    return err;
  if (sender != sgiP->sgMgr)
  {
    releaseSGInfo(sgiP);
    return E_INVAL;
  }
  // The file system has no manager, and the node manages one less.
  sgiP->sgMgr = NONE_APPOINTED;
  nodeTableMutex.acquire();
  NodeInfo *p = addr2NodeInfo(sender);
  if (p != nullptr && p->sgsManaged > 0)
    p->sgsManaged--;
  nodeTableMutex.release();
  // The resignation is told on the console and to a move's client.
  char text[NODE_STRING_LEN];
  getNodeString(sender, text);
  consprintf(stderr, CatGets(1, 232, "Node %s resigned as manager for %s.\n"), text, name);
  if (reason != E_OK)
    (void)printErrnoMsg(2, reason, nullptr);
  if (sgiP->migrateState == mrsWaitForResign)
  {
    (void)cprintf(sgiP->migrateClient, 1, 232, "Node %s resigned as manager for %s.\n", text, name);
    sgiP->migrateState = mrsAppointment;
  }
  holdAfterResign();
  // A manager that never completed its recovery does not move the
  // start of the period without a working one.
  if (sgiP->doneRecovery)
    sgiP->failedAt = HiResTime::now();
  else if (sgiP->failedAt != *HiResTime::neverP &&
           sgiP->failedAt + HiResTime(static_cast<uint32_t>(takeoverTimeout), 0) < HiResTime::now())
    err = E_NO_MGR;
  // A file system whose metadata cannot be trusted gets no new manager.
  if (reason == E_VALIDATE || reason == ResignRecoveryFailed || reason == ResignVitalMetadata)
    err = E_NO_MGR;
  // A new manager is chosen when one is wanted; a move fails otherwise.
  if (err != E_OK || newMgrNeeded == 0)
  {
    if (sgiP->moveUnderWay())
    {
      (void)eprintf(sgiP->migrateClient, 1, 235, "Failed to appoint new manager for %s.\n", name);
      (void)printErrnoMsg(sgiP->migrateClient, err, nullptr);
      sgiP->completeMove(err != E_OK ? err : E_NO_MGR);
    }
  }
  else
    err = sgiP->choose_new_mgr(0, sender, reason, sgiP, nullptr);
  // Without one, every node learns that there is no manager.
  if (newMgrNeeded == 0 || err != E_OK)
  {
    (void)bcastNoMgr(newMgrNeeded, sender, reason, name);
    sgiP->sgMgr = NONE_APPOINTED;
  }
  if (mgrP != nullptr)
  {
    *mgrP = sgiP->sgMgr;
    *seqP = static_cast<int32_t>(sgiP->mgrSeq);
  }
  if (reason == E_FS_DELETED || reason == E_FS_RENAMED)
  {
    cfgMutex.acquire();
    sgiP->migrateResult = E_SGINFO_GONE;
    delSGInfo(sgiP);
    sgiP->sgiHold--;
    cfgMutex.release();
  }
  releaseSGInfo(sgiP);
  return err;
}

Errno ClusterConfiguration::recovered_sgmgr(const char *name, NodeAddr sender, dmDisp *tableP)
{
  emptyDisp(tableP);
  SGInfo *sgiP = nullptr;
  Errno err = acquireSGInfo(name, nullptr, false, &sgiP);
  if (err != E_OK)
    return err;
  if (sender == sgiP->sgMgr)
  {
    sgiP->doneRecovery = 1;
    if (sgiP->dispP != nullptr)
      *tableP = *sgiP->dispP;
    char text[NODE_STRING_LEN];
    consprintf(stdout, CatGets(1, 246, "Node %s completed take over for %s.\n"), getNodeString(sender, text), name);
  }
  else
    err = E_INVAL;
  releaseSGInfo(sgiP);
  return err;
}

Errno ClusterConfiguration::update_sgid(const char *name, NodeAddr sender, const DiskUID &id)
{
  SGInfo *sgiP = nullptr;
  Errno err = acquireSGInfo(name, nullptr, false, &sgiP);
  if (err != E_OK)
    return err;
  if (sender == sgiP->sgMgr)
    sgiP->id = id;
  else
    err = E_INVAL;
  releaseSGInfo(sgiP);
  return err;
}

char *ClusterConfiguration::sgNamesReply(int *lenP)
{
  std::string text;
  cfgMutex.acquire();
  for (SGInfo *p = isCfgMgr() ? sgiListP : nullptr; p != nullptr; p = p->next)
    if (p->migrateResult != E_SGINFO_GONE)
      text += std::string(p->name) + ",";
  cfgMutex.release();
  char *reply = static_cast<char *>(malloc(text.size() + 1));
  if (reply != nullptr)
  {
    memcpy(reply, text.c_str(), text.size() + 1);
    *lenP = static_cast<int>(text.size() + 1);
  }
  return reply;
}

void ClusterConfiguration::updateSgStats(const SgNewHomeStats *sgStatsP, const newHomeStats *nodeStatsP,
                                         NodeAddr sender)
{
  if (sgStatsP != nullptr && sgStatsP->tmSpace != 0)
  {
    SGInfo *sgiP = nullptr;
    if (acquireSGInfo(nullptr, &sgStatsP->id, false, &sgiP) == E_OK)
    {
      sgiP->sgStats = *sgStatsP;
      releaseSGInfo(sgiP);
    }
  }
  if (nodeStatsP != nullptr)
  {
    nodeTableMutex.acquire();
    NodeInfo *p = findNodeInfo(sender);
    if (p != nullptr)
      memcpy(p->loadStats, nodeStatsP, sizeof *nodeStatsP);
    nodeTableMutex.release();
  }
}

namespace {

void reportStats(ClusterConfiguration *ccP, int type, uint32_t flags, const SgNewHomeStats &sgStats,
                 const newHomeStats *nodeStatsP)
{
  NodeAddr mgr = ccP->awaitCfgMgr(NODE_NONE);
  if (mgr == NODE_NONE)
    return;
  newHomeStats none = {};
  QxcReply r;
  r.clear();
  if (type == ccMsgNewHomeForSg)
    (void)qxcSendVa(ccP, QXC_SVC(CC_SERVICE, 1), type, 1, &mgr, &r, nullptr, static_cast<int>(sizeof sgStats),
                    &sgStats, QXC_PL_END);
  else
    (void)qxcSendVa(ccP, QXC_SVC(CC_SERVICE, 1), type, 1, &mgr, &r, nullptr, static_cast<int>(sizeof flags), &flags,
                    static_cast<int>(sizeof sgStats), &sgStats, static_cast<int>(sizeof none),
                    nodeStatsP != nullptr ? nodeStatsP : &none, QXC_PL_END);
  qxcFreeReplyData(1, &r);
}

}  // namespace

void ClusterConfiguration::sendSgStats(const SgNewHomeStats &sgStats)
{
  reportStats(this, ccMsgUpdateSgStats, 1, sgStats, nullptr);
}

void ClusterConfiguration::setSgStats(const SgNewHomeStats &sgStats, const newHomeStats &nodeStats)
{
  reportStats(this, ccMsgUpdateSgStats, 3, sgStats, &nodeStats);
}

void ClusterConfiguration::findNewHomeForSG(const SgNewHomeStats &sgStats)
{
  reportStats(this, ccMsgNewHomeForSg, 0, sgStats, nullptr);
}

void ClusterConfiguration::findNewHomeFor(const SgNewHomeStats &stats)
{
  SGInfo *sgiP = nullptr;
  if (acquireSGInfo(nullptr, &stats.id, false, &sgiP) != E_OK)
    return;
  nodeTableMutex.acquire();
  while (chooseNewInProgress)
    (void)nodeTableCond.wait(WaitChooseNewMgr, "waiting for choose_new_mgr");
  chooseNewInProgress = 1;
  NodeAddr target = NODE_NONE;
  auto **cands = static_cast<NodeInfo **>(malloc((nodeCount + 1) * sizeof(NodeInfo *)));
  if (cands != nullptr)
  {
    int n = 0;
    for (NodeInfo *p = nodeListHead.get(); p != nullptr; p = p->next.get())
    {
      LOGASSERT_TEXT(n < nodeCount, "numNodes < nNodes");
      cands[n++] = p;
    }
    findNodeStats(sgiP, E_NODE_FAILED);
    qsort(cands, static_cast<size_t>(n), sizeof(NodeInfo *), choose_new_mgr_cmp_stat);
    for (int i = 0; i < n; i++)
    {
      cands[i]->candidateMark = 0;
      cands[i]->loadStats[offsetof(newHomeStats, grade) / sizeof(int32_t)] = 0;
    }
    for (int i = 0; i < n && target == NODE_NONE; i++)
      if (cands[i]->status != NodeInfo::nodeDown && cands[i]->status != NodeInfo::nodeFailed)
        target = cands[i]->naddr;
    free(cands);
  }
  chooseNewInProgress = 0;
  nodeTableCond.broadcast(E_OK);
  nodeTableMutex.release();
  std::string name = sgiP->name;
  releaseSGInfo(sgiP);
  (void)migrateMgrCmd(-1, name.c_str(), target, 0);
}

void ClusterConfiguration::getAllSGNames(int *countP, char ***namesP)
{
  *countP = 0;
  *namesP = nullptr;
  NodeAddr mgr = awaitCfgMgr(NODE_NONE);
  char *text = nullptr;
  if (mgr == NODE_NONE)
    return;
  if (mgr == myAddr)
  {
    int len = 0;
    text = sgNamesReply(&len);
  }
  else
  {
    QxcReply r;
    r.clear();
    (void)qxcSendVa(this, QXC_SVC(CC_SERVICE, 1), ccMsgGetAllSGNames, 1, &mgr, &r, nullptr, QXC_PL_END);
    if (r.status == QxcReply::success && r.reply_len > 0 && r.reply_data[r.reply_len - 1] == '\0')
      text = strdup(r.reply_data);
    qxcFreeReplyData(1, &r);
  }
  if (text == nullptr)
    return;
  int n = 0;
  for (const char *c = text; *c != '\0'; c++)
    n += *c == ',';
  char **names = static_cast<char **>(calloc(static_cast<size_t>(n) + 1, sizeof(char *)));
  int k = 0;
  for (char *s = text, *comma; names != nullptr && (comma = strchr(s, ',')) != nullptr; s = comma + 1)
  {
    *comma = '\0';
    if ((names[k] = strdup(s)) == nullptr)
      break;
    k++;
  }
  free(text);
  *countP = k;
  *namesP = names;
}
