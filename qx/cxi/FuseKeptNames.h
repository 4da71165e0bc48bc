// What the kernel keeps of a mount's names and attributes, and for how
// long: the names it keeps as missing and those it keeps as found, by
// directory and by node, so that a change has the kernel forget them.
#ifndef QX_CXI_FUSEKEPTNAMES_H
#define QX_CXI_FUSEKEPTNAMES_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <chrono>
#include <iterator>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace cxi {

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

}  // namespace cxi

#endif
