// The ring of recently freed or pre-read inode numbers that file creation
// takes first, oldest first: their tokens and inode blocks are likely
// still cached on this node.  A fixed array of slots; when it is full a
// new entry overwrites the oldest.  Not locked: the inode allocation map's
// mutex guards it.
#ifndef QX_FS_ALLOCI_INODEDEALLOCRING_H
#define QX_FS_ALLOCI_INODEDEALLOCRING_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class InodeDeallocRing
{
 public:
  InodeDeallocRing() = default;
  ~InodeDeallocRing();
  InodeDeallocRing(const InodeDeallocRing &) = delete;
  InodeDeallocRing &operator=(const InodeDeallocRing &) = delete;

  // A ring of n slots, all -1; n 0 (or below) leaves no ring, and then
  // both operations do nothing.  12 when memory is short.
  [[nodiscard]] Errno init(int n);
  bool exists() const { return slotsP != nullptr; }

  void enqueue(int32_t inodeNum);
  // The oldest entry, -1 when the ring is empty or does not exist.
  int32_t dequeue();

  int32_t capacity = 0;
  int32_t size = 0;
  int32_t oldestIndex = 0;
  int32_t nextIndex = 0;
  int32_t *slotsP = nullptr;

  // "    size %d oldestIndex %d nextIndex %d prefetchThreads %d" and the
  // slots, ten to a line.
  void display(int prefetchThreads) const;
};

#endif
