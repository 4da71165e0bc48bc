// The OS file system of one FUSE mount (`HostMount`), the table of the
// mounts, and what every part of the layer does to a mount: tell its
// kernel through its notifier (FuseNotifier.C) and let its nodes go
// (FuseNodes.C).
#ifndef QX_CXI_FUSEMOUNT_H
#define QX_CXI_FUSEMOUNT_H

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 314
#endif

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qx/cxi/Context.h"
#include "qx/cxi/FuseKeptNames.h"
#include "qx/cxi/FuseWorkers.h"
#include "qx/cxi/ModuleSlots.h"
#include "qx/cxi/OsInodeTable.h"
#include "qx/cxi/SharedDirs.h"
#include "qx/cxi/StaleRanges.h"
#include "qx/cxi/cxi.h"

namespace cxi {

// The external numbers of snapshot roots and snapshot link directories,
// which the module makes apart from every file's.
constexpr uint32_t kSnapRootNumbers = 0xFFFF0000u;
constexpr int32_t kSnapLinkSnapId = -2;

// The longest name the module holds.
constexpr size_t kMaxNameLen = 255;

enum class MountState
{
  mounting,  // the module's mount slot runs
  serving,   // the FUSE session is served
  detached,  // unmounted by the daemon: served until the last close
  ended,
};

struct HostMount;

// Notifier: invalidations and deferred node releases, sent from a thread
// of the mount's own, never from inside a request or module call.
struct NotifyItem
{
  std::weak_ptr<HostMount> mount;
  uint64_t nodeId = 0;
  void *releaseNodeP = nullptr;  // a node to release instead
  bool lastPut = false;          // ... after the module's last reference
  bool unlinked = false;         // ... of a file without a link left
  std::string name;              // the name in directory nodeId to forget instead
  // ... only as far as its time goes: the kernel keeps its entry, which
  // may be someone's working directory, an open file's or the way to
  // one, and asks again at the entry's next use.
  bool expire = false;
  // The life of nodeId's entry when the notice was queued: a node id the
  // kernel forgot since may name another file by the time it goes.
  uint64_t life = 0;
  // The pages of the node to drop: from pagesFrom, pagesLength bytes (0:
  // to the end).
  int64_t pagesFrom = 0, pagesLength = 0;
};

// The OS file system of one mount: what the module knows as its
// `osFileSysP`.
struct HostMount
{
  int id = 0;
  std::string dev, dir, opts;
  bool readOnly = false;

  std::mutex lock;  // everything below
  MountState state = MountState::mounting;
  // The kernel's side of the mount is there to be told things (lock held).
  bool kernelReachable() const { return state == MountState::serving || state == MountState::detached; }
  void *vfsP = nullptr;
  void *rootNodeP = nullptr;     // told by cxiSetMountInfo
  void *rootOSNodeP = nullptr;
  uint32_t devWords[2] = {0, 0};
  bool moduleUnmounted = false;  // slot 41 done
  bool finished = false;         // slot 42 done
  // The module's DMAPI events around the unmount (slot 58): what phase 1
  // kept for phase 2 and whether the unmount is forced, handed by an
  // unmount request to the mount's end, which unmounts the module and
  // runs phase 2; the request learns the module's answer there.
  struct UnmountEvents
  {
    int doEvent = 0;
    void *sgUidP = nullptr, *eventListP = nullptr, *sessLocP = nullptr;
  };
  bool unmountAsked = false;  // an unmount request runs
  bool eventsHanded = false;
  int eventsForce = 0;
  UnmountEvents events;
  bool unmountAnswered = false;
  int unmountRc = 0;
  std::condition_variable unmountDone;
  int kernelMountId = -1;        // the FUSE mount's id in mountinfo
  int kernelConn = -1;           // its connection's number (the device's minor)
  struct fuse_session *se = nullptr;
  // The kernel can let an entry's time run out and keep the entry (told
  // at the session's start; written before any lookup is served).  Only
  // then does it keep a name found: a name that may have changed is
  // never dropped while something in the kernel may stand on it.
  std::atomic<bool> expiresNames{false};
  // The init request, as the session's own reads saw it: its unique and
  // whether the kernel offers shared mappings of files opened for direct
  // I/O (written once, before the init reply).
  std::atomic<uint64_t> initUnique{0};
  std::atomic<bool> initOffersMmap{false};
  // Whether the kernel offers to leave the set-id and capability drops of
  // writes, truncates and owner changes to the session, and whether the
  // session took them (written before the init reply, read after it).
  std::atomic<bool> initOffersKillPriv{false};
  std::atomic<bool> killsPrivs{false};
  // The mount serves the extended-attribute requests (a test build's
  // "noxattrops" mount does not, and drops no capability attribute).
  // Written before the session starts.
  bool xattrOps = true;
  // The module's drops of what it caches of a node (attributes, who may
  // use it, its names; counted before the kernel is told): an answer
  // made while one came is kept only kRacedSeconds (keptSeconds).
  std::atomic<uint64_t> drops{0};

