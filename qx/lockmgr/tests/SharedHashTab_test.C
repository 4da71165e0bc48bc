// Shared hash tables: lookup and holds, the bucket rule and its fallback,
// the free list, sequence numbers of new tokens, the last release waiting
// for a traversal, the dump, and a stress of many threads taking and
// releasing modes on a few objects.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "qx/lockmgr/tests/lockMgrTestSupport.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/tests/daemonTestSupport.h"

namespace {

using SharedHashTabTest = LockMgrTest;

bool inChain(SharedHashTab *t, uint32_t b, const BaseCacheObj *p)
{
  for (BaseCacheObj *q = t->buckets.get()[b].get(); q != nullptr; q = q->hashNextP.get())
    if (q == p)
      return true;
  return false;
}

TEST_F(SharedHashTabTest, LookupCreatesOnlyWhenAsked)
{
  TestTable *t = makeTable(objClassFile, 1, 7, 4, 0);
  CacheObj *cP = reinterpret_cast<CacheObj *>(1);
  EXPECT_EQ(t->lookupAndHold(&cP, key(5), &sg, 0), E_NOENT);
  EXPECT_EQ(cP, nullptr);

  TestFile *fP = heldFile(5);
  EXPECT_EQ(fP->holdCount, 1);
  EXPECT_EQ(fP->cached, 0);
  EXPECT_EQ(fP->sgP.get(), &sg);
  EXPECT_EQ(fP->getObjList(), 0);
  // Present but not cached: a plain lookup still does not see it.
  EXPECT_EQ(t->lookupAndHold(&cP, key(5), &sg, 0), E_NOENT);
  EXPECT_EQ(fP->holdCount, 1);
  // Once cached it does, also without a stripe group.
  fP->cached = 1;
  ASSERT_EQ(t->lookupAndHold(&cP, key(5), nullptr, 0), E_OK);
  EXPECT_EQ(cP, fP);
  EXPECT_TRUE(fP->mutex.isLockedByCaller());
  EXPECT_EQ(fP->holdCount, 2);
  fP->cacheObjReleM();
  EXPECT_EQ(t->nInserts, 1);
  EXPECT_EQ(t->nCreated, 1);
  EXPECT_EQ(t->nReused, 1);
}

// A miss that finds the buffer descriptors' free list empty makes
// descriptors ahead for the next misses (which the module then builds
// without asking the daemon), never more than the list keeps; other
// tables make only the object asked for.
TEST_F(SharedHashTabTest, AMissOnAnEmptyFreeListFillsItForTheNextMisses)
{
  const int batch = SharedHashTab::kFreeListRefill;
  TestTable *t = makeTable(objClassData, 0, 64, 32, 0);
  heldData(1);
  EXPECT_EQ(t->newEntries, batch);
  EXPECT_EQ(t->nRegularFree, batch - 1);
  for (int i = 2; i <= batch; i++)
    heldData(static_cast<uint32_t>(i));
  EXPECT_EQ(t->newEntries, batch);
  EXPECT_EQ(t->nRegularFree, 0);
  EXPECT_EQ(t->nReused, batch);
  heldData(static_cast<uint32_t>(batch + 1));
  EXPECT_EQ(t->newEntries, 2 * batch);
  EXPECT_EQ(t->nCreated, 2 * batch);
  EXPECT_EQ(t->nRegularFree, batch - 1);

  struct Case
  {
    int oclass, maxFree, wantMade;
  } cases[] = {{objClassData, 4, 4}, {objClassData, 1, 1}, {objClassFile, 32, 1}};
  for (const Case &c : cases)
  {
    // One table of a class at a time: the one before gives up its place.
    if (c.oclass == objClassData)
      t->withdraw();
    t = makeTable(c.oclass, 0, 64, c.maxFree, 0);
    if (c.oclass == objClassFile)
      heldFile(1);
    else
      heldData(1);
    EXPECT_EQ(t->newEntries, c.wantMade) << c.oclass << " " << c.maxFree;
    EXPECT_EQ(t->nRegularFree, c.wantMade - 1) << c.oclass << " " << c.maxFree;
    EXPECT_EQ(t->nDestroyed, 0) << c.oclass << " " << c.maxFree;
  }
}

TEST_F(SharedHashTabTest, TheBucketIsTheSumOfTheKeyWordsModuloTheCount)
{
  TestTable *t = makeTable(objClassData, 0, 7, 8, 0);
  ObjKey keys[] = {{{1, 2, 3, 4}}, {{0xFFFFFFFFu, 2, 0, 0}}, {{0x80000000u, 0x80000000u, 6, 0}}};
  for (const ObjKey &k : keys)
  {
    CacheObj *cP;
    ASSERT_EQ(t->lookupAndHold(&cP, k, &sg, LO_CREAT), E_OK);
    cP->mutex.release();
    uint32_t sum = k.w[0] + k.w[1] + k.w[2] + k.w[3];
    EXPECT_TRUE(inChain(t, sum % 7, cP)) << sum;
  }
  EXPECT_EQ(t->bucketOf(keys[1]), 1u);
  EXPECT_EQ(t->bucketOf(keys[2]), 6u);
}

TEST_F(SharedHashTabTest, ABucketArrayTooLargeFallsBackToThreeQuarters)
{
  recreateSegment(4 << 20);
  const int asked = 2000000;  // 8 MB of chain heads in a 4 MB pool
  TestTable *t = makeTable(objClassData, 0, asked, 8, 0);
  int n = asked;
  while (n > t->nbuckets)
    n = n / 2 + n / 4;
  EXPECT_EQ(n, t->nbuckets);
  EXPECT_LT(t->nbuckets, asked);
  EXPECT_GT(t->nbuckets, 2001 * 3 / 4);
}

TEST_F(SharedHashTabTest, TokenSequenceNumbersNeverGoBack)
{
  multiNode = 1;
  clusterType = 1;
  TestTable *t = makeTable(objClassData, 1, 16, 8, 0);
  EXPECT_EQ(t->need_token, 1);
  EXPECT_NE(pendingRevokeTable(objTypeData), nullptr);
  TestData *dP = heldData(1);
  EXPECT_EQ(dP->data.token.seqNo, 2);
  EXPECT_EQ(dP->data.eff_token_mode, lm_nl);
  dP->data.token.seqNo = 10;
  ASSERT_EQ(dP->mutex.kAcquire(), E_OK);
  dP->cacheObjReleM();
  EXPECT_EQ(t->maxAcqSeqNo, 10);
  TestData *eP = heldData(2);
  EXPECT_EQ(eP->data.token.seqNo, 10);
  eP->data.token.seqNo = 5;
  ASSERT_EQ(eP->mutex.kAcquire(), E_OK);
  eP->cacheObjReleM();
  EXPECT_EQ(t->maxAcqSeqNo, 10);
}

TEST_F(SharedHashTabTest, ThreadsCreatingOneKeyShareTheObject)
{
  makeTable(objClassData, 0, 16, 8, 0);
  TestData *a = nullptr, *b = nullptr;
  Job j1([&] { a = heldData(3); });
  Job j2([&] { b = heldData(3); });
  ASSERT_NE(j1.start(), nullptr);
  ASSERT_NE(j2.start(), nullptr);
  j1.done.wait();
  j2.done.wait();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->holdCount, 2);
}

