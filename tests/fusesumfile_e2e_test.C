// The allocation summary file with the real daemon on a FUSE mount: the
// allocation manager writes its pool's summary file at its sync once the
// regions' figures changed, and the manager of the next mount starts its
// totals from that file.  So statfs shows the free space it showed before
// the unmount from the first call after the mount on, instead of a figure
// that only grows as the regions report (a few hundred of 965 free blocks
// for the first moments).  Naming a new file in the descriptor sets off
// no region recovery on the manager.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

// The manager writes a changed summary once a sync period (60 s), and
// this node reports its regions' changes at its maps' sync of once a
// minute: a summary that holds a change waits for both, after the
// manager's first period, and the waits for it get three periods beyond
// the usual limit.  A test build's daemon ends both periods when asked
// (TestNode::endAllocPeriod), after each check that fails.
const std::chrono::milliseconds kSummaryWaitLimit{kEventuallyLimit.count() + 180000};

// qxcrfs's default geometry: 32 subblocks a block.
const long long kSubblocksPerBlock = 32;
// What the unmount's and the mount's own metadata writes may take after
// the last summary: two blocks.
const long long kMetadataSubblocks = 2 * kSubblocksPerBlock;

class FuseSumFileTest : public FuseMountedTest
{
 protected:
  FuseSumFileTest() : FuseMountedTest("fusesumfile") { moreConfig = "syncinterval 1\n"; }

  std::string allocMgrDump()
  {
    return run("timeout 120 " + TestNode::bin("debugcmdtool") + " dump \"allocmgr\"").out;
  }
  long long statfsFree() { return space("%f"); }
  // The number after key in the first line of the dump that has it; -1
  // without one.
  static long long numberAfter(const std::string &dump, const std::string &key)
  {
    const size_t at = dump.find(key);
    return at == std::string::npos ? -1 : atoll(dump.c_str() + at + key.size());
  }
};

// Format, mount, write, let the manager make its summary file, unmount
// and mount again (the regions this node owned come back with their
// figures, the file's blocks counted), let the manager write its summary,
// unmount, mount again: the new manager read the file (its last read
// carries the free data the old one wrote), and statfs shows the old
// figure at once.  The summary holds what the regions reported: a manager
// that makes the file writes a summary without the file's own block,
// which this node reports at its next maps' sync, and the summary then
// shows a block more free than there is until the manager writes it
// again.  A mount that read it then would show that block until the
// regions report.
TEST_F(FuseSumFileTest, TheNextMountStartsFromTheSummaryTheLastOneWrote)
{
  ASSERT_EQ(run("head -c 8388608 /dev/urandom > /brix/fs1/f && sync /brix/fs1/f && echo ok").out, "ok\n")
      << console();
  // The file's block is in the regions' figures the next manager gets,
  // not only in this node's changes of after the summary.
  ASSERT_TRUE(summaryFileMade()) << console();
  ASSERT_EQ(remount(), "") << console();
  // The summary is on disk and holds the manager's totals (written whole
  // by this mount's manager, no region changed since), this node has no
  // change its reports have not carried to the manager and no free queued
  // (the unmount would report them, too late for the summary), and statfs
  // shows the same figure twice running.
  std::string dump;
  long long before = -1, last = -2, unreported = -1, queued = -1, lastTotals = -1;
  ASSERT_TRUE(eventually(
      [&] {
        // This node's side first: a summary read after it showed nothing
        // unreported holds every change made before, but for a report
        // still on its way, which the manager's totals would show by the
        // next round.
        unreported = unreportedDataChange();
        queued = freesQueued();
        dump = allocMgrDump();
        last = before;
        before = statfsFree();
        const long long totals = numberAfter(dump, "  totals data ");
        const bool totalsHeld = totals == lastTotals;
        lastTotals = unreported == 0 && queued == 0 ? totals : -1;
        const size_t wrote = dump.find("  lastWrite ");
        if (unreported == 0 && queued == 0 && totalsHeld && has(dump, "  status Idle ") &&
            has(dump, " isStale 0\n") && numberAfter(dump, " inodeNum ") > 0 && wrote != std::string::npos &&
            numberAfter(dump.substr(wrote), " data ") > 0 && numberAfter(dump.substr(wrote), " data ") == totals &&
            before > 0 && before == last)
          return true;
        (void)node->endAllocPeriod(true);
        return false;
      },
      kSummaryWaitLimit))
      << unreported << " subblocks unreported, " << queued << " queued\n"
      << dump << console();
  const long long wroteData = numberAfter(dump.substr(dump.find("  lastWrite ")), " data ");
  const long long inode = numberAfter(dump, " inodeNum ");

  ASSERT_EQ(remount(), "") << console();
  // The first statfs of the new mount: nothing waited for.
  const long long after = statfsFree();
  dump = allocMgrDump();
  EXPECT_EQ(after, before) << dump << console();
  EXPECT_TRUE(has(dump, "  Summary File recovery Complete")) << dump;
  EXPECT_EQ(numberAfter(dump, " inodeNum "), inode) << "the same file, read back\n" << dump;
  EXPECT_EQ(numberAfter(dump.substr(dump.find("  lastRead ")), " data "), wroteData) << dump;
  // What a statfs shows before the regions report, the file's figure
  // alone, is the old figure too: the summary held every change.
  EXPECT_EQ(wroteData / kSubblocksPerBlock, before) << dump;
  // The regions' own reports agree with what the file gave, but for the
  // block or two that the unmount's own metadata writes may take.
  EXPECT_LE(llabs(numberAfter(dump, "  totals data ") - wroteData), kMetadataSubblocks) << dump;
}

// Naming the new file in the descriptor moves the version the other
// nodes take pool records by, but changes no disk or pool: the manager's
// next sync period finds it set up for that version, and no region
// recovery of every mounting node starts over it.
TEST_F(FuseSumFileTest, NamingTheNewFileStartsNoRegionRecovery)
{
  ASSERT_EQ(run("head -c 1048576 /dev/urandom > /brix/fs1/f && sync /brix/fs1/f && echo ok").out, "ok\n")
      << console();
  ASSERT_TRUE(summaryFileMade()) << console();
  std::string dump = allocMgrDump();
  const long long madeIn = numberAfter(dump, " syncPeriod ");
  ASSERT_GE(madeIn, 0) << dump;
  ASSERT_TRUE(eventually(
      [&] {
        dump = allocMgrDump();
        if (numberAfter(dump, " syncPeriod ") > madeIn)
          return true;
        (void)node->endAllocPeriod(true);
        return false;
      },
      kSummaryWaitLimit))
      << dump << console();
  EXPECT_EQ(numberAfter(dump, " configChanges "), 0) << dump;
  EXPECT_TRUE(has(dump, "  RecoveryComplete at ")) << dump;
}

}  // namespace
