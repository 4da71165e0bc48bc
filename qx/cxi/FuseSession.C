#define FUSE_USE_VERSION 314
#include "qx/cxi/FuseSession.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <fuse_lowlevel.h>
#include <limits.h>
#include <linux/falloc.h>
#include <linux/fuse.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qx/classes/basic/MonotonicClock.h"
#include "qx/cxi/CallerCred.h"
#include "qx/cxi/Context.h"
#include "qx/cxi/FuseWorkers.h"
#include "qx/cxi/FusePosixAcl.h"
#include "qx/cxi/FuseXattr.h"
#include "qx/cxi/HostTestHooks.h"
#include "qx/cxi/Log.h"
#include "qx/cxi/Memory.h"
#include "qx/cxi/ModuleManager.h"
#include "qx/cxi/MountHelper.h"
#include "qx/cxi/OsInodeTable.h"
#include "qx/cxi/RecordLocks.h"
#include "qx/cxi/SharedDirs.h"
#include "qx/cxi/cxi.h"
#include "qx/kernext/kxFattrRecords.h"
#include "qx/kernext/kxNamespace.h"
#include "qx/kernext/kxSetattr.h"

static_assert(offsetof(cxiStatfs_t, f_bsize) == 24);
static_assert(offsetof(cxiStatfs_t, f_frsize) == 44);
static_assert(offsetof(cxiStatfs_t, f_mntonname) == 48);
static_assert(offsetof(cxiStatfs_t, f_fname) == 80);
static_assert(offsetof(cxiStatfs_t, f_namelen) == 112);
static_assert(offsetof(cxiVattr_t, va_serialno) == 24);
static_assert(offsetof(cxiVattr_t, va_size) == 36);
static_assert(offsetof(cxiVattr_t, va_atime) == 52);
static_assert(offsetof(cxiVattr_t, va_rdev) == 76);
static_assert(offsetof(cxiVattr_t, va_xflags) == 96);
static_assert(sizeof(cxiVattr_t) == 104);

namespace cxi {

namespace {

constexpr int kSlotMount = 1;
constexpr int kSlotStatfs = 2;
constexpr int kSlotSyncfs = 3;
constexpr int kSlotFsync = 7;
constexpr int kSlotMkdir = 9;
constexpr int kSlotLink = 10;
constexpr int kSlotOpen = 11;
constexpr int kSlotClose = 22;
constexpr int kSlotRemove = 16;
constexpr int kSlotRename = 17;
constexpr int kSlotRmdir = 18;
constexpr int kSlotSetattr = 19;
constexpr int kSlotFattr = 24;
constexpr int kSlotFclear = 26;
constexpr int kSlotFcntl = 38;
constexpr int kSlotSMBOpenLockControl = 49;
constexpr int kSlotFtrunc = 27;
constexpr int kSlotSymlink = 20;
constexpr int kSlotCreate = 34;
constexpr int kSlotMknod = 35;
constexpr int kSlotRead = 28;
constexpr int kSlotWrite = 29;
constexpr int kSlotGetattr = 30;
constexpr int kSlotAccess = 31;
constexpr int kSlotReaddir = 32;
constexpr int kSlotReadlink = 33;
constexpr int kSlotRele = 36;
constexpr int kSlotInodeDelete = 13;
constexpr int kSlotLookup = 37;
constexpr int kSlotUncache = 40;
constexpr int kSlotUnmount = 41;
constexpr int kSlotFinishUnmount = 42;
constexpr int kSlotGetAcl = 43;
constexpr int kSlotPutAcl = 44;
constexpr int kSlotGetSnapIdPair = 15;
// The external numbers of snapshot roots and snapshot link directories,
// which the module makes apart from every file's.
constexpr uint32_t kSnapRootNumbers = 0xFFFF0000u;
constexpr int32_t kSnapLinkSnapId = -2;
constexpr size_t kMaxDevName = 255;
constexpr size_t kMaxNameLen = 255;
constexpr size_t kMaxMountPoint = 1024;
constexpr size_t kMaxOptions = 1026;
// How long the kernel keeps a name the module answered missing.  Changes
// made through this node tell the kernel at once; what another node makes
// is seen after this at the latest.
constexpr double kNegativeEntrySeconds = 10.0;
constexpr size_t kMaxNegativeNames = 16384;
// How long the kernel keeps a name found, and a node's attributes,
// without asking again: as long as the token that covers them, which
// has no end of its own.  Each is forgotten at once when the module drops
// what it caches of the node (the daemon does when this node's token
// goes, also when its file cache turns over; the remount after a
// daemon's restart drops every node's); the time only bounds what an
// invalidation that never came would cost.  A kernel that cannot let a
// name's time run out without dropping its entry keeps no name found
// (see HostMount::expiresNames).
constexpr double kEntrySeconds = 3600.0;
constexpr double kAttrSeconds = 3600.0;
// What an answer made while the module dropped what it caches of some
// node is kept instead: the drop may have come before the kernel knew
// the answer, so that its notification found nothing to forget.
constexpr double kRacedSeconds = 10.0;
constexpr size_t kMaxFoundNames = 65536;
constexpr size_t kMaxSharedDirs = 65536;
// The layer's items of the VFS call statistics.
constexpr int kVfsStatGetattr = 7;
constexpr int kVfsStatLookup = 10;
constexpr int kVfsStatGetxattr = 34;
constexpr int kVfsStatListxattr = 35;

enum class MountState
{
  mounting,  // the module's mount slot runs
  serving,   // the FUSE session is served
  detached,  // unmounted by the daemon: served until the last close
  ended,
};

const char *stateName(MountState s)
{
  switch (s)
  {
    case MountState::mounting: return "mounting";
    case MountState::serving: return "serving";
    case MountState::detached: return "detached";
    case MountState::ended: return "ended";
  }
  return "?";
}

// The names the kernel keeps as missing, by directory node, so that a
// change that makes one of them has the kernel forget its negative entry.
// Bounded: a name that finds no room is answered without a timeout, so
// every negative entry the kernel keeps is one recorded here.
class NegativeNames
{
 public:
  using Clock = std::chrono::steady_clock;

  // True when the name is recorded (the kernel may then keep it).
  bool add(uint64_t dirId, const char *name)
  {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> g(lock);
    // A full record drops what the kernel has forgotten, at most once a
    // second: while it stays full of live names, lookups pay no pass.
    if (names.size() >= kMaxNegativeNames && now - lastPrune >= std::chrono::seconds(1))
    {
      std::erase_if(names, [&](const auto &kv) { return expired(kv.second, now); });
      lastPrune = now;
    }
    if (names.size() >= kMaxNegativeNames)
      return false;
    names[key(dirId, name)] = now;
    return true;
  }
  // True when the kernel may still keep the name as missing; the record
  // is dropped.
  bool take(uint64_t dirId, const char *name)
  {
    std::lock_guard<std::mutex> g(lock);
    auto it = names.find(key(dirId, name));
    if (it == names.end())
      return false;
    const bool live = !expired(it->second, Clock::now());
    names.erase(it);
    return live;
  }
  // Every name of the directory the kernel may still keep as missing;
  // the records of the directory are dropped.
  std::vector<std::string> takeDir(uint64_t dirId)
  {
    const Clock::time_point now = Clock::now();
    std::vector<std::string> live;
    std::lock_guard<std::mutex> g(lock);
    for (auto it = names.begin(); it != names.end();)
    {
      uint64_t id;
      memcpy(&id, it->first.data(), sizeof id);
      if (id != dirId)
      {
        ++it;
        continue;
      }
      if (!expired(it->second, now))
        live.push_back(it->first.substr(sizeof id));
      it = names.erase(it);
    }
    return live;
  }

 private:
  static std::string key(uint64_t dirId, const char *name)
  {
    std::string k(reinterpret_cast<const char *>(&dirId), sizeof dirId);
    return k.append(name);
  }
  static bool expired(Clock::time_point at, Clock::time_point now)
  {
    // A little longer than the kernel keeps it, for the reply's way there.
    return now - at > std::chrono::duration<double>(kNegativeEntrySeconds + 1.0);
  }
  std::mutex lock;
  std::unordered_map<std::string, Clock::time_point> names;
  Clock::time_point lastPrune;
};

// The names the kernel keeps as found, as (directory node, name) by the
// node they name, so that the module's word that a node's names went or
// that a directory may now be searched by fewer callers has the kernel
// forget them.  Bounded: a name that finds no room is answered without a
// timeout.  Hard links give a node several names; a name the kernel
// dropped on its own stays recorded until it expires, and forgetting it
// once more costs the kernel one lookup.
class FoundNames
{
 public:
  using Clock = std::chrono::steady_clock;
  struct Name
  {
    uint64_t dirId;
    std::string name;
    uint64_t dirLife;  // the life of the directory's entry then (OsInodeTable)
  };

  // True when the name is recorded (the kernel may then keep it).
  bool add(uint64_t dirId, const char *name, uint64_t nodeId, uint64_t dirLife)
  {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> g(lock);
    if (names.size() >= kMaxFoundNames && now - lastPrune >= std::chrono::seconds(1))
    {
      for (auto it = names.begin(); it != names.end();)
        it = expired(it->second.at, now) ? eraseLocked(it) : std::next(it);
      lastPrune = now;
    }
    const std::string k = key(dirId, name);
    auto it = names.find(k);
    if (it != names.end())
      eraseLocked(it);
    if (names.size() >= kMaxFoundNames)
      return false;
    names.emplace(k, Rec{nodeId, now, dirLife});
    byNode[nodeId].insert(k);
    byDir[dirId].insert(k);
    return true;
  }
  // The names of the node the kernel may still keep; their records go.
  std::vector<Name> takeNode(uint64_t nodeId) { return takeIndexed(byNode, nodeId); }
  // The names in the directory the kernel may still keep; their records go.
  std::vector<Name> takeDir(uint64_t dirId) { return takeIndexed(byDir, dirId); }
  // One name, when the kernel may still keep it; its record goes.
  bool take(uint64_t dirId, const char *name)
  {
    std::lock_guard<std::mutex> g(lock);
    auto it = names.find(key(dirId, name));
    if (it == names.end())
      return false;
    const bool live = !expired(it->second.at, Clock::now());
    eraseLocked(it);
    return live;
  }
  // A name renamed within its directory: the kernel keeps its entry under
  // the new name with the time it had, and the record follows it (a
  // record of the name replaced goes).  False when the old name had no
  // live record.
  bool rename(uint64_t dirId, const char *name, const char *newName)
  {
    std::lock_guard<std::mutex> g(lock);
    auto it = names.find(key(dirId, name));
    if (it == names.end())
      return false;
    const Rec rec = it->second;
    eraseLocked(it);
    const std::string k = key(dirId, newName);
    if (auto old = names.find(k); old != names.end())
      eraseLocked(old);
    if (expired(rec.at, Clock::now()))
      return false;
    names.emplace(k, rec);
    byNode[rec.nodeId].insert(k);
    byDir[dirId].insert(k);
    return true;
  }

 private:
  struct Rec
  {
    uint64_t nodeId;
    Clock::time_point at;
    uint64_t dirLife;
  };
  using Index = std::unordered_map<uint64_t, std::unordered_set<std::string>>;

  static std::string key(uint64_t dirId, const char *name)
  {
    std::string k(reinterpret_cast<const char *>(&dirId), sizeof dirId);
    return k.append(name);
  }
  static uint64_t dirOf(const std::string &k)
  {
    uint64_t id;
    memcpy(&id, k.data(), sizeof id);
    return id;
  }
  static bool expired(Clock::time_point at, Clock::time_point now)
  {
    return now - at > std::chrono::duration<double>(kEntrySeconds + 1.0);
  }
  static void unindex(Index &ix, uint64_t id, const std::string &k)
  {
    auto it = ix.find(id);
    if (it == ix.end())
      return;
    it->second.erase(k);
    if (it->second.empty())
      ix.erase(it);
  }
  std::unordered_map<std::string, Rec>::iterator eraseLocked(std::unordered_map<std::string, Rec>::iterator it)
  {
    unindex(byNode, it->second.nodeId, it->first);
    unindex(byDir, dirOf(it->first), it->first);
    return names.erase(it);
  }
  std::vector<Name> takeIndexed(Index &ix, uint64_t id)
  {
    std::vector<Name> live;
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> g(lock);
    auto at = ix.find(id);
    if (at == ix.end())
      return live;
    const std::vector<std::string> keys(at->second.begin(), at->second.end());
    for (const std::string &k : keys)
    {
      auto it = names.find(k);
      if (it == names.end())
        continue;
      if (!expired(it->second.at, now))
        live.push_back({dirOf(k), k.substr(sizeof(uint64_t)), it->second.dirLife});
      eraseLocked(it);
    }
    return live;
  }

  std::mutex lock;
  std::unordered_map<std::string, Rec> names;
  Index byNode, byDir;
  Clock::time_point lastPrune;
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
  // What the notifier is at: the node id of the notification it writes
  // (0 for none; changed under queueLock, read by requests without it),
  // or a node it lets go through the module.
  std::atomic<uint64_t> sendingFor{0};
  bool inModuleCall = false;
  std::condition_variable itemDone;  // an item done or begun, a node used
  std::atomic<int> deliveryWaiters{0};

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
  // allocation.
  std::mutex openFlagsLock;
  std::map<uint64_t, int> openFlags;
  void keepOpenFlags(uint64_t fh, int flags)
  {
    std::lock_guard<std::mutex> g(openFlagsLock);
    openFlags[fh] = flags;
  }
  void dropOpenFlags(uint64_t fh)
  {
    std::lock_guard<std::mutex> g(openFlagsLock);
    openFlags.erase(fh);
  }
  // -1 for a handle the layer did not hand out.
  int openFlagsOf(uint64_t fh)
  {
    std::lock_guard<std::mutex> g(openFlagsLock);
    auto it = openFlags.find(fh);
    return it == openFlags.end() ? -1 : it->second;
  }
};

std::mutex mountsLock;
std::map<int, std::shared_ptr<HostMount>> mounts;
// Told, under mountsLock, whenever a mount leaves the table.
std::condition_variable mountsGone;
int nextMountId = 1;

thread_local bool onSyncThread = false;

template <class F>
F slotOf(int i)
{
  return reinterpret_cast<F>(kova_ops[i]);
}

// A slot's answer as an errno for FUSE: 1..4095, anything else is EIO.
int replyErrno(int rc)
{
  if (rc < 0)
    rc = -rc;
  return rc > 0 && rc < 4096 ? rc : EIO;
}

// The mounts as they are now, held, so their work runs without the table's
// lock.
std::vector<std::shared_ptr<HostMount>> mountsNow()
{
  std::lock_guard<std::mutex> g(mountsLock);
  std::vector<std::shared_ptr<HostMount>> all;
  for (auto &[id, m] : mounts)
    all.push_back(m);
  return all;
}

std::shared_ptr<HostMount> findMount(void *osFileSysP)
{
  std::lock_guard<std::mutex> g(mountsLock);
  for (auto &[id, m] : mounts)
    if (m.get() == osFileSysP)
      return m;
  return nullptr;
}

// Runs module code with the module held in place; ENXIO without a module
// or without the slot.
template <class Fn>
int callModule(int slot, Fn fn)
{
  int rc = ENXIO;
  moduleManager().withModule([&] {
    if (kova_ops[slot] != nullptr)
      rc = fn();
  });
  return rc;
}

// The kernel interrupts a request whose caller got a signal; the module's
// interruptible waits for it then end with 4, as a kernel's would.  libfuse
// calls this with the request's own lock held, on any worker, and possibly
// once the request was answered (its func is read before the reply clears
// it), but never after the request's memory went back: the context is
// found under servedLock and only while its request is served.
void interruptServed(fuse_req_t req, void *data)
{
  HostMount *m = static_cast<HostMount *>(data);
  std::lock_guard<std::mutex> g(m->servedLock);
  auto it = m->served.find(req);
  if (it != m->served.end())
    it->second->interrupt();
}

// The calling process of a FUSE request, for the module.
class RequestScope
{
 public:
  RequestScope(fuse_req_t req) : m(*static_cast<HostMount *>(fuse_req_userdata(req))), req(req)
  {
    const struct fuse_ctx *fc = fuse_req_ctx(req);
    ctx.pid = fc->pid;
    ctx.uid = fc->uid;
    ctx.gid = fc->gid;
    ctx.kernel = false;
    ctx.hostMemory = true;
    ctx.tid = workerTid;
    prev = current();
    setCurrent(&ctx);
    prevServing = servingNow;
    servingNow = true;
    prevMount = servedMount;
    prevDrops = dropsAtStart;
    servedMount = &m;
    dropsAtStart = m.drops.load(std::memory_order_acquire);
    {
      std::lock_guard<std::mutex> g(m.servedLock);
      m.served[req] = &ctx;
    }
    // Calls interruptServed at once when the interrupt came already.
    fuse_req_interrupt_func(req, interruptServed, &m);
  }
  ~RequestScope()
  {
    // Usually after the reply: the request may be gone and its address
    // another worker's request by now, so libfuse is not asked (its reply
    // cleared the callback) and only this context's entry goes.
    {
      std::lock_guard<std::mutex> g(m.servedLock);
      auto it = m.served.find(req);
      if (it != m.served.end() && it->second == &ctx)
        m.served.erase(it);
    }
    servingNow = prevServing;
    servedMount = prevMount;
    dropsAtStart = prevDrops;
    setCurrent(prev);
  }
  RequestScope(const RequestScope &) = delete;
  RequestScope &operator=(const RequestScope &) = delete;

  static thread_local int workerTid;
  // Whether this thread serves a FUSE request now.
  static bool serving() { return servingNow; }
  // Whether the module may have dropped what it caches of a node of m
  // since the request this thread serves on m began (true when it serves
  // none there).
  static bool droppedSinceStart(const HostMount &m)
  {
    return servedMount != &m || m.drops.load(std::memory_order_acquire) != dropsAtStart;
  }

