// The file attribute record's bytes checked before use, where a cached
// block's data ends, block size codes and the generations of new files:
// the arithmetic that needs no daemon state.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/classes/basic/GenNum.h"
#include "qx/fs/metadata/FileAttrRecord.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/tests/iattrGolden.h"

namespace {

using namespace iattrgolden;

TEST(FileAttrCodec, RecordsFromElsewhereAreCheckedBeforeUse)
{
  const std::string good = iattrgolden::fromHex(kGolden);
  kova_iattr r;
  ASSERT_EQ(decodeIattr(good.data(), static_cast<int>(good.size()), &r), E_OK);
  EXPECT_EQ(r.ia_uid, 1001u);
  EXPECT_EQ(r.ia_generation, 0x00010005u);
  EXPECT_EQ(r.ia_nlink, 3);
  std::string again(good.size(), '\0');
  ASSERT_EQ(encodeIattr(r, &again[0], static_cast<int>(again.size())), E_OK);
  EXPECT_EQ(again, good);
  EXPECT_EQ(encodeIattr(r, &again[0], 103), E_INVAL);

  struct Bad
  {
    const char *name;
    Patch patch;
    int len;
  };
  const std::vector<Bad> bad = {
    {"short buffer", {0, 4, 1}, 103},
    {"version", {0, 4, 2}, 104},
    {"length", {4, 4, 100}, 104},
    {"atime nanoseconds", {64, 4, 1000000000u}, 104},
    {"mtime nanoseconds", {72, 4, 0xFFFFFFFFu}, 104},
    {"ctime nanoseconds", {80, 4, 1000000000u}, 104},
    {"unknown flag", {34, 2, 0x0001}, 104},
    {"unknown flag high", {34, 2, 0x0080}, 104},
  };
  for (const Bad &b : bad)
  {
    std::string rec = good;
    apply(rec, b.patch);
    kova_iattr out;
    memset(&out, 0x77, sizeof out);
    EXPECT_EQ(decodeIattr(rec.data(), b.len, &out), E_INVAL) << b.name;
    EXPECT_EQ(out.ia_uid, 0x77777777u) << b.name;
  }
  EXPECT_EQ(decodeIattr(nullptr, 104, &r), E_INVAL);
}

TEST(FileAttrCodec, BytesOfABlockBeforeTheEnd)
{
  struct Case
  {
    int64_t size, last, block, alloc;
    unsigned useAlloc;
    int want;
  };
  const Case cases[] = {
    {10000, 2, 0, 0, 0, 4096}, {10000, 2, 1, 0, 0, 4096}, {10000, 2, 2, 0, 0, 1808},
    {10000, 2, 3, 0, 0, 0},    {0, -1, 0, 0, 0, 0},       {0, -1, 0, 0, 1, 0},
    {0, -1, 1, 0, 1, 0},       {10000, 2, 4, 20000, 1, 3616}, {10000, 2, 5, 20000, 1, 0},
    {8192, 1, 1, 8192, 1, 4096},
  };
  for (const Case &c : cases)
    EXPECT_EQ(eofOffsetOf(c.size, c.last, 4096, c.block, c.alloc, c.useAlloc), c.want)
      << c.size << " " << c.block << " " << c.alloc << " " << c.useAlloc;
}

TEST(FileAttrCodec, BlockSizeCodesArePowersOfTwoUpTo128)
{
  struct Case
  {
    int subblocks;
    Errno err;
    int code;
  };
  const Case cases[] = {{1, E_OK, 0},      {2, E_OK, 1},      {32, E_OK, 5},      {128, E_OK, 7},
                        {3, E_INVAL, -9},  {256, E_INVAL, -9}, {0, E_INVAL, -9},  {-32, E_INVAL, -9},
                        {96, E_INVAL, -9}};
  for (const Case &c : cases)
  {
    int code = -9;
    EXPECT_EQ(GetFblockSize(c.subblocks, &code), c.err) << c.subblocks;
    EXPECT_EQ(code, c.code) << c.subblocks;
  }
}

TEST(FileAttrCodec, GenerationsSkipTheOldAndTheAnyValues)
{
  struct Case
  {
    uint32_t before, after;
  };
  const Case cases[] = {{0x0000FFFFu, 0x00010000u}, {0xFFFFFFFEu, 0x00010000u}, {0xFFFFFFFFu, 0x00010000u},
                        {0x00010000u, 0x00010001u}, {0xFFFFFFFDu, 0xFFFFFFFEu}};
  for (const Case &c : cases)
    EXPECT_EQ(GenNum(c.before).next().get(), c.after) << std::hex << c.before;
}

}  // namespace
