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
