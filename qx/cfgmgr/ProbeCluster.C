// Probing the cluster: a node in no group asks the electable quorum nodes
// what they see, is joined by a leader that exists, or, as the
// lowest-numbered electable quorum node among a node quorum of answers,
// runs the election and forms the group.
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <string>

#include <vector>

#include "qx/cfgmgr/Pinger.h"
#include "qx/classes/basic/Console.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/llcLink.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"

namespace {

const ThreadName ProbeClusterThreadName = 26;
const ThreadName ProbeRemoteClusterThreadName = 28;  // "Probe remote cluster"
const int ccMsgProbeCluster = 20;

void pause(double seconds, const char *text)
{
  Thread::delayFor(HiResTime(seconds), 0, text);
}

// The severity of a refusal a probe met, 0 for any other result.
int probeRejection(Errno e)
{
  switch (e)
  {
    case 719: return 1;
    case E_CONFIG_INVALID: return 2;
    case 693: return 3;
    case 248: return 4;
    case 698: return 5;
    default: return 0;
  }
}

}  // namespace

// One probe of one node on a thread of its own, so that a probe held up
// (a connect that cannot complete waits far longer than the probe's own
// time-out) holds up neither the probe thread nor the probes of the other
// quorum nodes.
struct ProbeAttempt
{
  ClusterConfiguration *ccP;
  NodeAddr dest;
  Errno err = E_OK;
  ProbeReply r = {};
  std::atomic<bool> done{false};
};

namespace {

void probeAttemptBody(void *arg)
{
  auto *holdP = static_cast<std::shared_ptr<ProbeAttempt> *>(arg);
  std::shared_ptr<ProbeAttempt> a = *holdP;
  delete holdP;
  a->err = a->ccP->probeOne(a->dest, true, &a->r);
  if (a->err == E_OK && a->r.result == E_AGAIN)
    a->err = a->ccP->probeOne(a->dest, false, &a->r);
  a->done.store(true, std::memory_order_release);
}

}  // namespace

bool ClusterConfiguration::probeInFlight(std::vector<std::shared_ptr<ProbeAttempt>> &inFlight, NodeAddr dest)
{
  std::erase_if(inFlight, [](const std::shared_ptr<ProbeAttempt> &a) { return a->done.load(std::memory_order_acquire); });
  return std::any_of(inFlight.begin(), inFlight.end(),
                     [&](const std::shared_ptr<ProbeAttempt> &a) { return a->dest == dest; });
}

std::vector<std::shared_ptr<ProbeAttempt>> ClusterConfiguration::startProbes(
    const std::vector<NodeAddr> &tryList, const std::vector<size_t> &which,
    std::vector<std::shared_ptr<ProbeAttempt>> *inFlightP)
{
  std::vector<std::shared_ptr<ProbeAttempt>> attempts;
  for (size_t i : which)
  {
    auto a = std::make_shared<ProbeAttempt>();
    a->ccP = this;
    a->dest = tryList[i];
    attempts.push_back(a);
    auto *holdP = new (std::nothrow) std::shared_ptr<ProbeAttempt>(a);
    if (holdP == nullptr || newThread(ProbeClusterThreadName, probeAttemptBody, holdP) == nullptr)
      logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, E_NOMEM, 0, 0);
  }
  // A probe is bounded by the send time-out; a little more for its second
  // message (the address check) and the start of its thread.
  HiResTime end = HiResTime::now() + HiResTime(static_cast<uint32_t>(std::max(cfgSendTimeout, 1) + 1), 0);
  auto allDone = [&] {
    return std::all_of(attempts.begin(), attempts.end(),
                       [](const std::shared_ptr<ProbeAttempt> &a) { return a->done.load(std::memory_order_acquire); });
  };
  while (!allDone() && HiResTime::now() < end)
    pause(0.05, "waiting for ProbeCluster probes");
  for (const auto &a : attempts)
    if (!a->done.load(std::memory_order_acquire))
    {
      char text[NODE_STRING_LEN];
      TRACE_X(TRACE_msg, 1, 0x30201201, "ProbeCluster: probe of %s held up, going on without it",
              getNodeString(a->dest, text));
      inFlightP->push_back(a);
    }
  return attempts;
}

