// The NSD service's records: byte-exact layout, decoding in both byte
// orders, minimum lengths and counts, and the cluster index of addresses
// from another cluster.
#include <byteswap.h>
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/nsd/NsdMsg.h"

namespace {

NsdId someId()
{
  NsdId id;
  for (int i = 0; i < 8; i++)
    id.b[i] = static_cast<uint8_t>(0xA0 + i);
  return id;
}

// Reverses the integer fields at the given offsets (size 4 or 8).
std::vector<char> swapped(const char *p, int len, std::vector<std::pair<int, int>> fields)
{
  std::vector<char> v(p, p + len);
  for (auto [off, size] : fields)
    std::reverse(v.begin() + off, v.begin() + off + size);
  return v;
}

TEST(NsdMsgTest, RdwrLayoutAndBothByteOrders)
{
  NsdRdwr r;
  r.nsdId = someId();
  r.sector = 0x0102030405060708ull;
  r.nBytes = 0x11223344;
  r.diskNum = -7;
  r.bufType = 6;
  r.tag32 = -1;
  r.tag64 = 0x7766554433221100ll;
  char buf[NSD_RDWR_LEN];
  ASSERT_EQ(nsdEncodeRdwr(r, buf), 40);
  EXPECT_EQ(memcmp(buf, r.nsdId.b, 8), 0);
  uint32_t nb;
  memcpy(&nb, buf + 16, 4);
  EXPECT_EQ(nb, 0x11223344u);

  NsdRdwr native, other;
  ASSERT_TRUE(nsdDecodeRdwr(buf, 40, false, &native));
  auto sw = swapped(buf, 40, {{8, 8}, {16, 4}, {20, 4}, {24, 4}, {28, 4}, {32, 8}});
  ASSERT_TRUE(nsdDecodeRdwr(sw.data(), 40, true, &other));
  for (const NsdRdwr *d : {&native, &other})
  {
    EXPECT_EQ(d->nsdId, r.nsdId);  // never swapped
    EXPECT_EQ(d->sector, r.sector);
    EXPECT_EQ(d->nBytes, r.nBytes);
    EXPECT_EQ(d->diskNum, r.diskNum);
    EXPECT_EQ(d->bufType, r.bufType);
    EXPECT_EQ(d->tag32, r.tag32);
    EXPECT_EQ(d->tag64, r.tag64);
  }
}

// What the server queues of a decoded read or write, field by field.
TEST(NsdMsgTest, ServableRequests)
{
  const struct
  {
    const char *what;
    uint64_t sector;
    uint32_t nBytes;
    int32_t bufType;
    bool servable;
  } cases[] = {
      {"data", 8, 4096, 6, true},
      {"highest counted type", 8, 512, 20, true},
      {"type 0", 8, 512, 0, true},
      {"type above the counted ones", 8, 512, 21, false},
      {"type 31", 8, 512, 31, false},
      {"negative type", 8, 512, -1, false},
      {"no bytes", 8, 0, 6, false},
      {"part of a sector", 8, 700, 6, false},
      {"the largest block", 8, 65536, 6, true},
      {"above the largest block", 8, 65536 + 512, 6, false},
      {"last signed sector", uint64_t(INT64_MAX), 512, 6, true},
      {"sector beyond the signed range", uint64_t(INT64_MAX) + 1, 512, 6, false},
  };
  for (const auto &c : cases)
  {
    NsdRdwr r;
    r.sector = c.sector;
    r.nBytes = c.nBytes;
    r.bufType = c.bufType;
    EXPECT_EQ(nsdRdwrServable(r, 65536), c.servable) << c.what;
  }
}

TEST(NsdMsgTest, FixedRecordsInBothByteOrdersAndMinimumLengths)
{
  char buf[64];
  NsdIOVerify v{someId(), 123456789012ll, 4096};
  ASSERT_EQ(nsdEncodeIOVerify(v, buf), 20);
  NsdIOVerify v2;
  auto sw = swapped(buf, 20, {{8, 8}, {16, 4}});
  ASSERT_TRUE(nsdDecodeIOVerify(sw.data(), 20, true, &v2));
  EXPECT_EQ(v2.sector, v.sector);
  EXPECT_EQ(v2.nBytes, 4096);
  EXPECT_EQ(v2.nsdId, v.nsdId);
  EXPECT_FALSE(nsdDecodeIOVerify(buf, 19, false, &v2));

  NsdIdAddr a{someId(), NodeAddr(0x01000005)};
  ASSERT_EQ(nsdEncodeIdAddr(a, buf), 12);
  NsdIdAddr a2;
  sw = swapped(buf, 12, {{8, 4}});
  ASSERT_TRUE(nsdDecodeIdAddr(sw.data(), 12, true, &a2));
  EXPECT_EQ(a2.node.value(), 0x01000005u);
  EXPECT_FALSE(nsdDecodeIdAddr(buf, 11, false, &a2));

  NsdDiskInfo i{131072, 0, 512};
  ASSERT_EQ(nsdEncodeDiskInfo(i, buf), 24);
  NsdDiskInfo i2;
  sw = swapped(buf, 24, {{0, 8}, {8, 8}, {16, 4}});
  ASSERT_TRUE(nsdDecodeDiskInfo(sw.data(), 24, true, &i2));
  EXPECT_EQ(i2.totalSectors, 131072);
  EXPECT_EQ(i2.sectorSize, 512);
  EXPECT_FALSE(nsdDecodeDiskInfo(buf, 23, false, &i2));

  NodeAddr n;
  ASSERT_EQ(nsdEncodeNodeAddr(NodeAddr(3), buf), 4);
  EXPECT_FALSE(nsdDecodeNodeAddr(buf, 3, false, &n));
  ASSERT_TRUE(nsdDecodeNodeAddr(buf, 4, false, &n));
  EXPECT_EQ(n.value(), 3u);
  NsdId id;
  EXPECT_FALSE(nsdDecodeId(buf, 7, &id));

  NsdRdwr r;
  EXPECT_FALSE(nsdDecodeRdwr(buf, 39, false, &r));
  EXPECT_FALSE(nsdDecodeRdwr(nullptr, 40, false, &r));
}

TEST(NsdMsgTest, FenceCountsAreCheckedAgainstTheBytes)
{
  NsdFence f;
  f.ids = {someId(), NsdId()};
  f.unfenceNodes = {NodeAddr(1), NodeAddr(-1)};
  std::vector<char> buf;
  nsdEncodeFence(f, &buf);
  ASSERT_EQ(buf.size(), 4u + 16 + 4 + 8);
  NsdFence g;
  ASSERT_TRUE(nsdDecodeFence(buf.data(), static_cast<int>(buf.size()), false, &g));
  EXPECT_EQ(g.ids.size(), 2u);
  EXPECT_EQ(g.unfenceNodes[1].value(), 0xFFFFFFFFu);
  auto sw = swapped(buf.data(), static_cast<int>(buf.size()), {{0, 4}, {20, 4}, {24, 4}, {28, 4}});
  ASSERT_TRUE(nsdDecodeFence(sw.data(), static_cast<int>(sw.size()), true, &g));
  EXPECT_EQ(g.ids[0], someId());
  EXPECT_EQ(g.unfenceNodes[0].value(), 1u);
  // Every truncation is refused.
  for (size_t n = 0; n < buf.size(); n++)
    EXPECT_FALSE(nsdDecodeFence(buf.data(), static_cast<int>(n), false, &g)) << n;
  // Negative and oversized counts.
  for (int32_t bad : {-1, INT32_MIN, 3, 0x10000000})
  {
    std::vector<char> b = buf;
    memcpy(b.data(), &bad, 4);
    EXPECT_FALSE(nsdDecodeFence(b.data(), static_cast<int>(b.size()), false, &g)) << bad;
    b = buf;
    memcpy(b.data() + 20, &bad, 4);
    EXPECT_FALSE(nsdDecodeFence(b.data(), static_cast<int>(b.size()), false, &g)) << bad;
  }

  std::vector<char> rep;
  nsdEncodeFenceReply({19, 109}, &rep);
  std::vector<Errno> errs;
  ASSERT_TRUE(nsdDecodeFenceReply(rep.data(), static_cast<int>(rep.size()), false, &errs));
  EXPECT_EQ(errs, (std::vector<Errno>{19, 109}));
  EXPECT_FALSE(nsdDecodeFenceReply(rep.data(), static_cast<int>(rep.size()) - 1, false, &errs));
  int32_t neg = -1;
  memcpy(rep.data(), &neg, 4);
  EXPECT_FALSE(nsdDecodeFenceReply(rep.data(), static_cast<int>(rep.size()), false, &errs));
}

TEST(NsdMsgTest, ClusterIndexOfForeignAddresses)
{
  NodeChar foreign = {902, 32, 0, 1, 3};
  EXPECT_EQ(nsdFixClusterIdx(NodeAddr(0x00000005), &foreign).value(), 0x03000005u);
  EXPECT_EQ(nsdFixClusterIdx(NodeAddr(0x07010005), &foreign).value(), 0x03010005u);
  EXPECT_EQ(nsdFixClusterIdx(NodeAddr(-1), &foreign).value(), 0xFFFFFFFFu);
  EXPECT_EQ(nsdFixClusterIdx(NodeAddr(static_cast<int32_t>(0xFF800000u)), &foreign).value(), 0xFF800000u);
  EXPECT_EQ(nsdFixClusterIdx(NodeAddr(static_cast<int32_t>(0xFF7FFFFFu)), &foreign).value(), 0x037FFFFFu);
  NodeChar none = {902, 32, 0, 1, -1};
  EXPECT_EQ(nsdFixClusterIdx(NodeAddr(0x02000005), &none).value(), 0x02000005u);
}

}  // namespace
