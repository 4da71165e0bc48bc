// Compacted files: compaction at the last release, the directory list and
// its limit, stat hits, expansion and who owns the inode's extra block,
// stealing, trimming, age-based and per-file-system removal, and the
// traversal of compacted files.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <vector>

#include "qx/lockmgr/tests/lockMgrTestSupport.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "tests/support/Eventually.h"

namespace {

class CompactTest : public LockMgrTest
{
 protected:
  void SetUp() override
  {
    LockMgrTest::SetUp();
    // maxCompact 20 with statCacheDirPct 10: two compacted directories.
    t = makeTable(objClassFile, 1, 32, 8, 20);
    EXPECT_EQ(t->maxDirCompact, 2);
  }
  // A file that the file cache has let go and wants kept in compacted
  // form: released, it is compacted.
  CompactOpenFile *compacted(uint32_t n, bool dir = false)
  {
    TestFile *fP = heldFile(n);
    fP->fmode = dir ? 040755 : 0100644;
    fP->cacheObjFlags |= CO_COMPACT_ON_RELEASE;
    EXPECT_EQ(fP->mutex.kAcquire(), E_OK);
    fP->cacheObjReleM();
    return findCompact(n);
  }
  CompactOpenFile *findCompact(uint32_t n)
  {
    for (BaseCacheObj *p = t->buckets.get()[t->bucketOf(key(n))].get(); p != nullptr;
         p = p->hashNextP.get())
      if (p->key == key(n))
        return p->isCompact() ? static_cast<CompactOpenFile *>(p) : nullptr;
    return nullptr;
  }
  BaseCacheObj *oldest(int list) { return t->lruOldest(list); }
  TestTable *t = nullptr;
};

TEST_F(CompactTest, DirectoriesBeyondTheirLimitMoveToTheOtherList)
{
  CompactOpenFile *d1 = compacted(1, true);
  CompactOpenFile *d2 = compacted(2, true);
  CompactOpenFile *d3 = compacted(3, true);
  ASSERT_NE(d1, nullptr);
  ASSERT_NE(d3, nullptr);
  EXPECT_EQ(t->lruCount[LRU_COMPACT_DIR], 2);
  EXPECT_EQ(t->lruCount[LRU_COMPACT], 1);
  EXPECT_EQ(oldest(LRU_COMPACT), d1);
  EXPECT_EQ(oldest(LRU_COMPACT_DIR), d2);
  EXPECT_EQ(t->nCompactInUse, 3);
  EXPECT_EQ(t->cInserts, 3);
  EXPECT_EQ(t->nRegularInUse, 0);

  // A stat hit on the directory moved away brings it back, pushing the
  // oldest of its list out.
  CacheObj *cP;
  ASSERT_EQ(t->lookupAndHold(&cP, key(1), &sg, LO_STAT_COMPACT), E_OK);
  EXPECT_EQ(cP, reinterpret_cast<CacheObj *>(d1));
  EXPECT_EQ(d1->getObjList(), LRU_COMPACT_DIR);
  EXPECT_EQ(oldest(LRU_COMPACT), d2);
  cP->cacheObjReleM();
}

TEST_F(CompactTest, AStatHitKeepsTheTableMutex)
{
  CompactOpenFile *coP = compacted(4);
  coP->lastAccess = 0;
  CacheObj *cP = nullptr;
  ASSERT_EQ(t->lookupAndHold(&cP, key(4), &sg, LO_STAT_COMPACT), E_OK);
  EXPECT_EQ(cP, reinterpret_cast<CacheObj *>(coP));
  EXPECT_TRUE(t->htMutex.isLockedByCaller());
  EXPECT_EQ(t->cHits, 1);
  EXPECT_NE(coP->lastAccess, 0u);
  cP->cacheObjReleM();
  EXPECT_FALSE(t->htMutex.isLockedByCaller());
}

TEST_F(CompactTest, ExpansionTakesTheExtraBlockAlong)
{
  CompactOpenFile *coP = compacted(5);
  coP->setHdrComplete(civCompleteX);
  memset(coP->extraBlockRef(), 0xAB, CompactOpenFile::extraBlockBytes);
  coP->inodeTs.mode = lm_ro;
  t->maxAcqSeqNo = 7;

  TestFile *fP = heldFile(5);
  EXPECT_EQ(fP->cacheObjFlags & CO_COMPACT_ON_RELEASE, CO_COMPACT_ON_RELEASE);
  EXPECT_EQ(fP->inode.eff_token_mode, lm_ro);
  EXPECT_EQ(fP->inode.token.seqNo, 7);
  EXPECT_EQ(t->cExpands, 1);
  EXPECT_EQ(t->nCompactInUse, 0);
  EXPECT_EQ(t->nCompactFree, 1);
  EXPECT_EQ(findCompact(5), nullptr);
  // The compacted form gave its block to the expanded header.
  EXPECT_EQ(coP->getHdrComplete(), 1);
  EXPECT_FALSE(coP->hasExtraBlock());

  // A compacted file that is dropped while it still owns its block frees
  // it.
  CompactOpenFile *c2P = compacted(6);
  c2P->setHdrComplete(civCompleteX);
  memset(c2P->extraBlockRef(), 0xCD, CompactOpenFile::extraBlockBytes);
  static int drops;
  drops = 0;
  fileCacheCalls.freeExtraBlock = [](uint8_t *ref) {
    drops++;
    memset(ref, 0, 24);
  };
  // No full object to expand into: with LO_DROP_COMPACT the compacted
  // form goes.
  t->failNewEntry = true;
  heldFile(7);  // takes the one object on the free list
  CacheObj *cP;
  EXPECT_EQ(t->lookupAndHold(&cP, key(6), &sg, LO_DROP_COMPACT), E_NOMEM);
  EXPECT_EQ(drops, 1);
  EXPECT_EQ(findCompact(6), nullptr);
}

TEST_F(CompactTest, ZeroLimitEmptiesBothLists)
{
  compacted(1, true);
  compacted(2, true);
  compacted(3, true);
  compacted(4);
  t->setMaxCompact(0);
  EXPECT_EQ(t->lruCount[LRU_COMPACT], 0);
  EXPECT_EQ(t->lruCount[LRU_COMPACT_DIR], 0);
  EXPECT_EQ(t->nCompactInUse, 0);
  EXPECT_EQ(t->nRegularInUse, 0);
  EXPECT_EQ(t->cExpands, 0);  // trimming takes its expansions back
  EXPECT_EQ(t->maxDirCompact, 0);
  // No object is compacted any more, whatever it asks for.
  EXPECT_EQ(compacted(5), nullptr);
}

TEST_F(CompactTest, TooManyCompactedFilesAreStolen)
{
  t->setMaxCompact(2);
  compacted(1);
  compacted(2);
  // The third compaction goes over the limit: the object just retired
  // stands in for the oldest compacted file and gives its tokens back.
  compacted(3);
  EXPECT_EQ(t->cSteals, 1);
  EXPECT_EQ(t->nCompactInUse, 2);
  EXPECT_EQ(findCompact(1), nullptr);
  EXPECT_NE(findCompact(3), nullptr);
  EXPECT_EQ(t->nRegularInUse, 0);

  // Files the kernel still uses are not stolen; one try in a hundred and
  // it gives up.
  fileCacheCalls.invalidateVFSReference = [](CompactOpenFile *, int flag) -> Errno {
    return flag == 0x100000 ? E_BUSY : E_OK;
  };
  compacted(4);
  EXPECT_EQ(t->cSteals, 1);
  EXPECT_EQ(t->nCompactInUse, 3);
}

TEST_F(CompactTest, NoCompactedObjectMeansTheTokensGoBack)
{
  t->failNewCompact = true;
  EXPECT_EQ(compacted(8), nullptr);
  EXPECT_EQ(t->nCompactInUse, 0);
  EXPECT_EQ(t->nRegularInUse, 0);
  EXPECT_EQ(t->nRegularFree, 1);
}

// A file that leaves the cache without a stat-cache entry has the file
// cache told before its tokens go (the kernel forgets what it caches of
// it); one that is compacted keeps what the kernel caches, as does one
// compacted again after a stat hit.
TEST_F(CompactTest, FilesLeavingWithoutAStatEntryAreToldBeforeTheirTokensGo)
{
  static std::vector<uint32_t> told;
  told.clear();
  fileCacheCalls.fileLeaving = [](CacheObj *cP) { told.push_back(cP->key.w[2]); };
  compacted(1);
  compacted(2);
  compacted(3);
  EXPECT_TRUE(told.empty());

  // A release without compaction, and a compaction refused.
  TestFile *fP = heldFile(4);
  ASSERT_EQ(fP->mutex.kAcquire(), E_OK);
  fP->cacheObjReleM();
  t->failNewCompact = true;
  EXPECT_EQ(compacted(5), nullptr);
  t->failNewCompact = false;
  EXPECT_EQ(told, (std::vector<uint32_t>{4, 5}));

  // Stat-cache entries let go by age and by a lower limit.
  findCompact(1)->lastAccess = 100;
  findCompact(2)->lastAccess = 300;
  findCompact(3)->lastAccess = 300;
  t->removeOldCompacted(200);
  EXPECT_EQ(told, (std::vector<uint32_t>{4, 5, 1}));
  t->setMaxCompact(1);
  EXPECT_EQ(told, (std::vector<uint32_t>{4, 5, 1, 2}));
  EXPECT_EQ(t->nCompactInUse, 1);
  EXPECT_NE(findCompact(3), nullptr);
}

// A cluster of one node needs no tokens: its files are compacted all the
// same, as on a node without other nodes.
TEST_F(CompactTest, FilesOfATableWithoutTokensAreCompactedInAMultiNodeDaemon)
{
  multiNode = 1;
  clusterType = 0;
  t->need_token = 0;
  EXPECT_NE(compacted(6), nullptr);
  EXPECT_EQ(t->nCompactInUse, 1);
}

TEST_F(CompactTest, OldCompactedFilesAreRemovedByAge)
{
  CompactOpenFile *a = compacted(1);
  CompactOpenFile *b = compacted(2);
  CompactOpenFile *c = compacted(3);
  a->lastAccess = 100;
  b->lastAccess = 200;
  c->lastAccess = 300;
  t->removeOldCompacted(100);  // nothing older than 100
  EXPECT_EQ(t->nCompactInUse, 3);
  t->removeOldCompacted(201);
  EXPECT_EQ(t->nCompactInUse, 1);
  EXPECT_EQ(findCompact(3), c);
  EXPECT_EQ(t->oldCompactRemoval, 0);
}

TEST_F(CompactTest, RemovalPerFileSystemAndVerification)
{
  // Another file system: only its address is compared.
  alignas(StripeGroup) static char otherSpace[sizeof(StripeGroup)];
  auto *other = reinterpret_cast<StripeGroup *>(otherSpace);
  CompactOpenFile *a = compacted(1);
  compacted(2);
  a->key.w[3] = 0;
  TestFile *fP = heldFile(10);
  EXPECT_TRUE(t->hasCompacted(&sg));
  EXPECT_FALSE(t->hasCompacted(other));
  EXPECT_EQ(t->verifyAllGone(&sg), E_BUSY);
  EXPECT_EQ(t->verifyAllGone(other), E_OK);

  // A snapshot's files only: none of them here.
  t->removeAllCompacted(&sg, 5, 1, -1);
  EXPECT_EQ(t->nCompactInUse, 2);
  t->removeAllCompacted(&sg, -1, 0, -1);
  EXPECT_EQ(t->nCompactInUse, 0);
  EXPECT_FALSE(t->hasCompacted(&sg));
  EXPECT_EQ(t->verifyAllGone(&sg), E_BUSY);  // the uncached file is left
  fP->cached = 1;
  EXPECT_DEATH((void)t->verifyAllGone(&sg), "verifyAllGone failed: sgP");
  fP->cached = 0;
  ASSERT_EQ(fP->mutex.kAcquire(), E_OK);
  fP->cacheObjReleM();
  EXPECT_EQ(t->verifyAllGone(&sg), E_OK);
}

TEST_F(CompactTest, TraversalShowsCompactedFilesTheKernelStillUses)
{
  auto *domain = reinterpret_cast<TokenClass *>(0x2000);
  sg.tokenDomainP = domain;
  CompactOpenFile *inUse = compacted(1);
  CompactOpenFile *idle = compacted(2);
  static CompactOpenFile *busyP;
  busyP = inUse;
  fileCacheCalls.invalidateVFSReference = [](CompactOpenFile *coP, int) -> Errno {
    return coP == busyP ? E_BUSY : E_OK;
  };
  void *space = shSeg()->unpinnedMallocPool.shAlloc(sizeof(TestFile), mdShort, muGeneral, nullptr, "spare");
  auto *spareP = new (space) TestFile();
  spareP->setClassList(objClassFile, LRU_NONE);

  SharedHashTabTraversal tr(domain);
  CacheObj *cP;
  void *tokP;
  uint64_t cursor = 0;
  int types = 0;
  Errno err;
  while ((err = tr.nextTokenP(&cP, &tokP, &cursor, spareP)) == E_OK)
  {
    EXPECT_EQ(cP, spareP);
    EXPECT_EQ(spareP->key, key(1));
    types++;
  }
  EXPECT_EQ(err, E_NOENT);
  EXPECT_EQ(types, 7);  // every lock object and range token of the file
  EXPECT_EQ(findCompact(1), inUse);
  EXPECT_EQ(findCompact(2), nullptr);  // dropped, not returned
  EXPECT_EQ(t->nCompactInUse, 1);
  (void)idle;
}

// The objects of a key in its chain: regular and compacted.
struct KeyCount
{
  int regular = 0;
  int compacted = 0;
};

// A steal asks the kernel to drop its victim's inode with the table
// unlocked.  A lookup of the victim meanwhile waits for the kernel's
// answer: the file is then stolen (the lookup makes it anew) or, when the
// kernel still uses it, left for the lookup to expand.  Either way the
// victim is never expanded and stolen both, nor freed under the steal.
TEST_F(CompactTest, ALookupOfAFileBeingStolenWaitsForTheKernelsAnswer)
{
  struct Case
  {
    const char *name;
    Errno kernelAnswer;
    int steals;   // at most, of the four files over the limit of one
    int expands;  // the lookup's
  };
  const Case cases[] = {{"the kernel lets go", E_OK, 3, 0}, {"the kernel still uses it", E_BUSY, 0, 1}};
  static SharedHashTab *tableP;
  static ObjKey victim;
  static Errno answer;
  static bool asked;
  static bool lookupDone;
  static bool lookupWaited;
  static CacheObj *foundP;
  uint32_t n = 0;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    t->setMaxCompact(0);
    t->setMaxCompact(3);
    const uint32_t first = n + 1;
    for (int i = 0; i < 3; i++)
      ASSERT_NE(compacted(++n), nullptr);
    t->maxCompact = 1;
    tableP = t;
    victim = key(first);
    answer = c.kernelAnswer;
    asked = lookupDone = lookupWaited = false;
    foundP = nullptr;
    static std::unique_ptr<Job> lookupJob;
    fileCacheCalls.invalidateVFSReference = [](CompactOpenFile *coP, int flag) -> Errno {
      if (flag != 0x100000 || !(coP->key == victim) || asked)
        return E_OK;
      asked = true;
      // The victim is still in the table while the kernel is asked: a
      // lookup of it comes now.
      lookupJob = std::make_unique<Job>([] {
        CacheObj *cP = nullptr;
        EXPECT_EQ(tableP->lookupAndHold(&cP, victim, &sg, LO_CREAT), E_OK);
        if (cP != nullptr)
          cP->mutex.release();
        foundP = cP;
        __atomic_store_n(&lookupDone, true, __ATOMIC_RELEASE);
      });
      lookupJob->start();
      EXPECT_TRUE(eventually([] {
        return __atomic_load_n(&lookupDone, __ATOMIC_ACQUIRE) ||
               __atomic_load_n(&tableP->htCond.waitCount, __ATOMIC_ACQUIRE) > 0;
      }));
      lookupWaited = !__atomic_load_n(&lookupDone, __ATOMIC_ACQUIRE);
      return answer;
    };
    const int steals = t->cSteals, expands = t->cExpands;
    ASSERT_NE(compacted(++n), nullptr);
    ASSERT_TRUE(asked);
    lookupJob->done.wait();
    lookupJob.reset();
    EXPECT_TRUE(lookupWaited);
    // How many of the other files later steals take depends on which
    // thread's allocation comes first; the victim's own fate does not.
    const int stolen = t->cSteals - steals;
    if (c.steals == 0) {
      EXPECT_EQ(stolen, 0);
    } else {
      EXPECT_GE(stolen, 1);
    }
    EXPECT_LE(stolen, c.steals);
    EXPECT_EQ(t->cExpands - expands, c.expands);
    ASSERT_NE(foundP, nullptr);
    EXPECT_FALSE(foundP->isCompact());
    EXPECT_EQ(foundP->key, victim);
    // One object of the file, the lookup's, in its chain.
    KeyCount k;
    for (BaseCacheObj *p = t->buckets.get()[t->bucketOf(victim)].get(); p != nullptr; p = p->hashNextP.get())
      if (p->key == victim)
        (p->isCompact() ? k.compacted : k.regular)++;
    EXPECT_EQ(k.regular, 1);
    EXPECT_EQ(k.compacted, 0);
    EXPECT_EQ(t->nCompactInUse, 4 - stolen - c.expands);
    ASSERT_EQ(foundP->mutex.kAcquire(), E_OK);
    foundP->cacheObjReleM();
    resetFileCacheCalls();
  }
}