  // Held by the notifier across its write of a notification, which the
  // kernel may keep waiting for a directory that a request being served
  // holds: no request path takes it, and the lock above is never held
  // across that write.  The session's end clears se under the lock above
  // and then takes this one before it destroys the session, so the session
  // outlives every send begun before.
  std::mutex sendLock;

  // The mount's notifier: its own queue and thread, so that a write the
  // kernel keeps waiting holds up only this mount's notifications.  The
  // thread runs while there is work or the mount has not ended.
  std::mutex queueLock;
  std::condition_variable queueCv;
  std::deque<NotifyItem> queue;
  bool notifierRunning = false;
  bool notifierEnding = false;  // the mount ended: the thread leaves once idle
  // Items are done in the order queued: those queued and those done so
  // far, for callers that wait until the kernel was told (awaitDelivery).
  uint64_t itemsQueued = 0, itemsDone = 0;
  // ... and those the notifier has taken up, done or not: the item it is
  // at is number itemsBegun.
  uint64_t itemsBegun = 0;
  // What the notifier is at: the node id of the notification it writes
  // (0 for none; changed under queueLock, read by requests without it),
  // or a node it lets go through the module.
  std::atomic<uint64_t> sendingFor{0};
  // ... and whether that notification is of the node's own attributes and
  // pages rather than of a name in it.
  std::atomic<bool> sendingInode{false};
  bool inModuleCall = false;
  std::condition_variable itemDone;  // an item done or begun, a node used
  std::atomic<int> deliveryWaiters{0};
  // The ranges of nodes whose token left before the kernel was told to
  // drop their pages (a revoke that stopped waiting for its notice).
  // Under queueLock.
  StaleRanges staleRanges;
  // The write-backs of mapped pages being served: node id -> the items
  // queued when each began.  One begun before a notice of its node may be
  // waiting for its range's token behind the revoke that queued it.
  // Under queueLock.
  std::multimap<uint64_t, uint64_t> pageOutsServed;
  // The revokes' drops of a node's pages not yet returned (see
  // FlushNotice), by node id.  Under queueLock.
  struct Flush
  {
    uint64_t number;  // the notice's item
    int round;        // 0 for a revoke's first notice, then one more each
    // What page-ins begun after the notice was taken up filled, read
    // under the revoke (againFirst > againLast: nothing).
    uint64_t againFirst, againLast;
  };
  std::multimap<uint64_t, Flush> flushNotices;
  // The page-ins being served (see PageInServed).  Under queueLock.
  struct PageIn
  {
    uint64_t begun;        // the items taken up when it began
    bool granted;          // read under a revoke's flush
    uint64_t first, last;  // its bytes
    // When it began: a revoke waits for one not at its lock only within
    // a bound of that (awaitDelivery).
    std::chrono::steady_clock::time_point since;
  };
  std::multimap<uint64_t, PageIn> pageInsServed;

  // Counted apart from the lock above: a worker counts itself before it
  // serves a request, and must not wait for anything the request's
  // callers hold.
  std::mutex workersLock;
  FuseWorkerCount workerCount;

  // The contexts of the requests being served, by request, for the
  // kernel's interrupts.  Never held while a libfuse lock is taken.
  std::mutex servedLock;
  std::unordered_map<fuse_req_t, Context *> served;

  OsInodeTable inodes;
  NegativeNames negatives;
  FoundNames found;
  SharedDirs sharedDirs{kEntrySeconds, kMaxSharedDirs};
  // Attribute invalidations being written by the threads that asked for
  // them (under the lock above); the session's end waits for none.
  int directSends = 0;
  std::condition_variable directSendsDone;

