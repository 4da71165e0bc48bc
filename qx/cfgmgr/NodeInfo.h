// One node of a cluster configuration's node table, and the node-list
// entry a record is made from.
//
// Records live as long as their configuration (a node that leaves the node
// list keeps its record, stripped of its designations) and are reached
// through the table's list and its two slot tables (cfgmgr.h).  Pointers
// inside them are stored-pointer words, so that a record may lie in the
// shared segment.
#ifndef QX_CFGMGR_NODEINFO_H
#define QX_CFGMGR_NODEINFO_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/IpAddr.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/cfgmgr/NodeLeaseState.h"
#include "qx/classes/qxcomm/NodeRecordTerms.h"
#include "qx/tasking/SXPtr.h"

// The known-cluster record of a node of another cluster.
class ClusterInfo;

// A node's record; its standing (NodeStatus, nodeUp...) and extra addresses
// are in the terms node messaging reads them in (NodeRecordTerms.h).
class NodeInfo : public NodeStanding
{
 public:
  SXPtr<NodeInfo> next;           // next record of the node list
  IpAddr iaddr;                   // primary address
  CommAddr xaddrs[NODE_MAX_XADDRS];  // extra addresses; -1 ends a shorter list
  int32_t tcpPort;
  int32_t status;                 // NodeStatus
  uint8_t manager;                // designated manager node
  uint8_t local;                  // in this configuration's own node list
  uint8_t quorumNode;
  uint8_t quorumDesignated;       // named "quorum" in the node list
  uint8_t newNode;                // not counted for quorum
  uint8_t newPreferred;           // a manager node became up
  uint8_t electFailed;
  uint8_t xaddrsKnown;
  uint8_t attrChanged;            // designations changed while joining or joined
  int32_t sgsManaged;             // file systems this node manages
  int32_t nodeNumber;             // from the node list; -1 unknown
  NodeAddr naddr;                 // the node's address in this configuration
  NodeAddr pendingAddr;           // address to take at the next commit; -1 none
  SXPtr<char> hostName;           // owned; without the common domain suffix
  int32_t candidateMark;
  int32_t loadStats[8];           // as last reported
  HiResTime lastFailure;          // never until the node fails
  int32_t gpnTrans;               // pending group transition
  int32_t gpnStatus;              // group status
  uint32_t joinSeq;               // group sequence number of the join
  uint64_t hclusterID;            // the cluster the node belongs to
  SXPtr<ClusterInfo> cinfoP;      // known-cluster record of hclusterID, or null
  NodeLeaseState lease;           // the group leader's lease record of the node

  // A record as constructed (see the field comments); `create` allocates
  // one ("NodeInfo") and `destroy` frees it with its host name.
  NodeInfo();
  static NodeInfo *create(Errno *errP);
  static void destroy(NodeInfo *nodeP);

  // Replaces the host name by a copy of `name` (null: none); E_NOMEM
  // leaves the record without a name.
  [[nodiscard]] Errno setHostName(const char *name);
  const char *getHostName() const { return hostName.get(); }

  // Extra addresses other than the primary one: the entries before the
  // first -1, less a last one equal to iaddr.
  int getXAddrCount() const;
  // Copies those, at most `room`; returns how many.
  int getXAddrs(CommAddr *out, int room) const;
  // Stores the first min(count, 8) addresses, ends a shorter list with -1
  // and marks the addresses known; whether any stored word changed.
  bool setXAddrs(const CommAddr *addrs, int count);
  // Whether `addrs` differs from the stored list.
  bool cmpXAddrs(const CommAddr *addrs, int count) const;
  // This node's own interface addresses as its extra addresses.
  void setMyXAddrs();
};

// A node-list entry before it is merged into the table.
struct TmpNodeInfo
{
  IpAddr iaddr = IpAddr(0x0100007Fu);  // 127.0.0.1
  int32_t tcpPort = 0;
  uint8_t manager = 0;
  uint8_t local = 0;
  uint8_t quorumNode = 0;
  uint8_t quorumDesignated = 0;
  uint8_t newNode = 0;
  int32_t nodeNumber = -1;
  int16_t seq = -1;        // 1-based position in the node list
  NodeAddr naddr;          // -1 until the node is in the table
  char *hostName = nullptr;  // owned until merging takes it over
  uint64_t hclusterID = 0;
};

#endif