 private:
  static thread_local bool servingNow;
  static thread_local const HostMount *servedMount;
  static thread_local uint64_t dropsAtStart;
  HostMount &m;
  fuse_req_t req;
  Context ctx;
  Context *prev;
  bool prevServing = false;
  const HostMount *prevMount = nullptr;
  uint64_t prevDrops = 0;
};
thread_local int RequestScope::workerTid = 0;
thread_local bool RequestScope::servingNow = false;
thread_local const HostMount *RequestScope::servedMount = nullptr;
thread_local uint64_t RequestScope::dropsAtStart = 0;

// How long the kernel may keep what the request this thread serves on m
// answers: longSeconds, or kRacedSeconds when the module dropped what it
// caches of a node meanwhile (its word may have come before the kernel
// had the answer, and so found nothing to forget).  Read after the
// answer's record (FoundNames) is made.
double keptSeconds(const HostMount &m, double longSeconds)
{
  return RequestScope::droppedSinceStart(m) ? std::min(longSeconds, kRacedSeconds) : longSeconds;
}

// The topmost mount at `dir` in this namespace: its mountinfo id, or -1;
// its file system type and its device's minor number when asked.
int topMountId(const std::string &dir, std::string *fsTypeP = nullptr, int *minorP = nullptr)
{
  std::ifstream in("/proc/self/mountinfo");
  int found = -1;
  for (std::string line; std::getline(in, line);)
  {
    std::istringstream l(line);
    int id = 0, parent = 0;
    std::string devno, root, point;
    if (!(l >> id >> parent >> devno >> root >> point) || point != dir)
      continue;
    found = id;
    if (minorP != nullptr)
    {
      size_t colon = devno.find(':');
      *minorP = colon == std::string::npos ? -1 : atoi(devno.c_str() + colon + 1);
    }
    if (fsTypeP != nullptr)
    {
      std::string w;
      while (l >> w && w != "-")
      {
      }
      l >> *fsTypeP;
    }
  }
  return found;
}

// The notifiers' counts, of all mounts.
std::mutex notifyLock;
uint64_t notifyQueued = 0, notifySent = 0, notifyFailed = 0, notifyEntries = 0;
int notifySending = 0;  // writes to the kernel begun and not yet returned
// Callers that waited for the kernel to be told (awaitDelivery): all of
// them, those that stopped waiting since a request may have held the
// notifier up, and those the bound ended.
uint64_t deliveryWaits = 0, deliveryAside = 0, deliveryLate = 0;

// The notifier's own thread: what it calls may queue more, never wait for
// it.
thread_local bool onNotifier = false;

// A slot run from a host thread holds the module in place; from module
// code (direct) the module is held already and the slot runs as it is.
template <class Fn>
int runSlot(int slot, bool direct, Fn fn)
{
  if (!direct)
    return callModule(slot, fn);
  return kova_ops[slot] != nullptr ? fn() : ENXIO;
}

void releNode(HostMount &m, void *nodeP, void *osNodeP, bool direct = false)
{
  int rc = runSlot(kSlotRele, direct, [&] {
    return slotOf<kovaReleEntry_t>(kSlotRele)(m.vfsP, nodeP, osNodeP, nullptr);
  });
  if (rc != 0)
    hostLog("mount %d: release of a node answered %d", m.id, rc);
}

// The last use of a node is over.  A file the layer last saw without a
// link goes through the module's inode delete, which has the daemon
// destroy it once nothing else has it open; any other node through the
// release.  A mount the module no longer has only frees its nodes.
void letNodeGo(HostMount &m, void *nodeP, bool unlinked)
{
  if (!unlinked || m.vfsP == nullptr)
  {
    releNode(m, nodeP, nullptr);
    return;
  }
  // The daemon reads no credential for it; the layer acts as itself.
  static const uint32_t kLayerCred[3] = {0, 0, 0};
  int rc = callModule(kSlotInodeDelete, [&] {
    return slotOf<kovaInodeDeleteEntry_t>(kSlotInodeDelete)(m.vfsP, nodeP, 0, kLayerCred);
  });
  if (rc != 0)
    hostLog("mount %d: inode delete of a node answered %d", m.id, rc);
}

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
    item.name.empty() ? fuse_lowlevel_notify_inval_inode(se, item.nodeId, 0, 0) == 0
    : expire          ? fuse_lowlevel_notify_expire_entry(se, item.nodeId, item.name.data(), item.name.size(),
                                                          FUSE_LL_EXPIRE_ONLY) == 0
                      : fuse_lowlevel_notify_inval_entry(se, item.nodeId, item.name.data(), item.name.size()) == 0;
  std::lock_guard<std::mutex> g(notifyLock);
  notifySending--;
  return sent;
}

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
      m->sendingFor = item.releaseNodeP == nullptr ? item.nodeId : 0;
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

// The mount has ended (or its mount failed): its notifier leaves once it
// has done what is queued.
void endNotifier(HostMount &m)
{
  std::lock_guard<std::mutex> g(m.queueLock);
  m.notifierEnding = true;
  m.queueCv.notify_all();
}

bool queueNotify(NotifyItem item)
{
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
    m->queueCv.notify_one();
  }
  if (notification)
  {
    std::lock_guard<std::mutex> g(notifyLock);
    notifyQueued++;
  }
  return true;
}

// The bound of a wait for the notifier: past it the kernel is told later,
// and the caller goes on (it saves the node from a wait no one ends).
constexpr std::chrono::seconds kDeliveryBound(10);

// What a caller outside a request queued is delivered before it goes on:
// a change another node waits for is answered only once this node's
// kernel forgot what it kept of the changed file (its names and pages).
// The caller waits until the notifier has done every item queued so far,
// but stops while the notifier is at something a request being served
// may hold up in the kernel (a notice about a node a request uses: the
// kernel holds its lock or pages across the request; or a release
// through the module): that request may itself wait for the caller (a
// token being revoked).  The notice still goes, once the request ends.
// A request's own thread and the notifier never wait: what they wait for
// would be behind them.
void awaitDelivery(HostMount &m)
{
  if (RequestScope::serving() || onNotifier)
    return;
  std::unique_lock<std::mutex> g(m.queueLock);
  const uint64_t target = m.itemsQueued;
  if (m.itemsDone >= target)
    return;
  m.deliveryWaiters++;
  const auto until = std::chrono::steady_clock::now() + kDeliveryBound;
  bool aside = false, late = false;
  while (m.itemsDone < target && !aside && !late)
  {
    const uint64_t sending = m.sendingFor.load();
    aside = m.inModuleCall || (sending != 0 && m.inodes.inRequest(sending));
    if (!aside)
      late = m.itemDone.wait_until(g, until) == std::cv_status::timeout && m.itemsDone < target;
  }
  m.deliveryWaiters--;
  g.unlock();
  std::lock_guard<std::mutex> n(notifyLock);
  deliveryWaits++;
  deliveryAside += aside ? 1 : 0;
  deliveryLate += late ? 1 : 0;
}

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

// The periodic sync thread (FUSE has no sync of a whole file system).
std::mutex syncLock;
bool syncStarted = false;

void *syncMain(void *)
{
  KernelContextScope kctx;
  std::mutex idle;
  std::condition_variable never;
  for (;;)
  {
    {
      std::unique_lock<std::mutex> g(idle);
      never.wait_for(g, std::chrono::seconds(kSyncPeriodSeconds));
    }
    vfsSyncPass();
  }
  return nullptr;
}

void startSyncThread()
{
  std::lock_guard<std::mutex> g(syncLock);
  if (!syncStarted && startLowThread(syncMain, nullptr))
    syncStarted = true;
}

// The module's unmount of a mount, once (slot 41).
int moduleUnmount(HostMount &m, int force)
{
  {
    std::lock_guard<std::mutex> g(m.lock);
    if (m.moduleUnmounted)
      return 0;
  }
  int rc = callModule(kSlotUnmount, [&] { return slotOf<kovaUnmountEntry_t>(kSlotUnmount)(m.vfsP, force); });
  if (rc == 0)
  {
    std::lock_guard<std::mutex> g(m.lock);
    m.moduleUnmounted = true;
  }
  return rc;
}

// The end of a mount in the module: unmount, release every node it still
// has, finish (slots 41, 36, 42).  Once.
void finishMount(HostMount &m)
{
  {
    std::lock_guard<std::mutex> g(m.lock);
    if (m.finished)
      return;
    m.finished = true;
  }
  KernelContextScope kctx;
  // The kernel's session is over and forgets nothing more: the nodes it
  // still held (it sends forgets lazily and drops those pending at its
  // unmount) are released before the daemon's unmount, as an OS releases
  // its inodes first.  A removed file's node kept past it holds the
  // daemon's close of the file system busy, and the unmount never ends.
  for (const OsInodeTable::Gone &g : m.inodes.drainAllButRoot())
    letNodeGo(m, g.nodeP, g.unlinked);
  int rc = moduleUnmount(m, 0);
  if (rc != 0)
    hostLog("mount %d (%s): the module's unmount answered %d", m.id, m.dir.c_str(), rc);
  for (const OsInodeTable::Gone &g : m.inodes.drain())
    releNode(m, g.nodeP, g.nodeP == m.rootNodeP ? m.rootOSNodeP : nullptr);
  moduleManager().withModule([&] {
    dropRecordLocks(&m);
    if (kova_ops[kSlotFinishUnmount] != nullptr)
      slotOf<kovaFinishUnmountEntry_t>(kSlotFinishUnmount)(m.vfsP);
  });
  std::lock_guard<std::mutex> g(m.lock);
  m.vfsP = nullptr;
}

HostMount *mountOf(fuse_req_t req)
{
  return static_cast<HostMount *>(fuse_req_userdata(req));
}

// A request's use of a node, ended on every path.
class NodeUse
{
 public:
  NodeUse(HostMount &m, fuse_ino_t ino) : m(m), id(ino)
  {
    ok = m.inodes.acquire(ino, e);
    // A caller waiting for the notifier stops if it writes about this node
    // (the node is in a request before the notifier's node is read: a
    // notice begun later finds it so).  Only then are the waiters woken:
    // while the module's steals wait for their notices, every request
    // woke them all to no end.
    if (ok && m.deliveryWaiters.load() > 0 && m.sendingFor.load() == ino)
    {
      std::lock_guard<std::mutex> g(m.queueLock);
      m.itemDone.notify_all();
    }
  }
  ~NodeUse()
  {
    // After the reply: the session ends only once its requests have, so
    // the mount is still the module's here.
    void *nodeP;
    bool unlinked;
    if (ok && m.inodes.release(id, &nodeP, &unlinked))
      letNodeGo(m, nodeP, unlinked);
  }
  HostMount &m;
  uint64_t id;
  bool ok;
  OsInodeTable::Entry e;
};

// The caller's credential as the module reads it: uid, gid, a 16-bit group
// count and pad, then every supplementary group (never cut: a missing
// group would change what the caller may do).  False when the groups
// cannot be read or do not fit the count.
bool callerCred(fuse_req_t req, std::vector<uint32_t> &cred)
{
  // Tests: groups that cannot be read.
  if (testFault("callerGroups") != 0)
    return false;
  const struct fuse_ctx *fc = fuse_req_ctx(req);
  // The groups from the calling thread's status file, read through once
  // (the library's reader opens it a second time whenever it is longer
  // than 1 KiB, as it nearly always is).
  return processCred(static_cast<pid_t>(fc->pid), fc->uid, fc->gid, cred);
}

// The caller's credential without its supplementary groups: enough where
// the mode bits give every caller what is asked.
void plainCred(fuse_req_t req, std::vector<uint32_t> &cred)
{
  const struct fuse_ctx *fc = fuse_req_ctx(req);
  cred.assign(3, 0);
  cred[0] = fc->uid;
  cred[1] = fc->gid;
}

// The common start of a request on one node: the node is known and,
// when the request needs it, the caller's credential read.  False once
// the refusal is replied (ESTALE for a node not known, EIO for groups
// that cannot be read).
bool startNodeRequest(fuse_req_t req, const NodeUse &use, std::vector<uint32_t> *credP)
{
  if (!use.ok)
  {
    fuse_reply_err(req, ESTALE);
    return false;
  }
  if (credP != nullptr && !callerCred(req, *credP))
  {
    fuse_reply_err(req, EIO);
    return false;
  }
  return true;
}

void toStat(const cxiVattr_t &va, uint64_t nodeId, struct stat &st)
{
  memset(&st, 0, sizeof(st));
  // A snapshot's file shares its inode number with the active file it was
  // copied from: users see its node id, which carries the snapshot, so
  // that no program takes one for the other.
  if (OsInodeTable::isSnapshotNodeId(nodeId) && va.va_serialno < kSnapRootNumbers)
    st.st_ino = nodeId;
  else
    st.st_ino = va.va_serialno != 0 ? va.va_serialno : nodeId;
  st.st_mode = va.va_mode;
  st.st_nlink = va.va_nlink;
  st.st_uid = va.va_uid;
  st.st_gid = va.va_gid;
  st.st_size = static_cast<off_t>((static_cast<uint64_t>(va.va_size[1]) << 32) | va.va_size[0]);
  st.st_blksize = va.va_blocksize;
  st.st_blocks = va.va_blocks;
  st.st_atim = {static_cast<time_t>(va.va_atime.tv_sec), static_cast<long>(va.va_atime.tv_nsec % 1000000000u)};
  st.st_mtim = {static_cast<time_t>(va.va_mtime.tv_sec), static_cast<long>(va.va_mtime.tv_nsec % 1000000000u)};
  st.st_ctim = {static_cast<time_t>(va.va_ctime.tv_sec), static_cast<long>(va.va_ctime.tv_nsec % 1000000000u)};
  st.st_rdev = (static_cast<dev_t>(va.va_rdev[1]) << 32) | va.va_rdev[0];
}

// How long the kernel may keep attributes the request this thread serves
// on m answers: those of a volatile node may change without a token, and
// so without the module's word.
double attrSecondsOf(const HostMount &m, const cxiVattr_t &va)
{
  return (va.va_xflags & 2u) != 0 ? 0.0 : keptSeconds(m, kAttrSeconds);
}

// The module's attributes of a node; 0 or a host errno.  The table keeps
// whether the file has a link left.
int getattrOf(HostMount &m, void *nodeP, cxiVattr_t &va)
{
  va = {};
  // Tests: what is answered without the module's getattr.
  if (testFault("moduleGetattrFails") != 0)
    return EIO;
  int rc =
      callModule(kSlotGetattr, [&] { return slotOf<kovaGetattrEntry_t>(kSlotGetattr)(m.vfsP, nodeP, &va, 0); });
  if (rc == 0)
    m.inodes.setLinkCount(nodeP, va.va_nlink);
  return rc;
}

// One call of an operation in the VFS call statistics, counted with its
// time while they are enabled.
class VfsCallStat
{
 public:
  explicit VfsCallStat(int item) : item(item)
  {
    if (vfsStats.enabled != 0)
      start = monotonicNow();
    else
      this->item = -1;
  }
  ~VfsCallStat()
  {
    if (item < 0)
      return;
    const struct timespec end = monotonicNow();
    int64_t ns = (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
    std::lock_guard<std::mutex> g(statLock());
    VFSStatItem &it = vfsStats.items[item];
    it.count++;
    ns += it.nsec;
    it.sec += static_cast<uint32_t>(ns / 1000000000LL);
    it.nsec = static_cast<uint32_t>(ns % 1000000000LL);
  }
  VfsCallStat(const VfsCallStat &) = delete;
  VfsCallStat &operator=(const VfsCallStat &) = delete;

 private:
  static std::mutex &statLock()
  {
    static std::mutex l;
    return l;
  }
  int item;
  struct timespec start = {};
};

void opGetattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *)
{
  HostMount &m = *mountOf(req);
  NodeUse use(m, ino);
  if (!startNodeRequest(req, use, nullptr))
    return;
  RequestScope scope(req);
  VfsCallStat stat(kVfsStatGetattr);
  cxiVattr_t va;
  int rc = getattrOf(m, use.e.nodeP, va);
  if (rc != 0)
  {
    fuse_reply_err(req, replyErrno(rc));
    return;
  }
  m.inodes.setGen(ino, va.va_gen);
  struct stat st;
  toStat(va, ino, st);
  // The kernel keeps them until the module drops its own (its token went
  // or the file changed here).
  fuse_reply_attr(req, &st, attrSecondsOf(m, va));
}

// The caller's permission for amode on a node (slot 31), asked before an
// open, a truncate by name or a hard link: the module's open, truncate
// and link check none, and the kernel's own check sees only the
// attributes it keeps.  0 or a host errno.
int layerAccessCheck(HostMount &m, void *nodeP, int amode, const std::vector<uint32_t> &cred)
{
  int rc = callModule(kSlotAccess, [&] {
    return slotOf<kovaAccessEntry_t>(kSlotAccess)(m.vfsP, nodeP, amode, 0, cred.data());
  });
  return rc == ENOSYS ? EOPNOTSUPP : rc;
}

// One change of slot 19; 0 or a host errno.
int setattrCall(HostMount &m, void *nodeP, int type, long v1, long v2, long v3, const std::vector<uint32_t> &cred)
{
  return callModule(kSlotSetattr, [&] {
    return slotOf<kovaSetattrEntry_t>(kSlotSetattr)(m.vfsP, nodeP, type, v1, v2, v3, cred.data());
  });
}

// The write flags of the FUSE write this worker serves, which libfuse
// does not hand on; 0 while it serves another request.
thread_local uint32_t servedWriteFlags = 0;

uint32_t writeFlagsOf(const struct fuse_buf &buf)
{
  const size_t need = sizeof(struct fuse_in_header) + sizeof(struct fuse_write_in);
  if ((buf.flags & FUSE_BUF_IS_FD) != 0 || buf.mem == nullptr || buf.size < need)
    return 0;
  struct fuse_in_header h;
  memcpy(&h, buf.mem, sizeof h);
  if (h.opcode != FUSE_WRITE)
    return 0;
  struct fuse_write_in w;
  memcpy(&w, static_cast<const char *>(buf.mem) + sizeof h, sizeof w);
  return w.write_flags;
}

// Whether a write by this caller takes the file's set-id bits: the kernel
// says so for a caller without CAP_FSETID; a caller other than root is
// taken to lack it whatever the kernel says (the layer cannot read a
// process's capabilities without racing the reuse of its pid).
bool writeDropsSetIds(fuse_req_t req)
{
  return (servedWriteFlags & FUSE_WRITE_KILL_SUIDGID) != 0 || fuse_req_ctx(req)->uid != 0;
}

// The writer's drop of set-user-id, and of set-group-id while the group
// may execute, before its write or after its size change; 0 or a host
// errno.  The module is asked only when the file has such a bit, with the
// caller's whole credential: the one given, or else read from the request
// only then (a plain write needs no groups).
int dropSetIdsOfWriter(fuse_req_t req, HostMount &m, void *nodeP, uint32_t bits, const std::vector<uint32_t> *credP)
{
  cxiVattr_t va;
  int rc = getattrOf(m, nodeP, va);
  if (rc != 0)
    return rc;
  const uint32_t held = va.va_mode & bits & ((va.va_mode & S_IXGRP) != 0 ? S_ISUID | S_ISGID : S_ISUID);
  if (S_ISDIR(va.va_mode) || held == 0)
    return 0;
  std::vector<uint32_t> own;
  if (credP == nullptr && !callerCred(req, own))
    return EIO;
  return setattrCall(m, nodeP, SETATTR_MODE, static_cast<long>(held), SETATTR_DROP_SETIDS, 0,
                     credP != nullptr ? *credP : own);
}

// The module's answer to access(2) from the node's mode, owner and group.
// The kernel answers access(2) itself (default_permissions) and sends
// none; one that comes is still the module's, never an unserved request,
// which the kernel would take as leave to allow every access.
void opAccess(fuse_req_t req, fuse_ino_t ino, int mask)
{
  HostMount &m = *mountOf(req);
  NodeUse use(m, ino);
  std::vector<uint32_t> cred;
  if (!startNodeRequest(req, use, &cred))
    return;
  // F_OK asks only that the file exists, which the node shows.
  const int want = mask & (R_OK | W_OK | X_OK);
  RequestScope scope(req);
  int rc = callModule(kSlotAccess, [&] {
    return slotOf<kovaAccessEntry_t>(kSlotAccess)(m.vfsP, use.e.nodeP, want, 0, cred.data());
  });
  // ENOSYS would tell the kernel to allow every access from now on.
  if (rc == ENOSYS)
    rc = EOPNOTSUPP;
  fuse_reply_err(req, rc != 0 ? replyErrno(rc) : 0);
}

// Names the module could never hold are refused before any request (the
// kernel passes names up to 1,024 bytes).
bool nameTooLong(const char *name)
{
  return strnlen(name, kMaxNameLen + 1) > kMaxNameLen;
}

// A name the kernel may keep as found: the directory (0: none), and the
// count of reported changes (SharedDirs::epoch) from before the directory
// was judged open to every caller's search.  A change reported since, up
// to the name's record, has the kernel not keep it: the record would have
// come too late for the change's forgetting.  The directory is in use
// (SharedDirs::Use) meanwhile, so that its changes count.
struct KeptName
{
  uint64_t dirId = 0;
  const char *name = nullptr;
  uint64_t since = 0;
};

bool replyNewNode(fuse_req_t req, HostMount &m, void *nodeP, void *osNodeP, int ino, KeptName keep = {},
                  bool inSnapshot = false, const cxiVattr_t *knownP = nullptr);
int lookupNode(HostMount &m, void *dirNodeP, const char *name, std::vector<uint32_t> &cred, void **osNodePP,
               void **nodePP, int *inoP, cxiVattr_t *vaP = nullptr);

