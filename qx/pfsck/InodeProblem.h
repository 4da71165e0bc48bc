// What the check found wrong with one inode of one snapshot, and the list
// of those records a node keeps: fixed room, a hash index, a one-entry
// lookup memory.  Worker nodes export their list; the command node merges
// it into its own and decides and prompts for every problem.
//
// Exchange record (40 bytes, the sender's byte order):
//    0 u32 errors         4 u32 fixed errors    8 i64 blocks deletable
//   16 i16 status        18 2 gap              20 u32 flags
//   24 i64 inode number  32 i32 snapshot id    36 4 reserved (ignored)
#ifndef QX_PFSCK_INODEPROBLEM_H
#define QX_PFSCK_INODEPROBLEM_H

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "qx/classes/basic/Errno.h"
#include "qx/pfsck/FsckError.h"
#include "qx/tasking/synch.h"

struct NodeChar;

// Flag bits of a problem the list itself knows (the checkers own the rest).
const uint32_t ProblemIsDir = 0x1;
const uint32_t ProblemDelete = 0x2;
const uint32_t ProblemNoScan = 0x4;
const uint32_t ProblemKeep = 0x8;
const uint32_t ProblemNew = 0x10;

// 44 bytes, as the list's room has always been counted: the 64-bit fields
// are only 4-byte aligned, so read them by value (no reference to them).
#pragma pack(push, 4)
struct InodeProblem
{
  FsckError errors;
  FsckError fixed;
  int64_t blocksDeletable;
  int16_t status;
  int16_t gap;
  uint32_t flags;
  int64_t iNum;
  int32_t snapId;
  int32_t reserved;
  int32_t next;  // the next problem of the hash bucket, -1 none (local only)

  static const int ExchangeLen = 40;

  // No errors, nothing deletable, no flags; the fixed set is kept.
  void init(int iNum, int snapId, short status);
  // Another problem's inode, snapshot, deletable blocks, status, flags and
  // errors (its fixed set is not copied).
  void init(const InodeProblem *fromP);
  // A problem of the same inode and snapshot merged in: the larger
  // deletable count, its status when not 0, flags and errors added.
  void combine(const InodeProblem *fromP);
};
#pragma pack(pop)
static_assert(offsetof(InodeProblem, blocksDeletable) == 8);
static_assert(offsetof(InodeProblem, status) == 16);
static_assert(offsetof(InodeProblem, flags) == 20);
static_assert(offsetof(InodeProblem, iNum) == 24);
static_assert(offsetof(InodeProblem, snapId) == 32);
static_assert(offsetof(InodeProblem, next) == InodeProblem::ExchangeLen);
static_assert(sizeof(InodeProblem) == 44);

class InodeProblemList
{
 public:
  static const int DefaultCapacity = 5956;
  static const int Buckets = 148;

  // *errP 12 when there is no room for the records.
  InodeProblemList(int capacity, Errno *errP);
  ~InodeProblemList();
  InodeProblemList(const InodeProblemList &) = delete;
  InodeProblemList &operator=(const InodeProblemList &) = delete;

  void reinit();
  // The new record of (iNum, snapId), which must not be present; null
  // and the overflow flag set when the list is full.  Under the list's
  // mutex when lock is set.
  InodeProblem *newProblem(int iNum, int snapId, unsigned lock);
  InodeProblem *findProblem(int iNum, int snapId, unsigned lock);
  // The i-th problem in the order they were added; null past the count.
  InodeProblem *getByIndex(int i);

  int getCount() const { return count; }
  int getCapacity() const { return capacity; }
  bool overflowed() const { return overflow != 0; }
  // For a lookup followed by an addition as one step.
  ThMutex &getMutex() { return mutex; }

  int getNumFatal();
  int64_t getBlocksDeletable();
  int getNumFatalToKeep();
  int getNumNonFatal();
  int getNumRepairable();
  int getNumNonFatalFixes();

  void dump(int client, unsigned withNames);
  // Every record, 40 bytes each, in host byte order: 28 when bufLen does
  // not hold them all (*outLenP the length they need), else 0.
  [[nodiscard]] Errno Export(int bufLen, int *outLenP, char *bufP);
  // A peer's export merged in: 22 for a length that is not a whole number
  // of records (nothing merged) or a record naming no inode; 28 when the
  // list fills (the rest dropped).
  [[nodiscard]] Errno import(const NodeChar *peerP, int length, const char *dataP);

 private:
  static unsigned bucketOf(int iNum, int snapId);
  InodeProblem *findLocked(int iNum, int snapId);
  InodeProblem *newLocked(int iNum, int snapId);
  template <class F>
  int countIf(F pred);

  int32_t overflow = 0;
  int32_t capacity;
  int32_t lastFound = -1;
  int32_t count = 0;
  ThMutex mutex{140};  // "Fsck inode problem list mutex"
  std::unique_ptr<InodeProblem[]> problemsP;
  int32_t bucket[Buckets];
};

#endif
