// The join through a manager on another node: the manager's service of
// a join request (message 1) and the answer it builds, and the joining
// node's request and its installation of the answer.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <new>

#include "qx/cfgmgr/MgrMsgs.h"
#include "qx/cfgmgr/RepositoryQueries.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/sgmgr/SGMountMsgs.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/sgmgr/SGNsdInfo.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/textParse.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/disk/Disk.h"
#include "qx/nsd/NsdDiskConfig.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tm/TokenClass.h"

Errno (*SGMgrData::allocStatsP)(StripeGroup *sgP, allocStatCounters *countersP) = nullptr;
Errno (*SGMgrData::allocMsgDestPartsP)(StripeGroup *sgP, SGMountFsPart *partsP, uint32_t room, uint32_t *nP) = nullptr;
Errno (*SGMgrData::allocMsgDestJoinP)(StripeGroup *sgP, NodeAddr mgr, uint32_t n, const SGMountFsPart *partsP) = nullptr;
void (*SGMgrData::allocMsgsEndP)(StripeGroup *sgP) = nullptr;
void (*SGMgrData::allocMsgsFreeP)(SGMgrData *mgrP) = nullptr;

namespace {

TriggerPoint mountAnswersRecoveryFailed("mountAnswersRecoveryFailed",
                                        "The manager answers a join request of another node with 225");

TriggerPoint joinAnswerAwaitsDispPush("joinAnswerAwaitsDispPush",
                                      "A joining node holds its answer's dispositions until a push of the table "
                                      "arrives (at most 60 s)");

// Widens the window between the manager recording this node and this node
// installing its answer, so that a test can change the table in it.
void awaitDispPush(SGMgrData *mgrP, const char *name)
{
  if (!joinAnswerAwaitsDispPush.goesOff())
    return;
  consprintf(stdout, "Join answer of %s waits for a disposition push.\n", name);
  for (int i = 0; i < 1200; i++)
  {
    mgrP->dispMutex.acquire();
    const bool pushed = mgrP->dmDispChanges != mgrP->dmDispChangesAtJoin || mgrP->holdsEarlyDisp();
    mgrP->dispMutex.release();
    if (pushed)
      return;
    struct timespec pause = {0, 50 * 1000 * 1000};
    (void)nanosleep(&pause, nullptr);
  }
}

const int SgmService = 2;
const int SgmVersion = 1;
const int MsgSGMount = 1;
const int OptionValueLen = 1025;
const Errno E_ACCESS_DENIED = 13;
// A cluster name as the repository's commands take it.
const size_t CLUSTER_NAME_ROOM = 256;

// With DMAPI on in this daemon a join's answer carries the DMAPI part:
// the manager's disposition table and its return-on-destroy setting.
bool daemonDmapiOn()
{
  const SharedSeg *segP = shSeg();
  return segP != nullptr && segP->dmapiEnable != 0;
}

// The manager's dispositions and return-on-destroy setting into the
// answer's DMAPI part.  Built under the manager mutex, which a change of
// the table also takes before it pushes the table to the nodes recorded
// as mounting: a joining node gets the table its answer carries or the
// push, and a push it took before installing the answer is the newer.
void fillDmapiPart(SGMgrData *mgrP, SGMountDmapi *dmP)
{
  *dmP = {};
  for (SGMountDmDisp &d : dmP->disp)
    d.node = static_cast<uint32_t>(-1);
  mgrP->dispMutex.acquire();
  if (const auto *tableP = static_cast<const dmDisp *>(mgrP->dmDispP))
    for (int t = 1; t < SGMountDmEvents && t < DM_DISP_EVENTS; t++)
    {
      memcpy(dmP->disp[t].session, &tableP->entry[t].sessionId, sizeof dmP->disp[t].session);
      dmP->disp[t].node = tableP->entry[t].owner.value();
    }
  memcpy(dmP->attrName, mgrP->dmAttrName, sizeof dmP->attrName);
  dmP->attrEnabled = static_cast<uint32_t>(mgrP->dmAttrEnabled);
  mgrP->dispMutex.release();
}

// The manager's dispositions from the answer become this node's copy.
void installJoinDisp(SGMgrData *mgrP, const SGMountDmapi &dm)
{
  auto *mineP = static_cast<dmDisp *>(mgrP->dispTableLocked());
  for (int t = 0; mineP != nullptr && t < DM_DISP_EVENTS && t < SGMountDmEvents; t++)
  {
    uint64_t sid = 0;
    if (t > 0)
      memcpy(&sid, dm.disp[t].session, sizeof sid);
    mineP->entry[t] = dmDispEntry{sid, t > 0 ? NodeAddr(static_cast<int32_t>(dm.disp[t].node)) : NodeAddr(-1), 0};
  }
}

int32_t peerVersion(const NodeChar *ncP)
{
  return ncP != nullptr ? ncP->daemonVersion : myNodeChar.daemonVersion;
}

struct ReplyBuf
{
  char *descP = nullptr;
  char *bufP = nullptr;
  ~ReplyBuf()
  {
    delete[] descP;
    free(bufP);
  }
};

// The descriptor in the form the requester reads: with its log data for
// daemons up to 806.
Errno encodeDesc(StripeGroup *sgP, bool requesterOld, ReplyBuf *rbP, uint32_t *lenP)
{
  const unsigned omitLogData = requesterOld ? 0 : 1;
  sgP->descMutex.acquire();
  const int size = sgP->sgDesc.calcSize(omitLogData);
  Errno err = size > 0 ? E_OK : E_INVAL;
  if (err == E_OK && (rbP->descP = new (std::nothrow) char[static_cast<size_t>(size)]) == nullptr)
    err = E_NOMEM;
  if (err == E_OK)
    err = sgP->sgDesc.writeToBuf(rbP->descP, size, size, omitLogData);
  sgP->descMutex.release();
  *lenP = err == E_OK ? static_cast<uint32_t>(size) : 0;
  return err;
}

}  // namespace

