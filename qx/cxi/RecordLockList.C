// The record locks of one file (see RecordLockList.h).
#include "qx/cxi/RecordLockList.h"

#include <algorithm>

namespace cxi {

namespace {

bool overlaps(uint64_t s1, uint64_t e1, uint64_t s2, uint64_t e2)
{
  return s1 <= e2 && s2 <= e1;
}

}  // namespace

const RecLockRange *RecordLockList::conflict(const RecLockRange &want) const
{
  for (const RecLockRange &l : locks)
  {
    if (l.who == want.who || !overlaps(l.start, l.end, want.start, want.end))
      continue;
    if (l.type == kRecWrite || want.type == kRecWrite)
      return &l;
  }
  return nullptr;
}

void RecordLockList::wakeOverlapping(uint64_t start, uint64_t end, std::vector<RecLockWaiter> *wakeP)
{
  auto it = waiters.begin();
  while (it != waiters.end())
  {
    if (overlaps(it->want.start, it->want.end, start, end))
    {
      wakeP->push_back(*it);
      it = waiters.erase(it);
    }
    else
      ++it;
  }
}

void RecordLockList::apply(const RecLockRange &want, std::vector<RecLockWaiter> *wakeP)
{
  // Cut the owner's locks out of the range, keeping the parts outside it.
  std::vector<RecLockRange> kept;
  kept.reserve(locks.size() + 2);
  bool changed = false;
  for (const RecLockRange &l : locks)
  {
    if (!(l.who == want.who) || !overlaps(l.start, l.end, want.start, want.end))
    {
      kept.push_back(l);
      continue;
    }
    changed = true;
    if (l.start < want.start)
    {
      RecLockRange left = l;
      left.end = want.start - 1;
      kept.push_back(left);
    }
    if (l.end > want.end)
    {
      RecLockRange right = l;
      right.start = want.end + 1;
      kept.push_back(right);
    }
  }
  locks.swap(kept);
  if (want.type != kRecUnlock)
  {
    // Merge with the owner's adjacent locks of the same type.
    RecLockRange n = want;
    auto it = locks.begin();
    while (it != locks.end())
    {
      bool touches = it->who == n.who && it->type == n.type &&
                     ((n.start > 0 && it->end == n.start - 1) || (n.end != UINT64_MAX && it->start == n.end + 1));
      if (touches)
      {
        n.start = std::min(n.start, it->start);
        n.end = std::max(n.end, it->end);
        it = locks.erase(it);
      }
      else
        ++it;
    }
    locks.push_back(n);
  }
  // A lock that went or became weaker may let a waiter go; one that came
  // cannot, but waking costs the waiter one more try only.
  if (changed || want.type == kRecUnlock)
    wakeOverlapping(want.start, want.end, wakeP);
}

void RecordLockList::removeOwner(const RecLockOwner &who, std::vector<RecLockWaiter> *wakeP)
{
  auto it = locks.begin();
  while (it != locks.end())
  {
    if (it->who == who)
    {
      RecLockRange gone = *it;
      it = locks.erase(it);
      wakeOverlapping(gone.start, gone.end, wakeP);
    }
    else
      ++it;
  }
}

bool RecordLockList::removeWaiter(uint32_t blocker)
{
  for (auto it = waiters.begin(); it != waiters.end(); ++it)
    if (it->blocker == blocker)
    {
      waiters.erase(it);
      return true;
    }
  return false;
}

bool RecordLockList::waitsFor(const RecLockOwner &who, RecLockOwner *forP) const
{
  for (const RecLockWaiter &w : waiters)
    if (w.want.who == who)
    {
      *forP = w.blockedBy;
      return true;
    }
  return false;
}

bool recLockDeadlock(const std::vector<const RecordLockList *> &lists, const RecLockOwner &who,
                     const RecLockOwner &holder)
{
  // Each owner waits for at most one other: follow the chain from the
  // holder; it is as long as the waiters at most.
  size_t limit = 1;
  for (const RecordLockList *l : lists)
    limit += l->nWaiters();
  RecLockOwner at = holder;
  for (size_t step = 0; step < limit; step++)
  {
    if (at == who)
      return true;
    RecLockOwner next;
    bool waits = false;
    for (const RecordLockList *l : lists)
      if (l->waitsFor(at, &next))
      {
        waits = true;
        break;
      }
    if (!waits)
      return false;
    at = next;
  }
  return false;
}

}  // namespace cxi
