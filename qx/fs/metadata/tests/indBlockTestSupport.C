// Shared set-up of the file metadata tests (indBlockTestSupport.h).
#include "qx/fs/metadata/tests/indBlockTestSupport.h"

#include <gtest/gtest.h>

#include "qx/fs/OpenInstance.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/tasking/SharedSegment.h"

void freshIndBlockTable()
{
  static bool registered = false;
  if (!registered)
  {
    registered = true;
    alignas(indBlockDesc) static char space[sizeof(indBlockDesc)];
    auto *t = reinterpret_cast<indBlockDesc *>(space);
    int off = static_cast<int>(reinterpret_cast<char *>(&t->lk) - space);
    ASSERT_EQ(SharedHashTab::registerObjType(objClassIndBlock, objTypeIndBlock, off, 0), E_OK);
    indBlockDesc::classInit();
  }
  void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(IndBlockHashTab), mdPermanent, muGeneral, nullptr,
                                                "test ind table");
  ASSERT_NE(p, nullptr);
  IndBlockHashTabP = new (p) IndBlockHashTab(64);
  indBlockDesc::cachedCount = 0;
  indBlockDesc::pseudoCount = 0;
  indBlockDesc::cacheLimit = 512;
}

OpenFile *newTestOpenFile(StripeGroup *sgP, uint32_t inodeNum, uint32_t snapId)
{
  void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(OpenFile), mdPermanent, muGeneral, nullptr, "test file");
  EXPECT_NE(p, nullptr);
  auto *fP = new (p) OpenFile(47);  // "InodeCacheObj"
  fP->key = ObjKey{{0x11111111u, 0x22222222u, inodeNum, snapId}};
  fP->sgP = sgP;
  fP->holdCount = 1;
  fP->metadata.init(false, 7);
  return fP;
}