  // The host's open flags of each open handed to the kernel: the kernel
  // sends them with reads and writes but not with a size change or an
  // allocation.  With them the ids of the opener: the kernel's write-back
  // of a mapping's pages comes with no caller's ids (those of the
  // superuser, whom no quota refuses), and its pages are the opener's
  // writes.
  // A page-out's error is kept for the open's next fsync and its next
  // close, each told it once: the kernel reports it at most to a sync,
  // never to a close, and the data it names is not in the file.
  // The opens for reading and writing of each node are counted: a
  // shared writable mapping comes only through one, and while one lasts
  // the node's pages may be stored into whichever open read them in.
  struct OpenRecord
  {
    int flags;
    uint32_t uid, gid;
    uint64_t nodeId = 0;
    int writeBackErr = 0;
    bool forFsync = false, forClose = false;
  };
  std::mutex openFlagsLock;
  std::map<uint64_t, OpenRecord> openFlags;
  std::unordered_map<uint64_t, uint32_t> writableOpens;  // node id -> O_RDWR opens
  void keepOpenFlags(uint64_t fh, int flags, uint32_t uid, uint32_t gid, uint64_t nodeId)
  {
    std::lock_guard<std::mutex> g(openFlagsLock);
    eraseOpenRecord(fh);
    openFlags.emplace(fh, OpenRecord{flags, uid, gid, nodeId, 0, false, false});
    if ((flags & O_ACCMODE) == O_RDWR)
      writableOpens[nodeId]++;
  }
  void dropOpenFlags(uint64_t fh)
  {
    std::lock_guard<std::mutex> g(openFlagsLock);
    eraseOpenRecord(fh);
  }
  // Under openFlagsLock.
  void eraseOpenRecord(uint64_t fh)
  {
    auto it = openFlags.find(fh);
    if (it == openFlags.end())
      return;
    if ((it->second.flags & O_ACCMODE) == O_RDWR)
    {
      auto w = writableOpens.find(it->second.nodeId);
      if (w != writableOpens.end() && --w->second == 0)
        writableOpens.erase(w);
    }
    openFlags.erase(it);
  }
  // Whether the node has an open for reading and writing on this mount.
  bool hasWritableOpen(uint64_t nodeId)
  {
    std::lock_guard<std::mutex> g(openFlagsLock);
    return writableOpens.count(nodeId) != 0;
  }
  // -1 for a handle the layer did not hand out.
  int openFlagsOf(uint64_t fh)
  {
    std::lock_guard<std::mutex> g(openFlagsLock);
    auto it = openFlags.find(fh);
    return it == openFlags.end() ? -1 : it->second.flags;
  }
  // The first error of a page-out since the open's last fsync or close
  // was told (a host errno).
  void keepWriteBackError(uint64_t fh, int err)
  {
    std::lock_guard<std::mutex> g(openFlagsLock);
    auto it = openFlags.find(fh);
    if (it == openFlags.end() || err == 0)
      return;
    if (!it->second.forFsync && !it->second.forClose)
      it->second.writeBackErr = err;
    it->second.forFsync = it->second.forClose = true;
  }
  // The error the open's fsync (forClose false) or close is to tell, 0
  // for none; told once.
  int takeWriteBackError(uint64_t fh, bool forClose)
  {
    std::lock_guard<std::mutex> g(openFlagsLock);
    auto it = openFlags.find(fh);
    if (it == openFlags.end())
      return 0;
    bool &pending = forClose ? it->second.forClose : it->second.forFsync;
    const int err = pending ? it->second.writeBackErr : 0;
    pending = false;
    return err;
  }
  // False for a handle the layer did not hand out.
  bool openerOf(uint64_t fh, uint32_t *uidP, uint32_t *gidP)
  {
    std::lock_guard<std::mutex> g(openFlagsLock);
    auto it = openFlags.find(fh);
    if (it == openFlags.end())
      return false;
    *uidP = it->second.uid;
    *gidP = it->second.gid;
    return true;
  }
};

// The mounts by id (FuseSession.C), under mountsLock.
extern std::mutex mountsLock;
extern std::map<int, std::shared_ptr<HostMount>> mounts;
// The mounts as they are now, held; the mount of a module's osFileSysP.
std::vector<std::shared_ptr<HostMount>> mountsNow();
std::shared_ptr<HostMount> findMount(void *osFileSysP);
// The topmost mount at dir in this namespace: its mountinfo id, or -1.
int topMountId(const std::string &dir, std::string *fsTypeP = nullptr, int *minorP = nullptr);
// The end of a mount, on its last worker (FuseSession.C); a worker more
// for the mount's session (FuseWorkers.C).
void endMount(const std::shared_ptr<HostMount> &m);
bool startWorker(const std::shared_ptr<HostMount> &m);
// The module's DMAPI events around the unmount of a served mount
// (FuseUnmount.C): phase 1 (PREUNMOUNT), 0 or the host errno that refuses
// an unforced unmount, what phase 2 needs left in ev; phase 2 (UNMOUNT)
// once the module's unmount answered rc, ev emptied.
int unmountEventsBefore(HostMount &m, int force, HostMount::UnmountEvents &ev);
void unmountEventsAfter(int force, HostMount::UnmountEvents &ev, int rc);
// fn on a thread of its own with a low stack, as module code needs (its
// lock owners are stack addresses below 4 GB), waited for (FuseSession.C).
int runLow(std::function<int(std::string &msg, std::string &helperText)> fn, std::string &msg,
           std::string &helperText);

// The notifier (FuseNotifier.C).
bool sendAttrInvalidation(HostMount &m, uint64_t nodeId);
void endNotifier(HostMount &m);
// Waits until the notifier has run every item queued so far, the module's
// releases of nodes it gave back among them (they use the mount's
// record).  Neither the notifier nor module code may call it.
void awaitNotifierDone(HostMount &m);
class FlushNotice;
// numberP: the item's number (itemsQueued once it is queued); flushP: a
// revoke's notice of the node's pages, begun as the item is queued.
bool queueNotify(NotifyItem item, uint64_t *numberP = nullptr, FlushNotice *flushP = nullptr);
// True when what was queued so far has been delivered.  `revoke`: the
// caller is a revoke dropping the node's pages, whose write-backs begun
// after its notice do not wait for it (see pageOutBefore); any other
// caller may hold what such a write-back waits for.
bool awaitDelivery(HostMount &m, bool revoke = false);
// The kernel drops the node's pages over [first, last] (to the end past
// what it can name).
NotifyItem pagesItem(const std::shared_ptr<HostMount> &m, uint64_t nodeId, uint64_t first, uint64_t last);
// A revoke's drop of a node's pages over [first, last], the token leaving
// once it returns: in rounds, each waited for; when the kernel could not
// be told in time, the range is kept as stale until it is.  False when a
// notice could not be queued.
bool dropPagesAsTokenLeaves(const std::shared_ptr<HostMount> &m, uint64_t nodeId, uint64_t first, uint64_t last);
// Whether a write-back of the node's pages over [off, off + len) holds
// bytes from before its token left (see StaleRanges); such a write-back
// is counted as refused.
bool writeBackIsStale(HostMount &m, uint64_t nodeId, uint64_t off, uint64_t len);

// A write-back of a node's mapped pages being served, from its start to
// its end, for the notifier's waiters.
class PageOutServed
{
 public:
  PageOutServed(HostMount &m, uint64_t nodeId);
  ~PageOutServed();
  PageOutServed(const PageOutServed &) = delete;
  PageOutServed &operator=(const PageOutServed &) = delete;

