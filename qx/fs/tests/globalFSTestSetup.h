// The file layer's global state for tests on a segment that start-up did
// not build: the global object in the segment with its "Prefetch list"
// mutex and the buffer descriptors' class, and the buffer table that open
// files find and attach blocks in.  Call through ASSERT_NO_FATAL_FAILURE.
// A test's files give their buffers back to the table before they go.
#ifndef QX_FS_TESTS_GLOBALFSTESTSETUP_H
#define QX_FS_TESTS_GLOBALFSTESTSETUP_H

#include <gtest/gtest.h>
#include <string.h>

#include <new>

#include "qx/fs/BufferDesc.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenFile.h"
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

// The file's buffers taken off its list, their contents and dirty marks
// thrown away, and given back to the buffer table: no buffer of the table
// names the file once it is gone.
inline void dropCachedBuffersForTests(OpenFile *fileP)
{
  for (;;)
  {
    fileP->mutex.acquire();
    BufferDesc *b = fileP->firstBufferP.get();
    if (b == nullptr)
    {
      fileP->mutex.release();
      return;
    }
    BufferDesc *nextP = b->nextBgOnOpenFileP.get();
    fileP->firstBufferP = nextP;
    if (nextP != nullptr)
      nextP->prevBgOnOpenFileP = nullptr;
    fileP->bufferListChangeCount++;
    fileP->mutex.release();
    b->mutex.acquire();
    (void)b->takeDataDirty();
    b->addrDirty = 0;
    b->discardBuffer();
    b->dataUpdate.cleanup(1);
    b->cached = 0;
    b->ofP = nullptr;
    b->addrValid = 0;
    __atomic_sub_fetch(&gblFS()->nCachedBufferDescs, 1, __ATOMIC_SEQ_CST);
    b->cacheObjReleM();
  }
}

#endif
