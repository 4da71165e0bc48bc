// The destinations and replies of one message of the manager to many
// nodes: room for every node a file system can have, each address -1
// (NodeAddr's default) until filled.  Allocated (it is large), never on a
// thread's stack.
#ifndef QX_CFGMGR_SGMGR_SGMBCASTDESTS_H
#define QX_CFGMGR_SGMGR_SGMBCASTDESTS_H

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/classes/qxcomm/QxcReply.h"

struct SgmBcastDests
{
  NodeAddr addrs[MaxNodesPerStripeGroup];
  QxcReply replies[MaxNodesPerStripeGroup];
  int n = 0;
};

// A destination that failed or is down since: what it did not answer is
// the next recovery's.
inline bool sgmDestGone(ClusterConfiguration *ccP, NodeAddr a)
{
  if (ccP == nullptr)
    return false;
  const int st = ccP->getNodeStatus(a);
  return st == NodeInfo::nodeFailed || st == NodeInfo::nodeDown;
}

#endif
