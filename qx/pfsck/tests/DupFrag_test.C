// The list of multiply referenced fragments: merging, order, lookups,
// suppression, room, export and the import of a peer's entries.
#include <gtest/gtest.h>

#include <string.h>

#include <array>
#include <string>
#include <vector>

#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/fs/alloc/tests/allocSetFixture.h"
#include "qx/fs/alloc/tests/dumpLines.h"
#include "qx/pfsck/DupFrag.h"

namespace {

struct FragList
{
  SetFixture t{1};
  Errno err = -1;
  std::unique_ptr<DupFragList> l;
  explicit FragList(int blockSize = 4096)
  {
    t.sg->sgDesc.fullBlockSize = blockSize;
    l.reset(new DupFragList(t.sg.get(), &err));
  }
  std::vector<DupFrag> entries()
  {
    l->getMutex().acquire();
    l->sortDupFrags();
    l->getMutex().release();
    std::vector<DupFrag> v;
    for (int i = 0; i < l->getUsed(); i++)
      v.push_back(l->entry(i));
    return v;
  }
};

std::string fragsText(const std::vector<DupFrag> &v)
{
  std::string s;
  for (auto &f : v)
    s += "(" + std::to_string(f.disk) + "," + std::to_string(f.region) + "," + std::to_string(f.subblock) + "," +
         std::to_string(f.length) + "," + std::to_string(f.refCount) + ")";
  return s;
}

TEST(DupFragList, MergesOverlapsOnly)
{
  struct
  {
    std::vector<std::array<int, 4>> add;
    const char *want;
  } cases[] = {
    {{{3, 7, 10, 4}, {3, 7, 12, 6}}, "(3,7,10,8,2)"},
    {{{3, 7, 10, 4}, {3, 7, 14, 2}}, "(3,7,10,4,1)(3,7,14,2,1)"},   // touching stays apart
    {{{3, 7, 10, 8}, {3, 7, 12, 2}}, "(3,7,10,8,2)"},               // inside
    {{{5, 8, 0, 4}, {1, 9, 0, 4}, {1, 8, 2, 1}}, "(1,8,2,1,1)(5,8,0,4,1)(1,9,0,4,1)"},  // region first
    {{{2, 1, 0, 32000}, {2, 1, 31000, 2000}}, "(2,1,0,32000,1)(2,1,31000,2000,1)"},  // past 16 bits: apart
  };
  for (auto &c : cases)
  {
    FragList l;
    for (auto &a : c.add)
      l.l->newDupFrag(a[0], a[1], a[2], a[3], 0);
    EXPECT_EQ(fragsText(l.entries()), c.want);
  }
}

TEST(DupFragList, LookupsAndReferences)
{
  FragList l;
  l.l->newDupFrag(5, 8, 100, 4, 0);
  l.l->newDupFrag(1, 9, 40, 8, 0);
  l.l->newDupFrag(1, 8, 0, 2, 0);
  l.l->newDupFrag(1, 9, 40, 8, 0);
  int s = 45, n = 0;
  EXPECT_EQ(l.l->intersects(1, 9, &s, &n), 1);
  EXPECT_EQ(s, 40);
  EXPECT_EQ(n, 8);
  s = 48;
  EXPECT_EQ(l.l->intersects(1, 9, &s, &n), 0);
  s = 100;
  EXPECT_EQ(l.l->intersects(5, 9, &s, &n), 0);
  EXPECT_EQ(l.l->decrementRef(1, 9, 47, 1), 1);
  EXPECT_EQ(l.l->decrementRef(1, 9, 40, 1), 0);
  l.l->clearRefs();
  for (auto &f : l.entries())
    EXPECT_EQ(f.refCount, 0);
}

TEST(DupFragList, SuppressAndRoom)
{
  FragList l(256 * 1024);
  ASSERT_EQ(l.err, E_OK);
  EXPECT_EQ(l.l->getCapacity(), 21845);
  l.l->setSuppress(1);
  l.l->newDupFrag(1, 0, 0, 1, 0);
  EXPECT_EQ(l.l->getUsed(), 0);
  l.l->newDupFrag(1, 0, 0, 1, 1);
  EXPECT_EQ(l.l->getUsed(), 1);
  l.l->setSuppress(0);
  for (int i = 1; i < 21845; i++)
    l.l->newDupFrag(1, 0, i * 2, 1, 0);
  EXPECT_FALSE(l.l->overflowed());
  l.l->newDupFrag(1, 1, 0, 1, 0);
  EXPECT_TRUE(l.l->overflowed());
  EXPECT_EQ(l.l->getUsed(), 21845);
}

TEST(DupFragList, ExportAndImportInEitherByteOrder)
{
  FragList a;
  a.l->newDupFrag(3, 7, 10, 4, 0);
  a.l->newDupFrag(2, 7, 10, 4, 0);
  char buf[24];
  int len = -1;
  EXPECT_EQ(a.l->Export(23, &len, buf), E_NOSPC);
  EXPECT_EQ(len, 24);
  ASSERT_EQ(a.l->Export(sizeof(buf), &len, buf), E_OK);
  FragList same;
  same.l->newDupFrag(3, 7, 12, 6, 0);
  ASSERT_EQ(same.l->import(&myNodeChar, len, buf), E_OK);
  EXPECT_EQ(fragsText(same.entries()), "(2,7,10,4,1)(3,7,10,8,2)");
  DupFrag swapped[2];
  memcpy(swapped, buf, sizeof(swapped));
  for (auto &f : swapped)
    cnvDupFrag(&f);
  NodeChar other = myNodeChar;
  other.otherByteOrder = 1;
  FragList peer;
  peer.l->newDupFrag(3, 7, 12, 6, 0);
  ASSERT_EQ(peer.l->import(&other, len, reinterpret_cast<char *>(swapped)), E_OK);
  EXPECT_EQ(fragsText(peer.entries()), fragsText(same.entries()));
}

TEST(DupFragList, ImportRefusesMalformedPeerData)
{
  FragList l(24);  // room for two
  DupFrag good[3] = {{1, 0, 0, 1, 1}, {1, 0, 5, 1, 1}, {1, 0, 9, 1, 1}};
  auto bad = [](DupFrag f) {
    std::vector<char> v(sizeof(f));
    memcpy(v.data(), &f, sizeof(f));
    return v;
  };
  struct
  {
    const char *what;
    std::vector<char> data;
    int length;
  } cases[] = {
    {"not whole entries", bad(good[0]), 11},
    {"negative length", bad(good[0]), -12},
    {"disk 0", bad({0, 0, 0, 1, 1}), 12},
    {"negative region", bad({1, -1, 0, 1, 1}), 12},
    {"negative subblock", bad({1, 0, -4, 1, 1}), 12},
    {"empty run", bad({1, 0, 0, 0, 1}), 12},
    {"negative count", bad({1, 0, 0, 1, -1}), 12},
  };
  for (auto &c : cases)
  {
    EXPECT_EQ(l.l->import(&myNodeChar, c.length, c.data.data()), E_INVAL) << c.what;
    EXPECT_EQ(l.l->getUsed(), 0) << c.what;
  }
  EXPECT_EQ(l.l->import(&myNodeChar, 36, reinterpret_cast<char *>(good)), E_NOSPC);
  EXPECT_EQ(l.l->getUsed(), 2);
  EXPECT_TRUE(l.l->overflowed());
}

TEST(DupFragList, Dump)
{
  FragList l;
  EXPECT_TRUE(dumpLines([&] { l.l->dump(0); }).empty());
  l.l->newDupFrag(3, 7, 10, 4, 0);
  std::vector<std::string> lines = dumpLines([&] { l.l->dump(0); });
  std::string all;
  for (auto &s : lines)
    all += s;
  EXPECT_EQ(all, "\n  DupFragList: 1 entries\n  disk   region subblock   length count\n"
                 "  ------ ------ ---------- ------ ------\n       3      7 0x0000000A      4      1\n");
}

}  // namespace
