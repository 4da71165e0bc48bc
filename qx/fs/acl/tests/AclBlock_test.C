// The blocks of the ACL data file: block 0 as formatted, the header's
// refusals, index arithmetic, records (the largest, one too large, a
// damaged one), finding an image already stored, and free runs taken
// whole, by a prefix, or after a free that left only a head.
#include <gtest/gtest.h>

#include <string.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "qx/fs/AclImageCodec.h"
#include "qx/fs/acl/AclBlock.h"

namespace {

constexpr uint32_t B = 16384;

struct Block
{
  explicit Block(int64_t n) : block(n), bytes(B, 0)
  {
    if (n == 0)
      aclFormatBlock0(data(), B);
    else
    {
      uint32_t largest;
      EXPECT_EQ(aclInitFreeSpace(data(), n, B, true, &largest), E_OK);
      EXPECT_EQ(largest, B);
    }
  }
  char *data() { return bytes.data(); }
  const AclRecordHead *head(uint32_t off) const { return reinterpret_cast<const AclRecordHead *>(&bytes[off]); }
  AclRecordHead *head(uint32_t off) { return reinterpret_cast<AclRecordHead *>(&bytes[off]); }
  // Stores the image where a scan of the block puts it.
  uint32_t store(const std::string &image, bool *reformattedP = nullptr)
  {
    const uint32_t hash = hashAcl(static_cast<uint32_t>(image.size()), image.data());
    AclBlockScan scan;
    EXPECT_EQ(aclScanBlock(data(), block, B, image.data(), static_cast<uint32_t>(image.size()), hash, &scan), E_OK);
    if (scan.existing >= 0)
      return static_cast<uint32_t>(scan.existing);
    EXPECT_GE(scan.candidate, 0);
    bool reformatted = false;
    EXPECT_EQ(aclPlaceRecord(data(), block, B, static_cast<uint32_t>(scan.candidate), scan.candidateLen, image.data(),
                             static_cast<uint32_t>(image.size()), hash, &reformatted),
              E_OK);
    if (reformattedP != nullptr)
      *reformattedP = reformatted;
    return static_cast<uint32_t>(scan.candidate);
  }
  int64_t block;
  std::vector<char> bytes;
};

}  // namespace

TEST(AclBlock, BlockZeroIsAHeaderAndOneFormattedRun)
{
  Block b(0);
  uint32_t collected = 99;
  ASSERT_EQ(aclCheckHeader(b.data(), B, &collected), E_OK);
  EXPECT_EQ(collected, 0u);
  const auto *h = reinterpret_cast<const AclFileHeader *>(b.data());
  EXPECT_EQ(h->magic.get(), 0x0AC1DAF1u);
  EXPECT_EQ(h->version.get(), 1u);
  for (uint32_t off = 32; off < B; off += 16)
  {
    ASSERT_EQ(b.head(off)->flags.get(), aclRecFree) << off;
    ASSERT_EQ(b.head(off)->hashOrLen.get(), B - off) << off;
  }
  EXPECT_EQ(aclCheckBlock(b.data(), 0, B), E_OK);

  b.head(0)->flags.set(0x0BC1);  // the magic's first half
  EXPECT_EQ(aclCheckHeader(b.data(), B, &collected), E_VALIDATE);
  EXPECT_EQ(aclCheckBlock(b.data(), 0, B), E_VALIDATE);
  Block v(0);
  reinterpret_cast<AclFileHeader *>(v.data())->version.set(2);
  EXPECT_EQ(aclCheckHeader(v.data(), B, &collected), E_ACL_FILE_VERSION);
}

TEST(AclBlock, IndexesAreSixteenByteUnitsOfTheFile)
{
  struct Case
  {
    const char *what;
    int64_t block;
    uint32_t off;
    Errno result;
    uint32_t index;
  } cases[] = {
    {"the first record of block 0", 0, 32, 0, 2},
    {"a record of block 3", 3, 48, 0, (3 * B + 48) / 16},
    {"the header", 0, 0, E_INVAL, 0},
    {"off the 16-byte grid", 1, 8, E_INVAL, 0},
    {"the last index", (uint64_t(1) << 36) / B - 1, B - 16, 0, 0xFFFFFFFFu},
    {"beyond 2^36 bytes", (uint64_t(1) << 36) / B, 0, E_INVAL, 0},
    {"a negative block", -1, 0, E_INVAL, 0},
  };
  for (const Case &c : cases)
  {
    uint32_t index = 0;
    EXPECT_EQ(aclIndexOf(c.block, c.off, B, &index), c.result) << c.what;
    if (c.result != E_OK)
      continue;
    EXPECT_EQ(index, c.index) << c.what;
    int64_t block;
    uint32_t off;
    aclIndexToBlock(index, B, &block, &off);
    EXPECT_EQ(block, c.block) << c.what;
    EXPECT_EQ(off, c.off) << c.what;
  }
}

