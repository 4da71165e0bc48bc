// What the buffer cache's tests share: a segment in plain memory
// (FakeSegment) with the file-system layer's global state built in it as
// start-up builds it, a stripe group, and descriptors bound to blocks of a
// file skeleton as the open-file cache will bind them.
#ifndef QX_FS_TESTS_BUFTESTSUPPORT_H
#define QX_FS_TESTS_BUFTESTSUPPORT_H

#include <gtest/gtest.h>

#include "qx/fs/BufferDesc.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/OpenFile.h"
#include "qx/pagemgr/tests/FakeSegment.h"
#include "qx/stripe/StripeGroup.h"

class BufferCacheTest : public ::testing::Test
{
 public:
  void SetUp() override;
  void TearDown() override;

  // A cached descriptor of block n of the test file, held once by the
  // caller, counted in nCachedBufferDescs.
  BufferDesc *bound(int64_t n);
  // Drops the caller's hold.
  void release(BufferDesc *bdP);

  GlobalFS *g() const { return gblFS(); }
  BufferHashTab *table() const { return g()->BufferHTP.get(); }

  FakeSegment fs;
  static StripeGroup &sg;
  OpenFile *fileP = nullptr;
  OpenInstance *instP = nullptr;
  FileSystem fileSystem;
  int64_t savedPagePool = 0;
};

// The segment and global state alone, for tests that build their own.
void bufTestSegmentUp(FakeSegment &fs);

#endif
