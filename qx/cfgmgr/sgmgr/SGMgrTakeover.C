// A new file system manager takes over from one that failed or moved:
// it asks every node of the cluster what it holds (message 25), rebuilds
// the list of mounting nodes and the use of the log groups from the
// answers, and then replays what the old manager left, either in the
// node failure recovery that follows its appointment or in the thread
// "SG mgr takeover" that an appointment from a live manager starts.
// Every answer is checked against the log list before it changes it: an
// answer that names a group the list lacks or that another node uses, or
// a second, different migration range, ends the takeover (22), which
// panics the file system here.
#include "qx/cfgmgr/sgmgr/SGMgr.h"

#include <string.h>

#include <new>

#include "qx/cfgmgr/sgmgr/SGLogList.h"
#include "qx/cfgmgr/sgmgr/SGMgrRecovery.h"
#include "qx/cfgmgr/sgmgr/SgmBcastDests.h"
#include "qx/cfgmgr/sgmgr/SgmTakeoverRecords.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tm/TokenClass.h"

namespace {

const int SgmService = 2;
const int SgmVersion = 1;
const int MsgTakeoverQuery = 25;
const ThreadName TakeoverThreadName = 39;  // "SG mgr takeover"

// Once armed, the takeover is held once the answers are in, before the
// list of mounts they gave is used, until disarmed, so that a test can
// make a node fail in between.
TriggerPoint holdTakeoverAfterAnswers("holdTakeoverAfterAnswers",
                                      "Hold the takeover after the answers to its query until disarmed");

void holdAfterAnswers()
{
  if (!holdTakeoverAfterAnswers.goesOffStanding())
    return;
  while (holdTakeoverAfterAnswers.isEnabled())
    Thread::delayFor(HiResTime(0u, 10000000u), 0, "holdTakeoverAfterAnswers trigger");
}

bool realDA(const DiskAddr96 &a)
{
  return !a.isMarker() && a != *DiskAddr96::invalidDiskAddrP;
}

bool sameRange(const LLMigrateRange &a, const LLMigrateRange &b)
{
  return a.inodeNum == b.inodeNum && a.snapId == b.snapId && a.fromBlock == b.fromBlock && a.toBlock == b.toBlock;
}

// The `mounts` flag word of a node's answer; *restrictedP for a
// restricted mount.
int mountBits(uint32_t flags, bool *restrictedP)
{
  int bits = 0;
  if (flags & SgMountProper)
    bits |= MountedProper;
  if (flags & SgMountReadOnly)
    bits |= MountedReadOnly;
  *restrictedP = (flags & SgMountRestricted) != 0;
  if (*restrictedP)
    bits |= MountedRestricted;
  if (flags & TakeoverServesTokens)
    bits |= MountServesTokens;
  return bits;
}

}  // namespace

Errno SGMgrData::update_sgm_node_state(NodeAddr node, const NodeChar *ncP, const TakeoverQueryReply &r)
{
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  NodeIncarnation who;
  who.init(ccP, node);
  if (r.logGroup < -1)
    return E_INVAL;
  // A spare log file belongs to a node's group.
  const bool spare = realDA(r.spareLogDA);
  if (spare && r.logGroup == -1)
    return E_INVAL;
  if (r.logGroup != -1)
  {
    SGLogInfo *liP = findLogInfo(r.logGroup, -1, false);
    if (liP == nullptr || liP->logUser.addr != NodeAddr())
      return E_INVAL;
    liP->status = logInUse;
    liP->logUser = who;
    logListChangeCount++;
    bool restricted = false;
    const int bits = mountBits(r.flags, &restricted);
    if (restricted)
      mgrRestricted = 1;
    if (r.fluxarExport == 1 && !sgP->FluxarExport)
    {
      Errno err = sgP->setFluxarExport(1);
      if (err != E_OK)
        return err;
    }
    mountListMutex.acquire();
    Errno err = mounts.add(node, bits, false, nullptr);
    if (err == E_OK && ncP != nullptr && ncP->daemonVersion < oldestDaemonVersion)
      oldestDaemonVersion = ncP->daemonVersion;
    mountListMutex.release();
    if (err != E_OK)
      return err;
  }
  if (spare)
  {
    SGLogInfo *liP = findLogInfoByInodeDA(r.spareLogDA);
    if (liP != nullptr)
    {
      if (liP->logUser.addr != NodeAddr())
        return E_INVAL;
      liP->status = logInUse;
      liP->logUser = who;
      logListChangeCount++;
    }
  }
  if (r.panicState == TakeoverPanicked || r.panicState == TakeoverPanickedOld)
  {
    mountListMutex.acquire();
    Errno err = panics.add(node, r.panicState == TakeoverPanicked ? 1 : 0, true, nullptr);
    mountCount++;
    mountListMutex.release();
    if (err != E_OK)
      return err;
  }
  if (migrationRecorded(r.llMigrRange))
  {
    // One migration at a time in a file system.
    if (!migrationRecorded(llMigrRangeToRecover))
      llMigrRangeToRecover = r.llMigrRange;
    else if (!sameRange(llMigrRangeToRecover, r.llMigrRange))
      return E_INVAL;
  }
  return E_OK;
}

