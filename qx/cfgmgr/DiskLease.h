// Disk leases: a node may do disk I/O for a cluster's file systems only
// while it holds a lease from that cluster's group leader.  One
// MyLeaseState per cluster configuration, guarded by its gpdMutex: this
// node's own lease with the dead-man switch that backs it, the member's
// renewal settings, and on the leader the renewal list from which its own
// lease follows, the overdue checks and the failed-lease time.  The
// per-node records of the leader are NodeLeaseState (NodeLeaseState.h).
//
// Lease messages of service 1: type 14, a request (Int32 seconds since
// the requester's last reply) answered by an Errno (0 granted, 668 the
// leader holds no lease; 248 as an error reply for a sender that is no
// member), and type 15, the use-disk-lease switch (Boolean), answered by
// an Errno 0.  Every word is in the sender's byte order.
#ifndef QX_CFGMGR_DISKLEASE_H
#define QX_CFGMGR_DISKLEASE_H

#include <stddef.h>
#include <stdint.h>

#include "qx/cfgmgr/NodeLeaseState.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"

class ClusterConfiguration;
class Histogram;
struct NodeChar;
struct QxcReply;
struct RpcContext;


// Accepted ranges of the lease settings (seconds).
const int LEASE_DURATION_MIN = 5, LEASE_DURATION_MAX = 1800;
const int LEASE_RECOVERY_WAIT_MIN = 1, LEASE_RECOVERY_WAIT_MAX = 1800;
const int LEASE_DMS_TIMEOUT_MIN = -1, LEASE_DMS_TIMEOUT_MAX = 1800;

// Whether lease settings (as a leader sends them in a join) lie within
// their ranges.
bool leaseCfgInRange(int32_t duration, int32_t recoveryWait, int32_t dmsTimeout);

// The one word of a service-1 message or reply that carries a value (the
// lease request's seconds, its reply's Errno, the switches and settings
// propagated: a Boolean becomes 0 or 1, an Int32 is swapped for a peer of
// the other byte order); E_BADMSG when shorter than 4 bytes.
[[nodiscard]] Errno ccMsgWord(const char *dataP, size_t len, bool otherByteOrder, bool boolean, int32_t *outP);
// The same for a received message.
[[nodiscard]] Errno ccMsgWord(const RpcContext *rctxP, const char *dataP, bool boolean, int32_t *outP);

class MyLeaseState
{
 public:
  explicit MyLeaseState(ClusterConfiguration *ccP);
  ~MyLeaseState();
  MyLeaseState(const MyLeaseState &) = delete;
  MyLeaseState &operator=(const MyLeaseState &) = delete;

  ClusterConfiguration *ccP;

  TickTime lastLeaseObtained = {};       // 0 none; never: unlimited lease
  TickTime leaseRequestTime = {};        // 0: no request outstanding
  TickTime lastLeaseReplyReceived;       // never until the first reply
  TickTime joinArrivalTime = {};         // start of the first lease of a joining node
  int32_t leaseQuorum = 0;
  SXPtr<NodeInfo> renewalList = {};      // on the leader, newest renewal first
  int32_t renewalListCount = 0;
  TickTime lastFailedLeaseGranted = {};
  TickTime leaseEnd = {};
  TickTime leaseRegained = {};           // the leader's lease began again after it could not act
  Histogram *roundTrips;                 // "lease renewal round-trip times"

  bool useDiskLease = true;
  int32_t leaseDuration = 0, recoveryWait = 0, dmsTimeout = 0;
  int32_t requestCheckInterval = 2;
  int32_t leaseRenewalInterval = 0;
  int32_t jitter = 0;
  int32_t retryInterval = 0;
  int32_t pingCheckInterval = 0;
  int32_t missedPingLimit = 0, sentPingLimit = 0;

  int32_t nTemporaryLeaseLoss = 0;
  int32_t nSupendIO = 0;
  int32_t nLeaseOverdue = 0;
  int32_t nPinging = 0;

  // Forgets the lease and empties the renewal list; the dead-man switch
  // stays as it is (quorum loss).
  void reset();
  // Sets and derives the effective settings; duration at least 5,
  // recovery wait at least 1.
  void setLeaseCfg(bool use, int32_t duration, int32_t recoveryWait, int32_t dmsTimeout);
  // This node's lease from `start`; gpdMutex held.
  void updateMyLease(TickTime start);
  bool leaseValid(TickTime now) const { return now <= leaseEnd && !tickIsZero(leaseEnd); }

  // ---- A member
  // The renewal step toward `leader`; sets the next lease check time.
  // gpdMutex held, released around the send.
  void renewLease(NodeAddr leader, TickTime now);
  TickTime leaseReplyReceived(bool granted);
  TickTime newLeader();
  TickTime phase1JoinReceived();
  void setUseDiskLease(bool v);

  // ---- The leader
  void processLeaseRequest(NodeInfo *nodeP, int32_t seconds, TickTime now);
  // The renewal list after a request of `nodeP` (a quorum node): the
  // leader's lease start it gives, or 0.
  TickTime updateRenewalList(NodeInfo *nodeP);
  // The renewal list after a group protocol instance that started at
  // `when`: every quorum member that answered renewed then.
  void updateRenewalList(int n, const NodeAddr *dests, const QxcReply *replies, TickTime when);
  void quorumChanged(int32_t q);
  // The overdue check; the next lease check time.  gpdMutex held.
  TickTime checkForLeaseRenewalTimeouts(TickTime now);
  // The overdue check of a leader that may not act (its lease ran out):
  // no pinging, and the group given up once the lease stays out.
  TickTime leaderCannotAct(TickTime now);
  // Seconds since the latest lease granted to a node that has since
  // failed (negative while it lies ahead); 2147483647 for none.
  int32_t calcFailedLeaseAge(TickTime now) const;
  // A member records the age the leader sent: false (nothing changed) for
  // an age below -leaseDuration, which no leader sends.
  bool updateFailedLeaseGranted(int32_t age, TickTime now);
  void nodeFailed(const NodeInfo *nodeP);
  void leaseTakeover();

  void dump(bool groupLeader) const;

 private:
  TickTime jitteredRenewal() const;
  void armDMS(int delay);
  void stopDMS();
};

const int32_t FAILED_LEASE_AGE_NONE = 2147483647;

#endif
