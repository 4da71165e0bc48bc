// The fixture of the prefetch tests on open instances: files bound in the
// open-file cache, in blocks of B, with real instances made as an open
// makes them, the module's record of each instance answered by the fake
// transport, and every instance ended as a close ends it.
#ifndef QX_FS_FETCH_VFS_TESTS_OPENINSTANCEFIXTURE_H
#define QX_FS_FETCH_VFS_TESTS_OPENINSTANCEFIXTURE_H

#include <functional>
#include <vector>

#include "qx/fs/OpenInstance.h"
#include "qx/fs/tests/openFileBindFixture.h"

namespace {

const int32_t B = 262144;

class OpenInstanceBind : public OpenFileBind
{
 public:
  void SetUp() override
  {
    OpenFileBind::SetUp();
    // An instance's record in the module: a word of its own for each.
    earlier = fakeTransport.handler;
    fakeTransport.handler = [this](const FakeCall &c) -> int {
      if (c.cmd != 72)
        return earlier ? earlier(c) : 0;
      auto *oiP = reinterpret_cast<OpenInstance *>(static_cast<uintptr_t>(c.arg));
      oiP->vinfoP = 0xE0000000u + 64u * static_cast<uint32_t>(++records);
      return 0;
    };
    shSeg()->writebehindThreshhold = 524288;
    shSeg()->seqDiscardThreshhold = 1048576;
  }

  // An instance of a new file of fileSize bytes in blocks of B.
  OpenInstance *instance(int ino, int64_t fileSize)
  {
    OpenFile *ofP = bind(ino);
    ofP->metadata.dataBytesPerFileBlock = B;
    ofP->metadata.inode.fileSize = fileSize;
    OpenInstance *oiP = nullptr;
    EXPECT_EQ(NewOpenInstance(&oiP, ofP, 0), E_OK);
    made.push_back(oiP);
    return oiP;
  }
  // Every instance made deleted (after `before`, what the test's state of
  // it needs undone) and its file out of the cache, the free instances
  // freed and the transport's handler given back.  Mutex free, each
  // instance already off the prefetch lists.
  void endInstances(const std::function<void(OpenInstance *)> &before = nullptr)
  {
    for (OpenInstance *oiP : made)
    {
      OpenFile *ofP = oiP->ofP.get();
      if (before)
        before(oiP);
      oiP->deleteOpenInstance();
      ofP->firstBufferP = nullptr;
      unbind(ofP, false);
    }
    GlobalFS *gP = g();
    while (OpenInstance *oiP = gP->freeOpenInstP.get())
    {
      gP->freeOpenInstP = oiP->nextoiP.get();
      delete oiP;
    }
    fakeTransport.handler = earlier;
  }
  void lock() { ASSERT_EQ(g()->prefetchListMutex.kAcquire(), E_OK); }
  void unlock() { g()->prefetchListMutex.release(); }

  std::function<int(const FakeCall &)> earlier;
  int records = 0;
  std::vector<OpenInstance *> made;
};

}  // namespace

#endif