// Whether every caller may search the directory (its mode gives search
// to owner, group and others, and no ACL decides): only then is a
// lookup's answer the same for all, and the kernel may keep it for every
// caller.  Not a volatile directory, whose names may change without the
// module's word.
bool searchableByAll(HostMount &m, void *dirNodeP)
{
  cxiVattr_t va;
  return getattrOf(m, dirNodeP, va) == 0 && S_ISDIR(va.va_mode) && (va.va_mode & 0111) == 0111 &&
         (va.va_xflags & 3u) == 0;
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
  HostMount &m = *mountOf(req);
  NodeUse dir(m, parent);
  if (!startNodeRequest(req, dir, nullptr))
    return;
  if (nameTooLong(name))
  {
    fuse_reply_err(req, ENAMETOOLONG);
    return;
  }
  RequestScope scope(req);
  VfsCallStat stat(kVfsStatLookup);
  // The module checks the caller's search permission on the directory.
  // Where every caller may search, the answer is the same for all: the
  // kernel may keep it, and the caller's supplementary groups (read from
  // /proc, the dearest part of a lookup) cannot change it.  If the
  // directory's attributes changed while the lookup ran, it runs once
  // more with the caller's whole credential.
  void *osNodeP = nullptr, *nodeP = nullptr;
  int ino = -1;
  int rc = 0;
  bool forAll = false;
  uint64_t since = 0;
  cxiVattr_t va = {};
  const SharedDirs::Use dirUse(m.sharedDirs, parent);
  for (int pass = 0; pass < 2; pass++)
  {
    since = m.sharedDirs.epoch();
    const int known = pass == 0 ? m.sharedDirs.known(parent) : -1;
    forAll = known < 0 ? searchableByAll(m, dir.e.nodeP) : known == 1;
    if (known < 0)
      m.sharedDirs.remember(parent, forAll, since);
    std::vector<uint32_t> cred;
    if (forAll && pass == 0)
      plainCred(req, cred);
    else if (!callerCred(req, cred))
    {
      fuse_reply_err(req, EIO);
      return;
    }
    rc = lookupNode(m, dir.e.nodeP, name, cred, &osNodeP, &nodeP, &ino, &va);
    if (!forAll || pass == 1 || m.sharedDirs.epoch() == since)
      break;
    if (rc == 0)
      releNode(m, nodeP, osNodeP);
    osNodeP = nodeP = nullptr;
    ino = -1;
  }
  forAll = forAll && (rc == 0 || rc == ENOENT);
  if (rc == ENOENT && forAll && m.negatives.add(parent, name))
  {
    // A missing name the kernel keeps for a while: looked up again, it
    // reaches neither the module nor the daemon.
    struct fuse_entry_param e = {};
    e.ino = 0;
    e.entry_timeout = kNegativeEntrySeconds;
    fuse_reply_entry(req, &e);
    return;
  }
  if (rc != 0)
  {
    fuse_reply_err(req, replyErrno(rc));
    return;
  }
  replyNewNode(req, m, nodeP, osNodeP, ino, forAll ? KeptName{parent, name, since} : KeptName{},
               dir.e.snapKey != 0, &va);
}

// The key of the snapshot a node's file belongs to (OsInodeTable), 0 for
// the active file system.
uint32_t snapKeyOfNode(void *nodeP)
{
  int32_t snapId = 0, parentSnapId = 0;
  int rc = callModule(kSlotGetSnapIdPair, [&] {
    return slotOf<kovaGetSnapIdPairEntry_t>(kSlotGetSnapIdPair)(nodeP, &snapId, &parentSnapId);
  });
  return rc == 0 ? OsInodeTable::snapKeyOf(snapId) : 0;
}

// The entry of a node the module handed over with one reference: its
// attributes through the module's getattr, and one lookup more in the
// table, which keeps the reference (or releases the one it does not
// keep).  inSnapshot: the node was found in a directory of a snapshot or
// in a snapshot link directory.  Only such a node, or one with a
// snapshot root's number, can be a snapshot's: the module is asked which
// one only then.  knownP: the attributes the module answered with the
// node (the lookup's, read under its lock), used instead of a getattr
// unless empty (no type in the mode).  0, or a host errno with the
// reference still the caller's.
int newEntry(HostMount &m, void *nodeP, int ino, struct fuse_entry_param &e, bool inSnapshot = false,
             const cxiVattr_t *knownP = nullptr)
{
  cxiVattr_t va;
  int rc = 0;
  if (nodeP == nullptr || ino <= 0)
    rc = EIO;
  else if (knownP != nullptr && (knownP->va_mode & S_IFMT) != 0)
    va = *knownP;
  else
    rc = getattrOf(m, nodeP, va);
  if (rc != 0)
    return rc;
  const uint32_t snapKey = inSnapshot || va.va_serialno >= kSnapRootNumbers ? snapKeyOfNode(nodeP) : 0;
  void *extra;
  uint64_t id = m.inodes.addLookup(static_cast<uint32_t>(ino), va.va_gen, nodeP, &extra, snapKey);
  if (extra != nullptr)
    releNode(m, extra, nullptr);
  m.inodes.setLinkCount(nodeP, va.va_nlink);
  e = {};
  e.ino = id;
  e.generation = va.va_gen;
  toStat(va, id, e.attr);
  e.attr_timeout = attrSecondsOf(m, va);
  e.entry_timeout = 0.0;
  return 0;
}

// The kernel never learnt of the entry (its request is gone): its lookup
// taken back.
void forgetEntry(HostMount &m, uint64_t id)
{
  void *gone;
  bool unlinked;
  if (m.inodes.forget(id, 1, &gone, &unlinked))
    letNodeGo(m, gone, unlinked);
}

// The kernel keeps the entry's name for a while (see KeptName), recorded
// so that the module's word has the kernel forget it.
void keepFoundName(HostMount &m, const KeptName &keep, struct fuse_entry_param &e)
{
  if (keep.dirId == 0 || !m.expiresNames.load(std::memory_order_relaxed) ||
      !m.found.add(keep.dirId, keep.name, e.ino, m.inodes.lifeOf(keep.dirId)))
    return;
  if (m.sharedDirs.epoch() == keep.since)
    e.entry_timeout = keptSeconds(m, kEntrySeconds);
  else
    (void)m.found.take(keep.dirId, keep.name);
}

// Whether the kernel may keep a name a request has just made in a
// directory, as one a lookup found there: only where every caller may
// search it.  Judged after the request's own change of the directory,
// with the directory in use (SharedDirs::Use) until the answer.
KeptName madeNameKeep(HostMount &m, uint64_t dirId, void *dirNodeP, const char *name)
{
  const uint64_t since = m.sharedDirs.epoch();
  const int known = m.sharedDirs.known(dirId);
  const bool forAll = known < 0 ? searchableByAll(m, dirNodeP) : known == 1;
  if (known < 0)
    m.sharedDirs.remember(dirId, forAll, since);
  return forAll ? KeptName{dirId, name, since} : KeptName{};
}

// Answers a request that made a node (one reference from the module) with
// the node's entry.  The reference becomes the kernel's lookup count.
// A name in a directory every caller may search (keep) is kept by the
// kernel for a while.  inSnapshot as newEntry's.  True when the kernel
// has the entry.
bool replyNewNode(fuse_req_t req, HostMount &m, void *nodeP, void *osNodeP, int ino, KeptName keep,
                  bool inSnapshot, const cxiVattr_t *knownP)
{
  struct fuse_entry_param e;
  int rc = newEntry(m, nodeP, ino, e, inSnapshot, knownP);
  if (rc != 0)
  {
    if (nodeP != nullptr)
      releNode(m, nodeP, osNodeP);
    fuse_reply_err(req, replyErrno(rc));
    return false;
  }
  keepFoundName(m, keep, e);
  if (fuse_reply_entry(req, &e) == 0)
    return true;
  forgetEntry(m, e.ino);
  return false;
}

// The first step of a request that changes a name: the name checked
// before anything is asked, then the caller's credential.  False when the
// request has been answered.
bool nameChangeCred(fuse_req_t req, const char *name, std::vector<uint32_t> &cred)
{
  int rc = nameTooLong(name) ? ENAMETOOLONG : (callerCred(req, cred) ? 0 : EIO);
  if (rc != 0)
    fuse_reply_err(req, rc);
  return rc == 0;
}

// Whether the caller's supplementary groups can change whether it may add
// a name to a directory (write and search on it).  They cannot for root,
// for the directory's owner, for a caller whose own group is the
// directory's, nor where the group's write and search bits are the
// others'.  Reading the groups from /proc is a good part of a create's
// cost, so a create asks for them only where they count.
bool groupsDecideAnAdd(HostMount &m, void *dirNodeP, const struct fuse_ctx *fc)
{
  if (fc->uid == 0)
    return false;
  cxiVattr_t va;
  if (getattrOf(m, dirNodeP, va) != 0 || (va.va_xflags & 3u) != 0)
    return true;
  if (va.va_uid == fc->uid || va.va_gid == fc->gid)
    return false;
  return ((va.va_mode >> 3) & 3) != (va.va_mode & 3);
}

// The credential of a request that adds a name to a directory, and the
// call made with it: with the caller's ids alone where its groups cannot
// change the answer, and again with its whole credential should the
// directory's mode have changed meanwhile and the call been refused.
// onlyNew: the call fails on a name that exists (a create that may open
// an existing file checks that file's mode, for which the groups count).
// call(cred) answers the module's result; kAnswered once the request has
// been answered (groups that cannot be read).
constexpr int kAnswered = INT_MIN;

template <class Call>
int addNameCall(fuse_req_t req, HostMount &m, void *dirNodeP, bool onlyNew, Call call)
{
  std::vector<uint32_t> cred;
  if (onlyNew && !groupsDecideAnAdd(m, dirNodeP, fuse_req_ctx(req)))
  {
    plainCred(req, cred);
    int rc = call(cred.data());
    if (rc == 0 || (replyErrno(rc) != EACCES && replyErrno(rc) != EPERM))
      return rc;
  }
  if (!callerCred(req, cred))
  {
    fuse_reply_err(req, EIO);
    return kAnswered;
  }
  return call(cred.data());
}

// The module's lookup of a name (slot 37): the node with one reference.
int lookupNode(HostMount &m, void *dirNodeP, const char *name, std::vector<uint32_t> &cred, void **osNodePP,
               void **nodePP, int *inoP, cxiVattr_t *vaP)
{
  uint32_t v1 = 0, v2 = 0;
  if (vaP != nullptr)
    *vaP = {};
  int rc = callModule(kSlotLookup, [&] {
    return slotOf<kovaLookupEntry_t>(kSlotLookup)(m.vfsP, nullptr, dirNodeP, nullptr, name, vaP, cred.data(),
                                                  osNodePP, nodePP, inoP, &v1, &v2);
  });
  return rc == 0 && *nodePP == nullptr ? EIO : rc;
}

// The common path of the requests that make a node in a directory: the
// name checked before anything is asked, the caller's credential, then
// call(dirNodeP, cred, &osNodeP, &nodeP, &ino) in the module and the new
// node's entry as the answer.
template <class Call>
void makeNode(fuse_req_t req, fuse_ino_t parent, const char *name, Call call)
{
  HostMount &m = *mountOf(req);
  if (nameTooLong(name))
  {
    fuse_reply_err(req, ENAMETOOLONG);
    return;
  }
  NodeUse dir(m, parent);
  if (!startNodeRequest(req, dir, nullptr))
    return;
  RequestScope scope(req);
  void *osNodeP = nullptr, *nodeP = nullptr;
  int ino = -1;
  int rc = addNameCall(req, m, dir.e.nodeP, true,
                       [&](const uint32_t *credP) { return call(m, dir.e.nodeP, credP, &osNodeP, &nodeP, &ino); });
  if (rc == kAnswered)
    return;
  if (rc != 0)
  {
    fuse_reply_err(req, replyErrno(rc));
    return;
  }
  const SharedDirs::Use dirUse(m.sharedDirs, parent);
  nameMade(m, parent, name, replyNewNode(req, m, nodeP, osNodeP, ino, madeNameKeep(m, parent, dir.e.nodeP, name)));
}

// The caller's creation mask, which the kernel leaves to the file system
// (see opInit): the module applies it only where the directory has no
// default ACL, whose mode limits a new object instead.
int callerUmask(fuse_req_t req)
{
  return static_cast<int>(fuse_req_ctx(req)->umask & 07777);
}

void opMkdir(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode)
{
  makeNode(req, parent, name, [&](HostMount &m, void *dirP, const void *credP, void **osPP, void **nodePP, int *inoP) {
    return callModule(kSlotMkdir, [&] {
      return slotOf<kovaMkdirEntry_t>(kSlotMkdir)(m.vfsP, dirP, nullptr, name, static_cast<int>(mode & 07777),
                                                  callerUmask(req), credP, osPP, nodePP, inoP);
    });
  });
}

void opMknod(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, dev_t rdev)
{
  makeNode(req, parent, name, [&](HostMount &m, void *dirP, const void *credP, void **osPP, void **nodePP, int *inoP) {
    return callModule(kSlotMknod, [&] {
      return slotOf<kovaMknodEntry_t>(kSlotMknod)(m.vfsP, dirP, inoP, nullptr, name, static_cast<int>(mode),
                                                  callerUmask(req), static_cast<uint32_t>(static_cast<uint64_t>(rdev) >> 32),
                                                  static_cast<uint32_t>(rdev), credP, osPP, nodePP);
    });
  });
}

void opSymlink(fuse_req_t req, const char *target, fuse_ino_t parent, const char *name)
{
  makeNode(req, parent, name, [&](HostMount &m, void *dirP, const void *credP, void **osPP, void **nodePP, int *inoP) {
    return callModule(kSlotSymlink, [&] {
      return slotOf<kovaSymlinkEntry_t>(kSlotSymlink)(m.vfsP, dirP, nullptr, name, target, credP, osPP, nodePP, inoP);
    });
  });
}

// The common path of unlink and rmdir: the name checked first, the node
// the name denotes looked up in the module (slot 37), call(dirNodeP,
// nodeP, cred) in the module, and the lookup's reference given back.
template <class Call>
void removeNode(fuse_req_t req, fuse_ino_t parent, const char *name, Call call)
{
  HostMount &m = *mountOf(req);
  std::vector<uint32_t> cred;
  if (!nameChangeCred(req, name, cred))
    return;
  NodeUse dir(m, parent);
  if (!startNodeRequest(req, dir, nullptr))
    return;
  RequestScope scope(req);
  void *osNodeP = nullptr, *nodeP = nullptr;
  int ino = -1;
  int rc = lookupNode(m, dir.e.nodeP, name, cred, &osNodeP, &nodeP, &ino);
  if (rc == 0)
  {
    // The kernel holds the removed node's lock as well as its directory's.
    NodeUse victim(m, m.inodes.nodeIdOfNode(nodeP));
    rc = call(m, dir.e.nodeP, nodeP, cred.data());
    releNode(m, nodeP, osNodeP);
  }
  fuse_reply_err(req, rc == 0 ? 0 : replyErrno(rc));
}

void opUnlink(fuse_req_t req, fuse_ino_t parent, const char *name)
{
  removeNode(req, parent, name, [&](HostMount &m, void *dirP, void *nodeP, const void *credP) {
    return callModule(kSlotRemove, [&] {
      return slotOf<kovaRemoveEntry_t>(kSlotRemove)(m.vfsP, nodeP, dirP, name, credP);
    });
  });
}

void opRmdir(fuse_req_t req, fuse_ino_t parent, const char *name)
{
  removeNode(req, parent, name, [&](HostMount &m, void *dirP, void *nodeP, const void *credP) {
    return callModule(kSlotRmdir, [&] {
      return slotOf<kovaRmdirEntry_t>(kSlotRmdir)(m.vfsP, nodeP, dirP, name, credP);
    });
  });
}

// A link answers with the entry of the new name: the module's lookup of
// it (slot 37) gives the reference the kernel's lookup count stands for.
// Whether the kernel protects hard links (fs.protected_hardlinks), read
// at each link as the kernel reads it; unreadable counts as protected.
bool hardlinksProtected()
{
  int fd = open("/proc/sys/fs/protected_hardlinks", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return true;
  char c = '1';
  const ssize_t n = read(fd, &c, 1);
  close(fd);
  return n != 1 || c != '0';
}

// The kernel's protected-hardlinks rule lets a caller who does not own a
// file link it only when it may read and write it (it refuses sources
// that are not regular or are set-id itself).  The kernel asks it from
// the attributes it keeps; the module answers it here from the file as it
// is.  0, EPERM, or the question's own error.
int linkSourceCheck(HostMount &m, fuse_req_t req, void *nodeP, const std::vector<uint32_t> &cred)
{
  const uid_t uid = fuse_req_ctx(req)->uid;
  if (uid == 0 || !hardlinksProtected())
    return 0;
  cxiVattr_t va;
  int rc = getattrOf(m, nodeP, va);
  if (rc != 0 || va.va_uid == uid)
    return rc;
  rc = layerAccessCheck(m, nodeP, R_OK | W_OK, cred);
  return rc == EACCES ? EPERM : rc;
}

void opLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newParent, const char *newName)
{
  HostMount &m = *mountOf(req);
  std::vector<uint32_t> cred;
  if (!nameChangeCred(req, newName, cred))
    return;
  NodeUse file(m, ino);
  NodeUse dir(m, newParent);
  if (!file.ok || !dir.ok)
  {
    fuse_reply_err(req, ESTALE);
    return;
  }
  RequestScope scope(req);
  int rc = linkSourceCheck(m, req, file.e.nodeP, cred);
  if (rc == 0)
    rc = callModule(kSlotLink, [&] {
      return slotOf<kovaLinkEntry_t>(kSlotLink)(m.vfsP, file.e.nodeP, dir.e.nodeP, nullptr, newName, cred.data());
    });
  void *osNodeP = nullptr, *nodeP = nullptr;
  int newIno = -1;
  if (rc == 0)
    rc = lookupNode(m, dir.e.nodeP, newName, cred, &osNodeP, &nodeP, &newIno);
  if (rc != 0)
  {
    fuse_reply_err(req, replyErrno(rc));
    return;
  }
  const SharedDirs::Use dirUse(m.sharedDirs, newParent);
  nameMade(m, newParent, newName,
           replyNewNode(req, m, nodeP, osNodeP, newIno, madeNameKeep(m, newParent, dir.e.nodeP, newName)));
}

// A rename names its file and the one it replaces by the module's lookups
// (no file at the new name: none replaced).  Exchange and no-replace are
// not offered: any flag is EINVAL.
void opRename(fuse_req_t req, fuse_ino_t parent, const char *name, fuse_ino_t newParent, const char *newName,
              unsigned int flags)
{
  HostMount &m = *mountOf(req);
  if (flags != 0)
  {
    fuse_reply_err(req, EINVAL);
    return;
  }
  if (nameTooLong(name) || nameTooLong(newName))
  {
    fuse_reply_err(req, ENAMETOOLONG);
    return;
  }
  NodeUse src(m, parent);
  NodeUse tgt(m, newParent);
  if (!src.ok || !tgt.ok)
  {
    fuse_reply_err(req, ESTALE);
    return;
  }
  RequestScope scope(req);
  auto attempt = [&](std::vector<uint32_t> &cred) {
    void *srcOsP = nullptr, *srcP = nullptr, *tgtOsP = nullptr, *tgtP = nullptr;
    int ino = -1;
    int rc = lookupNode(m, src.e.nodeP, name, cred, &srcOsP, &srcP, &ino);
    if (rc != 0)
      return rc;
    // The kernel holds the moved node's lock as well as its directories'.
    NodeUse moved(m, m.inodes.nodeIdOfNode(srcP));
    int trc = lookupNode(m, tgt.e.nodeP, newName, cred, &tgtOsP, &tgtP, &ino);
    if (trc != 0 && trc != ENOENT)
      rc = trc;
    if (rc == 0)
      rc = callModule(kSlotRename, [&] {
        return slotOf<kovaRenameEntry_t>(kSlotRename)(m.vfsP, srcP, src.e.nodeP, name, trc == 0 ? tgtP : nullptr,
                                                      tgt.e.nodeP, newName, cred.data());
      });
    if (trc == 0)
      releNode(m, tgtP, tgtOsP);
    releNode(m, srcP, srcOsP);
    return rc;
  };
  // A rename takes a name from one directory and adds one to another: the
  // caller's groups are read only where they can change whether it may
  // (as for a create), and again should a refusal come with the ids alone
  // (a directory's mode changed meanwhile).  A refused rename changed
  // nothing.
  std::vector<uint32_t> cred;
  int rc = EACCES;
  const struct fuse_ctx *fc = fuse_req_ctx(req);
  const bool plain = !groupsDecideAnAdd(m, src.e.nodeP, fc) && !groupsDecideAnAdd(m, tgt.e.nodeP, fc);
  if (plain)
  {
    plainCred(req, cred);
    rc = attempt(cred);
  }
  if (!plain || replyErrno(rc) == EACCES || replyErrno(rc) == EPERM)
  {
    if (!callerCred(req, cred))
    {
      fuse_reply_err(req, EIO);
      return;
    }
    rc = attempt(cred);
  }
  const bool answered = fuse_reply_err(req, rc == 0 ? 0 : replyErrno(rc)) == 0;
  if (rc == 0)
  {
    const bool told = nameMade(m, newParent, newName, answered);
    // The kernel moves its entry to the new name with the time it had.
    // Within one directory, open to the same callers, the record follows
    // it; another directory may not be open to every caller, and the
    // record would name the old place: the kernel asks again.
    if (answered && parent == newParent)
      (void)m.found.rename(parent, name, newName);
    else
    {
      (void)m.found.take(newParent, newName);
      if (m.found.take(parent, name) && !told)
        forgetNames(m, {{newParent, newName}}, false);
    }
  }
}

