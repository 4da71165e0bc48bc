// The inode map layouts of 'patch imap cluster' and 'patch imap scatter',
// worked out by hand for a few geometries: a segment of one map block of
// 1024 bytes holds 3936 inodes (16 per word after its 40-byte header), of
// 2048 bytes 8032.
#include "qx/debug/DbImapLayout.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include "qx/stripe/StripeGroupDesc.h"

namespace {

struct Geometry
{
  int32_t nInodes, regions, segmentsPerRegion, subblockSize, inodeSize;
};

void fill(StripeGroupDesc &d, const Geometry &g)
{
  d.nInodes = g.nInodes;
  d.imapLayout.nRegions = g.regions;
  d.nSegmentsPerIRegion = g.segmentsPerRegion;
  d.subblockSize = g.subblockSize;
  d.subblocksPerIAllocMapBlock = 1;
  d.subblocksPerFullBlock = 32;
  d.inodeSize = g.inodeSize;
  d.imapLayout.imType = 5;
  d.surplusInodes = -7;
}

TEST(DbImapLayout, ClusterAndScatterLayoutsOfSeveralGeometries)
{
  const struct
  {
    const char *what;
    Geometry g;
    int type;
    int32_t perSegment, perSubsegment, allSegments, subsegPerRow, surplus, active;
  } cases[] = {
      // 64 inodes a block: c = 2500 rounds to 2496, short of the 2500 a
      // segment needs, so the subsegment grows to 40 inode blocks.
      {"one segment a region, grown", {10000, 4, 1, 1024, 512}, 1, 2560, 2560, 10240, 10240, 240, 2560},
      // c = 50 steps up to 64, the first divisor of an inode block.
      {"few inodes", {100, 2, 1, 1024, 512}, 1, 3904, 64, 7808, 128, 7708, 64},
      // 16 inodes a block: c is the whole map block.
      {"four segments a region", {200000, 8, 4, 2048, 4096}, 1, 8032, 8032, 64256, 64256, 57024, 8032},
      // c = 3904 leaves a segment short of 3925: the whole block is taken.
      {"four segments, grown to the block", {31400, 2, 4, 1024, 512}, 1, 3936, 3936, 7872, 7872, 88, 3936},
      {"scatter", {10000, 4, 1, 1024, 512}, 0, 3936, 0, 15744, 0, 5744, 2500},
  };
  for (const auto &c : cases)
  {
    StripeGroupDesc d;
    fill(d, c.g);
    ASSERT_TRUE(newInodeMapLayout(d, c.type)) << c.what;
    EXPECT_EQ(d.imapLayout.imType, c.type) << c.what;
    EXPECT_EQ(d.imapLayout.nBitsPerSegment, c.perSegment) << c.what;
    EXPECT_EQ(d.imapLayout.nBitsPerSubsegment, c.perSubsegment) << c.what;
    EXPECT_EQ(d.imapLayout.nBitsInAllSegments, c.allSegments) << c.what;
    EXPECT_EQ(d.imapLayout.nSubsegBitsPerRow, c.subsegPerRow) << c.what;
    EXPECT_EQ(d.surplusInodes, c.surplus) << c.what;
    EXPECT_EQ(d.activeInodesPerISegment, c.active) << c.what;
  }
}

// Geometries that admit no layout leave the descriptor as it was.
TEST(DbImapLayout, AGeometryWithoutALayoutChangesNothing)
{
  const struct
  {
    const char *what;
    Geometry g;
  } cases[] = {
      {"more inodes than the segments hold", {40000, 2, 4, 1024, 512}},
      {"no regions", {1000, 0, 1, 1024, 512}},
      {"an inode block larger than a map block", {1000, 2, 1, 1024, 8}},
  };
  for (const auto &c : cases)
  {
    StripeGroupDesc d;
    fill(d, c.g);
    EXPECT_FALSE(newInodeMapLayout(d, 1)) << c.what;
    EXPECT_EQ(d.imapLayout.imType, 5) << c.what;
    EXPECT_EQ(d.surplusInodes, -7) << c.what;
  }
}

}  // namespace
