// The manager list and change commands, qxlsmgr (code 30) and qxchmgr
// (code 31), which the dispatcher runs on the cluster manager: the list of
// each file system's manager, and the move of the role to a chosen node,
// to the best node, or away ("-r").
//
// A move away from a manager that is alive asks that manager to quiesce
// and resign; its resignation appoints the move's target, which takes the
// file system over from it.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/RepositoryQueries.h"
#include "qx/cfgmgr/SGInfo.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/QxcReply.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/classes/basic/textParse.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Trace.h"

namespace {

// The node numbers of the list that are no node.
const int NN_UNKNOWN_SG = -1;   // no record yet
const int NN_NONE_APPOINTED = -2;
const int NN_NONE_AVAILABLE = -3;
const int CMD_LIST_MGR = 30;
const int CMD_CHANGE_MGR = 31;
const int SgmService = 2;
const int SgmMsgQuiesce = 27;  // sgmMsgQuiesce
const int WaitMigrate = 1 * 1024 + 6;  // "waiting for SG mgr migrate"

struct MgrInfo
{
  std::string name;
  int nodeNumber;
  NodeAddr addr;
};

bool mgrInfoCmp(const MgrInfo &a, const MgrInfo &b)
{
  if (a.nodeNumber != b.nodeNumber)
    return a.nodeNumber < b.nodeNumber;
  return a.name < b.name;
}

const char *baseName(const char *command)
{
  const char *slash = strrchr(command, '/');
  return slash != nullptr ? slash + 1 : command;
}

void usageQXListMgr(int client, const char *command)
{
  (void)eprintf(client, 1, 16, "Usage: %s [Device[ Device...]]\n", baseName(command));
}

void usageQXChangeMgr(int client, const char *command)
{
  (void)eprintf(client, 1, 17, "Usage: %s Device [NodeName]\n", baseName(command));
}

// The list entry of a record (cfgMutex held), or of no record.
Errno entryOf(ClusterConfiguration *ccP, const char *name, SGInfo *sgiP, MgrInfo *outP)
{
  outP->name = name;
  outP->addr = sgiP != nullptr ? sgiP->sgMgr : NODE_NONE;
  if (sgiP == nullptr)
    outP->nodeNumber = NN_UNKNOWN_SG;
  else if (sgiP->sgMgr == NONE_APPOINTED)
    outP->nodeNumber = NN_NONE_APPOINTED;
  else if (sgiP->sgMgr == MGR_UNKNOWN)
    outP->nodeNumber = NN_NONE_AVAILABLE;
  else
    return ccP->getNodeNo(sgiP->sgMgr, &outP->nodeNumber, false);
  return E_OK;
}

Errno printList(ClusterConfiguration *ccP, int client, const std::vector<MgrInfo> &list)
{
  char text[NODE_STRING_LEN];
  Errno err = cprintf(client, 1, 189,
                      "file system      manager node       [from %s]\n---------------- ------------------\n",
                      ccP->getNodeString(ccP->myAddr, text));
  for (const MgrInfo &e : list)
  {
    if (err != E_OK)
      break;
    LOGASSERT_TEXT(e.nodeNumber != NN_UNKNOWN_SG, "!\"unexpected node no NN_UNKNOWN_SG\"");
    if (e.nodeNumber == NN_NONE_APPOINTED)
      err = cprintf(client, 1, 191, "%-16s (none appointed)\n", e.name.c_str());
    else if (e.nodeNumber == NN_NONE_AVAILABLE)
      err = cprintf(client, 1, 192, "%-16s (none available)\n", e.name.c_str());
    else
      err = cprintf(client, 1, 190, "%-16s %-18s\n", e.name.c_str(), ccP->getNodeString(e.addr, text));
  }
  return err;
}

}  // namespace

