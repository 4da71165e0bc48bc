// The unmount request of the admin socket and the module's DMAPI events
// around every unmount of a served mount (slot 58): PREUNMOUNT before the
// unmount, which an application may refuse, and UNMOUNT after it with
// the unmount's result (FuseMount.h, FuseSession.h).
#include <errno.h>
#include <string.h>
#include <sys/mount.h>

#include <memory>
#include <mutex>
#include <string>

#include "qx/cxi/Context.h"
#include "qx/cxi/FuseMount.h"
#include "qx/cxi/FuseSession.h"
#include "qx/cxi/ModuleManager.h"
#include "qx/cxi/cxi.h"

namespace cxi {

// Phase 1 of the module's DMAPI events around an unmount (slot 58,
// PREUNMOUNT): 0, or the host errno that refuses an unforced unmount.
// What phase 2 needs is left in ev.
int unmountEventsBefore(HostMount &m, int force, HostMount::UnmountEvents &ev)
{
  void *vfsP, *rootP;
  {
    std::lock_guard<std::mutex> g(m.lock);
    vfsP = m.vfsP;
    rootP = m.rootNodeP;
  }
  int rc = 0;
  moduleManager().withModule([&] {
    if (kova_ops[slot::kovaDmUnmountEvent] != nullptr && vfsP != nullptr)
      rc = slotOf<kovaDmUnmountEventEntry_t>(slot::kovaDmUnmountEvent)(1, force, vfsP, rootP, &ev.doEvent,
                                                                       &ev.sgUidP, &ev.eventListP, &ev.sessLocP, 0);
  });
  return rc;
}

// Phase 2 (UNMOUNT) once the unmount answered rc; what phase 1 kept goes.
void unmountEventsAfter(int force, HostMount::UnmountEvents &ev, int rc)
{
  if (ev.doEvent == 0 && ev.sgUidP == nullptr && ev.eventListP == nullptr && ev.sessLocP == nullptr)
    return;
  moduleManager().withModule([&] {
    if (kova_ops[slot::kovaDmUnmountEvent] != nullptr)
      (void)slotOf<kovaDmUnmountEventEntry_t>(slot::kovaDmUnmountEvent)(0, force, nullptr, nullptr, &ev.doEvent,
                                                                         &ev.sgUidP, &ev.eventListP, &ev.sessLocP,
                                                                         rc);
  });
  ev = {};
}

namespace {

// The served mount at dir that no unmount request has taken yet, marked
// as taken; null, with msg saying why, when there is none.
std::shared_ptr<HostMount> takeForUnmount(const std::string &dir, std::string &msg)
{
  std::lock_guard<std::mutex> g(mountsLock);
  for (auto &[id, o] : mounts)
  {
    std::lock_guard<std::mutex> og(o->lock);
    if (o->dir != dir || o->state != MountState::serving || o->moduleUnmounted)
      continue;
    // Only our own mount, still in the name space: one that left it
    // already ends with its last close.
    if (topMountId(dir) != o->kernelMountId)
      break;
    if (o->unmountAsked)
    {
      msg = dir + " is being unmounted already";
      return nullptr;
    }
    o->unmountAsked = true;
    return o;
  }
  msg = dir + " is not mounted";
  return nullptr;
}

// Takes the phase-1 events back from a mount whose end has not begun:
// false when its end has them (or ran without them).
bool takeEventsBack(HostMount &m, HostMount::UnmountEvents *evP)
{
  std::lock_guard<std::mutex> g(m.lock);
  m.unmountAsked = false;
  if (!m.eventsHanded)
    return false;
  *evP = m.events;
  m.events = {};
  m.eventsHanded = false;
  return true;
}

// The unmount request on the calling thread, which runs module code: the
// module's PREUNMOUNT first (an application may refuse an unforced
// unmount), then the kernel's unmount, forced as umount -f (the kernel's
// connection ends even with files open), else refused while the mount is
// busy; the mount's end (finishMount) then unmounts the module and sends
// UNMOUNT, and its answer is this request's.
int unmountHere(const std::string &dirAsked, bool force, std::string &msg)
{
  // The mount point as the mount keeps it: without trailing slashes.
  std::string dir = dirAsked;
  while (dir.size() > 1 && dir.back() == '/')
    dir.pop_back();
  std::shared_ptr<HostMount> m = takeForUnmount(dir, msg);
  if (m == nullptr)
    return EINVAL;
  KernelContextScope kctx;
  const int forceWord = force ? 1 : 0;
  HostMount::UnmountEvents ev;
  int rc = unmountEventsBefore(*m, forceWord, ev);
  if (rc != 0)
  {
    unmountEventsAfter(forceWord, ev, rc);
    (void)takeEventsBack(*m, &ev);
    msg = "the unmount of " + dir + " was refused: " + strerror(rc);
    return rc;
  }
  bool ended;
  {
    std::lock_guard<std::mutex> g(m->lock);
    ended = m->finished;
    if (!ended)
    {
      m->events = ev;
      m->eventsForce = forceWord;
      m->eventsHanded = true;
      ev = {};
    }
  }
  if (ended)
  {
    unmountEventsAfter(forceWord, ev, EINVAL);
    msg = dir + " was unmounted meanwhile";
    return EINVAL;
  }
  // Only our own mount is unmounted here, never one made over it since;
  // one that left the name space from outside meanwhile (not mounted)
  // ends by itself, and its end takes the events.
  int kernelMountId;
  {
    std::lock_guard<std::mutex> g(m->lock);
    kernelMountId = m->kernelMountId;
  }
  rc = 0;
  if (topMountId(dir) != kernelMountId)
    rc = EBUSY;
  else if (umount2(dir.c_str(), force ? (MNT_FORCE | MNT_DETACH) : 0) != 0 && errno != EINVAL)
    rc = errno;
  if (rc != 0)
  {
    if (takeEventsBack(*m, &ev))
    {
      unmountEventsAfter(forceWord, ev, rc);
      msg = "cannot unmount " + dir + ": " + strerror(rc);
      return rc;
    }
  }
  std::unique_lock<std::mutex> g(m->lock);
  m->unmountDone.wait(g, [&] { return m->unmountAnswered; });
  rc = m->unmountRc;
  msg = rc == 0 ? "unmounted " + dir : "the module's unmount of " + dir + " answered " + std::to_string(rc);
  return rc;
}

}  // namespace

int vfsUnmount(const std::string &dir, bool force, std::string &msg)
{
  std::string unused;
  return runLow([=](std::string &m, std::string &) { return unmountHere(dir, force, m); }, msg, unused);
}

}  // namespace cxi
