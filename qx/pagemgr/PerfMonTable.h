// The two tables of named performance values in the shared segment.  A
// table is a chain of 1032-byte blocks of 64 entries (PerfMonEntry.h);
// whoever holds an entry updates its value in place, the module included.
// PerfMonTable is the general table, whose first block and change count
// the segment's root record publishes (words 244 and 240) and the dump's
// "perfmon" prints; MBPerfMonTable, of the same design, holds the five
// counters of every opened file system and stays known to the daemon only.
//
//   block:    0 entries[64] (16 each)  1024 free list head  1028 next block
//             (both in stored form, 0 for none)
//
// Blocks are never freed: the chain only grows, and a free entry is reused
// last-freed-first within its block.
#ifndef QX_PAGEMGR_PERFMONTABLE_H
#define QX_PAGEMGR_PERFMONTABLE_H

#include <stddef.h>
#include <stdint.h>

#include "qx/pagemgr/PerfMonEntry.h"
#include "qx/tasking/SXPtr.h"
#include "qx/tasking/synch.h"

constexpr int PerfMonSlots = 64;

struct PerfMonBlock
{
  PerfMonEntry entries[PerfMonSlots];
  uint32_t freeHead;
  uint32_t nextBlock;
};
static_assert(sizeof(PerfMonBlock) == 1032);
static_assert(offsetof(PerfMonBlock, freeHead) == 1024);
static_assert(offsetof(PerfMonBlock, nextBlock) == 1028);

// The class-wide state of one table: its chain, change count and mutex.
// The two table classes each have one; a test may make its own.
class PerfMonChain
{
 public:
  struct Kind
  {
    const char *title;       // the dump's heading
    const char *blockLabel;  // the pool's label of a block
    const char *nameLabel;   // and of a name's copy
    MutexName mutexName;
  };
  explicit constexpr PerfMonChain(const Kind &k) : kind(k) {}

  // The root record's words this chain keeps up to date (null: none).
  void publishInto(uint32_t *versionWord, SXPtr<void> *anchorWord);

  // Lays out a block at b; the first one becomes the chain's origin.
  // Without locking the caller holds the mutex (chain growth).
  void constructBlock(PerfMonBlock *b, bool locking);
  // A new block from the shared pool, laid out; null when none is left.
  PerfMonBlock *newBlock(bool locking);

  // Fills a free entry with name, type and the 8-byte value; null when the
  // chain could not grow.  A name that cannot be copied leaves the entry
  // named "default entry name"; both count as failures.
  PerfMonEntry *add(const char *name, PerfMonType type, const void *value);
  // Gives an entry back (null: only traced).
  void remove(PerfMonEntry *e);

  // The table for the dump command, through dprintf.
  void display();

  PerfMonBlock *origin() const { return originP; }
  int32_t getVersion() const { return __atomic_load_n(&version, __ATOMIC_RELAXED); }
  uint32_t failures() const { return __atomic_load_n(&numFails, __ATOMIC_RELAXED); }
  static const char *entryName(const PerfMonEntry &e);

 private:
  void initMutex();
  void bumpVersion();
  PerfMonBlock *blockOf(const PerfMonEntry *e) const;
  static void printEntry(const PerfMonEntry &e);

  Kind kind;
  PerfMonBlock *originP = nullptr;
  int32_t version = 0;
  uint32_t numFails = 0;
  uint32_t *versionWordP = nullptr;
  SXPtr<void> *anchorWordP = nullptr;
  bool mutexReady = false;
  StaticThMutex tMutex;
};

// The general table.  Start-up makes its first block; nothing adds items
// to it, but its words and its dump are kept.
class PerfMonTable : public PerfMonBlock
{
 public:
  explicit PerfMonTable(bool locking);
  static void *operator new(size_t size) noexcept;
  // Blocks are never freed; this pairs with operator new for the compiler.
  static void operator delete(void *p) noexcept;

  static PerfMonEntry *addPerfMonItem(const char *name, PerfMonType type, const void *value);
  static void deletePerfMonItem(PerfMonEntry *e);
  static void display();
  static PerfMonChain &chain();
};

// The file systems' counters: opening a stripe group adds its five items.
class MBPerfMonTable : public PerfMonBlock
{
 public:
  explicit MBPerfMonTable(bool locking);
  static void *operator new(size_t size) noexcept;
  // Blocks are never freed; this pairs with operator new for the compiler.
  static void operator delete(void *p) noexcept;

  static MBPerfMonEntry *addPerfMonItem(const char *name, PerfMonType type, const void *value);
  static void deletePerfMonItem(MBPerfMonEntry *e);
  static void display();
  static PerfMonChain &chain();
};

#endif
