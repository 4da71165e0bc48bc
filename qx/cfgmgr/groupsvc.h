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

// The fixed heads of the two records, in the sender's order: the
// configuration's texts (domain suffix, uid domain) and the cluster
// record's (name, cipher list) follow, each with its NUL, the record
// brought up to a multiple of 4.
struct JoinClusterCfgHead
{
  uint32_t clusterIdHigh;
  uint32_t clusterIdLow;
  uint32_t useDiskLeases;  // 0 or 1
  uint32_t fluxarExport;   // 0 or 1
  int32_t leaseDuration;
  int32_t leaseRecoveryWait;
  int32_t dmsTimeout;
};
static_assert(sizeof(JoinClusterCfgHead) == 28);
static_assert(offsetof(JoinClusterCfgHead, clusterIdLow) == 4 && offsetof(JoinClusterCfgHead, useDiskLeases) == 8);
static_assert(offsetof(JoinClusterCfgHead, fluxarExport) == 12 && offsetof(JoinClusterCfgHead, leaseDuration) == 16);
static_assert(offsetof(JoinClusterCfgHead, leaseRecoveryWait) == 20 && offsetof(JoinClusterCfgHead, dmsTimeout) == 24);

struct JoinClusterInfoHead
{
  uint32_t len;  // the whole record
  uint32_t clusterIdHigh;
  uint32_t clusterIdLow;
  int32_t tcpPort;
};
static_assert(sizeof(JoinClusterInfoHead) == 16);
static_assert(offsetof(JoinClusterInfoHead, clusterIdHigh) == 4 && offsetof(JoinClusterInfoHead, clusterIdLow) == 8);
static_assert(offsetof(JoinClusterInfoHead, tcpPort) == 12);

// Encoders of the join sections: the length written into buf (null: only
// the length).
size_t encodeJoinClusterCfg(char *buf, const JoinClusterCfg &c);
size_t encodeJoinClusterInfo(char *buf, const JoinClusterInfo &c);

// ---- Views of the received messages
//
// A view holds a received message, or one section or entry of it: its data
// and its length.  `cnvmsg` checks that the data is there and reaches the
// view's minimum length (`MinLen`) and everything the message's own counts
// and lengths promise; only then, for a sender of the other byte order
// (its `NodeChar`; none stands for this node's order), it converts the
// message's fixed fields in place.  The accessors check again that what
// they return lies inside the message.  Every failed check is E_BADMSG,
// which the handler answers as an error reply.  Node addresses of another
// cluster inside a message are rewritten by the handlers that read them
// (setSenderClusterIndex), never by the views.

// The message types read through these views.
const int ccMsgNodeChange = 27;

class GroupMsgViewBase
{
 public:
  GroupMsgViewBase(char *dataP, size_t len) : msgDataP(dataP), msgLen(len) {}

  char *msgDataP;
  size_t msgLen;

 protected:
  // E_BADMSG unless the data is there and holds min bytes; notes the
  // sender's byte order.
  [[nodiscard]] Errno checkMin(const NodeChar *ncP, size_t min);
  // Whether count elements of size bytes from offset lie inside the data.
  bool fits(size_t offset, size_t size, uint64_t count) const;
  int32_t int32At(size_t offset) const;
  void swapWord(size_t offset);
  GroupChange *gcAt(size_t offset) const;

  const NodeChar *senderP = nullptr;
  bool swap = false;
};

// Type 23: the group change head, phase 0.
class rpc_ccMsgGroupNull : public GroupMsgViewBase
{
 public:
  using GroupMsgViewBase::GroupMsgViewBase;
  static const size_t MinLen = sizeof(GroupChange);
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  GroupChange *gcP() const { return gcAt(0); }
};

// Type 25: the group change head, the lease the leader grants.
class rpc_ccMsgGroupJoinPhaseN : public GroupMsgViewBase
{
 public:
  using GroupMsgViewBase::GroupMsgViewBase;
  static const size_t MinLen = sizeof(GroupChange) + sizeof(int32_t);
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  GroupChange *gcP() const { return gcAt(0); }
  bool leaseGranted() const;
};

// The cluster configuration section of a join.  The section views give
// their record in this node's order and leave the message's bytes as sent,
// so that a section may be walked more than once.
class rpc_JoinClusterCfg : public GroupMsgViewBase
{
 public:
  using GroupMsgViewBase::GroupMsgViewBase;
  static const size_t MinLen = sizeof(JoinClusterCfgHead) + 2;
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP, JoinClusterCfg *outP);
};

