// What node messaging asks of the cluster configuration, which sits above
// it and sends through it: the configurations themselves and their own
// fields, a node's record and standing, its addresses, port and name,
// whether an incarnation has failed and the failure count, whether a
// message came ahead of its group change, the report of a broken
// connection, the lease check of the receivers, the broadcast destinations
// of the test service and this node's number for the dump.
// The cluster configuration hands its entry points over before main in
// every program that has one (ClusterConfiguration.C).  A call with
// nothing registered is a fault of the program: it fails its assertion
// rather than answer for a configuration that is not there.
#ifndef QX_CLASSES_QXCOMM_NODETABLECALLS_H
#define QX_CLASSES_QXCOMM_NODETABLECALLS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/IpAddr.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/classes/qxcomm/NodeRecordTerms.h"

class ClusterConfiguration;
class NodeArray;
class NodeInfo;
struct secureConn_t;

struct NodeTableCalls
{
  // myClusterCfg and ClusterConfiguration::findClusterByIndex.
  ClusterConfiguration *(*localCluster)();
  ClusterConfiguration *(*clusterByIndex)(int clusterIdx);
  // ClusterConfiguration::findClusterByID.
  ClusterConfiguration *(*clusterById)(uint64_t id);
  // The ClusterConfiguration members of the same names.
  NodeInfo *(*addr2NodeInfo)(ClusterConfiguration *ccP, NodeAddr addr);
  NodeStanding::NodeStatus (*getNodeStatus)(ClusterConfiguration *ccP, NodeAddr addr);
  bool (*hasFailed)(ClusterConfiguration *ccP, NodeAddr addr, int failureCount);
  int (*getTcpPort)(ClusterConfiguration *ccP, NodeAddr addr);
  const char *(*getNodeName)(ClusterConfiguration *ccP, NodeAddr addr);
  bool (*isLocalNode)(ClusterConfiguration *ccP, NodeAddr addr);
  NodeAddr (*findIpAddr)(ClusterConfiguration *ccP, IpAddr ip);
  void (*requestPeerRefresh)(ClusterConfiguration *ccP);
  // ClusterConfiguration::addForeignNode with no flags, the daemon port,
  // no cluster id yet and no name, and addDummyNode.
  Errno (*addForeignNode)(ClusterConfiguration *ccP, IpAddr ip);
  Errno (*addDummyNode)(ClusterConfiguration *ccP, IpAddr ip);
  bool (*isEarlyMessage)(ClusterConfiguration *ccP, uint32_t senderSeq);
  void (*connectionBroke)(ClusterConfiguration *ccP, NodeAddr node);
  void (*getBcastDests)(ClusterConfiguration *ccP, NodeAddr *out, int *countP, bool includeSelf);
  // ClusterConfiguration::CheckLeaseLoss at the present tick.
  void (*checkLeaseLoss)();
  // NodeInfo::getXAddrs.
  int (*getXAddrs)(const NodeInfo *niP, CommAddr *out, int room);
  // Adds the node with the value to the array unless it is there already.
  void (*addNodeOnce)(NodeArray *nodesP, NodeAddr node, int value);
  // MyNodeNumber.
  int (*myNodeNumber)();
  // Authentication: the ClusterConfiguration members of the same names; a
  // cipher list copy is freed with free().  clusterName: the
  // configuration's cluster name, or "" when none is known.
  bool (*authIsRequired)(ClusterConfiguration *ccP);
  bool (*securityIsRequired)(const char *cipherListP);
  char *(*getCipherListCopy)(ClusterConfiguration *ccP, const char *connectingP, const char *acceptingP);
  int32_t (*getKeyGenNumber)(ClusterConfiguration *ccP, const char *clusterNameP);
  int (*isAuthorized)(ClusterConfiguration *ccP, secureConn_t *sconnP, int32_t gen);
  const char *(*clusterName)(ClusterConfiguration *ccP);
  // The configuration's own fields: this node's address in it, its index
  // in the table of configurations (0: the local cluster), the number of
  // nodes in its table, the last committed group instance, the cluster id.
  NodeAddr (*myAddr)(ClusterConfiguration *ccP);
  int (*clusterIdx)(ClusterConfiguration *ccP);
  int (*nodeCount)(ClusterConfiguration *ccP);
  uint32_t (*groupSeq)(ClusterConfiguration *ccP);
  uint64_t (*clusterId)(ClusterConfiguration *ccP);
  // Take and give back the configuration's node table mutex, which holds
  // a node's record while it is read.
  void (*lockNodeTable)(ClusterConfiguration *ccP);
  void (*unlockNodeTable)(ClusterConfiguration *ccP);
  // ClusterConfiguration::getNodeFailureCount.
  int (*nodeFailureCount)(ClusterConfiguration *ccP, NodeAddr addr);
  // The configuration's cluster name as it stands (null while none is
  // known), and the name of the cluster a node belongs to (null while that
  // cluster or its name is unknown).
  const char *(*clusterNameOrNull)(ClusterConfiguration *ccP);
  const char *(*nodeClusterName)(const NodeInfo *niP);
  // A node record's primary address, its address in the configuration,
  // the address it takes at the next commit (-1 none) and the id of the
  // cluster it belongs to.
  IpAddr (*nodeIpAddr)(const NodeInfo *niP);
  NodeAddr (*nodeAddr)(const NodeInfo *niP);
  NodeAddr (*nodePendingAddr)(const NodeInfo *niP);
  uint64_t (*nodeClusterId)(const NodeInfo *niP);
};

// Registers the configuration's entry points; callsP lives as long as the
// program.
void setNodeTableCalls(const NodeTableCalls *callsP);

// The registered entry points; fails its assertion when none are.
const NodeTableCalls &nodeTable();

#endif
