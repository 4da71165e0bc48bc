// The file system's close meeting the open a file's metanode state keeps
// for SAN clients: that open is ended with the state, not closed as a
// user's open, and a state a metanode command pins keeps the file.
#include <gtest/gtest.h>

#include "qx/fs/FSOpen.h"
#include "qx/fs/tests/sanOpenFilesFixture.h"

namespace {

class SanCloseFS : public SanOpenFiles
{
 public:
  // The close's removal of the file under a hold of its own, as the
  // close's pass takes one.
  Errno removeForClose(OpenFile *fP, Errno *resultP)
  {
    fP->mutex.acquire();
    fP->inodeLk.obj_status = LkObj::invalid;  // nothing read to write back
    fP->cacheObjHoldM();
    fP->mutex.release();
    return removeWithInstances(&sg, fP, 3, 0, resultP);
  }
  void releaseHold(OpenFile *fP)
  {
    fP->mutex.acquire();
    fP->cacheObjReleM();
  }
};

TEST_F(SanCloseFS, TheOpenOfASanStateGoesWithTheStateAndAPinnedStateKeepsTheFile)
{
  const HiResTime lease = HiResTime::now() + HiResTime(3600, 0);
  struct Case
  {
    const char *name;
    bool pinned;
    Errno want;
  } cases[] = {{"unpinned", false, E_OK}, {"pinned by a command", true, E_BUSY}};
  int ino = 700;
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    OpenFile *fP = holder(ino++, lease, c.pinned);
    FluxarMNodeState *sP = stateOf(fP);
    ASSERT_NE(sP, nullptr);
    OpenInstance *oiP = sP->sanMNOpenInstP;
    ASSERT_NE(oiP, nullptr);
    EXPECT_EQ(oiP->kind, OI_KIND_SAN_CLIENT);
    EXPECT_EQ(fP->firstoiP.get(), oiP);
    Errno result = E_OK;
    EXPECT_EQ(removeForClose(fP, &result), c.want);
    EXPECT_EQ(result, E_OK) << "no instance close failed";
    if (c.pinned)
    {
      // The state and its open stay for the command that works on them.
      EXPECT_EQ(stateOf(fP), sP);
      EXPECT_EQ(sP->sanMNOpenInstP, oiP);
      EXPECT_EQ(fP->firstoiP.get(), oiP);
      EXPECT_EQ(fP->cached, 1);
      releaseHold(fP);
      continue;
    }
    EXPECT_EQ(stateOf(fP), nullptr);
    EXPECT_EQ(fP->firstoiP.get(), nullptr);
    EXPECT_EQ(fP->cached, 0);
    files.pop_back();  // out of the cache already
    releaseHold(fP);
    // The instance, reused for another open, is an ordinary one.
    OpenFile *otherP = file(ino++);
    OpenInstance *againP = nullptr;
    ASSERT_EQ(NewOpenInstance(&againP, otherP, 0), E_OK);
    EXPECT_EQ(againP, oiP);
    EXPECT_EQ(againP->kind, OI_KIND_OPEN);
    (void)againP->deleteOpenInstance();
  }
}

}  // namespace
