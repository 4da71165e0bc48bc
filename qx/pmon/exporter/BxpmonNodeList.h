// The node list of one monitor connection: the nodes, in the order added,
// whose answers a request for many nodes collects, with the vector of
// their addresses that the sender is handed.  It belongs to the
// connection's exporter and is used under the exporter's mutex; names are
// resolved by the caller.
#ifndef QX_PMON_EXPORTER_BXPMONNODELIST_H
#define QX_PMON_EXPORTER_BXPMONNODELIST_H

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"

class BxpmonNodeListItem
{
 public:
  // Null when the name cannot be copied.
  static BxpmonNodeListItem *make(const char *name, NodeAddr addr);
  ~BxpmonNodeListItem();
  BxpmonNodeListItem(const BxpmonNodeListItem &) = delete;
  BxpmonNodeListItem &operator=(const BxpmonNodeListItem &) = delete;

  const char *name() const { return nameP; }
  NodeAddr addr() const { return nodeAddr; }
  BxpmonNodeListItem *next() const { return nextP; }

 private:
  friend class BxpmonNodeList;
  BxpmonNodeListItem() = default;
  char *nameP = nullptr;
  NodeAddr nodeAddr;
  BxpmonNodeListItem *prevP = nullptr;
  BxpmonNodeListItem *nextP = nullptr;
};

class BxpmonNodeList
{
 public:
  BxpmonNodeList() = default;
  ~BxpmonNodeList() { nodeList_empty(); }
  BxpmonNodeList(const BxpmonNodeList &) = delete;
  BxpmonNodeList &operator=(const BxpmonNodeList &) = delete;

  // Appends the node; with `dupCheck`, 17 when an item of that name is
  // there already; 12 when memory runs out.
  [[nodiscard]] Errno nodeList_add(const char *name, NodeAddr addr, bool dupCheck);
  // Removes the first item of that name: 0, or 2 when there is none.
  [[nodiscard]] Errno nodeList_subtract(const char *name);
  // Drops every item and the address vector.
  void nodeList_empty();
  // The vector of the items' addresses, in list order: 0, or 12 (and no
  // vector) when memory runs out.
  [[nodiscard]] Errno rebuildNodeAddrVec();
  // Exactly one item, and it is `me`.
  bool isNodeListJustMe(NodeAddr me) const;

  int count() const { return nItems; }
  const BxpmonNodeListItem *first() const { return headP; }
  // The vector made by the last rebuild (null when none), and its length.
  NodeAddr *addrVec() const { return vecP; }
  int addrVecCount() const { return vecCount; }

 private:
  BxpmonNodeListItem *find(const char *name) const;

  BxpmonNodeListItem *headP = nullptr;
  BxpmonNodeListItem *tailP = nullptr;
  int nItems = 0;
  NodeAddr *vecP = nullptr;
  int vecCount = 0;
};

#endif
