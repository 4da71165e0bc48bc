// What a test that formats a file system on file-backed disks starts once
// per process: the metadata files, the inode map and allocation classes
// with their object tables, and the file layer's global state as far as a
// file system object counts its open files in it and the pools' maps cache
// their regions in its table.  Call through ASSERT_NO_FATAL_FAILURE.
#ifndef QX_FS_TESTS_FORMATTESTSETUP_H
#define QX_FS_TESTS_FORMATTESTSETUP_H

#include <gtest/gtest.h>
#include <string.h>

#include "qx/fs/GlobalFS.h"
#include "qx/fs/alloc/AllocRegion.h"
#include "qx/fs/alloc/AllocSegment.h"
#include "qx/fs/alloci/InodeAllocHashTab.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/fs/metadata/tests/llFileTestSupport.h"
#include "qx/log/tests/logTestSupport.h"
#include "qx/disk/diskdescr.h"
#include "qx/tasking/SharedSegment.h"

inline void startFormatLayerForTests(bool withDescBuffers)
{
  registerTestTypes();
  ASSERT_EQ(startMetadataFilesForTests(), E_OK);
  static bool once = false;
  if (!once)
  {
    once = true;
    SGInodeMap::classInit();
    AllocSegmentClassInit();
    ASSERT_EQ(AllocRegionHashTab::registerObjType(), E_OK);
    // The inode map holds its segments in the table of object class 5.
    ASSERT_EQ(InodeAllocHashTab::registerObjType(), E_OK);
    ASSERT_NE(InodeAllocHashTab::create(), nullptr);
  }
  static bool descBuffers = false;
  if (withDescBuffers && !descBuffers)
  {
    descBuffers = true;
    // The descriptor I/O buffers of the daemon's start-up.
    ASSERT_EQ(StripeGroupDesc::init(), E_OK);
  }
  indBlockDesc::cacheLimit = 512;
  shSeg()->maxblocksize = 0x100000;
  if (gblFS() == nullptr)
  {
    void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(GlobalFS), mdPermanent, muGeneral, nullptr, "test gfs");
    ASSERT_NE(p, nullptr);
    memset(p, 0, sizeof(GlobalFS));
    gblFSP = static_cast<GlobalFS *>(p);
    gblFSP->AllocRegionHTP = AllocRegionHashTab::create();
    ASSERT_FALSE(gblFSP->AllocRegionHTP.isNull());
  }
}

#endif
