#include "qx/cxi/OsInodeTable.h"

#include <sstream>

namespace cxi {

uint64_t OsInodeTable::nodeIdOf(uint32_t extIno) const
{
  std::lock_guard<std::mutex> g(lock);
  return currentIdOf(extIno);
}

uint32_t OsInodeTable::snapKeyOf(int32_t snapId)
{
  constexpr int32_t kSnapLinkId = -2;
  if (snapId == kSnapLinkId)
    return 0x7FFFFFFFu;
  return snapId > 0 ? static_cast<uint32_t>(snapId) & 0x7FFFFFFFu : 0;
}

uint64_t OsInodeTable::numberOf(uint32_t extIno, uint32_t snapKey)
{
  return snapKey == 0 ? extIno : kSnapshotIdBit | (static_cast<uint64_t>(snapKey) << 32) | extIno;
}

uint64_t OsInodeTable::defaultIdOf(uint64_t number) const
{
  if (rootIno != 0 && number == rootIno)
    return kRootNodeId;
  if (rootIno != 0 && number == kRootNodeId)
    return rootIno;
  return number;
}

uint64_t OsInodeTable::currentIdOf(uint64_t number) const
{
  auto it = movedIds.find(number);
  return it != movedIds.end() ? it->second : defaultIdOf(number);
}

uint64_t OsInodeTable::newMovedId()
{
  while (entries.count(nextMovedId) != 0)
    nextMovedId++;
  return nextMovedId++;
}

uint64_t OsInodeTable::nodeIdOfNode(const void *nodeP) const
{
  std::lock_guard<std::mutex> g(lock);
  if (nodeP == nullptr)
    return 0;
  auto it = byNode.find(nodeP);
  return it == byNode.end() ? 0 : it->second;
}

void OsInodeTable::setNode(uint64_t nodeId, Entry &e, void *nodeP)
{
  unindex(nodeId, e);
  e.nodeP = nodeP;
  if (nodeP != nullptr)
    byNode[nodeP] = nodeId;
}

void OsInodeTable::unindex(uint64_t nodeId, const Entry &e)
{
  auto it = byNode.find(e.nodeP);
  if (it != byNode.end() && it->second == nodeId)
    byNode.erase(it);
}

void OsInodeTable::erase(std::unordered_map<uint64_t, Entry>::iterator it)
{
  unindex(it->first, it->second);
  auto m = movedIds.find(numberOf(it->second.extIno, it->second.snapKey));
  if (m != movedIds.end() && m->second == it->first)
    movedIds.erase(m);
  entries.erase(it);
}

uint32_t OsInodeTable::extInoOf(uint64_t nodeId) const
{
  std::lock_guard<std::mutex> g(lock);
  auto it = entries.find(nodeId);
  if (it != entries.end())
    return it->second.extIno;
  if (nodeId == 0 || nodeId > UINT32_MAX)
    return 0;
  if (rootIno != 0 && nodeId == kRootNodeId)
    return rootIno;
  if (rootIno != 0 && nodeId == rootIno)
    return kRootNodeId;
  return static_cast<uint32_t>(nodeId);
}

bool OsInodeTable::setRoot(uint32_t extIno, uint32_t gen, void *nodeP)
{
  std::lock_guard<std::mutex> g(lock);
  if (rootIno != 0 || extIno == 0 || nodeP == nullptr || !entries.empty())
    return false;
  rootIno = extIno;
  Entry &e = entries[kRootNodeId];
  e.life = ++lives;
  e.extIno = extIno;
  e.gen = gen;
  setNode(kRootNodeId, e, nodeP);
  e.lookups = 1;
  return true;
}

uint32_t OsInodeTable::rootExtIno() const
{
  std::lock_guard<std::mutex> g(lock);
  return rootIno;
}

void *OsInodeTable::setRootNode(void *nodeP)
{
  std::lock_guard<std::mutex> g(lock);
  auto it = entries.find(kRootNodeId);
  if (rootIno == 0 || it == entries.end())
    return nullptr;
  void *old = it->second.nodeP;
  setNode(kRootNodeId, it->second, nodeP);
  return old;
}

uint64_t OsInodeTable::addLookup(uint32_t extIno, uint32_t gen, void *nodeP, void **extraNodePP, uint32_t snapKey)
{
  *extraNodePP = nullptr;
  std::lock_guard<std::mutex> g(lock);
  const uint64_t number = numberOf(extIno, snapKey);
  uint64_t id = currentIdOf(number);
  if (id == 0)
    return 0;
  auto byIt = byNode.find(nodeP);
  auto own = byIt != byNode.end() ? entries.find(byIt->second) : entries.end();
  auto held = entries.find(id);
  if (own != entries.end() && own->second.extIno == extIno && own->second.snapKey == snapKey)
    id = own->first;  // the node's file has its entry
  else if (held != entries.end() && held->second.gen != gen)
  {
    // Another file under the number while the kernel still holds the one
    // before (a freed number comes round before the kernel's forget): the
    // kernel must never take the new file for the old one, so it gets a
    // node id of its own.
    id = newMovedId();
  }
  // The number names the file looked up last.
  if (id != defaultIdOf(number))
    movedIds[number] = id;
  else
    movedIds.erase(number);
  auto [it, fresh] = entries.try_emplace(id);
  Entry &e = it->second;
  if (!fresh)
    *extraNodePP = e.nodeP;
  else
    e.life = ++lives;
  e.extIno = extIno;
  e.snapKey = snapKey;
  e.gen = gen;
  setNode(id, e, nodeP);
  e.lookups++;
  return id;
}

uint64_t OsInodeTable::lifeOf(uint64_t nodeId) const
{
  std::lock_guard<std::mutex> g(lock);
  auto it = entries.find(nodeId);
  return it == entries.end() ? 0 : it->second.life;
}

bool OsInodeTable::acquire(uint64_t nodeId, Entry &out, Paging paging)
{
  std::lock_guard<std::mutex> g(lock);
  auto it = entries.find(nodeId);
  if (it == entries.end() || it->second.lookups == 0)
    return false;
  it->second.busy++;
  // Marked before the kernel has the pages: a page-in fills them only
  // once answered.
  if (paging == Paging::out || paging == Paging::in)
    it->second.pagedIn = true;
  if (paging == Paging::out)
    it->second.pageOuts++;
  if (paging == Paging::none)
    it->second.pageFree++;
  if (paging == Paging::in)
    it->second.pageIns++;
  out = it->second;
  return true;
}

bool OsInodeTable::holdsPages(uint64_t nodeId) const
{
  std::lock_guard<std::mutex> g(lock);
  auto it = entries.find(nodeId);
  return it != entries.end() && it->second.busy > it->second.pageOuts + it->second.pageFree + it->second.pageIns;
}

bool OsInodeTable::keepsPages(uint64_t nodeId) const
{
  std::lock_guard<std::mutex> g(lock);
  auto it = entries.find(nodeId);
  return it == entries.end() || it->second.paged;
}

bool OsInodeTable::mayHoldPages(uint64_t nodeId) const
{
  std::lock_guard<std::mutex> g(lock);
  auto it = entries.find(nodeId);
  return it == entries.end() || (it->second.paged && it->second.pagedIn);
}

void OsInodeTable::setPageless(uint64_t nodeId)
{
  std::lock_guard<std::mutex> g(lock);
  auto it = entries.find(nodeId);
  if (it != entries.end())
    it->second.paged = false;
}

bool OsInodeTable::inRequest(uint64_t nodeId, bool butPageOuts) const
{
  std::lock_guard<std::mutex> g(lock);
  auto it = entries.find(nodeId);
  return it != entries.end() && it->second.busy > (butPageOuts ? it->second.pageOuts : 0);
}

bool OsInodeTable::leaveIfUnused(std::unordered_map<uint64_t, Entry>::iterator it, void **nodePP, bool *unlinkedP)
{
  Entry &e = it->second;
  if (e.lookups != 0 || e.busy != 0 || e.holds != 0)
    return false;
  *nodePP = e.nodeP;
  if (unlinkedP != nullptr)
    *unlinkedP = e.unlinked;
  erase(it);
  return true;
}

bool OsInodeTable::release(uint64_t nodeId, void **nodePP, bool *unlinkedP, Paging paging)
{
  *nodePP = nullptr;
  std::lock_guard<std::mutex> g(lock);
  auto it = entries.find(nodeId);
  if (it == entries.end() || it->second.busy == 0)
    return false;
  it->second.busy--;
  if (paging == Paging::out && it->second.pageOuts > 0)
    it->second.pageOuts--;
  if (paging == Paging::none && it->second.pageFree > 0)
    it->second.pageFree--;
  if (paging == Paging::in && it->second.pageIns > 0)
    it->second.pageIns--;
  return leaveIfUnused(it, nodePP, unlinkedP);
}

bool OsInodeTable::forget(uint64_t nodeId, uint64_t n, void **nodePP, bool *unlinkedP)
{
  *nodePP = nullptr;
  std::lock_guard<std::mutex> g(lock);
  auto it = entries.find(nodeId);
  if (it == entries.end())
    return false;
  Entry &e = it->second;
  // The root's reference is the mount's: the kernel never forgets it.
  if (nodeId == kRootNodeId && rootIno != 0)
  {
    e.lookups = e.lookups > n + 1 ? e.lookups - n : 1;
    return false;
  }
  e.lookups = n >= e.lookups ? 0 : e.lookups - n;
  return leaveIfUnused(it, nodePP, unlinkedP);
}

std::unordered_map<uint64_t, OsInodeTable::Entry>::iterator OsInodeTable::entryOfNode(const void *nodeP)
{
  auto n = nodeP != nullptr ? byNode.find(nodeP) : byNode.end();
  return n == byNode.end() ? entries.end() : entries.find(n->second);
}

bool OsInodeTable::hold(const void *nodeP, uint64_t *refsP)
{
  *refsP = 0;
  std::lock_guard<std::mutex> g(lock);
  auto it = entryOfNode(nodeP);
  if (it == entries.end() || it->second.lookups == 0)
    return false;
  Entry &e = it->second;
  e.holds++;
  *refsP = e.lookups + e.busy + e.holds;
  return true;
}

bool OsInodeTable::unhold(const void *nodeP, void **nodePP, bool *unlinkedP)
{
  *nodePP = nullptr;
  std::lock_guard<std::mutex> g(lock);
  auto it = entryOfNode(nodeP);
  if (it == entries.end() || it->second.holds == 0)
    return false;
  it->second.holds--;
  return leaveIfUnused(it, nodePP, unlinkedP);
}

void OsInodeTable::setLinkCount(const void *nodeP, uint32_t nlink)
{
  std::lock_guard<std::mutex> g(lock);
  auto it = entryOfNode(nodeP);
  if (it != entries.end())
    it->second.unlinked = nlink == 0;
}

void OsInodeTable::setGen(uint64_t nodeId, uint32_t gen)
{
  std::lock_guard<std::mutex> g(lock);
  auto it = entries.find(nodeId);
  if (it != entries.end())
    it->second.gen = gen;
}

std::vector<OsInodeTable::Gone> OsInodeTable::takeEntries(bool keepRoot)
{
  std::vector<Gone> nodes;
  for (auto it = entries.begin(); it != entries.end();)
  {
    Entry &e = it->second;
    if (keepRoot && rootIno != 0 && it->first == kRootNodeId)
    {
      ++it;
      continue;
    }
    // The module uses the node still: the last reference it gives back
    // lets the node go.
    if (e.holds != 0)
    {
      e.lookups = 0;
      e.busy = 0;
      ++it;
      continue;
    }
    if (e.nodeP != nullptr)
      nodes.push_back({e.nodeP, e.unlinked});
    erase(it++);
  }
  return nodes;
}

std::vector<OsInodeTable::Gone> OsInodeTable::drain()
{
  std::lock_guard<std::mutex> g(lock);
  std::vector<Gone> nodes = takeEntries(false);
  rootIno = 0;
  return nodes;
}

std::vector<OsInodeTable::Gone> OsInodeTable::drainAllButRoot()
{
  std::lock_guard<std::mutex> g(lock);
  return takeEntries(true);
}

size_t OsInodeTable::size() const
{
  std::lock_guard<std::mutex> g(lock);
  return entries.size();
}

std::string OsInodeTable::dump() const
{
  std::lock_guard<std::mutex> g(lock);
  std::ostringstream o;
  o << "OsInodeTable: root " << rootIno << " entries " << entries.size() << " moved " << movedIds.size() << "\n";
  for (auto &[id, e] : entries)
    o << "  node " << id << " ino " << e.extIno << " snap " << e.snapKey << " gen " << e.gen << " lookups " << e.lookups
      << " busy " << e.busy << " holds " << e.holds << (e.unlinked ? " unlinked" : "") << "\n";
  return o.str();
}

}  // namespace cxi