void ClusterConfiguration::pingSend(int n, const NodeAddr *nodes, int *results, double wait)
{
  std::vector<IpAddr> ips(static_cast<size_t>(n));
  nodeTableMutex.acquire();
  for (int i = 0; i < n; i++)
  {
    NodeInfo *p = nodes[i].isReserved() || nodes[i].getClusterIdx() != clusterIdx ? nullptr : addr2NodeInfo(nodes[i]);
    ips[static_cast<size_t>(i)] = p != nullptr ? p->iaddr : IpAddr();
  }
  nodeTableMutex.release();
  for (int i = 0; i < n; i++)
  {
    results[i] = 0;
    if (pingerP != nullptr && !ips[static_cast<size_t>(i)].isNone())
      (void)pingerP->send(ips[static_cast<size_t>(i)]);
  }
  pause(wait, "waiting for ProbeCluster ping response");
  for (int i = 0; i < n; i++)
    if (pingerP != nullptr && !ips[static_cast<size_t>(i)].isNone())
    {
      results[i] = pingerP->receive(ips[static_cast<size_t>(i)]);
      pingerP->cancel(ips[static_cast<size_t>(i)]);
    }
}

// Pings the entries that have not answered, waits half a second and marks
// those that answered; false when nothing was left to ping.  Without a
// pinger every entry counts as answering.
bool ClusterConfiguration::pingTryList(const std::vector<NodeAddr> &tryList, std::vector<uint8_t> *answeredP)
{
  std::vector<NodeAddr> toPing;
  std::vector<size_t> at;
  for (size_t i = 0; i < tryList.size(); i++)
    if (!(*answeredP)[i])
    {
      toPing.push_back(tryList[i]);
      at.push_back(i);
    }
  if (toPing.empty())
    return false;
  if (pingerP == nullptr)
  {
    for (size_t i : at)
      (*answeredP)[i] = 1;
    return true;
  }
  std::vector<int> results(toPing.size());
  pingSend(static_cast<int>(toPing.size()), toPing.data(), results.data(), 0.5);
  for (size_t k = 0; k < at.size(); k++)
    (*answeredP)[at[k]] = results[k] != 0;
  return true;
}

void ClusterConfiguration::cancelPings(const std::vector<NodeAddr> &tryList)
{
  if (pingerP == nullptr)
    return;
  nodeTableMutex.acquire();
  for (NodeAddr a : tryList)
  {
    NodeInfo *p = addr2NodeInfo(a);
    if (p != nullptr)
      pingerP->cancel(p->iaddr);
  }
  nodeTableMutex.release();
}

void ClusterConfiguration::ProbeCluster()
{
  gpdMutex.acquire();
  bchProbeAgain = true;
  if (!bchProbeRunning)
  {
    bchProbeRunning = true;
    if (newThread(isLocal() ? ProbeClusterThreadName : ProbeRemoteClusterThreadName, ProbeClusterThreadBody, this) ==
        nullptr)
    {
      // Without its own cluster's probe the daemon cannot go on; a remote
      // cluster's lookup fails instead.
      if (isLocal())
        logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, E_NOMEM, 0, 0);
      bchProbeRunning = false;
      bchProbeRc = E_NOMEM;
      gpdIdleCond.broadcast(E_OK);
    }
  }
  gpdMutex.release();
}

void ClusterConfiguration::ProbeClusterThreadBody(void *arg)
{
  auto *ccP = static_cast<ClusterConfiguration *>(arg);
  ccP->gpdMutex.acquire();
  while (ccP->bchProbeAgain)
  {
    ccP->bchProbeAgain = false;
    ccP->gpdMutex.release();
    Errno rc = ccP->RunProbeCluster();
    ccP->gpdMutex.acquire();
    ccP->bchProbeRc = rc;
  }
  ccP->bchProbeRunning = false;
  // Quorum loss handling waits for the probe's end.
  ccP->gpdIdleCond.broadcast(E_OK);
  ccP->gpdMutex.release();
}

