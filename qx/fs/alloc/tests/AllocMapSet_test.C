// The allocation map set: address conversions between disk blocks and
// sectors and (region, block or subblock) of a pool's map, and the uses of
// the pools' maps with their waits.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <vector>

#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "qx/fs/alloc/tests/allocSetFixture.h"
#include "tests/support/Eventually.h"

namespace {

// ---- Address conversions

TEST(AllocMapSetConversion, BlocksOfScatteredAndClusteredMaps)
{
  SetFixture t;
  StripeGroup *sg = t.sg.get();
  struct
  {
    int type;
    RegionId r;
    int b;
    int64_t diskBlk;
  } cases[] = {
    {0, 3, 5, 43},    // n = 8: b * n + r
    {0, 0, 0, 0},
    {0, 7, 1, 15},
    {1, 3, 5, 389},   // bpr = 4096 / 32 = 128: r * bpr + b
    {1, 0, 127, 127},
    {1, 1, 0, 128},
  };
  for (auto &c : cases)
  {
    sg->sgDesc.blockMapType = c.type;
    EXPECT_EQ(SGAllocSet::allocBlk2DiskBlk(c.r, c.b, 1, sg), c.diskBlk) << c.type << " " << c.r << " " << c.b;
    int pool = -1, b = -1;
    RegionId r = NoRegion;
    ASSERT_EQ(SGAllocSet::diskBlk2AllocBlk(c.diskBlk, 1, sg, &pool, &r, &b), E_OK);
    EXPECT_EQ(pool, 0);
    EXPECT_EQ(r, c.r);
    EXPECT_EQ(b, c.b);
  }
}

TEST(AllocMapSetConversion, SectorsRoundTripWithABiasedBlockGrid)
{
  SetFixture t(2, 1000);
  StripeGroup *sg = t.sg.get();
  StripeGroupDesc &d = sg->sgDesc;
  d.sectorsPerSubblock = 4;
  t.disks[1].alignSectors = 100;
  t.disks[1].storagePoolId = 1;
  t.pools[1].nAllocRegions = 5;
  std::mt19937 rng(4711);
  for (int type : {0, 1})
  {
    d.blockMapType = type;
    int n = type == 0 ? 5 : 32;
    for (int i = 0; i < 1000; i++)
    {
      // Past the first block, so that the bias leaves a positive sector.
      RegionId r = static_cast<RegionId>(rng() % static_cast<unsigned>(n));
      int s = 32 + static_cast<int>(rng() % (4096 - 32));
      int64_t sector = SGAllocSet::allocSubblk2DiskSector(r, s, 2, sg);
      ASSERT_GT(sector, 0);
      if (type == 0)
      {
        ASSERT_EQ(sector, (((s / 32) * 5 + static_cast<int64_t>(r)) * 32 + s % 32) * 4 - 100);
      }
      int pool = -1, s2 = -1;
      RegionId r2 = NoRegion;
      ASSERT_EQ(SGAllocSet::diskSector2AllocSubblk(sector, 2, sg, &pool, &r2, &s2), E_OK);
      ASSERT_EQ(pool, 1);
      ASSERT_EQ(r2, r) << "type " << type << " subblock " << s;
      ASSERT_EQ(s2, s) << "type " << type << " region " << r;
      // Every sector of the subblock maps to it.
      ASSERT_EQ(SGAllocSet::diskSector2AllocSubblk(sector + 3, 2, sg, &pool, &r2, &s2), E_OK);
      ASSERT_EQ(s2, s);
    }
  }
}

TEST(AllocMapSetConversion, AddressesThatNameNothingAreRefused)
{
  SetFixture t(2, 1000);
  StripeGroup *sg = t.sg.get();
  int pool = -1, v = -1;
  RegionId r = NoRegion;
  // Disk 2 in a pool without a valid entry: a scattered map of no regions.
  t.disks[1].storagePoolId = 4;
  EXPECT_EQ(SGAllocSet::poolRegions(sg, 2), 0);
  EXPECT_EQ(SGAllocSet::diskBlk2AllocBlk(43, 2, sg, &pool, &r, &v), E_INVAL);
  EXPECT_EQ(SGAllocSet::diskSector2AllocSubblk(640, 2, sg, &pool, &r, &v), E_INVAL);
  // A clustered disk without allocation bits.
  sg->sgDesc.blockMapType = 1;
  t.disks[0].allocBitsPerRegion = 0;
  EXPECT_EQ(SGAllocSet::diskBlk2AllocBlk(43, 1, sg, &pool, &r, &v), E_INVAL);
  t.disks[0].allocBitsPerRegion = 4096;
  t.disks[0].alignSectors = 8;
  struct
  {
    int type;
    int64_t sector;
    int diskNum;
  } bad[] = {
    {2, 640, 1},                // no such map type
    {0, -1, 1},                 // before the disk
    {0, 640, 0},                // disk numbers start at 1
    {0, 640, 3},                // beyond the table
    {1, INT64_MAX, 1},          // the bias would overflow
    {1, 128LL << 37, 1},        // region beyond 32 bits
  };
  for (auto &c : bad)
  {
    sg->sgDesc.blockMapType = c.type;
    EXPECT_EQ(SGAllocSet::diskSector2AllocSubblk(c.sector, c.diskNum, sg, &pool, &r, &v), E_INVAL)
      << c.type << " " << c.sector << " " << c.diskNum;
  }
  EXPECT_EQ(pool, -1) << "nothing is stored on refusal";
  sg->sgDesc.blockMapType = 2;
  EXPECT_DEATH(SGAllocSet::allocBlk2DiskBlk(3, 5, 1, sg), "invalid blockMapType in SGAllocSet::allocBlk2DiskBlk");
}

// ---- Uses of the maps

SGAllocSet *setP = nullptr;
std::atomic<int> granted[3];
SGAllocMap *grantedMap[3];

// Thread k asks for pool 0's map in mode k.
void askInThread(int k)
{
  granted[k] = 0;
  grantedMap[k] = nullptr;
  ASSERT_NE(newThread(TestThreadName, [](void *arg) {
              int k = static_cast<int>(reinterpret_cast<intptr_t>(arg));
              Errno err = E_OK;
              grantedMap[k] = setP->accessAllocMapByIndex(0, static_cast<AccessMapMode>(k), &err);
              granted[k] = err == E_OK ? 1 : -1;
            }, reinterpret_cast<void *>(static_cast<intptr_t>(k))),
            nullptr);
}

PoolAccess access0()
{
  setP->setMutex.acquire();
  PoolAccess a = setP->poolAccess[0];
  setP->setMutex.release();
  return a;
}

int condWaiters()
{
  setP->setMutex.acquire();
  int w = setP->setCond.waitCount;
  setP->setMutex.release();
  return w;
}

TEST(AllocMapSetAccess, PoolsWithoutAMapGiveNone)
{
  SetFixture t(2, 1000);
  SGAllocSet set(t.sg.get());
  // Pool 1's entry names another pool; pool 3 has no entry.
  t.pools[1].poolId = 9;
  EXPECT_EQ(set.openAllocMap(1, nullptr), E_OK);
  EXPECT_EQ(set.openAllocMap(3, nullptr), E_OK);
  EXPECT_EQ(set.openAllocMap(0x10008, nullptr), E_INVAL);
  ASSERT_EQ(set.openAllocMap(0, nullptr), E_OK);
  for (int idx : {-1, 1, 3, 8, 0x10000})
  {
    Errno err = E_OK;
    EXPECT_EQ(set.accessAllocMapByIndex(idx, fShared, &err), nullptr) << idx;
    EXPECT_EQ(err, E_NO_POOL_MAP) << idx;
  }
  EXPECT_EQ(set.maxPoolIndex, 0);
  EXPECT_EQ(set.poolAccess[1].state, -1);
  EXPECT_EQ(set.poolAccess[0].state, PoolValid);
}

TEST(AllocMapSetAccess, AMapThatCannotBeBuiltLeavesItsSlotEmpty)
{
  SetFixture t(2, 1000);
  SGAllocSet set(t.sg.get());
  t.pools[1].nAllocRegions = 0;
  EXPECT_EQ(set.openAllocMap(1, nullptr), E_INVAL);
  EXPECT_EQ(set.poolMapP[1], nullptr);
  EXPECT_EQ(set.poolAccess[1].state, -1);
  EXPECT_EQ(set.poolAccess[1].exclusiveInUse, 0);
  t.pools[1].nAllocRegions = 8;
  ASSERT_EQ(set.openAllocMap(1, nullptr), E_OK);
  EXPECT_EQ(set.maxPoolIndex, 1);
  Errno err = E_OK;
  SGAllocMap *m = set.accessAllocMapByIndex(1, fExclusive, &err);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->poolId, 1);
  set.releaseAllocMap(m);
}