Errno sgAuthAccess(const char *line, bool readOnly, char *squashP, size_t room)
{
  if (room > 0)
    squashP[0] = '\0';
  if (!readOnly && strncmp(line, "rw", 2) != 0)
    return E_ACCESS_DENIED;
  const char *at = strlen(line) > 3 ? strstr(line + 3, "rootSquash") : nullptr;
  if (at != nullptr && snprintf(squashP, room, ",%s", at) >= static_cast<int>(room))
    return E_INVAL;
  return E_OK;
}

Errno sgMountOptionsFor(SGMgrData *mgrP, int cmdHandle, NodeAddr requester, uint32_t flags, char *outP, size_t room)
{
  StripeGroup *sgP = mgrP->sgP;
  char squash[REPO_LINE_LEN] = "";
  char cluster[CLUSTER_NAME_ROOM] = "";
  if (!requester.isReserved())
  {
    // A node of another cluster that joined this group is numbered in
    // this cluster's table: its record, not its address, names its
    // cluster.  One whose cluster is not known here is refused.
    ClusterConfiguration *ccP = ClusterConfiguration::findClusterByIndex(requester.getClusterIdx());
    if (ccP == nullptr || ccP->nodeClusterName(requester, cluster, sizeof cluster) != E_OK)
      return E_ACCESS_DENIED;
    if (!ccP->isLocal() && cluster[0] == '\0')
      snprintf(cluster, sizeof cluster, "%s", ccP->clusterName.get() != nullptr ? ccP->clusterName.get() : "");
  }
  if (cluster[0] != '\0')
  {
    char line[257];
    Errno err = getClusterAuth(cluster, sgP->getName(), line, sizeof line, cmdHandle);
    if (err == E_OK)
      err = sgAuthAccess(line, (flags & SgMountReadOnly) != 0, squash, sizeof squash);
    if (err != E_OK)
      return err;
  }
  const char *opts = sgP->mountOptionsP.get() != nullptr ? sgP->mountOptionsP.get() : "";
  const char *mp = sgP->mountPointP.get() != nullptr ? sgP->mountPointP.get() : "";
  const int n = snprintf(outP, room, "%s%s,mountPoint=%s", opts, squash, mp);
  return n >= 0 && static_cast<size_t>(n) < room ? E_OK : E_INVAL;
}

