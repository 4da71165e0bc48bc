// The ranges of a file-id search (see FiduRanges.h).
#include "qx/cfgmgr/sgmgr/FiduRanges.h"

#include <new>

#include "qx/tasking/Trace.h"

RangeTree::~RangeTree()
{
  while (rangeSetP != nullptr)
  {
    Node *nextP = rangeSetP->next;
    delete rangeSetP;
    rangeSetP = nextP;
  }
  count = 0;
}

Errno RangeTree::addRange(int64_t start, int64_t end)
{
  Node *nP = new (std::nothrow) Node{start, end, rangeSetP};
  if (nP == nullptr)
    return E_NOMEM;
  rangeSetP = nP;
  count++;
  return E_OK;
}

Errno RangeTree::findInRange(int64_t x) const
{
  return findInRange(x, x);
}

Errno RangeTree::findInRange(int64_t a, int64_t b) const
{
  for (const Node *nP = rangeSetP; nP != nullptr; nP = nP->next)
    if (a <= nP->end && b >= nP->start)
      return E_FIDU_MATCH;
  return E_OK;
}

void RangeTree::dumpRangeList() const
{
  for (const Node *nP = rangeSetP; nP != nullptr; nP = nP->next)
    TRACE_X(TRACE_fs, 3, 0x46494452, "RangeTree: start %lld end %lld\n", static_cast<long long>(nP->start),
            static_cast<long long>(nP->end));
}

void FIDUDiskAddr::dumpFIDUDiskAddrList() const
{
  TRACE_X(TRACE_fs, 3, 0x46494444, "FIDUDiskAddr: disk %d ranges %d\n", disk, rangeTree.count);
  rangeTree.dumpRangeList();
}
