// The clients waiting to send their results (PfsckWaitList.h).
#include "qx/pfsck/PfsckWaitList.h"

#include <new>

namespace {

const NodeAddr NoWaiter = NodeAddr();

}  // namespace

PfsckWaitList::PfsckWaitList(Errno *errP)
{
  entriesP = new (std::nothrow) NodeAddr[MaxWaiters];
  *errP = entriesP != nullptr ? E_OK : E_NOMEM;
}

PfsckWaitList::~PfsckWaitList()
{
  delete[] entriesP;
}

Errno PfsckWaitList::queue(NodeAddr node, NodeAddr sending)
{
  if (entriesP == nullptr)
    return E_NOMEM;
  if (node == NoWaiter || node == sending)
    return E_INVAL;
  for (int i = 0; i <= last; i++)
    if (entriesP[i] == node)
      return E_INVAL;
  if (last + 1 >= MaxWaiters)
    return E_NOMEM;
  entriesP[++last] = node;
  return E_OK;
}

NodeAddr PfsckWaitList::dequeue(NodeAddr node)
{
  if (entriesP == nullptr || last < 0)
    return NoWaiter;
  if (node == NoWaiter)
    return entriesP[last--];
  for (int i = 0; i <= last; i++)
    if (entriesP[i] == node)
    {
      for (int k = i; k < last; k++)
        entriesP[k] = entriesP[k + 1];
      last--;
      return node;
    }
  return NoWaiter;
}

void PfsckWaitList::cleanFailed(NodeAddr node, bool (*nodeUpP)(NodeAddr))
{
  if (entriesP == nullptr)
    return;
  int kept = 0;
  for (int i = 0; i <= last; i++)
  {
    const NodeAddr n = entriesP[i];
    if ((!(node == NoWaiter) && n == node) || !nodeUpP(n))
      continue;
    entriesP[kept++] = n;
  }
  last = kept - 1;
}
