// The file I/O counters of the performance monitor: one record per file
// system (in its StripeGroup) and one for the node (in GlobalFS), both in
// the shared segment.  The module's file operations and the daemon's inode
// code add to them on their own threads, the monitor reads and clears them:
// all without locks, by relaxed atomics on both sides.
#ifndef QX_STRIPE_BXPMONFSSTATS_H
#define QX_STRIPE_BXPMONFSSTATS_H

#include <stddef.h>
#include <stdint.h>

struct Bxpmon_FS_Statistics
{
  uint64_t bytesRead;     // "_br_": reads whose block was fetched
  uint64_t bytesWritten;  // "_bw_"
  uint64_t bytesCached;   // "_bc_": reads served from a cached block
  uint64_t reserved[2];
  uint32_t reads;         // "_r_"
  uint32_t writes;        // "_w_": block writes
  uint32_t cacheReads;    // "_c_"
  uint32_t statHits;      // "_sch_"
  uint32_t statMisses;    // "_scm_"
  uint32_t opens;         // "_oc_"
  uint32_t closes;        // "_cc_"
  uint32_t readCalls;     // "_rdc_"
  uint32_t writeCalls;    // "_wc_"
  uint32_t readdirCalls;  // "_dir_"
  uint32_t inodeReads;    // "_irc_"
  uint32_t inodeDeletes;  // "_idc_"
  uint32_t inodeCreates;  // "_icc_"
  uint32_t inodeUpdates;  // "_iu_"

  static void add(uint32_t *counterP, uint32_t n = 1) { __atomic_add_fetch(counterP, n, __ATOMIC_RELAXED); }
  static void add(uint64_t *counterP, uint64_t n) { __atomic_add_fetch(counterP, n, __ATOMIC_RELAXED); }
  static uint32_t get(const uint32_t *counterP) { return __atomic_load_n(counterP, __ATOMIC_RELAXED); }
  static uint64_t get(const uint64_t *counterP) { return __atomic_load_n(counterP, __ATOMIC_RELAXED); }

  // A copy read counter by counter, and the clearing of every counter.
  void snapshot(Bxpmon_FS_Statistics *outP) const;
  void clear();
  // The administration's statistics reset: the read and write counts the
  // file system dump prints (the three byte counts, reads and writes);
  // the monitor's other counters go on.
  void clearReadWriteCounts();
  // Adds every counter of `other` to this (unshared) record.
  void accumulate(const Bxpmon_FS_Statistics &other);
};
static_assert(sizeof(Bxpmon_FS_Statistics) == 96);
static_assert(offsetof(Bxpmon_FS_Statistics, bytesCached) == 16);
static_assert(offsetof(Bxpmon_FS_Statistics, reads) == 40);
static_assert(offsetof(Bxpmon_FS_Statistics, opens) == 60);
static_assert(offsetof(Bxpmon_FS_Statistics, readCalls) == 68);
static_assert(offsetof(Bxpmon_FS_Statistics, inodeUpdates) == 92);

inline void Bxpmon_FS_Statistics::snapshot(Bxpmon_FS_Statistics *outP) const
{
  const uint64_t *w = &bytesRead;
  uint64_t *o = &outP->bytesRead;
  for (int i = 0; i < 5; i++)
    o[i] = get(w + i);
  const uint32_t *c = &reads;
  uint32_t *oc = &outP->reads;
  for (int i = 0; i < 14; i++)
    oc[i] = get(c + i);
}

inline void Bxpmon_FS_Statistics::clear()
{
  uint64_t *w = &bytesRead;
  for (int i = 0; i < 5; i++)
    __atomic_store_n(w + i, 0, __ATOMIC_RELAXED);
  uint32_t *c = &reads;
  for (int i = 0; i < 14; i++)
    __atomic_store_n(c + i, 0, __ATOMIC_RELAXED);
}

inline void Bxpmon_FS_Statistics::clearReadWriteCounts()
{
  __atomic_store_n(&bytesRead, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&bytesWritten, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&bytesCached, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&reads, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&writes, 0, __ATOMIC_RELAXED);
}

inline void Bxpmon_FS_Statistics::accumulate(const Bxpmon_FS_Statistics &other)
{
  Bxpmon_FS_Statistics s;
  other.snapshot(&s);
  uint64_t *w = &bytesRead;
  const uint64_t *ow = &s.bytesRead;
  for (int i = 0; i < 5; i++)
    w[i] += ow[i];
  uint32_t *c = &reads;
  const uint32_t *oc = &s.reads;
  for (int i = 0; i < 14; i++)
    c[i] += oc[i];
}

#endif