namespace {

// The online check's routing table as it is now, with its change count.
Errno copyRoutingTable(SGMgrData *mgrP, SGMountFsPart *partsP, uint32_t room, uint32_t *nP, uint32_t *genP)
{
  *nP = 0;
  Errno err = E_OK;
  mgrP->mountListMutex.acquire();
  *genP = mgrP->allocMsgDestGen;
  if (SGMgrData::allocMsgDestPartsP != nullptr)
    err = SGMgrData::allocMsgDestPartsP(mgrP->sgP, partsP, room, nP);
  mgrP->mountListMutex.release();
  return err;
}

}  // namespace

Errno sgMountReply(SGMgrData *mgrP, RpcContext *rctxP, uint32_t flags, int groupNum, const RepDiskAddr &da,
                   const char *optionsP, char **bufPP, uint32_t *sizeP, uint32_t *destGenP)
{
  *bufPP = nullptr;
  *sizeP = 0;
  StripeGroup *sgP = mgrP->sgP;
  // A node that joins while an online check runs reports its allocations
  // in the pass's regions from its open on.
  SGMountFsPart fsParts[SGMountMaxFsParts];
  uint32_t nFsParts = 0;
  Errno perr = copyRoutingTable(mgrP, fsParts, SGMountMaxFsParts, &nFsParts, destGenP);
  if (perr != E_OK)
    return perr;
  const bool requesterOld = peerVersion(rctxP->ncP) <= SGMountOldFormVersion;
  SGMountReplyParts parts;
  parts.form = sgMountReplyForm(peerVersion(rctxP->ncP), flags, daemonDmapiOn(), sgP->sgDesc.curFmtVersion);
  parts.logGroupNum = groupNum;
  parts.logDA = da;
  parts.nFsParts = nFsParts;
  parts.fsPartsP = fsParts;
  parts.llLockMask = static_cast<uint32_t>(sgP->llLockMask);
  allocStatCounters figures = {};
  if (parts.form.freeSpace && SGMgrData::allocStatsP != nullptr)
  {
    Errno err = SGMgrData::allocStatsP(sgP, &figures);
    if (err != E_OK)
      return err;
  }
  parts.freeSpaceP = &figures;
  SGMountDmapi dmPart;
  if (parts.form.dmapi)
  {
    fillDmapiPart(mgrP, &dmPart);
    parts.dmapiP = &dmPart;
  }
  parts.sanExport = sgP->FluxarExport != 0 ? 1 : 0;
  parts.optionsP = optionsP;
  NodeAddr servers[MaxTokenServerList];
  if (mgrP->tokenDomain != nullptr)
  {
    int change = 0;
    parts.nTmServers = mgrP->tokenDomain->tcGetServerList(servers, 0, &change);
    parts.tmServersP = servers;
  }
  // A node of another cluster learns the NSDs of every disk here.
  ClusterConfiguration *local = myClusterCfg();
  char *nsdBufP = nullptr;
  int nsdLen = 0;
  if (local != nullptr && !local->isLocalNode(rctxP->msgP->sender) && sgP->sgDesc.nDiskDataItems > 0)
  {
    Errno nerr = getSGNsdFromDiskConfig(sgP, false, sgP->sgDesc.nDiskDataItems, &nsdBufP, &nsdLen);
    if (nerr != E_OK)
      return nerr;
  }
  std::unique_ptr<char, decltype(&free)> nsdHold(nsdBufP, free);
  parts.nsdP = nsdBufP;
  parts.nsdLen = static_cast<uint32_t>(nsdLen);
  ReplyBuf rb;
  Errno err = encodeDesc(sgP, requesterOld, &rb, &parts.descLen);
  parts.descP = rb.descP;
  // The placement policy goes in from its file at each node's open: the
  // answer carries the empty text.
  const uint32_t size = err == E_OK ? sgMountReplySize(parts) : 0;
  if (err == E_OK && size == 0)
    err = E_INVAL;
  if (err == E_OK && (rb.bufP = static_cast<char *>(malloc(size))) == nullptr)
    err = E_NOMEM;
  if (err == E_OK)
    err = encodeSGMountReply(parts, rb.bufP, size);
  if (err != E_OK)
  {
    TRACE_X(TRACE_fs, 1, 0x4B2D0001, "sgMountReply: the answer for %s could not be built, err %d", sgP->getName(), err);
    return err;
  }
  *bufPP = rb.bufP;
  *sizeP = size;
  rb.bufP = nullptr;
  return E_OK;
}

