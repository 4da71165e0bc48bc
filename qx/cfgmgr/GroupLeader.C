// The network election of the group leader (see GroupLeader.h).
#include "qx/cfgmgr/GroupLeader.h"

#include <string.h>

#include "qx/cfgmgr/DiskPaxos.h"
#include "qx/cfgmgr/PaxosDiskFile.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/Signals.h"
#include "qx/tasking/Trace.h"

namespace {

enum GlMsgType
{
  glStart = 0,   // ballot, proposer's node number
  glAccept = 1,  // accept flag, ballot, acceptor's gid
  glJoin = 2,    // ballot
};

const QxcMsgDesc glTable[] = {
    {GroupLeader::GroupLeaderHandler, "GroupLeaderStartMsg", 0x6},
    {GroupLeader::GroupLeaderHandler, "GroupLeaderAcceptMsg", 0x6},
    {GroupLeader::GroupLeaderHandler, "GroupLeaderJoinMsg", 0x6},
    {PaxosDiskFile::pxReadHandler, "GroupLeaderPaxosRead", QXC_NEVER_HOLD},
    {PaxosDiskFile::pxWriteHandler, "GroupLeaderPaxosWrite", QXC_NEVER_HOLD},
};

BallotNum readBallot(const char *p, bool swap)
{
  BallotNum b;
  memcpy(&b, p, sizeof b);
  if (swap)
    cnvBallotNum(&b);
  return b;
}

// One-way message of service 18 to one node.
void sendOne(ClusterConfiguration *ccP, NodeAddr dest, int type, const void *data, int len)
{
  HiResTime timeout(static_cast<uint32_t>(cfgSendTimeout), 0);
  qxcSendVa(ccP, QXC_SVC(GL_SERVICE, 1), type, 1, &dest, nullptr, &timeout, len, data, QXC_PL_END);
}

}  // namespace

Errno GroupLeader::init()
{
  stopChgThreadHookP = [] {
    if (ClusterConfiguration *ccP = myClusterCfg())
      ccP->groupLeader.stopChgThread();
  };
  return qxcRegisterService(GL_SERVICE, 1, static_cast<int>(sizeof glTable / sizeof glTable[0]), glTable);
}

void GroupLeader::join(BallotNum ballot, bool local)
{
  prevGid = gid;
  gid = maxGid = ballot;
  joined = true;
  winningNum = ballot.node;
  if (local && ballot.node == MyNodeNumber)
    myElectedGid = ballot;
}

bool GroupLeader::leave(bool check, bool local)
{
  bool wasLeader = joined && check && local && winningNum == MyNodeNumber;
  if (wasLeader)
    LOGASSERT(gid == myElectedGid);
  joined = false;
  return wasLeader;
}

void GroupLeader::quorumLoss(bool local)
{
  mutex.acquire();
  joined = false;
  if (!local)
  {
    gid = maxGid = prevGid = myElectedGid = BallotNum::none();
    winningNum = -1;
  }
  mutex.release();
}

BallotNum GroupLeader::electedGid()
{
  mutex.acquire();
  BallotNum b = myElectedGid;
  mutex.release();
  return b;
}

BallotNum GroupLeader::currentGid()
{
  mutex.acquire();
  BallotNum b = gid;
  mutex.release();
  return b;
}

bool GroupLeader::latestElectedGid(BallotNum ballot, bool *wasLeaderP, bool local)
{
  mutex.acquire();
  bool ok = false;
  *wasLeaderP = false;
  // A ballot no election can go past is no leader's.
  if (!ballot.inRange())
    ok = false;
  else if (ballot > gid && !(ballot < maxGid))
  {
    *wasLeaderP = leave(true, local);
    join(ballot, local);
    ok = true;
  }
  else
    ok = ballot == gid && ballot == maxGid;
  mutex.release();
  return ok;
}

BallotNum GroupLeader::proposeBallot_m()
{
  BallotNum proposed = {MyNodeNumber, gid.seq > maxGid.seq ? gid.seq : maxGid.seq};
  uint32_t base = proposed.seq;
  Errno err = NextDiskBallot(&proposed.seq, true);
  if (err == E_INVAL)
  {
    // The ballot file holds a number this node cannot propose above (a
    // damaged file, or one written before peers' ballots were checked):
    // elections would stop here for good.  Ballots start again from 1;
    // nodes that saw higher ones answer with them, and the next
    // proposal goes above those.
    consprintf(stderr, "Election ballot %u in %s cannot be advanced: the ballot file is reset and ballots start again "
               "from 1\n", base, ballotFilePath);
    proposed.seq = 0;
    gid = maxGid = BallotNum::none();
    err = ResetDiskBallot();
    if (err == E_OK)
      err = NextDiskBallot(&proposed.seq, true);
  }
  if (err != E_OK)
    logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, err, 0, 0);
  maxGid = proposed;
  winningNum = MyNodeNumber;
  return proposed;
}

