// Disks added to a file system: each new disk's section goes in the first
// gap of its pool's region space that holds it, or in a segment added to
// every region; a disk too large for its pool's segments is refused before
// anything changes; new pools go to their creation; sections of
// the descriptor that overlap or leave their segments are refused as
// damaged.  The disks are real file-backed disks, whose open size counts.
#include <gtest/gtest.h>

#include <string>

#include "qx/disk/Disk.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/log/tests/logTestSupport.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const int kRegions = 11;
const int kSegBytes = 512;
// Sectors (of 512 bytes, one per subblock, 32 per block) that give a disk
// b blocks per region in kRegions regions.
int64_t sectorsFor(int b) { return static_cast<int64_t>(b) * kRegions * 32; }

class AddedDiskLayoutTest : public ::testing::Test
{
 protected:
  LogTestDisks d;
  SGPoolData pools[2] = {};
  SGAllocSet *set = nullptr;

  void SetUp() override
  {
    d.setUp();
    d.addThirdDisk();
    ASSERT_FALSE(HasFatalFailure());
    StripeGroupDesc &g = d.sg->sgDesc;
    g.curFmtVersion = 1000;
    g.subblockSize = 512;
    g.sectorsPerSubblock = 1;
    g.subblocksPerFullBlock = 32;
    g.blockMapType = 0;
    for (int p = 0; p < 2; p++)
    {
      pools[p].poolId = p;
      pools[p].poolStatus = PoolValid;
      pools[p].nAllocRegions = kRegions;
      pools[p].nSegmentsPerRegion = 1;
      pools[p].bytesPerAllocSegment = kSegBytes;
    }
    g.poolDataP = pools;
    g.maxSGPoolItems = 2;
    for (int i = 0; i < 3; i++)
    {
      SGDiskData *dP = disk(i);
      dP->storagePoolId = 0;
      dP->status = InUse;
      dP->allocSegNum = 0xFFFFFFFFu;
    }
    set = new SGAllocSet(d.sg);
  }
  void TearDown() override
  {
    delete set;
    d.sg->sgDesc.poolDataP = nullptr;
    d.sg->sgDesc.maxSGPoolItems = 0;
    d.tearDown();
  }
  SGDiskData *disk(int i) { return d.sg->sgDesc.diskDataPP[i]; }
  // Disk i holds a section of b blocks per region at off in segment seg.
  void existing(int i, int b, uint32_t seg, uint32_t off)
  {
    SGAllocSet::placeSection(d.sg->sgDesc, disk(i), static_cast<uint64_t>(b), off, seg);
  }
  // Disk i is new, of b blocks per region.
  void added(int i, int b)
  {
    disk(i)->status = BeingFormatted;
    d.disks[i]->diskSize = sectorsFor(b);
    d.disks[i]->startPhysicalSector = 0;
  }
};

// Where the new disks' sections go.
TEST_F(AddedDiskLayoutTest, NewSectionsTakeTheFirstGapOrANewSegment)
{
  struct Case
  {
    const char *name;
    int b0;             // disk 0's blocks per region (its section at 48 of segment 0)
    int b1;             // disk 1's, 0 when new
    uint32_t off1;      // its offset in segment 0
    int new1, new2;     // the new disks' blocks per region (0: not new)
    uint32_t seg1, o1;  // where disk 1 goes when new
    uint32_t seg2, o2;  // where disk 2 goes
    int32_t segs;       // segments per region afterwards
  } cases[] = {
    // [48, 168) and [300, 420) leave 132 bytes: a 120-byte section fits.
    {"the gap between two sections", 6, 6, 300, 0, 6, 0, 0, 0, 168, 1},
    // [48, 168) [168, 288) leave 224 bytes; 8 x 25 + 72 = 272 do not fit.
    {"too little room: a new segment", 6, 6, 168, 0, 25, 0, 0, 1, 48, 2},
    // The first new disk (392 bytes) opens segment 1; the second (312)
    // takes the earlier gap behind disk 0, in offset order.
    {"a later disk takes an earlier gap", 6, 0, 0, 40, 30, 1, 48, 0, 168, 2},
    // Segment 0 full: both new disks go to the one new segment, one behind
    // the other.
    {"two new disks share the new segment", 49, 0, 0, 6, 6, 1, 48, 1, 168, 2},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    pools[0].nSegmentsPerRegion = 1;
    for (int i = 0; i < 3; i++)
    {
      disk(i)->status = InUse;
      disk(i)->allocSegNum = 0xFFFFFFFFu;
    }
    existing(0, c.b0, 0, 48);
    if (c.b1 > 0)
      existing(1, c.b1, 0, c.off1);
    else if (c.new1 > 0)
      added(1, c.new1);
    if (c.new2 > 0)
      added(2, c.new2);
    const int32_t version = d.sg->sgDesc.diskDataVersion;
    int nPools = -1;
    int32_t ids[MaxAllocPools + 1] = {}, segs[MaxAllocPools + 1] = {};
    ASSERT_EQ(set->layoutAllocMapsForAddedDisks(-1, &nPools, ids, segs), E_OK);
    const int nNew = (c.new1 > 0) + (c.new2 > 0);
    EXPECT_EQ(nPools, nNew > 0 ? 1 : 0);
    if (nNew == 0)
      continue;
    EXPECT_EQ(ids[0], 0);
    EXPECT_EQ(segs[0], c.segs);
    EXPECT_EQ(d.sg->sgDesc.diskDataVersion, version + nNew) << "raised once per placed disk";
    if (c.new1 > 0)
    {
      EXPECT_EQ(disk(1)->allocSegNum, c.seg1);
      EXPECT_EQ(disk(1)->allocSegOffset, c.o1);
      EXPECT_EQ(disk(1)->allocRegionLen, 8 * c.new1 + 72);
      EXPECT_EQ(disk(1)->allocBitsPerRegion, static_cast<uint32_t>(32 * c.new1));
    }
    EXPECT_EQ(disk(2)->allocSegNum, c.seg2);
    EXPECT_EQ(disk(2)->allocSegOffset, c.o2);
    EXPECT_EQ(disk(2)->allocRegionLen, 8 * c.new2 + 72);
    EXPECT_EQ(disk(2)->allocBitsPerRegion, static_cast<uint32_t>(32 * c.new2));
  }
}