// One probe to `dest`: the message layer's error or the reply.
Errno ClusterConfiguration::probeOne(NodeAddr dest, bool check, ProbeReply *rP)
{
  ProbeMsg m = {};
  std::string host;
  nodeTableMutex.acquire();
  NodeInfo *p = addr2NodeInfo(dest);
  NodeInfo *me = myNodeInfoP.get();
  if (p == nullptr || me == nullptr)
  {
    nodeTableMutex.release();
    return E_CONFIG_INVALID;
  }
  IpAddr src, dst;
  llc_pick_dest_addr(this, p, &src, &dst);
  m.destAddr = dst.value();
  CommAddr x[NODE_MAX_XADDRS];
  m.nXaddrs = me->getXAddrs(x, JNI_MAX_XADDRS);
  for (int i = 0; i < m.nXaddrs; i++)
    m.xaddrs[i] = x[i].value();
  m.flags = check && !p->xaddrsKnown ? PROBE_ADDR_CHECK : 0;
  host = me->getHostName() != nullptr ? me->getHostName() : "";
  nodeTableMutex.release();
  gpdMutex.acquire();
  m.gid = groupId;
  gpdMutex.release();
  m.nodeNumber = MyNodeNumber;
  // This node's own cluster, also when it probes another one.
  ClusterConfiguration *local = myClusterCfg();
  const char *myName = local != nullptr && local->clusterName.get() != nullptr ? local->clusterName.get() : "";
  m.cluster = {myClusterId, qxcTcpPort, myName, ""};
  m.hostName = host.c_str();
  std::vector<char> buf(encodeProbeMsg(nullptr, m));
  encodeProbeMsg(buf.data(), m);
  QxcReply reply = {};
  HiResTime timeout(static_cast<uint32_t>(cfgSendTimeout), 0);
  int rc = qxcSendVa(this, QXC_SVC(1, 1), ccMsgProbeCluster, 1, &dest, &reply, &timeout,
                     static_cast<int>(buf.size()), buf.data(), QXC_PL_END);
  Errno err = E_OK;
  if (rc != 0)
    err = reply.err != E_OK ? reply.err : E_NODE_FAILED;
  else
  {
    rpc_ccReplyProbeCluster v(reply.reply_data, static_cast<size_t>(reply.reply_len));
    err = v.cnvmsg(reply.peer);
    if (err == E_OK)
      v.read(rP);
  }
  qxcFreeReplyData(1, &reply);
  return err;
}

namespace {

// Where the probe began: the leader known then and the second.
struct ProbeStart
{
  NodeAddr leader;
  uint32_t second;
};

// A joined node probes because its leader may be gone; it stops once a
// leader has reached it again: a lease obtained after the probe began,
// or a group message from a new leader.  Quorum loss handling, or this
// node leading, stops it too.
bool probeOvertaken(ClusterConfiguration *ccP, const ProbeStart &start)
{
  ccP->gpdMutex.acquire();
  TickTime got = ccP->leaseState.lastLeaseObtained;
  bool o = ccP->IamGroupLeader || ccP->quorumLossStarted ||
           (ccP->IHaveJoined &&
            ((!tickIsZero(got) && tickWholeSecs(got) > start.second) || ccP->gpdLeader != start.leader));
  ccP->gpdMutex.release();
  return o;
}

// One pass of the probe: the nodes tried, those that answered for a group
// (this node first when it may elect), and what the replies said.
struct ProbePass
{
  bool joined = false;
  std::vector<NodeAddr> tryList{};
  NodeInfo *me = nullptr;
  bool prober = false;
  NodeArray responders = {};
  bool mayElect = false, memberSeen = false, okSeen = false;
  Errno worst = E_OK;
};

// The try list: every other electable quorum node; of a remote cluster,
// whose nodes are none of them local here, its contact nodes and the
// nodes its join told of.  This node never elects there.
void buildTryList(ClusterConfiguration *ccP, ProbePass *pP)
{
  ccP->nodeTableMutex.acquire();
  pP->me = ccP->myNodeInfoP.get();
  NodeInfo *me = pP->me;
  pP->prober = ccP->isLocal() && me != nullptr && me->quorumNode && !me->newNode;
  for (NodeInfo *p = ccP->nodeListHead.get(); p != nullptr; p = p->next.get())
    if (p != me && (p->local || !ccP->isLocal()) && p->quorumNode && !p->newNode &&
        (!pP->joined || p->gpnStatus == gpsJoined))
      pP->tryList.push_back(p->naddr);
  ccP->nodeTableMutex.release();
}

// What the probe of tryList[i] answered: err, else its reply r.
void takeProbeReply(ClusterConfiguration *ccP, ProbePass *pP, size_t i, Errno err, const ProbeReply &r)
{
  std::vector<NodeAddr> &tryList = pP->tryList;
  // A remote cluster that refused the connection (its key, its settings)
  // has given its answer.
  if (err != E_OK && !ccP->isLocal() && probeRejection(err) > probeRejection(pP->worst))
    pP->worst = err;
  if (err != E_OK)
  {
    // A node that did not answer may start later: the next pass tries it
    // again.
    if (ccP->getNodeStatus(tryList[i]) != NodeInfo::nodeUp)
    {
      qxcNodeRecovered(ccP, tryList[i]);
      llc_clear_error(ccP, tryList[i]);
    }
    return;
  }
  ccP->nodeTableMutex.acquire();
  NodeInfo *p = ccP->addr2NodeInfo(tryList[i]);
  if (p != nullptr)
  {
    CommAddr x[JNI_MAX_XADDRS];
    for (int k2 = 0; k2 < r.nr; k2++)
      x[k2] = IpAddr(r.xaddrs[k2]);
    p->setXAddrs(x, r.nr);
    p->electFailed = (r.flags & PROBE_ELECTABLE) == 0;
  }
  if ((r.flags & PROBE_MEMBER) != 0)
    pP->memberSeen = true;
  if (r.leader != 0xFFFFFFFFu)
  {
    NodeAddr l = ccP->findIpAddr_m(IpAddr(r.leader));
    if (l != NODE_NONE && std::find(tryList.begin(), tryList.end(), l) == tryList.end() && l != ccP->myAddr)
      tryList.push_back(l);
  }
  bool responder = false;
  switch (r.result)
  {
    case E_OK:
      pP->okSeen = true;
      responder = pP->prober;
      break;
    case E_NOT_MANAGER:
    case E_QUORUM_LOST:
    case 699:
    case 718:
      responder = pP->prober;
      break;
    default:
      if (pP->worst == E_OK || probeRejection(r.result) > probeRejection(pP->worst))
        pP->worst = r.result;
  }
  if (responder && p != nullptr)
  {
    if (pP->responders.add(p->naddr, 0, false, nullptr) == E_NOMEM)
      logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, E_NOMEM, 0, 0);
    if (p->nodeNumber < MyNodeNumber && !p->electFailed)
      pP->mayElect = false;
  }
  ccP->nodeTableMutex.release();
}