// A cluster record: an entry of a join's clusters section, or the record
// of a probe.  Its length word must lie inside the data; both texts end
// inside the record.
class rpc_JoinClusterInfo : public GroupMsgViewBase
{
 public:
  using GroupMsgViewBase::GroupMsgViewBase;
  static const size_t MinLen = sizeof(JoinClusterInfoHead) + 2;
  // The record's length to *lenP.
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP, JoinClusterInfo *outP, size_t *lenP);
};

// A node entry of a join's nodes section.
class rpc_JoinNodeInfo : public GroupMsgViewBase
{
 public:
  using GroupMsgViewBase::GroupMsgViewBase;
  static const size_t MinLen = sizeof(JNIFixed) + 1;
  // The entry's length to *lenP.
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP, JNIEntry *outP, size_t *lenP);
};

// The group formation time delta at the end of a join phase 0.
class rpc_ccMsgGroupJoinPhase0_groupFormationTimeDelta : public GroupMsgViewBase
{
 public:
  using GroupMsgViewBase::GroupMsgViewBase;
  static const size_t MinLen = sizeof(HiResTime);
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  HiResTime delta() const;
};

// Type 24: the group change head, then the configuration, clusters and
// nodes sections, each after its length word, then the formation time
// delta.  `cnvmsg` converts the head and the three length words (each
// only once it is known to lie inside the message) and the delta; the
// sections are read through their own views as they are walked.
class rpc_ccMsgGroupJoinPhase0 : public GroupMsgViewBase
{
 public:
  using GroupMsgViewBase::GroupMsgViewBase;
  static const size_t MinLen = sizeof(GroupChange) + 3 * sizeof(int32_t);
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  GroupChange *gcP() const { return gcAt(0); }
  // The sections' lengths: E_BADMSG unless the length word and the
  // section lie inside the message.
  [[nodiscard]] Errno ccfgLen(size_t *lenP) const;
  [[nodiscard]] Errno clustersLen(size_t *lenP) const;
  [[nodiscard]] Errno nodesLen(size_t *lenP) const;

  [[nodiscard]] Errno ccfg(JoinClusterCfg *outP) const;
  // Calls fn for each entry of the clusters (nodes) section, in this
  // node's order; stops at the first error.
  template <class Fn> [[nodiscard]] Errno forEachCluster(Fn fn) const;
  template <class Fn> [[nodiscard]] Errno forEachNode(Fn fn) const;
  // 0:0 when the message ends before it.
  HiResTime formationTimeDelta() const;

 private:
  enum Section
  {
    CcfgSection,
    ClustersSection,
    NodesSection,
  };
  [[nodiscard]] Errno lengthAt(size_t offset, size_t *lenP) const;
  [[nodiscard]] Errno section(Section which, char **startP, size_t *lenP) const;
};

// Types 26 and 22: the failed lease age, the group change head, and the
// nSame + nChange listed nodes.
class rpc_ccMsgGroupLeave : public GroupMsgViewBase
{
 public:
  using GroupMsgViewBase::GroupMsgViewBase;
  static const size_t MinLen = sizeof(int32_t) + sizeof(GroupChange);
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  GroupChange *gcP() const { return gcAt(sizeof(int32_t)); }
  int32_t failedLeaseAge() const;
  // Null unless the whole list lies inside the message.
  NodeAddr *nodesP(size_t *countP) const;
};
class rpc_ccMsgFailureNotify : public rpc_ccMsgGroupLeave
{
 public:
  using rpc_ccMsgGroupLeave::rpc_ccMsgGroupLeave;
};

// Type 21: the sender's group, its sequence number, nNodes addresses.
class rpc_ccMsgExpelRequest : public GroupMsgViewBase
{
 public:
  using GroupMsgViewBase::GroupMsgViewBase;
  static const size_t MinLen = sizeof(GroupId) + 2 * sizeof(uint32_t);
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  GroupId gid() const;
  uint32_t seqNo() const;
  uint32_t nNodes() const;
  // Null unless the whole list lies inside the message.
  NodeAddr *nodesP(size_t *countP) const;
};

// Type 27: nNodes NodeChangeInfo records.
class rpc_ccMsgNodeChange : public GroupMsgViewBase
{
 public:
  using GroupMsgViewBase::GroupMsgViewBase;
  static const size_t MinLen = sizeof(uint32_t);
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  uint32_t nNodes() const;
  // Null unless the whole list lies inside the message.
  NodeChangeInfo *nodesP(size_t *countP) const;
};

