// The write check of inode allocation segments, run by the map file's
// record writes: a segment whose header no read would accept never
// reaches the disk, and one that passes goes out sealed.
#include "qx/classes/basic/Checksum.h"
#include "qx/fs/BlockCheck.h"
#include "qx/fs/alloci/tests/inodeAllocFixture.h"

namespace ialloctest {
namespace {

TEST_F(InodeAllocSegTest, ASegmentThatFailsItsWriteCheckNeverReachesTheDisk)
{
  setUpMap(kScatter, 2, 256, 10);
  EXPECT_EQ(mapFile->recordCheckType, bcInodeAllocSegment);
  InodeAllocSegment *seg = map->segment(0, 0);
  const std::string was0 = onDisk(0, 0), was1 = onDisk(0, 0, 1);
  const uint64_t before = blockChecksRefused(bcInodeAllocSegment);

  // A length past the segment: refused before the write, both copies kept.
  const uint32_t length = LoadBe32(seg->dataP + 8);
  StoreBe32(seg->dataP + 8, static_cast<uint32_t>(map->bytesPerSegment) + 512);
  testing::internal::CaptureStderr();
  EXPECT_EQ(seg->writeIAlloc(), E_VALIDATE);
  const std::string line = testing::internal::GetCapturedStderr();
  EXPECT_EQ(onDisk(0, 0), was0);
  EXPECT_EQ(onDisk(0, 0, 1), was1);
  EXPECT_EQ(blockChecksRefused(bcInodeAllocSegment), before + 1);
  EXPECT_NE(line.find("inode allocation segment to be written at"), std::string::npos) << line;

  // Put right: written, sealed, and read back by its read check.
  StoreBe32(seg->dataP + 8, length);
  seg->dataP[40] = static_cast<char>(seg->dataP[40] ^ 0x01);
  ASSERT_EQ(seg->writeIAlloc(), E_OK);
  const std::string now = onDisk(0, 0);
  EXPECT_NE(now, was0);
  EXPECT_EQ(LoadBe32(now.data() + 12), CalcChecksum(now.data(), map->bytesPerSegment, 12));
  EXPECT_EQ(now, onDisk(0, 0, 1));
}

}  // namespace
}  // namespace ialloctest