void opStatfs(fuse_req_t req, fuse_ino_t ino)
{
  HostMount &m = *mountOf(req);
  RequestScope scope(req);
  cxiStatfs_t sf = {};
  int rc = callModule(kSlotStatfs, [&] { return slotOf<kovaStatfsEntry_t>(kSlotStatfs)(m.vfsP, &sf); });
  if (rc != 0)
  {
    fuse_reply_err(req, replyErrno(rc));
    return;
  }
  struct statvfs sv = {};
  // Block counts are in file-system blocks: both sizes are the block size.
  sv.f_bsize = sf.f_bsize;
  sv.f_frsize = sf.f_bsize;
  sv.f_blocks = sf.f_blocks;
  sv.f_bfree = sf.f_bfree <= sf.f_blocks ? sf.f_bfree : sf.f_blocks;
  sv.f_bavail = sf.f_bavail <= sv.f_bfree ? sf.f_bavail : sv.f_bfree;
  sv.f_files = sf.f_files;
  sv.f_ffree = sf.f_ffree <= sf.f_files ? sf.f_ffree : sf.f_files;
  sv.f_favail = sv.f_ffree;
  sv.f_fsid = (static_cast<unsigned long>(sf.f_fsid[0]) << 32) | sf.f_fsid[1];
  sv.f_namemax = sf.f_namelen;
  fuse_reply_statfs(req, &sv);
}

void opForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup)
{
  HostMount &m = *mountOf(req);
  void *nodeP;
  bool unlinked;
  if (m.inodes.forget(ino, nlookup, &nodeP, &unlinked))
  {
    // The number may name another file next time.  The kernel keeps no
    // name of a node it forgot: the records of its names go, else a long
    // timeout would keep the record full of names of nodes long gone.
    m.sharedDirs.changed(ino);
    (void)m.found.takeNode(ino);
    RequestScope scope(req);
    letNodeGo(m, nodeP, unlinked);
  }
  fuse_reply_none(req);
}

// The module's open flags of a host open: the access mode as two bits
// (0x1 read, 0x2 write), the other flags as they are (create 0x40,
// truncate 0x200, append 0x400 and direct 0x4000 are the host's own).
int moduleOpenFlags(int hostFlags)
{
  int mode = hostFlags & O_ACCMODE;
  int bits = mode == O_RDONLY ? 0x1 : mode == O_WRONLY ? 0x2 : 0x3;
  return (hostFlags & ~O_ACCMODE) | bits;
}

// The module's close of a record (slot 22); 0 or a host errno.
int closeRecord(HostMount &m, void *nodeP, int flags, void *vinfoP)
{
  return callModule(kSlotClose,
                    [&] { return slotOf<kovaCloseEntry_t>(kSlotClose)(m.vfsP, nodeP, flags, vinfoP, 1); });
}

// The open's reply in direct-I/O mode with parallel direct writes: the
// kernel then sends writes of one file that leave its size alone
// concurrently instead of one at a time under the inode's lock, so that
// the module's synchronous writers overlap and share their flushes.  The
// library of this host has no field for that flag: the reply is the
// kernel's open record itself.
int replyOpenParallel(fuse_req_t req, const struct fuse_file_info *fi)
{
  struct fuse_open_out arg = {};
  arg.fh = fi->fh;
  arg.open_flags = FOPEN_DIRECT_IO | FOPEN_PARALLEL_DIRECT_WRITES;
  return fuse_reply_buf(req, reinterpret_cast<const char *>(&arg), sizeof arg);
}

// The kernel's flag of an open for exec, which it passes on in the
// open's flags (never one of the O_ flags).
const int kLayerOpenForExec = 0x20;

// What the caller must be allowed to do with the file to open it this
// way: read and write as the access mode says, write to truncate, and
// only execute for an exec (which needs no read permission).
int layerOpenAccessWanted(int hostFlags)
{
  if (hostFlags & kLayerOpenForExec)
    return X_OK;
  const int mode = hostFlags & O_ACCMODE;
  int want = mode == O_RDONLY ? R_OK : mode == O_WRONLY ? W_OK : R_OK | W_OK;
  if (hostFlags & O_TRUNC)
    want |= W_OK;
  return want;
}

// An open is the module's (slot 11): its per-open record is the handle.
// Data moves through the module on every call, never through the
// kernel's page cache.
void opOpen(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
  HostMount &m = *mountOf(req);
  NodeUse use(m, ino);
  std::vector<uint32_t> cred;
  if (!startNodeRequest(req, use, &cred))
    return;
  RequestScope scope(req);
  int rc = layerAccessCheck(m, use.e.nodeP, layerOpenAccessWanted(fi->flags), cred);
  if (rc != 0)
  {
    fuse_reply_err(req, replyErrno(rc));
    return;
  }
  const int flags = moduleOpenFlags(fi->flags);
  void *vinfoP = nullptr;
  rc = callModule(kSlotOpen, [&] {
    return slotOf<kovaOpenEntry_t>(kSlotOpen)(m.vfsP, use.e.nodeP, flags, 0, 0, &vinfoP, cred.data());
  });
  // ENOSYS would tell the kernel that opens need no server.
  if (rc == ENOSYS)
    rc = EOPNOTSUPP;
  if (rc != 0)
  {
    fuse_reply_err(req, replyErrno(rc));
    return;
  }
  // The kernel sends no size change after an open that truncated, so the
  // set-id bits such a truncate takes are dropped here.
  if ((fi->flags & O_TRUNC) != 0 && fuse_req_ctx(req)->uid != 0 &&
      (rc = dropSetIdsOfWriter(req, m, use.e.nodeP, S_ISUID | S_ISGID, &cred)) != 0)
  {
    int crc = closeRecord(m, use.e.nodeP, flags, vinfoP);
    if (crc != 0)
      hostLog("mount %d: close of an open refused answered %d", m.id, crc);
    fuse_reply_err(req, replyErrno(rc == ENOSYS ? EOPNOTSUPP : rc));
    return;
  }
  fi->fh = reinterpret_cast<uint64_t>(vinfoP);
  fi->direct_io = 1;
  fi->keep_cache = 0;
  m.keepOpenFlags(fi->fh, fi->flags);
  if (replyOpenParallel(req, fi) != 0)
  {
    m.dropOpenFlags(fi->fh);
    // The opener is gone (interrupted): its open is ended here.
    int crc = closeRecord(m, use.e.nodeP, flags, vinfoP);
    if (crc != 0)
      hostLog("mount %d: close of an open not handed over answered %d", m.id, crc);
  }
}

// A time the kernel keeps what it was told, in a reply's two fields (a
// negative time counts as none).
void fuseTimeout(double t, uint64_t &sec, uint32_t &nsec)
{
  t = std::clamp(t, 0.0, 1e9);
  sec = static_cast<uint64_t>(t);
  nsec = static_cast<uint32_t>(std::min((t - static_cast<double>(sec)) * 1e9, 999999999.0));
}

// The create's reply: the entry, then the open record as an open's reply
// carries it (direct I/O with parallel direct writes), which the
// library's own create reply has no field for.
int replyCreateParallel(fuse_req_t req, const struct fuse_entry_param &e, uint64_t fh)
{
  struct
  {
    struct fuse_entry_out entry;
    struct fuse_open_out open;
  } arg = {};
  const struct stat &st = e.attr;
  arg.entry.nodeid = e.ino;
  arg.entry.generation = e.generation;
  // As long as a lookup's answer would be kept: a create answered with
  // none had every stat of the new file ask again.
  fuseTimeout(e.entry_timeout, arg.entry.entry_valid, arg.entry.entry_valid_nsec);
  fuseTimeout(e.attr_timeout, arg.entry.attr_valid, arg.entry.attr_valid_nsec);
  struct fuse_attr &a = arg.entry.attr;
  a.ino = st.st_ino;
  a.size = static_cast<uint64_t>(st.st_size);
  a.blocks = static_cast<uint64_t>(st.st_blocks);
  a.atime = static_cast<uint64_t>(st.st_atim.tv_sec);
  a.mtime = static_cast<uint64_t>(st.st_mtim.tv_sec);
  a.ctime = static_cast<uint64_t>(st.st_ctim.tv_sec);
  a.atimensec = static_cast<uint32_t>(st.st_atim.tv_nsec);
  a.mtimensec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  a.ctimensec = static_cast<uint32_t>(st.st_ctim.tv_nsec);
  a.mode = st.st_mode;
  a.nlink = static_cast<uint32_t>(st.st_nlink);
  a.uid = st.st_uid;
  a.gid = st.st_gid;
  a.rdev = static_cast<uint32_t>(st.st_rdev);
  a.blksize = static_cast<uint32_t>(st.st_blksize);
  arg.open.fh = fh;
  arg.open.open_flags = FOPEN_DIRECT_IO | FOPEN_PARALLEL_DIRECT_WRITES;
  return fuse_reply_buf(req, reinterpret_cast<const char *>(&arg), sizeof arg);
}

#ifdef KOVA_TEST_HOOKS
// A create of the name the test names waits in the layer until the test
// lets it go; the kernel holds the directory's lock meanwhile.
struct CreateHold
{
  std::mutex lock;
  std::condition_variable cv;
  std::string name;  // empty: none is held
  int waiting = 0;
  bool drop = false;  // held creates end unanswered, as if their worker died
};
CreateHold createHold;

// True when the test has the create end without an answer.
bool holdCreateIfAsked(const char *name)
{
  std::unique_lock<std::mutex> g(createHold.lock);
  if (createHold.name.empty() || createHold.name != name)
    return false;
  createHold.waiting++;
  createHold.cv.wait(g, [&] { return createHold.name != name || createHold.drop; });
  createHold.waiting--;
  return createHold.drop;
}
#endif

// An open with O_CREAT of a name the kernel does not know is one request
// of the module (slot 34): it creates the file, or finds the file that
// has the name meanwhile, and opens it (as the caller's permission on
// that file allows: the daemon's create checks it, since no open check
// of the layer saw it), with the flags as opOpen maps them; the reply is
// the entry with the per-open record as the handle.
// O_EXCL of a name that exists is answered by the kernel itself.
void opCreate(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, struct fuse_file_info *fi)
{
  HostMount &m = *mountOf(req);
  if (nameTooLong(name))
  {
    fuse_reply_err(req, ENAMETOOLONG);
    return;
  }
  NodeUse dir(m, parent);
  if (!startNodeRequest(req, dir, nullptr))
    return;
  RequestScope scope(req);
#ifdef KOVA_TEST_HOOKS
  if (holdCreateIfAsked(name))
  {
    fuse_reply_none(req);
    return;
  }
#endif
  const int flags = moduleOpenFlags(fi->flags);
  void *osNodeP = nullptr, *nodeP = nullptr, *vinfoP = nullptr;
  int ino = -1;
  int rc = addNameCall(req, m, dir.e.nodeP, (fi->flags & O_EXCL) != 0, [&](const uint32_t *credP) {
    return callModule(kSlotCreate, [&] {
      return slotOf<kovaCreateEntry_t>(kSlotCreate)(m.vfsP, dir.e.nodeP, &ino, 0xFFFFFFFFu, flags, nullptr, name,
                                                    static_cast<int>(mode), callerUmask(req), credP, &osNodeP, &nodeP,
                                                    &vinfoP);
    });
  });
  if (rc == kAnswered)
    return;
  if (rc == ENOSYS)
    rc = EOPNOTSUPP;
  if (rc != 0)
  {
    fuse_reply_err(req, replyErrno(rc));
    return;
  }
  struct fuse_entry_param e;
  rc = newEntry(m, nodeP, ino, e);
  if (rc != 0)
  {
    int crc = closeRecord(m, nodeP, flags, vinfoP);
    if (crc != 0)
      hostLog("mount %d: close of a create not handed over answered %d", m.id, crc);
    releNode(m, nodeP, osNodeP);
    fuse_reply_err(req, replyErrno(rc));
    // The file was made all the same.
    nameMade(m, parent, name, false);
    return;
  }
  const SharedDirs::Use dirUse(m.sharedDirs, parent);
  keepFoundName(m, madeNameKeep(m, parent, dir.e.nodeP, name), e);
  m.keepOpenFlags(reinterpret_cast<uint64_t>(vinfoP), fi->flags);
  const bool answered = replyCreateParallel(req, e, reinterpret_cast<uint64_t>(vinfoP)) == 0;
  if (!answered)
  {
    // The creator is gone (interrupted): its open is ended here; the file
    // stays.
    m.dropOpenFlags(reinterpret_cast<uint64_t>(vinfoP));
    int crc = closeRecord(m, nodeP, flags, vinfoP);
    if (crc != 0)
      hostLog("mount %d: close of a create not handed over answered %d", m.id, crc);
    forgetEntry(m, e.ino);
  }
  nameMade(m, parent, name, answered);
}

// The kernel's release comes after close(2) has returned: a close error
// cannot reach the caller, so it is logged.
// Record locks and flock: the module's slot 38, which gets the node's
// fcntl token for the range when other nodes mount the file system and
// keeps the lock in the file's lock object here.  The kernel hands every
// range absolute.  A flock is a lock over the whole file whose owner is
// the open file description, so that it conflicts across nodes as a
// POSIX lock does (and with POSIX locks of the same file).
int fcntlSlot(HostMount &m, const NodeUse &use, const std::vector<uint32_t> &cred, cxiFlock_t *lockP, int cmd)
{
  void *objP = recordLockObject(&m, use.id);
  if (objP == nullptr)
    return ENOLCK;
  return callModule(kSlotFcntl, [&] {
    return slotOf<kovaFcntlEntry_t>(kSlotFcntl)(nullptr, m.vfsP, nullptr, objP, nullptr, use.e.nodeP, 0, lockP, cmd,
                                                nullptr, nullptr, cred.data());
  });
}

// The host's lock as the module's: 22 for what no caller may ask.
bool toRecordLock(const struct flock *lk, uint64_t owner, cxiFlock_t *outP)
{
  *outP = cxiFlock_t{};
  if (lk->l_type != F_RDLCK && lk->l_type != F_WRLCK && lk->l_type != F_UNLCK)
    return false;
  outP->l_type = static_cast<int16_t>(lk->l_type == F_RDLCK ? 0 : lk->l_type == F_WRLCK ? 1 : 2);
  outP->l_whence = static_cast<int16_t>(lk->l_whence);
  outP->l_start = lk->l_start;
  outP->l_len = lk->l_len;
  outP->l_pid = lk->l_pid;
  outP->l_owner = owner;
  // Tests: the request comes as an NFS server's would (no NFS server runs
  // over this layer).
  if (testFault("nfsLockRequest") != 0)
    outP->l_word12 = 1;
  return true;
}

// The start of a lock request: the node in use, the caller's credential
// and the lock in the module's terms; false once it has replied.
bool startLockRequest(fuse_req_t req, const NodeUse &use, std::vector<uint32_t> *credP, const struct flock *lock,
                      uint64_t owner, cxiFlock_t *lP)
{
  if (!startNodeRequest(req, use, credP))
    return false;
  if (toRecordLock(lock, owner, lP))
    return true;
  fuse_reply_err(req, EINVAL);
  return false;
}

void opGetlk(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi, struct flock *lock)
{
  HostMount &m = *mountOf(req);
  NodeUse use(m, ino);
  std::vector<uint32_t> cred;
  cxiFlock_t l;
  if (!startLockRequest(req, use, &cred, lock, fi->lock_owner, &l))
    return;
  RequestScope scope(req);
  int rc = fcntlSlot(m, use, cred, &l, 5);
  if (rc != 0)
  {
    fuse_reply_err(req, replyErrno(rc));
    return;
  }
  struct flock out = *lock;
  out.l_type = static_cast<short>(l.l_type == 0 ? F_RDLCK : l.l_type == 1 ? F_WRLCK : F_UNLCK);
  if (l.l_type != 2)
  {
    out.l_whence = SEEK_SET;
    out.l_start = l.l_start;
    out.l_len = l.l_len;
    out.l_pid = l.l_pid;
  }
  fuse_reply_lock(req, &out);
}

void opSetlk(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi, struct flock *lock, int sleep)
{
  HostMount &m = *mountOf(req);
  NodeUse use(m, ino);
  std::vector<uint32_t> cred;
  cxiFlock_t l;
  if (!startLockRequest(req, use, &cred, lock, fi->lock_owner, &l))
    return;
  RequestScope scope(req);
  int rc = fcntlSlot(m, use, cred, &l, sleep != 0 && l.l_type != 2 ? 7 : 6);
  fuse_reply_err(req, rc != 0 ? replyErrno(rc) : 0);
}

void opFlock(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi, int op)
{
  HostMount &m = *mountOf(req);
  NodeUse use(m, ino);
  std::vector<uint32_t> cred;
  if (!startNodeRequest(req, use, &cred))
    return;
  const int kind = op & (LOCK_SH | LOCK_EX | LOCK_UN);
  if (kind != LOCK_SH && kind != LOCK_EX && kind != LOCK_UN)
  {
    fuse_reply_err(req, EINVAL);
    return;
  }
  cxiFlock_t l{};
  l.l_type = static_cast<int16_t>(kind == LOCK_SH ? 0 : kind == LOCK_EX ? 1 : 2);
  l.l_pid = fuse_req_ctx(req)->pid;
  l.l_owner = fi->lock_owner;
  RequestScope scope(req);
  int rc = fcntlSlot(m, use, cred, &l, kind != LOCK_UN && (op & LOCK_NB) == 0 ? 7 : 6);
  // A flock that cannot be had at once is EWOULDBLOCK, as the caller expects.
  fuse_reply_err(req, rc != 0 ? replyErrno(rc) : 0);
}

// Every lock of an owner over the whole file goes (a close of any of the
// owner's descriptors of the file, or the last close of a flock's open).
// An unlock asks no permission, so the caller's groups are not read: the
// kernel sends the release of a flock's open with no caller at all (pid,
// uid and gid 0), and that release must still let the flock go.
void unlockOwner(HostMount &m, fuse_req_t req, const NodeUse &use, uint64_t owner)
{
  if (!ownerHoldsRecordLock(&m, use.id, owner))
    return;
  std::vector<uint32_t> cred;
  plainCred(req, cred);
  cxiFlock_t l{};
  l.l_type = 2;
  l.l_pid = fuse_req_ctx(req)->pid;
  l.l_owner = owner;
  int rc = fcntlSlot(m, use, cred, &l, 6);
  if (rc != 0)
    hostLog("mount %d: unlock of node %llu answered %d", m.id, static_cast<unsigned long long>(use.id), rc);
}

// A close never fails here: a node the layer no longer knows (a mount cut
// loose) holds no lock to give back.
void opFlush(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
  HostMount &m = *mountOf(req);
  NodeUse use(m, ino);
  if (use.ok)
  {
    RequestScope scope(req);
    unlockOwner(m, req, use, fi->lock_owner);
  }
  fuse_reply_err(req, 0);
}

void opRelease(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
  HostMount &m = *mountOf(req);
  NodeUse use(m, ino);
  if (!use.ok)
  {
    hostLog("mount %d: release of node %llu that is not known", m.id, static_cast<unsigned long long>(ino));
    fuse_reply_err(req, ESTALE);
    return;
  }
  RequestScope scope(req);
  // Tests: the release waits, as the kernel's asynchronous one may, until
  // the process that closed the file is gone.
  holdWhileTestFault("releaseHold");
  if (fi->flock_release)
    unlockOwner(m, req, use, fi->lock_owner);
  m.dropOpenFlags(fi->fh);
  int rc = closeRecord(m, use.e.nodeP, moduleOpenFlags(fi->flags), reinterpret_cast<void *>(fi->fh));
  if (rc != 0)
    hostLog("mount %d: close of node %llu answered %d", m.id, static_cast<unsigned long long>(ino), rc);
  fuse_reply_err(req, rc != 0 ? replyErrno(rc) : 0);
}

