// Node arrays (see NodeArray.h).
#include "qx/cfgmgr/NodeArray.h"

#include <string.h>

#include "qx/cfgmgr/cfgAlloc.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/classes/basic/logAssert.h"

namespace {

const Errno E_PRESENT = 56;

// Storage for `n` entries, zeroed, or null.
NodeEntry *newStorage(int n)
{
  return static_cast<NodeEntry *>(cfgAlloc(static_cast<size_t>(n) * sizeof(NodeEntry), "NodeArray", nullptr));
}

}  // namespace

int NodeArray::find(NodeAddr node) const
{
  for (int i = 0; i < count; i++)
    if (at(i)->addr == node)
      return i;
  return -1;
}

int NodeArray::getN(NodeAddr node) const
{
  return find(node) >= 0 ? count - 1 : count;
}

Errno NodeArray::add(NodeAddr node, int value, bool overwrite, int *indexP)
{
  int i = find(node);
  if (i >= 0)
  {
    if (!overwrite)
      return E_PRESENT;
    at(i)->value = value;
  }
  else
  {
    if (count >= capacity)
    {
      NodeEntry *bigger = newStorage(capacity + NODEARRAY_GROWTH);
      if (bigger == nullptr)
        return E_NOMEM;
      if (count > 0)
        memcpy(bigger, entries.get(), static_cast<size_t>(count) * sizeof(NodeEntry));
      cfgFree(entries.get());
      entries = bigger;
      capacity += NODEARRAY_GROWTH;
    }
    i = count++;
    at(i)->addr = node;
    at(i)->value = value;
  }
  if (indexP != nullptr)
    *indexP = i;
  return E_OK;
}

void NodeArray::removeAt(int i)
{
  // Only ever given an index below count (find, the walk of
  // rmBadNodes): anything else is this class's own fault.
  LOGASSERT_TEXT(i >= 0 && i < count, "0 <= i < n");
  *at(i) = *at(count - 1);
  at(count - 1)->addr = NodeAddr(-1);
  at(count - 1)->value = 0;
  count--;
}

Errno NodeArray::rm(NodeAddr node, bool ignoreMissing)
{
  // An empty array holds no node: the node named is missing like any
  // other, since it often comes from a peer's message.
  int i = find(node);
  if (i < 0)
    return ignoreMissing ? E_OK : E_NOENT;
  removeAt(i);
  return E_OK;
}

Errno NodeArray::update(NodeAddr node, int bits, int mask, bool addIfAbsent)
{
  int i = find(node);
  if (i < 0)
    return addIfAbsent ? add(node, bits & mask, false, nullptr) : E_NOENT;
  at(i)->value = (bits & mask) | (at(i)->value & ~mask);
  return E_OK;
}

int NodeArray::rmBadNodes(ClusterConfiguration *ccP)
{
  int removed = 0;
  for (int i = 0; i < count;)
  {
    int st = ccP->getNodeStatus(at(i)->addr);
    if (st == NodeInfo::nodeDown || st == NodeInfo::nodeFailed)
    {
      removeAt(i);  // the moved entry is tested next
      removed++;
    }
    else
      i++;
  }
  return removed;
}

void NodeArray::clear()
{
  count = 0;
  if (!entries.isNull())
    memset(static_cast<void *>(entries.get()), 0, static_cast<size_t>(capacity) * sizeof(NodeEntry));
}

Errno NodeArray::replace(int n, const NodeEntry *src)
{
  if (capacity < n)
  {
    NodeEntry *bigger = newStorage(n + NODEARRAY_GROWTH);
    if (bigger == nullptr)
      return E_NOMEM;
    cfgFree(entries.get());
    entries = bigger;
    capacity = n + NODEARRAY_GROWTH;
  }
  if (n > 0)
    memcpy(entries.get(), src, static_cast<size_t>(n) * sizeof(NodeEntry));
  if (capacity > n)
    memset(static_cast<void *>(at(n)), 0, static_cast<size_t>(capacity - n) * sizeof(NodeEntry));
  count = n;
  return E_OK;
}

Errno NodeArray::replace_node_entry(int index, const NodeEntry *entryP)
{
  if (index < 0 || index >= count)
    return E_INVAL;
  *at(index) = *entryP;
  return E_OK;
}

std::pair<int, int> NodeArray::getNByFlag(int mask) const
{
  int n = 0;
  for (int i = 0; i < count; i++)
    if ((at(i)->value & mask) != 0)
      n++;
  return {n, count};
}

void NodeArray::dump(const char *title) const
{
  dprintf("%s  %d node%s", title, count, count == 0 ? "s" : count == 1 ? ":" : "s:");
  if (count > 4)
    dprintf("\n  ");
  char buf[IPADDR_STRLEN];
  int printed = 0;
  for (int i = 0; i < count; i++)
  {
    if (at(i)->addr == NodeAddr(-1))
      continue;
    dprintf("  %s:%X", at(i)->addr.tostring(buf), static_cast<unsigned>(at(i)->value));
    if (++printed % 5 == 0)
      dprintf("\n  ");
  }
  dprintf("\n");
}

void NodeArray::release()
{
  cfgFree(entries.get());
  entries = nullptr;
  count = capacity = 0;
}
