// The layout of a pool's map: prime region counts, the region and segment
// figures of hand-computed geometries, the sections' places, and the
// interval list of the added-disk placement.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/stripe/StripeGroupDesc.h"

namespace {

// A descriptor of nDisks equal disks of `sectors` sectors in pool 0.
struct LayoutDesc
{
  std::unique_ptr<StripeGroupDesc> desc{new StripeGroupDesc};
  std::vector<SGDiskData> disks;
  SGPoolData pools[2] = {};

  LayoutDesc(int fmtVersion, int subblockSize, int nNodes, int nDisks, int64_t sectors)
  {
    StripeGroupDesc &d = *desc;
    d.curFmtVersion = fmtVersion;
    d.sectorSize = 512;
    d.subblockSize = subblockSize;
    d.subblocksPerFullBlock = 32;
    d.nNodes = nNodes;
    d.blockMapType = 0;
    for (int p = 0; p < 2; p++)
    {
      pools[p].poolId = p;
      pools[p].poolStatus = p == 0 ? PoolBeingAdded : PoolValid;
    }
    d.poolDataP = pools;
    d.maxSGPoolItems = 2;
    disks.resize(static_cast<size_t>(nDisks));
    for (int i = 0; i < nDisks; i++)
    {
      disks[static_cast<size_t>(i)].nSectors = sectors;
      disks[static_cast<size_t>(i)].storagePoolId = 0;
      d.diskDataPP[i] = &disks[static_cast<size_t>(i)];
    }
    d.nDiskDataItems = nDisks;
  }
  int32_t regions() const { return desc->curFmtVersion > 900 ? pools[0].nAllocRegions : desc->nAllocRegions; }
  int32_t segBytes() const
  {
    return desc->curFmtVersion > 900 ? pools[0].bytesPerAllocSegment : desc->bytesPerAllocSegment;
  }
  int32_t segs() const { return desc->curFmtVersion > 900 ? pools[0].nSegmentsPerRegion : desc->nSegmentsPerRegion; }
};

constexpr SGAllocSet::RegionSizing kStandard = SGAllocSet::RegionSizing::standard;

}  // namespace

TEST(AllocMapLayout, NextPrime)
{
  struct
  {
    int64_t n, prime;
  } cases[] = {{0, 2}, {2, 2}, {3, 3}, {9, 11}, {10, 11}, {32, 37}, {49, 53}, {134, 137}};
  for (const auto &c : cases)
    EXPECT_EQ(nextPrime(c.n), c.prime) << c.n;
  EXPECT_TRUE(oddIsPrime(7));
  EXPECT_FALSE(oddIsPrime(9));
  EXPECT_FALSE(oddIsPrime(25));
}