TEST(AllocMapSetAccess, WaitingExclusiveHoldsBackOnlyPlainSharedUses)
{
  SetFixture t;
  SGAllocSet set(t.sg.get());
  setP = &set;
  ASSERT_EQ(set.openAllocMap(0, nullptr), E_OK);
  Errno err = E_OK;
  SGAllocMap *first = set.accessAllocMapByIndex(0, fShared, &err);
  ASSERT_NE(first, nullptr);

  askInThread(fExclusive);
  ASSERT_TRUE(eventually([] { return access0().exclusiveWait == 1 && condWaiters() == 1; }));
  askInThread(fShared);
  ASSERT_TRUE(eventually([] { return access0().sharedWait == 1 && condWaiters() == 2; }));
  // A priority use passes the waiting exclusive request.
  askInThread(fSharedPriority);
  ASSERT_TRUE(eventually([] { return granted[fSharedPriority] != 0; }));
  SGAllocMap *prio = grantedMap[fSharedPriority];
  ASSERT_EQ(prio, first);
  EXPECT_EQ(access0().sharedInUse, 2);
  // A helper continues one of the shared uses.
  set.beginUseOfMap(prio);
  EXPECT_EQ(access0().sharedInUse, 3);
  set.releaseAllocMap(prio);
  set.releaseAllocMap(prio);
  EXPECT_EQ(granted[fExclusive], 0) << "one shared use is left";

  // The last shared use wakes the exclusive request; the plain shared one
  // still waits for it.
  set.releaseAllocMap(first);
  ASSERT_TRUE(eventually([] { return granted[fExclusive] == 1; }));
  EXPECT_EQ(grantedMap[fExclusive], first);
  EXPECT_EQ(granted[fShared], 0);
  PoolAccess a = access0();
  EXPECT_EQ(a.exclusiveInUse, 1);
  EXPECT_EQ(a.sharedInUse, 0);
  EXPECT_EQ(a.sharedWait, 1);

  // A priority request waits for an active exclusive use too.
  askInThread(fSharedPriority);
  ASSERT_TRUE(eventually([] { return access0().sharedWait == 2 && condWaiters() == 2; }));
  set.beginUseOfMap(first);  // nested exclusive use
  EXPECT_EQ(access0().exclusiveInUse, 2);
  set.releaseAllocMap(first);
  EXPECT_EQ(granted[fShared] + granted[fSharedPriority], 0);
  set.releaseAllocMap(first);
  ASSERT_TRUE(eventually([] { return granted[fShared] == 1 && granted[fSharedPriority] == 1; }));
  EXPECT_EQ(access0().sharedInUse, 2);
  set.releaseAllocMap(grantedMap[fShared]);
  set.releaseAllocMap(grantedMap[fSharedPriority]);
  EXPECT_EQ(access0().sharedInUse, 0);
  setP = nullptr;
}

