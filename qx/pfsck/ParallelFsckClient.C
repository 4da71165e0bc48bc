// A client's side of a parallel scan (ParallelFsck.h): it asks the manager
// for steps, checks each, and ships its results in parts once the manager
// gives it leave.  Nothing in a manager's answer is taken on trust: a step
// answer for another scan, or for inodes the file system has not, ends the
// node's part in the pass with 22.
#include <string.h>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/QxcReply.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/pfsck/DupFrag.h"
#include "qx/pfsck/Fsck.h"
#include "qx/pfsck/FsckInodeMap.h"
#include "qx/pfsck/FsckSubblockMap.h"
#include "qx/pfsck/InodeProblem.h"
#include "qx/pfsck/ParallelFsck.h"
#include "qx/pfsck/PfsckMsg.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

TriggerPoint partialSubblockExport("FsckPartialSubblockExport", "Abort after shipping part of subblock map");
TriggerPoint clientShortOfMemory("FsckClientShortOfMemory", "A client's pass regions do not fit its memory");
#ifdef KOVA_TEST_HOOKS
// Tests make a step request that reports a finished step fail as a send
// whose wait ran out, the manager none the wiser.
TriggerPoint getStepSendFails("FsckGetStepSendFails", "A client's step request after a finished step fails unsent");
// Tests have a client report a finished step as one of the other phase,
// as a node out of step with the manager's scan would.
TriggerPoint getStepOtherScan("FsckGetStepOtherScan", "A client reports a finished step of the other phase");
#endif

// A pool's allocation segments: their size and how many make a region; 0
// and 0 for a pool slot that is not in use.
void poolSegments(const StripeGroup *sgP, int32_t poolId, int64_t *segBytesP, int64_t *segsPerRegionP)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  *segBytesP = *segsPerRegionP = 0;
  if (d.curFmtVersion <= 900 || d.poolDataP == nullptr)
  {
    if (poolId == 0)
    {
      *segBytesP = d.bytesPerAllocSegment;
      *segsPerRegionP = d.nSegmentsPerRegion;
    }
    return;
  }
  const int slot = poolId & 0xFFFF;
  if (poolId < 0 || slot >= d.maxSGPoolItems || d.poolDataP[slot].poolStatus == PoolNotInUse)
    return;
  *segBytesP = d.poolDataP[slot].bytesPerAllocSegment;
  *segsPerRegionP = d.poolDataP[slot].nSegmentsPerRegion;
}

// One message to the manager, its reply kept in *replyP: the send's
// failure count (0 success).
int sendToManager(StripeGroup *sgP, NodeAddr mgrNode, int type, QxcReply *replyP, const void *p1, int l1,
                  const void *p2, int l2)
{
  replyP->clear();
#ifdef KOVA_TEST_HOOKS
  if (type == PFSCK_GETSTEP && static_cast<const pfsckStepMsg *>(p1)->step != -1 && getStepSendFails.goesOff())
  {
    replyP->status = QxcReply::send_failed;
    replyP->err = E_TIMEDOUT;
    return QXC_FAILED_OTHER;
  }
#endif
  return qxcSendVa(sgP->homeClusterP.get(), PfsckServiceWord, type, 1, &mgrNode, replyP, nullptr, l1, p1, l2, p2,
                   QXC_PL_END, nullptr);
}

Errno replyError(const QxcReply &r)
{
  return r.err != E_OK ? r.err : E_INVAL;
}

}  // namespace