// Every open is a direct-I/O open of the kernel's (the module keeps the
// file's data coherent across nodes), and the kernel refuses a shared
// mapping of such a file unless the session allows it in the init
// reply's second flags word.  libfuse 3.14 does not know that flag, so
// the session's own reads and writes note the kernel's offer in the init
// request and add the flag to libfuse's reply.  Mapped pages are then
// the kernel's: faults arrive as reads, its write-back as writes.
constexpr uint32_t kInitExt = 1u << 30;
constexpr uint32_t kInitDirectIoAllowMmap2 = 1u << (36 - 32);
constexpr uint32_t kOpInit = 26;

ssize_t sessionRead(int fd, void *buf, size_t len, void *userdata)
{
  const ssize_t n = read(fd, buf, len);
  if (n >= static_cast<ssize_t>(sizeof(struct fuse_in_header) + sizeof(struct fuse_init_in)))
  {
    struct fuse_in_header h;
    memcpy(&h, buf, sizeof h);
    if (h.opcode == kOpInit)
    {
      struct fuse_init_in in;
      memcpy(&in, static_cast<const char *>(buf) + sizeof h, sizeof in);
      auto *m = static_cast<HostMount *>(userdata);
      m->initOffersMmap.store((in.flags & kInitExt) != 0 && (in.flags2 & kInitDirectIoAllowMmap2) != 0);
      m->initUnique.store(h.unique);
    }
  }
  return n;
}

ssize_t sessionWritev(int fd, struct iovec *iov, int count, void *userdata)
{
  auto *m = static_cast<HostMount *>(userdata);
  const uint64_t initUnique = m->initUnique.load();
  // libfuse writes a reply as its header, then the argument.
  if (initUnique != 0 && count >= 2 && iov[0].iov_len == sizeof(struct fuse_out_header) &&
      iov[1].iov_len >= offsetof(struct fuse_init_out, flags2) + sizeof(uint32_t))
  {
    auto *h = static_cast<struct fuse_out_header *>(iov[0].iov_base);
    if (h->unique == initUnique && h->error == 0)
    {
      m->initUnique.store(0);
      if (m->initOffersMmap.load())
      {
        auto *out = static_cast<struct fuse_init_out *>(iov[1].iov_base);
        out->flags |= kInitExt;
        out->flags2 |= kInitDirectIoAllowMmap2;
      }
    }
  }
  return writev(fd, iov, count);
}

const struct fuse_custom_io kSessionIo = {sessionWritev, sessionRead, nullptr, nullptr};

// The kernel's open with O_TRUNC reaches the module's open, which
// truncates through the daemon, instead of arriving as a size change.
void opInit(void *userdata, struct fuse_conn_info *conn)
{
  static_cast<HostMount *>(userdata)->expiresNames.store((conn->capable & FUSE_CAP_EXPIRE_ONLY) != 0);
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC)
    conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  // File-control commands on a directory resolve it through an ioctl.
  if (conn->capable & FUSE_CAP_IOCTL_DIR)
    conn->want |= FUSE_CAP_IOCTL_DIR;
  // POSIX ACLs: the kernel reads a file's ACLs through getxattr, keeps
  // them with the node (a notified change of the node drops them) and
  // checks every access with them; the creation mask comes with each
  // create, for the module to apply only where no default ACL decides.
  if (conn->capable & FUSE_CAP_POSIX_ACL)
    conn->want |= FUSE_CAP_POSIX_ACL;
  if (conn->capable & FUSE_CAP_DONT_MASK)
    conn->want |= FUSE_CAP_DONT_MASK;
  // The kernel works out which set-id bits a truncate or an owner change
  // of its caller takes and sends their drop as a mode change (see
  // planMode): told that the file system drops them, it would send none.
  conn->want &= ~FUSE_CAP_HANDLE_KILLPRIV;
  // A caller's 1 MiB write arrives as one request, as large as the
  // kernel's largest read request (its reads have no smaller limit: no
  // max_read is given): one trip to the module, not eight of 128 KiB.
  conn->max_write = 1u << 20;
}

// The module's per-open record an open handed to the kernel.
void *vinfoOf(const struct fuse_file_info *fi)
{
  return fi != nullptr ? reinterpret_cast<void *>(static_cast<uintptr_t>(fi->fh)) : nullptr;
}

void opWrite(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t off, struct fuse_file_info *fi)
{
  HostMount &m = *mountOf(req);
  NodeUse use(m, ino);
  if (!use.ok || vinfoOf(fi) == nullptr)
  {
    fuse_reply_err(req, !use.ok ? ESTALE : EBADF);
    return;
  }
  if (size > static_cast<size_t>(INT32_MAX))
    size = static_cast<size_t>(INT32_MAX);
  // The write itself needs only the caller's ids (whether root writes,
  // for the quotas): its groups are read from /proc only for a set-id
  // drop.
  std::vector<uint32_t> cred;
  plainCred(req, cred);
  RequestScope scope(req);
  // Before the bytes, so that no one runs what was written with the
  // privilege the file gave before.
  if (size > 0 && writeDropsSetIds(req))
  {
    int drc = dropSetIdsOfWriter(req, m, use.e.nodeP, S_ISUID | S_ISGID, nullptr);
    if (drc != 0)
    {
      fuse_reply_err(req, replyErrno(drc == ENOSYS ? EOPNOTSUPP : drc));
      return;
    }
  }
  cxiIovec_t iov{const_cast<char *>(buf), static_cast<unsigned long>(size)};
  cxiUio_t uio = {};
  uio.uio_iov = &iov;
  uio.uio_iovcnt = 1;
  uio.uio_resid = static_cast<int32_t>(size);
  uio.uio_offset = static_cast<int64_t>(off);
  int rc = callModule(kSlotWrite, [&] {
    return slotOf<kovaWriteEntry_t>(kSlotWrite)(m.vfsP, nullptr, use.e.nodeP, moduleOpenFlags(fi->flags), &uio,
                                                vinfoOf(fi), nullptr, nullptr, cred.data(), 0, 1);
  });
  const size_t written = size - static_cast<size_t>(uio.uio_resid);
  // Bytes that reached the file are reported even when the rest failed.
  if (written > 0 || (rc == 0 && size == 0))
    fuse_reply_write(req, written);
  else
    fuse_reply_err(req, rc != 0 ? replyErrno(rc) : EIO);
}

// A time the kernel asks a file to take, as the inode keeps times:
// unsigned 32-bit seconds, from 1970-01-01 to 2106-02-07 06:28:15 UTC.  A
// time beyond either end takes that end without nanoseconds, as Linux
// keeps a time its file system cannot hold; false for nanoseconds out of
// their range.
bool inodeTimeOf(const struct timespec &t, cxiTimeStruc_t *outP)
{
  if (t.tv_nsec < 0 || t.tv_nsec >= 1000000000L)
    return false;
  if (t.tv_sec < 0)
    *outP = {0, 0};
  else if (static_cast<uint64_t>(t.tv_sec) > UINT32_MAX)
    *outP = {UINT32_MAX, 0};
  else
    *outP = {static_cast<uint32_t>(t.tv_sec), static_cast<uint32_t>(t.tv_nsec)};
  return true;
}

// What one attribute change of the kernel makes, in the module's terms.
struct SetattrPlan
{
  bool size = false;
  int64_t newSize = 0;
  int hostFlags = -1;      // the open's flags for a size change through an open
  bool chmod = false;      // a mode change proper, to newMode
  uint32_t newMode = 0;
  uint32_t dropSetIds = 0; // the set-id bits a size or owner change takes
  bool owner = false;
  long keep = 0;           // owner change flags: what stays
  int times = 0;           // 16: every time now; 4: the times below
  bool setA = false, setM = false;
  cxiTimeStruc_t a = {}, mt = {};
};

// A refusal of the module's access entry as a refused attribute change.
int notPermitted(int rc)
{
  return rc == EACCES ? EPERM : rc;
}

// The mode part.  With a size or owner change the kernel sends the mode
// that only takes set-id bits (its own drop for a caller without
// CAP_FSETID, or of a chown): the writer's or new owner's right, which
// the change itself checks.  Any other mode change needs the owner or
// root (the module's want 8).
int planMode(HostMount &m, void *nodeP, uint32_t want, int toSet, const std::vector<uint32_t> &cred,
             SetattrPlan &p)
{
  cxiVattr_t va;
  int rc = getattrOf(m, nodeP, va);
  if (rc != 0)
    return rc;
  const uint32_t setIds = S_ISUID | S_ISGID, cur = va.va_mode & 07777;
  const bool withChange = (toSet & (FUSE_SET_ATTR_SIZE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) != 0;
  if (withChange && (want & ~setIds) == (cur & ~setIds) && (want & ~cur) == 0)
  {
    p.dropSetIds = cur & ~want;
    return 0;
  }
  p.chmod = true;
  p.newMode = want;
  return notPermitted(layerAccessCheck(m, nodeP, 8, cred));
}

// The times part.  Both times "now" (touch) need only write access: kind
// 16 sets every time to now.  Given times, and a single time "now" (which
// kind 16 would not keep to one time), go as kind 4 with the times the
// kernel sent (its clock for "now"), which needs the owner.
int planTimes(HostMount &m, void *nodeP, const struct stat *attr, int toSet, const std::vector<uint32_t> &cred,
              SetattrPlan &p)
{
  const int nowBits = FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MTIME_NOW;
  p.setA = (toSet & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW)) != 0;
  p.setM = (toSet & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) != 0;
  if ((toSet & nowBits) == nowBits)
  {
    p.times = 16;
    return layerAccessCheck(m, nodeP, 8, cred) == 0 ? 0 : layerAccessCheck(m, nodeP, W_OK, cred);
  }
  if (!p.setA && !p.setM)
    return 0;
  if ((p.setA && !inodeTimeOf(attr->st_atim, &p.a)) || (p.setM && !inodeTimeOf(attr->st_mtim, &p.mt)))
    return EINVAL;
  p.times = 4;
  return notPermitted(layerAccessCheck(m, nodeP, 8, cred));
}

// The plan of the kernel's change with every part checked that can be
// before any is made: a change refused changes nothing.  The owner part
// is the module's to judge; it is made first.  0 or a host errno.
int planSetattr(HostMount &m, void *nodeP, const struct stat *attr, int toSet, struct fuse_file_info *fi,
                const std::vector<uint32_t> &cred, SetattrPlan &p)
{
  int rc = 0;
  if (toSet & FUSE_SET_ATTR_SIZE)
  {
    p.size = true;
    p.newSize = static_cast<int64_t>(attr->st_size);
    p.hostFlags = fi != nullptr ? m.openFlagsOf(fi->fh) : -1;
    if (vinfoOf(fi) != nullptr && p.hostFlags == -1)
      return EBADF;
    // A truncate by name: the caller needs write permission, which an
    // open for writing would have checked.
    if (vinfoOf(fi) == nullptr && (rc = layerAccessCheck(m, nodeP, W_OK, cred)) != 0)
      return rc;
  }
  if ((toSet & FUSE_SET_ATTR_MODE) && (rc = planMode(m, nodeP, attr->st_mode & 07777, toSet, cred, p)) != 0)
    return rc;
  if (toSet & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID))
  {
    p.owner = true;
    p.keep = ((toSet & FUSE_SET_ATTR_UID) ? 0 : SETATTR_KEEP_UID) |
             ((toSet & FUSE_SET_ATTR_GID) ? 0 : SETATTR_KEEP_GID);
  }
  return planTimes(m, nodeP, attr, toSet, cred, p);
}

// The plan made, one module change after another: the owner, the size
// (through the open when the kernel names one), the mode or the set-id
// bits the change takes, the times.  0 or a host errno.
int applySetattr(HostMount &m, void *nodeP, const struct stat *attr, struct fuse_file_info *fi,
                 const std::vector<uint32_t> &cred, const SetattrPlan &p)
{
  int rc = 0;
  if (p.owner)
    rc = setattrCall(m, nodeP, SETATTR_OWNER, p.keep, static_cast<long>(attr->st_uid), static_cast<long>(attr->st_gid),
                     cred);
  if (rc == 0 && p.size && vinfoOf(fi) != nullptr)
    rc = callModule(kSlotFtrunc, [&] {
      return slotOf<kovaFtruncEntry_t>(kSlotFtrunc)(m.vfsP, nodeP, moduleOpenFlags(p.hostFlags), p.newSize,
                                                    vinfoOf(fi), cred.data(), 1);
    });
  else if (rc == 0 && p.size)
    rc = setattrCall(m, nodeP, SETATTR_SIZE, reinterpret_cast<long>(&p.newSize), 0, 0, cred);
  if (rc == 0 && p.chmod)
    rc = setattrCall(m, nodeP, SETATTR_MODE, static_cast<long>(p.newMode), 0, 0, cred);
  if (rc == 0 && p.dropSetIds != 0)
    rc = dropSetIdsOfWriter(nullptr, m, nodeP, p.dropSetIds, &cred);
  if (rc == 0 && p.times == 16)
    rc = setattrCall(m, nodeP, SETATTR_TIMES_NOW, 0, 0, 0, cred);
  else if (rc == 0 && p.times == 4)
    rc = setattrCall(m, nodeP, SETATTR_TIMES, p.setA ? reinterpret_cast<long>(&p.a) : 0,
                     p.setM ? reinterpret_cast<long>(&p.mt) : 0, 0, cred);
  return rc;
}

// The kernel's attribute change: planned and checked, then made.  The
// reply carries the attributes the module then reports.
void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int toSet, struct fuse_file_info *fi)
{
  HostMount &m = *mountOf(req);
  NodeUse use(m, ino);
  std::vector<uint32_t> cred;
  if (!startNodeRequest(req, use, &cred))
    return;
  RequestScope scope(req);
  void *nodeP = use.e.nodeP;
  SetattrPlan plan;
  int rc = planSetattr(m, nodeP, attr, toSet, fi, cred, plan);
  if (rc == 0)
    rc = applySetattr(m, nodeP, attr, fi, cred, plan);
  if (rc == ENOSYS)
    rc = EOPNOTSUPP;
  if (rc != 0)
  {
    fuse_reply_err(req, replyErrno(rc));
    return;
  }
  cxiVattr_t va;
  rc = getattrOf(m, nodeP, va);
  if (rc != 0)
  {
    fuse_reply_err(req, replyErrno(rc));
    return;
  }
  struct stat st;
  toStat(va, ino, st);
  m.sharedDirs.changed(ino);
  fuse_reply_attr(req, &st, attrSecondsOf(m, va));
  if ((toSet & FUSE_SET_ATTR_MODE) && S_ISDIR(va.va_mode))
    searchChanged(m, ino);
}

// A hole punched (the size kept) is the module's clear; an allocation
// its preallocation, which makes the end of a range past the end the
// size.  An allocation that keeps the size is not served: the blocks
// past the end would be freed again by the truncate that kept it.  Other
// modes are not served either.
void opFallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length, struct fuse_file_info *fi)
{
  HostMount &m = *mountOf(req);
  NodeUse use(m, ino);
  const int hostFlags = fi != nullptr ? m.openFlagsOf(fi->fh) : -1;
  if (!use.ok || vinfoOf(fi) == nullptr || hostFlags == -1)
  {
    fuse_reply_err(req, !use.ok ? ESTALE : EBADF);
    return;
  }
  if (mode != 0 && mode != (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE))
  {
    fuse_reply_err(req, EOPNOTSUPP);
    return;
  }
  std::vector<uint32_t> cred;
  if (!callerCred(req, cred))
  {
    fuse_reply_err(req, EIO);
    return;
  }
  RequestScope scope(req);
  const int flags = moduleOpenFlags(hostFlags);
  int rc;
  if (mode != 0)
    rc = callModule(kSlotFclear, [&] {
      return slotOf<kovaFclearEntry_t>(kSlotFclear)(m.vfsP, use.e.nodeP, flags, offset, length, vinfoOf(fi),
                                                    cred.data());
    });
  else
  {
    kovaPreallocArgs r{offset, length, 0};
    rc = callModule(kSlotFattr, [&] {
      return slotOf<kovaFattrEntry_t>(kSlotFattr)(m.vfsP, use.e.nodeP, vinfoOf(fi), flags, PREALLOCATE_FILE, &r,
                                                  nullptr, cred.data());
    });
  }
  if (rc == ENOSYS)
    rc = EOPNOTSUPP;
  fuse_reply_err(req, rc != 0 ? replyErrno(rc) : 0);
}

// What the layer asks of its own mount to resolve a descriptor that a
// file-control caller names: the open's node and handle.
struct OpenQuery
{
  uint64_t nodeId;
  uint64_t fh;  // 0 for a directory
};
constexpr unsigned int kOpenQueryIoctl = _IOR(0xB5, 53, OpenQuery);

// Only the layer itself asks; every other ioctl on the mount is not one
// of this file system's.
void opIoctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void *, struct fuse_file_info *fi, unsigned flags,
             const void *, size_t, size_t outSize)
{
  // The request carries the asking thread's id.
  const std::string asker = "/proc/self/task/" + std::to_string(fuse_req_ctx(req)->pid);
  if (cmd != kOpenQueryIoctl || outSize != sizeof(OpenQuery) || fi == nullptr || access(asker.c_str(), F_OK) != 0)
  {
    fuse_reply_err(req, ENOTTY);
    return;
  }
  OpenQuery q{ino, (flags & FUSE_IOCTL_DIR) != 0 ? 0 : fi->fh};
  fuse_reply_ioctl(req, 0, &q, sizeof q);
}

void opFsync(fuse_req_t req, fuse_ino_t ino, int, struct fuse_file_info *fi)
{
  HostMount &m = *mountOf(req);
  NodeUse use(m, ino);
  std::vector<uint32_t> cred;
  if (!startNodeRequest(req, use, &cred))
    return;
  RequestScope scope(req);
  int rc = callModule(kSlotFsync, [&] {
    return slotOf<kovaFsyncEntry_t>(kSlotFsync)(m.vfsP, vinfoOf(fi), use.e.nodeP, 0, cred.data());
  });
  // ENOSYS would tell the kernel that fsync always succeeds.
  if (rc == ENOSYS)
    rc = EOPNOTSUPP;
  fuse_reply_err(req, rc != 0 ? replyErrno(rc) : 0);
}

// A directory's fsync is the same flush of its node: without this entry
// the kernel takes the layer's "not implemented" as success for every
// later one, and names made before it could be lost with the daemon.
// A directory's open has no per-open record of the module.
void opFsyncdir(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info *)
{
  opFsync(req, ino, datasync, nullptr);
}

// A serving thread's read buffer, kept from one read to the next: a read
// costs only the bytes the module moves into it (a fresh buffer of the
// kernel's 1 MiB ask was zero-filled, and mapped and unmapped by the
// allocator, for every 4 KiB file read).  The reply is sent from it and
// holds only the bytes the module moved; nullptr when no memory.
// It lies page-aligned in the pinned arena where it can, so that a direct
// read moves the disks' data into it as it is.
char *readBufferOf(size_t size)
{
  struct Kept
  {
    char *p = nullptr;
    size_t have = 0;
    bool pinned = false;
    void drop()
    {
      if (pinned)
        cxi::pinnedFree(p);
      else
        delete[] p;
      p = nullptr;
      have = 0;
    }
    ~Kept() { drop(); }
  };
  thread_local Kept buf;
  if (size > buf.have)
  {
    buf.drop();
    const size_t want = std::max(size, size_t{1} << 20);
    char *raw = static_cast<char *>(cxi::pinnedAlloc(want + 4096));
    if (raw != nullptr)
    {
      // The arena's blocks are 16-byte aligned: the data starts at the
      // next page boundary, the block's start is kept for the free.
      buf.pinned = true;
      buf.p = raw;
      buf.have = want;
    }
    else
    {
      buf.pinned = false;
      buf.p = new (std::nothrow) char[size];
      buf.have = buf.p != nullptr ? size : 0;
    }
  }
  if (buf.p == nullptr)
    return nullptr;
  return buf.pinned ? reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(buf.p) + 4095) & ~uintptr_t{4095}) : buf.p;
}

