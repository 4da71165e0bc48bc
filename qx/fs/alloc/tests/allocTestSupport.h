// Test geometries of a pool's allocation map on the log tests' stripe
// group: pool 0 (old format) of nRegions regions, every disk's section
// placed in turn in the segment the test names.
#ifndef QX_FS_ALLOC_TESTS_ALLOCTESTSUPPORT_H
#define QX_FS_ALLOC_TESTS_ALLOCTESTSUPPORT_H

#include <vector>

#include <gtest/gtest.h>

#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/AllocSegment.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/log/tests/logTestSupport.h"
#include "qx/stripe/StripeGroup.h"

class StripeGroup;

// A region object made outside the region cache, holding the hold a
// lookup in the cache would give.  Going away it gives up its lock and
// pins and is unbound from its map, as a deletion leaves it.
// A configuration change as a disk's status change records it: the stripe
// group's allocation-data version moves on by one.
inline void configurationChange(StripeGroup *sg)
{
  sg->descMutex.acquire();
  sg->nDiskStatusChanges++;
  sg->descMutex.release();
}

// The node stops with its log forced and the segment unwritten: a replay
// finds what the log holds on disk and the segment as it was last written.
inline void stopWithLogForced(StripeGroup *sg, SGAllocMap &map, AllocSegment *seg, LogFile **lfPP)
{
  EXPECT_EQ(forceTo(*lfPP, (*lfPP)->getLastLsn()), E_OK);
  seg->logger.cleanup(1);
  map.lfP = nullptr;
  closeLog(sg, *lfPP);
  *lfPP = nullptr;
}

class TestRegion : public AllocRegion
{
 public:
  TestRegion() { holdCount = 1; }
  ~TestRegion() { retire(); }
  // Segment s, opened when it is not (the region pinned).
  AllocSegment *seg(int s)
  {
    AllocSegment *segP = nullptr;
    lock(0);
    Errno err = getAllocSegmentP(static_cast<unsigned>(s), 1, &segP);
    unlock();
    return err == E_OK ? segP : nullptr;
  }
  void retire()
  {
    if (isLocked())
      unlock();
    while (isBeingUsed())
      unpin();
    unbind();
  }
};

// Disk i gets blocks[i] blocks of 32 subblocks per region, in segment
// segOf[i]; sps sectors per subblock; blockMapType type; two segments per
// region unless nSegments says otherwise.
void layoutTestPool(StripeGroup *sg, int nRegions, int type, const std::vector<int> &blocks,
                    const std::vector<int> &segOf, int sps = 1, int nSegments = 2);

// The inode file (room for inodes 0 to 7 of inodeSize bytes) and the
// allocation-map file (inode 1) of mapBlocks blocks, made through
// blockMap, written and opened again; gtest failures when they cannot be.
void makeInodeAndAllocMapFiles(StripeGroup *sg, BaseAllocMap *blockMap, int inodeSize, int mapBlocks,
                               LLOpenFile **inodeFilePP, LLOpenFile **mapFilePP);

// A test's allocation set attached to its stripe group for the scope:
// the stripe group never keeps a pointer to a set that is gone.
class AttachedAllocSet
{
 public:
  AttachedAllocSet(StripeGroup *sgP, SGAllocSet *setP) : sgP(sgP) { sgP->allocSetP = setP; }
  ~AttachedAllocSet() { sgP->allocSetP = nullptr; }
  AttachedAllocSet(const AttachedAllocSet &) = delete;
  AttachedAllocSet &operator=(const AttachedAllocSet &) = delete;

 private:
  StripeGroup *sgP;
};

#endif
