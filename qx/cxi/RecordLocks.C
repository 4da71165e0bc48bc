// The host's record locks of the mounted files (see RecordLocks.h).
#include "qx/cxi/RecordLocks.h"

#include <errno.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "qx/cxi/ModuleSlots.h"
#include "qx/cxi/RecordLockList.h"
#include "qx/cxi/cxi.h"

namespace {

struct LockObject
{
  void *osFileSysP;
  uint64_t ino;
  cxi::RecordLockList list;
};

// One lock for every file: the deadlock check follows waits across files.
std::mutex locksLock;
std::map<std::pair<void *, uint64_t>, std::unique_ptr<LockObject>> objects;
std::map<void *, LockObject *> byAddress;

const int kCmdGet = 5;
const int kCmdSet = 6;
const int kCmdSetWait = 7;

LockObject *objectOf(void *fileP)
{
  auto it = byAddress.find(fileP);
  return it == byAddress.end() ? nullptr : it->second;
}

// The lock as the list keeps it; false for a range the module should
// never hand over (it makes them absolute).
bool rangeOf(const cxiFlock_t &l, cxi::RecLockRange *rP)
{
  if (l.l_whence != 0 || l.l_start < 0 || l.l_len < 0 || l.l_type < 0 || l.l_type > 2)
    return false;
  rP->type = l.l_type;
  rP->start = static_cast<uint64_t>(l.l_start);
  if (l.l_len == 0)
    rP->end = UINT64_MAX;
  else
  {
    uint64_t last = rP->start + static_cast<uint64_t>(l.l_len) - 1;
    if (last < rP->start)
      return false;
    rP->end = last;
  }
  rP->who.owner = l.l_owner;
  rP->who.pid = l.l_pid;
  return true;
}

void describe(const cxi::RecLockRange &r, cxiFlock_t *lP)
{
  lP->l_type = r.type;
  lP->l_whence = 0;
  lP->l_start = static_cast<int64_t>(r.start);
  lP->l_len = r.end == UINT64_MAX ? 0 : static_cast<int64_t>(r.end - r.start + 1);
  lP->l_pid = r.who.pid;
  lP->l_owner = r.who.owner;
}

// Retries run once the table's lock is given back: they reach the module,
// which may call here again.
void wake(const std::vector<cxi::RecLockWaiter> &woken)
{
  for (const cxi::RecLockWaiter &w : woken)
  {
    void *blockerP = reinterpret_cast<void *>(static_cast<uintptr_t>(w.blocker));
    if (w.retry != nullptr)
      w.retry(blockerP);
    else
      cxiFreePinned(blockerP);
  }
}

std::vector<const cxi::RecordLockList *> allLists()
{
  std::vector<const cxi::RecordLockList *> all;
  all.reserve(objects.size());
  for (auto &[key, o] : objects)
    all.push_back(&o->list);
  return all;
}

// A request of 7 that conflicts: queued behind the lock with a handle, or
// 35 for a deadlock; 12 without memory for the handle.
int queueWaiter(LockObject *oP, const cxi::RecLockRange &want, const cxi::RecLockRange &holder,
                int (*retryP)(void *), uint32_t *blockerP)
{
  if (cxi::recLockDeadlock(allLists(), want.who, holder.who))
    return EDEADLK;
  void *handleP = cxiMallocPinned(8);
  uintptr_t a = reinterpret_cast<uintptr_t>(handleP);
  if (handleP == nullptr || a > 0xFFFFFFFFu)
  {
    if (handleP != nullptr)
      cxiFreePinned(handleP);
    return ENOMEM;
  }
  cxi::RecLockWaiter w;
  w.want = want;
  w.blockedBy = holder.who;
  w.blocker = static_cast<uint32_t>(a);
  w.retry = retryP;
  oP->list.addWaiter(w);
  if (blockerP != nullptr)
    *blockerP = w.blocker;
  return EAGAIN;
}

}  // namespace