// Figures worked out by hand from the layout rules:
//  A: one 1 GiB disk, 256 KiB blocks, one node.  The chunk halves down to
//     1024 bytes (37 regions, three quarters of 32 reached), then doubles
//     once to hold twice the disk: segment 2048, 241 blocks per segment.
//  B: three disks of 35590 blocks of 16 KiB, no node count: 53 regions
//     of 16384-byte segments; 672 blocks per region make sections of 5448
//     bytes, two fit the first segment and the third opens a second one.
//  C: eight disks of 32768 blocks of 16 KiB in an old-format descriptor;
//     with the standard sizing a ninth disk is counted (151 regions,
//     twice the disk), with the small one not (137 regions, the disk
//     alone).
TEST(AllocMapLayout, GoldenGeometries)
{
  struct Section
  {
    uint32_t bits, off, seg;
  };
  struct Case
  {
    const char *name;
    int fmt, subblockSize, nNodes, nDisks;
    int64_t sectors;
    bool small;
    int32_t regions, segBytes, segs;
    int64_t maxDisk;
    std::vector<Section> sections;
  };
  std::vector<Section> c9, c8;
  for (uint32_t i = 0; i < 8; i++)
  {
    c9.push_back({218 * 32, 48 + i * 1816, 0});
    c8.push_back({240 * 32, 48 + i * 1992, 0});
  }
  const Case cases[] = {
      {"A", 1000, 8192, 1, 1, 1 << 21, false, 37, 2048, 1, 37 * 241, {{111 * 32, 48, 0}}},
      {"B", 1000, 512, 0, 3, 35590 * 32, false, 53, 16384, 2, 53 * 2033,
       {{672 * 32, 48, 0}, {672 * 32, 5496, 0}, {672 * 32, 48, 1}}},
      {"C", 900, 512, 0, 8, 1 << 20, false, 151, 16384, 1, 151 * 2033, c9},
      {"C small", 900, 512, 0, 8, 1 << 20, true, 137, 16384, 1, 137 * 2033, c8},
  };
  for (const Case &c : cases)
  {
    LayoutDesc t(c.fmt, c.subblockSize, c.nNodes, c.nDisks, c.sectors);
    int64_t maxDisk = -1;
    ASSERT_EQ(SGAllocSet::layoutPool(*t.desc, 0, &maxDisk, c.small ? SGAllocSet::RegionSizing::small : kStandard),
              E_OK)
        << c.name;
    EXPECT_EQ(t.regions(), c.regions) << c.name;
    EXPECT_TRUE(oddIsPrime(t.regions())) << c.name;
    EXPECT_EQ(t.segBytes(), c.segBytes) << c.name;
    EXPECT_EQ(t.segs(), c.segs) << c.name;
    EXPECT_EQ(maxDisk, c.maxDisk) << c.name;
    if (c.fmt > 900)
    {
      EXPECT_EQ(t.pools[0].subblocksPerAllocMapBlock, 32) << c.name;
    }
    ASSERT_EQ(c.sections.size(), t.disks.size()) << c.name;
    for (size_t i = 0; i < t.disks.size(); i++)
    {
      const SGDiskData &d = t.disks[i];
      EXPECT_EQ(d.allocBitsPerRegion, c.sections[i].bits) << c.name << " disk " << i;
      EXPECT_EQ(d.allocSegOffset, c.sections[i].off) << c.name << " disk " << i;
      EXPECT_EQ(d.allocSegNum, c.sections[i].seg) << c.name << " disk " << i;
      EXPECT_EQ(d.allocRegionLen, static_cast<int32_t>(8 * (d.allocBitsPerRegion / 32) + 72)) << c.name;
      EXPECT_EQ(d.suballoc.subSize, static_cast<int>(d.allocBitsPerRegion)) << c.name;
      EXPECT_EQ(d.suballoc.dataOffset, static_cast<int>(d.allocSegOffset + 4)) << c.name;
      EXPECT_LE(d.allocSegOffset + static_cast<uint32_t>(d.allocRegionLen), static_cast<uint32_t>(t.segBytes()));
    }
  }
}

// One node asks for 32 regions at least, none for 10: the same disk gets
// 37 and 11.
TEST(AllocMapLayout, MinimumRegionsFollowTheNodeCount)
{
  for (auto [nodes, regions] : {std::pair{1, 37}, std::pair{0, 11}})
  {
    LayoutDesc t(1000, 8192, nodes, 1, 1 << 21);
    int64_t maxDisk = 0;
    ASSERT_EQ(SGAllocSet::layoutPool(*t.desc, 0, &maxDisk, kStandard), E_OK);
    EXPECT_EQ(t.regions(), regions) << nodes << " nodes";
  }
}

