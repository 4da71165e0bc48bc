// A region table of class 7 for one pool map, on daemon threads over a
// segment in plain memory with the lock manager's test tables.
#ifndef QX_FS_ALLOC_TESTS_REGIONTABLEFIXTURE_H
#define QX_FS_ALLOC_TESTS_REGIONTABLEFIXTURE_H

#include <gtest/gtest.h>

#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/SGAllocMap.h"
#include "qx/lockmgr/tests/lockMgrTestSupport.h"

class RegionTableTest : public LockMgrTest
{
 protected:
  AllocRegionHashTab *htP = nullptr;
  SGAllocMap map;

  void SetUp() override
  {
    LockMgrTest::SetUp();
    static bool registered = false;
    if (!registered)
    {
      registered = true;
      ASSERT_EQ(AllocRegionHashTab::registerObjType(), E_OK);
    }
    htP = AllocRegionHashTab::create();
    ASSERT_NE(htP, nullptr);
    map.sgP = &sg;
    map.nSegments = 1;
  }
  void TearDown() override
  {
    AllocRegionHashTab::destroy(htP);
    LockMgrTest::TearDown();
  }
};

#endif