Errno handleSGMountMsg(RpcContext *rctxP, char *dataP)
{
  uint32_t flags = 0;
  const char *nameP = nullptr;
  Errno err = decodeSGMountRequest(dataP, rctxP->msgP->msg_len, rctxP->ncP, &flags, &nameP);
  if (err != E_OK)
    return err;
  StripeGroup *sgP = nullptr;
  err = StripeGroupCfg::useStripeGroupByName(&sgP, nameP, SG_USE_WAIT_CLEANUP, nullptr, -1);
  if (err == E_NOENT || err == 19)
    return E_NOT_MANAGER;
  if (err != E_OK)
    return err;
  SGMgrData *mgrP = SGMgrData::of(sgP);
  err = mgrP->sgm_rpc_mh_check(rctxP->sender, 0);
  if (err == E_OK && mountAnswersRecoveryFailed.goesOffStanding())
    err = E_RECOVERY_FAILED;
  int groupNum = -1;
  RepDiskAddr da;
  if (err == E_OK)
    err = mgrP->sg_mount(-1, rctxP->sender, flags, &groupNum, &da, rctxP);
  sgP->EndUse();
  return err;
}

// ---- The joining node

namespace {

bool sameFsId(const DiskUID &a, const DiskUID &b)
{
  return a.word[0] == b.word[0] && a.word[1] == b.word[1];
}

}  // namespace

void SGMgrData::holdEarlyDisp(const DiskUID &id, const void *tableP)
{
  DmEarlyDisp *slotP = nullptr;
  for (DmEarlyDisp &e : dmEarlyDisp)
    if (e.held != 0 && sameFsId(e.id, id))
      slotP = &e;
  for (DmEarlyDisp &e : dmEarlyDisp)
    if (slotP == nullptr && e.held == 0)
      slotP = &e;
  if (slotP == nullptr)
    slotP = &dmEarlyDisp[dmEarlyDispNext++ % DmEarlyDispSlots];
  static_assert(sizeof slotP->table == sizeof(dmDisp));
  slotP->id = id;
  slotP->held = 1;
  memcpy(slotP->table, tableP, sizeof slotP->table);
}

bool SGMgrData::holdsEarlyDisp() const
{
  for (const DmEarlyDisp &e : dmEarlyDisp)
    if (e.held != 0)
      return true;
  return false;
}

void SGMgrData::endJoinDisp(bool joined)
{
  dispMutex.acquire();
  const DiskUID id = sgP->sgUid;
  for (DmEarlyDisp &e : dmEarlyDisp)
  {
    if (joined && e.held != 0 && sameFsId(e.id, id))
      if (auto *mineP = static_cast<dmDisp *>(dispTableLocked()))
      {
        memcpy(mineP, e.table, sizeof *mineP);
        dmDispChanges++;
      }
    e.held = 0;
  }
  dmJoinInFlight = 0;
  dispMutex.release();
}