TEST_F(SharedHashTabTest, ANewObjectMadeWhileTheFreeListFilledIsDestroyed)
{
  TestTable *t = makeTable(objClassData, 0, 16, 1, 0);
  // While the lookup makes its object with the table unlocked, another
  // lookup and release park one on the free list.
  t->duringNewEntry = [&] {
    TestData *oP = heldData(99);
    ASSERT_EQ(oP->mutex.kAcquire(), E_OK);
    oP->cacheObjReleM();
  };
  TestData *dP = heldData(4);
  EXPECT_EQ(t->newEntries, 2);
  EXPECT_EQ(t->deletes, 1);
  EXPECT_EQ(t->nDestroyed, 1);
  EXPECT_EQ(t->nReused, 2);
  EXPECT_EQ(dP->holdCount, 1);
  EXPECT_EQ(t->nRegularFree, 0);

  t->failNewEntry = true;
  CacheObj *cP;
  EXPECT_EQ(t->lookupAndHold(&cP, key(5), &sg, LO_CREAT), E_NOMEM);
  EXPECT_EQ(cP, nullptr);
}

TEST_F(SharedHashTabTest, ALastReleaseWaitsForATraversalOnTheObject)
{
  auto *domain = reinterpret_cast<TokenClass *>(0x1000);
  sg.tokenDomainP = domain;
  TestTable *t = makeTable(objClassData, 0, 16, 8, 0);
  TestData *dP = heldData(8);
  TestData *otherP = heldData(9);
  otherP->sgP = nullptr;  // of no domain: passed over
  auto trP = std::make_unique<SharedHashTabTraversal>(domain);
  CacheObj *cP;
  void *tokP;
  uint64_t cursor = 0;
  ASSERT_EQ(trP->nextTokenP(&cP, &tokP, &cursor, nullptr), E_OK);
  EXPECT_EQ(cP, dP);
  EXPECT_EQ(tokP, &dP->data);
  EXPECT_EQ(dP->traverseCount, 1);

  Job j([&] {
    ASSERT_EQ(dP->mutex.kAcquire(), E_OK);
    dP->cacheObjReleM();
  });
  ASSERT_NE(j.start(), nullptr);
  ASSERT_TRUE(eventually([&] { return __atomic_load_n(&t->htCond.waitCount, __ATOMIC_ACQUIRE) == 1; }));
  EXPECT_STREQ(j.thP->reason, "releaseLastHold waiting for SharedHashTabTraversal");
  // Moving on lets the release finish; the traversal ends after the last
  // object of every table.
  EXPECT_EQ(trP->nextTokenP(&cP, &tokP, &cursor, nullptr), E_NOENT);
  EXPECT_EQ(cP, nullptr);
  j.done.wait();
  EXPECT_EQ(t->nRegularInUse, 1);
  EXPECT_EQ(dP->holdCount, 0);
  trP.reset();
}

