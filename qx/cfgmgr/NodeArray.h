// A set of nodes with one 32-bit value each (a flag word or a number): the
// nodes that mount a file system, token server lists, the nodes of a group
// change, broken connections, election candidates.
//
// It lives inside the objects that use it, often in the shared segment,
// and has no constructor: zeroed storage is an empty array.  Entries are in
// no particular order and every node occurs at most once; the storage grows
// by 64 entries and never shrinks.  The embedding object guards it.
#ifndef QX_CFGMGR_NODEARRAY_H
#define QX_CFGMGR_NODEARRAY_H

#include <stdint.h>

#include <utility>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/tasking/SXPtr.h"

class ClusterConfiguration;

struct NodeEntry
{
  NodeAddr addr;
  int32_t value;
};
static_assert(sizeof(NodeEntry) == 8);

// How many entries the storage grows by.
const int NODEARRAY_GROWTH = 64;

class NodeArray
{
 public:
  int32_t count;
  int32_t capacity;
  SXPtr<NodeEntry> entries;  // null until the first add

  // Index of the node's entry, or -1.
  int find(NodeAddr node) const;
  // The number of other nodes: count, less one when `node` is present.
  int getN(NodeAddr node) const;
  // Appends the node, or with `overwrite` replaces its value; 56 for a
  // present node without it, 12 when the storage cannot grow.  The entry's
  // index goes to *indexP when given.
  [[nodiscard]] Errno add(NodeAddr node, int value, bool overwrite, int *indexP);
  // 0 when removed; an absent node (in an empty array too) is 0 with
  // `ignoreMissing`, else 2.  The last entry moves into the hole.
  [[nodiscard]] Errno rm(NodeAddr node, bool ignoreMissing);
  // value = (bits & mask) | (value & ~mask); an absent node is 2, or with
  // `addIfAbsent` added with bits & mask.
  [[nodiscard]] Errno update(NodeAddr node, int bits, int mask, bool addIfAbsent);
  // Removes every node that is down or failed in `ccP`; how many.
  int rmBadNodes(ClusterConfiguration *ccP);
  // No entries; the storage is zeroed and kept.
  void clear();
  // An exact copy of the n given entries; 12 without storage.
  [[nodiscard]] Errno replace(int n, const NodeEntry *src);
  // Overwrites entry `index`; 22 when it is not below count.
  [[nodiscard]] Errno replace_node_entry(int index, const NodeEntry *entryP);
  // Entries whose value has a bit of `mask`, and count.
  std::pair<int, int> getNByFlag(int mask) const;
  // "title  n nodes:" and the entries on the dump output.
  void dump(const char *title) const;

  // Frees the storage (the embedding object's destruction).
  void release();

 private:
  NodeEntry *at(int i) const { return entries.get() + i; }
  void removeAt(int i);
};

#endif
