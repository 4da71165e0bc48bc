// The POSIX record locks of one file as the host keeps them: each owner's
// locks over byte ranges (split where an owner unlocks or changes part of
// a range, merged with the owner's adjacent locks of the same type), the
// requests waiting for a conflicting lock to go, and the wait-for graph of
// all files that finds a deadlock before a request waits.
//
// An owner is the FUSE lock owner (the caller's file table for POSIX locks,
// the open file description for flock); owner 0 is the daemon's own locks,
// told apart by process id.  Ranges are inclusive, [start, end]; an end of
// all ones reaches the end of the file whatever its size.
//
// The caller serialises every call (one lock for all files, since the
// deadlock check crosses files).
#ifndef QX_CXI_RECORDLOCKLIST_H
#define QX_CXI_RECORDLOCKLIST_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace cxi {

enum : int16_t
{
  kRecRead = 0,
  kRecWrite = 1,
  kRecUnlock = 2,
};

struct RecLockOwner
{
  uint64_t owner = 0;
  int32_t pid = 0;
  bool operator==(const RecLockOwner &o) const { return owner == o.owner && (owner != 0 || pid == o.pid); }
};

struct RecLockRange
{
  int16_t type = kRecRead;
  uint64_t start = 0;
  uint64_t end = 0;
  RecLockOwner who;
};

// A request waiting for a conflicting lock; `blocker` is the handle the
// lock call gave the caller, `blockedBy` the owner it waits for.
struct RecLockWaiter
{
  RecLockRange want;
  RecLockOwner blockedBy;
  uint32_t blocker = 0;
  int (*retry)(void *) = nullptr;
};

class RecordLockList
{
 public:
  // The first lock of another owner that conflicts with `want` (a read
  // conflicts with a write only), or null.
  const RecLockRange *conflict(const RecLockRange &want) const;
  // Sets want.type over [want.start, want.end] for its owner (kRecUnlock
  // removes), replacing what the owner held there.  The waiters whose range
  // meets the changed range are taken off and appended to *wakeP.
  void apply(const RecLockRange &want, std::vector<RecLockWaiter> *wakeP);
  // Removes every lock of the owner; its waiters as above.
  void removeOwner(const RecLockOwner &who, std::vector<RecLockWaiter> *wakeP);

  void addWaiter(const RecLockWaiter &w) { waiters.push_back(w); }
  // Takes the waiter with this blocker off; false when it is not waiting.
  bool removeWaiter(uint32_t blocker);
  // Whether `who` waits here, and for whom.
  bool waitsFor(const RecLockOwner &who, RecLockOwner *forP) const;

  bool empty() const { return locks.empty() && waiters.empty(); }
  const std::vector<RecLockRange> &held() const { return locks; }
  size_t nWaiters() const { return waiters.size(); }

 private:
  void wakeOverlapping(uint64_t start, uint64_t end, std::vector<RecLockWaiter> *wakeP);
  std::vector<RecLockRange> locks;  // sorted by start within an owner; owners interleave
  std::vector<RecLockWaiter> waiters;
};

// Whether a request of `who` that would wait for `holder` closes a cycle of
// waits over the given files' lists (each list's waiters are followed).
bool recLockDeadlock(const std::vector<const RecordLockList *> &lists, const RecLockOwner &who,
                     const RecLockOwner &holder);

}  // namespace cxi

#endif