TEST(AllocMapSetAccess, ClosingAMapWaitsForItsUsersAndAdmitsNoNewShared)
{
  SetFixture t;
  SGAllocSet set(t.sg.get());
  setP = &set;
  ASSERT_EQ(set.openAllocMap(0, nullptr), E_OK);
  Errno err = E_OK;
  SGAllocMap *m = set.accessAllocMapByIndex(0, fShared, &err);
  ASSERT_NE(m, nullptr);
  static std::atomic<int> closed;
  closed = 0;
  ASSERT_NE(newThread(TestThreadName, [](void *) {
              setP->setMutex.acquire();
              setP->closeAllocMap(0);
              setP->setMutex.release();
              closed = 1;
            }, nullptr),
            nullptr);
  ASSERT_TRUE(eventually([] { return access0().exclusiveWait == 1 && condWaiters() == 1; }));
  EXPECT_EQ(access0().state, PoolBeingDeleted);
  // The user admitted before goes on; newcomers get none.
  askInThread(fSharedPriority);
  ASSERT_TRUE(eventually([] { return granted[fSharedPriority] != 0; }));
  EXPECT_EQ(granted[fSharedPriority], -1);
  EXPECT_EQ(closed, 0);
  set.releaseAllocMap(m);
  ASSERT_TRUE(eventually([] { return closed == 1; }));
  PoolAccess a = access0();
  EXPECT_EQ(set.poolMapP[0], nullptr);
  EXPECT_EQ(a.state, -1);
  EXPECT_EQ(a.exclusiveInUse + a.sharedInUse, 0);
  EXPECT_EQ(set.accessAllocMapByIndex(0, fExclusive, &err), nullptr);
  EXPECT_EQ(err, E_NO_POOL_MAP);
  // The index can be opened again.
  ASSERT_EQ(set.openAllocMap(0, nullptr), E_OK);
  setP = nullptr;
}

