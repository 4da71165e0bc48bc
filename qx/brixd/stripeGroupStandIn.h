// STAND-IN until stripe groups, their descriptors and the file system
// manager exist: the start-up calls of those subsystems.  The init
// succeeds unless the failure knob (standInKnob.h) names 121 (or
// 121:StripeGroupCfg::init); there is no file system to remount.
#ifndef QX_BRIXD_STRIPEGROUPSTANDIN_H
#define QX_BRIXD_STRIPEGROUPSTANDIN_H

#include <stdint.h>

class ClusterConfiguration;

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/stripe/StripeGroup.h"

class StripeGroupCfg
{
 public:
  // The file system manager's message services and the stripe group
  // table's mutex, condition variable and thread.
  [[nodiscard]] static Errno init();
  // Remounts the file systems of a cluster (0: the local one) that the
  // kernel still has mounted after a restart.  Counted for the tests.
  static void RemountFS(uint64_t clusterId);
  static int nRemounts;

  // Node-failure recovery of a cluster's stripe groups, one call per
  // recovery phase of a leave (defined with membership in
  // qx/cfgmgr/sgRecoveryStandIn.C, where the stand-ins are described).
  static void HandleNodeFailurePhase1(ClusterConfiguration *ccP, NodeAddr leader);
  static void HandleNodeFailurePhase2(ClusterConfiguration *ccP);
  static int HandleNodeFailurePhase3(ClusterConfiguration *ccP, int n, RpcContext *rctxP);
  static void HandleQuorumLoss(ClusterConfiguration *ccP);
  static int hasFSMounted(const char *clusterName);
  static bool isSGExceptionPending(int exception, ClusterConfiguration *ccP);
};

const int sgExceptionPhase2Recovery = 2;

#endif