Errno sgMountAsk(StripeGroup *sgP, NodeAddr mgr, uint32_t flags, QxcReply *rP)
{
  rP->clear();
  const char *name = sgP->getName();
  const SGMountRequestHead head{flags};
  // What pushes of the manager's tables change from here on is newer than
  // the answer's copy.
  SGMgrData *mgrP = SGMgrData::of(sgP);
  mgrP->dispMutex.acquire();
  mgrP->dmDispChangesAtJoin = mgrP->dmDispChanges;
  mgrP->dmAttrChangesAtJoin = mgrP->dmAttrChanges;
  mgrP->dmJoinInFlight = 1;
  mgrP->dmJoinMgr = mgr;
  for (SGMgrData::DmEarlyDisp &e : mgrP->dmEarlyDisp)
    e.held = 0;
  mgrP->dispMutex.release();
  (void)qxcSendVa(sgP->homeClusterP.get(), QXC_SVC(SgmService, SgmVersion), MsgSGMount, 1, &mgr, rP, nullptr,
                  static_cast<int>(sizeof head), &head, static_cast<int>(strlen(name) + 1), name, QXC_PL_END);
  if (rP->status == QxcReply::success)
    return E_OK;
  if (rP->status == QxcReply::node_failed)
    return E_NODE_FAILED;
  return rP->err != E_OK ? rP->err : E_IO;
}

namespace {

// The mount options' settings (clientMutex held).
Errno applyMountOptions(StripeGroup *sgP, int msgDest)
{
  char value[OptionValueLen];
  const char *opts = sgP->mountOptionsP.get();
  Errno err = E_OK;
  if (parseOptions(opts, "mountPoint", value, sizeof value) != nullptr && value[0] != '\0')
    err = sgP->setMountPoint(value);
  if (err != E_OK)
    return err;
  if (parseOptions(opts, "exclDisks", value, sizeof value) != nullptr)
  {
    if (strcmp(value, "yes") != 0)
      return E_INVAL;
    err = sgP->cacheExclDiskList(msgDest);
  }
  else
    sgP->dropExclDiskList();
  if (err == E_OK && sgP->useNsdServer == NsdAccessUnknown)
    sgP->useNsdServer = parseOptions(opts, "useNSDserver", value, sizeof value) != nullptr
                            ? Disk::dskAccessType2val(value)
                            : NsdAccessAsNeeded;
  return err;
}

// The descriptor and the policy record after it (descMutex held).
Errno applyDescAndPolicy(StripeGroup *sgP, const SGMountAnswer &a, const NodeChar *ncP, int what)
{
  Errno err = E_OK;
  int consumed = 0;
  if (a.descLen > 0)
    err = sgdesc_update(sgP, a.descP, static_cast<int>(a.descLen), &consumed);
  if (err != E_OK)
    return err;
  const uint32_t used = (static_cast<uint32_t>(consumed) + 3u) & ~3u;
  if (used > a.descLen)
    return E_INVAL;
  // Only a read-write mount reads the policy record; its text goes in
  // from the policy file at the open, as on the manager.
  const int OpenForRWMount = 2;
  if (sgP->sgDesc.curFmtVersion > SGMountPolicyFmtVersion && what == OpenForRWMount)
  {
    int32_t policyLen = 0;
    const char *textP = nullptr;
    err = decodeSGMountPolicy(a.descP + used, a.descLen - used, ncP, &policyLen, &textP);
  }
  return err;
}

}  // namespace