 private:
  HostMount &m;
  std::multimap<uint64_t, uint64_t>::iterator it;
};
// A page-in of a node's pages being served, from its start to its end,
// for the notifier's waiters: a revoke's notice begun after it waits for
// its page, and the page-in is read under the revoke (cxiPageInUnderFlush).
class PageInServed
{
 public:
  // Of the bytes [off, off + len).
  PageInServed(HostMount &m, uint64_t nodeId, uint64_t off, uint64_t len);
  ~PageInServed();
  PageInServed(const PageInServed &) = delete;
  PageInServed &operator=(const PageInServed &) = delete;
  // What the page-in this thread serves is told (cxiPageInUnderFlush).
  static bool underFlush(bool grantable);

 private:
  HostMount &m;
  std::multimap<uint64_t, HostMount::PageIn>::iterator it;
  PageInServed *prev;
  static thread_local PageInServed *current;
};
// A revoke's drop of a node's pages, from its queueing (queueNotify) to
// its end, for the page-ins it meets (PageInServed::underFlush).
class FlushNotice
{
 public:
  FlushNotice(HostMount &m, uint64_t nodeId, int round) : m(m), nodeId(nodeId), round(round) {}
  ~FlushNotice() { (void)end(); }
  FlushNotice(const FlushNotice &) = delete;
  FlushNotice &operator=(const FlushNotice &) = delete;
  // Under queueLock, as item `number` is queued.
  void begin(uint64_t number);
  // The notice is over: what page-ins read again under it since it was
  // taken up (first > last: nothing).
  std::pair<uint64_t, uint64_t> end();

 private:
  HostMount &m;
  const uint64_t nodeId;
  const int round;
  bool begun = false;
  std::multimap<uint64_t, HostMount::Flush>::iterator it;
};
void forgetNames(HostMount &m, const std::vector<std::pair<uint64_t, std::string>> &names, bool gone);
bool nameMade(HostMount &m, uint64_t dirId, const char *name, bool answered);
void searchChanged(HostMount &m, uint64_t dirId);
void namesGone(HostMount &m, uint64_t nodeId, bool gone);

// The nodes of the node table (FuseNodes.C).
void releNode(HostMount &m, void *nodeP, void *osNodeP, bool direct = false);
void letNodeGo(HostMount &m, void *nodeP, bool unlinked);
uint32_t snapKeyOfNode(void *nodeP);
int newEntry(HostMount &m, void *nodeP, int ino, struct fuse_entry_param &e, bool inSnapshot = false,
             const cxiVattr_t *knownP = nullptr);
void forgetEntry(HostMount &m, uint64_t id);

}  // namespace cxi

#endif