// A disk the pool's segments cannot hold is refused with the largest size
// they can, before any disk is placed or any pool created.
TEST_F(AddedDiskLayoutTest, ADiskTooLargeIsRefusedBeforeAnythingChanges)
{
  existing(0, 6, 0, 48);
  added(1, 10);   // would fit
  added(2, 50);   // 8 x 50 + 72 = 472 > 512 - 48
  disk(1)->storagePoolId = 1;
  pools[1].poolStatus = PoolBeingAdded;
  const int32_t version = d.sg->sgDesc.diskDataVersion;
  int nPools = -1;
  int32_t ids[MaxAllocPools + 1] = {}, segs[MaxAllocPools + 1] = {};
  testing::internal::CaptureStderr();
  EXPECT_EQ(set->layoutAllocMapsForAddedDisks(2, &nPools, ids, segs), E_NOMEM);
  const std::string out = testing::internal::GetCapturedStderr();
  // 11 x ((512 - 120) / 8) - 2 = 537 blocks of 16 KB: 8 MB.
  const std::string name = d.disks[2]->getName();
  EXPECT_NE(out.find("Disk " + name + " cannot be added to storage pool '"), std::string::npos) << out;
  EXPECT_NE(out.find("Allocation map cannot accommodate disks larger than 8 MB."), std::string::npos) << out;
  EXPECT_EQ(d.sg->sgDesc.diskDataVersion, version);
  EXPECT_EQ(disk(2)->allocSegNum, 0xFFFFFFFFu);
  EXPECT_EQ(pools[1].poolStatus, PoolBeingAdded) << "no pool created";

  added(2, 49);  // 464: exactly what a segment holds past its header
  disk(1)->status = InUse;  // no new pool this time
  nPools = -1;
  ASSERT_EQ(set->layoutAllocMapsForAddedDisks(-1, &nPools, ids, segs), E_OK);
  EXPECT_EQ(nPools, 1);
  EXPECT_EQ(segs[0], 2);
  EXPECT_EQ(disk(2)->allocSegNum, 1u);
  EXPECT_EQ(disk(2)->allocSegOffset, 48u);
}

// A pool being added goes to its creation and its creation's
// error ends the call (here no file system is open to
// create the map file in).
TEST_F(AddedDiskLayoutTest, ANewPoolGoesToItsCreation)
{
  added(2, 6);
  disk(2)->storagePoolId = 1;
  pools[1].poolStatus = PoolBeingAdded;
  const int32_t version = d.sg->sgDesc.diskDataVersion;
  int nPools = -1;
  int32_t ids[MaxAllocPools + 1] = {}, segs[MaxAllocPools + 1] = {};
  EXPECT_EQ(set->layoutAllocMapsForAddedDisks(-1, &nPools, ids, segs), E_INVAL);
  EXPECT_EQ(nPools, 0);
  EXPECT_EQ(pools[1].poolStatus, PoolBeingAdded);
  EXPECT_EQ(disk(2)->allocSegNum, 0xFFFFFFFFu) << "the creation lays the pool out, not this";
  EXPECT_EQ(d.sg->sgDesc.diskDataVersion, version);
}

// Sections of the descriptor (read from disk) that cannot be right are
// refused as damaged, with nothing placed.
TEST_F(AddedDiskLayoutTest, DamagedSectionsAreRefused)
{
  struct Case
  {
    const char *name;
    uint32_t seg1, off1;
    int32_t len1;
  } cases[] = {
    {"overlapping disk 0's", 0, 100, 120},
    {"inside the segment header", 0, 20, 120},
    {"past the segment's end", 0, 448, 120},
    {"in a segment the regions do not have", 3, 48, 120},
    {"a negative length", 0, 300, -8},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    existing(0, 6, 0, 48);
    disk(1)->allocSegNum = c.seg1;
    disk(1)->allocSegOffset = c.off1;
    disk(1)->allocRegionLen = c.len1;
    added(2, 6);
    const int32_t version = d.sg->sgDesc.diskDataVersion;
    int nPools = -1;
    int32_t ids[MaxAllocPools + 1] = {}, segs[MaxAllocPools + 1] = {};
    EXPECT_EQ(set->layoutAllocMapsForAddedDisks(-1, &nPools, ids, segs), E_VALIDATE);
    EXPECT_EQ(disk(2)->allocSegNum, 0xFFFFFFFFu);
    EXPECT_EQ(d.sg->sgDesc.diskDataVersion, version);
  }
  // A disk of the pool that no longer counts is not looked at.
  disk(1)->status = NotInUse;
  int nPools = -1;
  int32_t ids[MaxAllocPools + 1] = {}, segs[MaxAllocPools + 1] = {};
  EXPECT_EQ(set->layoutAllocMapsForAddedDisks(-1, &nPools, ids, segs), E_OK);
  EXPECT_EQ(disk(2)->allocSegOffset, 168u);
}

}  // namespace
