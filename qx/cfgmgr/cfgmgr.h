// The cluster configuration: this daemon's picture of its own cluster or
// of a remote one.  Here the parts node messaging needs: the identity
// (cluster index and id, this node's address, the cluster manager) and the
// node table with its lookups, status changes and node selections.  The
// rest of the object (file system records, group, lease and election
// state, authentication, user-id domain) comes with the cluster
// configuration's own start-up.
//
// Node table: one NodeInfo per known node, linked in one list (the most
// recently added first) and reachable by address through two slot tables:
// a permanent address (cluster index << 24 | node index) in the slot
// table, a provisional one (cluster index << 24 | 0x10000 | index) in the
// provisional table.  The node table mutex guards the list, the slots, the
// counts and the designations; status, failure counters and single-word
// fields are read without it.
#ifndef QX_CFGMGR_CFGMGR_H
#define QX_CFGMGR_CFGMGR_H

#include <stdint.h>

#include "qx/cfgmgr/NodeArray.h"
#include "qx/cfgmgr/NodeInfo.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/IpAddr.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/tasking/SXPtr.h"
#include "qx/tasking/synch.h"

const int MAX_NODES = NODEADDR_MAX_NODES;

// Room for getNodeString's text of a node.
const int NODE_STRING_LEN = 64;

// Mutex and condition variable names of the node table.
const MutexName NodeTableMutexName = 5;  // "Cluster configuration client"

// An element of the sorted manager list.
struct MNNumAddr
{
  int32_t nodeNumber;
  NodeAddr addr;
};

class ClusterConfiguration
{
 public:
  ClusterConfiguration(int clusterIdx, uint64_t clusterId);
  ~ClusterConfiguration();
  ClusterConfiguration(const ClusterConfiguration &) = delete;
  ClusterConfiguration &operator=(const ClusterConfiguration &) = delete;

  // ---- Identity
  int clusterIdx;       // 0 for the local cluster
  uint64_t clusterId;
  NodeAddr myAddr;      // this node in this configuration
  NodeAddr cfgMgrAddr;  // the cluster manager; -1 while none is known
  int remountWhenReady = 0;  // file systems of this cluster still mounted here
  uint32_t groupSeq = 0;     // current group sequence number

  // ---- Node table
  ThMutex nodeTableMutex;
  int32_t nodeCount = 0;
  int32_t localCount = 0;
  int32_t newCount = 0;
  int32_t quorumCount = 0;    // quorum nodes that are not new
  int32_t quorumOverride = 0; // below 1: quorum = quorumCount / 2 + 1
  SXPtr<NodeInfo> nodeSlots[MAX_NODES] = {};      // by node index
  SXPtr<NodeInfo> provNodeSlots[MAX_NODES] = {};  // by provisional index
  SXPtr<NodeInfo> nodeListHead = {};
  SXPtr<NodeInfo> myNodeInfoP = {};
  int32_t quorumAddrChanged = 0;  // a quorum node's extra addresses changed
  int32_t failureCounts[MAX_NODES] = {};  // by node index

  // The record of a node of this configuration, or null: a reserved
  // address is an index as a whole, an index of 4096 or more or an empty
  // slot has none.  Another cluster's address is a failed check.
  NodeInfo *addr2NodeInfo(NodeAddr addr);

  // Puts a record into the list and the slot of its `naddr`, and counts
  // it (the node table mutex is taken).
  void insertNodeInfo(NodeInfo *nodeP);
  // Recounts local, new and quorum nodes; the caller holds the mutex.
  void updateCounts();

  // ---- Lookups (4.111); only those that say so take the mutex
  NodeInfo::NodeStatus getNodeStatus(NodeAddr addr);  // unknown without a record
  int getNodeFailureCount(NodeAddr addr);  // 0 for reserved and provisional
  // Whether the node failed since it had `failureCount` failures: false for
  // a provisional address; true without a record, when it is failed or
  // down, or when its failure counter moved on.
  bool hasFailed(NodeAddr addr, int failureCount);
  int getTcpPort(NodeAddr addr);         // -1 without a record
  const char *getNodeName(NodeAddr addr);  // the record's own name, or null
  char *getNodeString(NodeAddr addr);    // a copy of the name (free()), or null
  // The node for messages, at most NODE_STRING_LEN bytes: "address (name)",
  // or with the name of the node's cluster when it is another one.
  char *getNodeString(NodeAddr addr, char *buf);
  // 0 and the node's number; 2 and -1 when unknown (verbose: a console line).
  Errno getNodeNo(NodeAddr addr, int *numberP, bool verbose);
  // 0 and the address of this cluster's node `number`; 2 when none, 22 for
  // a negative number (verbose: a console line); takes the mutex.
  Errno getNodeAddr(int number, NodeAddr *addrP, bool verbose);
  bool isQuorumNode(NodeAddr addr);
  bool isLocalNode(NodeAddr addr);
  bool isNewNode(NodeAddr addr);
  bool isPreferredAdminNode(NodeAddr addr);  // takes the mutex
  bool isPreferredAdminNodeNoMutex(NodeAddr addr);
  bool IamPreferredAdminNode();
  NodeAddr findIpAddr(IpAddr ip);    // by primary address; -1; takes the mutex
  NodeAddr findIpAddr_m(IpAddr ip);  // the caller holds the mutex
  // A node as a user names it: a node number, a dotted address or a host
  // name.  A failure goes to command client `client` unless it is -1.
  Errno parseNodeAddr(const char *text, NodeAddr *addrP, int client);

  // ---- Changes
  void SetNodeStatus(NodeAddr addr, NodeInfo::NodeStatus status);
  void setNewNode(NodeAddr addr, bool isNew);
  void updateNodeInfo(NodeInfo *nodeP, uint64_t hclusterId, int nodeNumber, const char *name,
                      const CommAddr *addrs, int count);

  // ---- Node selections (4.113); each walks the list under the mutex.
  // `out` has room for every record.
  void getBcastDests(NodeAddr *out, int *countP, bool includeSelf);
  void getLocalBcastDests(NodeAddr *out, int *countP, bool includeSelf);
  void getBcastDestsHelper(NodeAddr *out, int *countP, bool includeSelf);
  void getBcastDestsPreferred(NodeAddr *out, int *countP);
  void getFailedNodes(NodeAddr *out, int *countP);
  void getFailedLocalNodes(NodeAddr *out, int *countP);
  bool anyRemoteNodeFailed();
  int getDiskQuorumNodes(int numbers[8]);  // -1 beyond eight
  int getSortedManagerNodes(MNNumAddr *out, int limit);
  bool getNewPreferred();
  void resetNewPreferred();

  // The configuration registered under a cluster index, or null.
  static ClusterConfiguration *findClusterByIndex(int clusterIdx);

  // The daemon's start-up calls, defined by its stand-ins until the rest of
  // the configuration exists (qx/brixd/clusterCfgStandIn.C,
  // membershipStandIn.C, dmapiStandIn.C): create the local configuration;
  // make a node the cluster manager; the disk lease machinery; join the
  // cluster in the background; collect DMAPI sessions after the start.
  static Errno init();
  Errno changeMgr(NodeAddr mgr);
  static Errno diskLeaseInit();
  void ProbeCluster();
  void dmGetSessRecoveryInfo();

 private:
  // The walk of the selections: every record that `pick` takes, this node
  // only when `includeSelf`.
  template <class Pick>
  void select(NodeAddr *out, int *countP, bool includeSelf, Pick pick);
};

#endif