// Type 30: the node whose expel request expels the receiver.
class rpc_ccMsgExpelPrintMsg : public GroupMsgViewBase
{
 public:
  using GroupMsgViewBase::GroupMsgViewBase;
  static const size_t MinLen = sizeof(NodeAddr);
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  NodeAddr requester() const;
};

// The receiver's rewrite of the address of a node change: this node's
// index for the sender's cluster (a reserved address stays).
void setciNodeChangeInfo(NodeChangeInfo *p, const NodeChar *ncP);

template <class Fn> Errno rpc_ccMsgGroupJoinPhase0::forEachCluster(Fn fn) const
{
  char *p;
  size_t len;
  Errno err = section(ClustersSection, &p, &len);
  while (err == E_OK && len > 0)
  {
    JoinClusterInfo ci;
    size_t n;
    err = rpc_JoinClusterInfo(p, len).cnvmsg(senderP, &ci, &n);
    if (err == E_OK)
      err = fn(ci);
    p += n;
    len -= n;
  }
  return err;
}

template <class Fn> Errno rpc_ccMsgGroupJoinPhase0::forEachNode(Fn fn) const
{
  char *p;
  size_t len;
  Errno err = section(NodesSection, &p, &len);
  while (err == E_OK && len > 0)
  {
    JNIEntry e;
    size_t n;
    err = rpc_JoinNodeInfo(p, len).cnvmsg(senderP, &e, &n);
    if (err == E_OK)
      err = fn(e);
    p += n;
    len -= n;
  }
  return err;
}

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

// The fixed part of a probe on the wire, in the sender's byte order
// (addresses in network order); the extra addresses, the cluster record
// (clusterLen bytes) and the host name with its NUL follow.
struct ProbeMsgFixed
{
  uint32_t gidFormTime;
  uint32_t gidLeaderAddr;
  uint32_t destAddr;
  uint8_t nXaddrs;
  uint8_t flags;
  uint16_t clusterLen;
  int32_t nodeNumber;
};
static_assert(sizeof(ProbeMsgFixed) == 20);
static_assert(offsetof(ProbeMsgFixed, gidLeaderAddr) == 4 && offsetof(ProbeMsgFixed, destAddr) == 8 &&
              offsetof(ProbeMsgFixed, nXaddrs) == 12 && offsetof(ProbeMsgFixed, flags) == 13 &&
              offsetof(ProbeMsgFixed, clusterLen) == 14 && offsetof(ProbeMsgFixed, nodeNumber) == 16);

// The probe's bytes (null buf: only the length).
size_t encodeProbeMsg(char *buf, const ProbeMsg &m);

// A received probe: `cnvmsg` refuses a probe shorter than its counts and
// lengths require, with more than 8 extra addresses, or a text without its
// NUL, and converts the fixed part; `read` gives it whole.
class rpc_ccMsgProbeCluster : public GroupMsgViewBase
{
 public:
  using GroupMsgViewBase::GroupMsgViewBase;
  static const size_t MinLen = 21;
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  int nXAddrs() const;
  size_t clusterLen() const;
  // After cnvmsg.
  [[nodiscard]] Errno read(ProbeMsg *outP) const;

 private:
  size_t hostNameOffset() const;
};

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
// The fixed part of a reply on the wire, in the responder's byte order;
// the extra addresses, the leader's address and its extra addresses
// follow.
struct ProbeReplyFixed
{
  int32_t result;
  uint16_t flags;
  uint8_t nr;
  uint8_t nl;
  uint32_t primary;
};
static_assert(sizeof(ProbeReplyFixed) == 12);
static_assert(offsetof(ProbeReplyFixed, flags) == 4 && offsetof(ProbeReplyFixed, nr) == 6 &&
              offsetof(ProbeReplyFixed, nl) == 7 && offsetof(ProbeReplyFixed, primary) == 8);
const size_t PROBE_REPLY_MAX = 16 + 8 * 4 + 8 * 4;
size_t encodeProbeReply(char *buf, const ProbeReply &r);  // buf of PROBE_REPLY_MAX

// A received probe reply: `cnvmsg` refuses one shorter than its address
// counts require or with more than 8 of either, and converts the result
// and the flags; `read` gives it whole.
class rpc_ccReplyProbeCluster : public GroupMsgViewBase
{
 public:
  using GroupMsgViewBase::GroupMsgViewBase;
  static const size_t MinLen = 16;
  [[nodiscard]] Errno cnvmsg(const NodeChar *ncP);
  // After cnvmsg.
  void read(ProbeReply *outP) const;
};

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