void GroupLeader::joinDiskElected()
{
  bool local = ccP->clusterIdx == 0;
  mutex.acquire();
  BallotNum proposed = proposeBallot_m();
  leave(false, local);
  join(proposed, local);
  mutex.release();
}

Errno GroupLeader::netElect(const NodeArray *nodes)
{
  bool local = ccP->clusterIdx == 0;
  mutex.acquire();
  BallotNum proposed = proposeBallot_m();
  acceptNodes.clear();
  if (acceptNodes.add(ccP->myAddr, 0, false, nullptr) != E_OK)
    logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, E_NOMEM, 0, 0);
  leave(false, local);
  NodeAddr dests[MAX_NODES];
  int n = 0;
  for (int i = 0; i < nodes->count; i++)
    if (nodes->entries.get()[i].addr != ccP->myAddr)
      dests[n++] = nodes->entries.get()[i].addr;
  expectedCalls = n;
  if (n > 0)
  {
    mutex.release();
    HiResTime deadline = HiResTime::now() + HiResTime(static_cast<uint32_t>(cfgJoinTimeout), 0);
    const ElectionStartRecord msg{proposed, MyNodeNumber};
    HiResTime timeout(static_cast<uint32_t>(cfgSendTimeout), 0);
    qxcSendVa(ccP, QXC_SVC(GL_SERVICE, 1), glStart, n, dests, nullptr, &timeout, static_cast<int>(sizeof msg),
              &msg, QXC_PL_END);
    mutex.acquire();
    // Acceptances and higher ballots wake the wait at once.
    while (acceptNodes.count < expectedCalls + 1 && maxGid == proposed && HiResTime::now() < deadline)
    {
      HiResTime step(3u, 0u);
      (void)cond.waitTimed(0, "waiting to elect leader", &step);
    }
  }
  Errno err = E_QUORUM_LOST;
  if (maxGid == proposed && ccP->isQuorum(&acceptNodes, false))
  {
    join(proposed, local);
    NodeAddr accepted[MAX_NODES];
    int m = 0;
    for (int i = 0; i < acceptNodes.count; i++)
      if (acceptNodes.entries.get()[i].addr != ccP->myAddr)
        accepted[m++] = acceptNodes.entries.get()[i].addr;
    mutex.release();
    for (int i = 0; i < m; i++)
      sendOne(ccP, accepted[i], glJoin, &proposed, sizeof proposed);
    mutex.acquire();
    err = E_OK;
  }
  mutex.release();
  return err;
}

Errno decodeElectionMsg(int type, const char *dataP, size_t len, bool swap, ElectionMsg *outP)
{
  *outP = ElectionMsg();
  const size_t fixed[] = {sizeof(ElectionStartRecord), sizeof(ElectionAcceptRecord), sizeof(BallotNum)};
  if (type < glStart || type > glJoin || dataP == nullptr || len < fixed[type])
    return E_BADMSG;
  outP->complete = true;
  switch (type)
  {
    case glStart:
    {
      outP->ballot = readBallot(dataP + offsetof(ElectionStartRecord, ballot), swap);
      uint32_t w;
      memcpy(&w, dataP + offsetof(ElectionStartRecord, proposer), sizeof w);
      outP->proposer = static_cast<int32_t>(swap ? ByteSwap32(w) : w);
      return outP->ballot.inRange() && outP->proposer >= 0 ? E_OK : E_BADMSG;
    }
    case glAccept:
    {
      // Any flag but 0 accepts; an acceptor that refuses sends nothing.
      uint32_t flag;
      memcpy(&flag, dataP + offsetof(ElectionAcceptRecord, accept), sizeof flag);
      outP->ballot = readBallot(dataP + offsetof(ElectionAcceptRecord, ballot), swap);
      outP->gid = readBallot(dataP + offsetof(ElectionAcceptRecord, gid), swap);
      bool gidOk = outP->gid == BallotNum::none() || outP->gid.inRange();
      return flag != 0 && outP->ballot.inRange() && gidOk ? E_OK : E_BADMSG;
    }
    default:
      outP->ballot = readBallot(dataP, swap);
      return outP->ballot.inRange() ? E_OK : E_BADMSG;
  }
}

