// The fixture of the open-file cache's daemon tests: the buffer cache's
// segment and global state, a mounted stripe group of one node with the
// real lock manager and the token client in process, and files bound
// through operations as the open path binds them.
#ifndef QX_FS_TESTS_OPENFILEBINDFIXTURE_H
#define QX_FS_TESTS_OPENFILEBINDFIXTURE_H

#include <gtest/gtest.h>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/tests/bufTestSupport.h"
#include "qx/kernext/kx.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "qx/tm/ClientToken.h"

namespace {

class OpenFileBind : public BufferCacheTest
{
 public:
  void SetUp() override
  {
    BufferCacheTest::SetUp();
    // The token client in process, as the daemon registers it.
    ClientToken::registerLockManagerCalls();
    sg.formatted = 1;
    sg.sgOpen = 1;
    sg.fsP = &fileSystem;
    fileSystem.sgP = &sg;
    sg.localSGId = 1;
    sg.sgUid.word[0] = 0x11;
    sg.sgUid.word[1] = 0x22;
    sg.dmapiEnabled = 0;
    sg.quotaInodeNums[0] = sg.quotaInodeNums[1] = sg.quotaInodeNums[2] = -1;
    ccP = new ClusterConfiguration(0, 100);
    ccP->ccUseCount = 1;
    sg.homeClusterP = ccP;
    setThreadOpContext(unknownOp);
    // One node: a file leaving the cache goes to the stat cache without
    // tokens to keep.
    savedMultiNode = multiNode;
    multiNode = 0;
  }
  void TearDown() override
  {
    multiNode = savedMultiNode;
    setThreadOpContext(unknownOp);
    fileSystem.sgP = nullptr;
    sg.homeClusterP = nullptr;
    BufferCacheTest::TearDown();
    delete ccP;
  }

  SharedHashTab *files() const { return g()->OpenFileHTP.get(); }
  static FileUID uid(int ino, int snap = 0)
  {
    FileUID u;
    u.inodeNum = ino;
    u.gen = Be32(7);
    u.snapId = snap;
    u.filesetId = 0;
    return u;
  }
  ObjKey keyOf(int ino, int snap = 0) const
  {
    return ObjKey{{sg.sgUid.word[0], sg.sgUid.word[1], static_cast<uint32_t>(ino), static_cast<uint32_t>(snap)}};
  }
  // A file bound through an operation and left with no lock.
  OpenFile *bind(int ino)
  {
    FSOperation op;
    EXPECT_EQ(op.CheckSGUse(&sg), E_OK);
    OpenFile *ofP = nullptr;
    uint32_t isNew = 9;
    EXPECT_EQ(op.createLockedFile(&sg, uid(ino), 0, lm_ro, &ofP, &isNew, 0), E_OK);
    EXPECT_EQ(isNew, 1u);
    // The first locker of an inode not yet read holds it lx; reading it
    // makes the lock object valid.
    EXPECT_EQ(op.lockmode, lm_lx);
    ofP->mutex.acquire();
    ofP->inodeLk.obj_status = LkObj::valid;
    ofP->mutex.release();
    op.relAllLocks();
    return ofP;
  }
  // What the cleaning of a file leaving the cache does to it: off the file
  // system's list, uncounted, not cached, its binding hold given back
  // (compacted into the stat cache when asked).
  void unbind(OpenFile *ofP, bool compact)
  {
    fileSystem.fsMutex.acquire();
    ofP->mutex.acquire();
    fileSystem.unlinkOpenFile(ofP);
    DecrementCacheUse(ofP);
    ofP->cached = 0;
    if (compact)
      ofP->cacheObjFlags |= CO_COMPACT_ON_RELEASE;
    ofP->mutex.release();
    fileSystem.fsMutex.release();
    ofP->mutex.acquire();
    ofP->cacheObjReleM();
  }
  // Whether the file's inode can be locked xw at once (nothing else holds
  // it); the lock is given back.
  bool inodeFree(int ino)
  {
    OpenFile *ofP = nullptr;
    int got = lm_nl;
    Errno err = LockFile(&ofP, &sg, uid(ino), 0, lm_xw, &got, nullptr, LK_NOWAIT);
    if (err != E_OK)
      return false;
    ofP->inodeLk.unlock_pelix(ofP, got);
    return true;
  }
  ClusterConfiguration *ccP = nullptr;
  int32_t savedMultiNode = 0;
};

}  // namespace

#endif
