// The election of the group leader (the cluster manager) over the
// network: the ballots one cluster configuration has seen, won and
// joined, and message service 18 through which quorum nodes propose,
// accept and join ballots (types 0 to 2) and read and write each other's
// ballot files (types 3 and 4, PaxosDiskFile.h).  A ballot newer than every other one seen
// wins when a node quorum accepted it.
//
// Lock order: the configuration's group protocol mutex and node table
// mutex before the election mutex; no lock is held while sending.
#ifndef QX_CFGMGR_GROUPLEADER_H
#define QX_CFGMGR_GROUPLEADER_H

#include <stddef.h>

#include "qx/cfgmgr/NodeArray.h"
#include "qx/cfgmgr/groupsvc.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/tasking/synch.h"

class ClusterConfiguration;
class DiskPaxos;

const MutexName GroupLeaderMutexName = 178;     // "Group Leader mutex"
const CondvarName GroupLeaderCondName = 129;    // "GroupLeaderCondvar"
const MutexName PaxosThMutexName = 183;         // "Paxos Thread mutex"
const CondvarName PaxosThCondName = 131;        // "PaxosThCondvar"
// No quorum disk is configured, or none could be made.
const Errno E_NO_QUORUM_DISKS = 215;
const int GL_SERVICE = 18;

// The records of service 18, in the sender's byte order: start (type 0),
// accept (type 1); a join (type 2) is the ballot alone.
struct ElectionStartRecord
{
  BallotNum ballot;
  int32_t proposer;  // the proposer's node number
};
static_assert(sizeof(BallotNum) == 8 && offsetof(BallotNum, seq) == 4);
static_assert(sizeof(ElectionStartRecord) == 12 && offsetof(ElectionStartRecord, proposer) == 8);

struct ElectionAcceptRecord
{
  int32_t accept;  // nonzero
  BallotNum ballot;
  BallotNum gid;  // the acceptor's group, none when it has joined nothing
};
static_assert(sizeof(ElectionAcceptRecord) == 20);
static_assert(offsetof(ElectionAcceptRecord, ballot) == 4 && offsetof(ElectionAcceptRecord, gid) == 12);

// A message of service 18 as its handler reads it, in this node's byte
// order.  Start: `ballot` proposed and its `proposer`; accept: `ballot`
// accepted and the acceptor's `gid` (none when it has joined nothing);
// join: `ballot`.
struct ElectionMsg
{
  BallotNum ballot = BallotNum::none();
  int32_t proposer = -1;
  BallotNum gid = BallotNum::none();
  bool complete = false;  // the message held its type's fixed part
};

// Reads an election message of `type` (0 start, 1 accept, 2 join) from a
// peer (`swap`: of the other byte order): E_BADMSG for an unknown type, a
// message shorter than the type's fixed part, an accept whose flag is 0,
// or a ballot, proposer or gid out of range (*outP is then filled as far
// as the message reached).  Bytes after the fixed part are ignored.
[[nodiscard]] Errno decodeElectionMsg(int type, const char *dataP, size_t len, bool swap, ElectionMsg *outP);

class GroupLeader
{
 public:
  // Inline, so that what links the configuration object alone (the
  // command tools) does not link the election with it.
  explicit GroupLeader(ClusterConfiguration *ccP)
    : mutex(GroupLeaderMutexName), cond(&mutex, GroupLeaderCondName), pxThMutex(PaxosThMutexName),
      pxThCond(&pxThMutex, PaxosThCondName), ccP(ccP)
  {
  }
  GroupLeader(const GroupLeader &) = delete;
  GroupLeader &operator=(const GroupLeader &) = delete;

  // Registers service 18.
  [[nodiscard]] static Errno init();
  // Proposes a ballot above every one recorded or seen to `nodes` (this
  // node among them) and joins it when a node quorum accepted it before
  // a higher ballot came: 0, else 668.
  [[nodiscard]] Errno netElect(const NodeArray *nodes);
  // Whether `ballot` is the newest elected ballot; a newer one is joined
  // (*wasLeaderP: this node led the group it left).
  bool latestElectedGid(BallotNum ballot, bool *wasLeaderP, bool local);
  // Forgets the joined ballot; without `local` all ballots.
  void quorumLoss(bool local);
  BallotNum electedGid();  // myElectedGid under the mutex
  BallotNum currentGid();  // gid under the mutex
  void dump();

