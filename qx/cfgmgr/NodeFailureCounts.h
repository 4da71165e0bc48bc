// The node-failure counters, the identifier, the lock grace time and the
// UID domain (the user-id remapping caches) of a cluster configuration.  They are the first base of
// `ClusterConfiguration`, which has no virtual functions, so they begin
// the configuration's record in the segment: the kernel module reads them
// there through this same definition (no library calls here).
#ifndef QX_CFGMGR_NODEFAILURECOUNTS_H
#define QX_CFGMGR_NODEFAILURECOUNTS_H

#include <stdint.h>

#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/tasking/SXPtr.h"

class UIDDomain;

struct NodeFailureCounts
{
  int32_t failureCounts[NODEADDR_MAX_NODES] = {};  // by node index
  // The cluster's 64-bit identifier: a mount records its home cluster's.
  uint64_t clusterId = 0;
  // End of the lock recovery grace period after node failures (the time
  // of day; 0 none), in which NFS servers' new lock requests wait.
  HiResTime graceEnd = {};
  // The cluster's UID domain, shared by configurations of the same domain
  // name and held once by this one; set once (the local one at start, a
  // remote one at its first join), null before.  The module looks the
  // remapped credentials and owners of the cluster's file systems up in
  // it.
  SXPtr<UIDDomain> uidDomain = {};

  // The failures counted for a node: 0 for a reserved or provisional
  // address.  Callers compare two readings to see whether the node failed
  // in between.
  int getNodeFailureCount(NodeAddr addr) const
  {
    if (addr.isReserved() || addr.isProvisional() || addr.getNodePart() >= static_cast<uint32_t>(NODEADDR_MAX_NODES))
      return 0;
    return __atomic_load_n(&failureCounts[addr.getNodePart()], __ATOMIC_RELAXED);
  }
};

#endif
