// The allocation summary file with the real daemon on a FUSE mount: the
// allocation manager writes its pool's summary file at its sync once the
// regions' figures changed, and the manager of the next mount starts its
// totals from that file.  So statfs shows the free space it showed before
// the unmount from the first call after the mount on, instead of a figure
// that only grows as the regions report (a few hundred of 965 free blocks
// for the first moments).
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "tests/support/FuseFsTest.h"

namespace {

// The manager writes a changed summary once a sync period (60 s): the
// waits for it get that much beyond the usual limit.
const std::chrono::milliseconds kSummaryWaitLimit{kEventuallyLimit.count() + 120000};

// What the unmount's and the mount's own metadata writes may take after
// the last summary: two blocks of qxcrfs's 32 subblocks.
const long long kMetadataSubblocks = 2 * 32;

class FuseSumFileTest : public FuseMountedTest
{
 protected:
  FuseSumFileTest() : FuseMountedTest("fusesumfile") { moreConfig = "syncinterval 1\n"; }

  std::string allocMgrDump()
  {
    return run("timeout 120 " + TestNode::bin("debugcmdtool") + " dump \"allocmgr\"").out;
  }
  long long statfsFree() { return atoll(run("stat -f -c %f /brix/fs1").out.c_str()); }
  // The number after key in the first line of the dump that has it; -1
  // without one.
  static long long numberAfter(const std::string &dump, const std::string &key)
  {
    const size_t at = dump.find(key);
    return at == std::string::npos ? -1 : atoll(dump.c_str() + at + key.size());
  }
};

// Format, mount, write, unmount and mount again (the regions this node
// owned come back with their figures, the file's blocks counted), let the
// manager write its summary, unmount, mount again: the new manager read
// the file (its last read carries the free data the old one wrote), and
// statfs shows the old figure at once.
TEST_F(FuseSumFileTest, TheNextMountStartsFromTheSummaryTheLastOneWrote)
{
  ASSERT_EQ(run("head -c 8388608 /dev/urandom > /brix/fs1/f && sync /brix/fs1/f && echo ok").out, "ok\n")
      << console();
  ASSERT_EQ(remount(), "") << console();
  // The summary is on disk and holds the manager's totals (written whole
  // by this mount's manager, no region changed since), and statfs shows
  // the same figure twice running.
  std::string dump;
  long long before = -1, last = -2;
  ASSERT_TRUE(eventually(
      [&] {
        dump = allocMgrDump();
        last = before;
        before = statfsFree();
        const size_t wrote = dump.find("  lastWrite ");
        return has(dump, "  status Idle ") && has(dump, " isStale 0\n") && numberAfter(dump, " inodeNum ") > 0 &&
               wrote != std::string::npos && numberAfter(dump.substr(wrote), " data ") > 0 &&
               numberAfter(dump.substr(wrote), " data ") == numberAfter(dump, "  totals data ") && before > 0 &&
               before == last;
      },
      kSummaryWaitLimit))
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
  // The regions' own reports agree with what the file gave, but for the
  // block or two that the unmount's own metadata writes may take.
  EXPECT_LE(llabs(numberAfter(dump, "  totals data ") - wroteData), kMetadataSubblocks) << dump;
}

}  // namespace