// Only nodes whose hosts answer a ping are probed: a quorum prober pings
// three times, others for the send time-out.  A leader named in a reply
// is probed without a ping.
void probeTryList(ClusterConfiguration *ccP, ProbePass *pP, std::vector<std::shared_ptr<ProbeAttempt>> *inFlightP)
{
  std::vector<NodeAddr> &tryList = pP->tryList;
  int maxPings = pP->prober ? 3 : std::min(cfgSendTimeout / std::max(cfgPingPeriod, 1), 251);
  std::vector<uint8_t> answered(tryList.size(), 0);
  std::vector<uint8_t> probed(tryList.size(), 0);
  for (int ping = 1; ping <= maxPings; ping++)
  {
    bool pinged = ccP->pingTryList(tryList, &answered);
    // Rounds until every node that answered the ping, and every leader a
    // reply named, has been probed once in this pass.
    for (;;)
    {
      answered.resize(tryList.size(), 1);  // leaders appended by replies
      probed.resize(tryList.size(), 0);
      std::vector<size_t> round;
      for (size_t i = 0; i < tryList.size(); i++)
        if (answered[i] && !probed[i])
        {
          probed[i] = 1;
          // A probe still held up from earlier is not started twice.
          if (!ccP->probeInFlight(*inFlightP, tryList[i]))
            round.push_back(i);
        }
      if (round.empty())
        break;
      std::vector<std::shared_ptr<ProbeAttempt>> attempts = ccP->startProbes(tryList, round, inFlightP);
      for (size_t k = 0; k < round.size(); k++)
      {
        if (!attempts[k]->done.load(std::memory_order_acquire))
          continue;  // held up past the probe's bound: the next pass
        takeProbeReply(ccP, pP, round[k], attempts[k]->err, attempts[k]->r);
      }
    }
    if (!pinged)
      break;
  }
  ccP->cancelPings(tryList);
}