// A traversal that reaches a file being stolen shows its tokens through
// the spare, without asking the kernel again; the steal then leaves the
// file where the traversal sits.
TEST_F(CompactTest, AFileBeingStolenIsShownToATraversalAndNotStolen)
{
  auto *domain = reinterpret_cast<TokenClass *>(0x2000);
  sg.tokenDomainP = domain;
  t->setMaxCompact(3);
  CompactOpenFile *victimP = compacted(1);
  compacted(2);
  compacted(3);
  t->maxCompact = 1;
  void *space = shSeg()->unpinnedMallocPool.shAlloc(sizeof(TestFile), mdShort, muGeneral, nullptr, "spare");
  static TestFile *spareP;
  spareP = new (space) TestFile();
  spareP->setClassList(objClassFile, LRU_NONE);
  static SharedHashTabTraversal *trP;
  SharedHashTabTraversal tr(domain);
  trP = &tr;
  static int askedForVictim;
  static CacheObj *shownP;
  askedForVictim = 0;
  shownP = nullptr;
  fileCacheCalls.invalidateVFSReference = [](CompactOpenFile *coP, int flag) -> Errno {
    if (!(coP->key == key(1)))
      return E_OK;
    if (askedForVictim++ == 0)
    {
      CacheObj *cP;
      void *tokP;
      uint64_t cursor = 0;
      EXPECT_EQ(trP->nextTokenP(&cP, &tokP, &cursor, spareP), E_OK);
      shownP = cP;
    }
    return E_OK;
  };
  const int steals = t->cSteals;
  compacted(4);
  EXPECT_EQ(askedForVictim, 1);  // by the steal alone
  EXPECT_EQ(shownP, spareP);
  EXPECT_EQ(spareP->key, key(1));
  EXPECT_EQ(findCompact(1), victimP);
  EXPECT_EQ(t->cSteals, steals);
  EXPECT_EQ(victimP->traverseCount, 1);
  EXPECT_FALSE(victimP->cacheObjFlags & CO_STEAL_PENDING);
  resetFileCacheCalls();
}

}  // namespace
