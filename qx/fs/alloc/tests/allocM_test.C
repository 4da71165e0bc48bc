// The allocation records: every converter applied twice gives back the
// same bytes (the status word is never touched), node-address rewriting,
// the fullness levels, fragment classes, unbalance grades and text forms.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/allocM.h"
#include "qx/fs/alloc/allocMrpc.h"

namespace {

// Fills a record with distinct bytes 1, 2, 3, ...
template <typename T>
T patterned()
{
  T v;
  unsigned char *p = reinterpret_cast<unsigned char *>(&v);
  for (size_t i = 0; i < sizeof v; i++)
    p[i] = static_cast<unsigned char>(i + 1);
  return v;
}

template <typename T>
std::string bytesOf(const T &v)
{
  return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}

struct CnvCase
{
  const char *name;
  // Converts once and twice; returns the images: original, once, twice,
  // and the byte ranges that must stay as they are (offset, length).
  std::function<void(std::string *, std::string *, std::string *)> run;
  std::vector<std::pair<int, int>> untouched;
  std::vector<std::pair<int, int>> swapped8;  // 64-bit fields: fully reversed
};

template <typename T>
std::function<void(std::string *, std::string *, std::string *)> runner(void (*cnv)(T *))
{
  return [cnv](std::string *orig, std::string *once, std::string *twice) {
    T v = patterned<T>();
    *orig = bytesOf(v);
    cnv(&v);
    *once = bytesOf(v);
    cnv(&v);
    *twice = bytesOf(v);
  };
}

TEST(AllocMTest, ConvertersAppliedTwiceRestoreTheRecord)
{
  const std::vector<CnvCase> cases = {
    {"freeInfoPerDisk", runner(cnvfreeInfoPerDisk), {}, {{0, 8}, {8, 8}}},
    {"freeInfoPerPool", runner(cnvfreeInfoPerPool), {{4, 4}}, {{8, 8}, {16, 8}}},
    {"deallocFuncshipElement", runner(cnvdeallocFuncshipElement), {}, {}},
    {"AllocRegionInfo", runner(cnvAllocRegionInfo), {{24, 4}, {36, 4}}, {{8, 8}, {16, 8}}},
    {"allocMStatus", runner(cnvAllocMStatus), {{36, 4}}, {{40, 8}, {48, 8}, {56, 8}}},
    {"allocCStatus", runner(cnvAllocCStatus), {}, {}},
    {"AMTime", runner(cnvAMTime), {}, {{0, 8}}},
    {"RegionId", runner(cnvRegionId), {}, {}},
    {"AllocFlags", runner(cnvAllocFlags), {{0, 4}}, {}},
    {"allocMsgHeader", runner(cnvAllocMsgHeader), {}, {{8, 8}}},
    {"allocReplyGeneric", runner(cnvAllocReplyGeneric), {{20, 4}}, {{8, 8}}},
  };
  for (const CnvCase &c : cases)
  {
    SCOPED_TRACE(c.name);
    std::string orig, once, twice;
    c.run(&orig, &once, &twice);
    EXPECT_EQ(twice, orig);
    for (auto [off, len] : c.untouched)
      EXPECT_EQ(once.substr(off, len), orig.substr(off, len)) << "offset " << off;
    for (auto [off, len] : c.swapped8)
    {
      std::string field = orig.substr(off, len);
      std::string rev(field.rbegin(), field.rend());
      EXPECT_EQ(once.substr(off, len), rev) << "offset " << off;
    }
    // Everything not left alone changed.
    if (c.untouched.size() == 0 || c.untouched[0].second != static_cast<int>(orig.size()))
    {
      EXPECT_NE(once, orig);
    }
  }
  // The inode segment record converts its time too (a normalised one).
  InodeSegmentInfo i = {7, 8, 9, {}};
  i.updateTime.tv_sec = 100;
  i.updateTime.tv_nsec = 5;
  std::string before = bytesOf(i);
  cnvInodeSegmentInfo(&i);
  EXPECT_EQ(i.iRegionId, 0x07000000u);
  cnvInodeSegmentInfo(&i);
  EXPECT_EQ(bytesOf(i), before);
}

TEST(AllocMTest, BooleansBecomeZeroOrOne)
{
  for (auto [in, out] : std::vector<std::pair<int32_t, int32_t>>{{0, 0}, {1, 1}, {0x01000000, 1}, {-1, 1}})
  {
    int32_t b = in;
    cnvBoolean(&b);
    EXPECT_EQ(b, out) << in;
  }
}

TEST(AllocMTest, OwnerRewrittenIntoThePeersCluster)
{
  NodeChar peer3 = {902, 32, 1, 1, 3};
  NodeChar noCluster = {902, 32, 1, 1, -1};
  struct
  {
    uint32_t owner;
    const NodeChar *nc;
    uint32_t want;
  } cases[] = {
    {0xFFFFFFFFu, &peer3, 0xFFFFFFFFu},
    {0xFF800000u, &peer3, 0xFF800000u},
    {0x00000005u, &peer3, 0x03000005u},
    {0x02000005u, &peer3, 0x03000005u},
    {0x00000005u, &noCluster, 0x00000005u},
  };
  for (const auto &c : cases)
  {
    AllocRegionInfo r = {};
    r.owner = NodeAddr(static_cast<int32_t>(c.owner));
    setciAllocRegionInfo(&r, c.nc);
    EXPECT_EQ(r.owner.value(), c.want) << std::hex << c.owner;
  }
}

TEST(AllocMTest, StatusWordBitsLiveOnItsBigEndianImage)
{
  AllocFlags f;
  f.setBits(AllocFlags::Broken);
  const unsigned char *b = reinterpret_cast<const unsigned char *>(&f.image);
  EXPECT_EQ(b[2], 0x80);  // bit 15 is in the third byte of the image
  EXPECT_EQ(b[3], 0);
  f.setDataBlocks(3, 8);
  EXPECT_EQ(b[3], 3);
  EXPECT_TRUE(f.test(AllocFlags::Broken));
}

TEST(AllocMTest, LevelsClassesAndGrades)
{
  struct
  {
    int32_t free, total;
    int level;
  } levels[] = {{1, 1000, 1}, {0, 1000, 0}, {1000, 1000, 7}, {999, 1000, 7}, {5, 0, 0}, {500, 1000, 4}};
  for (const auto &c : levels)
  {
    AllocFlags f;
    f.set(0xFFFFFFF8u & ~AllocFlags::MetaLevelMask);
    f.setDataBlocks(c.free, c.total);
    EXPECT_EQ(f.dataLevel(), c.level) << c.free << "/" << c.total;
    f.setMetaBlocks(c.free, c.total);
    EXPECT_EQ(f.metaLevel(), c.level);
    EXPECT_EQ(f.get() & ~(AllocFlags::DataLevelMask | AllocFlags::MetaLevelMask), 0xFFFFFFF8u & ~0x70u)
      << "other bits kept";
  }
  struct
  {
    int32_t n;
    int cls;
  } classes[] = {{0, 0}, {-4, 0}, {1, 1}, {2, 2}, {3, 2}, {8, 4}, {9, 4}, {16383, 14}, {16384, 15}, {65536, 15}};
  for (const auto &c : classes)
  {
    AllocFlags f;
    f.setMetaFragSubblocks(c.n);
    EXPECT_EQ(f.fragClass(), c.cls) << c.n;
  }
  // Eight disks at level 5 grade 0; one moved to level 0 still grades 0
  // by the near count and becomes 1 for the opposite extreme.
  AllocFlagsBalance b;
  for (int i = 0; i < 8; i++)
    b.addDisk(5 * 100, 8 * 100);
  EXPECT_EQ(b.getUnbalancedValue(), 0);
  AllocFlagsBalance b2;
  for (int i = 0; i < 7; i++)
    b2.addDisk(6 * 100, 8 * 100);
  b2.addDisk(0, 800);
  EXPECT_EQ(b2.items[0], 1);
  EXPECT_EQ(b2.free * 8 / b2.total, 5);
  EXPECT_EQ(b2.getUnbalancedValue(), 1);
  EXPECT_EQ(AllocFlagsBalance().getUnbalancedValue(), 0);
}

TEST(AllocMTest, TextForms)
{
  AllocFlags f;
  EXPECT_STREQ(f.printValue(), "........000000");
  f.setBits(AllocFlags::Assigned | AllocFlags::Revoked);
  f.setDataBlocks(3, 8);
  EXPECT_STREQ(f.printValue(), "A.....R.300000");
  f.clearBits(AllocFlags::Assigned | AllocFlags::Revoked);
  f.setBits(AllocFlags::RevokePending);
  EXPECT_STREQ(f.printValue(), "...P....300000");
  f.setMetaFragSubblocks(4095);  // class 12: two digits, 15 characters
  char buf[16];
  EXPECT_STREQ(f.printValue(buf, sizeof buf), "...P....3000120");
  AllocMask m;
  m.setBitTrue(0);
  m.setBitTrue(31);
  EXPECT_STREQ(m.printValue(), "0x80000001");
  m.setBitFalse(31);
  EXPECT_EQ(AllocMask::ANDCOUNT(m, AllocMask{3}), 1);
  EXPECT_STREQ(printAMTime(-42), "-42");
  EXPECT_EQ(std::string(printAMRealTime(0)).find('\n'), std::string::npos);
  EXPECT_EQ(amCursorSlot(0x0001001F), 31);
  EXPECT_EQ(amCursorSeq(0x0001001F), 1);
  EXPECT_EQ(amCursorNextSeq(65535), 1);
  EXPECT_STREQ(AllocMsgTypeName(30), "allocMsgTypeDeallocBlock");
  EXPECT_STREQ(AllocMsgTypeName(31), "??");
}

TEST(AllocMTest, BadBufferOrBitIsAnAssertion)
{
  char small[8];
  AllocFlags f;
  EXPECT_DEATH(f.printValue(small, sizeof small), "bufLen >= 16");
  AllocMask m;
  for (int i : {32, -1})
  {
    EXPECT_DEATH(m.setBitTrue(i), "i >= 0") << i;
    EXPECT_DEATH(m.setBitFalse(i), "i >= 0") << i;
  }
}

}  // namespace