// A joined node's pass: true when the probe ends, with *resultP.  Without
// quorum among the members that answered, or with no member answering a
// node that may not elect, the group is lost.  With quorum disks the
// disks, not the nodes that answered, decide.
bool joinedPassEnds(ClusterConfiguration *ccP, ProbePass *pP, const ProbeStart &start, int *failedElectionsP,
                    Errno *resultP)
{
  if (probeOvertaken(ccP, start))
  {
    pP->responders.release();
    *resultP = E_OK;
    return true;
  }
  if (!pP->prober ? !pP->okSeen : !ccP->usingQuorumDisks && !ccP->isQuorum(&pP->responders, false))
  {
    *resultP = ccP->joinedProbeFinished(&pP->responders);
    return true;
  }
  if (pP->prober && pP->mayElect && !pP->me->electFailed)
  {
    Errno err = ccP->runElection(&pP->responders, true);
    if (err == E_OK)
    {
      ccP->TakeoverGroup();
      if (!ccP->usingQuorumDisks && !ccP->isNodeQuorumJoined(nullptr))
      {
        *resultP = ccP->joinedProbeFinished(&pP->responders);
        return true;
      }
      pP->responders.release();
      *resultP = E_OK;
      return true;
    }
    if (!probeOvertaken(ccP, start) && (!ccP->usingQuorumDisks || ++*failedElectionsP > 2))
    {
      *resultP = ccP->joinedProbeFinished(&pP->responders);
      return true;
    }
  }
  return false;
}

// A leader marked this node to join: the join waited for.  True when the
// probe ends, with *resultP.
bool joinWaitEnds(ClusterConfiguration *ccP, ProbePass *pP, Errno *resultP)
{
  HiResTime end = HiResTime::now() + HiResTime(static_cast<uint32_t>(cfgJoinTimeout), 0);
  for (int wait = 1; HiResTime::now() < end; wait++)
  {
    ccP->gpdMutex.acquire();
    bool stop = ccP->IHaveJoined || ccP->quorumLossStarted;
    ccP->gpdMutex.release();
    if (stop)
    {
      pP->responders.release();
      *resultP = E_OK;
      return true;
    }
    // Every 5 seconds: is the leader of a join begun here still there?
    if (wait % 10 == 0 && ccP->pendingJoinLeaderFailed())
    {
      pP->responders.release();
      *resultP = ccP->abandonPendingJoin();
      return true;
    }
    pause(0.5, "waiting for join");
  }
  return false;
}

// This node elected and the group formed.  A leader's join that came in
// during the probe is waited for on the next pass rather than deposed by
// an election of this node's.  True when the probe ends, with *resultP.
bool formGroupEnds(ClusterConfiguration *ccP, ProbePass *pP, Errno *resultP)
{
  ccP->gpdMutex.acquire();
  bool movedOn = ccP->groupStateMovedOn_m();
  ccP->gpdMutex.release();
  if (movedOn)
    return false;
  ccP->holdBeforeElection();
  if (ccP->runElection(&pP->responders, false) != E_OK)
    return false;
  if (ccP->FormGroup(&pP->responders) == E_OK)
  {
    pP->responders.release();
    *resultP = E_OK;
    return true;
  }
  // A join came in between the check and the election.  Its leader's
  // ballot is now below the one this node holds, so the join can never
  // commit here: it is dropped as after a quorum loss and the probe starts
  // again.  The ballot this node won stays recorded; the next election
  // proposes above it.
  pP->responders.release();
  consprintf(stderr, "Group not formed: a join of another leader came in during the election.\n");
  ccP->HandleQuorumLoss(ClusterConfiguration::ProbeThreadCaller);
  *resultP = E_QUORUM_LOST;
  return true;
}

}  // namespace