TEST(AllocMapLayout, PoolWithoutDisksOrBadDisksChangesNothing)
{
  LayoutDesc t(1000, 8192, 1, 2, 1 << 21);
  t.pools[1].nAllocRegions = 5;
  int64_t maxDisk = 77;
  ASSERT_EQ(SGAllocSet::layoutPool(*t.desc, 1, &maxDisk, kStandard), E_OK);
  EXPECT_EQ(maxDisk, 77);
  EXPECT_EQ(t.pools[1].nAllocRegions, 5);

  // A disk without a full block, a pool record that does not exist, a
  // geometry that divides by zero: 22 and nothing written.
  LayoutDesc z(1000, 8192, 1, 2, 1 << 21);
  z.disks[1].nSectors = 0;
  EXPECT_EQ(SGAllocSet::layoutPool(*z.desc, 0, &maxDisk, kStandard), E_INVAL);
  EXPECT_EQ(z.pools[0].nAllocRegions, 0);
  EXPECT_EQ(z.disks[0].allocBitsPerRegion, 0u);
  z.disks[1].nSectors = 1 << 21;
  z.disks[1].storagePoolId = 7;
  EXPECT_EQ(SGAllocSet::layoutPool(*z.desc, 7, &maxDisk, kStandard), E_INVAL);
  z.desc->subblockSize = 0;
  EXPECT_EQ(SGAllocSet::layoutPool(*z.desc, 0, &maxDisk, kStandard), E_INVAL);
}

TEST(AllocMapLayout, IntervalsMergeWhenTheyTouchButNotWhenAppended)
{
  auto list = std::make_unique<AllocIntervalList>();
  AllocIntervalList &l = *list;
  ASSERT_EQ(l.insertValues(0, 48), E_OK);
  ASSERT_EQ(l.insertValues(100, 100), E_OK);  // a segment end
  ASSERT_EQ(l.insertValues(100, 148), E_OK);  // appended after all: kept apart
  EXPECT_EQ(l.lastUsed, 2);
  ASSERT_EQ(l.insertValues(48, 60), E_OK);    // behind [0, 48): merged
  EXPECT_EQ(l.lastUsed, 2);
  EXPECT_EQ(l.endOffset[0], 60);
  EXPECT_EQ(l.findGap(40), 60);
  EXPECT_EQ(l.findGap(41), -1);
  ASSERT_EQ(l.insertValues(90, 100), E_OK);   // in front of [100, 100): merged
  EXPECT_EQ(l.startOffset[1], 90);
  EXPECT_EQ(l.lastUsed, 2);
  ASSERT_EQ(l.insertValues(60, 90), E_OK);    // fills the gap: everything touching collapses
  EXPECT_EQ(l.lastUsed, 0);
  EXPECT_EQ(l.startOffset[0], 0);
  EXPECT_EQ(l.endOffset[0], 148);
}

TEST(AllocMapLayout, IntervalListRefusesMoreThanItHolds)
{
  auto list = std::make_unique<AllocIntervalList>();
  for (int i = 0; i < AllocIntervalList::MaxIntervals; i++)
    ASSERT_EQ(list->insertValues(10 * i, 10 * i + 5), E_OK);
  EXPECT_EQ(list->insertValues(100000, 100001), E_INVAL);
  EXPECT_EQ(list->insertValues(6, 7), E_INVAL) << "between two: no room to move up";
  EXPECT_EQ(list->lastUsed, AllocIntervalList::MaxIntervals - 1);
}

// Two metadata disks of 1 GiB, 256 KiB blocks of 512 inodes, one node, no
// count asked for, a negative average file size: 11 inode regions; the
// fifth rule is the first to give 256 inodes a region (2816), which makes
// 3 blocks on each disk, 3072 inodes; one subblock per segment holds them.
// The cluster map's subsegment walks down from 279 to 256, a divisor of
// 512, and its segment keeps whole subsegments.
TEST(InodeMapLayout, HandComputedScatterAndCluster)
{
  struct Case
  {
    int type;
    int32_t ips, sub, perRowSub, surplus;
  } cases[] = {{0, 32608, 0, 0, 11 * 32608 - 3072}, {1, 32512, 256, 11 * 256, 11 * 32512 - 3072}};
  for (const Case &c : cases)
  {
    auto desc = std::make_unique<StripeGroupDesc>();
    int32_t blocks = 0;
    ASSERT_EQ(SGInodeMap::layoutIAllocMap(1, 2, 2, 2LL << 30, -1, 0, 32, 8192, 512, c.type, desc.get(), &blocks),
              E_OK);
    EXPECT_EQ(blocks, 6) << c.type;
    EXPECT_EQ(desc->avgFileSize, 1048576);
    EXPECT_EQ(desc->nInodes, 3072);
    EXPECT_EQ(desc->maxInodes, 3072);
    EXPECT_EQ(desc->imapLayout.nRegions, 11);
    EXPECT_EQ(desc->imapLayout.imType, c.type);
    EXPECT_EQ(desc->imapLayout.nBitsPerSegment, c.ips) << c.type;
    EXPECT_EQ(desc->imapLayout.nBitsPerSubsegment, c.sub) << c.type;
    EXPECT_EQ(desc->imapLayout.nBitsInAllSegments, 11 * c.ips);
    EXPECT_EQ(desc->imapLayout.nSubsegBitsPerRow, c.perRowSub);
    EXPECT_EQ(desc->nSegmentsPerIRegion, 1);
    EXPECT_EQ(desc->subblocksPerIAllocMapBlock, 1);
    EXPECT_EQ(desc->surplusInodes, c.surplus) << c.type;
  }
}