// A read of an open file: the module's per-open record is the open's fh.
// The module moves the bytes into the reply buffer and the request shows
// how many; a read at or beyond the end of the file answers none.
void opRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *fi)
{
  HostMount &m = *mountOf(req);
  NodeUse use(m, ino);
  if (!startNodeRequest(req, use, nullptr))
    return;
  // A read of an open file checks nothing of its caller (the open did):
  // the caller's ids without the groups, which are read from /proc.
  std::vector<uint32_t> cred;
  plainCred(req, cred);
  void *vinfoP = vinfoOf(fi);
  if (vinfoP == nullptr)
  {
    fuse_reply_err(req, EBADF);
    return;
  }
  // The kernel asks at most its max_read at a time; a count the module
  // cannot carry is refused.
  if (size > static_cast<size_t>(INT32_MAX))
  {
    fuse_reply_err(req, EINVAL);
    return;
  }
  char *buf = readBufferOf(size);
  if (buf == nullptr)
  {
    fuse_reply_err(req, ENOMEM);
    return;
  }
  cxiIovec_t iov{buf, size};
  cxiUio_t uio = {};
  uio.uio_iov = &iov;
  uio.uio_iovcnt = 1;
  uio.uio_resid = static_cast<int32_t>(size);
  uio.uio_offset = off;
  RequestScope scope(req);
  int rc = callModule(kSlotRead, [&] {
    return slotOf<kovaReadEntry_t>(kSlotRead)(m.vfsP, nullptr, use.e.nodeP, moduleOpenFlags(fi->flags), &uio, vinfoP,
                                              nullptr, nullptr, cred.data(), 0, 0);
  });
  if (rc != 0)
  {
    fuse_reply_err(req, replyErrno(rc));
    return;
  }
  fuse_reply_buf(req, buf, size - static_cast<size_t>(uio.uio_resid));
}

// A directory is opened with the caller's read permission, checked by
// the module as the kernel's own open of a directory did; a listing needs
// no open record of the module.
void opOpendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
  HostMount &m = *mountOf(req);
  NodeUse use(m, ino);
  std::vector<uint32_t> cred;
  if (!startNodeRequest(req, use, &cred))
    return;
  RequestScope scope(req);
  int rc = callModule(kSlotAccess, [&] {
    return slotOf<kovaAccessEntry_t>(kSlotAccess)(m.vfsP, use.e.nodeP, R_OK, 0, cred.data());
  });
  if (rc != 0)
  {
    fuse_reply_err(req, replyErrno(rc));
    return;
  }
  fi->fh = 0;
  fuse_reply_open(req, fi);
}

// The FUSE reply buffer a listing fills: an entry that does not fit is
// left for the next call.
struct DirFill
{
  fuse_req_t req;
  uint32_t snapKey = 0;  // the directory's snapshot's (OsInodeTable)
  std::vector<char> buf;
  size_t used = 0;
  bool refused = false;  // an entry did not fit
};

int fillDirEntry(void *ctxP, const char *nameP, int nameLen, int64_t offset, uint32_t inodeNum)
{
  auto *f = static_cast<DirFill *>(ctxP);
  if (nameLen <= 0 || static_cast<size_t>(nameLen) > kMaxNameLen)
    return 0;
  char name[kMaxNameLen + 1];
  memcpy(name, nameP, static_cast<size_t>(nameLen));
  name[nameLen] = '\0';
  struct stat st = {};
  // In a snapshot's directory a file's number is the one its stat shows.
  st.st_ino = f->snapKey != 0 && f->snapKey != OsInodeTable::snapKeyOf(kSnapLinkSnapId) && inodeNum < kSnapRootNumbers
                ? OsInodeTable::numberOf(inodeNum, f->snapKey)
                : inodeNum;
  size_t room = f->buf.size() - f->used;
  size_t need = fuse_add_direntry(f->req, nullptr, 0, name, nullptr, 0);
  if (need > room)
  {
    f->refused = true;
    return -1;
  }
  fuse_add_direntry(f->req, f->buf.data() + f->used, room, name, &st, static_cast<off_t>(offset));
  f->used += need;
  return 0;
}

void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *)
{
  HostMount &m = *mountOf(req);
  NodeUse use(m, ino);
  if (!startNodeRequest(req, use, nullptr))
    return;
  RequestScope scope(req);
  DirFill f;
  f.req = req;
  f.snapKey = use.e.snapKey;
  f.buf.resize(size);
  int64_t offset = off;
  int rc = callModule(kSlotReaddir, [&] {
    return slotOf<kovaReaddirEntry_t>(kSlotReaddir)(m.vfsP, use.e.nodeP, &f, fillDirEntry, &offset, 1);
  });
  // Entries already filled go out; the error comes again with the next
  // call.  A buffer too small for even one entry is EINVAL, as getdents
  // answers: an empty answer would end the listing.
  if (rc == 0 && f.used == 0 && f.refused)
    rc = EINVAL;
  if (rc != 0 && f.used == 0)
  {
    fuse_reply_err(req, replyErrno(rc));
    return;
  }
  fuse_reply_buf(req, f.buf.data(), f.used);
}

void opReleasedir(fuse_req_t req, fuse_ino_t, struct fuse_file_info *)
{
  fuse_reply_err(req, 0);
}

void opReadlink(fuse_req_t req, fuse_ino_t ino)
{
  HostMount &m = *mountOf(req);
  NodeUse use(m, ino);
  if (!startNodeRequest(req, use, nullptr))
    return;
  RequestScope scope(req);
  // The longest target a link holds, one byte more to see a longer one
  // (which a disk may hold but no path can name), and the NUL.
  char target[kMaxLinkTargetLen + 2];
  cxiIovec_t iov = {target, sizeof target - 1};
  cxiUio_t uio = {};
  uio.uio_iov = &iov;
  uio.uio_iovcnt = 1;
  uio.uio_resid = static_cast<int32_t>(sizeof target - 1);
  int rc = callModule(kSlotReadlink, [&] {
    return slotOf<kovaReadlinkEntry_t>(kSlotReadlink)(m.vfsP, use.e.nodeP, &uio);
  });
  size_t n = sizeof target - 1 - static_cast<size_t>(uio.uio_resid);
  if (rc == 0 && n > static_cast<size_t>(kMaxLinkTargetLen))
    rc = ENAMETOOLONG;
  if (rc != 0)
  {
    fuse_reply_err(req, replyErrno(rc));
    return;
  }
  target[n] = '\0';
  fuse_reply_readlink(req, target);
}

// The extended-attribute calls run the module's file-control commands on
// the node, for the caller; ENOSYS never goes back (the kernel would stop
// asking for good).  Only a change has the module check the caller's
// access, with the whole credential; a read or a list of names is
// decided by the uid alone, so the supplementary groups, read from /proc
// and most of such a call's cost (`ls -l` reads one attribute of every
// file), are left unread for it.  The kernel fetches a POSIX ACL itself
// for the permission checks of anyone and keeps it for all callers, so
// what a read of one answers must not depend on the caller: ACLs are
// read as the superuser (only an NFSv4 ACL's own read right would have
// told callers apart, and the kernel shows every caller the POSIX ACL it
// keeps).
template <class Fn>
void xattrRequest(fuse_req_t req, fuse_ino_t ino, bool wholeCred, Fn fn)
{
  HostMount &m = *mountOf(req);
  NodeUse use(m, ino);
  std::vector<uint32_t> cred;
  if (!startNodeRequest(req, use, wholeCred ? &cred : nullptr))
    return;
  if (!wholeCred)
    plainCred(req, cred);
  RequestScope scope(req);
  const fusexattr::FattrRunner run = [&](int cmd, void *dataP) {
    int rc = callModule(kSlotFattr, [&] {
      return slotOf<kovaFattrEntry_t>(kSlotFattr)(m.vfsP, use.e.nodeP, nullptr, 0, cmd, dataP, nullptr,
                                                  cred.data());
    });
    return rc == ENOSYS ? EOPNOTSUPP : rc < 0 ? -rc : rc;
  };
  // The POSIX ACL names are the module's ACL slots.
  const uint32_t superUser[3] = {0, 0, 0};
  const fuseacl::AclRunner aclRun = [&](bool put, int flags, void *bufP) {
    const int slot = put ? kSlotPutAcl : kSlotGetAcl;
    int rc = callModule(slot, [&] {
      return put ? slotOf<kovaPutAclEntry_t>(slot)(m.vfsP, use.e.nodeP, flags, bufP, cred.data())
                 : slotOf<kovaGetAclEntry_t>(slot)(m.vfsP, use.e.nodeP, flags, bufP, superUser);
    });
    return rc == ENOSYS ? EOPNOTSUPP : rc < 0 ? -rc : rc;
  };
  fn(run, aclRun, fuse_req_ctx(req)->uid == 0);
}

void opGetxattr(fuse_req_t req, fuse_ino_t ino, const char *name, size_t size)
{
  VfsCallStat stat(kVfsStatGetxattr);
  xattrRequest(req, ino, false,
               [&](const fusexattr::FattrRunner &run, const fuseacl::AclRunner &aclRun, bool superUser) {
    std::string value;
    size_t len = 0;
    const int aclType = fuseacl::aclTypeOfName(name);
    const int rc = aclType != 0 ? fuseacl::get(aclRun, aclType, size, &value, &len)
                                : fusexattr::get(run, name, superUser, size, &value, &len);
    if (rc != 0)
      fuse_reply_err(req, replyErrno(rc));
    else if (size == 0)
      fuse_reply_xattr(req, len);
    else
      fuse_reply_buf(req, value.data(), value.size());
  });
}

void opSetxattr(fuse_req_t req, fuse_ino_t ino, const char *name, const char *value, size_t size, int flags)
{
  xattrRequest(req, ino, true,
               [&](const fusexattr::FattrRunner &run, const fuseacl::AclRunner &aclRun, bool superUser) {
    const int aclType = fuseacl::aclTypeOfName(name);
    const int rc = aclType != 0 ? fuseacl::set(aclRun, aclType, value, size)
                                : fusexattr::set(run, name, superUser, value, size, flags);
    fuse_reply_err(req, rc != 0 ? replyErrno(rc) : 0);
  });
}

void opListxattr(fuse_req_t req, fuse_ino_t ino, size_t size)
{
  VfsCallStat stat(kVfsStatListxattr);
  xattrRequest(req, ino, false,
               [&](const fusexattr::FattrRunner &run, const fuseacl::AclRunner &aclRun, bool superUser) {
    // The ACLs the file has are listed first, then its attributes.
    std::string names, plain;
    size_t len = 0;
    int rc = fuseacl::names(aclRun, &names);
    if (rc == 0)
      rc = fusexattr::list(run, superUser, SIZE_MAX, &plain, &len);
    names += plain;
    len = names.size();
    if (rc == 0 && size != 0 && len > size)
      rc = ERANGE;
    if (rc != 0)
      fuse_reply_err(req, replyErrno(rc));
    else if (size == 0)
      fuse_reply_xattr(req, len);
    else
      fuse_reply_buf(req, names.data(), names.size());
  });
}

void opRemovexattr(fuse_req_t req, fuse_ino_t ino, const char *name)
{
  xattrRequest(req, ino, true,
               [&](const fusexattr::FattrRunner &run, const fuseacl::AclRunner &aclRun, bool superUser) {
    const int aclType = fuseacl::aclTypeOfName(name);
    const int rc = aclType != 0 ? fuseacl::remove(aclRun, aclType) : fusexattr::remove(run, name, superUser);
    fuse_reply_err(req, rc != 0 ? replyErrno(rc) : 0);
  });
}

void opDestroy(void *userdata)
{
  finishMount(*static_cast<HostMount *>(userdata));
}

const struct fuse_lowlevel_ops kOps = [] {
  struct fuse_lowlevel_ops o = {};
  o.destroy = opDestroy;
  o.forget = opForget;
  o.access = opAccess;
  o.getattr = opGetattr;
  o.setattr = opSetattr;
  o.fallocate = opFallocate;
  o.ioctl = opIoctl;
  o.lookup = opLookup;
  o.mkdir = opMkdir;
  o.mknod = opMknod;
  o.symlink = opSymlink;
  o.unlink = opUnlink;
  o.rmdir = opRmdir;
  o.link = opLink;
  o.rename = opRename;
  o.init = opInit;
  o.open = opOpen;
  o.create = opCreate;
  o.read = opRead;
  o.write = opWrite;
  o.fsync = opFsync;
  o.fsyncdir = opFsyncdir;
  o.release = opRelease;
  o.flush = opFlush;
  o.getlk = opGetlk;
  o.setlk = opSetlk;
  o.flock = opFlock;
  o.opendir = opOpendir;
  o.readdir = opReaddir;
  o.releasedir = opReleasedir;
  o.readlink = opReadlink;
  o.statfs = opStatfs;
  o.getxattr = opGetxattr;
  o.setxattr = opSetxattr;
  o.listxattr = opListxattr;
  o.removexattr = opRemovexattr;
  return o;
}();
#ifdef KOVA_TEST_HOOKS
// Test builds: a mount with the word "noxattrops" is served without the
// extended-attribute operations (the kernel then answers them itself),
// the floor a benchmark measures the attribute path against.
const struct fuse_lowlevel_ops kOpsNoXattr = [] {
  struct fuse_lowlevel_ops o = kOps;
  o.getxattr = nullptr;
  o.setxattr = nullptr;
  o.listxattr = nullptr;
  o.removexattr = nullptr;
  return o;
}();

// Takes the word out of the options: whether it was there.
bool takeWord(std::string *optsP, const std::string &w)
{
  std::istringstream in(*optsP);
  std::string kept;
  bool found = false;
  for (std::string t; std::getline(in, t, ',');)
  {
    if (t == w)
      found = true;
    else
      kept += (kept.empty() ? "" : ",") + t;
  }
  *optsP = kept;
  return found;
}
#endif


// True while the kernel still has the session's connection.
bool kernelConnected(struct fuse_session *se)
{
  struct pollfd p = {fuse_session_fd(se), 0, 0};
  return !(poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLNVAL)) != 0);
}

// Ends the kernel's connection of a session nobody serves any more: every
// request it keeps waiting ends, and with it whatever waits for the
// directory lock such a request holds (the notifier's write among them).
// Our own mount at the directory is detached by a forced unmount, whose
// first step aborts the connection; one detached already is reached
// through the FUSE control file system where that is mounted.
void abortKernelSession(HostMount &m)
{
  int top = topMountId(m.dir);
  if (top >= 0 && top == m.kernelMountId)
  {
    if (umount2(m.dir.c_str(), MNT_FORCE | MNT_DETACH) != 0)
      hostLog("mount %d: forced detach of %s: %s", m.id, m.dir.c_str(), strerror(errno));
    return;
  }
  if (m.kernelConn < 0)
    return;
  const std::string abortFile = "/sys/fs/fuse/connections/" + std::to_string(m.kernelConn) + "/abort";
  int fd = open(abortFile.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || write(fd, "1", 1) != 1)
    hostLog("mount %d: cannot abort the kernel's connection %d: %s", m.id, m.kernelConn, strerror(errno));
  if (fd >= 0)
    close(fd);
}

void endMount(const std::shared_ptr<HostMount> &m)
{
  struct fuse_session *se;
  {
    // The notifier finds no session from here on.
    std::lock_guard<std::mutex> g(m->lock);
    se = m->se;
    m->se = nullptr;
  }
  // The workers normally leave once the kernel's connection has gone,
  // which ends every request and with it any send waiting for one.  When
  // they left with the connection still there (one gave up on an error),
  // its requests would never be answered and a send waiting for a
  // directory one of them holds would wait for good: the connection is
  // ended first.
  if (se != nullptr && kernelConnected(se))
    abortKernelSession(*m);
  {
    // A send begun has ended once the send lock is had.
    std::lock_guard<std::mutex> s(m->sendLock);
  }
  {
    std::unique_lock<std::mutex> g(m->lock);
    m->directSendsDone.wait(g, [&] { return m->directSends == 0; });
  }
  if (se != nullptr)
  {
    fuse_session_unmount(se);
    // Runs the destroy entry when the kernel's init came.
    fuse_session_destroy(se);
  }
  finishMount(*m);
  {
    std::lock_guard<std::mutex> g(m->lock);
    m->state = MountState::ended;
  }
  endNotifier(*m);
  std::lock_guard<std::mutex> g(mountsLock);
  mounts.erase(m->id);
  mountsGone.notify_all();
  hostLog("mount %d (%s) ended", m->id, m->dir.c_str());
}

struct WorkerStart
{
  std::shared_ptr<HostMount> m;
};

void *workerMain(void *p);

// A worker's receive buffer, in the pinned arena: the data of a write
// follows the 80 bytes of the request and write headers, and the buffer
// starts that far before a page boundary, so that the data lies
// page-aligned where the module's direct transfers can take it to the
// disks as it is.  Null (libfuse's own buffer) when the arena is full.
class ReceiveBuffer
{
 public:
  static constexpr size_t kHeaders = sizeof(struct fuse_in_header) + sizeof(struct fuse_write_in);
  static_assert(kHeaders == 80);
  // libfuse reads a request of up to 256 pages of data and one page of
  // headers.
  static constexpr size_t kBytes = (256 + 1) * 4096 + 4096;

  ReceiveBuffer() : base_(static_cast<char *>(cxi::pinnedAlloc(kBytes + 4096)))
  {
    if (base_ != nullptr)
    {
      const uintptr_t data = (reinterpret_cast<uintptr_t>(base_) + kHeaders + 4095) & ~uintptr_t{4095};
      mem_ = reinterpret_cast<char *>(data - kHeaders);
    }
  }
  ~ReceiveBuffer() { cxi::pinnedFree(base_); }
  ReceiveBuffer(const ReceiveBuffer &) = delete;
  ReceiveBuffer &operator=(const ReceiveBuffer &) = delete;
  void *mem() const { return mem_; }

 private:
  char *base_;
  char *mem_ = nullptr;
};

bool startWorker(const std::shared_ptr<HostMount> &m)
{
  auto *ws = new WorkerStart{m};
  if (startLowThread(workerMain, ws))
    return true;
  delete ws;
  return false;
}

void *workerMain(void *p)
{
  std::unique_ptr<WorkerStart> ws(static_cast<WorkerStart *>(p));
  std::shared_ptr<HostMount> m = ws->m;
  RequestScope::workerTid = allocThreadId();
  struct fuse_buf buf = {};
  ReceiveBuffer recv;
  buf.mem = recv.mem();
  bool retired = false;
  for (;;)
  {
    int r = fuse_session_receive_buf(m->se, &buf);
    if (r == -EINTR)
      continue;
    // 0: the file system was unmounted (or the session ended).
    if (r <= 0 || fuse_session_exited(m->se))
      break;
    bool spare;
    {
      std::lock_guard<std::mutex> g(m->workersLock);
      spare = m->workerCount.took();
    }
    // This worker is counted still, so the count cannot reach 0 here.
    if (spare && !startWorker(m))
    {
      std::lock_guard<std::mutex> g(m->workersLock);
      m->workerCount.gone();
    }
    servedWriteFlags = writeFlagsOf(buf);
    fuse_session_process_buf(m->se, &buf);
    servedWriteFlags = 0;
    {
      std::lock_guard<std::mutex> g(m->workersLock);
      // Uncounted at once when it ends, so that those finishing beside it
      // count it gone and the kept ones stay.
      retired = m->workerCount.finished();
    }
    if (retired || fuse_session_exited(m->se))
      break;
  }
  if (buf.mem != recv.mem())
    free(buf.mem);
  freeThreadId(RequestScope::workerTid);
  bool last = false;
  if (!retired)
  {
    std::lock_guard<std::mutex> g(m->workersLock);
    last = m->workerCount.left();
  }
  if (last)
  {
    KernelContextScope kctx;
    endMount(m);
  }
  return nullptr;
}

bool validWord(const std::string &s, size_t max)
{
  if (s.empty() || s.size() > max)
    return false;
  for (unsigned char c : s)
    if (c <= ' ' || c == ',' || c == 0x7f)
      return false;
  return true;
}

bool hasWord(const std::string &opts, const std::string &w)
{
  std::istringstream in(opts);
  for (std::string t; std::getline(in, t, ',');)
    if (t == w)
      return true;
  return false;
}

// Whether an item "name=..." is among the options.
bool hasItem(const std::string &opts, const std::string &name)
{
  std::istringstream in(opts);
  for (std::string t; std::getline(in, t, ',');)
    if (t.compare(0, name.size() + 1, name + "=") == 0)
      return true;
  return false;
}

}  // namespace

void vfsSetMountHelper(const std::string &path)
{
  mountHelperSetPath(path);
}

