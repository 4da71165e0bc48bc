// The allocation manager's tests share one stripe group: its pools and
// disks, the manager's test clock and the file system manager's address.
#ifndef QX_FS_ALLOC_TESTS_ALLOCMGRFIXTURE_H
#define QX_FS_ALLOC_TESTS_ALLOCMGRFIXTURE_H

#include <gtest/gtest.h>

#include <memory>

#include "qx/fs/alloc/AllocManager.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGServices.h"

namespace {

AMRealTime testNow = 0;
AMRealTime testClock()
{
  return testNow;
}

NodeAddr testMgr;
NodeAddr testMgrAddr(StripeGroup *)
{
  return testMgr;
}

// A stripe group of format 1000 on node 3 whose pools 0 and 1 are valid
// (10 and 6 regions) and pool 2 is being added (4 regions), two disks in
// pool 0 (groups 1 and 2, data and metadata) and one in pool 1 (group 4,
// data only).  This node is the file system manager unless told.
class MgrFixture
{
 public:
  std::unique_ptr<StripeGroup> sg;
  SGPoolData pools[8] = {};
  SGDiskData disks[3] = {};
  NodeAddr (*savedMgr)(StripeGroup *);

  explicit MgrFixture(int fmtVersion = 1000)
  {
    Errno err = E_OK;
    sg.reset(new StripeGroup("fs1", nullptr, &err));
    EXPECT_EQ(err, E_OK);
    sg->panicked = 0;
    sg->myAddr = NodeAddr(3);
    StripeGroupDesc &d = sg->sgDesc;
    d.curFmtVersion = fmtVersion;
    d.nAllocRegions = 10;
    d.sumFileInode = -1;  // no summary file yet
    int32_t status[8] = {PoolValid, PoolValid, PoolBeingAdded, 0, 0, 0, 0, 0};
    int32_t nRegions[8] = {10, 6, 4, 0, 0, 0, 0, 0};
    for (int p = 0; p < 8; p++)
    {
      pools[p].poolId = status[p] != 0 ? p : -1;
      pools[p].nAllocRegions = nRegions[p];
      pools[p].poolStatus = status[p];
      pools[p].allocSumInode = -1;
    }
    d.poolDataP = pools;
    d.maxSGPoolItems = 8;
    int fg[3] = {1, 2, 4}, pool[3] = {0, 0, 1}, meta[3] = {1, 1, 0};
    for (int i = 0; i < 3; i++)
    {
      disks[i].status = InUse;
      disks[i].holdsData = 1;
      disks[i].holdsMetadata = static_cast<int16_t>(meta[i]);
      disks[i].fgIndex = fg[i];
      disks[i].storagePoolId = pool[i];
      d.diskDataPP[i] = &disks[i];
    }
    d.nDiskDataItems = 3;
    savedMgr = sgServices.getMgrAddr;
    testMgr = sg->myAddr;
    sgServices.getMgrAddr = testMgrAddr;
    testNow = 100000;
    allocMgrClockP = testClock;
  }
  ~MgrFixture()
  {
    if (sg->allocManagerP.get() != nullptr)
    {
      EXPECT_EQ(stopAllocManager(sg.get()), E_OK);
      EXPECT_EQ(sg->allocManagerP.get(), nullptr);
    }
    allocMgrClockP = nullptr;
    sgServices.getMgrAddr = savedMgr;
    StripeGroupDesc &d = sg->sgDesc;
    for (int i = 0; i < 3; i++)
      d.diskDataPP[i] = nullptr;
    d.nDiskDataItems = 0;
    d.poolDataP = nullptr;
    d.maxSGPoolItems = 0;
  }

  AllocManager *start()
  {
    EXPECT_EQ(startAllocManager(sg.get()), E_OK);
    return sg->allocManagerP.get();
  }
  void lock() { sg->allocMgrMutex.acquire(); }
  void unlock() { sg->allocMgrMutex.release(); }
  void setState(RecoveryState s)
  {
    lock();
    sg->allocManagerP.get()->setRecoveryState(s);
    unlock();
  }
};

}  // namespace

#endif
