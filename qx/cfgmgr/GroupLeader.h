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

#include "qx/cfgmgr/NodeArray.h"
#include "qx/cfgmgr/groupsvc.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/tasking/synch.h"

class ClusterConfiguration;

const MutexName GroupLeaderMutexName = 178;     // "Group Leader mutex"
const CondvarName GroupLeaderCondName = 129;    // "GroupLeaderCondvar"
const int GL_SERVICE = 18;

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
    : mutex(GroupLeaderMutexName), cond(&mutex, GroupLeaderCondName), ccP(ccP)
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

 private:
  void join(BallotNum ballot, bool local);
  bool leave(bool check, bool local);
  [[nodiscard]] Errno startHandler(RpcContext *rctxP, BallotNum proposed, int proposer);
  [[nodiscard]] Errno acceptHandler(RpcContext *rctxP, BallotNum accepted);
  [[nodiscard]] Errno joinHandler(BallotNum ballot);

  ClusterConfiguration *ccP;
};

#endif
