// Membership: the records of the group protocol messages of service 1
// (group id, ballot, the group change head, node entries of a join, node
// attribute changes), their byte-order converters and the checked views a
// receiver reads them through, the group protocol states and the ballot
// file.
//
// Group messages travel in the sender's byte order; a receiver whose peer
// has the other order converts a record in place before it reads it.  A
// view checks every length before it touches the bytes it stands for: a
// short or inconsistent message from a peer is refused with E_BADMSG (the
// handler answers with an error reply) and is never read past its length.
#ifndef QX_CFGMGR_GROUPSVC_H
#define QX_CFGMGR_GROUPSVC_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/classes/basic/idToString.h"  // the state names

struct NodeChar;

// Results of membership.
const Errno E_CONFIG_INVALID = 215;  // cluster name or id missing, unknown sender
const Errno E_GROUP_MISMATCH = 248;  // another group, or a sender that is no member
const Errno E_QUORUM_LOST = 668;     // no group here, or membership lost
const Errno E_JOIN_REJECTED = 669;   // this node's join was rejected

// The identity of a group: the second at which the leader formed it and
// the leader's primary address as a host-order number; 0:0 is no group.
struct GroupId
{
  uint32_t formTime;
  uint32_t leaderAddr;

  bool isNone() const { return formTime == 0 && leaderAddr == 0; }
  bool operator==(const GroupId &o) const = default;
};
static_assert(sizeof(GroupId) == 8);

// A ballot of the leader election: the winning node's number (-1 none)
// and the ballot counter.  Ballots order by the counter, then the node.
struct BallotNum
{
  int32_t node;
  uint32_t seq;

  // The highest sequence number a ballot from a peer may carry: one that
  // this node can still propose above.
  static constexpr uint32_t maxSeq = UINT32_MAX - 1;

  static BallotNum none() { return {-1, 0}; }
  bool valid() const { return node != -1 || seq != 0; }
  // A ballot a peer may send: a node number and a sequence number that
  // leaves room for the next election.
  bool inRange() const { return node >= 0 && seq <= maxSeq; }
  bool operator==(const BallotNum &o) const = default;
  bool operator<(const BallotNum &o) const { return seq != o.seq ? seq < o.seq : node < o.node; }
  bool operator>(const BallotNum &o) const { return o < *this; }
  // "<node:seq>" into buf (at least 24 bytes).
  const char *tostring(char *buf) const;
};
static_assert(sizeof(BallotNum) == 8);

// The head of every group protocol message.
struct GroupChange
{
  GroupId gid;             // the leader's group
  BallotNum ballot;        // the leader's elected ballot
  uint32_t protocolSeqNo;  // the instance (0 in failure notices)
  int32_t quorumOverride;  // below 1: none
  int32_t phase;
  int32_t nSame;           // listed members that stay
  int32_t nChange;         // listed nodes the instance adds or removes
};
static_assert(sizeof(GroupChange) == 36);
static_assert(offsetof(GroupChange, ballot) == 8 && offsetof(GroupChange, protocolSeqNo) == 16 &&
              offsetof(GroupChange, quorumOverride) == 20 && offsetof(GroupChange, phase) == 24 &&
              offsetof(GroupChange, nSame) == 28 && offsetof(GroupChange, nChange) == 32);

// Flags of a join's node entry.
const uint32_t JNIF_MANAGER = 1;
const uint32_t JNIF_LOCAL = 2;  // a node of the leader's own cluster
const uint32_t JNIF_QUORUM = 4;
const uint32_t JNIF_NEW = 8;
const int JNI_MAX_XADDRS = 8;

// The fixed part of a join's node entry; the extra addresses, the host
// name with its NUL and zero bytes up to `entryLen` follow.
struct JNIFixed
{
  int32_t nodeAddr;      // the node's address in the group
  uint16_t entryLen;     // the whole entry, a multiple of 4
  uint8_t nXaddrs;       // extra addresses that follow (0 to 8)
  uint8_t zero;
  uint32_t flags;        // JNIF_*
  int32_t nodeNumber;
  uint32_t ipAddr;       // primary address, network order (never swapped)
  uint32_t clusterIdHigh;
  uint32_t clusterIdLow;
  uint32_t incarnation;  // the node's daemon incarnation; 0 unknown
};
static_assert(sizeof(JNIFixed) == 32);
static_assert(offsetof(JNIFixed, entryLen) == 4 && offsetof(JNIFixed, nXaddrs) == 6 &&
              offsetof(JNIFixed, flags) == 8 && offsetof(JNIFixed, nodeNumber) == 12 &&
              offsetof(JNIFixed, ipAddr) == 16 && offsetof(JNIFixed, clusterIdHigh) == 20 &&
              offsetof(JNIFixed, incarnation) == 28);

