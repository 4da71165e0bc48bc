// A block allocator whose answers a test scripts: each allocReplica or
// allocRestricted takes the next scripted answer, -1 allocating as usual;
// past the end of the script every call allocates as usual.  Calls counts
// every call, scripted or not.
#ifndef QX_FS_ALLOC_TESTS_SCRIPTEDBLOCKALLOCATOR_H
#define QX_FS_ALLOC_TESTS_SCRIPTEDBLOCKALLOCATOR_H

#include <stddef.h>

#include <vector>

#include "qx/fs/metadata/tests/bitmapBlockAllocator.h"

class ScriptedBlockAllocator : public BitmapBlockAllocator
{
 public:
  using BitmapBlockAllocator::BitmapBlockAllocator;
  std::vector<Errno> answers;
  size_t pos = 0;
  int calls = 0;

  void script(std::vector<Errno> a)
  {
    answers = std::move(a);
    pos = 0;
    calls = 0;
  }

  Errno allocReplica(SGDescCache *cacheP, int32_t poolId, const fsDiskAddr &fsDA, int diskIndex, int nSubblocks,
                     unsigned isData, DiskAddr96 *daP, int64_t *lsnP) override
  {
    Errno err = next(daP);
    return err != -1 ? err
                     : BitmapBlockAllocator::allocReplica(cacheP, poolId, fsDA, diskIndex, nSubblocks, isData, daP, lsnP);
  }
  Errno allocRestricted(SGDescCache *cacheP, int32_t poolId, int diskIndex, int nSubblocks, unsigned isData,
                        DiskAddr96 *daP, int64_t *lsnP) override
  {
    Errno err = next(daP);
    return err != -1 ? err : BitmapBlockAllocator::allocRestricted(cacheP, poolId, diskIndex, nSubblocks, isData, daP, lsnP);
  }

 private:
  Errno next(DiskAddr96 *daP)
  {
    calls++;
    if (pos >= answers.size())
      return -1;
    Errno err = answers[pos++];
    if (err != -1)
      *daP = *DiskAddr96::invalidDiskAddrP;
    return err;
  }
};

#endif