namespace {

// How long a mount waits for the end of an unmounted mount of its
// directory: the daemon's unmount syncs what the file system still holds.
const std::chrono::seconds kUnmountEndWait(60);

enum class DirHold
{
  none,
  mounted,  // a mount being made or served
  ending,   // served no more: the kernel's connection has ended, our end follows
};

// What holds dir among the mounts (mountsLock held).
DirHold holdAtDir(const std::string &dir)
{
  DirHold held = DirHold::none;
  for (auto &[id, o] : mounts)
  {
    std::lock_guard<std::mutex> og(o->lock);
    if (o->dir != dir || (o->state != MountState::mounting && o->state != MountState::serving))
      continue;
    // The session is destroyed only after it leaves the record (lock held).
    if (o->state == MountState::serving && (o->se == nullptr || !kernelConnected(o->se)))
      held = held == DirHold::none ? DirHold::ending : held;
    else
      held = DirHold::mounted;
  }
  return held;
}

// The mount on the calling thread, which runs module code: a thread on a
// low stack.
int mountHere(const std::string &dev, const std::string &dir, const std::string &optsIn, std::string &msg,
              std::string &helperText)
{
  std::string opts = optsIn == "-" ? "" : optsIn;
  bool optsOk = true;
  for (unsigned char c : opts)
    optsOk = optsOk && c > ' ' && c != 0x7f;
  // The module keeps the mount point, not the device: a daemon started
  // after this one died finds the device of the mount it remounts in the
  // options' "dev" item.
#ifdef KOVA_TEST_HOOKS
  const bool noXattrOps = takeWord(&opts, "noxattrops");
#else
  const bool noXattrOps = false;
#endif
  if (optsOk && validWord(dev, kMaxDevName) && !hasItem(opts, "dev"))
    opts += (opts.empty() ? "dev=" : ",dev=") + dev;
  if (!validWord(dev, kMaxDevName) || dir.empty() || dir[0] != '/' ||
      !validWord(dir, kMaxMountPoint) || !optsOk || opts.size() > kMaxOptions)
  {
    msg = "bad device, mount point or options";
    return EINVAL;
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
  {
    msg = dir + " is not a directory";
    return ENOTDIR;
  }
  if (!moduleManager().loaded())
  {
    msg = "no module loaded";
    return ENXIO;
  }
  auto m = std::make_shared<HostMount>();
  m->dev = dev;
  m->dir = dir;
  m->opts = opts;
  m->readOnly = hasWord(opts, "ro");
  {
    std::unique_lock<std::mutex> g(mountsLock);
    // An unmount ends the kernel's connection before it returns; our end
    // of the mount (the module's unmount, the daemon's) follows on the
    // session's last worker.  A mount right after it waits for that end
    // instead of finding the directory still mounted.
    const auto until = std::chrono::steady_clock::now() + kUnmountEndWait;
    DirHold held = holdAtDir(dir);
    if (held == DirHold::ending &&
        mountsGone.wait_until(g, until, [&] { return (held = holdAtDir(dir)) != DirHold::ending; }))
      held = holdAtDir(dir);
    if (held != DirHold::none)
    {
      msg = dir + (held == DirHold::ending ? " is still being unmounted" : " is already mounted");
      return EBUSY;
    }
    m->id = nextMountId++;
    mounts[m->id] = m;
  }
  auto forget = [&] {
    endNotifier(*m);
    std::lock_guard<std::mutex> g(mountsLock);
    mounts.erase(m->id);
    mountsGone.notify_all();
  };
  MountHelper helper;
  if (!mountHelperStart(dev, helper, msg))
  {
    forget();
    return ENOENT;
  }
  // The module's mount: the daemon mounts the file system and tells the
  // mount's identity (cxiSetMountInfo) before the slot returns.
  void *vfsP = nullptr, *rootP = nullptr;
  int rootIno = -1;
  int rc;
  {
    KernelContextScope kctx;
    rc = callModule(kSlotMount, [&] {
      return slotOf<kovaMountEntry_t>(kSlotMount)(m.get(), static_cast<int>(sysconf(_SC_PAGESIZE)),
                                                  dev.c_str(), dir.c_str(), opts.c_str(), &vfsP, &rootP,
                                                  &rootIno, nullptr, helper.pid, -1, m->readOnly ? 1 : 0, 0);
    });
  }
  if (rc != 0)
  {
    // What the daemon's mount printed on the helper's terminal says why.
    helperText = mountHelperFinish(helper);
    forget();
    msg = "the module's mount answered " + std::to_string(rc);
    return replyErrno(rc);
  }
  mountHelperRelease(helper);
  {
    std::lock_guard<std::mutex> g(m->lock);
    m->vfsP = vfsP;
    if (m->rootNodeP == nullptr)
      m->rootNodeP = rootP;
  }
  // From here a failure undoes the module's mount.
  auto undo = [&](int err, const std::string &why) {
    msg = why;
    finishMount(*m);
    forget();
    return err;
  };
  if (vfsP == nullptr || m->rootNodeP == nullptr || rootIno <= 0 ||
      !m->inodes.setRoot(static_cast<uint32_t>(rootIno), 0, m->rootNodeP))
    return undo(EIO, "the module's mount gave no root");
  // The kernel opens FIFOs and connects UNIX sockets without a request:
  // only its own check from the mode, owner and group the layer reports
  // can refuse them, so it checks every access (default_permissions).
  // The module's checks stay where a request comes (opens, creates, name
  // changes, setattr): an access needs both to allow it.  The kernel's
  // check reads the file's POSIX ACL through the ACL attributes (opInit).
  std::string fsopts =
    "allow_other,default_permissions,subtype=brix,fsname=" + dev + (m->readOnly ? ",ro" : "");
  char *argv[] = {const_cast<char *>("cxihost"), const_cast<char *>("-o"), fsopts.data(), nullptr};
  struct fuse_args args = FUSE_ARGS_INIT(3, argv);
#ifdef KOVA_TEST_HOOKS
  const struct fuse_lowlevel_ops *opsP = noXattrOps ? &kOpsNoXattr : &kOps;
#else
  const struct fuse_lowlevel_ops *opsP = &kOps;
  (void)noXattrOps;
#endif
  struct fuse_session *se = fuse_session_new(&args, opsP, sizeof(kOps), m.get());
  if (se == nullptr)
    return undo(EIO, "cannot make the FUSE session");
  if (fuse_session_mount(se, dir.c_str()) != 0)
  {
    fuse_session_destroy(se);
    return undo(EIO, "cannot mount the FUSE file system on " + dir);
  }
  // The session's reads and writes are its own from the init on (see
  // kSessionIo); the device stays the one the mount opened.
  if (fuse_session_custom_io(se, &kSessionIo, fuse_session_fd(se)) != 0)
  {
    fuse_session_unmount(se);
    fuse_session_destroy(se);
    return undo(EIO, "cannot take the FUSE session's I/O on " + dir);
  }
  {
    std::lock_guard<std::mutex> g(m->lock);
    m->se = se;
    m->kernelMountId = topMountId(dir, nullptr, &m->kernelConn);
    m->state = MountState::serving;
  }
  {
    std::lock_guard<std::mutex> g(m->workersLock);
    m->workerCount.starting(FuseWorkerCount::kBase);
  }
  int started = 0;
  for (int i = 0; i < FuseWorkerCount::kBase; i++)
    started += startWorker(m) ? 1 : 0;
  if (started < FuseWorkerCount::kBase)
  {
    bool none;
    {
      std::lock_guard<std::mutex> g(m->workersLock);
      for (int i = started; i < FuseWorkerCount::kBase; i++)
        m->workerCount.gone();
      none = started == 0;
    }
    // Fewer workers serve as well; without any, the mount is undone.
    if (none)
    {
      endMount(m);
      msg = "no thread for the FUSE session";
      return EAGAIN;
    }
  }
  startSyncThread();
  msg = "mount " + std::to_string(m->id) + " " + dev + " on " + dir;
  hostLog("%s", msg.c_str());
  return 0;
}

struct MountRun
{
  std::string dev, dir, opts, msg, helperText;
  int rc = EAGAIN;
  std::mutex lock;
  std::condition_variable cv;
  bool done = false;
};

void *mountMain(void *p)
{
  auto run = *static_cast<std::shared_ptr<MountRun> *>(p);
  delete static_cast<std::shared_ptr<MountRun> *>(p);
  std::string msg, helperText;
  int rc = mountHere(run->dev, run->dir, run->opts, msg, helperText);
  std::lock_guard<std::mutex> g(run->lock);
  run->rc = rc;
  run->msg = msg;
  run->helperText = helperText;
  run->done = true;
  run->cv.notify_all();
  return nullptr;
}

}  // namespace

int vfsMount(const std::string &dev, const std::string &dir, const std::string &opts, std::string &msg,
             std::string &helperText)
{
  // The admin threads have ordinary stacks; module code needs a low one
  // (its lock owners are stack addresses below 4 GB).
  auto run = std::make_shared<MountRun>();
  run->dev = dev;
  run->dir = dir;
  run->opts = opts;
  auto *arg = new std::shared_ptr<MountRun>(run);
  if (!startLowThread(mountMain, arg))
  {
    delete arg;
    msg = "no kernel thread";
    return EAGAIN;
  }
  std::unique_lock<std::mutex> g(run->lock);
  run->cv.wait(g, [&] { return run->done; });
  msg = run->msg;
  helperText = run->helperText;
  return run->rc;
}

std::string vfsMounts()
{
  std::lock_guard<std::mutex> g(mountsLock);
  std::ostringstream o;
  for (auto &[id, m] : mounts)
  {
    int locks = 0, waiting = 0;
    recordLockCounts(m.get(), &locks, &waiting);
    std::lock_guard<std::mutex> mg(m->lock);
    o << "id " << id << " dev " << m->dev << " dir " << m->dir << " state " << stateName(m->state)
      << " expiry " << (m->expiresNames ? 1 : 0) << " locks " << locks << " waiting " << waiting << " nodes "
      << m->inodes.size() << "\n";
  }
  return o.str();
}

int vfsMountCount()
{
  std::lock_guard<std::mutex> g(mountsLock);
  return static_cast<int>(mounts.size());
}

bool vfsQueueInvalidate(void *osFileSysP, uint32_t extIno)
{
  std::shared_ptr<HostMount> m = findMount(osFileSysP);
  if (m == nullptr)
    return false;
  return queueNotify({m, m->inodes.nodeIdOf(extIno), nullptr, false, false, {}});
}

namespace {

// The mount id of one of this process's descriptors, from its fdinfo; -1
// when it cannot be read.
int mountIdOfFd(int fd)
{
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, 7, "mnt_id:") == 0)
      return atoi(line.c_str() + 7);
  return -1;
}

// A descriptor of a caller's, duplicated into this process; -1 with errno.
int callerFd(pid_t pid, int fd)
{
  int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidFd < 0)
    return -1;
  int mine = static_cast<int>(syscall(SYS_pidfd_getfd, pidFd, fd, 0));
  const int saved = errno;
  close(pidFd);
  errno = saved;
  return mine;
}

}  // namespace

int vfsFileControl(int fd, int cmd, uint64_t dataAddr, uint64_t resultAddr)
{
  Context *c = current();
  if (c == nullptr || c->kernel)
    return EINVAL;
  const int mine = callerFd(c->pid, fd);
  if (mine < 0)
    return EBADF;
  std::vector<std::shared_ptr<HostMount>> list;
  {
    std::lock_guard<std::mutex> g(mountsLock);
    for (auto &[id, hm] : mounts)
      list.push_back(hm);
  }
  std::shared_ptr<HostMount> m;
  const int mountId = mountIdOfFd(mine);
  for (auto &hm : list)
  {
    std::lock_guard<std::mutex> g(hm->lock);
    if (mountId >= 0 && hm->kernelMountId == mountId && hm->kernelReachable())
      m = hm;
  }
  // Only an open of a file of this system's mounts is resolved.
  OpenQuery q{};
  int rc = m == nullptr ? EINVAL : ioctl(mine, kOpenQueryIoctl, &q) == 0 ? 0 : errno == ENOTTY ? EINVAL : errno;
  // The copy keeps the open, and with it the per-open record, alive
  // until the module is done, whatever the caller closes meanwhile.
  const int hostFlags = rc != 0 ? -1 : q.fh != 0 ? m->openFlagsOf(q.fh) : fcntl(mine, F_GETFL);
  std::vector<uint32_t> cred;
  if (rc == 0 && hostFlags == -1)
    rc = EBADF;
  if (rc == 0 && !cxi::processCred(c->pid, c->uid, c->gid, cred))
    rc = EIO;
  if (rc == 0)
  {
    NodeUse use(*m, q.nodeId);
    void *vinfoP = reinterpret_cast<void *>(static_cast<uintptr_t>(q.fh));
    // A directory's open here keeps no per-open record of the module (its
    // listings need none); the command gets one made for this call.
    struct stat st = {};
    const bool dirOpen = use.ok && q.fh == 0 && fstat(mine, &st) == 0 && S_ISDIR(st.st_mode);
    if (dirOpen)
      rc = callModule(kSlotOpen, [&] {
        return slotOf<kovaOpenEntry_t>(kSlotOpen)(m->vfsP, use.e.nodeP, moduleOpenFlags(O_RDONLY), 0, 0, &vinfoP,
                                                  cred.data());
      });
    if (rc == 0)
      rc = !use.ok ? ESTALE : callModule(kSlotFattr, [&] {
        return slotOf<kovaFattrEntry_t>(kSlotFattr)(m->vfsP, use.e.nodeP, vinfoP, moduleOpenFlags(hostFlags), cmd,
                                                    reinterpret_cast<void *>(static_cast<uintptr_t>(dataAddr)),
                                                    reinterpret_cast<int *>(static_cast<uintptr_t>(resultAddr)),
                                                    cred.data());
      });
    if (dirOpen && vinfoP != nullptr)
      (void)closeRecord(*m, use.e.nodeP, moduleOpenFlags(O_RDONLY), vinfoP);
  }
  close(mine);
  return rc;
}

std::string vfsNotifierStatus()
{
  std::lock_guard<std::mutex> g(notifyLock);
  return "queued " + std::to_string(notifyQueued) + " sent " + std::to_string(notifySent) + " failed " +
         std::to_string(notifyFailed) + " entries " + std::to_string(notifyEntries) + " sending " +
         std::to_string(notifySending) + " waited " + std::to_string(deliveryWaits) + " aside " +
         std::to_string(deliveryAside) + " late " + std::to_string(deliveryLate);
}

void vfsSyncPass()
{
  std::vector<std::shared_ptr<HostMount>> list = mountsNow();
  KernelContextScope kctx;
  onSyncThread = true;
  for (auto &m : list)
  {
    void *vfsP;
    {
      std::lock_guard<std::mutex> g(m->lock);
      if (m->state != MountState::serving || m->moduleUnmounted)
        continue;
      vfsP = m->vfsP;
    }
    callModule(kSlotSyncfs, [&] { return slotOf<kovaSyncfsEntry_t>(kSlotSyncfs)(vfsP); });
  }
  onSyncThread = false;
}

}  // namespace cxi

using cxi::HostMount;

extern "C" int cxiSetMountInfo(void *osFileSysP, uint32_t devLow, uint32_t devHigh, int mountWord,
                               void *rootOSNodeP, void *rootNodeP, void *prevRootNodeP, int *dropRootRefP)
{
  std::shared_ptr<HostMount> m = cxi::findMount(osFileSysP);
  if (dropRootRefP != nullptr)
    *dropRootRefP = 0;
  if (m == nullptr || rootNodeP == nullptr)
    return EINVAL;
  void *old = nullptr;
  {
    std::lock_guard<std::mutex> g(m->lock);
    if (m->state == cxi::MountState::ended || m->state == cxi::MountState::detached)
      return ESTALE;
    m->devWords[0] = devLow;
    m->devWords[1] = devHigh;
    (void)mountWord;
    (void)prevRootNodeP;
    if (m->rootNodeP == rootNodeP)
    {
      // The layer holds the root already: the new reference is extra.
      if (dropRootRefP != nullptr)
        *dropRootRefP = 1;
      return 0;
    }
    old = m->rootNodeP;
    m->rootNodeP = rootNodeP;
    m->rootOSNodeP = rootOSNodeP;
  }
  // A remount after a daemon restart brought a new root: the table points
  // to it and the old one is released off this call.
  if (old != nullptr)
  {
    m->inodes.setRootNode(rootNodeP);
    cxi::queueNotify({m, 0, old, false, false, {}});
  }
  return 0;
}

extern "C" int setSMBOpenLockControl(void *datum, void *vinfoP, int type, int shareBits)
{
  // Called from within the module's reservation, which holds the module in
  // place already: the slot is called directly.
  using Control = int (*)(int, int, int, void *, void *);
  if (datum == nullptr || kova_ops[cxi::kSlotSMBOpenLockControl] == nullptr)
    return ENXIO;
  return cxi::slotOf<Control>(cxi::kSlotSMBOpenLockControl)(type, shareBits, 0, vinfoP, datum);
}

extern "C" void *cxiGetPrivVfsP(void *osFileSysP)
{
  std::shared_ptr<HostMount> m = cxi::findMount(osFileSysP);
  if (m == nullptr)
    return nullptr;
  std::lock_guard<std::mutex> g(m->lock);
  return m->vfsP;
}

extern "C" int cxiUnmount(void *osFileSysP, int word, int force)
{
  std::shared_ptr<HostMount> m = cxi::findMount(osFileSysP);
  if (m == nullptr)
    return EINVAL;
  (void)word;
  {
    std::lock_guard<std::mutex> g(m->lock);
    if (m->state != cxi::MountState::serving)
      return m->state == cxi::MountState::mounting ? EBUSY : 0;
  }
  // Called from module code: the slot runs directly, the module is held.
  // No lock is held across it: the daemon's unmount may call the layer.
  void *vfsP;
  bool done;
  {
    std::lock_guard<std::mutex> g(m->lock);
    vfsP = m->vfsP;
    done = m->moduleUnmounted;
  }
  // A forced unmount first has the kernel drop what it caches of every
  // node, so that nothing it kept answers for the file system any more.
  if (!done && force && kova_ops[cxi::kSlotUncache] != nullptr)
  {
    int urc = cxi::slotOf<kovaUncacheEntry_t>(cxi::kSlotUncache)(vfsP);
    if (urc != 0)
      cxi::hostLog("mount %d: the module's uncache answered %d", m->id, urc);
  }
  // The nodes the kernel holds go first, as an OS releases its inodes
  // before the file system's unmount: a removed file's node kept past it
  // would hold the daemon's close of the file system busy.  The kernel
  // may still hold them: the session serves what stays open until its
  // last close, and a request on a node let go here answers ESTALE.  They
  // go through the release, not the inode delete: the daemon is the
  // caller here, and its close of the file system destroys a removed
  // file whose kernel reference has gone.
  if (!done)
    for (const cxi::OsInodeTable::Gone &g : m->inodes.drainAllButRoot())
      cxi::releNode(*m, g.nodeP, nullptr, true);
  int rc = 0;
  if (!done)
    rc = kova_ops[cxi::kSlotUnmount] != nullptr
             ? cxi::slotOf<kovaUnmountEntry_t>(cxi::kSlotUnmount)(vfsP, force ? 1 : 0)
             : ENXIO;
  if (rc != 0)
    return rc;
  {
    std::lock_guard<std::mutex> g(m->lock);
    m->moduleUnmounted = true;
    if (m->state != cxi::MountState::serving)
      return 0;
    m->state = cxi::MountState::detached;
  }
  // Only our own mount leaves the name space, never one made later on the
  // same directory.
  int top = cxi::topMountId(m->dir);
  if (top >= 0 && top == m->kernelMountId && umount2(m->dir.c_str(), MNT_DETACH) != 0)
    cxi::hostLog("mount %d: detaching %s: %s", m->id, m->dir.c_str(), strerror(errno));
  return 0;
}