namespace cxi {

void *recordLockObject(void *osFileSysP, uint64_t ino)
{
  std::lock_guard<std::mutex> g(locksLock);
  auto &slot = objects[{osFileSysP, ino}];
  if (!slot)
  {
    slot.reset(new (std::nothrow) LockObject{osFileSysP, ino, {}});
    if (!slot)
    {
      objects.erase({osFileSysP, ino});
      return nullptr;
    }
    byAddress[slot.get()] = slot.get();
  }
  return slot.get();
}

void dropRecordLocks(void *osFileSysP)
{
  std::vector<RecLockWaiter> woken;
  {
    std::lock_guard<std::mutex> g(locksLock);
    for (auto it = objects.begin(); it != objects.end();)
    {
      if (it->first.first != osFileSysP)
      {
        ++it;
        continue;
      }
      // Every waiter is let go: its retry finds the mount gone.
      RecordLockList &l = it->second->list;
      std::vector<RecLockRange> held = l.held();
      for (const RecLockRange &r : held)
        l.removeOwner(r.who, &woken);
      RecLockRange all;
      all.start = 0;
      all.end = UINT64_MAX;
      all.type = kRecUnlock;
      l.apply(all, &woken);
      byAddress.erase(it->second.get());
      it = objects.erase(it);
    }
  }
  wake(woken);
}

bool ownerHoldsRecordLock(void *osFileSysP, uint64_t ino, uint64_t owner)
{
  std::lock_guard<std::mutex> g(locksLock);
  auto it = objects.find({osFileSysP, ino});
  if (it == objects.end())
    return false;
  for (const RecLockRange &r : it->second->list.held())
    if (r.who.owner == owner)
      return true;
  return false;
}

void recordLockCounts(void *osFileSysP, int *locksP, int *waitersP)
{
  std::lock_guard<std::mutex> g(locksLock);
  *locksP = *waitersP = 0;
  for (auto &[key, o] : objects)
    if (key.first == osFileSysP)
    {
      *locksP += static_cast<int>(o->list.held().size());
      *waitersP += static_cast<int>(o->list.nWaiters());
    }
}

}  // namespace cxi

extern "C" int cxiFcntlLock(void *fileP, int cmd, cxiFlock_t *lockP, int (*retryP)(void *), uint32_t *blockerP)
{
  if (lockP == nullptr || (cmd != kCmdGet && cmd != kCmdSet && cmd != kCmdSetWait))
    return EINVAL;
  cxi::RecLockRange want;
  if (!rangeOf(*lockP, &want))
    return EINVAL;
  if (blockerP != nullptr)
    *blockerP = 0;
  std::vector<cxi::RecLockWaiter> woken;
  int rc = 0;
  {
    std::lock_guard<std::mutex> g(locksLock);
    LockObject *oP = objectOf(fileP);
    if (oP == nullptr)
      return EINVAL;
    if (cmd == kCmdGet)
    {
      const cxi::RecLockRange *c = want.type == cxi::kRecUnlock ? nullptr : oP->list.conflict(want);
      if (c != nullptr)
        describe(*c, lockP);
      else
        lockP->l_type = cxi::kRecUnlock;
      return 0;
    }
    const cxi::RecLockRange *c = want.type == cxi::kRecUnlock ? nullptr : oP->list.conflict(want);
    if (c == nullptr)
      oP->list.apply(want, &woken);
    else if (cmd == kCmdSet)
      rc = EAGAIN;
    else
      rc = queueWaiter(oP, want, *c, retryP, blockerP);
  }
  wake(woken);
  return rc;
}

extern "C" int cxiFcntlUnblock(uint32_t blocker)
{
  bool found = false;
  {
    std::lock_guard<std::mutex> g(locksLock);
    for (auto &[key, o] : objects)
      if (o->list.removeWaiter(blocker))
      {
        found = true;
        break;
      }
  }
  if (found)
    cxiFreePinned(reinterpret_cast<void *>(static_cast<uintptr_t>(blocker)));
  return 0;
}

extern "C" int cxiFcntlReset(void *osFileSysP, int pid)
{
  std::vector<void *> files;
  {
    std::lock_guard<std::mutex> g(locksLock);
    for (auto &[key, o] : objects)
      if (key.first == osFileSysP && !o->list.held().empty())
        files.push_back(o.get());
  }
  int rc = 0;
  auto reset = reinterpret_cast<kovaFcntlResetEntry_t>(kova_ops[cxi::slot::kovaFcntlReset]);
  for (void *f : files)
    if (reset != nullptr)
      rc = reset(f, pid);
  return rc;
}

extern "C" uint64_t cxiGetFcntlOwner(const cxiFlock_t *lockP)
{
  return lockP != nullptr ? lockP->l_owner : 0;
}
