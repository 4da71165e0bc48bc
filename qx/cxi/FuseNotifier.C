// A mount's notifier: what the kernel is told to forget, from a thread
// of the mount's own, and the waits for it.
#include "qx/cxi/FuseMount.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qx/cxi/Context.h"
#include "qx/cxi/FuseRequest.h"
#include "qx/cxi/FuseSession.h"
#include "qx/cxi/HostTestHooks.h"
#include "qx/cxi/Log.h"
#include "qx/cxi/Memory.h"

namespace cxi {

namespace {

// The notifiers' counts, of all mounts.
std::mutex notifyLock;
uint64_t notifyQueued = 0, notifySent = 0, notifyFailed = 0, notifyEntries = 0;
int notifySending = 0;  // writes to the kernel begun and not yet returned
// Callers that waited for the kernel to be told (awaitDelivery): all of
// them, those that stopped waiting since a request may have held the
// notifier up, and those the bound ended.
uint64_t deliveryWaits = 0, deliveryAside = 0, deliveryLate = 0;
// Deliveries that waited for a page-in a revoke's notice was held up by.
uint64_t deliveryPageIns = 0;
// Revokes whose pages the kernel could not be told to drop before their
// token left, and the write-backs of such pages refused since.
uint64_t staleKept = 0, staleRefused = 0;
// Revoke notices sent again for pages read under the revoke after the
// notice had passed them.
uint64_t dropRounds = 0;

// The notifier's own thread: what it calls may queue more, never wait for
// it.
thread_local bool onNotifier = false;

// One invalidation through the mount's session.  The write may wait in
// the kernel for a directory whose request is being served, so only the
// send lock is held across it: the mount's lock is taken by requests.
bool sendNotify(HostMount &m, const NotifyItem &item)
{
  std::lock_guard<std::mutex> s(m.sendLock);
  struct fuse_session *se = nullptr;
  {
    std::lock_guard<std::mutex> g(m.lock);
    if (m.kernelReachable())
      se = m.se;
  }
  // What the kernel kept of the node went with its forget: the node id
  // may now be another file's, which the notice is not about.
  if (se == nullptr || item.life == 0 || m.inodes.lifeOf(item.nodeId) != item.life)
    return false;
  {
    std::lock_guard<std::mutex> g(notifyLock);
    notifySending++;
  }
  // Tests: a notifier slow to reach the kernel.
  if (int ms = testFault("notifierDelayMs"); ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  // Without expiry the kernel keeps only missing names, which it drops.
  const bool expire = item.expire && m.expiresNames.load(std::memory_order_relaxed);
  const bool sent =
    item.name.empty() ? fuse_lowlevel_notify_inval_inode(se, item.nodeId, item.pagesFrom, item.pagesLength) == 0
    : expire          ? fuse_lowlevel_notify_expire_entry(se, item.nodeId, item.name.data(), item.name.size(),
                                                          FUSE_LL_EXPIRE_ONLY) == 0
                      : fuse_lowlevel_notify_inval_entry(se, item.nodeId, item.name.data(), item.name.size()) == 0;
  std::lock_guard<std::mutex> g(notifyLock);
  notifySending--;
  return sent;
}

}  // namespace

// The kernel forgets a node's attributes before the caller goes on: the
// module drops what it caches of them when this node's token goes, and
// another node's change may follow at once.  Only the attributes (a
// negative offset: no pages), for which the kernel takes no lock that a
// request being served could hold, so this is written from the caller's
// thread rather than queued.
bool sendAttrInvalidation(HostMount &m, uint64_t nodeId)
{
  struct fuse_session *se = nullptr;
  {
    std::lock_guard<std::mutex> g(m.lock);
    if (m.kernelReachable())
      se = m.se;
    if (se == nullptr)
      return false;
    m.directSends++;
  }
  const bool sent = fuse_lowlevel_notify_inval_inode(se, nodeId, -1, 0) == 0;
  {
    std::lock_guard<std::mutex> g(m.lock);
    if (--m.directSends == 0)
      m.directSendsDone.notify_all();
  }
  std::lock_guard<std::mutex> g(notifyLock);
  notifyQueued++;
  (sent ? notifySent : notifyFailed)++;
  return sent;
}

namespace {

// One item of a mount's queue, on its notifier thread.
void runNotifyItem(const std::shared_ptr<HostMount> &m, const NotifyItem &item)
{
  if (item.lastPut)
  {
    // The module gave back its last reference of a node the kernel had
    // forgotten; once the mount ended the module's node is only freed.
    letNodeGo(*m, item.releaseNodeP, item.unlinked);
    return;
  }
  if (item.releaseNodeP != nullptr)
  {
    // A mount that ended released every node it had.
    bool live;
    {
      std::lock_guard<std::mutex> g(m->lock);
      live = !m->finished;
    }
    if (live)
      releNode(*m, item.releaseNodeP, nullptr);
    return;
  }
  const bool sent = sendNotify(*m, item);
  std::lock_guard<std::mutex> g(notifyLock);
  (sent ? notifySent : notifyFailed)++;
  if (sent && !item.name.empty())
    notifyEntries++;
}

struct NotifierStart
{
  std::shared_ptr<HostMount> m;
};

void *notifierMain(void *p)
{
  std::unique_ptr<NotifierStart> ns(static_cast<NotifierStart *>(p));
  std::shared_ptr<HostMount> m = std::move(ns->m);
  KernelContextScope kctx;
  onNotifier = true;
  for (;;)
  {
    NotifyItem item;
    {
      std::unique_lock<std::mutex> g(m->queueLock);
      m->queueCv.wait(g, [&] { return !m->queue.empty() || m->notifierEnding; });
      if (m->queue.empty())
      {
        m->notifierRunning = false;
        break;
      }
      item = std::move(m->queue.front());
      m->queue.pop_front();
      m->itemsBegun++;
      m->sendingFor = item.releaseNodeP == nullptr ? item.nodeId : 0;
      m->sendingInode = item.name.empty();
      m->inModuleCall = item.releaseNodeP != nullptr;
      m->itemDone.notify_all();
    }
    runNotifyItem(m, item);
    std::lock_guard<std::mutex> g(m->queueLock);
    m->itemsDone++;
    m->sendingFor = 0;
    m->inModuleCall = false;
    m->itemDone.notify_all();
  }
  return nullptr;
}

}  // namespace

// The mount has ended (or its mount failed): its notifier leaves once it
// has done what is queued.
void endNotifier(HostMount &m)
{
  std::lock_guard<std::mutex> g(m.queueLock);
  m.notifierEnding = true;
  m.queueCv.notify_all();
}

void awaitNotifierDone(HostMount &m)
{
  std::unique_lock<std::mutex> g(m.queueLock);
  const uint64_t target = m.itemsQueued;
  m.itemDone.wait(g, [&] { return m.itemsDone >= target || !m.notifierRunning; });
}

bool queueNotify(NotifyItem item, uint64_t *numberP, FlushNotice *flushP)
{
  if (numberP != nullptr)
    *numberP = 0;
  std::shared_ptr<HostMount> m = item.mount.lock();
  const bool notification = item.releaseNodeP == nullptr;
  if (m == nullptr)
  {
    // Nothing to send through nor to release with.
    std::lock_guard<std::mutex> g(notifyLock);
    if (notification)
    {
      notifyQueued++;
      notifyFailed++;
    }
    return true;
  }
  if (notification && item.life == 0)
    item.life = m->inodes.lifeOf(item.nodeId);
  {
    std::lock_guard<std::mutex> g(m->queueLock);
    if (!m->notifierRunning)
    {
      auto *ns = new NotifierStart{m};
      if (!startLowThread(notifierMain, ns))
      {
        delete ns;
        return false;
      }
      m->notifierRunning = true;
    }
    m->queue.push_back(std::move(item));
    m->itemsQueued++;
    if (numberP != nullptr)
      *numberP = m->itemsQueued;
    // Before the notifier can take it up: a page-in begun since is one
    // begun after the notice.
    if (flushP != nullptr)
      flushP->begin(m->itemsQueued);
    m->queueCv.notify_one();
  }
  if (notification)
  {
    std::lock_guard<std::mutex> g(notifyLock);
    notifyQueued++;
  }
  return true;
}

namespace {

// The bound of a wait for the notifier: past it the kernel is told later,
// and the caller goes on (it saves the node from a wait no one ends).
constexpr std::chrono::seconds kDeliveryBound(10);

// Whether a write-back of the node's pages begun before item `item` was
// queued is still served (under queueLock).  The kernel's drop of the
// node's pages waits for the pages being written back; such a page-out
// may itself wait for its range's token, which the revoke that queued the
// drop holds until the drop is done.  Those begun later are granted under
// the revoke's flush or refused at once, and are waited for by a revoke.
// A flush of the file's buffers (a sync) holds the file's flush flag, for
// which any of them may wait in the daemon: it waits for none.
bool pageOutBefore(const HostMount &m, uint64_t nodeId, uint64_t item)
{
  auto [from, to] = m.pageOutsServed.equal_range(nodeId);
  for (auto it = from; it != to; ++it)
    if (it->second < item)
      return true;
  return false;
}

// The bound of a wait for a page-in that has not reached the revoke's
// lock, counted from the page-in's start: it may wait for something else
// the revoke holds up, and one that has not got there by then is taken to
// do so, however long the revoke has waited for it yet.
std::chrono::milliseconds pageInBound()
{
  // Tests: a bound shorter (in ms) or longer (in s).
  if (const int ms = testFault("pageInBoundMs"); ms > 0)
    return std::chrono::milliseconds(ms);
  const int s = testFault("pageInBoundSec");
  return std::chrono::milliseconds(s > 0 ? s * 1000 : 2000);
}

// How the page-ins of a node being served bear on the notice of its pages
// the notifier is at (item `item`, under queueLock).
enum class PageInsAt
{
  none,     // none is served
  waited,   // the notice is a revoke's: they end, or may yet
  holding,  // one may wait for the caller
};
// *boundP: lowered to the bound of a page-in not yet at its lock (the
// time to look again).
PageInsAt pageInsAt(const HostMount &m, uint64_t nodeId, uint64_t item, std::chrono::steady_clock::time_point now,
                    std::chrono::steady_clock::time_point *boundP)
{
  auto [from, to] = m.pageInsServed.equal_range(nodeId);
  if (from == to)
    return PageInsAt::none;
  // Only a revoke's flush lets a page-in by: for other notices the
  // page-in may wait for the caller's token.  The revoke's notice may be
  // queued behind the one sent (another notice of the node's pages that
  // the page-in holds up): the first such revoke's counts.
  uint64_t revoke = 0;
  auto [ff, ft] = m.flushNotices.equal_range(nodeId);
  for (auto f = ff; f != ft; ++f)
    if (f->second.number >= item && (revoke == 0 || f->second.number < revoke))
      revoke = f->second.number;
  if (revoke == 0)
    return PageInsAt::holding;
  // One read under the revoke's lock ends.  Any other may wait for the
  // revoke (one begun after its notice, or one the module found waiting
  // behind it): the notice is held up only when the page-in's page lies
  // ahead of the drop (the kernel tells nothing of where it is), which
  // past its bound is taken to be so.  One not yet at its lock is waited
  // for as long.
  const std::chrono::steady_clock::duration bound = pageInBound();
  for (auto it = from; it != to; ++it)
  {
    if (it->second.granted)
      continue;
    const auto until = it->second.since + bound;
    if (now >= until)
      return PageInsAt::holding;
    *boundP = std::min(*boundP, until);
  }
  return PageInsAt::waited;
}

}  // namespace

// What a caller outside a request queued is delivered before it goes on:
// a change another node waits for is answered only once this node's
// kernel forgot what it kept of the changed file (its names and pages).
// The caller waits until the notifier has done every item queued so far,
// but stops while the notifier is at something a request being served
// may hold up in the kernel: a name in a directory a request uses (the
// kernel holds the directory's lock across it), a node's pages while a
// request holds some of them (a read filling them) or may keep their
// write-back waiting (kinds the layer does not know to hold none), or a
// release through the module.  That request may itself wait for the
// caller (a token being revoked).  The notice still goes, once the
// request ends; a revoke's pages written back meanwhile are refused
// (awaitPagesDropped).  A request that holds no page (a direct read or
// write, a record lock waiting, an attribute request, an extended
// attribute's, an open, flush, fsync or allocation, a directory's listing
// or name change, a link's target, a control call: the kernel asks those
// with no page locked and its write-backs free) keeps no one waiting: a mapping that kept the old
// bytes, or wrote a stored page back later, would show or undo another
// node's write that has returned.  A size change is not among them: the
// kernel holds the node's write-backs until it is answered, and the change
// may wait for the inode token of the very write the caller serves.
// The kernel's write-backs of the pages it drops are waited for: they are
// written under the token being revoked, before it leaves (BRF_PAGE_OUT),
// and a change the caller makes next must come after them.
// A page-in holds the pages it fills locked until answered, and may wait
// for the revoke's token.  While a revoke's notice is in progress the
// module reads it under the revoke's lock (those begun after the notice
// was taken up have their pages dropped again in a further round), and
// the revoke waits for it; for one not yet at its lock, or one past the
// last round, it waits only within a bound of the page-in's start.
// Other notices wait for no page-in.
// A request's own thread and the notifier never wait: what they wait for
// would be behind them.  True when everything queued before the call was
// delivered.
bool awaitDelivery(HostMount &m, bool revoke)
{
  std::unique_lock<std::mutex> g(m.queueLock);
  const uint64_t target = m.itemsQueued;
  if (m.itemsDone >= target)
    return true;
  if (RequestScope::serving() || onNotifier)
    return false;
  m.deliveryWaiters++;
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + kDeliveryBound;
  bool aside = false, late = false, pageIns = false;
  while (m.itemsDone < target && !aside && !late)
  {
    const uint64_t sending = m.sendingFor.load();
    const bool inode = m.sendingInode.load();
    auto pageInsUntil = std::chrono::steady_clock::time_point::max();
    const PageInsAt p = sending != 0 && inode
                          ? pageInsAt(m, sending, m.itemsBegun, std::chrono::steady_clock::now(), &pageInsUntil)
                          : PageInsAt::none;
    aside = m.inModuleCall ||
            (sending != 0 && (inode ? m.inodes.holdsPages(sending) || pageOutBefore(m, sending, revoke ? m.itemsDone + 1 : UINT64_MAX) ||
                                        p == PageInsAt::holding
                                    : m.inodes.inRequest(sending, true)));
    if (aside)
      break;
    if (p == PageInsAt::waited && !pageIns)
    {
      pageIns = true;
      std::lock_guard<std::mutex> n(notifyLock);
      deliveryPageIns++;
    }
    // A page-in not yet at its lock is looked at again at its bound.
    if (m.itemDone.wait_until(g, std::min(until, pageInsUntil)) == std::cv_status::timeout)
      late = std::chrono::steady_clock::now() >= until && m.itemsDone < target;
  }
  m.deliveryWaiters--;
  const bool delivered = m.itemsDone >= target;
  g.unlock();
  std::lock_guard<std::mutex> n(notifyLock);
  deliveryWaits++;
  deliveryAside += aside ? 1 : 0;
  deliveryLate += late ? 1 : 0;
  return delivered;
}

namespace {

// The revoke goes on before the kernel dropped the pages (the notice may
// wait for a page a request holds that itself waits for the revoke):
// the pages it still holds of the range are from before the token left.
// It writes the dirty ones back while the notice drops them (after the
// request that held it up), or sooner for a sync; by then another node
// may have written the range, and a whole page written back over that
// would undo it.  Those write-backs are refused, and the opens told: the
// stores they carried are lost, never another node's returned write.
// The range is kept before the caller lets the token go; the write-backs
// until then are still under it.  True when the kernel was told.
bool awaitPagesDropped(HostMount &m, uint64_t nodeId, uint64_t first, uint64_t last)
{
  uint64_t until;
  {
    std::lock_guard<std::mutex> g(m.queueLock);
    until = m.itemsQueued;
  }
  if (awaitDelivery(m, true))
    return true;
  std::lock_guard<std::mutex> g(m.queueLock);
  if (m.itemsDone >= until)
    return true;
  m.staleRanges.add(nodeId, first, last, until, m.itemsDone);
  std::lock_guard<std::mutex> n(notifyLock);
  staleKept++;
  return false;
}

// The rounds of a revoke's notice: past them a page-in begun after the
// notice waits for the revoke (and may make it stop waiting).
constexpr int kDropRounds = 8;

}  // namespace

NotifyItem pagesItem(const std::shared_ptr<HostMount> &m, uint64_t nodeId, uint64_t first, uint64_t last)
{
  NotifyItem item{m, nodeId, nullptr, false, false, {}};
  // The kernel takes offsets as signed: a range past what it can name
  // reaches to the end.
  const uint64_t maxOff = static_cast<uint64_t>(INT64_MAX);
  item.pagesFrom = static_cast<int64_t>(first > maxOff ? maxOff : first);
  item.pagesLength = last >= maxOff ? 0 : static_cast<int64_t>(last - first + 1);
  return item;
}

// A page-in begun after the notice was taken up may fill a page the drop
// has passed; it may also hold the open's lock that the write-backs of
// pages the drop has not reached take, so it cannot wait for the revoke.
// It is read under the revoke (its bytes are still this node's) and its
// pages dropped again in the notice's next round, whose own drop waits
// for it if it is not yet answered.  When a round could not be waited
// for, what was read again under it is stale until its own notice is done.
bool dropPagesAsTokenLeaves(const std::shared_ptr<HostMount> &m, uint64_t nodeId, uint64_t first, uint64_t last)
{
  bool queued = true;
  for (int round = 0;; round++)
  {
    FlushNotice flush(*m, nodeId, round);
    queued = queueNotify(pagesItem(m, nodeId, first, last), nullptr, &flush) && queued;
    const bool told = awaitPagesDropped(*m, nodeId, first, last);
    const auto [againFirst, againLast] = flush.end();
    if (againFirst > againLast)
      return queued;
    {
      std::lock_guard<std::mutex> n(notifyLock);
      dropRounds++;
    }
    first = againFirst;
    last = againLast;
    if (told)
      continue;
    uint64_t number = 0;
    queued = queueNotify(pagesItem(m, nodeId, first, last), &number) && queued;
    std::lock_guard<std::mutex> g(m->queueLock);
    m->staleRanges.add(nodeId, first, last, number, m->itemsDone);
    return queued;
  }
}

thread_local PageInServed *PageInServed::current = nullptr;

PageInServed::PageInServed(HostMount &m, uint64_t nodeId, uint64_t off, uint64_t len) : m(m), prev(current)
{
  const uint64_t last = len == 0 ? off : len - 1 > UINT64_MAX - off ? UINT64_MAX : off + len - 1;
  std::lock_guard<std::mutex> g(m.queueLock);
  it = m.pageInsServed.emplace(nodeId,
                               HostMount::PageIn{m.itemsBegun, false, off, last, std::chrono::steady_clock::now()});
  current = this;
}

PageInServed::~PageInServed()
{
  std::lock_guard<std::mutex> g(m.queueLock);
  m.pageInsServed.erase(it);
  current = prev;
  m.itemDone.notify_all();
}

// A page-in goes under the revoke's flush while a revoke's notice of its
// node is in progress.  Each notice that began after it finds its page in
// the kernel's cache, locked until the answer, and drops it after.  One
// begun after a notice was taken up may fill a page that drop has passed,
// which would keep the bytes from before the token left: its bytes go
// into the notice's next round, and past the last round it is not
// granted.  The waiters look again.
bool PageInServed::underFlush(bool grantable)
{
  PageInServed *p = current;
  if (p == nullptr)
    return false;
  std::lock_guard<std::mutex> g(p->m.queueLock);
  HostMount::PageIn &in = p->it->second;
  auto [ff, ft] = p->m.flushNotices.equal_range(p->it->first);
  bool grant = grantable && ff != ft;
  for (auto f = ff; f != ft; ++f)
    grant = grant && (f->second.number > in.begun || f->second.round + 1 < kDropRounds);
  for (auto f = ff; grant && f != ft; ++f)
    if (f->second.number <= in.begun)
    {
      f->second.againFirst = std::min(f->second.againFirst, in.first);
      f->second.againLast = std::max(f->second.againLast, in.last);
    }
  in.granted = grant;
  p->m.itemDone.notify_all();
  return grant;
}

void FlushNotice::begin(uint64_t number)
{
  it = m.flushNotices.emplace(nodeId, HostMount::Flush{number, round, UINT64_MAX, 0});
  begun = true;
}

std::pair<uint64_t, uint64_t> FlushNotice::end()
{
  std::lock_guard<std::mutex> g(m.queueLock);
  if (!begun)
    return {UINT64_MAX, 0};
  begun = false;
  const std::pair<uint64_t, uint64_t> again{it->second.againFirst, it->second.againLast};
  m.flushNotices.erase(it);
  return again;
}

PageOutServed::PageOutServed(HostMount &m, uint64_t nodeId) : m(m)
{
  std::lock_guard<std::mutex> g(m.queueLock);
  it = m.pageOutsServed.emplace(nodeId, m.itemsQueued);
  // A waiter for a notice this write-back holds up looks again.
  m.itemDone.notify_all();
}

PageOutServed::~PageOutServed()
{
  std::lock_guard<std::mutex> g(m.queueLock);
  m.pageOutsServed.erase(it);
}

bool writeBackIsStale(HostMount &m, uint64_t nodeId, uint64_t off, uint64_t len)
{
  bool stale;
  {
    std::lock_guard<std::mutex> g(m.queueLock);
    stale = m.staleRanges.stale(nodeId, off, len, m.itemsDone);
  }
  if (stale)
  {
    std::lock_guard<std::mutex> n(notifyLock);
    staleRefused++;
  }
  return stale;
}

namespace {

// The kernel forgets names it keeps in directories: each is dropped when
// what it named is gone, else only let expire, so that an entry something
// in the kernel stands on stays (see NotifyItem::expire).  A missing
// name may be found by the time the notice goes: the entry is then the
// new one.  A name recorded as found goes to the directory it was found
// in (the life of its entry then), never to another file that took the
// directory's node id over since; the others to the directory as it is.
void forgetFound(HostMount &m, const std::vector<FoundNames::Name> &found, bool gone)
{
  std::shared_ptr<HostMount> mp = found.empty() ? nullptr : findMount(&m);
  if (mp == nullptr)
    return;
  for (const FoundNames::Name &f : found)
  {
    NotifyItem item{mp, f.dirId, nullptr, false, false, f.name};
    item.expire = !gone;
    item.life = f.dirLife;
    (void)queueNotify(std::move(item));
  }
}

}  // namespace

void forgetNames(HostMount &m, const std::vector<std::pair<uint64_t, std::string>> &names, bool gone)
{
  std::vector<FoundNames::Name> now;
  for (const auto &[dirId, name] : names)
    now.push_back({dirId, name, 0});
  forgetFound(m, now, gone);
}

// A name made in directory dirId through this node: the kernel forgets
// a negative entry it may keep for it.  A kernel that has the request's
// answer (answered) put the name in its place itself: the record goes,
// and a notice would only drop the new entry, with the directory's lock
// taken once more.  Else the notifier sends the notice once the request
// has been answered (the kernel holds the directory's lock until then).
// True when the kernel is told.
bool nameMade(HostMount &m, uint64_t dirId, const char *name, bool answered)
{
  if (!m.negatives.take(dirId, name) || answered)
    return false;
  forgetNames(m, {{dirId, name}}, false);
  return true;
}

// A directory whose mode may have changed: who may search it may have
// changed, so the kernel forgets every name it keeps in it, missing or
// found (it checks no search permission on a name it keeps).
void searchChanged(HostMount &m, uint64_t dirId)
{
  m.drops.fetch_add(1, std::memory_order_acq_rel);
  std::vector<std::pair<uint64_t, std::string>> names;
  for (std::string &n : m.negatives.takeDir(dirId))
    names.emplace_back(dirId, std::move(n));
  forgetNames(m, names, false);
  forgetFound(m, m.found.takeDir(dirId), false);
}

// The names the kernel keeps of a node are forgotten: the node is gone,
// or the module no longer knows whether they hold.
void namesGone(HostMount &m, uint64_t nodeId, bool gone)
{
  m.drops.fetch_add(1, std::memory_order_acq_rel);
  forgetFound(m, m.found.takeNode(nodeId), gone);
}

bool vfsQueueInvalidate(void *osFileSysP, uint32_t extIno)
{
  std::shared_ptr<HostMount> m = findMount(osFileSysP);
  if (m == nullptr)
    return false;
  return queueNotify({m, m->inodes.nodeIdOf(extIno), nullptr, false, false, {}});
}

std::string vfsNotifierStatus()
{
  std::lock_guard<std::mutex> g(notifyLock);
  return "queued " + std::to_string(notifyQueued) + " sent " + std::to_string(notifySent) + " failed " +
         std::to_string(notifyFailed) + " entries " + std::to_string(notifyEntries) + " sending " +
         std::to_string(notifySending) + " waited " + std::to_string(deliveryWaits) + " aside " +
         std::to_string(deliveryAside) + " late " + std::to_string(deliveryLate) + " stale " +
         std::to_string(staleKept) + " refused " + std::to_string(staleRefused) + " pageins " +
         std::to_string(deliveryPageIns) + " rounds " + std::to_string(dropRounds);
}

}  // namespace cxi
