// The checker threads' cache sets over a file system that the create
// command made in this process: one set per thread, each taken once.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "qx/pfsck/FsckCache.h"
#include "qx/pfsck/FsckInodeFiles.h"
#include "qx/pfsck/FsckThreadInfo.h"
#include "qx/pfsck/tests/checkFsFixture.h"

namespace {

class FsckThreadInfoTest : public CheckFsTest
{
 protected:
  void SetUp() override
  {
    ASSERT_NO_FATAL_FAILURE(CheckFsTest::SetUp());
    ASSERT_TRUE(files.add(0, inodeFileP, false));
  }
  FsckInodeFiles files;
};

TEST_F(FsckThreadInfoTest, OneSetPerThreadEachTakenOnce)
{
  const StripeGroupDesc &d = sg->sgDesc;
  EXPECT_EQ(FsckCache::maxCacheSize(sg), 2LL * d.indirectBlockSize + 2LL * d.fullBlockSize);
  // The test's page pool holds two sets without a comparer, one with.
  for (unsigned compare : {0u, 1u})
  {
    const int want = compare != 0 ? 1 : 2;
    int n = want;
    Errno err = -1;
    FsckThreadInfo pool(&n, &files, sg, 1, compare, &err);
    ASSERT_EQ(err, E_OK);
    EXPECT_EQ(n, want);
    std::set<FsckCache *> taken;
    for (int i = 0; i < want; i++)
    {
      FsckCache *c = pool.getFreeCache();
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(c->comparerP != nullptr, compare != 0);
      taken.insert(c);
    }
    EXPECT_EQ(taken.size(), static_cast<size_t>(want));
    EXPECT_EQ(pool.getFreeCache(), nullptr);
    // A set given back serves the next thread; its caches still read.
    FsckCache *c = *taken.begin();
    ASSERT_NE(c->inodeCacheP->getInode(INODENUM_ROOT_DIR, 0, 0, &err), nullptr);
    EXPECT_EQ(err, E_OK);
    for (FsckCache *t : taken)
      pool.putFreeCache(t);
    pool.reinit();
    EXPECT_NE(pool.getFreeCache(), nullptr);
  }
}

// More threads asked than the page pool holds sets for: as many threads
// as sets, no error.
TEST_F(FsckThreadInfoTest, FewerSetsThanAskedLowerTheThreadCount)
{
  for (unsigned compare : {0u, 1u})
  {
    const int asked = 100000;
    int n = asked;
    Errno err = -1;
    FsckThreadInfo pool(&n, &files, sg, 1, compare, &err);
    EXPECT_EQ(err, E_OK);
    EXPECT_GE(n, 1);
    EXPECT_LT(n, asked);
    std::vector<FsckCache *> taken;
    for (int i = 0; i < n; i++)
    {
      taken.push_back(pool.getFreeCache());
      EXPECT_NE(taken.back(), nullptr);
    }
    EXPECT_EQ(pool.getFreeCache(), nullptr);
    // Given back, so that the pool's end frees them for the next case.
    for (FsckCache *c : taken)
      if (c != nullptr)
        pool.putFreeCache(c);
  }
}

}  // namespace
