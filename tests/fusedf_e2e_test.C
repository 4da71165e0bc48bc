// The free space statfs shows on a FUSE mount with the real daemon is
// the settled one from the first call after a mount on, and counts a
// removed file's blocks free as soon as the file is gone.  A new
// allocation manager starts its totals from the summary file (from 0
// without one, as before its first sync a minute after the first mount)
// and takes every region in as the node reports it: the mount waits for
// those reports, where the first statfs showed 47-79 % of an empty file
// system used for a second or two.  Frees waiting on the deallocation
// queues for the maps' sync of once a minute count as free already.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

class FuseDfTest : public FuseFsTest
{
 protected:
  FuseDfTest() : FuseFsTest("fusedf") { moreConfig = "syncinterval 1\n"; }

  // Whether the daemon's file of inode ino is gone: destroyed to the end
  // (its blocks freed or queued) or out of the cache.  The test program
  // depends on debugcmdtool.
  bool destroyed(const std::string &ino)
  {
    const std::string d = run("timeout 120 " + TestNode::bin("debugcmdtool") + " dump \"file " + ino + "\"").out;
    return !d.empty() && !has(d, "status=USERFILE") && !has(d, "destroyOnLastClose 1,");
  }
};

// Each mount's first statfs shows what the figures settle at: right after
// the format (no summary file yet) and after unmounts.
TEST_F(FuseDfTest, TheFirstStatfsOfAMountIsTheSettledFigure)
{
  for (int round = 0; round < 3; round++)
  {
    RunResult r = mount("fs1");
    ASSERT_EQ(r.rc, 0) << r.out << console();
    const long long first = space("%f");
    Figures settled;
    ASSERT_EQ(settle(&settled), "") << "mount " << round << console();
    EXPECT_EQ(first, settled.statfsFree) << "mount " << round << ": " << settled.text();
    ASSERT_EQ(unmount(), "") << console();
  }
}

// A file of 64 blocks, more than its inode holds the addresses of (its
// data blocks' frees take the queues, too few for a helper to flush them
// at once), removed: once the daemon destroyed it, statfs shows its
// blocks free, though the maps' sync applies the frees up to a minute
// later.
TEST_F(FuseDfTest, ARemovedFilesBlocksAreFreeOnceItIsGone)
{
  ASSERT_EQ(mount("fs1").rc, 0) << console();
  Figures before;
  ASSERT_EQ(settle(&before), "") << console();
  ASSERT_EQ(run("head -c 16777216 /dev/urandom > /brix/fs1/big && sync /brix/fs1/big && echo ok").out, "ok\n")
      << console();
  std::string ino = run("stat -c %i /brix/fs1/big").out;
  ASSERT_FALSE(ino.empty());
  ino.pop_back();
  ASSERT_FALSE(destroyed(ino)) << "no file " << ino << " in the dump";
  const long long written = space("%f");
  ASSERT_LT(written, before.statfsFree - 60) << console();
  ASSERT_EQ(run("rm /brix/fs1/big && echo ok").out, "ok\n") << console();
  // The destroy may end after the remove returned.
  ASSERT_TRUE(eventually([&] { return destroyed(ino); })) << console();
  const long long gone = space("%f");
  const long long queued = freesQueued();
  // A queued fragment (an indirect block's) counts once applied, when it
  // may complete a block; and the inode file may have grown by a block.
  EXPECT_LE(llabs(before.statfsFree - gone), 1) << "before " << before.text() << ", written " << written
                                                << ", gone " << gone << ", " << queued << " subblocks queued";
  Figures after;
  ASSERT_EQ(settle(&after), "") << console();
  EXPECT_LE(llabs(after.statfsFree - gone), 1) << after.text() << ", gone " << gone;
}

}  // namespace
