// The check's status word and its two statistics records, which worker
// nodes export to the command node and which are merged there.
//
// FsckStats (112 bytes, host byte order; the sender's in an export):
//    0 i32 suppress (ignored on import)   4..32 eight i32 inode counters
//   36 gap   40 i64 reserved (0)   48..104 eight i64 subblock and address
//   counters.
// RepStats (16 bytes): four i32 flags, merged by OR.
#ifndef QX_PFSCK_FSCKSTATS_H
#define QX_PFSCK_FSCKSTATS_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"

struct NodeChar;

// Bits of the check status word, the command's exit status.
const int FsckEndedEarly = 0x02;
const int FsckRepaired = 0x04;
const int FsckDamageLeft = 0x08;
const int FsckUncorrectable = 0x10;

// The status word, changed by compare-and-swap from any checker thread.
class FsckStatus
{
 public:
  // status 0 or one of the bits above (a caller's error otherwise).
  void set(int status);
  // status 0, 0x02, 0x04 or 0x08.
  void mask(int status);
  int get() const { return __atomic_load_n(&word, __ATOMIC_ACQUIRE); }
  void reinit() { __atomic_store_n(&word, 0, __ATOMIC_RELEASE); }

 private:
  int word = 0;
};

struct RepStats
{
  int32_t metaFilesExposed = 0;
  int32_t userFilesExposed = 0;
  int32_t metaFilesIllReplicated = 0;
  int32_t userFilesIllReplicated = 0;

  static const int ExchangeLen = 16;
  void reinit() { *this = RepStats(); }
  [[nodiscard]] Errno Export(int bufLen, int *outLenP, char *bufP) const;
  // 22 for a length other than 16.
  [[nodiscard]] Errno import(const NodeChar *peerP, int length, const char *dataP);
};
static_assert(sizeof(RepStats) == RepStats::ExchangeLen);

struct FsckStats
{
  enum InodeCounter
  {
    InodesAllocated,
    InodesRepairable,
    InodesRepaired,
    InodesDamaged,
    InodesDeallocated,
    InodesOrphaned,
    InodesAttached,
    InodesHyperAllocated,
    InodeCounters
  };
  enum BlockCounter
  {
    Reserved,
    SubblocksFree,
    SubblocksAllocated,
    SubblocksUnreferenced,
    SubblocksDeletable,
    SubblocksDeallocated,
    Addresses,
    AddressesSuspended,
    SubblocksHyperAllocated,
    BlockCounters
  };

  int32_t suppress = 0;
  int32_t inodes[InodeCounters] = {};
  int32_t gap = 0;
  int64_t blocks[BlockCounters] = {};

  static const int ExchangeLen = 112;
  void reinit();
  // Nothing while suppressed.
  void add(InodeCounter c, int32_t n);
  void add(BlockCounter c, int64_t n);
  int32_t get(InodeCounter c) const { return __atomic_load_n(&inodes[c], __ATOMIC_RELAXED); }
  int64_t get(BlockCounter c) const { return __atomic_load_n(&blocks[c], __ATOMIC_RELAXED); }
  [[nodiscard]] Errno Export(int bufLen, int *outLenP, char *bufP) const;
  // A peer's counters added in: 22 for a length other than 112.
  [[nodiscard]] Errno import(const NodeChar *peerP, int length, const char *dataP);
};
static_assert(offsetof(FsckStats, inodes) == 4);
static_assert(offsetof(FsckStats, gap) == 36);
static_assert(offsetof(FsckStats, blocks) == 40);
static_assert(sizeof(FsckStats) == FsckStats::ExchangeLen);

#endif
