// What the layer knows of directories every caller may search, by node
// id, and a count of the changes that may have made such an answer
// wrong.  A directory's answer goes when the module reports a change of
// its attributes, and is not used longer than the kernel keeps what it
// was told; an answer worked out while a change came is not kept, and a
// lookup that relied on one while a change came asks again.
//
// Only a change of a directory whose answer is known or in use counts:
// the module reports changes of every node, and a long listing's files
// drop out of the daemon's cache one after another; had each of those
// counted, the lookups running meanwhile would all have asked again,
// with the caller's whole credential.
#ifndef QX_CXI_SHAREDDIRS_H
#define QX_CXI_SHAREDDIRS_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <unordered_map>

namespace cxi {

class SharedDirs
{
 public:
  using Clock = std::chrono::steady_clock;

  // Answers kept keepSeconds at most, and of maxDirs directories.
  SharedDirs(double keepSeconds, size_t maxDirs) : keep(keepSeconds), maxDirs(maxDirs) {}
  SharedDirs(const SharedDirs &) = delete;
  SharedDirs &operator=(const SharedDirs &) = delete;

  // A lookup's use of a directory's answer, from before its count is
  // read until the lookup has decided: every change of the directory
  // meanwhile counts.
  class Use
  {
   public:
    Use(SharedDirs &d, uint64_t dirId) : d(d), id(dirId) { d.begin(id); }
    ~Use() { d.end(id); }
    Use(const Use &) = delete;
    Use &operator=(const Use &) = delete;

   private:
    SharedDirs &d;
    uint64_t id;
  };

  uint64_t epoch() const { return changes.load(std::memory_order_acquire); }
  // 1 searchable by all, 0 not, -1 not known.
  int known(uint64_t dirId)
  {
    std::lock_guard<std::mutex> g(lock);
    auto it = dirs.find(dirId);
    if (it == dirs.end() || Clock::now() - it->second.at > std::chrono::duration<double>(keep))
      return -1;
    return it->second.forAll ? 1 : 0;
  }
  // Keeps an answer worked out since the count was `since`.
  void remember(uint64_t dirId, bool forAll, uint64_t since)
  {
    std::lock_guard<std::mutex> g(lock);
    if (changes.load(std::memory_order_relaxed) != since)
      return;
    if (dirs.size() >= maxDirs)
      dirs.clear();
    dirs[dirId] = Answer{forAll, Clock::now()};
  }
  // The module reported a change of the node.
  void changed(uint64_t nodeId)
  {
    std::lock_guard<std::mutex> g(lock);
    const bool watched = dirs.erase(nodeId) != 0 || inUse.find(nodeId) != inUse.end();
    if (watched)
      changes.fetch_add(1, std::memory_order_release);
  }

 private:
  struct Answer
  {
    bool forAll;
    Clock::time_point at;
  };
  void begin(uint64_t dirId)
  {
    std::lock_guard<std::mutex> g(lock);
    inUse[dirId]++;
  }
  void end(uint64_t dirId)
  {
    std::lock_guard<std::mutex> g(lock);
    auto it = inUse.find(dirId);
    if (it != inUse.end() && --it->second == 0)
      inUse.erase(it);
  }

  const double keep;
  const size_t maxDirs;
  std::mutex lock;
  std::unordered_map<uint64_t, Answer> dirs;
  std::unordered_map<uint64_t, uint32_t> inUse;  // lookups in progress, by directory
  std::atomic<uint64_t> changes{0};
};

}  // namespace cxi

#endif