TEST_F(SharedHashTabTest, DumpShowsTheTableAndItsObjects)
{
  TestTable *t = makeTable(objClassFile, 1, 4, 4, 6);
  TestFile *fP = heldFile(0x1234);
  std::string out = capturedOutput([] { SharedHashTab::shtDump("File", 0, 0); });
  char line[200];
  snprintf(line, sizeof line, "  need_token 0 nbuckets 4 htMutex 0x%lX htCond 0x%lX\n",
           (unsigned long)reinterpret_cast<uintptr_t>(&t->htMutex),
           (unsigned long)reinterpret_cast<uintptr_t>(&t->htCond));
  for (const char *want :
       {"\nSharedHashTab for object class 2 'File':\n", static_cast<const char *>(line),
        "  total no of regular objects 1 = 1 inUse + 0 free (max free 4)\n",
        "  total no of compacted objects 0 = 0 inUse + 0 free\n", "  maxCompact 6 maxDirCompact 0\n",
        "  maxAcqSeqNo 2\n", "  LRU lists:\n", "  Statistics for regular objects:\n",
        "    inserts 1 (created 1, reused 1)\n", "    removes 0 (destroyed 0 put on free list 1)\n",
        "    inserts 0 steals 0 hits 0 expands 0 revokes 0 madeValid 0\n", "\n  Hash table:\n",
        "    hash bucket 3:\n", "      key 11111111:22222222:00001234:00000000, addr 0x",
        "        cached 0, holdCount 1, tokenCount 0, mutex 0x", "        Inode: status invalid",
        "        BR: addr 0x", "\n  Free list for regular objects of class 2 'File':\n",
        "\n  Free list for compacted objects of class 2 'File':\n"})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  // Every address twice: as the daemon sees it and in stored form.
  snprintf(line, sizeof line, "mutex 0x%lX (0x%lX)\n", (unsigned long)reinterpret_cast<uintptr_t>(&fP->mutex),
           (unsigned long)sxForm(&fP->mutex));
  EXPECT_NE(out.find(line), std::string::npos) << out;
  snprintf(line, sizeof line, "    list 0 at 0x%lX (0x%lX): count 1 headP",
           (unsigned long)reinterpret_cast<uintptr_t>(&t->lruListHead[0]),
           (unsigned long)sxForm(&t->lruListHead[0]));
  EXPECT_NE(out.find(line), std::string::npos) << out;

  // Level 0 of every class stops at the statistics; a wrong name says so.
  out = capturedOutput([] {
    SharedHashTab::shtDump("all", 0, 0);
    SharedHashTab::shtDump("Nonesuch", 0, 0);
  });
  EXPECT_NE(out.find("\nRevoke worker usage high mark: single obj type 0, total 0\n"), std::string::npos);
  EXPECT_EQ(out.find("Hash table"), std::string::npos) << out;
  EXPECT_NE(out.find("Unknown object class 'Nonesuch'\n"), std::string::npos);
}