TEST(AllocMapSetAccess, DescriptorChangesOpenAndCloseMapsAwayFromTheManager)
{
  SetFixture t(2, 1000);
  StripeGroupDesc &d = t.sg->sgDesc;
  t.pools[1].poolStatus = PoolBeingAdded;
  d.diskDataVersion = 7;
  SGAllocSet set(t.sg.get());
  EXPECT_EQ(set.poolVersion, 7);
  ASSERT_EQ(set.openAllocMap(0, nullptr), E_OK);
  Errno err = E_OK;
  EXPECT_EQ(set.accessAllocMapByIndex(1, fShared, &err), nullptr);

  NodeAddr (*savedMgr)(StripeGroup *) = sgServices.getMgrAddr;
  for (bool onManager : {true, false})
  {
    sgServices.getMgrAddr = onManager ? [](StripeGroup *sgP) { return sgP->myAddr; }
                                      : [](StripeGroup *) { return NodeAddr(9); };
    t.pools[1].poolStatus = PoolValid;
    d.diskDataVersion++;
    SGAllocMap *m = set.accessAllocMapByIndex(1, fShared, &err);
    EXPECT_EQ(set.poolVersion, d.diskDataVersion) << onManager;
    if (onManager)
    {
      EXPECT_EQ(m, nullptr);
      EXPECT_EQ(err, E_NO_POOL_MAP);
      continue;
    }
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->poolId, 1);
    EXPECT_EQ(set.maxPoolIndex, 1);
    set.releaseAllocMap(m);
    // Pool 1 is being deleted, pool 0 stays.
    t.pools[1].poolStatus = PoolBeingDeleted;
    d.diskDataVersion++;
    m = set.accessAllocMapByIndex(0, fShared, &err);
    ASSERT_NE(m, nullptr);
    set.releaseAllocMap(m);
    EXPECT_EQ(set.poolMapP[1], nullptr);
    EXPECT_EQ(set.poolAccess[1].state, -1);
  }
  sgServices.getMgrAddr = savedMgr;
}