namespace cxi {
namespace {

// The mount whose table holds a node (under FUSE a node's OS node is the
// module's node) and the node's id there; null when no mount holds it.
std::shared_ptr<HostMount> mountOfNode(void *osNodeP, uint64_t *nodeIdP)
{
  for (auto &m : mountsNow())
    if ((*nodeIdP = m->inodes.nodeIdOfNode(osNodeP)) != 0)
      return m;
  return nullptr;
}

// The module's reference on a node the kernel holds: its mount, and the
// node's references in *refsP; null when no mount's kernel holds it.
std::shared_ptr<HostMount> holdNode(void *osNodeP, uint64_t *refsP)
{
  for (auto &m : mountsNow())
    if (m->inodes.hold(osNodeP, refsP))
      return m;
  return nullptr;
}

// The module gives a reference back.  Its last one of a node the kernel
// forgot lets the node go from the notifier: the caller is module code,
// maybe a daemon thread the daemon's handling of the node would wait on.
void putNode(void *osNodeP)
{
  for (auto &m : mountsNow())
  {
    void *nodeP = nullptr;
    bool unlinked = false;
    if (m->inodes.unhold(osNodeP, &nodeP, &unlinked))
    {
      if (!queueNotify({m, 0, nodeP, true, unlinked, {}}))
        hostLog("mount %d: a node the module let go stays (no notifier)", m->id);
      return;
    }
  }
}

// The kernel told, from the notifier, to drop what it cached of a node:
// 0, EAGAIN when the notifier cannot run, ENOENT when no mount holds the
// node.  gone: the node was destroyed, so are its names.
int invalidateNode(void *osNodeP, bool gone)
{
  uint64_t nodeId = 0;
  std::shared_ptr<HostMount> m = mountOfNode(osNodeP, &nodeId);
  if (m == nullptr)
    return ENOENT;
  m->sharedDirs.changed(nodeId);
  namesGone(*m, nodeId, gone);
  const bool queued = cxi::queueNotify({m, nodeId, nullptr, false, false, {}});
  awaitDelivery(*m);
  return queued ? 0 : EAGAIN;
}

// The module dropped what it caches of a node's attributes or of who may
// use it: the kernel forgets its own before the caller goes on, and,
// since a directory may now be closed to callers it would let through
// on the names it keeps, those names.
void attributesDropped(void *osNodeP)
{
  uint64_t nodeId = 0;
  std::shared_ptr<HostMount> m = mountOfNode(osNodeP, &nodeId);
  if (m == nullptr)
    return;
  m->drops.fetch_add(1, std::memory_order_acq_rel);
  m->sharedDirs.changed(nodeId);
  (void)sendAttrInvalidation(*m, nodeId);
  searchChanged(*m, nodeId);
  awaitDelivery(*m);
}

}  // namespace
}  // namespace cxi

extern "C" int cxiUpdateInode(void *osNodeP, const cxiVattr_t *vaP, uint32_t mask)
{
  uint64_t nodeId = 0;
  std::shared_ptr<cxi::HostMount> m = cxi::mountOfNode(osNodeP, &nodeId);
  if (m == nullptr)
    return ENOENT;
  // A file whose last name went lets its node go through the inode delete.
  if (vaP != nullptr && (mask & CXI_UPDATE_NLINK) != 0)
    m->inodes.setLinkCount(osNodeP, vaP->va_nlink);
  m->sharedDirs.changed(nodeId);
  // From outside a request (the daemon's refresh) the change is another's:
  // the kernel forgets the attributes before the caller goes on.  A
  // request's own changes the kernel learns from its answer; the queued
  // notification follows for the rest.
  if (!cxi::RequestScope::serving())
  {
    m->drops.fetch_add(1, std::memory_order_acq_rel);
    (void)cxi::sendAttrInvalidation(*m, nodeId);
  }
  const bool queued = cxi::queueNotify({m, nodeId, nullptr, false, false, {}});
  cxi::awaitDelivery(*m);
  return queued ? 0 : EAGAIN;
}

extern "C" int cxiRefOSNode(void *osNodeP)
{
  uint64_t refs = 0;
  std::shared_ptr<cxi::HostMount> m = cxi::holdNode(osNodeP, &refs);
  if (m == nullptr)
    return 0;
  return refs > INT32_MAX ? INT32_MAX : static_cast<int>(refs);
}

extern "C" int cxiRefOsNode(void *nodeP, void *osNodeP, int count, int)
{
  // Only a count of 1 is asked for; the layer never makes a caller wait.
  if (count != 1)
    return 0;
  uint64_t refs = 0;
  return cxi::holdNode(osNodeP != nullptr ? osNodeP : nodeP, &refs) != nullptr ? 1 : 0;
}

extern "C" void cxiPutOSNode(void *osNodeP)
{
  cxi::putNode(osNodeP);
}

// The kernel's cached permissions are its cached attributes (mode,
// owner, group).
extern "C" void cxiInvalidatePerm(void *osNodeP)
{
  cxi::attributesDropped(osNodeP);
}

extern "C" void cxiInvalidateAttr(void *osNodeP)
{
  cxi::attributesDropped(osNodeP);
}

extern "C" int cxiInvalidateDCacheEntry(void *osNodeP)
{
  (void)cxi::invalidateNode(osNodeP, false);
  return 0;
}

// The names the kernel keeps as missing in a directory are forgotten.
extern "C" int cxiInvalidateNegDCacheEntry(void *osNodeP)
{
  uint64_t nodeId = 0;
  if (std::shared_ptr<cxi::HostMount> m = cxi::mountOfNode(osNodeP, &nodeId))
  {
    cxi::searchChanged(*m, nodeId);
    cxi::awaitDelivery(*m);
  }
  return 0;
}

extern "C" int cxiPruneDCacheEntry(void *osNodeP)
{
  return cxiInvalidateDCacheEntry(osNodeP);
}

extern "C" void cxiDestroyOSNode(void *osNodeP)
{
  (void)cxi::invalidateNode(osNodeP, true);
}

namespace cxi {
namespace {

// A node's side of the module's NFS open cache: the entry the module set,
// and whether the entry's hold on the node was taken (a node no mount's
// kernel holds gets none).
struct NfsSide
{
  void *entryP = nullptr;
  bool held = false;
};
std::mutex nfsSidesLock;
std::unordered_map<void *, NfsSide> nfsSides;

}  // namespace
}  // namespace cxi

extern "C" void *cxiGetNfsP(void *osNodeP)
{
  std::lock_guard<std::mutex> g(cxi::nfsSidesLock);
  auto it = cxi::nfsSides.find(osNodeP);
  return it == cxi::nfsSides.end() ? nullptr : it->second.entryP;
}

extern "C" void cxiSetNfsP(void *osNodeP, void *nfsP)
{
  std::lock_guard<std::mutex> g(cxi::nfsSidesLock);
  auto it = cxi::nfsSides.find(osNodeP);
  if (nfsP != nullptr)
    cxi::nfsSides[osNodeP].entryP = nfsP;
  else if (it != cxi::nfsSides.end())
  {
    it->second.entryP = nullptr;
    if (!it->second.held)
      cxi::nfsSides.erase(it);
  }
}

extern "C" void cxiOpenNFS(void *osNodeP)
{
  uint64_t refs = 0;
  const bool held = cxi::holdNode(osNodeP, &refs) != nullptr;
  std::lock_guard<std::mutex> g(cxi::nfsSidesLock);
  cxi::nfsSides[osNodeP].held = held;
}

extern "C" int cxiCloseNFS(void *osNodeP, void *vinfoP)
{
  int rc = 0;
  if (vinfoP != nullptr)
  {
    uint64_t nodeId = 0;
    std::shared_ptr<cxi::HostMount> m = cxi::mountOfNode(osNodeP, &nodeId);
    rc = m != nullptr ? cxi::closeRecord(*m, osNodeP, 0, vinfoP) : ENOENT;
  }
  bool held = false;
  {
    std::lock_guard<std::mutex> g(cxi::nfsSidesLock);
    auto it = cxi::nfsSides.find(osNodeP);
    if (it != cxi::nfsSides.end())
    {
      held = it->second.held;
      if (it->second.entryP == nullptr)
        cxi::nfsSides.erase(it);
      else
        it->second.held = false;
    }
  }
  if (held)
    cxi::putNode(osNodeP);
  return rc;
}

extern "C" void *cxiGetPvP(void *osNodeP)
{
  uint64_t nodeId = 0;
  std::shared_ptr<cxi::HostMount> m = cxi::mountOfNode(osNodeP, &nodeId);
  if (m == nullptr)
    return nullptr;
  std::lock_guard<std::mutex> g(m->lock);
  return m->vfsP;
}

extern "C" int cxiIsKupdateThread(void)
{
  return cxi::onSyncThread ? 1 : 0;
}

// Test builds: the layer's own stand-ins for the module's file-system
// entries, so that a mount can be served before the module mounts.
namespace cxi {

#ifdef KOVA_TEST_HOOKS
namespace {

constexpr int kTestSlots[] = {kSlotMount,  kSlotStatfs, kSlotSyncfs,  kSlotGetattr,       kSlotAccess,
                              kSlotLookup, kSlotRele,   kSlotUnmount, kSlotFinishUnmount};
cxiFunc_t savedSlots[KOVA_OPS_COUNT];
bool testSlotsOn = false;
std::mutex testLock;
std::string testCalls;
int testVfs;
int testRootNode, testRootOSNode, testFileNode;
// References on the test file's node that lookups gave and releases took.
std::atomic<int> testFileRefs{0};

void testRecord(const std::string &what)
{
  std::lock_guard<std::mutex> g(testLock);
  testCalls += what + ";";
}

int testMount(void *osFileSysP, int, const char *devNameP, const char *mountPointP, const char *optionsP,
              void **vfsPP, void **rootNodePP, int *rootInoP, void *, int mountHelperPid, int mountId,
              int readOnly, int)
{
  std::string type;
  bool served = topMountId(mountPointP, &type) >= 0 && type == "fuse.brix";
  testRecord(std::string("mount ") + devNameP + " " + mountPointP + " [" + optionsP + "] helper " +
             (mountHelperPid > 0 ? "yes" : "no") + " id " + std::to_string(mountId) + " ro " +
             std::to_string(readOnly) + " served " + (served ? "1" : "0"));
  // The unknown device fails once the helper is ready, as the daemon's
  // mount would while its helper waits.
  if (strcmp(devNameP, "nosuchfs") == 0)
  {
    for (int i = 0; i < 1000 && access("/var/brix/helper.ready", F_OK) != 0; i++)
      usleep(10000);
    return ENODEV;
  }
  int drop = -1;
  int rc = cxiSetMountInfo(osFileSysP, 7, 0, 0, &testRootOSNode, &testRootNode, nullptr, &drop);
  testRecord("setmountinfo " + std::to_string(rc) + " drop " + std::to_string(drop));
  if (rc != 0)
    return rc;
  *vfsPP = &testVfs;
  *rootNodePP = &testRootNode;
  *rootInoP = 3;
  cxiIncModuleCounter(1);
  return 0;
}

int testStatfs(void *, cxiStatfs_t *sfP)
{
  testRecord("statfs");
  sfP->f_blocks = 1000;
  sfP->f_bfree = 1200;  // more than the total: the layer caps it
  sfP->f_bavail = 1200;
  sfP->f_bsize = 262144;
  sfP->f_files = 5000;
  sfP->f_ffree = 4000;
  sfP->f_frsize = 8192;
  sfP->f_namelen = 255;
  return 0;
}

int testSyncfs(void *)
{
  testRecord(std::string("syncfs kupdate ") + (cxiIsKupdateThread() ? "1" : "0"));
  return 0;
}

// Every access to the test's nodes is allowed, unrecorded: a chdir or an
// open asks it before the calls the tests look at.
int testAccess(void *vfsP, void *nodeP, int, int, const void *)
{
  return vfsP == &testVfs && (nodeP == &testRootNode || nodeP == &testFileNode) ? 0 : ESTALE;
}

int testGetattr(void *vfsP, void *nodeP, cxiVattr_t *vaP, int)
{
  testRecord(std::string("getattr ") + (nodeP == &testRootNode ? "root" : "other") + " uid " +
             std::to_string(cxiIsSuperUser() ? 0 : 1));
  if (vfsP == &testVfs && nodeP == &testFileNode)
  {
    vaP->va_type = 1;
    vaP->va_mode = S_IFREG | 0644;
    vaP->va_nlink = 1;
    vaP->va_serialno = 20;
    vaP->va_gen = 9;
    return 0;
  }
  if (vfsP != &testVfs || nodeP != &testRootNode)
    return ESTALE;
  vaP->va_type = 2;
  vaP->va_mode = S_IFDIR | 0755;
  vaP->va_nlink = 2;
  vaP->va_serialno = 3;
  vaP->va_size[0] = 4096;
  vaP->va_blocksize = 262144;
  vaP->va_gen = 5;
  return 0;
}

int testLookup(void *vfsP, void *, void *dirNodeP, void *, const char *nameP, cxiVattr_t *, void *,
               void **osNodePP, void **nodePP, int *inoP, uint32_t *, uint32_t *)
{
  testRecord(std::string("lookup ") + nameP);
  *osNodePP = *nodePP = nullptr;
  *inoP = -1;
  // "a" and "a2" are two links of one file.
  if (vfsP != &testVfs || dirNodeP != &testRootNode || (strcmp(nameP, "a") != 0 && strcmp(nameP, "a2") != 0))
    return ENOENT;
  testFileRefs++;
  *nodePP = &testFileNode;
  *inoP = 20;
  return 0;
}

int testRele(void *, void *nodeP, void *osNodeP, void *)
{
  if (nodeP == &testFileNode)
  {
    testRecord("rele file, refs left " + std::to_string(--testFileRefs));
    return 0;
  }
  testRecord(std::string("rele ") + (nodeP == &testRootNode && osNodeP == &testRootOSNode ? "root" : "other"));
  return 0;
}

int testUnmount(void *, int force)
{
  testRecord("unmount force " + std::to_string(force));
  return 0;
}

void testFinish(void *)
{
  testRecord("finish");
  cxiIncModuleCounter(0);
}


// Runs fn on a kernel thread of its own and waits for its end; false
// when no thread could start.
bool onKernelThread(std::function<void()> fn)
{
  struct Run
  {
    std::function<void()> fn;
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
  };
  auto run = std::make_shared<Run>();
  run->fn = std::move(fn);
  auto *arg = new std::shared_ptr<Run>(run);
  auto body = [](void *p) -> void * {
    std::unique_ptr<std::shared_ptr<Run>> r(static_cast<std::shared_ptr<Run> *>(p));
    (*r)->fn();
    std::lock_guard<std::mutex> g((*r)->lock);
    (*r)->done = true;
    (*r)->cv.notify_all();
    return nullptr;
  };
  if (!startLowThread(body, arg))
  {
    delete arg;
    return false;
  }
  std::unique_lock<std::mutex> g(run->lock);
  run->cv.wait(g, [&] { return run->done; });
  return true;
}

}  // namespace

int vfsTestSlots(const std::string &what, std::string &msg)
{
  std::istringstream in(what);
  std::vector<std::string> w;
  for (std::string t; in >> t;)
    w.push_back(t);
  if (w.empty())
    return EINVAL;
  if (w[0] == "on" || w[0] == "off")
  {
    if (!moduleManager().loaded())
    {
      msg = "no module loaded";
      return ENXIO;
    }
    bool on = w[0] == "on";
    moduleManager().exclusive([&] {
      if (on == testSlotsOn)
        return;
      for (int s : kTestSlots)
      {
        if (on)
          savedSlots[s] = kova_ops[s];
        else
          kova_ops[s] = savedSlots[s];
      }
      if (on)
      {
        kova_ops[kSlotMount] = reinterpret_cast<cxiFunc_t>(&testMount);
        kova_ops[kSlotStatfs] = reinterpret_cast<cxiFunc_t>(&testStatfs);
        kova_ops[kSlotSyncfs] = reinterpret_cast<cxiFunc_t>(&testSyncfs);
        kova_ops[kSlotGetattr] = reinterpret_cast<cxiFunc_t>(&testGetattr);
        kova_ops[kSlotAccess] = reinterpret_cast<cxiFunc_t>(&testAccess);
        kova_ops[kSlotLookup] = reinterpret_cast<cxiFunc_t>(&testLookup);
        kova_ops[kSlotRele] = reinterpret_cast<cxiFunc_t>(&testRele);
        kova_ops[kSlotUnmount] = reinterpret_cast<cxiFunc_t>(&testUnmount);
        kova_ops[kSlotFinishUnmount] = reinterpret_cast<cxiFunc_t>(&testFinish);
      }
      testSlotsOn = on;
    });
    msg = std::string("test slots ") + (on ? "on" : "off");
    return 0;
  }
  if (w[0] == "calls" && w.size() == 1)
  {
    std::lock_guard<std::mutex> g(testLock);
    msg = testCalls;
    testCalls.clear();
    return 0;
  }
  if (w[0] == "sync" && w.size() == 1)
  {
    // On a kernel thread, as the layer's sync thread runs it.
    if (!onKernelThread([] { vfsSyncPass(); }))
    {
      msg = "no kernel thread";
      return EAGAIN;
    }
    msg = "sync pass done";
    return 0;
  }
  if (w[0] == "hold" && w.size() == 2)
  {
    std::lock_guard<std::mutex> g(createHold.lock);
    createHold.name = w[1];
    createHold.drop = false;
    msg = "holding creates of " + w[1];
    return 0;
  }
  if (w[0] == "release" && w.size() == 1)
  {
    std::lock_guard<std::mutex> g(createHold.lock);
    createHold.name.clear();
    createHold.drop = false;
    createHold.cv.notify_all();
    msg = "released";
    return 0;
  }
  if (w[0] == "quit" && w.size() == 1)
  {
    // Every session stops serving, as when its workers give up on an
    // error: a worker leaves after its request or at the next one it
    // reads, unanswered, and held creates end unanswered.
    for (auto &m : mountsNow())
    {
      std::lock_guard<std::mutex> g(m->lock);
      if (m->se != nullptr)
        fuse_session_exit(m->se);
    }
    std::lock_guard<std::mutex> g(createHold.lock);
    createHold.drop = true;
    createHold.cv.notify_all();
    msg = "sessions quit";
    return 0;
  }
  if (w[0] == "held" && w.size() == 1)
  {
    std::lock_guard<std::mutex> g(createHold.lock);
    msg = "held " + std::to_string(createHold.waiting);
    return 0;
  }
  // forget MOUNT DIRINO NAME: the kernel is told to forget a name of a
  // directory, as a name made here has it.
  const bool forget = w[0] == "forget" && w.size() == 4;
  char *end = nullptr;
  long id = w.size() == 3 || forget ? strtol(w[1].c_str(), &end, 10) : 0;
  if (end == nullptr || *end != '\0')
    return EINVAL;
  std::shared_ptr<HostMount> m;
  {
    std::lock_guard<std::mutex> g(mountsLock);
    auto it = mounts.find(static_cast<int>(id));
    if (it != mounts.end())
      m = it->second;
  }
  if (m == nullptr)
  {
    msg = "no such mount";
    return ENOENT;
  }
  long v = strtol(w[2].c_str(), &end, 10);
  if (*end != '\0' || v < 0 || v > UINT32_MAX)
    return EINVAL;
  if (forget)
  {
    bool ok = queueNotify({m, m->inodes.nodeIdOf(static_cast<uint32_t>(v)), nullptr, false, false, w[3]});
    msg = ok ? "queued" : "not queued";
    return ok ? 0 : EIO;
  }
  if (w[0] == "inval")
  {
    bool ok = vfsQueueInvalidate(m.get(), static_cast<uint32_t>(v));
    msg = ok ? "queued" : "not queued";
    return ok ? 0 : EIO;
  }
  if (w[0] == "update")
  {
    // New attributes of the node the entry holds, as the module gives them.
    OsInodeTable::Entry e;
    if (!m->inodes.acquire(static_cast<uint64_t>(v), e))
    {
      msg = "no such node";
      return ENOENT;
    }
    int rc = cxiUpdateInode(e.nodeP, nullptr, 0);
    void *gone;
    bool unlinked;
    if (m->inodes.release(static_cast<uint64_t>(v), &gone, &unlinked))
      letNodeGo(*m, gone, unlinked);
    msg = "cxiUpdateInode " + std::to_string(rc);
    return rc;
  }
  if (w[0] == "unmount")
  {
    // As the module's unmount command runs it: on a kernel thread, whose
    // stack is below 4 GB.
    int rc = EAGAIN;
    if (!onKernelThread([&] {
          KernelContextScope kctx;
          moduleManager().withModule([&] { rc = cxiUnmount(m.get(), 0, v == 1 ? 1 : 0); });
        }))
      msg = "no kernel thread";
    else
      msg = "cxiUnmount " + std::to_string(rc);
    return rc;
  }
  return EINVAL;
}
#endif

}  // namespace cxi