  // ---- The disk election (DiskElect.C, ChallengeThread.C), used when
  // tiebreaker disks are configured.
  // Elects this node by disk Paxos over the quorum disks (`joined`: this
  // node is in a group; `responders`: the nodes that answered the probe):
  // 0 when it leads now; E_NO_QUORUM_DISKS; E_QUORUM_LOST when no disk
  // quorum is reached; E_AGAIN when another node won or a living leader
  // answered the challenge; E_STALE when the disks or the group moved on
  // meanwhile; disk and message errors as they come.
  [[nodiscard]] Errno diskElect(bool joined, const NodeArray *responders);
  // A leader stepping down decides the next instance for no leader, so
  // that its challenge thread, seeing it, ends.
  void stopChgThread();
  // The set of quorum nodes changed: the disks are made again, and opened
  // and watched again when the challenge thread ran.
  [[nodiscard]] Errno diskQuorumChange();
  // The disks as the configuration names them: E_INVAL for more than 8
  // quorum nodes, E_NO_QUORUM_DISKS for a tiebreaker that cannot be made,
  // E_INVAL for more than 11 disks in all.
  [[nodiscard]] Errno readQuorumDiskInfo();
  [[nodiscard]] Errno openAndInitializeQuorumDisks(bool fencingAllowed);

  // The service's handler (types 0 to 2).
  [[nodiscard]] static Errno GroupLeaderHandler(RpcContext *rctxP, char *dataP);

  ThMutex mutex;
  ThCond cond;           // an acceptance or a higher ballot came
  BallotNum gid = BallotNum::none();           // joined ballot
  BallotNum maxGid = BallotNum::none();        // highest seen
  BallotNum prevGid = BallotNum::none();
  BallotNum myElectedGid = BallotNum::none();  // the ballot this node won
  bool joined = false;
  NodeArray acceptNodes = {};
  int expectedCalls = 0;
  int winningNum = -1;

  // Disk election state, under pxThMutex ("PaxosThMutex") unless said.
  // Lock order: pxThMutex before the disks' "DiskPaxosMutex"; pxThMutex is
  // given up around disk I/O except during a quorum change.
  ThMutex pxThMutex;
  ThCond pxThCond;
  DiskPaxos *paxosP = nullptr;  // the quorum disks; made by the first disk election
  Errno openResult = E_OK;      // of the last opening of the disks
  int32_t leaderInstance = 0;   // the instance this node won
  bool chgRunning = false;
  bool chgStopReq = false;
  bool chgFirstIterDone = false;
  bool diskElectRunning = false;
  bool quorumChangePending = false;

 private:
  // Steps of the disk election.
  [[nodiscard]] Errno diskElectSetUp(bool joined, const NodeArray *responders);
  [[nodiscard]] Errno restartChallengeThread();
  [[nodiscard]] Errno electByDisk(bool joined);
  [[nodiscard]] Errno challengeLeader(bool joined, int32_t winner, int32_t winnerResp);
  void stopChallengeThread_m(const char *waitText);
  void startChallengeThread_m();
  static void challengeThreadBody(void *arg);
  void challengeLoop();
  int challengeWait() const;
  void closeQuorumDisks();

  // A ballot above every one recorded or seen, recorded as this node's
  // (the ballot file), the highest seen now.  Caller holds the mutex.
  BallotNum proposeBallot_m();
  // The disks elected this node: it joins a ballot of its own above every
  // one seen, which its group messages carry.
  void joinDiskElected();
  void join(BallotNum ballot, bool local);
  bool leave(bool check, bool local);
  [[nodiscard]] Errno startHandler(RpcContext *rctxP, BallotNum proposed, int proposer);
  [[nodiscard]] Errno acceptHandler(RpcContext *rctxP, BallotNum accepted);
  [[nodiscard]] Errno joinHandler(BallotNum ballot);

  ClusterConfiguration *ccP;
};

#endif