// The answers as they came: a node that failed meanwhile is the next
// recovery's; one that could not answer leaves what it holds unknown.
Errno SGMgrData::applyTakeoverReplies(const NodeAddr *destsP, const QxcReply *repliesP, int n)
{
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  Errno err = E_OK;
  for (int i = 0; i < n && err == E_OK; i++)
  {
    const QxcReply &r = repliesP[i];
    if (r.status == QxcReply::success)
    {
      TakeoverQueryReply rep;
      const bool swap = r.peer != nullptr && r.peer->otherByteOrder != 0;
      err = decodeTakeoverReply(r.reply_data, r.reply_len > 0 ? static_cast<uint32_t>(r.reply_len) : 0, swap, &rep);
      if (err == E_OK)
        err = update_sgm_node_state(destsP[i], r.peer, rep);
      if (err != E_OK)
      {
        char text[NODE_STRING_LEN];
        consprintf(stdout, "File system %s: the takeover answer of node %s is not valid.\n", sgP->getFullName(),
                   ccP->getNodeString(destsP[i], text));
      }
    }
    else if (r.status != QxcReply::node_failed && !sgmDestGone(ccP, destsP[i]))
      err = r.err != E_OK ? r.err : E_IO;
  }
  return err;
}

Errno SGMgrData::bcast_takeover_query()
{
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  if (ccP == nullptr)
    return E_NOT_MANAGER;
  auto *d = new (std::nothrow) SgmBcastDests;
  if (d == nullptr)
    return E_NOMEM;
  if (sgP->isPanicked())
  {
    delete d;
    return E_PANIC;
  }
  mountListMutex.acquire();
  panics.clear();
  mountListMutex.release();
  ccP->getBcastDests(d->addrs, &d->n, true);
  DiskUID uid = sgP->sgUid;
  const char *nameP = sgP->getName();
  int32_t seq = mgrSeq;
  (void)qxcSendVa(ccP, QXC_SVC(SgmService, SgmVersion), MsgTakeoverQuery, d->n, d->addrs, d->replies, nullptr,
                  static_cast<int>(sizeof uid), &uid, static_cast<int>(strlen(nameP) + 1), nameP,
                  static_cast<int>(sizeof seq), &seq, QXC_PL_END);
  Errno err = applyTakeoverReplies(d->addrs, d->replies, d->n);
  qxcFreeReplyData(d->n, d->replies);
  delete d;
  holdAfterAnswers();
  if (err != E_OK)
    return err;
  mountListMutex.acquire();
  bool others = false;
  for (int i = 0; i < mounts.count; i++)
    if (mounts.entries.get()[i].addr != sgP->myAddr)
      others = true;
  const bool beginUse = !didSGMgrBeginUse && others;
  if (beginUse)
    didSGMgrBeginUse = 1;
  int nReal = 0;
  for (int i = 0; i < mounts.count; i++)
    if (mounts.entries.get()[i].value & MountedBits)
      nReal++;
  mountListMutex.release();
  if (beginUse)
    sgP->BeginUse();
  multiTMWanted = distributedTokenServer && nReal >= multiTMMountThreshold ? 1 : 0;
  // This node now serves the file system's tokens as its manager.
  if (tmServing)
  {
    tmServing = 0;
    sgP->EndUse();
  }
  return E_OK;
}

