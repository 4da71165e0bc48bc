// The dirty, done and write-behind lists.
#include <functional>

#include "qx/fs/tests/bufTestSupport.h"

namespace {

class BufferLists : public BufferCacheTest
{
 public:
  void lockLists() { g()->prefetchListMutex.acquire(); }
  void unlockLists() { g()->prefetchListMutex.release(); }
};

struct ListCase
{
  const char *what;
  // Runs the case; a death case ends in the assertion named.
  std::function<void(BufferLists &t, BufferDesc *a, BufferDesc *b)> run;
  const char *death;
};

}  // namespace

TEST_F(BufferLists, EdgeCases)
{
  const ListCase cases[] = {
    {"cleaning a buffer that is not dirty changes nothing", [](BufferLists &t, BufferDesc *a, BufferDesc *) {
       int changes = t.g()->bufferDirtyListChangeCount;
       EXPECT_EQ(a->becomesClean(), E_OK);
       EXPECT_EQ(t.g()->bufferDirtyListChangeCount, changes);
       EXPECT_TRUE(t.g()->dirtyListHeadP.isNull());
     },
     nullptr},
    {"dirtying a dirty buffer", [](BufferLists &, BufferDesc *a, BufferDesc *) {
       EXPECT_EQ(a->becomesDirty(), E_OK);
       (void)a->becomesDirty();
     },
     "!isOnDirtyList"},
    {"a buffer counts in the slot of the sync number it was dirtied under",
     [](BufferLists &t, BufferDesc *a, BufferDesc *b) {
       t.g()->syncNum = 6;
       EXPECT_EQ(a->becomesDirty(), E_OK);
       t.g()->syncNum = 7;
       EXPECT_EQ(b->becomesDirty(), E_OK);
       EXPECT_EQ(t.g()->numBufsOnDirtyList[0], 1);
       EXPECT_EQ(t.g()->numBufsOnDirtyList[1], 1);
       EXPECT_EQ(a->becomesClean(), E_OK);
       EXPECT_EQ(t.g()->numBufsOnDirtyList[0], 0);
       EXPECT_EQ(t.g()->numBufsOnDirtyList[1], 1);
       EXPECT_EQ(t.g()->dirtyListHeadP.get(), b);
       EXPECT_EQ(t.g()->bufferDirtyListChangeCount, 3);
       EXPECT_EQ(b->becomesClean(), E_OK);
     },
     nullptr},
    {"removing the only member of each list leaves it empty", [](BufferLists &t, BufferDesc *a, BufferDesc *b) {
       EXPECT_EQ(a->becomesDirty(), E_OK);
       EXPECT_EQ(a->becomesClean(), E_OK);
       EXPECT_TRUE(t.g()->dirtyListHeadP.isNull() && t.g()->dirtyListTailP.isNull());
       t.lockLists();
       a->moveToDoneM();
       EXPECT_EQ(t.g()->doneListHeadP.get(), a);
       a->removeFromDoneOrWritebehindM();
       EXPECT_TRUE(t.g()->doneListHeadP.isNull() && t.g()->doneListTailP.isNull());
       b->moveToWritebehindM(0);
       EXPECT_EQ(b->holdCount, 3);
       b->removeFromDoneOrWritebehindM();
       EXPECT_EQ(b->holdCount, 2);
       EXPECT_TRUE(t.g()->wbListHeadP.isNull() && t.g()->wbListTailP.isNull());
       EXPECT_EQ(b->whichBufList, noBufList);
       t.unlockLists();
     },
     nullptr},
    {"a write-behind buffer stays where it is when it is done", [](BufferLists &t, BufferDesc *a, BufferDesc *b) {
       t.lockLists();
       b->moveToDoneM();
       a->moveToWritebehindM(0);
       a->moveToDoneM();
       EXPECT_EQ(a->whichBufList, wbList);
       EXPECT_EQ(t.g()->wbListHeadP.get(), a);
       EXPECT_EQ(t.g()->doneListTailP.get(), b);
       EXPECT_TRUE(b->nextBdOnListP.isNull());
       a->removeFromDoneOrWritebehindM();
       b->removeFromDoneOrWritebehindM();
       t.unlockLists();
     },
     nullptr},
    {"a done buffer cannot be written behind", [](BufferLists &t, BufferDesc *a, BufferDesc *) {
       t.lockLists();
       a->moveToDoneM();
       a->moveToWritebehindM(0);
     },
     "whichBufList == noBufList"},
    {"the write-behind list's hold alone cannot leave", [](BufferLists &t, BufferDesc *a, BufferDesc *) {
       t.lockLists();
       a->moveToWritebehindM(0);
       a->holdCount = 1;
       a->removeFromDoneOrWritebehindM();
     },
     "holdCount >= 2"},
    {"an owner without prefetch or write-behind is dropped",
     [](BufferLists &t, BufferDesc *a, BufferDesc *) {
       t.instP->nPrefetchedBuffers = 1;
       t.instP->nWritebehindBuffers = 1;
       a->ownerInstP = t.instP;
       t.lockLists();
       a->breakInstanceOwnershipM(1);
       t.unlockLists();
       EXPECT_TRUE(a->ownerInstP.isNull());
       EXPECT_EQ(t.instP->nPrefetchedBuffers, 1);
       EXPECT_EQ(t.instP->nWritebehindBuffers, 1);
     },
     nullptr},
  };
  for (const ListCase &c : cases)
  {
    SCOPED_TRACE(c.what);
    BufferDesc *a = bound(1);
    BufferDesc *b = bound(2);
    if (c.death != nullptr)
      EXPECT_DEATH(c.run(*this, a, b), c.death);
    else
      c.run(*this, a, b);
    EXPECT_TRUE(g()->dirtyListHeadP.isNull());
    EXPECT_EQ(g()->numBufsOnDirtyList[0] + g()->numBufsOnDirtyList[1], 0);
    EXPECT_TRUE(g()->doneListHeadP.isNull());
    EXPECT_TRUE(g()->wbListHeadP.isNull());
    g()->syncNum = 0;
    g()->bufferDirtyListChangeCount = 0;
    release(a);
    release(b);
  }
}

