// The mounted file systems with their prefetch requests and shares, in
// daemon memory.  Copy-on-write towards a running share assignment: while
// one uses a list (useCount), add and remove work on a copy, which becomes
// the current list, and the old one is marked replaced; its last user
// frees it.
#ifndef QX_PAGEMGR_MOUNTLIST_H
#define QX_PAGEMGR_MOUNTLIST_H

#include <stdint.h>

#include "qx/classes/basic/DiskUID.h"

class FileSystem;

struct MountListElement
{
  DiskUID sgUID;
  uint32_t fsP;  // the mounted FileSystem (daemon address)
  int32_t allocIndex;
  int32_t wantBufs;
  int32_t prefetchBufs;

  FileSystem *getFS() const { return reinterpret_cast<FileSystem *>(static_cast<uintptr_t>(fsP)); }
  // 4 KB pages of one buffer of this file system's block size.
  int pagesPerBuf() const { return 1 << allocIndex; }
};
static_assert(sizeof(MountListElement) == 24);

class MountList
{
 public:
  int arraySize;
  int arrayInUse;
  int useCount;
  int replaced;
  MountListElement *elementsP;

  // A copy of oldP (10 more places when it is full), or an empty list of 10.
  explicit MountList(const MountList *oldP);
  ~MountList();
  MountList(const MountList &) = delete;
  MountList &operator=(const MountList &) = delete;

  // The list that now holds the new element: this one or a copy.
  MountList *add(FileSystem *fsP, DiskUID uid, int index, int n);
  // The list without fsP's elements: this one or a copy.
  MountList *remove(FileSystem *fsP);
  // The element of fsP, or null.
  MountListElement *find(FileSystem *fsP);
};

// Divides maxPages among the elements in proportion to their wantBufs
// (which must already be set), then hands out what the truncation left one
// buffer at a time in list order.  Returns the pages assigned.
int dividePrefetchShares(MountList *mlP, int maxPages);

#endif
