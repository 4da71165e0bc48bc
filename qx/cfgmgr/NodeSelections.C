// Node selections and broadcast lists: sets of nodes picked from the node
// table by status and designation (see cfgmgr.h).  Every walk starts at the
// list head (the most recently added record first) and holds the node
// table mutex, so a result is a consistent snapshot.
#include "qx/cfgmgr/cfgmgr.h"

namespace {

bool mayAnswer(const NodeInfo *p)
{
  return p->status == NodeInfo::nodeUp || p->status == NodeInfo::nodeUnknown;
}

}  // namespace

template <class Pick>
void ClusterConfiguration::select(NodeAddr *out, int *countP, bool includeSelf, Pick pick)
{
  int n = 0;
  nodeTableMutex.acquire();
  for (NodeInfo *p = nodeListHead.get(); p != nullptr; p = p->next.get())
    if (pick(p) && (includeSelf || p->naddr != myAddr))
      out[n++] = p->naddr;
  nodeTableMutex.release();
  *countP = n;
}

void ClusterConfiguration::getBcastDests(NodeAddr *out, int *countP, bool includeSelf)
{
  select(out, countP, includeSelf, mayAnswer);
}

void ClusterConfiguration::getLocalBcastDests(NodeAddr *out, int *countP, bool includeSelf)
{
  select(out, countP, includeSelf, [](const NodeInfo *p) { return mayAnswer(p) && p->local != 0; });
}

void ClusterConfiguration::getBcastDestsHelper(NodeAddr *out, int *countP, bool includeSelf)
{
  getLocalBcastDests(out, countP, includeSelf);
}

void ClusterConfiguration::getBcastDestsPreferred(NodeAddr *out, int *countP)
{
  select(out, countP, true, [](const NodeInfo *p) { return mayAnswer(p) && p->manager != 0; });
}

void ClusterConfiguration::getFailedNodes(NodeAddr *out, int *countP)
{
  select(out, countP, true, [](const NodeInfo *p) {
    return p->status == NodeInfo::nodeFailed && !p->naddr.isProvisional();
  });
}

void ClusterConfiguration::getFailedLocalNodes(NodeAddr *out, int *countP)
{
  select(out, countP, true, [](const NodeInfo *p) {
    return (p->status == NodeInfo::nodeFailed || p->status == NodeInfo::nodeDown) && p->local != 0;
  });
}

bool ClusterConfiguration::anyRemoteNodeFailed()
{
  bool any = false;
  nodeTableMutex.acquire();
  for (NodeInfo *p = nodeListHead.get(); p != nullptr && !any; p = p->next.get())
    any = p->status == NodeInfo::nodeFailed && p->local == 0;
  nodeTableMutex.release();
  return any;
}

int ClusterConfiguration::getDiskQuorumNodes(int numbers[8])
{
  int n = 0;
  nodeTableMutex.acquire();
  for (NodeInfo *p = nodeListHead.get(); p != nullptr; p = p->next.get())
  {
    if (p->quorumNode == 0)
      continue;
    if (n == 8)
    {
      n = -1;
      break;
    }
    numbers[n++] = p->nodeNumber;
  }
  nodeTableMutex.release();
  return n;
}

int ClusterConfiguration::getSortedManagerNodes(MNNumAddr *out, int limit)
{
  int n = 0;
  nodeTableMutex.acquire();
  // The walk stops once `limit` pairs are held: with more manager nodes the
  // result is the first `limit` of the list, sorted.
  for (NodeInfo *p = nodeListHead.get(); p != nullptr && n < limit; p = p->next.get())
  {
    if (p->manager == 0)
      continue;
    int pos = 0;
    while (pos < n && out[pos].nodeNumber <= p->nodeNumber)
      pos++;
    for (int i = n; i > pos; i--)
      out[i] = out[i - 1];
    out[pos] = {p->nodeNumber, p->naddr};
    n++;
  }
  nodeTableMutex.release();
  return n;
}

bool ClusterConfiguration::getNewPreferred()
{
  bool any = false;
  nodeTableMutex.acquire();
  for (NodeInfo *p = nodeListHead.get(); p != nullptr && !any; p = p->next.get())
    any = p->status == NodeInfo::nodeUp && p->manager != 0 && p->newPreferred != 0;
  nodeTableMutex.release();
  return any;
}

void ClusterConfiguration::resetNewPreferred()
{
  nodeTableMutex.acquire();
  for (NodeInfo *p = nodeListHead.get(); p != nullptr; p = p->next.get())
    p->newPreferred = 0;
  nodeTableMutex.release();
}
