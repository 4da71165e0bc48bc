// A node's address: one 32-bit word naming the cluster and the node.
//
//   bits 31..24  cluster index (which cluster configuration)
//   bits 23..0   node part; bit 16 is the provisional flag (the node has
//                joined but has no final node number yet) and bits 11..0
//                the node index, 0..4095
//
// Values from 0xFF800000 up are reserved: markers such as "no node" (-1)
// that name no node and print as a whole.
//
// The kernel module includes this header: everything defined here stays
// inline and library-free.  Printing lives in NodeAddr.C and reaches the
// node tables, which are above the basic classes, through a hook; parsing
// lives with the node tables (qx/cfgmgr/NodeTable.C).  Both are linked by
// user-space programs only.
#ifndef QX_CLASSES_BASIC_NODEADDR_H
#define QX_CLASSES_BASIC_NODEADDR_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/IpAddr.h"

class ClusterConfiguration;

const uint32_t NODEADDR_RESERVED_MIN = 0xFF800000u;
const uint32_t NODEADDR_PROVISIONAL = 0x00010000u;
const uint32_t NODEADDR_NODE_PART = 0x00FFFFFFu;
// Slots of each node table of a cluster configuration.
const int NODEADDR_MAX_NODES = 4096;

class NodeAddr
{
 public:
  constexpr NodeAddr() : addr(0xFFFFFFFFu) {}
  constexpr explicit NodeAddr(int32_t v) : addr(static_cast<uint32_t>(v)) {}
  constexpr uint32_t value() const { return addr; }
  constexpr bool operator==(const NodeAddr &o) const { return addr == o.addr; }
  constexpr bool operator!=(const NodeAddr &o) const { return addr != o.addr; }

  constexpr bool isReserved() const { return addr >= NODEADDR_RESERVED_MIN; }
  constexpr int getClusterIdx() const { return static_cast<int>(addr >> 24); }
  constexpr uint32_t getNodePart() const { return addr & NODEADDR_NODE_PART; }
  constexpr bool isProvisional() const { return (addr & NODEADDR_PROVISIONAL) != 0; }

  // The node for messages and traces, into buf (IPADDR_STRLEN bytes at
  // least): its IP address when its cluster configuration knows one, else
  // "<cluster index:node part>" (for a reserved value "<255:value>" with
  // the whole value as a signed number).  Returns buf.
  char *tostring(char *buf) const;

  // The node's IP address from the configuration of its cluster; none (-1)
  // when the cluster or the node is not known.
  IpAddr toIpAddr() const;

  // Sets this address to the node of `cfgP` that owns the IP address or
  // host name in `text`: IpAddr::parse's error, E_NOTREADY without a
  // configuration, E_NOENT when no node has the address.
  [[nodiscard]] Errno parse(ClusterConfiguration *cfgP, const char *text);

  // The IP address of a node in the configuration of its cluster, none
  // (-1) when the cluster or the node is not known: tostring and toIpAddr
  // ask through this hook, which the cluster configuration's library sets
  // before main when it is part of the program.  Unset, no node is known.
  static IpAddr (*ipAddrHookP)(NodeAddr addr);

 private:
  uint32_t addr;
};
static_assert(sizeof(NodeAddr) == 4);

#endif
