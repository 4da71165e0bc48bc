#include "qx/fs/tests/bufTestSupport.h"

#include <new>

#include "qx/lockmgr/ShHash/RevokeTab.h"
#include "qx/log/UpdateLogger.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/SharedSegment.h"

namespace {
alignas(StripeGroup) char sgSpace[sizeof(StripeGroup)];
bool sgBuilt = false;
}  // namespace
StripeGroup &BufferCacheTest::sg = *reinterpret_cast<StripeGroup *>(sgSpace);

void bufTestSegmentUp(FakeSegment &fs)
{
  fs.create();
  static bool once = false;
  if (!once)
  {
    once = true;
    UpdateLogger::classInit();
  }
  ASSERT_EQ(RevokeTab::Initialize(), E_OK);
  shSeg()->maxblocksize = 1048576;
  shSeg()->acceptingNewSessions = 1;
}

void BufferCacheTest::SetUp()
{
  savedPagePool = PagePoolSize;
  bufTestSegmentUp(fs);
  // The test's node is alone: its table of files carries no tokens, as
  // on a node of one.
  const int keptMultiNode = multiNode;
  multiNode = 0;
  gblFSP = new GlobalFS();
  multiNode = keptMultiNode;
  BufferDesc::classInit();
  Errno err = E_OK;
  new (&sg) StripeGroup("fs1", nullptr, &err);
  sgBuilt = true;
  ASSERT_EQ(err, E_OK);
  sg.useCount = 1;

  void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(OpenFile), mdShort, muGeneral, nullptr, "test file");
  memset(p, 0, sizeof(OpenFile));
  fileP = static_cast<OpenFile *>(p);
  fileP->key = ObjKey{{1, 2, 100, 0}};
  fileP->fsP = &fileSystem;
  p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(OpenInstance), mdShort, muGeneral, nullptr, "test inst");
  memset(p, 0, sizeof(OpenInstance));
  instP = static_cast<OpenInstance *>(p);
  // ofP stays 0: the instance's file is a kernel-form word, which this
  // segment without a window cannot store.
}

void BufferCacheTest::TearDown()
{
  if (sgBuilt)
  {
    sg.~StripeGroup();
    sgBuilt = false;
  }
  GlobalFS *gP = gblFS();
  gblFSP = nullptr;
  delete gP;
  PagePoolSize = savedPagePool;
  fs.destroy();
}

BufferDesc *BufferCacheTest::bound(int64_t n)
{
  CacheObj *cP = nullptr;
  EXPECT_EQ(table()->lookupAndHold(&cP, bufferDescKey(fileP->key, 1, n), &sg, LO_CREAT), E_OK);
  BufferDesc *bdP = static_cast<BufferDesc *>(cP);
  // Bound as the open file binds it: the cached flag with its own hold,
  // the file and block, the object valid.
  if (!bdP->cached)
  {
    bdP->cached = 1;
    bdP->cacheObjHoldM();
    bdP->ofP = fileP;
    bdP->bufferdataBlockNum = n;
    bdP->bufLk.obj_status = LkObj::valid;
    bdP->nextBgOnOpenFileP = fileP->firstBufferP.get();
    if (!fileP->firstBufferP.isNull())
      fileP->firstBufferP->prevBgOnOpenFileP = bdP;
    fileP->firstBufferP = bdP;
    __atomic_add_fetch(&g()->nCachedBufferDescs, 1, __ATOMIC_SEQ_CST);
  }
  bdP->mutex.release();
  return bdP;
}

void BufferCacheTest::release(BufferDesc *bdP)
{
  bdP->mutex.acquire();
  bdP->cacheObjReleM();
}
