// The node table of a mount as the module and the kernel use it: the
// entries of the nodes the module hands over, the kernel's forgets, the
// release of a node's last use and the module's calls on the OS nodes.
#include "qx/cxi/FuseMount.h"

#include <errno.h>
#include <stdint.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "qx/cxi/FuseOps.h"
#include "qx/cxi/FuseRequest.h"
#include "qx/cxi/Log.h"
#include "qx/cxi/OsInodeTable.h"
#include "qx/cxi/cxi.h"

namespace cxi {

void releNode(HostMount &m, void *nodeP, void *osNodeP, bool direct)
{
  int rc = runSlot(slot::kovaRele, direct, [&] {
    return slotOf<kovaReleEntry_t>(slot::kovaRele)(m.vfsP, nodeP, osNodeP, nullptr);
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
  int rc = callModule(slot::kovaInodeDelete, [&] {
    return slotOf<kovaInodeDeleteEntry_t>(slot::kovaInodeDelete)(m.vfsP, nodeP, 0, kLayerCred);
  });
  if (rc != 0)
    hostLog("mount %d: inode delete of a node answered %d", m.id, rc);
}

// The key of the snapshot a node's file belongs to (OsInodeTable), 0 for
// the active file system.
uint32_t snapKeyOfNode(void *nodeP)
{
  int32_t snapId = 0, parentSnapId = 0;
  int rc = callModule(slot::kovaGetSnapIdPair, [&] {
    return slotOf<kovaGetSnapIdPairEntry_t>(slot::kovaGetSnapIdPair)(nodeP, &snapId, &parentSnapId);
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
int newEntry(HostMount &m, void *nodeP, int ino, struct fuse_entry_param &e, bool inSnapshot,
             const cxiVattr_t *knownP)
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
  if (id != 0 && !S_ISREG(va.va_mode))
    m.inodes.setPageless(id);
  m.inodes.setLinkCount(nodeP, va.va_nlink);
  showAclGroupBits(m, nodeP, va);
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
  // A change a namespace request of this node makes to a file it names:
  // the kernel drops the node's attributes itself once answered, and the
  // attributes sent above cover a request that fails after the change.
  // Nothing else of the node is the kernel's to forget: a directory's
  // listing is never kept, and no name change touches a file's bytes.  So
  // nothing is queued: a second notice of the same node, from the
  // notifier, would only take the kernel's locks of it once more.  Nor is
  // there a wait for the notices queued before (other nodes' evictions
  // too): the request waits for the daemon, and it would only slow it.
  if ((mask & CXI_UPDATE_OF_REQUEST) != 0 && !cxi::RequestScope::serving())
    return 0;
  // Of a file the kernel keeps no pages of, the attributes sent are all
  // it keeps; the wait for the notices queued before stays.
  const bool queued = (!cxi::RequestScope::serving() && !m->inodes.keepsPages(nodeId)) ||
                      cxi::queueNotify({m, nodeId, nullptr, false, false, {}});
  if ((mask & CXI_UPDATE_OF_REQUEST) == 0)
    cxi::awaitDelivery(*m);
  return queued ? 0 : EAGAIN;
}

extern "C" int cxiMmapFlush(void *osNodeP, uint64_t first, uint64_t last, int mode)
{
  uint64_t nodeId = 0;
  std::shared_ptr<cxi::HostMount> m = cxi::mountOfNode(osNodeP, &nodeId);
  if (m == nullptr)
    return ENOENT;
  if (last < first)
    return EINVAL;
  // The page-ins the notice meets are let by under the revoke.
  if ((mode & CXI_MMAP_FLUSH_TOKEN_LEAVES) != 0)
    return cxi::dropPagesAsTokenLeaves(m, nodeId, first, last) ? 0 : EAGAIN;
  const bool queued = cxi::queueNotify(cxi::pagesItem(m, nodeId, first, last));
  cxi::awaitDelivery(*m);
  return queued ? 0 : EAGAIN;
}

extern "C" int cxiPageOutStale(void *osNodeP, uint64_t first, uint64_t last)
{
  uint64_t nodeId = 0;
  std::shared_ptr<cxi::HostMount> m = cxi::mountOfNode(osNodeP, &nodeId);
  if (m == nullptr || last < first)
    return 0;
  const uint64_t len = last - first == UINT64_MAX ? UINT64_MAX : last - first + 1;
  return cxi::writeBackIsStale(*m, nodeId, first, len) ? 1 : 0;
}

extern "C" int cxiPageInUnderFlush(int grantable)
{
  return cxi::PageInServed::underFlush(grantable != 0) ? 1 : 0;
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