// Away from the manager a pool that stops being valid while its map is in
// use: the access that notices (here the recovery's declaration of pool
// 0, while pool 1's user waits for the manager) goes on at once, pool 1's
// map admits nobody more and goes with its last use; a pool valid again
// meanwhile gets its map back at the next access.
TEST(AllocMapSetAccess, AMapInUseWhenItsPoolGoesIsClosedByItsLastUse)
{
  SetFixture t(2, 1000);
  StripeGroupDesc &d = t.sg->sgDesc;
  SGAllocSet set(t.sg.get());
  setP = &set;
  NodeAddr (*savedMgr)(StripeGroup *) = sgServices.getMgrAddr;
  sgServices.getMgrAddr = [](StripeGroup *) { return NodeAddr(9); };
  ASSERT_EQ(set.openAllocMap(0, nullptr), E_OK);
  ASSERT_EQ(set.openAllocMap(1, nullptr), E_OK);
  Errno err = E_OK;
  SGAllocMap *held = set.accessAllocMapByIndex(1, fShared, &err);
  ASSERT_NE(held, nullptr);

  for (int round = 0; round < 2; round++)
  {
    SCOPED_TRACE(round);
    if (round == 1)
    {
      held = set.accessAllocMapByIndex(1, fShared, &err);
      ASSERT_NE(held, nullptr);
    }
    t.pools[1].poolStatus = PoolBeingDeleted;
    d.diskDataVersion++;
    askInThread(fSharedPriority);
    if (!eventually([] { return granted[fSharedPriority] != 0; }))
    {
      set.releaseAllocMap(held);
      ASSERT_TRUE(eventually([] { return granted[fSharedPriority] != 0; }));
      set.releaseAllocMap(grantedMap[fSharedPriority]);
      FAIL() << "the access waited for pool 1's user";
    }
    ASSERT_EQ(granted[fSharedPriority], 1);
    set.releaseAllocMap(grantedMap[fSharedPriority]);
    EXPECT_EQ(set.poolAccess[1].state, PoolBeingDeleted);
    EXPECT_TRUE(set.poolAccess[1].closeAtRelease);
    EXPECT_EQ(set.accessAllocMapByIndex(1, fSharedPriority, &err), nullptr);
    EXPECT_EQ(err, E_NO_POOL_MAP);
    // The second round: the pool is valid again before the user is done.
    if (round == 1)
    {
      t.pools[1].poolStatus = PoolValid;
      d.diskDataVersion++;
    }
    EXPECT_EQ(set.poolMapP[1], held);
    set.releaseAllocMap(held);
    EXPECT_EQ(set.poolMapP[1], nullptr);
    EXPECT_EQ(set.poolAccess[1].state, -1);
    EXPECT_FALSE(set.poolAccess[1].closeAtRelease);
    SGAllocMap *m = set.accessAllocMapByIndex(1, fShared, &err);
    if (round == 0)
    {
      EXPECT_EQ(m, nullptr);
      t.pools[1].poolStatus = PoolValid;
      d.diskDataVersion++;
      continue;
    }
    ASSERT_NE(m, nullptr) << "a pool valid again gets its map back";
    EXPECT_EQ(m->poolId, 1);
    set.releaseAllocMap(m);
  }
  sgServices.getMgrAddr = savedMgr;
  setP = nullptr;
}

TEST(AllocMapSetAccess, UsageRulesAreAssertions)
{
  SetFixture t;
  ASSERT_EQ(t.sg->sgDesc.nDiskDataItems, 2);
  auto set = std::make_unique<SGAllocSet>(t.sg.get());
  ASSERT_EQ(set->openAllocMap(0, nullptr), E_OK);
  SGAllocMap stranger;
  EXPECT_DEATH(set->releaseAllocMap(&stranger), "poolMapP\\[i\\] == mapP");
  Errno err = E_OK;
  SGAllocMap *m = set->poolMapP[0];
  EXPECT_DEATH(set->releaseAllocMap(m), "sharedInUse > 0");
  EXPECT_DEATH(set->beginUseOfMap(m), "sharedInUse > 0");
  ASSERT_EQ(set->accessAllocMapByIndex(0, fShared, &err), m);
  EXPECT_DEATH(set.reset(), "alloc map in use at SGAllocSet destruction");
  EXPECT_DEATH((void)set->openAllocMap(0, nullptr), "poolMapP\\[i\\] == nullptr");
  set->releaseAllocMap(m);
}

}  // namespace