Errno ClusterConfiguration::listMgrCmd(int client, char *command, int n, char **devices)
{
  std::vector<MgrInfo> list;
  Errno err = E_OK;
  cfgMutex.acquire();
  while (isCfgMgr() && takeoverPending)
    (void)cfgCond.wait(WaitCCTakeover, "waiting for cc takeover");
  if (!isCfgMgr())
    err = E_NOT_MANAGER;
  for (int i = 0; err == E_OK && i < n; i++)
  {
    const char *name = bypassDevPrefix(devices[i]);
    MgrInfo e;
    err = entryOf(this, name, *name != '\0' ? findSGInfo(name, nullptr, false) : nullptr, &e);
    list.push_back(e);
  }
  for (SGInfo *p = err == E_OK && n == 0 ? sgiListP : nullptr; p != nullptr; p = p->next)
  {
    if (p->migrateResult == E_SGINFO_GONE)
      continue;
    MgrInfo e;
    if ((err = entryOf(this, p->name, p, &e)) != E_OK)
      break;
    list.push_back(e);
  }
  cfgMutex.release();
  if (err == E_OK)
  {
    // A file system the cluster manager has no record of yet: listed as
    // without manager when the cluster has it (the lookup prints its own
    // failure).
    std::vector<MgrInfo> known;
    for (MgrInfo &e : list)
    {
      char options[REPO_LINE_LEN];
      if (e.nodeNumber == NN_UNKNOWN_SG)
      {
        if (getEFOptions(e.name.c_str(), sizeof options, options, client, 1, nullptr) != E_OK)
          continue;
        e.nodeNumber = NN_NONE_APPOINTED;
      }
      known.push_back(e);
    }
    list.swap(known);
    if (n == 0)
      std::sort(list.begin(), list.end(), mgrInfoCmp);
    if (!list.empty())
      err = printList(this, client, list);
    else if (n > 0 && devices[0][0] == '-')
      usageQXListMgr(client, command);
  }
  if (err != E_OK)
    (void)printErrnoMsg(client, err, nullptr);
  return err;
}

Errno runQXListMgr(int client, int argc, char **argv)
{
  ClusterConfiguration *ccP = myClusterCfg();
  if (ccP == nullptr)
    return E_NOT_MANAGER;
  return ccP->listMgrCmd(client, argv[0], argc - 1, argv + 1);
}

Errno runQXChangeMgr(int client, int argc, char **argv)
{
  ClusterConfiguration *ccP = myClusterCfg();
  if (ccP == nullptr)
    return E_NOT_MANAGER;
  const char *name = argc > 1 ? bypassDevPrefix(argv[1]) : nullptr;
  if (name == nullptr || *name == '\0')
  {
    (void)printCLEM(client, CLEM_NO_DEVICE);
    usageQXChangeMgr(client, argv[0]);
    return E_INVAL;
  }
  char options[REPO_LINE_LEN];
  Errno err = getEFOptions(name, sizeof options, options, client, 1, nullptr);
  if (err != E_OK)
  {
    if (name[0] == '-')
      usageQXChangeMgr(client, argv[0]);
    return err;
  }
  if (argc > 3)
  {
    (void)printCLEM(client, CLEM_TOO_MANY_ARGS);
    usageQXChangeMgr(client, argv[0]);
    return E_INVAL;
  }
  NodeAddr target = NODE_NONE;
  if (argc > 2 && strcmp(argv[2], "-r") == 0)
    target = NODE_ANY;
  else if (argc > 2 && (err = ccP->parseNodeAddr(argv[2], &target, client)) != E_OK)
    return err;
  // A move by hand ends the automatic ones.
  autoSgLoadBalance = 0;
  return ccP->migrateMgrCmd(client, name, target, 0);
}

namespace {

// A move that leaves no manager at all.  The manager node stops counting
// the file system.
void takeManagerAway(ClusterConfiguration *ccP, SGInfo *sgiP)
{
  NodeAddr mgr = sgiP->sgMgr;
  if (mgr == NONE_APPOINTED || mgr == MGR_UNKNOWN)
    return;
  (void)ccP->bcastNoMgr(0, mgr, E_NO_MGR, sgiP->name);
  sgiP->sgMgr = NONE_APPOINTED;
  ccP->nodeTableMutex.acquire();
  NodeInfo *p = ccP->findNodeInfo(mgr);
  if (p != nullptr && p->sgsManaged > 0)
    p->sgsManaged--;
  ccP->nodeTableMutex.release();
}

// Away from a live manager (`mgr`): it quiesces and resigns (message
// 27), and the appointment that its resignation brings moves the role to
// the move's target, which takes the file system over.  The record's
// exclusive access is given up meanwhile and held again on return;
// *printedP when the move's messages went to the client already.
Errno moveFromLiveMgr(ClusterConfiguration *ccP, int client, SGInfo *sgiP, NodeAddr target, bool *printedP)
{
  NodeAddr mgr = sgiP->sgMgr;
  char text[NODE_STRING_LEN];
  sgiP->migrateState = mrsWaitForResign;
  sgiP->migrateResult = E_OK;
  sgiP->migrateClient = client;
  sgiP->migrateTarget = target;
  (void)cprintf(client, 1, 231, "Sending migrate request to current manager node %s.\n", ccP->getNodeString(mgr, text));
  ccP->cfgMutex.acquire();
  sgiP->releseAccessM();
  ccP->cfgMutex.release();
  QxcReply r;
  r.clear();
  (void)qxcSendVa(ccP, QXC_SVC(SgmService, 1), SgmMsgQuiesce, 1, &mgr, &r, nullptr,
                  static_cast<int>(strlen(sgiP->name) + 1), sgiP->name, QXC_PL_END);
  Errno err = r.status == QxcReply::success     ? E_OK
              : r.status == QxcReply::node_failed ? E_NODE_FAILED
              : r.err != E_OK                   ? r.err
                                                : E_IO;
  qxcFreeReplyData(1, &r);
  // A manager that resigns, moved or failed meanwhile: the move ends with
  // the next appointment.
  const bool wait = err == E_OK || err == E_NOT_MANAGER || err == E_NODE_FAILED || err == E_PANIC;
  ccP->cfgMutex.acquire();
  while (wait && sgiP->migrateState != mrsComplete && ccP->isCfgMgr())
    (void)sgiP->cond.wait(WaitMigrate, "waiting for SG mgr migrate");
  sgiP->acquireAccessM();
  const bool complete = sgiP->migrateState == mrsComplete;
  ccP->cfgMutex.release();
  if (!wait && !complete)
    sgiP->completeMove(err);
  *printedP = wait;
  return sgiP->migrateResult;
}

}  // namespace