Errno ClusterConfiguration::RunProbeCluster()
{
  gpdMutex.acquire();
  const ProbeStart start{gpdLeader, tickWholeSecs(tickNow())};
  gpdMutex.release();
  // Probes held up (a connect that does not complete) past their bound;
  // they finish on their own threads.
  std::vector<std::shared_ptr<ProbeAttempt>> inFlight;
  int failedElections = 0;
  for (int pass = 1;; pass++)
  {
    if (probeOvertaken(this, start))
      return E_OK;
    // A join that its leader never finishes would hold this node in the
    // old group's id for good: it is abandoned, the state reset as after a
    // quorum loss (a node that never joined loses no membership) and the
    // probe starts again.
    if (pendingJoinLeaderFailed())
      return abandonPendingJoin();
    ProbePass p;
    gpdMutex.acquire();
    p.joined = IHaveJoined;
    gpdMutex.release();
    buildTryList(this, &p);
    if (p.tryList.empty() && !isLocal())
      return E_TIMEDOUT;
    if (p.prober && p.responders.add(myAddr, 0, false, nullptr) != E_OK)
      logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, E_NOMEM, 0, 0);
    p.mayElect = p.prober;
    probeTryList(this, &p, &inFlight);

    Errno result = E_OK;
    if (p.joined)
    {
      if (joinedPassEnds(this, &p, start, &failedElections, &result))
        return result;
    }
    else if (p.okSeen)
    {
      if (joinWaitEnds(this, &p, &result))
        return result;
    }
    else if (!isLocal() && !p.memberSeen)
    {
      // No node of the remote cluster answered for a group: the worst
      // refusal, else a time-out.
      p.responders.release();
      return probeRejection(p.worst) > 0 ? p.worst : E_TIMEDOUT;
    }
    else if (p.prober && !p.memberSeen && p.mayElect && (usingQuorumDisks || isQuorum(&p.responders, false)) &&
             !p.me->electFailed)
    {
      if (formGroupEnds(this, &p, &result))
        return result;
    }
    if (usingQuorumDisks)
      clearElectFailedWithoutElectable(&p.responders);
    p.responders.release();
    refreshContactsWhileProbing(pass);
    pause(pass < 16 ? 5.0 : 30.0, "pause before retry join cluster");
  }
}

Errno ClusterConfiguration::runElection(const NodeArray *responders, bool joined)
{
  if (!usingQuorumDisks)
    return groupLeader.netElect(responders);
  Errno err = groupLeader.diskElect(joined, responders);
  if (err != E_OK)
  {
    nodeTableMutex.acquire();
    if (NodeInfo *me = myNodeInfoP.get())
      me->electFailed = 1;
    nodeTableMutex.release();
  }
  return err;
}

void ClusterConfiguration::clearElectFailedWithoutElectable(const NodeArray *responders)
{
  nodeTableMutex.acquire();
  NodeInfo *me = myNodeInfoP.get();
  bool electable = false;
  for (int i = 0; i < responders->count && !electable; i++)
  {
    NodeInfo *p = findNodeInfo(responders->entries.get()[i].addr);
    electable = p != nullptr && p != me && p->quorumNode && !p->electFailed;
  }
  // Every quorum node failed a disk election: all may try again, the
  // disks deciding among them.
  if (me != nullptr && me->electFailed && !electable)
    for (NodeInfo *p = nodeListHead.get(); p != nullptr; p = p->next.get())
      p->electFailed = 0;
  nodeTableMutex.release();
}

bool ClusterConfiguration::pendingJoinLeaderFailed()
{
  gpdMutex.acquire();
  bool pending = !IHaveJoined && !IamGroupLeader && !quorumLossStarted && gpdStatus == gpdJoin;
  NodeAddr leader = gpdLeader;
  gpdMutex.release();
  if (!pending || leader == NODE_NONE || leader == myAddr)
    return false;
  // The probe carries the pending group's id: its leader answers 0 while
  // the join is its own; no answer, or any other, means it failed.
  ProbeReply r = {};
  Errno err = probeOne(leader, false, &r);
  gpdMutex.acquire();
  // The join may have been committed or ended meanwhile.
  bool still = !IHaveJoined && gpdStatus == gpdJoin && gpdLeader == leader;
  gpdMutex.release();
  return still && (err != E_OK || r.result != E_OK);
}

Errno ClusterConfiguration::abandonPendingJoin()
{
  char text[NODE_STRING_LEN];
  gpdMutex.acquire();
  getNodeString(gpdLeader, text);
  gpdMutex.release();
  consprintf(stderr, "Join of the group led by %s abandoned: the leader does not answer for it.\n", text);
  HandleQuorumLoss(ProbeThreadCaller);
  return E_QUORUM_LOST;
}

// A joined node's probe found no group to stay in: quorum loss runs on
// this thread, which then probes again as a node in no group.
Errno ClusterConfiguration::joinedProbeFinished(NodeArray *responders)
{
  responders->release();
  HandleQuorumLoss(ProbeThreadCaller);
  return E_QUORUM_LOST;
}
