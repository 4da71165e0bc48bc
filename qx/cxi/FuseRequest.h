// One FUSE request as the module sees it: the calling process's context
// and credential, the node it works on, its interrupts and its call
// statistics.
#ifndef QX_CXI_FUSEREQUEST_H
#define QX_CXI_FUSEREQUEST_H

#include <stdint.h>
#include <time.h>

#include <mutex>
#include <vector>

#include "qx/classes/basic/MonotonicClock.h"
#include "qx/cxi/Context.h"
#include "qx/cxi/FuseMount.h"
#include "qx/cxi/OsInodeTable.h"
#include "qx/cxi/cxi.h"

namespace cxi {

// A slot's answer as an errno for FUSE: 1..4095, anything else is EIO.
int replyErrno(int rc);
// libfuse's call for the kernel's interrupt of a request being served.
void interruptServed(fuse_req_t req, void *data);

// The layer's items of the VFS call statistics.
constexpr int kVfsStatGetattr = 7;
constexpr int kVfsStatLookup = 10;
constexpr int kVfsStatGetxattr = 34;
constexpr int kVfsStatListxattr = 35;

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
    prevWritten = writtenNode;
    writtenNode = 0;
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
    writtenNode = prevWritten;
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
  // The request writes the bytes of node nodeId through its open (not a
  // write-back of mapped pages): the kernel forgets the node's size and
  // times itself once it is answered, as after every write it sends.
  void writesNode(uint64_t nodeId) { writtenNode = nodeId; }
  // Whether this thread serves such a write of nodeId on m.
  static bool writesNodeNow(const HostMount &m, uint64_t nodeId)
  {
    return servingNow && servedMount == &m && nodeId != 0 && writtenNode == nodeId;
  }

 private:
  static thread_local bool servingNow;
  static thread_local const HostMount *servedMount;
  static thread_local uint64_t dropsAtStart;
  static thread_local uint64_t writtenNode;
  HostMount &m;
  fuse_req_t req;
  Context ctx;
  Context *prev;
  bool prevServing = false;
  const HostMount *prevMount = nullptr;
  uint64_t prevDrops = 0;
  uint64_t prevWritten = 0;
};

// A request's use of a node, ended on every path.
class NodeUse
{
 public:
  // paging: what the request does with the kernel's pages of the node.
  NodeUse(HostMount &m, fuse_ino_t ino, OsInodeTable::Paging paging = OsInodeTable::Paging::unknown)
    : m(m), id(ino), paging(paging)
  {
    ok = m.inodes.acquire(ino, e, paging);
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
    if (ok && m.inodes.release(id, &nodeP, &unlinked, paging))
      letNodeGo(m, nodeP, unlinked);
  }
  HostMount &m;
  uint64_t id;
  OsInodeTable::Paging paging;
  bool ok;
  OsInodeTable::Entry e;
};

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

// The mount a request came to.
HostMount *mountOf(fuse_req_t req);
// How long the kernel may keep what the request this thread serves on m
// answers: longSeconds, or less when the module dropped what it caches
// of a node meanwhile.
double keptSeconds(const HostMount &m, double longSeconds);
// The caller's whole credential (false when its groups cannot be read),
// or its ids alone.
bool callerCred(fuse_req_t req, std::vector<uint32_t> &cred);
void plainCred(fuse_req_t req, std::vector<uint32_t> &cred);
// The credential an attribute change is checked with: without the groups
// where no check can need them (callerCred's result otherwise).
bool changerCred(fuse_req_t req, std::vector<uint32_t> &cred);
// The common start of a request on one node; false once its refusal is
// replied.
bool startNodeRequest(fuse_req_t req, const NodeUse &use, std::vector<uint32_t> *credP);

}  // namespace cxi

#endif