Errno ParallelFsck::clientCheckRegions(const NodeChar *ncP, int32_t phaseArg, NodeAddr mgrNode, int32_t pool,
                                       int32_t low, int32_t high, int32_t dupFragLength, const char *exportP)
{
  int64_t segBytes = 0, segsPerRegion = 0;
  poolSegments(sgP, pool, &segBytes, &segsPerRegion);
  Errno nodeErr = clientRegionsFit(fsckP->memAvailPerPass, segBytes, segsPerRegion, low, high);
  if (clientShortOfMemory.goesOff())
    nodeErr = E_NOMEM;
  mutex.acquire();
  phase = phaseArg;
  poolId = pool;
  lowRegion = low;
  highRegion = high;
  mutex.release();
  if (nodeErr == E_OK && phaseArg == PfsckPhaseFrags && dupFragLength > 0)
    nodeErr = fsckP->dupFragListP->import(ncP, dupFragLength, exportP);

  int32_t lastStep = -1;
  int64_t first = -1, last = -1;
  for (;;)
  {
    pfsckStepMsg req;
    req.sgID = sgP->sgUid;
    req.phase = phaseArg;
    req.err = nodeErr;
    req.poolId = pool;
    req.lowRegion = low;
    req.highRegion = high;
    req.step = lastStep;
    req.startInode = first;
    req.endInode = last;
#ifdef KOVA_TEST_HOOKS
    if (lastStep != -1 && getStepOtherScan.goesOff())
      req.phase = phaseArg == PfsckPhaseFrags ? PfsckPhaseBlocks : PfsckPhaseFrags;
#endif
    QxcReply reply;
    const int failed = sendToManager(sgP, mgrNode, PFSCK_GETSTEP, &reply, &req, sizeof req, nullptr, 0);
    if (failed != 0)
    {
      qxcFreeReplyData(1, &reply);
      if (reply.status == QxcReply::handler_error || reply.status == QxcReply::node_failed || lastStep == -1)
        return nodeErr;
      // The manager cannot be told of a finished step: this node is
      // stopped, so that the manager sees it fail and its steps return.
      logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, replyError(reply), nodeErr, 0);
    }
    rpc_PFSCK_GETSTEP_REPLY answer(reply.reply_data, static_cast<size_t>(reply.reply_len));
    Errno err = answer.cnvmsg(reply.peer);
    if (err == E_OK)
      err = answer.forScan(phaseArg, pool, low, high, fsckP->nInodes);
    pfsckStepMsg got;
    memset(&got, 0, sizeof got);
    if (err == E_OK)
      memcpy(&got, reply.reply_data, sizeof got);
    qxcFreeReplyData(1, &reply);
    if (err != E_OK)
      return err;
    lastStep = got.step;
    if (lastStep == -1)
      return nodeErr;
    // The manager gives no step to a node that reported an error.
    if (nodeErr != E_OK || got.startInode < 0 || got.startInode > got.endInode)
      return E_INVAL;
    first = got.startInode;
    last = got.endInode;
    nodeErr = fsckP->checkRegions(static_cast<CheckPhase>(phaseArg), pool, low, high, static_cast<int>(first),
                                  static_cast<int>(last), mgrNode);
    if (nodeErr == E_OK)
      nodeErr = clientWorkInfoSend(phaseArg, lastStep, pool, low, high, first, last, mgrNode);
    fsckP->reinit();
    // The first-reference scan looks for the manager's fragments in each
    // of its steps: the list the reset emptied is taken in again.
    if (nodeErr == E_OK && phaseArg == PfsckPhaseFrags && dupFragLength > 0)
      nodeErr = fsckP->dupFragListP->import(ncP, dupFragLength, exportP);
  }
}

Errno ParallelFsck::waitForLeave(int32_t phaseArg, int32_t step, NodeAddr mgrNode)
{
  pfsckWorkInfoMsg h;
  memset(&h, 0, sizeof h);
  h.sgID = sgP->sgUid;
  h.phase = phaseArg;
  h.step = step;
  h.msgType = PfsckAskToSend;
  // Ask, then wait for leave: the mutex is held from the request until the
  // wait begins, so a leave that comes first is taken after it.
  QxcReply reply;
  mutex.acquire();
  const int failed = sendToManager(sgP, mgrNode, PFSCK_WORKINFO, &reply, &h, sizeof h, nullptr, 0);
  if (failed != 0)
  {
    mutex.release();
    qxcFreeReplyData(1, &reply);
    return replyError(reply);
  }
  rpc_PFSCK_WORKINFO_REPLY answer(reply.reply_data, static_cast<size_t>(reply.reply_len));
  Errno err = answer.cnvmsg(reply.peer);
  int32_t kind = err == E_OK ? answer.recordP()->msgType : 0;
  qxcFreeReplyData(1, &reply);
  if (err != E_OK || (kind != PfsckWait && kind != PfsckGoAhead))
  {
    mutex.release();
    return E_INVAL;
  }
  if (kind == PfsckWait)
  {
    exportWait = 1;
    while (exportWait != 0)
    {
      (void)cond.wait(0, "Parallel fsck work export waiting on server.\n");
      if ((err = fsckP->checkTerminated()) != E_OK)
      {
        exportWait = 0;
        mutex.release();
        return err;
      }
    }
  }
  mutex.release();
  return E_OK;
}

