// The terms in which node messaging reads a node's record of the cluster
// configuration (NodeInfo, which takes them from here): the node's
// standing in the group and its extra addresses; and the reserved node
// addresses.
#ifndef QX_CLASSES_QXCOMM_NODERECORDTERMS_H
#define QX_CLASSES_QXCOMM_NODERECORDTERMS_H

#include <stdint.h>

#include "qx/classes/basic/IpAddr.h"
#include "qx/classes/basic/NodeAddr.h"

// Reserved node addresses of the cluster configuration: no node, the file
// system manager failed, no manager available ("any node").
const NodeAddr NODE_NONE = NodeAddr(-1);
const NodeAddr NODE_MGR_FAILED = NodeAddr(-2);
const NodeAddr NODE_ANY = NodeAddr(-3);

// An extra address of a node.
typedef IpAddr CommAddr;

// Extra addresses a record keeps.
const int NODE_MAX_XADDRS = 8;

struct NodeStanding
{
  // The node's standing in the group; NodeStatusToString names it.
  enum NodeStatus : int32_t
  {
    nodeUnknown = 0,  // never heard of since the record was made
    nodeDown = 1,     // not a member of the group
    nodeUp = 2,       // member of the group
    nodeFailed = 3,   // failed, its recovery not finished
  };
};

#endif  // QX_CLASSES_QXCOMM_NODERECORDTERMS_H