Errno ClusterConfiguration::migrateMgrCmd(int client, const char *name, NodeAddr target, int reason)
{
  TRACE_X(TRACE_msg, 2, 0x30402203, "migrateMgrCmd %s target 0x%08X reason %d", name, target.value(), reason);
  SGInfo *sgiP = nullptr;
  Errno err = acquireSGInfo(name, nullptr, true, &sgiP);
  if (err != E_OK)
  {
    (void)printErrnoMsg(client, err, nullptr);
    return err;
  }
  char text[NODE_STRING_LEN];
  const NodeAddr mgr = sgiP->sgMgr;
  const bool hasMgr = mgr != NONE_APPOINTED && mgr != MGR_UNKNOWN;
  bool printed = false;
  if (sgiP->migrateState != mrsNone)
  {
    if (sgiP->migrateTarget == NODE_NONE)
      (void)eprintf(client, 1, 228, "Migrate already pending.\n");
    else
      (void)eprintf(client, 1, 229, "Migrate to node %s already pending.\n", getNodeString(sgiP->migrateTarget, text));
    releaseSGInfo(sgiP);
    return E_BUSY;
  }
  if (target == NODE_ANY)
    takeManagerAway(this, sgiP);
  else if (target == NODE_NONE && hasMgr)
  {
    // The best node as the designations and the stored statistics rank
    // the nodes, the current manager among them.
    NodeAddr best = NODE_NONE;
    err = sgiP->choose_new_mgr(0, NONE_APPOINTED, E_NODE_FAILED, sgiP, &best);
    if (err == E_OK && best == mgr)
    {
      (void)cprintf(client, 1, 236, "Best choice node %s already manager for %s.\n", getNodeString(mgr, text), name);
      printed = true;
    }
    else if (err == E_OK)
      // The appointment chooses the best node again.
      err = moveFromLiveMgr(this, client, sgiP, NODE_NONE, &printed);
  }
  else if (target != NODE_NONE && (findNodeInfo(target) == nullptr || getNodeStatus(target) != NodeInfo::nodeUp))
  {
    (void)eprintf(client, 1, 234, "Failed to appoint node %s as manager for %s.\n", getNodeString(target, text), name);
    err = E_NODE_FAILED;
    printed = true;
  }
  else if (target != NODE_NONE && target == mgr)
  {
    (void)cprintf(client, 1, 230, "Node %s already manager for %s.\n", getNodeString(target, text), name);
    printed = true;
  }
  else if (!hasMgr)
  {
    sgiP->migrateState = mrsAppointment;
    sgiP->migrateResult = E_OK;
    sgiP->migrateClient = client;
    sgiP->migrateTarget = target;
    (void)sgiP->choose_new_mgr(0, mgr, E_OK, sgiP, nullptr);
    LOGASSERT_TEXT(sgiP->migrateState == mrsComplete, "sgiP->migrateState == mrsComplete");
    err = sgiP->migrateResult;
    printed = true;
  }
  else
    err = moveFromLiveMgr(this, client, sgiP, target, &printed);
  sgiP->migrateClient = -1;
  sgiP->migrateTarget = NODE_NONE;
  sgiP->migrateState = mrsNone;
  releaseSGInfo(sgiP);
  if (err != E_OK && !printed)
    (void)printErrnoMsg(client, err, nullptr);
  return err;
}

namespace {

const bool handlersRegistered =
    (setCmdHandler(CMD_LIST_MGR, cmdHandlerNoSG<runQXListMgr>),
     setCmdHandler(CMD_CHANGE_MGR, cmdHandlerNoSG<runQXChangeMgr>), true);

}  // namespace
