// A file system that the create command makes in this process on file
// disks, as the dispatcher runs it: the stripe group the dispatcher makes
// for a new name with the command's use held, and its end as the last use
// ends it.  Call the set-up through ASSERT_NO_FATAL_FAILURE.
#ifndef QX_FS_TESTS_CREATEDFSFIXTURE_H
#define QX_FS_TESTS_CREATEDFSFIXTURE_H

#include <gtest/gtest.h>

#include "qx/disk/tests/diskTestSupport.h"
#include "qx/fs/FSOpen.h"
#include "qx/fs/tests/formatTestSetup.h"
#include "qx/log/LogFile.h"
#include "qx/pagemgr/MountList.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGServices.h"

// What a create needs of the daemon's start, once per test.
inline void startCreateEnvironment()
{
  diskTestEnvironment();
  ASSERT_NO_FATAL_FAILURE(startFormatLayerForTests(true));
  if (PagePoolP->mountList() == nullptr)
    PagePoolP->setMountList(new MountList(nullptr));
  resetSGServices();
}

// "fs1" as node 3 makes it for a command, the command's use held.
inline void newCommandStripeGroup(StripeGroup **sgPP)
{
  Errno err = E_OK;
  *sgPP = new StripeGroup("fs1", nullptr, &err);
  ASSERT_EQ(err, E_OK);
  (*sgPP)->myAddr = NodeAddr(3);
  SGTableMutex().acquire();
  (*sgPP)->useCount = 1;
  SGTableMutex().release();
}

// What a create left open, closed as the last use closes it.
inline void closeCreatedFS(StripeGroup *sg)
{
  if (sg->fsP.isNull())
    return;
  SGTableMutex().acquire();
  const int uses = sg->useCount;
  sg->useCount = 0;
  EXPECT_EQ(PVXCloseFSFinish(sg), E_OK);
  sg->useCount = uses;
  SGTableMutex().release();
  EXPECT_EQ(PVXCloseLog(sg, E_OK), E_OK);
}

// The file system closed, its disks closed, the object gone.
inline void dropCommandStripeGroup(StripeGroup **sgPP)
{
  StripeGroup *sg = *sgPP;
  if (sg == nullptr)
    return;
  closeCreatedFS(sg);
  for (int i = 0; i < MAX_DISKS_PER_SG; i++)
    if (Disk *d = sg->getDisk(i))
      (void)d->devClose(0, E_OK);
  sg->waitExceptionsIdle();
  delete sg;
  *sgPP = nullptr;
}

#endif
