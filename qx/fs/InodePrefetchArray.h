// The inode ids of one directory block queued for the directory inode
// prefetch's workers: daemon-private (the module never reads it), freed
// when its last id is handed out or its instance ends.
#ifndef QX_FS_INODEPREFETCHARRAY_H
#define QX_FS_INODEPREFETCHARRAY_H

#include <stdint.h>

#include "qx/fs/FileUID.h"

struct InodePrefetchArray
{
  FileUID *entries = nullptr;
  int32_t nINodes = 0;  // valid entries
  int32_t nextIdx = 0;  // the next to hand out
  InodePrefetchArray *next = nullptr;

  // Room for n ids; null when there is no memory.
  static InodePrefetchArray *create(int n);
  ~InodePrefetchArray() { delete[] entries; }
};

#endif
