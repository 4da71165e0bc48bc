// The directory inode prefetch's steps that need no daemon: the order in
// which a directory's blocks are read (hash order through the buckets,
// then one by one), the count of lookups in a directory's four lookup
// streams, and the readiness for the next block that the daemon's workers
// and the module's resume share.
#include <gtest/gtest.h>

#include <vector>

#include "qx/fs/InodePrefetch.h"
#include "qx/fs/metadata/FileMetadata.h"

namespace {

// The walk of a directory of 2^maxLevel buckets and blocks up to last,
// with levelOf giving each present block's level (-1 for a missing one).
template <class F>
std::vector<int64_t> walk(int maxLevel, int64_t last, F levelOf)
{
  std::vector<int64_t> order;
  const int64_t buckets = int64_t{1} << maxLevel;
  for (int64_t b = 0; !(b >= buckets && b > last) && order.size() < 1000;)
  {
    const int l = levelOf(b);
    if (l >= 0)
      order.push_back(b);
    b = ipsNextDirBlock(b, l >= 0 ? l : ipsMissingBlockLevel(b), buckets);
  }
  return order;
}

TEST(InodePrefetchOrder, BucketsInHashOrderThenBlocksOneByOne)
{
  struct Case
  {
    const char *name;
    int maxLevel;
    int64_t last;
    std::vector<int> levels;  // by block, -1 missing; past the vector level maxLevel
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"four buckets at level 2, two overflow blocks", 2, 5, {2, 2, 2, 2}, {0, 2, 1, 3, 4, 5}},
      {"one bucket reads 0, 1, 2, ...", 0, 3, {0, 0, 0, 0}, {0, 1, 2, 3}},
      {"eight buckets at level 3", 3, 7, {}, {0, 4, 2, 6, 1, 5, 3, 7}},
      {"block 0 at level 1 covers the missing 2", 2, 3, {1, 2, -1, 2}, {0, 1, 3}},
      {"block 1 at level 1 covers the missing 3", 2, 2, {2, 1, 2, -1}, {0, 2, 1}},
      {"a missing 1 ends the buckets", 2, 2, {1, -1, -1, -1}, {0}},
      {"missing overflow blocks are skipped", 1, 5, {1, 1, 0, -1, 0, -1}, {0, 1, 2, 4}},
      {"a level above the directory's counts as the directory's", 1, 1, {5, 5}, {0, 1}},
  };
  for (const Case &c : cases)
  {
    auto levelOf = [&](int64_t b) {
      if (b < static_cast<int64_t>(c.levels.size()))
        return c.levels[static_cast<size_t>(b)];
      return c.maxLevel;
    };
    EXPECT_EQ(walk(c.maxLevel, c.last, levelOf), c.want) << c.name;
  }
}

TEST(InodePrefetchOrder, MissingBlockLevelIsItsHighestBit)
{
  EXPECT_EQ(ipsMissingBlockLevel(0), 0);
  EXPECT_EQ(ipsMissingBlockLevel(1), 0);
  EXPECT_EQ(ipsMissingBlockLevel(2), 1);
  EXPECT_EQ(ipsMissingBlockLevel(3), 1);
  EXPECT_EQ(ipsMissingBlockLevel(6), 2);
}

HiResTime at(double s)
{
  return HiResTime(s);
}

struct Lookup
{
  double t;
  int32_t block;
  bool starts;
};

void expectLookups(const char *name, const std::vector<Lookup> &lookups)
{
  InodeFetchStats st;
  st.reset();
  for (size_t i = 0; i < lookups.size(); i++)
    EXPECT_EQ(ipsCountLookup(&st, lookups[i].block, at(lookups[i].t)), lookups[i].starts)
        << name << ", lookup " << i;
}

TEST(InodePrefetchDetect, TheFifthQuickLookupInOneBlockStarts)
{
  expectLookups("four start nothing, the fifth does, and the sixth again",
                {{100.0, 3, false}, {100.1, 3, false}, {100.2, 3, false}, {100.3, 3, false}, {100.4, 3, true},
                 {100.5, 3, true}});
  expectLookups("a lookup after more than the window starts the count again",
                {{100.0, 3, false}, {100.1, 3, false}, {100.2, 3, false}, {100.3, 3, false}, {101.0, 3, false},
                 {101.1, 3, false}, {101.2, 3, false}, {101.3, 3, false}, {101.4, 3, true}});
  expectLookups("each gap within the window counts, however long the whole",
                {{100.0, 3, false}, {100.45, 3, false}, {100.9, 3, false}, {101.35, 3, false}, {101.8, 3, true}});
  expectLookups("four blocks in turn keep four counts",
                {{100.0, 1, false}, {100.01, 2, false}, {100.02, 3, false}, {100.03, 4, false},
                 {100.04, 1, false}, {100.05, 2, false}, {100.06, 3, false}, {100.07, 4, false},
                 {100.08, 1, false}, {100.09, 2, false}, {100.10, 3, false}, {100.11, 4, false},
                 {100.12, 1, false}, {100.13, 2, false}, {100.14, 3, false}, {100.15, 4, false},
                 {100.16, 1, true}, {100.17, 2, true}, {100.18, 3, true}, {100.19, 4, true}});
  expectLookups("a fifth block replaces the least recent stream",
                {{100.0, 1, false}, {100.01, 1, false}, {100.02, 1, false}, {100.03, 1, false},
                 {100.04, 2, false}, {100.05, 3, false}, {100.06, 4, false}, {100.07, 5, false},
                 // block 1 was the least recent: its count starts again
                 {100.08, 1, false}, {100.09, 1, false}, {100.10, 1, false}, {100.11, 1, false},
                 {100.12, 1, true}});
}

TEST(InodePrefetchInstance, ReadyForTheNextBlockIsOnePredicate)
{
  struct Case
  {
    int32_t fetched, used;
    bool ready;
  };
  const Case cases[] = {{0, 0, true},    {9, 0, true},    {10, 0, false}, {10, 1, true},  {40, 20, true},
                        {40, 19, false}, {41, 20, true},  {100, 49, false}, {100, 91, true}, {3, 5, true}};
  alignas(InodePrefetchInstance) unsigned char space[sizeof(InodePrefetchInstance)] = {};
  auto *p = reinterpret_cast<InodePrefetchInstance *>(space);
  for (const Case &c : cases)
  {
    p->fetched = c.fetched;
    p->used = c.used;
    EXPECT_EQ(p->readyForNextDirBlock(), c.ready) << c.fetched << " fetched, " << c.used << " used";
  }
}

}  // namespace