Errno GroupLeader::GroupLeaderHandler(RpcContext *rctxP, char *dataP)
{
  ClusterConfiguration *ccP = rctxP->ccP;
  if (ccP == nullptr)
    return E_NOTREADY;
  int type = rctxP->msgP->msg_type;
  bool swap = rctxP->ncP != nullptr && rctxP->ncP->otherByteOrder;
  ElectionMsg m;
  Errno err = decodeElectionMsg(type, dataP, rctxP->msgP->msg_len, swap, &m);
  if (err != E_OK)
  {
    if (type == glStart && m.complete)
    {
      // Adopted, such a ballot would be recorded and leave no ballot to
      // propose above.
      char b[24], from[NODE_STRING_LEN];
      consprintf(stderr, "Election start with ballot %s from %s refused: out of range\n", m.ballot.tostring(b),
                 ccP->getNodeString(rctxP->msgP->sender, from));
    }
    return err;
  }
  GroupLeader &gl = ccP->groupLeader;
  switch (type)
  {
    case glStart:
      return gl.startHandler(rctxP, m.ballot, m.proposer);
    case glAccept:
      return gl.acceptHandler(rctxP, m.ballot);
    default:
      return gl.joinHandler(m.ballot);
  }
}

Errno GroupLeader::startHandler(RpcContext *rctxP, BallotNum proposed, int proposer)
{
  NodeAddr sender = rctxP->msgP->sender;
  mutex.acquire();
  if (proposed > maxGid)
  {
    // A higher ballot comes from its proposer or back from a node that
    // saw it; either way the acceptance goes to the proposer, who must be
    // a listed node named by the ballot.
    NodeAddr proposerAddr;
    if (ccP->getNodeAddr(proposer, &proposerAddr, false) != E_OK || proposed.node != proposer)
    {
      mutex.release();
      return E_CONFIG_INVALID;
    }
    maxGid = proposed;
    winningNum = proposer;
    uint32_t seq = proposed.seq;
    (void)NextDiskBallot(&seq, false);
    bool wasLeader = leave(true, ccP->clusterIdx == 0);
    cond.broadcast(E_OK);
    mutex.release();
    if (wasLeader)
    {
      // The leader of a joined group meets a newer proposal: it loses
      // the group and probes again.
      ccP->gpdMutex.acquire();
      ccP->StartQuorumLossShutdown();
      ccP->gpdMutex.release();
      return E_NO_REPLY;
    }
    const ElectionAcceptRecord msg{1, proposed, currentGid()};
    sendOne(ccP, proposerAddr, glAccept, &msg, sizeof msg);
    return E_NO_REPLY;
  }
  if (proposed == maxGid)
  {
    mutex.release();
    return E_NO_REPLY;
  }
  struct
  {
    BallotNum b;
    int32_t node;
  } msg = {maxGid, winningNum};
  mutex.release();
  sendOne(ccP, sender, glStart, &msg, sizeof msg);
  return E_NO_REPLY;
}

Errno GroupLeader::acceptHandler(RpcContext *rctxP, BallotNum accepted)
{
  mutex.acquire();
  if (accepted == maxGid && winningNum == MyNodeNumber)
  {
    if (acceptNodes.add(rctxP->msgP->sender, 0, false, nullptr) == E_NOMEM)
      logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, E_NOMEM, 0, 0);
    cond.broadcast(E_OK);
  }
  mutex.release();
  return E_NO_REPLY;
}

Errno GroupLeader::joinHandler(BallotNum ballot)
{
  mutex.acquire();
  if (ballot == maxGid)
    join(ballot, ccP->clusterIdx == 0);
  mutex.release();
  return E_NO_REPLY;
}

void GroupLeader::dump()
{
  char b[24];
  if (minQ != 0)
  {
    pxThMutex.acquire();
    int nVoters = paxosP != nullptr ? paxosP->nVoters : 0;
    int nTiebreakers = paxosP != nullptr ? paxosP->nTiebreakers : 0;
    int nDisks = paxosP != nullptr ? paxosP->nQuorumDisks : -1;
    int minNodes = paxosP != nullptr ? paxosP->minQuorumNodes : 1;
    dprintf("minQ: nQuorumDisks: %d files + %d disks = %d, minQuorumNodes %d\n", nVoters, nTiebreakers, nDisks,
            minNodes);
    dprintf("      %s%spchThread: running %d StopReq %d 1stIterDone %d\n",
            diskElectRunning ? "diskElectRunning, " : "", quorumChangePending ? "quorumChangePending, " : "",
            chgRunning ? 1 : 0, chgStopReq ? 1 : 0, chgFirstIterDone ? 1 : 0);
    pxThMutex.release();
    return;
  }
  mutex.acquire();
  dprintf("GroupLeader: joined %d gid %s\n", joined ? 1 : 0, gid.tostring(b));
  mutex.release();
}