// Many threads take and release modes on a few objects.  Holders of
// conflicting modes never overlap, and at the end every lock state is back
// to "no locks" and no object is held.
TEST_F(SharedHashTabTest, StressLocksOnAFewObjects)
{
  TestTable *t = makeTable(objClassFile, 1, 16, 8, 0);
  const int kThreads = 8, kObjects = 3, kRounds = 1500;
  const int modes[] = {lm_ro, lm_rf, lm_rs, lm_wo, lm_wf, lm_ww, lm_wa, lm_xw};
  struct Holders
  {
    std::atomic<int> byMode[64];
  };
  static Holders holders[kObjects];
  for (Holders &h : holders)
    for (auto &m : h.byMode)
      m = 0;
  std::atomic<int> conflicts{0};

  auto body = [&](int seed) {
    unsigned r = static_cast<unsigned>(seed) * 2654435761u + 1;
    for (int i = 0; i < kRounds; i++)
    {
      r = r * 1103515245u + 12345u;
      int k = (r >> 8) % kObjects;
      int mode = modes[(r >> 16) % 8];
      CacheObj *cP;
      ASSERT_EQ(t->lookupAndHold(&cP, key(k), &sg, LO_CREAT), E_OK);
      auto *fP = static_cast<TestFile *>(cP);
      if (k != 0)
        fP->inode.obj_status = LkObj::valid;  // object 0 stays invalid: locks come as lx
      int got = lm_nl;
      ASSERT_EQ(fP->inode.lock_pelix_m(fP, mode, &got, 0, 0), E_OK);
      fP->cacheObjReleM();
      Holders &h = holders[k];
      int mine = got & 0x3F;
      h.byMode[mine]++;
      for (int m = 0; m < 64; m++)
        if (h.byMode[m].load() > (m == mine ? 1 : 0) && IsConflict(m, mine))
          conflicts++;
      h.byMode[mine]--;
      if ((r >> 24) % 4 == 0 && lmIsExclusive(got) && got != lm_lx)
      {
        int out;
        fP->inode.downgrade_lock_pelix(fP, got, lm_ro, &out);
        got = lm_ro;
      }
      fP->inode.unlock_pelix(fP, got);
    }
  };
  std::vector<std::unique_ptr<Job>> jobs;
  for (int i = 0; i < kThreads; i++)
  {
    jobs.push_back(std::make_unique<Job>([&, i] { body(i + 1); }));
    ASSERT_NE(jobs.back()->start(), nullptr);
  }
  for (auto &j : jobs)
    j->done.wait();

  EXPECT_EQ(conflicts.load(), 0);
  EXPECT_EQ(t->nRegularInUse, 0);
  char buf[160];
  int seen = 0;
  for (BaseCacheObj *p = t->regularFreeList.get(); p != nullptr; p = p->hashNextP.get(), seen++)
  {
    auto *fP = static_cast<TestFile *>(p);
    EXPECT_EQ(fP->holdCount, 0);
    for (LkObj *loP : {&fP->inode, &fP->mnode, &fP->dmapi, &fP->smbOpen, &fP->smbOpLk})
      EXPECT_STREQ(LkObj::lockStateToString(loP->lock_state, buf), "[ (no locks) ]");
  }
  EXPECT_EQ(seen, t->nRegularFree);
  // The statistics are counted without a lock: approximate under contention.
  EXPECT_GT(LkObj::lockStat(objTypeInode, 0), 0u);
}

}  // namespace
