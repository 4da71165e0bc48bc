// The file layer's global state for tests on a segment that start-up did
// not build: the global object in the segment with its "Prefetch list"
// mutex and the buffer descriptors' class, and the buffer table that open
// files find and attach blocks in.  Call through ASSERT_NO_FATAL_FAILURE.
#ifndef QX_FS_TESTS_GLOBALFSTESTSETUP_H
#define QX_FS_TESTS_GLOBALFSTESTSETUP_H

#include <gtest/gtest.h>
#include <string.h>

#include <new>

#include "qx/fs/BufferDesc.h"
#include "qx/fs/GlobalFS.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/tasking/SharedSegment.h"

// The global object, made once per process.
inline void makeGlobalFSForTests()
{
  if (gblFS() != nullptr)
    return;
  void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(GlobalFS), mdPermanent, muGeneral, nullptr, "test gfs");
  ASSERT_NE(p, nullptr);
  memset(p, 0, sizeof(GlobalFS));
  auto *g = static_cast<GlobalFS *>(p);
  new (&g->prefetchListMutex) ThMutex(44);  // "Prefetch list"
  new (&g->prefetchWorkerCond) ThCond(&g->prefetchListMutex, 14);  // "Prefetch worker"
  gblFSP = g;
  BufferDesc::classInit();
}

// The buffer table of 64 MiB, made once per process.
inline void makeBufferTableForTests()
{
  ASSERT_NO_FATAL_FAILURE(makeGlobalFSForTests());
  if (!gblFS()->BufferHTP.isNull())
    return;
  alignas(BufferDesc) static char space[sizeof(BufferDesc)];
  int off = static_cast<int>(reinterpret_cast<char *>(&reinterpret_cast<BufferDesc *>(space)->bufLk) - space);
  ASSERT_EQ(SharedHashTab::registerObjType(objClassData, objTypeData, off, 0), E_OK);
  gblFS()->BufferHTP = new BufferHashTab(int64_t{64} << 20);
}

#endif
