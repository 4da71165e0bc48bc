// STAND-IN until the cluster configuration exists (qx/cfgmgr): only what
// node addresses need of it.  `ClusterConfiguration` here has the cluster
// index and the two node tables; `NodeInfo` only its first two words.  The
// real classes replace this file; `addr2NodeInfo` (NodeAddr.C) stays with
// the address type and keeps its code.
//
// Stubbed here, to be replaced:
// - the node tables' slots are plain pointers; in the shared segment they
//   are kernel-form references converted on every load;
// - `findClusterByIndex` reads the table below instead of the configuration
//   registry;
// - `findIpAddr` searches the ordinary slots without the node table mutex
//   and without the node's extra addresses.
#ifndef QX_CLASSES_BASIC_CLUSTERCONFIGSTANDIN_H
#define QX_CLASSES_BASIC_CLUSTERCONFIGSTANDIN_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/IpAddr.h"
#include "qx/classes/basic/NodeAddr.h"

// A node's record: the next record of the node list, then the node's
// primary IP address (-1 when not known).
struct NodeInfo
{
  uint32_t next = 0;
  IpAddr iaddr;
};
static_assert(offsetof(NodeInfo, iaddr) == 4);

class ClusterConfiguration
{
 public:
  int clusterIdx = 0;
  // What the daemon's start-up reads: this node's address, the cluster
  // manager's, the remount flag (file systems of this cluster still
  // mounted here) and the cluster identifier.
  NodeAddr myAddr;
  NodeAddr mgrAddr;
  int remountWhenReady = 0;
  uint64_t clusterId = 0;
  NodeInfo *nodeSlots[NODEADDR_MAX_NODES] = {};      // by node index
  NodeInfo *provNodeSlots[NODEADDR_MAX_NODES] = {};  // by provisional index

  // The record of a node of this configuration, or null.
  NodeInfo *addr2NodeInfo(NodeAddr addr);

  // The node that owns `ip`, or -1.
  NodeAddr findIpAddr(IpAddr ip);

  // The configuration registered under a cluster index, or null.
  static ClusterConfiguration *findClusterByIndex(int clusterIdx);

  // The start-up's calls, defined by the daemon's stand-ins
  // (qx/brixd/clusterCfgStandIn.C, membershipStandIn.C, dmapiStandIn.C):
  // create the local configuration in the shared segment; make a node the
  // cluster manager; the disk lease machinery; join the cluster in the
  // background; collect DMAPI sessions after the start.
  [[nodiscard]] static Errno init();
  [[nodiscard]] Errno changeMgr(NodeAddr mgr);
  [[nodiscard]] static Errno diskLeaseInit();
  void ProbeCluster();
  void dmGetSessRecoveryInfo();
};

// The registry findClusterByIndex reads; tests fill it.
extern ClusterConfiguration *clusterTableStandIn[256];

#endif