TEST(AclBlock, RecordsHoldTheStoredImageAndAreCheckedWhenRead)
{
  EXPECT_EQ(aclRecordLengthFor(aclMaxDataLen), 15376u);
  EXPECT_EQ(aclRecordLengthFor(1), 16u);
  EXPECT_EQ(aclRecordLengthFor(9), 32u);
  Block b(1);
  const std::string big(aclMaxDataLen, 'x');
  const uint32_t off = b.store(big);
  EXPECT_EQ(off, 0u);
  EXPECT_EQ(aclCheckBlock(b.data(), 1, B), E_OK);
  const char *imageP = nullptr;
  uint32_t len = 0;
  bool unref = true;
  ASSERT_EQ(aclCheckRecord(b.data(), 1, off, B, &imageP, &len, &unref), E_OK);
  EXPECT_EQ(std::string(imageP, len), big);
  EXPECT_FALSE(unref);
  // The rest of the run is a free record of what remains.
  EXPECT_EQ(b.head(15376)->flags.get(), aclRecFree);
  EXPECT_EQ(b.head(15376)->hashOrLen.get(), B - 15376);

  // One byte more does not fit a record.
  const std::string tooBig(aclMaxDataLen + 1, 'x');
  Block c(1);
  bool reformatted;
  EXPECT_EQ(aclPlaceRecord(c.data(), 1, B, 0, B, tooBig.data(), aclMaxDataLen + 1, 0, &reformatted), E_INVAL);

  struct Bad
  {
    const char *what;
    uint32_t off;
    void (*damage)(Block &);
  } bads[] = {
    {"a free record", 15376, [](Block &) {}},
    {"a wrong hash", 0, [](Block &x) { x.bytes[100] ^= 1; }},
    {"an image longer than the largest", 0, [](Block &x) { x.head(0)->dataLen.set(aclMaxDataLen + 1); }},
    {"a record past the area", 0, [](Block &x) { x.head(0)->dataLen.set(B); }},
    {"unknown flags", 0, [](Block &x) { x.head(0)->flags.set(0x0001); }},
    {"off the grid", 8, [](Block &) {}},
  };
  for (const Bad &d : bads)
  {
    Block x(1);
    x.store(big);
    d.damage(x);
    EXPECT_EQ(aclCheckRecord(x.data(), 1, d.off, B, &imageP, &len, &unref), E_VALIDATE) << d.what;
  }
  // The header of block 0 is no record.
  Block z(0);
  EXPECT_EQ(aclCheckRecord(z.data(), 0, 0, B, &imageP, &len, &unref), E_VALIDATE);
  EXPECT_EQ(aclCheckRecord(z.data(), 0, 16, B, &imageP, &len, &unref), E_VALIDATE);
}

TEST(AclBlock, TheSameImageIsFoundNotStoredAgain)
{
  Block b(0);
  const uint32_t first = b.store("an image");
  const std::vector<char> before = b.bytes;
  EXPECT_EQ(b.store("an image"), first);
  EXPECT_EQ(b.bytes, before) << "nothing written";
  EXPECT_NE(b.store("another image"), first);
}

TEST(AclBlock, FreeRunsAreTakenByPrefixAndRestatedWhenOnlyAHeadWasFreed)
{
  Block b(1);
  bool reformatted = true;
  const uint32_t a = b.store(std::string(40, 'a'), &reformatted);  // 48 bytes
  EXPECT_FALSE(reformatted);
  const uint32_t c = b.store(std::string(40, 'c'), &reformatted);
  EXPECT_FALSE(reformatted);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(c, 48u);
  // Freeing a leaves a 48-byte head whose inner units still hold a's bytes.
  b.head(a)->flags.set(aclRecFree);
  b.head(a)->dataLen.set(0);
  b.head(a)->hashOrLen.set(48);
  EXPECT_EQ(aclCheckBlock(b.data(), 1, B), E_OK);
  // The smallest run that fits is a's; a prefix of it needs the rest restated.
  const uint32_t d = b.store(std::string(8, 'd'), &reformatted);
  EXPECT_EQ(d, 0u);
  EXPECT_TRUE(reformatted);
  EXPECT_EQ(b.head(16)->flags.get(), aclRecFree);
  EXPECT_EQ(b.head(16)->hashOrLen.get(), 32u);
  EXPECT_EQ(aclCheckBlock(b.data(), 1, B), E_OK);
  // A run of exactly the length needed is taken whole.
  const uint32_t e = b.store(std::string(24, 'e'), &reformatted);
  EXPECT_EQ(e, 16u);
  EXPECT_FALSE(reformatted);

  // Adjacent freed heads merge into one run.
  Block m(1);
  const uint32_t x = m.store(std::string(40, 'x'));
  const uint32_t y = m.store(std::string(40, 'y'));
  for (uint32_t off : {x, y})
  {
    m.head(off)->flags.set(aclRecFree);
    m.head(off)->dataLen.set(0);
    m.head(off)->hashOrLen.set(48);
  }
  uint32_t largest = 0;
  ASSERT_EQ(aclInitFreeSpace(m.data(), 1, B, false, &largest), E_OK);
  EXPECT_EQ(largest, B);
  EXPECT_EQ(m.head(0)->hashOrLen.get(), B);
  EXPECT_EQ(m.head(48)->hashOrLen.get(), B - 48);
}

TEST(AclBlock, ABlockWhoseRecordsDoNotTileIsRefused)
{
  struct Case
  {
    const char *what;
    void (*damage)(Block &);
  } cases[] = {
    {"a free record of length 0", [](Block &x) { x.head(0)->hashOrLen.set(0); }},
    {"a free record past the end", [](Block &x) { x.head(0)->hashOrLen.set(B + 16); }},
    {"a length off the grid", [](Block &x) { x.head(0)->hashOrLen.set(24); }},
    {"a free record with an image length", [](Block &x) { x.head(0)->dataLen.set(4); }},
  };
  for (const Case &c : cases)
  {
    Block x(1);
    c.damage(x);
    EXPECT_EQ(aclCheckBlock(x.data(), 1, B), E_VALIDATE) << c.what;
    uint32_t largest = 7;
    EXPECT_EQ(aclInitFreeSpace(x.data(), 1, B, false, &largest), E_VALIDATE) << c.what;
    AclBlockScan scan;
    EXPECT_EQ(aclScanBlock(x.data(), 1, B, "i", 1, 0, &scan), E_VALIDATE) << c.what;
  }
}
