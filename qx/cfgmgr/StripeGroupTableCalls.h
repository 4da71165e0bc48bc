// What the cluster configuration tells the stripe group table, which sits
// above it: the three phases of a node failure, the wait of a join for a
// recovery still running, quorum loss, changes of the token servers,
// whether a cluster's file systems are mounted, and the table's dump
// sections.  The stripe group library hands its entry points over
// (StripeGroupCfg::registerClusterCalls); the daemon's start-up does so
// first thing, and so does every test that reaches one of these calls.  A
// call with nothing registered is a fault of the program: it fails its
// assertion rather than skip what the table would have done.
#ifndef QX_CFGMGR_STRIPEGROUPTABLECALLS_H
#define QX_CFGMGR_STRIPEGROUPTABLECALLS_H

#include "qx/classes/basic/NodeAddr.h"

class ClusterConfiguration;
class StripeGroup;
struct RpcContext;

// The kinds of stripe group exception (isSGExceptionPending asks of one).
enum SGException : int
{
  sgExceptionLocalPanic = 0,
  sgExceptionForcedUnmount = 1,
  sgExceptionRemoteFailure = 2,
  sgExceptionQuiesceResign = 3,
  sgExceptionQuiesceQuota = 4,
  sgExceptionQuiesceMakelog = 5,
  sgExceptionEndUse = 6,
  sgExceptionLogAlmostFull = 7,
  sgExceptionLogBufferFull = 8,
  sgExceptionPhase3Recovery = 9,
  sgExceptionAdjustServeTM = 10,
  sgExceptionMax = 11,
};
// The node-failure recovery that a join waits for is the phase-three one.
const int sgExceptionPhase2Recovery = sgExceptionPhase3Recovery;

// Why the token servers are adjusted (handleMultiTMChange).
enum : int
{
  MultiTMNodesJoined = 1,     // nodes with the manager designation joined
  MultiTMNodeListReread = 2,  // the node list's set of manager nodes changed
  MultiTMConfigChanged = 3,   // a token-server configuration key was set
};

struct StripeGroupTableCalls
{
  void (*handleNodeFailurePhase1)(ClusterConfiguration *ccP, NodeAddr leader);
  void (*handleNodeFailurePhase2)(ClusterConfiguration *ccP);
  int (*handleNodeFailurePhase3)(ClusterConfiguration *ccP, int n, RpcContext *rctxP);
  bool (*isSGExceptionPending)(int exception, ClusterConfiguration *ccP, StripeGroup *sgP);
  void (*handleQuorumLoss)(ClusterConfiguration *ccP);
  int (*hasFSMounted)(const char *clusterName);
  void (*handleMultiTMChange)(int reason);
  void (*dump)();
  void (*dumpSGMgr)();
  // The SAN controllers of the open file systems exported to SAN clients.
  void (*dumpFluxar)();
};

// Registers the table's entry points; callsP lives as long as the program.
void setStripeGroupTableCalls(const StripeGroupTableCalls *callsP);

// The registered entry points; fails its assertion when none are.
const StripeGroupTableCalls &stripeGroupTable();

#endif
