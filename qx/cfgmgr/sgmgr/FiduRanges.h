// The ranges of disk sectors a file-id search looks for: per disk of the
// file system a list of ranges (RangeTree, newest first, never merged),
// held by a FIDUDiskAddr that the manager data keeps in one slot per
// disk (SGMgrData::createFIDUDiskAddrList); and the parameters with which
// a walker hands one block of addresses to the check of those ranges
// (diskAddr_par, SGMgrData::CheckDiskAddress).
#ifndef QX_CFGMGR_SGMGR_FIDURANGES_H
#define QX_CFGMGR_SGMGR_FIDURANGES_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/disk/fsDiskAddr.h"

// A match: an address lies in a searched range.
const Errno E_FIDU_MATCH = 17;

class RangeTree
{
 public:
  struct Node
  {
    int64_t start, end;  // both inclusive
    Node *next;
  };
  Node *rangeSetP = nullptr;
  int32_t count = 0;

  RangeTree() = default;
  RangeTree(const RangeTree &) = delete;
  RangeTree &operator=(const RangeTree &) = delete;
  ~RangeTree();

  // Puts [start, end] at the head: 0, or 12 when no node can be had.
  [[nodiscard]] Errno addRange(int64_t start, int64_t end);
  // 17 when a range holds x, else 0.
  [[nodiscard]] Errno findInRange(int64_t x) const;
  // 17 when a range shares a sector with [a, b] (a <= b), else 0.
  [[nodiscard]] Errno findInRange(int64_t a, int64_t b) const;
  // Each range to the trace.
  void dumpRangeList() const;
};

class FIDUDiskAddr
{
 public:
  int32_t disk;  // 1-based; -1 once destroyed
  RangeTree rangeTree;

  explicit FIDUDiskAddr(int32_t d) : disk(d) {}
  ~FIDUDiskAddr() { disk = -1; }
  void dumpFIDUDiskAddrList() const;
};

// One block of addresses for the check (SGMgrData::CheckDiskAddress).
struct diskAddr_par
{
  int32_t owner = -1;       // the inode walked (trace only)
  int32_t count = 0;        // entries to check
  int32_t sectorsPerAddr = 0;
  uint32_t limited = 0;     // when set, checking stops before limitIndex
  int64_t limitIndex = -1;
  DiskAddrContainer addrs;
};

#endif
