// The ranges of a mount's nodes whose token left before the kernel was
// told to drop their pages: a revoke that could not wait for its notice
// (the kernel's drop waited for a page a request held, and that request
// for the revoke).  The pages the kernel still holds of such a range are
// from before the token went; a dirty one written back before the notice
// is done would undo what another node wrote since.  Each range lasts
// until the notifier has done the notice's item (items are done in the
// order queued, so a count of the items done tells).
//
// Not locked: the mount's notifier queue lock guards it, with the count
// of items done it is compared with.
#ifndef QX_CXI_STALERANGES_H
#define QX_CXI_STALERANGES_H

#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

namespace cxi {

class StaleRanges
{
 public:
  // The node's bytes [first, last] are stale until item `until` is done.
  // Ranges whose item is done by itemsDone leave first.
  void add(uint64_t nodeId, uint64_t first, uint64_t last, uint64_t until, uint64_t itemsDone)
  {
    dropDone(itemsDone);
    if (last >= first && until > itemsDone)
      ranges.push_back({nodeId, first, last, until});
  }

  // Whether a write-back of the node's bytes [off, off + len) meets a
  // range still stale after itemsDone items; those done leave.
  bool stale(uint64_t nodeId, uint64_t off, uint64_t len, uint64_t itemsDone)
  {
    dropDone(itemsDone);
    if (len == 0)
      return false;
    const uint64_t end = len - 1 > UINT64_MAX - off ? UINT64_MAX : off + len - 1;
    for (const Range &r : ranges)
      if (r.nodeId == nodeId && r.first <= end && off <= r.last)
        return true;
    return false;
  }

  size_t size() const { return ranges.size(); }

  std::string dump() const
  {
    std::string s = "stale ranges " + std::to_string(ranges.size()) + "\n";
    for (const Range &r : ranges)
      s += "  node " + std::to_string(r.nodeId) + " bytes " + std::to_string(r.first) + "-" +
           std::to_string(r.last) + " until item " + std::to_string(r.until) + "\n";
    return s;
  }

 private:
  struct Range
  {
    uint64_t nodeId;
    uint64_t first, last;
    uint64_t until;
  };
  void dropDone(uint64_t itemsDone)
  {
    ranges.erase(std::remove_if(ranges.begin(), ranges.end(), [&](const Range &r) { return itemsDone >= r.until; }),
                 ranges.end());
  }
  std::vector<Range> ranges;
};

}  // namespace cxi

#endif
