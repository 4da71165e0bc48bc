// Recording a node's incarnation and checking it later (the value type is
// qx/classes/basic/NodeIncarnation.h).
#include "qx/classes/basic/NodeIncarnation.h"

#include "qx/classes/qxcomm/NodeTableCalls.h"

void NodeIncarnation::init(ClusterConfiguration *ccP, NodeAddr node)
{
  addr = node;
  incarnation = ccP == nullptr || node == NODE_NONE ? 0 : static_cast<uint32_t>(nodeTable().nodeFailureCount(ccP, node));
}

bool NodeIncarnation::hasFailed(ClusterConfiguration *ccP) const
{
  return nodeTable().hasFailed(ccP, addr, static_cast<int>(incarnation));
}