// A node attribute change sent to nodes of other clusters.
const uint32_t NCI_QUORUM = 4;
struct NodeChangeInfo
{
  int32_t nodeAddr;
  uint32_t attrs;  // NCI_QUORUM
};
static_assert(sizeof(NodeChangeInfo) == 8);

void cnvGroupId(GroupId *p);
void cnvBallotNum(BallotNum *p);
void cnvGroupChange(GroupChange *p);
void cnvJNIFixed(JNIFixed *p);
void cnvNodeChangeInfo(NodeChangeInfo *p);

// The length of a node entry: the fixed part, the extra addresses and the
// name with its NUL, brought up to a multiple of 4.
size_t jniEntryLen(size_t nameLen, int nXaddrs);
// Writes a node entry (jniEntryLen bytes) into buf; the caller fills the
// fixed part except its length and address count.
void jniEncode(char *buf, const JNIFixed &fixed, const uint32_t *xaddrs, int nXaddrs, const char *name);

// One node entry of a join as a receiver walks the nodes section.
struct JNIEntry
{
  JNIFixed fixed;          // in this node's order
  const uint32_t *xaddrs;  // nXaddrs extra addresses, network order
  const char *name;        // NUL-terminated inside the entry
};

// The cluster configuration section of a join.
struct JoinClusterCfg
{
  uint64_t clusterId;
  bool useDiskLeases;
  bool fluxarExport;
  int32_t leaseDuration;
  int32_t leaseRecoveryWait;
  int32_t dmsTimeout;
  const char *domainSuffix;  // "" when none
  const char *uidDomain;
};

// One entry of a join's clusters section.
struct JoinClusterInfo
{
  uint64_t clusterId;
  int32_t tcpPort;
  const char *name;
  const char *cipherList;  // "" when none
};

// A received group protocol message: its data and length.  `cnvmsg`
// checks the message's minimum length and, for a peer of the other byte
// order, converts its fixed parts in place; the accessors check what they
// return lies inside the message.  Every check failure is E_BADMSG.
class GroupMsgView
{
 public:
  enum Kind
  {
    GroupNull,       // type 23: GroupChange
    JoinPhase0,      // type 24: GroupChange, three sections, formation time delta
    JoinPhaseN,      // type 25: GroupChange, lease granted
    Leave,           // types 22 and 26: failed lease age, GroupChange, node list
    ExpelRequest,    // type 21: group id, sequence, node list
    NodeChange,      // type 27: count, NodeChangeInfo list
    ExpelPrintMsg,   // type 30: requester
  };

  GroupMsgView(Kind kind, char *dataP, size_t msgLen) : kind(kind), msgDataP(dataP), msgLen(msgLen) {}

  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);

  // The group change head (all kinds but ExpelRequest, NodeChange and
  // ExpelPrintMsg).
  GroupChange *gcP() const;
  // Leave and failure notice: the failed lease age; the nSame + nChange
  // listed nodes.
  int32_t failedLeaseAge() const;
  const NodeAddr *nodesP(size_t *countP) const;
  // Join phase N: the leader grants a lease.
  bool leaseGranted() const;
  // Expel request.
  GroupId expelGid() const;
  uint32_t expelSeq() const;
  // Node change: the records (count in *countP).
  const NodeChangeInfo *nodeChangesP(size_t *countP) const;
  // Expel notice: the requester.
  NodeAddr requester() const;

  // Join phase 0: the three sections and the formation time delta (0:0
  // when the message ends before it).
  [[nodiscard]] Errno ccfg(JoinClusterCfg *outP) const;
  // The clusters (nodes) section: calls fn for each entry, in this node's
  // order; stops at the first error.
  template <class Fn> [[nodiscard]] Errno forEachCluster(Fn fn) const;
  template <class Fn> [[nodiscard]] Errno forEachNode(Fn fn) const;
  HiResTime formationTimeDelta() const;

 private:
  [[nodiscard]] Errno section(int which, const char **startP, size_t *lenP) const;
  [[nodiscard]] Errno clusterAt(const char *p, size_t left, JoinClusterInfo *outP, size_t *lenP) const;
  [[nodiscard]] Errno nodeAt(const char *p, size_t left, JNIEntry *outP, size_t *lenP) const;
  size_t minLen() const;
  size_t listOffset() const;

  Kind kind;
  char *msgDataP;
  size_t msgLen;
  bool swap = false;
};