// Over a spread of geometries the segments hold every region's inodes and
// are as full as the segment allows; a cluster subsegment is never below
// 32.
TEST(InodeMapLayout, InvariantsHold)
{
  for (int type : {0, 1})
    for (int nodes : {0, 1, 8, 64})
      for (int64_t gib : {1, 16, 1024})
        for (int32_t maxInodes : {0, 5000, 40000000})
        {
          auto desc = std::make_unique<StripeGroupDesc>();
          int32_t blocks = 0;
          const int sub = 8192;
          ASSERT_EQ(SGInodeMap::layoutIAllocMap(nodes, 4, 3, gib << 30, 65536, maxInodes, 32, sub, 512, type,
                                                desc.get(), &blocks),
                    E_OK);
          const SGInodeMapLayout &l = desc->imapLayout;
          EXPECT_TRUE(oddIsPrime(l.nRegions));
          const int64_t segBytes = static_cast<int64_t>(desc->subblocksPerIAllocMapBlock) * sub;
          const int64_t step = type == 1 ? l.nBitsPerSubsegment : 1;
          EXPECT_LE(SGInodeMap::calcBytesPerSegment(l.nBitsPerSegment), segBytes);
          EXPECT_GT(SGInodeMap::calcBytesPerSegment(l.nBitsPerSegment + step), segBytes);
          const int64_t perRegion = (static_cast<int64_t>(desc->nInodes) + l.nRegions - 1) / l.nRegions;
          EXPECT_GE(static_cast<int64_t>(desc->nSegmentsPerIRegion) * l.nBitsPerSegment, perRegion);
          if (type == 1)
          {
            EXPECT_GE(l.nBitsPerSubsegment, 32);
            EXPECT_EQ(l.nBitsPerSegment % l.nBitsPerSubsegment, 0);
          }
          else
          {
            EXPECT_EQ(l.nBitsPerSubsegment, 0);
          }
          EXPECT_EQ(desc->nInodes, blocks * 512);
        }
}

TEST(InodeMapLayout, RefusesWhatHasNoLayout)
{
  auto desc = std::make_unique<StripeGroupDesc>();
  int32_t blocks = 0;
  EXPECT_EQ(SGInodeMap::layoutIAllocMap(1, 2, 2, 1LL << 30, 0, 0, 32, 8192, 512, 0, desc.get(), &blocks), E_INVAL)
    << "average file size 0 without a count";
  EXPECT_EQ(SGInodeMap::layoutIAllocMap(1, 2, 0, 1LL << 30, 4096, 0, 32, 8192, 512, 0, desc.get(), &blocks), E_INVAL)
    << "no metadata disk";
  EXPECT_EQ(SGInodeMap::layoutIAllocMap(1, 2, 2, 1LL << 30, 4096, 0, 32, 8192, 512, 2, desc.get(), &blocks), E_INVAL)
    << "no such map type";
  EXPECT_EQ(desc->nInodes, 0) << "nothing written";
  EXPECT_EQ(SGInodeMap::layoutIAllocMap(1, 2, 2, 1LL << 30, 0, 1000, 32, 8192, 512, 0, desc.get(), &blocks), E_OK)
    << "a count asked for needs no average";
}