TEST_F(BufferLists, OwnedBuffersAreCountedAndGivenBack)
{
  BufferDesc *a = bound(1);
  BufferDesc *b = bound(2);
  lockLists();
  a->ownerInstP = instP;
  a->prefetched = 1;
  instP->nPrefetchedBuffers = 1;
  b->ownerInstP = instP;
  b->writebehind = 1;
  instP->nWritebehindBuffers = 1;
  a->breakInstanceOwnershipM(0);
  b->breakInstanceOwnershipM(0);
  unlockLists();
  EXPECT_FALSE(a->isPrefetch());
  EXPECT_FALSE(b->isWritebehind());
  EXPECT_EQ(instP->nPrefetchedBuffers, 0);
  EXPECT_EQ(instP->nWritebehindBuffers, 0);
  release(a);
  release(b);
}

TEST_F(BufferLists, TheDoneListKeepsItsOrderAcrossRemovals)
{
  BufferDesc *d[3] = {bound(1), bound(2), bound(3)};
  lockLists();
  for (BufferDesc *bdP : d)
    bdP->moveToDoneM();
  d[1]->removeFromDoneOrWritebehindM();
  EXPECT_EQ(g()->doneListHeadP.get(), d[0]);
  EXPECT_EQ(d[0]->nextBdOnListP.get(), d[2]);
  EXPECT_EQ(d[2]->prevBdOnListP.get(), d[0]);
  EXPECT_EQ(g()->doneListTailP.get(), d[2]);
  d[0]->removeFromDoneOrWritebehindM();
  d[2]->removeFromDoneOrWritebehindM();
  unlockLists();
  for (BufferDesc *bdP : d)
    release(bdP);
}