template <class Fn> Errno GroupMsgView::forEachCluster(Fn fn) const
{
  const char *p;
  size_t len;
  Errno err = section(1, &p, &len);
  while (err == E_OK && len > 0)
  {
    JoinClusterInfo ci;
    size_t n;
    err = clusterAt(p, len, &ci, &n);
    if (err == E_OK)
      err = fn(ci);
    p += n;
    len -= n;
  }
  return err;
}

template <class Fn> Errno GroupMsgView::forEachNode(Fn fn) const
{
  const char *p;
  size_t len;
  Errno err = section(2, &p, &len);
  while (err == E_OK && len > 0)
  {
    JNIEntry e;
    size_t n;
    err = nodeAt(p, len, &e, &n);
    if (err == E_OK)
      err = fn(e);
    p += n;
    len -= n;
  }
  return err;
}

// A cluster record (a clusters entry of a join, or the record of a
// probe): at least 18 bytes, its own length inside `left`, both texts
// ending inside it; the length to *lenP.
[[nodiscard]] Errno parseClusterRecord(const char *p, size_t left, bool swap, JoinClusterInfo *outP, size_t *lenP);

// Encoders of the join sections: the length written into buf (null: only
// the length).
size_t encodeJoinClusterCfg(char *buf, const JoinClusterCfg &c);
size_t encodeJoinClusterInfo(char *buf, const JoinClusterInfo &c);

// ---- The probe (cluster message 20) and its reply

const uint8_t PROBE_ADDR_CHECK = 1;   // the prober does not know our extra addresses
const uint16_t PROBE_ELECTABLE = 1;   // reply: the responder is electable
const uint16_t PROBE_MEMBER = 2;      // reply: the responder is a group member

// A probe as the receiver reads it (this node's byte order).
struct ProbeMsg
{
  GroupId gid;              // the prober's group; 0:0 none
  uint32_t destAddr;        // the address the prober used, network order
  int nXaddrs;
  uint8_t flags;            // PROBE_ADDR_CHECK
  int32_t nodeNumber;
  uint32_t xaddrs[JNI_MAX_XADDRS];
  JoinClusterInfo cluster;  // the prober's cluster record
  const char *hostName;     // inside the message
};

// The probe's bytes (null buf: only the length).
size_t encodeProbeMsg(char *buf, const ProbeMsg &m);
// 0, or E_BADMSG for a probe shorter than its counts and lengths require,
// more than 8 extra addresses, or a text without its NUL.
[[nodiscard]] Errno decodeProbeMsg(const char *data, size_t len, bool swap, ProbeMsg *outP);

struct ProbeReply
{
  Errno result;
  uint16_t flags;           // PROBE_ELECTABLE, PROBE_MEMBER
  int nr;                   // the responder's extra addresses
  uint32_t primary;         // network order, as all addresses here
  uint32_t xaddrs[JNI_MAX_XADDRS];
  uint32_t leader;          // 0xffffffff: no leader named
  int nl;
  uint32_t leaderX[JNI_MAX_XADDRS];
};
const size_t PROBE_REPLY_MAX = 16 + 8 * 4 + 8 * 4;
size_t encodeProbeReply(char *buf, const ProbeReply &r);  // buf of PROBE_REPLY_MAX
[[nodiscard]] Errno decodeProbeReply(const char *data, size_t len, bool swap, ProbeReply *outP);

// ---- Group protocol states

enum GpdStatus
{
  gpdNoQuorum = 0,  // no group
  gpdIdle = 1,
  gpdNull = 2,
  gpdJoin = 3,
  gpdLeave = 4,
  gpdAttr = 5,      // the leader distributes node attribute changes
};

enum GpnStatus
{
  gpsNone = 0,
  gpsJoining = 1,
  gpsJoined = 2,
  gpsLeaving = 3,
};

const int gptJoinWait = 1;
const int gptLeaveWait = 2;

// ---- The ballot file

// Where the highest ballot sequence number this node proposed or accepted
// is kept: "/var/brix/gen/BallotNum"; tests point it elsewhere.
extern const char *ballotFilePath;

// Raises *seqP to the number recorded in the ballot file, adds 1 when
// `increment`, and records the result.  The number is kept whole as
// decimal text followed by a NUL, never shorter than 4 bytes; a file of
// four digits without a NUL, as older daemons wrote it, reads as well.
// The file is created without permission bits when missing.
// Fails with E_INVAL when the recorded number, or *seqP, cannot be
// advanced.
[[nodiscard]] Errno NextDiskBallot(uint32_t *seqP, bool increment);

// Empties the ballot file, so that the next proposal starts again from 1.
[[nodiscard]] Errno ResetDiskBallot();

#endif