void SGMgrData::takeover_query(NodeIncarnation newMgr, int32_t seq, TakeoverQueryReply *outP)
{
  *outP = takeoverReplyUnknown();
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  const bool mounted = sgP->fsP.get() != nullptr;
  if (mounted && sgMgrFSCalls.takeoverInvalidate != nullptr)
    sgMgrFSCalls.takeoverInvalidate(sgP, newMgr);
  clientMutex.acquire();
  if (ccP == nullptr || newMgr.hasFailed(ccP))
  {
    clientMutex.release();
    return;
  }
  ccP->nodeTableMutex.acquire();
  if (mgrAddr != newMgr.addr || mgrSeq != seq)
  {
    mgrAddr = newMgr.addr;
    mgrSeq = seq;
    mgrChangeCount++;
  }
  ccP->nodeTableMutex.release();
  clientCond.broadcast(E_OK);
  if (!sgP->isPanicked())
  {
    outP->flags = mountFlags | (tmServing ? TakeoverServesTokens : 0);
    outP->logGroup = logGroupNum;
    outP->spareLogDA = spareLogFileDA;
    if (sgMgrFSCalls.getLLMigrateRange != nullptr)
      sgMgrFSCalls.getLLMigrateRange(sgP, &outP->llMigrRange);
    outP->fluxarExport = sgP->FluxarExport ? 1 : 0;
  }
  else
    outP->panicState = TakeoverPanicked;
  clientMutex.release();
  if (mounted && sgMgrFSCalls.takeoverClearSetLocks != nullptr)
    sgMgrFSCalls.takeoverClearSetLocks(sgP, newMgr);
  // The new manager goes on once no token phase of the old one runs here.
  if (TokenClass *tcP = sgP->tokenDomainP.get(); tcP != nullptr)
    tcP->tcSGMgrTakeover();
}

void SGMgrData::reportRecovered()
{
  if (mgrRecoveryReported)
    return;
  mgrRecoveryReported = 1;
  mgrMutex.release();
  (void)recoveredSgmgr(sgP);
  mgrMutex.acquire();
}

void SGMgrData::handleSGTakeover()
{
  Errno err = acquireMgrMutex();
  LOGASSERT_TEXT(err != E_OK || (mgrTakeover == takeoverInProgress && isSGMgr()),
                 "mgrTakeover == takeoverInProgress && isSGMgr()");
  bool started = false;
  if (err == E_OK)
  {
    err = sgm_op_start(0, 1);
    started = err == E_OK;
  }
  if (err == E_OK)
    err = sg_mgr_init(-1, 0, 0);
  if (err == E_OK && sgP->useCount == 1)
  {
    // Nobody uses the file system here but this thread: the replay waits
    // for the first operation that needs a recovered file system.
    LOGASSERT_TEXT(status != sgStateUnknown && status != sgRecoveryFailed,
                   "status != sgStateUnknown && status != sgRecoveryFailed");
    mgrTakeover = noTakeover;
  }
  else if (err == E_OK && !mgrRestricted)
  {
    err = doLogAndTMRecovery();
    if (err == E_OK)
      reportRecovered();
  }
  else if (err == E_OK)
    mgrTakeover = noTakeover;
  if (err != E_OK && !sgP->isPanicked())
    sgP->SGPanic(__FILE__, __LINE__, err, 2, 0);
  if (err != E_OK)
    status = sgRecoveryFailed;
  mgrCond.broadcast(E_OK);
  if (started)
    sgm_op_end(0, 1);
  mgrMutex.release();
}

void SGMgrData::HandleTakeover(void *sgArgP)
{
  auto *sgP = static_cast<StripeGroup *>(sgArgP);
  SGMgrData::of(sgP)->handleSGTakeover();
  sgP->EndUse();
}

Errno SGMgrData::startTakeoverThread()
{
  sgP->BeginUse();
  if (newThread(TakeoverThreadName, HandleTakeover, sgP) == nullptr)
  {
    sgP->EndUse();
    sgP->SGPanic(__FILE__, __LINE__, E_NOMEM, 0, 0);
    return E_NOMEM;
  }
  // The thread ends this use.
  sgP->xferUseCount(TakeoverThreadName);
  return E_OK;
}
