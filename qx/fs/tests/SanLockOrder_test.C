// A cleanup pass of the SAN controller racing a metanode's grant on
// files in the open-file cache: the two lock orders on a file's metanode
// state and the controller's configuration lock.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "qx/fs/tests/sanOpenFilesFixture.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/tests/daemonTestSupport.h"
#include "tests/support/Eventually.h"

namespace {

// The grant's lock order (a file's state lock, then the configuration
// lock) against the cleanup's (the configuration lock, then the state lock
// of a file whose metanode instance it removes): a grant that holds its
// state lock does not stop a cleanup pass, and a grant waiting for the
// configuration lock under its state lock does not stop one either,
// because the cleanup takes only the state locks of files it may clear,
// never the pinned one of a file in a command.  The grant's state is kept
// through both passes and gets its instance once the pass is done.
class SanLockOrderTest : public SanOpenFiles
{
 public:
  void SetUp() override
  {
    SanOpenFiles::SetUp();
    ofP = file(4712);
    gate = this;
    sanLockOrderGateP = [](int where, OpenFile *fP) {
      if (where == 1 && fP != gate->grantFile())
        return;
      std::atomic<int> &go = where == 1 ? gate->grantGo : gate->cleanupGo;
      (where == 1 ? gate->grantAtGate : gate->cleanupAtGate) = 1;
      for (int i = 0; i < 60000 && go == 0; i++)
        usleep(1000);
    };
  }
  void TearDown() override
  {
    sanLockOrderGateP = nullptr;
    SanOpenFiles::TearDown();
  }
  // A file whose metanode state holds a grant whose lease ran out.
  OpenFile *expiredHolder(int ino, bool pinned) { return holder(ino, HiResTime::now() - HiResTime(1, 0), pinned); }
  // One cleanup pass on a thread of its own; `done` once it has ended.
  Thread *cleanupPass()
  {
    cleanupDone = 0;
    return newThread(
        TestThreadName,
        [](void *p) {
          auto *t = static_cast<SanLockOrderTest *>(p);
          t->sg.sanSGDataMutex.acquire();
          int released = 0;
          t->sg.sanMdcConfigP.get()->sanCleanupExpired(&released);
          if (released == 0)
            t->sg.sanSGDataMutex.release();
          t->cleanupDone = 1;
        },
        this);
  }
  OpenFile *grantFile() const { return ofP; }

  OpenFile *ofP = nullptr;

  static SanLockOrderTest *gate;
  std::atomic<int> grantAtGate{0}, grantGo{0}, cleanupAtGate{0}, cleanupGo{0}, cleanupDone{0};
  std::atomic<int> grantDone{0};
  Errno grantErr = E_INVAL;
};
SanLockOrderTest *SanLockOrderTest::gate = nullptr;

TEST_F(SanLockOrderTest, ACleanupPassRacingAGrantNeitherWaitsForeverNorClearsTheGrantsState)
{
  OpenFile *lapsed = expiredHolder(4713, false);
  OpenFile *busy = expiredHolder(4714, true);
  ASSERT_EQ(metanodeInstances(), 2);
  // The grant: a metanode command on the file, its first hold recorded.
  FluxarMNodeState *sP = nullptr;
  bool created = false;
  ASSERT_EQ(sanMNBeginCommand(ofP, SAN_FS_GETLOCKEDMAP, &sP, &created), E_OK);
  Thread *grantP = newThread(
      TestThreadName,
      [](void *p) {
        auto *t = static_cast<SanLockOrderTest *>(p);
        t->grantErr = sanUpdateMnodeState(t->grantFile(), HiResTime::now() + HiResTime(7200, 0), 1);
        t->grantDone = 1;
      },
      this);
  ASSERT_NE(grantP, nullptr);
  ASSERT_TRUE(eventually([&] { return grantAtGate == 1; }));
  // A whole pass while the grant holds its state lock: the lapsed file's
  // state goes with its instance, the busy one's stays.
  cleanupGo = 1;
  ASSERT_NE(cleanupPass(), nullptr);
  ASSERT_TRUE(eventually([&] { return cleanupDone == 1; })) << "the cleanup waits for the grant's file";
  EXPECT_EQ(stateOf(lapsed), nullptr);
  EXPECT_NE(stateOf(busy), nullptr);
  EXPECT_EQ(metanodeInstances(), 1);
  EXPECT_EQ(grantDone, 0);
  // A pass that holds the configuration lock while the grant, under its
  // state lock, waits for it, and a lapsed file's state to clear meanwhile.
  OpenFile *lapsed2 = expiredHolder(4715, false);
  cleanupGo = 0;
  cleanupAtGate = 0;
  Thread *passP = cleanupPass();
  ASSERT_NE(passP, nullptr);
  ASSERT_TRUE(eventually([&] { return cleanupAtGate == 1; }));
  grantGo = 1;
  ASSERT_TRUE(eventually([&] {
    return grantP->reason != nullptr && strcmp(grantP->reason, "Waiting for access to Fluxar MDC configuration") == 0;
  })) << (grantP->reason != nullptr ? grantP->reason : "(running)");
  cleanupGo = 1;
  ASSERT_TRUE(eventually([&] { return cleanupDone == 1 && grantDone == 1; }))
      << "cleanup done " << cleanupDone << ", grant done " << grantDone;
  EXPECT_EQ(grantErr, E_OK);
  EXPECT_EQ(stateOf(lapsed2), nullptr);
  EXPECT_NE(stateOf(busy), nullptr);
  // The grant's state, kept, now holds its instance, its holder and its
  // open; a pass after it leaves it, the file being in a command.
  ASSERT_EQ(stateOf(ofP), sP);
  EXPECT_EQ(sP->sanMNState, sanInActiveMap);
  EXPECT_EQ(sP->nMDC, 1);
  ASSERT_NE(sP->sanMNInstP, nullptr);
  EXPECT_EQ(sP->sanMNInstP->ofP, ofP);
  EXPECT_NE(sP->sanMNOpenInstP, nullptr);
  EXPECT_EQ(metanodeInstances(), 2);
  ASSERT_NE(cleanupPass(), nullptr);
  ASSERT_TRUE(eventually([&] { return cleanupDone == 1; }));
  EXPECT_EQ(stateOf(ofP), sP);
  EXPECT_EQ(metanodeInstances(), 2);
  sanMNEndCommand(ofP, sP, false);
}

}  // namespace
