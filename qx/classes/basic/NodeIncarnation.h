// A node as it was when it was recorded: its address and its failure count
// at that time, so that a later check can tell whether the node failed in
// between.  Recording and the check belong to node messaging and the
// cluster configuration; this is the plain value they pass around.
#ifndef QX_CLASSES_BASIC_NODEINCARNATION_H
#define QX_CLASSES_BASIC_NODEINCARNATION_H

#include <stdint.h>

#include "qx/classes/basic/NodeAddr.h"

class ClusterConfiguration;

struct NodeIncarnation
{
  NodeAddr addr;             // -1 when built empty
  uint32_t incarnation = 0;  // the node's failure count when recorded

  // Records `node` with its failure count in `ccP` (0 for node -1 or no
  // configuration), and asks whether it failed since (node messaging,
  // qx/classes/qxcomm/NodeIncarnation.C).
  void init(ClusterConfiguration *ccP, NodeAddr node);
  bool hasFailed(ClusterConfiguration *ccP) const;

  constexpr bool operator==(const NodeIncarnation &o) const
  {
    return addr == o.addr && incarnation == o.incarnation;
  }
  constexpr bool operator!=(const NodeIncarnation &o) const { return !(*this == o); }
};
static_assert(sizeof(NodeIncarnation) == 8);

#endif
