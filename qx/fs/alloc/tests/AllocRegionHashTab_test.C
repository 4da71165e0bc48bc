// The region cache: regions as objects of the daemon's shared table of
// class 7, their lock object, idle reuse and destruction, on daemon threads
// over a segment in plain memory.
#include <gtest/gtest.h>

#include <stdint.h>

#include <new>
#include <vector>

#include "qx/fs/alloc/tests/regionTableFixture.h"

namespace {

class AllocRegionHashTabTest : public RegionTableTest
{
 protected:
  // The object of region r, created when not cached, with the lookup's
  // hold.
  AllocRegion *lookup(RegionId r)
  {
    CacheObj *cP = nullptr;
    EXPECT_EQ(htP->lookupAndHold(&cP, AllocRegionHashTab::regionKey(&sg, 0, r), &sg, LO_CREAT), E_OK);
    if (cP == nullptr)
      return nullptr;
    cP->mutex.release();
    return static_cast<AllocRegion *>(cP);
  }
  // In use for region r, as the pool map puts it in use: reset and bound,
  // the lookup's hold then dropped.
  AllocRegion *inUse(RegionId r)
  {
    AllocRegion *regP = lookup(r);
    if (regP == nullptr)
      return nullptr;
    regP->reset();
    EXPECT_EQ(regP->init(&map, r), E_OK);
    regP->mutex.acquire();
    regP->cacheObjReleM();
    return regP;
  }
};

// The table's shape, and fetch, which regions never use.
TEST_F(AllocRegionHashTabTest, TableOfClassSevenWithoutTokens)
{
  EXPECT_EQ(htP->obj_class, objClassAllocRegion);
  EXPECT_EQ(htP->nbuckets, 10000);
  EXPECT_EQ(htP->maxRegularFree, 32);
  EXPECT_EQ(htP->maxCompact, 0);
  EXPECT_EQ(htP->need_token, 0);
  EXPECT_EQ(sharedHashTable(objClassAllocRegion), htP);
  EXPECT_EQ(htP->fetch(nullptr, objTypeAlloc, lm_xw, 0, nullptr, 0), E_INVAL);
  AllocRegion *regP = inUse(4);
  ASSERT_NE(regP, nullptr);
  EXPECT_EQ(htP->fetch(regP, objTypeAlloc, lm_xw, 0, nullptr, 0), E_INVAL);
  // No token is ever given, so none is ever revoked.
  RevokeCallback revoke = ObjTypeCallbackTab[objTypeAlloc].revoke;
  ASSERT_NE(revoke, nullptr);
  EXPECT_DEATH((void)revoke(regP, &regP->lk, nullptr, nullptr, nullptr),
               "token_revoke called for allocRegion NOT backed by tokens");
  regP->unbind();
}

// A region lock is granted locally in xw (the table has no token class,
// so a token request would end the test), holds the object while held,
// and is refused to a thread holding a map mutex.
TEST_F(AllocRegionHashTabTest, RegionLockIsLocalAndHoldsTheObject)
{
  AllocRegion *regP = inUse(9);
  ASSERT_NE(regP, nullptr);
  EXPECT_EQ(regP->key.w[3], 9u);
  EXPECT_EQ(regP->key.w[0], sg.sgUid.word[0]);
  EXPECT_EQ(regP->holdCount, 1) << "the hold of a valid region";
  EXPECT_EQ(regP->lkObjP(objTypeAlloc), &regP->lk);
  regP->pin();
  regP->lock(0);
  EXPECT_EQ(regP->allocRegLockMode, lm_xw);
  EXPECT_EQ(regP->holdCount, 2);
  EXPECT_EQ(regP->tryLock(), 0) << "xw excludes a second holder";
  regP->unlock();
  EXPECT_EQ(regP->holdCount, 1);
  EXPECT_EQ(regP->tryLock(), 1);
  regP->unlock();

  EXPECT_DEATH(
    {
      map.allocMutex.acquire();
      regP->lock(0);
    },
    "!amP->allocMutex.isLockedByCaller\\(\\)");
  EXPECT_DEATH(
    {
      map.deallocMutex.acquire();
      regP->lock(0);
    },
    "!amP->deallocMutex.isLockedByCaller\\(\\)");
  // Not waiting is allowed under the mutex.
  map.allocMutex.acquire();
  int held = lm_nl;
  EXPECT_EQ(regP->lock_pelix(lm_xw, &held, LK_NOWAIT), E_OK);
  map.allocMutex.release();
  EXPECT_EQ(held, lm_xw);
  regP->allocRegLockMode = held;
  regP->unlock();
  regP->unpin();
  regP->unbind();
}

// A deleted region goes idle; the next region reuses the object, which
// keeps its magic and lock object; beyond 32 idle objects they are
// destroyed.
TEST_F(AllocRegionHashTabTest, IdleObjectsAreReusedUpToThirtyTwo)
{
  AllocRegion *first = inUse(1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(htP->nCreated, 1);
  first->unbind();
  EXPECT_EQ(htP->nRegularFree, 1) << "idle";
  EXPECT_EQ(htP->nRegularInUse, 0);
  int reusedBefore = htP->nReused;
  AllocRegion *second = inUse(2);
  EXPECT_EQ(second, first) << "the idle object again";
  EXPECT_EQ(htP->nCreated, 1);
  EXPECT_EQ(htP->nReused, reusedBefore + 1);
  EXPECT_EQ(second->key.w[3], 2u);
  EXPECT_TRUE(second->isMagic());
  EXPECT_EQ(second->lk.get_obj_type(), objTypeAlloc);
  second->unbind();

  std::vector<AllocRegion *> regs;
  for (RegionId r = 0; r < 40; r++)
  {
    regs.push_back(inUse(100 + r));
    ASSERT_NE(regs.back(), nullptr);
  }
  EXPECT_EQ(htP->nRegularInUse, 40);
  int destroyedBefore = htP->nDestroyed;
  for (AllocRegion *regP : regs)
    regP->unbind();
  EXPECT_EQ(htP->nRegularFree, 32);
  EXPECT_EQ(htP->nDestroyed - destroyedBefore, 8);
  EXPECT_EQ(htP->nRegularInUse, 0);
}

// A reset returns an object to its fresh state but for the key, the magic
// and the lock object.
TEST_F(AllocRegionHashTabTest, ResetKeepsKeyMagicAndLockObject)
{
  AllocRegion *regP = inUse(7);
  ASSERT_NE(regP, nullptr);
  ObjKey key = regP->key;
  LkObj *lockP = regP->lkObjP(objTypeAlloc);
  int tokenMode = regP->lk.eff_token_mode;
  regP->unbind();
  regP = lookup(7);
  ASSERT_NE(regP, nullptr);
  regP->regNo = 7;
  regP->owner = NodeAddr(3);
  regP->state = AllocRegion::StOwned;
  regP->cached = 1;
  regP->reset();
  EXPECT_TRUE(regP->key == key);
  EXPECT_TRUE(regP->isMagic());
  EXPECT_EQ(regP->lkObjP(objTypeAlloc), lockP);
  EXPECT_EQ(regP->lk.eff_token_mode, tokenMode);
  EXPECT_EQ(regP->regNo, NoRegion);
  EXPECT_EQ(regP->owner, NodeAddr());
  EXPECT_EQ(regP->state, 0u);
  EXPECT_FALSE(regP->isValid());
  regP->mutex.acquire();
  regP->cacheObjReleM();
}

// Segment objects are made on demand; asking for one beyond the list
// grows it to just that index, the entries between staying null.
TEST_F(AllocRegionHashTabTest, SegmentListGrowsWithNullEntries)
{
  map.nSegments = 2;
  AllocRegion *regP = inUse(3);
  ASSERT_NE(regP, nullptr);
  EXPECT_EQ(regP->segList.count, 2);
  EXPECT_TRUE(regP->segList.isNULL());
  regP->pin();
  regP->lock(0);
  AllocSegment *segP = reinterpret_cast<AllocSegment *>(1);
  EXPECT_EQ(regP->getAllocSegmentP(1, 0, &segP), E_NOENT);
  EXPECT_EQ(segP, nullptr);
  ASSERT_EQ(regP->getAllocSegmentP(5, 1, &segP), E_OK);
  ASSERT_NE(segP, nullptr);
  EXPECT_EQ(regP->segList.count, 6);
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(regP->segList.at(i), nullptr) << i;
  EXPECT_EQ(regP->segList.at(5), segP);
  AllocSegment *again = nullptr;
  EXPECT_EQ(regP->getAllocSegmentP(5, 0, &again), E_OK);
  EXPECT_EQ(again, segP);
  ASSERT_EQ(regP->getAllocSegmentP(0, 1, &again), E_OK);
  EXPECT_EQ(regP->segList.count, 6) << "no growth below the count";
  char buf[64];
  EXPECT_STREQ(regP->segList.printValue(buf, sizeof buf, 0), "[6]: 0 5");
  EXPECT_DEATH(regP->verifyRegionHasBeenDeleted(), "allocMapP == __null");
  regP->unlock();
  EXPECT_DEATH((void)regP->getAllocSegmentP(0, 0, &again), "isLocked\\(\\)");
  regP->unpin();
  regP->unbind();
  EXPECT_EQ(regP->segList.count, 0);
}

// Destruction of a properly deleted region leaves the dead magic; one that
// is still in use is refused.
TEST_F(AllocRegionHashTabTest, DestroyStoresTheDeadMagic)
{
  alignas(AllocRegion) static char space[sizeof(AllocRegion)];
  auto *regP = new (space) AllocRegion();
  regP->~AllocRegion();
  EXPECT_EQ(reinterpret_cast<AllocRegion *>(space)->magic, AllocRegionDeadMagic);

  regP = new (space) AllocRegion();
  regP->state |= AllocRegion::StOwned;
  EXPECT_DEATH(regP->~AllocRegion(), "isOnOwnedList\\(\\) == 0");
  regP->state = 0;
  regP->~AllocRegion();
}

// A region's segment list grows keeping its entries and prints as the
// dump shows it, cut with "..." where the buffer ends.  Its array and
// entries are stored pointers, so it lives where the daemon's memory is.
TEST(AllocSegmentListTest, GrowsAndPrints)
{
  AllocSegmentList l;
  EXPECT_TRUE(l.isNULL());
  AllocSegment *fake[10];
  for (int i = 0; i < 10; i++)
    fake[i] = reinterpret_cast<AllocSegment *>(static_cast<uintptr_t>(0x10001000 + 0x100 * i));
  ASSERT_EQ(l.extendSegmentList(2), E_OK);
  l.set(1, fake[1]);
  ASSERT_EQ(l.extendSegmentList(6), E_OK);
  EXPECT_EQ(l.count, 6);
  EXPECT_EQ(l.at(1), fake[1]);
  for (int i : {0, 2, 3, 4, 5})
    EXPECT_EQ(l.at(i), nullptr) << i;
  EXPECT_FALSE(l.isNULL());
  char text[256];
  EXPECT_STREQ(l.printValue(text, sizeof text, 0), "[6]: 1");
  EXPECT_STREQ(l.printValue(text, sizeof text, 1),
               "[6]: 0x0(-1) 0x10001100(1) 0x0(-1) 0x0(-1) 0x0(-1) 0x0(-1)");
  EXPECT_DEATH(l.reset(), "segListPP\\[i\\] == __null");

  ASSERT_EQ(l.extendSegmentList(10), E_OK);
  for (int i = 0; i < 10; i++)
    l.set(i, fake[i]);
  char small[32];
  EXPECT_STREQ(l.printValue(small, sizeof small, 1), "[10]: 0x10001000(0)...");
  EXPECT_STREQ(l.printValue(small, sizeof small, 0), "[10]: 0 1 2 3 4 5 6 7 8 9");
  for (int i = 0; i < 10; i++)
    l.set(i, nullptr);
  l.reset();
  EXPECT_EQ(l.count, 0);
}

}  // namespace
