// A node's address: cluster index in the top 8 bits, the node below it.
#ifndef QX_CLASSES_BASIC_NODEADDR_H
#define QX_CLASSES_BASIC_NODEADDR_H

#include <stdint.h>

class NodeAddr
{
 public:
  constexpr NodeAddr() : addr(0xFFFFFFFFu) {}
  constexpr explicit NodeAddr(int32_t v) : addr(static_cast<uint32_t>(v)) {}
  constexpr uint32_t value() const { return addr; }
  constexpr bool operator==(const NodeAddr &o) const { return addr == o.addr; }

 private:
  uint32_t addr;
};
static_assert(sizeof(NodeAddr) == 4);

#endif