Errno sgMountInstall(StripeGroup *sgP, NodeAddr mgr, QxcReply &r, uint32_t flags, int what, int wantsLog, int msgDest,
                     int *statsDeliveredP, allocStatCounters *statsP, int *groupNumP, RepDiskAddr *daP,
                     int *nServersP, NodeAddr *serversP)
{
  const NodeChar *ncP = r.peer;
  auto *aP = new (std::nothrow) SGMountAnswer;
  if (aP == nullptr)
    return E_NOMEM;
  const SGMountReplyForm form =
      sgMountReplyForm(peerVersion(ncP), flags, daemonDmapiOn() && (what == 1 || what == 2), 0);
  Errno err = decodeSGMountAnswer(r.reply_data, r.reply_len < 0 ? 0 : static_cast<uint32_t>(r.reply_len), ncP, form, aP);
  // The online check's routing table as the manager had it: what this
  // node allocates in the pass's regions from its open on is reported to
  // the check.  A program without the reporting cannot take part in one.
  if (err == E_OK)
  {
    if (SGMgrData::allocMsgDestJoinP != nullptr)
      err = SGMgrData::allocMsgDestJoinP(sgP, mgr, aP->nFsParts, aP->fsPartsP);
    else if (aP->nFsParts > 0)
      err = KovaErrno(ENOSYS);
  }
  if (err == E_OK)
  {
    *groupNumP = aP->logGroupNum;
    *daP = aP->logDA;
    sgP->llLockMask = static_cast<int32_t>(aP->llLockMask);
    if (aP->hasFreeSpace && statsP != nullptr)
    {
      *statsP = aP->freeSpace;
      statsP->zero = 0;
      *statsDeliveredP = 1;
    }
    char *copy = sgSharedCopy(aP->optionsP);
    if (copy == nullptr)
      err = E_NOMEM;
    else
    {
      sgSharedFree(sgP->mountOptionsP.get());
      sgP->mountOptionsP = copy;
    }
  }
  // A manager of another cluster sends the definitions of its disks: they
  // join that cluster's part of the NSD table here.
  if (err == E_OK && aP->nsdLen > 0)
    err = sgP->homeClusterP.get() == myClusterCfg() ? E_INVAL
                           : NsdDiskConfig::mergeRemoteNsdConfig(sgP->homeClusterP.get(), ncP != nullptr && ncP->otherByteOrder != 0,
                                                                aP->nsdP, static_cast<int>(aP->nsdLen));
  if (err == E_OK)
  {
    sgP->descMutex.acquire();
    err = applyDescAndPolicy(sgP, *aP, ncP, what);
    // The old head leaves the replicas to the descriptor's log data.
    if (err == E_OK && wantsLog && form.oldHead)
    {
      daP->setNULL();
      for (int i = 0; i < sgP->sgDesc.nLogDataItems; i++)
        if (sgP->sgDesc.logDataP[i].logGroupNum == *groupNumP)
          daP->append(sgP->sgDesc.logDataP[i].da);
    }
    sgP->descMutex.release();
  }
  // The manager's dispositions and return-on-destroy setting, which its
  // later changes reach by push; a push already taken since the request
  // is newer than the answer and stays.
  if (err == E_OK && aP->hasDmapi)
  {
    SGMgrData *mgrP = SGMgrData::of(sgP);
    awaitDispPush(mgrP, sgP->getName());
    mgrP->dispMutex.acquire();
    if (mgrP->dmDispChanges == mgrP->dmDispChangesAtJoin)
      installJoinDisp(mgrP, aP->dmapi);
    if (mgrP->dmAttrChanges == mgrP->dmAttrChangesAtJoin)
    {
      memcpy(mgrP->dmAttrName, aP->dmapi.attrName, sizeof mgrP->dmAttrName);
      mgrP->dmAttrEnabled = static_cast<int32_t>(aP->dmapi.attrEnabled);
    }
    mgrP->dispMutex.release();
  }
  if (err == E_OK && aP->sanExport == 1)
    err = sgP->setFluxarExport(1);
  if (err == E_OK)
    err = applyMountOptions(sgP, msgDest);
  if (err == E_OK)
  {
    *nServersP = aP->nTmServers;
    memcpy(serversP, aP->tmServers, sizeof(NodeAddr) * static_cast<size_t>(aP->nTmServers));
  }
  delete aP;
  return err;
}