Errno ParallelFsck::clientWorkInfoSend(int32_t phaseArg, int32_t step, int32_t pool, int32_t low, int32_t high,
                                       int64_t startInode, int64_t endInode, NodeAddr mgrNode)
{
  auto *hdrP = reinterpret_cast<pfsckWorkInfoMsg *>(msgBufP);
  char *dataP = msgBufP + MsgHeaderLen;
  const int room0 = msgDataLength - MsgHeaderLen;
  pfsckWorkInfoMsg h;
  auto clearHeader = [&] {
    memset(&h, 0, sizeof h);
    h.sgID = sgP->sgUid;
    h.phase = phaseArg;
    h.step = step;
  };
  Errno err = waitForLeave(phaseArg, step, mgrNode);
  if (err != E_OK)
    return err;

  clearHeader();
  int offset = 0;
  int room = room0;
  // Each item, exported at the current offset, takes its room from what
  // is left; its offset in at.
  int at = 0;
  auto put = [&](Errno e, int len) {
    if (e != E_OK)
      return e;
    at = offset;
    offset += len;
    room -= len;
    return room >= 0 ? E_OK : E_INVAL;
  };
  int len = 0;
  err = fsckP->dupFragListP->Export(room, &len, dataP + offset);
  if ((err = put(err, len)) != E_OK)
    return err;
  h.dupFragLength = len;
  h.dupFragOffset = at;
  err = fsckP->problemListP->Export(room, &len, dataP + offset);
  if ((err = put(err, len)) != E_OK)
    return err;
  h.problemListLength = len;
  h.problemListOffset = at;
  // One part: header and data from the buffer.
  bool lastSent = false;
  auto send = [&](int32_t type, int dataBytes) {
    h.msgType = type;
    memcpy(hdrP, &h, sizeof h);
    QxcReply r;
    const int f = sendToManager(sgP, mgrNode, PFSCK_WORKINFO, &r, msgBufP, MsgHeaderLen + dataBytes, nullptr, 0);
    qxcFreeReplyData(1, &r);
    if (type == PfsckLastPart)
      lastSent = true;
    return f == 0 ? E_OK : replyError(r);
  };
  if (phaseArg == PfsckPhaseFrags)
    return send(PfsckLastPart, offset);
  err = fsckP->repStats.Export(room, &len, dataP + offset);
  if ((err = put(err, len)) != E_OK)
    return err;
  h.repStatsLength = len;
  h.repStatsOffset = at;
  err = fsckP->stats.Export(room, &len, dataP + offset);
  if ((err = put(err, len)) != E_OK)
    return err;
  h.statsLength = len;
  h.statsOffset = at;

  // The observed inode map from the step's first inode, as much a part as
  // the room left holds; only the first part carries the lists.
  if (fsckP->inodeMapP->getBitsSet() > 0 && endInode >= 0)
  {
    int64_t next = startInode;
    while (next <= endInode)
    {
      int lastInode = -1;
      fsckP->inodeMapP->Export(static_cast<int>(next), &lastInode, room, &len, dataP + offset);
      if (len <= 0 || lastInode < next)
        return E_INVAL;
      if (lastInode > endInode)
        lastInode = static_cast<int>(endInode);
      h.inodeMapStartInode = next;
      h.inodeMapEndInode = lastInode;
      h.inodeMapLength = len;
      h.inodeMapOffset = offset;
      if ((err = send(PfsckPart, offset + len)) != E_OK)
        return err;
      clearHeader();
      offset = 0;
      room = room0;
      next = static_cast<int64_t>(lastInode) + 1;
    }
  }
  if (fsckP->subblockMapP->getBitsSet() > 0 && high >= 0)
  {
    int next = low;
    while (next <= high)
    {
      int lastRegion = -1;
      if ((err = fsckP->subblockMapP->Export(pool, next, &lastRegion, room, &len, dataP + offset)) != E_OK)
        return err;
      if (lastRegion < next)
        return E_INVAL;
      h.poolId = pool;
      h.subblockStartRegion = next;
      h.subblockEndRegion = lastRegion;
      h.subblockMapLength = len;
      h.subblockMapOffset = offset;
      const bool stopHere = partialSubblockExport.goesOff();
      // The part that reaches the pass's last region closes the step.
      const int32_t type = lastRegion >= high && !stopHere ? PfsckLastPart : PfsckPart;
      if ((err = send(type, offset + len)) != E_OK)
        return err;
      if (stopHere)
        partialSubblockExport.abort(__FILE__, __LINE__);
      clearHeader();
      offset = 0;
      room = room0;
      next = lastRegion + 1;
    }
  }
  if (!lastSent)
    return send(PfsckLastPart, offset);
  return E_OK;
}
